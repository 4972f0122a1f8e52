/*
 * Exercises the platform-neutral device through ManualDevice, which has no hardware and is ticked
 * by hand, so channel rules, counting, enumeration, read order and timing can be checked one frame
 * at a time without a thread. The last test uses the threaded device to check that a client
 * refusing to start leaves nothing running.
 */
#include "tovrapalette/device/audio_device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovrapalette/base/sample_utils.h"
#include "tovrapalette/testing/fake_threaded_device.h"

namespace OrvaneSDK {
namespace {

// Collects every code the device reports, so a test can tell a refused open that reported
// ERR_BADCHANNEL from one refused silently.
struct Errors : CtovraErrorHandler {
  void Error(unsigned long code) override { codes.push_back(code); }
  std::vector<unsigned long> codes;
};

// A device with no hardware: the test ticks it by hand.
class ManualDevice : public CtovraAudioDevice {
 public:
  using CtovraAudioDevice::CtovraAudioDevice;
  int Initialize(const char*, void*) override { return 1; }
  void Uninitialize() override {}
  int EnumerateOutputs(CtovraEnumChannelsFn fn, void* ctx) override { return EnumerateChannels(32, fn, ctx); }
  int EnumerateInputs(CtovraEnumChannelsFn, void*) override { return 0; }
  int FrameSizeRange(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) override {
    a = b = c = d = 0;
    return 1;
  }
  uint32_t FrameOffset() const override { return 0; }
  // One frame period: the frame handler runs with no further clients, as a driver's tick would
  // call it.
  void Tick() { OnFrame(this, nullptr); }
  const double* Buffer(unsigned slot) const { return SlotBuffer(slot); }
};

// Records the order in which streams are read and what they were told at start.
struct Probe : CtovraPCMStream {
  Probe(std::vector<int>* log, int id) : log(log), id(id) {}
  // Keeps what Start told the stream, so the test can check frame size, channel count and rate.
  void SetFrameSize(uint32_t f, uint32_t c, uint32_t r) override {
    frames = f;
    channels = c;
    rate = r;
  }
  // Fills the block with its id, so a slot buffer shows which stream wrote it, and the log shows
  // the read order.
  void ReadSamples(double* buffer, uint32_t f, uint32_t c) override {
    log->push_back(id);
    for (uint32_t i = 0; i < f * c; ++i) buffer[i] = id;
  }
  std::vector<int>* log;
  int id;
  uint32_t frames = 0, channels = 0, rate = 0;
};

TEST(AudioDevice, OpenOutputChecksBoundsParityAndRealOverlap) {
  struct Step {
    unsigned short first, count;
    int ok;
    bool badChannel;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"channel 0 is no channel", {{0, 1, 0, true}, {0, 2, 0, true}}},
      {"past the 32 channels", {{33, 1, 0, true}, {32, 2, 0, true}, {32, 1, 1, false}, {31, 2, 0, false}}},
      {"only mono or stereo", {{1, 0, 0, true}, {1, 3, 0, true}}},
      {"stereo starts on odd channels", {{2, 2, 0, false}, {1, 2, 1, false}}},
      {"the same slot twice", {{1, 2, 1, false}, {1, 1, 0, false}}},
      {"mono inside an open stereo pair", {{1, 2, 1, false}, {2, 1, 0, false}}},
      {"stereo over an open mono", {{4, 1, 1, false}, {3, 2, 0, false}}},
      {"neighbours do not overlap", {{1, 2, 1, false}, {3, 2, 1, false}, {5, 1, 1, false}, {6, 1, 1, false}}},
      {"the last pair", {{31, 2, 1, false}}},
  };
  for (const Case& c : cases) {
    Errors err;
    ManualDevice dev(&err);
    CtovraPCMStream s;
    for (const Step& st : c.steps) {
      // Cleared every step, so only that step's reports are checked.
      err.codes.clear();
      EXPECT_EQ(dev.OpenOutput(st.first, st.count, &s), st.ok) << c.what << " " << st.first << "/" << st.count;
      EXPECT_EQ(!err.codes.empty() && err.codes[0] == ERR_BADCHANNEL, st.badChannel) << c.what;
    }
  }
}

TEST(AudioDevice, CountsOpenChannelsAndReopensAfterClose) {
  ManualDevice dev(nullptr);
  CtovraPCMStream s;
  // Stereo 1-2 plus mono 5 is 3 channels; closing 1 leaves 1, and reopening mono 2 makes 2.
  ASSERT_EQ(dev.OpenOutput(1, 2, &s), 1);
  ASSERT_EQ(dev.OpenOutput(5, 1, &s), 1);
  EXPECT_EQ(dev.OpenOutputChannelCount(), 3u);
  dev.CloseOutput(1);
  EXPECT_EQ(dev.OpenOutputChannelCount(), 1u);
  EXPECT_EQ(dev.OpenOutput(2, 1, &s), 1);
  dev.CloseOutput(0);   // nothing there: ignored
  dev.CloseOutput(40);
  EXPECT_EQ(dev.OpenOutputChannelCount(), 2u);
}

TEST(AudioDevice, EnumeratesStereoPairsThenMonoChannels) {
  struct Seen {
    std::vector<std::string> names;
    std::vector<std::pair<int, int>> ranges;
    int stopAt = -1;
  };
  auto fn = [](const char* name, unsigned short first, unsigned short count, void* ctx) -> int {
    auto* s = static_cast<Seen*>(ctx);
    s->names.push_back(name);
    s->ranges.emplace_back(first, count);
    return int(s->names.size()) - 1 == s->stopAt ? 0 : 1;
  };
  ManualDevice dev(nullptr);
  Seen two;
  EXPECT_EQ(dev.EnumerateChannels(2, fn, &two), 1);
  EXPECT_EQ(two.names, (std::vector<std::string>{"Stereo 1-2", "Mono 1", "Mono 2"}));
  Seen three;
  // Returning 0 on the first entry makes the result 0, yet Mono 1 to Mono 3 still follow; with 3
  // channels, channel 3 gets no stereo pair.
  three.stopAt = 0;  // a refusal is answered, yet every entry is still reported
  EXPECT_EQ(dev.EnumerateChannels(3, fn, &three), 0);
  EXPECT_EQ(three.names, (std::vector<std::string>{"Stereo 1-2", "Mono 1", "Mono 2", "Mono 3"}));
  EXPECT_EQ(three.ranges[0], (std::pair<int, int>(1, 2)));
  EXPECT_EQ(three.ranges[3], (std::pair<int, int>(3, 1)));
}

TEST(AudioDevice, StartSizesStreamsAndFramesPullOutputsInChannelOrder) {
  std::vector<int> log;
  Probe monitor(&log, 56), main(&log, 12), late(&log, 9);
  ManualDevice dev(nullptr);
  // Opened out of order on purpose: reading follows channel order, not opening order.
  ASSERT_EQ(dev.OpenOutput(5, 2, &monitor), 1);
  ASSERT_EQ(dev.OpenOutput(1, 2, &main), 1);
  ASSERT_EQ(dev.Start(256, 44100), 1);
  EXPECT_EQ(main.frames, 256u);
  EXPECT_EQ(main.channels, 2u);
  EXPECT_EQ(main.rate, 44100u);
  // 256 frames of 2 channels are 512 samples, so index 511 is the last of slot 0.
  EXPECT_EQ(dev.Buffer(0)[511], kSilence);  // buffers start as silence
  // Opened after start: it has no buffer and is skipped.
  ASSERT_EQ(dev.OpenOutput(9, 1, &late), 1);
  dev.Tick();
  EXPECT_EQ(log, (std::vector<int>{12, 56}));
  // Slot 4 is channel 5, so a slot index is its first channel less one.
  EXPECT_EQ(dev.Buffer(4)[0], 56.0);
  EXPECT_EQ(dev.Stop(), 1);
  EXPECT_EQ(dev.FrameSize(), 0u);
  EXPECT_EQ(dev.Buffer(0), nullptr);
}

double g_now = 0.0;
double SteppingClock() {
  double t = g_now;
  g_now += 10.0;  // each reading of the clock is 10 ms after the last
  return t;
}

TEST(AudioDevice, DspTimeAndUtilisationOfOneFrame) {
  ManualDevice dev(nullptr);
  CtovraPCMStream s;
  ASSERT_EQ(dev.OpenOutput(1, 2, &s), 1);
  ASSERT_EQ(dev.Start(2048, 48000), 1);
  SetReferenceClock(&SteppingClock);
  dev.Tick();
  // Reset right after the tick, so only that frame is measured against the stepping clock.
  SetReferenceClock(nullptr);
  EXPECT_FLOAT_EQ(dev.FrameDspTime(), 10.0f);
  // 10 ms of a 42.67 ms budget.
  EXPECT_NEAR(dev.FrameUtilization(), 10.0 / (2048.0 / 48000.0 * 1000.0) * 100.0, 0.01);
  dev.Stop();
}

// Refuses every start and counts each call, so a test can see that start was asked once and no
// frame followed.
struct Refuser : CtovraSampleClockClient {
  int OnStart(const CtovraSampleClockDriver*) override {
    ++starts;
    return 0;
  }
  void OnStop() override { ++stops; }
  void OnFrame(const CtovraSampleClockDriver*, CtovraSampleClockClient**) override { ++frames; }
  int starts = 0, stops = 0, frames = 0;
};

using ThreadedDevice = tarn_testing::FakeThreadedDevice;

TEST(AudioDeviceThreaded, RefusedStartLeavesNothingRunning) {
  Refuser r;
  ThreadedDevice dev(nullptr);
  EXPECT_EQ(dev.Start(512, 48000, &r), 0);
  EXPECT_EQ(r.starts, 1);
  EXPECT_EQ(r.frames, 0);  // no DSP thread ever ran a frame
  EXPECT_EQ(dev.IsRunning(), 0);
  // A refused start leaves the frame size at 0, as Stop does.
  EXPECT_EQ(dev.FrameSize(), 0u);
}

}  // namespace
}  // namespace OrvaneSDK
