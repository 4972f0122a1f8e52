/*
 * Implements the header's sample conversions, channel layout changes, level mappings, rounding and
 * complex arithmetic as plain loops over caller buffers. The float and double conversions to
 * 16-bit clamp to ±32767 and turn every zero result, NaN included, into 1, the 16-bit silence
 * value. In-place layout changes pick their loop direction so that each source sample is read
 * before its slot is overwritten.
 */
#include "tovrapalette/base/sample_utils.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace OrvaneSDK {

namespace {
// Maps -1..1 onto ±32767 by truncating toward zero, so 0.5 gives 16383 and -0.5 gives -16383;
// values beyond the range clamp, and v == v fails only for NaN.
inline int16_t ToShort(double v) {
  int32_t r;
  if (v < -1.0)
    r = -32767;
  else if (v > 1.0)
    r = 32767;
  else if (v == v)
    r = static_cast<int32_t>(v * 32767.0);
  else
    r = 0;  // NaN from a broken stage: converting it is undefined and can yield 0; make it silence
  // A zero result becomes 1, so tiny inputs such as ±1e-9 also come out as 1.
  return static_cast<int16_t>(r == 0 ? 1 : r);
}
}  // namespace

void DoubleSamples2Short16Bit(int16_t* out, const double* in, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) out[i] = ToShort(in[i]);
}

void FloatSamples2Short16Bit(int16_t* out, const float* in, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) out[i] = ToShort(static_cast<double>(in[i]));
}

void Float16Bit2Short16Bit(int16_t* out, const float* in, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    // The input is already in 16-bit scale, so it is only clamped and truncated: 123.9 gives 123.
    float v = in[i];
    int32_t r;
    if (v < -32767.0f)
      r = -32767;
    else if (v > 32767.0f)
      r = 32767;
    else if (v == v)
      r = static_cast<int32_t>(v);
    else
      r = 0;
    out[i] = static_cast<int16_t>(r == 0 ? 1 : r);
  }
}

void Short16Bit2DoubleSamples(double* out, const int16_t* in, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) out[i] = in[i] / 32767.0;
}

namespace {
// Separate buffers: a forward loop the compiler turns into vector conversions.
void FloatsToDoubles(double* __restrict out, const float* __restrict in, uint32_t count, double factor) {
  for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<double>(in[i]) * factor;
}
}  // namespace

void FloatSamples2DoubleSamples(double* out, const float* in, uint32_t count, double factor) {
  // Compares addresses as integers: the buffers are disjoint when one starts at or past the
  // other's end, with out spanning count doubles and in count floats.
  const auto o = reinterpret_cast<uintptr_t>(out), f = reinterpret_cast<uintptr_t>(in);
  if (o >= f + sizeof(float) * count || f >= o + sizeof(double) * count) {
    FloatsToDoubles(out, in, count, factor);
    return;
  }
  // In place (the doubles over the floats they come from): backwards, so that no float is
  // overwritten before it is read.
  for (uint32_t i = count; i-- > 0;) out[i] = static_cast<double>(in[i]) * factor;
}

void DoubleInterleaved2GainDoubleChannel(double* out, const double* in, uint32_t count, uint32_t step,
                                         uint32_t first, double gain) {
  // Sample i of the channel sits at first + i × step, multiplied in size_t so the offset does not
  // wrap in 32 bits.
  for (uint32_t i = 0; i < count; ++i) out[i] = in[first + static_cast<size_t>(i) * step] * gain;
}

void DoubleInterleavedSamples2PaddedFloat(float* out, const double* in, uint32_t step, uint32_t frames,
                                          uint32_t strideBytes) {
  // The stride is in bytes, rounded down to a multiple of four and turned into a float count: 13
  // bytes gives 3, so frames land at out[0], out[3], out[6] and the slots between are left
  // untouched.
  size_t stride = (strideBytes & ~3u) / sizeof(float);
  for (uint32_t f = 0; f < frames; ++f) out[f * stride] = static_cast<float>(in[static_cast<size_t>(f) * step]);
}

void MonoDouble2StereoDouble(double* buffer, uint32_t n) {
  // Backwards: the buffer must hold 2n samples, and writing slots 2i and 2i+1 touches only indices
  // at or above i, which have already been read.
  for (uint32_t i = n; i-- > 0;) {
    double v = buffer[i];
    buffer[2 * i] = v;
    buffer[2 * i + 1] = v;
  }
}

