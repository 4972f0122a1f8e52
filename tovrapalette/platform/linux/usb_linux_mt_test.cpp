// CtovraUsbLinux against link-time fakes of the hidapi and libudev calls it makes: the definitions
// below take the place of the real libraries in this program, so that the tests can plug, unplug,
// feed input reports and read back what was written, with the real reader and monitor threads.
// Like hidapi, the fake keeps one last-error text per device that every call frees and replaces
// without a lock of its own, and it counts calls on one device that overlap.

#include "tovrapalette/platform/linux/usb_linux.h"

#include <gtest/gtest.h>
#include <hidapi/hidapi.h>
#include <libudev.h>
#include <string.h>
#include <unistd.h>
#include <wchar.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tovrapalette/base/main_thread_dispatcher.h"

// ---- the fake hidapi ---------------------------------------------------------------------------

struct hid_device_ {
  std::string path;
  wchar_t* lastError = nullptr;  // as hidapi's: freed and replaced by every call, unguarded
  std::atomic<int> calls{0};     // calls on this device in progress
};

namespace fakehid {

// One interface that hid_enumerate lists; usagePage and usage let a test list a non-vendor
// interface of the same device, which Connect is expected to skip.
struct Interface {
  std::string path;
  uint16_t vendor, product, usagePage, usage;
};

// Guards every fakehid value below except overlaps, which is atomic; cv wakes a read waiting in
// hid_read_timeout when Feed, Fail or Unplug changes what it would return.
std::mutex mu;
std::condition_variable cv;
std::vector<Interface> present;
// The one handle hid_open_path has handed out; while it is set a second open fails, and reads and
// writes compare against it to tell a closed handle.
hid_device_* opened = nullptr;
std::string openedPath;
int opens = 0, closes = 0;
std::deque<std::vector<uint8_t>> inputs;  // what the next reads return
bool readFails = false;                   // the next read reports the device gone
int readsWhileClosed = 0;                 // reads on a closed handle: must stay 0
std::vector<std::vector<uint8_t>> writes;
// Any value other than -2 is returned as the write's result, while the bytes are still recorded in
// writes, so -1 shows whether SendCmd reports a failed write as unsent.
int writeResult = -2;                     // -2: the length written
bool gone = false;                        // unplugged: every read and write on the handle fails
std::atomic<int> overlaps{0};             // calls that began while another call on the device ran

// Returns the fake to nothing plugged and nothing opened, with writes succeeding at full length;
// SetUp calls it, and so does each round of the unplug test.
void Reset() {
  std::lock_guard<std::mutex> lock(mu);
  present.clear();
  opened = nullptr;
  openedPath.clear();
  opens = closes = 0;
  inputs.clear();
  readFails = false;
  readsWhileClosed = 0;
  writes.clear();
  writeResult = -2;
  gone = false;
  overlaps = 0;
}

// hidapi's register_device_error: the old text is freed before the new one is stored.
void SetError(hid_device_* dev, const wchar_t* text) {
  // The free and the store are two unguarded steps, so two calls on one device in here at once
  // could free the same pointer twice.
  free(dev->lastError);
  // wcsdup gives each call its own copy; nullptr clears the text, as a successful read, write or
  // close does.
  dev->lastError = text ? wcsdup(text) : nullptr;
}

// One call on a device, for as long as it runs.
class Call {
 public:
  explicit Call(hid_device_* dev) : m_dev(dev) {
    // fetch_add returns the count before this call, so nonzero means another call on the same
    // device is still running, e.g. a write entering while the reader waits in hid_read_timeout;
    // TearDown requires overlaps to stay 0.
    if (m_dev->calls.fetch_add(1) != 0) overlaps.fetch_add(1);
  }
  // The count drops only at scope end, so it covers the whole call including its SetError.
  ~Call() { m_dev->calls.fetch_sub(1); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

 private:
  hid_device_* m_dev;
};

// Lets hid_write refuse a closed handle before it counts as a call or touches the device.
bool IsOpen(hid_device_* dev) {
  std::lock_guard<std::mutex> lock(mu);
  return dev == opened;
}

// Queues one raw hidraw report for a later read and wakes a read already waiting; tests call it
// from their own threads.
void Feed(std::vector<uint8_t> raw) {
  std::lock_guard<std::mutex> lock(mu);
  inputs.push_back(std::move(raw));
  cv.notify_all();
}

// readFails is cleared only by Reset, so every later read fails; writes are unaffected.
void Fail() {
  std::lock_guard<std::mutex> lock(mu);
  readFails = true;
  cv.notify_all();
}

// gone fails both reads and writes, as an unplugged device does.
void Unplug() {
  std::lock_guard<std::mutex> lock(mu);
  gone = true;
  cv.notify_all();
}

}  // namespace fakehid

extern "C" {

// Builds the list in the order of present through a pointer to the last next field; a zero vendor
// or product id matches any, as in hidapi.
hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
  std::lock_guard<std::mutex> lock(fakehid::mu);
  hid_device_info* head = nullptr;
  hid_device_info** tail = &head;
  for (const auto& i : fakehid::present) {
    if ((vendor_id && i.vendor != vendor_id) || (product_id && i.product != product_id)) continue;
    // calloc zeroes every field not set below, including next, which ends the list.
    auto* d = static_cast<hid_device_info*>(calloc(1, sizeof(hid_device_info)));
    d->path = strdup(i.path.c_str());
    d->vendor_id = i.vendor;
    d->product_id = i.product;
    d->usage_page = i.usagePage;
    d->usage = i.usage;
    // A non-ASCII manufacturer lets a test check the wide text is turned into UTF-8, here C3 A9
    // for the accented letter.
    d->manufacturer_string = wcsdup(L"Maker \u00e9");
    d->product_string = wcsdup(L"TCU");
    d->serial_number = wcsdup(L"0042");
    *tail = d;
    tail = &d->next;
  }
  return head;
}

void hid_free_enumeration(hid_device_info* devs) {
  while (devs) {
    hid_device_info* next = devs->next;
    free(devs->path);
    free(devs->manufacturer_string);
    free(devs->product_string);
    free(devs->serial_number);
    free(devs);
    devs = next;
  }
}

// opens counts successful opens, so a test can check that Connect opened nothing.
hid_device* hid_open_path(const char* path) {
  std::lock_guard<std::mutex> lock(fakehid::mu);
  if (fakehid::opened) return nullptr;
  fakehid::opened = new hid_device_{path};
  fakehid::openedPath = path;
  ++fakehid::opens;
  return fakehid::opened;
}

void hid_close(hid_device* dev) {
  {
    // The Call must end before delete below, since its destructor still touches dev->calls;
    // clearing the error inside it counts a close that overlaps a read.
    fakehid::Call call(dev);
    fakehid::SetError(dev, nullptr);
  }
  std::lock_guard<std::mutex> lock(fakehid::mu);
  if (dev == fakehid::opened) fakehid::opened = nullptr;
  ++fakehid::closes;
  delete dev;
  fakehid::cv.notify_all();
}

int hid_write(hid_device* dev, const unsigned char* data, size_t length) {
  // A write on a closed handle fails here without being recorded or counted.
  if (!fakehid::IsOpen(dev)) return -1;
  fakehid::Call call(dev);
  int result;
  {
    std::lock_guard<std::mutex> lock(fakehid::mu);
    if (fakehid::gone) {
      result = -1;
    } else {
      // Recorded even when writeResult makes the write fail, so writes holds every attempt that
      // reached an open handle.
      fakehid::writes.emplace_back(data, data + length);
      result = fakehid::writeResult == -2 ? int(length) : fakehid::writeResult;
    }
  }
  // Both outcomes free and replace the text, so every write on an open handle touches lastError.
  fakehid::SetError(dev, result < 0 ? L"No such device" : nullptr);
  return result;
}

int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
  {
    std::lock_guard<std::mutex> lock(fakehid::mu);
    if (dev != fakehid::opened) {
      // Counts reads on a handle already closed; the disconnect test needs the reader stopped
      // before hid_close, so this stays 0.
      ++fakehid::readsWhileClosed;
      return -1;
    }
  }
  fakehid::Call call(dev);
  // Every read, even one that times out empty, frees and replaces the text.
  fakehid::SetError(dev, nullptr);
  std::unique_lock<std::mutex> lock(fakehid::mu);
  // Returns at once if input is queued or the device failed, otherwise after at most the given
  // milliseconds.
  fakehid::cv.wait_for(lock, std::chrono::milliseconds(milliseconds),
                       [] { return !fakehid::inputs.empty() || fakehid::readFails || fakehid::gone; });
  // Failure is checked before inputs, so queued reports are no longer returned once Fail or Unplug
  // is set.
  if (fakehid::readFails || fakehid::gone) {
    // The error is stored outside mu, as the writes' is, so only the code's own turn-taking keeps
    // the two threads apart on it.
    lock.unlock();
    fakehid::SetError(dev, L"hid_read_timeout: unexpected poll error (device disconnected)");
    return -1;
  }
  // 0 means the wait timed out with nothing to read.
  if (fakehid::inputs.empty()) return 0;
  std::vector<uint8_t> r = std::move(fakehid::inputs.front());
  fakehid::inputs.pop_front();
  // A report longer than the buffer is cut to its length, and the bytes copied are returned.
  const size_t n = std::min(length, r.size());
  memcpy(data, r.data(), n);
  return int(n);
}

}  // extern "C"

