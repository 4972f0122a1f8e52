#pragma once
// Work that must run on the main thread (input reports, device plug notifications) is handed over
// through this seam: any thread posts, the main thread runs. The desktop implements it on its event
// loop; tests and tools without one use the manual pump below and call Pump themselves.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace OrvaneSDK {

class ItovraMainThreadDispatcher {
 public:
  virtual ~ItovraMainThreadDispatcher() = default;
  // Safe from any thread; fn runs later on the main thread, in posting order.
  virtual void Post(std::function<void()> fn) = 0;
};

// Queues posted work until the owner pumps it.
class CtovraManualDispatcher final : public ItovraMainThreadDispatcher {
 public:
  void Post(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(std::move(fn));
  }

  // Runs what is queued, including work posted while pumping; returns how many ran.
  size_t Pump() {
    size_t ran = 0;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_queue.empty()) return ran;
        fn = std::move(m_queue.front());
        m_queue.pop_front();
      }
      fn();
      ++ran;
    }
  }

  size_t Pending() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
  }

 private:
  mutable std::mutex m_mutex;
  std::deque<std::function<void()>> m_queue;
};

// The process's dispatcher; null until the application (or a test) installs one. Returns the
// previous one.
ItovraMainThreadDispatcher* SetMainThreadDispatcher(ItovraMainThreadDispatcher* dispatcher);
ItovraMainThreadDispatcher* GetMainThreadDispatcher();

}  // namespace OrvaneSDK
