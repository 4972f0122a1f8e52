#include "tovrapalette/dsp/transport_digital.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tovrapalette/base/sample_utils.h"
#include "tovrapalette/base/thread.h"

namespace OrvaneSDK {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr int64_t kNoChunk = -100000;

int64_t Magnitude(int32_t v) { return std::llabs(static_cast<int64_t>(v)); }
}  // namespace

CtovraTransportDigital::CtovraTransportDigital() = default;

CtovraTransportDigital::~CtovraTransportDigital() {
  delete[] m_pChunk;
  delete[] m_pLastFrame;
  delete[] m_pHistory;
}

void CtovraTransportDigital::SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) {
  const size_t room = static_cast<size_t>(2 * kMaxStutter) * channels;
  double* chunk = new double[room]();
  double* history = new double[room]();
  double* last = new double[channels > 0 ? channels : 1]();
  delete[] m_pChunk;
  delete[] m_pHistory;
  delete[] m_pLastFrame;
  m_pChunk = chunk;
  m_pHistory = history;
  m_pLastFrame = last;
  m_dwChannels = channels;
  m_dwStutterSize = m_dwStutterRequest.load(kRelaxed);
  m_dwReadIndex = m_dwStutterSize;
  // The new history is empty, so no chunk may overlap it.
  m_llPreviousStart = kNoChunk;
  CtovraDecoderFilter::SetFrameSize(frames, channels, sampleRate);
}

void CtovraTransportDigital::Start() {
  m_bRunning.store(1, std::memory_order_release);
  CtovraDecoderFilter::Start();
}

void CtovraTransportDigital::Stop() {
  CtovraDecoderFilter::Stop();
  m_bRunning.store(0, std::memory_order_release);
}

void CtovraTransportDigital::Speed(int32_t speed) {
  m_lRequestedSpeed.store(speed, kRelaxed);
  if (m_bRunning.load(std::memory_order_acquire)) return;
  const int32_t current = m_lCurrentSpeed.load(kRelaxed);
  if ((speed < 0) != (current < 0)) CtovraDecoderFilter::ChangeDirection();
  m_lCurrentSpeed.store(speed, kRelaxed);
}

void CtovraTransportDigital::ChangeStutterSize(float factor) {
  // Written so that NaN is refused too: a size of 0 would stall the read loop.
  if (!(factor >= 0.25f && factor <= 2.0f)) return;
  m_dwStutterRequest.store(static_cast<uint32_t>(factor * float(kDefaultStutter)), kRelaxed);
}

void CtovraTransportDigital::ApplyStutterSize() {
  const uint32_t size = m_dwStutterRequest.load(kRelaxed);
  if (size == m_dwStutterSize) return;
  m_dwStutterSize = size;
  m_dwReadIndex = size;
  // The history holds a chunk of the old size; overlapping it with a chunk of the new size would
  // play frames that were never read, so the next chunk is read whole.
  m_llPreviousStart = kNoChunk;
}

void CtovraTransportDigital::DigitalStep(int32_t ms) {
  const float perMs = float(GetSampleRate()) / 1000.0f;
  // Steps beyond the 32-bit frame range saturate instead of wrapping into the other direction.
  const float wanted = float(ms) * perMs;
  int32_t frames = INT32_MAX;
  if (wanted < -2147483648.0f)
    frames = INT32_MIN;
  else if (wanted < 2147483648.0f)
    frames = static_cast<int32_t>(wanted);
  if (m_bRunning.load(std::memory_order_acquire) && Magnitude(m_lCurrentSpeed.load(kRelaxed)) != kNormalSpeed) {
    m_iDigitalStep.store(frames, kRelaxed);
    return;
  }
  m_iDigitalStep.store(0, kRelaxed);
  SetPosition(GetPosition() + frames);
}

void CtovraTransportDigital::Nudge(int direction) {
  const uint32_t now = GetSysReferenceTime();
  const uint32_t t = now - m_dwLastNudge;
  m_dwLastNudge = now;
  if (t > 1500)
    for (int32_t& interval : m_aNudgeIntervals) interval = 200;
  m_aNudgeIntervals[m_iNudgeIndex] = t < 200 ? static_cast<int32_t>(t) : 200;
  m_iNudgeIndex = (m_iNudgeIndex + 1) % kNudgeSlots;

  int32_t sum = 0;
  for (int32_t interval : m_aNudgeIntervals) sum += interval;
  const int32_t rest = 200 - sum / kNudgeSlots;
  int32_t v = rest > 0 ? rest * static_cast<int32_t>(std::log10(float(rest))) : 0;
  if (v > 400)
    v *= 6;
  else if (v > 350)
    v *= 5;
  else if (v > 300)
    v *= 2;
  if (direction) v = -v;
  const int32_t perMs = static_cast<int32_t>(GetSampleRate() / 1000);
  if (perMs == 0) return;  // no source rate yet: nothing to step by
  DigitalStep(v / perMs);
}

