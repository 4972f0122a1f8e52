#pragma once
// Test support for the track cache: a ramp decoder whose frames name their own index, so that any
// frame read back can be checked against the frame that belongs at its position.
//
// Frame i holds left = i % 30000 + 2 and right = i / 30000 + 2: no track frame has a sample below 2,
// while the ring's zeros and the decoders' silence (1) are both at most 1.

#include <atomic>
#include <cstdint>
#include <cstring>

#include "tovrapalette/stream/codec_cached.h"
#include "tovrapalette/stream/decoder.h"

namespace tarn_testing {

constexpr int64_t kRampSpan = 30000;

inline int16_t RampLeft(int64_t i) { return static_cast<int16_t>(i % kRampSpan + 2); }
inline int16_t RampRight(int64_t i) { return static_cast<int16_t>(i / kRampSpan + 2); }

// What a stereo frame decodes to: its index, −1 for silence (both samples ≤ 1), −2 for a frame that
// is neither (torn or foreign).
inline int64_t RampIndex(int16_t left, int16_t right) {
  if (left <= 1 && right <= 1 && left >= 0 && right >= 0) return -1;
  if (left < 2 || right < 2 || left >= kRampSpan + 2) return -2;
  return static_cast<int64_t>(right - 2) * kRampSpan + (left - 2);
}

// The settings every new ramp decoder takes (the cache creates its decoder through a plain
// function, so they are process-wide; tests set them before constructing the cache).
struct RampSettings {
  static inline std::atomic<int64_t> length{1000000};
  static inline std::atomic<uint32_t> channels{2};
  static inline std::atomic<uint32_t> optimalReadSize{4096};
  static inline std::atomic<int> codecType{1};
  static void Reset() {
    length = 1000000;
    channels = 2;
    optimalReadSize = 4096;
    codecType = 1;
  }
};

class RampDecoder : public OrvaneSDK::CtovraDecoder {
 public:
  // A path containing "nosuch" fails to open; one ending in ".cda" opens as an audio-CD track.
  int Open(const char* path, int mode) override {
    if (!path || std::strstr(path, "nosuch")) return 0;
    if (!CtovraDecoder::Open(path, mode)) return 0;
    size_t len = std::strlen(path);
    m_iCodec = len >= 4 && std::strcmp(path + len - 4, ".cda") == 0 ? 3 : RampSettings::codecType.load();
    m_llLength = RampSettings::length.load();
    m_dwChannels = RampSettings::channels.load();
    m_dwOptimal = RampSettings::optimalReadSize.load();
    return 1;
  }
  void Close() override {
    m_llLength = 0;
    m_iCodec = 0;
    CtovraDecoder::Close();
  }
  int GetCodecType() const { return m_iCodec; }
  int64_t GetLength() const override { return m_llLength; }
  uint32_t GetSampleRate() const override { return 44100; }
  uint32_t GetChannels() const override { return m_dwChannels; }
  uint32_t GetOptimalReadSize() const override { return m_dwOptimal; }
  int64_t FramesDecoded() const { return m_llDecoded; }

 protected:
  void OnPosition(int64_t position) override { m_llFile = position; }
  void OnReadSamples(int16_t* buffer, uint32_t frames, int64_t position, uint32_t channels) override {
    (void)position;  // reads at the file's own place, as a file decoder does
    for (uint32_t f = 0; f < frames; ++f) {
      const int64_t i = m_llFile + f;
      if (channels == 1) {
        buffer[f] = RampLeft(i);
      } else {
        buffer[2 * f] = RampLeft(i);
        buffer[2 * f + 1] = RampRight(i);
      }
    }
    m_llFile += frames;
    m_llDecoded += frames;
  }
  void OnReadSamples(double* buffer, uint32_t frames, int64_t position, uint32_t channels) override {
    (void)position;
    for (uint32_t f = 0; f < frames; ++f) {
      const int64_t i = m_llFile + f;
      for (uint32_t c = 0; c < channels; ++c) buffer[f * channels + c] = (c == 0 ? RampLeft(i) : RampRight(i)) / 32767.0;
    }
    m_llFile += frames;
    m_llDecoded += frames;
  }

 private:
  int64_t m_llLength = 0;
  int64_t m_llFile = 0;
  int64_t m_llDecoded = 0;
  uint32_t m_dwChannels = 2;
  uint32_t m_dwOptimal = 4096;
  int m_iCodec = 0;
};

inline std::unique_ptr<OrvaneSDK::CtovraCacheSource> CreateRampSource() {
  return std::make_unique<OrvaneSDK::CtovraCacheSourceOf<RampDecoder>>();
}

}  // namespace tarn_testing
