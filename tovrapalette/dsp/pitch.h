#pragma once
// Varispeed stage: pulls frames from its source at a signed speed (100000000 = normal, negative =
// backwards) and resamples them with a 25-tap windowed-sinc kernel into the blocks the graph asks
// for. The speed half (pitch, slew, jog, fades, analog steps) lives in the same class.
//
// Threads: ReadSamples runs on the DSP thread. The control operations run on one control thread
// (the deck's command thread). While the stage runs they are posted to a single-producer
// single-consumer ring that ReadSamples drains before anything else, so a burst of nudges or a
// fade is applied whole and in order; Pitch() and IsFading() answer with what was posted until it
// has been applied. While it is stopped, nothing reads it and the caller applies operations at once
// (priming reads of a position change included); Stop applies what the last reads left behind.
// Calls made from inside our own read (the end-of-step callback) also take effect at once.
// Analog-step frames are added and consumed with atomic read-modify-writes, outside the ring, so
// that AnalogStep can answer with the factor of what remains.

#include <atomic>
#include <cstdint>

#include "tovrapalette/stream/pcm_stream.h"

namespace OrvaneSDK {

class CtovraPitch : public CtovraDecoderFilter {
 public:
  static constexpr int64_t kNormalSpeed = 100000000;
  static constexpr uint32_t kMaxChannels = 8;
  static constexpr int kTaps = 25;
  static constexpr int kCentre = 12;
  // Staging room in frames per frame of block size: room for 20 × normal speed.
  static constexpr uint32_t kStagingFactor = 20;

  CtovraPitch();
  ~CtovraPitch() override;
  CtovraPitch(const CtovraPitch&) = delete;
  CtovraPitch& operator=(const CtovraPitch&) = delete;

  // ItovraPCMStream
  void SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) override;
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override;
  void Start() override;
  void Stop() override;

  // ItovraDecoder
  int64_t GetPosition() const override;
  void SetPosition(int64_t position) override;

  // Speed control.
  virtual void Pitch(long long speed);
  virtual long long Pitch() const;
  virtual void SetPitchSpan(int span);
  virtual void Nudge(int direction);
  virtual void Fade(int rate, long long target);
  virtual void AbortFade();
  virtual int IsFading() const;
  virtual void Spinn(int direction);

  void PerformPosition();
  void Process(double* buffer, unsigned long frames, unsigned long channels);
  void Uninitialize();
  void StartAnalogStep();
  // Returns the target step factor (0.02 per remaining millisecond); 0 when the source has no rate.
  float AnalogStep(int ms);
  void EndAnalogStep(void (*callback)(void*), void* data);
  // What Stop does to a step, safe while the graph reads the stage: the step no longer holds the
  // speed (Pitch takes effect again); frames it still has to move play out, with no end actions.
  void ReleaseAnalogStep() { m_bStepActive.store(0, std::memory_order_relaxed); }

 private:
  struct Accumulator {
    std::atomic<int32_t> count{28};
    std::atomic<float> sum{8400.0f};
  };

  enum class OpType : uint8_t { Pitch, Nudge, Spinn, Fade, AbortFade, StartStep, EndStep };
  struct Op {
    OpType type;
    int32_t arg;
    int64_t value;
    void (*callback)(void*);
    void* data;
    uint32_t seq;
  };
  static constexpr uint32_t kQueueSize = 1024;  // power of two

  // The owner of the speed state applies; anyone else posts.
  void Submit(const Op& op);
  bool OwnsState() const;
  void DrainOps();
  void Apply(const Op& op);

  void ApplyPitch(int64_t speed);
  void ApplyNudge(int direction, uint32_t dt);
  void ApplySpinn(int direction);
  void ApplyEndStep(void (*callback)(void*), void* data);
  void FinishStep();
  void IdleAccumulators();
  int64_t ClampToSpan(int64_t speed) const;

