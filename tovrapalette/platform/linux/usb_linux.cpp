// hidapi (hidraw) for the device, libudev for plug notifications.

#include "tovrapalette/platform/linux/usb_linux.h"

#include <hidapi/hidapi.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "tovrapalette/base/main_thread_dispatcher.h"

namespace OrvaneSDK {

// Held through shared_ptr by the connection, by the backend's open list and by every task posted
// to the main thread, so a queued report or removal still finds valid state after the connection
// has been deleted and checks alive before acting.
struct CtovraUsbLinux::Shared {
  UsbDataCallback callback = nullptr;
  void* user = nullptr;
  std::string devnode;                 // the opened hidraw node, to recognise its removal
  bool alive = true;                   // main thread only: false once Disconnect ran
  std::atomic<bool> removed{false};    // the device went away (reported once)
};

namespace {

// Encodes each wchar_t as one code point in UTF-8, with values above U+10FFFF and surrogates
// replaced by U+FFFD; for example 0xE9 becomes 0xC3 0xA9, and a null pointer gives an empty
// string.
std::string Utf8(const wchar_t* w) {
  std::string s;
  if (!w) return s;
  for (; *w; ++w) {
    uint32_t c = static_cast<uint32_t>(*w);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      s += char(c);
    } else if (c < 0x800) {
      s += char(0xC0 | (c >> 6));
      s += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += char(0xE0 | (c >> 12));
      s += char(0x80 | ((c >> 6) & 0x3F));
      s += char(0x80 | (c & 0x3F));
    } else {
      s += char(0xF0 | (c >> 18));
      s += char(0x80 | ((c >> 12) & 0x3F));
      s += char(0x80 | ((c >> 6) & 0x3F));
      s += char(0x80 | (c & 0x3F));
    }
  }
  return s;
}

// "PRODUCT" of a USB device is "vendor/product/release" in hexadecimal without leading zeros.
bool ProductMatches(const char* product, uint16_t vendorId, uint16_t productId) {
  if (!product) return false;
  unsigned v = 0, p = 0;
  // Only the first two fields are read and the release is ignored: "1a2b/3c/100" gives v 0x1a2b
  // and p 0x3c.
  if (std::sscanf(product, "%x/%x", &v, &p) != 2) return false;
  return v == vendorId && p == productId;
}

// Process-wide plug notifications and the list of open connections (for their removal).
class CtovraUsbLinuxBackend final : public ItovraUsbBackend {
 public:
  // Each connection opens its own device; the backend only tracks it for removal reports.
  CtovraUsb* Connect(UsbDataCallback callback, void* user, uint16_t vendorId, uint16_t productId) override {
    return CtovraUsbLinux::Open(callback, user, vendorId, productId);
  }

  void RegisterUsbNotification(ItovraCommandTarget* target, uint16_t vendorId, uint16_t productId) override {
    // Stopping any earlier registration first joins its thread and releases its monitor before
    // they are replaced.
    UnregisterUsbNotification();
    // Arrivals are delivered through the main thread dispatcher, so without one nothing is
    // monitored.
    if (!target || !GetMainThreadDispatcher()) return;
    m_target.store(target, std::memory_order_release);
    m_vendorId = vendorId;
    m_productId = productId;

    m_udev = udev_new();
    if (!m_udev) return;
    m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    m_stopFd = eventfd(0, EFD_CLOEXEC);
    // Any failed step releases what was created, and no monitor thread is started.
    if (!m_monitor || m_stopFd < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "hidraw", nullptr) < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(m_monitor) < 0) {
      ReleaseMonitor();
      return;
    }
    // The monitor sees only what happens from now on, so devices already present are not reported.
    m_thread = std::thread([this] { MonitorLoop(); });
  }

