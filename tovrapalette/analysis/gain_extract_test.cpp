/*
 * Tests CtovraGainExtract through its public calls. Init picks a rate row and window length,
 * AnalyzeSamples counts 50 ms loudness windows into a title histogram, and GetTitleGain reads its
 * 95th percentile and adds the counts to the album. The signals are seeded noise or a sine copied
 * to every channel, so each run sees the same samples. TitleGain feeds a signal in blocks and
 * closes the title, which lets one object measure several titles in a row.
 */
#include "tovrapalette/analysis/gain_extract.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using OrvaneSDK::CtovraGainExtract;

namespace {

std::vector<double> Sine(double freq, double amplitude, int rate, int frames, int channels = 1) {
  std::vector<double> v(static_cast<size_t>(frames) * channels);
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) v[static_cast<size_t>(i) * channels + c] = amplitude * std::sin(2 * M_PI * freq * i / rate);
  return v;
}

std::vector<double> Noise(double amplitude, int frames, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(-amplitude, amplitude);
  std::vector<double> v(frames);
  for (auto& s : v) s = d(rng);
  return v;
}

// The last block holds whatever frames remain. For example, 66150 frames in blocks of 37 end with
// 31. GetTitleGain then clears the filter histories, so the next title starts from silence.
double TitleGain(CtovraGainExtract& g, const std::vector<double>& s, unsigned long block, unsigned long channels) {
  size_t frames = s.size() / channels;
  for (size_t at = 0; at < frames; at += block) {
    unsigned long n = static_cast<unsigned long>(std::min<size_t>(block, frames - at));
    EXPECT_EQ(1, g.AnalyzeSamples(s.data() + at * channels, n, channels));
  }
  return g.GetTitleGain();
}

TEST(GainExtract, InitAcceptsTheNineRatesOnly) {
  CtovraGainExtract g;
  EXPECT_EQ(0, g.Init(96000, 3675, 1));
  EXPECT_EQ(0, g.Init(11025, 3675, 3));
  EXPECT_EQ(0, g.Init(44100, 0, 1));
  for (long r : {48000L, 44100L, 32000L, 24000L, 22050L, 16000L, 12000L, 11025L, 8000L}) {
    EXPECT_EQ(1, g.Init(r, 1024, 2)) << r;
    EXPECT_EQ(static_cast<int>(std::ceil(r * 0.05)), g.WindowLength()) << r;
  }
  EXPECT_EQ(1, g.Init(11025, 3675, 1));
  // 11025 × 0.05 = 551.25, which rounds up to 552.
  EXPECT_EQ(552, g.WindowLength());
}

TEST(GainExtract, NothingAnalysedGivesZero) {
  CtovraGainExtract g;
  ASSERT_EQ(1, g.Init(11025, 3675, 1));
  EXPECT_EQ(0.0, g.GetTitleGain());
  EXPECT_EQ(0.0, g.GetAlbumGain());
}

TEST(GainExtract, RefusesBlocksLargerThanItsBuffersAndWiderLayouts) {
  CtovraGainExtract g;
  ASSERT_EQ(1, g.Init(11025, 100, 1));
  std::vector<double> s(1000, 0.5);
  // 101 frames exceed Init's 100, and 2 or 3 channels exceed its one. Refused calls count nothing,
  // as the zero gain below shows.
  EXPECT_EQ(0, g.AnalyzeSamples(s.data(), 101, 1));
  EXPECT_EQ(0, g.AnalyzeSamples(s.data(), 50, 2));
  EXPECT_EQ(0, g.AnalyzeSamples(s.data(), 10, 3));
  EXPECT_EQ(0.0, g.GetTitleGain());  // nothing was counted
  CtovraGainExtract fresh;
  // Before Init the rate index is −1, so every call is refused.
  EXPECT_EQ(0, fresh.AnalyzeSamples(s.data(), 10, 1));
}

TEST(GainExtract, HalvingTheAmplitudeRaisesTheGainBySixDecibels) {
  struct Case {
    long rate;
    unsigned long channels;
  } cases[] = {{11025, 1}, {44100, 2}, {8000, 1}};
  for (const Case& c : cases) {
    CtovraGainExtract g;
    ASSERT_EQ(1, g.Init(c.rate, 4096, c.channels));
    // c.rate × 10 × channels samples make ten seconds of interleaved frames.
    auto noise = Noise(0.5, static_cast<int>(c.rate * 10 * c.channels), 7);
    std::vector<double> half(noise);
    for (auto& s : half) s *= 0.5;
    double full = TitleGain(g, noise, 4096, c.channels);
    double quiet = TitleGain(g, half, 4096, c.channels);
    // A quarter of the mean square lowers 1000 × log10 by 602 bins, so the gain, reference minus
    // bin / 100, rises by 6.02 dB.
    EXPECT_NEAR(6.02, quiet - full, 0.05) << c.rate;
  }
}

TEST(GainExtract, ReferenceTonesMatchThePublishedAnalysisPlusItsReferenceOffset) {
  // 1 kHz sines rated by the published analysis (64.82 dB reference): −8.15 dB at half scale and
  // 44100 Hz, −6.45 dB at 0.475 of full scale and 11025 Hz. Ours sits 67.85 − 64.82 = 3.03 dB higher.
  struct Case {
    long rate;
    double amplitude;
    double published;
  } cases[] = {{44100, 0.5, -8.15}, {11025, 0.475, -6.45}};
  for (const Case& c : cases) {
    CtovraGainExtract g;
    ASSERT_EQ(1, g.Init(c.rate, 3675, 1));
    double gain = TitleGain(g, Sine(1000, c.amplitude, static_cast<int>(c.rate), static_cast<int>(c.rate * 10)), 3675, 1);
    EXPECT_NEAR(c.published + 3.03, gain, 0.05) << c.rate;
  }
}

TEST(GainExtract, BlockSizeDoesNotChangeTheResultAndAlbumCollectsTitles) {
  auto noise = Noise(0.3, 11025 * 6, 3);
  CtovraGainExtract a, b;
  ASSERT_EQ(1, a.Init(11025, 3675, 1));
  ASSERT_EQ(1, b.Init(11025, 3675, 1));
  double ga = TitleGain(a, noise, 3675, 1);
  // Splitting at other places changes nothing, because each block continues from the history
  // carried over from the one before.
  double gb = TitleGain(b, noise, 37, 1);
  EXPECT_DOUBLE_EQ(ga, gb);
  // A second, quieter title: the album lies between the two titles.
  std::vector<double> quiet(noise);
  for (auto& s : quiet) s *= 0.25;
  double gq = TitleGain(a, quiet, 3675, 1);
  // The album holds both titles' windows, so its percentile falls between theirs, give or take one
  // 0.01 dB bin.
  double album = a.GetAlbumGain();
  EXPECT_GE(album, ga - 0.01);
  EXPECT_LE(album, gq + 0.01);
  // Reset forgets the album as well.
  a.Reset();
  EXPECT_EQ(0.0, a.GetAlbumGain());
}

}  // namespace
