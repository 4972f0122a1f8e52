#pragma once
// The desktop's one periodic tick: while started, calls every listener about 30 times a second on
// the main thread, in the order the listeners were added. The centre does not own its listeners;
// a listener leaves the list when it is destroyed, even in the middle of a tick.

#include <cstddef>
#include <functional>
#include <vector>

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class OVIdleCenter;

class OVIdleListener {
 public:
  virtual ~OVIdleListener();
  virtual void onIdle(OVIdleCenter* center) = 0;
};

class OVIdleCenter : public QObject {
  Q_OBJECT

 public:
  static constexpr int kIntervalMs = 33;

  static OVIdleCenter* defaultCenter();

  // Starts the tick, the first at once; does nothing while running.
  void startIdle();
  // Stops the tick; does nothing while stopped.
  void stopIdle();
  bool isRunning() const { return m_running; }
  // Milliseconds from the last arming of the timer to the tick it brings.
  int nextTickDelay() const { return m_timer.interval(); }

  // Appends the listener; the same listener may stand in the list more than once.
  void addListener(OVIdleListener* listener);
  // Removes every entry of the listener.
  void removeListener(OVIdleListener* listener);
  std::size_t listenerCount() const;

  // One tick: onIdle to each listener in list order.
  void onTimer();

  // Seconds on the monotonic clock at the last start.
  double timeStamp() const { return m_timeStamp; }

  // Replaces the monotonic clock (milliseconds); null restores it. For tests that need to say
  // exactly how long a tick took.
  void setClockForTesting(std::function<qint64()> clock);

 private:
  OVIdleCenter();
  void timerCallBack();
  qint64 nowMs() const { return m_testClock ? m_testClock() : m_clock.elapsed(); }

  std::vector<OVIdleListener*> m_listeners;  // null where a listener left during a tick
  int m_tickDepth = 0;
  QTimer m_timer;
  QElapsedTimer m_clock;
  std::function<qint64()> m_testClock;
  bool m_running = false;
  double m_timeStamp = 0;
};
