#pragma once
// The soak run: two loop decks through the DJ mixer to a real ALSA device at 256-frame periods,
// paced in real time by ALSA's null PCM, with every frame it played captured to a file. Deck A
// plays a generated MP3 while it is put through loops, jumps, cues, pitch, filter and EQ changes;
// deck B plays another generated MP3, a steady sine, straight through to the Monitor output alone,
// where every missing period shows as a run of silence and every torn frame as a step in the sine.
// A background thread decodes tracks over and over. Given a library load, a record case's analysis
// scan works through generated tracks added while the decks play, and a reader pages through a
// library of many rows at the desktop's 30 Hz (soak_loads.h). The audio-thread checker watches every
// frame the device thread computes: a program that links rt_checker gets its counts.
//
// The program that runs it defines the ALSA configuration (SoakAlsaConfig()) as a global
// tarn_testing::AlsaHome, so that it is in place before ALSA reads it.

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "player/player_loop.h"
#include "player/player_loop_test_support.h"
#include "player/testing/soak_loads.h"
#include "tovrapalette/device/soundcard.h"
#include "tovrapalette/mixer/mixer_dj.h"
#include "tovrapalette/stream/decoder_master.h"
#include "tovrapalette/stream/decoder_mp3_fixtures.h"
#include "tovrapalette/testing/alsa_home.h"
#include "tovrapalette/testing/rt_checker.h"
#include "tovrapalette/testing/mixer_output.h"

