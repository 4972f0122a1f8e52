/*
 * Keeps the one process-wide dispatcher pointer in an atomic, so any thread may swap or read it.
 */
#include "tovrapalette/base/main_thread_dispatcher.h"

#include <atomic>

namespace OrvaneSDK {

namespace {
std::atomic<ItovraMainThreadDispatcher*> g_pDispatcher{nullptr};
}

ItovraMainThreadDispatcher* SetMainThreadDispatcher(ItovraMainThreadDispatcher* dispatcher) {
  // The exchange hands back the previous dispatcher in the same step.
  return g_pDispatcher.exchange(dispatcher, std::memory_order_acq_rel);
}

ItovraMainThreadDispatcher* GetMainThreadDispatcher() { return g_pDispatcher.load(std::memory_order_acquire); }

}  // namespace OrvaneSDK
