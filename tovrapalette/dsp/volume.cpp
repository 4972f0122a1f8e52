/*
 * Runs the gain stage on each block from the source. One read takes the owner's volume and mute
 * requests once, pulls the block, then either applies the settled gain or glides from the old gain
 * to the new one across the block, with optional soft clipping. Meters look only at the samples
 * the stride counter allows. UpdateMeters folds those samples into a two-entry ring of recent
 * block peaks and into slowly falling held peaks, which the getters read. Getters called with
 * reset raise m_metersRead, which lets a later read restart the block peaks.
 */
#include "tovrapalette/dsp/volume.h"

#include <algorithm>
#include <cmath>

#include "tovrapalette/base/sample_utils.h"

namespace OrvaneSDK {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
// The stride counter wraps at this length, and only counts below the channel count are metered. In
// the settled path it counts samples, so stereo meters 2 of every 20 samples; in the glide path it
// counts frames, so it meters one frame in 20.
constexpr uint32_t kStrideLength = 20;
// Levels are capped here, so the linear getters stay within 0 .. 1.5.
constexpr double kMeterLimit = 1.5;

// Meter slot of a channel, or −1 for channels the meters do not cover.
inline int SlotOf(uint32_t channel, uint32_t channels) {
  if (channels == 1) return channel == 0 ? 0 : -1;
  return channel == 0 ? 1 : channel == 1 ? 0 : -1;
}

// For example, −60 tenths gives 10^(−0.3) ≈ 0.501, and 0 gives exactly 1.0.
inline double GainOf(int32_t tenthsDb) { return std::pow(10.0, tenthsDb / 200.0); }

}  // namespace

double CtovraVolume::Saturate(double x) {
  // A master at its top on a channel at its top drives the clipper far past its peak: there the
  // curve holds its peak, so the output never exceeds it and never flips sign. A NaN from upstream
  // becomes silence rather than reaching the card.
  if (std::isnan(x)) return kSilence;
  if (std::fabs(x) >= kSaturationPeakInput) return std::copysign(kSaturationPeak, x);
  return SaturateCurve(x);
}

void CtovraVolume::MeterSample(double x, int slot) {
  const double level = std::min(std::fabs(x), kMeterLimit);
  m_blockPeak[slot] = std::max(m_blockPeak[slot], level);
  // The sum grows by the running block peak, not by the sample itself.
  m_runningSum[slot] += m_blockPeak[slot];
}

void CtovraVolume::ReadSamples(double* buffer, uint32_t frames, uint32_t channels) {
  // The requests are taken once, before the source read, so a whole block uses one pair even if
  // the owner changes them meanwhile.
  const int32_t volume = m_volumeRequest.load(kRelaxed);
  const int mute = m_muteRequest.load(kRelaxed);
  m_pSource->ReadSamples(buffer, frames, channels);
  // An empty block returns before any state moves; it also keeps frames away from the divisions in
  // the glide and meter code.
  if (frames == 0 || channels == 0) return;

  const bool meters = m_metersOn.load(kRelaxed) != 0;
  const bool saturation = m_saturation.load(kRelaxed) != 0;
  const bool metersRead = m_metersRead.load(kRelaxed) != 0;
  if (meters) {
    // The block peaks restart from zero only after a reset read and more than 600 metered frames;
    // otherwise they are seeded with the mean of the last two blocks.
    if (metersRead && m_restartCounter > 600) {
      m_blockPeak[0] = m_blockPeak[1] = 0.0;
      m_restartCounter = 0;
    } else {
      for (int s = 0; s < 2; ++s) m_blockPeak[s] = MeanPeak(s);
    }
    for (int s = 0; s < 2; ++s) m_runningSum[s] = m_heldPeak[s].load(kRelaxed);
    if (m_restartCounter <= 599) m_restartCounter += frames;
  }

  const int muteApplied = m_muteApplied.load(kRelaxed);
  const size_t samples = static_cast<size_t>(frames) * channels;
  if (volume == m_volumeApplied && mute == muteApplied) {
    if (muteApplied) {
      FillSilence(buffer, static_cast<uint32_t>(samples));
    } else {
      // At unity gain with neither clipper nor meters, the buffer is left as the source wrote it.
      if (m_gain == 1.0 && !saturation && !meters) return;
      const double gain = m_gain;
      const bool scale = gain != 1.0;
      uint32_t c = 0;
      for (size_t i = 0; i < samples; ++i) {
        double x = buffer[i];
        if (scale) x *= gain;
        if (meters && m_strideCounter < channels) {
          const int slot = SlotOf(c, channels);
          if (slot >= 0) MeterSample(x, slot);
        }
        if (saturation) x = Saturate(x);
        buffer[i] = x;
        if (++m_strideCounter == kStrideLength) m_strideCounter = 0;
        if (++c == channels) c = 0;
      }
    }
  } else {
    // Example: g0 = 1.0, volume −60 and 64 frames give step ≈ −0.0078, and the last frame lands
    // exactly on g1 ≈ 0.501.
    const double g0 = m_gain;
    const double g1 = GainOf(volume);
    double step = (g1 - g0) / frames;
    double end = g1;
    if (mute != muteApplied) {
      step = mute ? -g0 / frames : g0 / frames;
      end = mute ? 0.0 : 2.0 * g0;
    }
    if (channels <= 2) {
      for (uint32_t f = 0; f < frames; ++f) {
        // The gain moves first, so that a mute's last frame is at 0.0 exactly.
        const double g = f + 1 == frames ? end : g0 + (f + 1.0) * step;
        double* p = buffer + static_cast<size_t>(f) * channels;
        const bool meterFrame = meters && m_strideCounter < channels;
        for (uint32_t c = 0; c < channels; ++c) {
          // While unmuting, muteApplied is still set, so this block stays silent; the next block
          // takes the settled path at m_gain.
          double x = muteApplied ? kSilence : p[c] * g;
          if (meterFrame) MeterSample(x, SlotOf(c, channels));
          if (saturation) x = Saturate(x);
          p[c] = x;
        }
        if (++m_strideCounter == kStrideLength) m_strideCounter = 0;
      }
    }
    // The target gain is kept even when muting, so unmuting comes back to the requested volume.
    m_gain = g1;
    m_volumeApplied = volume;
    m_muteApplied.store(mute, kRelaxed);
  }
  if (meters) UpdateMeters(frames, channels, metersRead);
}

