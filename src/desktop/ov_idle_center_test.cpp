// The idle tick: listeners called in the order added, duplicates, removal (also by destruction,
// also in the middle of a tick), and one timer however often it is started.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QTest>
#include <gtest/gtest.h>

#include "src/desktop/ov_idle_center.h"

namespace {

class Listener : public OVIdleListener {
 public:
  Listener(std::string name, std::vector<std::string>* calls) : m_name(std::move(name)), m_calls(calls) {}
  void onIdle(OVIdleCenter* center) override {
    EXPECT_EQ(center, OVIdleCenter::defaultCenter());
    m_calls->push_back(m_name);
    if (then) then();
  }
  std::function<void()> then;

 private:
  std::string m_name;
  std::vector<std::string>* m_calls;
};

class IdleCenter : public ::testing::Test {
 protected:
  OVIdleCenter* c = OVIdleCenter::defaultCenter();
  std::vector<std::string> calls;
  void TearDown() override {
    c->stopIdle();
    EXPECT_EQ(c->listenerCount(), 0u);  // every listener of a test left with it
  }
  // Runs the event loop until n more ticks have come (bounded by a generous number of rounds).
  void waitForCalls(std::size_t n) {
    for (int i = 0; i < 1000 && calls.size() < n; ++i) QTest::qWait(5);
  }
};

TEST_F(IdleCenter, OneInstanceCallsInOrderAddedWithDuplicates) {
  EXPECT_EQ(OVIdleCenter::defaultCenter(), c);
  Listener a("a", &calls), b("b", &calls), d("d", &calls);
  c->addListener(&b);
  c->addListener(&a);
  c->addListener(&b);
  c->addListener(&d);
  c->onTimer();
  EXPECT_EQ(calls, (std::vector<std::string>{"b", "a", "b", "d"}));
  calls.clear();
  c->removeListener(&b);  // both entries
  c->onTimer();
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "d"}));
  c->removeListener(&a);
  c->removeListener(&d);
}

TEST_F(IdleCenter, ListenersLeaveWhenDestroyedEvenDuringATick) {
  Listener a("a", &calls);
  auto b = std::make_unique<Listener>("b", &calls);
  auto d = std::make_unique<Listener>("d", &calls);
  Listener e("e", &calls);
  c->addListener(&a);
  c->addListener(b.get());
  c->addListener(d.get());
  c->addListener(&e);
  c->addListener(b.get());
  // a destroys d, which comes later in this tick; b removes itself and adds a new listener.
  Listener late("late", &calls);
  a.then = [&] { d.reset(); };
  b->then = [&] {
    c->removeListener(b.get());
    c->addListener(&late);
  };
  c->onTimer();
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "e"}));
  calls.clear();
  a.then = nullptr;
  c->onTimer();
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "e", "late"}));
  b.reset();  // no longer listed: its destructor's removal finds nothing
  c->removeListener(&a);
  c->removeListener(&e);
  c->removeListener(&late);
  EXPECT_EQ(c->listenerCount(), 0u);
}

TEST_F(IdleCenter, TicksWhileStartedOnceAndNotAfterStop) {
  Listener a("a", &calls);
  c->addListener(&a);
  c->onTimer();  // a tick by hand while stopped is still one tick
  calls.clear();
  EXPECT_FALSE(c->isRunning());
  c->startIdle();
  c->startIdle();  // no second timer
  EXPECT_TRUE(c->isRunning());
  // The first tick is due at once: a few turns of the event loop bring it, without waiting.
  for (int i = 0; i < 20 && calls.empty(); ++i) QCoreApplication::processEvents();
  EXPECT_GE(calls.size(), 1u);
  waitForCalls(4);
  EXPECT_GE(calls.size(), 4u);
  c->stopIdle();
  c->stopIdle();
  const std::size_t atStop = calls.size();
  QTest::qWait(150);  // several intervals: a second timer would still tick
  EXPECT_EQ(calls.size(), atStop);

  c->startIdle();  // start and stop may repeat
  waitForCalls(atStop + 2);
  EXPECT_GE(calls.size(), atStop + 2);
  c->removeListener(&a);
}

TEST_F(IdleCenter, AListenerMayStopTheTick) {
  Listener a("a", &calls), b("b", &calls);
  c->addListener(&a);
  c->addListener(&b);
  a.then = [&] { c->stopIdle(); };
  c->startIdle();
  waitForCalls(2);
  QTest::qWait(100);
  // The tick that stopped it ran to its end, and no other followed.
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(c->isRunning());
  c->removeListener(&a);
  c->removeListener(&b);
}

TEST_F(IdleCenter, NextTickIsDueOneIntervalAfterThePreviousBegan) {
  // A tick that overran the interval is followed at once; a quick one leaves the rest of the
  // interval. Either way one tick follows, so missed ticks are never made up in a burst.
  qint64 now = 1000;
  c->setClockForTesting([&] { return now; });
  Listener l("l", &calls);
  std::vector<int> delays;  // the delay armed after the previous tick, seen from the next one
  const qint64 took[] = {100, 10, 33, 0, 40};
  l.then = [&] {
    delays.push_back(c->nextTickDelay());
    now += took[(calls.size() - 1) % std::size(took)];
  };
  c->addListener(&l);
  c->startIdle();
  waitForCalls(6);
  c->stopIdle();
  c->setClockForTesting(nullptr);
  ASSERT_GE(delays.size(), 6u);
  // At once first; then after ticks of 100, 10, 33, 0 and 40 ms.
  EXPECT_EQ(std::vector<int>(delays.begin(), delays.begin() + 6), (std::vector<int>{0, 0, 23, 0, 33, 0}));
  c->removeListener(&l);
}

}  // namespace
