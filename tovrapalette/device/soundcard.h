#pragma once
// The one object through which the engine uses an output device: lists the devices under
// identifier texts "[dev]:<type>;[id]:<unique id>;", creates the right device from such a text,
// registers it with the engine's clock multiplexer and forwards every device operation.

#include <cstddef>
#include <cstdint>

#include "tovrapalette/device/audio_device.h"
#include "tovrapalette/device/audio_device_null.h"
#include "tovrapalette/device/sample_clock.h"

namespace OrvaneSDK {

// Where an output goes: a device of the engine's list, a 1-based first channel and a channel count.
struct CtovraSoundcardConnection {
  int16_t device = -1;  // -1: not connected
  uint8_t first = 1;
  uint8_t count = 2;

  CtovraSoundcardConnection() = default;
  CtovraSoundcardConnection(int16_t d, uint8_t f, uint8_t c) : device(d), first(f), count(c) {}
  // The preference value: the record's four bytes read big-endian.
  explicit CtovraSoundcardConnection(int32_t packed)
      : device(static_cast<int16_t>(static_cast<uint32_t>(packed) >> 16)),
        first(static_cast<uint8_t>(static_cast<uint32_t>(packed) >> 8)),
        count(static_cast<uint8_t>(packed)) {}
  int32_t Packed() const {
    return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(device)) << 16) |
                                (uint32_t(first) << 8) | count);
  }
  bool ConflictsWith(const CtovraSoundcardConnection& other) const;
};

class CtovraSoundcard {
 public:
  enum Type : uint32_t { TYPE_NULL = 0, TYPE_ALSA = 64 };
  // Identifier texts are at most this long.
  static constexpr size_t kIdLength = 143;

  CtovraSoundcard(CtovraSampleClockMux* mux, CtovraErrorHandler* handler) : m_pMux(mux), m_pErrorHandler(handler) {}
  virtual ~CtovraSoundcard();
  CtovraSoundcard(const CtovraSoundcard&) = delete;
  CtovraSoundcard& operator=(const CtovraSoundcard&) = delete;

  // fn gets (name, identifier text); the silent device always comes first.
  static int Enumerate(CtovraEnumDevicesFn fn, void* ctx, uint32_t types);
  static int GetTypeFromId(const char* text);
  static char* GetDriverIdFromId(const char* text, char* out, size_t length);

  int Initialize(const char* deviceId, void* context);
  void Uninitialize();
  int Start(uint32_t frames, uint32_t rate);
  int Start(uint32_t frames, uint32_t rate, CtovraSampleClockClient* client);
  int Stop();
  int OpenOutput(unsigned short first, unsigned short count, ItovraPCMStream* stream);
  void CloseOutput(unsigned short first);
  ItovraPCMStream* OpenInput(unsigned short first, unsigned short count);
  void CloseInput(unsigned short first);
  int EnumerateOutputs(CtovraEnumChannelsFn fn, void* ctx);
  int EnumerateInputs(CtovraEnumChannelsFn fn, void* ctx);
  uint32_t FrameSize();
  uint32_t SampleRate();
  float FrameWriteTime();
  float FrameDspTime();
  float FrameUtilization();
  int Overloaded();
  void ClearOverloaded();
  int OpenControlPanel();
  int SampleRateSupported(uint32_t rate);
  int FrameSizeRange(uint32_t& min, uint32_t& max, uint32_t& def, uint32_t& step);

  CtovraAudioDevice* Device() const { return m_pDevice; }

 private:
  bool Check() {
    if (m_pDevice) return true;
    Report(ERR_NOTINITIALIZED);
    return false;
  }
  void Report(unsigned long code) {
    if (m_pErrorHandler) m_pErrorHandler->Error(code);
  }

  CtovraAudioDevice* m_pDevice = nullptr;
  CtovraSampleClockMux* m_pMux;
  CtovraErrorHandler* m_pErrorHandler;
};

}  // namespace OrvaneSDK
