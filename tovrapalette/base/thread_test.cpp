#include "tovrapalette/base/thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

using namespace OrvaneSDK;
using Clock = std::chrono::steady_clock;

namespace {
double ElapsedMs(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}
}  // namespace

TEST(EventTest, AutoResetAndTimeouts) {
  CtovraEvent e;
  EXPECT_EQ(e.Wait(0), 0);
  e.Signal();
  e.Signal();  // two signals before a wait count as one
  EXPECT_EQ(e.Wait(10), 1);
  auto t0 = Clock::now();
  EXPECT_EQ(e.Wait(30), 0);
  EXPECT_GE(ElapsedMs(t0), 29.0);
  e.Signal();
  EXPECT_EQ(e.Check(), 1);
  EXPECT_EQ(e.Check(), 0);

  std::thread s([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    e.Signal();
  });
  EXPECT_EQ(e.WaitForever(), 1);
  s.join();
}

TEST(SemaphoreTest, BinaryLockReleasedByAnyThread) {
  CtovraSemaphore s;
  s.Signal();  // releasing a free lock leaves it free
  EXPECT_EQ(s.Check(), 1);
  EXPECT_EQ(s.Check(), 0);
  EXPECT_EQ(s.Wait(20), 0);
  std::thread other([&] { s.Signal(); });
  EXPECT_EQ(s.Wait(INFINITE_TIMEOUT), 1);
  other.join();
  s.Signal();
}

TEST(ThreadTest, CallbackRunsOncePerSignalAndOnTimeOut) {
  CtovraThread t;
  std::atomic<int> runs{0};
  auto cb = [](void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); };
  EXPECT_FALSE(t.IsRunning());
  EXPECT_TRUE(t.Terminated());
  ASSERT_EQ(t.Start(cb, &runs, INFINITE_TIMEOUT, CtovraThread::PRIORITY_NORMAL, 0), 1);
  EXPECT_TRUE(t.IsRunning());
  EXPECT_FALSE(t.Terminated());
  for (int i = 1; i <= 3; ++i) {
    t.Signal();
    ASSERT_EQ(t.WaitForThread(60000), 1);
    EXPECT_EQ(runs.load(), i);
  }
  // A finite time-out wakes the loop by itself.
  t.TimeOut(10);
  t.Signal();
  auto t0 = Clock::now();
  while (runs.load() < 10 && ElapsedMs(t0) < 60000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(runs.load(), 10);
  EXPECT_EQ(t.TimeOut(), 10u);
  t.Stop();
  EXPECT_FALSE(t.IsRunning());
  EXPECT_TRUE(t.Terminated());
  int after = runs.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(runs.load(), after);
}

TEST(ThreadTest, StopWithoutStartAndRestart) {
  CtovraThread t;
  auto t0 = Clock::now();
  t.Stop();
  EXPECT_LT(ElapsedMs(t0), 1000.0);
  std::atomic<int> runs{0};
  auto cb = [](void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); };
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(t.Start(cb, &runs, INFINITE_TIMEOUT, CtovraThread::PRIORITY_HIGH, 0), 1);
    t.Stop();  // right after Start: the new thread must still be stopped
    EXPECT_TRUE(t.Terminated());
  }
  EXPECT_EQ(t.GetPriority(), CtovraThread::PRIORITY_HIGH);
}

TEST(ThreadTest, StartOnARunningThreadIsRefused) {
  CtovraThread t;
  std::atomic<int> runs{0};
  auto cb = [](void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); };
  ASSERT_EQ(t.Start(cb, &runs, INFINITE_TIMEOUT, CtovraThread::PRIORITY_NORMAL, 0), 1);
  EXPECT_EQ(t.Start(cb, &runs, INFINITE_TIMEOUT, CtovraThread::PRIORITY_NORMAL, 0), 0);
  // One loop only: each wake-up runs the callback once.
  for (int i = 1; i <= 3; ++i) {
    t.Signal();
    ASSERT_EQ(t.WaitForThread(60000), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(runs.load(), i);
  }
  t.Stop();
  EXPECT_TRUE(t.Terminated());
  int after = runs.load();
  t.Signal();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(runs.load(), after);
  // Stopped, it starts again.
  EXPECT_EQ(t.Start(cb, &runs, INFINITE_TIMEOUT, CtovraThread::PRIORITY_NORMAL, 0), 1);
  t.Stop();
}

