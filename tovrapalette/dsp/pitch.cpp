#include "tovrapalette/dsp/pitch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "tovrapalette/base/sample_utils.h"
#include "tovrapalette/base/thread.h"

namespace OrvaneSDK {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// The stage whose ReadSamples runs on this thread right now. Operations called from inside that
// read (the end-of-step callback) are already on the owning thread and take effect at once.
thread_local const CtovraPitch* tl_pReading = nullptr;

struct ReadScope {
  explicit ReadScope(const CtovraPitch* p) : prev(tl_pReading) { tl_pReading = p; }
  ~ReadScope() { tl_pReading = prev; }
  const CtovraPitch* prev;
};

constexpr int32_t kIdleCount = 28;
constexpr float kIdleSum = 8400.0f;
constexpr uint32_t kUpdateMs = 25;
constexpr uint32_t kMaxNudgeMs = 300;
// Priming at a crawl would read thousands of frames (and none at speed 0) to refill 12 frames of
// history; below 1/64 of normal speed the history is refilled at normal speed instead.
constexpr int32_t kMaxPrimeFrames = 12 * 64;

bool Reverse(int64_t speed) { return speed < 0; }

}  // namespace

CtovraPitch::CtovraPitch() = default;

CtovraPitch::~CtovraPitch() { Uninitialize(); }

void CtovraPitch::Uninitialize() {
  delete[] m_pTable;
  delete[] m_pWindow;
  delete[] m_pWeights;
  delete[] m_pShift;
  delete[] m_pOffset;
  m_pTable = nullptr;
  m_pWindow = nullptr;
  m_pWeights = nullptr;
  m_pShift = nullptr;
  m_pOffset = nullptr;
  m_dwStagingFrames = 0;
  m_iLobe = 0;
}

// ---- buffers and table -------------------------------------------------------------------------

void CtovraPitch::SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) {
  m_dwFrameSize = frames;
  CtovraDecoderFilter::SetFrameSize(frames, channels, sampleRate);
  Uninitialize();
  m_dwChannels = channels;

  // The sub-block length: 64 when it divides the block, else the largest fraction F/k (k ≤ 9) that
  // is a whole number above 54 frames.
  int32_t n = 0;
  const float f = static_cast<float>(frames);
  if (frames == 0) {
    n = 0;
  } else if (f * 0.015625f == static_cast<float>(frames / 64)) {
    n = 64;
  } else {
    for (uint32_t k = 9; k >= 1; --k) {
      if (frames % k == 0 && frames / k > 54) {
        n = static_cast<int32_t>(frames / k);
        break;
      }
    }
  }
  // A block of 54 frames or less has no sub-block length and would never advance; such a stage is
  // left unbuilt and delivers silence. So is one with more channels than it has histories for.
  if (n == 0 || channels == 0 || channels > kMaxChannels) return;

  const size_t stagingFrames = static_cast<size_t>(kStagingFactor) * frames;
  const size_t tableSize = static_cast<size_t>(12) * n + n / 2 + 15;
  // Offsets run from -n/2 to n/2; one spare row each side.
  const int32_t rows = 2 * (n / 2 + 1) + 1;
  m_pWindow = new (std::nothrow) double[(kTaps + stagingFrames + 1) * channels]();
  m_pTable = new (std::nothrow) double[tableSize]();
  m_pWeights = new (std::nothrow) double[static_cast<size_t>(rows) * kTaps];
  m_pShift = new (std::nothrow) int32_t[n];
  m_pOffset = new (std::nothrow) int32_t[n];
  if (!m_pWindow || !m_pTable || !m_pWeights || !m_pShift || !m_pOffset) {
    Uninitialize();
    return;
  }
  m_dwStagingFrames = static_cast<uint32_t>(stagingFrames);
  m_llRequested.store(m_llCurrent.load(kRelaxed), kRelaxed);
  ResetHistory();

  m_iLobe = n;
  for (int k = 0; k < 24; ++k) m_aMultiples[k] = (k + 1) * n;

  // sinc(i/n) over 12 lobes, zero at every multiple of n (the centre tap is taken directly), with
  // a share of the next lobe folded into the last one.
  for (int32_t i = 1; i < 12 * n; ++i) {
    if (i % n == 0) continue;
    const double x = M_PI * static_cast<double>(i) / static_cast<double>(n);
    double v = std::sin(x) / x;
    if (i >= 11 * n) {
      const double y = M_PI * static_cast<double>(n - i) / static_cast<double>(n);
      v += 0.437 * (std::sin(y) / y);
    }
    m_pTable[i] = v;
  }

  // Tap k of an output at offset d from the centre frame weighs frame k by T[|d + 12n - kn|].
  m_iWeightBias = n / 2 + 1;
  for (int32_t row = 0; row < rows; ++row) {
    const int32_t i = row - m_iWeightBias + kCentre * n;
    double* w = m_pWeights + static_cast<size_t>(row) * kTaps;
    w[0] = m_pTable[i];
    for (int k = 1; k < kTaps; ++k) w[k] = m_pTable[std::abs(i - m_aMultiples[k - 1])];
  }
}

