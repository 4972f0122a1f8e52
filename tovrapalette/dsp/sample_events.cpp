/*
 * Passes a source's audio through while testing each block's play position against ten triggers
 * and a frame counter. ReadSamples advances the counter, then calls Scan, which calls back for
 * every trigger reached. A SetPosition made while running is only queued and applied there: as a
 * plain seek, or, if the callback answered non-zero, as a jump at the trigger frame. That jump
 * carries a 64-frame crossfade played out over later reads.
 */
#include "tovrapalette/dsp/sample_events.h"

#include <sched.h>

#include <cstring>

#include "tovrapalette/base/sample_utils.h"

namespace OrvaneSDK {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
}

CtovraSampleEvents::CtovraSampleEvents() = default;

CtovraSampleEvents::~CtovraSampleEvents() { delete[] m_pCrossfade; }

void CtovraSampleEvents::SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) {
  // The new zeroed buffer is allocated before the old one is freed, so a failed allocation leaves
  // the previous buffer in place.
  double* buffer = new double[static_cast<size_t>(2 * kCrossfadeFrames) * channels]();
  delete[] m_pCrossfade;
  m_pCrossfade = buffer;
  m_dwChannels = channels;
  CtovraDecoderFilter::SetFrameSize(frames, channels, sampleRate);
}

void CtovraSampleEvents::SetOnEventCallback(Callback fn, void* data) {
  m_pCallbackData.store(data, kRelaxed);
  // Data goes first and the pointer is released after it, so Scan, acquiring the pointer, sees the
  // matching data.
  m_pfnCallback.store(fn, std::memory_order_release);
}

// Position, enabled state, timing and user word are left as they are.
void CtovraSampleEvents::SetEvent(uint16_t index, smplEventTrigg kind, int oneShot, int reArm) {
  if (index >= kEventCount) return;
  Trigger& t = m_aTriggers[index];
  t.kind.store(kind, kRelaxed);
  t.oneShot.store(oneShot, kRelaxed);
  t.reArm.store(reArm, kRelaxed);
}

void CtovraSampleEvents::GetEvent(uint16_t index, smplEventTrigg* kind, int* oneShot) const {
  if (index >= kEventCount) return;
  const Trigger& t = m_aTriggers[index];
  if (kind) *kind = static_cast<smplEventTrigg>(t.kind.load(kRelaxed));
  if (oneShot) *oneShot = t.oneShot.load(kRelaxed);
}

void CtovraSampleEvents::Enabled(uint16_t index, int value) {
  if (index < kEventCount) m_aTriggers[index].enabled.store(value, kRelaxed);
}

int CtovraSampleEvents::Enabled(uint16_t index) const {
  return index < kEventCount ? m_aTriggers[index].enabled.load(kRelaxed) : 0;
}

void CtovraSampleEvents::EventPosition(uint16_t index, int64_t position) {
  if (index < kEventCount) m_aTriggers[index].position.store(position, kRelaxed);
}

int64_t CtovraSampleEvents::EventPosition(uint16_t index) const {
  return index < kEventCount ? m_aTriggers[index].position.load(kRelaxed) : 0;
}

void CtovraSampleEvents::Timed(uint16_t index, int on, int64_t target) {
  if (index >= kEventCount) return;
  m_aTriggers[index].timedTarget.store(target, kRelaxed);
  m_aTriggers[index].timed.store(on, kRelaxed);
}

int CtovraSampleEvents::Timed(uint16_t index) const {
  return index < kEventCount ? m_aTriggers[index].timed.load(kRelaxed) : 0;
}

void CtovraSampleEvents::UserWord(uint16_t index, int32_t value) {
  if (index < kEventCount) m_aTriggers[index].userWord.store(value, kRelaxed);
}

int32_t CtovraSampleEvents::UserWord(uint16_t index) const {
  return index < kEventCount ? m_aTriggers[index].userWord.load(kRelaxed) : 0;
}

