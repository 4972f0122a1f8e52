// One deck playing an MP3 at pitch 1.08 into a mixer channel, its output pulled in 2048-frame blocks
// at 48 kHz as fast as the track cache supplies it. The reference is real time: `rt_fraction` is the
// audio thread's CPU seconds per second of audio (printed as a time: "1ms" is 0.1 % of one core).
// Waits for the cache's reader thread are not counted: its own cost is measured in cache_bench.
// A second figure: the wall time from the load command to the first non-silent output frame,
// with the output pulled at the pace of a real device.
// LoadToSoundLoopDeck: the engine's deck (a loop deck on its own command thread) and the mixer,
// pulled by the bench thread every period at 48 kHz, 256 and 2048 frames. The load and play
// commands are posted at phases spread evenly over a period. `engine_share_ms` = mean(load and play
// → the first audible frame's device time) − the lead-in, the mean of the same from a play of the
// same track already loaded and cached, at the same phases: what is left is what the load adds. The
// reference, measured in the same run: the decoder's open and first block.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "recordcase/track.h"
#include "tovrapalette/mixer/mixer_dj.h"
#include "player/player_loop.h"
#include "player/player_simple.h"
#include "tovrapalette/stream/decoder_master.h"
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

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The first frame of a block above the noise floor; -1 when there is none.
int FirstLoud(const std::vector<double>& block) {
  for (size_t i = 0; i < block.size(); ++i)
    if (std::fabs(block[i]) > 1e-4) return static_cast<int>(i / 2);
  return -1;
}

// The engine's deck and mixer, pulled at a device's pace by the bench thread.
struct LoopRig {
  CtovraPlayerLoop deck{SRC_PLAYERA, 3};
  CtovraMixerDJ mixer{SRC_MIXER};
  uint32_t frames;
  std::vector<double> out;

  explicit LoopRig(uint32_t frames) : frames(frames), out(size_t(frames) * 2) {
    mixer.Channel(0).SetSource(deck.Output());
    mixer.Master().SetFrameSize(frames, 2, kRate);
    deck.Start(CtovraThread::PRIORITY_NORMAL);
  }
  ~LoopRig() { deck.Stop(); }
  Clock::duration Period() const { return std::chrono::nanoseconds(1000000000LL * frames / kRate); }
  void Pull() { mixer.Master().ReadSamples(out.data(), frames, 2); }
  void PostLoad() {
    OVTrackImpl* t = nullptr;
    if (OVTrackImpl::Create(Mp3Path().c_str(), &t) != 0) return;
    deck.PostCommand(PLYCMD_LOAD, reinterpret_cast<uintptr_t>(static_cast<OVTrack*>(t)), 0);
  }
  void PostPlay() { deck.PostCommand(CMD_NOTEON, MidiParam(1, NOTE_PLAY), 127); }
  // Stops the deck and pulls until it has faded out and been unloaded, as a card would meanwhile.
  void StopAndUnload() {
    deck.PostCommand(CMD_NOTEON, MidiParam(1, NOTE_STOP), 127);
    deck.PostCommand(CMD_NOTEOFF, MidiParam(1, NOTE_STOP), 0);
    for (int i = 0; i < 2000 && deck.IsPlaying(); ++i) {
      Pull();
      std::this_thread::sleep_for(Period());
    }
    deck.PostCommand(CMD_NOTEON, MidiParam(1, NOTE_UNLOAD), 127);
    for (int i = 0; i < 2000 && deck.Track(); ++i) {
      Pull();
      std::this_thread::sleep_for(Period());
    }
  }
  // Pulls at the device's pace from `first` on until a block holds an audible frame; the frame's
  // device time (its block's scheduled time plus its place in the block). Gives up after 2 s.
  Clock::time_point PullUntilLoud(Clock::time_point first) {
    Clock::time_point due = first;
    for (int k = 0; k < int(2 * kRate / frames); ++k, due += Period()) {
      std::this_thread::sleep_until(due);
      Pull();
      const int at = FirstLoud(out);
      if (at >= 0) return due + std::chrono::nanoseconds(1000000000LL * at / kRate);
    }
    return Clock::time_point{};
  }
};

// Decoder open and first block alone: the floor of any load.
double OpenAndFirstBlockMs() {
  CtovraDecoderMaster m;
  m.SetFrameSize(8192, 2, 44100);
  std::vector<int16_t> block(8192 * 2);
  const auto t0 = Clock::now();
  if (!m.Open(Mp3Path().c_str(), 0)) return 0;
  m.ReadSamples(block.data(), 8192, 2);
  const double ms = Ms(Clock::now() - t0);
  m.Close();
  return ms;
}

void BM_LoadToSoundLoopDeck(benchmark::State& state) {
  if (Mp3Path().empty()) return state.SkipWithError("lame failed");
  const uint32_t frames = static_cast<uint32_t>(state.range(0));
  LoopRig rig(frames);
  const double periodMs = Ms(rig.Period());
  constexpr int kPhases = 8;
  std::vector<double> loads, plays, refs;
  int phase = 0;
  for (auto _ : state) {
    refs.push_back(OpenAndFirstBlockMs());
    // The card asks for its next block `wait` after the commands arrive.
    const auto wait =
        std::chrono::duration_cast<Clock::duration>(rig.Period() * (kPhases - phase - 0.5) / kPhases);
    phase = (phase + 1) % kPhases;
    for (const bool loaded : {false, true}) {
      if (loaded) {
        // The lead-in: the same track, already loaded and cached, from play to its first sound.
        rig.PostLoad();
        for (int w = 0; w < 5000 && !(rig.deck.Track() && rig.deck.Reader().IsSampleInCache(0, 8192)); ++w)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const auto t0 = Clock::now();
      if (!loaded) rig.PostLoad();
      rig.PostPlay();
      const auto loud = rig.PullUntilLoud(t0 + wait);
      if (loud == Clock::time_point{}) return state.SkipWithError("no sound");
      (loaded ? plays : loads).push_back(Ms(loud - t0));
      rig.StopAndUnload();
    }
  }
  auto mean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
  };
  std::sort(refs.begin(), refs.end());
  const double share = mean(loads) - mean(plays), ref = refs[refs.size() / 2];
  state.counters["engine_share_ms"] = share;
  state.counters["load_play_to_sound_ms"] = mean(loads);
  state.counters["lead_in_ms"] = mean(plays);
  state.counters["ref_open_first_block_ms"] = ref;
  state.SetLabel("engine_share_ms = mean(load+play -> first audible frame) - mean(play of the loaded track -> first "
                 "audible frame); ref = decoder open + first block");
  std::printf("load to sound, %u frames (period %.2f ms): engine share %.2f ms = load+play to sound %.2f ms - "
              "lead-in %.2f ms (means of %zu at spread phases) against decoder open + first block %.2f ms "
              "(median)\n",
              frames, periodMs, share, mean(loads), mean(plays), loads.size(), ref);
}

BENCHMARK(BM_DeckMp3Pitch108IntoMixer)->Iterations(2000);
BENCHMARK(BM_LoadToSoundLoopDeck)->Arg(256)->Arg(2048)->Iterations(24)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadToFirstSound)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
