#pragma once
// "No Sound": a device without hardware whose timer runs the graph at the pace of real output, so
// that players and meters keep working when no sound card is there.

#include "tovrapalette/base/thread.h"
#include "tovrapalette/device/audio_device.h"

namespace OrvaneSDK {

// Returning 0 asks the enumeration to stop.
using CtovraEnumDevicesFn = int (*)(const char* name, const char* uniqueId, void* ctx);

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
  uint32_t FrameOffset() const override { return 0; }

  static void OnTimer(CtovraTimer* timer, void* device);

 private:
  CtovraTimer m_timer;
};

}  // namespace OrvaneSDK
