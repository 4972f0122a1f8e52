// Writes the fuzzers' seed inputs: small WAV and AIFF files in several sample formats and the
// PCM source that lame turns into the MP3 seeds.

#include <sndfile.h>

#include <cmath>
#include <string>
#include <vector>

static bool Write(const std::string& path, int format, int channels, int frames) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = 44100;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  std::vector<double> v(static_cast<size_t>(frames) * channels);
  for (size_t i = 0; i < v.size(); ++i) v[i] = 0.5 * std::sin(0.05 * static_cast<double>(i));
  sf_writef_double(f, v.data(), frames);
  sf_close(f);
  return true;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string wav = argv[1], src = argv[2];
  bool ok = Write(wav + "/s16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 300) &&
            Write(wav + "/mono_u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, 200) &&
            Write(wav + "/float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 150) &&
            Write(wav + "/s24.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 2, 150) &&
            Write(src, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100 / 4);
  return ok ? 0 : 1;
}
