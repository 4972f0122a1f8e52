/*
 * Checks the sample utilities against hand-worked values: the 16-bit conversions' clamping and
 * their mapping of zero and NaN to 1, the in-place float-to-double path, the controller and level
 * mappings including far outside their range, rounding, byte swapping, frame reversal, channel
 * layout changes, strided copies, complex arithmetic and the silence fill. Each table pairs an
 * input with the output the code must produce.
 */
#include "tovrapalette/base/sample_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace OrvaneSDK;

TEST(SampleUtilsTest, FloatToShortNeverYieldsZero) {
  struct Case {
    double in;
    int16_t out;
  } cases[] = {{0.0, 1},     {1.5, 32767},  {-1.5, -32767}, {-1.0, -32767}, {0.5, 16383},
               {1.0, 32767}, {1e-9, 1},     {-1e-9, 1},     {-0.5, -16383},
               {std::nan(""), 1}, {INFINITY, 32767}, {-INFINITY, -32767}};
  for (const auto& c : cases) {
    int16_t d = 0, f = 0;
    float fin = static_cast<float>(c.in);
    DoubleSamples2Short16Bit(&d, &c.in, 1);
    FloatSamples2Short16Bit(&f, &fin, 1);
    EXPECT_EQ(d, c.out) << c.in;
    EXPECT_EQ(f, c.out) << c.in;
  }
  // Already in 16-bit scale: clamped at ±32767 and truncated toward zero.
  const float scaled[] = {0.4f, -40000.f, 40000.f, 123.9f, -123.9f, std::nanf("")};
  int16_t out[6];
  Float16Bit2Short16Bit(out, scaled, 6);
  EXPECT_EQ(out[5], 1);  // NaN reads as silence
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], -32767);
  EXPECT_EQ(out[2], 32767);
  EXPECT_EQ(out[3], 123);
  EXPECT_EQ(out[4], -123);
}

TEST(SampleUtilsTest, ShortToDoubleAndFloatToDoubleInPlace) {
  const int16_t in[] = {32767, -32768, 0};
  double out[3];
  Short16Bit2DoubleSamples(out, in, 3);
  EXPECT_EQ(out[0], 1.0);
  // -32768 / 32767 lies just below -1.
  EXPECT_LT(out[1], -1.0);
  EXPECT_EQ(out[2], 0.0);

  // The float input sits at the start of the double output: converting backwards must not clobber it.
  std::vector<double> buf(4);
  // The floats occupy the front of the double buffer, so the ranges overlap and the backward path
  // runs.
  float* f = reinterpret_cast<float*>(buf.data());
  for (int i = 0; i < 4; ++i) f[i] = 0.25f * float(i + 1);
  FloatSamples2DoubleSamples(buf.data(), f, 4, 2.0);
  EXPECT_EQ(buf, (std::vector<double>{0.5, 1.0, 1.5, 2.0}));
}

TEST(SampleUtilsTest, LevelMappings) {
  struct Case {
    int8_t ctrl;
    int32_t level;
  } cases[] = {{0, -900}, {1, -495}, {64, -180}, {100, 0}, {127, 135}};
  for (const auto& c : cases) {
    EXPECT_EQ(MidiCtrlToDbValue(c.ctrl), c.level) << int(c.ctrl);
    EXPECT_EQ(DbValueToMidiCtrl(c.level), c.ctrl) << c.level;
  }
  // Every controller value survives the round trip.
  for (int v = 0; v <= 127; ++v) EXPECT_EQ(DbValueToMidiCtrl(MidiCtrlToDbValue(int8_t(v))), v);
  // Levels above the controller range clamp to full scale instead of wrapping to 0.
  EXPECT_EQ(DbValueToMidiCtrl(140), 127);
  EXPECT_EQ(DbValueToMidiCtrl(600), 127);
  // Far below silence the low byte would wrap back up (-1150 to 127, -1500 to 57): still 0.
  struct Wrap {
    int32_t level;
    int8_t ctrl;
  } wraps[] = {{-1000, 0}, {-1150, 0}, {-1280, 0}, {-1500, 0}, {-2000, 0}, {-100000, 0}, {-1010, 0}};
  for (const auto& w : wraps) EXPECT_EQ(DbValueToMidiCtrl(w.level), w.ctrl) << w.level;
  // No level at all maps outside 0..127, and the mapping never decreases as the level rises.
  int prev = 0;
  // Walks every level in tenths from -300 dB to +60 dB; ASSERT stops at the first drop.
  for (int32_t level = -3000; level <= 600; ++level) {
    int v = DbValueToMidiCtrl(level);
    ASSERT_GE(v, prev) << level;
    prev = v;
  }
}

TEST(SampleUtilsTest, RoundAndSwap) {
  struct Case {
    double in, out;
  } cases[] = {{2.5, 3}, {-2.5, -2}, {-2.51, -3}, {0.49, 0}, {-0.4, 0}, {7.0, 7}};
  for (const auto& c : cases) EXPECT_EQ(Round(c.in), c.out) << c.in;
  EXPECT_EQ(SwapWord(0x1234), 0x3412);
}

