#include "tovrapalette/stream/decoder_wave.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "tovrapalette/base/sample_utils.h"
#include "tovrapalette/file/file.h"

namespace OrvaneSDK {

const char CtovraDecoderWave::m_szFormat[4][6] = {"wav", "wave", "aif", "aiff"};
const char CtovraDecoderWave::m_szExtension[4][50] = {"Wave audio file (*.wav)", "Wave audio file (*.wave)",
                                                      "Apple audio file (*.aif)", "Apple audio file (*.aiff)"};

uint32_t CtovraDecoderWave::GetCodecType() { return kCodecWave; }

int CtovraDecoderWave::GetFormats(int index, const char** extension, const char** description) {
  if (index < 0 || index >= 4) return 0;
  if (extension) *extension = m_szFormat[index];
  if (description) *description = m_szExtension[index];
  return 1;
}

int CtovraDecoderWave::IsFormatSupported(const char* extension) {
  if (!extension) return 0;
  for (const auto& f : m_szFormat)
    if (strcasecmp(extension, f) == 0) return 1;
  return 0;
}

CtovraDecoderWave::~CtovraDecoderWave() {
  if (m_pFile || m_iFd >= 0) Close();
  delete[] m_pFloat;
}

namespace {

// An ID3v2 tag or an MPEG frame sync at the start: MP3 data, whatever the file's name. libsndfile
// would decode it with a libmpg123 handle of its own, which writes its complaints about damaged
// frames to the console and cannot be told to keep quiet; a wave file never starts so.
bool StartsAsMpeg(int fd) {
  unsigned char head[3] = {};
  const ssize_t read = pread(fd, head, sizeof head, 0);
  const size_t got = read > 0 ? static_cast<size_t>(read) : 0;
  if (got == sizeof head && std::memcmp(head, "ID3", 3) == 0) return true;
  return got >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0;
}

}  // namespace

int CtovraDecoderWave::Open(const char* path, int mode) {
  if (m_pFile || !CtovraFile::IsRegularFile(path)) return 0;
  const int fd = CtovraFile::OpenAudioFile(path);
  if (fd < 0) return 0;
  if (StartsAsMpeg(fd) || !CtovraDecoder::Open(path, mode)) {
    close(fd);
    return 0;
  }
  m_iFd = fd;
  m_info = SF_INFO{};
  // The descriptor stays this decoder's to close, whatever libsndfile makes of it.
  m_pFile = sf_open_fd(fd, SFM_READ, &m_info, SF_FALSE);
  if (!m_pFile || m_info.channels < 1 || m_info.channels > 2 || m_info.frames < 0 ||
      m_info.samplerate < static_cast<int>(kMinSampleRate) || m_info.samplerate > static_cast<int>(kMaxSampleRate)) {
    Close();
    return 0;
  }
  // Float data beyond full scale is clipped rather than wrapped when read as 16-bit.
  sf_command(m_pFile, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  return 1;
}

void CtovraDecoderWave::Close() {
  if (m_pFile) sf_close(m_pFile);
  m_pFile = nullptr;
  if (m_iFd >= 0) close(m_iFd);
  m_iFd = -1;
  m_info = SF_INFO{};
  CtovraDecoder::Close();
}

void CtovraDecoderWave::SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) {
  if (frames != m_dwFloatFrames) {
    float* buf = frames ? new float[static_cast<size_t>(frames) * 2] : nullptr;
    delete[] m_pFloat;
    m_pFloat = buf;
    m_dwFloatFrames = frames;
  }
  CtovraDecoder::SetFrameSize(frames, channels, sampleRate);
}

void CtovraDecoderWave::OnPosition(int64_t position) {
  if (m_pFile) sf_seek(m_pFile, position, SEEK_SET);
}

void CtovraDecoderWave::OnReadSamples(double* buffer, uint32_t frames, int64_t, uint32_t channels) {
  sf_count_t got = m_pFile ? sf_readf_double(m_pFile, buffer, frames) : 0;
  if (got < 0) got = 0;
  // What the file could not give is silence, never what the buffer held before.
  if (static_cast<uint32_t>(got) < frames)
    FillSilence(buffer + static_cast<size_t>(got) * channels, (frames - static_cast<uint32_t>(got)) * channels);
}

void CtovraDecoderWave::OnReadSamples(int16_t* buffer, uint32_t frames, int64_t, uint32_t channels) {
  uint32_t done = 0;
  const bool direct = (m_info.format & 2) != 0;
  // Without a frame size the float staging buffer is missing: a small one on the stack serves.
  float local[256 * 2];
  float* staging = m_pFloat ? m_pFloat : local;
  const uint32_t piece = m_pFloat ? m_dwFloatFrames : 256;
  while (m_pFile && done < frames) {
    uint32_t want = std::min(frames - done, piece);
    int16_t* out = buffer + static_cast<size_t>(done) * channels;
    sf_count_t got;
    if (direct) {
      got = sf_readf_short(m_pFile, out, want);
    } else {
      got = sf_readf_float(m_pFile, staging, want);
      if (got > 0) FloatSamples2Short16Bit(out, staging, static_cast<uint32_t>(got) * channels);
    }
    if (got <= 0) break;
    done += static_cast<uint32_t>(got);
  }
  if (done < frames) FillSilence(buffer + static_cast<size_t>(done) * channels, (frames - done) * channels);
}

}  // namespace OrvaneSDK
