#include "tovrapalette/stream/codec_cached.h"

#include <algorithm>
#include <cstring>

#include "tovrapalette/base/sample_utils.h"

namespace OrvaneSDK {

namespace {
constexpr uint32_t kWakeIntervalMs = 100;
constexpr uint32_t kThreadTimeoutMs = 100;
constexpr uint32_t kDefaultReadSize = 4096;
constexpr int kCodecCdTrack = 3;

int64_t RingIndex(int64_t pos, int32_t n) { return ((pos % n) + n) % n; }
}  // namespace

CtovraCodecCached::CtovraCodecCached(int32_t frames, CtovraCacheSourceFactory factory)
    : m_lRingFrames(frames > 0 ? frames : 1),
      m_lQuarter(m_lRingFrames / 4),
      m_pCache(new int16_t[static_cast<size_t>(m_lRingFrames) * 2]()),
      m_pInner(factory ? factory() : CreateMasterCacheSource()) {}

CtovraCodecCached::~CtovraCodecCached() {
  ShutDown();
  delete[] m_pCache;
  delete[] m_pStage;
}

void CtovraCodecCached::ShutDown() {
  StopCache();
  // The ring and the inner decoder go next: the thread must have left its step, however long the
  // stop takes.
  m_Thread.Join();
}

void CtovraCodecCached::RefreshInnerInfo() {
  m_llLength.store(m_pInner->GetLength(), std::memory_order_relaxed);
  m_llAvailable.store(m_pInner->AvailableLength(), std::memory_order_relaxed);
  m_dwSampleRate.store(m_pInner->GetSampleRate(), std::memory_order_relaxed);
}

void CtovraCodecCached::ResetWindow(int64_t position) {
  m_llCacheStart.store(position, std::memory_order_relaxed);
  m_llCacheEnd.store(position, std::memory_order_relaxed);
  m_llRetainedStart.store(position, std::memory_order_relaxed);
  m_llRetainedEnd.store(position, std::memory_order_relaxed);
  // Lock-free readers that see a changed ring sample then see the window that excludes it.
  std::atomic_thread_fence(std::memory_order_release);
}

void CtovraCodecCached::ZeroRing() {
  ZeroFrames(m_pCache, static_cast<size_t>(m_lRingFrames) * 2, RingChannels());
}

void CtovraCodecCached::SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) {
  LockCache();
  m_dwChannels.store(std::clamp<uint32_t>(channels, 1, 2), std::memory_order_relaxed);
  // The zeroed ring holds nothing of the track any more.
  ResetWindow(0);
  ZeroRing();
  CtovraDecoder::SetFrameSize(frames, channels, sampleRate);
  m_pInner->SetFrameSize(frames, channels, sampleRate);
  m_bRefill.store(1, std::memory_order_relaxed);
  if (!m_Thread.IsRunning()) {
    m_Thread.Start(&CtovraCodecCached::ThreadProc, this, kThreadTimeoutMs, CtovraThread::PRIORITY_HIGH, 0);
    m_ePriority.store(CtovraThread::PRIORITY_HIGH, std::memory_order_relaxed);
  }
  UnlockCache();
}

int64_t CtovraCodecCached::GetLength() const { return m_llLength.load(std::memory_order_relaxed); }
int64_t CtovraCodecCached::AvailableLength() const { return m_llAvailable.load(std::memory_order_relaxed); }
uint32_t CtovraCodecCached::GetSampleRate() const { return m_dwSampleRate.load(std::memory_order_relaxed); }
uint32_t CtovraCodecCached::GetChannels() const { return m_dwChannels.load(std::memory_order_relaxed); }
uint32_t CtovraCodecCached::GetOptimalReadSize() const { return m_dwReadSize.load(std::memory_order_relaxed); }

int CtovraCodecCached::Idle() {
  LockCache();
  int r = m_pInner->Idle();
  RefreshInnerInfo();
  UnlockCache();
  return r;
}

void CtovraCodecCached::ChangeCachePriority(CtovraThread::THREADPRIORITY priority) {
  m_Thread.ChangePriority(priority);
}