void CtovraPitch::ResetHistory() {
  if (!m_pWindow) return;
  FillSilence(m_pWindow, m_dwChannels * kTaps);
}

// ---- lifecycle ---------------------------------------------------------------------------------

void CtovraPitch::Start() {
  m_bRunning.store(1, std::memory_order_release);
  CtovraDecoderFilter::Start();
}

void CtovraPitch::Stop() {
  // The graph no longer reads us: whatever was posted for the last reads is ours to apply.
  DrainOps();
  if (m_pSource) m_pSource->Stop();
  m_bStepActive.store(0, kRelaxed);
  m_bRunning.store(0, std::memory_order_release);
}

// ---- position ----------------------------------------------------------------------------------

void CtovraPitch::SetPosition(int64_t position) {
  m_llPendingPosition.store(position, kRelaxed);
  m_bPositionPending.store(1, std::memory_order_release);
  if (!m_bRunning.load(std::memory_order_acquire)) PerformPosition();
}

void CtovraPitch::PerformPosition() {
  if (!m_bPositionPending.exchange(0, std::memory_order_acq_rel)) return;
  const int64_t p = m_llPendingPosition.load(kRelaxed);
  if (m_pSource) m_pSource->SetPosition(p);
  ResetHistory();
  m_fPhase = 0.0f;
  m_bRestartTime = true;

  // Refill the history with the 12 frames before p by reading (and dropping) as many output frames
  // as consume them at the current speed.
  const float s = static_cast<float>(m_llCurrent.load(kRelaxed)) / static_cast<float>(kNormalSpeed);
  const float as = std::fabs(s);
  int32_t count = kMaxPrimeFrames + 1;
  if (as > 0.0f) {
    const float c = 12.0f / as + 0.5f;
    if (c <= static_cast<float>(kMaxPrimeFrames)) count = static_cast<int32_t>(c);
  }
  if (count > kMaxPrimeFrames) {
    count = kCentre;
    m_bPrimeAtNormal = true;
  }
  const uint32_t channels = m_dwChannels ? m_dwChannels : 1;
  double scratch[128];
  const uint32_t chunk = std::max<uint32_t>(1, 128 / channels);
  while (count > 0 && m_iLobe > 0) {
    const uint32_t k = std::min<uint32_t>(chunk, static_cast<uint32_t>(count));
    ReadSamples(scratch, k, m_dwChannels);
    count -= static_cast<int32_t>(k);
  }
  m_bPrimeAtNormal = false;
  // The primed history ends on the frame before p: the next output starts from it afresh.
  m_bRestartTime = true;

  m_iLatency.store(12, kRelaxed);
  m_iCorrection.store(0, kRelaxed);
  const uint32_t now = static_cast<uint32_t>(GetPosition());
  m_iCorrection.store(static_cast<int32_t>(now - static_cast<uint32_t>(p)), kRelaxed);
}

int64_t CtovraPitch::GetPosition() const {
  // A requested position answers for itself until the next read performs it: the latency and
  // correction still belong to the old one.
  if (m_bPositionPending.load(std::memory_order_acquire)) return m_llPendingPosition.load(kRelaxed);
  const int64_t b = m_pSource ? m_pSource->GetPosition() : 0;
  const int64_t latency = m_iLatency.load(kRelaxed);
  const int64_t correction = m_iCorrection.load(kRelaxed);
  return IsReversed() ? b + latency - correction : b - latency - correction;
}

// ---- reading -----------------------------------------------------------------------------------

