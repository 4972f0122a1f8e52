// Throughput and quality of the pitch stage against libsamplerate's fastest sinc converter, both
// measured in this run.
//
// Throughput: 300 s of stereo audio at 44.1 kHz played at 0.92, 1.08, -1.0 and -1.08 × normal; the
// reference converts the same 300 s at the same ratio (reversed input for backwards play). At
// -1.0 the stage only copies the frames in reverse while the reference still filters them, so
// that row is no measure of the convolution: -1.08 is reverse play that convolves.
// Quality: signal-to-noise-and-distortion of 1 kHz and 10 kHz sines taken from 44.1 to 48 kHz.
// Ours is bounded by the kernel's table: each output takes the nearest of 64 points per input frame,
// with no interpolation between them, so its timing error grows with the signal's frequency.

#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tovrapalette/dsp/pitch.h"
#include "tovrapalette/dsp/pitch_test_source.h"
#include "tovrapalette/dsp/sample_convertor.h"
#include "tovrapalette/stream/decoder.h"

using OrvaneSDK::CtovraPitch;
using OrvaneSDK::CtovraSampleConvertor;

namespace {

// The throughput jobs and the quality runs share these: interleaved stereo at 44.1 kHz, pulled in
// blocks of 512 frames.
constexpr uint32_t kRate = 44100;
constexpr uint32_t kChannels = 2;
// Each throughput job reads 300 s of input, 13,230,000 frames, whatever the speed.
constexpr int64_t kJobFrames = int64_t(300) * kRate;
constexpr uint32_t kBlock = 512;

// One second of music-like material (a few partials), repeated.
std::vector<double> MakeTable() {
  std::vector<double> t(size_t(kRate) * kChannels);
  // The indexing writes pairs of samples, so it relies on kChannels being 2, and so does Sine
  // below.
  for (uint32_t i = 0; i < kRate; ++i) {
    const double x = double(i) / kRate;
    t[i * 2] = 0.3 * std::sin(2 * M_PI * 220 * x) + 0.2 * std::sin(2 * M_PI * 1375 * x) +
               0.1 * std::sin(2 * M_PI * 6100 * x);
    t[i * 2 + 1] = 0.3 * std::sin(2 * M_PI * 330 * x) + 0.2 * std::sin(2 * M_PI * 2750 * x) +
                   0.1 * std::sin(2 * M_PI * 9200 * x);
  }
  return t;
}

const std::vector<double>& Table() {
  // Built once, on the first call, and shared by every pitch job and by the float copy that
  // libsamplerate reads.
  static const std::vector<double> t = MakeTable();
  return t;
}

// A decoder that reports m_length frames but stores only the table, serving any position by
// wrapping round it: 300 s of input held in one second of memory.
class TableSource : public OrvaneSDK::CtovraDecoder {
 public:
  TableSource(int64_t length, uint32_t rate, const std::vector<double>& table)
      : m_length(length), m_rate(rate), m_table(table), m_tableFrames(table.size() / kChannels) {}
  int64_t GetLength() const override { return m_length; }
  uint32_t GetSampleRate() const override { return m_rate; }
  uint32_t GetChannels() const override { return kChannels; }

 protected:
  // The channel count passed in is not used: each frame copies kChannels samples, so callers must
  // ask for kChannels.
  void OnReadSamples(double* buffer, uint32_t frames, int64_t position, uint32_t channels) override {
    (void)channels;
    // A read may cross the table's end and wrap to its start. For example, position 50,000 of a
    // 44,100-frame table starts at frame 5,900, copies 38,200 frames to the end, then goes on from
    // frame 0.
    size_t p = size_t(position) % m_tableFrames;
    while (frames > 0) {
      const uint32_t k = uint32_t(std::min<size_t>(frames, m_tableFrames - p));
      std::memcpy(buffer, m_table.data() + p * kChannels, sizeof(double) * k * kChannels);
      buffer += size_t(k) * kChannels;
      frames -= k;
      p = 0;
    }
  }

