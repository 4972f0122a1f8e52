#pragma once
// A PCM for CtovraAudioDeviceLinux::SetPcmFactory that plays anything and never fails: a fixed
// channel count, any rate, periods of 32 to 16384 frames in float, a buffer of two periods, room for
// a megaframe at every ask, paced by the clock and on no sound card. A test overrides the calls its
// fault lives in (an open that finds no device, a write that fails after so many, ...).

#include "tovrapalette/platform/linux/audio_device_linux.h"

namespace tarn_testing {

class FakeAlsaPcm : public OrvaneSDK::CtovraAlsaPcm {
 public:
  explicit FakeAlsaPcm(uint32_t channels) : m_channels(channels) {}

  int Open(const char*) override { return 0; }
  void Close() override {}
  int ChannelRange(uint32_t& min, uint32_t& max) override {
    min = max = m_channels;
    return 1;
  }
  int TestRate(uint32_t) override { return 1; }
  int PeriodRange(uint32_t& min, uint32_t& max) override {
    min = 32;
    max = 16384;
    return 1;
  }
  unsigned long Configure(uint32_t, uint32_t, uint32_t period, Format& format, uint32_t& buffer) override {
    format = FMT_FLOAT;
    buffer = period * 2;
    return 0;
  }
  int StartIfPrepared() override { return 0; }
  long Write(const void*, uint32_t frames) override { return frames; }
  long Avail() override { return 1 << 20; }
  int Recover(int err) override { return err; }
  int PollDescriptors(pollfd*, int) override { return 0; }
  unsigned short Revents(pollfd*, int) override { return 0; }
  void Drop() override {}
  int Paced() override { return 1; }
  int Card() override { return -1; }

 private:
  uint32_t m_channels;
};

}  // namespace tarn_testing