void CtovraPitch::ReadSamples(double* buffer, uint32_t frames, uint32_t channels) {
  ReadScope scope(this);
  DrainOps();
  if (m_iLobe <= 0 || channels != m_dwChannels) {
    FillSilence(buffer, frames * channels);
    return;
  }
  JogUpdate();
  PerformPosition();
  const uint32_t n = static_cast<uint32_t>(m_iLobe);
  uint32_t done = 0;
  while (done < frames) {
    const uint32_t m = std::min(n, frames - done);
    Process(buffer + static_cast<size_t>(done) * channels, m, channels);
    done += m;
  }
  if (m_bStepEndPending.load(std::memory_order_acquire) && m_iStepFrames.load(kRelaxed) == 0) FinishStep();
}

void CtovraPitch::ReadSource(double* buffer, uint32_t frames, uint32_t channels) {
  if (m_pSource)
    m_pSource->ReadSamples(buffer, frames, channels);
  else
    FillSilence(buffer, frames * channels);
}

void CtovraPitch::Process(double* buffer, unsigned long frames, unsigned long channelCount) {
  const uint32_t m = static_cast<uint32_t>(frames);
  const uint32_t channels = static_cast<uint32_t>(channelCount);
  if (m == 0 || m_iLobe <= 0 || channels != m_dwChannels) {
    FillSilence(buffer, m * channels);
    return;
  }

  // 1. Playing direction follows the sign of the current speed (0 counts as forwards).
  int64_t current = m_llCurrent.load(kRelaxed);
  if (Reverse(current) != Reverse(m_llDirection.load(kRelaxed))) {
    if (m_pSource) m_pSource->ChangeDirection();
    m_llDirection.store(current, kRelaxed);
  }

  // 2. Slew toward the requested speed in steps small enough not to click.
  if (m_iStepFrames.load(kRelaxed) == 0) {
    const int64_t requested = m_llRequested.load(kRelaxed);
    if (current != requested) {
      const int64_t d = requested > current ? requested - current : current - requested;
      int64_t step;
      if (d > 15000000)
        step = 8000000;
      else if (d > 5000000)
        step = 3000000;
      else if (d > 1000000)
        step = 500000;
      else
        step = d;
      current += requested > current ? step : -step;
      m_llCurrent.store(current, kRelaxed);
    }
  }

  // 3. Where the outputs of this sub-block fall. Each output lies exactly |s| input frames after the
  // one before, across sub-block boundaries too: spreading a sub-block's outputs evenly over a whole
  // number of input frames would make their timing wander by up to a frame (audible as distortion,
  // worst at high frequencies). The input frames read are those the outputs move past.
  float s = static_cast<float>(current) / static_cast<float>(kNormalSpeed);
  if (m_bPrimeAtNormal) s = 1.0f;
  const float as = std::fabs(s);
  const int64_t stepFrames = m_iStepFrames.load(kRelaxed) != 0 ? TakeStepFrames() : 0;
  float tEnd = 0.0f;
  uint32_t q;
  if (stepFrames == 0) {
    // The next output lies |s| after the last one, so a speed change takes effect at once.
    const float t0 = (m_bRestartTime ? 0.0f : m_fTime) + as;
    q = Plan(t0, as, m, m_dwStagingFrames, tEnd);
    // Faster than the staging buffer holds (a wide span): drop the backlog rather than carry it.
    m_bRestartTime = q >= m_dwStagingFrames && tEnd + as >= 0.5f;
  } else {
    // 4. An analog step moves the position on top of the speed: the sub-block's outputs are spread
    // over the frames the speed and the step call for together.
    m_fPhase += static_cast<float>(m) * (1.0f - as);
    const float whole = std::trunc(m_fPhase);
    int64_t want = static_cast<int64_t>(m) - static_cast<int64_t>(whole);
    if (m == 1 && m_fPhase > 1.0f) want = 1;
    m_fPhase -= whole;
    if (want < 0) want = 0;
    want += stepFrames;
    // The staging buffer holds 20 × normal speed; larger steps are held to it.
    if (want < 0) want = 0;
    if (want > static_cast<int64_t>(m_dwStagingFrames)) want = m_dwStagingFrames;
    const float r = static_cast<float>(want) / static_cast<float>(m);
    q = Plan(r, r, m, static_cast<uint32_t>(want), tEnd);
    m_bRestartTime = true;
  }
  m_fTime = tEnd;

  // 5. Read even when nothing is needed, so the source sees one read per sub-block.
  ReadSource(m_pWindow + static_cast<size_t>(kTaps) * channels, q, channels);

  // 6.
  Interpolate(buffer, m, q, channels);
}

