// Track analysis cost and tempo accuracy.
//  - TrackScans: a library track's first scan (exact length, automatic cues) and second scan
//    (tempo, grid, peaks) of a generated 300 s MP3; the figure is real time over CPU time (how many
//    times faster than real time).
//  - ScansVsBareDecode: both scans of generated 60, 300 and 1200 s MP3s against one bare libmpg123
//    decode of the same file, measured in turn in every run so that both see the same machine;
//    `scans_per_bare_decode` is the median of the runs' ratios of CPU times (both scans / bare decode).
//  - FullScan: the tempo analysis alone (decode, resample to 11025 Hz, passes, grid and files).
//  - TempoAccuracy: our tempo against `aubio tempo` on the same generated files, both folded
//    into 72..150 BPM the way the analyser folds; ratio errors are results at ×2, ×½, ×3/2, ×2/3,
//    ×3/4 or ×4/3 of the truth.
#include <benchmark/benchmark.h>
#include <mpg123.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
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

// Reads the CPU clock of the whole process, so CPU work on any thread of the process is counted
// and time spent waiting is not.
double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// A function-local static, so one temporary directory is made on first use and shared by every
// benchmark for the life of the process.
TempDir& Dir() {
  static TempDir dir;
  return dir;
}

// A 44.1 kHz stereo MP3 of a drum pattern at 124 BPM, made once per length.
const std::string& DrumMp3(int seconds) {
  // Cache keyed by length in seconds; a failed generation is cached too, as an empty string, so it
  // is not retried and every caller must check for empty.
  static std::map<int, std::string> made;
  auto it = made.find(seconds);
  if (it != made.end()) return it->second;
  BeatSpec spec;
  spec.bpm = 124;
  spec.seconds = seconds;
  spec.rate = 44100;
  spec.drums = true;
  spec.jitterMs = 2;
  const std::string name = "drums" + std::to_string(seconds);
  std::string wav = Dir().file(name + ".wav"), mp3 = Dir().file(name + ".mp3");
  // The short-circuit skips the encode when the WAV could not be written; the WAV is then removed
  // either way and only the MP3 is kept.
  const bool ok = WriteWav(wav, MakeBeats(spec), 44100, 2) && EncodeMp3(wav, mp3, 192);
  std::remove(wav.c_str());
  // A reference into a std::map stays valid when later lengths are inserted, so callers may keep
  // the returned reference.
  return made[seconds] = ok ? mp3 : std::string();
}

// The counters below divide by 300 s, so they hold only while this file is 300 s long.
const std::string& LongMp3() { return DrumMp3(300); }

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
    // Each run overwrites the same grid and peaks files in the shared directory.
    extract->BpmScanWithSyncFile(nullptr, mp3.c_str(), grid.c_str(), peaks.c_str(), 0);
    cpu += CpuSeconds() - c0;
    ++runs;
    bpm = extract->FoundBpm();
  }
  // Example: 3 runs using 6 s of CPU give 300 × 3 / 6 = 150 times faster than real time; with no
  // runs the figure is 0.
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
  // The track system is set up before any track is created and torn down after the loop; the break
  // below still reaches the teardown.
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
    // The abort flag is never raised, so the second scan always runs to its end.
    std::atomic<int32_t> abort{0};
    double c0 = CpuSeconds();
    track->FirstScan();
    // The time between the two scans splits the total: a first scan of 1 s out of 4 s gives a
    // first_scan_share of 0.25.
    double c1 = CpuSeconds();
    track->SecondScan(&abort);
    cpu += CpuSeconds() - c0;
    first += c1 - c0;
    ++runs;
    bpm = track->BPM();
    // The track is released every run, so the next run creates a new track and both scans do their
    // work again.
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

// One decode of the whole file with libmpg123 alone, to 32-bit float as our decoder asks of it.
void BareDecode(const std::string& path) {
  mpg123_handle* h = mpg123_new(nullptr, nullptr);
  if (!h) return;
  // Clearing every output format and then allowing only 44.1 kHz stereo 32-bit float leaves the
  // library a single format to decode to.
  mpg123_param(h, MPG123_FLAGS, MPG123_QUIET | MPG123_FORCE_FLOAT | MPG123_IGNORE_INFOFRAME, 0);
  mpg123_format_none(h);
  mpg123_format(h, 44100, MPG123_STEREO, MPG123_ENC_FLOAT_32);
  if (mpg123_open(h, path.c_str()) == MPG123_OK) {
    for (;;) {
      off_t num;
      unsigned char* audio;
      size_t bytes;
      const int r = mpg123_decode_frame(h, &num, &audio, &bytes);
      // A format report is not an error and must not end the loop; any other result than
      // MPG123_OK, end of file included, ends it.
      if (r == MPG123_NEW_FORMAT) continue;
      if (r != MPG123_OK) break;
      benchmark::DoNotOptimize(audio);
    }
    mpg123_close(h);
  }
  mpg123_delete(h);
}