void StereoDouble2MonoDouble(double* buffer, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) buffer[i] = (buffer[2 * i] + buffer[2 * i + 1]) * 0.5;
}

void Mono16Bit2Stereo16Bit(int16_t* buffer, uint32_t n) {
  for (uint32_t i = n; i-- > 0;) {
    int16_t v = buffer[i];
    buffer[2 * i] = v;
    buffer[2 * i + 1] = v;
  }
}

void Stereo16Bit2Mono16Bit(int16_t* buffer, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    buffer[i] = static_cast<int16_t>((static_cast<int32_t>(buffer[2 * i]) + buffer[2 * i + 1]) * 0.5);
}

template <typename T>
static void ReverseFrames(T* buffer, uint32_t frames, uint32_t channels) {
  // Also keeps frames - 1 from wrapping when frames is 0.
  if (frames < 2) return;
  for (uint32_t a = 0, b = frames - 1; a < b; ++a, --b)
    for (uint32_t c = 0; c < channels; ++c) {
      T t = buffer[a * channels + c];
      buffer[a * channels + c] = buffer[b * channels + c];
      buffer[b * channels + c] = t;
    }
}

void DoubleSamples2ReverseDoubleSamples(double* buffer, uint32_t frames, uint32_t channels) {
  ReverseFrames(buffer, frames, channels);
}

void Single16Bit2Reverse16Bit(int16_t* buffer, uint32_t frames, uint32_t channels) {
  ReverseFrames(buffer, frames, channels);
}

int32_t MidiCtrlToDbValue(int8_t value) {
  if (value == 0) return -900;
  // Half a decibel per controller step, in tenths: 64 gives (32 - 50) × 10 = -180.
  return static_cast<int32_t>((value * 0.5 - 50.0) * 10.0);
}

int8_t DbValueToMidiCtrl(int32_t level) {
  // The plain mapping wraps past 127 (levels above +13.5 dB); such levels mean full scale.
  // Below the range the low byte wraps the same way (about -115 dB would read as 127): such
  // levels mean silence.
  int32_t b = static_cast<int32_t>((level / 10.0 + 50.0) * 2.0 + 0.5);
  // For example 140 computes 128.5, truncated to 128, and clamps to 127; -900 computes -79.5,
  // truncated to -79, and clamps to 0.
  if (b > 127) return 127;
  if (b < 0) return 0;
  return static_cast<int8_t>(b);
}

double Round(double x) {
  if (x >= 0) return std::trunc(x + 0.5);
  // Subtracting 0.49 rather than 0.5 sends -2.5 to trunc(-2.99) = -2 but -2.51 to -3.
  return std::trunc(x - 0.49);
}

uint16_t SwapWord(uint16_t w) { return static_cast<uint16_t>((w >> 8) | (w << 8)); }

FCOMPLEXNUM ComplexMpy(const FCOMPLEXNUM* a, const FCOMPLEXNUM* b) {
  return {a->re * b->re - a->im * b->im, a->re * b->im + a->im * b->re};
}

FCOMPLEXNUM ComplexExp(const FCOMPLEXNUM* a) {
  double m = std::exp(a->re);
  return {m * std::cos(a->im), m * std::sin(a->im)};
}

FCOMPLEXNUM ComplexDiv(const FCOMPLEXNUM* a, const FCOMPLEXNUM* b) {
  // Divides by whichever component of b is larger in magnitude, so |r| stays at most 1. For
  // (1+2i)/(3+4i): r = 0.75, d = 6.25, result 0.44 + 0.08i. A zero divisor takes the second
  // branch, where 0/0 makes the result NaN.
  if (std::fabs(b->im) > std::fabs(b->re)) {
    double r = b->re / b->im;
    double d = b->im * (1.0 + r * r);
    return {(a->re * r + a->im) / d, (a->im * r - a->re) / d};
  }
  double r = b->im / b->re;
  double d = b->re * (1.0 + r * r);
  return {(a->re + a->im * r) / d, (a->im - a->re * r) / d};
}

void FillSilence(double* buffer, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) buffer[i] = kSilence;
}

void FillSilence(int16_t* buffer, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) buffer[i] = kSilence16;
}

}  // namespace OrvaneSDK