namespace {

// The number of single steps t -= 1 that take t (at least 0.5) below 0.5, or 0 when it is not
// sure to be that: below 2^21 every such step is exact in float, so t - n is the value they reach,
// and the candidate is confirmed with exact differences.
uint32_t ShiftsBelowHalf(float t) {
  if (!(t < 2097152.0f)) return 0;
  const uint32_t n = static_cast<uint32_t>(t + 0.5f);
  if (n == 0 || !(t - static_cast<float>(n) < 0.5f) || !(t - static_cast<float>(n - 1) >= 0.5f)) return 0;
  return n;
}

}  // namespace

uint32_t CtovraPitch::Plan(float t, float r, uint32_t m, uint32_t limit, float& tEnd) {
  // For each output: after how many shifts of the history it is taken, and how far from the centre
  // frame in table points. The interpolation point is t frames after the centre frame.
  const float fn = static_cast<float>(m_iLobe);
  uint32_t j = 0;
  uint32_t o = 0;
  float last = t - r;
  while (o < m) {
    if (t >= 0.5f) {
      // At a high ratio several shifts come between two outputs: taken at once when the limit
      // allows them all. What `last` would pass through on the way is never read, as an output
      // follows at once.
      const uint32_t n = ShiftsBelowHalf(t);
      if (n > 1 && n <= limit - std::min(j, limit)) {
        j += n;
        t -= static_cast<float>(n);
        continue;
      }
      if (j >= limit) break;
      ++j;
      t -= 1.0f;
      last -= 1.0f;
      continue;
    }
    const int32_t offset = static_cast<int32_t>(t * fn);
    m_pShift[o] = static_cast<int32_t>(j);
    m_pOffset[o] = offset;
    // At a whole ratio (4 from 44.1 to 11.025 kHz) the point comes back to where it is after the
    // shifts to the next output: every later output of the sub-block is this one again, a fixed
    // number of shifts on.
    const float next = t + r;
    const uint32_t n = next >= 0.5f ? ShiftsBelowHalf(next) : 0;
    if (n > 0 && next - static_cast<float>(n) == t && o + 1 < m &&
        static_cast<uint64_t>(n) * (m - o - 1) <= limit - std::min(j, limit)) {
      for (++o; o < m; ++o) {
        j += n;
        m_pShift[o] = static_cast<int32_t>(j);
        m_pOffset[o] = offset;
      }
      tEnd = t;
      return j;
    }
    last = t;
    t = next;
    ++o;
  }
  // Only when the limit cut the sub-block short: the rest holds the newest frame.
  for (; o < m; ++o) {
    m_pShift[o] = static_cast<int32_t>(j);
    m_pOffset[o] = 0;
  }
  // Where the last output fell, relative to the centre frame after the shifts.
  tEnd = last;
  return j;
}

namespace {

// Dot products of the taps with G output windows at once, so that their sums, each added in tap
// order, run side by side. `at[g]` is the first window frame of output g and `w[g]` its 24 taps.
template <int C, int G>
inline void Taps(double* out, const double* const* at, const double* const* w, uint32_t channels) {
  const uint32_t ch = C > 0 ? uint32_t(C) : channels;
  if constexpr (C > 0) {
    double acc[G][C] = {};
    for (int k = 0; k < CtovraPitch::kTaps - 1; ++k)
      for (int g = 0; g < G; ++g)
        for (int c = 0; c < C; ++c) acc[g][c] += at[g][k * C + c] * w[g][k];
    for (int g = 0; g < G; ++g)
      for (int c = 0; c < C; ++c) out[g * C + c] = acc[g][c];
  } else {
    for (int g = 0; g < G; ++g)
      for (uint32_t c = 0; c < ch; ++c) {
        double a = 0.0;
        for (int k = 0; k < CtovraPitch::kTaps - 1; ++k) a += at[g][k * ch + c] * w[g][k];
        out[g * ch + c] = a;
      }
  }
}

}  // namespace