// ---- the fake libudev --------------------------------------------------------------------------

struct udev {
  int unused;
};

// The parent is owned by the child, so the pointer udev_device_get_parent_with_subsystem_devtype
// returns is freed along with the child.
struct udev_device {
  std::string action, subsystem, syspath, devnode;
  std::map<std::string, std::string> properties;
  std::unique_ptr<udev_device> parent;
};

// Each event is queued with one byte written to the pipe; the read end is the monitor's fd. mu
// guards events between a test thread sending and the monitor thread receiving.
struct udev_monitor {
  int fds[2];
  std::mutex mu;
  std::deque<std::unique_ptr<udev_device>> events;
};

namespace fakeudev {
std::mutex mu;
udev_monitor* monitor = nullptr;
// Count live monitors and udev contexts, so a test can check that unregistering released both.
int monitors = 0, udevs = 0;

// A hidraw node appearing or going, below a USB device with the given PRODUCT text.
void Send(const std::string& action, const std::string& subsystem, const std::string& node, const std::string& usbPath,
          const std::string& product) {
  auto d = std::make_unique<udev_device>();
  d->action = action;
  d->subsystem = subsystem;
  if (subsystem == "hidraw") {
    d->devnode = node;
    // Only the node's last character is used, e.g. /dev/hidraw3 under /sys/bus/usb/1-1 gives
    // /sys/bus/usb/1-1/hid3.
    d->syspath = usbPath + "/hid" + node.substr(node.size() - 1);
    auto usb = std::make_unique<udev_device>();
    usb->subsystem = "usb";
    usb->syspath = usbPath;
    usb->properties["PRODUCT"] = product;
    // A remove event gets no parent, so a removal can only be matched by what the hidraw event
    // itself carries; the USB device built above is then freed unused.
    if (action != "remove") d->parent = std::move(usb);
  } else {
    // A usb-subsystem event has no node and carries PRODUCT itself.
    d->syspath = usbPath;
    d->properties["PRODUCT"] = product;
  }
  std::lock_guard<std::mutex> lock(mu);
  // A failed ASSERT returns from Send; events need a monitor, which exists only after
  // RegisterUsbNotification.
  ASSERT_NE(monitor, nullptr);
  {
    std::lock_guard<std::mutex> mlock(monitor->mu);
    monitor->events.push_back(std::move(d));
  }
  char c = 1;
  // The byte makes the fd readable for the monitor's wait; udev_monitor_receive_device takes one
  // byte per event, keeping bytes and events equal.
  ASSERT_EQ(write(monitor->fds[1], &c, 1), 1);
}
}  // namespace fakeudev

