// Memory over a long set: deck A of the whole engine (on the silent device, the desktop's 30 Hz
// idle tick running) loads and plays tracks from the library one after another, each past the
// played rule (so its play count is stored), 500 by default (--tracks=N). After each hundred loads
// the bench lets the engine settle and reads what the process holds:
//  - held_mb_<n>: heap bytes in use (malloc's own count, so glibc's free lists and arena slack do
//    not hide or fake a leak) after n loads, held_mb_0 before the first, rss_mb_<n> the resident
//    set;
//  - held_over_first: held bytes after the last hundred over those after the first, the reference
//    taken in the same run (1.0 is flat), and grown_mb the difference (the target: under 1 MB);
//  - rss_given_back_by_trim_mb: what malloc_trim gives back at the end, the share of the resident
//    set that is freed memory glibc kept;
//  - plays_stored: the loads that played past the played rule before the track's end (a busy
//    machine can delay a deck's ticks past the end of these short tracks).
// The library's log of saved rows keeps its last 4096 commits, a few hundred bytes each: held
// bytes rise by that much per stored play until the log is full, about 1 MB.
// The library holds a few dozen short generated tracks, WAV and MP3, with names in several
// scripts; the loads go round them.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "player/player_codes.h"
#include "recordcase/reader.h"
#include "recordcase/recordcase.h"
#include "recordcase/testing/recordcase_events.h"
#include "tovrapalette/analysis/testing/beat_signals.h"
#include "tovrapalette/testing/temp_dir.h"