template <int C>
void CtovraPitch::Render(double* buffer, uint32_t m, uint32_t channels) {
  const uint32_t ch = C > 0 ? uint32_t(C) : channels;
  const double* window = m_pWindow;
  const double* weights = m_pWeights;
  uint32_t o = 0;
  while (o < m) {
    // An output on a table point is the centre frame itself.
    if (m_pOffset[o] == 0) {
      const double* centre = window + static_cast<size_t>(m_pShift[o] + kCentre) * ch;
      for (uint32_t c = 0; c < ch; ++c) buffer[o * ch + c] = centre[c];
      ++o;
      continue;
    }
    // Of the 25 taps one falls 12 lobes or more away (weight 0): the first when the point lies after
    // the centre, the last when before. The other 24 are summed in order.
    constexpr int G = 4;
    const double* at[G];
    const double* w[G];
    int g = 0;
    uint32_t first = o;
    for (; g < G && o < m && m_pOffset[o] != 0; ++g, ++o) {
      const int32_t d = m_pOffset[o];
      const int skip = d > 0 ? 1 : 0;
      at[g] = window + static_cast<size_t>(m_pShift[o] + skip) * ch;
      w[g] = weights + static_cast<size_t>(d + m_iWeightBias) * kTaps + skip;
    }
    double* out = buffer + static_cast<size_t>(first) * ch;
    if (g == G)
      Taps<C, G>(out, at, w, ch);
    else
      for (int x = 0; x < g; ++x) Taps<C, 1>(out + x * ch, &at[x], &w[x], ch);
  }
}

void CtovraPitch::Interpolate(double* buffer, uint32_t m, uint32_t q, uint32_t channels) {
  const uint32_t j = q;
  if (channels == 2)
    Render<2>(buffer, m, channels);
  else if (channels == 1)
    Render<1>(buffer, m, channels);
  else
    Render<0>(buffer, m, channels);

  // The 25 newest frames consumed become the history of the next sub-block.
  if (j > 0)
    std::memmove(m_pWindow, m_pWindow + static_cast<size_t>(j) * channels, sizeof(double) * kTaps * channels);
}

// ---- speed control -----------------------------------------------------------------------------

int64_t CtovraPitch::ClampToSpan(int64_t speed) const {
  const int64_t span = m_llSpan.load(kRelaxed);
  if (speed > span) speed = span;
  if (speed < -span) speed = -span;
  return speed;
}

void CtovraPitch::IdleAccumulators() {
  for (Accumulator* a : {&m_accA, &m_accB}) {
    a->count.store(kIdleCount, kRelaxed);
    a->sum.store(kIdleSum, kRelaxed);
  }
}

void CtovraPitch::Pitch(long long speed) {
  if (m_bStepActive.load(kRelaxed)) return;
  Submit(Op{OpType::Pitch, 0, ClampToSpan(speed), nullptr, nullptr, 0});
}

long long CtovraPitch::Pitch() const {
  const uint32_t applied = m_dwSeqApplied.load(std::memory_order_acquire);
  if (static_cast<int32_t>(m_dwPitchSeq.load(kRelaxed) - applied) > 0) return m_llPostedPitch.load(kRelaxed);
  return m_llRequested.load(kRelaxed);
}

void CtovraPitch::SetPitchSpan(int span) { m_llSpan.store(static_cast<int64_t>(span), kRelaxed); }

void CtovraPitch::Nudge(int direction) {
  // The interval belongs to the moment of the tap, not to the block that applies it.
  const uint32_t now = GetSysReferenceTime();
  uint32_t dt = now - m_dwLastNudge;
  if (dt > kMaxNudgeMs) dt = kMaxNudgeMs;
  m_dwLastNudge = now;
  Submit(Op{OpType::Nudge, direction, static_cast<int64_t>(dt), nullptr, nullptr, 0});
}

void CtovraPitch::Spinn(int direction) { Submit(Op{OpType::Spinn, direction, 0, nullptr, nullptr, 0}); }

void CtovraPitch::Fade(int rate, long long target) {
  // A rate of 0 has no step.
  if (rate == 0) return;
  const float step = 1550000.0f / (static_cast<float>(rate) / 1000.0f);
  Submit(Op{OpType::Fade, static_cast<int32_t>(std::trunc(step)), target, nullptr, nullptr, 0});
}

void CtovraPitch::AbortFade() { Submit(Op{OpType::AbortFade, 0, 0, nullptr, nullptr, 0}); }

