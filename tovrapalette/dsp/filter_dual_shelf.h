#pragma once
// The deck's one-knob width filter: a low-shelf cut and a high-shelf cut spread around one centre
// frequency by a single width from −1.0 to 1.0. Below 0 the sections run in series and pass a band
// around the centre that widens towards 0; from 0 up they run side by side and cut a notch around
// the centre that widens towards 1. The centre, blend and kill are those of the IIR filter.

#include <atomic>

#include "tovrapalette/dsp/filter_iir.h"

namespace OrvaneSDK {

class CtovraFilterDualLowHighShelf : public CtovraFilterIIR {
 public:
  // The width glides by 0.01 per design step (per frame while the filter glides), so a sweep is
  // smooth; steps closer than 0.015 to the target land on it at once.
  class WidthSection : public CtovraFilterIIR::Section {
   public:
    void WidthTarget(float width) { m_widthTarget.store(width, std::memory_order_relaxed); }
    float WidthTarget() const { return m_widthTarget.load(std::memory_order_relaxed); }
    float WidthCurrent() const { return m_widthCurrent.load(std::memory_order_relaxed); }
    bool Settled() const override { return WidthCurrent() == WidthTarget(); }

   protected:
    // Advances the width one step and returns the section's gain factor g (0 at −1.0 and 0.0,
    // ±10 towards the ends of each half).
    double GlideWidth(int* recompute);
    // The section's frequency, f moved by 0.1 × f × g × sign, within 2 Hz .. rate / 2.
    static double SectionFrequency(double f, double g, double sign, uint32_t rate);

    std::atomic<float> m_widthTarget{0.0f};
    // Written by the DSP thread only; atomic so that a control thread may look at it.
    std::atomic<float> m_widthCurrent{0.0f};
  };

  class SectionLow : public WidthSection {
   public:
    int Set(double frequency, double bandwidth, double gainDb, uint32_t rate, int* recompute) override;
  };

  class SectionHigh : public WidthSection {
   public:
    int Set(double frequency, double bandwidth, double gainDb, uint32_t rate, int* recompute) override;
  };

  explicit CtovraFilterDualLowHighShelf(ChangeCallback callback = nullptr, void* data = nullptr);
  ~CtovraFilterDualLowHighShelf() override = default;

  using CtovraFilterIIR::QValue;
  void QValue(uint32_t) override {}

  // Sets the width of both sections, the −36 dB cut and series (< 0) or parallel (≥ 0) mode, and
  // makes the next read redesign the sections. The caller keeps the width within −1.0 .. 1.0.
  void FreqWidth(float width);
  // The width the sections are heading for.
  float FreqWidth() const { return m_low.WidthTarget(); }

 private:
  SectionLow m_low;
  SectionHigh m_high;
};

}  // namespace OrvaneSDK
