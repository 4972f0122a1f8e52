#pragma once
// Output through ALSA: the sound cards' playback PCMs and the PCMs the ALSA configuration
// describes. An I/O thread writes one period at a time and wakes the DSP thread, which computes the
// next period meanwhile. Each period is converted from the graph's floats to the best sample format
// the PCM takes. PCMs that never block (a null sink, files written over one) are paced by the clock.

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "tovrapalette/device/audio_device.h"
#include "tovrapalette/device/audio_device_null.h"

namespace OrvaneSDK {

// The ALSA operations the device runs on, one PCM at a time. Tests put a fake in its place to make
// a PCM refuse or fail.
class CtovraAlsaPcm {
 public:
  enum Format : uint32_t { FMT_NONE = 0, FMT_FLOAT, FMT_S32_LE, FMT_S24_3LE, FMT_S16_LE };

  virtual ~CtovraAlsaPcm() = default;
  // 0 or a negative errno.
  virtual int Open(const char* name) = 0;
  virtual void Close() = 0;
  // Facts of the open PCM: its channel range, whether it runs at a rate exactly, its period range.
  virtual int ChannelRange(uint32_t& min, uint32_t& max) = 0;
  virtual int TestRate(uint32_t rate) = 0;
  virtual int PeriodRange(uint32_t& min, uint32_t& max) = 0;
  // Sets the whole configuration; answers 0 or the code of the constraint the PCM refused
  // (ERR_SAMPLERATE, ERR_FRAMESIZE, ERR_BADCHANNEL).
  virtual unsigned long Configure(uint32_t channels, uint32_t rate, uint32_t period, Format& format,
                                  uint32_t& buffer) = 0;
  virtual int StartIfPrepared() = 0;
  // Frames written or a negative errno; never blocks.
  virtual long Write(const void* data, uint32_t frames) = 0;
  virtual long Avail() = 0;
  virtual int Recover(int err) = 0;
  virtual int PollDescriptors(pollfd* fds, int space) = 0;
  virtual unsigned short Revents(pollfd* fds, int count) = 0;
  virtual void Drop() = 0;
  // 1 when the PCM never blocks, so that only the clock can pace it.
  virtual int Paced() = 0;
  // The sound card the PCM sits on, −1 for none: its control device reports removal.
  virtual int Card() = 0;
};

class CtovraAudioDeviceLinux : public CtovraAudioDeviceThreaded {
 public:
  static constexpr uint32_t kMaxChannels = 32;
  // Software PCMs take any channel count; they are offered this many.
  static constexpr uint32_t kSoftwareChannels = 8;

  explicit CtovraAudioDeviceLinux(CtovraErrorHandler* handler);
  ~CtovraAudioDeviceLinux() override;

  using PcmFactory = CtovraAlsaPcm* (*)();
  // Null restores the real ALSA backend.
  static void SetPcmFactory(PcmFactory factory);

  static int Enumerate(CtovraEnumDevicesFn fn, void* ctx);

  int OnStart(const CtovraSampleClockDriver* driver) override;
  void OnStop() override;
  void OnFrame(const CtovraSampleClockDriver* driver, CtovraSampleClockClient** clients) override;
  int Initialize(const char* deviceId, void* context) override;
  void Uninitialize() override;
  int Start(uint32_t frames, uint32_t rate) override;
  int Start(uint32_t frames, uint32_t rate, CtovraSampleClockClient* client) override;
  int Stop() override;
  int OpenOutput(unsigned short first, unsigned short count, ItovraPCMStream* stream) override;
  ItovraPCMStream* OpenInput(unsigned short first, unsigned short count) override;
  void CloseInput(unsigned short first) override;
  int EnumerateOutputs(CtovraEnumChannelsFn fn, void* ctx) override;
  int EnumerateInputs(CtovraEnumChannelsFn fn, void* ctx) override;
  int FrameSizeRange(uint32_t& min, uint32_t& max, uint32_t& def, uint32_t& step) override;
  int SampleRateSupported(uint32_t rate) override;
  uint32_t FrameOffset() const override { return 0; }
  // Periods the hardware got as silence because the DSP thread had not computed them in time.
  int Overloaded() const override { return static_cast<int>(m_dwLatePeriods.load(std::memory_order_relaxed)); }
  void ClearOverloaded() override { m_dwLatePeriods.store(0, std::memory_order_relaxed); }

  // The device channel count (0 before Initialize) and the format chosen at start.
  uint32_t Channels() const { return m_dwChannels; }
  CtovraAlsaPcm::Format SampleFormat() const { return m_eFormat; }

  // Float frames to the PCM's format, clipped to ±1; little-endian integers, native floats.
  static void ConvertFrames(void* out, const float* in, uint32_t samples, CtovraAlsaPcm::Format format);
  static uint32_t BytesPerSample(CtovraAlsaPcm::Format format);

 private:
  static CtovraAlsaPcm* NewPcm();
  void IoLoop();
  void WatchLoop();
  void CloseStream();
  void DeviceLost();

  std::string m_sName;
  uint32_t m_dwChannels = 0;
  uint32_t m_dwPeriodMin = 0;
  uint32_t m_dwPeriodMax = 0;
  CtovraAlsaPcm* m_pPcm = nullptr;
  CtovraAlsaPcm::Format m_eFormat = CtovraAlsaPcm::FMT_NONE;
  uint32_t m_dwPeriod = 0;
  uint32_t m_dwRateRun = 0;
  float* m_pStaging = nullptr;        // frame size × channels, written by the DSP thread
  unsigned char* m_pOut = nullptr;    // one period in the PCM's format, I/O thread only
  int m_iStopFd = -1;                 // eventfd that ends both threads' waits
  int m_iLostFd = -1;                 // eventfd from the I/O thread to the watcher
  int m_iCard = -1;
  std::thread m_io;
  std::thread m_watch;
  std::atomic<bool> m_bStopping{false};
  std::atomic<uint32_t> m_dwLatePeriods{0};
  std::atomic<bool> m_bLostReported{false};
};

}  // namespace OrvaneSDK
