// Two loop decks playing into the mixer, each with a one-beat loop (a wrap every beat, pre-reads
// included), the width filter sweeping and sync lock on; 48 kHz, blocks of 2048 and 256 frames. The
// sweep changes the width 30 times a second (the pace of the deck's own glides and of a knob), or,
// as the worst case, every block: each change makes the filter redesign its sections frame by
// frame for one block. The reference, measured first in the same run, is two simple decks playing the same track
// into the same mixer. Printed: `cpu_share` (CPU seconds per second of audio, as a time: "1ms" is
// 0.1 % of one core) and, for the loop decks, `vs_simple`, the ratio of their CPU time per frame to
// the simple decks'. The decks' own command threads are not running: what their audio callbacks
// post is run between blocks, outside the measurement.

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cmath>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "player/player_loop.h"
#include "player/player_loop_test_support.h"
#include "tovrapalette/mixer/mixer_dj.h"

using namespace OrvaneSDK;
using namespace player_testing;

namespace {

constexpr uint32_t kRate = 48000;
constexpr int64_t kHb = 12000;  // half a beat at 120 BPM
constexpr int64_t kSeconds = 40;

tarn_testing::TempDir& Dir() {
  static tarn_testing::TempDir dir;
  return dir;
}

const std::string& WavPath() {
  static std::string path = [] {
    std::string p = Dir().file("deck.wav");
    WriteWav(p, kRate, 2, kSeconds * kRate, [](int64_t k, int c) {
      const double t = double(k) / kRate;
      return 0.3 * std::sin(2 * M_PI * (c ? 330.0 : 220.0) * t) * (0.7 + 0.3 * std::sin(2 * M_PI * t / 3.1));
    });
    return p;
  }();
  return path;
}

OVTrack* NewTrack() {
  auto* t = new GridTrack();
  t->SetLocationFromPath(WavPath().c_str());
  const int n = static_cast<int>((kSeconds * kRate - 4800) / kHb);
  t->SetBeatData(GridBlob(RegularGrid(n, 4800, kHb), GridText(n, kRate, static_cast<int>(kHb), "120.0")));
  t->SetBPM(120);
  return t;
}

// CPU nanoseconds per frame of the simple decks, by block size.
std::map<uint32_t, double>& SimpleNsPerFrame() {
  static std::map<uint32_t, double> m;
  return m;
}

template <typename Deck>
struct Rig {
  std::unique_ptr<Deck> decks[2];
  CtovraMixerDJ mixer{SRC_MIXER};
  std::vector<double> out;
  uint32_t frames;

