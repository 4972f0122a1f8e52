#include "src/desktop/tcu_link.h"

#include "engine/tcu/tcu_protocol.h"
#include "tovrapalette/usb/usb.h"

namespace desktop {
namespace {

// Holds the device open; the controller's reports are taken and not acted on.
class UsbTcuDriver final : public ITcuDriver {
 public:
  ~UsbTcuDriver() override { Uninitialize(); }
  int Initialize(Orvane::Recordcase::OVRecordcase*) override {
    if (!m_pUsb)
      m_pUsb = OrvaneSDK::CtovraUsb::Connect(&OnReport, this, OrvaneSDK::TCU_VENDORID, OrvaneSDK::TCU_PRODUCTID, 0);
    return m_pUsb ? 1 : 0;
  }
  void Uninitialize() override {
    if (m_pUsb) m_pUsb->Disconnect();
    m_pUsb = nullptr;
  }

 private:
  static void OnReport(const uint8_t*, int32_t, void*) {}
  OrvaneSDK::CtovraUsb* m_pUsb = nullptr;
};

TcuDriverFactory& factory() {
  static TcuDriverFactory f;
  return f;
}

}  // namespace

std::unique_ptr<ITcuDriver> createTcuDriver() {
  if (factory()) return factory()();
  return std::make_unique<UsbTcuDriver>();
}

void setTcuDriverFactory(TcuDriverFactory f) { factory() = std::move(f); }

}  // namespace desktop
