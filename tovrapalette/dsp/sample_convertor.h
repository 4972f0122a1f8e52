#pragma once
// Converts a decoder's frames from the file's sample rate to the graph's: an embedded, never-started
// pitch stage resamples at input rate / output rate, and positions and lengths that pass through
// are scaled to output-rate frames. Equal rates take the resampler out of the path.

#include <atomic>
#include <cstdint>

#include "tovrapalette/dsp/pitch.h"
#include "tovrapalette/stream/pcm_stream.h"

namespace OrvaneSDK {

class CtovraSampleConvertor : public CtovraDecoderFilter {
 public:
  CtovraSampleConvertor();
  ~CtovraSampleConvertor() override;
  CtovraSampleConvertor(const CtovraSampleConvertor&) = delete;
  CtovraSampleConvertor& operator=(const CtovraSampleConvertor&) = delete;

  void SetSource(ItovraDecoder* source) override;
  void SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) override;
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override;
  int64_t GetLength() const override;
  int64_t GetPosition() const override;
  void SetPosition(int64_t position) override;
  uint32_t GetSampleRate() const override;

  // The rate of the frames the source delivers. A rate of 0 is refused.
  void InputSampleRate(unsigned long rate);

  const CtovraPitch& Resampler() const { return m_resampler; }
  // Output frames per source frame: converts the reader's positions to the chain's.
  float Scale() const { return m_fScale.load(std::memory_order_relaxed); }

 private:
  // Speed and scale follow from both rates; recomputed whenever either changes.
  void ApplyRates();

  CtovraPitch m_resampler;
  std::atomic<uint32_t> m_dwOutputRate{0};
  std::atomic<uint32_t> m_dwInputRate{44100};
  std::atomic<float> m_fScale{1.0f};
};

}  // namespace OrvaneSDK
