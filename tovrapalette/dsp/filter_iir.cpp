#include "tovrapalette/dsp/filter_iir.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace OrvaneSDK {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Tenths of a decibel of a squared magnitude, kept finite so that the cast is always defined.
int32_t SquaredMagnitudeToTenths(double m2) {
  if (!(m2 > 1e-100)) m2 = 1e-100;
  if (m2 > 1e100) m2 = 1e100;
  return static_cast<int32_t>(100.0 * std::log10(m2));
}

// Stereo in series, the equalisers' case: the state stays in registers for the whole block (through
// the pointers it would be stored and reloaded with every sample, as the block might alias it).
template <bool kFullyWet>
void RunBiquadStereo(double (*w)[3], double* buf, uint32_t frames, uint32_t channels, double wet, double dryMix,
                     double a1, double a2, double b0, double b1, double b2) {
  double l0 = w[0][0], l1 = w[0][1], l2 = w[0][2];
  double r0 = w[1][0], r1 = w[1][1], r2 = w[1][2];
  for (uint32_t f = 0; f < frames; ++f) {
    double* p = buf + static_cast<size_t>(f) * channels;
    const double xl = p[0], xr = p[1];
    l0 = xl - (a1 * l1 + a2 * l2);
    r0 = xr - (a1 * r1 + a2 * r2);
    const double yl = b0 * l0 + b1 * l1 + b2 * l2;
    const double yr = b0 * r0 + b1 * r1 + b2 * r2;
    if constexpr (kFullyWet) {
      p[0] = yl;
      p[1] = yr;
    } else {
      p[0] = wet * yl + dryMix * xl + kSilence;
      p[1] = wet * yr + dryMix * xr + kSilence;
    }
    l2 = l1;
    l1 = l0;
    r2 = r1;
    r1 = r0;
  }
  w[0][0] = l0;
  w[0][1] = l1;
  w[0][2] = l2;
  w[1][0] = r0;
  w[1][1] = r1;
  w[1][2] = r2;
}

// The biquad loop, specialised so that the per-sample work carries no mode tests.
template <bool kParallel, bool kFullyWet>
void RunBiquad(double (*w)[3], uint32_t nc, double* buf, uint32_t frames, uint32_t channels, double wet,
               double dryMix, double* dry, double* sum, uint32_t index, double a1, double a2, double b0,
               double b1, double b2) {
  if constexpr (!kParallel) {
    if (nc == 2 && frames > 1) {
      RunBiquadStereo<kFullyWet>(w, buf, frames, channels, wet, dryMix, a1, a2, b0, b1, b2);
      return;
    }
  }
  for (uint32_t f = 0; f < frames; ++f) {
    double* p = buf + static_cast<size_t>(f) * channels;
    for (uint32_t c = 0; c < nc; ++c) {
      double* s = w[c];
      double x;
      if constexpr (kParallel) {
        if (index == 0) dry[c] = p[c];
        x = dry[c];
      } else {
        x = p[c];
      }
      const double w0 = x - (a1 * s[1] + a2 * s[2]);
      double y = b0 * w0 + b1 * s[1] + b2 * s[2];
      if constexpr (kParallel) {
        y = index == 0 ? y : sum[c] + y;
        sum[c] = y;
      }
      if constexpr (kFullyWet)
        p[c] = y;
      else
        p[c] = wet * y + dryMix * x + kSilence;
      s[0] = w0;
      s[2] = s[1];
      s[1] = w0;
    }
    if constexpr (kParallel) {
      dry += channels;
      sum += channels;
    }
  }
}

// The biquad of a glide's run: the coefficients change every frame, the recursion is RunBiquad's in
// series. Stereo keeps its state in registers as RunBiquadStereo does.
template <bool kFullyWet>
void RunBiquadRun(double (*w)[3], uint32_t nc, double* buf, uint32_t frames, uint32_t channels,
                  const CtovraFilterIIR::Section::RunCoefficients& k, const float* blend) {
  if (nc == 2) {
    double l0 = w[0][0], l1 = w[0][1], l2 = w[0][2];
    double r0 = w[1][0], r1 = w[1][1], r2 = w[1][2];
    for (uint32_t f = 0; f < frames; ++f) {
      const double a1 = k.a1[f], a2 = k.a2[f], b0 = k.b0[f], b1 = k.b1[f], b2 = k.b2[f];
      double* p = buf + static_cast<size_t>(f) * channels;
      const double xl = p[0], xr = p[1];
      l0 = xl - (a1 * l1 + a2 * l2);
      r0 = xr - (a1 * r1 + a2 * r2);
      const double yl = b0 * l0 + b1 * l1 + b2 * l2;
      const double yr = b0 * r0 + b1 * r1 + b2 * r2;
      if (kFullyWet || blend[f] == 1.0f) {
        p[0] = yl;
        p[1] = yr;
      } else {
        const double wet = blend[f];
        const double dryMix = 1.0 - static_cast<double>(blend[f]);
        p[0] = wet * yl + dryMix * xl + kSilence;
        p[1] = wet * yr + dryMix * xr + kSilence;
      }
      l2 = l1;
      l1 = l0;
      r2 = r1;
      r1 = r0;
    }
    w[0][0] = l0;
    w[0][1] = l1;
    w[0][2] = l2;
    w[1][0] = r0;
    w[1][1] = r1;
    w[1][2] = r2;
    return;
  }
  for (uint32_t f = 0; f < frames; ++f) {
    const double a1 = k.a1[f], a2 = k.a2[f], b0 = k.b0[f], b1 = k.b1[f], b2 = k.b2[f];
    const bool full = kFullyWet || blend[f] == 1.0f;
    const double wet = kFullyWet ? 1.0 : blend[f];
    const double dryMix = kFullyWet ? 0.0 : 1.0 - static_cast<double>(blend[f]);
    double* p = buf + static_cast<size_t>(f) * channels;
    for (uint32_t c = 0; c < nc; ++c) {
      double* s = w[c];
      const double x = p[c];
      const double w0 = x - (a1 * s[1] + a2 * s[2]);
      const double y = b0 * w0 + b1 * s[1] + b2 * s[2];
      p[c] = full ? y : wet * y + dryMix * x + kSilence;
      s[0] = w0;
      s[2] = s[1];
      s[1] = w0;
    }
  }
}

