#pragma once
// The application's hold on the TCU: found and opened at start-up, closed at shut-down. Start-up
// goes no further without it. The driver that turns the controller's reports into engine commands
// plugs in here through the factory.

#include <functional>
#include <memory>

namespace Orvane::Recordcase {
class OVRecordcase;
}

namespace desktop {

class ITcuDriver {
 public:
  virtual ~ITcuDriver() = default;
  // 1 when a TCU was found and opened, 0 when none is there.
  virtual int Initialize(Orvane::Recordcase::OVRecordcase* recordcase) = 0;
  virtual void Uninitialize() = 0;
};

// The driver start-up creates; by default CtovraControllerTcu on the controllers' command target,
// which opens the TCU through CtovraUsb (the platform's HID devices, or the TCU model when it is the
// USB backend).
using TcuDriverFactory = std::function<std::unique_ptr<ITcuDriver>()>;
std::unique_ptr<ITcuDriver> createTcuDriver();
// Replaces the factory (null returns to the default).
void setTcuDriverFactory(TcuDriverFactory factory);

}  // namespace desktop
