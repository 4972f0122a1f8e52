#pragma once
// Watches for discs put into or taken out of the machine's drives and calls its owner back on a
// thread of its own for each change. The changes come from a source behind a seam: udev's "block"
// media-change events on Linux, a fake in tests.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace OrvaneSDK {

class ItovraMediaEvents {
 public:
  virtual ~ItovraMediaEvents() = default;
  // Blocks until a drive's media changed (true) or Interrupt was called (false).
  virtual bool Wait() = 0;
  // Wakes Wait for good; may be called from any thread.
  virtual void Interrupt() = 0;
};

// udev's media-change events of block devices; null when udev cannot be reached.
std::unique_ptr<ItovraMediaEvents> CreateUdevMediaEvents();

class CtovraMediaMonitor {
 public:
  using Factory = std::unique_ptr<ItovraMediaEvents> (*)();
  // Where new monitors take their events from; null gives udev back.
  static void SetEventsFactory(Factory factory);

  CtovraMediaMonitor() = default;
  ~CtovraMediaMonitor() { Stop(); }
  CtovraMediaMonitor(const CtovraMediaMonitor&) = delete;
  CtovraMediaMonitor& operator=(const CtovraMediaMonitor&) = delete;

  // Calls changed on the monitor's thread for every change until Stop. 1 watching, 0 when there is
  // no source of events (nothing is watched then) or it runs already.
  int Start(std::function<void()> changed);
  // Returns once the thread has ended: no call of changed follows.
  void Stop();

 private:
  std::mutex m_mutex;
  std::unique_ptr<ItovraMediaEvents> m_events;
  std::thread m_thread;
};

}  // namespace OrvaneSDK
