#include "tovrapalette/device/audio_device_null.h"

#include <time.h>

#include "tovrapalette/base/audio_thread_mark.h"

namespace OrvaneSDK {

CtovraAudioDeviceNull::~CtovraAudioDeviceNull() {
  if (IsRunning()) Stop();
}

int CtovraAudioDeviceNull::Enumerate(CtovraEnumDevicesFn fn, void* ctx) { return fn("No Sound", "No Sound", ctx); }

int CtovraAudioDeviceNull::Initialize(const char*, void*) { return 1; }

int CtovraAudioDeviceNull::Start(uint32_t frames, uint32_t rate) { return Start(frames, rate, this); }

int CtovraAudioDeviceNull::Start(uint32_t frames, uint32_t rate, CtovraSampleClockClient* client) {
  if (!frames || !SampleRateSupported(rate)) return 0;
  if (!CtovraAudioDevice::Start(frames, rate, client)) {
    Stop();
    return 0;
  }
  m_dwFrames = frames;
  m_dwRate = rate;
  // After a stall, at most half a second of frames is made up at once.
  m_qwMaxBurst = rate / 2 / frames > 0 ? rate / 2 / frames : 1;
  m_qwTicks.store(0, std::memory_order_relaxed);
  m_qwDropped.store(0, std::memory_order_relaxed);
  m_qwStartNs = Now();
  // The timer only wakes the device, about once per frame; which frames are due is counted exactly
  // against the clock, so a period that is no whole number of nanoseconds (2048 frames at 48 kHz,
  // 64 at 96 kHz) neither drifts nor, rounded to 0, spins. Rounded up, a wake never comes early.
  const uint64_t ns = (uint64_t(frames) * 1000000000ull + rate - 1) / rate;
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

uint64_t CtovraAudioDeviceNull::Now() const {
  if (m_pfnClock) return m_pfnClock();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

void CtovraAudioDeviceNull::OnTimer(CtovraTimer*, void* device) {
  auto* self = static_cast<CtovraAudioDeviceNull*>(device);
  const uint64_t now = self->Now();
  const uint64_t elapsed = now > self->m_qwStartNs ? now - self->m_qwStartNs : 0;
  const uint64_t due = static_cast<uint64_t>(static_cast<unsigned __int128>(elapsed) * self->m_dwRate /
                                             (static_cast<unsigned __int128>(self->m_dwFrames) * 1000000000ull));
  uint64_t ticks = self->m_qwTicks.load(std::memory_order_relaxed);
  if (due > ticks + self->m_qwMaxBurst) {
    self->m_qwDropped.fetch_add(due - self->m_qwMaxBurst - ticks, std::memory_order_relaxed);
    ticks = due - self->m_qwMaxBurst;
  }
  CtovraSampleClockClient* client = self->Client();
  AudioThreadScope audio;
  for (; ticks < due; ++ticks) {
    if (client) client->OnFrame(self, nullptr);
    self->m_qwTicks.store(ticks + 1, std::memory_order_release);
  }
}

int CtovraAudioDeviceNull::EnumerateOutputs(CtovraEnumChannelsFn fn, void* ctx) { return EnumerateChannels(2, fn, ctx); }

int CtovraAudioDeviceNull::EnumerateInputs(CtovraEnumChannelsFn, void*) { return 0; }

int CtovraAudioDeviceNull::SampleRateSupported(uint32_t rate) {
  // Without hardware any rate would run, but a rate no card plays paces the graph absurdly: 1 Hz by
  // periods of more than half an hour, 2^31 Hz by periods of a microsecond.
  static constexpr uint32_t kRates[] = {8000,  11025, 12000, 16000, 22050,  24000,  32000,
                                        44100, 48000, 64000, 88200, 96000, 176400, 192000};
  for (uint32_t r : kRates)
    if (r == rate) return 1;
  return 0;
}

int CtovraAudioDeviceNull::FrameSizeRange(uint32_t& min, uint32_t& max, uint32_t& def, uint32_t& step) {
  min = 64;
  max = 4096;
  def = 2048;
  step = 128;
  return 1;
}

}  // namespace OrvaneSDK
