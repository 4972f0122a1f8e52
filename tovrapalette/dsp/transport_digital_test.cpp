#include "tovrapalette/dsp/transport_digital.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tovrapalette/base/thread.h"
#include "tovrapalette/dsp/transport_digital_fake_source.h"

// The file compiles in one unit with its neighbours: its names stay in a namespace of its own.
namespace transport_digital_test {

namespace {

using OrvaneSDK::CtovraTransportDigital;
using tarn_testing::RampDecoder;

constexpr int32_t kNormal = 100000000;

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { transport.SetSource(&decoder); }

  void Begin(int64_t from, uint32_t block = 512) {
    transport.SetFrameSize(block, 1, 48000);
    transport.SetPosition(from);
    transport.Start();
  }

  std::vector<double> Play(uint32_t total, uint32_t block = 512) {
    std::vector<double> all;
    while (all.size() < total) {
      std::vector<double> out(block);
      transport.ReadSamples(out.data(), block, 1);
      all.insert(all.end(), out.begin(), out.end());
    }
    all.resize(total);
    return all;
  }

  RampDecoder decoder{1};
  CtovraTransportDigital transport;
};

// Frames 25.. of a chunk are source audio; frames 0..24 run in a straight line from `before` (the
// previous chunk's last sample) to frame 25.
void ExpectChunk(const double* chunk, uint32_t size, double before, int64_t firstFrame, int step) {
  for (uint32_t i = 25; i < size; ++i)
    ASSERT_DOUBLE_EQ(chunk[i], RampDecoder::Value(firstFrame + step * int64_t(i))) << "frame " << i;
  const double x = chunk[25];
  for (uint32_t k = 0; k < 25; ++k) ASSERT_DOUBLE_EQ(chunk[k], before - (k + 1) * (before - x) / 25.0) << "frame " << k;
}

struct StutterCase {
  const char* name;
  float before;  // factor given before SetFrameSize, 0 for none
  float after;   // factor given after it, 0 for none
  uint32_t period;
};

TEST_F(TransportTest, PauseRepeatsTheLastChunkWithADeclickedStart) {
  const StutterCase cases[] = {
      {"default size", 0, 0, 3000},
      {"half size", 0, 0.5f, 1500},
      {"below the range is ignored", 0, 0.2f, 3000},
      {"above the range is ignored", 0, 2.5f, 3000},
      {"not a number is ignored", 0, std::nanf(""), 3000},
      // The buffers hold the largest size whatever size was in force when they were made.
      {"largest size after a small one", 0.25f, 2.0f, 6000},
  };
  for (const StutterCase& c : cases) {
    SCOPED_TRACE(c.name);
    RampDecoder source{1};
    CtovraTransportDigital stage;
    stage.SetSource(&source);
    if (c.before) stage.ChangeStutterSize(c.before);
    stage.SetFrameSize(512, 1, 48000);
    if (c.after) stage.ChangeStutterSize(c.after);
    EXPECT_EQ(stage.StutterSize(), c.period);
    stage.SetPosition(10000);
    stage.Start();
    stage.Speed(0);
    const uint32_t p = c.period;
    std::vector<double> out;
    while (out.size() < 4 * p) {
      std::vector<double> block(512);
      stage.ReadSamples(block.data(), 512, 1);
      out.insert(out.end(), block.begin(), block.end());
    }
    // The chunk that ends at the pause position, again and again.
    const int64_t first = 10000 - int64_t(p);
    ExpectChunk(out.data(), p, 0.0, first, 1);
    for (uint32_t r = 1; r < 4; ++r) ExpectChunk(out.data() + r * p, p, RampDecoder::Value(9999), first, 1);
  }
}

TEST_F(TransportTest, SlowForwardOverlapsChunksThatAdvanceBySpeedTimesSize) {
  Begin(10000);
  transport.Speed(kNormal / 2);
  std::vector<double> out = Play(5 * 3000);
  double before = 0.0;
  for (uint32_t k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    ExpectChunk(out.data() + k * 3000, 3000, before, 8500 + 1500 * int64_t(k), 1);
    before = out[k * 3000 + 2999];
  }
}

// New buffers after a device frame size change hold no audio; the stutter goes on with source
// audio, not with the emptied history.
TEST_F(TransportTest, PauseSurvivesAFrameSizeChange) {
  Begin(10000);
  transport.Speed(0);
  Play(3000, 500);
  for (uint32_t block : {256u, 1024u}) {
    SCOPED_TRACE(block);
    transport.SetFrameSize(block, 1, 48000);
    const std::vector<double> out = Play(6000, block);
    for (uint32_t k = 0; k < 2; ++k)
      for (uint32_t i = 25; i < 3000; ++i)
        ASSERT_DOUBLE_EQ(out[k * 3000 + i], RampDecoder::Value(7000 + i)) << "chunk " << k << " frame " << i;
  }
}

struct ResizeCase {
  const char* name;
  int32_t speed;
  float factor;
  uint32_t size;
};

// A size change while chunks are running: every chunk that follows is whole source audio of the
// new size, and chunk starts still advance by speed × size.
TEST_F(TransportTest, StutterSizeChangeWhileRunningPlaysOnlySourceAudio) {
  const ResizeCase cases[] = {
      {"half speed, growing", kNormal / 2, 2.0f, 6000},
      {"0.9 speed, growing", kNormal / 10 * 9, 2.0f, 6000},
      {"half speed, shrinking", kNormal / 2, 0.5f, 1500},
      {"pause, growing", 0, 2.0f, 6000},
  };
  for (const ResizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    RampDecoder source{1};
    CtovraTransportDigital stage;
    stage.SetSource(&source);
    stage.SetFrameSize(500, 1, 48000);
    stage.SetPosition(100000);
    stage.Start();
    stage.Speed(c.speed);
    std::vector<double> out(500);
    for (int b = 0; b < 13; ++b) stage.ReadSamples(out.data(), 500, 1);  // into the third chunk
    stage.ChangeStutterSize(c.factor);
    std::vector<double> all;
    while (all.size() < 3 * c.size) {
      stage.ReadSamples(out.data(), 500, 1);
      all.insert(all.end(), out.begin(), out.end());
    }
    double starts[3];
    for (uint32_t k = 0; k < 3; ++k) {
      SCOPED_TRACE(k);
      const double* chunk = all.data() + k * c.size;
      for (uint32_t i = 26; i < c.size; ++i) ASSERT_DOUBLE_EQ(chunk[i] - chunk[i - 1], 1.0) << "frame " << i;
      starts[k] = chunk[25] - 25;
    }
    const double advance = double(c.speed) / kNormal * c.size;
    EXPECT_DOUBLE_EQ(starts[1] - starts[0], advance);
    EXPECT_DOUBLE_EQ(starts[2] - starts[1], advance);
  }
}

TEST_F(TransportTest, SlowReversePlaysForwardSnippetsThatStepBack) {
  Begin(10000);
  transport.Speed(-kNormal / 10);
  std::vector<double> out = Play(4 * 3000);
  EXPECT_EQ(decoder.IsReversed(), 1);
  double previousStart = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const double* chunk = out.data() + k * 3000;
    // forward within the chunk
    for (uint32_t i = 26; i < 3000; ++i) ASSERT_DOUBLE_EQ(chunk[i] - chunk[i - 1], 1.0) << i;
    const double start = chunk[25] - 25;
    if (k > 0) {
      EXPECT_DOUBLE_EQ(start, previousStart - 300);
    }
    previousStart = start;
  }
}

