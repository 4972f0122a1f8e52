#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tovrapalette/base/thread.h"

using namespace OrvaneSDK;

namespace {
// A failing assertion returns from the test: the signalling thread is still ended and joined.
struct StopSignaller {
  std::atomic<bool>& done;
  std::thread& thread;
  ~StopSignaller() {
    done = true;
    if (thread.joinable()) thread.join();
  }
};
}  // namespace

// Other threads keep waking a worker while its owner stops and restarts it (a command target that
// is restarted while posters run): the wake-ups must reach whichever loop runs, and restarting
// must not swap the state that Signal uses under the signalling thread.
TEST(ThreadMtTest, RestartWhileOtherThreadsSignal) {
  CtovraThread t;
  std::atomic<int> runs{0};
  std::atomic<bool> done{false};
  auto cb = [](void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); };
  std::thread signaller([&] {
    while (!done.load()) {
      t.Signal();
      (void)t.TimeOut();
      std::this_thread::yield();
    }
  });
  StopSignaller stopSignaller{done, signaller};
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(t.Start(cb, &runs, INFINITE_TIMEOUT, CtovraThread::PRIORITY_NORMAL, 0), 1);
    int before = runs.load();
    // The signaller's wake-ups reach this round's loop.
    for (int i = 0; i < 20000 && runs.load() == before; ++i) std::this_thread::sleep_for(std::chrono::microseconds(50));
    EXPECT_GT(runs.load(), before) << round;
    t.Stop();
    EXPECT_TRUE(t.Terminated());
    EXPECT_FALSE(t.IsRunning());
  }
  done = true;
  signaller.join();
}

// A waiter owns the event and frees it as soon as its wait returns, while the signalling thread
// may still be inside Signal (a "done" event on the waiter's stack or in an object it deletes).
TEST(ThreadMtTest, EventMayBeFreedAsSoonAsItsWaitReturns) {
  std::atomic<CtovraEvent*> mailbox{nullptr};
  std::atomic<bool> done{false};
  std::thread signaller([&] {
    while (!done.load()) {
      CtovraEvent* e = mailbox.exchange(nullptr);
      if (e)
        e->Signal();
      else
        std::this_thread::yield();
    }
  });
  StopSignaller stopSignaller{done, signaller};
  for (int i = 0; i < 5000; ++i) {
    auto* e = new CtovraEvent;
    mailbox.store(e);
    ASSERT_EQ(i % 2 ? e->WaitForever() : e->Wait(10000), 1) << i;
    delete e;
  }
  done = true;
  signaller.join();
}