int CtovraPitch::IsFading() const {
  const uint32_t applied = m_dwSeqApplied.load(std::memory_order_acquire);
  if (static_cast<int32_t>(m_dwFadeSeq.load(kRelaxed) - applied) > 0) return m_iPostedFadeStep.load(kRelaxed);
  return m_iFadeStep.load(kRelaxed);
}

void CtovraPitch::StartAnalogStep() {
  m_iStepFrames.store(0, kRelaxed);
  m_fStepTarget.store(0.0f, kRelaxed);
  Submit(Op{OpType::StartStep, 0, 0, nullptr, nullptr, 0});
  m_bStepActive.store(1, kRelaxed);
}

float CtovraPitch::AnalogStep(int ms) {
  const uint32_t rate = GetSampleRate();
  if (rate == 0) return 0.0f;
  const float frate = static_cast<float>(rate);
  const int32_t frames = static_cast<int32_t>(std::trunc(static_cast<float>(ms) * frate / 1000.0f));
  const int32_t remaining = m_iStepFrames.fetch_add(frames, kRelaxed) + frames;
  const float target = static_cast<float>(std::abs(remaining)) / (frate * 0.001f) * 0.02f;
  m_fStepTarget.store(target, kRelaxed);
  return target;
}

void CtovraPitch::EndAnalogStep(void (*callback)(void*), void* data) {
  m_bStepActive.store(0, kRelaxed);
  Submit(Op{OpType::EndStep, 0, 0, callback, data, 0});
}

// ---- hand-over ---------------------------------------------------------------------------------

bool CtovraPitch::OwnsState() const {
  return tl_pReading == this || !m_bRunning.load(std::memory_order_acquire);
}