namespace tarn_soak {

using namespace OrvaneSDK;
using namespace player_testing;

constexpr int kPcmChannels = 4;  // Main on 1-2, Monitor on 3-4
constexpr uint32_t kDeviceRate = 48000;
constexpr uint32_t kPeriod = 256;
constexpr double kSineHz = 441.0;
constexpr double kSineLevel = 0.3;

inline std::string SoakAlsaConfig() { return tarn_testing::FilePcm("tarnsoak", "soak.raw", kPcmChannels); }

struct Figures {
  uint64_t capturedFrames = 0;
  uint64_t latePeriods = 0;  // periods the device played as silence: the frame was not ready
  uint64_t gaps = 0;         // runs of silence in deck B's steady sine
  uint64_t tornFrames = 0;   // steps in the sine away from any gap
  uint64_t commands = 0;     // commands sent to deck A
  uint64_t decodes = 0;      // tracks the background work decoded
  uint64_t rtFrames = 0;     // frames the audio-thread checker watched (0 where it is not linked)
  uint64_t rtCalls = 0;      // allocations, locks, waits, sleeps and file I/O it counted in them
  std::string rtReport;      // their kinds and first stacks
  uint64_t slowFrames = 0;   // frames whose computation took longer than a period
  uint64_t heldWakes = 0;    // frames begun more than two periods after the one before
  uint64_t longestFrameUs = 0;
  LibraryFigures library;
  bool ok = false;           // the run was set up and played
};

inline bool SineMp3(const std::string& path, int seconds, double hz) {
  const std::string wav = path + ".wav";
  WriteWav(wav, 44100, 2, int64_t(seconds) * 44100,
           [hz](int64_t k, int) { return kSineLevel * std::sin(2 * M_PI * hz * double(k) / 44100.0); });
  const bool ok = tarn_fixtures::RunCommand({"lame", "--quiet", "--nohist", "-b", "192", wav, path});
  std::remove(wav.c_str());
  return ok;
}

inline GridTrack* SoakTrack(const std::string& path, int seconds) {
  auto* track = new GridTrack();
  track->SetLocationFromPath(path.c_str());
  constexpr int kHb = 11025;
  const int n = (seconds * 44100 - 4410) / kHb;
  track->SetBeatData(GridBlob(RegularGrid(n, 4410, kHb), GridText(n, 44100, kHb, "120.0")));
  track->SetBPM(120);
  for (int64_t c : {int64_t(44100), int64_t(5 * 44100), int64_t(12 * 44100)}) track->AddCue(c);
  return track;
}

// Counts gaps and torn frames in the Monitor channels of the capture, from the first sound of deck
// B to its last.
inline void Analyse(const std::string& raw, Figures& f) {
  FILE* in = std::fopen(raw.c_str(), "rb");
  if (!in) return;
  std::vector<float> block(size_t(48000) * kPcmChannels);
  bool started = false;
  uint64_t silentRun = 0, sinceGap = ~0ull, frame = 0;
  float prev = 0;
  std::vector<uint64_t> pendingSteps;  // steps not yet known to be far from a gap
  const float kSilent = 1e-5f;
  const float kStep = float(4 * 2 * M_PI * kSineHz / kDeviceRate * kSineLevel);  // 4× the steepest slope
  size_t n;
  while ((n = std::fread(block.data(), sizeof(float) * kPcmChannels, 48000, in)) > 0) {
    for (size_t k = 0; k < n; ++k, ++frame) {
      const float x = block[k * kPcmChannels + 2];
      if (!started) {
        if (std::fabs(x) < kSilent) continue;
        started = true;
        prev = x;
        continue;
      }
      if (std::fabs(x) < kSilent) {
        if (++silentRun == 16) pendingSteps.clear();  // a step into a gap belongs to the gap
      } else {
        if (silentRun >= 16) {
          ++f.gaps;
          sinceGap = 0;  // and so does the step out of it
        }
        silentRun = 0;
      }
      if (std::fabs(x - prev) > kStep && sinceGap > 512) pendingSteps.push_back(frame);
      if (sinceGap != ~0ull) ++sinceGap;
      // A step with no gap within 512 frames after it is a torn frame.
      while (!pendingSteps.empty() && frame - pendingSteps.front() > 512) {
        ++f.tornFrames;
        pendingSteps.erase(pendingSteps.begin());
      }
      prev = x;
    }
  }
  // The trailing silence after deck B stopped is its end, not a gap; steps then pending are its fade.
  f.capturedFrames = frame;
  std::fclose(in);
}

// Where a late period comes from: the frame's own work taking longer than a period, or the audio
// thread starting it late (held off the processor, or woken late). Measured on the audio thread
// around each frame, beside the checker's own mark.
struct FrameTimes {
  static inline std::atomic<uint64_t> slow{0}, held{0}, longestNs{0};
  static inline uint64_t start = 0, lastStart = 0;  // audio thread only
  static uint64_t Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
  }
  static void Mark(int entering) {
    rt_mark(entering);
    constexpr uint64_t kPeriodNs = uint64_t(kPeriod) * 1000000000ull / kDeviceRate;
    const uint64_t now = Now();
    if (entering) {
      if (lastStart && now - lastStart > 2 * kPeriodNs) held.fetch_add(1, std::memory_order_relaxed);
      start = lastStart = now;
      return;
    }
    const uint64_t d = now - start;
    if (d > kPeriodNs) slow.fetch_add(1, std::memory_order_relaxed);
    if (d > longestNs.load(std::memory_order_relaxed)) longestNs.store(d, std::memory_order_relaxed);
  }
};

inline Figures Fail(Figures f, const char* why) {
  std::fprintf(stderr, "soak: %s\n", why);
  return f;
}

