// The whole engine on the silent device: both decks play generated MP3s from the library at pitch
// 1.08 inside beat loops while the mixer's equalisers move. Figures, each against a reference taken
// in the same run:
//  - cpu_share: CPU time of the whole process over the wall time it ran (the share of one core),
//    at 48 kHz with 2048- and 256-frame device blocks. On a loaded virtual machine a wake-up costs
//    far more than the engine's work per wake, so two reference threads run in the same window and
//    only wake, one at the desktop's 30 Hz tick and one at the device's block rate: wake_30hz and
//    wake_block are their shares (not included in cpu_share). work_share is cpu_share less what
//    the engine's periodic threads cost by waking alone (the main thread, two decks and two track
//    caches at about the tick's rate, the DSP thread at the block rate);
//  - stages_share: the sum of the graph's stages, each timed alone in the same run on the bench's
//    thread with the engine's own objects (its device stopped meanwhile), at the same block size and
//    settings and at the device's pace: each deck's player (track cache, rate convertor, sample
//    events with its loop, pitch 1.08, transport, play control), each deck's width filter and
//    output volume, the mixer (the two channels' equalisers and volumes, the buses, the master
//    volume with meters, the knobs moving as above) and the output (the clock multiplexer and the
//    silent device's frame handler, which has no format to convert to). Each stage past the
//    players reads the block the stage before it made in the same period, handed out by a copy
//    whose cost is taken off, as is the cost of reading the clock. whole_over_stages is
//    work_share / stages_share: how much the whole graph running on its threads costs over the
//    plain sum of its parts;
//  - load_to_audible_blocks: from the load command (with play pressed at once) to the first
//    non-silent peak on the master output, in device blocks of the run (the time is also given).
//    A deck starts a track at its audio-start cue, which the analysis places 50 ms ahead of the
//    first sound: track_lead_ms is that silence as the deck plays it (from the start point to the
//    first sound in the decoded file, at the deck's speed), and engine_ms what is left, the engine's
//    own part (command hand-over, open, the wait for the next block).

#include <benchmark/benchmark.h>
#include <time.h>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <atomic>
#include <map>
#include <string>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "block_source.h"
#include "engine/engine.h"
#include "player/player_codes.h"
#include "recordcase/reader.h"
#include "recordcase/recordcase.h"
#include "recordcase/testing/recordcase_events.h"
#include "recordcase/track.h"
#include "tovrapalette/analysis/testing/beat_signals.h"
#include "tovrapalette/stream/decoder_master.h"
#include "tovrapalette/testing/temp_dir.h"

namespace {

using namespace OrvaneSDK;
using namespace Orvane::Recordcase;

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// CPU seconds of each thread of the process, by thread id: the scheduler's exact run time from
// /proc/self/task/*/schedstat (the tick-sampled utime and stime miss the short runs of a thread
// that wakes once per small block).
std::map<int, double> ThreadCpuSeconds() {
  std::map<int, double> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/schedstat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) continue;
    unsigned long long ns = 0;
    if (std::fscanf(f, "%llu", &ns) == 1) out[std::atoi(e->d_name)] = double(ns) * 1e-9;
    std::fclose(f);
  }
  closedir(d);
  return out;
}

void PrintThreadShares(const std::map<int, double>& before, const std::map<int, double>& after, double wall,
                       uint32_t frames) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "per-thread CPU share, %u-frame blocks (main thread is tid %d), window %.3f..%.3f:\n",
               frames, int(getpid()), double(now.tv_sec) + now.tv_nsec * 1e-9 - wall,
               double(now.tv_sec) + now.tv_nsec * 1e-9);
  for (const auto& [tid, cpu] : after) {
    auto it = before.find(tid);
    const double d = cpu - (it == before.end() ? 0.0 : it->second);
    if (d <= 0.0005 * wall) continue;
    // Scheduling class tells the threads apart: FIFO is the DSP (timer) thread, round-robin the
    // decks' command threads and the track caches' reader threads.
    const int policy = sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
    std::fprintf(stderr, "  tid %d (%s): %.2f %%\n", tid,
                 policy == SCHED_FIFO ? "fifo" : policy == SCHED_RR ? "rr" : "other", 100.0 * d / wall);
  }
}

