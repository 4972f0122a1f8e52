/*
 * Keeps a fixed number of small cue blocks of decoded frames beside the track ring, filled either
 * by decoding straight from the inner decoder under the cache lock (SaveCue) or by copying out of
 * the ring (SaveCueFromCache). A read first copies from the ring, then overwrites the buffer from
 * the first filled cue block that covers the whole request. Each block has a source position, a
 * filled flag and a sequence count that is odd from BeginWrite to EndWrite. Readers skip odd
 * counts and fall back to the ring copy if the count moved while they copied.
 */
#include "tovrapalette/stream/codec_cached_cues.h"

#include <sched.h>

#include <algorithm>
#include <cmath>

namespace OrvaneSDK {

namespace {
// Far enough from the 64-bit limits that position + block never overflows.
constexpr float kFrameLimit = 4.0e18f;

// NaN gives 0, and the clamp keeps the float-to-int64 cast in range, so an infinite quotient
// becomes 4e18 rather than an undefined conversion.
int64_t TruncToFrame(float v) {
  if (std::isnan(v)) return 0;
  v = std::clamp(v, -kFrameLimit, kFrameLimit);
  return static_cast<int64_t>(v);
}

// NaN, infinite, zero or negative ratios make SaveCue and SaveCueFromCache return without change
// and IsSampleInCueCache return -1.
bool UsableRatio(float ratio) { return std::isfinite(ratio) && ratio > 0.0f; }

// Maps any position, negative too, to a slot in [0, n): pos -1, n 4 gives (-1 + 4) % 4 = 3.
int64_t BlockIndex(int64_t pos, int32_t n) { return ((pos % n) + n) % n; }
}  // namespace

// The store is sized for two samples per frame, but each block is laid out with RingChannels()
// samples per frame. With zero cues every cue call returns early.
CtovraCodecCachedWCues::CtovraCodecCachedWCues(int32_t frames, uint16_t cues, int32_t perCue,
                                               CtovraCacheSourceFactory factory)
    : CtovraCodecCached(frames, factory),
      m_wCues(cues),
      m_lPerCue(perCue > 0 ? perCue : 1),
      m_pCueStore(new int16_t[static_cast<size_t>(cues) * static_cast<size_t>(m_lPerCue) * 2]()),
      m_pllCuePos(std::make_unique<std::atomic<int64_t>[]>(cues)),
      m_piCueFilled(std::make_unique<std::atomic<int32_t>[]>(cues)),
      m_pdwCueSeq(std::make_unique<std::atomic<uint32_t>[]>(cues)),
      m_pCueStage(new int16_t[static_cast<size_t>(m_lPerCue) * 2]()) {
  // Each cue starts at position 0, empty, with an even sequence count, so readers never take it
  // for a block being rewritten.
  for (uint16_t i = 0; i < cues; ++i) {
    m_pllCuePos[i].store(0, std::memory_order_relaxed);
    m_piCueFilled[i].store(0, std::memory_order_relaxed);
    m_pdwCueSeq[i].store(0, std::memory_order_relaxed);
  }
}

// ShutDown runs before the cue arrays are freed, so the cache thread has left its step by then.
CtovraCodecCachedWCues::~CtovraCodecCachedWCues() {
  ShutDown();
  delete[] m_pCueStore;
  delete[] m_pCueStage;
}

// A ratio of exactly 1 passes the position through untouched. Otherwise the float quotient is
// truncated toward zero: 88200 at ratio 2.0 gives 44100. Positions above 2^24 are rounded on
// conversion to float.
int64_t CtovraCodecCachedWCues::SourceFrame(int64_t position, float ratio) {
  if (ratio == 1.0f) return position;
  const float f = static_cast<float>(position);
  const float q = f / ratio;
  return TruncToFrame(q);
}

// The release fence pairs with the reader's acquire fence: a reader that copied any sample written
// after this sees the changed count.
void CtovraCodecCachedWCues::BeginWrite(uint16_t cue) {
  m_piCueFilled[cue].store(0, std::memory_order_relaxed);
  m_pdwCueSeq[cue].fetch_add(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
}

// The position is stored before the count turns even, and filled is set last, so a reader that
// sees filled also sees the new position.
void CtovraCodecCachedWCues::EndWrite(uint16_t cue, int64_t position, int filled) {
  m_pllCuePos[cue].store(position, std::memory_order_relaxed);
  m_pdwCueSeq[cue].fetch_add(1, std::memory_order_release);
  m_piCueFilled[cue].store(filled, std::memory_order_release);
}

// Zeroes with the current RingChannels() layout, and covers the whole store whatever the channel
// count.
void CtovraCodecCachedWCues::ClearAll() {
  for (uint16_t i = 0; i < m_wCues; ++i) BeginWrite(i);
  ZeroFrames(m_pCueStore, static_cast<size_t>(m_wCues) * static_cast<size_t>(m_lPerCue) * 2, RingChannels());
  for (uint16_t i = 0; i < m_wCues; ++i) EndWrite(i, 0, 0);
}

// Cues are cleared before the base may change the channel count, because block layout depends on
// it.
void CtovraCodecCachedWCues::SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) {
  ClearAll();
  CtovraCodecCached::SetFrameSize(frames, channels, sampleRate);
}

int CtovraCodecCachedWCues::Open(const char* path, int mode) {
  ClearAll();
  return CtovraCodecCached::Open(path, mode);
}

// Frame pos sits at slot pos % m_lPerCue of the cue's block, so a block is stored rotated and n
// must not exceed m_lPerCue.
void CtovraCodecCachedWCues::GetCueBuffPointers(uint16_t cue, int64_t pos, int32_t n, int16_t*& first,
                                                int32_t& firstFrames, int16_t*& second,
                                                int32_t& secondFrames) const {
  const uint32_t ch = RingChannels();
  int16_t* block = m_pCueStore + static_cast<size_t>(cue) * static_cast<size_t>(m_lPerCue) * ch;
  RingPieces(block, m_lPerCue, ch, pos, n, first, firstFrames, second, secondFrames);
}

// Moves the inner decoder to src under the cache lock. DecodeBlock repositions it when its
// position differs. The callback hears the old position (skipped when it is 0) before the rewrite
// and the new one after.
void CtovraCodecCachedWCues::SaveCue(uint16_t cue, int64_t position, float ratio) {
  if (cue >= m_wCues || !UsableRatio(ratio)) return;
  const int64_t src = SourceFrame(position, ratio);
  const uint32_t rc = RingChannels();
  LockCache();
  CtovraCacheSource& inner = Inner();
  if (inner.GetPosition() != src) inner.SetPosition(src);
  inner.ReadSamples(m_pCueStage, static_cast<uint32_t>(m_lPerCue), rc);

  const int64_t old = m_pllCuePos[cue].load(std::memory_order_relaxed);
  if (m_pfnCuePosChanging && old != 0) m_pfnCuePosChanging(cue, old, 1, m_pCuePosChangingData, 1);
  BeginWrite(cue);
  int16_t* first;
  int16_t* second;
  int32_t ff, sf;
  GetCueBuffPointers(cue, src, m_lPerCue, first, ff, second, sf);
  const int16_t* s = m_pCueStage;
  for (int32_t i = 0; i < ff; ++i, s += rc) StoreFrame(first + static_cast<size_t>(i) * rc, rc, s);
  for (int32_t i = 0; i < sf; ++i, s += rc) StoreFrame(second + static_cast<size_t>(i) * rc, rc, s);
  EndWrite(cue, src, 1);
  if (m_pfnCuePosChanging) m_pfnCuePosChanging(cue, src, 0, m_pCuePosChangingData, 0);
  UnlockCache();
}

// True when the whole block [src, src + m_lPerCue) lies inside the retained range.
bool CtovraCodecCachedWCues::InsideRetained(int64_t src) const {
  return RetainedStart() <= src && src + m_lPerCue <= RetainedEnd();
}

// With ensure set and the block outside the window, it seeks a block before src and runs up to ten
// decoding steps on this thread. If the window still lacks the block, the copy goes ahead and
// filled decides the outcome.
void CtovraCodecCachedWCues::SaveCueFromCache(uint16_t cue, int64_t position, int ensure, float ratio) {
  if (cue >= m_wCues || !UsableRatio(ratio)) return;
  const int64_t src = SourceFrame(position, ratio);
  auto inWindow = [&] { return CacheStart() <= src && src + m_lPerCue <= CacheEnd(); };
  if (ensure && !inWindow()) {
    // Only what was running before is resumed: filling the cache must not start a stopped deck or
    // turn on caching for a track whose owner has not started it yet.
    const int wasRunning = IsRunning();
    const int wasCaching = IsCaching();
    Stop();
    StopCache();
    SetPosition(src - m_lPerCue);
    for (int round = 0; round < 10 && !inWindow(); ++round) {
      ReadToCache();
      sched_yield();
    }
    if (wasCaching) StartCache();
    if (wasRunning) Start();
  }

  const int64_t old = m_pllCuePos[cue].load(std::memory_order_relaxed);
  if (m_pfnCuePosChanging && old != 0) m_pfnCuePosChanging(cue, old, 1, m_pCuePosChangingData, 1);
  BeginWrite(cue);
  // The copy races the cache thread: the block counts as filled only when the frames were held by
  // the ring both before and after it (the thread narrows the range before it overwrites a slot).
  bool filled = InsideRetained(src);
  const uint32_t rc = RingChannels();
  const int32_t ringFrames = RingFrames();
  const int16_t* ring = Ring();
  int16_t* block = m_pCueStore + static_cast<size_t>(cue) * static_cast<size_t>(m_lPerCue) * rc;
  // Source frame p comes from ring slot p % ringFrames and goes to block slot p % m_lPerCue.
  for (int32_t f = 0; f < m_lPerCue; ++f) {
    int16_t frame[2];
    const int64_t p = src + f;
    const int16_t* from = ring + static_cast<size_t>(BlockIndex(p, ringFrames)) * rc;
    int16_t* to = block + static_cast<size_t>(BlockIndex(p, m_lPerCue)) * rc;
    LoadFrame(from, rc, frame);
    StoreFrame(to, rc, frame);
  }
  // This pairs with DecodeBlock's release fence after it narrows the range. If a copied slot was
  // overwritten, the second check sees the narrowed range and the block stays empty.
  std::atomic_thread_fence(std::memory_order_acquire);
  filled = filled && InsideRetained(src);
  EndWrite(cue, src, filled ? 1 : 0);
  if (m_pfnCuePosChanging) m_pfnCuePosChanging(cue, src, 0, m_pCuePosChangingData, 0);
}

// The old position is reported before the block is zeroed and left empty at position 0.
void CtovraCodecCachedWCues::ClearCue(uint16_t cue) {
  if (cue >= m_wCues) return;
  const int64_t old = m_pllCuePos[cue].load(std::memory_order_relaxed);
  if (m_pfnCuePosChanging && old != 0) m_pfnCuePosChanging(cue, old, 1, m_pCuePosChangingData, 0);
  BeginWrite(cue);
  const uint32_t rc = RingChannels();
  int16_t* block = m_pCueStore + static_cast<size_t>(cue) * static_cast<size_t>(m_lPerCue) * rc;
  ZeroFrames(block, static_cast<size_t>(m_lPerCue) * rc, rc);
  EndWrite(cue, 0, 0);
}

// This is the inverse of SourceFrame, rounded to nearest: 44100 at ratio 2.0 gives 88200.5,
// truncated to 88200.
int64_t CtovraCodecCachedWCues::GetCuePosition(uint16_t cue, float ratio) const {
  if (cue >= m_wCues) return 0;
  const int64_t pos = m_pllCuePos[cue].load(std::memory_order_relaxed);
  if (ratio == 1.0f) return pos;
  const float v = static_cast<float>(pos) * ratio + 0.5f;
  return TruncToFrame(v);
}

int CtovraCodecCachedWCues::IsCueEmpty(uint16_t cue) const {
  if (cue >= m_wCues) return 1;
  return m_piCueFilled[cue].load(std::memory_order_acquire) == 0 ? 1 : 0;
}

// The end test is strict. With m_lPerCue 15000 and p 1000, 14999 frames at 1000 match, but 15000
// do not. It returns the lowest matching cue index.
int CtovraCodecCachedWCues::FindCue(int64_t src, uint32_t frames) const {
  for (uint16_t i = 0; i < m_wCues; ++i) {
    if (!m_piCueFilled[i].load(std::memory_order_acquire)) continue;
    const int64_t p = m_pllCuePos[i].load(std::memory_order_relaxed);
    if (p <= src && src + static_cast<int64_t>(frames) < p + m_lPerCue) return i;
  }
  return -1;
}

int CtovraCodecCachedWCues::IsSampleInCueCache(int64_t position, uint32_t frames, float ratio) const {
  if (!UsableRatio(ratio)) return -1;
  return FindCue(SourceFrame(position, ratio), frames);
}

// The ring copy always runs first, so the buffer is filled even when no cue matches. At most one
// cue is used. Matching compares the read position directly, with no ratio.
template <typename T>
void CtovraCodecCachedWCues::ReadWithCues(T* buffer, uint32_t n, int64_t pos, uint32_t ch) {
  ReadFromRing(buffer, n, pos, ch);
  const uint32_t rc = RingChannels();
  for (uint16_t i = 0; i < m_wCues; ++i) {
    const uint32_t seq = m_pdwCueSeq[i].load(std::memory_order_acquire);
    if (seq & 1u) continue;  // being rewritten
    if (!m_piCueFilled[i].load(std::memory_order_acquire)) continue;
    const int64_t p = m_pllCuePos[i].load(std::memory_order_relaxed);
    if (!(p <= pos && pos + static_cast<int64_t>(n) < p + m_lPerCue)) continue;
    int16_t* first;
    int16_t* second;
    int32_t ff, sf;
    GetCueBuffPointers(i, pos, static_cast<int32_t>(n), first, ff, second, sf);
    T* out = CopyRingPiece(buffer, first, ff, rc, ch);
    if (sf > 0) CopyRingPiece(out, second, sf, rc, ch);
    std::atomic_thread_fence(std::memory_order_acquire);
    // Rewritten while we copied: the ring's frames rather than a mix of two blocks.
    if (m_pdwCueSeq[i].load(std::memory_order_relaxed) != seq) CopyFromRing(buffer, n, pos, ch);
    return;
  }
}

void CtovraCodecCachedWCues::OnReadSamples(double* buffer, uint32_t frames, int64_t position, uint32_t channels) {
  ReadWithCues(buffer, frames, position, channels);
}

void CtovraCodecCachedWCues::OnReadSamples(int16_t* buffer, uint32_t frames, int64_t position,
                                           uint32_t channels) {
  ReadWithCues(buffer, frames, position, channels);
}

}  // namespace OrvaneSDK