// The designs of a run of frames on one side of 0 dB, with no test per frame so that the loop runs
// on vectors. Each prototype is the one Set designs, numerator and denominator multiplied by A
// (which the normalisation by a0 takes out again), so that only A and √A are needed: A = √A².
// check[f] sums the frame's a0 and coefficients, finite exactly when all of them are (or nearly:
// a sum that overflows only sends the frame the careful way).
template <CtovraFilterIIR::Section::Shape kShape, bool kBoost>
void DesignFrames(const double* __restrict t, const double* __restrict bandwidth, const double* __restrict root,
                  uint32_t count, CtovraFilterIIR::Section::RunCoefficients& out, double* __restrict check) {
  using Shape = CtovraFilterIIR::Section::Shape;
  double* __restrict ob0 = out.b0;
  double* __restrict ob1 = out.b1;
  double* __restrict ob2 = out.b2;
  double* __restrict oa1 = out.a1;
  double* __restrict oa2 = out.a2;
  for (uint32_t f = 0; f < count; ++f) {
    const double tf = t[f], t2 = tf * tf, s = root[f], a = s * s;
    double plain0, plain1, plain2, shelf0, shelf1, shelf2;
    if constexpr (kShape == Shape::kPeaking) {
      // Boost: (t², t·B·A, 1) / (t², t·B, 1); the cut is its inverse. Not scaled: A appears once.
      plain0 = t2;
      plain1 = tf * bandwidth[f] * a;
      plain2 = 1.0;
      shelf0 = t2;
      shelf1 = tf * bandwidth[f];
      shelf2 = 1.0;
    } else if constexpr (kShape == Shape::kLowShelf) {
      // (t², t, 1) / (t²/A, t/√A, 1), times A.
      plain0 = a * t2;
      plain1 = a * tf;
      plain2 = a;
      shelf0 = t2;
      shelf1 = tf * s;
      shelf2 = a;
    } else {
      // (t², t, 1) / (t², t/√A, 1/A), times A.
      plain0 = a * t2;
      plain1 = a * tf;
      plain2 = a;
      shelf0 = a * t2;
      shelf1 = tf * s;
      shelf2 = 1.0;
    }
    const double n0 = kBoost ? plain0 : shelf0, n1 = kBoost ? plain1 : shelf1, n2 = kBoost ? plain2 : shelf2;
    const double d0 = kBoost ? shelf0 : plain0, d1 = kBoost ? shelf1 : plain1, d2 = kBoost ? shelf2 : plain2;
    const double a0 = d0 + d1 + d2;
    const double k = 1.0 / a0;
    const double b0 = (n0 + n1 + n2) * k, b1 = (2.0 * n0 - 2.0 * n2) * k, b2 = (n0 - n1 + n2) * k;
    const double a1 = (2.0 * d0 - 2.0 * d2) * k, a2 = (d0 - d1 + d2) * k;
    ob0[f] = b0;
    ob1[f] = b1;
    ob2[f] = b2;
    oa1[f] = a1;
    oa2[f] = a2;
    check[f] = a0 + b0 + b1 + b2 + a1 + a2;
  }
}

// DesignFrames for the common run: frequency and bandwidth fixed, only the gain moving. The
// bilinear transform is linear in the prototype, so what depends on t and B alone is worked out
// once for the run, and a frame is left with the few products that involve A (and with no division
// at all where the denominator does not move, as for a boosting band).
template <CtovraFilterIIR::Section::Shape kShape, bool kBoost>
void DesignFramesFixed(double t, double bandwidth, const double* __restrict root, uint32_t count,
                       CtovraFilterIIR::Section::RunCoefficients& out, double* __restrict check) {
  using Shape = CtovraFilterIIR::Section::Shape;
  double* __restrict ob0 = out.b0;
  double* __restrict ob1 = out.b1;
  double* __restrict ob2 = out.b2;
  double* __restrict oa1 = out.a1;
  double* __restrict oa2 = out.a2;
  const double t2 = t * t, tb = t * bandwidth;
  // Transform of (t², t, 1) and of (t², t·B, 1).
  const double p0 = t2 + t + 1.0, p1 = 2.0 * t2 - 2.0, p2 = t2 - t + 1.0;
  const double q0 = t2 + tb + 1.0, q2 = t2 - tb + 1.0;
  for (uint32_t f = 0; f < count; ++f) {
    const double s = root[f], a = s * s;
    // Transforms of the moving part ("shelf") and of the other ("plain"), as DesignFrames scales them.
    double m0, m1, m2, c0, c1, c2;
    if constexpr (kShape == Shape::kPeaking) {
      const double tba = tb * a;
      m0 = t2 + tba + 1.0;
      m1 = p1;
      m2 = t2 - tba + 1.0;
      c0 = q0;
      c1 = p1;
      c2 = q2;
    } else if constexpr (kShape == Shape::kLowShelf) {
      const double ts = t * s;
      m0 = t2 + ts + a;
      m1 = 2.0 * t2 - 2.0 * a;
      m2 = t2 - ts + a;
      c0 = a * p0;
      c1 = a * p1;
      c2 = a * p2;
    } else {
      const double ts = t * s, at2 = a * t2;
      m0 = at2 + ts + 1.0;
      m1 = 2.0 * at2 - 2.0;
      m2 = at2 - ts + 1.0;
      c0 = a * p0;
      c1 = a * p1;
      c2 = a * p2;
    }
    // A boosting band's numerator moves (m) over a fixed denominator (c); a shelf's boost has the
    // plain numerator (c) over the moving denominator (m); a cut is the inverse.
    constexpr bool kMovingNumerator = (kShape == Shape::kPeaking) == kBoost;
    const double n0 = kMovingNumerator ? m0 : c0, n1 = kMovingNumerator ? m1 : c1, n2 = kMovingNumerator ? m2 : c2;
    const double d0 = kMovingNumerator ? c0 : m0, d1 = kMovingNumerator ? c1 : m1, d2 = kMovingNumerator ? c2 : m2;
    const double k = 1.0 / d0;
    const double b0 = n0 * k, b1 = n1 * k, b2 = n2 * k, a1 = d1 * k, a2 = d2 * k;
    ob0[f] = b0;
    ob1[f] = b1;
    ob2[f] = b2;
    oa1[f] = a1;
    oa2[f] = a2;
    check[f] = d0 + b0 + b1 + b2 + a1 + a2;
  }
}

