#pragma once
// A decoder that puts a ring of decoded 16-bit frames between a track file and the real-time path.
// Its own thread decodes ahead of (or, playing backwards, behind) the play position in blocks; a
// read only copies what the ring holds, so the DSP thread never waits for the file.
//
// Sharing: the cache lock serialises every use of the inner decoder and every change of the window.
// The cache's own thread waits for it; the lock lends its holder (a deck's command thread, below the
// cache's thread) the waiter's priority meanwhile, so that a busy thread between the two cannot keep
// the holder, and with it the decoding, from the processor. An audio thread only ever tries it.
// The ring, the window, the retained range and the play position are read without a lock. Ring
// samples are accessed as relaxed atomics: a read that races a decoding step gets old or new frames,
// never a torn sample, and the window and retained range only ever name frames the ring holds (they
// are narrowed before the slots they name are overwritten).

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tovrapalette/base/thread.h"
#include "tovrapalette/stream/decoder.h"

namespace OrvaneSDK {

// What the cache needs of the decoder it wraps. Production wraps a CtovraDecoderMaster; tests wrap
// a decoder of their own through the same adapter.
class CtovraCacheSource {
 public:
  virtual ~CtovraCacheSource() = default;
  virtual int Open(const char* path, int mode) = 0;
  virtual void Close() = 0;
  // 1 wave, 2 MP3, 3 audio-CD track, 0 none.
  virtual int GetCodecType() const = 0;
  virtual void SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void ReadSamples(int16_t* buffer, uint32_t frames, uint32_t channels) = 0;
  virtual int Idle() = 0;
  virtual int64_t GetLength() const = 0;
  virtual int64_t AvailableLength() const = 0;
  virtual int64_t GetPosition() const = 0;
  virtual void SetPosition(int64_t position) = 0;
  virtual uint32_t GetSampleRate() const = 0;
  virtual uint32_t GetChannels() const = 0;
  virtual uint32_t GetOptimalReadSize() const = 0;
};

template <class D>
class CtovraCacheSourceOf final : public CtovraCacheSource {
 public:
  D& Decoder() { return m_Decoder; }

  int Open(const char* path, int mode) override { return m_Decoder.Open(path, mode); }
  void Close() override { m_Decoder.Close(); }
  int GetCodecType() const override {
    if constexpr (requires(const D& d) { d.GetCodecType(); })
      return static_cast<int>(m_Decoder.GetCodecType());
    else
      return 0;
  }
  void SetFrameSize(uint32_t f, uint32_t c, uint32_t r) override { m_Decoder.SetFrameSize(f, c, r); }
  void Start() override { m_Decoder.Start(); }
  void Stop() override { m_Decoder.Stop(); }
  void ReadSamples(int16_t* b, uint32_t f, uint32_t c) override { m_Decoder.ReadSamples(b, f, c); }
  int Idle() override { return m_Decoder.Idle(); }
  int64_t GetLength() const override { return m_Decoder.GetLength(); }
  int64_t AvailableLength() const override { return m_Decoder.AvailableLength(); }
  int64_t GetPosition() const override { return m_Decoder.GetPosition(); }
  void SetPosition(int64_t p) override { m_Decoder.SetPosition(p); }
  uint32_t GetSampleRate() const override { return m_Decoder.GetSampleRate(); }
  uint32_t GetChannels() const override { return m_Decoder.GetChannels(); }
  uint32_t GetOptimalReadSize() const override { return m_Decoder.GetOptimalReadSize(); }

 private:
  D m_Decoder;
};

using CtovraCacheSourceFactory = std::unique_ptr<CtovraCacheSource> (*)();

// The inner decoder every cache uses unless told otherwise: a CtovraDecoderMaster.
std::unique_ptr<CtovraCacheSource> CreateMasterCacheSource();

class CtovraCodecCached : public CtovraDecoder {
 public:
  explicit CtovraCodecCached(int32_t frames, CtovraCacheSourceFactory factory = &CreateMasterCacheSource);
  ~CtovraCodecCached() override;

  void SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) override;
  int64_t GetLength() const override;
  int64_t AvailableLength() const override;
  uint32_t GetSampleRate() const override;
  uint32_t GetChannels() const override;
  uint32_t GetOptimalReadSize() const override;
  // 1 on success, 0 on failure.
  int Open(const char* path, int mode) override;
  void Close() override;
  int Idle() override;

  virtual int IsSampleInCache(int64_t position, uint32_t frames) const;

  void StartCache();
  void StopCache();
  void ResetCache();
  // Decodes frames [from, from + frames) (at most a ring) into the ring at once, on the caller's
  // thread under the cache lock, and sets the window so that a read at `position` finds them. The
  // caller never goes through the read path, so the DSP thread may read the reader meanwhile: it
  // copies old or new frames, never a torn one.
  void Preload(int64_t from, int64_t frames, int64_t position);

  int32_t RingFrames() const { return m_lRingFrames; }
  int64_t CacheStart() const { return m_llCacheStart.load(std::memory_order_acquire); }
  int64_t CacheEnd() const { return m_llCacheEnd.load(std::memory_order_acquire); }
  int64_t RetainedStart() const { return m_llRetainedStart.load(std::memory_order_acquire); }
  int64_t RetainedEnd() const { return m_llRetainedEnd.load(std::memory_order_acquire); }
  int64_t PlayPosition() const { return m_llPlayPos.load(std::memory_order_relaxed); }
  int IsCaching() const { return m_bCaching.load(std::memory_order_acquire); }
  CtovraThread::THREADPRIORITY CachePriority() const { return m_ePriority.load(std::memory_order_relaxed); }

