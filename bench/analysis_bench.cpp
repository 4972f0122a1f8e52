// Track analysis cost and tempo accuracy.
//  - TrackScans: a library track's first scan (exact length, automatic cues) and second scan
//    (tempo, grid, peaks) of a generated 300 s MP3; the figure is real time over CPU time (how many
//    times faster than real time).
//  - FullScan: the tempo analysis alone (decode, resample to 11025 Hz, passes, grid and files).
//  - TempoAccuracy: our tempo against `aubio tempo` on the same generated files, both folded
//    into 72..150 BPM the way the analyser folds; ratio errors are results at ×2, ×½, ×3/2, ×2/3,
//    ×3/4 or ×4/3 of the truth.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "recordcase/track.h"
#include "tovrapalette/analysis/bpm_extract.h"
#include "tovrapalette/analysis/testing/beat_signals.h"
#include "tovrapalette/testing/temp_dir.h"

using namespace tarn_testing;

namespace {

double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

TempDir& Dir() {
  static TempDir dir;
  return dir;
}

// A 300 s, 44.1 kHz stereo MP3 of a drum pattern at 124 BPM, made once.
const std::string& LongMp3() {
  static std::string path = [] {
    BeatSpec spec;
    spec.bpm = 124;
    spec.seconds = 300;
    spec.rate = 44100;
    spec.drums = true;
    spec.jitterMs = 2;
    std::string wav = Dir().file("long.wav"), mp3 = Dir().file("long.mp3");
    if (!WriteWav(wav, MakeBeats(spec), 44100, 2) || !EncodeMp3(wav, mp3, 192)) return std::string();
    std::remove(wav.c_str());
    return mp3;
  }();
  return path;
}

void BM_FullScan300sMp3(benchmark::State& state) {
  const std::string& mp3 = LongMp3();
  if (mp3.empty()) {
    state.SkipWithError("lame failed");
    return;
  }
  auto extract = std::make_unique<OrvaneSDK::CtovraBPMExtract>(0);
  const std::string grid = Dir().file("grid"), peaks = Dir().file("peaks");
  double cpu = 0;
  int runs = 0;
  double bpm = 0;
  for (auto _ : state) {
    double c0 = CpuSeconds();
    extract->BpmScanWithSyncFile(nullptr, mp3.c_str(), grid.c_str(), peaks.c_str(), 0);
    cpu += CpuSeconds() - c0;
    ++runs;
    bpm = extract->FoundBpm();
  }
  state.counters["x_faster_than_realtime"] = runs ? 300.0 * runs / cpu : 0;
  state.counters["bpm_found"] = bpm;
  state.counters["bpm_true"] = 124;
  state.SetLabel("x_faster_than_realtime = 300 s of audio / CPU time");
}
BENCHMARK(BM_FullScan300sMp3)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime();

void BM_TrackScans300sMp3(benchmark::State& state) {
  const std::string& mp3 = LongMp3();
  if (mp3.empty()) {
    state.SkipWithError("lame failed");
    return;
  }
  Orvane::Recordcase::OVTrack::Initialize();
  double cpu = 0, first = 0;
  int runs = 0;
  double bpm = 0;
  for (auto _ : state) {
    Orvane::Recordcase::OVTrackImpl* track = nullptr;
    if (Orvane::Recordcase::OVTrackImpl::Create(mp3.c_str(), &track) != 0) {
      state.SkipWithError("track not made");
      break;
    }
    std::atomic<int32_t> abort{0};
    double c0 = CpuSeconds();
    track->FirstScan();
    double c1 = CpuSeconds();
    track->SecondScan(&abort);
    cpu += CpuSeconds() - c0;
    first += c1 - c0;
    ++runs;
    bpm = track->BPM();
    track->Release();
  }
  Orvane::Recordcase::OVTrack::Uninitialize();
  state.counters["x_faster_than_realtime"] = runs ? 300.0 * runs / cpu : 0;
  state.counters["first_scan_share"] = cpu > 0 ? first / cpu : 0;
  state.SetLabel("x_faster_than_realtime = 300 s of audio / CPU time; first_scan_share = first scan / both");
  state.counters["bpm_found"] = bpm;
  state.counters["bpm_true"] = 124;
}
BENCHMARK(BM_TrackScans300sMp3)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime();

double AubioTempo(const std::string& path) {
  std::string cmd = "aubio tempo -i '" + path + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  double bpm = 0;
  char line[256];
  while (std::fgets(line, sizeof(line), p)) std::sscanf(line, "%lf", &bpm);
  pclose(p);
  return bpm;
}

void BM_TempoAccuracy(benchmark::State& state) {
  struct Item {
    double bpm;
    bool drums, mp3;
    double jitter;
  };
  const std::vector<Item> set = {
      {76, false, false, 0}, {90, true, false, 5}, {100, false, true, 0}, {118, true, true, 0},
      {124, true, false, 5}, {128, false, false, 5}, {140, true, true, 0}, {150, false, true, 5},
      {165, true, false, 0}, {174, true, true, 5},  {180, false, false, 0}, {85, true, true, 0},
  };
  int oursWithin = 0, aubioWithin = 0, oursRatio = 0, aubioRatio = 0, n = 0;
  double oursErr = 0, aubioErr = 0;
  for (auto _ : state) {
    auto extract = std::make_unique<OrvaneSDK::CtovraBPMExtract>(0);
    for (const Item& it : set) {
      BeatSpec spec;
      spec.bpm = it.bpm;
      spec.seconds = 60;
      spec.rate = 44100;
      spec.drums = it.drums;
      spec.jitterMs = it.jitter;
      spec.introSeconds = 2;
      spec.fadeSeconds = 6;
      spec.seed = static_cast<unsigned>(it.bpm);
      std::string wav = Dir().file("set.wav"), mp3 = Dir().file("set.mp3");
      WriteWav(wav, MakeBeats(spec), 44100, 2);
      std::string file = wav;
      if (it.mp3 && EncodeMp3(wav, mp3, 160)) file = mp3;
      double ours = extract->BpmScan(file.c_str(), 0);
      double theirs = FoldTempo(AubioTempo(file));
      double truth = FoldTempo(it.bpm);
      double eo = std::fabs(ours - truth), ea = std::fabs(theirs - truth);
      std::printf("  %-6s %-3s truth %6.2f  ours %7.2f  aubio %7.2f\n", it.drums ? "drums" : "clicks",
                  file == mp3 ? "mp3" : "wav", truth, ours, theirs);
      auto octave = [&](double v) {
        for (double f : {2.0, 0.5, 1.5, 2.0 / 3.0, 0.75, 4.0 / 3.0})
          if (std::fabs(v - truth * f) < 1.0) return true;
        return false;
      };
      oursWithin += eo <= 0.25;
      aubioWithin += ea <= 0.5;
      oursRatio += octave(ours);
      aubioRatio += octave(theirs);
      oursErr += eo;
      aubioErr += ea;
      ++n;
    }
  }
  state.counters["files"] = n;
  state.counters["ours_within_0.25"] = oursWithin;
  state.counters["aubio_within_0.5"] = aubioWithin;
  state.counters["ours_ratio_errors"] = oursRatio;
  state.counters["aubio_ratio_errors"] = aubioRatio;
  state.counters["ours_mean_abs_err"] = n ? oursErr / n : 0;
  state.counters["aubio_mean_abs_err"] = n ? aubioErr / n : 0;
}
BENCHMARK(BM_TempoAccuracy)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
