#pragma once
// A tempo extractor whose input is a generated 11025 Hz mono signal instead of a decoded file,
// so that the passes can be tested without the decoders. The claimed track rate scales the
// grid's records as a real track of that rate would.

#include <cstring>
#include <functional>
#include <vector>

#include "tovrapalette/analysis/bpm_extract.h"
#include "tovrapalette/base/sample_utils.h"

namespace tarn_testing {

class SignalDecoder : public OrvaneSDK::ItovraDecoder {
 public:
  std::vector<float> data;
  std::function<void()> onRead;  // called before each block is read
  void SetFrameSize(uint32_t, uint32_t, uint32_t) override {}
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override {
    if (onRead) onRead();
    for (uint32_t f = 0; f < frames; ++f, ++pos)
      for (uint32_t c = 0; c < channels; ++c)
        buffer[f * channels + c] =
            pos >= 0 && pos < static_cast<int64_t>(data.size()) ? data[static_cast<size_t>(pos)] : OrvaneSDK::kSilence;
  }
  void Start() override {}
  void Stop() override {}
  uint32_t GetLatency() const override { return 0; }
  void ChangeDirection() override {}
  int IsReversed() const override { return 0; }
  int IsPlayingReversed(int) const override { return 0; }
  int64_t GetLength() const override { return static_cast<int64_t>(data.size()); }
  int64_t AvailableLength() const override { return GetLength(); }
  int64_t GetPosition() const override { return pos; }
  void SetPosition(int64_t p) override { pos = p; }
  uint32_t GetSampleRate() const override { return 11025; }
  uint32_t GetChannels() const override { return 1; }
  uint32_t GetOptimalReadSize() const override { return 3675; }
  int64_t pos = 0;
};

class FakeInputExtract : public OrvaneSDK::CtovraBPMExtract {
 public:
  FakeInputExtract() : CtovraBPMExtract(0) {}
  // Opening any path other than "missing" succeeds with the current signal.
  void SetSignal(std::vector<float> s, uint32_t claimedRate = 11025) {
    m_dec.data = std::move(s);
    m_rate = claimedRate;
  }
  // A track length in frames to report instead of the signal's own.
  int64_t claimedLength = -1;
  SignalDecoder& Decoder() { return m_dec; }

 protected:
  int OpenInput(const char* path) override {
    if (!path || std::strcmp(path, "missing") == 0) return 0;
    m_dec.pos = 0;
    return 1;
  }
  void CloseInput() override {}
  OrvaneSDK::ItovraDecoder* Input() override { return &m_dec; }
  uint32_t TrackRate() override { return m_rate; }
  int64_t TrackLength() override {
    if (claimedLength >= 0) return claimedLength;
    return static_cast<int64_t>(static_cast<double>(m_dec.data.size()) * m_rate / 11025.0);
  }
  void SeekTrack(int64_t frame) override { m_dec.pos = static_cast<int64_t>(static_cast<double>(frame) * 11025.0 / m_rate); }

 private:
  SignalDecoder m_dec;
  uint32_t m_rate = 11025;
};

}  // namespace tarn_testing