  void UnregisterUsbNotification() override {
    // Cleared before the join so that arrival tasks already queued find no target and post
    // nothing.
    m_target.store(nullptr, std::memory_order_release);
    if (m_thread.joinable()) {
      uint64_t one = 1;
      // The eventfd write wakes the monitor thread's poll, and it returns on seeing the stop
      // descriptor ready.
      ssize_t n = write(m_stopFd, &one, sizeof one);
      (void)n;
      m_thread.join();
    }
    ReleaseMonitor();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_announced.clear();
  }

  // Main thread: tells the target once that an opened device went away.
  void ReportRemoval(const std::shared_ptr<CtovraUsbLinux::Shared>& shared) {
    // The exchange makes the report happen once, even if both a read failure and a udev removal
    // queue one for the same connection; after Disconnect it reports nothing.
    if (!shared->alive || shared->removed.exchange(true)) return;
    if (ItovraCommandTarget* t = m_target.load(std::memory_order_acquire)) t->PostCommand(CTLCMD_USBREMOVED, 0, 0);
  }

  void AddOpen(const std::shared_ptr<CtovraUsbLinux::Shared>& shared) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open.push_back(shared);
  }
  // Matched by raw pointer, since the destructor passes m_pShared.get().
  void RemoveOpen(const CtovraUsbLinux::Shared* shared) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open.erase(std::remove_if(m_open.begin(), m_open.end(), [&](const auto& s) { return s.get() == shared; }),
                 m_open.end());
  }

 private:
  void ReleaseMonitor() {
    if (m_monitor) udev_monitor_unref(m_monitor);
    if (m_udev) udev_unref(m_udev);
    if (m_stopFd >= 0) close(m_stopFd);
    m_monitor = nullptr;
    m_udev = nullptr;
    m_stopFd = -1;
  }

  void MonitorLoop() {
    // The descriptors are fixed for the thread's life; only revents is reset on each pass.
    pollfd fds[2] = {{udev_monitor_get_fd(m_monitor), POLLIN, 0}, {m_stopFd, POLLIN, 0}};
    for (;;) {
      fds[0].revents = fds[1].revents = 0;
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      // An error or hangup on the udev socket ends the thread, and later plugs go unreported.
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      udev_device* dev = udev_monitor_receive_device(m_monitor);
      if (!dev) continue;
      OnDevice(dev);
      udev_device_unref(dev);
    }
  }

  // Monitor thread. A plug is announced when its hidraw node appears (so that it can be opened at
  // once), and once per USB device even when the device has several HID interfaces.
  void OnDevice(udev_device* dev) {
    const char* action = udev_device_get_action(dev);
    const char* subsystem = udev_device_get_subsystem(dev);
    if (!action || !subsystem) return;
    const std::string act = action;
    ItovraMainThreadDispatcher* dispatcher = GetMainThreadDispatcher();
    if (!dispatcher) return;

    if (std::strcmp(subsystem, "usb") == 0) {
      // Forgetting the USB device on its removal lets the next plug of the same port be announced
      // again.
      if (act == "remove" && udev_device_get_syspath(dev)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_announced.erase(udev_device_get_syspath(dev));
      }
      return;
    }
    if (std::strcmp(subsystem, "hidraw") != 0) return;

    if (act == "add") {
      // The parent usb_device's syspath is the key that makes several HID interfaces of one device
      // give a single arrival.
      udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
      if (!usb || !udev_device_get_syspath(usb)) return;
      if (!ProductMatches(udev_device_get_property_value(usb, "PRODUCT"), m_vendorId, m_productId)) return;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A second hidraw node of an already announced device fails the insert and posts nothing.
        if (!m_announced.insert(udev_device_get_syspath(usb)).second) return;
      }
      // The task captures this; the backend is a function static, so it outlives queued tasks.
      dispatcher->Post([this] {
        if (ItovraCommandTarget* t = m_target.load(std::memory_order_acquire)) t->PostCommand(CTLCMD_USBARRIVED, 0, 0);
      });
    } else if (act == "remove") {
      const char* node = udev_device_get_devnode(dev);
      if (!node) return;
      std::vector<std::shared_ptr<CtovraUsbLinux::Shared>> gone;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Matches are copied under the lock and posted outside it.
        for (const auto& s : m_open)
          if (s->devnode == node) gone.push_back(s);
      }
      for (auto& s : gone) dispatcher->Post([this, s] { ReportRemoval(s); });
    }
  }

  std::atomic<ItovraCommandTarget*> m_target{nullptr};
  uint16_t m_vendorId = 0, m_productId = 0;
  udev* m_udev = nullptr;
  udev_monitor* m_monitor = nullptr;
  int m_stopFd = -1;
  std::thread m_thread;
  std::mutex m_mutex;
  std::set<std::string> m_announced;  // USB devices whose arrival was posted
  std::vector<std::shared_ptr<CtovraUsbLinux::Shared>> m_open;
};

