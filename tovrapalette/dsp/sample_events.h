#pragma once
// Pass-through decoder stage that watches the play position of the audio flowing through it and
// calls its owner back when the position reaches one of ten trigger points, or when a frame counter
// passes a target. A callback that moves the position makes the stage jump exactly at the trigger
// frame, crossfading old and new audio over 64 frames, so loops are seamless.
//
// The owner's command thread writes the triggers between reads; the DSP thread scans them at each
// read and takes every field as it finds it then. The callback runs on the DSP thread.

#include <atomic>
#include <cstdint>

#include "tovrapalette/stream/pcm_stream.h"

namespace OrvaneSDK {

enum smplEventTrigg : int32_t {
  smplEventTriggBoth = 0,     // fires in both directions
  smplEventTriggReverse = 1,  // only while the source plays reversed
  smplEventTriggForward = 2,  // only while the source plays forward
};

class CtovraSampleEvents : public CtovraDecoderFilter {
 public:
  static constexpr uint16_t kEventCount = 10;
  static constexpr uint32_t kCrossfadeFrames = 64;
  static constexpr int kDirectionYields = 25;

  // Non-zero answer: the callback has asked for a new position (SetPosition) that must take effect
  // exactly at this trigger.
  using Callback = int (*)(unsigned short index, void* data);

  CtovraSampleEvents();
  ~CtovraSampleEvents() override;
  CtovraSampleEvents(const CtovraSampleEvents&) = delete;
  CtovraSampleEvents& operator=(const CtovraSampleEvents&) = delete;

  void SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) override;
  // Reads with another channel count than the last SetFrameSize give silence.
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override;
  void Start() override;
  void Stop() override;
  // Waits (yielding, at most kDirectionYields times) for a running crossfade to play out, then
  // reverses the source; a crossfade still left is dropped.
  void ChangeDirection() override;
  void SetPosition(int64_t position) override;

  void SetOnEventCallback(Callback fn, void* data);

  // Indices are 0..kEventCount-1; others are ignored (getters answer 0).
  void SetEvent(uint16_t index, smplEventTrigg kind, int oneShot, int reArm);
  void GetEvent(uint16_t index, smplEventTrigg* kind, int* oneShot) const;
  void Enabled(uint16_t index, int value);
  int Enabled(uint16_t index) const;
  void Clear(uint16_t index);
  void ClearAll();

  // The fields the owner writes directly.
  void EventPosition(uint16_t index, int64_t position);
  int64_t EventPosition(uint16_t index) const;
  // Arms (on != 0) or disarms the frame-counter test with its target.
  void Timed(uint16_t index, int on, int64_t target);
  int Timed(uint16_t index) const;
  void UserWord(uint16_t index, int32_t value);
  int32_t UserWord(uint16_t index) const;

  // Frames read since the owner last set the counter; returns to 0 after two hours of audio.
  void FrameCounter(int64_t value) { m_llFrameCounter.store(value, std::memory_order_relaxed); }
  int64_t FrameCounter() const { return m_llFrameCounter.load(std::memory_order_relaxed); }
  // Gates the trigger scan only.
  void EventsOn(int on) { m_bEventsOn.store(on, std::memory_order_relaxed); }
  int EventsOn() const { return m_bEventsOn.load(std::memory_order_relaxed); }

 private:
  struct Trigger {
    std::atomic<int64_t> position{0};
    std::atomic<int64_t> timedTarget{0};
    std::atomic<int32_t> kind{smplEventTriggBoth};
    std::atomic<int32_t> timed{0};
    std::atomic<int32_t> enabled{0};
    std::atomic<int32_t> oneShot{0};
    std::atomic<int32_t> reArm{0};
    std::atomic<int32_t> userWord{0};
  };
  static_assert(sizeof(Trigger) == 40);

  void ClearTrigger(Trigger& t);
  // Runs the scan; returns 1 when a callback asked for a jump at the trigger frame *hit.
  int Scan(int64_t position, uint32_t frames, int64_t* hit);

  Trigger m_aTriggers[kEventCount];
  std::atomic<int> m_bEventsOn{1};
  std::atomic<Callback> m_pfnCallback{nullptr};
  std::atomic<void*> m_pCallbackData{nullptr};
  std::atomic<int> m_bRunning{0};
  std::atomic<int> m_bPositionPending{0};
  std::atomic<int64_t> m_llPendingPosition{0};
  std::atomic<int64_t> m_llFrameCounter{0};
  // Two halves of kCrossfadeFrames: the old audio past the trigger, then the new audio.
  double* m_pCrossfade = nullptr;
  uint32_t m_dwChannels = 0;
  std::atomic<int32_t> m_iCrossfadeLeft{0};
};

}  // namespace OrvaneSDK
