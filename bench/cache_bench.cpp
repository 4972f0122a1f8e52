// What the track cache's reader thread costs to keep one deck supplied while it plays an MP3 at
// normal and at 8x speed. A simulated DSP thread pulls 512-frame output blocks (512 x speed source
// frames each) on a simulated clock, waiting only when the cache has not decoded the span yet; the
// reader thread's CPU time (process CPU less the simulating thread's) is divided by the deck time
// played, so 0.01 means 1 % of one core. The bare decoder's cost for the same source frames, read
// sequentially on one thread, is measured in the same run as the reference.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tovrapalette/base/thread.h"
#include "tovrapalette/stream/codec_cached_cues.h"
#include "tovrapalette/stream/decoder_master.h"
#include "tovrapalette/stream/decoder_mp3_fixtures.h"
#include "tovrapalette/testing/temp_dir.h"

using namespace OrvaneSDK;

namespace {

constexpr double kTrackSeconds = 240.0;
constexpr uint32_t kRate = 44100;
constexpr uint32_t kOutBlock = 512;
constexpr double kDeckSeconds = 20.0;  // deck time simulated per speed

tarn_testing::TempDir& Dir() {
  static tarn_testing::TempDir dir;
  return dir;
}

const std::string& Mp3Path() {
  static std::string path = [] {
    std::string p = Dir().file("deck.mp3");
    if (!tarn_fixtures::MakeMp3(p, kTrackSeconds, 2, kRate, {"-b", "192"})) p.clear();
    return p;
  }();
  return path;
}

double CpuSeconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::atomic<double> g_clockMs{0};
// Figures by speed, printed together after the run.
std::map<int, double> g_bare, g_cache;
double SimulatedClock() { return g_clockMs.load(std::memory_order_relaxed); }

// Bare decoder: the same source frames read sequentially in the cache's block size.
void BM_BareDecode(benchmark::State& state) {
  const uint32_t speed = static_cast<uint32_t>(state.range(0));
  const std::string& path = Mp3Path();
  if (path.empty()) return state.SkipWithError("lame failed");
  const int64_t frames = static_cast<int64_t>(kDeckSeconds * kRate) * speed;
  std::vector<int16_t> buf(8192 * 2);
  double cpu = 0;
  for (auto _ : state) {
    CtovraDecoderMaster m;
    m.SetFrameSize(kOutBlock, 2, kRate);
    if (!m.Open(path.c_str(), 0)) return state.SkipWithError("open failed");
    while (m.Idle()) {
    }
    const double c0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (int64_t p = 0; p < frames; p += 8192) {
      m.ReadSamples(buf.data(), 8192, 2);
      benchmark::DoNotOptimize(buf.data());
    }
    cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - c0;
    state.SetIterationTime(cpu);
  }
  state.counters["cpu_per_deck_second"] = cpu / kDeckSeconds;
  g_bare[static_cast<int>(speed)] = cpu / kDeckSeconds;
}

void BM_CacheThread(benchmark::State& state) {
  const uint32_t speed = static_cast<uint32_t>(state.range(0));
  const std::string& path = Mp3Path();
  if (path.empty()) return state.SkipWithError("lame failed");
  const uint32_t n = kOutBlock * speed;
  const int64_t blocks = static_cast<int64_t>(kDeckSeconds * kRate / kOutBlock);
  const double blockMs = 1000.0 * kOutBlock / kRate;
  std::vector<int16_t> buf(static_cast<size_t>(n) * 2);
  double cacheCpu = 0;
  int64_t waits = 0;
  for (auto _ : state) {
    CtovraCodecCachedWCues c(220500, 3, 15000);
    c.SetFrameSize(kOutBlock, 2, kRate);
    if (!c.Open(path.c_str(), 0)) return state.SkipWithError("open failed");
    while (c.Idle()) {
    }
    g_clockMs = 1000.0;
    SetReferenceClock(&SimulatedClock);
    c.StartCache();
    c.Start();
    waits = 0;
    const double p0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID), t0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    int64_t pos = 0;
    for (int64_t b = 0; b < blocks; ++b, pos += n) {
      // The deck would play stale frames here; the benchmark waits so that all decoding is counted.
      while (!c.IsSampleInCache(pos, n)) {
        ++waits;
        sched_yield();
      }
      c.ReadSamples(buf.data(), n, 2);
      benchmark::DoNotOptimize(buf.data());
      g_clockMs = g_clockMs + blockMs;
    }
    const double process = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - p0;
    const double own = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
    cacheCpu = process - own;
    c.StopCache();
    SetReferenceClock(nullptr);
    state.SetIterationTime(cacheCpu);
  }
  state.counters["cpu_per_deck_second"] = cacheCpu / kDeckSeconds;
  state.counters["waits"] = static_cast<double>(waits);
  g_cache[static_cast<int>(speed)] = cacheCpu / kDeckSeconds;
}

BENCHMARK(BM_BareDecode)->Arg(1)->Arg(8)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheThread)->Arg(1)->Arg(8)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& [speed, cache] : g_cache) {
    auto bare = g_bare.find(speed);
    std::printf("MP3 deck at %dx: reader thread uses %.5f of real time (%.3f %% of a core); bare decode of the same "
                "frames %.5f; ratio = reader thread / bare decode %.2f\n",
                speed, cache, cache * 100.0, bare != g_bare.end() ? bare->second : 0.0,
                bare != g_bare.end() && bare->second > 0 ? cache / bare->second : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