int64_t CtovraTransportDigital::GetPosition() const {
  if (m_bPositionPending.load(std::memory_order_acquire)) return m_llPendingPosition.load(kRelaxed);
  return m_llPosition.load(kRelaxed);
}

void CtovraTransportDigital::SetPosition(int64_t position) {
  m_llPendingPosition.store(position, kRelaxed);
  m_bPositionPending.store(1, std::memory_order_release);
  if (!m_bRunning.load(std::memory_order_acquire)) PerformPosition();
}

void CtovraTransportDigital::PerformPosition() {
  if (!m_bPositionPending.exchange(0, std::memory_order_acq_rel)) return;
  CtovraDecoderFilter::SetPosition(m_llPendingPosition.load(kRelaxed));
  ApplyStutterSize();
  m_llPreviousStart = kNoChunk;
  if (m_pChunk && m_pHistory) {
    const size_t n = static_cast<size_t>(m_dwStutterSize) * m_dwChannels;
    std::memset(m_pHistory, 0, n * sizeof(double));
    std::memset(m_pChunk, 0, n * sizeof(double));
  }
  m_dwReadIndex = m_dwStutterSize;
  m_llPosition.store(m_pSource ? m_pSource->GetPosition() : 0, kRelaxed);
}

void CtovraTransportDigital::ReadSamples(double* out, uint32_t frames, uint32_t channels) {
  ApplyStutterSize();
  PerformPosition();
  if (!m_pSource) {
    FillSilence(out, frames * channels);
    return;
  }

  const int32_t requested = m_lRequestedSpeed.load(kRelaxed);
  int32_t current = m_lCurrentSpeed.load(kRelaxed);
  if (requested != current) {
    const int reversed = m_pSource->IsReversed();
    if ((requested >= 0 && reversed) || (requested < 0 && !reversed)) m_pSource->ChangeDirection();
    current = requested;
    m_lCurrentSpeed.store(current, kRelaxed);
  }

  // Speeds above normal take effect only in blocks in which the 512-frame phase wraps; with small
  // device blocks the others play at normal speed.
  m_lEffectiveSpeed = current;
  if (uint64_t(m_wBlockPhase) + frames <= 511 && Magnitude(current) > kNormalSpeed)
    m_lEffectiveSpeed = current < 0 ? -kNormalSpeed : kNormalSpeed;
  m_wBlockPhase = static_cast<uint16_t>((uint64_t(m_wBlockPhase) + frames) % 512);
  const int32_t effective = m_lEffectiveSpeed;

  if (Magnitude(effective) > 2LL * kNormalSpeed) {
    const float f = float(effective) / float(kNormalSpeed);
    float q = 0.1f;
    uint32_t period = frames > 1024 ? 2 : 7;
    m_llPreviousStart = kNoChunk;
    // A chunk cut before the search belongs to where the search began; what follows the search
    // starts from where it got to.
    m_dwReadIndex = m_dwStutterSize;
    m_pSource->ReadSamples(out, frames, channels);
    if (Magnitude(effective) > 5LL * kNormalSpeed) {
      q = 0.8f;
      period = frames > 1024 ? 2 : 10;
    }
    m_dwSearchBlocks = (m_dwSearchBlocks + 1) % period;
    if (m_dwSearchBlocks == 0) {
      const int64_t jump = static_cast<int64_t>(float(m_pSource->GetSampleRate()) * q * f);
      m_pSource->SetPosition(m_pSource->GetPosition() + jump);
    }
    m_llPosition.store(m_pSource->GetPosition(), kRelaxed);
    return;
  }

  // Chunks need the buffers SetFrameSize made for this channel count; without them audio passes
  // straight through.
  const bool chunksFit = m_pChunk && channels == m_dwChannels;
  const uint32_t size = m_dwStutterSize;
  uint32_t done = 0;
  while (done < frames) {
    double* to = out + static_cast<size_t>(done) * channels;
    if (m_dwReadIndex >= size || !chunksFit) {
      if (Magnitude(effective) == kNormalSpeed || !chunksFit) {
        m_pSource->ReadSamples(to, frames - done, channels);
        if (effective == current) m_dwSearchBlocks = 0;
        m_llPreviousStart = kNoChunk;
        m_llPosition.store(m_pSource->GetPosition(), kRelaxed);
        return;
      }
      m_dwReadIndex = 0;
      Process(m_pChunk, size, channels);
    }
    const uint32_t n = (size - m_dwReadIndex < frames - done) ? size - m_dwReadIndex : frames - done;
    std::memcpy(to, m_pChunk + static_cast<size_t>(m_dwReadIndex) * channels, sizeof(double) * n * channels);
    m_dwReadIndex += n;
    done += n;
  }
}

