#pragma once
// The platform-neutral side of an output device: 32 output slots that streams are connected to by
// channel number, the frame buffers they are read into, the frame size and rate the device runs at
// and the timing figures shown to the user. A device is at the same time a sample-clock driver (it
// ticks) and a client (its frame handler pulls the graph). The threaded device adds the real-time
// DSP thread that computes each frame one frame ahead of the hardware.

#include <atomic>
#include <cstdint>

#include "tovrapalette/base/thread.h"
#include "tovrapalette/device/sample_clock.h"
#include "tovrapalette/stream/pcm_stream.h"

namespace OrvaneSDK {

enum : unsigned long {
  ERR_NOMEMORY = 101,
  ERR_NOTINITIALIZED = 102,
  ERR_NODEVICE = 103,
  ERR_BADCHANNEL = 104,
  ERR_DEVICESTART = 111,
  ERR_FRAMESIZE = 119,
  ERR_SAMPLERATE = 120,
  ERR_DEVICELOST = 121,
};

// Sink of every audio-output failure; the engine implements it.
class CtovraErrorHandler {
 public:
  virtual void Error(unsigned long code) = 0;

 protected:
  ~CtovraErrorHandler() = default;
};

// Returning 0 asks the enumeration to stop.
using CtovraEnumChannelsFn = int (*)(const char* name, unsigned short firstChannel, unsigned short channelCount,
                                     void* ctx);

class CtovraAudioDevice : public CtovraSampleClockClient, public CtovraSampleClockDriver {
 public:
  static constexpr unsigned kSlots = 32;

  // A device input: the hardware's block for a channel range, read as a stream.
  class InChannel : public CtovraPCMStream {
   public:
    void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override;

    uint16_t m_wChannels = 0;
    double* m_pBuffer = nullptr;
    uint32_t m_dwFrames = 0;
    std::atomic<uint32_t> m_dwFresh{0};
  };

  explicit CtovraAudioDevice(CtovraErrorHandler* handler);
  ~CtovraAudioDevice() override;
  CtovraAudioDevice(const CtovraAudioDevice&) = delete;
  CtovraAudioDevice& operator=(const CtovraAudioDevice&) = delete;

  // Clock client.
  int OnStart(const CtovraSampleClockDriver* driver) override;
  void OnStop() override;
  void OnFrame(const CtovraSampleClockDriver* driver, CtovraSampleClockClient** clients) override;

  virtual int Initialize(const char* deviceId, void* context) = 0;
  virtual void Uninitialize() = 0;
  virtual int Start(uint32_t frames, uint32_t rate);
  virtual int Start(uint32_t frames, uint32_t rate, CtovraSampleClockClient* client);
  virtual int Stop();
  virtual int OpenOutput(unsigned short first, unsigned short count, ItovraPCMStream* stream);
  virtual void CloseOutput(unsigned short first);
  virtual ItovraPCMStream* OpenInput(unsigned short first, unsigned short count);
  virtual void CloseInput(unsigned short first);
  virtual int EnumerateOutputs(CtovraEnumChannelsFn fn, void* ctx) = 0;
  virtual int EnumerateInputs(CtovraEnumChannelsFn fn, void* ctx) = 0;
  virtual int OpenControlPanel() { return 0; }
  virtual int FrameSizeRange(uint32_t& min, uint32_t& max, uint32_t& def, uint32_t& step) = 0;
  virtual int SampleRateSupported(uint32_t rate);

  // Clock driver.
  uint32_t SampleRate() const override { return m_dwRate.load(std::memory_order_relaxed); }
  uint32_t FrameSize() const override { return m_dwFrames.load(std::memory_order_relaxed); }
  uint32_t FrameContext() const override { return m_dwContext; }

  virtual float FrameWriteTime() const { return m_fWriteTime.load(std::memory_order_relaxed); }
  virtual float FrameDspTime() const { return m_fDspTime.load(std::memory_order_relaxed); }
  virtual float FrameUtilization() const;
  virtual int Overloaded() const { return m_iOverloaded; }
  virtual void ClearOverloaded() { m_iOverloaded = 0; }
  virtual int IsEmulated() const { return m_iEmulated; }

  uint32_t OpenOutputChannelCount() const { return m_dwOpenOutChannels; }
  uint32_t OpenInputChannelCount() const { return m_dwOpenInChannels; }
  int EnumerateChannels(uint32_t count, CtovraEnumChannelsFn fn, void* ctx);
  // 1 from a successful Start until Stop.
  int IsRunning() const { return m_pClient != nullptr; }

 protected:
  void Report(unsigned long code) {
    if (m_pErrorHandler) m_pErrorHandler->Error(code);
  }
  CtovraSampleClockClient* Client() const { return m_pClient; }
  // The frame buffer of output slot k (null while stopped) and its channel count.
  const double* SlotBuffer(unsigned k) const { return m_aOut[k].buffer; }
  uint16_t SlotChannels(unsigned k) const { return m_aOut[k].stream ? m_aOut[k].channels : 0; }
  // For the frame handler's measurement.
  void SetDspTime(float ms) { m_fDspTime.store(ms, std::memory_order_relaxed); }

 private:
  struct OutSlot {
    ItovraPCMStream* stream = nullptr;
    uint16_t channels = 0;
    double* buffer = nullptr;
  };
  void FreeBuffers();
  void RecountOutputs();

  OutSlot m_aOut[kSlots];
  InChannel m_aIn[kSlots];
  CtovraErrorHandler* m_pErrorHandler;
  uint32_t m_dwContext = 0;
  std::atomic<uint32_t> m_dwFrames{0};
  std::atomic<uint32_t> m_dwRate{0};
  std::atomic<float> m_fWriteTime{0.0f};
  std::atomic<float> m_fDspTime{0.0f};
  float m_fBudget = 0.0f;
  float m_fInvBudget = 0.0f;
  int m_iOverloaded = 0;
  CtovraSampleClockClient* m_pClient = nullptr;
  int m_iEmulated = 0;
  uint32_t m_dwOpenOutChannels = 0;
  uint32_t m_dwOpenInChannels = 0;
  uint32_t m_adwReserved[2] = {};
};

// Adds the real-time DSP thread. The hardware's I/O side takes each finished frame and wakes the
// thread, which then computes the next one while the hardware plays the current one.
class CtovraAudioDeviceThreaded : public CtovraAudioDevice {
 public:
  explicit CtovraAudioDeviceThreaded(CtovraErrorHandler* handler) : CtovraAudioDevice(handler) {}
  ~CtovraAudioDeviceThreaded() override;

  using CtovraAudioDevice::Start;
  int Start(uint32_t frames, uint32_t rate, CtovraSampleClockClient* client) override;
  int Stop() override;

  static void DSPProc(void* self);

 protected:
  // I/O side of the hand-over. A frame is taken only when FrameReady() answered 1; after copying it
  // the I/O side calls FrameTaken(), then WakeDsp() on every hardware period.
  int FrameReady() const { return m_dwReady.load(std::memory_order_acquire); }
  void FrameTaken() { m_dwReady.store(0, std::memory_order_release); }
  void WakeDsp() {
    if (m_bWakeable.load(std::memory_order_acquire)) m_thread.Signal();
  }

 private:
  CtovraThread m_thread;
  std::atomic<uint32_t> m_dwReady{0};
  std::atomic<bool> m_bWakeable{false};
};

}  // namespace OrvaneSDK
