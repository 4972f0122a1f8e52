#pragma once
// The pull interface of the audio graph. Every stage fills the caller's interleaved buffer of doubles
// (full scale ±1.0) in ReadSamples and pulls from its own source first. Decoders add positions,
// lengths and direction.

#include <cstdint>

namespace OrvaneSDK {

class ItovraPCMStream {
 public:
  virtual ~ItovraPCMStream() = default;
  virtual void SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) = 0;
  virtual void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual uint32_t GetLatency() const = 0;
};

class ItovraPCMSource : public ItovraPCMStream {};

class ItovraDecoder : public ItovraPCMSource {
 public:
  virtual void ChangeDirection() = 0;
  virtual int IsReversed() const = 0;
  virtual int IsPlayingReversed(int n) const = 0;
  virtual int64_t GetLength() const = 0;
  virtual int64_t AvailableLength() const = 0;
  virtual int64_t GetPosition() const = 0;
  virtual void SetPosition(int64_t position) = 0;
  virtual uint32_t GetSampleRate() const = 0;
  virtual uint32_t GetChannels() const = 0;
  virtual uint32_t GetOptimalReadSize() const = 0;
};

// The default stream: silence, no latency. GNullStream is the source of every stage that has none.
class CtovraPCMStream : public ItovraPCMStream {
 public:
  void SetFrameSize(uint32_t, uint32_t, uint32_t) override {}
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override;
  void Start() override {}
  void Stop() override {}
  uint32_t GetLatency() const override { return 0; }

  static CtovraPCMStream GNullStream;
};

// One-source stage that forwards everything to a source it does not own.
class CtovraPCMStreamFilter : public CtovraPCMStream {
 public:
  virtual void SetSource(ItovraPCMStream* source) { m_pSource = source ? source : &GNullStream; }
  ItovraPCMStream* GetSource() const { return m_pSource; }

  void SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) override {
    m_pSource->SetFrameSize(frames, channels, sampleRate);
  }
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override {
    m_pSource->ReadSamples(buffer, frames, channels);
  }
  void Start() override { m_pSource->Start(); }
  void Stop() override { m_pSource->Stop(); }
  uint32_t GetLatency() const override { return m_pSource->GetLatency(); }

 protected:
  ItovraPCMStream* m_pSource = &GNullStream;
};

// One-source decoder stage: the base of the convertor, the pitch resampler and the deck's chain.
class CtovraDecoderFilter : public ItovraDecoder {
 public:
  virtual void SetSource(ItovraDecoder* source) { m_pSource = source; }
  ItovraDecoder* GetSource() const { return m_pSource; }

  void SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) override;
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override;
  void Start() override;
  void Stop() override;
  uint32_t GetLatency() const override { return 0; }

  void ChangeDirection() override;
  int IsReversed() const override;
  int IsPlayingReversed(int n) const override;
  int64_t GetLength() const override;
  int64_t AvailableLength() const override;
  int64_t GetPosition() const override;
  void SetPosition(int64_t position) override;
  uint32_t GetSampleRate() const override;
  uint32_t GetChannels() const override;
  uint32_t GetOptimalReadSize() const override;

 protected:
  ItovraDecoder* m_pSource = nullptr;
};

}  // namespace OrvaneSDK
