// The low-pass and envelope passes give, sample for sample, the values of their rounding rules
// written out in floating point: the mean of 28 rounded half away from zero, values beyond 16 bits
// and clamping included, and the envelope's step trunc(|a − e| × 0.0026 + 0.5) for every distance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tovrapalette/analysis/testing/beat_signals.h"
#include "tovrapalette/analysis/testing/fake_input.h"
#include "tovrapalette/analysis/work_file.h"
#include "tovrapalette/base/sample_utils.h"
#include "tovrapalette/testing/temp_dir.h"

using namespace tarn_testing;
using OrvaneSDK::CtovraBPMExtract;

namespace {

// Keeps a copy of the envelope file as the grid search finds it: written by then, not yet removed.
class EnvelopeCapture : public FakeInputExtract {
 public:
  std::vector<int16_t> envelope;
  uint32_t SeekSyncInfoStartPos(float g, int32_t t, int32_t* hits) override {
    if (FILE* f = OrvaneSDK::OpenWorkFile("tvrEnv.tmp")) {
      int16_t buf[4096];
      size_t got;
      while ((got = std::fread(buf, sizeof(int16_t), 4096, f)) > 0) envelope.insert(envelope.end(), buf, buf + got);
      std::fclose(f);
    }
    return CtovraBPMExtract::SeekSyncInfoStartPos(g, t, hits);
  }
};

int16_t Clamp(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); }

// The first three passes on a mono 11025 Hz signal, by their rules in doubles.
std::vector<int16_t> ReferenceEnvelope(const std::vector<float>& signal) {
  const uint32_t block = CtovraBPMExtract::kBlock;
  size_t blocks = 0;
  do blocks += 10;
  while (blocks * block < signal.size());
  std::vector<double> in(blocks * block, OrvaneSDK::kSilence);
  std::copy(signal.begin(), signal.end(), in.begin());
  std::vector<int16_t> w(in.size());
  OrvaneSDK::DoubleSamples2Short16Bit(w.data(), in.data(), static_cast<uint32_t>(in.size()));
  // The first pass measures every fourth sample of each block, the later ones every fourth of the
  // signal.
  int32_t peak = 0;
  for (size_t b = 0; b < blocks; ++b)
    for (size_t i = 0; i < block; i += 4) peak = std::max(peak, std::abs(int32_t(w[b * block + i])));
  double gain = peak ? 32767.0f / static_cast<float>(peak) : 1.0f;

  int32_t ring[28];
  std::fill(std::begin(ring), std::end(ring), 32767);
  int64_t sum = 28 * 32767;
  for (size_t i = 0; i < w.size(); ++i) {
    const double x = w[i] * gain + 32767.0;
    const int32_t v = static_cast<int32_t>(std::trunc(w[i] >= 0 ? x + 0.5 : x - 0.5));
    sum += v - ring[i % 28];
    ring[i % 28] = v;
    const double mean = static_cast<double>(sum) / 28.0;
    w[i] = Clamp(static_cast<int64_t>(std::trunc(sum >= 0 ? mean + 0.5 : mean - 0.5)) - 32767);
  }
  peak = 0;
  for (size_t i = 0; i < w.size(); i += 4) peak = std::max(peak, std::abs(int32_t(w[i])));
  gain = peak ? 32767.0f / static_cast<float>(peak) : 1.0f;

  int32_t e = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    const int32_t a = std::min<int32_t>(
        32767, static_cast<int32_t>(std::trunc(std::fabs(static_cast<double>(w[i])) * gain + 0.5)));
    const int32_t d = static_cast<int32_t>(std::trunc(std::abs(a - e) * 0.0026 + 0.5));
    e = a > e ? std::min(e + d, a) : std::max(e - d, a);
    w[i] = static_cast<int16_t>(std::min(0, e >= 0 ? 2 * e - 32767 : -32767 - 2 * e));
  }
  return w;
}

TEST(BpmPasses, LowPassAndEnvelopeFollowTheirRoundingRulesExactly) {
  struct Case {
    const char* name;
    // Stretches of the beat pattern overwritten with other material.
    void (*shape)(std::vector<float>& s, std::mt19937& rng);
  };
  const Case cases[] = {
      {"beats alone", [](std::vector<float>&, std::mt19937&) {}},
      // Every sum the mean can see, its residues modulo 28 among them, at every scale.
      {"noise of every level",
       [](std::vector<float>& s, std::mt19937& rng) {
         std::uniform_real_distribution<float> u(-1.0f, 1.0f);
         for (size_t i = 11025 * 20; i < 11025 * 24; ++i) s[i] = u(rng) * static_cast<float>((i % 5000) / 5000.0);
       }},
      // Samples far louder than the every-fourth ones of each block that the first pass takes its
      // gain from: the filter sees values beyond 16 bits, sums below zero and clamping.
      {"loud between the measured samples",
       [](std::vector<float>& s, std::mt19937& rng) {
         for (float& v : s) v *= 0.5f;
         auto measured = [](size_t i) { return i % CtovraBPMExtract::kBlock % 4 == 0; };
         std::uniform_real_distribution<float> loud(0.8f, 1.0f);
         for (size_t i = 11025 * 30; i < 11025 * 31; ++i) s[i] = measured(i) ? -0.5f : -loud(rng);
         for (size_t i = 11025 * 33; i < 11025 * 34; ++i) s[i] = measured(i) ? 0.5f : loud(rng);
       }},
      // Steps of every size for the envelope to follow, from silence to full scale and back.
      {"steps of every size",
       [](std::vector<float>& s, std::mt19937&) {
         for (size_t i = 11025 * 40, k = 0; i < 11025 * 50; ++i, ++k)
           s[i] = (k / 300) % 2 ? static_cast<float>((k / 600) % 97) / 96.0f : 0.0f;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BeatSpec spec;
    spec.bpm = 120;
    spec.seconds = 60;
    spec.drums = true;
    std::vector<float> signal = MakeBeats(spec);
    std::mt19937 rng(11);
    c.shape(signal, rng);
    TempDir dir;
    EnvelopeCapture x;
    x.SetSignal(signal);
    const std::string grid = dir.file("grid");
    x.BpmScanWithSyncFile(nullptr, "passes", grid.c_str(), nullptr, 0);
    ASSERT_FALSE(x.envelope.empty()) << "status " << x.Status();
    const std::vector<int16_t> want = ReferenceEnvelope(signal);
    ASSERT_EQ(want.size(), x.envelope.size());
    size_t first = 0;
    while (first < want.size() && want[first] == x.envelope[first]) ++first;
    EXPECT_EQ(first, want.size()) << "first difference at sample " << first;
  }
}

}  // namespace
