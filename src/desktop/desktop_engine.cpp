#include "src/desktop/desktop_engine.h"

#include "engine/engine.h"
#include "recordcase/reader.h"

namespace desktop {

namespace {

OrvaneSDK::ItovraCommandTarget* s_engine = nullptr;
OrvaneSDK::ItovraCommandTarget* s_reader = nullptr;

OrvaneSDK::ItovraCommandTarget* engineTarget() {
  if (s_engine || s_reader) return s_engine;
  return GpEngine;
}

OrvaneSDK::ItovraCommandTarget* readerTarget() {
  if (s_engine || s_reader) return s_reader;
  // With no engine there is no reader to ask.
  return GpEngine ? GpEngine->Reader() : nullptr;
}

}  // namespace

bool engineExists() { return engineTarget() != nullptr; }

void postToEngine(uint32_t command, uintptr_t p1, uintptr_t p2) {
  if (auto* t = engineTarget()) t->PostCommand(command, p1, p2);
}

void postToReader(uint32_t command, uintptr_t p1, uintptr_t p2) {
  if (auto* t = readerTarget()) t->PostCommand(command, p1, p2);
}

void setEngineTargets(OrvaneSDK::ItovraCommandTarget* engine, OrvaneSDK::ItovraCommandTarget* reader) {
  s_engine = engine;
  s_reader = reader;
}

}  // namespace desktop
