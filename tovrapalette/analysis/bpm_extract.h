#pragma once
// Tempo, loudness and waveform analysis of a track file, and the beat grid built on the tempo.
// The file is decoded to an 11025 Hz mono signal kept in memory and reworked in passes:
// low-pass, envelope, start search, decimation and an averaged spectrum for a coarse tempo, a comb
// search for the fine tempo, then onsets and a grid of half beats with bar marks.

#include <fftw3.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tovrapalette/analysis/gain_extract.h"
#include "tovrapalette/stream/pcm_stream.h"

namespace OrvaneSDK {

class CtovraDecoderMaster;
class CtovraSampleConvertor;

class CtovraBPMExtract {
 public:
  enum : int32_t {
    kStatusOpen = -1,
    kStatusTooShort = -2,
    kStatusNoTempo = -3,
    kStatusCancelled = -4,
    kStatusPlan = -5,
    kStatusTooFewSamples = -6,
    kStatusCreate = -7,
    kStatusWrite = -9,
  };
  static constexpr uint32_t kRate = 11025;
  static constexpr uint32_t kBlock = 3675;
  static constexpr uint32_t kWindow = 500000;
  static constexpr uint32_t kMaxSync = 5000;
  static constexpr uint32_t kTextBytes = 256;

  explicit CtovraBPMExtract(int background);
  virtual ~CtovraBPMExtract();
  CtovraBPMExtract(const CtovraBPMExtract&) = delete;
  CtovraBPMExtract& operator=(const CtovraBPMExtract&) = delete;

  virtual bool Extract(unsigned short segments, std::atomic<int32_t>* abort, const char* path, long long audioStart, int quick,
                       int noGrid, long long startPosition, unsigned long maxFrames, const char* peakFile);
  virtual double BpmQuickScan(const char* path, long long audioStart);
  virtual double BpmScan(const char* path, long long audioStart);
  virtual uint16_t BpmScanWithSyncFile(std::atomic<int32_t>* abort, const char* path, const char* beatFile, const char* peakFile,
                                       long long audioStart);
  virtual void Cancel();
  virtual int32_t Status() const { return m_lStatus.load(std::memory_order_relaxed); }
  virtual int32_t TotPass() const { return m_lTotalPasses.load(std::memory_order_relaxed); }
  virtual double FoundBpm() const { return m_fBpm; }
  virtual double FoundGain() const { return m_fGain; }
  virtual int64_t GetStartPos() const { return m_llStartPos; }
  virtual const int64_t* GetSyncPosition() const { return m_aSync; }
  virtual int32_t GetNumSyncPositions() const { return m_lSyncCount; }
  virtual int32_t GetNumTriggerSyncPositions() const { return m_lTriggerCount; }

  // The passes, callable on their own once the signal file holds a processed signal.
  float DownmixSampleConvertAndFindGain(std::atomic<int32_t>* abort, int quick, unsigned long maxFrames, const char* peakFile);
  void LowPassFilterWithGain(float* g);
  void CreateEnvelope(float* g);
  uint32_t SeekStartPos(float g);
  void PrepareSpectrumScan(uint32_t start, float g);
  void CreateSpectrumBlock();
  int32_t GetBpmFromSpectrum();
  int32_t HiresScanForBpm(uint32_t start, int32_t bpm1000);
  double DoHiresScan(uint32_t start, int32_t p);
  virtual uint32_t SeekSyncInfoStartPos(float g, int32_t t, int32_t* hits);
  int32_t DetectTriggHits(const int16_t* envelope, int32_t p, uint32_t available);
  void CreateSyncInfo(int32_t t, uint32_t start, int continuation);

  uint32_t ProcessedCount() const { return m_dwProcessed; }
  int32_t TransformSize() const { return m_iN; }
  uint32_t DecimatedCount() const { return m_dwDecimated; }

 protected:
  // The analysis input: opens the file and makes Input() an 11025 Hz mono view of it. The track's
  // own rate and length come from TrackRate() and TrackLength().
  virtual int OpenInput(const char* path);
  virtual void CloseInput();
  virtual ItovraDecoder* Input();
  virtual uint32_t TrackRate();
  virtual int64_t TrackLength();
  virtual void SeekTrack(int64_t frame);

 private:
  bool Aborted(std::atomic<int32_t>* abort) const;
  bool Running() const {
    return m_bRunning.load(std::memory_order_relaxed) && !m_bCancelled.load(std::memory_order_relaxed);
  }
  void Yield() const;
  void Fail(int32_t status);
  void BumpStatus() { m_lStatus.fetch_add(1, std::memory_order_relaxed); }
  // Streams the signal file through the window; f(window, count, firstIndex). False on a write error.
  template <typename F>
  bool ReworkSignal(bool writeBack, F&& f);
  bool ReadSignal(uint32_t first, uint32_t count, int16_t* out);
  bool WriteSignal(uint32_t first, uint32_t count, const int16_t* in);
  void OpenSignal();
  void CloseSignal();
  bool OpenScratch(bool withEnvelope);
  void CloseScratch();
  int32_t BeatLength(int32_t t) const;
  // Comb scores of every period pLo..pHi in one pass over the signal; false when stopped.
  bool ScoreCombs(uint32_t start, int32_t pLo, int32_t pHi, double* scores, bool stopWhenCancelled);

  CtovraDecoderMaster* m_pMaster = nullptr;
  CtovraSampleConvertor* m_pConvertor = nullptr;
  CtovraGainExtract m_Gain;

  std::atomic<int32_t> m_lStatus{0};
  std::atomic<int32_t> m_lTotalPasses{8};
  float m_fBpm = 0;
  float m_fGain = 0;
  std::atomic<int> m_bRunning{0};
  std::atomic<int> m_bCancelled{0};
  int m_bTooLong = 0;
  int m_bBackground = 0;
  bool m_bInputOpen = false;

  // The 11025 Hz signal the passes rework: at most kMaxFrames values (30 MB), held only for a run.
  // Kept in memory rather than in a scratch file, where every pass paid a write and a read
  // through the kernel.
  std::vector<int16_t> m_aSignal;
  bool m_bSignal = false;
  FILE* m_pEnvelope = nullptr;
  uint32_t m_dwProcessed = 0;
  int16_t* m_pWindow = nullptr;
  double* m_pTransform = nullptr;
  int16_t* m_pDecimated = nullptr;
  int16_t* m_pAccumulator = nullptr;
  double* m_pHann = nullptr;
  uint32_t m_dwDecimated = 0;
  int32_t m_iN = 0;
  double m_dK = 0;
  fftw_plan m_Plan = nullptr;
  int32_t m_iPlanN = 0;

  int64_t m_llStartPos = 0;
  int64_t m_llAudioStart = 0;
  char m_szPath[252] = {};
  int64_t m_aSync[kMaxSync] = {};
  int32_t m_lSyncCount = 0;
  int32_t m_lTriggerCount = 0;
};

}  // namespace OrvaneSDK
