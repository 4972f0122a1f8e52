#include "tovrapalette/dsp/pitch.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <vector>

#include "tovrapalette/base/sample_utils.h"
#include "tovrapalette/base/thread.h"
#include "tovrapalette/dsp/pitch_test_source.h"

using OrvaneSDK::CtovraPitch;
using OrvaneSDK::kSilence;
using pitch_testing::FakeSource;

namespace {

double g_nowMs = 1000.0;
double FakeClock() { return g_nowMs; }

constexpr int64_t kNormal = CtovraPitch::kNormalSpeed;

struct Rig {
  Rig(uint32_t frameSize, uint32_t channels, int64_t length = 1 << 22, uint32_t rate = 44100,
      FakeSource::Kind kind = FakeSource::Kind::Ramp, double hz = 1000.0)
      : src(length, channels, rate, kind, hz), F(frameSize), C(channels) {
    pitch.SetSource(&src);
    pitch.SetFrameSize(F, C, rate);
  }
  std::vector<double> Read(uint32_t frames) {
    std::vector<double> out(size_t(frames) * C, -7.0);
    pitch.ReadSamples(out.data(), frames, C);
    return out;
  }
  // Speed and position while stopped take effect at once; then the stage runs.
  void StartAt(int64_t speed, int64_t position) {
    pitch.Pitch(speed);
    pitch.SetPosition(position);
    pitch.Start();
    src.reads.clear();
  }

  FakeSource src;
  CtovraPitch pitch;
  uint32_t F;
  uint32_t C;
};

class PitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_nowMs = 1000.0;
    OrvaneSDK::SetReferenceClock(FakeClock);
  }
  void TearDown() override { OrvaneSDK::SetReferenceClock(nullptr); }
};

// ---- buffers, sub-blocks and frames read ----------------------------------------------------------

TEST_F(PitchTest, SubBlockLengthFollowsFrameSize) {
  struct Case {
    uint32_t frameSize;
    uint32_t subBlock;
  };
  for (const Case& c : {Case{2048, 64}, Case{4096, 64}, Case{1000, 125}, Case{100, 100}, Case{55, 55},
                        Case{441, 63}, Case{8191, 8191}}) {
    SCOPED_TRACE(c.frameSize);
    Rig rig(c.frameSize, 2);
    rig.StartAt(kNormal, 0);
    rig.Read(c.frameSize);
    ASSERT_EQ(rig.src.reads.size(), c.frameSize / c.subBlock);
    for (uint32_t r : rig.src.reads) EXPECT_EQ(r, c.subBlock);
  }
  // A read that is not a whole number of sub-blocks ends with a short one.
  Rig rig(1000, 2);
  rig.StartAt(kNormal, 0);
  rig.Read(300);
  EXPECT_EQ(rig.src.reads, (std::vector<uint32_t>{125, 125, 50}));
}

TEST_F(PitchTest, UnservableFormatsDeliverSilenceWithoutReading) {
  struct Case {
    uint32_t frameSize;
    uint32_t channels;
  };
  // Below 55 frames there is no sub-block length (the read loop would never advance); more than 8
  // channels have no history.
  for (const Case& c : {Case{54, 2}, Case{1, 2}, Case{0, 2}, Case{512, 9}}) {
    SCOPED_TRACE(c.frameSize);
    Rig rig(c.frameSize, c.channels);
    rig.StartAt(kNormal, 100);
    std::vector<double> out = rig.Read(64);
    for (double v : out) ASSERT_EQ(v, kSilence);
    EXPECT_TRUE(rig.src.reads.empty());
  }
}

