#include "tovrapalette/dsp/volume.h"

#include <gtest/gtest.h>

#include <limits>

#include <cmath>
#include <vector>

#include "tovrapalette/base/sample_utils.h"

using namespace OrvaneSDK;

namespace {

// A constant value per channel.
class ConstantSource : public CtovraPCMStream {
 public:
  explicit ConstantSource(std::vector<double> values) : m_values(std::move(values)) {}
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override {
    for (uint32_t f = 0; f < frames; ++f)
      for (uint32_t c = 0; c < channels; ++c) buffer[f * channels + c] = m_values[c % m_values.size()];
  }
  void Set(std::vector<double> values) { m_values = std::move(values); }

 private:
  std::vector<double> m_values;
};

std::vector<double> Read(CtovraVolume& v, uint32_t frames, uint32_t channels) {
  std::vector<double> buf(static_cast<size_t>(frames) * channels);
  v.ReadSamples(buf.data(), frames, channels);
  return buf;
}

TEST(Volume, GainCurveAndLinearGlide) {
  constexpr uint32_t kFrames = 256;
  for (int32_t tenths : {-900, -120, -60, -1, 60, 120}) {
    SCOPED_TRACE(tenths);
    ConstantSource src({0.5, -0.25});
    CtovraVolume v;
    v.SetSource(&src);
    v.Volume(tenths);
    EXPECT_EQ(v.Volume(), tenths);
    const double g1 = std::pow(10.0, tenths / 20.0 / 10.0);
    const std::vector<double> glide = Read(v, kFrames, 2);
    for (uint32_t f = 0; f < kFrames; ++f) {
      // From the old gain (1.0) to the new one in equal steps, the last frame on the new gain.
      const double g = 1.0 + (g1 - 1.0) * (f + 1) / kFrames;
      ASSERT_NEAR(glide[2 * f], 0.5 * g, 1e-12) << f;
      ASSERT_NEAR(glide[2 * f + 1], -0.25 * g, 1e-12) << f;
    }
    const std::vector<double> steady = Read(v, kFrames, 2);
    for (uint32_t f = 0; f < kFrames; ++f) {
      ASSERT_NEAR(steady[2 * f], 0.5 * g1, 1e-12);
      ASSERT_NEAR(steady[2 * f + 1], -0.25 * g1, 1e-12);
    }
  }
}

TEST(Volume, MinusSixDbHalvesFullScale) {
  ConstantSource src({1.0});
  CtovraVolume v;
  v.SetSource(&src);
  v.Volume(-60);
  Read(v, 512, 1);
  EXPECT_NEAR(Read(v, 512, 1)[100], 0.501, 0.001);
}

TEST(Volume, UnityWithoutSaturationOrMetersPassesThrough) {
  ConstantSource src({0.123456789, -0.987654321});
  CtovraVolume v;
  v.SetSource(&src);
  const std::vector<double> out = Read(v, 64, 2);
  for (uint32_t f = 0; f < 64; ++f) {
    EXPECT_EQ(out[2 * f], 0.123456789);
    EXPECT_EQ(out[2 * f + 1], -0.987654321);
  }
}

TEST(Volume, MuteFadesOutThenSilenceAndBack) {
  constexpr uint32_t kFrames = 128;
  ConstantSource src({0.8, 0.8});
  CtovraVolume v;
  v.SetSource(&src);
  v.Volume(-60);
  Read(v, kFrames, 2);
  const double g = std::pow(10.0, -0.3);

  v.Mute(1);
  EXPECT_EQ(v.Mute(), 0);  // applied by the next read
  const std::vector<double> fade = Read(v, kFrames, 2);
  EXPECT_EQ(v.Mute(), 1);
  for (uint32_t f = 0; f < kFrames; ++f) EXPECT_NEAR(fade[2 * f], 0.8 * g * (kFrames - f - 1) / kFrames, 1e-12);
  EXPECT_EQ(fade[2 * (kFrames - 1)], 0.0);
  for (double x : Read(v, kFrames, 2)) ASSERT_EQ(x, kSilence);

  v.Mute(0);
  for (double x : Read(v, kFrames, 2)) ASSERT_EQ(x, kSilence);  // one more silent block
  EXPECT_EQ(v.Mute(), 0);
  for (double x : Read(v, kFrames, 2)) ASSERT_NEAR(x, 0.8 * g, 1e-12);
}

TEST(Volume, SaturationCurve) {
  struct Case {
    double in, out, tolerance;
  };
  // The drive of 1.5 alone below the first knee; both knees tame full scale.
  const Case cases[] = {{1.0, 0.922, 0.0005},  {0.5, 0.525, 0.0005},      {0.003, 0.0045, 1e-15},
                        {-1.0, -0.922, 0.0005}, {-0.003, -0.0045, 1e-15}, {0.0, 0.0, 0.0}};
  for (const Case& c : cases) {
    EXPECT_NEAR(CtovraVolume::Saturate(c.in), c.out, c.tolerance) << c.in;
    ConstantSource src({c.in});
    CtovraVolume v;
    v.SetSource(&src);
    v.Sathuration(1);
    EXPECT_EQ(v.Sathuration(), 1);
    EXPECT_NEAR(Read(v, 16, 1)[7], c.out, c.tolerance) << c.in;
  }
  // Odd symmetry and a rising curve across the range a signal can reach.
  double last = CtovraVolume::Saturate(-1.5);
  for (double x = -1.5 + 0.001; x <= 1.5; x += 0.001) {
    const double y = CtovraVolume::Saturate(x);
    ASSERT_GT(y, last) << x;
    ASSERT_NEAR(y, -CtovraVolume::Saturate(-x), 1e-15);
    last = y;
  }
}

// Past its peak the drawn curve turns back and grows without bound (input 15 gives about 399), so
// the clipper holds the peak there: continuous, never falling, never above the peak.
TEST(Volume, SaturationHoldsItsPeakBeyondTheCurve) {
  const double peakIn = CtovraVolume::kSaturationPeakInput;
  const double peak = CtovraVolume::kSaturationPeak;
  EXPECT_NEAR(peakIn, 2.367, 0.001);
  EXPECT_NEAR(peak, 1.0415, 0.0005);
  // The drawn curve is highest at its peak input and falls on either side of it.
  EXPECT_LT(CtovraVolume::SaturateCurve(peakIn - 1e-3), peak);
  EXPECT_LT(CtovraVolume::SaturateCurve(peakIn + 1e-3), peak);
  EXPECT_GT(CtovraVolume::SaturateCurve(15.0), 300.0);

  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    bool held;  // beyond the peak: the held peak, else the drawn curve
  };
  const Case cases[] = {{0.5, false}, {1.0, false}, {2.0, false}, {peakIn, true}, {3.0, true},
                        {5.0, true},  {10.0, true}, {1e6, true},  {inf, true}};
  for (const Case& c : cases) {
    for (double sign : {1.0, -1.0}) {
      const double x = sign * c.in;
      const double want = c.held ? sign * peak : CtovraVolume::SaturateCurve(x);
      EXPECT_EQ(CtovraVolume::Saturate(x), want) << x;
    }
  }
  const double nan = CtovraVolume::Saturate(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(std::isnan(nan));
  EXPECT_LE(std::fabs(nan), 1e-100);

  // Continuous and never falling across the peak and far beyond it.
  double last = CtovraVolume::Saturate(-20.0);
  for (double x = -20.0 + 1e-3; x <= 20.0; x += 1e-3) {
    const double y = CtovraVolume::Saturate(x);
    ASSERT_GE(y, last) << x;
    ASSERT_LT(y - last, 2e-3) << x;
    ASSERT_LE(std::fabs(y), peak) << x;
    last = y;
  }
}

// Reads blocks, calling the meter readers after each as an owner does.
void ReadAndPoll(CtovraVolume& v, uint32_t frames, uint32_t channels, int blocks) {
  double a, b;
  for (int i = 0; i < blocks; ++i) {
    Read(v, frames, channels);
    v.GetdbValue(a, b, 1);
  }
}

TEST(Volume, MetersOnSilence) {
  ConstantSource src({kSilence});
  CtovraVolume v;
  v.SetSource(&src);
  v.Meters(1);
  ReadAndPoll(v, 2048, 2, 6);
  double a, b;
  v.GetdbValue(a, b, 1);
  EXPECT_EQ(a, -90.0);
  EXPECT_EQ(b, -90.0);
  v.GetGainValue(a, b);
  EXPECT_LT(a, 1e-100);
  EXPECT_LT(b, 1e-100);
  v.GetPeakValue(a, b, 1);
  EXPECT_LT(a, 1e-100);
  EXPECT_LT(b, 1e-100);
}

TEST(Volume, MetersOnFullScale) {
  ConstantSource src({1.0, -1.0});
  CtovraVolume v;
  v.SetSource(&src);
  v.Meters(1);
  ReadAndPoll(v, 2048, 2, 6);
  double a, b;
  v.GetdbValue(a, b, 1);
  EXPECT_NEAR(a, 0.0, 1e-9);
  EXPECT_NEAR(b, 0.0, 1e-9);
  v.GetGainValue(a, b);
  EXPECT_NEAR(a, 1.0, 1e-12);
  EXPECT_NEAR(b, 1.0, 1e-12);
  // The held peak is refreshed by the block and has fallen by one block's decay since.
  v.GetPeakValue(a, b, 1);
  EXPECT_NEAR(a, 1.0 - 0.002 * 2048 / 440, 1e-9);
  EXPECT_NEAR(b, 1.0 - 0.002 * 2048 / 440, 1e-9);
}

TEST(Volume, MetersSeeTheGainButNotTheSaturation) {
  ConstantSource src({1.0, 1.0});
  CtovraVolume v;
  v.SetSource(&src);
  v.Meters(1);
  v.Sathuration(1);
  v.Volume(-60);
  ReadAndPoll(v, 1024, 2, 6);
  double a, b;
  v.GetGainValue(a, b);
  EXPECT_NEAR(a, std::pow(10.0, -0.3), 1e-12);
  EXPECT_NEAR(b, std::pow(10.0, -0.3), 1e-12);
}

TEST(Volume, MeterSlotsAndLimits) {
  struct Case {
    const char* name;
    std::vector<double> input;
    uint32_t channels;
    double slot0, slot1;  // expected linear levels
  };
  const Case cases[] = {
      // A stereo signal's second channel is slot 0, its first slot 1.
      {"Stereo", {0.5, 0.25}, 2, 0.25, 0.5},
      {"Mono", {0.5}, 1, 0.5, 0.0},
      {"AboveLimit", {2.0, -3.0}, 2, 1.5, 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConstantSource src(c.input);
    CtovraVolume v;
    v.SetSource(&src);
    v.Meters(1);
    ReadAndPoll(v, 2048, c.channels, 6);
    double a, b;
    v.GetGainValue(a, b);
    EXPECT_NEAR(a, c.slot0, 1e-12);
    EXPECT_NEAR(b, c.slot1, 1e-12);
    v.GetdbValue(a, b, 1);
    EXPECT_NEAR(a, std::max(20.0 * std::log10(c.slot0), -90.0), 1e-9);
    EXPECT_NEAR(b, std::max(20.0 * std::log10(c.slot1), -90.0), 1e-9);
    EXPECT_LE(a, 20.0 * std::log10(1.5) + 1e-9);
  }
}

TEST(Volume, MetersFallAfterTheSignalStops) {
  ConstantSource src({0.9, 0.9});
  CtovraVolume v;
  v.SetSource(&src);
  v.Meters(1);
  ReadAndPoll(v, 512, 2, 8);
  double a, b, peak0, peak1;
  v.GetPeakValue(peak0, peak1, 1);
  src.Set({kSilence});
  // The level falls block by block, never rising, and is gone within a fraction of a second.
  double last = 0.9;
  for (int i = 0; i < 40; ++i) {
    ReadAndPoll(v, 512, 2, 1);
    v.GetGainValue(a, b);
    ASSERT_LE(a, last + 1e-12) << i;
    ASSERT_EQ(a, b);
    if (i == 0) {
      EXPECT_LT(a, 0.9);
    }
    last = a;
  }
  EXPECT_LT(last, 0.001);
  // The held peak falls slowly, by at most 0.002 × 512 / 440 per block.
  double held0, held1;
  v.GetPeakValue(held0, held1, 1);
  EXPECT_LT(held0, peak0 - 0.002 * 512 / 440);
  EXPECT_GE(held0, peak0 - 40 * 0.002 * 512 / 440 - 1e-12);
  EXPECT_LT(held1, peak1);
  EXPECT_GE(held1, peak1 - 40 * 0.002 * 512 / 440 - 1e-12);
}

TEST(Volume, MetersOffLeaveTheGettersAtZero) {
  ConstantSource src({1.0, 1.0});
  CtovraVolume v;
  v.SetSource(&src);
  v.Volume(-30);
  ReadAndPoll(v, 256, 2, 4);
  double a, b;
  v.GetGainValue(a, b);
  EXPECT_EQ(a, 0.0);
  EXPECT_EQ(b, 0.0);
}

}  // namespace
