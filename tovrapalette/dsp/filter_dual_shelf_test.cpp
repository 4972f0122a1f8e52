/*
 * Checks the width filter against a reference design built from the test support's shelf designs.
 * It measures the gain on sines and compares GetResponse, which is given in tenths of a dB. It
 * then follows the width glide block by block and covers a new filter's transparency, the cut and
 * mode settings, clamping of the centre and finite output.
 */
#include "tovrapalette/dsp/filter_dual_shelf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tovrapalette/dsp/filter_test_support.h"

using namespace OrvaneSDK;
using namespace tarn_testing;

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kBlock = 1000;
constexpr uint32_t kMeasure = 24000;
constexpr uint32_t kWarm = 24000;
// GetResponse works in tenths of a dB, which allows 0.1 dB of rounding on top of the design
// tolerance.
constexpr double kResponseTolerance = 0.1 + 0.005;
constexpr double kDesignTolerance = 0.005;
constexpr double kCentre = 1000.0;

// The width filter's design: a −36 dB low-shelf cut at fl and a −36 dB high-shelf cut at fh, in
// series or side by side.
cplx WidthDesign(double fl, double fh, bool parallel, double hz) {
  const cplx low = LowShelfDesign(fl, -36.0, kRate).At(hz, kRate);
  const cplx high = HighShelfDesign(fh, -36.0, kRate).At(hz, kRate);
  return parallel ? low + high : low * high;
}

// The section frequencies for a width, as the knob's table gives them for centre f. The mode follows
// the width last given, which during a glide may differ in sign from the width reached.
cplx WidthDesignFor(float width, bool parallel, double f, double hz) {
  // The same width-to-g mapping as GlideWidth; the low frequency moves up by g and the high one
  // down.
  const double g = width >= 0.0f ? 10.0 * width : -10.0 * (width + 1.0);
  auto clampHz = [](double x) { return std::fmin(std::fmax(x, 2.0), kRate / 2.0); };
  return WidthDesign(clampHz(f + 0.1 * f * g), clampHz(f - 0.1 * f * g), parallel, hz);
}

struct WidthCase {
  const char* name;
  float width;
  double fl;  // low section frequency
  double fh;  // high section frequency
  bool parallel;
};

// Example: −0.5 gives g = −5, so the low shelf sits at 500 Hz and the high one at 1500 Hz. For
// 1.0, g = 10 puts the low shelf at 2000 Hz, and the high one at 0 Hz, which is clamped to 2 Hz.
const WidthCase kWidthCases[] = {
    {"NarrowestBand", -1.0f, kCentre, kCentre, false},
    {"HalfBand", -0.5f, 0.5 * kCentre, 1.5 * kCentre, false},
    {"WideBand", -0.2f, 0.2 * kCentre, 1.8 * kCentre, false},
    {"NotchFlat", 0.0f, kCentre, kCentre, true},
    {"HalfNotch", 0.5f, 1.5 * kCentre, 0.5 * kCentre, true},
    {"WidestNotch", 1.0f, 2.0 * kCentre, 2.0, true},
};

class WidthResponse : public testing::TestWithParam<WidthCase> {};