int CtovraCodecCached::Open(const char* path, int mode) {
  StopCache();
  LockCache();
  ResetWindow(0);
  ZeroRing();
  m_llPlayPos.store(0, std::memory_order_relaxed);
  m_pInner->Close();
  if (!CtovraDecoder::Open(path, mode) || !m_pInner->Open(path, mode)) {
    RefreshInnerInfo();
    UnlockCache();
    return 0;
  }
  RefreshInnerInfo();

  const auto current = m_ePriority.load(std::memory_order_relaxed);
  if (m_pInner->GetCodecType() == kCodecCdTrack) {
    if (current != CtovraThread::PRIORITY_NORMAL) {
      m_ePriority.store(CtovraThread::PRIORITY_NORMAL, std::memory_order_relaxed);
      ChangeCachePriority(CtovraThread::PRIORITY_NORMAL);
    }
  } else if (current == CtovraThread::PRIORITY_NORMAL) {
    m_ePriority.store(CtovraThread::PRIORITY_HIGH, std::memory_order_relaxed);
    ChangeCachePriority(CtovraThread::PRIORITY_HIGH);
  }

  // Blocks at least one frame-size long. A decoder that names no read size gets the frame size
  // (or the usual 4096) instead of doubling 0 forever.
  uint32_t r = m_pInner->GetOptimalReadSize();
  const uint32_t frameSize = GetFrameSize();
  if (r == 0) r = frameSize ? frameSize : kDefaultReadSize;
  while (r < frameSize && r <= 0x7FFFFFFFu) r *= 2;
  m_dwReadSize.store(r, std::memory_order_relaxed);
  const uint32_t block = std::min<uint32_t>(r, static_cast<uint32_t>(m_lRingFrames));
  if (block > m_dwStageFrames) {
    delete[] m_pStage;
    m_pStage = new int16_t[static_cast<size_t>(block) * 2]();
    m_dwStageFrames = block;
  }
  UnlockCache();

  SetPosition(0);
  LockCache();
  if (m_pInner->GetPosition() != 0) m_pInner->SetPosition(0);
  UnlockCache();
  return 1;
}

void CtovraCodecCached::Close() {
  StopCache();
  LockCache();
  m_pInner->Close();
  RefreshInnerInfo();
  UnlockCache();
  CtovraDecoder::Close();
}

void CtovraCodecCached::StartCache() {
  LockCache();
  m_pInner->Start();
  m_bServesAudio.store(1, std::memory_order_relaxed);
  m_bCaching.store(1, std::memory_order_release);
  UnlockCache();
  m_Thread.Signal();
}

void CtovraCodecCached::StopCache() {
  LockCache();
  m_bCaching.store(0, std::memory_order_release);
  m_pInner->Stop();
  UnlockCache();
}

void CtovraCodecCached::ResetCache() {
  LockCache();
  ResetWindow(0);
  ZeroRing();
  m_bRefill.store(1, std::memory_order_relaxed);
  UnlockCache();
}

void CtovraCodecCached::Preload(int64_t from, int64_t frames, int64_t position) {
  LockCache();
  RefreshInnerInfo();
  const int64_t length = m_llLength.load(std::memory_order_relaxed);
  const int32_t block = static_cast<int32_t>(std::min<int64_t>(
      {m_dwReadSize.load(std::memory_order_relaxed), std::max<int64_t>(m_lRingFrames / 2, 1), m_dwStageFrames}));
  if (length == 0 || block <= 0) {
    UnlockCache();
    return;
  }
  frames = std::clamp<int64_t>(frames, 0, m_lRingFrames);
  ResetWindow(from);
  // DecodeBlock narrows the window before it overwrites a slot, so the window only ever names
  // frames of the new stretch.
  while (CacheEnd() < from + frames) DecodeBlock(CacheEnd(), block, length, true);
  // The next read takes the window as its own: no refill throws the stretch away.
  m_llPlayPos.store(position, std::memory_order_relaxed);
  m_bRefill.store(0, std::memory_order_relaxed);
  UnlockCache();
}