TEST(SampleUtilsTest, ChannelLayoutsAndReversal) {
  // Three stereo frames: reversal swaps A and C and keeps each frame's left-right order.
  double st[] = {1, 2, 3, 4, 5, 6};  // frames A, B, C
  DoubleSamples2ReverseDoubleSamples(st, 3, 2);
  EXPECT_EQ(std::vector<double>(st, st + 6), (std::vector<double>{5, 6, 3, 4, 1, 2}));

  int16_t s16[] = {1, 2, 3, 4, 5, 6};
  Single16Bit2Reverse16Bit(s16, 6, 1);
  EXPECT_EQ(std::vector<int16_t>(s16, s16 + 6), (std::vector<int16_t>{6, 5, 4, 3, 2, 1}));

  // Sized for the six stereo samples the three mono ones expand into.
  double m[6] = {1, 2, 3};
  MonoDouble2StereoDouble(m, 3);
  EXPECT_EQ(std::vector<double>(m, m + 6), (std::vector<double>{1, 1, 2, 2, 3, 3}));
  double s[] = {1, 2, -3, 4};
  StereoDouble2MonoDouble(s, 2);
  EXPECT_EQ(s[0], 1.5);
  EXPECT_EQ(s[1], 0.5);

  int16_t m16[6] = {7, -8, 9};
  Mono16Bit2Stereo16Bit(m16, 3);
  EXPECT_EQ(std::vector<int16_t>(m16, m16 + 6), (std::vector<int16_t>{7, 7, -8, -8, 9, 9}));
  int16_t s16b[] = {3, 4, -3, -4};
  Stereo16Bit2Mono16Bit(s16b, 2);
  EXPECT_EQ(s16b[0], 3);   // 3.5 truncated
  EXPECT_EQ(s16b[1], -3);  // -3.5 truncated towards zero
}

TEST(SampleUtilsTest, StridedCopies) {
  const double in[] = {1, 10, 2, 20, 3, 30};
  double g[3];
  DoubleInterleaved2GainDoubleChannel(g, in, 3, 2, 1, 0.5);
  EXPECT_EQ(std::vector<double>(g, g + 3), (std::vector<double>{5, 10, 15}));
  float dev[9] = {};
  // 13 & ~3 = 12 bytes, three floats, so frames land at dev[0], dev[3] and dev[6].
  DoubleInterleavedSamples2PaddedFloat(dev, in, 2, 3, 13);  // stride rounds down to 12 bytes
  EXPECT_EQ(dev[0], 1.f);
  EXPECT_EQ(dev[3], 2.f);
  EXPECT_EQ(dev[6], 3.f);
  EXPECT_EQ(dev[1], 0.f);
}

TEST(SampleUtilsTest, ComplexArithmetic) {
  FCOMPLEXNUM a{1, 2}, b{3, 4};
  FCOMPLEXNUM q = ComplexDiv(&a, &b);
  EXPECT_NEAR(q.re, 0.44, 1e-15);
  EXPECT_NEAR(q.im, 0.08, 1e-15);
  FCOMPLEXNUM p = ComplexMpy(&q, &b);  // back to a
  EXPECT_NEAR(p.re, 1, 1e-14);
  EXPECT_NEAR(p.im, 2, 1e-14);
  FCOMPLEXNUM c{2, 1e-3}, d{1e-3, 2};  // both branches of Smith's method
  // Dividing by d and multiplying back by d must restore c to within rounding.
  FCOMPLEXNUM r = ComplexDiv(&c, &d);
  FCOMPLEXNUM back = ComplexMpy(&r, &d);
  EXPECT_NEAR(back.re, 2, 1e-12);
  EXPECT_NEAR(back.im, 1e-3, 1e-12);
  FCOMPLEXNUM e{0, M_PI};
  FCOMPLEXNUM x = ComplexExp(&e);
  EXPECT_NEAR(x.re, -1, 1e-15);
  EXPECT_NEAR(x.im, 0, 1e-15);
  FCOMPLEXNUM zero{0, 0};
  // A zero divisor gives 0/0 in ComplexDiv's ratio, so the parts come out NaN rather than finite.
  FCOMPLEXNUM inf = ComplexDiv(&a, &zero);
  EXPECT_FALSE(std::isfinite(inf.re) && std::isfinite(inf.im));
}

TEST(SampleUtilsTest, SilenceIsTheExactBitPattern) {
  double d[3];
  FillSilence(d, 3);
  uint64_t bits;
  std::memcpy(&bits, &d[2], 8);
  // Compares the raw bits of the last slot with a fixed pattern, so any change to kSilence's value
  // fails here.
  EXPECT_EQ(bits, 0x16687E92154EF7ACull);
  int16_t s[2] = {0, 0};
  FillSilence(s, 2);
  // The 16-bit silence value is 1, not 0.
  EXPECT_EQ(s[1], 1);
}
