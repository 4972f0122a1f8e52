/*
 * Declares a decoder that reads WAV and AIFF files through libsndfile on a file descriptor it
 * opens and closes itself. Open fills m_info, and the length, rate and channel getters report it
 * directly. The base class's reads and seeks reach libsndfile through OnPosition and the two
 * OnReadSamples hooks. SetFrameSize sizes the float staging buffer that 16-bit reads of non-16-bit
 * data go through.
 */
#pragma once
// WAV and AIFF files through libsndfile.

#include <sndfile.h>

#include <cstdint>

#include "tovrapalette/stream/decoder.h"

namespace OrvaneSDK {

class CtovraDecoderWave : public CtovraDecoder {
 public:
  CtovraDecoderWave() = default;
  ~CtovraDecoderWave() override;

  int Open(const char* path, int mode) override;
  void Close() override;
  void SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) override;

  int64_t GetLength() const override { return m_info.frames; }
  uint32_t GetSampleRate() const override { return static_cast<uint32_t>(m_info.samplerate); }
  uint32_t GetChannels() const override { return static_cast<uint32_t>(m_info.channels); }
  uint32_t GetOptimalReadSize() const override { return 20480; }

  static uint32_t GetCodecType();
  static int GetFormats(int index, const char** extension, const char** description);
  static int IsFormatSupported(const char* extension);

  static const char m_szFormat[4][6];
  static const char m_szExtension[4][50];

 protected:
  void OnPosition(int64_t position) override;
  void OnReadSamples(double* buffer, uint32_t frames, int64_t position, uint32_t channels) override;
  void OnReadSamples(int16_t* buffer, uint32_t frames, int64_t position, uint32_t channels) override;

 private:
  // Reset to all zeros by Close, so length, rate and channels read 0 after a refused Open or a
  // Close.
  SF_INFO m_info{};
  SNDFILE* m_pFile = nullptr;
  int m_iFd = -1;  // the file libsndfile reads, closed after it
  // Two floats per frame are enough because Open refuses files with more than two channels.
  float* m_pFloat = nullptr;  // frame size × 2 floats
  // Zero while m_pFloat is null; 16-bit reads then stage 256 frames at a time on the stack.
  uint32_t m_dwFloatFrames = 0;
};

}  // namespace OrvaneSDK
