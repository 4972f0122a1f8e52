// The beat grid over whole tracks: clean generated drum patterns of a few minutes must be snapped
// to their onsets from start to end, not only where the analysis window first looked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tovrapalette/analysis/testing/beat_signals.h"
#include "tovrapalette/analysis/testing/fake_input.h"
#include "tovrapalette/analysis/testing/result_files.h"
#include "tovrapalette/testing/temp_dir.h"

using namespace tarn_testing;

namespace {

TEST(BpmGrid, SnapsEveryBeatOfLongTracksFromStartToEnd) {
  struct Case {
    double bpm, seconds;
  };
  // The track's own rate only scales the records; the analysis sees the 11025 Hz signal.
  constexpr int kRate = 48000;
  const Case cases[] = {{93.5, 75},  {117.2, 75},  {128, 75},  {93.5, 150}, {117.2, 150},
                        {128, 150}, {93.5, 300}, {117.2, 300}, {128, 300}};
  TempDir dir;
  for (const Case& c : cases) {
    char name[64];
    std::snprintf(name, sizeof name, "%.1f BPM, %.0f s", c.bpm, c.seconds);
    SCOPED_TRACE(name);
    BeatSpec spec;
    spec.bpm = c.bpm;
    spec.seconds = c.seconds;
    spec.drums = true;
    spec.kickEveryBeat = true;
    BeatTruth truth;
    FakeInputExtract x;
    x.SetSignal(MakeBeats(spec, &truth), kRate);
    const std::string grid = dir.file("grid");
    const uint16_t share = x.BpmScanWithSyncFile(nullptr, "drums", grid.c_str(), nullptr, 0);
    ASSERT_GE(x.Status(), 0);
    ASSERT_NEAR(c.bpm, x.FoundBpm(), 0.1);

    auto bytes = ReadAll(grid);
    ASSERT_GT(bytes.size(), 256u);
    const size_t records = (bytes.size() - 256) / 8;
    // Half beats cover the whole track: the last record lies within a beat of its end.
    const double period = 60.0 / c.bpm;
    ASSERT_GT(records, static_cast<size_t>(2 * (c.seconds - 1) / period));
    EXPECT_GE(share, 90) << "snapped beats";
    EXPECT_GE(x.GetNumTriggerSyncPositions(), static_cast<int32_t>(truth.beats.size() * 9 / 10));

    // Every record on the half-beat raster of the pattern (extended before its first and after its
    // last hit), start to end.
    const double first = truth.beats.front();
    double worst = 0;
    size_t worstAt = 0;
    for (size_t n = 0; n < records; ++n) {
      const double t = static_cast<double>(std::llabs(BigEndian(bytes.data() + n * 8))) / kRate;
      const double k = std::round((t - first) / (period / 2));
      const double error = std::fabs(t - (first + k * period / 2));
      if (error > worst) {
        worst = error;
        worstAt = n;
      }
    }
    EXPECT_LE(worst, 0.015) << "record " << worstAt << " of " << records;
    std::printf("[ figures  ] %s: %u %% snapped, worst record %.1f ms off\n", name, share, worst * 1000);
  }
}

}  // namespace
