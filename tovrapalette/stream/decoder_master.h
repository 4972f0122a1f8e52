#pragma once
// The decoder that every user opens: picks the wave, MP3 or audio-CD decoder by the path's
// extension and forwards every operation to it.

#include <cstdint>
#include <memory>

#include "tovrapalette/stream/decoder_cd.h"
#include "tovrapalette/stream/decoder_mp3.h"
#include "tovrapalette/stream/decoder_wave.h"
#include "tovrapalette/stream/pcm_stream.h"

namespace OrvaneSDK {

class CtovraDecoderMaster : public ItovraDecoder {
 public:
  CtovraDecoderMaster();
  ~CtovraDecoderMaster() override;
  CtovraDecoderMaster(const CtovraDecoderMaster&) = delete;
  CtovraDecoderMaster& operator=(const CtovraDecoderMaster&) = delete;

  // ItovraPCMStream
  void SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) override;
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override;
  void Start() override;
  void Stop() override;
  uint32_t GetLatency() const override;

  // ItovraDecoder
  void ChangeDirection() override;
  int IsReversed() const override;
  int IsPlayingReversed(int n) const override;
  int64_t GetLength() const override;
  int64_t AvailableLength() const override;
  int64_t GetPosition() const override;
  void SetPosition(int64_t position) override;
  uint32_t GetSampleRate() const override;
  uint32_t GetChannels() const override;
  uint32_t GetOptimalReadSize() const override;

  virtual void ReadSamples(int16_t* buffer, uint32_t frames, uint32_t channels);
  virtual int Idle();
  // 0 when a decoder is already selected, for a null or too short path, a path that is no regular
  // file, an unknown extension, or a file the chosen decoder cannot open or whose sample rate lies
  // outside kMinSampleRate..kMaxSampleRate (that decoder then stays selected until Close).
  virtual int Open(const char* path, int mode);
  virtual void Close();

  uint32_t GetCodecType() const;
  int IsMp3Pro() const;
  int Mp3Vbr() const;
  int Mp3BitRate() const;

  // The wave, MP3 and audio-CD table entries in that order (indexes 0 to 5).
  static int GetFormats(int index, const char** extension, const char** description);
  static int IsFormatSupported(const char* extension);

 private:
  CtovraDecoder* m_pSelected = nullptr;
  CtovraDecoderWave m_wave;
  CtovraDecoderCd m_cd;
  std::unique_ptr<CtovraDecoderMp3> m_pMp3;
};

}  // namespace OrvaneSDK