// A run's frames designed for one shape and side of 0 dB: the shorter loop, with the first frame's t
// and bandwidth, when the run keeps them fixed.
template <CtovraFilterIIR::Section::Shape kShape, bool kBoost>
void DesignFramesOf(bool fixed, const double* t, const double* bandwidth, const double* root, uint32_t count,
                    CtovraFilterIIR::Section::RunCoefficients& out, double* check) {
  if (fixed)
    DesignFramesFixed<kShape, kBoost>(t[0], bandwidth[0], root, count, out, check);
  else
    DesignFrames<kShape, kBoost>(t, bandwidth, root, count, out, check);
}

using DesignRunFrames = void (*)(bool, const double*, const double*, const double*, uint32_t,
                                 CtovraFilterIIR::Section::RunCoefficients&, double*);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Section

CtovraFilterIIR::Section::Section() : m_a1(0.0), m_a2(0.0), m_b0(0.0), m_b1(0.0), m_b2(0.0) {
  for (auto& w : m_w) w[0] = w[1] = w[2] = 0.0;
  for (int i = 0; i < 3; ++i) {
    m_analogDen[i] = 0.0;
    m_analogNum[i] = 0.0;
  }
}

double CtovraFilterIIR::Section::Prewarp(double frequency, uint32_t rate) {
  if (rate == 0) return 0.0;
  if (frequency == m_prewarpFrequency && rate == m_prewarpRate) return m_prewarp;
  const double f = std::min(frequency, rate / 2.0);
  m_prewarpFrequency = frequency;
  m_prewarpRate = rate;
  m_prewarp = std::tan(std::numbers::pi * f / rate);
  return m_prewarp;
}

double CtovraFilterIIR::Section::Gain(double gainDb) {
  const double g = std::fabs(gainDb);
  if (g != m_gainDb) {
    m_gainDb = g;
    // 10^(g / 20) as e^(g · ln 10 / 20): the same value to within a rounding, at a fraction of
    // the cost of pow.
    m_gain = std::exp(g * (std::numbers::ln10 / 20.0));
  }
  return m_gain;
}

double CtovraFilterIIR::Section::RootGain(double gainDb) {
  const double g = std::fabs(gainDb);
  if (g != m_rootGainDb) {
    m_rootGainDb = g;
    m_rootGain = std::sqrt(Gain(gainDb));
  }
  return m_rootGain;
}

void CtovraFilterIIR::Section::PeakingPrototype(double t, double bandwidth, double gainDb) {
  const double a = Gain(gainDb);
  const double t2 = t * t;
  // A boost raises the numerator's damping, a cut the denominator's: the cut is the exact inverse.
  const double wide = t * bandwidth * a;
  const double narrow = t * bandwidth;
  const bool boost = gainDb >= 0.0;
  m_analogNum[0] = t2;
  m_analogNum[1] = boost ? wide : narrow;
  m_analogNum[2] = 1.0;
  m_analogDen[0] = t2;
  m_analogDen[1] = boost ? narrow : wide;
  m_analogDen[2] = 1.0;
}

void CtovraFilterIIR::Section::LowShelfPrototype(double t, double gainDb) {
  const double a = Gain(gainDb);
  const double plain[3] = {t * t, t, 1.0};
  const double shelf[3] = {t * t / a, t / RootGain(gainDb), 1.0};
  const bool boost = gainDb >= 0.0;
  for (int i = 0; i < 3; ++i) {
    m_analogNum[i] = boost ? plain[i] : shelf[i];
    m_analogDen[i] = boost ? shelf[i] : plain[i];
  }
}

void CtovraFilterIIR::Section::HighShelfPrototype(double t, double gainDb) {
  const double a = Gain(gainDb);
  const double plain[3] = {t * t, t, 1.0};
  const double shelf[3] = {t * t, t / RootGain(gainDb), 1.0 / a};
  const bool boost = gainDb >= 0.0;
  for (int i = 0; i < 3; ++i) {
    m_analogNum[i] = boost ? plain[i] : shelf[i];
    m_analogDen[i] = boost ? shelf[i] : plain[i];
  }
}

