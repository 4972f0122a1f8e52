#include "tovrapalette/dsp/sample_convertor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tovrapalette/base/sample_utils.h"
#include "tovrapalette/dsp/pitch_test_source.h"

using OrvaneSDK::CtovraSampleConvertor;
using pitch_testing::FakeSource;

namespace {

TEST(SampleConvertorTest, RatesGiveSpeedLengthAndPositionScale) {
  struct Case {
    uint32_t in;
    uint32_t out;
    long long speed;
    int64_t sourceLength;
    int64_t length;
    int64_t position;        // set through the convertor
    int64_t sourcePosition;  // where that puts the source
  };
  const std::vector<Case> cases = {
      {44100, 48000, 91875000, 441000, 480000, 48000, 44100},
      {48000, 44100, 108843544, 480000, 441000, 44100, 48000},
      {44100, 44100, 100000000, 441000, 441000, 12345, 12345},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in << " -> " << c.out);
    FakeSource src(c.sourceLength, 2, c.in);
    CtovraSampleConvertor conv;
    conv.SetSource(&src);
    conv.SetFrameSize(512, 2, c.out);
    conv.InputSampleRate(c.in);
    EXPECT_EQ(conv.Resampler().Pitch(), c.speed);
    EXPECT_EQ(conv.GetSampleRate(), c.out);
    EXPECT_EQ(conv.GetLength(), c.length);
    // Available length stays in source frames.
    EXPECT_EQ(conv.AvailableLength(), c.sourceLength);
    conv.SetPosition(c.position);
    EXPECT_EQ(src.GetPosition(), c.sourcePosition);
    EXPECT_EQ(conv.GetPosition(), c.position);
  }
}

TEST(SampleConvertorTest, EqualRatesPassTheSourceThroughUnchanged) {
  FakeSource src(100000, 2, 44100);
  CtovraSampleConvertor conv;
  conv.SetSource(&src);
  conv.SetFrameSize(512, 2, 44100);
  conv.InputSampleRate(44100);
  conv.SetPosition(777);
  std::vector<double> out(512 * 2);
  for (int block = 0; block < 3; ++block) {
    conv.ReadSamples(out.data(), 512, 2);
    for (uint32_t i = 0; i < 512; ++i)
      for (uint32_t ch = 0; ch < 2; ++ch) ASSERT_EQ(out[i * 2 + ch], FakeSource::Ramp(777 + block * 512 + i, ch));
  }
}

TEST(SampleConvertorTest, ConversionKeepsThePitch) {
  struct Case {
    uint32_t in;
    uint32_t out;
  };
  for (const Case& c : {Case{44100, 48000}, Case{48000, 44100}, Case{44100, 11025}}) {
    SCOPED_TRACE(::testing::Message() << c.in << " -> " << c.out);
    FakeSource src(1 << 22, 2, c.in, FakeSource::Kind::Sine, 1000.0);
    CtovraSampleConvertor conv;
    conv.SetSource(&src);
    conv.SetFrameSize(512, 2, c.out);
    conv.InputSampleRate(c.in);
    std::vector<double> out(size_t(c.out) * 2 / 512 * 512 * 2);  // two seconds, whole blocks
    std::vector<double> settle(512 * 2);
    conv.ReadSamples(settle.data(), 512, 2);
    for (size_t done = 0; done < out.size() / 2; done += 512)
      conv.ReadSamples(out.data() + done * 2, 512, 2);
    // A ratio the wrong way round gives 919 or 1088 Hz.
    EXPECT_NEAR(pitch_testing::ZeroCrossingHz(out, 2, c.out), 1000.0, 1.0);
    // Output times that wander by a fraction of an input frame from one sub-block to the next
    // measure about 30 dB here; evenly spaced outputs are limited only by the kernel.
    EXPECT_GT(pitch_testing::SinadDb(out, 2, 1000.0, c.out), 50.0);
  }
}

TEST(SampleConvertorTest, RatesFollowEveryChangeAndRefuseZero) {
  FakeSource src(441000, 2, 44100);
  CtovraSampleConvertor conv;
  conv.SetSource(&src);

  // Before the graph has a rate the input rate is only remembered: no division by an output rate
  // of 0, no scale of 0.
  conv.InputSampleRate(44100);
  EXPECT_EQ(conv.Resampler().Pitch(), 100000000);
  EXPECT_EQ(conv.GetLength(), 441000);
  conv.SetFrameSize(512, 2, 48000);
  EXPECT_EQ(conv.Resampler().Pitch(), 91875000);
  EXPECT_EQ(conv.GetLength(), 480000);

  // A graph restarted at another rate converts to that rate at once.
  conv.SetFrameSize(512, 2, 44100);
  EXPECT_EQ(conv.Resampler().Pitch(), 100000000);
  EXPECT_EQ(conv.GetLength(), 441000);
  EXPECT_EQ(conv.GetSampleRate(), 44100u);

  // Rates of 0 are refused and change nothing.
  conv.InputSampleRate(0);
  conv.SetFrameSize(512, 2, 0);
  EXPECT_EQ(conv.Resampler().Pitch(), 100000000);
  EXPECT_EQ(conv.GetSampleRate(), 44100u);
  EXPECT_EQ(conv.GetLength(), 441000);
  conv.SetPosition(1000);
  EXPECT_EQ(src.GetPosition(), 1000);
}

TEST(SampleConvertorTest, WithoutSource) {
  CtovraSampleConvertor conv;
  conv.SetFrameSize(512, 2, 48000);
  conv.InputSampleRate(44100);
  EXPECT_EQ(conv.GetLength(), 0);
  EXPECT_EQ(conv.GetPosition(), 0);
  conv.SetPosition(100);
  std::vector<double> out(512 * 2, -1.0);
  conv.ReadSamples(out.data(), 512, 2);
  // Silence resampled: of the order of the silence value, never an exact 0.
  for (double v : out) {
    ASSERT_NE(v, 0.0);
    ASSERT_LT(std::fabs(v), 1e-199);
  }
}

}  // namespace