TEST_F(TransportTest, DirectionFollowsTheSignOfTheSpeed) {
  transport.SetFrameSize(512, 1, 48000);
  transport.Speed(-kNormal);
  EXPECT_EQ(decoder.IsReversed(), 1);  // stopped: at once
  transport.Speed(0);
  EXPECT_EQ(decoder.IsReversed(), 0);  // 0 counts as forward
  transport.Start();
  transport.Speed(-kNormal);
  EXPECT_EQ(decoder.IsReversed(), 0);  // running: at the next read
  EXPECT_EQ(transport.Speed(), 0);
  Play(512);
  EXPECT_EQ(decoder.IsReversed(), 1);
  EXPECT_EQ(transport.Speed(), -kNormal);
}

struct SearchCase {
  const char* name;
  int32_t speed;
  uint32_t block;
  int jumpEvery;  // blocks
  int64_t jump;
};

TEST_F(TransportTest, FastSearchJumpsAheadOfThePlayedAudio) {
  const SearchCase cases[] = {
      {"3x, large blocks", 3 * kNormal, 2048, 2, 14400},
      {"6x, large blocks", 6 * kNormal, 2048, 2, 230400},
      {"3x reverse", -3 * kNormal, 2048, 2, -14400},
      {"3x, 1024-frame blocks", 3 * kNormal, 1024, 7, 14400},
      {"6x, 1024-frame blocks", 6 * kNormal, 1024, 10, 230400},
      // Small blocks: only those in which the 512-frame phase wraps run fast.
      {"3x, 256-frame blocks", 3 * kNormal, 256, 14, 14400},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    RampDecoder source{1};
    CtovraTransportDigital stage;
    stage.SetSource(&source);
    stage.SetFrameSize(c.block, 1, 48000);
    stage.SetPosition(2000000);
    stage.Start();
    stage.Speed(c.speed);
    const int64_t played = c.speed < 0 ? -int64_t(c.block) : int64_t(c.block);
    std::vector<double> out(c.block);
    for (int b = 1; b <= 3 * c.jumpEvery; ++b) {
      const int64_t before = source.GetPosition();
      stage.ReadSamples(out.data(), c.block, 1);
      // The block itself is straight source audio.
      ASSERT_DOUBLE_EQ(out[0], RampDecoder::Value(c.speed < 0 ? before - 1 : before)) << b;
      const int64_t expectedJump = b % c.jumpEvery == 0 ? c.jump : 0;
      ASSERT_EQ(source.GetPosition() - before, played + expectedJump) << "block " << b;
    }
  }
}