int CtovraFilterIIR::Section::ConvAnalogHs2DigitalHz() {
  const double* n = m_analogNum;
  const double* d = m_analogDen;
  // b_k = Σ num_i·M[i][k] and a_k = Σ den_i·M[i][k], where M[i][k] is the coefficient of z^-k in
  // (1 - z^-1)^i (1 + z^-1)^(order - i). The matrices of orders 0 to 2 are small constants, written
  // out here: a glide designs every frame.
  double b[3] = {0.0, 0.0, 0.0};
  double a[3] = {0.0, 0.0, 0.0};
  int order;
  if (n[2] != 0.0 || d[2] != 0.0) {
    order = 2;  // M = {1, 2, 1}, {1, 0, -1}, {1, -2, 1}
    b[0] = n[0] + n[1] + n[2];
    b[1] = 2.0 * n[0] - 2.0 * n[2];
    b[2] = n[0] - n[1] + n[2];
    a[0] = d[0] + d[1] + d[2];
    a[1] = 2.0 * d[0] - 2.0 * d[2];
    a[2] = d[0] - d[1] + d[2];
  } else if (n[1] != 0.0 || d[1] != 0.0) {
    order = 1;  // M = {1, 1}, {1, -1}
    b[0] = n[0] + n[1];
    b[1] = n[0] - n[1];
    a[0] = d[0] + d[1];
    a[1] = d[0] - d[1];
  } else if (n[0] != 0.0 || d[0] != 0.0) {
    order = 0;
    b[0] = n[0];
    a[0] = d[0];
  } else {
    return 0;
  }
  const double a0 = a[0];
  if (a0 == 0.0 || !std::isfinite(a0)) return 0;
  // One division instead of five.
  const double inv = 1.0 / a0;
  for (int k = 0; k <= order; ++k) b[k] *= inv;
  for (int k = 1; k <= order; ++k) a[k] *= inv;
  // A design that overflowed would poison the biquad state for good: keep the previous one.
  if (!std::isfinite(b[0]) || !std::isfinite(b[1]) || !std::isfinite(b[2]) || !std::isfinite(a[1]) ||
      !std::isfinite(a[2]))
    return 0;

  m_b0.store(b[0], kRelaxed);
  m_b1.store(b[1], kRelaxed);
  m_b2.store(b[2], kRelaxed);
  m_a1.store(a[1], kRelaxed);
  m_a2.store(a[2], kRelaxed);
  return (std::fabs(a[1]) > 2.0 || std::fabs(a[2]) > 2.0) ? 0 : 1;
}

CtovraFilterIIR::Section::GainStep::GainStep(double stepDb) {
  up = std::exp(std::fabs(stepDb) * (std::numbers::ln10 / 20.0));
  rootUp = std::sqrt(up);
  down = 1.0 / up;
  rootDown = 1.0 / rootUp;
}

void CtovraFilterIIR::Section::DesignRun(const double* frequency, const double* bandwidth, const double* gainDb,
                                         const GainStep& step, uint32_t count, uint32_t rate, bool continued,
                                         RunCoefficients& out) {
  if (count == 0) return;
  if ((gainDb[0] >= 0.0) == (gainDb[count - 1] >= 0.0) &&
      DesignRunAtOnce(frequency, bandwidth, gainDb, step, count, rate, continued, out))
    return;
  m_rootLanesLive = false;
  DesignRunFrameByFrame(frequency, bandwidth, gainDb, step, count, rate, out);
}

bool CtovraFilterIIR::Section::DesignRunAtOnce(const double* frequency, const double* bandwidth,
                                               const double* gainDb, const GainStep& step, uint32_t count,
                                               uint32_t rate, bool continued, RunCoefficients& out) {
  double t[kRunFrames], root[kRunFrames], check[kRunFrames];
  const bool fixedFrequency = frequency[0] == frequency[count - 1];
  if (fixedFrequency) {
    const double t0 = Prewarp(frequency[0], rate);
    for (uint32_t f = 0; f < count; ++f) t[f] = t0;
  } else {
    for (uint32_t f = 0; f < count; ++f) t[f] = Prewarp(frequency[f], rate);
  }
  // √A of every frame from the first's, in four interleaved chains a factor ρ⁴ apart, so that the
  // products do not wait on each other.
  const double g0 = gainDb[0];
  const double rho = std::fabs(gainDb[count - 1]) >= std::fabs(g0) ? step.rootUp : step.rootDown;
  const double rho2 = rho * rho, rho4 = rho2 * rho2;
  // The chains go on from the run before within a glide (whose last lanes are this run's first
  // frames) when it ended on a whole turn of the lanes with the same factor; else they start from a
  // power.
  double* lane = m_rootLanes;
  if (!(continued && m_rootLanesLive && m_rootLanesFactor == rho)) {
    // A glide's first run starts one step on from the design in place, whose √A is still kept
    // when it was the last worked out, on the same side of 0 dB.
    const bool fromKept = !continued && (step.fromDb >= 0.0) == (g0 >= 0.0) && m_rootGainDb == std::fabs(step.fromDb);
    lane[0] = fromKept ? m_rootGain * rho : RootGain(g0);
    lane[1] = lane[0] * rho;
    lane[2] = lane[0] * rho2;
    lane[3] = lane[1] * rho2;
  }
  for (uint32_t f = 0; f < count; f += 4) {
    for (uint32_t l = 0; l < 4; ++l) {
      root[f + l] = lane[l];
      lane[l] *= rho4;
    }
  }
  m_rootLanesLive = count % 4 == 0;
  m_rootLanesFactor = rho;
  // The loop made for the section's shape and side of 0 dB; any other shape is designed frame by frame.
  const bool boost = g0 >= 0.0;
  DesignRunFrames design;
  switch (m_shape) {
    case Shape::kPeaking:
      design = boost ? DesignFramesOf<Shape::kPeaking, true> : DesignFramesOf<Shape::kPeaking, false>;
      break;
    case Shape::kLowShelf:
      design = boost ? DesignFramesOf<Shape::kLowShelf, true> : DesignFramesOf<Shape::kLowShelf, false>;
      break;
    case Shape::kHighShelf:
      design = boost ? DesignFramesOf<Shape::kHighShelf, true> : DesignFramesOf<Shape::kHighShelf, false>;
      break;
    default:
      return false;
  }
  design(fixedFrequency && bandwidth[0] == bandwidth[count - 1], t, bandwidth, root, count, out, check);
  // A degenerate or overflowing frame is left to the frame-by-frame design, which keeps the frame
  // before's coefficients for it. A sum is infinite or NaN when its exponent bits are all set: adding
  // one to the lowest of them then carries into the sign bit. (Bits, so the test runs on vectors.)
  constexpr uint64_t kExponent = 0x7FF0000000000000ull, kExponentOne = 0x0010000000000000ull;
  uint64_t carries = 0;
  for (uint32_t f = 0; f < count; ++f) {
    uint64_t bits;
    std::memcpy(&bits, &check[f], sizeof bits);
    carries |= (bits & kExponent) + kExponentOne;
  }
  if (carries >> 63) {
    m_rootLanesLive = false;
    return false;
  }
  const uint32_t last = count - 1;
  m_b0.store(out.b0[last], kRelaxed);
  m_b1.store(out.b1[last], kRelaxed);
  m_b2.store(out.b2[last], kRelaxed);
  m_a1.store(out.a1[last], kRelaxed);
  m_a2.store(out.a2[last], kRelaxed);
  return true;
}