TEST_P(WidthResponse, MeasuredGainMatchesDesignAndResponse) {
  const WidthCase& tc = GetParam();
  const double probes[] = {50, 200, 500, 1000, 1500, 3000, 10000};
  for (double hz : probes) {
    SCOPED_TRACE(testing::Message() << tc.name << " at " << hz << " Hz");
    CtovraFilterDualLowHighShelf filter;
    SineSource sine(hz, kRate);
    filter.SetSource(&sine);
    filter.SetFrameSize(kBlock, 2, kRate);
    filter.Frequency(static_cast<uint32_t>(kCentre));
    filter.FreqWidth(tc.width);
    const std::vector<double> db = MeasureGainDb(filter, sine, kRate, 2, kBlock, kWarm, kMeasure);
    // Both channels must match exactly.
    EXPECT_NEAR(db[0], db[1], 1e-9);
    EXPECT_NEAR(db[0], ToDb(WidthDesign(tc.fl, tc.fh, tc.parallel, hz)), kDesignTolerance);
    EXPECT_NEAR(db[0], filter.GetResponse(static_cast<uint32_t>(hz)) / 10.0, kResponseTolerance);
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, WidthResponse, testing::ValuesIn(kWidthCases),
                         [](const testing::TestParamInfo<WidthCase>& info) { return info.param.name; });

double MeasureAt(float width, double hz) {
  CtovraFilterDualLowHighShelf filter;
  SineSource sine(hz, kRate);
  filter.SetSource(&sine);
  filter.SetFrameSize(kBlock, 1, kRate);
  filter.FreqWidth(width);
  return MeasureGainDb(filter, sine, kRate, 1, kBlock, kWarm, kMeasure)[0];
}

// What the knob is for: a band that passes around the centre below 0, a notch at the centre above.
TEST(FilterDualLowHighShelf, BandAndNotchShapes) {
  EXPECT_GT(MeasureAt(-1.0f, 1000), -0.5);
  EXPECT_LT(MeasureAt(-1.0f, 200), -15.0);
  EXPECT_LT(MeasureAt(-1.0f, 3000), -15.0);
  // At −0.5 the band passes the centre within 3 dB and cuts more than 30 dB at both ends.
  EXPECT_LT(std::fabs(MeasureAt(-0.5f, 1000)), 3.0);
  EXPECT_LT(MeasureAt(-0.5f, 50), -30.0);
  EXPECT_LT(MeasureAt(-0.5f, 10000), -30.0);
  EXPECT_LT(MeasureAt(0.5f, 1000), -5.0);
  EXPECT_LT(std::fabs(MeasureAt(0.5f, 50)), 0.5);
  EXPECT_LT(std::fabs(MeasureAt(0.5f, 10000)), 0.5);
  EXPECT_LT(MeasureAt(1.0f, 50), -25.0);
  EXPECT_LT(std::fabs(MeasureAt(1.0f, 10000)), 0.5);
}

TEST(FilterDualLowHighShelf, NewFilterIsTransparent) {
  NoiseSource noise, reference;
  CtovraFilterDualLowHighShelf filter;
  filter.SetSource(&noise);
  filter.SetFrameSize(256, 2, kRate);
  // A new filter has amplitude 0 and runs in series mode, and its output equals a second noise
  // source's samples.
  EXPECT_EQ(filter.Amplitude(), 0);
  EXPECT_EQ(filter.CombineSections(), 0);
  std::vector<double> a(256 * 2), b(256 * 2);
  for (int i = 0; i < 3; ++i) {
    filter.ReadSamples(a.data(), 256, 2);
    reference.ReadSamples(b.data(), 256, 2);
    for (size_t j = 0; j < a.size(); ++j) ASSERT_NEAR(a[j], b[j], 1e-12);
  }
  for (uint32_t hz : {20u, 1000u, 20000u}) EXPECT_EQ(filter.GetResponse(hz), 0);
}

TEST(FilterDualLowHighShelf, WidthSetsCutAndMode) {
  CtovraFilterDualLowHighShelf filter;
  filter.SetFrameSize(64, 2, kRate);
  filter.FreqWidth(0.5f);
  EXPECT_EQ(filter.Amplitude(), -360);
  EXPECT_EQ(filter.CombineSections(), 1);
  filter.FreqWidth(-0.5f);
  EXPECT_EQ(filter.CombineSections(), 0);
  filter.FreqWidth(0.0f);
  EXPECT_EQ(filter.CombineSections(), 1);
  filter.QValue(50);
  // The override ignores the value given, so the getter still reads 14.
  EXPECT_EQ(filter.QValue(), 14u);
}

// Compares the filter's response with the design for a width at a few frequencies (±1 tenth).
void ExpectWidth(const CtovraFilterDualLowHighShelf& filter, float width, double centre = kCentre) {
  for (double hz : {100.0, 700.0, 1000.0, 1400.0, 5000.0}) {
    // The design is scaled to tenths of a dB, so the tolerance of 1.0 is one tenth of a dB.
    const double designed = 10.0 * ToDb(WidthDesignFor(width, filter.CombineSections() != 0, centre, hz));
    EXPECT_NEAR(filter.GetResponse(static_cast<uint32_t>(hz)), designed, 1.0) << "width " << width << " at " << hz;
  }
}

// 2048 frames exceed the 100 steps from 0 to −1 and the 200 steps from −1 to 1, so each sweep ends
// inside one block.
TEST(FilterDualLowHighShelf, LargeBlocksCompleteAnySweepInOneBlock) {
  CtovraFilterDualLowHighShelf filter;
  filter.SetFrameSize(2048, 2, kRate);
  std::vector<double> buf(2048 * 2);
  filter.FreqWidth(-1.0f);
  filter.ReadSamples(buf.data(), 2048, 2);
  ExpectWidth(filter, -1.0f);
  filter.FreqWidth(1.0f);
  filter.ReadSamples(buf.data(), 2048, 2);
  ExpectWidth(filter, 1.0f);
}

// The width moves 0.01 per frame and only in blocks where the filter redesigns its sections.
TEST(FilterDualLowHighShelf, SmallBlocksAdvanceTheWidthPerRecomputingBlock) {
  CtovraFilterDualLowHighShelf filter;
  filter.SetFrameSize(64, 2, kRate);
  std::vector<double> buf(64 * 2);
  // Trace: 64 frames of 0.01 take the width from 0 to −0.64.
  filter.FreqWidth(-1.0f);
  filter.ReadSamples(buf.data(), 64, 2);
  ExpectWidth(filter, -0.64f);
  // A new request redesigns again; 36 more steps reach −1 and the width settles there.
  filter.FreqWidth(-1.0f);
  filter.ReadSamples(buf.data(), 64, 2);
  ExpectWidth(filter, -1.0f);

  filter.FreqWidth(1.0f);
  filter.ReadSamples(buf.data(), 64, 2);
  // From −1, 64 steps reach −0.36, while the mode is already parallel.
  ExpectWidth(filter, -0.36f);
  filter.ReadSamples(buf.data(), 64, 2);  // nothing changed: no redesign, the width stays
  ExpectWidth(filter, -0.36f);
  filter.FreqWidth(1.0f);
  filter.ReadSamples(buf.data(), 64, 2);
  // −0.36 + 0.64 = 0.28.
  ExpectWidth(filter, 0.28f);
  filter.Blend(0.9f);  // any other change redesigns too
  filter.ReadSamples(buf.data(), 64, 2);
  // 0.28 + 0.64 = 0.92; the next request lands on 1.0 after eight more steps.
  ExpectWidth(filter, 0.92f);
  filter.FreqWidth(1.0f);
  filter.ReadSamples(buf.data(), 64, 2);
  ExpectWidth(filter, 1.0f);
}

TEST(FilterDualLowHighShelf, SmallChangesLandAtOnce) {
  CtovraFilterDualLowHighShelf filter;
  filter.SetFrameSize(2048, 2, kRate);
  std::vector<double> buf(2048 * 2);
  filter.FreqWidth(0.5f);
  filter.ReadSamples(buf.data(), 2048, 2);
  filter.FreqWidth(0.51f);
  filter.ReadSamples(buf.data(), 1, 2);  // one frame: one design step
  // From 0.5 to 0.51 the gap is 0.01, within 0.015, so the width lands at once.
  ExpectWidth(filter, 0.51f);
  filter.FreqWidth(0.53f);
  filter.ReadSamples(buf.data(), 1, 2);
  // From 0.51 to 0.53 the gap is 0.02, more than 0.015, so one frame moves the width only to 0.52.
  ExpectWidth(filter, 0.52f);
}

TEST(FilterDualLowHighShelf, CentreAboveHalfTheRateIsClamped) {
  NoiseSource noise;
  CtovraFilterDualLowHighShelf filter;
  filter.SetSource(&noise);
  filter.SetFrameSize(512, 2, kRate);
  // 30000 Hz lies above 24000 Hz, half the rate. At width −1, g is 0, so both sections sit at the
  // clamped 24000 Hz.
  filter.Frequency(30000);
  filter.FreqWidth(-1.0f);
  std::vector<double> buf(512 * 2);
  bool finite = true;
  for (int i = 0; i < 8; ++i) {
    filter.ReadSamples(buf.data(), 512, 2);
    for (double v : buf) finite = finite && std::isfinite(v);
  }
  EXPECT_TRUE(finite);
  ExpectWidth(filter, -1.0f, kRate / 2.0);
}

TEST(FilterDualLowHighShelf, NoNaNAcrossWidthsAndCentres) {
  NoiseSource noise;
  std::vector<double> buf(128 * 2);
  // The centres include 1 Hz, below the 2 Hz floor, and 100000 Hz, far above half the rate.
  for (uint32_t centre : {1u, 20u, 1000u, 15000u, 24000u, 100000u})
    for (float width : {-1.0f, -0.99f, -0.5f, -0.01f, 0.0f, 0.3f, 0.99f, 1.0f}) {
      CtovraFilterDualLowHighShelf filter;
      filter.SetSource(&noise);
      filter.SetFrameSize(128, 2, kRate);
      filter.Frequency(centre);
      filter.FreqWidth(width);
      bool finite = true;
      for (int i = 0; i < 4; ++i) {
        filter.ReadSamples(buf.data(), 128, 2);
        for (double v : buf) finite = finite && std::isfinite(v);
      }
      EXPECT_TRUE(finite) << centre << " " << width;
    }
}

}  // namespace
