// Cost of the full DJ mixer as a fraction of real time: four channels with active equalisers,
// cue paths on, master and monitor volumes with saturation and meters, pulled the way the sound
// card pulls it (Main first, then Monitor) in blocks of 2048 and 256 frames at 48 kHz.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "tovrapalette/mixer/mixer_dj.h"

namespace {

using namespace OrvaneSDK;

// A deck stand-in that costs next to nothing: one second of a sine, computed once and replayed.
struct Sine : CtovraPCMStream {
  explicit Sine(double f) : table(48000) {
    for (size_t i = 0; i < table.size(); ++i) table[i] = 0.4 * std::sin(2.0 * M_PI * f * double(i) / 48000.0);
  }
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override {
    for (uint32_t i = 0; i < frames; ++i) {
      double s = table[pos];
      if (++pos == table.size()) pos = 0;
      for (uint32_t c = 0; c < channels; ++c) buffer[i * channels + c] = s;
    }
  }
  std::vector<double> table;
  size_t pos = 0;
};

void BM_MixerRealTimeFraction(benchmark::State& state) {
  const uint32_t frames = static_cast<uint32_t>(state.range(0));
  CtovraMixerDJ mixer(SRC_MIXER);
  Sine sources[4] = {Sine(220.0), Sine(440.0), Sine(1000.0), Sine(3000.0)};
  for (int i = 0; i < 4; ++i) {
    mixer.Channel(i).SetSource(&sources[i]);
    mixer.PostCommand(CMD_NOTEON, MidiParam(0, i + 1), 0);                       // cue on
    mixer.PostCommand(CMD_CONTROLLER, MidiParam(0, 7 + i), 100);                 // high +6.8 dB
    mixer.PostCommand(CMD_CONTROLLER, MidiParam(0, 11 + i), 20);                 // mid −8.3 dB
    mixer.PostCommand(CMD_CONTROLLER, MidiParam(0, 15 + i), 90);                 // low +4.9 dB
    mixer.PostCommand(CMD_CONTROLLER, MidiParam(0, 1 + i), 90);                  // channel volume
  }
  mixer.Master().SetFrameSize(frames, 2, 48000);
  mixer.Monitor().SetFrameSize(frames, 2, 48000);
  std::vector<double> mainOut(frames * 2), monitorOut(frames * 2);
  // Settle the glides once so that the loop measures the steady state with the filters active.
  for (int i = 0; i < 4; ++i) {
    mixer.Master().ReadSamples(mainOut.data(), frames, 2);
    mixer.Monitor().ReadSamples(monitorOut.data(), frames, 2);
  }
  double seconds = 0.0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    mixer.Master().ReadSamples(mainOut.data(), frames, 2);
    mixer.Monitor().ReadSamples(monitorOut.data(), frames, 2);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(mainOut.data());
    benchmark::DoNotOptimize(monitorOut.data());
  }
  double audio = double(state.iterations()) * frames / 48000.0;
  // The reference is the audio's own duration: 0.01 means 1 % of one core.
  state.counters["realtime_fraction"] = seconds / audio;
  state.counters["percent_of_core"] = 100.0 * seconds / audio;
  state.SetLabel("realtime_fraction = mixing time / duration of the audio mixed");
}
BENCHMARK(BM_MixerRealTimeFraction)->Arg(2048)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
