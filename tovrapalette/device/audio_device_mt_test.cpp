// The hand-over between the DSP thread and the hardware's I/O side, driven by a fake I/O thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tovrapalette/device/audio_device.h"
#include "tovrapalette/device/audio_device_null.h"
#include "tovrapalette/device/sample_clock.h"
#include "tovrapalette/testing/fake_threaded_device.h"

namespace OrvaneSDK {
namespace {

class HandOverDevice : public tarn_testing::FakeThreadedDevice {
 public:
  using FakeThreadedDevice::FakeThreadedDevice;

  // The fake I/O side: what a hardware callback does.
  bool TakeFrame(std::vector<double>& out) {
    if (!FrameReady()) return false;
    const double* b = SlotBuffer(0);
    out.assign(b, b + out.size());
    FrameTaken();
    return true;
  }
  void Wake() { WakeDsp(); }
};

// Writes frame number k into every sample of block k, slowly, so that a frame computed while the
// previous one is being read shows up as a torn or skipped block. When asked to, it holds a frame
// half-written until it is let go, so that a callback can be made to come while the frame is still
// being computed, however the machine schedules the threads.
struct SlowCounter : CtovraPCMStream {
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override {
    double v = double(next.load());
    for (uint32_t i = 0; i < frames * channels; ++i) {
      buffer[i] = v;
      if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(20));
      if (i == frames * channels / 2 && hold.load()) {
        held.fetch_add(1);
        while (hold.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    next.fetch_add(1);
  }
  std::atomic<uint32_t> next{0};
  std::atomic<bool> hold{false};
  std::atomic<int> held{0};  // frames that were held half-written
};

TEST(AudioDeviceThreadedMt, LateCallbacksNeverTearOrLoseAFrame) {
  HandOverDevice dev(nullptr);
  SlowCounter counter;
  ASSERT_EQ(dev.OpenOutput(1, 2, &counter), 1);
  ASSERT_EQ(dev.Start(256, 48000), 1);
  std::vector<double> frame(512);
  double last = -1.0;
  int taken = 0, silent = 0, torn = 0, gaps = 0;
  auto callback = [&] {
    if (dev.TakeFrame(frame)) {
      ++taken;
      for (double s : frame)
        if (s != frame[0]) {
          ++torn;
          break;
        }
      if (last >= 0.0 && frame[0] != last + 1.0) ++gaps;
      last = frame[0];
    } else {
      ++silent;
    }
    dev.Wake();
  };
  // The limits only end a failing run.
  int late = 0, lateSilent = 0;
  for (int i = 0; i < 200; ++i) {
    if (i % 4 == 0) {
      // Callbacks keep coming until the DSP thread is caught half-way through a frame; the next
      // one finds nothing ready, plays silence and wakes the DSP thread once more.
      const int heldBefore = counter.held.load();
      counter.hold = true;
      for (int wait = 0; wait < 200000 && counter.held.load() == heldBefore; ++wait) {
        callback();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      ++late;
      const int silentBefore = silent;
      callback();
      lateSilent += silent - silentBefore;
      counter.hold = false;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      callback();
    }
  }
  dev.Stop();
  EXPECT_EQ(lateSilent, late);
  // Every frame that was caught half-way was finished and taken, but perhaps the last.
  EXPECT_GE(taken, late - 1);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(gaps, 0);
}

// The silent device runs the whole graph on its timer thread while the owner starts and stops it.
TEST(AudioDeviceNullMt, StartStopWhileTicking) {
  CtovraAudioDeviceNull dev(nullptr);
  SlowCounter counter;
  ASSERT_EQ(dev.OpenOutput(1, 2, &counter), 1);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(dev.Start(64, 48000), 1);
    // Each start ticks the graph again; the limit only ends a failing run.
    const uint32_t before = counter.next.load();
    for (int wait = 0; wait < 20000 && counter.next.load() < before + 2; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    dev.Stop();
    EXPECT_GE(counter.next.load(), before + 2) << "start " << i;
  }
}

}  // namespace
}  // namespace OrvaneSDK
