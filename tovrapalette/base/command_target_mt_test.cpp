#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tovrapalette/base/command_target.h"

using namespace OrvaneSDK;

namespace {
struct Counter : CtovraCommandTargetThreaded {
  static constexpr int kThreads = 8, kPerThread = 1000;
  Counter() : CtovraCommandTargetThreaded(SRC_RECORDCASE) {}
  ~Counter() override { Stop(); }
  void OnCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override {
    // p1: poster, p2: sequence within that poster; each must arrive once and in its poster's order.
    (void)command;
    int t = static_cast<int>(p1);
    if (static_cast<int>(p2) != next[t]) bad.fetch_add(1);
    next[t] = static_cast<int>(p2) + 1;
    runs[t][p2].fetch_add(1);
    total.fetch_add(1);
  }
  int next[kThreads] = {};
  std::atomic<int> runs[kThreads][kPerThread] = {};
  std::atomic<int> total{0};
  std::atomic<int> bad{0};
};
}  // namespace

TEST(CommandTargetMtTest, ManyPostersEveryCommandRunsExactlyOnce) {
  auto c = std::make_unique<Counter>();
  ASSERT_TRUE(c->Start(CtovraThread::PRIORITY_NORMAL));
  std::vector<std::thread> posters;
  for (int t = 0; t < Counter::kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < Counter::kPerThread; ++i) c->PostCommand(1000, t, i);
    });
  for (auto& p : posters) p.join();
  const int expected = Counter::kThreads * Counter::kPerThread;
  for (int i = 0; i < 20000 && c->total.load() < expected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  c->Stop();
  EXPECT_EQ(c->total.load(), expected);
  EXPECT_EQ(c->bad.load(), 0);
  for (int t = 0; t < Counter::kThreads; ++t)
    for (int i = 0; i < Counter::kPerThread; ++i) ASSERT_EQ(c->runs[t][i].load(), 1) << t << "/" << i;
}

namespace {
// The worker is held at its first command until the posters are well past the limit, then let go,
// so that posters dropping the oldest and the worker taking commands race for the same cells.
struct Dropper : CtovraCommandTargetThreaded {
  static constexpr int kThreads = 6, kPerThread = 4000;
  Dropper() : CtovraCommandTargetThreaded(SRC_PLAYERA) {}
  ~Dropper() override { Stop(); }
  void OnCommand(uint32_t, uintptr_t p1, uintptr_t p2) override {
    while (!gate.load()) std::this_thread::yield();
    int t = static_cast<int>(p1);
    if (static_cast<int>(p2) < next[t]) bad.fetch_add(1);  // out of its poster's order
    next[t] = static_cast<int>(p2) + 1;
    seen[t][p2].fetch_add(1);
    ran.fetch_add(1);
  }
  void OnDropCommand(uint32_t, uintptr_t p1, uintptr_t p2) override {
    seen[p1][p2].fetch_add(1);
    dropped.fetch_add(1);
  }
  int next[kThreads] = {};
  std::atomic<int> seen[kThreads][kPerThread] = {};
  std::atomic<int> ran{0}, dropped{0}, bad{0}, posted{0};
  std::atomic<bool> gate{false};
};
}  // namespace

TEST(CommandTargetMtTest, DroppingTheOldestUnderContentionLosesOrDoublesNothing) {
  auto d = std::make_unique<Dropper>();
  ASSERT_TRUE(d->Start(CtovraThread::PRIORITY_NORMAL));
  std::vector<std::thread> posters;
  for (int t = 0; t < Dropper::kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < Dropper::kPerThread; ++i) {
        d->PostCommand(1000, t, i);
        if (d->posted.fetch_add(1) == 14000) d->gate = true;
      }
    });
  for (auto& p : posters) p.join();
  d->gate = true;
  const int expected = Dropper::kThreads * Dropper::kPerThread;
  for (int i = 0; i < 20000 && d->ran.load() + d->dropped.load() < expected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  d->Stop();
  EXPECT_EQ(d->ran.load() + d->dropped.load(), expected);
  EXPECT_GT(d->dropped.load(), 0);
  EXPECT_EQ(d->bad.load(), 0);
  // Every command either ran or was handed to the drop hook, exactly once.
  for (int t = 0; t < Dropper::kThreads; ++t)
    for (int i = 0; i < Dropper::kPerThread; ++i) ASSERT_EQ(d->seen[t][i].load(), 1) << t << "/" << i;
}