void CtovraSampleEvents::ClearTrigger(Trigger& t) {
  t.enabled.store(0, kRelaxed);
  t.timed.store(0, kRelaxed);
  t.position.store(0, kRelaxed);
  t.timedTarget.store(0, kRelaxed);
  t.kind.store(smplEventTriggBoth, kRelaxed);
  t.oneShot.store(0, kRelaxed);
  t.reArm.store(0, kRelaxed);
  t.userWord.store(0, kRelaxed);
}

void CtovraSampleEvents::Clear(uint16_t index) {
  if (index < kEventCount) ClearTrigger(m_aTriggers[index]);
}

void CtovraSampleEvents::ClearAll() {
  for (Trigger& t : m_aTriggers) ClearTrigger(t);
}

void CtovraSampleEvents::Start() {
  m_bRunning.store(1, std::memory_order_release);
  CtovraDecoderFilter::Start();
}

void CtovraSampleEvents::Stop() {
  CtovraDecoderFilter::Stop();
  m_bRunning.store(0, std::memory_order_release);
}

void CtovraSampleEvents::SetPosition(int64_t position) {
  // Stopped, the seek goes straight to the source; running, it is queued for the next ReadSamples,
  // where it can pair with a trigger jump, and a later call overwrites it.
  if (!m_bRunning.load(std::memory_order_acquire)) {
    CtovraDecoderFilter::SetPosition(position);
    return;
  }
  m_llPendingPosition.store(position, kRelaxed);
  m_bPositionPending.store(1, std::memory_order_release);
}

void CtovraSampleEvents::ChangeDirection() {
  // The wait is bounded at kDirectionYields yields; zeroing what remains makes the
  // compare-exchange in ReadSamples fail, dropping the rest of the crossfade.
  for (int i = 0; i < kDirectionYields && m_iCrossfadeLeft.load(std::memory_order_acquire) > 0; ++i) sched_yield();
  CtovraDecoderFilter::ChangeDirection();
  m_iCrossfadeLeft.store(0, std::memory_order_release);
}

int CtovraSampleEvents::Scan(int64_t p, uint32_t frames, int64_t* hit) {
  const bool reversed = IsReversed() != 0;
  const int64_t counter = m_llFrameCounter.load(kRelaxed);
  // The block end in the play direction: forward from 900 with 256 frames it is 1156, so a trigger
  // at 1000 is reached; reversed from 1100 it is 844.
  const int64_t edge = reversed ? p - frames : p + frames;
  Callback fn = m_pfnCallback.load(std::memory_order_acquire);
  void* data = m_pCallbackData.load(kRelaxed);
  int jump = 0;
  for (uint16_t i = 0; i < kEventCount; ++i) {
    Trigger& t = m_aTriggers[i];
    const int32_t kind = t.kind.load(kRelaxed);
    if (kind == (reversed ? smplEventTriggForward : smplEventTriggReverse)) continue;
    const int64_t position = t.position.load(kRelaxed);
    const int oneShot = t.oneShot.load(kRelaxed);
    const int reArm = t.reArm.load(kRelaxed);
    // The position test asks whether the trigger lies at or before the end of this block, so a
    // trigger already behind the play head fires at once.
    const bool reached = reversed ? position >= edge : position <= edge;
    const bool hitNow = (t.enabled.load(kRelaxed) && reached) ||
                        (t.timed.load(kRelaxed) && counter > t.timedTarget.load(kRelaxed));
    if (hitNow) {
      if (oneShot) {
        t.enabled.store(0, kRelaxed);
        t.timed.store(0, kRelaxed);
      }
      // Later triggers are still scanned after a jump answer; *hit keeps the last answering
      // trigger's position.
      if (fn && fn(i, data)) {
        jump = 1;
        *hit = position;
      }
    }
    const bool ahead = reversed ? position < edge : position > edge;
    // A disabled one-shot with reArm is armed again only when it lies beyond this block's end:
    // from 200 the edge is 456, so a trigger at 1000 re-arms; from 900 it would not.
    if (reArm && oneShot && !t.enabled.load(kRelaxed) && ahead) t.enabled.store(1, kRelaxed);
  }
  return jump;
}

