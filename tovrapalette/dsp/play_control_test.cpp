/*
 * Single-threaded tests of CtovraPlayControl, apart from one Stop run on a helper thread. A
 * RampDecoder feeds a SpyStage, which serves as both the control's source and its stream, so each
 * output sample can be predicted from its frame number and the spy's counters show every read,
 * start and stop. The tests cover the fade-in and fade-out, the crossfading seek with pre-roll,
 * deferred positioning, refused partial reads and a Stop that times out.
 */
#include "tovrapalette/dsp/play_control.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tovrapalette/base/sample_utils.h"
#include "tovrapalette/dsp/transport_digital_fake_source.h"

namespace {

using OrvaneSDK::CtovraPlayControl;
using OrvaneSDK::kSilence;
using tarn_testing::RampDecoder;
using tarn_testing::SpyStage;

constexpr uint32_t kFrames = 256;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kSamples = kFrames * kChannels;
// Matches kRampFrames * channels in Read: 128 samples. The ramp runs per sample, so the two
// channels of one frame get slightly different gains.
constexpr uint32_t kRampSamples = 64 * kChannels;

class PlayControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spy.SetSource(&decoder);
    control.SetSource(&spy);
    control.SetStream(&spy);
    control.SetFrameSize(kFrames, kChannels, 48000);
    // Runs at once, since nothing has been started; the first test expects audio from frame 1000,
    // so no pre-roll frames are taken here.
    control.SetPosition(1000);
  }

  std::vector<double> Read() {
    std::vector<double> out(kSamples);
    control.ReadSamples(out.data(), kFrames, kChannels);
    return out;
  }

  // Sample j of a block whose first frame is `frame`.
  static double Source(int64_t frame, uint32_t j) { return RampDecoder::Value(frame + j / kChannels, j % kChannels); }

  RampDecoder decoder{kChannels};
  SpyStage spy;
  CtovraPlayControl control;
};

TEST_F(PlayControlTest, StartFadesInAndStopFadesOutToSilence) {
  control.Start();
  EXPECT_EQ(control.IsRunning(), 1);
  std::vector<double> first = Read();
  EXPECT_EQ(spy.starts.load(), 1);
  for (uint32_t j = 0; j < kSamples; ++j) {
    const double gain = j < kRampSamples ? double(j) / kRampSamples : 1.0;
    ASSERT_DOUBLE_EQ(first[j], Source(1000, j) * gain) << j;
  }
  std::vector<double> second = Read();
  // The block after the fade-in continues at 1000 + 256 = 1256 with no gain applied.
  for (uint32_t j = 0; j < kSamples; ++j) ASSERT_DOUBLE_EQ(second[j], Source(1256, j)) << j;

  // Stop blocks until the audio thread has written the fade-out; play that thread here.
  std::thread stopper([&] { control.Stop(); });
  while (control.IsRunning()) std::this_thread::yield();
  std::vector<double> fade = Read();
  stopper.join();
  for (uint32_t j = 0; j < kSamples; ++j) {
    // The fade-out reads only 64 frames, from 1256 + 256 = 1512, scaled by 1 - j/128; the rest of
    // the block is silence.
    const double expected = j < kRampSamples ? Source(1512, j) * (1.0 - double(j) / kRampSamples) : kSilence;
    ASSERT_DOUBLE_EQ(fade[j], expected) << j;
  }
  EXPECT_EQ(spy.stops.load(), 1);

  const int reads = spy.reads.load();
  for (double v : Read()) ASSERT_EQ(v, kSilence);
  // Once request and state are both stopped, Read returns silence without touching the stream.
  EXPECT_EQ(spy.reads.load(), reads);
}

TEST_F(PlayControlTest, StopBeforeTheFirstReadLeavesTheStreamAlone) {
  control.Start();
  control.Stop();
  EXPECT_EQ(control.IsRunning(), 0);
  // No read happened between the calls, so Stop finds kStateStopped and returns without stopping
  // the stream.
  EXPECT_EQ(spy.stops.load(), 0);
  for (double v : Read()) ASSERT_EQ(v, kSilence);
  EXPECT_EQ(spy.reads.load(), 0);
  EXPECT_EQ(spy.starts.load(), 0);
}

