#include "tovrapalette/dsp/filter_iir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tovrapalette/dsp/filter_test_support.h"

// The file compiles in one unit with its neighbours: its names stay in a namespace of its own.
namespace filter_iir_test {

using namespace OrvaneSDK;
using namespace tarn_testing;

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kBlock = 1000;
// 0.5 s: every even frequency makes whole periods.
constexpr uint32_t kMeasure = 24000;
constexpr uint32_t kWarm = 12000;
// GetResponse truncates to whole tenths; the measurement itself is good to a few thousandths of a dB.
constexpr double kResponseTolerance = 0.1 + 0.005;
constexpr double kDesignTolerance = 0.005;

enum class Kind { Band, LowShelf, HighShelf };

std::unique_ptr<CtovraFilterIIR> MakeFilter(Kind kind) {
  switch (kind) {
    case Kind::Band: return std::make_unique<CtovraFilterEqBand>();
    case Kind::LowShelf: return std::make_unique<CtovraFilterLowShelf>();
    case Kind::HighShelf: return std::make_unique<CtovraFilterHighShelf>();
  }
  return nullptr;
}

Prototype Design(Kind kind, double hz, double q, double gainDb) {
  switch (kind) {
    case Kind::Band: return PeakingDesign(hz, q, gainDb, kRate);
    case Kind::LowShelf: return LowShelfDesign(hz, gainDb, kRate);
    case Kind::HighShelf: return HighShelfDesign(hz, gainDb, kRate);
  }
  return {};
}

struct SectionCase {
  std::string name;
  Kind kind;
  uint32_t hz;
  uint32_t q;         // tenths
  int32_t amplitude;  // tenths of a dB
  bool kill;
  double probeHz;     // where the design promises a known gain
  double probeDb;
  double probeTolerance;
};

const std::vector<SectionCase> kSectionCases = {
    {"BandCut12AtCentre", Kind::Band, 1000, 14, -120, false, 1000, -12.0, 0.01},
    {"BandBoostNarrow", Kind::Band, 3000, 40, 90, false, 3000, 9.0, 0.01},
    {"BandWideCut", Kind::Band, 250, 5, -60, false, 250, -6.0, 0.01},
    {"BandKilled", Kind::Band, 1000, 14, 60, true, 1000, -36.0, 0.01},
    {"LowShelfBoost", Kind::LowShelf, 300, 14, 120, false, 20, 12.0, 0.2},
    {"LowShelfCut", Kind::LowShelf, 300, 14, -90, false, 20, -9.0, 0.2},
    {"LowShelfKilled", Kind::LowShelf, 300, 14, 0, true, 4, -36.0, 0.1},
    {"HighShelfCut", Kind::HighShelf, 3000, 14, -120, false, 20000, -12.0, 0.3},
    {"HighShelfBoost", Kind::HighShelf, 3000, 14, 60, false, 20000, 6.0, 0.3},
};

const double kProbeFrequencies[] = {20, 100, 250, 1000, 3000, 8000, 16000};

class SectionResponse : public testing::TestWithParam<SectionCase> {};

// Runs sines through the section and checks the measured gain against the design worked out from
// the prototype, against GetResponse, and at the frequency where the design promises a known gain.
TEST_P(SectionResponse, MeasuredGainMatchesDesignAndResponse) {
  const SectionCase& tc = GetParam();
  const Prototype design = Design(tc.kind, tc.hz, tc.q / 10.0, (tc.kill ? -360 : tc.amplitude) / 10.0);
  std::vector<double> frequencies(std::begin(kProbeFrequencies), std::end(kProbeFrequencies));
  frequencies.push_back(tc.hz);
  frequencies.push_back(tc.probeHz);
  for (double hz : frequencies) {
    SCOPED_TRACE(testing::Message() << tc.name << " at " << hz << " Hz");
    auto filter = MakeFilter(tc.kind);
    SineSource sine(hz, kRate);
    filter->SetSource(&sine);
    filter->SetFrameSize(kBlock, 2, kRate);
    filter->Frequency(tc.hz);
    filter->QValue(tc.q);
    filter->Amplitude(tc.amplitude);
    filter->Kill(tc.kill ? 1 : 0);
    const std::vector<double> db = MeasureGainDb(*filter, sine, kRate, 2, kBlock, kWarm, kMeasure);
    EXPECT_NEAR(db[0], db[1], 1e-9);
    EXPECT_NEAR(db[0], ToDb(design.At(hz, kRate)), kDesignTolerance);
    EXPECT_NEAR(db[0], filter->GetResponse(static_cast<uint32_t>(hz)) / 10.0, kResponseTolerance);
    if (hz == tc.probeHz) {
      EXPECT_NEAR(db[0], tc.probeDb, tc.probeTolerance);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sections, SectionResponse, testing::ValuesIn(kSectionCases),
                         [](const testing::TestParamInfo<SectionCase>& info) { return info.param.name; });

TEST(FilterIIR, NoNaNForAnyQOrAmplitude) {
  const uint32_t qs[] = {1, 2, 5, 14, 100, 1000, 0};
  const int32_t amplitudes[] = {-900, -360, -120, -1, 0, 1, 120, 360, 900};
  const uint32_t frequencies[] = {20, 1000, 23999, 24000, 40000};
  std::vector<double> buf(128 * 2);
  for (Kind kind : {Kind::Band, Kind::LowShelf, Kind::HighShelf})
    for (uint32_t q : qs)
      for (int32_t a : amplitudes)
        for (uint32_t hz : frequencies) {
          auto filter = MakeFilter(kind);
          NoiseSource noise;
          filter->SetSource(&noise);
          filter->SetFrameSize(128, 2, kRate);
          filter->QValue(q);
          filter->Amplitude(a);
          filter->Frequency(hz);
          bool finite = true;
          for (int block = 0; block < 4; ++block) {
            if (block == 2) filter->Amplitude(-a);  // a second glide from the new design
            filter->ReadSamples(buf.data(), 128, 2);
            for (double v : buf) finite = finite && std::isfinite(v);
          }
          EXPECT_TRUE(finite) << "kind " << static_cast<int>(kind) << " q " << q << " a " << a << " f " << hz;
          const int32_t r = filter->GetResponse(1000);
          EXPECT_GT(r, -10000);
          EXPECT_LT(r, 10000);
        }
}

TEST(FilterIIR, ZeroQIsRefused) {
  CtovraFilterEqBand band;
  band.QValue(20);
  band.QValue(0);
  EXPECT_EQ(band.QValue(), 20u);
}

// Q 14 is 1.4, not 1: a bandwidth computed with whole-number division would make the band wider.
TEST(FilterIIR, FractionalQShapesTheBand) {
  SineSource sine(1400, kRate);
  CtovraFilterEqBand band;
  band.SetSource(&sine);
  band.SetFrameSize(kBlock, 1, kRate);
  band.QValue(14);
  band.Amplitude(-120);
  const double db = MeasureGainDb(band, sine, kRate, 1, kBlock, kWarm, kMeasure)[0];
  EXPECT_NEAR(db, ToDb(PeakingDesign(1000, 1.4, -12.0, kRate).At(1400, kRate)), kDesignTolerance);
  EXPECT_GT(std::fabs(db - ToDb(PeakingDesign(1000, 1.0, -12.0, kRate).At(1400, kRate))), 0.5);
}

TEST(FilterIIR, FrequencyBeforeSizingIsIgnored) {
  CtovraFilterEqBand band;
  band.Frequency(500);
  EXPECT_EQ(band.Frequency(), 1000u);
  band.SetFrameSize(256, 2, kRate);
  band.Frequency(500);
  EXPECT_EQ(band.Frequency(), 500u);
  band.Frequency(0);  // no design exists for 0 Hz
  EXPECT_EQ(band.Frequency(), 500u);
  band.Amplitude(-120);
  std::vector<double> buf(256 * 2);
  band.ReadSamples(buf.data(), 256, 2);
  // The band is now centred on 500 Hz.
  EXPECT_NEAR(band.GetResponse(500), -120, 1);
  EXPECT_GT(band.GetResponse(1000), band.GetResponse(500) + 20);
}

TEST(FilterIIR, UnsizedFilterPassesThrough) {
  NoiseSource noise, reference;
  CtovraFilterEqBand band;
  band.SetSource(&noise);
  band.Amplitude(-120);
  std::vector<double> a(64 * 2), b(64 * 2);
  band.ReadSamples(a.data(), 64, 2);
  reference.ReadSamples(b.data(), 64, 2);
  EXPECT_EQ(a, b);
  EXPECT_EQ(band.GetResponse(1000), 0);
}

// A glide ends on the target itself, even with short blocks: the design left in place after the
// block is that of the requested gain.
TEST(FilterIIR, GlideSettlesOnTheTargetWithinOneBlock) {
  for (uint32_t block : {16u, 64u, 2048u}) {
    SCOPED_TRACE(block);
    SineSource sine(1000, kRate);
    CtovraFilterEqBand band;
    band.SetSource(&sine);
    band.SetFrameSize(block, 2, kRate);
    std::vector<double> buf(block * 2);
    band.ReadSamples(buf.data(), block, 2);
    band.Amplitude(-120);
    band.ReadSamples(buf.data(), block, 2);  // the glide
    // From now on no change: the coefficients stay as the glide left them.
    EXPECT_NEAR(MeasureGainDb(band, sine, kRate, 2, block, kWarm, kMeasure)[0], -12.0, 0.01);
  }
}

TEST(FilterIIR, GlideIsSmoothWithinTheBlock) {
  // A full-scale sine through a band swung from +12 to −12 dB in one block: the output's envelope
  // moves frame by frame, never by a step.
  SineSource sine(1000, kRate, 1.0);
  CtovraFilterEqBand band;
  band.SetSource(&sine);
  band.SetFrameSize(2048, 1, kRate);
  band.Amplitude(120);
  std::vector<double> buf(2048);
  for (int i = 0; i < 4; ++i) band.ReadSamples(buf.data(), 2048, 1);
  band.Amplitude(-120);
  std::vector<double> glide(2048);
  band.ReadSamples(glide.data(), 2048, 1);
  double maxJump = 0.0;
  for (size_t i = 1; i < glide.size(); ++i) maxJump = std::max(maxJump, std::fabs(glide[i] - glide[i - 1]));
  // A 1000 Hz sine of amplitude 4 (+12 dB) moves at most 4 × 2π × 1000 / 48000 ≈ 0.52 per frame.
  EXPECT_LT(maxJump, 0.7);
  EXPECT_GT(std::fabs(glide.front()), 0.0);
}

TEST(FilterIIR, KillGlidesToMinus36AndBack) {
  SineSource sine(1000, kRate);
  CtovraFilterEqBand band;
  band.SetSource(&sine);
  band.SetFrameSize(kBlock, 2, kRate);
  band.Amplitude(-60);
  band.Kill(1);
  EXPECT_EQ(band.Kill(), 1);
  std::vector<double> buf(kBlock * 2);
  band.ReadSamples(buf.data(), kBlock, 2);
  EXPECT_EQ(band.Amplitude(), -360);
  EXPECT_NEAR(MeasureGainDb(band, sine, kRate, 2, kBlock, kWarm, kMeasure)[0], -36.0, 0.01);
  band.Amplitude(-120);  // stored while killed, taken on release
  EXPECT_EQ(band.Amplitude(), -360);
  band.Kill(0);
  band.ReadSamples(buf.data(), kBlock, 2);
  EXPECT_EQ(band.Amplitude(), -120);
  EXPECT_NEAR(MeasureGainDb(band, sine, kRate, 2, kBlock, kWarm, kMeasure)[0], -12.0, 0.01);
}

TEST(FilterIIR, BlendMixesDryAndWet) {
  for (float blend : {0.25f, 0.5f, 0.75f}) {
    SCOPED_TRACE(blend);
    SineSource sine(1200, kRate);
    CtovraFilterEqBand band;
    band.SetSource(&sine);
    band.SetFrameSize(kBlock, 2, kRate);
    band.Amplitude(-120);
    band.Blend(blend);
    EXPECT_EQ(band.Blend(), blend);
    const double db = MeasureGainDb(band, sine, kRate, 2, kBlock, kWarm, kMeasure)[0];
    const cplx h = PeakingDesign(1000, 1.4, -12.0, kRate).At(1200, kRate);
    EXPECT_NEAR(db, ToDb(static_cast<double>(blend) * h + (1.0 - blend)), kDesignTolerance);
  }
}

TEST(FilterIIR, BlendZeroGlidesToDryThenBypasses) {
  NoiseSource noise, reference;
  CtovraFilterEqBand band;
  band.SetSource(&noise);
  band.SetFrameSize(256, 2, kRate);
  band.Amplitude(-120);
  std::vector<double> a(256 * 2), b(256 * 2);
  band.ReadSamples(a.data(), 256, 2);
  reference.ReadSamples(b.data(), 256, 2);
  band.Blend(0.0f);
  band.ReadSamples(a.data(), 256, 2);  // glides towards dry, still filtering a little
  reference.ReadSamples(b.data(), 256, 2);
  EXPECT_NE(a, b);
  band.ReadSamples(a.data(), 256, 2);
  reference.ReadSamples(b.data(), 256, 2);
  EXPECT_EQ(a, b);
}

TEST(FilterIIR, ShelvesIgnoreQ) {
  CtovraFilterLowShelf low;
  CtovraFilterHighShelf high;
  CtovraFilterEqBand band;
  for (CtovraFilterIIR* f : std::initializer_list<CtovraFilterIIR*>{&low, &high, &band}) {
    f->SetFrameSize(64, 2, kRate);
    f->Amplitude(-120);
    f->QValue(70);
  }
  EXPECT_EQ(low.QValue(), 14u);
  EXPECT_EQ(high.QValue(), 14u);
  EXPECT_EQ(band.QValue(), 70u);
}

TEST(FilterIIR, FlatFilterRespondsZero) {
  for (Kind kind : {Kind::Band, Kind::LowShelf, Kind::HighShelf}) {
    auto f = MakeFilter(kind);
    f->SetFrameSize(64, 2, kRate);
    for (uint32_t hz : {20u, 1000u, 15000u, 24000u}) EXPECT_EQ(f->GetResponse(hz), 0) << hz;
  }
}

TEST(FilterIIR, ChannelsAboveEightPassUntouched) {
  NoiseSource noise, reference;
  CtovraFilterEqBand band;
  band.SetSource(&noise);
  band.SetFrameSize(128, 10, kRate);
  band.Amplitude(-120);
  std::vector<double> a(128 * 10), b(128 * 10);
  for (int i = 0; i < 3; ++i) {
    band.ReadSamples(a.data(), 128, 10);
    reference.ReadSamples(b.data(), 128, 10);
    for (uint32_t f = 0; f < 128; ++f) {
      for (uint32_t c = 8; c < 10; ++c) ASSERT_EQ(a[f * 10 + c], b[f * 10 + c]);
    }
    int changed = 0;
    for (uint32_t f = 0; f < 128; ++f)
      for (uint32_t c = 0; c < 8; ++c) changed += a[f * 10 + c] != b[f * 10 + c];
    EXPECT_GT(changed, 128 * 8 / 2);
  }
}

TEST(FilterIIR, ChangeCallbackFollowsEachGlidingBlock) {
  int calls = 0;
  auto count = [](void* p) { ++*static_cast<int*>(p); };
  CtovraFilterEqBand band(count, &calls);
  band.SetFrameSize(64, 2, kRate);
  std::vector<double> buf(64 * 2);
  band.ReadSamples(buf.data(), 64, 2);
  EXPECT_EQ(calls, 0);
  band.Amplitude(30);
  band.ReadSamples(buf.data(), 64, 2);
  EXPECT_EQ(calls, 1);
  band.ReadSamples(buf.data(), 64, 2);
  EXPECT_EQ(calls, 1);
  band.Blend(0.5f);
  band.ReadSamples(buf.data(), 64, 2);
  EXPECT_EQ(calls, 2);
}

TEST(FilterIIR, LatencyAddsTwoFramesPerSection) {
  struct Late : CtovraPCMStream {
    uint32_t GetLatency() const override { return 7; }
  } late;
  CtovraFilterLowShelf low;
  EXPECT_EQ(low.GetLatency(), 2u);
  low.SetSource(&late);
  EXPECT_EQ(low.GetLatency(), 9u);
}

TEST(FilterIIR, CombineSectionsNeedsTwoSections) {
  CtovraFilterEqBand band;
  band.CombineSections(1);
  EXPECT_EQ(band.CombineSections(), 0);
}

// The bilinear transform of a known prototype: s = (1 − z⁻¹)/(1 + z⁻¹) applied by hand.
TEST(FilterIIRSection, BilinearTransformOfFirstAndSecondOrder) {
  struct Probe : CtovraFilterIIR::Section {
    int Set(double, double, double, uint32_t, int*) override { return 0; }
    void Prototype(std::initializer_list<double> num, std::initializer_list<double> den) {
      std::copy(num.begin(), num.end(), m_analogNum);
      std::copy(den.begin(), den.end(), m_analogDen);
    }
    double b(int k) const { return k == 0 ? m_b0.load() : k == 1 ? m_b1.load() : m_b2.load(); }
    double a(int k) const { return k == 1 ? m_a1.load() : m_a2.load(); }
  } p;
  // First order (1 + s)/(2 + s): ((1+z⁻¹) + (1−z⁻¹)) / (2(1+z⁻¹) + (1−z⁻¹)) = 2 / (3 + z⁻¹).
  p.Prototype({1, 1, 0}, {2, 1, 0});
  EXPECT_EQ(p.ConvAnalogHs2DigitalHz(), 1);
  EXPECT_DOUBLE_EQ(p.b(0), 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(p.b(1), 0.0);
  EXPECT_DOUBLE_EQ(p.a(1), 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(p.b(2), 0.0);
  EXPECT_DOUBLE_EQ(p.a(2), 0.0);
  // Second order s² / (1 + s + s²): (1−z⁻¹)² / ((1+z⁻¹)² + (1−z⁻¹²) + (1−z⁻¹)²) = (1 − 2z⁻¹ + z⁻²) / (3 + z⁻²).
  p.Prototype({0, 0, 1}, {1, 1, 1});
  EXPECT_EQ(p.ConvAnalogHs2DigitalHz(), 1);
  EXPECT_DOUBLE_EQ(p.b(0), 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(p.b(1), -2.0 / 3.0);
  EXPECT_DOUBLE_EQ(p.b(2), 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(p.a(1), 0.0);
  EXPECT_DOUBLE_EQ(p.a(2), 1.0 / 3.0);
  // A degenerate prototype keeps the previous design.
  p.Prototype({0, 0, 0}, {0, 0, 0});
  EXPECT_EQ(p.ConvAnalogHs2DigitalHz(), 0);
  EXPECT_DOUBLE_EQ(p.b(0), 1.0 / 3.0);
  // So does one whose leading denominator term vanishes.
  p.Prototype({1, 1, 1}, {1, -2, 1});  // a0 = 1 − 2 + 1 = 0
  EXPECT_EQ(p.ConvAnalogHs2DigitalHz(), 0);
  EXPECT_DOUBLE_EQ(p.a(2), 1.0 / 3.0);
}

}  // namespace

namespace {

// Frame-by-frame reference of the filters' glide, from the prototypes of the test support (powers,
// square roots and tangents taken afresh for every frame): a block with changed targets designs
// frame k with every parameter k + 1 steps of (target − old) / frames on, the last frame with the
// targets; a block without changes keeps the design.
struct Params {
  double hz, q, gainDb, blend;
  bool operator==(const Params&) const = default;
};

struct ReferenceBiquad {
  double b[3] = {0, 0, 0}, a[3] = {1, 0, 0};
  double w[8][2] = {};
  void Design(const Prototype& p) {
    const double* n = p.num;
    const double* d = p.den;
    const double a0 = d[0] + d[1] + d[2];
    b[0] = (n[0] + n[1] + n[2]) / a0;
    b[1] = (2.0 * n[0] - 2.0 * n[2]) / a0;
    b[2] = (n[0] - n[1] + n[2]) / a0;
    a[1] = (2.0 * d[0] - 2.0 * d[2]) / a0;
    a[2] = (d[0] - d[1] + d[2]) / a0;
  }
  void Frame(double* p, uint32_t channels, double blend) {
    for (uint32_t c = 0; c < std::min(channels, 8u); ++c) {
      const double x = p[c];
      const double w0 = x - (a[1] * w[c][0] + a[2] * w[c][1]);
      const double y = b[0] * w0 + b[1] * w[c][0] + b[2] * w[c][1];
      p[c] = blend == 1.0 ? y : blend * y + (1.0 - blend) * x;
      w[c][1] = w[c][0];
      w[c][0] = w0;
    }
  }
};

struct GlideCase {
  std::string name;
  Kind kind;
  uint32_t frames, channels;
  Params from, to;
};

// Knob moves as they come: small steps and full swings, across 0 dB, frequency and Q glides, a blend
// glide, blocks shorter and longer than the filters' own runs of designs, and layouts of 1 to 3
// channels.
const std::vector<GlideCase> kGlideCases = {
    {"LowShelfSmallStepBoost", Kind::LowShelf, 2048, 2, {300, 1.4, 4.9, 1.0}, {300, 1.4, 5.0, 1.0}},
    {"LowShelfFullSwingAcrossZero", Kind::LowShelf, 2048, 2, {120, 1.4, 12.0, 1.0}, {120, 1.4, -12.0, 1.0}},
    {"LowShelfCutDeepens", Kind::LowShelf, 256, 2, {300, 1.4, -3.0, 1.0}, {300, 1.4, -36.0, 1.0}},
    {"BandCutToBoost", Kind::Band, 2048, 2, {1000, 1.4, -8.4, 1.0}, {1000, 1.4, 6.0, 1.0}},
    {"BandFrequencyAndQGlide", Kind::Band, 1000, 2, {500, 0.7, -6.0, 1.0}, {5000, 4.0, -6.5, 1.0}},
    // A blend a float holds exactly, as the filter keeps its blend in a float.
    {"BandBlendGlide", Kind::Band, 300, 2, {1500, 1.4, 9.0, 1.0}, {1500, 1.4, 3.0, 0.25}},
    {"HighShelfBoostShort", Kind::HighShelf, 16, 2, {3000, 1.4, 1.5, 1.0}, {3000, 1.4, 11.8, 1.0}},
    {"HighShelfCutRisesToZero", Kind::HighShelf, 130, 1, {5000, 1.4, -12.0, 1.0}, {5000, 1.4, 0.0, 1.0}},
    {"HighShelfThreeChannels", Kind::HighShelf, 2048, 3, {8000, 1.4, 6.8, 1.0}, {2000, 1.4, -2.0, 1.0}},
};

class FilterIIRGlideFrames : public testing::TestWithParam<GlideCase> {};

// Four blocks: a glide from the construction's flat 1000 Hz to `from`, a steady block, the glide to
// `to`, and a steady block after it.
TEST_P(FilterIIRGlideFrames, EveryFrameFollowsItsOwnDesign) {
  const GlideCase& tc = GetParam();
  NoiseSource noise, referenceNoise;
  std::unique_ptr<CtovraFilterIIR> filter = MakeFilter(tc.kind);
  filter->SetSource(&noise);
  filter->SetFrameSize(tc.frames, tc.channels, kRate);
  ReferenceBiquad reference;
  Params current{1000, 1.4, 0.0, 1.0};
  reference.Design(Design(tc.kind, current.hz, current.q, current.gainDb));

  const Params blocks[] = {tc.from, tc.from, tc.to, tc.to};
  std::vector<double> got(static_cast<size_t>(tc.frames) * tc.channels), want(got.size());
  for (int block = 0; block < 4; ++block) {
    SCOPED_TRACE(block);
    const Params& target = blocks[block];
    filter->Frequency(static_cast<uint32_t>(target.hz));
    filter->QValue(static_cast<uint32_t>(std::lround(target.q * 10)));
    filter->Amplitude(static_cast<int32_t>(std::lround(target.gainDb * 10)));
    filter->Blend(static_cast<float>(target.blend));
    filter->ReadSamples(got.data(), tc.frames, tc.channels);

    referenceNoise.ReadSamples(want.data(), tc.frames, tc.channels);
    const bool glides = !(target == current);
    for (uint32_t k = 0; k < tc.frames; ++k) {
      double blend = current.blend;
      if (glides) {
        const bool last = k + 1 == tc.frames;
        const double n = k + 1.0;
        auto at = [&](double from, double to) { return last ? to : from + n * ((to - from) / tc.frames); };
        reference.Design(Design(tc.kind, at(current.hz, target.hz), at(current.q, target.q),
                                at(current.gainDb, target.gainDb)));
        blend = std::max(static_cast<double>(static_cast<float>(at(current.blend, target.blend))), 0.005);
      }
      reference.Frame(&want[static_cast<size_t>(k) * tc.channels], tc.channels, blend);
    }
    current = target;

    double worst = 0.0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    // The designs agree to within roundings; a frame designed a step off would differ by far more.
    EXPECT_LT(worst, 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(Glides, FilterIIRGlideFrames, testing::ValuesIn(kGlideCases),
                         [](const testing::TestParamInfo<GlideCase>& info) { return info.param.name; });

}  // namespace

}  // namespace filter_iir_test