// Runs the soak for seconds; figures are filled in as far as the run got.
inline Figures Run(const tarn_testing::AlsaHome& home, int seconds, const LibraryLoad& libraryLoad = {}) {
  Figures f;
  tarn_testing::TempDir dir;
  LibraryRun library;
  if ((libraryLoad.scanTracks > 0 || libraryLoad.libraryRows > 0) && !library.Prepare(dir.path(), libraryLoad))
    return Fail(f, "the library load could not be prepared");
  const int trackSeconds = seconds + 15;
  const std::string a = dir.file("a.mp3"), b = dir.file("b.mp3");
  if (!SineMp3(a, 30, 300.0) || !SineMp3(b, trackSeconds, kSineHz)) return Fail(f, "lame could not make the tracks");
  GridTrack* trackA = SoakTrack(a, 30);
  GridTrack* trackB = SoakTrack(b, trackSeconds);

  tarn_testing::CountErrors err;
  CtovraSampleClockMux4 mux;
  CtovraSoundcard card(&mux, &err);
  if (card.Initialize("[dev]:64;[id]:tarnsoak;", nullptr) != 1) return Fail(f, "the ALSA device did not open");
  CtovraMixerDJ mixer(SRC_MIXER);
  CtovraPlayerLoop deckA(SRC_PLAYERA, 3), deckB(SRC_PLAYERB, 3);
  EventLog eventsA, eventsB;
  deckA.RegisterHandler(&eventsA);
  deckB.RegisterHandler(&eventsB);
  mixer.Channel(0).SetSource(deckA.Output());
  mixer.Channel(1).SetSource(deckB.Output());
  mixer.Master().Sathuration(0);
  mixer.OnCommand(CMD_NOTEOFF, 1, 0);  // deck A stays off the Monitor
  mixer.OnCommand(CMD_NOTEON, 2, 127); // deck B on the Monitor
  mixer.OnCommand(CMD_NOTEON, 6, 127); // and off the Main
  if (card.OpenOutput(1, 2, &mixer.Master()) != 1 || card.OpenOutput(3, 2, &mixer.Monitor()) != 1)
    return Fail(f, "the outputs did not open");
  if (!deckA.Start(CtovraThread::PRIORITY_NORMAL) || !deckB.Start(CtovraThread::PRIORITY_NORMAL))
    return Fail(f, "the decks did not start");
  if (card.Start(kPeriod, kDeviceRate, &mux) != 1) return Fail(f, "the device did not start");

  auto load = [](CtovraPlayerLoop& d, GridTrack* t) {
    t->Retain();
    d.PostCommand(PLYCMD_LOAD, reinterpret_cast<uintptr_t>(static_cast<OVTrack*>(t)), 0);
  };
  load(deckA, trackA);
  load(deckB, trackB);
  const bool loaded = eventsA.WaitFor(PLYEVT_LOADED) && eventsB.WaitFor(PLYEVT_LOADED);
  // Both decks are fully cached before the clock starts: the soak measures the audio thread, not
  // the first read of a file.
  for (int i = 0; loaded && i < 5000 && !(deckA.Reader().IsSampleInCache(0, 44100) && deckB.Reader().IsSampleInCache(0, 44100)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  deckB.PostCommand(CMD_NOTEON, MidiParam(1, NOTE_PLAY), 127);
  deckA.PostCommand(CMD_NOTEON, MidiParam(1, NOTE_PLAY), 127);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  card.ClearOverloaded();
  tarn_testing::RtChecker checker;
  OrvaneSDK::g_pfnAudioThreadMark.store(&FrameTimes::Mark);
  library.Start();

  std::atomic<bool> working{true};
  std::thread analysis([&] {
    std::vector<double> buf(4096 * 2);
    while (working.load()) {
      CtovraDecoderMaster m;
      m.SetFrameSize(4096, 2, 44100);
      if (!m.Open(a.c_str(), 0)) break;
      while (m.Idle() && working.load()) {
      }
      for (int64_t p = 0; p < m.GetLength() && working.load(); p += 4096) m.ReadSamples(buf.data(), 4096, 2);
      m.Close();
      ++f.decodes;
    }
  });

  std::mt19937 rng(600);
  const uint16_t notes[] = {NOTE_LOOPIN, NOTE_LOOPOUT, NOTE_RELOOP, NOTE_LOOPDOUBLE, NOTE_LOOPHALF, NOTE_PLAYCUE,
                            NOTE_NEXTCUE, NOTE_PREVCUE, NOTE_FILTERDOWN, NOTE_FILTERUP, NOTE_BENDUP, NOTE_BENDDOWN};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    switch (rng() % 6) {
      case 0: deckA.PostCommand(CMD_NOTEON, MidiParam(1, notes[rng() % (sizeof notes / sizeof notes[0])]), 127); break;
      case 1: deckA.PostCommand(PLYCMD_CREATELOOP, 1 + rng() % 8, 0); break;
      case 2: deckA.PostCommand(PLYCMD_JUMPBEATS, IntToParam(int(rng() % 9) - 4), 0); break;
      case 3: deckA.PostCommand(PLYCMD_PITCH, IntToParam(int(rng() % 1600) - 800), 0); break;
      case 4:
        deckA.PostCommand(PLYCMD_FILTERFREQ, 50 + rng() % 15000, 0);
        mixer.OnCommand(CMD_CONTROLLER, 7 + 4 * (rng() % 3), rng() % 128);  // deck A's EQ bands
        break;
      default: deckA.PostCommand(PLYCMD_SEEK, rng() % 25000, 0); break;
    }
    ++f.commands;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  f.latePeriods = uint64_t(card.Overloaded());
  OrvaneSDK::g_pfnAudioThreadMark.store(&rt_mark);
  f.slowFrames = FrameTimes::slow.load();
  f.heldWakes = FrameTimes::held.load();
  f.longestFrameUs = FrameTimes::longestNs.load() / 1000;
  f.rtFrames = checker.Frames();
  f.rtCalls = checker.Total();
  if (f.rtCalls) f.rtReport = checker.Report();
  working = false;
  analysis.join();
  library.Stop(f.library);
  card.Stop();
  card.Uninitialize();
  deckA.Stop();
  deckB.Stop();
  trackA->Release();
  trackB->Release();
  Analyse(home.dir.file("soak.raw"), f);
  f.ok = loaded && err.errors.load() == 0 && f.capturedFrames > 0 && f.library.ok;
  if (!f.ok)
    std::fprintf(stderr, "soak: loaded %d, %d device errors, %llu frames captured\n", int(loaded), err.errors.load(),
                 (unsigned long long)f.capturedFrames);
  return f;
}

inline void Print(const Figures& f, int seconds) {
  std::printf("soak %d s: %llu frames captured, %llu late periods, %llu gaps, %llu torn frames, %llu commands, %llu background decodes%s\n",
              seconds, (unsigned long long)f.capturedFrames, (unsigned long long)f.latePeriods, (unsigned long long)f.gaps,
              (unsigned long long)f.tornFrames, (unsigned long long)f.commands, (unsigned long long)f.decodes,
              f.ok ? "" : " (the run did not complete)");
  std::printf("  audio thread: %llu frames watched, %llu allocations, locks, waits, sleeps or file I/O; %llu frames "
              "longer than a period (longest %llu us), %llu begun over two periods after the last\n",
              (unsigned long long)f.rtFrames, (unsigned long long)f.rtCalls, (unsigned long long)f.slowFrames,
              (unsigned long long)f.longestFrameUs, (unsigned long long)f.heldWakes);
  if (!f.rtReport.empty()) std::printf("%s", f.rtReport.c_str());
  const LibraryFigures& l = f.library;
  if (l.rowsSeen || l.scanned || l.pages)
    std::printf("  library: %llu tracks measured and %llu analysed by the scan%s, %llu pages of %llu rows drawn from %llu rows, %llu refills, %llu empty rows\n",
                (unsigned long long)l.measured, (unsigned long long)l.scanned,
                l.scanFinishedAt ? (" (done after " + std::to_string(l.scanFinishedAt) + " s)").c_str() : " (still scanning)",
                (unsigned long long)l.pages, (unsigned long long)l.rowsDrawn, (unsigned long long)l.rowsSeen,
                (unsigned long long)l.resets, (unsigned long long)l.emptyRows);
  std::fflush(stdout);
}

}  // namespace tarn_soak
