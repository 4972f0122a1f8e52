#include "tovrapalette/device/audio_device_null.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace OrvaneSDK {
namespace {

// Counts the blocks pulled.
struct Counted : CtovraPCMStream {
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override {
    for (uint32_t i = 0; i < frames * channels; ++i) buffer[i] = 0.0;
    blocks.fetch_add(1);
  }
  std::atomic<uint64_t> blocks{0};
};

// The device's clock, stepped by the test.
std::atomic<uint64_t> g_nowNs{0};
uint64_t TestClock() { return g_nowNs.load(); }

// Waits for the timer thread to have caught up with the clock. The limit only ends a failing run;
// a passing one returns as soon as the count is there.
bool WaitTicks(const CtovraAudioDeviceNull& dev, uint64_t expected) {
  for (int i = 0; i < 20000 && dev.Ticks() < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // One more wake of the timer would show a count that runs past the clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return dev.Ticks() == expected;
}

TEST(AudioDeviceNull, RunsOneFrameForEveryFramePeriodOfItsClock) {
  struct Case {
    uint32_t frames, rate;
  };
  // 2048 at 48 kHz is 42666666.67 ns and 64 at 96 kHz 666666.67 ns: periods in whole milliseconds
  // (or whole nanoseconds added up) drift off the exact frame boundaries checked below, or turn
  // into a timer of 0. The last checkpoints are hours in: no drift, and a jump of the clock
  // catches up with at most half a second of frames and drops the rest.
  for (const Case& c : {Case{2048, 48000}, Case{64, 96000}, Case{441, 44100}}) {
    SCOPED_TRACE(std::to_string(c.frames) + " frames at " + std::to_string(c.rate));
    CtovraAudioDeviceNull dev(nullptr);
    Counted main, monitor;
    ASSERT_EQ(dev.OpenOutput(1, 2, &main), 1);
    ASSERT_EQ(dev.OpenOutput(5, 2, &monitor), 1);  // the same graph as with a sound card
    const uint64_t t0 = 5000000000ull;
    g_nowNs = t0;
    dev.SetClock(&TestClock);
    ASSERT_EQ(dev.Start(c.frames, c.rate), 1);
    for (uint64_t k : {1ull, 2ull, 3ull, 4ull, 5ull, 6ull, 7ull, 10ull, 1000000ull}) {
      // The first nanosecond at which frame k is due, by exact arithmetic.
      const unsigned __int128 num = static_cast<unsigned __int128>(k) * c.frames * 1000000000ull;
      const uint64_t at = static_cast<uint64_t>((num + c.rate - 1) / c.rate);
      g_nowNs = t0 + at - 1;
      ASSERT_TRUE(WaitTicks(dev, k - 1)) << "k " << k << ": " << dev.Ticks();
      g_nowNs = t0 + at;
      ASSERT_TRUE(WaitTicks(dev, k)) << "k " << k << ": " << dev.Ticks();
    }
    dev.Stop();
    const uint64_t burst = c.rate / 2 / c.frames;
    // The jump to the frame before the last: half a second run, the rest dropped; then one more.
    EXPECT_EQ(dev.DroppedTicks(), 999999ull - 10 - burst);
    EXPECT_EQ(main.blocks.load(), 10 + burst + 1);
    EXPECT_EQ(monitor.blocks.load(), main.blocks.load());
  }
}

TEST(AudioDeviceNull, DescribesItself) {
  std::string seen;
  auto fn = [](const char* name, const char* id, void* ctx) -> int {
    *static_cast<std::string*>(ctx) += std::string(name) + "|" + id + ";";
    return 1;
  };
  EXPECT_EQ(CtovraAudioDeviceNull::Enumerate(fn, &seen), 1);
  EXPECT_EQ(seen, "No Sound|No Sound;");
  CtovraAudioDeviceNull dev(nullptr);
  uint32_t a, b, c, d;
  dev.FrameSizeRange(a, b, c, d);
  EXPECT_EQ(a, 64u);
  EXPECT_EQ(b, 4096u);
  EXPECT_EQ(c, 2048u);
  EXPECT_EQ(d, 128u);
}

TEST(AudioDeviceNull, RunsOnlyAtTheRatesSoundCardsOffer) {
  struct Case {
    uint32_t rate;
    bool served;
  } const cases[] = {
      {8000, true},    {11025, true},    {16000, true},      {22050, true},     {32000, true},
      {44100, true},   {48000, true},    {88200, true},      {96000, true},     {176400, true},
      {192000, true},  {0, false},       {1, false},         {48, false},       {7999, false},
      {47999, false},  {192001, false},  {384000, false},    {2147483647, false}, {4294967295u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz");
    CtovraAudioDeviceNull dev(nullptr);
    Counted out;
    ASSERT_EQ(dev.OpenOutput(1, 2, &out), 1);
    EXPECT_EQ(dev.SampleRateSupported(c.rate), c.served ? 1 : 0);
    // A rate that is not served is not started either, whoever asks.
    EXPECT_EQ(dev.Start(2048, c.rate), c.served ? 1 : 0);
    EXPECT_EQ(dev.IsRunning(), c.served ? 1 : 0);
    dev.Stop();
  }
}

}  // namespace
}  // namespace OrvaneSDK
