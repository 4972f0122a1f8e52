#include "tovrapalette/base/command_target.h"

namespace OrvaneSDK {

void CtovraCommandTargetDefault::RegisterHandler(ItovraEventHandler* handler) {
  if (!handler) return;
  // A handler that is already registered anywhere stays in its one slot.
  for (auto& slot : m_apHandlers)
    if (slot.load(std::memory_order_acquire) == handler) return;
  for (auto& slot : m_apHandlers) {
    if (!slot.load(std::memory_order_acquire)) {
      slot.store(handler, std::memory_order_release);
      return;
    }
  }
}

void CtovraCommandTargetDefault::UnregisterHandler(ItovraEventHandler* handler) {
  for (auto& slot : m_apHandlers) {
    if (slot.load(std::memory_order_acquire) == handler) {
      slot.store(nullptr, std::memory_order_release);
      return;
    }
  }
}

void CtovraCommandTargetDefault::SendEvent(uint32_t code, uintptr_t p1, uintptr_t p2) {
  for (auto& slot : m_apHandlers) {
    ItovraEventHandler* h = slot.load(std::memory_order_acquire);
    if (h) h->OnEvent(m_dwSourceId, code, p1, p2);
  }
}

// The ring is a bounded multi-producer queue with a sequence number per cell: producers claim a
// cell with one compare-and-swap and publish it with a release store, so no poster ever waits on
// a lock that a preempted thread holds. Dropping the oldest command is a pop by the producer.
CtovraCommandTargetThreaded::CtovraCommandTargetThreaded(uint32_t sourceId)
    : CtovraCommandTargetDefault(sourceId), m_pRing(new Cell[kRingSize]) {
  for (size_t i = 0; i < kRingSize; ++i) m_pRing[i].seq.store(i, std::memory_order_relaxed);
}

CtovraCommandTargetThreaded::~CtovraCommandTargetThreaded() {
  // The thread pops its commands from the ring.
  m_thread.Join();
  delete[] m_pRing;
}

bool CtovraCommandTargetThreaded::TryPush(uint32_t command, uintptr_t p1, uintptr_t p2) {
  size_t pos = m_enqueue.load(std::memory_order_relaxed);
  for (;;) {
    Cell& c = m_pRing[pos & (kRingSize - 1)];
    size_t seq = c.seq.load(std::memory_order_acquire);
    intptr_t diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
    if (diff == 0) {
      if (m_enqueue.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        c.command = command;
        c.p1 = p1;
        c.p2 = p2;
        c.seq.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      return false;  // full
    } else {
      pos = m_enqueue.load(std::memory_order_relaxed);
    }
  }
}

bool CtovraCommandTargetThreaded::TryPop(uint32_t& command, uintptr_t& p1, uintptr_t& p2) {
  size_t pos = m_dequeue.load(std::memory_order_relaxed);
  for (;;) {
    Cell& c = m_pRing[pos & (kRingSize - 1)];
    size_t seq = c.seq.load(std::memory_order_acquire);
    intptr_t diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
    if (diff == 0) {
      if (m_dequeue.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        command = c.command;
        p1 = c.p1;
        p2 = c.p2;
        c.seq.store(pos + kRingSize, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      return false;  // empty
    } else {
      pos = m_dequeue.load(std::memory_order_relaxed);
    }
  }
}

uint32_t CtovraCommandTargetThreaded::Waiting() const {
  size_t e = m_enqueue.load(std::memory_order_acquire);
  size_t d = m_dequeue.load(std::memory_order_acquire);
  return e > d ? static_cast<uint32_t>(e - d) : 0;
}

void CtovraCommandTargetThreaded::PostCommand(uint32_t command, uintptr_t p1, uintptr_t p2) {
  uint32_t c;
  uintptr_t a, b;
  // The oldest cell may belong to a poster preempted between claiming and filling it; spinning on
  // it would make this poster wait for that thread, so the limit is passed for once instead (the
  // ring has room beyond it).
  while (Waiting() >= kMaxWaiting && TryPop(c, a, b)) OnDropCommand(c, a, b);
  while (!TryPush(command, p1, p2)) {
    if (TryPop(c, a, b)) OnDropCommand(c, a, b);
  }
  m_thread.Signal();
}

void CtovraCommandTargetThreaded::ThreadProc(void* p) {
  auto* self = static_cast<CtovraCommandTargetThreaded*>(p);
  uint32_t command;
  uintptr_t p1, p2;
  if (!self->TryPop(command, p1, p2)) {
    self->OnIdle();
    return;
  }
  self->OnCommand(command, p1, p2);
  // The next command follows at once. With none waiting the burst is over: OnIdle runs now instead
  // of after one more wake-up that would only find the queue empty (a system call whenever the
  // worker slept before the burst). A post that lands meanwhile wakes the worker itself.
  if (self->Waiting() > 0)
    self->m_thread.Signal();
  else
    self->OnIdle();
}

int CtovraCommandTargetThreaded::Start(CtovraThread::THREADPRIORITY priority) {
  return m_thread.Start(&ThreadProc, this, INFINITE_TIMEOUT, priority, 0);
}

void CtovraCommandTargetThreaded::Stop() { m_thread.Stop(); }

void CtovraCommandTargetThreaded::DiscardWaiting() {
  uint32_t command;
  uintptr_t p1, p2;
  while (TryPop(command, p1, p2)) OnDropCommand(command, p1, p2);
}

}  // namespace OrvaneSDK
