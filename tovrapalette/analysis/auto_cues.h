#pragma once
// Where the audible part of a track begins and ends: a slow envelope follower run over the 16-bit
// samples forwards from the start and backwards from the end until it crosses a threshold.

#include <cstdint>

#include "tovrapalette/stream/pcm_stream.h"

namespace OrvaneSDK {

class CtovraAutoCues {
 public:
  CtovraAutoCues() = default;
  virtual ~CtovraAutoCues();
  CtovraAutoCues(const CtovraAutoCues&) = delete;
  CtovraAutoCues& operator=(const CtovraAutoCues&) = delete;

  void ResetCues(ItovraDecoder* decoder, unsigned long frames);
  int64_t AudioStartPosition() const { return m_llAudioStart; }
  int64_t AudioEndPosition() const { return m_llAudioEnd; }

  // One block of the search over the 16-bit buffer; the envelope state carries over between
  // blocks. The frame position of the crossing, or −1.
  int64_t BuildEnergy(int reverse, long long position, unsigned long samples, unsigned long frames,
                      unsigned long channels, unsigned long rate, short& envelope, short& previous, short& current,
                      float coefficient, float threshold);

  // The block buffer that BuildEnergy reads (frames × channels samples after ResetCues sized it).
  int16_t* SampleBuffer() { return m_pShort; }
  // Grows both buffers to hold `samples` samples; false when that fails.
  bool Reserve(unsigned long samples);

 private:
  int64_t m_llAudioStart = -1;
  int64_t m_llAudioEnd = -1;
  int16_t* m_pShort = nullptr;
  double* m_pDouble = nullptr;
  unsigned long m_dwCapacity = 0;
};

}  // namespace OrvaneSDK