int CtovraCodecCached::IsSampleInCache(int64_t position, uint32_t frames) const {
  return CacheStart() <= position && position + static_cast<int64_t>(frames) <= CacheEnd() ? 1 : 0;
}

void CtovraCodecCached::RingPieces(int16_t* base, int32_t size, uint32_t ch, int64_t pos, int32_t n, int16_t*& first,
                                   int32_t& firstFrames, int16_t*& second, int32_t& secondFrames) {
  const int32_t i = static_cast<int32_t>(RingIndex(pos, size));
  first = base + static_cast<size_t>(i) * ch;
  if (static_cast<int64_t>(i) + n > size) {
    firstFrames = size - i;
    second = base;
    secondFrames = i + n - size;
  } else {
    firstFrames = n;
    second = nullptr;
    secondFrames = 0;
  }
}

void CtovraCodecCached::GetBuffPointers(int64_t pos, int32_t n, int16_t*& first, int32_t& firstFrames,
                                        int16_t*& second, int32_t& secondFrames) const {
  RingPieces(m_pCache, m_lRingFrames, RingChannels(), pos, n, first, firstFrames, second, secondFrames);
}

template <typename T>
T* CopyRingPiece(T* out, const int16_t* piece, int32_t frames, uint32_t rc, uint32_t ch) {
  constexpr uint32_t kChunk = 256;
  int16_t tmp[kChunk * 2];
  if (ch == 0 || rc == 0) return out;
  const int32_t chunk = static_cast<int32_t>(kChunk * 2 / ch);
  int32_t done = 0;
  while (done < frames) {
    const uint32_t k = static_cast<uint32_t>(std::min<int32_t>(frames - done, chunk));
    const int16_t* src = piece + static_cast<size_t>(done) * rc;
    int16_t* dst16 = nullptr;
    if constexpr (sizeof(T) == sizeof(int16_t))
      dst16 = out;
    else
      dst16 = tmp;
    for (uint32_t f = 0; f < k; ++f) {
      int16_t frame[2];
      LoadFrame(src + static_cast<size_t>(f) * rc, rc, frame);
      for (uint32_t c = 0; c < ch; ++c) dst16[f * ch + c] = frame[std::min(c, rc - 1)];
    }
    if constexpr (sizeof(T) != sizeof(int16_t)) Short16Bit2DoubleSamples(out, tmp, k * ch);
    out += static_cast<size_t>(k) * ch;
    done += static_cast<int32_t>(k);
  }
  return out;
}
template double* CopyRingPiece<double>(double*, const int16_t*, int32_t, uint32_t, uint32_t);
template int16_t* CopyRingPiece<int16_t>(int16_t*, const int16_t*, int32_t, uint32_t, uint32_t);

template <typename T>
void CtovraCodecCached::CopyFromRing(T* buffer, uint32_t n, int64_t pos, uint32_t ch) const {
  const uint32_t rc = RingChannels();
  while (n > 0) {
    const int32_t k = static_cast<int32_t>(std::min<int64_t>(n, m_lRingFrames));
    int16_t* first;
    int16_t* second;
    int32_t ff, sf;
    GetBuffPointers(pos, k, first, ff, second, sf);
    buffer = CopyRingPiece(buffer, first, ff, rc, ch);
    if (sf > 0) buffer = CopyRingPiece(buffer, second, sf, rc, ch);
    pos += k;
    n -= static_cast<uint32_t>(k);
  }
}

