#pragma once
// The cached decoder with one block of decoded frames per cue point, so that a jump to a cue plays
// at once from memory while the ring refills around the new position.
//
// Cue blocks are written by one thread at a time (the owner's command thread) and read by the DSP
// thread without a lock. A write clears the filled flag, rewrites the block, sets the position and
// sets the flag again (release); a sequence number around it lets a read that raced a rewrite notice
// and play the ring's frames instead of a half-written block.

#include <atomic>
#include <cstdint>
#include <memory>

#include "tovrapalette/stream/codec_cached.h"

namespace OrvaneSDK {

// (cue, position, withdrawn, user data, more follows)
using CuePosChangingFn = void (*)(uint16_t cue, int64_t position, int withdrawn, void* data, int more);

class CtovraCodecCachedWCues : public CtovraCodecCached {
 public:
  CtovraCodecCachedWCues(int32_t frames, uint16_t cues, int32_t perCue,
                         CtovraCacheSourceFactory factory = &CreateMasterCacheSource);
  ~CtovraCodecCachedWCues() override;

  void SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) override;
  int Open(const char* path, int mode) override;

  virtual void SaveCue(uint16_t cue, int64_t position, float ratio);
  virtual void SaveCueFromCache(uint16_t cue, int64_t position, int ensure, float ratio);
  virtual void ClearCue(uint16_t cue);
  virtual int64_t GetCuePosition(uint16_t cue, float ratio) const;
  virtual int IsCueEmpty(uint16_t cue) const;
  virtual uint16_t MaxNumCues() const { return static_cast<uint16_t>(m_wCues - 1); }
  virtual int32_t StoredSamplesPerCue() const { return m_lPerCue; }
  // The first filled cue whose block holds [src, src + frames) with src the source frame of
  // position; −1 when none.
  virtual int IsSampleInCueCache(int64_t position, uint32_t frames, float ratio) const;

  // Output-rate position to source frame: through single precision as the deck's rate ratio needs,
  // exact at ratio 1.
  static int64_t SourceFrame(int64_t position, float ratio);

  CuePosChangingFn m_pfnCuePosChanging = nullptr;
  void* m_pCuePosChangingData = nullptr;

 protected:
  void OnReadSamples(double* buffer, uint32_t frames, int64_t position, uint32_t channels) override;
  void OnReadSamples(int16_t* buffer, uint32_t frames, int64_t position, uint32_t channels) override;

  void GetCueBuffPointers(uint16_t cue, int64_t pos, int32_t n, int16_t*& first, int32_t& firstFrames,
                          int16_t*& second, int32_t& secondFrames) const;

 private:
  template <typename T>
  void ReadWithCues(T* buffer, uint32_t n, int64_t pos, uint32_t ch);
  int FindCue(int64_t src, uint32_t frames) const;
  void BeginWrite(uint16_t cue);
  void EndWrite(uint16_t cue, int64_t position, int filled);
  void ClearAll();
  bool InsideRetained(int64_t src) const;

  const uint16_t m_wCues;
  const int32_t m_lPerCue;
  int16_t* m_pCueStore;
  std::unique_ptr<std::atomic<int64_t>[]> m_pllCuePos;
  std::unique_ptr<std::atomic<int32_t>[]> m_piCueFilled;
  std::unique_ptr<std::atomic<uint32_t>[]> m_pdwCueSeq;
  // One block read from the decoder before it enters the store; used under the cache lock.
  int16_t* m_pCueStage;
};

}  // namespace OrvaneSDK