TEST(ThreadTest, AbandonedStopLeavesTheStuckThreadItsState) {
  // A callback that outlives Stop's limit: the owner goes on and destroys the thread object, the
  // stuck thread later finishes without touching freed memory (ASan checks this).
  uint32_t saved = CtovraThread::s_dwStopWaitMs.load();
  CtovraThread::s_dwStopWaitMs = 20;
  static std::atomic<bool> release{false};
  static std::atomic<bool> inside{false};
  static std::atomic<bool> finished{false};
  Clock::time_point beforeDestructor;
  {
    CtovraThread t;
    auto cb = [](void*) {
      inside = true;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      finished = true;
    };
    ASSERT_EQ(t.Start(cb, nullptr, INFINITE_TIMEOUT, CtovraThread::PRIORITY_NORMAL, 0), 1);
    t.Signal();
    while (!inside.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto t0 = Clock::now();
    t.Stop();
    EXPECT_LT(ElapsedMs(t0), 1000.0);
    EXPECT_FALSE(t.IsRunning());
    // Neither a second Stop nor the destructor waits out the limit again for the same loop.
    CtovraThread::s_dwStopWaitMs = 3000;
    t0 = Clock::now();
    t.Stop();
    EXPECT_LT(ElapsedMs(t0), 1500.0);
    beforeDestructor = Clock::now();
  }
  EXPECT_LT(ElapsedMs(beforeDestructor), 1500.0);
  release = true;
  while (!finished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  CtovraThread::s_dwStopWaitMs = saved;
}

TEST(ThreadTest, JoinWaitsForEveryLoopThatStillRunsTheCallback) {
  // A Stop gives up on a stuck callback and a Start runs a second loop beside it: an owner that joins
  // before it frees what the callback uses must wait for both.
  const uint32_t saved = CtovraThread::s_dwStopWaitMs.load();
  CtovraThread::s_dwStopWaitMs = 20;
  // Each loop's callback waits for a release of its own.
  struct State {
    std::atomic<int> inside{0};
    std::atomic<bool> release[2] = {false, false};
  } st;
  CtovraThread t;
  auto cb = [](void* p) {
    auto* s = static_cast<State*>(p);
    const int me = s->inside.fetch_add(1);
    if (me > 1) return;
    while (!s->release[me].load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ASSERT_EQ(t.Start(cb, &st, INFINITE_TIMEOUT, CtovraThread::PRIORITY_NORMAL, 0), 1);
  t.Signal();
  auto t0 = Clock::now();
  while (st.inside.load() < 1 && ElapsedMs(t0) < 60000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  t.Stop();  // gives up
  ASSERT_EQ(t.Start(cb, &st, INFINITE_TIMEOUT, CtovraThread::PRIORITY_NORMAL, 0), 1);
  t.Signal();
  t0 = Clock::now();
  while (st.inside.load() < 2 && ElapsedMs(t0) < 60000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(st.inside.load(), 2);

  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    t.Join();
    joined = true;
  });
  // The loop of the second Start ends; the first still runs the callback. A hundred times the stop's
  // limit later the join still waits for it.
  st.release[1] = true;
  t0 = Clock::now();
  while (!joined.load() && ElapsedMs(t0) < 2000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(joined.load()) << "Join returned while a loop that a Stop gave up on was still in the callback";
  st.release[0] = true;
  joiner.join();
  EXPECT_TRUE(joined.load());
  EXPECT_EQ(t.Terminated(), 1);
  EXPECT_FALSE(t.IsRunning());
  CtovraThread::s_dwStopWaitMs = saved;
}

namespace {
int OwnNice() {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}
}  // namespace

TEST(ThreadTest, ChangePriorityRightAfterStartReachesTheNewThreadOnly) {
  // Lowering a thread to class 0 (nice +10) never needs privileges, so this runs anywhere; a
  // process that already runs niced cannot show the difference.
  if (getpriority(PRIO_PROCESS, 0) > 0) GTEST_SKIP() << "process already niced";
  static std::atomic<int> workerNice{-100};
  auto cb = [](void*) { workerNice = OwnNice(); };
  for (int round = 0; round < 10; ++round) {
    CtovraThread t;
    int callerBefore = 0, callerAfter = 0;
    // A fresh caller each round: a nice value raised by mistake cannot be lowered again.
    std::thread caller([&] {
      callerBefore = OwnNice();
      ASSERT_EQ(t.Start(cb, nullptr, INFINITE_TIMEOUT, CtovraThread::PRIORITY_NORMAL, 0), 1);
      t.ChangePriority(CtovraThread::PRIORITY_LOWEST);
      callerAfter = OwnNice();
    });
    caller.join();
    EXPECT_EQ(callerAfter, callerBefore) << round;
    EXPECT_EQ(t.GetPriority(), CtovraThread::PRIORITY_LOWEST);
    workerNice = -100;
    t.Signal();
    ASSERT_EQ(t.WaitForThread(60000), 1);
    EXPECT_EQ(workerNice.load(), 10) << round;
    t.Stop();
  }
}

TEST(ThreadTest, ALoweredThreadEndsItsLastWorkAtTheOrdinaryClassWhileItsOwnerWaits) {
  // Lowering a nice value back to 0 takes the right to raise priorities (root in CI).
  if (getpriority(PRIO_PROCESS, 0) > 0) GTEST_SKIP() << "process already niced";
  bool mayLower = false;
  std::thread probe([&] {
    const auto self = static_cast<id_t>(syscall(SYS_gettid));
    mayLower = setpriority(PRIO_PROCESS, self, 1) == 0 && setpriority(PRIO_PROCESS, self, 0) == 0;
  });
  probe.join();
  if (!mayLower) GTEST_SKIP() << "no right to lower a nice value";
  // The work in hand when Stop comes watches its own nice value; a hang bound only.
  static std::atomic<int> before{-100}, during{-100};
  static std::atomic<bool> inside{false};
  auto cb = [](void*) {
    before = OwnNice();
    inside = true;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (OwnNice() > 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    during = OwnNice();
  };
  for (CtovraThread::THREADPRIORITY cls : {CtovraThread::PRIORITY_LOWEST, CtovraThread::PRIORITY_LOW}) {
    SCOPED_TRACE(static_cast<int>(cls));
    inside = false;
    CtovraThread t;
    ASSERT_EQ(t.Start(cb, nullptr, INFINITE_TIMEOUT, cls, 0), 1);
    t.Signal();
    while (!inside.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    t.Stop();
    EXPECT_EQ(before.load(), cls == CtovraThread::PRIORITY_LOWEST ? 10 : 5);
    EXPECT_EQ(during.load(), 0);
  }
}

TEST(TimerTest, NoTickAfterStopIsRequested) {
  // A long interval: Stop arrives while the timer sleeps towards its next tick.
  CtovraTimer timer;
  struct State {
    std::atomic<int> ticks{0};
    std::atomic<bool> stopping{false};
    std::atomic<int> late{0};
  } st;
  timer.SetInterval(150);
  timer.SetOnTimer(
      [](CtovraTimer*, void* p) {
        auto* s = static_cast<State*>(p);
        if (s->stopping.load()) s->late.fetch_add(1);
        s->ticks.fetch_add(1);
      },
      &st);
  ASSERT_TRUE(timer.Start());
  auto t0 = Clock::now();
  while (st.ticks.load() < 1 && ElapsedMs(t0) < 60000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(st.ticks.load(), 1);
  st.stopping = true;
  timer.Stop();
  EXPECT_EQ(st.late.load(), 0);
  // A restart ticks again.
  int before = st.ticks.load();
  st.stopping = false;
  timer.SetInterval(5);
  ASSERT_TRUE(timer.Start());
  EXPECT_FALSE(timer.Start());  // already ticking
  t0 = Clock::now();
  while (st.ticks.load() == before && ElapsedMs(t0) < 60000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(st.ticks.load(), before);
  timer.Stop();
}

TEST(TimerTest, StopWakesTheSleepOfAnyPeriod) {
  // An hour between ticks, as a rate of 1 Hz gives the silent device. Stop's own limit is lifted,
  // so that only the wake of the sleep can end it.
  const uint32_t saved = CtovraThread::s_dwStopWaitMs.load();
  CtovraThread::s_dwStopWaitMs = INFINITE_TIMEOUT;
  struct State {
    CtovraTimer timer;
    std::atomic<int> ticks{0};
    std::atomic<bool> stopped{false};
  };
  // Left alive if Stop hangs: its threads still use it.
  auto* st = new State;
  st->timer.SetIntervalNs(3600ull * 1000000000ull);
  st->timer.SetOnTimer([](CtovraTimer*, void* p) { static_cast<State*>(p)->ticks.fetch_add(1); }, st);
  ASSERT_TRUE(st->timer.Start());
  // Lets the tick reach its sleep (Stop before it must work as well).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::thread stopper([st] {
    st->timer.Stop();
    st->stopped = true;
  });
  // Only a limit for a broken build, which would otherwise hang here for the hour.
  const auto t0 = Clock::now();
  while (!st->stopped.load() && ElapsedMs(t0) < 60000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  CtovraThread::s_dwStopWaitMs = saved;
  if (!st->stopped.load()) {
    stopper.detach();
    FAIL() << "Stop waits for the end of the period";
  }
  stopper.join();
  EXPECT_EQ(st->ticks.load(), 0);
  // Stopped so, the timer starts and ticks again.
  st->timer.SetInterval(5);
  ASSERT_TRUE(st->timer.Start());
  const auto t1 = Clock::now();
  while (st->ticks.load() == 0 && ElapsedMs(t1) < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(st->ticks.load(), 0);
  st->timer.Stop();
  delete st;
}

TEST(TimerTest, TicksAtTheIntervalAndStops) {
  CtovraTimer timer;
  std::atomic<int> ticks{0};
  timer.SetInterval(5);
  EXPECT_EQ(timer.GetInterval(), 5u);
  EXPECT_EQ(timer.GetIntervalNs(), 5000000u);
  timer.SetOnTimer([](CtovraTimer*, void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); }, &ticks);
  auto t0 = Clock::now();
  ASSERT_TRUE(timer.Start());
  // Wait for ticks rather than for time: a loaded machine may hold the timer's thread off.
  while (ticks.load() < 20 && ElapsedMs(t0) < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  timer.Stop();
  const double elapsed = ElapsedMs(t0);
  int n = ticks.load();
  // Absolute deadlines: at most one tick per 5 ms of the time the timer ran, however late it woke.
  EXPECT_GE(n, 20);
  EXPECT_LE(n, static_cast<int>(elapsed / 5.0) + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(ticks.load(), n);
}

TEST(TimerTest, ZeroIntervalDoesNotStart) {
  CtovraTimer timer;
  timer.SetOnTimer([](CtovraTimer*, void*) {}, nullptr);
  EXPECT_FALSE(timer.Start());
}

TEST(ClockTest, InjectedClockDrivesBothClocks) {
  // Set on every run: a repeated test finds the value the run before left.
  static double now;
  now = 1234.5678;
  SetReferenceClock([] { return now; });
  EXPECT_EQ(GetHighResSysReferenceTime(), 1234.5678);
  EXPECT_EQ(GetSysReferenceTime(), 1234u);
  now = 4294967296.0 + 7;  // past 2^32 ms the 32-bit clock wraps; differences stay right
  EXPECT_EQ(GetSysReferenceTime(), 7u);
  SetReferenceClock(nullptr);
  double a = GetHighResSysReferenceTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(GetHighResSysReferenceTime() - a, 4.0);
}