struct LeaveSearchCase {
  const char* name;
  int32_t search;
  int32_t after;
};

// Leaving a search continues from where the search got to, never with what is left of a chunk cut
// before it began.
TEST_F(TransportTest, AfterASearchPlayResumesAtTheSearchedPosition) {
  const LeaveSearchCase cases[] = {
      {"3x, then normal", 3 * kNormal, kNormal},
      {"6x, then normal", 6 * kNormal, kNormal},
      {"3x reverse, then normal reverse", -3 * kNormal, -kNormal},
      {"3x, then pause", 3 * kNormal, 0},
  };
  for (const LeaveSearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    RampDecoder source{1};
    CtovraTransportDigital stage;
    stage.SetSource(&source);
    stage.SetFrameSize(2048, 1, 48000);
    stage.SetPosition(2000000);
    stage.Start();
    stage.Speed(0);
    std::vector<double> out(2048);
    stage.ReadSamples(out.data(), 1000, 1);  // part of a stutter chunk
    stage.Speed(c.search);
    for (int b = 0; b < 4; ++b) stage.ReadSamples(out.data(), 2048, 1);
    stage.Speed(c.after);
    const int64_t at = source.GetPosition();
    stage.ReadSamples(out.data(), 2048, 1);
    for (uint32_t i = 25; i < 2048; ++i) {
      int64_t frame = at + i;
      if (c.after < 0) frame = at - 1 - i;
      if (c.after == 0) frame = at - 3000 + i;
      ASSERT_DOUBLE_EQ(out[i], RampDecoder::Value(frame)) << "frame " << i;
    }
  }
}

TEST_F(TransportTest, DigitalStepMovesAtOnceAtNormalSpeedAndShiftsTheNextChunkOtherwise) {
  Begin(10000);
  Play(512);
  EXPECT_EQ(transport.GetPosition(), 10512);
  transport.DigitalStep(100);  // 4800 frames at 48 kHz
  EXPECT_EQ(transport.GetPosition(), 15312);
  EXPECT_EQ(Play(512)[0], RampDecoder::Value(15312));

  // Paused: the step moves the chunk that follows, which then repeats.
  transport.Speed(0);
  std::vector<double> out = Play(3000, 500);  // chunk ending at 15824
  ExpectChunk(out.data(), 3000, 0.0, 15824 - 3000, 1);
  transport.DigitalStep(100);
  out = Play(6000, 500);
  ExpectChunk(out.data(), 3000, RampDecoder::Value(15823), 15824 - 3000 + 4800, 1);
  ExpectChunk(out.data() + 3000, 3000, RampDecoder::Value(15823 + 4800), 15824 - 3000 + 4800, 1);
}

// Steps of any size given by a command keep their direction; the largest ones saturate.
TEST_F(TransportTest, HugeDigitalStepsKeepTheirDirection) {
  const int32_t steps[] = {INT32_MAX, 50000000, -50000000, INT32_MIN};
  for (int32_t ms : steps) {
    SCOPED_TRACE(ms);
    RampDecoder source{1};
    CtovraTransportDigital stage;
    stage.SetSource(&source);
    stage.SetFrameSize(512, 1, 48000);
    stage.SetPosition(100000);
    stage.DigitalStep(ms);
    if (ms > 0) {
      EXPECT_GT(stage.GetPosition(), 100000 + int64_t(INT32_MAX) / 2);
    } else {
      EXPECT_LT(stage.GetPosition(), 100000 - int64_t(INT32_MAX) / 2);
    }
  }
}

double g_nowMs = 0;
double FakeClock() { return g_nowMs; }

struct NudgeCase {
  const char* name;
  double spacingMs;
  int direction;
  int64_t lastStep;
};

TEST_F(TransportTest, NudgeGrowsWithTheTappingRate) {
  const NudgeCase cases[] = {
      {"fast taps", 10, 0, 1872},
      {"slower taps", 50, 0, 288},
      {"slower taps backwards", 50, 1, -288},
  };
  OrvaneSDK::SetReferenceClock(&FakeClock);
  for (const NudgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    RampDecoder source{1};
    CtovraTransportDigital stage;
    stage.SetSource(&source);
    stage.SetFrameSize(512, 1, 48000);
    stage.SetPosition(100000);
    stage.Start();
    g_nowMs = 500000;
    // The first tap after a long rest steps by nothing.
    stage.Nudge(c.direction);
    EXPECT_EQ(stage.GetPosition(), 100000);
    int64_t before = 0;
    for (int i = 0; i < 20; ++i) {
      g_nowMs += c.spacingMs;
      before = stage.GetPosition();
      stage.Nudge(c.direction);
    }
    EXPECT_EQ(stage.GetPosition() - before, c.lastStep);
  }
  OrvaneSDK::SetReferenceClock(nullptr);
}

}  // namespace

}  // namespace transport_digital_test
