#pragma once
// Access to the TCU, a USB HID controller: find and open it, hand its input reports to a callback on
// the main thread, send output reports, and tell a command target when a matching device arrives or
// the opened one goes away. The report contents belong to the TCU driver.

#include <cstdint>

#include "tovrapalette/base/command_target.h"

namespace OrvaneSDK {

// Posted (p1 0, p2 0) to the target given to RegisterUsbNotification.
enum : uint32_t {
  CTLCMD_USBARRIVED = 29000,
  CTLCMD_USBREMOVED = 29001,
};

// Called on the main thread with the 25-byte input report, its length and the user pointer.
using UsbDataCallback = void (*)(const uint8_t* report, int32_t length, void* user);

class CtovraUsb;

// Where devices come from: the platform's HID layer by default, or a stand-in such as the TCU model.
class ItovraUsbBackend {
 public:
  virtual ~ItovraUsbBackend() = default;
  virtual CtovraUsb* Connect(UsbDataCallback callback, void* user, uint16_t vendorId, uint16_t productId) = 0;
  virtual void RegisterUsbNotification(ItovraCommandTarget* target, uint16_t vendorId, uint16_t productId) = 0;
  virtual void UnregisterUsbNotification() = 0;
};

class CtovraUsb {
 public:
  static constexpr int32_t kInputReportSize = 25;
  static constexpr int32_t kOutputReportSize = 65;

  // Closes the device and deletes the object; the pointer is gone afterwards.
  virtual void Disconnect() = 0;
  // Sends one output report (byte 0 is not part of the report); 1 when the device took it.
  virtual int SendCmd(const uint8_t* bytes, int32_t length) = 0;
  virtual int IsConnected() = 0;
  virtual const char* Manufacurer() = 0;
  virtual const char* Get255IdxStr() = 0;
  virtual const char* Product() = 0;
  virtual const char* SerialNumber() = 0;
  virtual int DeviceIndex() = 0;

  // The first device with the usage page 0xFFA0, usage 1 and the given ids, opened, or null. The
  // flag is not used.
  static CtovraUsb* Connect(UsbDataCallback callback, void* user, uint16_t vendorId, uint16_t productId, int flag);
  // Arrivals of matching devices after this call, and the removal of an opened device, are posted to
  // target on the main thread.
  static void RegisterUsbNotification(ItovraCommandTarget* target, uint16_t vendorId, uint16_t productId);
  static void UnregisterUsbNotification();

  // The one switch between the platform's devices (null) and a stand-in; returns the previous one.
  // Set it before registering and connecting.
  static ItovraUsbBackend* SetBackend(ItovraUsbBackend* backend);
  // The platform's own backend.
  static ItovraUsbBackend* PlatformBackend();

 protected:
  CtovraUsb() = default;
  virtual ~CtovraUsb() = default;
  CtovraUsb(const CtovraUsb&) = delete;
  CtovraUsb& operator=(const CtovraUsb&) = delete;
};

}  // namespace OrvaneSDK
