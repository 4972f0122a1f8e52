// The idle centre's tick reaches the controllers' glue: positions of both decks, then the idle done.
#include "src/desktop/ov_controllers_idle.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Records each event's code with its last argument, which tells the two position events apart as 0
// and 1.
struct Codes : OrvaneSDK::ItovraEventHandler {
  void OnEvent(uint32_t, uint32_t code, uintptr_t, uintptr_t p2) override { seen.push_back({code, p2}); }
  std::vector<std::pair<uint32_t, uintptr_t>> seen;
};

TEST(ControllersIdle, EachTickSendsThePositionsAndIdleDone) {
  Codes codes;
  OrvaneSDK::CtovraCommandHelper::GControllers.RegisterHandler(&codes);
  {
    OrvaneSDK::Controllers glue;
    OVControllersIdle idle(glue);
    // Two ticks while the listener lives should record position, position, idle done, twice.
    OVIdleCenter::defaultCenter()->onTimer();
    OVIdleCenter::defaultCenter()->onTimer();
  }
  OVIdleCenter::defaultCenter()->onTimer();  // gone with its glue
  // Unregistered only after the third tick, so any event that tick still caused would be recorded.
  OrvaneSDK::CtovraCommandHelper::GControllers.UnregisterHandler(&codes);
  using P = std::pair<uint32_t, uintptr_t>;
  const std::vector<P> tick = {P{OrvaneSDK::CTLEVT_POSITION, 0}, P{OrvaneSDK::CTLEVT_POSITION, 1},
                               P{OrvaneSDK::EVT_IDLEDONE, 0}};
  std::vector<P> both = tick;
  both.insert(both.end(), tick.begin(), tick.end());
  EXPECT_EQ(codes.seen, both);
  EXPECT_EQ(OVIdleCenter::defaultCenter()->listenerCount(), 0u);
}

}  // namespace
