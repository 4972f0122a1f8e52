#include "src/desktop/ov_idle_center.h"

#include <algorithm>

OVIdleListener::~OVIdleListener() { OVIdleCenter::defaultCenter()->removeListener(this); }

OVIdleCenter* OVIdleCenter::defaultCenter() {
  // Made on first use and kept for the life of the process.
  static OVIdleCenter* const center = new OVIdleCenter;
  return center;
}

OVIdleCenter::OVIdleCenter() {
  m_clock.start();
  // Each tick is scheduled from the start of the previous one (see timerCallBack), so the timer
  // fires once per arming.
  m_timer.setSingleShot(true);
  m_timer.setTimerType(Qt::PreciseTimer);
  connect(&m_timer, &QTimer::timeout, this, &OVIdleCenter::timerCallBack);
}

void OVIdleCenter::startIdle() {
  if (m_running) return;
  m_running = true;
  m_timeStamp = m_clock.nsecsElapsed() / 1e9;
  m_timer.start(0);
}

void OVIdleCenter::stopIdle() {
  if (!m_running) return;
  m_running = false;
  m_timer.stop();
}

void OVIdleCenter::timerCallBack() {
  const qint64 start = nowMs();
  onTimer();
  if (!m_running) return;  // a listener stopped the tick
  // The next tick is due one interval after this one began; a tick that overran is followed at
  // once, and missed ticks are not made up.
  const qint64 spent = nowMs() - start;
  m_timer.start(int(std::max<qint64>(0, kIntervalMs - spent)));
}

void OVIdleCenter::setClockForTesting(std::function<qint64()> clock) { m_testClock = std::move(clock); }

void OVIdleCenter::addListener(OVIdleListener* listener) {
  if (listener) m_listeners.push_back(listener);
}

void OVIdleCenter::removeListener(OVIdleListener* listener) {
  if (m_tickDepth > 0) {
    // A tick is walking the list: blank the entries, the tick compacts the list afterwards.
    std::replace(m_listeners.begin(), m_listeners.end(), listener, static_cast<OVIdleListener*>(nullptr));
  } else {
    std::erase(m_listeners, listener);
  }
}

std::size_t OVIdleCenter::listenerCount() const {
  return std::count_if(m_listeners.begin(), m_listeners.end(), [](auto* l) { return l != nullptr; });
}

void OVIdleCenter::onTimer() {
  ++m_tickDepth;
  // Listeners added during the tick are called from the next one.
  const std::size_t n = m_listeners.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (OVIdleListener* l = m_listeners[i]) l->onIdle(this);
  }
  if (--m_tickDepth == 0) std::erase(m_listeners, nullptr);
}