extern "C" {

struct udev* udev_new(void) {
  std::lock_guard<std::mutex> lock(fakeudev::mu);
  ++fakeudev::udevs;
  return new udev{0};
}
struct udev* udev_unref(struct udev* u) {
  std::lock_guard<std::mutex> lock(fakeudev::mu);
  --fakeudev::udevs;
  delete u;
  return nullptr;
}
// Only the udev source is accepted; the newest monitor becomes fakeudev::monitor, the one Send
// writes to.
struct udev_monitor* udev_monitor_new_from_netlink(struct udev*, const char* name) {
  if (strcmp(name, "udev") != 0) return nullptr;
  auto* m = new udev_monitor;
  if (pipe(m->fds) != 0) {
    delete m;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(fakeudev::mu);
  fakeudev::monitor = m;
  ++fakeudev::monitors;
  return m;
}
// Filters are accepted without effect, so every sent event, including other devices' and
// usb-subsystem ones, reaches the monitor code.
int udev_monitor_filter_add_match_subsystem_devtype(struct udev_monitor*, const char*, const char*) { return 0; }
int udev_monitor_enable_receiving(struct udev_monitor*) { return 0; }
int udev_monitor_get_fd(struct udev_monitor* m) { return m->fds[0]; }
struct udev_device* udev_monitor_receive_device(struct udev_monitor* m) {
  char c;
  if (read(m->fds[0], &c, 1) != 1) return nullptr;
  std::lock_guard<std::mutex> lock(m->mu);
  // A byte with no queued event gives nullptr rather than blocking.
  if (m->events.empty()) return nullptr;
  udev_device* d = m->events.front().release();
  m->events.pop_front();
  return d;
}
// Closes both pipe ends; until a new monitor exists Send fails its assertion.
struct udev_monitor* udev_monitor_unref(struct udev_monitor* m) {
  std::lock_guard<std::mutex> lock(fakeudev::mu);
  close(m->fds[0]);
  close(m->fds[1]);
  if (fakeudev::monitor == m) fakeudev::monitor = nullptr;
  --fakeudev::monitors;
  delete m;
  return nullptr;
}
// Empty action or node reads as nullptr, as libudev returns for an absent value.
const char* udev_device_get_action(struct udev_device* d) { return d->action.empty() ? nullptr : d->action.c_str(); }
const char* udev_device_get_subsystem(struct udev_device* d) { return d->subsystem.c_str(); }
const char* udev_device_get_syspath(struct udev_device* d) { return d->syspath.c_str(); }
const char* udev_device_get_devnode(struct udev_device* d) { return d->devnode.empty() ? nullptr : d->devnode.c_str(); }
const char* udev_device_get_property_value(struct udev_device* d, const char* key) {
  auto it = d->properties.find(key);
  return it == d->properties.end() ? nullptr : it->second.c_str();
}
struct udev_device* udev_device_get_parent_with_subsystem_devtype(struct udev_device* d, const char* subsystem,
                                                                  const char*) {
  return d->parent && d->parent->subsystem == subsystem ? d->parent.get() : nullptr;
}
struct udev_device* udev_device_unref(struct udev_device* d) {
  delete d;
  return nullptr;
}

}  // extern "C"

// ---- tests -------------------------------------------------------------------------------------

namespace OrvaneSDK {
namespace {

// Used by every Plug and Connect; kProductText's first two fields are these ids in lowercase hex,
// marking an event as this device's.
constexpr uint16_t kVendor = 0x2E5B, kProduct = 0x4C39;
constexpr char kProductText[] = "2e5b/4c39/100";

class RecordingTarget final : public ItovraCommandTarget {
 public:
  void RegisterHandler(ItovraEventHandler*) override {}
  void UnregisterHandler(ItovraEventHandler*) override {}
  // Each posted command must come on the thread that built the target, the test thread that pumps,
  // with both parameters 0.
  void PostCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override {
    EXPECT_EQ(std::this_thread::get_id(), mainThread);
    EXPECT_EQ(p1, 0u);
    EXPECT_EQ(p2, 0u);
    commands.push_back(command);
  }
  std::thread::id mainThread = std::this_thread::get_id();
  std::vector<uint32_t> commands;
};

struct Received {
  std::vector<std::vector<uint8_t>> reports;
  std::thread::id mainThread = std::this_thread::get_id();
  bool offMainThread = false;
};

// The data callback given to Connect: keeps a copy of each report and flags any delivery off the
// main thread.
void OnData(const uint8_t* report, int32_t length, void* user) {
  auto* r = static_cast<Received*>(user);
  if (std::this_thread::get_id() != r->mainThread) r->offMainThread = true;
  r->reports.emplace_back(report, report + length);
}

class UsbLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakehid::Reset();
    // The manual dispatcher queues main-thread work until the test pumps it on its own thread;
    // TearDown restores the previous one.
    m_previous = SetMainThreadDispatcher(&m_pump);
  }
  void TearDown() override {
    // Covers tests that registered and did not unregister; the overlap check follows so it
    // includes calls made during teardown.
    CtovraUsb::UnregisterUsbNotification();
    SetMainThreadDispatcher(m_previous);
    // hidapi serialises nothing on a device: the reader and the main thread take turns.
    EXPECT_EQ(fakehid::overlaps.load(), 0) << "two hidapi calls on one device at once";
  }

  // Only lists an interface for hid_enumerate; no udev event is sent. The defaults are the vendor
  // interface at /dev/hidraw3.
  void Plug(const std::string& path = "/dev/hidraw3", uint16_t usagePage = 0xFFA0, uint16_t usage = 1) {
    std::lock_guard<std::mutex> lock(fakehid::mu);
    fakehid::present.push_back({path, kVendor, kProduct, usagePage, usage});
  }

  // Waits (without a time limit that a test could fail on a slow machine short of a hang) until the
  // threads have queued n pieces of main-thread work, then runs them here.
  size_t PumpWhenQueued(size_t n) {
    // At most 20000 one-millisecond sleeps; whatever is pending is pumped even if fewer than n
    // arrived, and the count returned shows it.
    for (int i = 0; i < 20000 && m_pump.Pending() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return m_pump.Pump();
  }

  CtovraManualDispatcher m_pump;
  ItovraMainThreadDispatcher* m_previous = nullptr;
};

TEST(UsbLinuxLayout, ReportsMapToAndFromHidraw) {
  struct Case {
    const char* name;
    CtovraUsbLinux::Direction dir;
    std::vector<uint8_t> in;
    int32_t result;
    std::vector<uint8_t> head;  // the first bytes expected in out
  };
  // Byte i holds i, so an output whose head is {0, 1, 2, 3} shows byte 0 replaced and the rest
  // kept in place.
  std::vector<uint8_t> out65(65, 0);
  for (int i = 0; i < 65; ++i) out65[i] = uint8_t(i);
  std::vector<uint8_t> in30(30);
  // Bytes 0xA0 up, so the mapped head {0, 0xA0, 0xA1, 0xA2} shows r[0] moved to offset 1.
  for (int i = 0; i < 30; ++i) in30[i] = uint8_t(0xA0 + i);
  const Case cases[] = {
      {"output: byte 0 is the report id 0, bytes 1-64 as given", CtovraUsbLinux::Direction::kOutput, out65, 65,
       {0, 1, 2, 3}},
      {"output: a short buffer is zero-padded", CtovraUsbLinux::Direction::kOutput, {9, 7, 6}, 65, {0, 7, 6, 0, 0}},
      {"output: one byte carries no command", CtovraUsbLinux::Direction::kOutput, {0}, 0, {}},
      {"input: {0, r[0], r[1..23]}", CtovraUsbLinux::Direction::kInput, in30, 25, {0, 0xA0, 0xA1, 0xA2}},
      {"input: a short report is zero-filled", CtovraUsbLinux::Direction::kInput, {1, 2, 3}, 25, {0, 1, 2, 3, 0, 0}},
      {"input: a report without data is no report", CtovraUsbLinux::Direction::kInput, {1}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled with 0xEE so zero padding shows as written: {9, 7, 6} must give {0, 7, 6, 0, 0}, not
    // 0xEE after the data.
    std::vector<uint8_t> out(65, 0xEE);
    EXPECT_EQ(CtovraUsbLinux::MapReport(c.dir, c.in.data(), int32_t(c.in.size()), out.data(), 65), c.result);
    for (size_t i = 0; i < c.head.size(); ++i) EXPECT_EQ(out[i], c.head[i]) << "byte " << i;
  }
  // The 30-byte input keeps only its first 24 bytes: r[23] is the last, at offset 24.
  std::vector<uint8_t> out(25);
  // 1 + 24 bytes: r[23], 0xA0 + 23, lands at offset 24 and r[24..29] are dropped.
  CtovraUsbLinux::MapReport(CtovraUsbLinux::Direction::kInput, in30.data(), 30, out.data(), 25);
  EXPECT_EQ(out[24], 0xA0 + 23);
  // The 65-byte output is the driver's bytes 1-64 unchanged.
  std::vector<uint8_t> o(65);
  // A nonzero byte 0 shows it is replaced by 0, not copied.
  out65[0] = 0x55;
  CtovraUsbLinux::MapReport(CtovraUsbLinux::Direction::kOutput, out65.data(), 65, o.data(), 65);
  EXPECT_EQ(o[0], 0);
  EXPECT_TRUE(std::equal(o.begin() + 1, o.end(), out65.begin() + 1));
}

// A keyboard-like interface alone must not be opened; only the interface with the vendor usage
// page and usage is.
TEST_F(UsbLinuxTest, ConnectOpensOnlyTheVendorInterface) {
  Received rx;
  EXPECT_EQ(CtovraUsb::Connect(OnData, &rx, kVendor, kProduct, 0), nullptr) << "nothing plugged in";
  Plug("/dev/hidraw1", 0x0001, 6);  // a keyboard-like interface of the same device comes first
  EXPECT_EQ(CtovraUsb::Connect(OnData, &rx, kVendor, kProduct, 0), nullptr);
  Plug("/dev/hidraw2", 0xFFA0, 1);
  CtovraUsb* usb = CtovraUsb::Connect(OnData, &rx, kVendor, kProduct, 0);
  ASSERT_NE(usb, nullptr);
  EXPECT_EQ(fakehid::openedPath, "/dev/hidraw2");
  EXPECT_EQ(usb->IsConnected(), 1);
  EXPECT_STREQ(usb->Manufacurer(), "Maker \xC3\xA9");
  EXPECT_STREQ(usb->Product(), "TCU");
  EXPECT_STREQ(usb->SerialNumber(), "0042");
  usb->Disconnect();
  // Disconnect closes the handle exactly once and leaves the fake with none open.
  EXPECT_EQ(fakehid::closes, 1);
  EXPECT_EQ(fakehid::opened, nullptr);
}

TEST_F(UsbLinuxTest, ConnectNeedsAMainThreadToDeliverTo) {
  Plug();
  SetMainThreadDispatcher(nullptr);
  Received rx;
  EXPECT_EQ(CtovraUsb::Connect(OnData, &rx, kVendor, kProduct, 0), nullptr);
  // Connect fails before opening anything when no dispatcher is set.
  EXPECT_EQ(fakehid::opens, 0);
}

// Of three sends only the first two reach the device: one succeeds, one fails in the fake, and a
// 1-byte buffer maps to no report.
TEST_F(UsbLinuxTest, SendCmdWritesTheWholeReportAndSaysWhetherItWent) {
  Plug();
  Received rx;
  CtovraUsb* usb = CtovraUsb::Connect(OnData, &rx, kVendor, kProduct, 0);
  ASSERT_NE(usb, nullptr);
  uint8_t report[65] = {0, 7, 0, 0, 6, 1, 0, 1};
  report[64] = 0x99;
  EXPECT_EQ(usb->SendCmd(report, 65), 1);
  {
    std::lock_guard<std::mutex> lock(fakehid::mu);
    fakehid::writeResult = -1;
  }
  EXPECT_EQ(usb->SendCmd(report, 65), 0) << "a failed write is not reported as sent";
  {
    std::lock_guard<std::mutex> lock(fakehid::mu);
    fakehid::writeResult = -2;
  }
  EXPECT_EQ(usb->SendCmd(report, 1), 0);
  usb->Disconnect();
  ASSERT_EQ(fakehid::writes.size(), 2u);
  for (const auto& w : fakehid::writes) {
    ASSERT_EQ(w.size(), 65u);
    EXPECT_EQ(w[0], 0);
    EXPECT_EQ(w[1], 7);
    EXPECT_EQ(w[4], 6);
    EXPECT_EQ(w[7], 1);
    EXPECT_EQ(w[64], 0x99);
  }
}

// r1 maps to {0, 1, ..., 24} and r2 keeps 100..123, so r[24] is 123; the {1} report in between
// must not be queued at all.
TEST_F(UsbLinuxTest, InputReportsReachTheCallbackOnTheMainThreadInOrder) {
  Plug();
  Received rx;
  CtovraUsb* usb = CtovraUsb::Connect(OnData, &rx, kVendor, kProduct, 0);
  ASSERT_NE(usb, nullptr);
  std::vector<uint8_t> r1(24), r2(30);
  for (int i = 0; i < 24; ++i) r1[i] = uint8_t(i + 1);
  for (int i = 0; i < 30; ++i) r2[i] = uint8_t(100 + i);
  fakehid::Feed(r1);
  fakehid::Feed({1});  // a report without data: dropped, not delivered with stale bytes
  fakehid::Feed(r2);
  EXPECT_EQ(PumpWhenQueued(2), 2u);
  EXPECT_FALSE(rx.offMainThread);
  ASSERT_EQ(rx.reports.size(), 2u);
  for (const auto& r : rx.reports) ASSERT_EQ(r.size(), 25u);
  EXPECT_EQ(rx.reports[0][0], 0);
  EXPECT_EQ(rx.reports[0][1], 1);
  EXPECT_EQ(rx.reports[0][24], 24);
  EXPECT_EQ(rx.reports[1][1], 100);
  EXPECT_EQ(rx.reports[1][2], 101);
  EXPECT_EQ(rx.reports[1][24], 123);
  usb->Disconnect();
}

TEST_F(UsbLinuxTest, ManyReportsArriveWholeAndInOrderWhileTheMainThreadSends) {
  Plug();
  Received rx;
  CtovraUsb* usb = CtovraUsb::Connect(OnData, &rx, kVendor, kProduct, 0);
  ASSERT_NE(usb, nullptr);
  constexpr int kReports = 2000;
  // The index sits in the first two raw bytes and arrives at offsets 1 and 2; the fill i * 7, cut
  // to a byte, checks offsets 3 and 24.
  std::thread device([] {
    for (int i = 0; i < kReports; ++i) {
      std::vector<uint8_t> r(24, uint8_t(i * 7));
      r[0] = uint8_t(i);
      r[1] = uint8_t(i >> 8);
      fakehid::Feed(std::move(r));
    }
  });
  uint8_t out[65] = {0, 2};
  int sent = 0;
  // Bounded by time, not by turns: on a loaded machine the reader can take many turns per report.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (rx.reports.size() < size_t(kReports) && std::chrono::steady_clock::now() < giveUp) {
    // Pumping and sending on this thread while the reader reads makes the two threads contend for
    // the device on every turn; TearDown checks they never overlapped.
    m_pump.Pump();
    sent += usb->SendCmd(out, 65);
    std::this_thread::yield();
  }
  device.join();
  ASSERT_EQ(rx.reports.size(), size_t(kReports));
  for (int i = 0; i < kReports; ++i) {
    const auto& r = rx.reports[size_t(i)];
    ASSERT_EQ(r[1] | (r[2] << 8), i);
    ASSERT_EQ(r[3], uint8_t(i * 7));
    ASSERT_EQ(r[24], uint8_t(i * 7));
  }
  usb->Disconnect();
  // Every write the fake recorded was reported as sent, and none beyond them.
  EXPECT_EQ(int(fakehid::writes.size()), sent);
}

TEST_F(UsbLinuxTest, ReportsQueuedAtDisconnectAreNotDelivered) {
  Plug();
  Received rx;
  CtovraUsb* usb = CtovraUsb::Connect(OnData, &rx, kVendor, kProduct, 0);
  ASSERT_NE(usb, nullptr);
  for (int i = 0; i < 5; ++i) fakehid::Feed(std::vector<uint8_t>(24, uint8_t(i + 1)));
  // Waits until all five are queued, so Disconnect happens with them pending.
  for (int i = 0; i < 20000 && m_pump.Pending() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  usb->Disconnect();
  // The queued work still runs, but after Disconnect it must deliver nothing.
  EXPECT_EQ(m_pump.Pump(), 5u);
  EXPECT_TRUE(rx.reports.empty());
  EXPECT_EQ(fakehid::closes, 1);
  EXPECT_EQ(fakehid::readsWhileClosed, 0) << "the reader stopped before the handle closed";
}

TEST_F(UsbLinuxTest, RemovalWhileReadingIsPostedOnceAndStopsTheDevice) {
  RecordingTarget target;
  CtovraUsb::RegisterUsbNotification(&target, kVendor, kProduct);
  Plug("/dev/hidraw3");
  Received rx;
  CtovraUsb* usb = CtovraUsb::Connect(OnData, &rx, kVendor, kProduct, 0);
  ASSERT_NE(usb, nullptr);
  // The reader's failing read and the monitor's remove event report one unplug, which must be
  // posted once.
  fakehid::Fail();  // the read fails as the device goes
  fakeudev::Send("remove", "hidraw", "/dev/hidraw3", "/sys/bus/usb/1-1", kProductText);
  // A later plug of another TCU: once it is announced, the monitor has handled the removal before it.
  fakeudev::Send("add", "hidraw", "/dev/hidraw4", "/sys/bus/usb/1-2", kProductText);
  for (int i = 0; i < 20000 && target.commands.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_pump.Pump();
  }
  EXPECT_EQ(target.commands, (std::vector<uint32_t>{CTLCMD_USBREMOVED, CTLCMD_USBARRIVED}))
      << "the reader's and the monitor's removal are one unplug";
  EXPECT_EQ(usb->IsConnected(), 0);
  uint8_t report[65] = {0, 7};
  // After the removal, sends fail without reaching the device, and Disconnect still closes the
  // handle once.
  EXPECT_EQ(usb->SendCmd(report, 65), 0);
  usb->Disconnect();
  EXPECT_EQ(fakehid::closes, 1);
}

// At an unplug the reader's read fails while the main thread is still drawing, and its writes fail
// too: each failing call frees the device's error text and stores a new one, so two at once would
// free the same text twice.
TEST_F(UsbLinuxTest, UnplugWhileTheMainThreadWritesKeepsTheCallsOnTheDeviceApart) {
  RecordingTarget target;
  CtovraUsb::RegisterUsbNotification(&target, kVendor, kProduct);
  constexpr int kRounds = 20;
  uint8_t report[65] = {0, 2};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Each round starts from a fresh fake, with overlaps back at 0; the previous round's handle
    // was closed by its Disconnect.
    fakehid::Reset();
    Plug();
    Received rx;
    CtovraUsb* usb = CtovraUsb::Connect(OnData, &rx, kVendor, kProduct, 0);
    ASSERT_NE(usb, nullptr);
    for (int i = 0; i < 3; ++i) {
      fakehid::Feed(std::vector<uint8_t>(24, uint8_t(i + 1)));
      EXPECT_EQ(usb->SendCmd(report, 65), 1);
    }
    // No udev event is sent in this test, so each round's removal comes from the reader's failed
    // read.
    fakehid::Unplug();
    // The driver goes on sending until the removal reaches the main thread.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (usb->IsConnected() && std::chrono::steady_clock::now() < giveUp) {
      // gone fails every write, so each send here fails while the reader's reads fail too, both
      // rewriting the device's error text.
      EXPECT_EQ(usb->SendCmd(report, 65), 0);
      m_pump.Pump();
      std::this_thread::yield();
    }
    EXPECT_EQ(usb->IsConnected(), 0);
    usb->Disconnect();
    // Runs any work still queued after Disconnect; it must post no second removal.
    m_pump.Pump();
    EXPECT_EQ(fakehid::overlaps.load(), 0);
  }
  // One removal per round, each posted exactly once.
  EXPECT_EQ(target.commands, std::vector<uint32_t>(kRounds, CTLCMD_USBREMOVED));
}

TEST_F(UsbLinuxTest, UnplugSeenByTheMonitorAlonePostsRemovedForTheOpenedNodeOnly) {
  RecordingTarget target;
  CtovraUsb::RegisterUsbNotification(&target, kVendor, kProduct);
  Plug("/dev/hidraw3");
  Received rx;
  CtovraUsb* usb = CtovraUsb::Connect(OnData, &rx, kVendor, kProduct, 0);
  ASSERT_NE(usb, nullptr);
  // A remove for a node that was not opened must post nothing.
  fakeudev::Send("remove", "hidraw", "/dev/hidraw5", "/sys/bus/usb/1-2", kProductText);  // another node
  fakeudev::Send("remove", "hidraw", "/dev/hidraw3", "/sys/bus/usb/1-1", kProductText);
  EXPECT_EQ(PumpWhenQueued(1), 1u);
  EXPECT_EQ(target.commands, std::vector<uint32_t>{CTLCMD_USBREMOVED});
  usb->Disconnect();
}

TEST_F(UsbLinuxTest, ArrivalIsPostedOncePerPlugAfterRegistration) {
  RecordingTarget target;
  CtovraUsb::RegisterUsbNotification(&target, kVendor, kProduct);
  const std::string usb = "/sys/bus/usb/devices/1-4";
  // A usb add, another device's hidraw node and two hidraw nodes of this device together make one
  // arrival.
  fakeudev::Send("add", "usb", "", usb, kProductText);
  fakeudev::Send("add", "hidraw", "/dev/hidraw0", "/sys/bus/usb/devices/1-5", "46d/c52b/1200");  // another device
  fakeudev::Send("add", "hidraw", "/dev/hidraw3", usb, kProductText);
  fakeudev::Send("add", "hidraw", "/dev/hidraw4", usb, kProductText);  // its second interface
  EXPECT_EQ(PumpWhenQueued(1), 1u);
  EXPECT_EQ(target.commands, std::vector<uint32_t>{CTLCMD_USBARRIVED});

  // Unplugged and plugged in again: announced again.
  fakeudev::Send("remove", "hidraw", "/dev/hidraw3", usb, kProductText);
  fakeudev::Send("remove", "usb", "", usb, kProductText);
  fakeudev::Send("add", "hidraw", "/dev/hidraw3", usb, kProductText);
  EXPECT_EQ(PumpWhenQueued(1), 1u);
  EXPECT_EQ(target.commands, (std::vector<uint32_t>{CTLCMD_USBARRIVED, CTLCMD_USBARRIVED}));

  CtovraUsb::UnregisterUsbNotification();
  // Unregistering released the monitor and the udev context, and the pump after it posts nothing
  // more.
  EXPECT_EQ(fakeudev::monitors, 0);
  EXPECT_EQ(fakeudev::udevs, 0);
  m_pump.Pump();
  EXPECT_EQ(target.commands.size(), 2u);
}

TEST_F(UsbLinuxTest, ArrivalQueuedBeforeUnregisteringIsNotDelivered) {
  RecordingTarget target;
  CtovraUsb::RegisterUsbNotification(&target, kVendor, kProduct);
  fakeudev::Send("add", "hidraw", "/dev/hidraw3", "/sys/bus/usb/devices/1-4", kProductText);
  for (int i = 0; i < 20000 && m_pump.Pending() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  CtovraUsb::UnregisterUsbNotification();
  // The queued arrival still runs but must post nothing once unregistered.
  EXPECT_EQ(m_pump.Pump(), 1u);
  EXPECT_TRUE(target.commands.empty());
}

}  // namespace
}  // namespace OrvaneSDK