CtovraUsbLinuxBackend& TheBackend() {
  static CtovraUsbLinuxBackend backend;
  return backend;
}

}  // namespace

ItovraUsbBackend* CtovraUsb::PlatformBackend() { return &TheBackend(); }

// Output drops the caller's first byte, writes 0 there and zero-fills the rest: in {x,a,b} gives
// {0,a,b,0,...}. Input shifts the read right by one byte: raw {a,b} gives {0,a,b,0,...}. Inputs
// shorter than two bytes or too small an out buffer return 0.
int32_t CtovraUsbLinux::MapReport(Direction direction, const uint8_t* in, int32_t inLength, uint8_t* out,
                                  int32_t outCapacity) {
  if (!in || !out) return 0;
  if (direction == Direction::kOutput) {
    if (inLength < 2 || outCapacity < kOutputReportSize) return 0;
    const int32_t n = std::min(inLength, kOutputReportSize);
    std::memset(out, 0, kOutputReportSize);
    std::memcpy(out + 1, in + 1, size_t(n - 1));
    return kOutputReportSize;
  }
  if (inLength < 2 || outCapacity < kInputReportSize) return 0;
  const int32_t n = std::min(inLength, kInputReportSize - 1);
  std::memset(out, 0, kInputReportSize);
  std::memcpy(out + 1, in, size_t(n));
  return kInputReportSize;
}

CtovraUsbLinux* CtovraUsbLinux::Open(UsbDataCallback callback, void* user, uint16_t vendorId, uint16_t productId) {
  // Without a main thread to deliver to, input could only arrive on the reader thread.
  if (!callback || !GetMainThreadDispatcher()) return nullptr;
  // The device may expose several HID interfaces; the first entry with the expected usage page and
  // usage is opened.
  hid_device_info* list = hid_enumerate(vendorId, productId);
  hid_device_info* match = nullptr;
  for (hid_device_info* d = list; d; d = d->next) {
    if (d->vendor_id == vendorId && d->product_id == productId && d->usage_page == kUsagePage && d->usage == kUsage &&
        d->path) {
      match = d;
      break;
    }
  }
  hid_device* dev = match ? hid_open_path(match->path) : nullptr;
  if (!dev) {
    hid_free_enumeration(list);
    return nullptr;
  }
  CtovraUsbLinux* self = new CtovraUsbLinux();
  self->m_pDevice = dev;
  // The strings and the path are copied out before the enumeration list they point into is freed.
  self->m_manufacturer = Utf8(match->manufacturer_string);
  self->m_product = Utf8(match->product_string);
  self->m_serial = Utf8(match->serial_number);
  self->m_pShared = std::make_shared<Shared>();
  self->m_pShared->callback = callback;
  self->m_pShared->user = user;
  // The hidapi path is kept to compare with the devnode udev reports when a hidraw node is
  // removed.
  self->m_pShared->devnode = match->path;
  hid_free_enumeration(list);
  // Registered before the reader starts, so a removal seen from the first read on reaches this
  // connection.
  TheBackend().AddOpen(self->m_pShared);
  // The thread captures the raw pointer; the destructor joins it before the object goes away.
  self->m_reader = std::thread([self] { self->ReaderLoop(); });
  return self;
}

