#pragma once
// One track of an audio CD as a decoder: 44100 Hz, stereo, 16-bit, seekable to the frame and
// readable backwards. A track path is "<device path>/<track number>.cda", e.g. "/dev/sr0/3.cda".

#include <cstdint>

#include "tovrapalette/cd/cd_device.h"
#include "tovrapalette/stream/decoder.h"

namespace OrvaneSDK {

class CtovraDecoderCd : public CtovraDecoder {
 public:
  CtovraDecoderCd() = default;
  ~CtovraDecoderCd() override;

  int Open(const char* path, int mode) override;
  void Close() override;

  int64_t GetLength() const override { return m_lEnd - m_lStart; }
  uint32_t GetSampleRate() const override { return 44100; }
  uint32_t GetChannels() const override { return 2; }
  uint32_t GetOptimalReadSize() const override { return 9408; }

  static uint32_t GetCodecType();
  static int GetFormats(int index, const char** extension, const char** description);
  static int IsFormatSupported(const char* extension);

  static const char m_szFormat[1][6];
  static const char m_szExtension[1][50];

 protected:
  void OnPosition(int64_t position) override;
  void OnDirectionChange() override;
  void OnReadSamples(double* buffer, uint32_t frames, int64_t position, uint32_t channels) override;
  void OnReadSamples(int16_t* buffer, uint32_t frames, int64_t position, uint32_t channels) override;

 private:
  static constexpr uint32_t kFrames = CtovraCDDevice::kSectorFrames;
  static constexpr int64_t kUnknown = INT64_MIN;

  // Places the stream so that the next frame handed out forwards is track frame t, or the next
  // frames handed out backwards end just before it.
  bool Seek(int64_t t);
  // Makes sure the stream stands where a read of frames [p, p + n) has to begin.
  bool Place(int64_t p, uint32_t n);
  bool LoadSector();
  // Hands out n frames in disc order, forwards from the start of out or backwards from its end;
  // the frames the disc did not give are silence. Returns how many came from the disc.
  uint32_t HandOut(int16_t* out, uint32_t n);
  bool Backwards() const { return m_pDevice && m_pDevice->ReverseReadDirection(); }

  CtovraCDDevice* m_pDevice = nullptr;
  int64_t m_lStart = 0;  // frames on the disc; the track is [start, end)
  int64_t m_lEnd = 0;
  int16_t m_aSector[kFrames * 2] = {};
  uint32_t m_dwLeft = 0;   // frames of the sector not yet handed out in the current direction
  uint32_t m_dwPlace = 0;  // read place inside the sector
  int64_t m_llStream = kUnknown;  // the track frame the stream stands at
  int16_t m_aPiece[kFrames * 2] = {};
};

}  // namespace OrvaneSDK
