#pragma once
// Another program's hold on a library file, as a backup tool, a tag editor or a script holds it.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tarn_testing {

// Another program's hold on the library: a connection of its own on a thread of its own (SQLite
// keeps the locks of two connections of one process apart as it keeps those of two processes),
// which takes the lock its statements take and keeps it until its time is up or the test lets go.
class LibraryHold {
 public:
  enum Kind { Read, Reserved, Exclusive };
  static const char* Statements(Kind kind) {
    switch (kind) {
      case Read: return "BEGIN; SELECT count(*) FROM libtracks;";
      case Reserved: return "BEGIN IMMEDIATE;";
      case Exclusive: return "BEGIN EXCLUSIVE;";
    }
    return "";
  }

  // Returns once the lock is held. A length of zero holds until Release.
  LibraryHold(const std::string& path, Kind kind, std::chrono::milliseconds length) {
    m_thread = std::thread([this, path, kind, length] {
      sqlite3* db = nullptr;
      bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
      sqlite3_busy_timeout(db, 60000);
      ok = ok && sqlite3_exec(db, Statements(kind), nullptr, nullptr, nullptr) == SQLITE_OK;
      std::unique_lock<std::mutex> l(m_mutex);
      m_held = ok;
      m_taken = true;
      m_cv.notify_all();
      using Clock = std::chrono::steady_clock;
      const auto until = length.count() ? Clock::now() + length : Clock::time_point::max();
      m_cv.wait_until(l, until, [&] { return m_release; });
      // Said before the lock goes: a write that needs it can only be stored after this.
      m_letGo.store(true);
      m_endedAt = std::chrono::steady_clock::now();
      l.unlock();
      sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      l.lock();
      m_closed = true;
      m_cv.notify_all();
    });
    std::unique_lock<std::mutex> l(m_mutex);
    m_cv.wait(l, [&] { return m_taken; });
  }
  ~LibraryHold() {
    Release();
    m_thread.join();
  }
  bool Held() const { return m_held; }
  // Whether the lock is let go (or about to be).
  bool LetGo() const { return m_letGo.load(); }
  void Release() {
    std::lock_guard<std::mutex> l(m_mutex);
    m_release = true;
    m_cv.notify_all();
  }
  // Until the other program has let go and closed the file.
  void WaitClosed() {
    std::unique_lock<std::mutex> l(m_mutex);
    m_cv.wait(l, [&] { return m_closed; });
  }
  std::chrono::steady_clock::time_point EndedAt() {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_endedAt;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_taken = false, m_held = false, m_release = false, m_closed = false;
  std::atomic<bool> m_letGo{false};
  std::chrono::steady_clock::time_point m_endedAt;
  std::thread m_thread;
};

}  // namespace tarn_testing
