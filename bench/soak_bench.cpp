// The soak: both decks through the mixer to ALSA at 256-frame periods in real time, deck A under a
// stream of loops, jumps, cues, pitch, filter and EQ changes, with background decoding: 30 seconds
// by default, ten minutes with --soak-seconds=600. Prints late periods, gaps and torn frames
// (target 0 each) and, as its benchmark figure, the share of periods that reached the device in time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "player/testing/soak.h"

namespace {

tarn_testing::AlsaHome g_home(tarn_soak::SoakAlsaConfig());
int g_seconds = 30;

void BM_Soak(benchmark::State& state) {
  for (auto _ : state) {
    const tarn_soak::Figures f = tarn_soak::Run(g_home, g_seconds);
    tarn_soak::Print(f, g_seconds);
    const double periods = double(f.capturedFrames) / tarn_soak::kPeriod;
    state.counters["late_periods"] = double(f.latePeriods);
    state.counters["gaps"] = double(f.gaps);
    state.counters["torn_frames"] = double(f.tornFrames);
    // Ratio of periods played in time to periods played.
    state.counters["in_time_ratio"] = periods > 0 ? (periods - double(f.latePeriods)) / periods : 0.0;
    if (!f.ok) state.SkipWithError("the soak did not run");
  }
}
BENCHMARK(BM_Soak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--soak-seconds=", 15) == 0) g_seconds = std::atoi(argv[i] + 15);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