  // One decoding step; returns 1 when it decoded a block.
  int ReadToCache() { return ReadToCacheStep(false); }

 protected:
  void OnReadSamples(double* buffer, uint32_t frames, int64_t position, uint32_t channels) override;
  void OnReadSamples(int16_t* buffer, uint32_t frames, int64_t position, uint32_t channels) override;
  void OnPosition(int64_t position) override;

  // Changes the cache thread's priority; tests watch the calls.
  virtual void ChangeCachePriority(CtovraThread::THREADPRIORITY priority);

  // The ring pieces that hold frames [pos, pos + n), n ≤ ring size.
  void GetBuffPointers(int64_t pos, int32_t n, int16_t*& first, int32_t& firstFrames, int16_t*& second,
                       int32_t& secondFrames) const;
  // The same for any ring: `size` frames of ch samples at base.
  static void RingPieces(int16_t* base, int32_t size, uint32_t ch, int64_t pos, int32_t n, int16_t*& first,
                         int32_t& firstFrames, int16_t*& second, int32_t& secondFrames);
  // Copies frames [pos, pos + n) out of the ring into buffer (ch samples per frame); no lock.
  template <typename T>
  void CopyFromRing(T* buffer, uint32_t n, int64_t pos, uint32_t ch) const;
  template <typename T>
  void ReadFromRing(T* buffer, uint32_t n, int64_t pos, uint32_t ch);

  // Stops caching and the cache thread; every destructor in the hierarchy calls it first, so the
  // thread never runs into an object being torn down.
  void ShutDown();

  void LockCache() { m_Lock.Lock(); }
  void UnlockCache() { m_Lock.Unlock(); }
  CtovraCacheSource& Inner() { return *m_pInner; }
  uint32_t RingChannels() const { return m_dwChannels.load(std::memory_order_relaxed); }
  int16_t* Ring() const { return m_pCache; }
  // Refreshes the lengths and rate that the read path uses; cache lock held.
  void RefreshInnerInfo();

 private:
  static void ThreadProc(void* self);
  int ReadToCacheStep(bool fromThread);
  void ZeroRing();
  void ResetWindow(int64_t position);
  int DecodeBlock(int64_t from, int32_t frames, int64_t length, bool forwards);

  const int32_t m_lRingFrames;
  const int32_t m_lQuarter;
  int16_t* m_pCache;
  std::unique_ptr<CtovraCacheSource> m_pInner;
  CtovraPriorityLock m_Lock;
  CtovraThread m_Thread;
  std::atomic<CtovraThread::THREADPRIORITY> m_ePriority{CtovraThread::PRIORITY_HIGH};

  std::atomic<uint32_t> m_dwChannels{2};
  std::atomic<int64_t> m_llCacheStart{0};
  std::atomic<int64_t> m_llCacheEnd{0};
  std::atomic<int64_t> m_llRetainedStart{0};
  std::atomic<int64_t> m_llRetainedEnd{0};
  std::atomic<int64_t> m_llPlayPos{0};
  std::atomic<uint32_t> m_dwReadSize{4096};
  std::atomic<int> m_bRefill{0};
  std::atomic<int> m_bCaching{0};
  // Set by the first StartCache: from then on reads never decode on the reading thread.
  std::atomic<int> m_bServesAudio{0};
  std::atomic<uint32_t> m_dwLastWake{0};

  // What the read path asks of the inner decoder, kept here so that it never touches the decoder
  // while a command thread opens or closes it.
  std::atomic<int64_t> m_llLength{0};
  std::atomic<int64_t> m_llAvailable{0};
  std::atomic<uint32_t> m_dwSampleRate{0};

  // One decoding block, staged before it enters the ring; used under the cache lock only.
  int16_t* m_pStage = nullptr;
  uint32_t m_dwStageFrames = 0;
};

// Copies frames of a shared ring piece (rc samples per frame) into out (ch per frame, converted to
// doubles for the double path); returns the end of what it wrote.
template <typename T>
T* CopyRingPiece(T* out, const int16_t* piece, int32_t frames, uint32_t rc, uint32_t ch);

// Ring and cue-block frames (one or two 16-bit samples) are read and written by other threads as
// one relaxed atomic unit each: a read that races a write gets the old frame or the new one, never one
// channel of each.
namespace cache_detail {
using Frame32 = uint32_t __attribute__((may_alias));
}
inline void LoadFrame(const int16_t* p, uint32_t rc, int16_t* out) {
  if (rc == 2) {
    const uint32_t v = __atomic_load_n(reinterpret_cast<const cache_detail::Frame32*>(p), __ATOMIC_RELAXED);
    std::memcpy(out, &v, sizeof v);
  } else {
    out[0] = __atomic_load_n(p, __ATOMIC_RELAXED);
  }
}
inline void StoreFrame(int16_t* p, uint32_t rc, const int16_t* in) {
  if (rc == 2) {
    uint32_t v;
    std::memcpy(&v, in, sizeof v);
    __atomic_store_n(reinterpret_cast<cache_detail::Frame32*>(p), v, __ATOMIC_RELAXED);
  } else {
    __atomic_store_n(p, in[0], __ATOMIC_RELAXED);
  }
}
// Zeroes `samples` samples, frame by frame.
inline void ZeroFrames(int16_t* p, size_t samples, uint32_t rc) {
  const int16_t zero[2] = {0, 0};
  for (size_t i = 0; i + rc <= samples; i += rc) StoreFrame(p + i, rc, zero);
}

}  // namespace OrvaneSDK
