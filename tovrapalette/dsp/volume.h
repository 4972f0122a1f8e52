#pragma once
// The gain stage of the audio graph: volume in tenths of a decibel, mute, an optional two-knee soft
// clipper, and level meters. Volume and mute changes glide over one block.
//
// Threads: the owner's thread writes the requests and reads the meters; the DSP thread applies the
// requests at the start of its next read and updates the meters, without locks or allocation. The
// two values of one meter getter may come from different blocks.
//
// Meter slots: a stereo signal's first channel feeds slot 1 and its second channel slot 0; a mono
// signal feeds slot 0 only. The stage handles one or two channels.

#include <atomic>
#include <cstdint>

#include "tovrapalette/stream/pcm_stream.h"

namespace OrvaneSDK {

class CtovraVolume : public CtovraPCMStreamFilter {
 public:
  CtovraVolume() = default;
  ~CtovraVolume() override = default;
  CtovraVolume(const CtovraVolume&) = delete;
  CtovraVolume& operator=(const CtovraVolume&) = delete;

  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override;

  // Tenths of a decibel; the linear gain is 10^(tenths / 200).
  virtual void Volume(int32_t tenthsDb);
  virtual int32_t Volume() const;
  virtual void Sathuration(int on);
  virtual int Sathuration() const;
  // Muting fades out over the next block; unmuting gives one more silent block, then full gain.
  virtual void Mute(int on);
  // The mute state that the last read applied.
  virtual int Mute() const;
  // Mean of the two latest block peaks of slots 0 and 1 in dB, limited to −90 .. 24.
  virtual void GetdbValue(double& a, double& b, int reset);
  // The same means, linear (0 .. 1.5).
  virtual void GetGainValue(double& a, double& b);
  // The held peaks of slots 0 and 1 (linear), which fall slowly after a peak.
  virtual void GetPeakValue(double& a, double& b, int reset);

  // Metering costs work per block, so owners that show levels switch it on.
  void Meters(int on) { m_metersOn.store(on ? 1 : 0, std::memory_order_relaxed); }
  int Meters() const { return m_metersOn.load(std::memory_order_relaxed); }

  // The two-knee soft clipper after a 1.5 drive, held at the curve's peak beyond it.
  static double Saturate(double x);

  // The two-knee curve as drawn: right only up to its peak, beyond which the polynomials turn
  // back and grow without bound.
  static constexpr double SaturateCurve(double x) {
    const auto abs = [](double v) { return v < 0.0 ? -v : v; };
    const auto withSign = [](double m, double s) { return s < 0.0 ? -m : m; };
    double y = 1.5 * x;
    double m = abs(y);
    if (m > 0.005) {
      const double d = withSign(m - 0.005, y);
      y -= d * (0.22 + 0.11 * abs(d));
      m = abs(y);
    }
    if (m > 0.92) {
      const double e = withSign(m - 0.92, y);
      y -= e * (0.6 + 0.3 * abs(e));
    }
    return y;
  }
  // The first knee's output rises while 0.78 - 0.22 * d > 0, the second knee's while its own
  // excess is below 2/3, which the first knee's output never reaches; so the curve rises up to
  // the first knee's turn, d = 0.78 / 0.22, and peaks there (input about 2.37, output about 1.04).
  static constexpr double kSaturationPeakInput = (0.005 + 0.78 / 0.22) / 1.5;
  static const double kSaturationPeak;

 private:
  void MeterSample(double x, int slot);
  void UpdateMeters(uint32_t frames, uint32_t channels, bool metersRead);
  double MeanPeak(int slot) const;

  std::atomic<int32_t> m_volumeRequest{0};
  int32_t m_volumeApplied = 0;  // DSP thread
  double m_gain = 1.0;          // DSP thread
  std::atomic<int> m_muteRequest{0};
  std::atomic<int> m_muteApplied{0};
  std::atomic<int> m_saturation{0};
  std::atomic<int> m_metersOn{0};
  double m_displayedPeak[2] = {0.0, 0.0};  // DSP thread
  std::atomic<double> m_recentPeaks[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
  uint32_t m_blockSlot = 0;       // DSP thread
  uint32_t m_restartCounter = 0;  // DSP thread
  std::atomic<double> m_heldPeak[2] = {0.0, 0.0};
  uint32_t m_strideCounter = 0;  // DSP thread
  std::atomic<int> m_metersRead{0};
  // The block being metered (DSP thread).
  double m_blockPeak[2] = {0.0, 0.0};
  double m_runningSum[2] = {0.0, 0.0};
};

// Constant-initialised: the curve is evaluated at compile time.
inline const double CtovraVolume::kSaturationPeak = CtovraVolume::SaturateCurve(CtovraVolume::kSaturationPeakInput);

}  // namespace OrvaneSDK
