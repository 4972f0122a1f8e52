#pragma once
// The threading primitives every part of the engine uses: a worker thread that runs a callback once
// per wake-up or time-out, an auto-reset event, a binary lock, a periodic timer and the clocks.
// Each owns a platform object made by the interface's static Create.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <time.h>

namespace OrvaneSDK {

constexpr uint32_t INFINITE_TIMEOUT = 0x7FFFFFFF;

// ---- platform seams ----------------------------------------------------------------------------

class CtovraEventImpl {
 public:
  virtual ~CtovraEventImpl() = default;
  virtual int Check() = 0;
  virtual int Wait(uint32_t ms) = 0;
  virtual int WaitForever() = 0;
  virtual void Signal() = 0;
  static CtovraEventImpl* Create();
};

class CtovraSemaphoreImpl {
 public:
  virtual ~CtovraSemaphoreImpl() = default;
  virtual int Check() = 0;
  virtual int Wait(uint32_t ms) = 0;
  virtual int WaitForever() = 0;
  virtual void Signal() = 0;
  static CtovraSemaphoreImpl* Create();
};

class CtovraPriorityLockImpl {
 public:
  virtual ~CtovraPriorityLockImpl() = default;
  virtual int TryLock() = 0;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  static CtovraPriorityLockImpl* Create();
};

class CtovraThread;

class CtovraThreadImpl {
 public:
  virtual ~CtovraThreadImpl() = default;
  virtual void Stop() = 0;
  virtual int Start(int32_t priority, uint64_t periodNs, void (*entry)(void*), void* arg) = 0;
  virtual int IsRunning() const = 0;
  virtual void ChangePriority(int32_t priority) = 0;
  // The thread's owner waits for its end: a lowered thread runs on at the ordinary class meanwhile.
  virtual void RaiseForExit() {}
  static CtovraThreadImpl* Create();
};

// ---- event and semaphore -----------------------------------------------------------------------

class CtovraEvent {
 public:
  CtovraEvent();
  virtual ~CtovraEvent();
  CtovraEvent(const CtovraEvent&) = delete;
  CtovraEvent& operator=(const CtovraEvent&) = delete;

  int Check() { return m_pImpl->Check(); }
  int Wait(uint32_t ms) { return m_pImpl->Wait(ms); }
  int WaitForever() { return m_pImpl->WaitForever(); }
  void Signal() { m_pImpl->Signal(); }

 private:
  CtovraEventImpl* m_pImpl;
};

class CtovraSemaphore {
 public:
  CtovraSemaphore();
  virtual ~CtovraSemaphore();
  CtovraSemaphore(const CtovraSemaphore&) = delete;
  CtovraSemaphore& operator=(const CtovraSemaphore&) = delete;

  int Check() { return m_pImpl->Check(); }
  int Wait(uint32_t ms) { return m_pImpl->Wait(ms); }
  int WaitForever() { return m_pImpl->WaitForever(); }
  void Signal() { m_pImpl->Signal(); }

 private:
  CtovraSemaphoreImpl* m_pImpl;
};

// A lock that only the thread that took it releases. While a thread of higher priority waits for it,
// the holder runs at the waiter's priority: a waiter never waits for a holder below it that busier
// threads keep from the processor, only for the holder's own work.
class CtovraPriorityLock {
 public:
  CtovraPriorityLock();
  ~CtovraPriorityLock();
  CtovraPriorityLock(const CtovraPriorityLock&) = delete;
  CtovraPriorityLock& operator=(const CtovraPriorityLock&) = delete;

  // 1 when taken; never waits.
  int TryLock() { return m_pImpl->TryLock(); }
  void Lock() { m_pImpl->Lock(); }
  void Unlock() { m_pImpl->Unlock(); }

 private:
  CtovraPriorityLockImpl* m_pImpl;
};

// Switches the calling thread to round-robin real-time scheduling at the given priority. A refused
// request prints "Failed to set priority" and the thread runs on as it was. 1 when switched.
int SetCallingThreadRoundRobin(int priority);

// The round-robin priority the engine raises the main thread to. The track caches' reader threads
// run above it: a main thread that stays busy (a long redraw, a large list read at once) must not
// keep a deck's reader from the processor, or the deck plays whatever its ring held.
inline constexpr int kMainThreadRoundRobinPriority = 62;

// ---- worker thread -----------------------------------------------------------------------------

class CtovraThread {
 public:
  enum THREADPRIORITY : int32_t {
    PRIORITY_LOWEST = 0,   // library command and task threads
    PRIORITY_LOW = 1,
    PRIORITY_NORMAL = 2,   // players' command threads
    PRIORITY_HIGH = 3,     // track-cache reader threads
    PRIORITY_REALTIME = 4, // timers and DSP threads
  };
  using Callback = void (*)(void*);

