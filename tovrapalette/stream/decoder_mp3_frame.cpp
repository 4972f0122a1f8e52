#include "tovrapalette/stream/decoder_mp3_frame.h"

#include <mpg123.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace OrvaneSDK {

namespace {

// kbit/s by [MPEG-1 (0) or MPEG-2/2.5 (1)][layer I, II, III][index]
constexpr int kBitRates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};

// Hz by [version field][index]
constexpr int kSampleRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

int FrameHeader::SampleRate() const { return kSampleRates[Version()][(m_b[2] >> 2) & 3]; }

int FrameHeader::BitRate() const {
  int layerRow = 3 - Layer();  // Layer I = 0 … Layer III = 2
  return kBitRates[Version() == 3 ? 0 : 1][layerRow][m_b[2] >> 4] * 1000;
}

int FrameHeader::GetFrameLength(int isMp3Pro, unsigned short& samples) const {
  if (m_b[0] != 0xFF || (m_b[1] & 0xE0) != 0xE0) return -1;
  const int version = Version();
  const int layer = Layer();
  if (version == 1 || layer == 0) return -1;
  const int bitIndex = m_b[2] >> 4;
  const int rateIndex = (m_b[2] >> 2) & 3;
  if (bitIndex == 0 || bitIndex == 15 || rateIndex == 3) return -1;
  const int bitRate = BitRate();
  int rate = SampleRate();
  if (bitRate == 0 || rate == 0) return -1;
  if (isMp3Pro) rate *= 2;
  const int padding = (m_b[2] >> 1) & 1;
  int length;
  if (layer == 3) {  // Layer I: slots of 4 bytes
    length = (12 * bitRate / rate + padding) * 4;
    samples = 384;
  } else if (layer == 2) {  // Layer II: 1152 samples at every rate
    length = 144 * bitRate / rate + padding;
    samples = 1152;
  } else if (isMp3Pro) {
    length = 144 * bitRate / rate + padding;
    samples = (rate == 22050 || rate == 24000) ? 576 : 1152;
  } else {
    length = (version == 3 ? 144 : 72) * bitRate / rate + padding;
    samples = version == 3 ? 1152 : 576;
  }
  if (length < 12 || length > 1730) return -1;
  return length;
}

int CtovraMp3StreamInfo::Init(const uint8_t* data, uint32_t bytes, int64_t dataBytes) {
  m_info = Mp3StreamInfo{};
  m_bToc = false;
  m_llDataBytes = dataBytes;
  m_llTocBytes = dataBytes;
  if (!data || bytes < 4 || dataBytes <= 0) return 0;
  FrameHeader h(data);
  unsigned short spf = 0;
  int length = h.GetFrameLength(0, spf);
  if (length < 0) return 0;
  m_info.sampleRate = h.SampleRate();
  m_info.channels = h.Channels();
  m_info.bitRate = h.BitRate();
  m_info.samplesPerFrame = spf;
  const double frameMs = spf * 1000.0 / m_info.sampleRate;

  // Xing/Info sits right after the side information, VBRI 32 bytes after the header.
  const bool mpeg1 = h.Version() == 3;
  const uint32_t side = mpeg1 ? (m_info.channels == 1 ? 17 : 32) : (m_info.channels == 1 ? 9 : 17);
  const uint32_t limit = std::min<uint32_t>(bytes, static_cast<uint32_t>(length));
  int64_t frames = 0, streamBytes = 0;
  uint32_t x = 4 + side;
  if (h.Layer() == 1 && x + 8 <= limit && (!std::memcmp(data + x, "Xing", 4) || !std::memcmp(data + x, "Info", 4))) {
    m_info.vbr = !std::memcmp(data + x, "Xing", 4);
    uint32_t flags = BigEndian32(data + x + 4);
    uint32_t p = x + 8;
    if ((flags & 1) && p + 4 <= limit) frames = BigEndian32(data + p), p += 4;
    if ((flags & 2) && p + 4 <= limit) streamBytes = BigEndian32(data + p), p += 4;
    if ((flags & 4) && p + 100 <= limit) {
      std::memcpy(m_toc, data + p, 100);
      m_bToc = true;
    }
  } else if (36 + 26 <= limit && !std::memcmp(data + 36, "VBRI", 4)) {
    m_info.vbr = 1;
    streamBytes = BigEndian32(data + 36 + 10);
    frames = BigEndian32(data + 36 + 14);
  }
  // What the bytes can hold: the whole frames of the header's rate (a constant-rate stream
  // keeps its frames within a byte of that rate's average length), and for a variable rate the
  // frames of the longest and of the shortest length the stream's version and layer allow.
  const double bytesPerFrame = spf / 8.0 * m_info.bitRate / m_info.sampleRate;
  const int64_t byteFrames = static_cast<int64_t>((static_cast<double>(dataBytes) + 1.0) / bytesPerFrame);
  const int versionRow = h.Version() == 3 ? 0 : 1, layerRow = 3 - h.Layer();
  const double shortest = spf / 8.0 * kBitRates[versionRow][layerRow][1] * 1000.0 / m_info.sampleRate;
  const double longest = spf / 8.0 * kBitRates[versionRow][layerRow][14] * 1000.0 / m_info.sampleRate + 1;
  if (frames > 0) {
    // The Info/Xing frame itself is decoded as a frame of the stream.
    frames += 1;
    // A file cut short holds only its share of the frames the tag counted.
    if (m_info.vbr && streamBytes > dataBytes)
      frames = static_cast<int64_t>(static_cast<double>(frames) * static_cast<double>(dataBytes) / static_cast<double>(streamBytes));
    // A count the bytes cannot hold is not the stream's. A constant-rate count may fall short of
    // the bytes (data appended after the stream) but never exceed them.
    const bool trusted = m_info.vbr ? frames >= static_cast<int64_t>(dataBytes / longest) &&
                                          frames <= static_cast<int64_t>(dataBytes / shortest) + 1
                                    : frames <= byteFrames && frames >= byteFrames / 2;
    if (!trusted) {
      frames = 0;
      streamBytes = 0;
      m_bToc = false;
    }
  }
  if (frames > 0) {
    m_info.frames = frames;
    m_info.durationMs = static_cast<double>(m_info.frames) * frameMs;
    int64_t audioBytes = streamBytes > 0 ? std::min<int64_t>(streamBytes, dataBytes) : dataBytes;
    if (streamBytes > 0) m_llTocBytes = audioBytes;
    // A variable rate reports its average; a constant rate the rate its headers carry.
    if (m_info.vbr) m_info.bitRate = static_cast<int>(audioBytes * 8.0 * 1000.0 / m_info.durationMs);
  } else if (m_info.vbr) {
    m_info.estimated = 1;
    // A variable rate without a count to trust: the average length of the frames that follow
    // in the block read.
    int64_t sampled = 0, sampledBytes = 0;
    for (uint32_t o = static_cast<uint32_t>(length); o + 4 <= bytes;) {
      FrameHeader f(data + o);
      unsigned short fs = 0;
      const int l = f.GetFrameLength(0, fs);
      if (l < 0 || !f.SameStream(h) || fs != spf) break;
      ++sampled;
      sampledBytes += l;
      o += static_cast<uint32_t>(l);
    }
    if (sampled >= 2) {
      m_info.frames = 1 + (dataBytes - length) * sampled / sampledBytes;
      m_info.bitRate = static_cast<int>(sampledBytes * 8.0 * m_info.sampleRate / (static_cast<double>(sampled) * spf));
    } else {
      m_info.frames = byteFrames;
    }
    m_info.durationMs = static_cast<double>(m_info.frames) * frameMs;
  } else {
    m_info.estimated = 1;
    m_info.frames = byteFrames;
    m_info.durationMs = static_cast<double>(byteFrames) * frameMs;
  }
  return 1;
}

