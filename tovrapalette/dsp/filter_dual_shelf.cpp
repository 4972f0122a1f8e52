/*
 * Designs the width filter's two shelf sections. On each design step a section first glides its
 * width towards the target. It then moves the centre frequency by a factor derived from that
 * width, the low section upwards and the high section downwards, before the IIR base turns the
 * analogue shelf into a digital one. FreqWidth sets both targets together with the cut and the
 * mode, and requests a redesign.
 */
#include "tovrapalette/dsp/filter_dual_shelf.h"

#include <algorithm>
#include <cmath>

namespace OrvaneSDK {

double CtovraFilterDualLowHighShelf::WidthSection::GlideWidth(int* recompute) {
  const float target = m_widthTarget.load(std::memory_order_relaxed);
  float current = m_widthCurrent.load(std::memory_order_relaxed);
  if (std::fabs(target - current) > 0.015f) {
    current += target > current ? 0.01f : -0.01f;
  } else {
    current = target;
    if (recompute && *recompute) *recompute = 0;
  }
  m_widthCurrent.store(current, std::memory_order_relaxed);
  const double e = current;
  return e >= 0.0 ? 10.0 * e : -10.0 * (e + 1.0);
}

// Example: f = 1000 and g = 5 give 1500 for sign +1 and 500 for sign −1. With g = 10 and sign −1
// the result is 0, which clamps to 2 Hz.
double CtovraFilterDualLowHighShelf::WidthSection::SectionFrequency(double f, double g, double sign,
                                                                    uint32_t rate) {
  const double moved = f + sign * 0.1 * f * g;
  return std::min(std::max(moved, 2.0), rate / 2.0);
}

int CtovraFilterDualLowHighShelf::SectionLow::Set(double frequency, double, double gainDb, uint32_t rate,
                                                  int* recompute) {
  const double g = GlideWidth(recompute);
  LowShelfPrototype(Prewarp(SectionFrequency(frequency, g, 1.0, rate), rate), gainDb);
  return ConvAnalogHs2DigitalHz();
}

int CtovraFilterDualLowHighShelf::SectionHigh::Set(double frequency, double, double gainDb, uint32_t rate,
                                                   int* recompute) {
  const double g = GlideWidth(recompute);
  HighShelfPrototype(Prewarp(SectionFrequency(frequency, g, -1.0, rate), rate), gainDb);
  return ConvAnalogHs2DigitalHz();
}

CtovraFilterDualLowHighShelf::CtovraFilterDualLowHighShelf(ChangeCallback callback, void* data)
    : CtovraFilterIIR(&m_low, &m_high, nullptr, callback, data) {}

void CtovraFilterDualLowHighShelf::FreqWidth(float width) {
  m_low.WidthTarget(width);
  m_high.WidthTarget(width);
  Amplitude(kKillAmplitude);
  // Width 0 counts as parallel mode.
  CombineSections(width >= 0.0f ? 1 : 0);
  RequestRecompute();
}

}  // namespace OrvaneSDK
