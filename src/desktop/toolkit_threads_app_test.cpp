// The engine raises the main thread to the round-robin class; the threads started after it (the
// toolkit's pools and threads) run in the normal class all the same.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <QSettings>
#include <QThread>
#include <QThreadPool>

#include "engine/tcu/tcu_model.h"
#include "src/desktop/app_controller.h"
#include "src/desktop/qt_dispatcher.h"
#include "src/desktop/testing/app_fakes.h"
#include "tovrapalette/usb/usb.h"

using namespace OrvaneSDK;
using namespace desktop_testing;

namespace {

struct SchedClass {
  int policy = -1;
  int priority = -1;
};

SchedClass classOf(pid_t tid) {
  SchedClass c;
  sched_param p{};
  c.policy = sched_getscheduler(tid);
  if (c.policy >= 0) c.policy &= ~SCHED_RESET_ON_FORK;
  if (sched_getparam(tid, &p) == 0) c.priority = p.sched_priority;
  return c;
}

std::vector<pid_t> threadsOfProcess() {
  std::vector<pid_t> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') tids.push_back(pid_t(std::stol(e->d_name)));
    closedir(d);
  }
  return tids;
}

TEST(ToolkitThreads, OnlyTheMainThreadRunsInTheClassTheEngineRaisedItTo) {
  desktop::QtMainThreadDispatcher dispatcher;
  SetMainThreadDispatcher(&dispatcher);
  CtovraTcuModel model;
  CtovraUsb::SetBackend(&model);
  ScriptedAlerts alerts;
  QSettings().clear();
  {
    AppController app;
    ASSERT_TRUE(app.startup());
    const SchedClass main = classOf(0);
    if (main.policy != SCHED_RR) {
      app.requestQuit();
      CtovraUsb::SetBackend(nullptr);
      SetMainThreadDispatcher(nullptr);
      GTEST_SKIP() << "the main thread may not be raised here (no real-time permission)";
    }
    EXPECT_EQ(main.priority, 62);

    // A pool of the toolkit's own, the application's shared pool and a thread of its own, each
    // started now, from the raised main thread.
    std::atomic<int> policies[3];
    std::atomic<int> priorities[3];
    auto report = [&](int i) {
      const SchedClass c = classOf(0);
      policies[i] = c.policy;
      priorities[i] = c.priority;
    };
    QThreadPool pool;
    pool.start([&] { report(0); });
    QThreadPool::globalInstance()->start([&] { report(1); });
    std::unique_ptr<QThread> thread(QThread::create([&] { report(2); }));
    thread->start();
    ASSERT_TRUE(pool.waitForDone(60000));
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(60000));
    ASSERT_TRUE(thread->wait(60000));
    const char* names[] = {"a pool's thread", "the shared pool's thread", "a thread"};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(names[i]);
      EXPECT_EQ(policies[i], SCHED_OTHER);
      EXPECT_EQ(priorities[i], 0);
    }

    // Every thread of the process: none but the main thread at the main thread's class (the
    // program's own real-time threads set classes of their own).
    const pid_t self = getpid();
    for (pid_t tid : threadsOfProcess()) {
      if (tid == self) continue;
      const SchedClass c = classOf(tid);
      if (c.policy < 0) continue;  // ended meanwhile
      EXPECT_FALSE(c.policy == SCHED_RR && c.priority == main.priority) << "thread " << tid;
    }
    EXPECT_TRUE(app.requestQuit());
  }
  CtovraUsb::SetBackend(nullptr);
  SetMainThreadDispatcher(nullptr);
}

}  // namespace
