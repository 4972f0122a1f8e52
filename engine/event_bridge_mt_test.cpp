// The polled table under concurrent writers and a reader, as the players' threads, the mixer and
// the desktop's tick use it: every value read is one that was written whole.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/event_bridge.h"

namespace {

TEST(PolledTable, WritersAndAReaderWithoutALock) {
  constexpr int kSteps = 20000;
  // The table is process-wide: a run after another one starts from what that one left.
  for (auto& row : GPolledDeviceParams)
    for (auto& w : row) w.store(0);
  std::atomic<bool> stop{false};
  // Each source writes values that name the source in their top byte, so a torn or misplaced
  // word would show.
  auto writer = [](uint32_t source, uint32_t code) {
    for (int i = 1; i <= kSteps; ++i)
      CtovraEventHandlerHelper::GEventHandler.OnEvent(source, code, uintptr_t((source << 24) | uint32_t(i)), 0);
  };
  std::vector<std::thread> threads;
  threads.emplace_back(writer, 1, 999);
  threads.emplace_back(writer, 1, 1024);
  threads.emplace_back(writer, 2, 999);
  threads.emplace_back(writer, 2, 1051);
  threads.emplace_back(writer, 3, 999);
  int bad = 0;
  long reads = 0;
  std::thread reader([&] {
    int32_t last10 = 0;
    do {
      const int32_t w10 = GPolledDeviceParams[1][0].load(std::memory_order_relaxed);
      const int32_t w11 = GPolledDeviceParams[1][1].load(std::memory_order_relaxed);
      const int32_t w20 = GPolledDeviceParams[2][0].load(std::memory_order_relaxed);
      const int32_t w32 = GPolledDeviceParams[3][2].load(std::memory_order_relaxed);
      for (auto [v, src] : {std::pair{w10, 1}, {w11, 1}, {w20, 2}, {w32, 3}})
        if (v != 0 && (v >> 24) != src) ++bad;
      if ((w10 & 0xFFFFFF) < (last10 & 0xFFFFFF)) ++bad;  // one writer's values never go back
      last10 = w10;
      ++reads;
    } while (!stop.load());
  });
  for (auto& t : threads) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(GPolledDeviceParams[1][0].load(), (1 << 24) | kSteps);
  EXPECT_EQ(GPolledDeviceParams[1][1].load(), (1 << 24) | kSteps);
  EXPECT_EQ(GPolledDeviceParams[2][0].load(), (2 << 24) | kSteps);
  EXPECT_EQ(GPolledDeviceParams[2][3].load(), (2 << 24) | kSteps);
  EXPECT_EQ(GPolledDeviceParams[3][2].load(), (3 << 24) | kSteps);
  EXPECT_EQ(GPolledDeviceParams[0][0].load(), 0);
}

}  // namespace