TEST_F(PitchTest, FramesReadPerSubBlock) {
  struct Case {
    const char* name;
    uint32_t frameSize;
    int span;  // 0: default
    int64_t speed;
    std::vector<uint32_t> perSubBlock;  // one entry: every sub-block reads that many
    bool reversed;
  };
  const std::vector<Case> cases = {
      {"half", 64, 0, 50000000, {32}, false},
      {"one and a half", 64, 0, 150000000, {96}, false},
      {"reverse", 64, 0, -100000000, {64}, true},
      {"standstill", 64, 0, 0, {0}, false},
      {"20x", 64, 0, 2000000000, {1280}, false},
      {"-20x", 64, 0, -2000000000, {1280}, true},
      // A span above 20 × normal is held to the staging buffer (100 frames: 2000 input frames).
      {"widest span", 100, INT_MAX, INT_MAX, {2000}, false},
      {"widest span reverse", 100, INT_MAX, -int64_t(INT_MAX), {2000}, true},
      // 125-frame sub-blocks at half speed carry half a frame from one to the next.
      {"half, odd sub-block", 1000, 0, 50000000, {63, 62}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.frameSize, 2);
    if (c.span) rig.pitch.SetPitchSpan(c.span);
    rig.StartAt(c.speed, 500000);
    for (int block = 0; block < 6; ++block) rig.Read(c.frameSize);
    ASSERT_FALSE(rig.src.reads.empty());
    for (size_t i = 0; i < rig.src.reads.size(); ++i) {
      EXPECT_LE(rig.src.reads[i], CtovraPitch::kStagingFactor * c.frameSize);
      EXPECT_EQ(rig.src.reads[i], c.perSubBlock[i % c.perSubBlock.size()]) << "sub-block " << i;
    }
    EXPECT_EQ(rig.src.IsReversed(), c.reversed ? 1 : 0);
    EXPECT_EQ(rig.src.directionChanges, c.reversed ? 1 : 0);
  }
}

// ---- 1×: bit-exact, positions ------------------------------------------------------------------------

TEST_F(PitchTest, NormalSpeedIsBitExactFromAnyPosition) {
  struct Case {
    uint32_t frameSize;
    int64_t position;
  };
  const int64_t length = 100000;
  for (const Case& c : {Case{512, 0}, Case{512, 1}, Case{512, 11}, Case{512, 12}, Case{512, 13}, Case{512, 777},
                        Case{512, 44100}, Case{512, length - 700}, Case{1000, 500}, Case{100, 3}}) {
    SCOPED_TRACE(::testing::Message() << c.frameSize << " @ " << c.position);
    Rig rig(c.frameSize, 2, length);
    rig.StartAt(kNormal, c.position);
    EXPECT_EQ(rig.pitch.GetPosition(), c.position);
    int64_t expected = c.position;
    for (int block = 0; block < 3; ++block) {
      std::vector<double> out = rig.Read(c.frameSize);
      for (uint32_t i = 0; i < c.frameSize; ++i, ++expected)
        for (uint32_t ch = 0; ch < 2; ++ch)
          ASSERT_EQ(out[i * 2 + ch], expected < length ? FakeSource::Ramp(expected, ch) : kSilence)
              << "frame " << i << " of block " << block;
      EXPECT_EQ(rig.pitch.GetPosition(), expected);
    }
  }
}

TEST_F(PitchTest, PositionChangeWhileRunningIsPerformedByTheNextRead) {
  Rig rig(512, 2);
  rig.StartAt(kNormal, 0);
  rig.Read(512);
  rig.pitch.SetPosition(30000);
  // Not performed yet: the source has not moved, but the position already answers the request.
  EXPECT_EQ(rig.src.GetPosition(), 512 + 12);
  EXPECT_EQ(rig.pitch.GetPosition(), 30000);
  std::vector<double> out = rig.Read(512);
  for (uint32_t i = 0; i < 512; ++i) ASSERT_EQ(out[i * 2 + 1], FakeSource::Ramp(30000 + i, 1));
  EXPECT_EQ(rig.pitch.GetPosition(), 30000 + 512);
}

TEST_F(PitchTest, ReverseNormalSpeedIsBitExact) {
  Rig rig(512, 2);
  rig.StartAt(-kNormal, 50000);
  EXPECT_EQ(rig.pitch.GetPosition(), 50000);
  int64_t expected = 50000 - 1;
  for (int block = 0; block < 3; ++block) {
    std::vector<double> out = rig.Read(512);
    for (uint32_t i = 0; i < 512; ++i, --expected)
      for (uint32_t ch = 0; ch < 2; ++ch) ASSERT_EQ(out[i * 2 + ch], FakeSource::Ramp(expected, ch));
    EXPECT_EQ(rig.pitch.GetPosition(), expected + 1);
  }
}

TEST_F(PitchTest, StandstillRepeatsOneFrame) {
  Rig rig(64, 1);
  rig.StartAt(kNormal, 1000);
  rig.Read(64);
  rig.pitch.Stop();
  rig.pitch.Pitch(0);
  rig.pitch.Start();
  rig.src.reads.clear();
  std::vector<double> out = rig.Read(640);
  for (double v : out) ASSERT_EQ(v, out[0]);
  EXPECT_EQ(rig.src.FramesRead(), 0);
}

