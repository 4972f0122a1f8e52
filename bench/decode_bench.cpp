// Decoding through the decoder master against the bare libraries on the same files, in one run:
// a 300 s 192 kbit/s MP3 (ours includes the frame index built in Idle) against a plain libmpg123
// decode loop, and a 300 s 16-bit WAV against sf_readf_short. Prints the ratios ours / bare.

#include <benchmark/benchmark.h>
#include <mpg123.h>
#include <sndfile.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tovrapalette/stream/decoder_master.h"
#include "tovrapalette/stream/decoder_mp3_fixtures.h"
#include "tovrapalette/testing/temp_dir.h"

using namespace OrvaneSDK;

namespace {

// Both fixtures last this long; kBlock is the number of frames each read asks for.
constexpr double kSeconds = 300.0;
constexpr uint32_t kBlock = 4096;

tarn_testing::TempDir& Dir() {
  static tarn_testing::TempDir dir;
  return dir;
}

const std::string& Mp3Path() {
  // The lambda runs once; a failed encode leaves an empty path, and every MP3 benchmark then
  // skips.
  static std::string path = [] {
    std::string p = Dir().file("bench.mp3");
    if (!tarn_fixtures::MakeMp3(p, kSeconds, 2, 44100, {"-b", "192"})) p.clear();
    return p;
  }();
  return path;
}

const std::string& WavPath() {
  static std::string path = [] {
    std::string p = Dir().file("bench.wav");
    // 300 × 44100 = 13 230 000 stereo frames.
    auto pcm = tarn_fixtures::MakeSignal(static_cast<int>(kSeconds * 44100), 2, 44100);
    if (!tarn_fixtures::WriteSoundFile(p, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, pcm)) p.clear();
    return p;
  }();
  return path;
}

void BM_Mp3Bare(benchmark::State& state) {
  const std::string& path = Mp3Path();
  if (path.empty()) return state.SkipWithError("lame failed");
  // The library is initialised before the first handle is made.
  mpg123_init();
  int64_t frames = 0;
  for (auto _ : state) {
    mpg123_handle* h = mpg123_new(nullptr, nullptr);
    mpg123_param(h, MPG123_FLAGS, MPG123_QUIET | MPG123_FORCE_FLOAT | MPG123_IGNORE_INFOFRAME, 0);
    mpg123_format_none(h);
    mpg123_format(h, 44100, MPG123_STEREO, MPG123_ENC_FLOAT_32);
    mpg123_open(h, path.c_str());
    frames = 0;
    for (;;) {
      off_t num;
      unsigned char* audio;
      size_t bytes;
      int r = mpg123_decode_frame(h, &num, &audio, &bytes);
      if (r == MPG123_NEW_FORMAT) continue;
      if (r != MPG123_OK) break;
      benchmark::DoNotOptimize(audio);
      // Float32 stereo takes 8 bytes a frame: a 1152-sample MP3 frame gives 9216 bytes, which is
      // 1152 frames.
      frames += static_cast<int64_t>(bytes / 8);
    }
    mpg123_close(h);
    mpg123_delete(h);
  }
  state.counters["frames"] = static_cast<double>(frames);
}

void BM_Mp3Ours(benchmark::State& state) {
  const std::string& path = Mp3Path();
  if (path.empty()) return state.SkipWithError("lame failed");
  std::vector<double> buf(kBlock * 2);
  int64_t frames = 0;
  // A track cache owns one master for its lifetime and opens track after track with it.
  CtovraDecoderMaster m;
  m.SetFrameSize(kBlock, 2, 44100);
  for (auto _ : state) {
    if (!m.Open(path.c_str(), 0)) return state.SkipWithError("open failed");
    frames = 0;
    // As a track cache does: one Idle step beside each block read.
    for (int64_t p = 0; p < m.GetLength() || m.Idle(); p += kBlock) {
      m.Idle();
      m.ReadSamples(buf.data(), kBlock, 2);
      benchmark::DoNotOptimize(buf.data());
      frames += kBlock;
    }
    m.Close();
  }
  state.counters["frames"] = static_cast<double>(frames);
}

void BM_WavBare(benchmark::State& state) {
  const std::string& path = WavPath();
  if (path.empty()) return state.SkipWithError("write failed");
  std::vector<int16_t> buf(kBlock * 2);
  for (auto _ : state) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    while (sf_readf_short(f, buf.data(), kBlock) > 0) benchmark::DoNotOptimize(buf.data());
    sf_close(f);
  }
}

void BM_WavOurs(benchmark::State& state) {
  const std::string& path = WavPath();
  if (path.empty()) return state.SkipWithError("write failed");
  std::vector<int16_t> buf(kBlock * 2);
  CtovraDecoderMaster m;
  m.SetFrameSize(kBlock, 2, 44100);
  for (auto _ : state) {
    if (!m.Open(path.c_str(), 0)) return state.SkipWithError("open failed");
    // Unlike the MP3 case, no Idle step is taken beside each read of the WAV.
    for (int64_t p = 0; p < m.GetLength(); p += kBlock) {
      m.ReadSamples(buf.data(), kBlock, 2);
      benchmark::DoNotOptimize(buf.data());
    }
    m.Close();
  }
}

// Bare and ours alternate so that both see the same machine load.
BENCHMARK(BM_Mp3Bare)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(BM_Mp3Ours)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(BM_WavBare)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);
BENCHMARK(BM_WavOurs)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps the lowest adjusted real time of each function's plain iteration runs over its
  // repetitions, leaving out aggregate rows and failed runs, then prints as usual.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        double t = r.GetAdjustedRealTime();
        // operator[] inserts 0 for a new name, so 0 marks a name with no time yet.
        auto& best = m_best[r.run_name.function_name];
        if (best == 0 || t < best) best = t;
      }
    ConsoleReporter::ReportRuns(runs);
  }
  void Ratio(const char* what, const char* ours, const char* bare, const char* bareIs, double target) {
    // Prints nothing when either benchmark has no time, for example when it was skipped or
    // filtered out. Example: ours 1100 ms against bare 1000 ms gives 1.100, which is ok against
    // 1.15.
    if (!m_best[ours] || !m_best[bare]) return;
    double ratio = m_best[ours] / m_best[bare];
    std::printf("%s: ours / %s = %.3f (best runs; target <= %.2f) %s\n", what, bareIs, ratio, target,
                ratio <= target ? "ok" : "OVER");
  }

 private:
  std::map<std::string, double> m_best;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // The best times fill only when this reporter is the one handed to the run, and Ratio reads them
  // only after the run has finished.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratio("MP3 300 s 192 kbit/s, index included", "BM_Mp3Ours", "BM_Mp3Bare", "bare libmpg123 decode loop",
                  1.15);
  reporter.Ratio("WAV 300 s 16-bit", "BM_WavOurs", "BM_WavBare", "bare sf_readf_short", 1.10);
  benchmark::Shutdown();
  return 0;
}
