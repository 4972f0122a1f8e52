// Pace of the silent device against real time: frames it pulls per second of wall time, as a
// fraction of its sample rate, beside the same figure for a bare thread that sleeps to absolute
// deadlines of one frame period in the same run. Both should be 1.00; the tests count the device's
// frames against its own clock instead, so a loaded machine cannot fail them.

#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tovrapalette/device/audio_device_null.h"

namespace {

using namespace OrvaneSDK;
using Clock = std::chrono::steady_clock;

// Frames pulled, and when the first and the latest block came: the pace runs from the first block
// to the latest, so a block cut off by the end of the measurement does not count as a slow one.
struct Counted : CtovraPCMStream {
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override {
    for (uint32_t i = 0; i < frames * channels; ++i) buffer[i] = 0.0;
    const int64_t now = Clock::now().time_since_epoch().count();
    if (total.load(std::memory_order_relaxed) == 0) first.store(now, std::memory_order_relaxed);
    last.store(now, std::memory_order_relaxed);
    total.fetch_add(frames, std::memory_order_relaxed);
  }
  std::atomic<uint64_t> total{0};
  std::atomic<int64_t> first{0}, last{0};
};

constexpr int kMs = 1500;

// Frames per wall second, as a fraction of the rate.
double DevicePace(uint32_t frames, uint32_t rate) {
  CtovraAudioDeviceNull dev(nullptr);
  Counted out;
  dev.OpenOutput(1, 2, &out);
  dev.Start(frames, rate);
  std::this_thread::sleep_for(std::chrono::milliseconds(kMs));
  dev.Stop();
  const double s = double(out.last.load() - out.first.load()) * Clock::period::num / Clock::period::den;
  // The frames after the first block's arrival.
  return s > 0 ? double(out.total.load() - frames) / s / rate : 0.0;
}

double SleepLoopPace(uint32_t frames, uint32_t rate) {
  const uint64_t ns = (uint64_t(frames) * 1000000000ull + rate - 1) / rate;
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  uint64_t t = uint64_t(next.tv_sec) * 1000000000ull + uint64_t(next.tv_nsec);
  const uint64_t end = t + uint64_t(kMs) * 1000000ull;
  Clock::time_point firstTick{}, lastTick{};
  uint64_t total = 0;
  while (t + ns <= end) {
    t += ns;
    next.tv_sec = static_cast<time_t>(t / 1000000000ull);
    next.tv_nsec = static_cast<long>(t % 1000000000ull);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    lastTick = Clock::now();
    if (total == 0) firstTick = lastTick;
    total += frames;
  }
  const double s = std::chrono::duration<double>(lastTick - firstTick).count();
  return s > 0 ? double(total - frames) / s / rate : 0.0;
}

void BM_NullDevicePace(benchmark::State& state) {
  const uint32_t frames = static_cast<uint32_t>(state.range(0)), rate = static_cast<uint32_t>(state.range(1));
  double device = 0, reference = 0;
  for (auto _ : state) {
    device = DevicePace(frames, rate);
    reference = SleepLoopPace(frames, rate);
  }
  state.counters["device_pace"] = device;
  state.counters["sleep_loop_pace"] = reference;
  state.counters["device_vs_sleep_loop"] = reference > 0 ? device / reference : 0.0;
  state.SetLabel("device_vs_sleep_loop = device's pace / a sleep loop's pace over the same frames");
}
BENCHMARK(BM_NullDevicePace)
    ->Args({2048, 48000})
    ->Args({64, 96000})
    ->Args({441, 44100})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