void CtovraPitch::Submit(const Op& request) {
  if (OwnsState()) {
    if (tl_pReading != this) DrainOps();
    Apply(request);
    return;
  }
  Op op = request;
  op.seq = ++m_dwSeqPosted;
  if (op.type == OpType::Pitch || op.type == OpType::StartStep) {
    m_llPostedPitch.store(op.type == OpType::Pitch ? op.value : 0, kRelaxed);
    m_dwPitchSeq.store(op.seq, kRelaxed);
  } else if (op.type == OpType::Fade || op.type == OpType::AbortFade) {
    m_iPostedFadeStep.store(op.type == OpType::Fade ? op.arg : 0, kRelaxed);
    m_dwFadeSeq.store(op.seq, kRelaxed);
    if (op.type == OpType::AbortFade) {
      // The abort puts the requested speed back to the base: the pitch still waiting in the ring
      // when there is one (it becomes the base), else the base the stage holds now.
      const uint32_t applied = m_dwSeqApplied.load(std::memory_order_acquire);
      if (static_cast<int32_t>(m_dwPitchSeq.load(kRelaxed) - applied) <= 0)
        m_llPostedPitch.store(m_llBase.load(kRelaxed), kRelaxed);
      m_dwPitchSeq.store(op.seq, kRelaxed);
    }
  }
  const uint32_t head = m_dwQueueHead.load(kRelaxed);
  // A full ring means the graph has not read for a long while; give it a moment, then drop.
  for (int tries = 0; head - m_dwQueueTail.load(std::memory_order_acquire) >= kQueueSize; ++tries) {
    if (tries == 100) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  m_aQueue[head % kQueueSize] = op;
  m_dwQueueHead.store(head + 1, std::memory_order_release);
}

void CtovraPitch::DrainOps() {
  uint32_t tail = m_dwQueueTail.load(kRelaxed);
  const uint32_t head = m_dwQueueHead.load(std::memory_order_acquire);
  if (tail == head) return;
  for (; tail != head; ++tail) {
    const Op op = m_aQueue[tail % kQueueSize];
    Apply(op);
    m_dwSeqApplied.store(op.seq, std::memory_order_release);
  }
  m_dwQueueTail.store(tail, std::memory_order_release);
}

void CtovraPitch::Apply(const Op& op) {
  switch (op.type) {
    case OpType::Pitch:
      ApplyPitch(op.value);
      break;
    case OpType::Nudge:
      ApplyNudge(op.arg, static_cast<uint32_t>(op.value));
      break;
    case OpType::Spinn:
      ApplySpinn(op.arg);
      break;
    case OpType::Fade:
      m_llFadeTarget = op.value;
      m_llFadeOffset = 0;
      m_iFadeStep.store(op.arg, kRelaxed);
      break;
    case OpType::AbortFade:
      m_llFadeOffset = 0;
      m_iFadeStep.store(0, kRelaxed);
      m_llRequested.store(m_llBase.load(kRelaxed), kRelaxed);
      break;
    case OpType::StartStep:
      m_fStepSmoothed = 0.0f;
      ApplyPitch(0);
      break;
    case OpType::EndStep:
      ApplyEndStep(op.callback, op.data);
      break;
  }
}

void CtovraPitch::ApplyPitch(int64_t speed) {
  speed = ClampToSpan(speed);
  m_llRequested.store(speed, kRelaxed);
  if (!m_bRunning.load(std::memory_order_acquire)) {
    m_llCurrent.store(speed, kRelaxed);
    if (Reverse(speed) != Reverse(m_llDirection.load(kRelaxed))) {
      if (m_pSource) m_pSource->ChangeDirection();
      m_iLatency.store(-m_iLatency.load(kRelaxed), kRelaxed);
      m_llDirection.store(speed, kRelaxed);
    }
  }
  m_llBase.store(speed, kRelaxed);
  IdleAccumulators();
}

void CtovraPitch::ApplyNudge(int direction, uint32_t dt) {
  if (dt > 100) dt /= 2;
  if (direction == 0) {
    m_accA.count.store(m_accA.count.load(kRelaxed) + 1, kRelaxed);
    m_accA.sum.store(m_accA.sum.load(kRelaxed) + static_cast<float>(dt), kRelaxed);
    return;
  }
  auto average = [](const Accumulator& a) {
    const int32_t c = a.count.load(kRelaxed);
    return c ? a.sum.load(kRelaxed) / static_cast<float>(c) : 300.0f;
  };
  // A quick tap against an idle jog grabs the platter: start the counter-rate afresh.
  if (dt < 30 && average(m_accA) >= 300.0f && average(m_accB) >= 300.0f) {
    m_accB.count.store(1, kRelaxed);
    m_accB.sum.store(15.0f, kRelaxed);
    return;
  }
  m_accB.count.store(m_accB.count.load(kRelaxed) + 1, kRelaxed);
  m_accB.sum.store(m_accB.sum.load(kRelaxed) + static_cast<float>(dt), kRelaxed);
}

void CtovraPitch::ApplySpinn(int direction) {
  const int reversed = IsReversed();
  if ((direction == 0 && reversed == 0) || (direction != 0 && reversed == 1)) {
    m_accA.sum.store(0.0f, kRelaxed);
    m_accB.sum.store(kIdleSum, kRelaxed);
  } else {
    m_accB.sum.store(0.0f, kRelaxed);
    m_accA.sum.store(kIdleSum, kRelaxed);
  }
}

void CtovraPitch::JogUpdate() {
  const uint32_t now = GetSysReferenceTime();
  if (now - m_dwLastUpdate.load(kRelaxed) <= kUpdateMs || m_iStepFrames.load(kRelaxed) != 0) return;
  m_dwLastUpdate.store(now, kRelaxed);

  // Each accumulator decays toward its idle average of 300 ms, after which its rate is 0.
  auto decay = [](Accumulator& a) -> float {
    int32_t c = a.count.load(kRelaxed);
    float s = a.sum.load(kRelaxed);
    if (c == 0) return -1.0f;
    if (s / static_cast<float>(c) < 300.0f) s += 150.0f;
    if (c > 30) {
      c = c / 2 + 1;
      s = s / 2.0f;
    }
    if (s / static_cast<float>(c) > 300.0f) s = 300.0f * static_cast<float>(c);
    a.count.store(c, kRelaxed);
    a.sum.store(s, kRelaxed);
    return 100.0f - (s / static_cast<float>(c)) / 3.0f;
  };
  const float jogA = decay(m_accA);
  const float jogB = decay(m_accB);

  const int64_t base = m_llBase.load(kRelaxed);
  const double baseTerm = std::fabs(static_cast<double>(base) / static_cast<double>(kNormalSpeed)) * 25.0;
  const double rateB = jogB < 0.0f ? 0.0 : jogB;
  int64_t requested;
  if (m_accA.count.load(kRelaxed) != 0 && baseTerm + jogA >= 0.0) {
    // Taken relative to the base speed, so that an idle jog gives the base speed back exactly.
    double dv = (static_cast<double>(jogA) - rateB) / 25.0 * static_cast<double>(kNormalSpeed);
    if (base < 0) dv = -dv;
    requested = base + static_cast<int64_t>(std::trunc(dv));
  } else {
    double v = (0.0 - rateB) / 25.0;
    if (base < 0) v = -v;
    requested = static_cast<int64_t>(std::trunc(v * static_cast<double>(kNormalSpeed)));
  }
  requested += m_llFadeOffset;
  m_llRequested.store(requested, kRelaxed);

  const int32_t step = m_iFadeStep.load(kRelaxed);
  if (step == 0) return;
  int64_t target = m_llFadeTarget;
  bool done;
  if (target >= 0) {
    m_llFadeOffset += step;
    done = (step > 0 && requested > target) || (step < 0 && requested < target);
  } else {
    m_llFadeOffset -= step;
    done = (step > 0 && requested < target) || (step < 0 && requested > target);
  }
  if (!done) return;
  m_llFadeOffset = 0;
  m_iFadeStep.store(0, kRelaxed);
  if (target == 1 || target == -1) target = 0;
  m_llCurrent.store(target, kRelaxed);
  m_llBase.store(target, kRelaxed);
  m_llRequested.store(target, kRelaxed);
}

// ---- analog step -------------------------------------------------------------------------------

int32_t CtovraPitch::TakeStepFrames() {
  const float target = m_fStepTarget.load(kRelaxed);
  if (m_fStepSmoothed != target) {
    int32_t w = static_cast<int32_t>(m_dwFrameSize / 768) + 3;
    if (w > 10) w = 10;
    const float delta = std::fabs(m_fStepSmoothed - target);
    float inc;
    if (delta > 0.2f)
      inc = 0.1f;
    else if (delta > 0.15f)
      inc = 0.075f;
    else if (delta > 0.07f)
      inc = 0.035f;
    else if (delta > 0.03f)
      inc = 0.015f;
    else if (delta > 0.02f)
      inc = 0.01f;
    else
      inc = 0.0f;
    if (inc == 0.0f)
      m_fStepSmoothed = target;
    else if (m_fStepSmoothed < target)
      m_fStepSmoothed += inc / static_cast<float>(w);
    else
      m_fStepSmoothed -= inc / static_cast<float>(w);
  }

  const int32_t k = static_cast<int32_t>(std::trunc(static_cast<float>(m_iLobe) * m_fStepSmoothed));
  // The command thread may add frames meanwhile; claim ours with a compare-and-swap so that its
  // addition is never overwritten.
  int32_t remaining = m_iStepFrames.load(kRelaxed);
  int32_t taken;
  for (;;) {
    if (remaining == 0) return 0;
    const int32_t mag = remaining < 0 ? -remaining : remaining;
    taken = k <= mag ? k : mag;
    const int32_t next = remaining < 0 ? remaining + taken : remaining - taken;
    if (m_iStepFrames.compare_exchange_weak(remaining, next, kRelaxed)) break;
  }
  const int reversed = m_pSource ? m_pSource->IsReversed() : 0;
  if ((remaining < 0 && reversed == 0) || (remaining > 0 && reversed == 1)) {
    if (m_pSource) m_pSource->ChangeDirection();
  }
  if (k > (remaining < 0 ? -remaining : remaining)) m_fStepSmoothed = 0.0f;
  return taken;
}

void CtovraPitch::ApplyEndStep(void (*callback)(void*), void* data) {
  m_pStepCallback = callback;
  m_pStepData = data;
  if (callback)
    m_bStepEndPending.store(1, std::memory_order_release);
  else
    FinishStep();
}

void CtovraPitch::FinishStep() {
  m_bStepEndPending.store(0, kRelaxed);
  const int64_t current = m_llCurrent.load(kRelaxed);
  if (current < 0 && IsPlayingReversed(1) == 0) {
    ChangeDirection();
  } else if (current >= 0 && IsPlayingReversed(0) != 0) {
    ChangeDirection();
  }
  m_llDirection.store(0, kRelaxed);
  m_llRequested.store(0, kRelaxed);
  m_llCurrent.store(0, kRelaxed);
  m_fStepSmoothed = 0.0f;
  m_fStepTarget.store(0.0f, kRelaxed);
  void (*callback)(void*) = m_pStepCallback;
  void* data = m_pStepData;
  m_pStepCallback = nullptr;
  m_pStepData = nullptr;
  if (callback) callback(data);
}

}  // namespace OrvaneSDK