  explicit Rig(uint32_t frames) : out(size_t(frames) * 2), frames(frames) {
    for (int i = 0; i < 2; ++i) {
      decks[i] = std::make_unique<Deck>(SRC_PLAYERA + i, 3);
      mixer.Channel(i).SetSource(decks[i]->Output());
    }
    mixer.Master().SetFrameSize(frames, 2, kRate);
  }
  bool Load() {
    for (auto& d : decks) {
      OVTrack* t = NewTrack();
      d->OnCommand(PLYCMD_LOAD, reinterpret_cast<uintptr_t>(t), 0);
      if (!d->Track()) return false;
      for (int i = 0; i < 5000 && !d->Reader().IsSampleInCache(0, kRate); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Keeps each reader ahead of its deck (and a deck that ran out back at its start). Looping decks
  // play their loop's start from its cue block: nothing to wait for.
  void Feed(bool looping) {
    if (looping) return;
    for (auto& d : decks) {
      const int64_t at = d->Reader().GetPosition();
      if (at + 3 * kRate > d->Reader().GetLength()) d->OnCommand(PLYCMD_SEEK, 1000, 0);
      const int64_t need = d->Reader().GetPosition();
      for (int i = 0; i < 2000 && !d->Reader().IsSampleInCache(need, 8192); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  // CPU time of this thread for one block, so that a busy machine's preemptions do not count.
  double Pull() {
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    mixer.Master().ReadSamples(out.data(), frames, 2);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    return double(b.tv_sec - a.tv_sec) * 1e9 + double(b.tv_nsec - a.tv_nsec);
  }
};

void Report(benchmark::State& state, double ns, int64_t frames) {
  const double perFrame = ns / static_cast<double>(frames);
  state.counters["cpu_share"] = benchmark::Counter(perFrame * kRate / 1e9);
  state.counters["ns_per_frame"] = perFrame;
  state.SetLabel("cpu_share = CPU time / duration of the audio made");
}

void BM_SimpleDecks(benchmark::State& state) {
  const uint32_t frames = static_cast<uint32_t>(state.range(0));
  Rig<CtovraPlayerSimple> rig(frames);
  if (!rig.Load()) return state.SkipWithError("load failed");
  for (auto& d : rig.decks) d->OnCommand(CMD_NOTEON, MidiParam(1, NOTE_PLAY), 127);
  double ns = 0;
  int64_t pulled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rig.Feed(false);
    state.ResumeTiming();
    ns += rig.Pull();
    pulled += frames;
  }
  Report(state, ns, pulled);
  SimpleNsPerFrame()[frames] = ns / static_cast<double>(pulled);
}

void BM_LoopDecks(benchmark::State& state) {
  const uint32_t frames = static_cast<uint32_t>(state.range(0));
  Rig<TestDeck> rig(frames);
  for (auto& d : rig.decks) d->HandleOwnEvents(1);
  if (!rig.Load()) return state.SkipWithError("load failed");
  for (auto& d : rig.decks) {
    d->OnCommand(PLYCMD_SYNCLOCK, 1, 0);  // stopped: locks at once
    d->OnCommand(PLYCMD_SEEK, 2000, 0);
    d->OnCommand(CMD_NOTEON, MidiParam(1, NOTE_PLAY), 127);
  }
  for (int i = 0; i < 8; ++i) rig.Pull();
  for (auto& d : rig.decks) {
    d->OnCommand(PLYCMD_CREATELOOP, 1, 0);
    if (!d->LoopRunning() || !d->SyncLock()) return state.SkipWithError("no loop or no lock");
  }
  double ns = 0;
  int64_t pulled = 0;
  float width = -1.0f, step = 0.02f;
  // The width moves every block, or at the pace of the idle ticks that drive the deck's glides and
  // of a controller knob (30 changes a second).
  const int changeEvery = state.range(1) ? std::max<int>(1, static_cast<int>(kRate / 30 / frames)) : 1;
  int block = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& d : rig.decks) d->RunPosted();
    rig.Feed(true);
    width += step;
    if (width > 1.0f || width < -1.0f) step = -step;
    if (++block >= changeEvery) {
      block = 0;
      for (auto& d : rig.decks) d->OnCommand(PLYCMD_FILTERWIDTH, FloatToParam(width), 0);
    }
    state.ResumeTiming();
    ns += rig.Pull();
    pulled += frames;
  }
  Report(state, ns, pulled);
  const double simple = SimpleNsPerFrame()[frames];
  if (simple > 0) state.counters["vs_simple"] = ns / static_cast<double>(pulled) / simple;
  state.SetLabel("cpu_share = CPU time / duration of the audio made; vs_simple = loop decks' CPU per frame / two "
                 "simple decks' on the same track and mixer");
}

BENCHMARK(BM_SimpleDecks)->Arg(2048)->Iterations(1500);
BENCHMARK(BM_SimpleDecks)->Arg(256)->Iterations(8000);
// Second argument: 0 = the width changes every block, 1 = 30 times a second.
BENCHMARK(BM_LoopDecks)->Args({2048, 1})->Iterations(1500);
BENCHMARK(BM_LoopDecks)->Args({256, 1})->Iterations(8000);
BENCHMARK(BM_LoopDecks)->Args({2048, 0})->Iterations(1500);
BENCHMARK(BM_LoopDecks)->Args({256, 0})->Iterations(8000);

}  // namespace

BENCHMARK_MAIN();
