#pragma once
// Generated beat material for the tempo tests and the benchmark: click tracks and drum patterns
// with optional accents, timing jitter, a quiet intro and a fade-out, plus writers for WAV files
// (libsndfile) and MP3 files (the lame command).

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace tarn_testing {

struct BeatSpec {
  double bpm = 120;
  double seconds = 30;
  int rate = 11025;
  bool drums = false;        // kick, snare and hi-hat instead of clicks
  bool kickEveryBeat = false;  // drums: four on the floor, the snare over the kick on beats 2 and 4
  bool accents = true;       // the first beat of every bar of four is louder
  double jitterMs = 0;       // uniform timing error of each hit, ± this much
  double introSeconds = 0;   // quiet noise before the first beat
  double fadeSeconds = 0;    // linear fade-out over the end
  double leadSeconds = 0.5;  // silence before the first beat (after the intro)
  unsigned seed = 1;
};

// The true onset time of every beat in seconds (after jitter) and which are bar starts.
struct BeatTruth {
  std::vector<double> beats;
  std::vector<bool> downbeat;
};

// Mono samples in ±1.0 at spec.rate.
inline std::vector<float> MakeBeats(const BeatSpec& spec, BeatTruth* truth = nullptr) {
  const int rate = spec.rate;
  const size_t total = static_cast<size_t>(spec.seconds * rate);
  std::vector<float> out(total, 0.0f);
  std::mt19937 rng(spec.seed);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  const double period = 60.0 / spec.bpm;
  const size_t introEnd = static_cast<size_t>(spec.introSeconds * rate);
  for (size_t i = 0; i < introEnd && i < total; ++i) out[i] = static_cast<float>(0.003 * uni(rng));
  auto add = [&](double at, double seconds, double amp, auto&& wave) {
    const size_t s = static_cast<size_t>(at * rate);
    const size_t n = static_cast<size_t>(seconds * rate);
    for (size_t k = 0; k < n && s + k < total; ++k) {
      double tt = static_cast<double>(k) / rate;
      out[s + k] += static_cast<float>(amp * std::exp(-tt / (seconds * 0.25)) * wave(tt));
    }
  };
  const double first = spec.introSeconds + spec.leadSeconds;
  int beat = 0;
  for (double t = first; t < spec.seconds - 0.2; t = first + (++beat) * period) {
    double at = t + (spec.jitterMs > 0 ? uni(rng) * spec.jitterMs / 1000.0 : 0.0);
    bool down = beat % 4 == 0;
    if (truth) {
      truth->beats.push_back(at);
      truth->downbeat.push_back(down);
    }
    double accent = spec.accents && down ? 1.0 : 0.55;
    if (!spec.drums) {
      add(at, 0.03, 0.9 * accent, [&](double) { return uni(rng); });
      continue;
    }
    auto kick = [&](double tt) { return std::sin(2 * M_PI * (55 + 60 * std::exp(-tt * 30)) * tt); };
    if (beat % 2 == 0 || spec.kickEveryBeat) add(at, 0.12, 0.95 * accent, kick);
    if (beat % 2 == 1) add(at, 0.08, 0.6 * accent, [&](double) { return uni(rng); });
    add(at + period / 2, 0.02, 0.15, [&](double) { return uni(rng); });
  }
  if (spec.fadeSeconds > 0) {
    const size_t fadeStart = total - static_cast<size_t>(spec.fadeSeconds * rate);
    for (size_t i = fadeStart; i < total; ++i) out[i] *= static_cast<float>(static_cast<double>(total - i) / (total - fadeStart));
  }
  for (float& s : out) s = std::max(-0.99f, std::min(0.99f, s));
  return out;
}

// Writes 16-bit PCM, the mono signal copied to every channel.
inline bool WriteWav(const std::string& path, const std::vector<float>& mono, int rate, int channels) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  std::vector<float> frame(static_cast<size_t>(channels) * 4096);
  bool ok = true;
  for (size_t at = 0; at < mono.size() && ok; at += 4096) {
    size_t n = std::min<size_t>(4096, mono.size() - at);
    for (size_t i = 0; i < n; ++i)
      for (int c = 0; c < channels; ++c) frame[i * channels + c] = mono[at + i];
    ok = sf_writef_float(f, frame.data(), static_cast<sf_count_t>(n)) == static_cast<sf_count_t>(n);
  }
  sf_close(f);
  return ok;
}

// Encodes a WAV file to MP3 with lame; false when lame is missing or fails.
inline bool EncodeMp3(const std::string& wav, const std::string& mp3, int kbps = 128) {
  std::string cmd = "lame --quiet -b " + std::to_string(kbps) + " '" + wav + "' '" + mp3 + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// The tempo after the analyser's folding into 72..150 BPM.
inline double FoldTempo(double bpm) {
  if (bpm < 72) return bpm * 2;
  if (bpm > 150) return bpm / 2;
  return bpm;
}

}  // namespace tarn_testing
