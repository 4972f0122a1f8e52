// POSIX implementations of the threading seams: mutex + condition variable for events and locks,
// pthreads with Linux scheduling classes for threads, absolute monotonic deadlines for timers.

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "tovrapalette/base/thread.h"

namespace OrvaneSDK {

namespace {

// Waits with a monotonic deadline; predicate-style so that spurious wake-ups are absorbed.
template <typename Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms, Pred pred) {
  return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
}

// Auto-reset event on a futex: Signal never takes a lock, so the audio thread can wake a worker
// (posting a command) without ever waiting on a thread that holds a mutex. One word holds the whole
// state, so that Signal touches nothing of the event after publishing the signal apart from the
// wake call on its address: a waiter may destroy the event as soon as its wait returns.
class CtovraEventLinux final : public CtovraEventImpl {
 public:
  int Check() override {
    int expected = kSignalled;
    return m_state.compare_exchange_strong(expected, kClear, std::memory_order_acq_rel) ? 1 : 0;
  }
  int Wait(uint32_t ms) override {
    if (ms == 0) return Check();
    if (ms == INFINITE_TIMEOUT) return WaitForever();
    const timespec deadline = MonotonicDeadline(ms);
    return Block(&deadline);
  }
  int WaitForever() override { return Block(nullptr); }
  void Signal() override {
    if (m_state.exchange(kSignalled, std::memory_order_acq_rel) == kSleepers)
      syscall(SYS_futex, reinterpret_cast<int*>(&m_state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

 private:
  // kSleepers: not signalled, and a waiter may sleep in the kernel; only Signal leaves this state
  // (waking one), so a sleeper is never stranded.
  enum : int { kClear = 0, kSignalled = 1, kSleepers = 2 };

  int Block(const timespec* deadline) {
    bool slept = false;
    int v = m_state.load(std::memory_order_acquire);
    for (;;) {
      if (v == kSignalled) {
        // A waiter that slept cannot know whether others still sleep: keep the mark, at the cost of
        // one needless wake call on the next Signal.
        if (m_state.compare_exchange_weak(v, slept ? kSleepers : kClear, std::memory_order_acq_rel)) return 1;
        continue;
      }
      if (v == kClear && !m_state.compare_exchange_weak(v, kSleepers, std::memory_order_acq_rel)) continue;
      long r = syscall(SYS_futex, reinterpret_cast<int*>(&m_state), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
                       kSleepers, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
      slept = true;
      if (r == -1 && errno == ETIMEDOUT) {
        int expected = kSignalled;
        return m_state.compare_exchange_strong(expected, kSleepers, std::memory_order_acq_rel) ? 1 : 0;
      }
      v = m_state.load(std::memory_order_acquire);
    }
  }

  static_assert(sizeof(std::atomic<int>) == sizeof(int), "futex word");
  std::atomic<int> m_state{kClear};
};

class CtovraSemaphoreLinux final : public CtovraSemaphoreImpl {
 public:
  int Check() override {
    std::lock_guard<std::mutex> l(m_mutex);
    if (m_bTaken) return 0;
    m_bTaken = true;
    return 1;
  }
  int Wait(uint32_t ms) override {
    if (ms == 0) return Check();
    if (ms == INFINITE_TIMEOUT) return WaitForever();
    std::unique_lock<std::mutex> l(m_mutex);
    if (!WaitFor(m_cv, l, ms, [this] { return !m_bTaken; })) return 0;
    m_bTaken = true;
    return 1;
  }
  int WaitForever() override {
    std::unique_lock<std::mutex> l(m_mutex);
    m_cv.wait(l, [this] { return !m_bTaken; });
    m_bTaken = true;
    return 1;
  }
  void Signal() override {
    {
      std::lock_guard<std::mutex> l(m_mutex);
      m_bTaken = false;
    }
    m_cv.notify_one();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bTaken = false;
};

// A pthread mutex with priority inheritance: the kernel lends the holder the priority of its highest
// waiter and hands the lock to that waiter when it is released. A try never enters the kernel unless
// the lock is free, and a release wakes a waiter without waiting itself. A system without the
// protocol gets an ordinary mutex.
class CtovraPriorityLockLinux final : public CtovraPriorityLockImpl {
 public:
  CtovraPriorityLockLinux() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    if (pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) != 0 || pthread_mutex_init(&m_mutex, &attr) != 0)
      pthread_mutex_init(&m_mutex, nullptr);
    pthread_mutexattr_destroy(&attr);
  }
  ~CtovraPriorityLockLinux() override { pthread_mutex_destroy(&m_mutex); }
  int TryLock() override { return pthread_mutex_trylock(&m_mutex) == 0 ? 1 : 0; }
  void Lock() override { pthread_mutex_lock(&m_mutex); }
  void Unlock() override { pthread_mutex_unlock(&m_mutex); }

 private:
  pthread_mutex_t m_mutex;
};

// Classes 0 and 1 have no round-robin equal below the real-time range on Linux: they run as
// ordinary threads with a raised nice value. 2 and 3 are round-robin, 4 is FIFO real-time. Class 3,
// the file readers of the track caches, runs just above the main thread: a round-robin thread at a
// higher priority keeps every thread below it from its processor for as long as it is busy, and on
// a machine with two cores two such threads (the main thread and another program's) would leave a
// playing deck's reader no time at all.
// Addressed by thread id: the handle of a detached thread that has just ended is freed memory to
// pthread_setschedparam, while an ended id only makes the call fail.
bool ApplyPriority(pid_t tid, int32_t cls) {
  sched_param sp{};
  switch (cls) {
    case 2:
      sp.sched_priority = 32;
      return sched_setscheduler(tid, SCHED_RR, &sp) == 0;
    case 3:
      sp.sched_priority = kMainThreadRoundRobinPriority + 1;
      return sched_setscheduler(tid, SCHED_RR, &sp) == 0;
    case 4:
      sp.sched_priority = 80;
      return sched_setscheduler(tid, SCHED_FIFO, &sp) == 0;
    default: {
      sp.sched_priority = 0;
      if (sched_setscheduler(tid, SCHED_OTHER, &sp) != 0) return false;
      int nice = cls == 1 ? 5 : 10;
      return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0;
    }
  }
}

void ReportPriorityFailure() {
  std::fputs("Failed to set priority\n", stdout);
  std::fflush(stdout);
}

}  // namespace

int SetCallingThreadRoundRobin(int priority) {
  sched_param sp{};
  sp.sched_priority = priority;
  // Only this thread is raised: threads it starts from now on (the toolkit's pools, libraries' own)
  // would inherit the class, so the kernel gives each its normal class as it is created. The
  // program's own real-time threads set theirs themselves. Addressed as 0, the calling thread.
  if (sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &sp) == 0) return 1;
  ReportPriorityFailure();
  return 0;
}

namespace {

class CtovraThreadLinux final : public CtovraThreadImpl {
 public:
  struct Boot {
    CtovraThreadLinux* self;
    void (*entry)(void*);
    void* arg;
  };

