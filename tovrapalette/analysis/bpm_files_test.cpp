// The tempo analysis of real files: WAV through libsndfile and MP3 made by lame, decoded and
// converted to 11025 Hz mono by the analyser's own decoder master and sample convertor.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tovrapalette/analysis/bpm_extract.h"
#include "tovrapalette/analysis/testing/beat_signals.h"
#include "tovrapalette/analysis/testing/result_files.h"
#include "tovrapalette/analysis/work_file.h"
#include "tovrapalette/testing/temp_dir.h"

using namespace tarn_testing;
using OrvaneSDK::CtovraBPMExtract;

namespace {

struct Grid {
  std::vector<int64_t> positions;
  std::vector<size_t> bars;
};

Grid ReadGrid(const std::string& path) {
  Grid g;
  auto bytes = ReadAll(path);
  if (bytes.size() < 256) return g;
  for (size_t n = 0; n < (bytes.size() - 256) / 8; ++n) {
    int64_t v = BigEndian(bytes.data() + n * 8);
    if (v < 0) g.bars.push_back(n);
    g.positions.push_back(std::llabs(v));
  }
  return g;
}

TEST(BpmFiles, TempoGridAndBarsOfWavAndMp3Files) {
  TempDir dir;
  struct Case {
    const char* name;
    double bpm;
    bool drums, mp3;
    int rate, channels;
    double jitter;
  };
  const Case cases[] = {
      {"clicks 120 wav 44.1k stereo", 120, false, false, 44100, 2, 0},
      {"drums 128 mp3 44.1k", 128, true, true, 44100, 2, 5},
      {"clicks 96 wav 48k mono", 96, false, false, 48000, 1, 5},
      {"drums 160 mp3", 160, true, true, 44100, 1, 0},
  };
  auto extract = std::make_unique<CtovraBPMExtract>(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BeatSpec spec;
    spec.bpm = c.bpm;
    spec.seconds = 55;
    spec.rate = c.rate;
    spec.drums = c.drums;
    spec.jitterMs = c.jitter;
    spec.introSeconds = 2;
    spec.fadeSeconds = 5;
    BeatTruth truth;
    const std::string wav = dir.file("t.wav"), mp3 = dir.file("t.mp3");
    ASSERT_TRUE(WriteWav(wav, MakeBeats(spec, &truth), c.rate, c.channels));
    std::string file = wav;
    if (c.mp3) {
      ASSERT_TRUE(EncodeMp3(wav, mp3));
      file = mp3;
    }
    const std::string grid = dir.file("grid"), peaks = dir.file("peaks");
    uint16_t share = extract->BpmScanWithSyncFile(nullptr, file.c_str(), grid.c_str(), peaks.c_str(), 1000);
    ASSERT_GE(extract->Status(), 0);
    const double folded = FoldTempo(c.bpm);
    EXPECT_NEAR(folded, extract->FoundBpm(), 0.25);
    // Clean material snaps nearly every beat to its onset.
    EXPECT_GE(share, c.jitter == 0 ? 70 : 20);

    Grid g = ReadGrid(grid);
    ASSERT_GT(g.positions.size(), 50u);
    const double halfBeat = c.rate * 60.0 / folded / 2;
    // Half-beat steps: within a few envelope samples where nothing moves the onsets; snapped beats
    // follow jittered onsets.
    const double sample = static_cast<double>(c.rate) / 11025;
    size_t steady = 0;
    for (size_t n = 1; n < g.positions.size(); ++n) {
      double d = std::fabs(halfBeat - static_cast<double>(g.positions[n] - g.positions[n - 1]));
      ASSERT_LE(d, c.rate * (2 * c.jitter + 6) / 1000.0) << n;
      steady += d <= 8 * sample;
    }
    if (c.jitter == 0) {
      EXPECT_GE(steady, (g.positions.size() - 1) * 95 / 100);
    }
    // Grid beats near the true onsets; MP3 adds its decoder delay of a few tens of ms.
    size_t near = 0;
    for (double t : truth.beats)
      for (int64_t p : g.positions)
        if (std::fabs(static_cast<double>(p) / c.rate - t) < 0.07) {
          ++near;
          break;
        }
    EXPECT_GE(near, truth.beats.size() * 9 / 10);
    ASSERT_EQ((g.positions.size() - 1) / 8, g.bars.size());
    if (folded == c.bpm) {  // at the file's own tempo the bars fall on the accents
      size_t onAccent = 0, inside = 0;
      for (size_t n : g.bars) {
        // Bars laid back into the intro, or on past the last click, have no click to fall on.
        const double t = static_cast<double>(g.positions[n]) / c.rate;
        if (t < truth.beats.front() - 0.1 || t > truth.beats.back() + 0.1) continue;
        ++inside;
        for (size_t b = 0; b < truth.beats.size(); ++b)
          if (truth.downbeat[b] && std::fabs(static_cast<double>(g.positions[n]) / c.rate - truth.beats[b]) < 0.07) {
            ++onAccent;
            break;
          }
      }
      EXPECT_GT(inside, g.bars.size() / 2);
      EXPECT_EQ(inside, onAccent);
    }
    EXPECT_NEAR(55 * 50, static_cast<double>(ReadAll(peaks).size()), 3);
  }
}

TEST(BpmFiles, UnreadableShortSilentAndOverlongFiles) {
  TempDir dir;
  const std::string garbage = dir.file("garbage.wav");
  {
    std::ofstream f(garbage, std::ios::binary);
    f << "this is not a sound file at all, just words";
  }
  const std::string shortWav = dir.file("short.wav");
  ASSERT_TRUE(WriteWav(shortWav, std::vector<float>(7349, 0.5f), 44100, 1));  // one frame too few
  const std::string silent = dir.file("silent.wav");
  ASSERT_TRUE(WriteWav(silent, std::vector<float>(44100 * 20, 0.0f), 44100, 2));
  // 21 minutes, written cheaply: 8 kHz mono silence.
  const std::string longWav = dir.file("long.wav");
  {
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(longWav.c_str(), SFM_WRITE, &info);
    ASSERT_NE(nullptr, f);
    std::vector<short> zeros(8000 * 60, 0);
    for (int m = 0; m < 21; ++m) sf_writef_short(f, zeros.data(), static_cast<sf_count_t>(zeros.size()));
    sf_close(f);
  }
  struct Case {
    std::string path;
    int32_t status;
    bool gridFileKept;
  };
  const Case cases[] = {
      {dir.file("nothing-here.wav"), CtovraBPMExtract::kStatusOpen, true},
      {garbage, CtovraBPMExtract::kStatusOpen, true},
      {shortWav, CtovraBPMExtract::kStatusTooShort, false},
      {silent, CtovraBPMExtract::kStatusNoTempo, false},
  };
  auto extract = std::make_unique<CtovraBPMExtract>(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string grid = dir.file("grid");
    EXPECT_EQ(0, extract->BpmScanWithSyncFile(nullptr, c.path.c_str(), grid.c_str(), nullptr, 0));
    EXPECT_EQ(c.status, extract->Status());
    EXPECT_EQ(c.gridFileKept, Exists(grid));
    EXPECT_TRUE(ReadAll(grid).empty());
    std::remove(grid.c_str());
  }
  const std::string grid = dir.file("grid");
  EXPECT_EQ(0, extract->BpmScanWithSyncFile(nullptr, longWav.c_str(), grid.c_str(), nullptr, 0));
  EXPECT_GE(extract->Status(), 0);
  EXPECT_TRUE(Exists(grid));
  EXPECT_TRUE(ReadAll(grid).empty());
  EXPECT_EQ(0.0, extract->FoundBpm());
  EXPECT_FALSE(Exists(OrvaneSDK::WorkFilePath("tvrMwnd.tmp")));
  EXPECT_FALSE(Exists(OrvaneSDK::WorkFilePath("tvrEnv.tmp")));
}

// The decoded signal stays in memory: a scan needs no scratch file for it, so a name in the
// temporary folder that cannot be written (here a folder of that name) does not stop one.
TEST(BpmFiles, SignalNeedsNoScratchFile) {
  TempDir dir;
  BeatSpec spec;
  spec.bpm = 124;
  spec.seconds = 60;
  spec.rate = 44100;
  spec.drums = true;
  const std::string wav = dir.file("drums.wav");
  ASSERT_TRUE(WriteWav(wav, MakeBeats(spec), 44100, 2));
  const std::string blocked = OrvaneSDK::WorkFilePath("tvrMwnd.tmp");
  ASSERT_EQ(0, mkdir(blocked.c_str(), 0700));
  auto extract = std::make_unique<CtovraBPMExtract>(0);
  const double bpm = extract->BpmScan(wav.c_str(), 0);
  const std::string grid = dir.file("grid");
  extract->BpmScanWithSyncFile(nullptr, wav.c_str(), grid.c_str(), nullptr, 0);
  const int32_t status = extract->Status();
  rmdir(blocked.c_str());
  EXPECT_NEAR(124.0, bpm, 0.5);
  EXPECT_GE(status, 0);
  EXPECT_NEAR(124.0, extract->FoundBpm(), 0.5);
  EXPECT_GT(ReadGrid(grid).positions.size(), 20u);
}

}  // namespace
