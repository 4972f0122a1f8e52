#pragma once
// "No Sound": a device without hardware whose timer runs the graph at the pace of real output, so
// that players and meters keep working when no sound card is there.

#include <atomic>
#include <cstdint>

#include "tovrapalette/base/thread.h"
#include "tovrapalette/device/audio_device.h"

namespace OrvaneSDK {

// Returning 0 asks the enumeration to stop.
using CtovraEnumDevicesFn = int (*)(const char* name, const char* uniqueId, void* ctx);
// Nanoseconds of a monotonic clock.
using CtovraNanoClockFn = uint64_t (*)();

class CtovraAudioDeviceNull : public CtovraAudioDevice {
 public:
  explicit CtovraAudioDeviceNull(CtovraErrorHandler* handler) : CtovraAudioDevice(handler) {}
  ~CtovraAudioDeviceNull() override;

  static int Enumerate(CtovraEnumDevicesFn fn, void* ctx);

  int Initialize(const char* deviceId, void* context) override;
  void Uninitialize() override {}
  int Start(uint32_t frames, uint32_t rate) override;
  int Start(uint32_t frames, uint32_t rate, CtovraSampleClockClient* client) override;
  int Stop() override;
  int EnumerateOutputs(CtovraEnumChannelsFn fn, void* ctx) override;
  int EnumerateInputs(CtovraEnumChannelsFn fn, void* ctx) override;
  int FrameSizeRange(uint32_t& min, uint32_t& max, uint32_t& def, uint32_t& step) override;
  // The standard rates that sound cards offer, from 8 to 192 kHz; Start refuses any other.
  int SampleRateSupported(uint32_t rate) override;
  uint32_t FrameOffset() const override { return 0; }

  static void OnTimer(CtovraTimer* timer, void* device);

  // The clock the ticks are counted against; null is CLOCK_MONOTONIC. Set it while stopped.
  void SetClock(CtovraNanoClockFn clock) { m_pfnClock = clock; }
  // Frames run since Start: always the whole frames the clock has passed since then (less what a
  // stall of more than half a second dropped), whenever the timer happens to wake.
  uint64_t Ticks() const { return m_qwTicks.load(std::memory_order_acquire); }
  // Ticks that the catch-up after a stall gave up on.
  uint64_t DroppedTicks() const { return m_qwDropped.load(std::memory_order_relaxed); }

 private:
  uint64_t Now() const;

  CtovraTimer m_timer;
  CtovraNanoClockFn m_pfnClock = nullptr;
  uint64_t m_qwStartNs = 0;
  uint32_t m_dwFrames = 0;
  uint32_t m_dwRate = 0;
  uint64_t m_qwMaxBurst = 1;
  std::atomic<uint64_t> m_qwTicks{0};
  std::atomic<uint64_t> m_qwDropped{0};
};

}  // namespace OrvaneSDK
