/*
 * Runs a media-change source on the monitor's own thread. Start takes the source from the
 * process-wide factory, or from udev when none is set, and calls changed after each Wait that
 * returns true.
 */
#include "tovrapalette/cd/media_monitor.h"

namespace OrvaneSDK {

namespace {
std::atomic<CtovraMediaMonitor::Factory> g_factory{nullptr};
}

void CtovraMediaMonitor::SetEventsFactory(Factory factory) { g_factory.store(factory, std::memory_order_release); }

int CtovraMediaMonitor::Start(std::function<void()> changed) {
  std::lock_guard<std::mutex> l(m_mutex);
  if (m_events || !changed) return 0;
  const Factory factory = g_factory.load(std::memory_order_acquire);
  m_events = factory ? factory() : CreateUdevMediaEvents();
  if (!m_events) return 0;
  ItovraMediaEvents* events = m_events.get();
  m_thread = std::thread([events, changed = std::move(changed)] {
    while (events->Wait()) changed();
  });
  return 1;
}

void CtovraMediaMonitor::Stop() {
  std::lock_guard<std::mutex> l(m_mutex);
  if (!m_events) return;
  m_events->Interrupt();
  if (m_thread.joinable()) m_thread.join();
  // Reset only after the join, because the thread used a raw pointer to this source.
  m_events.reset();
}

}  // namespace OrvaneSDK
