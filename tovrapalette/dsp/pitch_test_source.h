#pragma once
// A generated source for the resampler's tests: a ramp (frame i of channel c holds 2i + c + 1, so
// every frame is distinct and exactly representable) or a sine, with a log of every read.

#include <cmath>
#include <cstdint>
#include <vector>

#include "tovrapalette/stream/decoder.h"

namespace pitch_testing {

class FakeSource : public OrvaneSDK::CtovraDecoder {
 public:
  enum class Kind { Ramp, Sine };

  FakeSource(int64_t length, uint32_t channels, uint32_t rate, Kind kind = Kind::Ramp, double hz = 1000.0)
      : m_length(length), m_channels(channels), m_rate(rate), m_kind(kind), m_hz(hz) {}

  static double Ramp(int64_t frame, uint32_t channel) { return 2.0 * double(frame) + double(channel) + 1.0; }

  using CtovraDecoder::ReadSamples;

  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override {
    if (logReads) reads.push_back(frames);
    CtovraDecoder::ReadSamples(buffer, frames, channels);
  }
  void ChangeDirection() override {
    ++directionChanges;
    CtovraDecoder::ChangeDirection();
  }
  int64_t GetLength() const override { return m_length; }
  uint32_t GetSampleRate() const override { return m_rate; }
  uint32_t GetChannels() const override { return m_channels; }

  // Frames read since the log was last cleared.
  int64_t FramesRead() const {
    int64_t total = 0;
    for (uint32_t r : reads) total += r;
    return total;
  }

  std::vector<uint32_t> reads;
  bool logReads = true;
  int directionChanges = 0;

 protected:
  void OnReadSamples(double* buffer, uint32_t frames, int64_t position, uint32_t channels) override {
    for (uint32_t i = 0; i < frames; ++i) {
      for (uint32_t c = 0; c < channels; ++c) {
        const int64_t f = position + i;
        buffer[i * channels + c] =
            m_kind == Kind::Ramp ? Ramp(f, c) : 0.5 * std::sin(2.0 * M_PI * m_hz * double(f) / double(m_rate));
      }
    }
  }

 private:
  int64_t m_length;
  uint32_t m_channels;
  uint32_t m_rate;
  Kind m_kind;
  double m_hz;
};

// Frequency of a sine from its rising zero crossings (linearly interpolated), over one channel of an
// interleaved buffer.
inline double ZeroCrossingHz(const std::vector<double>& x, uint32_t channels, double rate) {
  double first = -1.0;
  double last = -1.0;
  int crossings = 0;
  const size_t frames = x.size() / channels;
  for (size_t i = 1; i < frames; ++i) {
    const double a = x[(i - 1) * channels];
    const double b = x[i * channels];
    if (a < 0.0 && b >= 0.0) {
      const double t = double(i - 1) + a / (a - b);
      if (first < 0.0) first = t;
      last = t;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  return double(crossings - 1) / (last - first) * rate;
}

// Signal-to-noise-and-distortion in dB of channel 0 against the best-fitting sine of the given
// frequency (amplitude, phase and a DC term fitted by least squares).
inline double SinadDb(const std::vector<double>& y, uint32_t channels, double hz, double rate) {
  const size_t frames = y.size() / channels;
  const double w = 2.0 * M_PI * hz / rate;
  double m[3][3] = {};
  double v[3] = {};
  for (size_t i = 0; i < frames; ++i) {
    const double b[3] = {std::cos(w * double(i)), std::sin(w * double(i)), 1.0};
    for (int r = 0; r < 3; ++r) {
      v[r] += b[r] * y[i * channels];
      for (int c = 0; c < 3; ++c) m[r][c] += b[r] * b[c];
    }
  }
  for (int k = 0; k < 3; ++k)
    for (int r = k + 1; r < 3; ++r) {
      const double f = m[r][k] / m[k][k];
      for (int c = k; c < 3; ++c) m[r][c] -= f * m[k][c];
      v[r] -= f * v[k];
    }
  double coef[3];
  for (int r = 2; r >= 0; --r) {
    double s = v[r];
    for (int c = r + 1; c < 3; ++c) s -= m[r][c] * coef[c];
    coef[r] = s / m[r][r];
  }
  double signal = 0.0;
  double noise = 0.0;
  for (size_t i = 0; i < frames; ++i) {
    const double fit = coef[0] * std::cos(w * double(i)) + coef[1] * std::sin(w * double(i));
    const double e = y[i * channels] - fit - coef[2];
    signal += fit * fit;
    noise += e * e;
  }
  return 10.0 * std::log10(signal / noise);
}

}  // namespace pitch_testing