void CtovraFilterIIR::Section::DesignRunFrameByFrame(const double* frequency, const double* bandwidth,
                                                     const double* gainDb, const GainStep& step, uint32_t count,
                                                     uint32_t rate, RunCoefficients& out) {
  // The gain factors A, √A, 1/A and 1/√A of the run's first frame, and the factors one frame's step
  // multiplies them by. The magnitude of the gain moves one way within a run that stays on one side
  // of 0 dB; a run that crosses it works each frame's factors out afresh.
  const double g0 = gainDb[0], gLast = gainDb[count - 1];
  const bool oneSide = (g0 >= 0.0) == (gLast >= 0.0);
  const bool rising = std::fabs(gLast) >= std::fabs(g0);
  double a = Gain(g0), root = RootGain(g0);
  double inv = 1.0 / a, rootInv = 1.0 / root;
  const double ka = rising ? step.up : step.down, kr = rising ? step.rootUp : step.rootDown;
  const double kia = rising ? step.down : step.up, kir = rising ? step.rootDown : step.rootUp;
  const bool fixedFrequency = frequency[0] == frequency[count - 1];
  double t = Prewarp(frequency[0], rate);
  double pb0 = m_b0.load(kRelaxed), pb1 = m_b1.load(kRelaxed), pb2 = m_b2.load(kRelaxed);
  double pa1 = m_a1.load(kRelaxed), pa2 = m_a2.load(kRelaxed);
  for (uint32_t f = 0; f < count; ++f) {
    if (f > 0) {
      if (oneSide) {
        a *= ka;
        root *= kr;
        inv *= kia;
        rootInv *= kir;
      } else {
        a = Gain(gainDb[f]);
        root = RootGain(gainDb[f]);
        inv = 1.0 / a;
        rootInv = 1.0 / root;
      }
      if (!fixedFrequency) t = Prewarp(frequency[f], rate);
    }
    const bool boost = gainDb[f] >= 0.0;
    const double t2 = t * t;
    double n0, n1, n2, d0, d1, d2;
    switch (m_shape) {
      case Shape::kPeaking: {
        const double wide = t * bandwidth[f] * a;
        const double narrow = t * bandwidth[f];
        n0 = d0 = t2;
        n1 = boost ? wide : narrow;
        d1 = boost ? narrow : wide;
        n2 = d2 = 1.0;
        break;
      }
      case Shape::kLowShelf: {
        const double s0 = t2 * inv, s1 = t * rootInv;
        n0 = boost ? t2 : s0;
        n1 = boost ? t : s1;
        d0 = boost ? s0 : t2;
        d1 = boost ? s1 : t;
        n2 = d2 = 1.0;
        break;
      }
      default: {  // high shelf
        const double s1 = t * rootInv;
        n0 = d0 = t2;
        n1 = boost ? t : s1;
        n2 = boost ? 1.0 : inv;
        d1 = boost ? s1 : t;
        d2 = boost ? inv : 1.0;
        break;
      }
    }
    // The second-order bilinear transform of ConvAnalogHs2DigitalHz; a degenerate or overflowing
    // design keeps the frame before's coefficients, as there.
    const double a0 = d0 + d1 + d2;
    if (a0 != 0.0 && std::isfinite(a0)) {
      const double k = 1.0 / a0;
      const double b0 = (n0 + n1 + n2) * k, b1 = (2.0 * n0 - 2.0 * n2) * k, b2 = (n0 - n1 + n2) * k;
      const double a1 = (2.0 * d0 - 2.0 * d2) * k, a2 = (d0 - d1 + d2) * k;
      if (std::isfinite(b0) && std::isfinite(b1) && std::isfinite(b2) && std::isfinite(a1) && std::isfinite(a2)) {
        pb0 = b0;
        pb1 = b1;
        pb2 = b2;
        pa1 = a1;
        pa2 = a2;
      }
    }
    out.b0[f] = pb0;
    out.b1[f] = pb1;
    out.b2[f] = pb2;
    out.a1[f] = pa1;
    out.a2[f] = pa2;
  }
  m_b0.store(pb0, kRelaxed);
  m_b1.store(pb1, kRelaxed);
  m_b2.store(pb2, kRelaxed);
  m_a1.store(pa1, kRelaxed);
  m_a2.store(pa2, kRelaxed);
}

