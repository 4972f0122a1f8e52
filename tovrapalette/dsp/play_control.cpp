#include "tovrapalette/dsp/play_control.h"

#include <sched.h>

#include <cerrno>
#include <ctime>

#include "tovrapalette/base/sample_utils.h"
#include "tovrapalette/base/thread.h"

namespace OrvaneSDK {

CtovraPlayControl::CtovraPlayControl() { sem_init(&m_stopEvent, 0, 0); }

CtovraPlayControl::~CtovraPlayControl() {
  delete[] m_pScratch;
  sem_destroy(&m_stopEvent);
}

void CtovraPlayControl::SetStream(ItovraPCMStream* stream) {
  m_pStream = stream ? stream : &CtovraPCMStream::GNullStream;
}

void CtovraPlayControl::SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) {
  double* scratch = new double[static_cast<size_t>(frames) * channels]();
  delete[] m_pScratch;
  m_pScratch = scratch;
  m_dwFrameSize = frames;
  m_dwChannels = channels;
  m_pStream->SetFrameSize(frames, channels, sampleRate);
}

// As strong as Stop's withdrawal: what the caller reads next (a block count, a state) cannot be
// read before the request is visible to the DSP thread.
void CtovraPlayControl::Start() { m_iRunRequest.store(1, std::memory_order_seq_cst); }

void CtovraPlayControl::Stop() {
  // A signal left from an earlier stop whose wait had already given up must not end this wait.
  DrainStopped();
  m_iRunRequest.store(0, std::memory_order_seq_cst);
  // A read that took the start request just before it was withdrawn may be starting the stream
  // right now: let it finish, so that the state below tells whether a fade-out must be waited for.
  // Otherwise this thread could go on to position the chain while the DSP thread reads it.
  WaitForRead(kStopWaitMs);
  const int state = m_iRunState.load(std::memory_order_acquire);
  if (state == kStateStopped) return;
  // kStateFaded: the DSP thread took the request between the two lines above and has already
  // written the fade-out; its signal is drained by the next Stop.
  if (state == kStateRunning && WaitStopped(kStopWaitMs)) {
    // Acquire what the fade-out read wrote (the semaphore alone is no ordering the sanitizer sees).
    for (int i = 0; i < 100000 && m_iRunState.load(std::memory_order_acquire) != kStateFaded; ++i) sched_yield();
  }
  m_iRunState.store(kStateStopped, std::memory_order_release);
  m_pStream->Stop();
}

int64_t CtovraPlayControl::GetPosition() const {
  if (m_bPositionPending.load(std::memory_order_acquire)) return m_llPendingPosition.load(std::memory_order_relaxed);
  return CtovraDecoderFilter::GetPosition();
}

void CtovraPlayControl::SetPosition(int64_t position) {
  m_llPendingPosition.store(position, std::memory_order_relaxed);
  m_bPositionPending.store(1, std::memory_order_release);
  // Only a stage that is stopped and not about to start may be positioned on this thread: once Start
  // has been asked for, the DSP thread may begin reading the chain at any moment.
  if (m_iRunRequest.load(std::memory_order_acquire) == 0 &&
      m_iRunState.load(std::memory_order_acquire) != kStateRunning)
    PerformPosition(m_pStream->GetLatency(), m_dwChannels);
}

void CtovraPlayControl::PerformPosition(uint32_t preRoll, uint32_t channels) {
  if (!m_bPositionPending.exchange(0, std::memory_order_acq_rel)) return;
  CtovraDecoderFilter::SetPosition(m_llPendingPosition.load(std::memory_order_relaxed));
  if (!m_pScratch || m_dwFrameSize == 0) return;
  // The stream's latency worth of frames is what the stages below hold from the old position.
  while (preRoll > 0) {
    uint32_t n = preRoll < m_dwFrameSize ? preRoll : m_dwFrameSize;
    m_pStream->ReadSamples(m_pScratch, n, channels);
    preRoll -= n;
  }
}

void CtovraPlayControl::ReadSamples(double* out, uint32_t frames, uint32_t channels) {
  m_iInRead.store(1, std::memory_order_seq_cst);
  Read(out, frames, channels);
  m_iInRead.store(0, std::memory_order_release);
}

void CtovraPlayControl::WaitForRead(uint32_t ms) {
  if (!m_iInRead.load(std::memory_order_seq_cst)) return;
  timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  while (m_iInRead.load(std::memory_order_acquire)) {
    sched_yield();
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000 >= static_cast<long>(ms)) return;
  }
}

void CtovraPlayControl::Read(double* out, uint32_t frames, uint32_t channels) {
  if (frames != m_dwFrameSize || channels != m_dwChannels || frames < kRampFrames || !m_pScratch) {
    FillSilence(out, frames * channels);
    return;
  }
  const int request = m_iRunRequest.load(std::memory_order_seq_cst);
  const int running = m_iRunState.load(std::memory_order_acquire) == kStateRunning ? 1 : 0;
  const uint32_t rampSamples = kRampFrames * channels;

  if (request != running) {
    if (request == 0) {
      FillSilence(out, frames * channels);
      m_pStream->ReadSamples(out, kRampFrames, channels);
      for (uint32_t j = 0; j < rampSamples; ++j) out[j] *= 1.0 - double(j) / double(rampSamples);
      // The state changes only once the fade is written, so a Stop that finds it changed may stop
      // the stream at once.
      m_iRunState.store(kStateFaded, std::memory_order_release);
      SignalStopped();
    } else {
      m_iRunState.store(kStateRunning, std::memory_order_release);
      m_pStream->Start();
      // A position asked for between Start and this read is taken before the first audio, so the
      // fade-in does not play a block of the old position.
      if (m_bPositionPending.load(std::memory_order_acquire)) PerformPosition(m_pStream->GetLatency(), channels);
      m_pStream->ReadSamples(out, frames, channels);
      for (uint32_t j = 0; j < rampSamples; ++j) out[j] *= double(j) / double(rampSamples);
    }
    return;
  }

  if (!running) {
    FillSilence(out, frames * channels);
    return;
  }

  if (!m_bPositionPending.load(std::memory_order_acquire)) {
    m_pStream->ReadSamples(out, frames, channels);
    return;
  }

  const uint32_t latency = m_pStream->GetLatency();
  m_pStream->ReadSamples(out, frames, channels);
  PerformPosition(latency, channels);
  m_pStream->ReadSamples(m_pScratch, frames, channels);
  const uint32_t n = frames * channels;
  for (uint32_t j = 0; j < n; ++j) {
    const double x = double(j) / double(n);
    out[j] = out[j] * (1.0 - x) + m_pScratch[j] * x;
  }
}

void CtovraPlayControl::SignalStopped() { sem_post(&m_stopEvent); }

void CtovraPlayControl::DrainStopped() {
  while (sem_trywait(&m_stopEvent) == 0) {
  }
}

int CtovraPlayControl::WaitStopped(uint32_t ms) {
  const timespec deadline = MonotonicDeadline(ms);
  for (;;) {
    if (sem_clockwait(&m_stopEvent, CLOCK_MONOTONIC, &deadline) == 0) return 1;
    if (errno != EINTR) return 0;
  }
}

}  // namespace OrvaneSDK