TEST_F(PlayControlTest, SeekWhilePlayingCrossfadesToTheLastRequestAfterPreRoll) {
  control.Start();
  Read();
  spy.latency = 100;
  control.SetPosition(20000);
  control.SetPosition(50000);
  EXPECT_EQ(control.GetPosition(), 50000);
  EXPECT_EQ(control.IsPositioning(), 1);
  const int reads = spy.reads.load();

  std::vector<double> out = Read();
  // old block, one pre-roll piece, new block
  EXPECT_EQ(spy.reads.load() - reads, 3);
  for (uint32_t j = 0; j < kSamples; ++j) {
    const double x = double(j) / kSamples;
    // The crossfade runs over all 512 samples, with x = j/512. The new audio starts at 50000 + 100
    // because the pre-roll consumed the first 100 frames.
    ASSERT_DOUBLE_EQ(out[j], Source(1256, j) * (1.0 - x) + Source(50100, j) * x) << j;
  }
  EXPECT_EQ(control.IsPositioning(), 0);
  EXPECT_EQ(decoder.GetPosition(), 50100 + kFrames);
  std::vector<double> next = Read();
  for (uint32_t j = 0; j < kSamples; ++j) ASSERT_DOUBLE_EQ(next[j], Source(50356, j)) << j;
}

TEST_F(PlayControlTest, SeekWhileStoppedRunsAtOnceWithPreRollInBlockPieces) {
  spy.latency = 600;
  control.SetPosition(5000);
  EXPECT_EQ(control.IsPositioning(), 0);
  // The 600 pre-roll frames are read in block-sized pieces of 256, 256 and 88, which makes three
  // reads.
  EXPECT_EQ(spy.reads.load(), 3);
  EXPECT_EQ(spy.framesRead.load(), 600);
  EXPECT_EQ(decoder.GetPosition(), 5600);
}

TEST_F(PlayControlTest, SeekBetweenStartAndFirstReadIsLeftToTheAudioThread) {
  spy.latency = 64;
  control.Start();
  // The start request is already set, so SetPosition only records the position and leaves it
  // pending.
  control.SetPosition(30000);
  // Positioning here would read the chain on this thread while the audio thread may start reading it.
  EXPECT_EQ(spy.reads.load(), 0);
  EXPECT_EQ(control.IsPositioning(), 1);
  EXPECT_EQ(control.GetPosition(), 30000);

  std::vector<double> first = Read();
  EXPECT_EQ(control.IsPositioning(), 0);
  for (uint32_t j = 0; j < kSamples; ++j) {
    const double gain = j < kRampSamples ? double(j) / kRampSamples : 1.0;
    // The first read starts the stream, pre-rolls 64 frames from 30000 and then fades in from
    // frame 30064.
    ASSERT_DOUBLE_EQ(first[j], Source(30064, j) * gain) << j;
  }
}

TEST_F(PlayControlTest, ReadsOtherThanAWholeBlockAreRefused) {
  control.Start();
  std::vector<double> shortBlock(128 * kChannels);
  // 128 frames is not the 256-frame block, and the mono read below has the wrong channel count, so
  // both reads give silence.
  control.ReadSamples(shortBlock.data(), 128, kChannels);
  for (double v : shortBlock) ASSERT_EQ(v, kSilence);
  std::vector<double> mono(kFrames);
  control.ReadSamples(mono.data(), kFrames, 1);
  for (double v : mono) ASSERT_EQ(v, kSilence);
  EXPECT_EQ(spy.reads.load(), 0);

  // The start is still waiting for the first whole block.
  std::vector<double> first = Read();
  // Sample 64 of the 128-sample ramp gets a gain of 64/128 = 0.5.
  EXPECT_DOUBLE_EQ(first[kRampSamples / 2], Source(1000, kRampSamples / 2) * 0.5);
}

TEST_F(PlayControlTest, StopWithNoAudioThreadGivesUpAfterItsLimitAndStillStops) {
  control.Start();
  Read();
  // No read ever signals the fade, so WaitStopped runs out its 3000 ms limit. Stop still marks the
  // stage stopped and stops the stream.
  control.Stop();  // nobody reads: waits out the limit
  EXPECT_EQ(control.IsRunning(), 0);
  EXPECT_EQ(spy.stops.load(), 1);
  const int reads = spy.reads.load();
  for (double v : Read()) ASSERT_EQ(v, kSilence);
  EXPECT_EQ(spy.reads.load(), reads);
}

}  // namespace