void CtovraFilterIIR::Section::ProcessRun(double* buf, uint32_t frames, uint32_t channels,
                                          const RunCoefficients& coefficients, const float* blend, bool fullyWet) {
  const uint32_t nc = std::min(channels, kMaxChannels);
  if (fullyWet)
    RunBiquadRun<true>(m_w, nc, buf, frames, channels, coefficients, blend);
  else
    RunBiquadRun<false>(m_w, nc, buf, frames, channels, coefficients, blend);
}

FCOMPLEXNUM CtovraFilterIIR::Section::SpGain(double w) const {
  const FCOMPLEXNUM arg{0.0, -2.0 * std::numbers::pi * w};
  const FCOMPLEXNUM z1 = ComplexExp(&arg);
  const FCOMPLEXNUM z2 = ComplexMpy(&z1, &z1);
  const double b0 = m_b0.load(kRelaxed), b1 = m_b1.load(kRelaxed), b2 = m_b2.load(kRelaxed);
  const double a1 = m_a1.load(kRelaxed), a2 = m_a2.load(kRelaxed);
  const FCOMPLEXNUM num{b0 + b1 * z1.re + b2 * z2.re, b1 * z1.im + b2 * z2.im};
  const FCOMPLEXNUM den{1.0 + a1 * z1.re + a2 * z2.re, a1 * z1.im + a2 * z2.im};
  return ComplexDiv(&num, &den);
}

void CtovraFilterIIR::Section::Process(double* buf, uint32_t frames, uint32_t channels, float blend,
                                       int parallel, double* dry, double* sum, uint32_t index) {
  if (blend == 0.0f) return;
  const uint32_t nc = std::min(channels, kMaxChannels);
  const double a1 = m_a1.load(kRelaxed), a2 = m_a2.load(kRelaxed);
  const double b0 = m_b0.load(kRelaxed), b1 = m_b1.load(kRelaxed), b2 = m_b2.load(kRelaxed);
  const double wet = blend;
  const double dryMix = 1.0 - static_cast<double>(blend);
  const bool full = blend == 1.0f;
  if (parallel) {
    if (full)
      RunBiquad<true, true>(m_w, nc, buf, frames, channels, wet, dryMix, dry, sum, index, a1, a2, b0, b1, b2);
    else
      RunBiquad<true, false>(m_w, nc, buf, frames, channels, wet, dryMix, dry, sum, index, a1, a2, b0, b1, b2);
  } else {
    if (full)
      RunBiquad<false, true>(m_w, nc, buf, frames, channels, wet, dryMix, dry, sum, index, a1, a2, b0, b1, b2);
    else
      RunBiquad<false, false>(m_w, nc, buf, frames, channels, wet, dryMix, dry, sum, index, a1, a2, b0, b1, b2);
  }
}

// ---------------------------------------------------------------------------------------------
// CtovraFilterIIR

CtovraFilterIIR::CtovraFilterIIR(Section* s1, Section* s2, Section* s3, ChangeCallback callback, void* data)
    : m_callback(callback), m_callbackData(data), m_sectionCount(1), m_sections{s1, nullptr, nullptr} {
  if (s2) m_sections[m_sectionCount++] = s2;
  if (s3) m_sections[m_sectionCount++] = s3;
  for (uint32_t c = 0; c < Section::kMaxChannels; ++c) m_frameDry[c] = m_frameSum[c] = kSilence;
}

void CtovraFilterIIR::SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) {
  m_frameSize = frames;
  m_channels = channels;
  // The parallel buffers exist from the start for any filter that can combine its sections, so that
  // switching modes on a control thread never allocates under the DSP thread's feet.
  if (m_sectionCount >= 2) {
    const size_t n = static_cast<size_t>(frames) * channels;
    m_dry.assign(n, kSilence);
    m_sum.assign(n, kSilence);
  }
  m_pSource->SetFrameSize(frames, channels, sampleRate);
  m_sampleRate.store(sampleRate, kRelaxed);
  if (sampleRate == 0) return;
  for (uint32_t i = 0; i < m_sectionCount; ++i)
    m_sections[i]->Set(m_frequencyCurrent, 1.0 / (m_qCurrent / 10.0), m_amplitudeCurrent / 10.0, sampleRate,
                       nullptr);
}

uint32_t CtovraFilterIIR::GetLatency() const { return m_pSource->GetLatency() + 2 * m_sectionCount; }