void CtovraUsbLinux::ReaderLoop() {
  uint8_t raw[kOutputReportSize];
  for (;;) {
    int n;
    {
      std::unique_lock<std::mutex> lock(m_deviceMutex);
      // A waiting write goes first, but a run of writes keeps the reader out no longer than one
      // read would keep a write.
      m_deviceFree.wait_for(lock, std::chrono::milliseconds(kReadTimeoutMs), [this] {
        // On a timeout the wait gives up and reads anyway, so a steady run of writes delays a read
        // by at most kReadTimeoutMs.
        return m_writers.load(std::memory_order_relaxed) == 0 || m_stop.load(std::memory_order_relaxed);
      });
      if (m_stop.load(std::memory_order_relaxed)) return;
      // The read holds the device mutex, so a write waits at most one read timeout.
      n = hid_read_timeout(m_pDevice, raw, sizeof raw, kReadTimeoutMs);
    }
    ItovraMainThreadDispatcher* dispatcher = GetMainThreadDispatcher();
    // After a failed read the thread ends, but the connection stays until Disconnect, which still
    // joins it.
    if (n < 0) {
      // The device is gone (or broken): the driver learns of it as of an unplug.
      if (dispatcher)
        dispatcher->Post([shared = m_pShared] { TheBackend().ReportRemoval(shared); });
      return;
    }
    std::array<uint8_t, kInputReportSize> report;
    // Zero bytes is a timeout; reports are dropped when there is no dispatcher or when MapReport
    // rejects them.
    if (n == 0 || !dispatcher || MapReport(Direction::kInput, raw, n, report.data(), kInputReportSize) == 0) continue;
    // The report is copied into the task, so the reader's buffer can be reused at once.
    dispatcher->Post([shared = m_pShared, report] {
      if (shared->alive) shared->callback(report.data(), kInputReportSize, shared->user);
    });
  }
}

int CtovraUsbLinux::SendCmd(const uint8_t* bytes, int32_t length) {
  uint8_t report[kOutputReportSize];
  if (!m_pDevice || m_pShared->removed.load() ||
      MapReport(Direction::kOutput, bytes, length, report, kOutputReportSize) == 0)
    return 0;
  int written;
  // Counted before taking the mutex, so a reader about to wait sees a pending write and lets it go
  // first.
  m_writers.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    written = hid_write(m_pDevice, report, kOutputReportSize);
    // Under the lock, so that the reader cannot miss it between its look and its wait.
    m_writers.fetch_sub(1, std::memory_order_relaxed);
  }
  m_deviceFree.notify_one();
  // A short write counts as failure.
  return written == kOutputReportSize ? 1 : 0;
}

int CtovraUsbLinux::IsConnected() { return m_pDevice && !m_pShared->removed.load() ? 1 : 0; }

// The caller's pointer is invalid once this returns.
void CtovraUsbLinux::Disconnect() { delete this; }

CtovraUsbLinux::~CtovraUsbLinux() {
  {
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    // Set under the mutex so that the reader cannot test its predicate and then miss the notify.
    m_stop.store(true, std::memory_order_relaxed);
  }
  m_deviceFree.notify_all();
  // Joined before hid_close so that no read is running on a closed device.
  if (m_reader.joinable()) m_reader.join();
  if (m_pDevice) hid_close(m_pDevice);
  if (m_pShared) {
    // Reports and removals still queued for the main thread find the connection closed.
    m_pShared->alive = false;
    // Removed from the backend's list after closing, so a later udev removal no longer finds this
    // connection.
    TheBackend().RemoveOpen(m_pShared.get());
  }
}

}  // namespace OrvaneSDK
