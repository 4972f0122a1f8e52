#pragma once
// Loudness of a track as a replay-gain value in decibels: the published equal-loudness analysis
// (Yule-Walker and Butterworth sections, 50 ms RMS windows, 95th percentile) on a 67.85 dB
// reference, fed with doubles of full scale ±1.0.

#include <cstdint>

namespace OrvaneSDK {

class CtovraGainExtract {
 public:
  static constexpr int kBins = 12000;
  static constexpr int kMaxOrder = 10;

  CtovraGainExtract();
  virtual ~CtovraGainExtract();
  CtovraGainExtract(const CtovraGainExtract&) = delete;
  CtovraGainExtract& operator=(const CtovraGainExtract&) = delete;

  // 1 when the rate is one of the nine the filter tables cover; 0 for anything else, and for
  // more than two channels or a block size of 0.
  int Init(long rate, unsigned long maxSamples, unsigned long channels);
  void Reset();
  // 1 when analysed; 0 (nothing touched) for a block larger than Init allowed, more channels than
  // Init allowed, or before Init.
  int AnalyzeSamples(const double* samples, unsigned long frames, unsigned long channels);
  static void DoFilter(const double* input, double* output, unsigned long count, const double* a,
                       const double* b, unsigned long order);
  double GetTitleGain();
  double GetAlbumGain();
  static double DoAnalyzeResult(const uint32_t* histogram, int bins);

  int WindowLength() const { return m_iWindow; }

 private:
  void ClearHistories();

  int m_iRateIndex = -1;
  int m_iWindow = 0;
  int m_iWindowCount = 0;
  unsigned long m_dwMaxSamples = 0;
  unsigned long m_dwChannels = 0;
  double m_dLeftSum = 0;
  double m_dRightSum = 0;
  // Each history buffer holds kMaxOrder samples of the previous block in front of the block's own.
  double* m_pIn[2] = {nullptr, nullptr};
  double* m_pStep[2] = {nullptr, nullptr};
  double* m_pOut[2] = {nullptr, nullptr};
  uint32_t m_aTitle[kBins];
  uint32_t m_aAlbum[kBins];
};

}  // namespace OrvaneSDK
