#pragma once
// The library's task thread: a threaded command target that runs one task at a time and reports
// that it has nothing left to do (EVT_IDLEDONE), which is when the record case starts or resumes
// the analysis scan.

#include <cstdint>
#include <mutex>

#include "recordcase/task.h"
#include "tovrapalette/base/command_target.h"
#include "tovrapalette/base/object.h"

namespace Orvane::Recordcase {

enum : uint32_t {
  PROCCMD_RUNTASK = 999,    // p1 the task (one reference, released after Run)
  PROCCMD_RESETSCAN = 1000  // forget the analysis scan's progress, after the task running now
};

class OVProcessor : public OVObject, public OrvaneSDK::CtovraCommandTargetThreaded {
 public:
  static int Create(unsigned sourceId, OVProcessor** out);
  explicit OVProcessor(unsigned sourceId) : CtovraCommandTargetThreaded(sourceId) {}
  // Stops the thread; tasks still queued are released without running.
  ~OVProcessor() override;

  void OnCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override;
  void OnIdle() override { SendEvent(OrvaneSDK::EVT_IDLEDONE, 0, 0); }

  // Sets the abort flag of the running task: 1 when there was one, else 0.
  int AbortCurrentTask();
  // Sets the abort flag of a running task that may be put off (the analysis scan): 1 when it did.
  int AbortLowPriorityTask();
  // Releases every task still queued (for an owner whose thread is stopped).
  void DropWaiting() { DiscardWaiting(); }

 protected:
  void OnDropCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override;

 private:
  // The running task. Aborting reads it under the lock and the task thread clears it under the
  // lock before releasing the task, so an abort never reaches a released task.
  std::mutex m_mutex;
  OVTask* m_pCurrent = nullptr;
};

}  // namespace Orvane::Recordcase
