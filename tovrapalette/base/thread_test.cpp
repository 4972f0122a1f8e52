#include "tovrapalette/base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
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
    ASSERT_EQ(t.WaitForThread(2000), 1);
    EXPECT_EQ(runs.load(), i);
  }
  // A finite time-out wakes the loop by itself.
  t.TimeOut(10);
  t.Signal();
  auto t0 = Clock::now();
  while (runs.load() < 10 && ElapsedMs(t0) < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

TEST(ThreadTest, AbandonedStopLeavesTheStuckThreadItsState) {
  // A callback that outlives Stop's limit: the owner goes on and destroys the thread object, the
  // stuck thread later finishes without touching freed memory (ASan checks this).
  uint32_t saved = CtovraThread::s_dwStopWaitMs.load();
  CtovraThread::s_dwStopWaitMs = 20;
  static std::atomic<bool> release{false};
  static std::atomic<bool> inside{false};
  static std::atomic<bool> finished{false};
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
  }
  release = true;
  while (!finished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  CtovraThread::s_dwStopWaitMs = saved;
}

TEST(TimerTest, TicksAtTheIntervalAndStops) {
  CtovraTimer timer;
  std::atomic<int> ticks{0};
  timer.SetInterval(5);
  EXPECT_EQ(timer.GetInterval(), 5u);
  EXPECT_EQ(timer.GetIntervalNs(), 5000000u);
  timer.SetOnTimer([](CtovraTimer*, void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); }, &ticks);
  ASSERT_TRUE(timer.Start());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  timer.Stop();
  int n = ticks.load();
  // Absolute deadlines: about 40 ticks in 200 ms; generous bounds for a loaded machine.
  EXPECT_GE(n, 20);
  EXPECT_LE(n, 42);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(ticks.load(), n);
}

TEST(TimerTest, ZeroIntervalDoesNotStart) {
  CtovraTimer timer;
  timer.SetOnTimer([](CtovraTimer*, void*) {}, nullptr);
  EXPECT_FALSE(timer.Start());
}

TEST(ClockTest, InjectedClockDrivesBothClocks) {
  static double now = 1234.5678;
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
