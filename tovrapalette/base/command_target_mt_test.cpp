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
