#pragma once
// Commands from the desktop to the library (the record case's command thread): to the engine's
// record case, or to a test's stand-in.

#include <cstdint>

#include "tovrapalette/base/command_target.h"

namespace desktop {

// Posts to GpEngine's record case (or the stand-in); nothing without either.
void postToRecordcase(uint32_t command, uintptr_t p1, uintptr_t p2);
// Test seam: while set, this target takes the commands; null returns to the engine's.
void setRecordcaseTarget(OrvaneSDK::ItovraCommandTarget* target);

}  // namespace desktop
