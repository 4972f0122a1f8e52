#pragma once
// Test sources for the deck's transport stages: a decoder whose sample value is its frame index
// (negated on the second channel, so interleaving mistakes show), and a pass-through stage that
// counts what is asked of it.

#include <atomic>
#include <cstdint>

#include "tovrapalette/stream/decoder.h"

namespace tarn_testing {
// Test programs link the fixtures of several files together; this inline namespace keeps these
// doubles apart from like-named ones of other fixtures (one definition per name and program).
inline namespace transport_fixtures {

class RampDecoder : public OrvaneSDK::CtovraDecoder {
 public:
  explicit RampDecoder(uint32_t channels = 1, uint32_t rate = 48000, int64_t length = 10000000)
      : m_channels(channels), m_rate(rate), m_length(length) {}

  // The value the ramp holds at a frame inside the track.
  static double Value(int64_t frame, uint32_t channel = 0) {
    return channel == 0 ? double(frame) : -double(frame);
  }

  int64_t GetLength() const override { return m_length; }
  uint32_t GetSampleRate() const override { return m_rate; }
  uint32_t GetChannels() const override { return m_channels; }

 protected:
  void OnReadSamples(double* buffer, uint32_t frames, int64_t position, uint32_t channels) override {
    for (uint32_t i = 0; i < frames; ++i)
      for (uint32_t c = 0; c < channels; ++c) buffer[size_t(i) * channels + c] = Value(position + i, c);
  }

 private:
  uint32_t m_channels;
  uint32_t m_rate;
  int64_t m_length;
};

class SpyStage : public OrvaneSDK::CtovraDecoderFilter {
 public:
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override {
    reads.fetch_add(1);
    framesRead.fetch_add(frames);
    CtovraDecoderFilter::ReadSamples(buffer, frames, channels);
  }
  void Start() override {
    starts.fetch_add(1);
    CtovraDecoderFilter::Start();
  }
  void Stop() override {
    stops.fetch_add(1);
    CtovraDecoderFilter::Stop();
  }
  uint32_t GetLatency() const override { return latency; }

  uint32_t latency = 0;
  std::atomic<int> reads{0};
  std::atomic<int64_t> framesRead{0};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
};

}  // namespace transport_fixtures
}  // namespace tarn_testing
