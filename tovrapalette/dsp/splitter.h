#pragma once
// Fan-out for the pull graph: several readers take the same block of one source. Reader 0 is the
// splitter itself: it pulls the source and keeps a copy of the block; the other readers (taps) hand
// out that copy, converting mono to stereo or stereo to mono when they are read so.
//
// Reader 0 must be read first in each device frame: a tap read before it delivers the previous
// frame's block. Until reader 0 has been read after SetFrameSize, the taps give silence.
// DSP thread only; nothing allocates while reading.

#include <cstdint>
#include <vector>

#include "tovrapalette/stream/pcm_stream.h"

namespace OrvaneSDK {

class CtovraSplitter : public CtovraPCMStreamFilter {
 public:
  // A read-only view on the splitter's copy of the latest block.
  class SplitSource : public CtovraPCMStream {
   public:
    void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override;

   private:
    friend class CtovraSplitter;
    const CtovraSplitter* m_splitter = nullptr;
  };

  CtovraSplitter(SplitSource* taps, uint32_t tapCount);
  ~CtovraSplitter() override = default;
  CtovraSplitter(const CtovraSplitter&) = delete;
  CtovraSplitter& operator=(const CtovraSplitter&) = delete;

  // Sizes the copy (frames × channels, silent) and the conversion scratch, then the source.
  void SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) override;
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override;

  virtual uint32_t SourceCount() const { return m_tapCount + 1; }
  // Reader i: 0 is the splitter, i ≥ 1 tap i − 1; null outside.
  virtual ItovraPCMStream* Source(uint32_t index);

 private:
  std::vector<double> m_copy;
  mutable std::vector<double> m_scratch;  // the taps' stereo-to-mono conversion
  SplitSource* m_taps;
  uint32_t m_tapCount;
  // Shape of the block in the copy.
  uint32_t m_copyFrames = 0;
  uint32_t m_copyChannels = 0;
};

class CtovraSplitter2 : public CtovraSplitter {
 public:
  CtovraSplitter2() : CtovraSplitter(m_tapArray, 1) {}

 private:
  SplitSource m_tapArray[1];
};

class CtovraSplitter4 : public CtovraSplitter {
 public:
  CtovraSplitter4() : CtovraSplitter(m_tapArray, 3) {}

 private:
  SplitSource m_tapArray[3];
};

}  // namespace OrvaneSDK