  void Stop() override { m_bHeld.store(false, std::memory_order_release); }

  int Start(int32_t priority, uint64_t periodNs, void (*entry)(void*), void* arg) override {
    m_qwPeriodNs = periodNs;
    {
      std::lock_guard<std::mutex> l(m_prioMutex);
      m_tid = 0;
      m_priority = priority;
    }
    auto* boot = new Boot{this, entry, arg};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    int rc = pthread_create(&t, &attr, &Trampoline, boot);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete boot;
      return 0;
    }
    m_bHeld.store(true, std::memory_order_release);
    return 1;
  }

  int IsRunning() const override { return m_bHeld.load(std::memory_order_acquire) ? 1 : 0; }

  // The ordinary class at nice 0. Refused to users without the right to lower a nice value: the
  // thread then ends at its own class, as before.
  void RaiseForExit() override {
    std::lock_guard<std::mutex> l(m_prioMutex);
    if (m_tid == 0 || m_priority >= 2) return;
    setpriority(PRIO_PROCESS, static_cast<id_t>(m_tid), 0);
  }

  // A change that arrives before the new thread has begun is only stored: the thread applies the
  // latest class itself, so the change is neither lost nor applied to the caller (a thread id of 0
  // would renice the calling thread).
  void ChangePriority(int32_t priority) override {
    if (!m_bHeld.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> l(m_prioMutex);
    m_priority = priority;
    if (m_tid == 0) return;
    if (!ApplyPriority(m_tid, priority)) ReportPriorityFailure();
  }

 private:
  static void* Trampoline(void* p) {
    Boot b = *static_cast<Boot*>(p);
    delete static_cast<Boot*>(p);
    pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    {
      std::lock_guard<std::mutex> l(b.self->m_prioMutex);
      b.self->m_tid = tid;
      if (!ApplyPriority(tid, b.self->m_priority)) ReportPriorityFailure();
    }
    // From here on only the entry runs: after an abandoned stop the thread object may be gone.
    b.entry(b.arg);
    return nullptr;
  }

  std::atomic<bool> m_bHeld{false};
  std::mutex m_prioMutex;  // guards the class and the thread id between owner and new thread
  pid_t m_tid = 0;
  int32_t m_priority = 2;
  uint64_t m_qwPeriodNs = 0;
};

class CtovraTimerLinux final : public CtovraTimerImpl {
 public:
  int Start() override {
    uint64_t ns = m_qwIntervalNs.load(std::memory_order_relaxed);
    if (ns == 0) return 0;  // a timer with no interval would spin
    if (m_thread.IsRunning()) return 0;  // its tick owns the schedule below
    clock_gettime(CLOCK_MONOTONIC, &m_next);
    m_stopping.store(0, std::memory_order_relaxed);
    // Wait(0) never blocks: each loop pass sleeps to the next absolute deadline in Tick.
    return m_thread.Start(&Tick, this, 0, CtovraThread::PRIORITY_REALTIME, ns);
  }
  // The tick sleeps inside the callback, so the thread's own stop request can neither end that
  // sleep nor keep the tick from firing after it; this word does both. It wakes the sleep at once,
  // whatever the period (more than half an hour at 1 Hz), so that Stop never waits for a deadline.
  void Stop() override {
    m_stopping.store(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<int*>(&m_stopping), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    m_thread.Stop();
  }
  uint32_t GetInterval() const override { return m_dwIntervalMs.load(std::memory_order_relaxed); }
  void SetInterval(uint32_t ms) override {
    m_dwIntervalMs.store(ms, std::memory_order_relaxed);
    m_qwIntervalNs.store(uint64_t(ms) * 1000000ull, std::memory_order_relaxed);
  }
  void SetIntervalNs(uint64_t ns) override {
    m_qwIntervalNs.store(ns, std::memory_order_relaxed);
    m_dwIntervalMs.store(static_cast<uint32_t>(ns / 1000000ull), std::memory_order_relaxed);
  }
  uint64_t GetIntervalNs() const override { return m_qwIntervalNs.load(std::memory_order_relaxed); }
  void SetOnTimer(TimerCallback fn, CtovraTimer* timer, void* userData) override {
    m_fn = fn;
    m_pTimer = timer;
    m_pUser = userData;
  }
  TimerCallback GetOnTimer() const override { return m_fn; }
  ~CtovraTimerLinux() override { Stop(); }

 private:
  static void Tick(void* p) {
    auto* self = static_cast<CtovraTimerLinux*>(p);
    // Stopped, while the thread's own end request is still to come: pausing here instead of
    // returning at once keeps the loop from spinning at its real-time priority, which would hold
    // its core against every other thread, the stopping one included.
    if (self->m_stopping.load(std::memory_order_acquire)) {
      const timespec pause{0, 1000000};
      nanosleep(&pause, nullptr);
      return;
    }
    uint64_t ns = self->m_qwIntervalNs.load(std::memory_order_relaxed);
    timespec& next = self->m_next;
    uint64_t t = uint64_t(next.tv_sec) * 1000000000ull + uint64_t(next.tv_nsec) + ns;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t nowNs = uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
    // More than a whole period behind (a stalled machine): start the schedule again from now
    // instead of firing a burst of late ticks.
    if (t + ns < nowNs) t = nowNs;
    next.tv_sec = static_cast<time_t>(t / 1000000000ull);
    next.tv_nsec = static_cast<long>(t % 1000000000ull);
    // Sleeps to the absolute deadline as clock_nanosleep(TIMER_ABSTIME) would (the bitset wait's
    // time-out is an absolute CLOCK_MONOTONIC time), but on the stop word, so that Stop wakes it.
    // The wait returns at once when the word is already set, and spurious wakes just wait again.
    while (!self->m_stopping.load(std::memory_order_acquire)) {
      long r = syscall(SYS_futex, reinterpret_cast<int*>(&self->m_stopping), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
                       0, &next, nullptr, FUTEX_BITSET_MATCH_ANY);
      if (r == -1 && errno == ETIMEDOUT) break;
    }
    if (self->m_stopping.load(std::memory_order_acquire)) return;
    if (self->m_fn) self->m_fn(self->m_pTimer, self->m_pUser);
  }

  CtovraThread m_thread;
  // 1 from Stop until the next Start; the word the tick sleeps on.
  std::atomic<int> m_stopping{0};
  std::atomic<uint32_t> m_dwIntervalMs{0};
  std::atomic<uint64_t> m_qwIntervalNs{0};
  TimerCallback m_fn = nullptr;
  CtovraTimer* m_pTimer = nullptr;
  void* m_pUser = nullptr;
  timespec m_next{};
};

std::atomic<ReferenceClockFn> g_clock{nullptr};

double MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec / 1000) / 1000.0;
}

}  // namespace

timespec MonotonicDeadline(uint32_t ms) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

CtovraEventImpl* CtovraEventImpl::Create() { return new CtovraEventLinux(); }
CtovraSemaphoreImpl* CtovraSemaphoreImpl::Create() { return new CtovraSemaphoreLinux(); }
CtovraPriorityLockImpl* CtovraPriorityLockImpl::Create() { return new CtovraPriorityLockLinux(); }
CtovraThreadImpl* CtovraThreadImpl::Create() { return new CtovraThreadLinux(); }
CtovraTimerImpl* CtovraTimerImpl::Create() { return new CtovraTimerLinux(); }

void SetReferenceClock(ReferenceClockFn fn) { g_clock.store(fn, std::memory_order_release); }

double GetHighResSysReferenceTime() {
  ReferenceClockFn fn = g_clock.load(std::memory_order_acquire);
  return fn ? fn() : MonotonicMs();
}

uint32_t GetSysReferenceTime() {
  return static_cast<uint32_t>(static_cast<uint64_t>(GetHighResSysReferenceTime()));
}

}  // namespace OrvaneSDK