struct Waiter : ItovraEventHandler {
  std::atomic<int> added{0}, scanned{0}, loadedA{0}, loadedB{0};
  char path[2][1024] = {};  // of the track each deck loaded last; read once its count has moved
  void OnEvent(uint32_t source, uint32_t code, uintptr_t p1, uintptr_t) override {
    if (source == SRC_RECORDCASE && code == RCEVT_ADDFINISHED) added.fetch_add(1);
    if (source == SRC_RECORDCASE && code == RCEVT_SCANFINISHED) scanned.fetch_add(1);
    if ((source == SRC_PLAYERA || source == SRC_PLAYERB) && code == PLYEVT_LOADED && p1)
      reinterpret_cast<Orvane::Recordcase::OVTrack*>(p1)->Path(path[source - SRC_PLAYERA], sizeof path[0]);
    if (source == SRC_PLAYERA && code == PLYEVT_LOADED) loadedA.fetch_add(1, std::memory_order_release);
    if (source == SRC_PLAYERB && code == PLYEVT_LOADED) loadedB.fetch_add(1, std::memory_order_release);
  }
};

// Seconds of the track's own silence from a deck's start point (in frames at the output rate) to
// its first sound (a 16-bit sample beyond ±3, the output threshold of 1e-4), played at `speed`.
double TrackLead(const char* path, int64_t startFrames, uint32_t outputRate, double speed) {
  CtovraDecoderMaster decoder;
  if (!decoder.Open(path, 0)) return 0.0;
  const uint32_t rate = decoder.GetSampleRate();
  const uint32_t channels = decoder.GetChannels();
  if (!rate || !channels || !outputRate) return 0.0;
  const int64_t start = int64_t(double(startFrames) * rate / outputRate);
  decoder.SetPosition(start);
  constexpr uint32_t kBlock = 4096;
  std::vector<int16_t> block(size_t(kBlock) * channels);
  for (int64_t at = start; at < start + int64_t(rate) * 2; at += kBlock) {
    decoder.ReadSamples(block.data(), kBlock, channels);
    for (size_t i = 0; i < block.size(); ++i)
      if (block[i] > 3 || block[i] < -3) return double(at - start + int64_t(i / channels)) / rate / speed;
  }
  return 0.0;
}

// One engine with two analysed MP3s in its library, shared by the benchmarks.
struct Setup {
  tarn_testing::TempDir dir;
  CtovraEngineTARN* engine = nullptr;
  Waiter waiter;

