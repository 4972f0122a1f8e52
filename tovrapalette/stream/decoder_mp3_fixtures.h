#pragma once
// Test and benchmark fixtures for the decoders, made at run time: WAV/AIFF files written with
// libsndfile from generated signals, MP3 files encoded from them with the lame command, and
// libmpg123's own decode of a whole file as the reference to compare with.

#include <mpg123.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tarn_fixtures {

// A signal with content in every frame: two tones, a slow sweep and a little noise.
inline std::vector<int16_t> MakeSignal(int frames, int channels, int rate, uint32_t seed = 1) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * channels);
  uint32_t r = seed;
  for (int i = 0; i < frames; ++i) {
    double t = static_cast<double>(i) / rate;
    for (int c = 0; c < channels; ++c) {
      r = r * 1664525u + 1013904223u;
      double noise = (static_cast<int>(r >> 16) - 32768) / 32768.0;
      double v = 0.35 * std::sin(2 * M_PI * (220.0 + 110 * c) * t) + 0.2 * std::sin(2 * M_PI * (1000 + 800 * t) * t) +
                 0.05 * noise;
      pcm[static_cast<size_t>(i) * channels + c] = static_cast<int16_t>(std::lrint(v * 32767));
    }
  }
  return pcm;
}

inline bool WriteSoundFile(const std::string& path, int format, int channels, int rate, const std::vector<int16_t>& pcm) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  sf_count_t frames = static_cast<sf_count_t>(pcm.size() / channels);
  bool ok = sf_writef_short(f, pcm.data(), frames) == frames;
  sf_close(f);
  return ok;
}

inline bool RunCommand(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Encodes seconds of the generated signal with lame; extra holds lame's options (bit rate, VBR,
// mode, tags).
inline bool MakeMp3(const std::string& path, double seconds, int channels, int rate,
                    const std::vector<std::string>& extra, uint32_t seed = 1) {
  std::string wav = path + ".src.wav";
  auto pcm = MakeSignal(static_cast<int>(seconds * rate), channels, rate, seed);
  if (!WriteSoundFile(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, channels, rate, pcm)) return false;
  std::vector<std::string> args = {"lame", "--quiet", "--nohist"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(wav);
  args.push_back(path);
  bool ok = RunCommand(args);
  unlink(wav.c_str());
  return ok;
}

struct Decoded {
  int channels = 0;
  long rate = 0;
  std::vector<float> samples;  // interleaved, full scale ±1.0
  size_t Frames() const { return channels ? samples.size() / channels : 0; }
};

// libmpg123 decoding the whole file by itself: no gapless trimming, the Info frame decoded as audio.
inline Decoded Mpg123Decode(const std::string& path) {
  Decoded d;
  mpg123_init();
  mpg123_handle* h = mpg123_new(nullptr, nullptr);
  if (!h) return d;
  mpg123_param(h, MPG123_FLAGS, MPG123_QUIET | MPG123_FORCE_FLOAT | MPG123_IGNORE_INFOFRAME, 0);
  mpg123_format_none(h);
  const long* rates = nullptr;
  size_t count = 0;
  mpg123_rates(&rates, &count);
  for (size_t i = 0; i < count; ++i) mpg123_format(h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
  if (mpg123_open(h, path.c_str()) == MPG123_OK) {
    for (;;) {
      off_t num;
      unsigned char* audio;
      size_t bytes;
      int r = mpg123_decode_frame(h, &num, &audio, &bytes);
      if (r == MPG123_NEW_FORMAT) {
        int enc;
        mpg123_getformat(h, &d.rate, &d.channels, &enc);
        continue;
      }
      if (r != MPG123_OK) break;
      const float* f = reinterpret_cast<const float*>(audio);
      d.samples.insert(d.samples.end(), f, f + bytes / sizeof(float));
    }
    mpg123_close(h);
  }
  mpg123_delete(h);
  return d;
}

}  // namespace tarn_fixtures
