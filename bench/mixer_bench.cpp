// Cost of the full DJ mixer as a fraction of real time: four channels with active equalisers,
// cue paths on, master and monitor volumes with saturation and meters, pulled the way the sound
// card pulls it (Main first, then Monitor) in blocks of 2048 and 256 frames at 48 kHz.
//
// BM_MixerMovingOverSettled sets the mixer with every channel's equaliser and volume knobs moving
// (a new value every block, so every block glides) against the same mixer settled, both pulled in
// turn in the same loop: `moving_over_settled` is their ratio. Its reference,
// BM_PlainBiquadGlideOverSettled, is the cheapest glide there is, a bare stereo biquad whose five
// coefficients step linearly frame by frame towards a new design, against the same biquad with
// fixed coefficients: `glide_over_fixed`.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "block_source.h"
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

// A mixer as BM_MixerRealTimeFraction sets it up, with its outputs' blocks.
struct MixerRig {
  explicit MixerRig(uint32_t frames)
      : frames(frames), sources{Sine(220.0), Sine(440.0), Sine(1000.0), Sine(3000.0)}, mainOut(frames * 2),
        monitorOut(frames * 2) {
    for (int i = 0; i < 4; ++i) {
      mixer.Channel(i).SetSource(&sources[i]);
      mixer.PostCommand(CMD_NOTEON, MidiParam(0, i + 1), 0);
    }
    Knobs(0);
    mixer.Master().SetFrameSize(frames, 2, 48000);
    mixer.Monitor().SetFrameSize(frames, 2, 48000);
    for (int i = 0; i < 4; ++i) Pull();
  }
  // Every channel's high, mid and low gain and its volume, one controller step up on odd turns.
  void Knobs(int turn) {
    const uintptr_t d = turn % 2;
    for (int i = 0; i < 4; ++i) {
      mixer.PostCommand(CMD_CONTROLLER, MidiParam(0, 7 + i), 100 + d);
      mixer.PostCommand(CMD_CONTROLLER, MidiParam(0, 11 + i), 20 + d);
      mixer.PostCommand(CMD_CONTROLLER, MidiParam(0, 15 + i), 90 + d);
      mixer.PostCommand(CMD_CONTROLLER, MidiParam(0, 1 + i), 90 + d);
    }
  }
  void Pull() {
    mixer.Master().ReadSamples(mainOut.data(), frames, 2);
    mixer.Monitor().ReadSamples(monitorOut.data(), frames, 2);
    benchmark::DoNotOptimize(mainOut.data());
    benchmark::DoNotOptimize(monitorOut.data());
  }

  uint32_t frames;
  CtovraMixerDJ mixer{SRC_MIXER};
  Sine sources[4];
  std::vector<double> mainOut, monitorOut;
};

// The pairs are timed on the thread's own CPU clock, so that a loaded machine taking the core away
// does not land on one side of a ratio; each timing covers kBatch blocks, so that reading the clock
// weighs little against a 256-frame block.
constexpr int kBatch = 8;

using bench_audio::ThisThreadCpuSeconds;

void ReportPair(benchmark::State& state, uint32_t frames, double fixedSeconds, double movingSeconds,
                const char* ratioName, const char* label) {
  const double audio = double(state.iterations()) * kBatch * frames / 48000.0;
  state.counters["settled_percent_of_core"] = 100.0 * fixedSeconds / audio;
  state.counters["moving_percent_of_core"] = 100.0 * movingSeconds / audio;
  state.counters[ratioName] = movingSeconds / fixedSeconds;
  state.SetLabel(label);
}

void BM_MixerMovingOverSettled(benchmark::State& state) {
  const uint32_t frames = static_cast<uint32_t>(state.range(0));
  MixerRig settled(frames), moving(frames);
  double fixedSeconds = 0.0, movingSeconds = 0.0;
  int turn = 0;
  for (auto _ : state) {
    // Both mixers are handed their knobs every block; only the moving one's values change.
    const double t0 = ThisThreadCpuSeconds();
    for (int b = 0; b < kBatch; ++b) {
      settled.Knobs(0);
      settled.Pull();
    }
    const double t1 = ThisThreadCpuSeconds();
    for (int b = 0; b < kBatch; ++b) {
      moving.Knobs(++turn);
      moving.Pull();
    }
    const double t2 = ThisThreadCpuSeconds();
    fixedSeconds += t1 - t0;
    movingSeconds += t2 - t1;
  }
  ReportPair(state, frames, fixedSeconds, movingSeconds, "moving_over_settled",
             "moving_over_settled = mixer with every EQ and volume knob moving / the same mixer settled");
}
BENCHMARK(BM_MixerMovingOverSettled)->Arg(2048)->Arg(256);

// A bare stereo biquad in direct form II, the same recursion the equalisers run.
struct PlainBiquad {
  double c[5] = {};  // b0, b1, b2, a1, a2
  double w[2][2] = {};
  void Run(double* buf, uint32_t frames, const double* target) {
    double step[5] = {};
    if (target)
      for (int k = 0; k < 5; ++k) step[k] = (target[k] - c[k]) / frames;
    for (uint32_t f = 0; f < frames; ++f) {
      if (target)
        for (int k = 0; k < 5; ++k) c[k] = f + 1 == frames ? target[k] : c[k] + step[k];
      for (int ch = 0; ch < 2; ++ch) {
        double& x = buf[2 * f + ch];
        const double w0 = x - (c[3] * w[ch][0] + c[4] * w[ch][1]);
        x = c[0] * w0 + c[1] * w[ch][0] + c[2] * w[ch][1];
        w[ch][1] = w[ch][0];
        w[ch][0] = w0;
      }
    }
  }
};

void BM_PlainBiquadGlideOverSettled(benchmark::State& state) {
  const uint32_t frames = static_cast<uint32_t>(state.range(0));
  // Two nearby peaking designs at 1 kHz, 48 kHz (+4.9 dB and +5.0 dB, Q 1.4).
  const double designs[2][5] = {
      {1.0107, -1.9329, 0.9240, -1.9329, 0.9347},
      {1.0109, -1.9329, 0.9238, -1.9329, 0.9347},
  };
  PlainBiquad fixed, gliding;
  for (int k = 0; k < 5; ++k) fixed.c[k] = gliding.c[k] = designs[0][k];
  Sine source(440.0);
  std::vector<double> a(frames * 2), b(frames * 2);
  double fixedSeconds = 0.0, movingSeconds = 0.0;
  int turn = 0;
  for (auto _ : state) {
    source.ReadSamples(a.data(), frames, 2);
    b = a;
    const double t0 = ThisThreadCpuSeconds();
    for (int n = 0; n < kBatch; ++n) {
      fixed.Run(a.data(), frames, nullptr);
      benchmark::DoNotOptimize(a.data());
    }
    const double t1 = ThisThreadCpuSeconds();
    for (int n = 0; n < kBatch; ++n) {
      gliding.Run(b.data(), frames, designs[++turn % 2]);
      benchmark::DoNotOptimize(b.data());
    }
    const double t2 = ThisThreadCpuSeconds();
    fixedSeconds += t1 - t0;
    movingSeconds += t2 - t1;
  }
  ReportPair(state, frames, fixedSeconds, movingSeconds, "glide_over_fixed",
             "glide_over_fixed = bare biquad stepping its coefficients every frame / the same with fixed ones");
}
BENCHMARK(BM_PlainBiquadGlideOverSettled)->Arg(2048)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