  Setup() {
    setenv("HOME", dir.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    // No device of the controller's name: the engine runs on the silent device.
    setenv("ALSA_CONFIG_PATH", dir.file("none.conf").c_str(), 1);
    std::vector<std::string> files;
    for (double bpm : {120.0, 126.0}) {
      tarn_testing::BeatSpec spec;
      spec.bpm = bpm;
      spec.seconds = 40;
      spec.rate = 44100;
      spec.drums = true;
      char name[32];
      std::snprintf(name, sizeof name, "t%d.mp3", int(bpm));
      const std::string wav = dir.file("src.wav"), mp3 = dir.file(name);
      tarn_testing::WriteWav(wav, tarn_testing::MakeBeats(spec), 44100, 2);
      tarn_testing::EncodeMp3(wav, mp3);
      files.push_back(mp3);
    }
    engine = CtovraEngineTARN::Create();
    engine->Recordcase()->RegisterHandler(&waiter);
    engine->PlayerA()->RegisterHandler(&waiter);
    engine->PlayerB()->RegisterHandler(&waiter);
    engine->Initialize(nullptr, dir.file("library.ovl").c_str());
    engine->Recordcase()->PostCommand(RCCMD_ADDFILES, reinterpret_cast<uintptr_t>(tarn_testing::PathArray(files)), 0);
    for (int i = 0; i < 6000 && (waiter.added.load() == 0 || waiter.scanned.load() == 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    engine->Reader()->PostCommand(RDRCMD_ENUMERATE, 0, 0);
    engine->Mixer()->Master().Meters(1);
  }
  ~Setup() {
    engine->Uninitialize();
    engine->Recordcase()->UnregisterHandler(&waiter);
    engine->PlayerA()->UnregisterHandler(&waiter);
    engine->PlayerB()->UnregisterHandler(&waiter);
    CtovraEngineTARN::Release(engine);
  }

  void Tick() { engine->PostCommand(CMD_IDLE, 0, 0); }
  void Press(uint32_t target, uint16_t note) {
    engine->PostCommand(CMD_NOTEON, MidiParam(target, note), 127);
    engine->PostCommand(CMD_NOTEOFF, MidiParam(target, note), 0);
  }
  // Loads row `row` on the deck and presses play at once; the seconds until the master output is
  // audible.
  double LoadAndPlay(uint32_t deck, int row) {
    engine->Reader()->PostCommand(RDRCMD_SETCURRENTTRACK, IntToParam(row), 0);
    double a = 0, b = 0;
    engine->Mixer()->Master().GetPeakValue(a, b, 1);
    const auto t0 = std::chrono::steady_clock::now();
    engine->PostCommand(CMD_NOTEON, MidiParam(deck, NOTE_LOADSELECTED), 127);
    Press(deck, NOTE_PLAY);
    for (;;) {
      engine->Mixer()->Master().GetPeakValue(a, b, 1);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (a > 1e-4 || b > 1e-4 || s > 10.0) return s;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // Both decks stopped and unloaded, and the master output silent again.
  void StopDecks() {
    for (uint32_t d : {1u, 2u}) {
      Press(d, NOTE_STOP);
      Press(d, NOTE_UNLOAD);
    }
    double a = 0, b = 0;
    for (int quiet = 0, i = 0; quiet < 20 && i < 5000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      engine->Mixer()->Master().GetPeakValue(a, b, 1);
      quiet = (a < 1e-5 && b < 1e-5) ? quiet + 1 : 0;
    }
  }
};

Setup& Shared() {
  static Setup s;
  return s;
}

// A thread that only wakes, at absolute deadlines `periodNs` apart, until stopped; its own CPU
// seconds meanwhile.
class WakeReference {
 public:
  WakeReference(uint64_t periodNs, bool fifo) {
    m_thread = std::thread([this, periodNs, fifo] {
      if (fifo) {
        sched_param sp{};
        sp.sched_priority = 80;  // as the device's thread
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
      }
      timespec c0{}, c1{}, next{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
      clock_gettime(CLOCK_MONOTONIC, &next);
      while (!m_stop.load(std::memory_order_relaxed)) {
        next.tv_nsec += long(periodNs);
        while (next.tv_nsec >= 1000000000L) {
          next.tv_nsec -= 1000000000L;
          ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      }
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
      m_cpu = double(c1.tv_sec - c0.tv_sec) + double(c1.tv_nsec - c0.tv_nsec) * 1e-9;
    });
  }
  double Stop() {
    m_stop.store(true);
    m_thread.join();
    return m_cpu;
  }

 private:
  std::atomic<bool> m_stop{false};
  double m_cpu = 0;
  std::thread m_thread;
};

// CPU seconds per second of audio of each stage of the graph, timed alone.
struct StageShares {
  double player[2] = {};        // deck A, deck B: cache to play control
  double filterVolume[2] = {};  // deck A, deck B: width filter and output volume
  double mixer = 0;
  double output = 0;
  double copies = 0;  // the four block copies handing the stages past the players their input, taken off

  double Sum() const { return player[0] + player[1] + filterVolume[0] + filterVolume[1] + mixer + output; }
};

// Times each stage of the running engine's graph alone for `seconds` of audio at the device's pace,
// with the idle ticks and moving knobs of the whole-graph run. The device is stopped meanwhile and
// every stage's input put back as it was afterwards.
StageShares MeasureStagesAlone(Setup& s, uint32_t frames, double seconds) {
  using bench_audio::BlockSource;
  using bench_audio::ThisThreadCpuSeconds;
  using Clock = std::chrono::steady_clock;
  CtovraEngineTARN& e = *s.engine;
  CtovraPlayerLoop* decks[2] = {e.PlayerA(), e.PlayerB()};
  CtovraMixerDJ& mixer = *e.Mixer();
  const uint32_t rate = e.SampleRate();
  e.StopSoundcards();

  // Each stage past the players reads, from one of these, the block its upstream stage made.
  BlockSource played[2] = {BlockSource(frames), BlockSource(frames)};
  BlockSource deckOut[2] = {BlockSource(frames), BlockSource(frames)};
  BlockSource mixed(frames);
  std::vector<double> scratch(size_t(frames) * 2);
  for (int d = 0; d < 2; ++d) {
    decks[d]->Filter().SetSource(&played[d]);
    mixer.Channel(d).SetSource(&deckOut[d]);
  }
  // The engine's device and its clock multiplexer, as the engine starts them, minus the timer.
  CtovraAudioDeviceNull device(nullptr);
  CtovraSampleClockMux4 mux;
  mux.AddClient(&device);
  device.OpenOutput(1, 2, &mixed);
  device.CtovraAudioDevice::Start(frames, rate, &mux);

  StageShares cpu;
  double clockCost = 0;
  auto timed = [&](auto&& work) {
    const double t0 = ThisThreadCpuSeconds();
    work();
    return ThisThreadCpuSeconds() - t0;
  };
  const auto period = std::chrono::nanoseconds(uint64_t(frames) * 1000000000ull / rate);
  const auto tickPeriod = std::chrono::milliseconds(33);
  const int blocks = int(seconds * rate / frames);
  auto nextBlock = Clock::now(), nextTick = nextBlock;
  for (int b = 0, tick = 0; b < blocks;) {
    if (nextTick <= nextBlock) {
      std::this_thread::sleep_until(nextTick);
      s.Tick();
      for (uint32_t c = 7; c <= 18; ++c)
        e.PostCommand(CMD_CONTROLLER, MidiParam(3, c), uintptr_t((tick * 3 + c * 5) % 128));
      ++tick;
      nextTick += tickPeriod;
      continue;
    }
    std::this_thread::sleep_until(nextBlock);
    nextBlock += period;
    ++b;
    // The first reading of the clock after a wake-up costs more than the others: it is kept out.
    benchmark::DoNotOptimize(ThisThreadCpuSeconds());
    for (int d = 0; d < 2; ++d)
      cpu.player[d] += timed([&] { decks[d]->PlayControl().ReadSamples(played[d].Data(), frames, 2); });
    for (int d = 0; d < 2; ++d)
      cpu.filterVolume[d] += timed([&] { decks[d]->Output()->ReadSamples(deckOut[d].Data(), frames, 2); });
    cpu.mixer += timed([&] { mixer.Master().ReadSamples(mixed.Data(), frames, 2); });
    cpu.output += timed([&] { mux.OnFrame(&device, nullptr); });
    cpu.copies += timed([&] { mixed.ReadSamples(scratch.data(), frames, 2); });
    clockCost += timed([] {});
    benchmark::DoNotOptimize(scratch.data());
  }

  device.CtovraAudioDevice::Stop();
  for (int d = 0; d < 2; ++d) {
    decks[d]->Filter().SetSource(&decks[d]->PlayControl());
    mixer.Channel(d).SetSource(decks[d]->Output());
  }
  e.StartSoundcards();

  // Per block, less the clock's own reading and the copies handing the stages their input.
  const double block = double(frames) / rate;
  clockCost /= blocks;
  const double copy = cpu.copies / blocks - clockCost;
  auto perSecond = [&](double total, int copies) { return (total / blocks - clockCost - copies * copy) / block; };
  StageShares share;
  for (int d = 0; d < 2; ++d) {
    share.player[d] = perSecond(cpu.player[d], 0);
    share.filterVolume[d] = perSecond(cpu.filterVolume[d], 1);
  }
  share.mixer = perSecond(cpu.mixer, 2);
  share.output = perSecond(cpu.output, 1);
  share.copies = 4 * copy / block;
  return share;
}

void BM_EngineCpuShare(benchmark::State& state) {
  Setup& s = Shared();
  const uint32_t frames = uint32_t(state.range(0));
  s.engine->PostCommand(ENGCMD_SETSAMPLERATE, 48000, 0);
  s.engine->PostCommand(ENGCMD_SETFRAMESIZE, frames, 0);
  s.LoadAndPlay(1, 0);
  s.LoadAndPlay(2, 1);
  s.engine->PlayerA()->PostCommand(PLYCMD_PITCH, FloatToParam(1.08f), 0);
  s.engine->PlayerB()->PostCommand(PLYCMD_PITCH, FloatToParam(1.08f), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  s.engine->PlayerA()->PostCommand(PLYCMD_CREATELOOP, 4, 0);
  s.engine->PlayerB()->PostCommand(PLYCMD_CREATELOOP, 2, 0);
  for (int i = 0; i < 30; ++i) {  // settle: caches filled, loops set
    s.Tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  double cpu = 0, wall = 0, ref30 = 0, refBlock = 0;
  const auto threads0 = ThreadCpuSeconds();
  for (auto _ : state) {
    WakeReference tick(33333333, false);
    WakeReference block(uint64_t(frames) * 1000000000ull / 48000, true);
    const double c0 = ProcessCpuSeconds();
    const auto w0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 150; ++i) {  // 5 s of the desktop's idle tick, the equalisers moving
      s.Tick();
      for (uint32_t c = 7; c <= 18; ++c)
        s.engine->PostCommand(CMD_CONTROLLER, MidiParam(3, c), uintptr_t((i * 3 + c * 5) % 128));
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    const double c1 = ProcessCpuSeconds();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    const double t = tick.Stop(), b = block.Stop();
    cpu += c1 - c0 - t - b;
    ref30 += t;
    refBlock += b;
  }
  PrintThreadShares(threads0, ThreadCpuSeconds(), wall, frames);
  state.counters["cpu_share"] = cpu / wall;
  state.counters["wake_30hz"] = ref30 / wall;
  state.counters["wake_block"] = refBlock / wall;
  const double whole = (cpu - 5 * ref30 - refBlock) / wall;
  state.counters["work_share"] = whole;
  state.counters["frame_size"] = double(s.engine->FrameSize());
  const StageShares stages = MeasureStagesAlone(s, frames, 5.0);
  state.counters["stages_share"] = stages.Sum();
  state.counters["whole_over_stages"] = whole / stages.Sum();
  state.SetLabel("shares = CPU time / wall time; wake_* = a bare wake-up loop's; work_share = cpu_share less them; "
                 "stages_share = the graph's stages each timed alone, summed; whole_over_stages = work_share / "
                 "stages_share");
  std::printf("%u-frame blocks: whole graph work share %.3f %% of a core; sum of its stages timed alone %.3f %% "
              "(deck players %.3f + %.3f, deck filters and volumes %.3f + %.3f, mixer %.3f, output %.3f; input "
              "copies taken off %.3f); whole / sum = %.2f\n",
              frames, 100 * whole, 100 * stages.Sum(), 100 * stages.player[0], 100 * stages.player[1],
              100 * stages.filterVolume[0], 100 * stages.filterVolume[1], 100 * stages.mixer, 100 * stages.output,
              100 * stages.copies, whole / stages.Sum());
  std::printf("  whole / sum compares the whole graph running on the engine's threads (work_share: the process's "
              "CPU less the wake-ups) with the plain sum of the CPU its stages take one by one on one thread\n");
  s.StopDecks();
}
BENCHMARK(BM_EngineCpuShare)->Arg(2048)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EngineLoadToAudible(benchmark::State& state) {
  Setup& s = Shared();
  const uint32_t frames = uint32_t(state.range(0));
  constexpr float kSpeed = 1.08f;
  s.engine->PostCommand(ENGCMD_SETSAMPLERATE, 48000, 0);
  s.engine->PostCommand(ENGCMD_SETFRAMESIZE, frames, 0);
  s.engine->PlayerA()->PostCommand(PLYCMD_PITCH, FloatToParam(kSpeed), 0);
  const double block = double(s.engine->FrameSize()) / double(s.engine->SampleRate());
  double total = 0, lead = 0;
  int n = 0;
  for (auto _ : state) {
    s.StopDecks();
    const int loads = s.waiter.loadedA.load(std::memory_order_acquire);
    total += s.LoadAndPlay(1, n % 2);
    // The deck sets its start point before the other handlers hear of the load.
    for (int i = 0; i < 5000 && s.waiter.loadedA.load(std::memory_order_acquire) == loads; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.PauseTiming();
    lead += TrackLead(s.waiter.path[0], s.engine->PlayerA()->RestPosition(), s.engine->SampleRate(), kSpeed);
    state.ResumeTiming();
    ++n;
  }
  state.counters["load_to_audible_ms"] = total / n * 1000.0;
  state.counters["load_to_audible_blocks"] = total / n / block;
  state.counters["track_lead_ms"] = lead / n * 1000.0;
  state.counters["engine_ms"] = (total - lead) / n * 1000.0;
  s.StopDecks();
}
BENCHMARK(BM_EngineLoadToAudible)->Arg(2048)->Arg(256)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
