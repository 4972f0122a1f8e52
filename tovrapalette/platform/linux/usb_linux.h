#pragma once
// The TCU over Linux hidraw (hidapi) with a udev monitor for plug and unplug. A reader thread takes
// the input reports and hands copies to the main thread through the main-thread dispatcher; output
// reports are written from the main thread. hidapi serialises nothing on a device (each call frees
// and replaces the device's last-error text), so the two threads take turns on it.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tovrapalette/usb/usb.h"

struct hid_device_;

namespace OrvaneSDK {

class CtovraUsbLinux final : public CtovraUsb {
 public:
  static constexpr uint16_t kUsagePage = 0xFFA0;
  static constexpr uint16_t kUsage = 1;
  // How long one read holds the device: the longest a write waits for it, and the longest the
  // reader is kept from the device by a run of writes.
  static constexpr int kReadTimeoutMs = 5;

  // The one place that knows how the driver's buffers lie in hidraw reports. The device has no report
  // ids, so an output report is written as the driver's 65 bytes with byte 0 = 0 (the "no report id"
  // byte), which puts the command in the first report byte and the rest after it. An input report r
  // becomes the driver's {0, r[0], r[1..23]}: r[0] is the report's first field, r[1..] its data.
  // Returns the bytes written to out, or 0 when the buffer is not a report: an output of fewer than
  // 2 bytes, an input without data (those would repeat stale bytes as a new report).
  enum class Direction { kOutput, kInput };
  static int32_t MapReport(Direction direction, const uint8_t* in, int32_t inLength, uint8_t* out, int32_t outCapacity);

  static CtovraUsbLinux* Open(UsbDataCallback callback, void* user, uint16_t vendorId, uint16_t productId);

  void Disconnect() override;
  int SendCmd(const uint8_t* bytes, int32_t length) override;
  int IsConnected() override;
  const char* Manufacurer() override { return m_manufacturer.c_str(); }
  const char* Get255IdxStr() override { return m_indexed255.c_str(); }
  const char* Product() override { return m_product.c_str(); }
  const char* SerialNumber() override { return m_serial.c_str(); }
  int DeviceIndex() override { return 0; }

  // What main-thread work needs from a connection; outlives the object while work is queued.
  struct Shared;

 private:
  CtovraUsbLinux() = default;
  ~CtovraUsbLinux() override;
  void ReaderLoop();

  hid_device_* m_pDevice = nullptr;
  std::shared_ptr<Shared> m_pShared;
  std::atomic<bool> m_stop{false};
  // Held for every hidapi call on the device. A write announces itself in m_writers before it
  // waits, and the reader lets it go first.
  std::mutex m_deviceMutex;
  std::condition_variable m_deviceFree;
  std::atomic<int> m_writers{0};
  std::thread m_reader;
  std::string m_manufacturer, m_indexed255, m_product, m_serial;
};

}  // namespace OrvaneSDK