 private:
  int64_t m_length;
  uint32_t m_rate;
  // Held by reference, so the table must outlive the source. Table() is static, and OursSinad
  // declares its table before the source.
  const std::vector<double>& m_table;
  size_t m_tableFrames;
};

// Keys carry the speed through std::to_string, such as "pitch 0.920000". PrintComparison rebuilds
// the same strings to find the rows.
std::map<std::string, double> g_seconds;  // best time of each job

void Record(const std::string& name, double seconds) {
  auto it = g_seconds.find(name);
  // Keeps the lowest time over a job's three iterations, which is the printed "best of 3".
  if (it == g_seconds.end() || seconds < it->second) g_seconds[name] = seconds;
}

// Output frames that consume the whole input: at 0.92 that is 13,230,000 / 0.92 ≈ 14,380,434.
int64_t OutputFrames(double speed) { return int64_t(double(kJobFrames) / std::fabs(speed)); }

void BM_Pitch(benchmark::State& state, double speed) {
  std::vector<double> out(size_t(kBlock) * kChannels);
  for (auto _ : state) {
    // The source and the stage are built anew in every iteration. Only the pull loop below is
    // timed for Record, so setup stays out of the printed comparison.
    TableSource src(kJobFrames, kRate, Table());
    CtovraPitch pitch;
    pitch.SetSource(&src);
    pitch.SetFrameSize(kBlock, kChannels, kRate);
    // The speed is scaled to the stage's kNormalSpeed unit and rounded; a negative value plays
    // backwards.
    pitch.Pitch(int64_t(std::llround(speed * CtovraPitch::kNormalSpeed)));
    // Backward play starts from the end of the job.
    pitch.SetPosition(speed < 0 ? kJobFrames : 0);
    pitch.Start();
    const int64_t total = OutputFrames(speed);
    const auto t0 = std::chrono::steady_clock::now();
    // The count steps in whole blocks, so the last block may run up to 511 frames past total.
    for (int64_t done = 0; done < total; done += kBlock) {
      pitch.ReadSamples(out.data(), kBlock, kChannels);
      benchmark::DoNotOptimize(out.data());
    }
    const auto t1 = std::chrono::steady_clock::now();
    Record("pitch " + std::to_string(speed), std::chrono::duration<double>(t1 - t0).count());
    pitch.Stop();
  }
  // As an iteration-invariant rate this reports input frames per second of each job, the same
  // figure for both sides.
  state.counters["frames/s"] = benchmark::Counter(double(kJobFrames), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Libsamplerate(benchmark::State& state, double speed) {
  // The same material as float, reversed for backwards play.
  const std::vector<double>& t = Table();
  // One second of frames: 44,100.
  const size_t frames = t.size() / kChannels;
  std::vector<float> in(t.size());
  for (size_t i = 0; i < frames; ++i)
    for (uint32_t c = 0; c < kChannels; ++c)
      in[i * kChannels + c] = float(t[(speed < 0 ? frames - 1 - i : i) * kChannels + c]);
  // libsamplerate's ratio is output over input. At speed 0.92 it is about 1.087.
  const double ratio = 1.0 / std::fabs(speed);
  const long inBlock = 4096;
  // Big enough for one input block at this ratio plus slack: 4096 × 1.087 + 64 ≈ 4,516 frames.
  std::vector<float> out(size_t(inBlock * ratio + 64) * kChannels);
  for (auto _ : state) {
    int error = 0;
    SRC_STATE* src = src_new(SRC_SINC_FASTEST, kChannels, &error);
    const auto t0 = std::chrono::steady_clock::now();
    int64_t consumed = 0;
    size_t p = 0;
    while (consumed < kJobFrames) {
      SRC_DATA d{};
      // Each call takes the smallest of the block, the rest of the job, and the frames left before
      // the table's end. A call therefore never reads past the table, and p wraps to 0 after the
      // end.
      const long n = long(std::min<int64_t>({inBlock, kJobFrames - consumed, int64_t(frames - p)}));
      d.data_in = in.data() + p * kChannels;
      d.input_frames = n;
      d.data_out = out.data();
      d.output_frames = long(out.size() / kChannels);
      d.src_ratio = ratio;
      // Flags the last call so that the converter flushes the samples it still holds.
      d.end_of_input = consumed + n >= kJobFrames;
      src_process(src, &d);
      benchmark::DoNotOptimize(out.data());
      // Advances by the frames the converter actually used, which may be fewer than n when the
      // output buffer fills. The next call starts from those left over.
      consumed += d.input_frames_used;
      p = (p + size_t(d.input_frames_used)) % frames;
      // Stops if a call neither takes input nor makes output, so a stalled converter cannot loop
      // forever.
      if (d.input_frames_used == 0 && d.output_frames_gen == 0) break;
    }
    const auto t1 = std::chrono::steady_clock::now();
    Record("libsamplerate " + std::to_string(speed), std::chrono::duration<double>(t1 - t0).count());
    src_delete(src);
  }
  state.counters["frames/s"] = benchmark::Counter(double(kJobFrames), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK_CAPTURE(BM_Pitch, speed_0_92, 0.92)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Libsamplerate, speed_0_92, 0.92)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Pitch, speed_1_08, 1.08)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Libsamplerate, speed_1_08, 1.08)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Pitch, speed_minus_1, -1.0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Libsamplerate, speed_minus_1, -1.0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Pitch, speed_minus_1_08, -1.08)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Libsamplerate, speed_minus_1_08, -1.08)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- quality -----------------------------------------------------------------------------------

