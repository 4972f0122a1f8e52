#include "tovrapalette/device/audio_device_null.h"

#include "tovrapalette/base/audio_thread_mark.h"

namespace OrvaneSDK {

CtovraAudioDeviceNull::~CtovraAudioDeviceNull() {
  if (IsRunning()) Stop();
}

int CtovraAudioDeviceNull::Enumerate(CtovraEnumDevicesFn fn, void* ctx) { return fn("No Sound", "No Sound", ctx); }

int CtovraAudioDeviceNull::Initialize(const char*, void*) { return 1; }

int CtovraAudioDeviceNull::Start(uint32_t frames, uint32_t rate) { return Start(frames, rate, this); }

int CtovraAudioDeviceNull::Start(uint32_t frames, uint32_t rate, CtovraSampleClockClient* client) {
  if (!frames || !rate) return 0;
  if (!CtovraAudioDevice::Start(frames, rate, client)) {
    Stop();
    return 0;
  }
  // One tick per frame at absolute nanosecond deadlines: a period in whole milliseconds would run
  // fast (42 ms for 42.67) or, for short frames at high rates, truncate to 0 and spin.
  uint64_t ns = (uint64_t(frames) * 1000000000ull + rate / 2) / rate;
  m_timer.SetIntervalNs(ns ? ns : 1);
  m_timer.SetOnTimer(&OnTimer, this);
  if (!m_timer.Start()) {
    Stop();
    return 0;
  }
  return 1;
}

int CtovraAudioDeviceNull::Stop() {
  m_timer.Stop();
  return CtovraAudioDevice::Stop();
}

void CtovraAudioDeviceNull::OnTimer(CtovraTimer*, void* device) {
  auto* self = static_cast<CtovraAudioDeviceNull*>(device);
  CtovraSampleClockClient* client = self->Client();
  AudioThreadScope audio;
  if (client) client->OnFrame(self, nullptr);
}

int CtovraAudioDeviceNull::EnumerateOutputs(CtovraEnumChannelsFn fn, void* ctx) { return EnumerateChannels(2, fn, ctx); }

int CtovraAudioDeviceNull::EnumerateInputs(CtovraEnumChannelsFn, void*) { return 0; }

int CtovraAudioDeviceNull::FrameSizeRange(uint32_t& min, uint32_t& max, uint32_t& def, uint32_t& step) {
  min = 64;
  max = 4096;
  def = 2048;
  step = 128;
  return 1;
}

}  // namespace OrvaneSDK