namespace {

using namespace OrvaneSDK;
using namespace Orvane::Recordcase;

int g_tracks = 500;
int g_every = 100;  // --every=N: the reading's interval, for short runs under a heap profiler
constexpr int kLibraryTracks = 24;
// Short tracks, so that each plays past the played rule (nine tenths of its length) in about a
// second of the bench's time.
constexpr double kTrackSeconds = 1.0;

struct Waiter : ItovraEventHandler {
  std::atomic<int> added{0}, scanned{0}, loaded{0}, played{0};
  void OnEvent(uint32_t source, uint32_t code, uintptr_t, uintptr_t) override {
    if (source == SRC_RECORDCASE && code == RCEVT_ADDFINISHED) added.fetch_add(1);
    if (source == SRC_RECORDCASE && code == RCEVT_SCANFINISHED) scanned.fetch_add(1);
    if (source != SRC_PLAYERA) return;
    if (code == PLYEVT_LOADED) loaded.fetch_add(1, std::memory_order_release);
    if (code == PLYEVT_PLAYED) played.fetch_add(1, std::memory_order_release);
  }
};

// Bytes in use in every arena plus the blocks malloc mapped on their own.
double HeldMb() {
  const struct mallinfo2 m = mallinfo2();
  return double(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

double RssMb() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return n == 2 ? double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : 0.0;
}

template <typename Pred>
bool WaitFor(Pred done, int ms) {
  for (int i = 0; i < ms; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

struct Setup {
  tarn_testing::TempDir dir;
  CtovraEngineTARN* engine = nullptr;
  Waiter waiter;
  std::atomic<bool> ticking{true};
  std::thread ticker;

  Setup() {
    setenv("HOME", dir.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    // No device of the controller's name: the engine runs on the silent device.
    setenv("ALSA_CONFIG_PATH", dir.file("none.conf").c_str(), 1);
    static const char* const kNames[] = {"Ψυχή", "夜の街", "Привет", "שלום", "مرحبا", "नमस्ते", "Straße", "Track"};
    std::vector<std::string> files;
    for (int i = 0; i < kLibraryTracks; ++i) {
      tarn_testing::BeatSpec spec;
      spec.bpm = 90.0 + 3.0 * i;
      spec.seconds = kTrackSeconds;
      spec.rate = 44100;
      spec.drums = true;
      spec.leadSeconds = 0.05;
      spec.seed = unsigned(i + 1);
      const std::string base = dir.file(std::string(kNames[i % 8]) + " " + std::to_string(i));
      const std::string wav = base + ".wav";
      tarn_testing::WriteWav(wav, tarn_testing::MakeBeats(spec), 44100, 2);
      if (i % 2) {
        tarn_testing::EncodeMp3(wav, base + ".mp3");
        std::remove(wav.c_str());
        files.push_back(base + ".mp3");
      } else {
        files.push_back(wav);
      }
    }
    engine = CtovraEngineTARN::Create();
    engine->Recordcase()->RegisterHandler(&waiter);
    engine->PlayerA()->RegisterHandler(&waiter);
    engine->Initialize(nullptr, dir.file("library.ovl").c_str());
    engine->Recordcase()->PostCommand(RCCMD_ADDFILES, reinterpret_cast<uintptr_t>(tarn_testing::PathArray(files)), 0);
    WaitFor([&] { return waiter.added.load() > 0 && waiter.scanned.load() > 0; }, 120000);
    engine->Reader()->PostCommand(RDRCMD_ENUMERATE, 0, 0);
    // The desktop's idle tick.
    ticker = std::thread([this] {
      while (ticking.load()) {
        engine->PostCommand(CMD_IDLE, 0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
      }
    });
  }
  ~Setup() {
    ticking.store(false);
    ticker.join();
    engine->Uninitialize();
    engine->Recordcase()->UnregisterHandler(&waiter);
    engine->PlayerA()->UnregisterHandler(&waiter);
    CtovraEngineTARN::Release(engine);
  }

  void Press(uint16_t note) {
    engine->PostCommand(CMD_NOTEON, MidiParam(1, note), 127);
    engine->PostCommand(CMD_NOTEOFF, MidiParam(1, note), 0);
  }
  // Loads the row on deck A and plays it past the played rule, or to its end when a busy machine
  // delayed the deck's ticks past the rule; false when the deck did not load it.
  bool LoadAndPlay(int row) {
    const int loads = waiter.loaded.load(std::memory_order_acquire);
    const int plays = waiter.played.load(std::memory_order_acquire);
    engine->Reader()->PostCommand(RDRCMD_SETCURRENTTRACK, IntToParam(row), 0);
    engine->PostCommand(CMD_NOTEON, MidiParam(1, NOTE_LOADSELECTED), 127);
    engine->PostCommand(CMD_NOTEOFF, MidiParam(1, NOTE_LOADSELECTED), 0);
    if (!WaitFor([&] { return waiter.loaded.load(std::memory_order_acquire) != loads; }, 20000)) return false;
    Press(NOTE_PLAY);
    WaitFor([&] { return waiter.played.load(std::memory_order_acquire) != plays; }, int(kTrackSeconds * 3000));
    // Stopped before the next load, as play pressed on a deck that is still playing pauses it.
    Press(NOTE_STOP);
    return true;
  }
  // The deck stopped and every queue drained for a while: what is held then is what stays.
  void Settle() {
    Press(NOTE_STOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
};

void BM_DeckLoadsHeldBytes(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    std::vector<double> held, rss;
    int failed = 0;
    s.Settle();
    const double heldBefore = HeldMb();
    for (int i = 1; i <= g_tracks; ++i) {
      if (!s.LoadAndPlay(i % kLibraryTracks)) ++failed;
      if (i % g_every == 0) {
        s.Settle();
        held.push_back(HeldMb());
        rss.push_back(RssMb());
        std::printf("after %d loads: held %.3f MB, resident %.1f MB, plays stored %d\n", i, held.back(), rss.back(),
                    s.waiter.played.load());
        std::fflush(stdout);
      }
    }
    for (size_t k = 0; k < held.size(); ++k) {
      state.counters["held_mb_" + std::to_string((k + 1) * g_every)] = held[k];
      state.counters["rss_mb_" + std::to_string((k + 1) * g_every)] = rss[k];
    }
    state.counters["held_mb_0"] = heldBefore;
    // What glibc keeps of freed memory in its arenas: the resident set before and after it gives
    // back what it can (a figure only; the program never trims).
    const double rssKept = RssMb();
    malloc_trim(0);
    state.counters["rss_given_back_by_trim_mb"] = rssKept - RssMb();
    state.counters["failed_loads"] = failed;
    state.counters["plays_stored"] = s.waiter.played.load();
    if (held.size() >= 2) {
      state.counters["held_over_first"] = held.back() / held.front();
      state.counters["grown_mb"] = held.back() - held.front();
    }
    state.SetLabel("held = heap bytes in use after each hundred loads; held_over_first = last hundred / first");
    if (failed) state.SkipWithError("some loads did not reach the deck");
  }
}
BENCHMARK(BM_DeckLoadsHeldBytes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--tracks=", 9) == 0) g_tracks = std::atoi(argv[i] + 9);
    if (std::strncmp(argv[i], "--every=", 8) == 0) g_every = std::max(1, std::atoi(argv[i] + 8));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
