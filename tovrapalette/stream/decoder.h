#pragma once
// Base of the file decoders and of the track cache. Turns a subclass's frame-exact reads into
// padded, channel-converted and, when playing backwards, reversed blocks. Position and direction
// changes from other threads are stored as requests and applied at the start of the next read.

#include <atomic>
#include <cstdint>

#include "tovrapalette/stream/pcm_stream.h"

namespace OrvaneSDK {

class CtovraDecoder : public ItovraDecoder {
 public:
  static constexpr size_t kMaxPath = 1024;
  // The sample rates a file may have: what the decoders, the convertor and the devices serve. A
  // header outside them is damaged.
  static constexpr uint32_t kMinSampleRate = 8000;
  static constexpr uint32_t kMaxSampleRate = 192000;

  CtovraDecoder();
  ~CtovraDecoder() override;
  CtovraDecoder(const CtovraDecoder&) = delete;
  CtovraDecoder& operator=(const CtovraDecoder&) = delete;

  // ItovraPCMStream
  void SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) override;
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override;
  void Start() override { m_bRunning.store(1, std::memory_order_release); }
  void Stop() override { m_bRunning.store(0, std::memory_order_release); }
  uint32_t GetLatency() const override { return 0; }

  // ItovraDecoder
  void ChangeDirection() override;
  int IsReversed() const override;
  int IsPlayingReversed(int n) const override { return (n + m_bReversed.load(std::memory_order_relaxed)) % 2; }
  int64_t GetLength() const override { return 0; }
  int64_t AvailableLength() const override { return GetLength(); }
  int64_t GetPosition() const override;
  void SetPosition(int64_t position) override;
  uint32_t GetOptimalReadSize() const override { return 4096; }

  // Returns non-zero on success. Paths of kMaxPath bytes or more are refused.
  virtual int Open(const char* path, int mode);
  virtual void Close();
  virtual void ReadSamples(int16_t* buffer, uint32_t frames, uint32_t channels);
  virtual int Idle() { return 0; }
  virtual int IsRunning() const { return m_bRunning.load(std::memory_order_acquire); }
  virtual const char* GetTrackFileName() const { return m_szTrackFileName; }

  uint32_t GetFrameSize() const { return m_dwFrameSize; }
  int ReadFailed() const { return m_iReadFailure.load(std::memory_order_relaxed); }

 protected:
  // Fill `frames` frames from `position` on, with the file's own channel count.
  virtual void OnReadSamples(double* buffer, uint32_t frames, int64_t position, uint32_t channels);
  virtual void OnReadSamples(int16_t* buffer, uint32_t frames, int64_t position, uint32_t channels);
  virtual void OnPosition(int64_t position) { (void)position; }
  virtual void OnDirectionChange() {}

  void SetReadFailure(int v) { m_iReadFailure.store(v, std::memory_order_relaxed); }

 private:
  template <typename T>
  void Read(T* buffer, uint32_t n, uint32_t channels);
  template <typename T>
  void Fill(T* buffer, int64_t s, uint32_t n, uint32_t channels);
  template <typename T>
  T* ConversionBuffer();
  void ApplyPendingPosition();
  void ApplyPendingDirection();

  uint32_t m_dwFrameSize = 0;
  char m_szTrackFileName[kMaxPath] = {};
  std::atomic<int> m_iReadFailure{0};
  std::atomic<int64_t> m_llPosition{0};
  std::atomic<int> m_bReversed{0};
  std::atomic<int> m_bRequestedDirection{0};
  std::atomic<int> m_bDirectionPending{0};
  std::atomic<int> m_bRunning{0};
  std::atomic<int64_t> m_llPendingPosition{0};
  std::atomic<int> m_bPositionPending{0};
  // Stereo frames of conversion room, allocated by SetFrameSize; the inline buffer serves reads
  // made before any SetFrameSize, so a stereo-to-mono read never finds it missing.
  double* m_pConversion = nullptr;
  uint32_t m_dwConversionFrames = 0;
  static constexpr uint32_t kInlineFrames = 256;
  double m_aInline[kInlineFrames * 2];
};

}  // namespace OrvaneSDK
