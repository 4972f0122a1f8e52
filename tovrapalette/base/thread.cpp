#include "tovrapalette/base/thread.h"

#include <sched.h>

namespace OrvaneSDK {

std::atomic<uint32_t> CtovraThread::s_dwStopWaitMs{60000};

CtovraEvent::CtovraEvent() : m_pImpl(CtovraEventImpl::Create()) {}
CtovraEvent::~CtovraEvent() { delete m_pImpl; }
CtovraSemaphore::CtovraSemaphore() : m_pImpl(CtovraSemaphoreImpl::Create()) {}
CtovraSemaphore::~CtovraSemaphore() { delete m_pImpl; }
CtovraPriorityLock::CtovraPriorityLock() : m_pImpl(CtovraPriorityLockImpl::Create()) {}
CtovraPriorityLock::~CtovraPriorityLock() { delete m_pImpl; }

struct CtovraThread::Shared {
  std::atomic<int> busy{0};
  std::atomic<int> terminated{1};
  std::atomic<int> stopRequest{0};
  std::atomic<uint32_t> timeoutMs{INFINITE_TIMEOUT};
  Callback callback = nullptr;
  void* argument = nullptr;
  CtovraEvent wake;
  CtovraEvent done;
  CtovraEvent exit;
};

namespace {
// The worker holds its own reference to the shared state, so a Stop that gives up on a callback
// that never returns cannot free what that thread still touches.
struct EntryArg {
  std::shared_ptr<CtovraThread::Shared> shared;
};
}  // namespace

CtovraThread::CtovraThread() : m_pImpl(CtovraThreadImpl::Create()), m_pShared(std::make_shared<Shared>()) {}

CtovraThread::~CtovraThread() {
  if (!m_pShared->terminated.load(std::memory_order_acquire)) Stop();
  delete m_pImpl;
}

void CtovraThread::Entry(void* arg) {
  std::unique_ptr<EntryArg> a(static_cast<EntryArg*>(arg));
  Shared& s = *a->shared;
  s.terminated.store(0, std::memory_order_release);
  while (!s.stopRequest.load(std::memory_order_acquire)) {
    s.wake.Wait(s.timeoutMs.load(std::memory_order_relaxed));
    if (s.stopRequest.load(std::memory_order_acquire)) break;
    s.busy.store(1, std::memory_order_relaxed);
    s.callback(s.argument);
    s.busy.store(0, std::memory_order_relaxed);
    s.done.Signal();
  }
  s.terminated.store(1, std::memory_order_release);
  s.stopRequest.store(0, std::memory_order_release);
  s.exit.Signal();
}

int CtovraThread::Start(Callback callback, void* argument, uint32_t timeoutMs, THREADPRIORITY priority,
                        uint64_t periodNs) {
  // A second loop would take over the state of the first, which then runs on with nobody able to
  // stop it: refuse instead.
  if (m_pImpl->IsRunning()) return 0;
  // A thread abandoned by an earlier Stop may still hold the old state: start from a fresh one.
  // A thread that has ended its loop only has its last signal and its reference left to drop;
  // wait for that instead, so that Signal from other threads keeps seeing the same state.
  if (!m_pShared->terminated.load(std::memory_order_acquire)) {
    std::erase_if(m_abandoned, [](const std::shared_ptr<Shared>& a) { return a->terminated.load(std::memory_order_acquire); });
    m_abandoned.push_back(std::move(m_pShared));
    m_pShared = std::make_shared<Shared>();
  } else {
    while (m_pShared.use_count() > 1) sched_yield();
  }
  Shared& s = *m_pShared;
  s.callback = callback;
  s.argument = argument;
  s.timeoutMs.store(timeoutMs, std::memory_order_relaxed);
  s.wake.Check();
  s.done.Check();
  s.exit.Check();
  s.stopRequest.store(0, std::memory_order_relaxed);
  m_ePriority.store(priority, std::memory_order_relaxed);
  m_qwPeriodNs = periodNs;
  // Cleared here, not only by the loop, so that a Stop right after Start still waits for it.
  s.terminated.store(0, std::memory_order_release);
  auto* arg = new EntryArg{m_pShared};
  int r = m_pImpl->Start(priority, periodNs, &CtovraThread::Entry, arg);
  if (!r) {
    delete arg;
    s.terminated.store(1, std::memory_order_release);
  }
  return r;
}

void CtovraThread::Stop() {
  Shared& s = *m_pShared;
  // A loop that an earlier Stop gave up on is not waited for again (the destructor would otherwise
  // hold its owner for a second full limit).
  if (!s.terminated.load(std::memory_order_acquire) && m_pImpl->IsRunning()) {
    s.stopRequest.store(1, std::memory_order_release);
    // Whoever stops a thread waits for it. A lowered thread would finish its last work only when
    // nothing else on a busy machine wants the cores, and the owner (the main thread, at a quit)
    // would wait as long.
    if (m_ePriority.load(std::memory_order_relaxed) < PRIORITY_NORMAL) m_pImpl->RaiseForExit();
    s.wake.Signal();
    sched_yield();
    s.exit.Wait(s_dwStopWaitMs.load(std::memory_order_relaxed));
  }
  m_pImpl->Stop();
}

void CtovraThread::Join() {
  const auto finish = [](Shared& s) {
    if (s.terminated.load(std::memory_order_acquire)) return;
    s.stopRequest.store(1, std::memory_order_release);
    s.wake.Signal();
    // The loop's end is its flag; the exit signal only wakes this wait (an earlier Stop's wait may
    // have taken it), so a missed one costs a poll, never the end.
    while (!s.terminated.load(std::memory_order_acquire)) s.exit.Wait(100);
  };
  for (const auto& a : m_abandoned) finish(*a);
  m_abandoned.clear();
  if (!m_pShared->terminated.load(std::memory_order_acquire) &&
      m_ePriority.load(std::memory_order_relaxed) < PRIORITY_NORMAL)
    m_pImpl->RaiseForExit();
  finish(*m_pShared);
  m_pImpl->Stop();
}

int CtovraThread::IsRunning() const { return m_pImpl->IsRunning(); }

void CtovraThread::ChangePriority(THREADPRIORITY priority) {
  m_ePriority.store(priority, std::memory_order_relaxed);
  m_pImpl->ChangePriority(priority);
}

void CtovraThread::Signal() { m_pShared->wake.Signal(); }
int CtovraThread::WaitForThread(uint32_t ms) { return m_pShared->done.Wait(ms); }
int CtovraThread::Terminated() const { return m_pShared->terminated.load(std::memory_order_acquire); }
uint32_t CtovraThread::TimeOut() const { return m_pShared->timeoutMs.load(std::memory_order_relaxed); }
void CtovraThread::TimeOut(uint32_t ms) { m_pShared->timeoutMs.store(ms, std::memory_order_relaxed); }
int CtovraThread::Busy() const { return m_pShared->busy.load(std::memory_order_relaxed); }

CtovraTimer::CtovraTimer() : m_pImpl(CtovraTimerImpl::Create()) {}
CtovraTimer::~CtovraTimer() {
  m_pImpl->Stop();
  delete m_pImpl;
}

}  // namespace OrvaneSDK
