#pragma once
// Test helpers for the filters: a sine source, a gain measurement by correlation, and the designed
// responses worked out directly from the analog prototypes (s = j·tan(π f / rate) on the unit
// circle under the prewarped bilinear transform), independent of the filters' own coefficients.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include "tovrapalette/stream/pcm_stream.h"

namespace tarn_testing {

using cplx = std::complex<double>;

class SineSource : public OrvaneSDK::CtovraPCMStream {
 public:
  SineSource(double hz, uint32_t rate, double amplitude = 0.5) : m_hz(hz), m_rate(rate), m_amplitude(amplitude) {}
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override {
    for (uint32_t f = 0; f < frames; ++f, ++m_n) {
      const double v = m_amplitude * std::sin(2.0 * std::numbers::pi * m_hz * static_cast<double>(m_n) / m_rate);
      for (uint32_t c = 0; c < channels; ++c) buffer[f * channels + c] = v;
    }
  }
  uint64_t Position() const { return m_n; }
  double Hz() const { return m_hz; }
  double Amplitude() const { return m_amplitude; }

 private:
  double m_hz;
  uint32_t m_rate;
  double m_amplitude;
  uint64_t m_n = 0;
};

// Reads at least `warm` frames (whole blocks), then measures the amplitude of the sine's frequency in
// each channel over the next `measure` frames (a whole number of periods; the rest of the last block
// is read but not counted) and returns the gains in dB against the input.
inline std::vector<double> MeasureGainDb(OrvaneSDK::ItovraPCMStream& stage, SineSource& sine, uint32_t rate,
                                         uint32_t channels, uint32_t block, uint32_t warm, uint32_t measure) {
  std::vector<double> buf(static_cast<size_t>(block) * channels);
  for (uint32_t done = 0; done < warm; done += block) stage.ReadSamples(buf.data(), block, channels);
  std::vector<double> s(channels, 0.0), c(channels, 0.0);
  for (uint32_t done = 0; done < measure; done += block) {
    const uint64_t start = sine.Position();
    stage.ReadSamples(buf.data(), block, channels);
    const uint32_t n = std::min(block, measure - done);
    for (uint32_t f = 0; f < n; ++f) {
      const double ph = 2.0 * std::numbers::pi * sine.Hz() * static_cast<double>(start + f) / rate;
      for (uint32_t ch = 0; ch < channels; ++ch) {
        s[ch] += buf[f * channels + ch] * std::sin(ph);
        c[ch] += buf[f * channels + ch] * std::cos(ph);
      }
    }
  }
  std::vector<double> db(channels);
  for (uint32_t ch = 0; ch < channels; ++ch) {
    const double amp = 2.0 * std::hypot(s[ch], c[ch]) / measure;
    db[ch] = 20.0 * std::log10(amp / sine.Amplitude());
  }
  return db;
}

inline double ToDb(cplx h) { return 20.0 * std::log10(std::abs(h)); }

// Prototype numerator and denominator as c0 + c1·s + c2·s².
struct Prototype {
  double num[3];
  double den[3];
  cplx At(double hz, uint32_t rate) const {
    const cplx s(0.0, std::tan(std::numbers::pi * hz / rate));
    return (num[0] + num[1] * s + num[2] * s * s) / (den[0] + den[1] * s + den[2] * s * s);
  }
};

inline double WarpedCorner(double hz, uint32_t rate) {
  return std::tan(std::numbers::pi * std::fmin(hz, rate / 2.0) / rate);
}

// Peaking band: gain A at the centre, bandwidth 1/Q.
inline Prototype PeakingDesign(double hz, double q, double gainDb, uint32_t rate) {
  const double t = WarpedCorner(hz, rate), a = std::pow(10.0, std::fabs(gainDb) / 20.0), b = 1.0 / q;
  Prototype p{{t * t, t * b * a, 1.0}, {t * t, t * b, 1.0}};
  if (gainDb < 0) std::swap(p.num, p.den);
  return p;
}

// Low shelf: gain A towards 0 Hz, 1 at high frequencies.
inline Prototype LowShelfDesign(double hz, double gainDb, uint32_t rate) {
  const double t = WarpedCorner(hz, rate), a = std::pow(10.0, std::fabs(gainDb) / 20.0);
  Prototype p{{t * t, t, 1.0}, {t * t / a, t / std::sqrt(a), 1.0}};
  if (gainDb < 0) std::swap(p.num, p.den);
  return p;
}

// High shelf: 1 towards 0 Hz, gain A at high frequencies.
inline Prototype HighShelfDesign(double hz, double gainDb, uint32_t rate) {
  const double t = WarpedCorner(hz, rate), a = std::pow(10.0, std::fabs(gainDb) / 20.0);
  Prototype p{{t * t, t, 1.0}, {t * t, t / std::sqrt(a), 1.0 / a}};
  if (gainDb < 0) std::swap(p.num, p.den);
  return p;
}

// Deterministic full-scale noise.
class NoiseSource : public OrvaneSDK::CtovraPCMStream {
 public:
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override {
    for (size_t i = 0; i < static_cast<size_t>(frames) * channels; ++i) {
      m_state = m_state * 6364136223846793005ULL + 1442695040888963407ULL;
      buffer[i] = static_cast<double>(static_cast<int64_t>(m_state >> 11) - (int64_t{1} << 52)) / (1LL << 52);
    }
  }

 private:
  uint64_t m_state = 12345;
};

}  // namespace tarn_testing
