// Disc insertion and removal on Linux: udev reports a "change" of the drive's block device with
// DISK_MEDIA_CHANGE=1 whenever a disc goes in or comes out.

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tovrapalette/cd/media_monitor.h"

namespace OrvaneSDK {

namespace {

bool IsMediaChange(udev_device* dev) {
  const char* change = udev_device_get_property_value(dev, "DISK_MEDIA_CHANGE");
  if (change && std::strcmp(change, "1") == 0) return true;
  // Drives whose driver sends no media-change flag still report a change of their device.
  const char* action = udev_device_get_action(dev);
  const char* cdrom = udev_device_get_property_value(dev, "ID_CDROM");
  return action && cdrom && std::strcmp(action, "change") == 0 && std::strcmp(cdrom, "1") == 0;
}

class UdevMediaEvents : public ItovraMediaEvents {
 public:
  ~UdevMediaEvents() override {
    if (m_monitor) udev_monitor_unref(m_monitor);
    if (m_udev) udev_unref(m_udev);
    if (m_stopFd >= 0) close(m_stopFd);
  }

  bool Init() {
    m_stopFd = eventfd(0, EFD_CLOEXEC);
    m_udev = udev_new();
    if (m_stopFd < 0 || !m_udev) return false;
    m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    return m_monitor && udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "block", nullptr) >= 0 &&
           udev_monitor_enable_receiving(m_monitor) >= 0;
  }

  bool Wait() override {
    for (;;) {
      pollfd fds[2] = {{udev_monitor_get_fd(m_monitor), POLLIN, 0}, {m_stopFd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents) return false;
      if (!(fds[0].revents & POLLIN)) {
        if (fds[0].revents) return false;  // the socket went away
        continue;
      }
      udev_device* dev = udev_monitor_receive_device(m_monitor);
      if (!dev) continue;
      const bool change = IsMediaChange(dev);
      udev_device_unref(dev);
      if (change) return true;
    }
  }

  void Interrupt() override {
    const uint64_t one = 1;
    if (m_stopFd >= 0) (void)!write(m_stopFd, &one, sizeof one);
  }

 private:
  udev* m_udev = nullptr;
  udev_monitor* m_monitor = nullptr;
  int m_stopFd = -1;
};

}  // namespace

std::unique_ptr<ItovraMediaEvents> CreateUdevMediaEvents() {
  auto events = std::make_unique<UdevMediaEvents>();
  if (!events->Init()) return nullptr;
  return events;
}

}  // namespace OrvaneSDK
