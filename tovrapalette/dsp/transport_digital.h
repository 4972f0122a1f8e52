#pragma once
// The deck stage that gives transport speeds the resampler does not: exact pause with a repeating
// stutter loop, slow and reverse motion without pitch change, fast search, digital steps and nudges.
// It cuts the source into chunks of the stutter size that play at their recorded pitch and whose
// start points advance by speed × chunk length; at exactly normal speed audio passes straight
// through.
//
// Speeds are integers where 100000000 is normal forward and -100000000 normal reverse. The command
// thread's requests (speed, position, step, stutter size) are atomics that the DSP thread applies
// at the start of its next read; while the stage is stopped they take effect at once.

#include <atomic>
#include <cstdint>

#include "tovrapalette/stream/pcm_stream.h"

namespace OrvaneSDK {

class ItovraTransport {
 public:
  virtual ~ItovraTransport() = default;
  virtual void Speed(int32_t speed) = 0;
  virtual int32_t Speed() const = 0;
};

class CtovraTransportDigital : public ItovraTransport, public CtovraDecoderFilter {
 public:
  static constexpr int32_t kNormalSpeed = 100000000;
  static constexpr uint32_t kDefaultStutter = 3000;
  // The largest stutter size ChangeStutterSize allows (factor 2.0); the buffers always hold two
  // chunks of it, whatever size is in force when SetFrameSize runs.
  static constexpr uint32_t kMaxStutter = 6000;
  static constexpr uint32_t kDeclickFrames = 25;
  static constexpr int kNudgeSlots = 20;

  CtovraTransportDigital();
  ~CtovraTransportDigital() override;
  CtovraTransportDigital(const CtovraTransportDigital&) = delete;
  CtovraTransportDigital& operator=(const CtovraTransportDigital&) = delete;

  void Speed(int32_t speed) override;
  int32_t Speed() const override { return m_lCurrentSpeed.load(std::memory_order_relaxed); }
  virtual void DigitalStep(int32_t ms);
  // Factors outside 0.25..2.0 are ignored; the chunk being played is abandoned.
  virtual void ChangeStutterSize(float factor);
  // A position kick whose size grows with the tapping rate; non-zero direction steps backwards.
  virtual void Nudge(int direction);
  int64_t GetPosition() const override;
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override;
  void SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) override;
  void Start() override;
  void Stop() override;
  void SetPosition(int64_t position) override;
  // One chunk of `frames` frames into `chunk` (DSP thread).
  virtual void Process(double* chunk, uint32_t frames, uint32_t channels);
  virtual void PerformPosition();

  uint32_t StutterSize() const { return m_dwStutterRequest.load(std::memory_order_relaxed); }

 private:
  void ApplyStutterSize();
  void PlainChunk(double* chunk, int64_t start, uint32_t frames, uint32_t channels);

  double* m_pChunk = nullptr;
  double* m_pLastFrame = nullptr;
  double* m_pHistory = nullptr;
  // Requested by ChangeStutterSize; the DSP thread takes it over into m_dwStutterSize.
  std::atomic<uint32_t> m_dwStutterRequest{kDefaultStutter};
  uint32_t m_dwStutterSize = kDefaultStutter;
  uint32_t m_dwReadIndex = kDefaultStutter;
  std::atomic<int32_t> m_lCurrentSpeed{kNormalSpeed};
  std::atomic<int32_t> m_lRequestedSpeed{kNormalSpeed};
  int32_t m_lEffectiveSpeed = kNormalSpeed;
  std::atomic<int> m_bRunning{0};
  std::atomic<int> m_bPositionPending{0};
  std::atomic<int64_t> m_llPendingPosition{0};
  uint32_t m_dwChannels = 0;
  uint32_t m_dwSearchBlocks = 0;
  int64_t m_llPreviousStart = -100000;
  int m_bPreviousReversed = 0;
  std::atomic<int64_t> m_llPosition{0};
  std::atomic<int32_t> m_iDigitalStep{0};
  // Nudge state: command thread only.
  uint32_t m_dwLastNudge = 0;
  int32_t m_aNudgeIntervals[kNudgeSlots] = {};
  int m_iNudgeIndex = 0;
  uint16_t m_wBlockPhase = 0;
};

}  // namespace OrvaneSDK
