#pragma once
// Fan-in for the pull graph: the sum of the blocks of several source streams. Slots may be empty
// (null) or disabled; the first slot that is actually read provides the block and the others add to
// it, and a bus with nothing to read gives silence. Sources are not owned.
//
// Threads: reads run on the DSP thread. Slots and flags are atomics, so an owner may change them
// from its own thread; a change takes effect with the next block.

#include <atomic>
#include <cstdint>
#include <vector>

#include "tovrapalette/stream/pcm_stream.h"

namespace OrvaneSDK {

class CtovraSummingBuss : public CtovraPCMStream {
 public:
  CtovraSummingBuss(std::atomic<ItovraPCMStream*>* sources, std::atomic<int>* disabled, uint32_t count);
  ~CtovraSummingBuss() override = default;
  CtovraSummingBuss(const CtovraSummingBuss&) = delete;
  CtovraSummingBuss& operator=(const CtovraSummingBuss&) = delete;

  // Forwards to every source present, disabled ones included, then sizes the scratch block.
  void SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) override;
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override;

  virtual uint32_t SourceCount() const { return m_count; }
  // Puts a stream in a slot (null empties it); indices outside the slots are ignored.
  virtual void SetSource(uint32_t index, ItovraPCMStream* stream);
  virtual void Disabled(uint32_t index, int disabled);
  virtual int Disabled(uint32_t index) const;

 private:
  std::atomic<ItovraPCMStream*>* m_sources;
  std::atomic<int>* m_disabled;
  uint32_t m_count;
  std::vector<double> m_scratch;
};

// The slot arrays live in the derived class and are zeroed there: the base only points at them.
template <uint32_t kSlots>
class CtovraSummingBussN : public CtovraSummingBuss {
 public:
  CtovraSummingBussN() : CtovraSummingBuss(m_slots, m_flags, kSlots) {}

 private:
  std::atomic<ItovraPCMStream*> m_slots[kSlots] = {};
  std::atomic<int> m_flags[kSlots] = {};
};

class CtovraSummingBuss2 : public CtovraSummingBussN<2> {};
class CtovraSummingBuss4 : public CtovraSummingBussN<4> {};
class CtovraSummingBuss8 : public CtovraSummingBussN<8> {};

}  // namespace OrvaneSDK