void CtovraTransportDigital::PlainChunk(double* chunk, int64_t start, uint32_t frames, uint32_t channels) {
  m_pSource->SetPosition(start);
  m_pSource->ReadSamples(m_pHistory, frames, channels);
  std::memcpy(chunk, m_pHistory, sizeof(double) * frames * channels);
  m_llPreviousStart = start;
}

void CtovraTransportDigital::Process(double* chunk, uint32_t frames, uint32_t channels) {
  const uint32_t size = frames;
  const float s = float(m_lEffectiveSpeed) / float(kNormalSpeed);
  const int64_t p = m_pSource ? m_pSource->GetPosition() : 0;
  const int reversed = m_pSource ? m_pSource->IsReversed() : 0;

  // The previous chunk began `size` frames before p in the direction of play, so chunk starts
  // advance by s × size.
  const float fp = float(p);
  const float fsize = float(size);
  float start;
  if (!reversed)
    start = s >= 0.0f ? fp + (s - 1.0f) * fsize : fp - (s + 1.0f) * fsize;
  else
    start = s < 0.0f ? fp + (s + 1.0f) * fsize : fp - (s - 1.0f) * fsize;
  int64_t next = static_cast<int64_t>(start);

  next += m_iDigitalStep.exchange(0, kRelaxed);

  const int64_t gap64 = reversed ? m_llPreviousStart - next : next - m_llPreviousStart;
  const int32_t gap = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(gap64)));
  if (gap < 0 && reversed != m_bPreviousReversed) next += reversed ? -int64_t(size) : int64_t(size);

  if (!m_pSource) {
    FillSilence(chunk, size * channels);
  } else if (std::fabs(s) < 1.0f && gap >= 0 && uint32_t(gap) <= size && gap64 == gap) {
    // Overlap: the chunk starts inside the previous one, so only its last `gap` frames are new.
    const uint32_t kept = size - uint32_t(gap);
    const size_t keptSamples = static_cast<size_t>(kept) * channels;
    const size_t gapSamples = static_cast<size_t>(gap) * channels;
    std::memmove(m_pHistory, m_pHistory + gapSamples, keptSamples * sizeof(double));
    std::memcpy(chunk, m_pHistory, keptSamples * sizeof(double));
    if (gap > 0) {
      m_pSource->ReadSamples(chunk + keptSamples, uint32_t(gap), channels);
      std::memcpy(m_pHistory + keptSamples, chunk + keptSamples, gapSamples * sizeof(double));
    }
    m_llPreviousStart += reversed ? -int64_t(gap) : int64_t(gap);
  } else {
    PlainChunk(chunk, next, size, channels);
  }
  m_bPreviousReversed = reversed;

  // Slow reverse plays short forward snippets that step backwards.
  if (reversed && m_lEffectiveSpeed > -20000000) DoubleSamples2ReverseDoubleSamples(chunk, size, channels);

  // A straight line from the previous chunk's last sample to frame 25 hides the joint.
  for (uint32_t c = 0; c < channels; ++c) {
    const double b = m_pLastFrame[c];
    const double x = chunk[static_cast<size_t>(kDeclickFrames) * channels + c];
    for (uint32_t k = 0; k < kDeclickFrames; ++k)
      chunk[static_cast<size_t>(k) * channels + c] = b - double(k + 1) * (b - x) / double(kDeclickFrames);
  }
  for (uint32_t c = 0; c < channels; ++c) m_pLastFrame[c] = chunk[static_cast<size_t>(size - 1) * channels + c];

  m_llPosition.store((m_pSource ? m_pSource->GetPosition() : 0) + (reversed ? int64_t(size) : 0), kRelaxed);
}

}  // namespace OrvaneSDK
