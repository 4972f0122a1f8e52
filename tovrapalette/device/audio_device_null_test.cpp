#include "tovrapalette/device/audio_device_null.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace OrvaneSDK {
namespace {

// Counts the frames pulled and when the first and the latest block came.
struct Clocked : CtovraPCMStream {
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override {
    for (uint32_t i = 0; i < frames * channels; ++i) buffer[i] = 0.0;
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (blocks.load() == 0) first.store(now);
    last.store(now);
    lastFrames.store(frames);
    total.fetch_add(frames);
    blocks.fetch_add(1);
  }
  std::atomic<long long> first{0}, last{0};
  std::atomic<uint64_t> total{0};
  std::atomic<uint32_t> lastFrames{0};
  std::atomic<int> blocks{0};
};

// Frames per second of wall time, from the first block to the latest.
double MeasureRate(uint32_t frames, uint32_t rate, int ms) {
  CtovraAudioDeviceNull dev(nullptr);
  Clocked main, monitor;
  EXPECT_EQ(dev.OpenOutput(1, 2, &main), 1);
  EXPECT_EQ(dev.OpenOutput(5, 2, &monitor), 1);  // the same graph as with a sound card
  EXPECT_EQ(dev.Start(frames, rate), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  dev.Stop();
  EXPECT_EQ(main.blocks.load(), monitor.blocks.load());
  int blocks = main.blocks.load();
  if (blocks < 3) return 0.0;
  double seconds = double(main.last.load() - main.first.load()) * std::chrono::steady_clock::period::num /
                   std::chrono::steady_clock::period::den;
  return double(main.total.load() - main.lastFrames.load()) / seconds;
}

TEST(AudioDeviceNull, RunsTheGraphAtThePaceOfRealOutput) {
  struct Case {
    uint32_t frames, rate;
  };
  // 2048 at 48 kHz is 42.67 ms, not the 42 ms that whole milliseconds would give; 64 frames at
  // 96 kHz is 0.67 ms, which whole milliseconds would turn into a timer of 0.
  // A loaded machine can only make the timer late, never early (it restarts its schedule after a
  // stall instead of firing a burst), so the check is one-sided: the graph ran, and never faster
  // than real output, as a period rounded down to whole milliseconds (or to 0, spinning) would.
  for (const Case& c : {Case{2048, 48000}, Case{64, 96000}, Case{441, 44100}}) {
    double measured = MeasureRate(c.frames, c.rate, 1200);
    EXPECT_GT(measured, 0.0) << c.frames << " frames at " << c.rate << ": fewer than 3 blocks";
    EXPECT_LE(measured / c.rate, 1.03) << c.frames << " frames at " << c.rate;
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

}  // namespace
}  // namespace OrvaneSDK