void CtovraFilterIIR::ReadSamples(double* buffer, uint32_t frames, uint32_t channels) {
  const int kill = m_kill.load(kRelaxed);
  if (kill != m_killSeen) {
    m_killSeen = kill;
    m_amplitudeTarget.store(kill ? kKillAmplitude : m_requestedAmplitude.load(kRelaxed), kRelaxed);
  }
  m_pSource->ReadSamples(buffer, frames, channels);
  // An unsized filter has no design yet: it passes the block through.
  if (frames == 0 || channels == 0 || m_sampleRate.load(kRelaxed) == 0) return;

  const int parallel = m_parallel.load(std::memory_order_acquire);
  const int recompute = m_recompute.exchange(0, std::memory_order_acq_rel);
  if (!recompute && m_frequencyTarget.load(kRelaxed) == m_frequencyCurrent &&
      m_qTarget.load(kRelaxed) == m_qCurrent && m_amplitudeTarget.load(kRelaxed) == m_amplitudeCurrent &&
      m_blendTarget.load(kRelaxed) == m_blendCurrent) {
    // Fully dry and staying so: bypassed.
    if (m_blendCurrent == 0.0f) return;
    ProcessSteady(buffer, frames, channels, parallel);
    return;
  }
  ProcessGlide(buffer, frames, channels, parallel);
}

void CtovraFilterIIR::ProcessSteady(double* buffer, uint32_t frames, uint32_t channels, int parallel) {
  if (!parallel) {
    for (uint32_t i = 0; i < m_sectionCount; ++i)
      m_sections[i]->Process(buffer, frames, channels, m_blendCurrent, 0, nullptr, nullptr, i);
    return;
  }
  // Parallel mode runs section by section over as many frames as the buffers hold; a block larger
  // than the frame size given is done in pieces rather than overrunning them.
  double* dry = m_dry.data();
  double* sum = m_sum.data();
  uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(m_dry.size() / channels, frames));
  if (chunk == 0) {
    dry = m_frameDry;
    sum = m_frameSum;
    chunk = 1;
  }
  for (uint32_t pos = 0; pos < frames; pos += chunk) {
    const uint32_t n = std::min(chunk, frames - pos);
    double* p = buffer + static_cast<size_t>(pos) * channels;
    for (uint32_t i = 0; i < m_sectionCount; ++i)
      m_sections[i]->Process(p, n, channels, m_blendCurrent, 1, dry, sum, i);
  }
}

void CtovraFilterIIR::ProcessGlide(double* buffer, uint32_t frames, uint32_t channels, int parallel) {
  const uint32_t rate = m_sampleRate.load(kRelaxed);
  const uint32_t frequencyNew = m_frequencyTarget.load(kRelaxed);
  const uint32_t qNew = m_qTarget.load(kRelaxed);
  const int32_t amplitudeNew = m_amplitudeTarget.load(kRelaxed);
  const float blendNew = m_blendTarget.load(kRelaxed);

  const double f0 = m_frequencyCurrent, f1 = frequencyNew;
  const double q0 = m_qCurrent / 10.0, q1 = qNew / 10.0;
  const double g0 = m_amplitudeCurrent / 10.0, g1 = amplitudeNew / 10.0;
  const double b0 = m_blendCurrent, b1 = blendNew;
  m_frequencyCurrent = frequencyNew;
  m_qCurrent = qNew;
  m_amplitudeCurrent = amplitudeNew;
  m_blendCurrent = blendNew;

  // With nothing to glide but what the sections glide themselves, the design stops changing once
  // they have settled: the rest of the block is filtered as a steady one.
  const bool constant = f0 == f1 && q0 == q1 && g0 == g1 && b0 == b1 && b1 >= 0.005;
  const double fStep = (f1 - f0) / frames, qStep = (q1 - q0) / frames;
  const double gStep = (g1 - g0) / frames, bStep = (b1 - b0) / frames;
  uint32_t k = 0;
  if (!constant && !parallel && DesignsInRuns()) {
    // Every frame but the last designed in runs: the same per-frame values as below, a run of
    // designs at a time and a run of frames through each section, instead of a design and a call
    // per frame and section. The last frame goes the frame-by-frame way, so the design left in
    // place is the targets' own.
    if (gStep != m_gainStepDb) {
      m_gainStep = Section::GainStep(gStep);
      m_gainStepDb = gStep;
    }
    m_gainStep.fromDb = g0;
    const Section::GainStep& step = m_gainStep;
    const double bandwidth = 1.0 / q0;
    const bool fullyWet = b0 == 1.0 && b1 == 1.0;
    double fr[Section::kRunFrames], bw[Section::kRunFrames], gn[Section::kRunFrames];
    float bl[Section::kRunFrames];
    Section::RunCoefficients coefficients;
    while (k + 1 < frames) {
      const uint32_t count = std::min(Section::kRunFrames, frames - 1 - k);
      for (uint32_t j = 0; j < count; ++j) {
        const double n = k + j + 1.0;
        fr[j] = f0 + n * fStep;
        gn[j] = g0 + n * gStep;
      }
      if (qStep == 0.0) {
        for (uint32_t j = 0; j < count; ++j) bw[j] = bandwidth;
      } else {
        for (uint32_t j = 0; j < count; ++j) bw[j] = 1.0 / (q0 + (k + j + 1.0) * qStep);
      }
      if (!fullyWet)
        for (uint32_t j = 0; j < count; ++j) bl[j] = std::max(static_cast<float>(b0 + (k + j + 1.0) * bStep), 0.005f);
      double* p = buffer + static_cast<size_t>(k) * channels;
      for (uint32_t i = 0; i < m_sectionCount; ++i) {
        m_sections[i]->DesignRun(fr, bw, gn, step, count, rate, k > 0, coefficients);
        m_sections[i]->ProcessRun(p, count, channels, coefficients, bl, fullyWet);
      }
      k += count;
    }
  }
  for (; k < frames; ++k) {
    // Every frame is designed with values already one step on, and the last frame with the targets
    // themselves, so the coefficients that stay in place after the glide are exactly the targets'.
    const bool last = k + 1 == frames;
    const double n = k + 1.0;
    const double f = last ? f1 : f0 + n * fStep;
    const double q = last ? q1 : q0 + n * qStep;
    const double g = last ? g1 : g0 + n * gStep;
    const double b = last ? b1 : b0 + n * bStep;
    const float blend = std::max(static_cast<float>(b), 0.005f);
    double* p = buffer + static_cast<size_t>(k) * channels;
    for (uint32_t i = 0; i < m_sectionCount; ++i) {
      int flag = 0;
      m_sections[i]->Set(f, 1.0 / q, g, rate, &flag);
      if (flag) m_recompute.store(1, kRelaxed);
      m_sections[i]->Process(p, 1, channels, blend, parallel, m_frameDry, m_frameSum, i);
    }
    if (constant && !last) {
      bool settled = true;
      for (uint32_t i = 0; i < m_sectionCount; ++i) settled = settled && m_sections[i]->Settled();
      if (settled) {
        ProcessSteady(buffer + static_cast<size_t>(k + 1) * channels, frames - k - 1, channels, parallel);
        break;
      }
    }
  }
  if (m_callback && m_callbackData) m_callback(m_callbackData);
}