template <typename T>
void CtovraCodecCached::ReadFromRing(T* buffer, uint32_t n, int64_t pos, uint32_t ch) {
  if (!m_bRefill.load(std::memory_order_relaxed)) {
    // Does the window still fit the previous play position?
    const int64_t p = m_llPlayPos.load(std::memory_order_relaxed);
    const int64_t start = m_llCacheStart.load(std::memory_order_relaxed);
    const int64_t end = m_llCacheEnd.load(std::memory_order_relaxed);
    const int64_t r = m_dwReadSize.load(std::memory_order_relaxed);
    const int64_t q2 = 2 * static_cast<int64_t>(m_lQuarter);
    if (!(start <= p && p <= end && end - p <= q2 + r + r / 2 && p - start <= q2 + r / 2))
      m_bRefill.store(1, std::memory_order_relaxed);
  }
  m_llPlayPos.store(pos, std::memory_order_relaxed);
  // Without caching a read decodes what it needs itself, for owners that read synchronously. Once
  // caching has been started the reads are an audio thread's: while caching is off again for a
  // moment (a load, an unload or a cue pre-read has stopped it) they copy what the ring holds and
  // leave the decoding to the thread that stopped it, instead of locking the cache and reading the
  // file in the middle of a frame.
  if (!m_bCaching.load(std::memory_order_acquire)) {
    if (!m_bServesAudio.load(std::memory_order_relaxed)) ReadToCacheStep(false);
  } else {
    const uint32_t now = GetSysReferenceTime();
    if (now - m_dwLastWake.load(std::memory_order_relaxed) > kWakeIntervalMs) {
      m_Thread.Signal();
      m_dwLastWake.store(now, std::memory_order_relaxed);
    }
  }
  CopyFromRing(buffer, n, pos, ch);
}

template void CtovraCodecCached::CopyFromRing<double>(double*, uint32_t, int64_t, uint32_t) const;
template void CtovraCodecCached::CopyFromRing<int16_t>(int16_t*, uint32_t, int64_t, uint32_t) const;
template void CtovraCodecCached::ReadFromRing<double>(double*, uint32_t, int64_t, uint32_t);
template void CtovraCodecCached::ReadFromRing<int16_t>(int16_t*, uint32_t, int64_t, uint32_t);

void CtovraCodecCached::OnReadSamples(double* buffer, uint32_t frames, int64_t position, uint32_t channels) {
  ReadFromRing(buffer, frames, position, channels);
}

void CtovraCodecCached::OnReadSamples(int16_t* buffer, uint32_t frames, int64_t position, uint32_t channels) {
  ReadFromRing(buffer, frames, position, channels);
}

void CtovraCodecCached::OnPosition(int64_t position) {
  m_llPlayPos.store(position, std::memory_order_relaxed);
  if (!m_bCaching.load(std::memory_order_acquire)) ReadToCacheStep(false);
  m_Thread.Signal();
}

void CtovraCodecCached::ThreadProc(void* self) {
  auto* c = static_cast<CtovraCodecCached*>(self);
  // Keep decoding while blocks are wanted: one block per wake falls behind a deck that plays fast
  // or a decoder with small blocks, and the DSP thread wakes this thread only every 100 ms.
  const uint32_t r = std::max<uint32_t>(c->m_dwReadSize.load(std::memory_order_relaxed), 1);
  const int64_t maxSteps = c->m_lRingFrames / r + 2;
  for (int64_t i = 0; i < maxSteps; ++i)
    if (!c->ReadToCacheStep(true)) break;
}