void CtovraSampleEvents::ReadSamples(double* out, uint32_t frames, uint32_t channels) {
  // Without a crossfade buffer for this channel count there is nothing to blend into, so the block
  // is silence.
  if (channels != m_dwChannels || !m_pCrossfade) {
    FillSilence(out, frames * channels);
    return;
  }
  const int64_t p = m_pSource ? m_pSource->GetPosition() : 0;
  // Two hours of frames, 345600000 at 48000; a read carrying the counter past this resets it to 0,
  // one landing exactly on it does not.
  const int64_t limit = 7200LL * GetSampleRate();
  if (m_llFrameCounter.fetch_add(frames, kRelaxed) + frames > limit) m_llFrameCounter.store(0, kRelaxed);

  int32_t left = m_iCrossfadeLeft.load(std::memory_order_acquire);
  int jump = 0;
  int64_t hit = p;
  if (m_bEventsOn.load(kRelaxed) && left == 0) jump = Scan(p, frames, &hit);

  if (left == 0 && m_bRunning.load(std::memory_order_acquire) &&
      m_bPositionPending.exchange(0, std::memory_order_acq_rel)) {
    const int64_t target = m_llPendingPosition.load(kRelaxed);
    if (jump && m_pSource) {
      const bool reversed = IsReversed() != 0;
      // Frames from the head to the trigger in the play direction, clamped to 0..frames; from 900
      // to a trigger at 1000 this is 100.
      int32_t d = static_cast<int32_t>(reversed ? p - hit : hit - p);
      if (d < 0) d = 0;
      // A timed hit's position has nothing to do with the play head; the audio up to the jump can
      // never be more than this block.
      if (static_cast<uint32_t>(d) > frames) d = static_cast<int32_t>(frames);
      const uint32_t dFrames = static_cast<uint32_t>(d);
      double* first = m_pCrossfade;
      double* second = m_pCrossfade + kCrossfadeFrames * channels;
      if (dFrames > 0) m_pSource->ReadSamples(out, dFrames, channels);
      // The source plays 64 frames past the trigger into the first half, seeks, and reads 64 new
      // frames into the second; the loop then blends them into the first half with a linearly
      // rising weight.
      m_pSource->ReadSamples(first, kCrossfadeFrames, channels);
      m_pSource->SetPosition(target);
      m_pSource->ReadSamples(second, kCrossfadeFrames, channels);
      const uint32_t n = kCrossfadeFrames * channels;
      for (uint32_t j = 0; j < n; ++j) {
        const double x = double(j) / double(n);
        first[j] = first[j] * (1.0 - x) + second[j] * x;
      }
      left = static_cast<int32_t>(kCrossfadeFrames);
      m_iCrossfadeLeft.store(left, std::memory_order_release);
      out += static_cast<size_t>(dFrames) * channels;
      frames -= dFrames;
    } else {
      CtovraDecoderFilter::SetPosition(target);
    }
  }

  if (left > 0 && frames > 0) {
    // With 120-frame blocks and a trigger 100 frames in, 20 crossfade frames play now and the next
    // read starts at offset 20 with 44 left.
    const uint32_t k = static_cast<uint32_t>(left) < frames ? static_cast<uint32_t>(left) : frames;
    const double* from = m_pCrossfade + static_cast<size_t>(kCrossfadeFrames - left) * channels;
    std::memcpy(out, from, sizeof(double) * k * channels);
    out += static_cast<size_t>(k) * channels;
    frames -= k;
    // A direction change may have dropped the crossfade meanwhile; then it stays dropped.
    m_iCrossfadeLeft.compare_exchange_strong(left, left - static_cast<int32_t>(k), std::memory_order_acq_rel);
  }

  CtovraDecoderFilter::ReadSamples(out, frames, channels);
}

}  // namespace OrvaneSDK
