// One deck playing an MP3 at pitch 1.08 into a mixer channel, its output pulled in 2048-frame blocks
// at 48 kHz as fast as the track cache supplies it. The reference is real time: `rt_fraction` is the
// audio thread's CPU seconds per second of audio (printed as a time: "1ms" is 0.1 % of one core).
// Waits for the cache's reader thread are not counted: its own cost is measured in cache_bench.
// A second figure: the wall time from the load command to the first non-silent output frame,
// with the output pulled at the pace of a real device.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "recordcase/track.h"
#include "tovrapalette/mixer/mixer_dj.h"
#include "player/player_simple.h"
#include "tovrapalette/stream/decoder_mp3_fixtures.h"
#include "tovrapalette/testing/temp_dir.h"

using namespace OrvaneSDK;
using Orvane::Recordcase::OVTrack;
using Orvane::Recordcase::OVTrackImpl;

namespace {

constexpr uint32_t kFrames = 2048;
constexpr uint32_t kRate = 48000;

tarn_testing::TempDir& Dir() {
  static tarn_testing::TempDir dir;
  return dir;
}

const std::string& Mp3Path() {
  static std::string path = [] {
    std::string p = Dir().file("deck.mp3");
    if (!tarn_fixtures::MakeMp3(p, 120.0, 2, 44100, {"-b", "192"})) p.clear();
    return p;
  }();
  return path;
}

struct Rig {
  CtovraPlayerSimple deck{SRC_PLAYERA, 3};
  CtovraMixerDJ mixer{SRC_MIXER};
  std::vector<double> out = std::vector<double>(kFrames * 2);

  Rig() {
    mixer.Channel(0).SetSource(deck.Output());
    mixer.Master().SetFrameSize(kFrames, 2, kRate);
  }
  bool Load() {
    OVTrackImpl* t = nullptr;
    if (OVTrackImpl::Create(Mp3Path().c_str(), &t) != 0) return false;
    deck.OnCommand(PLYCMD_LOAD, reinterpret_cast<uintptr_t>(static_cast<OVTrack*>(t)), 0);
    return deck.Track() != nullptr;
  }
  void Play(float pitch) {
    deck.OnCommand(PLYCMD_PITCH, FloatToParam(pitch), 0);
    deck.OnCommand(CMD_NOTEON, MidiParam(1, NOTE_PLAY), 127);
  }
  void Pull() { mixer.Master().ReadSamples(out.data(), kFrames, 2); }
  bool Loud() const {
    for (double v : out)
      if (std::fabs(v) > 1e-4) return true;
    return false;
  }
};

void BM_DeckMp3Pitch108IntoMixer(benchmark::State& state) {
  if (Mp3Path().empty()) return state.SkipWithError("lame failed");
  Rig rig;
  if (!rig.Load()) return state.SkipWithError("load failed");
  rig.Play(1.08f);
  int64_t frames = 0;
  for (auto _ : state) {
    // Keep the cached reader ahead of the play position, outside the timed region.
    state.PauseTiming();
    int64_t source = static_cast<int64_t>(rig.deck.Reader().GetPosition());
    while (!rig.deck.Reader().IsSampleInCache(source, 8192) && source + 8192 < rig.deck.Reader().GetLength())
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (source + 8192 >= rig.deck.Reader().GetLength()) rig.deck.OnCommand(PLYCMD_SEEK, 0, 0);
    state.ResumeTiming();
    rig.Pull();
    frames += kFrames;
  }
  state.counters["rt_fraction"] = benchmark::Counter(static_cast<double>(frames) / kRate,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel("rt_fraction = time spent / duration of the audio made");
}

void BM_LoadToFirstSound(benchmark::State& state) {
  if (Mp3Path().empty()) return state.SkipWithError("lame failed");
  double totalMs = 0;
  for (auto _ : state) {
    Rig rig;
    auto t0 = std::chrono::steady_clock::now();
    if (!rig.Load()) return state.SkipWithError("load failed");
    rig.Play(1.08f);
    auto next = t0;
    for (;;) {
      rig.Pull();
      if (rig.Loud()) break;
      next += std::chrono::microseconds(1000000LL * kFrames / kRate);  // one device period
      std::this_thread::sleep_until(next);
    }
    totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["load_to_sound_ms"] = totalMs / static_cast<double>(state.iterations());
}

BENCHMARK(BM_DeckMp3Pitch108IntoMixer)->Iterations(2000);
BENCHMARK(BM_LoadToFirstSound)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