void BM_ScansVsBareDecode(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const std::string& mp3 = DrumMp3(seconds);
  if (mp3.empty()) {
    state.SkipWithError("lame failed");
    return;
  }
  // The library is initialised before the first handle is made in BareDecode.
  mpg123_init();
  Orvane::Recordcase::OVTrack::Initialize();
  std::vector<double> ratios;
  double bareCpu = 0, scansCpu = 0;
  for (auto _ : state) {
    // Within one run the bare decode is measured first and the scans right after, so both figures
    // of a ratio come from the same moment of machine load.
    double c0 = CpuSeconds();
    BareDecode(mp3);
    const double bare = CpuSeconds() - c0;
    Orvane::Recordcase::OVTrackImpl* track = nullptr;
    if (Orvane::Recordcase::OVTrackImpl::Create(mp3.c_str(), &track) != 0) {
      state.SkipWithError("track not made");
      break;
    }
    std::atomic<int32_t> abort{0};
    c0 = CpuSeconds();
    track->FirstScan();
    track->SecondScan(&abort);
    const double scans = CpuSeconds() - c0;
    track->Release();
    bareCpu += bare;
    scansCpu += scans;
    // A run whose bare decode measured zero CPU time gives no ratio, which avoids a division by
    // zero.
    if (bare > 0) ratios.push_back(scans / bare);
  }
  Orvane::Recordcase::OVTrack::Uninitialize();
  std::sort(ratios.begin(), ratios.end());
  // The element at size / 2 of the sorted ratios: with ratios 1.10, 1.25 and 1.40 the median is
  // 1.25; with an even count it is the upper of the middle two.
  const double median = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  const double runs = static_cast<double>(state.iterations());
  state.counters["scans_per_bare_decode"] = median;
  // Mean per run in milliseconds: 0.9 s of bare decode over 3 runs gives 300 ms.
  state.counters["bare_decode_ms"] = runs > 0 ? bareCpu / runs * 1e3 : 0;
  state.counters["scans_ms"] = runs > 0 ? scansCpu / runs * 1e3 : 0;
  state.SetLabel("scans_per_bare_decode = CPU of both scans / CPU of one bare libmpg123 decode of the same file "
                 "(median of runs; target <= 1.3)");
  std::printf("MP3 %d s: both scans / one bare libmpg123 decode = %.2f (median of %zu runs; target <= 1.30) %s\n",
              seconds, median, ratios.size(), median <= 1.3 ? "ok" : "OVER");
}
BENCHMARK(BM_ScansVsBareDecode)->Arg(60)->Arg(300)->Arg(1200)->Unit(benchmark::kMillisecond)->Iterations(3)
    ->MeasureProcessCPUTime();

double AubioTempo(const std::string& path) {
  // The tool's error output is discarded; the file path is placed between single quotes.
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
  // Twelve files whose tempi include some outside 72..150, so folding matters; the seed is taken
  // from the tempo, making each file the same in every run.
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
      // Every item reuses the same two file names, overwriting the previous item's files.
      std::string wav = Dir().file("set.wav"), mp3 = Dir().file("set.mp3");
      WriteWav(wav, MakeBeats(spec), 44100, 2);
      std::string file = wav;
      // When the encode fails the WAV is analysed instead, and the printed line then says wav.
      if (it.mp3 && EncodeMp3(wav, mp3, 160)) file = mp3;
      double ours = extract->BpmScan(file.c_str(), 0);
      // Aubio's result and the truth are folded here; our result is compared as BpmScan returns
      // it.
      double theirs = FoldTempo(AubioTempo(file));
      double truth = FoldTempo(it.bpm);
      double eo = std::fabs(ours - truth), ea = std::fabs(theirs - truth);
      std::printf("  %-6s %-3s truth %6.2f  ours %7.2f  aubio %7.2f\n", it.drums ? "drums" : "clicks",
                  file == mp3 ? "mp3" : "wav", truth, ours, theirs);
      // True when v lies within 1 BPM of the truth times one of six ratios; the factor 1 is not
      // among them. Example: truth 124 and a result of 62.2 give |62.2 − 62| = 0.2, one ratio
      // error.
      auto octave = [&](double v) {
        for (double f : {2.0, 0.5, 1.5, 2.0 / 3.0, 0.75, 4.0 / 3.0})
          if (std::fabs(v - truth * f) < 1.0) return true;
        return false;
      };
      // The thresholds differ between the two: 0.25 BPM for ours and 0.5 BPM for aubio.
      oursWithin += eo <= 0.25;
      aubioWithin += ea <= 0.5;
      oursRatio += octave(ours);
      aubioRatio += octave(theirs);
      oursErr += eo;
      aubioErr += ea;
      ++n;
    }
  }
  // n counts files over all runs; with the one iteration registered it is 12.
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