int64_t CtovraMp3StreamInfo::SeekPointByTime(uint32_t ms) const {
  if (m_info.durationMs <= 0) return 0;
  if (m_bToc) {
    double percent = std::clamp(ms * 100.0 / m_info.durationMs, 0.0, 99.999);
    int a = static_cast<int>(percent);
    double fa = m_toc[a];
    double fb = a < 99 ? m_toc[a + 1] : 256.0;
    double fx = fa + (fb - fa) * (percent - a);
    return static_cast<int64_t>(fx / 256.0 * static_cast<double>(m_llTocBytes));
  }
  return std::min<int64_t>(static_cast<int64_t>(static_cast<double>(ms) * m_info.bitRate / 8000.0), m_llDataBytes);
}

namespace {

class Mp3FrameDecoderMpg123 final : public ItovraMp3FrameDecoder {
 public:
  Mp3FrameDecoderMpg123() {
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
    m_h = mpg123_new(nullptr, nullptr);
    if (!m_h) return;
    // Whole frames are fed, so no read-ahead is needed to trust the first one; no gapless
    // trimming and the Info frame decoded as audio keep one frame in, one frame out.
    mpg123_param(m_h, MPG123_FLAGS, MPG123_QUIET | MPG123_FORCE_FLOAT | MPG123_IGNORE_INFOFRAME | MPG123_NO_READAHEAD, 0);
    mpg123_format_none(m_h);
    const long* rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; i < count; ++i) mpg123_format(m_h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    mpg123_open_feed(m_h);
  }
  ~Mp3FrameDecoderMpg123() override {
    if (m_h) {
      mpg123_close(m_h);
      mpg123_delete(m_h);
    }
  }

  void Reset() override {
    if (m_h) mpg123_open_feed(m_h);
  }

  int DecodeFrame(float* out, int outBytes, int* produced) override {
    *produced = 0;
    if (!m_h) return 0;
    off_t num = 0;
    unsigned char* audio = nullptr;
    size_t bytes = 0;
    int r = mpg123_decode_frame(m_h, &num, &audio, &bytes);
    if (r == MPG123_NEW_FORMAT) r = mpg123_decode_frame(m_h, &num, &audio, &bytes);
    if (r == MPG123_NEED_MORE) return 1;
    if (r != MPG123_OK || !audio) return 0;
    size_t n = std::min<size_t>(bytes, static_cast<size_t>(outBytes)) / sizeof(float);
    const float* in = reinterpret_cast<const float*>(audio);
    for (size_t i = 0; i < n; ++i) out[i] = in[i] * 32768.0f;
    *produced = static_cast<int>(n * sizeof(float));
    return 1;
  }

  void Fill(const uint8_t* data, int bytes) override {
    if (m_h && bytes > 0) mpg123_feed(m_h, data, static_cast<size_t>(bytes));
  }

  int GetInputLeft() const override {
    long fill = 0;
    double dfill = 0;
    if (!m_h || mpg123_getstate(m_h, MPG123_BUFFERFILL, &fill, &dfill) != MPG123_OK) return 0;
    return static_cast<int>(fill);
  }
  int GetInputFree() const override { return 8192 - GetInputLeft(); }

 private:
  mpg123_handle* m_h = nullptr;
};

}  // namespace

std::unique_ptr<ItovraMp3FrameDecoder> CreateMp3FrameDecoder() { return std::make_unique<Mp3FrameDecoderMpg123>(); }

}  // namespace OrvaneSDK
