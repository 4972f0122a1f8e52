#pragma once
// Another program that holds a lock of the library (a connection in a transaction) and lets go of
// it when the test does, or by itself once a bound against a hang has passed: whatever waited for
// the lock that long finds it free then and goes on, where it would otherwise wait for as long as
// its busy time-out, and the holder tells that it let go at the bound. A test that sets the busy
// time-out far beyond the bound so sees a wait for the lock in what comes of it, not in a time.

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarn_testing {

class LockHolder {
 public:
  // db is in the transaction that holds the lock; the holder ends it (rolled back) as it lets go.
  LockHolder(sqlite3* db, std::chrono::milliseconds bound) : m_db(db) {
    m_thread = std::thread([this, bound] {
      std::unique_lock<std::mutex> l(m_mutex);
      if (!m_cv.wait_for(l, bound, [this] { return m_letGo; })) {
        m_atBound = true;
        LetGoLocked();
      }
    });
  }
  ~LockHolder() {
    LetGo();
    m_thread.join();
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  void LetGo() {
    std::lock_guard<std::mutex> l(m_mutex);
    LetGoLocked();
    m_cv.notify_all();
  }
  // Whether the bound passed while the lock was still held.
  bool LetGoAtBound() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_atBound;
  }

 private:
  void LetGoLocked() {
    if (m_letGo) return;
    sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
    m_letGo = true;
  }

  sqlite3* m_db;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_letGo = false;
  bool m_atBound = false;
  std::thread m_thread;
};

}  // namespace tarn_testing