TEST_F(PitchTest, HalfSpeedHalvesTheFrequency) {
  const double rate = 44100.0;
  Rig rig(512, 2, 1 << 22, 44100, FakeSource::Kind::Sine, 1000.0);
  rig.StartAt(kNormal / 2, 0);
  rig.Read(4096);  // settle
  std::vector<double> out = rig.Read(2 * 44100);
  EXPECT_NEAR(pitch_testing::ZeroCrossingHz(out, 2, rate), 500.0, 1.0);
  // Half speed reads a whole number of frames per sub-block, so every output point lies exactly
  // half way or on a frame: what is left beside the sine is the kernel's own error.
  EXPECT_GT(pitch_testing::SinadDb(out, 2, 500.0, rate), 50.0);
  double peak = 0.0;
  for (double v : out) peak = std::max(peak, std::fabs(v));
  EXPECT_NEAR(peak, 0.5, 0.025);
}

// ---- speed -----------------------------------------------------------------------------------------

TEST_F(PitchTest, PitchIsClampedToTheSpan) {
  CtovraPitch pitch;
  pitch.Pitch(3000000000LL);
  EXPECT_EQ(pitch.Pitch(), 2000000000);
  pitch.SetPitchSpan(8000000);
  pitch.Pitch(-9000000);
  EXPECT_EQ(pitch.Pitch(), -8000000);
}

