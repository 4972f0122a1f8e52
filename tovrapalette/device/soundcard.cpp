/*
 * Implements the sound card. Enumeration wraps each backend's device callback so that it emits
 * identifier texts, and two parsers take those texts apart again. Initialize picks the silent or
 * ALSA device from the text's type and registers it with the multiplexer. Every other operation
 * goes through Check, which reports ERR_NOTINITIALIZED and returns zero or null while no device is
 * held. Teardown runs in a fixed order: stop, remove from the multiplexer, delete.
 */
#include "tovrapalette/device/soundcard.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tovrapalette/platform/linux/audio_device_linux.h"

namespace OrvaneSDK {

// Two connections clash only on the same device. They clash when the first channels match, or when
// a two-channel one's second channel is the other's first: {0,1,2} against {0,2,1} gives 1 + 1 ==
// 2, a clash, while {0,1,2} against {0,3,2} does not clash.
bool CtovraSoundcardConnection::ConflictsWith(const CtovraSoundcardConnection& other) const {
  if (device != other.device) return false;
  if (first == other.first) return true;
  if (count == 2 && first + 1 == other.first) return true;
  if (other.count == 2 && other.first + 1 == first) return true;
  return false;
}

namespace {

// Carries the caller's callback, its context and the backend type through the backends' single
// void* argument.
struct EnumContext {
  CtovraEnumDevicesFn fn;
  void* ctx;
  int type;
};

int EnumDevicesProc(const char* name, const char* uniqueId, void* p) {
  auto* e = static_cast<EnumContext*>(p);
  // A unique id with ';' could not be taken apart again, and one too long for an identifier would
  // come back cut: such a device cannot be opened from its text, so it is not offered.
  if (std::strchr(uniqueId, ';')) return 1;
  // The buffer holds kIdLength characters plus the terminator, so an n of 144 or more means the
  // text would come back cut. Returning 1 skips the device, just as a callback asking to go on
  // would.
  char text[CtovraSoundcard::kIdLength + 1];
  int n = snprintf(text, sizeof text, "[dev]:%d;[id]:%s;", e->type, uniqueId);
  if (n < 0 || size_t(n) >= sizeof text) return 1;
  return e->fn(name, text, e->ctx);
}

}  // namespace

int CtovraSoundcard::Enumerate(CtovraEnumDevicesFn fn, void* ctx, uint32_t types) {
  // The silent device is listed first whatever the types mask says; if its listing returns zero,
  // the hardware is never asked.
  EnumContext nul{fn, ctx, TYPE_NULL};
  if (!CtovraAudioDeviceNull::Enumerate(&EnumDevicesProc, &nul)) return 1;
  // A types value of 0 asks for every backend; any other mask without the TYPE_ALSA bit stops
  // after the silent device.
  if (types != 0 && !(types & TYPE_ALSA)) return 1;
  EnumContext alsa{fn, ctx, TYPE_ALSA};
  return CtovraAudioDeviceLinux::Enumerate(&EnumDevicesProc, &alsa);
}

// Reads the digits after "[dev]:" wherever the marker appears, e.g. 64 from "[dev]:64;[id]:…". A
// missing marker or a null text gives 0, which is TYPE_NULL.
int CtovraSoundcard::GetTypeFromId(const char* text) {
  if (!text) return 0;
  const char* p = std::strstr(text, "[dev]:");
  if (!p) return 0;
  return std::atoi(p + 6);
}

// The output is cleared before any check, so every failure after the buffer test leaves an empty
// string. The id runs from after "[id]:" to the next ';' or to the end of the text.
char* CtovraSoundcard::GetDriverIdFromId(const char* text, char* out, size_t length) {
  if (!out || length == 0) return nullptr;
  std::memset(out, 0, length);
  if (!text) return nullptr;
  const char* p = std::strstr(text, "[id]:");
  if (!p) return nullptr;
  p += 5;
  size_t n = std::strcspn(p, ";");
  // Always terminated: an id as long as the buffer is cut rather than left open.
  if (n > length - 1) n = length - 1;
  std::memcpy(out, p, n);
  return out;
}

// The device leaves the multiplexer before it is deleted, so no slot is left pointing at a freed
// device.
CtovraSoundcard::~CtovraSoundcard() {
  if (m_pDevice) {
    // A device still running would tick on with its threads into freed memory.
    if (m_pDevice->IsRunning()) m_pDevice->Stop();
    if (m_pMux) m_pMux->RemoveClient(m_pDevice);
  }
  m_pMux = nullptr;
  delete m_pDevice;
  m_pDevice = nullptr;
}

int CtovraSoundcard::Initialize(const char* deviceId, void* context) {
  // A second initialisation replaces the device instead of leaking it, still registered and ticked.
  if (m_pDevice) Uninitialize();
  int type = GetTypeFromId(deviceId);
  // The driver id is cut and terminated at 127 characters by GetDriverIdFromId.
  char id[128];
  GetDriverIdFromId(deviceId, id, sizeof id);
  CtovraAudioDevice* device = nullptr;
  if (type == TYPE_ALSA) {
    device = new (std::nothrow) CtovraAudioDeviceLinux(m_pErrorHandler);
  } else if (type == TYPE_NULL) {
    device = new (std::nothrow) CtovraAudioDeviceNull(m_pErrorHandler);
  } else {
    // An unknown type such as 7 creates nothing and leaves m_pDevice null.
    Report(ERR_NODEVICE);
    return 0;
  }
  if (!device) {
    Report(ERR_NOMEMORY);
    return 0;
  }
  // The device is held and registered before its own Initialize runs; the card returns whatever
  // that call returns.
  m_pDevice = device;
  if (m_pMux) m_pMux->AddClient(device);
  return device->Initialize(id, context);
}

// Order matters: stop, let the device release itself, take it out of the multiplexer, then delete
// it.
void CtovraSoundcard::Uninitialize() {
  if (!Check()) return;
  if (m_pDevice->IsRunning()) m_pDevice->Stop();
  m_pDevice->Uninitialize();
  if (m_pMux) m_pMux->RemoveClient(m_pDevice);
  delete m_pDevice;
  m_pDevice = nullptr;
}

int CtovraSoundcard::Start(uint32_t frames, uint32_t rate) {
  if (!Check()) return 0;
  // With no client given, the device clocks itself. The next overload lets the caller pass the
  // multiplexer, so one device's thread ticks every registered device.
  return m_pDevice->Start(frames, rate, m_pDevice);
}

int CtovraSoundcard::Start(uint32_t frames, uint32_t rate, CtovraSampleClockClient* client) {
  if (!Check()) return 0;
  return m_pDevice->Start(frames, rate, client);
}

int CtovraSoundcard::Stop() { return Check() ? m_pDevice->Stop() : 0; }

int CtovraSoundcard::OpenOutput(unsigned short first, unsigned short count, ItovraPCMStream* stream) {
  return Check() ? m_pDevice->OpenOutput(first, count, stream) : 0;
}

void CtovraSoundcard::CloseOutput(unsigned short first) {
  if (Check()) m_pDevice->CloseOutput(first);
}

ItovraPCMStream* CtovraSoundcard::OpenInput(unsigned short first, unsigned short count) {
  return Check() ? m_pDevice->OpenInput(first, count) : nullptr;
}

void CtovraSoundcard::CloseInput(unsigned short first) {
  if (Check()) m_pDevice->CloseInput(first);
}

int CtovraSoundcard::EnumerateOutputs(CtovraEnumChannelsFn fn, void* ctx) {
  return Check() ? m_pDevice->EnumerateOutputs(fn, ctx) : 0;
}

int CtovraSoundcard::EnumerateInputs(CtovraEnumChannelsFn fn, void* ctx) {
  return Check() ? m_pDevice->EnumerateInputs(fn, ctx) : 0;
}

uint32_t CtovraSoundcard::FrameSize() { return Check() ? m_pDevice->FrameSize() : 0; }
uint32_t CtovraSoundcard::SampleRate() { return Check() ? m_pDevice->SampleRate() : 0; }
float CtovraSoundcard::FrameWriteTime() { return Check() ? m_pDevice->FrameWriteTime() : 0.0f; }
float CtovraSoundcard::FrameDspTime() { return Check() ? m_pDevice->FrameDspTime() : 0.0f; }
float CtovraSoundcard::FrameUtilization() { return Check() ? m_pDevice->FrameUtilization() : 0.0f; }
int CtovraSoundcard::Overloaded() { return Check() ? m_pDevice->Overloaded() : 0; }

void CtovraSoundcard::ClearOverloaded() {
  if (Check()) m_pDevice->ClearOverloaded();
}

int CtovraSoundcard::OpenControlPanel() { return Check() ? m_pDevice->OpenControlPanel() : 0; }
int CtovraSoundcard::SampleRateSupported(uint32_t rate) { return Check() ? m_pDevice->SampleRateSupported(rate) : 0; }

int CtovraSoundcard::FrameSizeRange(uint32_t& min, uint32_t& max, uint32_t& def, uint32_t& step) {
  // The outputs are zeroed first, so callers read zeros when no device is held.
  min = max = def = step = 0;
  return Check() ? m_pDevice->FrameSizeRange(min, max, def, step) : 0;
}

}  // namespace OrvaneSDK