std::vector<double> Sine(double hz, uint32_t rate, size_t frames) {
  std::vector<double> x(frames * kChannels);
  for (size_t i = 0; i < frames; ++i)
    x[i * 2] = x[i * 2 + 1] = 0.5 * std::sin(2 * M_PI * hz * double(i) / rate);
  return x;
}

// SINAD of channel 0 over count frames from first, by the tests' own least-squares measurement.
double Sinad(const std::vector<double>& y, size_t first, size_t count, double hz, double rate) {
  const std::vector<double> slice(y.begin() + static_cast<std::ptrdiff_t>(first * kChannels),
                                  y.begin() + static_cast<std::ptrdiff_t>((first + count) * kChannels));
  return pitch_testing::SinadDb(slice, kChannels, hz, rate);
}

double OursSinad(double hz) {
  // Three seconds of input cover the two seconds of output read below.
  const size_t inFrames = 3 * 44100;
  const std::vector<double> table = Sine(hz, 44100, inFrames);
  TableSource src(int64_t(inFrames), 44100, table);
  CtovraSampleConvertor conv;
  conv.SetSource(&src);
  conv.SetFrameSize(kBlock, kChannels, 48000);
  conv.InputSampleRate(44100);
  conv.SetPosition(0);
  // 96,000 frames rounded down to whole blocks: 187 × 512 = 95,744 frames.
  std::vector<double> out(size_t(2 * 48000 / kBlock * kBlock) * kChannels);
  for (size_t done = 0; done < out.size() / kChannels; done += kBlock)
    conv.ReadSamples(out.data() + done * kChannels, kBlock, kChannels);
  // Skips the first 12,000 frames (0.25 s), where the converter is starting up, and measures one
  // second, from 12,000 to 60,000. Both converters are measured over the same window.
  return Sinad(out, 12000, 48000, hz, 48000.0);
}

double ReferenceSinad(double hz) {
  const size_t inFrames = 3 * 44100;
  const std::vector<double> x = Sine(hz, 44100, inFrames);
  std::vector<float> in(x.begin(), x.end());
  // 144,000 expected output frames plus 64 of slack.
  std::vector<float> fout(size_t(inFrames * 48000 / 44100 + 64) * kChannels);
  SRC_DATA d{};
  d.data_in = in.data();
  d.input_frames = long(inFrames);
  d.data_out = fout.data();
  d.output_frames = long(fout.size() / kChannels);
  d.src_ratio = 48000.0 / 44100.0;
  // One call converts the whole input, so no state carries across blocks.
  src_simple(&d, SRC_SINC_FASTEST, kChannels);
  std::vector<double> out(fout.begin(), fout.end());
  return Sinad(out, 12000, 48000, hz, 48000.0);
}

void PrintComparison() {
  std::printf("\nThroughput, 300 s of stereo at 44.1 kHz (best of 3)\n");
  std::printf("ratio = libsamplerate time / our time on the same job (above 1: ours is faster)\n");
  std::printf("%-8s %12s %16s %10s\n", "speed", "ours [s]", "libsamplerate [s]", "ratio");
  for (double speed : {0.92, 1.08, -1.0, -1.08}) {
    const double ours = g_seconds["pitch " + std::to_string(speed)];
    const double ref = g_seconds["libsamplerate " + std::to_string(speed)];
    // operator[] yields 0 for a job that did not run, such as one left out by a benchmark filter.
    // Such rows are skipped.
    if (ours <= 0.0 || ref <= 0.0) continue;
    // The ratio is reference time over ours, so a value above 1 means ours took less time.
    std::printf("%-8.2f %12.3f %16.3f %9.2fx%s\n", speed, ours, ref, ref / ours,
                speed == -1.0 ? "  (ours copies, no convolution)" : "");
  }
  std::printf("\nSINAD, 44.1 kHz -> 48 kHz, sine at half full scale\n");
  std::printf("%-8s %12s %18s\n", "sine", "ours [dB]", "libsamplerate [dB]");
  for (double hz : {1000.0, 10000.0})
    std::printf("%-8.0f %12.1f %18.1f\n", hz, OursSinad(hz), ReferenceSinad(hz));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Any argument that the benchmark library does not know ends the run with status 1. For this
  // reason the file takes no options of its own.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // Runs after every benchmark so that g_seconds holds all the best times. The SINAD figures are
  // computed here, outside any timing.
  PrintComparison();
  benchmark::Shutdown();
  return 0;
}
