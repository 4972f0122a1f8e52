#pragma once
// How the desktop's views reach the engine: through the one global GpEngine only. Commands go to
// the engine itself (MIDI-like notes and controllers, which it routes to decks and mixer) or to
// its desktop reader (the library browser's playlist and track selection).
//
// A test can stand in recording targets for both, so that a view is driven without an engine.

#include <cstdint>

#include "engine/engine.h"  // GpEngine
#include "tovrapalette/base/command_target.h"

namespace desktop {

// True when commands have somewhere to go (an engine exists, or a test's target stands in).
bool engineExists();
// Posts to the engine; nothing without one.
void postToEngine(uint32_t command, uintptr_t p1, uintptr_t p2);
// Posts to the engine's desktop reader (source 4); nothing without one.
void postToReader(uint32_t command, uintptr_t p1, uintptr_t p2);

// Test seam: while set, these targets take the commands in place of GpEngine and its reader.
// Null for both returns to GpEngine.
void setEngineTargets(OrvaneSDK::ItovraCommandTarget* engine, OrvaneSDK::ItovraCommandTarget* reader);

}  // namespace desktop