// Each sub-block of 100 frames reads 100 × the speed it slewed to, give or take the frame of phase
// carried between sub-blocks.
TEST_F(PitchTest, SlewStepsTowardTheRequestedSpeed) {
  struct Case {
    const char* name;
    int64_t from;
    int64_t to;
    std::vector<double> millions;  // speed after each sub-block's slew
  };
  const std::vector<Case> cases = {
      {"start", 0, kNormal, {8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 91, 94, 97, 97.5, 98, 98.5, 99, 100}},
      {"up 16", kNormal, 116000000, {108, 111, 111.5, 112, 112.5, 113, 113.5, 114, 114.5, 115, 116}},
      {"within a million", kNormal, 100900000, {100.9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(100, 1);
    rig.StartAt(c.from, 1000);
    rig.pitch.Pitch(c.to);
    EXPECT_EQ(rig.pitch.Pitch(), c.to);
    double expectedTotal = 0.0;
    int64_t total = 0;
    for (size_t k = 0; k < c.millions.size(); ++k) {
      rig.Read(100);
      const int64_t q = rig.src.reads.back();
      expectedTotal += c.millions[k];
      total += q;
      EXPECT_NEAR(double(q), c.millions[k], 1.0) << "sub-block " << k;
      EXPECT_NEAR(double(total), expectedTotal, 1.0) << "sub-block " << k;
    }
    // Arrived: from here on every sub-block reads at the requested speed.
    rig.src.reads.clear();
    for (int k = 0; k < 10; ++k) rig.Read(100);
    EXPECT_NEAR(double(rig.src.FramesRead()), 10.0 * double(c.to) / 1e6, 1.0);
  }
}

TEST_F(PitchTest, SlewThroughZeroTurnsTheSourceOnce) {
  Rig rig(100, 1);
  rig.StartAt(kNormal, 100000);
  rig.pitch.Pitch(-kNormal);
  for (int k = 0; k < 60; ++k) rig.Read(100);
  EXPECT_EQ(rig.src.directionChanges, 1);
  EXPECT_EQ(rig.src.IsReversed(), 1);
  rig.src.reads.clear();
  const int64_t before = rig.src.GetPosition();
  rig.Read(500);
  EXPECT_EQ(rig.src.GetPosition(), before - 500);
}

TEST_F(PitchTest, IdleJogKeepsTheBaseSpeedExactly) {
  for (int64_t base : {kNormal, int64_t(91875000), int64_t(108843544), -kNormal, int64_t(0), int64_t(123456789)}) {
    SCOPED_TRACE(base);
    Rig rig(64, 1);
    rig.StartAt(base, 100000);
    for (int update = 0; update < 20; ++update) {
      g_nowMs += 26;
      rig.Read(64);
      ASSERT_EQ(rig.pitch.Pitch(), base);
    }
  }
}

TEST_F(PitchTest, FadesStepPerUpdateAndLandOnTheTarget) {
  struct Case {
    const char* name;
    int64_t from;
    int rate;
    int64_t target;
    int64_t perUpdate;  // change of the requested speed per update
    int updates;        // the update at which the fade ends
    int64_t landing;
  };
  const std::vector<Case> cases = {
      {"brake", kNormal, -2000, 0, -775000, 131, 0},
      {"start", 0, 2000, kNormal, 775000, 131, kNormal},
      // A target of ±1 stands for a full stop.
      {"brake to 1", kNormal, -2000, 1, -775000, 131, 0},
      {"reverse brake to -1", -kNormal, -2000, -1, 775000, 131, 0},
      // A step away from the target ends the fade at its first update, on the target.
      {"wrong way", kNormal, 2000, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(64, 1);
    rig.StartAt(c.from, 100000);
    rig.pitch.Fade(c.rate, c.target);
    EXPECT_NE(rig.pitch.IsFading(), 0);  // before the audio thread has seen it
    for (int update = 1; update < c.updates; ++update) {
      g_nowMs += 26;
      rig.Read(64);
      ASSERT_EQ(rig.pitch.Pitch(), c.from + (update - 1) * c.perUpdate) << "update " << update;
      ASSERT_NE(rig.pitch.IsFading(), 0);
    }
    g_nowMs += 26;
    rig.Read(64);
    EXPECT_EQ(rig.pitch.Pitch(), c.landing);
    EXPECT_EQ(rig.pitch.IsFading(), 0);
    // The current speed lands with it, without a slew.
    rig.src.reads.clear();
    rig.Read(64);
    EXPECT_EQ(rig.src.FramesRead(), std::llabs(c.landing) * 64 / kNormal);
    // And stays there.
    for (int k = 0; k < 5; ++k) {
      g_nowMs += 26;
      rig.Read(64);
      EXPECT_EQ(rig.pitch.Pitch(), c.landing);
    }
  }
}

TEST_F(PitchTest, AbortedAndRefusedFades) {
  Rig rig(64, 1);
  rig.StartAt(kNormal, 100000);
  rig.pitch.Fade(-2000, 0);
  for (int update = 0; update < 10; ++update) {
    g_nowMs += 26;
    rig.Read(64);
  }
  ASSERT_LT(rig.pitch.Pitch(), kNormal);
  rig.pitch.AbortFade();
  EXPECT_EQ(rig.pitch.IsFading(), 0);
  g_nowMs += 26;
  rig.Read(64);
  EXPECT_EQ(rig.pitch.Pitch(), kNormal);
  g_nowMs += 26;
  rig.Read(64);
  EXPECT_EQ(rig.pitch.Pitch(), kNormal);

  // A rate of 0 has no step (1550000 / 0): refused.
  rig.pitch.Fade(0, 0);
  EXPECT_EQ(rig.pitch.IsFading(), 0);
  g_nowMs += 26;
  rig.Read(64);
  EXPECT_EQ(rig.pitch.Pitch(), kNormal);
}

TEST_F(PitchTest, AbortFadeAnswersTheBaseSpeedBeforeTheNextRead) {
  // The running stage applies the abort at its next read; the command thread must not read back
  // the speed the fade had got to until then. A pitch posted before the abort is the base.
  struct Case {
    int64_t postedPitch;  // 0: none
    int64_t expected;
  } cases[] = {{0, 125000000}, {110000000, 110000000}};
  for (const Case& c : cases) {
    Rig rig(64, 1);
    rig.StartAt(kNormal, 100000);
    rig.pitch.Pitch(125000000);
    rig.Read(64);
    rig.pitch.Fade(-500, 0);
    for (int update = 0; update < 2; ++update) {
      g_nowMs += 26;
      rig.Read(64);
    }
    ASSERT_EQ(rig.pitch.Pitch(), 121900000);
    if (c.postedPitch) rig.pitch.Pitch(c.postedPitch);
    rig.pitch.AbortFade();
    EXPECT_EQ(rig.pitch.Pitch(), c.expected) << c.postedPitch;
    EXPECT_EQ(rig.pitch.IsFading(), 0);
    g_nowMs += 26;
    rig.Read(64);
    EXPECT_EQ(rig.pitch.Pitch(), c.expected) << c.postedPitch;
  }
}

TEST_F(PitchTest, UpdatesRunAtMostEvery25Milliseconds) {
  Rig rig(64, 1);
  rig.StartAt(kNormal, 100000);
  rig.pitch.Fade(-2000, 0);
  g_nowMs += 26;
  rig.Read(64);  // update 1: the offset starts moving
  g_nowMs += 26;
  rig.Read(64);  // update 2
  const int64_t after2 = rig.pitch.Pitch();
  g_nowMs += 25;
  rig.Read(64);
  rig.Read(64);
  EXPECT_EQ(rig.pitch.Pitch(), after2);
  g_nowMs += 1;
  rig.Read(64);
  EXPECT_EQ(rig.pitch.Pitch(), after2 - 775000);
}

TEST_F(PitchTest, NudgesBendTheSpeedAndDecayBackToTheBase) {
  struct Case {
    int direction;
    bool faster;
  };
  for (const Case& c : {Case{0, true}, Case{1, false}}) {
    SCOPED_TRACE(c.direction);
    Rig rig(64, 1);
    rig.StartAt(kNormal, 100000);
    for (int tap = 0; tap < 20; ++tap) {
      g_nowMs += 40;
      rig.pitch.Nudge(c.direction);
      rig.Read(64);
      if (tap > 0) {
        if (c.faster)
          EXPECT_GT(rig.pitch.Pitch(), kNormal) << "tap " << tap;
        else
          EXPECT_LT(rig.pitch.Pitch(), kNormal) << "tap " << tap;
      }
    }
    // Without taps every update adds 150 ms to the average interval; back at 300 ms the jog is idle.
    int updates = 0;
    while (rig.pitch.Pitch() != kNormal && updates < 200) {
      g_nowMs += 26;
      rig.Read(64);
      ++updates;
    }
    EXPECT_EQ(rig.pitch.Pitch(), kNormal);
    EXPECT_LT(updates, 200);
    g_nowMs += 26;
    rig.Read(64);
    EXPECT_EQ(rig.pitch.Pitch(), kNormal);
  }
}

TEST_F(PitchTest, QuickTapAgainstAnIdleJogBrakes) {
  Rig rig(64, 1);
  g_nowMs = 10.0;  // 10 ms after the previous (initial) tap time of 0
  rig.StartAt(kNormal, 100000);
  rig.pitch.Nudge(1);
  g_nowMs = 40.0;
  rig.Read(64);
  // Counter accumulator (count 1, 15 ms) + 150 ms decay: rate 100 - 165 / 3 = 45 against a base
  // rate of 25: (25 - 45) / 25 × normal.
  EXPECT_NEAR(double(rig.pitch.Pitch()), -0.8 * kNormal, 1.0);
}

TEST_F(PitchTest, SpinJumpsAndDecays) {
  struct Case {
    int direction;
    int64_t base;
    double first;  // the requested speed after the first update, in units of normal
  };
  // At the first update the emptied accumulator has decayed to 150 ms over 28 taps.
  const double jog = 100.0 - (150.0 / 28.0) / 3.0;
  const std::vector<Case> cases = {
      {0, kNormal, (25.0 + jog) / 25.0},
      {1, kNormal, (25.0 - jog) / 25.0},
      {0, -kNormal, -(25.0 - jog) / 25.0},  // playing backwards: direction 0 works against it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction);
    Rig rig(64, 1);
    rig.StartAt(c.base, 100000);
    rig.pitch.Spinn(c.direction);
    g_nowMs += 26;
    rig.Read(64);
    EXPECT_NEAR(double(rig.pitch.Pitch()), c.first * kNormal, 100.0);
    int64_t previous = rig.pitch.Pitch();
    int updates = 0;
    while (rig.pitch.Pitch() != c.base && updates < 200) {
      g_nowMs += 26;
      rig.Read(64);
      const int64_t now = rig.pitch.Pitch();
      EXPECT_LE(std::llabs(now - c.base), std::llabs(previous - c.base));
      previous = now;
      ++updates;
    }
    EXPECT_EQ(rig.pitch.Pitch(), c.base);
  }
}

// ---- analog steps -------------------------------------------------------------------------------

struct StepEnd {
  int calls = 0;
  static void Callback(void* p) { ++static_cast<StepEnd*>(p)->calls; }
};

TEST_F(PitchTest, AnalogStepMovesByItsMillisecondsThenCallsBackOnce) {
  struct Case {
    int ms;
    int64_t frames;
  };
  for (const Case& c : {Case{100, 4410}, Case{-50, -2205}}) {
    SCOPED_TRACE(c.ms);
    Rig rig(64, 1);
    rig.StartAt(0, 100000);
    const int64_t start = rig.src.GetPosition();
    rig.pitch.StartAnalogStep();
    const float factor = rig.pitch.AnalogStep(c.ms);
    EXPECT_NEAR(factor, 0.02f * std::abs(c.ms), 1e-5);
    // Pitch has no say while the step is active.
    rig.pitch.Pitch(50000000);
    EXPECT_EQ(rig.pitch.Pitch(), 0);

    StepEnd end;
    std::vector<uint32_t> perSubBlock;
    for (int k = 0; k < 10; ++k) {
      rig.Read(64);
      perSubBlock.push_back(rig.src.reads.back());
    }
    rig.pitch.EndAnalogStep(&StepEnd::Callback, &end);
    int blocks = 0;
    while (std::llabs(rig.src.GetPosition() - start) < std::llabs(c.frames) && blocks < 1000) {
      EXPECT_EQ(end.calls, 0);
      g_nowMs += 26;
      rig.Read(64);
      perSubBlock.push_back(rig.src.reads.back());
      ++blocks;
    }
    EXPECT_EQ(rig.src.GetPosition() - start, c.frames);
    EXPECT_EQ(end.calls, 1);
    // The step eases in: it starts slowly and never exceeds 64 × its factor per sub-block.
    EXPECT_LT(perSubBlock[0], 5u);
    for (size_t k = 1; k + 1 < perSubBlock.size(); ++k) {
      EXPECT_GE(perSubBlock[k], perSubBlock[k - 1]);
      EXPECT_LE(perSubBlock[k], uint32_t(64 * factor) + 1);
    }
    // Ended: standing still, forwards again, the callback not repeated, Pitch working again.
    for (int k = 0; k < 5; ++k) {
      g_nowMs += 26;
      rig.Read(64);
    }
    EXPECT_EQ(rig.src.GetPosition() - start, c.frames);
    EXPECT_EQ(rig.src.IsReversed(), 0);
    EXPECT_EQ(end.calls, 1);
    EXPECT_EQ(rig.pitch.Pitch(), 0);
    rig.pitch.Pitch(kNormal);
    EXPECT_EQ(rig.pitch.Pitch(), kNormal);
  }
}

TEST_F(PitchTest, AnalogStepEndedWithoutCallbackEndsAtOnce) {
  Rig rig(64, 1);
  rig.StartAt(kNormal, 100000);
  rig.pitch.StartAnalogStep();
  rig.Read(64);
  rig.pitch.EndAnalogStep(nullptr, nullptr);
  rig.pitch.Pitch(kNormal / 2);
  EXPECT_EQ(rig.pitch.Pitch(), kNormal / 2);
  for (int k = 0; k < 40; ++k) rig.Read(64);
  rig.src.reads.clear();
  rig.Read(64);
  EXPECT_EQ(rig.src.FramesRead(), 32);
}

TEST_F(PitchTest, AnalogStepEdgeCases) {
  {
    // No sample rate to turn milliseconds into frames: refused.
    Rig rig(64, 1, 1 << 22, 0);
    rig.StartAt(0, 1000);
    rig.pitch.StartAnalogStep();
    EXPECT_EQ(rig.pitch.AnalogStep(100), 0.0f);
    for (int k = 0; k < 10; ++k) rig.Read(64);
    EXPECT_EQ(rig.src.FramesRead(), 0);
  }
  {
    // A huge step asks for far more than the staging buffer holds per sub-block.
    Rig rig(64, 2);
    rig.StartAt(0, 1000);
    rig.pitch.StartAnalogStep();
    rig.pitch.AnalogStep(100000);
    for (int k = 0; k < 2000; ++k) rig.Read(64);
    uint32_t most = 0;
    for (uint32_t r : rig.src.reads) most = std::max(most, r);
    EXPECT_EQ(most, CtovraPitch::kStagingFactor * 64);
  }
}

TEST_F(PitchTest, StoppedDirectionChangeKeepsThePosition) {
  Rig rig(512, 2);
  rig.StartAt(kNormal, 20000);
  rig.Read(512);
  rig.pitch.Stop();
  EXPECT_EQ(rig.pitch.GetPosition(), 20512);
  rig.pitch.Pitch(-kNormal);
  EXPECT_EQ(rig.src.directionChanges, 1);
  EXPECT_EQ(rig.pitch.GetPosition(), 20512);
}

}  // namespace
