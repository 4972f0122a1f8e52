/*
 * Runs queued tasks on the processor's own thread, one at a time. OnCommand publishes each task in
 * m_pCurrent under the mutex, runs it, clears it, then releases it, so the abort methods, which
 * take the same mutex, only flag a live task. Commands dropped unrun release their task reference.
 */
#include "recordcase/processor.h"

#include "recordcase/scan_task.h"

namespace Orvane::Recordcase {

int OVProcessor::Create(unsigned sourceId, OVProcessor** out) { return static_cast<int>(CreateObject(out, sourceId)); }

OVProcessor::~OVProcessor() {
  Stop();
  DiscardWaiting();
}

void OVProcessor::OnCommand(uint32_t command, uintptr_t p1, uintptr_t) {
  if (command == PROCCMD_RESETSCAN) {
    OVTaskSqlScanTracks::ResetCounts();
    return;
  }
  if (command != PROCCMD_RUNTASK) return;
  auto* task = reinterpret_cast<OVTask*>(p1);
  if (!task) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pCurrent = task;
  }
  task->Run(this);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pCurrent = nullptr;
  }
  // Released only after m_pCurrent is cleared, so an abort can no longer reach it.
  task->Release();
}

int OVProcessor::AbortCurrentTask() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_pCurrent) return 0;
  m_pCurrent->SetAbort();
  return 1;
}

int OVProcessor::AbortLowPriorityTask() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_pCurrent || !m_pCurrent->CanDelay()) return 0;
  m_pCurrent->SetAbort();
  return 1;
}

void OVProcessor::OnDropCommand(uint32_t command, uintptr_t p1, uintptr_t) {
  // Drops the one reference a queued run command holds, since Run never happens.
  if (command == PROCCMD_RUNTASK && p1) reinterpret_cast<OVTask*>(p1)->Release();
}

}  // namespace Orvane::Recordcase
