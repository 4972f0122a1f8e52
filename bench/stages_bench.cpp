// Cost of the mixer channel's stages (low shelf, mid band, high shelf, two-way splitter, main and cue
// volumes) and of a deck's width filter and output volume, on stereo blocks of 2048 frames at 48 kHz.
// The reference is real time: each benchmark reports `rt_fraction`, the CPU seconds spent per second
// of audio processed (printed as a time: "1.5ms" means 1.5 ms of CPU per second of audio, 0.15 % of
// one core), and `per_frame`, the CPU time per stereo frame.

#include <benchmark/benchmark.h>

#include <vector>

#include "block_source.h"
#include "tovrapalette/dsp/filter_dual_shelf.h"
#include "tovrapalette/dsp/filter_iir.h"
#include "tovrapalette/dsp/splitter.h"
#include "tovrapalette/dsp/volume.h"

using namespace OrvaneSDK;
using bench_audio::BlockSource;

namespace {

constexpr uint32_t kFrames = 2048;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kRate = 48000;

void ReportRate(benchmark::State& state) {
  const double frames = static_cast<double>(state.iterations()) * kFrames;
  state.counters["rt_fraction"] =
      benchmark::Counter(frames / kRate, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["per_frame"] =
      benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel("rt_fraction = time spent / duration of the audio made");
}

// The source alone: what the figures below include besides the stages.
void BM_SourceOnly(benchmark::State& state) {
  BlockSource src;
  std::vector<double> out(kFrames * kChannels);
  for (auto _ : state) {
    src.ReadSamples(out.data(), kFrames, kChannels);
    benchmark::DoNotOptimize(out.data());
  }
  ReportRate(state);
}
BENCHMARK(BM_SourceOnly);

// One mixer channel as the mixer wires it. state.range(0): 1 = a knob moves every block (all three
// equaliser sections and the main volume glide), 0 = settled.
void BM_MixerChannel(benchmark::State& state) {
  const bool turning = state.range(0) != 0;
  BlockSource src;
  CtovraFilterLowShelf low;
  CtovraFilterEqBand mid;
  CtovraFilterHighShelf high;
  CtovraSplitter2 split;
  CtovraVolume main, cue;
  low.SetSource(&src);
  mid.SetSource(&low);
  high.SetSource(&mid);
  split.SetSource(&high);
  main.SetSource(split.Source(0));
  cue.SetSource(split.Source(1));
  split.SetFrameSize(kFrames, kChannels, kRate);
  low.Frequency(300);
  mid.Frequency(1500);
  high.Frequency(5000);
  low.Amplitude(45);
  mid.Amplitude(-30);
  high.Amplitude(15);
  main.Volume(-40);
  cue.Volume(-60);  // cue path open: both volumes work

  std::vector<double> mainOut(kFrames * kChannels), cueOut(kFrames * kChannels);
  int32_t step = 0;
  for (auto _ : state) {
    if (turning) {
      ++step;
      low.Amplitude(45 + step % 2);
      mid.Amplitude(-30 - step % 2);
      high.Amplitude(15 + step % 2);
      main.Volume(-40 - step % 2);
    }
    main.ReadSamples(mainOut.data(), kFrames, kChannels);
    cue.ReadSamples(cueOut.data(), kFrames, kChannels);
    benchmark::DoNotOptimize(mainOut.data());
    benchmark::DoNotOptimize(cueOut.data());
  }
  ReportRate(state);
}
BENCHMARK(BM_MixerChannel)->Arg(0)->Arg(1)->ArgName("turning");

// A deck's width filter (notch, side by side: the dearer mode) and its output volume with meters.
// state.range(0): 1 = the width knob moves every block.
void BM_DeckFilterAndVolume(benchmark::State& state) {
  const bool turning = state.range(0) != 0;
  BlockSource src;
  CtovraFilterDualLowHighShelf filter;
  CtovraVolume volume;
  filter.SetSource(&src);
  volume.SetSource(&filter);
  volume.Meters(1);
  volume.SetFrameSize(kFrames, kChannels, kRate);
  filter.Frequency(1200);
  filter.FreqWidth(0.4f);
  volume.Volume(-20);

  std::vector<double> out(kFrames * kChannels);
  double a, b;
  int step = 0;
  for (auto _ : state) {
    if (turning) filter.FreqWidth(++step % 2 ? 0.41f : 0.4f);
    volume.ReadSamples(out.data(), kFrames, kChannels);
    volume.GetdbValue(a, b, 1);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(a);
  }
  ReportRate(state);
}
BENCHMARK(BM_DeckFilterAndVolume)->Arg(0)->Arg(1)->ArgName("turning");

}  // namespace

BENCHMARK_MAIN();
