/*
 * Routes desktop commands to one receiver: a target set through setRecordcaseTarget comes first,
 * then GpEngine's record case; with neither present the command is dropped without notice.
 */
#include "src/desktop/recordcase_target.h"

#include "engine/engine.h"
#include "recordcase/recordcase.h"
#include "src/desktop/desktop_engine.h"

namespace desktop {
namespace {
OrvaneSDK::ItovraCommandTarget* g_target = nullptr;
}

void postToRecordcase(uint32_t command, uintptr_t p1, uintptr_t p2) {
  // A set target takes the command even while the engine's record case exists.
  if (g_target) {
    g_target->PostCommand(command, p1, p2);
  } else if (GpEngine && GpEngine->Recordcase()) {
    GpEngine->Recordcase()->PostCommand(command, p1, p2);
  }
}

void setRecordcaseTarget(OrvaneSDK::ItovraCommandTarget* target) { g_target = target; }

}  // namespace desktop
