#pragma once
// A threaded audio device with no hardware behind it: it initializes, offers one output, no inputs
// and no frame sizes of its own, so a test drives the DSP thread's side of the device by itself.

#include <cstdint>

#include "tovrapalette/device/audio_device.h"

namespace tarn_testing {

class FakeThreadedDevice : public OrvaneSDK::CtovraAudioDeviceThreaded {
 public:
  using CtovraAudioDeviceThreaded::CtovraAudioDeviceThreaded;
  int Initialize(const char*, void*) override { return 1; }
  void Uninitialize() override {}
  int EnumerateOutputs(OrvaneSDK::CtovraEnumChannelsFn, void*) override { return 1; }
  int EnumerateInputs(OrvaneSDK::CtovraEnumChannelsFn, void*) override { return 0; }
  int FrameSizeRange(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) override {
    a = b = c = d = 0;
    return 1;
  }
  uint32_t FrameOffset() const override { return 0; }
};

}  // namespace tarn_testing