void CtovraVolume::UpdateMeters(uint32_t frames, uint32_t channels, bool metersRead) {
  // The fall limits scale with block length: at 64 frames q = 2, so a drop larger than 0.032 is
  // shown as a fall of 0.016.
  const double q = frames / 32.0;
  for (int s = 0; s < 2; ++s) {
    double p = m_blockPeak[s];
    // After a large drop the shown level falls slowly instead of jumping.
    if (m_displayedPeak[s] - p > 0.016 * q) p = m_displayedPeak[s] - 0.008 * q;
    m_blockPeak[s] = p;
    if (p > m_heldPeak[s].load(kRelaxed)) m_heldPeak[s].store(p, kRelaxed);
    if (metersRead) m_displayedPeak[s] = p;
  }
  const uint32_t metered = std::min(channels, 2u);
  for (uint32_t c = 0; c < metered; ++c) {
    const int s = SlotOf(c, channels);
    const double p = m_blockPeak[s];
    m_recentPeaks[m_blockSlot][s].store(p, kRelaxed);
    double held = m_heldPeak[s].load(kRelaxed);
    if (m_runningSum[s] / frames > held) held = p;
    // The held peak sinks by 0.002 per 440 frames, about 0.00029 for a 64-frame block, and never
    // goes below zero.
    held = std::max(held - 0.002 * frames / 440.0, 0.0);
    m_heldPeak[s].store(held, kRelaxed);
  }
  // Toggling the slot lets MeanPeak average the two latest blocks.
  m_blockSlot ^= 1;
}

double CtovraVolume::MeanPeak(int slot) const {
  return (m_recentPeaks[0][slot].load(kRelaxed) + m_recentPeaks[1][slot].load(kRelaxed)) / 2.0;
}

void CtovraVolume::Volume(int32_t tenthsDb) { m_volumeRequest.store(tenthsDb, kRelaxed); }
int32_t CtovraVolume::Volume() const { return m_volumeRequest.load(kRelaxed); }
void CtovraVolume::Sathuration(int on) { m_saturation.store(on ? 1 : 0, kRelaxed); }
int CtovraVolume::Sathuration() const { return m_saturation.load(kRelaxed); }
void CtovraVolume::Mute(int on) { m_muteRequest.store(on ? 1 : 0, kRelaxed); }
int CtovraVolume::Mute() const { return m_muteApplied.load(kRelaxed); }

void CtovraVolume::GetGainValue(double& a, double& b) {
  a = MeanPeak(0);
  b = MeanPeak(1);
  m_metersRead.store(1, kRelaxed);
}

void CtovraVolume::GetdbValue(double& a, double& b, int reset) {
  // A zero level would give −infinity, which the clamp turns into −90.
  auto db = [](double v) { return std::clamp(20.0 * std::log10(v), -90.0, 24.0); };
  a = db(MeanPeak(0));
  b = db(MeanPeak(1));
  if (reset) m_metersRead.store(1, kRelaxed);
}

void CtovraVolume::GetPeakValue(double& a, double& b, int reset) {
  a = m_heldPeak[0].load(kRelaxed);
  b = m_heldPeak[1].load(kRelaxed);
  if (reset) m_metersRead.store(1, kRelaxed);
}

}  // namespace OrvaneSDK
