#include "src/desktop/tcu_link.h"

#include "engine/controllers.h"
#include "engine/tcu/tcu_driver.h"

namespace desktop {
namespace {

// The real driver: the controller's reports become commands to the controllers' target, the
// engine's events become the LCD's pages and the buttons' lights.
class ControllerTcuDriver final : public ITcuDriver {
 public:
  ~ControllerTcuDriver() override {
    Uninitialize();
    if (m_pTcu) m_pTcu->Release();
  }
  int Initialize(Orvane::Recordcase::OVRecordcase* recordcase) override {
    if (!m_pTcu) m_pTcu = OrvaneSDK::CtovraControllerTcu::Create();
    if (!m_pTcu) return 0;
    return m_pTcu->Initialize(&OrvaneSDK::CtovraCommandHelper::GControllers, recordcase) ? 1 : 0;
  }
  void Uninitialize() override {
    // Safe after a failed start too: it lets go of whatever the driver took before failing.
    if (m_pTcu) m_pTcu->Uninitialize();
  }

 private:
  OrvaneSDK::CtovraControllerTcu* m_pTcu = nullptr;
};

TcuDriverFactory& factory() {
  static TcuDriverFactory f;
  return f;
}

}  // namespace

std::unique_ptr<ITcuDriver> createTcuDriver() {
  if (factory()) return factory()();
  return std::make_unique<ControllerTcuDriver>();
}

void setTcuDriverFactory(TcuDriverFactory f) { factory() = std::move(f); }

}  // namespace desktop
