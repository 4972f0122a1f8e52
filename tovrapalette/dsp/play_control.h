#pragma once
// The deck stage that turns playback on and off without clicks and moves the play position while
// audio runs. Start fades the first 64 frames in, Stop fades 64 frames out and then gives silence,
// and a position change while playing crossfades old and new audio over one whole block.
//
// The command thread calls Start, Stop and SetPosition; the DSP thread calls ReadSamples. They meet
// through atomics and one auto-reset signal; the DSP side never locks or waits.

#include <semaphore.h>

#include <atomic>
#include <cstdint>

#include "tovrapalette/stream/pcm_stream.h"

namespace OrvaneSDK {

class CtovraPlayControl : public CtovraDecoderFilter {
 public:
  static constexpr uint32_t kRampFrames = 64;
  static constexpr uint32_t kStopWaitMs = 3000;

  CtovraPlayControl();
  ~CtovraPlayControl() override;
  CtovraPlayControl(const CtovraPlayControl&) = delete;
  CtovraPlayControl& operator=(const CtovraPlayControl&) = delete;

  void SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) override;
  // Works only on whole blocks: frames and channels as given to the last SetFrameSize, which is at
  // least kRampFrames. Any other read gives silence and leaves every request waiting.
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override;
  void Start() override;
  // Blocks the caller until the DSP thread has written the fade-out, at most kStopWaitMs.
  void Stop() override;
  int64_t GetPosition() const override;
  void SetPosition(int64_t position) override;

  // The audio link; the decoder source of the base is used only for positioning.
  virtual void SetStream(ItovraPCMStream* stream);
  virtual int IsRunning() const { return m_iRunRequest.load(std::memory_order_acquire); }
  virtual uint32_t FrameSize() const { return m_dwFrameSize; }
  virtual int IsPositioning() const { return m_bPositionPending.load(std::memory_order_acquire); }

 private:
  // Run state values. kFaded is "stopped by the DSP thread, not yet seen by Stop": it lets Stop
  // tell a fade it has to wait for from a stage that never played.
  enum : int { kStateStopped = 0, kStateRunning = 1, kStateFaded = 2 };

  void PerformPosition(uint32_t preRoll, uint32_t channels);
  void SignalStopped();
  void DrainStopped();
  int WaitStopped(uint32_t ms);

  std::atomic<int> m_iRunRequest{0};
  std::atomic<int> m_iRunState{kStateStopped};
  uint32_t m_dwChannels = 0;
  uint32_t m_dwFrameSize = 0;
  std::atomic<int> m_bPositionPending{0};
  std::atomic<int64_t> m_llPendingPosition{0};
  // A POSIX semaphore as the auto-reset stop event: posting it never blocks nor locks, so the DSP
  // thread can signal it.
  sem_t m_stopEvent;
  ItovraPCMStream* m_pStream = &CtovraPCMStream::GNullStream;
  double* m_pScratch = nullptr;
};

}  // namespace OrvaneSDK