  void JogUpdate();
  int32_t TakeStepFrames();
  void Interpolate(double* buffer, uint32_t m, uint32_t q, uint32_t channels);
  uint32_t Plan(float t, float r, uint32_t m, uint32_t limit, float& tEnd);
  template <int C>
  void Render(double* buffer, uint32_t m, uint32_t channels);
  void ResetHistory();
  void ReadSource(double* buffer, uint32_t frames, uint32_t channels);

  // ---- buffers, built by SetFrameSize ----
  uint32_t m_dwFrameSize = 0;
  uint32_t m_dwChannels = 0;
  int32_t m_iLobe = 0;  // table points per unit of distance and sub-block length
  int32_t m_aMultiples[24] = {};
  double* m_pTable = nullptr;
  // The 25-frame history followed by the staging area, interleaved: the source reads straight in
  // behind the history, the window of an output frame after j shifts starts at frame j, and at the
  // end of a sub-block the last 25 frames consumed move to the front.
  double* m_pWindow = nullptr;
  uint32_t m_dwStagingFrames = 0;
  // The 25 taps for every offset trunc(t × n) from the centre frame, one row each.
  double* m_pWeights = nullptr;
  int32_t m_iWeightBias = 0;  // row of offset 0
  // Per output frame of a sub-block: shifts before it and its offset.
  int32_t* m_pShift = nullptr;
  int32_t* m_pOffset = nullptr;
  float m_fPhase = 0.0f;
  // Where the next output falls, in input frames after the centre frame; carried between sub-blocks.
  float m_fTime = 0.0f;
  bool m_bRestartTime = true;
  bool m_bPrimeAtNormal = false;

  // ---- speeds ----
  std::atomic<int64_t> m_llSpan{2000000000};
  std::atomic<int64_t> m_llRequested{kNormalSpeed};
  std::atomic<int64_t> m_llCurrent{kNormalSpeed};
  std::atomic<int64_t> m_llBase{kNormalSpeed};
  std::atomic<int64_t> m_llDirection{kNormalSpeed};
  std::atomic<int> m_bRunning{0};

  // ---- position ----
  std::atomic<int64_t> m_llPendingPosition{0};
  std::atomic<int> m_bPositionPending{0};
  std::atomic<int32_t> m_iLatency{12};
  std::atomic<int32_t> m_iCorrection{0};

  // ---- jog and fade ----
  Accumulator m_accA;  // Nudge(0): with the base direction
  Accumulator m_accB;  // Nudge(non-zero): against it
  uint32_t m_dwLastNudge = 0;  // command thread only
  std::atomic<uint32_t> m_dwLastUpdate{0};
  int64_t m_llFadeTarget = 0;
  std::atomic<int32_t> m_iFadeStep{0};
  int64_t m_llFadeOffset = 0;  // wider than a step: a fade across the whole span exceeds 32 bits

  // ---- analog step ----
  // Added by the command thread and consumed by the DSP thread with atomic read-modify-writes, so
  // neither side loses the other's frames.
  std::atomic<int32_t> m_iStepFrames{0};
  std::atomic<float> m_fStepTarget{0.0f};
  float m_fStepSmoothed = 0.0f;
  std::atomic<int> m_bStepActive{0};
  std::atomic<int> m_bStepEndPending{0};
  void (*m_pStepCallback)(void*) = nullptr;
  void* m_pStepData = nullptr;

  // ---- command hand-over ----
  Op m_aQueue[kQueueSize];
  std::atomic<uint32_t> m_dwQueueHead{0};  // written by the producer
  std::atomic<uint32_t> m_dwQueueTail{0};  // written by the consumer
  uint32_t m_dwSeqPosted = 0;              // command thread only
  std::atomic<uint32_t> m_dwSeqApplied{0};
  // What the command thread last asked for, answered by Pitch() and IsFading() until the DSP
  // thread has applied it.
  std::atomic<uint32_t> m_dwPitchSeq{0};
  std::atomic<int64_t> m_llPostedPitch{0};
  std::atomic<uint32_t> m_dwFadeSeq{0};
  std::atomic<int32_t> m_iPostedFadeStep{0};
};

}  // namespace OrvaneSDK
