#pragma once
// The pieces under the MP3 decoder: the 4-byte frame header, the stream facts read from the first
// frame (Xing/Info/VBRI), and the frame decoder that turns whole frames into float samples.

#include <cstdint>
#include <memory>

namespace OrvaneSDK {

class FrameHeader {
 public:
  FrameHeader() = default;
  explicit FrameHeader(const uint8_t* bytes) { Set(bytes); }
  virtual ~FrameHeader() = default;

  void Set(const uint8_t* bytes) {
    for (int i = 0; i < 4; ++i) m_b[i] = bytes[i];
  }
  // Frame length in bytes (12 to 1730) or −1 for anything that is not a usable frame start.
  // samples receives the frame's samples per channel.
  int GetFrameLength(int isMp3Pro, unsigned short& samples) const;

  // Valid only for a header that GetFrameLength accepts.
  int Version() const { return (m_b[1] >> 3) & 3; }  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  int Layer() const { return (m_b[1] >> 1) & 3; }    // 3 Layer I, 2 Layer II, 1 Layer III
  int SampleRate() const;
  int BitRate() const;  // bits per second
  int Channels() const { return (m_b[3] >> 6) == 3 ? 1 : 2; }
  // Two headers of one stream agree on version, layer, sample rate and channel count.
  bool SameStream(const FrameHeader& other) const {
    return (m_b[1] & 0xFE) == (other.m_b[1] & 0xFE) && (m_b[2] & 0x0C) == (other.m_b[2] & 0x0C) &&
           Channels() == other.Channels();
  }

  uint8_t m_b[4] = {};
};

// Stream facts from the first frame and the size of the audio data.
struct Mp3StreamInfo {
  int bitRate = 0;  // bits per second: the headers' rate, or the average for VBR streams
  int channels = 0;
  int sampleRate = 0;
  double durationMs = 0;
  int vbr = 0;
  int mp3Pro = 0;
  // Frames in the stream including an Info/Xing frame: the tag's count when the data's size can
  // hold it, else the whole frames of the first header's rate that fit in the data.
  int64_t frames = 0;
  int estimated = 0;  // frames come from the data's size: no count, or one it cannot hold
  unsigned short samplesPerFrame = 0;
};

class CtovraMp3StreamInfo {
 public:
  // data holds the audio data from its first frame header on; dataBytes is the size of all audio
  // data. Returns non-zero when the first frame is usable.
  int Init(const uint8_t* data, uint32_t bytes, int64_t dataBytes);
  const Mp3StreamInfo& GetInfo() const { return m_info; }
  // Byte offset from the data start of the frame at that time.
  int64_t SeekPointByTime(uint32_t ms) const;

 private:
  Mp3StreamInfo m_info;
  int64_t m_llDataBytes = 0;
  int64_t m_llTocBytes = 0;
  uint8_t m_toc[100] = {};
  bool m_bToc = false;
};

// Decodes whole frames that are handed to it one by one. Each decoded frame is interleaved float
// samples in the 16-bit range.
class ItovraMp3FrameDecoder {
 public:
  virtual ~ItovraMp3FrameDecoder() = default;
  // Forget buffered input and decoder state before feeding from another place of a file.
  virtual void Reset() = 0;
  // Decodes the next frame into out; produced receives the bytes written (0 when more input is
  // needed or the frame could not be decoded). Returns 0 on a decoder error.
  virtual int DecodeFrame(float* out, int outBytes, int* produced) = 0;
  virtual void Fill(const uint8_t* data, int bytes) = 0;
  virtual int GetInputFree() const = 0;
  virtual int GetInputLeft() const = 0;
};

// The frame decoder on libmpg123 in feed mode. The Info frame is decoded like any other frame and
// no gapless trimming happens, so one frame fed gives one frame out and frame numbers stay those of
// the file.
std::unique_ptr<ItovraMp3FrameDecoder> CreateMp3FrameDecoder();

}  // namespace OrvaneSDK