  CtovraThread();
  virtual ~CtovraThread();
  CtovraThread(const CtovraThread&) = delete;
  CtovraThread& operator=(const CtovraThread&) = delete;

  virtual int Start(Callback callback, void* argument, uint32_t timeoutMs, THREADPRIORITY priority,
                    uint64_t periodNs);
  virtual void Stop();
  // Stops the loop and waits, without limit, until it has ended: also a loop that an earlier Stop
  // gave up on, or that a Start after such a Stop left running beside the new one. For an owner about
  // to free what the callback uses.
  void Join();
  virtual int IsRunning() const;
  virtual void ChangePriority(THREADPRIORITY priority);
  virtual THREADPRIORITY GetPriority() const { return m_ePriority.load(std::memory_order_relaxed); }
  virtual void Signal();
  virtual int WaitForThread(uint32_t ms);
  virtual int Terminated() const;
  virtual uint32_t TimeOut() const;
  virtual void TimeOut(uint32_t ms);
  // 1 while the callback runs.
  int Busy() const;

  // How long Stop waits for the loop to end; tests shorten it.
  static std::atomic<uint32_t> s_dwStopWaitMs;

  struct Shared;  // what the worker loop uses; kept alive by whichever side lets go last

 private:
  static void Entry(void* arg);

  CtovraThreadImpl* m_pImpl;
  std::shared_ptr<Shared> m_pShared;
  // Loops that a Stop gave up on and a Start then left behind: they may still run the callback.
  std::vector<std::shared_ptr<Shared>> m_abandoned;
  std::atomic<THREADPRIORITY> m_ePriority{PRIORITY_NORMAL};
  uint64_t m_qwPeriodNs = 0;
};

// ---- periodic timer ----------------------------------------------------------------------------

class CtovraTimer;
using TimerCallback = void (*)(CtovraTimer* timer, void* userData);

class CtovraTimerImpl {
 public:
  virtual ~CtovraTimerImpl() = default;
  virtual int Start() = 0;
  virtual void Stop() = 0;
  virtual uint32_t GetInterval() const = 0;
  virtual void SetInterval(uint32_t ms) = 0;
  virtual void SetOnTimer(TimerCallback fn, CtovraTimer* timer, void* userData) = 0;
  virtual TimerCallback GetOnTimer() const = 0;
  // Exact period in nanoseconds; SetInterval sets it to whole milliseconds.
  virtual void SetIntervalNs(uint64_t ns) = 0;
  virtual uint64_t GetIntervalNs() const = 0;
  static CtovraTimerImpl* Create();
};

class CtovraTimer {
 public:
  CtovraTimer();
  virtual ~CtovraTimer();
  CtovraTimer(const CtovraTimer&) = delete;
  CtovraTimer& operator=(const CtovraTimer&) = delete;

  void SetInterval(uint32_t ms) { m_pImpl->SetInterval(ms); }
  uint32_t GetInterval() const { return m_pImpl->GetInterval(); }
  // Ticks at absolute deadlines k × ns after Start, so that a period that is not a whole number of
  // milliseconds (one audio frame) does not drift.
  void SetIntervalNs(uint64_t ns) { m_pImpl->SetIntervalNs(ns); }
  uint64_t GetIntervalNs() const { return m_pImpl->GetIntervalNs(); }
  void SetOnTimer(TimerCallback fn, void* userData) { m_pImpl->SetOnTimer(fn, this, userData); }
  TimerCallback GetOnTimer() const { return m_pImpl->GetOnTimer(); }
  int Start() { return m_pImpl->Start(); }
  void Stop() { m_pImpl->Stop(); }

 private:
  CtovraTimerImpl* m_pImpl;
};

// ---- clocks ------------------------------------------------------------------------------------

// Milliseconds since system start-up (monotonic), truncated to 32 bits; use differences.
uint32_t GetSysReferenceTime();
// Milliseconds since system start-up with microsecond resolution.
double GetHighResSysReferenceTime();

// The CLOCK_MONOTONIC time ms milliseconds from now, for the platform's absolute-deadline waits.
timespec MonotonicDeadline(uint32_t ms);

// Replaces both clocks (milliseconds as a double) so that tests can step time by hand; null restores
// the system clock.
using ReferenceClockFn = double (*)();
void SetReferenceClock(ReferenceClockFn fn);

}  // namespace OrvaneSDK
