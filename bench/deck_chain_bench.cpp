// Cost of a deck's stage chain below the pitch stage: sample events → transport → play control →
// width filter → output volume with meters, pulled in stereo blocks of 2048 frames at 48 kHz. The
// reference is real time: `rt_fraction` is CPU seconds per second of audio (printed as a time, so
// "1ms" is 0.1 % of one core) and `per_frame` the CPU time per stereo frame. A second case plays
// the transport at 0.5× (stutter chunks), a third with a seek every block (cross-faded jumps).

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "tovrapalette/dsp/filter_dual_shelf.h"
#include "tovrapalette/dsp/play_control.h"
#include "tovrapalette/dsp/sample_events.h"
#include "tovrapalette/dsp/transport_digital.h"
#include "tovrapalette/dsp/volume.h"
#include "tovrapalette/stream/decoder.h"

using namespace OrvaneSDK;

namespace {

constexpr uint32_t kFrames = 2048;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kRate = 48000;

// An endless sine track: the cheapest decoder that still moves through positions.
class SineTrack : public CtovraDecoder {
 public:
  SineTrack() {
    for (int i = 0; i < kTable; ++i) m_table[i] = 0.5 * std::sin(2 * M_PI * i / kTable);
  }
  int64_t GetLength() const override { return int64_t(1) << 40; }
  uint32_t GetSampleRate() const override { return kRate; }
  uint32_t GetChannels() const override { return kChannels; }

 protected:
  void OnReadSamples(double* b, uint32_t frames, int64_t pos, uint32_t ch) override {
    for (uint32_t i = 0; i < frames; ++i) {
      double v = m_table[(pos + i) % kTable];
      for (uint32_t c = 0; c < ch; ++c) b[i * ch + c] = v;
    }
  }

 private:
  static constexpr int kTable = 480;
  double m_table[kTable];
};

struct Chain {
  SineTrack track;
  CtovraSampleEvents events;
  CtovraTransportDigital transport;
  CtovraPlayControl control;
  CtovraFilterDualLowHighShelf width;
  CtovraVolume volume;

  Chain() {
    events.SetSource(&track);
    transport.SetSource(&events);
    control.SetSource(&transport);
    control.SetStream(&transport);
    width.SetSource(&control);
    volume.SetSource(&width);
    volume.Meters(1);
    volume.SetFrameSize(kFrames, kChannels, kRate);
    width.FreqWidth(0.3f);
    volume.Volume(-30);
    track.Start();
    control.Start();
  }
};

void ReportRate(benchmark::State& state) {
  const double frames = static_cast<double>(state.iterations()) * kFrames;
  state.counters["rt_fraction"] =
      benchmark::Counter(frames / kRate, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["per_frame"] =
      benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel("rt_fraction = time spent / duration of the audio made");
}

void Run(benchmark::State& state, int32_t speed, bool seek) {
  Chain chain;
  chain.transport.Speed(speed);
  std::vector<double> out(kFrames * kChannels);
  int64_t target = 0;
  for (auto _ : state) {
    if (seek) chain.control.SetPosition(target += 96000);
    chain.volume.ReadSamples(out.data(), kFrames, kChannels);
    benchmark::DoNotOptimize(out.data());
  }
  ReportRate(state);
}

void BM_DeckChainNormal(benchmark::State& state) { Run(state, 100000000, false); }
void BM_DeckChainHalfSpeed(benchmark::State& state) { Run(state, 50000000, false); }
void BM_DeckChainSeekEveryBlock(benchmark::State& state) { Run(state, 100000000, true); }

BENCHMARK(BM_DeckChainNormal);
BENCHMARK(BM_DeckChainHalfSpeed);
BENCHMARK(BM_DeckChainSeekEveryBlock);

}  // namespace

BENCHMARK_MAIN();
