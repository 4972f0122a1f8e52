// The soak: both decks through the mixer to ALSA at 256-frame periods in real time, deck A under a
// stream of loops, jumps, cues, pitch, filter and EQ changes, with background decoding, while the
// record case's analysis scan works through generated tracks added as the decks play and a reader
// pages through a library of 100,000 rows at 30 Hz. 30 seconds and 20 scan tracks by default; ten
// minutes and 200 tracks with --soak-seconds=600 (--scan-tracks= and --library-rows= change the
// loads). Prints late periods, gaps, torn frames and audio-thread calls (target 0 each) and, as its
// benchmark figure, the share of periods that reached the device in time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "player/testing/soak.h"

namespace {

tarn_testing::AlsaHome g_home(tarn_soak::SoakAlsaConfig());
int g_seconds = 30;
tarn_soak::LibraryLoad g_load{-1, 100000};

void BM_Soak(benchmark::State& state) {
  for (auto _ : state) {
    const tarn_soak::Figures f = tarn_soak::Run(g_home, g_seconds, g_load);
    tarn_soak::Print(f, g_seconds);
    const double periods = double(f.capturedFrames) / tarn_soak::kPeriod;
    state.counters["late_periods"] = double(f.latePeriods);
    state.counters["gaps"] = double(f.gaps);
    state.counters["torn_frames"] = double(f.tornFrames);
    state.counters["rt_calls"] = double(f.rtCalls);
    state.counters["scanned"] = double(f.library.scanned);
    state.counters["pages"] = double(f.library.pages);
    // Ratio of periods played in time to periods played.
    state.counters["in_time_ratio"] = periods > 0 ? (periods - double(f.latePeriods)) / periods : 0.0;
    state.SetLabel("in_time_ratio = periods played in time / periods played");
    if (!f.ok) state.SkipWithError("the soak did not run");
  }
}
BENCHMARK(BM_Soak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--soak-seconds=", 15) == 0) g_seconds = std::atoi(argv[i] + 15);
    if (std::strncmp(argv[i], "--scan-tracks=", 14) == 0) g_load.scanTracks = std::atoi(argv[i] + 14);
    if (std::strncmp(argv[i], "--library-rows=", 15) == 0) g_load.libraryRows = std::atoi(argv[i] + 15);
  }
  if (g_load.scanTracks < 0) g_load.scanTracks = g_seconds >= 300 ? 200 : 20;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
