#pragma once
// Stateless conversions between sample formats and channel layouts, level mappings, rounding and
// complex arithmetic. They run in the audio path: nothing allocates, each sample is touched once.

#include <cstdint>

namespace OrvaneSDK {

// Silence in double buffers: never an exact 0, so that no stage ever sees a frame of zeros.
constexpr double kSilence = 1e-200;
constexpr int16_t kSilence16 = 1;

struct FCOMPLEXNUM {
  double re;
  double im;
};

void DoubleSamples2Short16Bit(int16_t* out, const double* in, uint32_t count);
void FloatSamples2Short16Bit(int16_t* out, const float* in, uint32_t count);
void Float16Bit2Short16Bit(int16_t* out, const float* in, uint32_t count);
void Short16Bit2DoubleSamples(double* out, const int16_t* in, uint32_t count);
// Works from the last element backwards, so out may overlay in.
void FloatSamples2DoubleSamples(double* out, const float* in, uint32_t count, double factor);
void DoubleInterleaved2GainDoubleChannel(double* out, const double* in, uint32_t count, uint32_t step,
                                         uint32_t first, double gain);
void DoubleInterleavedSamples2PaddedFloat(float* out, const double* in, uint32_t step, uint32_t frames,
                                          uint32_t strideBytes);
void MonoDouble2StereoDouble(double* buffer, uint32_t n);
void StereoDouble2MonoDouble(double* buffer, uint32_t n);
void Mono16Bit2Stereo16Bit(int16_t* buffer, uint32_t n);
void Stereo16Bit2Mono16Bit(int16_t* buffer, uint32_t n);
void DoubleSamples2ReverseDoubleSamples(double* buffer, uint32_t frames, uint32_t channels);
void Single16Bit2Reverse16Bit(int16_t* buffer, uint32_t frames, uint32_t channels);

// Controller 0..127 to tenths of a decibel: 0 → −900 (silence), 100 → 0, 127 → 135.
int32_t MidiCtrlToDbValue(int8_t value);
// The inverse over the levels above; results are clamped to 0..127.
int8_t DbValueToMidiCtrl(int32_t level);

// Halves round away from zero for positive values and towards zero for negative ones.
double Round(double x);
uint16_t SwapWord(uint16_t w);

FCOMPLEXNUM ComplexMpy(const FCOMPLEXNUM* a, const FCOMPLEXNUM* b);
FCOMPLEXNUM ComplexExp(const FCOMPLEXNUM* a);
FCOMPLEXNUM ComplexDiv(const FCOMPLEXNUM* a, const FCOMPLEXNUM* b);

// Fills count samples with the silence value.
void FillSilence(double* buffer, uint32_t count);
void FillSilence(int16_t* buffer, uint32_t count);

}  // namespace OrvaneSDK