int CtovraCodecCached::ReadToCacheStep(bool fromThread) {
  // The cache's thread waits for the lock: a step that gave up would sleep until the next wake while
  // the deck plays on, and the lock lends the holder this thread's priority, so the wait lasts only
  // as long as the holder's own step. An owner that reads synchronously waits too: the cache thread
  // takes the lock for a moment now and then even while caching is off, and a step that gave up
  // then would leave the read to copy whatever the ring held. Once the reads are an audio thread's,
  // a step on the reading thread never waits.
  if (fromThread || !m_bServesAudio.load(std::memory_order_relaxed))
    LockCache();
  else if (!m_Lock.TryLock())
    return 0;
  if (fromThread && !m_bCaching.load(std::memory_order_acquire)) {
    UnlockCache();
    return 0;
  }
  RefreshInnerInfo();
  const int64_t length = m_llLength.load(std::memory_order_relaxed);
  if (length == 0) {
    UnlockCache();
    return 0;
  }
  const int64_t n = m_lRingFrames;
  const int64_t q = m_lQuarter;
  const int64_t p = m_llPlayPos.load(std::memory_order_relaxed);
  int64_t start = m_llCacheStart.load(std::memory_order_relaxed);
  int64_t end = m_llCacheEnd.load(std::memory_order_relaxed);
  if (m_bRefill.load(std::memory_order_relaxed) || p < start || p > end) {
    ResetWindow(p);
    start = end = p;
  }
  if (p > start + n / 2) {
    start = p - q;
    m_llCacheStart.store(start, std::memory_order_relaxed);
    // Never claims frames the ring no longer holds.
    m_llRetainedStart.store(std::max(m_llRetainedStart.load(std::memory_order_relaxed), p - 2 * q),
                            std::memory_order_relaxed);
  }
  if (p < end - n / 2) {
    end = p + q;
    m_llCacheEnd.store(end, std::memory_order_relaxed);
    m_llRetainedEnd.store(std::min(m_llRetainedEnd.load(std::memory_order_relaxed), p + 2 * q),
                          std::memory_order_relaxed);
  }
  // A block never takes more than half the ring, so that it cannot overwrite the frames at the play
  // position that a read is about to copy.
  const uint32_t half = static_cast<uint32_t>(std::max<int64_t>(n / 2, 1));
  const int32_t block = static_cast<int32_t>(
      std::min<uint32_t>({m_dwReadSize.load(std::memory_order_relaxed), half, m_dwStageFrames}));
  int did = 0;
  if (block > 0) {
    if (!CtovraDecoder::IsReversed()) {
      if (end - p < q) did = DecodeBlock(end, block, length, true);
    } else if (p - start < q) {
      did = DecodeBlock(start - block, block, length, false);
    }
  }
  UnlockCache();
  return did;
}

int CtovraCodecCached::DecodeBlock(int64_t from, int32_t frames, int64_t length, bool forwards) {
  const uint32_t rc = RingChannels();
  const int64_t n = m_lRingFrames;
  const int64_t q = m_lQuarter;
  const int64_t r = m_dwReadSize.load(std::memory_order_relaxed);
  if (m_pInner->GetPosition() != from) m_pInner->SetPosition(from);
  const int64_t edge = forwards ? from : from + frames;
  if (edge + q / 2 > length || edge - q / 2 < r) std::fill(m_pStage, m_pStage + static_cast<size_t>(frames) * rc, 0);
  m_pInner->ReadSamples(m_pStage, static_cast<uint32_t>(frames), rc);

  // The slots about to be written hold frames that leave the ring: drop them from the window and
  // the retained range first.
  if (forwards) {
    const int64_t lo = from + frames - n;
    if (m_llCacheStart.load(std::memory_order_relaxed) < lo) m_llCacheStart.store(lo, std::memory_order_relaxed);
    if (m_llRetainedStart.load(std::memory_order_relaxed) < lo) m_llRetainedStart.store(lo, std::memory_order_relaxed);
  } else {
    const int64_t hi = from + n;
    if (m_llCacheEnd.load(std::memory_order_relaxed) > hi) m_llCacheEnd.store(hi, std::memory_order_relaxed);
    if (m_llRetainedEnd.load(std::memory_order_relaxed) > hi) m_llRetainedEnd.store(hi, std::memory_order_relaxed);
  }
  std::atomic_thread_fence(std::memory_order_release);

  int16_t* first;
  int16_t* second;
  int32_t ff, sf;
  GetBuffPointers(from, frames, first, ff, second, sf);
  const int16_t* src = m_pStage;
  for (int32_t i = 0; i < ff; ++i, src += rc) StoreFrame(first + static_cast<size_t>(i) * rc, rc, src);
  for (int32_t i = 0; i < sf; ++i, src += rc) StoreFrame(second + static_cast<size_t>(i) * rc, rc, src);

  const int64_t np = m_pInner->GetPosition();
  if (forwards) {
    m_llCacheEnd.store(np, std::memory_order_release);
    m_llRetainedEnd.store(np, std::memory_order_release);
  } else {
    m_llCacheStart.store(np - frames, std::memory_order_release);
    m_llRetainedStart.store(np - frames, std::memory_order_release);
  }
  m_bRefill.store(0, std::memory_order_relaxed);
  return 1;
}

}  // namespace OrvaneSDK