bool CtovraFilterIIR::DesignsInRuns() const {
  for (uint32_t i = 0; i < m_sectionCount; ++i)
    if (m_sections[i]->GlideShape() == Section::Shape::kOther) return false;
  return true;
}

int32_t CtovraFilterIIR::DoGetResponse(uint32_t hz, double scale) const {
  const uint32_t rate = m_sampleRate.load(kRelaxed);
  if (rate == 0) return 0;
  const double w = static_cast<double>(hz) / rate;
  if (m_parallel.load(kRelaxed)) {
    // Side by side the sections' outputs add, so the response is that of their sum.
    FCOMPLEXNUM total{0.0, 0.0};
    for (uint32_t i = 0; i < m_sectionCount; ++i) {
      const FCOMPLEXNUM h = m_sections[i]->SpGain(w);
      total.re += scale * h.re;
      total.im += scale * h.im;
    }
    return SquaredMagnitudeToTenths(total.re * total.re + total.im * total.im);
  }
  FCOMPLEXNUM acc{scale, 0.0};
  for (uint32_t i = 0; i < m_sectionCount; ++i) {
    const FCOMPLEXNUM h = m_sections[i]->SpGain(w);
    acc = ComplexMpy(&acc, &h);
  }
  return SquaredMagnitudeToTenths(acc.re * acc.re + acc.im * acc.im);
}

int32_t CtovraFilterIIR::GetResponse(uint32_t hz) const { return DoGetResponse(hz, 1.0); }

void CtovraFilterIIR::QValue(uint32_t tenths) {
  if (tenths == 0) return;
  m_qTarget.store(tenths, kRelaxed);
}

void CtovraFilterIIR::Frequency(uint32_t hz) {
  if (hz == 0 || m_sampleRate.load(kRelaxed) == 0) return;
  m_frequencyTarget.store(hz, kRelaxed);
}

void CtovraFilterIIR::Amplitude(int32_t tenths) {
  m_requestedAmplitude.store(tenths, kRelaxed);
  if (!m_kill.load(kRelaxed)) m_amplitudeTarget.store(tenths, kRelaxed);
}

uint32_t CtovraFilterIIR::QValue() const { return m_qTarget.load(kRelaxed); }
uint32_t CtovraFilterIIR::Frequency() const { return m_frequencyTarget.load(kRelaxed); }
int32_t CtovraFilterIIR::Amplitude() const { return m_amplitudeTarget.load(kRelaxed); }
void CtovraFilterIIR::Kill(int on) { m_kill.store(on ? 1 : 0, kRelaxed); }
int CtovraFilterIIR::Kill() const { return m_kill.load(kRelaxed); }
void CtovraFilterIIR::Blend(float blend) { m_blendTarget.store(blend, kRelaxed); }
float CtovraFilterIIR::Blend() const { return m_blendTarget.load(kRelaxed); }

void CtovraFilterIIR::CombineSections(int on) {
  if (m_sectionCount < 2) return;
  m_parallel.store(on ? 1 : 0, std::memory_order_release);
}

int CtovraFilterIIR::CombineSections() const { return m_parallel.load(kRelaxed); }

// ---------------------------------------------------------------------------------------------
// One-section equaliser filters

int CtovraFilterEqBand::Section::Set(double frequency, double bandwidth, double gainDb, uint32_t rate, int*) {
  PeakingPrototype(Prewarp(frequency, rate), bandwidth, gainDb);
  return ConvAnalogHs2DigitalHz();
}

int CtovraFilterLowShelf::Section::Set(double frequency, double, double gainDb, uint32_t rate, int*) {
  LowShelfPrototype(Prewarp(frequency, rate), gainDb);
  return ConvAnalogHs2DigitalHz();
}

int CtovraFilterHighShelf::Section::Set(double frequency, double, double gainDb, uint32_t rate, int*) {
  HighShelfPrototype(Prewarp(frequency, rate), gainDb);
  return ConvAnalogHs2DigitalHz();
}

CtovraFilterEqBand::CtovraFilterEqBand(ChangeCallback callback, void* data)
    : CtovraFilterIIR(&m_section, nullptr, nullptr, callback, data) {}

CtovraFilterLowShelf::CtovraFilterLowShelf(ChangeCallback callback, void* data)
    : CtovraFilterIIR(&m_section, nullptr, nullptr, callback, data) {}

CtovraFilterHighShelf::CtovraFilterHighShelf(ChangeCallback callback, void* data)
    : CtovraFilterIIR(&m_section, nullptr, nullptr, callback, data) {}

}  // namespace OrvaneSDK
