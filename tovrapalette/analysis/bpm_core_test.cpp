// The tempo passes and the beat grid on generated signals fed straight to the analysis.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tovrapalette/analysis/testing/beat_signals.h"
#include "tovrapalette/analysis/testing/fake_input.h"
#include "tovrapalette/analysis/testing/result_files.h"
#include "tovrapalette/analysis/work_file.h"
#include "tovrapalette/testing/temp_dir.h"

using namespace tarn_testing;
using OrvaneSDK::CtovraBPMExtract;

namespace {

bool ScratchFilesGone() {
  return !Exists(OrvaneSDK::WorkFilePath("tvrMwnd.tmp")) && !Exists(OrvaneSDK::WorkFilePath("tvrEnv.tmp"));
}

// Tempo runs: the fine comb's value after folding into 72..150, without octave errors.
TEST(BpmCore, FindsTheTempoOfGeneratedPatterns) {
  struct Case {
    const char* name;
    double bpm;
    bool drums;
    double jitterMs, intro, fade;
  };
  const Case cases[] = {
      {"clicks 70", 70, false, 0, 0, 0},         {"clicks 95", 95, false, 0, 0, 0},
      {"clicks 120", 120, false, 0, 0, 0},       {"clicks 128 jitter", 128, false, 5, 0, 0},
      {"clicks 174", 174, false, 0, 0, 0},       {"drums 90", 90, true, 0, 0, 0},
      {"drums 126 intro fade", 126, true, 0, 4, 8}, {"drums 140 jitter", 140, true, 5, 0, 0},
      {"drums 180", 180, true, 0, 0, 0},         {"clicks 110 intro fade", 110, false, 5, 5, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BeatSpec spec;
    spec.bpm = c.bpm;
    spec.seconds = 60;
    spec.drums = c.drums;
    spec.jitterMs = c.jitterMs;
    spec.introSeconds = c.intro;
    spec.fadeSeconds = c.fade;
    FakeInputExtract x;
    x.SetSignal(MakeBeats(spec));
    EXPECT_TRUE(x.Extract(1, nullptr, "beats", 0, 0, 1, 0, 0, nullptr)) << "status " << x.Status();
    EXPECT_NEAR(FoldTempo(c.bpm), x.FoundBpm(), 0.25);
    EXPECT_GE(x.Status(), 0);
  }
}

// Long tracks: the comb's score peak narrows with every extra beat, to a few samples of period
// on a five-minute track, so it must be found however narrow it is.
TEST(BpmCore, FindsTheTempoOfLongTracks) {
  struct Case {
    const char* name;
    double bpm, seconds;
    bool drums;
    double jitterMs;
  };
  const Case cases[] = {
      {"drums 124, 3 min", 124, 180, true, 2},
      {"drums 124, 5 min", 124, 300, true, 2},
      {"clicks 124, 5 min", 124, 300, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BeatSpec spec;
    spec.bpm = c.bpm;
    spec.seconds = c.seconds;
    spec.drums = c.drums;
    spec.jitterMs = c.jitterMs;
    FakeInputExtract x;
    x.SetSignal(MakeBeats(spec));
    EXPECT_TRUE(x.Extract(1, nullptr, "beats", 0, 0, 1, 0, 0, nullptr)) << "status " << x.Status();
    EXPECT_NEAR(c.bpm, x.FoundBpm(), 0.05);
  }
}

TEST(BpmCore, BeatGridFileStepsByHalfBeatsAndMarksTheAccents) {
  TempDir dir;
  BeatSpec spec;
  spec.bpm = 120;
  spec.seconds = 60;
  BeatTruth truth;
  FakeInputExtract x;
  x.SetSignal(MakeBeats(spec, &truth), 44100);
  const std::string beat = dir.file("grid"), peaks = dir.file("peaks");
  uint16_t share = x.BpmScanWithSyncFile(nullptr, "clicks", beat.c_str(), peaks.c_str(), 12345);
  ASSERT_GE(x.Status(), 0);
  EXPECT_NEAR(120.0, x.FoundBpm(), 0.25);

  auto bytes = ReadAll(beat);
  ASSERT_GE(bytes.size(), 256u);
  const size_t records = (bytes.size() - 256) / 8;
  ASSERT_EQ(bytes.size(), records * 8 + 256);
  ASSERT_EQ(static_cast<int32_t>(records), x.GetNumSyncPositions());
  const std::string text(reinterpret_cast<const char*>(bytes.data() + records * 8));
  char bpm[32];
  std::snprintf(bpm, sizeof(bpm), "%.4f", x.FoundBpm());
  const int syncLength = static_cast<int>(44100 * 60 / (2 * x.FoundBpm()));
  EXPECT_NEAR(11025, syncLength, 3);
  EXPECT_EQ(0u, text.find("audiostart:12345 synclength:" + std::to_string(syncLength) + " smplrate:44100 bpm:" + bpm +
                          " listsize:" + std::to_string(records) +
                          " numtrig:" + std::to_string(x.GetNumTriggerSyncPositions()) + " "))
      << text;
  for (size_t i = records * 8 + text.size(); i < bytes.size(); ++i) ASSERT_EQ(0, bytes[i]);

  // Records cover the track, ascending, a half beat (11025 frames at 44100) apart.
  std::vector<int64_t> pos;
  std::vector<size_t> negative;
  for (size_t n = 0; n < records; ++n) {
    int64_t v = BigEndian(bytes.data() + n * 8);
    if (v < 0) negative.push_back(n);
    pos.push_back(std::llabs(v));
  }
  ASSERT_GT(records, 200u);
  for (size_t n = 1; n < records; ++n) EXPECT_NEAR(11025, pos[n] - pos[n - 1], 12) << n;
  // The beats sit on the clicks (the grid places them a little ahead of each onset).
  size_t onBeat = 0;
  for (double t : truth.beats) {
    for (int64_t p : pos)
      if (std::fabs(p / 44100.0 - t) < 0.05) {
        ++onBeat;
        break;
      }
  }
  EXPECT_GE(onBeat, truth.beats.size() * 95 / 100);

  // Every eighth record is a bar start, and the bar starts fall on the accented clicks.
  ASSERT_EQ((records - 1) / 8, negative.size());
  for (size_t j = 1; j < negative.size(); ++j) EXPECT_EQ(8u, negative[j] - negative[j - 1]);
  for (size_t n : negative) {
    double t = pos[n] / 44100.0;
    bool accent = false;
    for (size_t b = 0; b < truth.beats.size(); ++b)
      if (truth.downbeat[b] && std::fabs(truth.beats[b] - t) < 0.06) accent = true;
    EXPECT_TRUE(accent) << "bar mark at " << t << " s";
  }
  // Clean clicks snap to their onsets all through the track.
  EXPECT_GE(share, 70);
  EXPECT_LE(share, 100);
  // Peak file: 50 bytes per second; 127 over silence, a louder value where a click sounds.
  auto peakBytes = ReadAll(peaks);
  EXPECT_NEAR(60 * 50, static_cast<double>(peakBytes.size()), 2);
  ASSERT_GT(peakBytes.size(), 30u);
  for (size_t i = 0; i < 24; ++i) EXPECT_EQ(127, static_cast<int8_t>(peakBytes[i])) << i;
  const size_t firstClick = static_cast<size_t>(truth.beats[0] * 50);
  EXPECT_NE(127, static_cast<int8_t>(peakBytes[firstClick]));
  EXPECT_TRUE(ScratchFilesGone());
}

TEST(BpmCore, SlowTempoGridUsesOneBeat) {
  TempDir dir;
  BeatSpec spec;
  spec.bpm = 70;
  spec.seconds = 60;
  FakeInputExtract x;
  x.SetSignal(MakeBeats(spec), 11025);
  const std::string beat = dir.file("grid");
  x.BpmScanWithSyncFile(nullptr, "clicks", beat.c_str(), nullptr, 0);
  ASSERT_GE(x.Status(), 0);
  // Folded to 140: the half-beat raster of 140 BPM.
  EXPECT_NEAR(140.0, x.FoundBpm(), 0.25);
  auto bytes = ReadAll(beat);
  const size_t records = (bytes.size() - 256) / 8;
  ASSERT_GT(records, 10u);
  for (size_t n = 1; n < records; ++n) {
    int64_t d = std::llabs(BigEndian(bytes.data() + n * 8)) - std::llabs(BigEndian(bytes.data() + (n - 1) * 8));
    EXPECT_NEAR(11025 * 60.0 / 140.0 / 2, d, 4) << n;
  }
}

// Moves the grid start so that one beat before it lies exactly on the half-beat raster: the
// backward records must then still begin at index 0 and never be overwritten by the forward ones.
class RasterStartExtract : public FakeInputExtract {
 public:
  uint32_t SeekSyncInfoStartPos(float g, int32_t t, int32_t* hits) override {
    uint32_t start = FakeInputExtract::SeekSyncInfoStartPos(g, t, hits);
    const uint32_t P = static_cast<uint32_t>(std::lround(661500.0 / (t / 100.0)));
    chosen = start / (P / 2) * (P / 2);
    if (chosen < P + P / 2) chosen += P;
    return chosen;
  }
  uint32_t chosen = 0;
};

TEST(BpmCore, BackwardRecordsFillTheGridFromItsFirstSlot) {
  TempDir dir;
  BeatSpec spec;
  spec.bpm = 120;
  spec.seconds = 50;
  spec.leadSeconds = 3;
  RasterStartExtract x;
  x.SetSignal(MakeBeats(spec), 11025);
  const std::string beat = dir.file("grid");
  x.BpmScanWithSyncFile(nullptr, "clicks", beat.c_str(), nullptr, 0);
  ASSERT_GE(x.Status(), 0);
  ASSERT_GT(x.chosen, 0u);
  const int64_t* sync = x.GetSyncPosition();
  const int32_t n = x.GetNumSyncPositions();
  ASSERT_GT(n, 10);
  EXPECT_NE(0, sync[0]);
  for (int32_t i = 1; i < n; ++i) EXPECT_GT(std::llabs(sync[i]), std::llabs(sync[i - 1])) << i;
  // The backward part reaches within one half beat of the track start.
  EXPECT_LE(std::llabs(sync[0]), 2757);
}

// Onsets off the beat raster late in the envelope make candidates whose onset counts would
// read past the envelope held: they must stay within it (checked under the address sanitizer).
TEST(BpmCore, LateCandidatesReadOnlyTheEnvelopeThatExists) {
  TempDir dir;
  BeatSpec spec;
  spec.bpm = 120;
  spec.seconds = 60;
  auto s = MakeBeats(spec);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> noise(-0.45f, 0.45f);
  for (double at : {43.37, 44.11, 44.83, 45.2})
    for (int k = 0; k < 300; ++k) s[static_cast<size_t>(at * 11025) + k] = noise(rng) * std::exp(-k / 83.0f);
  FakeInputExtract x;
  x.SetSignal(s);
  const std::string beat = dir.file("grid");
  x.BpmScanWithSyncFile(nullptr, "late", beat.c_str(), nullptr, 0);
  ASSERT_GE(x.Status(), 0);
  EXPECT_NEAR(120.0, x.FoundBpm(), 0.25);
  EXPECT_GT(x.GetNumSyncPositions(), 100);
}

TEST(BpmCore, FailuresKeepTheirOwnStatus) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<float> signal;
    const char* path;
    int32_t status;
  };
  BeatSpec five;
  five.seconds = 5;  // fewer envelope samples after the start than one comb block
  std::vector<float> lateClick(30000, 0.0f);
  for (int i = 17000; i < 17300; ++i) lateClick[i] = (i % 2 ? 0.9f : -0.9f);
  const std::vector<Case> cases = {
      {"unreadable", MakeBeats(five), "missing", CtovraBPMExtract::kStatusOpen},
      {"too short", std::vector<float>(7349, 0.5f), "short", CtovraBPMExtract::kStatusTooShort},
      {"silence", std::vector<float>(11025 * 20, 0.0f), "silence", CtovraBPMExtract::kStatusNoTempo},
      {"five seconds", MakeBeats(five), "five", CtovraBPMExtract::kStatusNoTempo},
      {"start at the end of the searched half", lateClick, "late", CtovraBPMExtract::kStatusTooFewSamples},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInputExtract x;
    x.SetSignal(c.signal);
    EXPECT_FALSE(x.Extract(1, nullptr, c.path, 0, 0, 1, 0, 0, nullptr));
    EXPECT_EQ(c.status, x.Status());
    EXPECT_EQ(0.0, x.FoundBpm());
    // The full scan reports the same failure, with no grid file and no scratch files left.
    const std::string beat = dir.file("grid");
    EXPECT_EQ(0, x.BpmScanWithSyncFile(nullptr, c.path, beat.c_str(), nullptr, 0));
    EXPECT_EQ(c.status, x.Status());
    EXPECT_TRUE(ReadAll(beat).empty());
    EXPECT_TRUE(ScratchFilesGone());
  }
}

TEST(BpmCore, TracksOfTwentyOneMinutesAreSkipped) {
  TempDir dir;
  FakeInputExtract x;
  // 21 minutes claimed over a short signal: only the length decides.
  x.SetSignal(std::vector<float>(11025 * 10, 0.0f), 44100);
  x.claimedLength = 21LL * 60 * 44100;
  EXPECT_TRUE(x.Extract(1, nullptr, "long", 0, 0, 0, 0, 0, nullptr));
  EXPECT_EQ(0.0, x.FoundBpm());
  const std::string beat = dir.file("grid");
  EXPECT_EQ(0, x.BpmScanWithSyncFile(nullptr, "long", beat.c_str(), nullptr, 0));
  EXPECT_TRUE(Exists(beat));
  EXPECT_TRUE(ReadAll(beat).empty());
  EXPECT_EQ(0, x.GetNumSyncPositions());
  EXPECT_TRUE(ScratchFilesGone());
}

TEST(BpmCore, AbortFlagCancelsTheScanAndCleansUp) {
  TempDir dir;
  BeatSpec spec;
  spec.seconds = 60;
  FakeInputExtract x;
  x.SetSignal(MakeBeats(spec), 44100);
  std::atomic<int32_t> abort{0};
  int reads = 0;
  x.Decoder().onRead = [&] {
    if (++reads > 2) abort = 1;
  };
  const std::string beat = dir.file("grid"), peaks = dir.file("peaks");
  EXPECT_EQ(0, x.BpmScanWithSyncFile(&abort, "clicks", beat.c_str(), peaks.c_str(), 0));
  EXPECT_EQ(CtovraBPMExtract::kStatusCancelled, x.Status());
  EXPECT_FALSE(Exists(beat));
  EXPECT_TRUE(ScratchFilesGone());
  EXPECT_EQ(8, x.TotPass());
}

TEST(BpmCore, ScanAfterACancelRunsAgain) {
  BeatSpec spec;
  spec.seconds = 60;
  FakeInputExtract x;
  x.SetSignal(MakeBeats(spec));
  x.Cancel();
  EXPECT_NEAR(120.0, x.BpmScan("clicks", 0), 0.25);
  EXPECT_GE(x.Status(), 0);
  x.Cancel();
  EXPECT_GT(x.BpmQuickScan("clicks", 0), 0.0);
  EXPECT_TRUE(ScratchFilesGone());
}

TEST(BpmCore, LoudnessOfTheFirstSegmentIsKept) {
  BeatSpec spec;
  spec.seconds = 60;
  auto loud = MakeBeats(spec);
  auto quiet = loud;
  for (float& s : quiet) s *= 0.5f;
  FakeInputExtract a, b;
  a.SetSignal(loud);
  b.SetSignal(quiet);
  a.BpmScan("loud", 0);
  b.BpmScan("quiet", 0);
  EXPECT_NEAR(6.02, b.FoundGain() - a.FoundGain(), 0.1);
}

}  // namespace
