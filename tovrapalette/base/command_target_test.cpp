#include "tovrapalette/base/command_target.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tovrapalette/base/object.h"

using namespace OrvaneSDK;

namespace {

struct Recorder : ItovraEventHandler {
  explicit Recorder(int id, std::vector<int>* order = nullptr) : id(id), order(order) {}
  void OnEvent(uint32_t source, uint32_t code, uintptr_t p1, uintptr_t p2) override {
    if (order) order->push_back(id);
    last = {source, code, p1, p2};
    ++count;
  }
  struct Ev {
    uint32_t source, code;
    uintptr_t p1, p2;
  } last{};
  int id;
  std::vector<int>* order;
  int count = 0;
};

struct Target : CtovraCommandTargetDefault {
  Target() : CtovraCommandTargetDefault(SRC_MIXER) {}
  void OnCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override {
    SendEvent(command + 100, p1, p2);
  }
};

// Records commands as they run on the worker; a command may post another to itself.
struct Worker : CtovraCommandTargetThreaded {
  Worker() : CtovraCommandTargetThreaded(SRC_PLAYERA) {}
  ~Worker() override { Stop(); }
  void OnCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override {
    std::lock_guard<std::mutex> l(m);
    ran.push_back(command);
    threads.push_back(std::this_thread::get_id());
    if (command == 90000) PostCommand(90001, 0, 0);
    if (p1 && command == 700) reinterpret_cast<Orvane::OVObject*>(p1)->Release();
    (void)p2;
  }
  void OnIdle() override { idles.fetch_add(1); }
  void OnDropCommand(uint32_t command, uintptr_t p1, uintptr_t) override {
    if (command == 700 && p1) reinterpret_cast<Orvane::OVObject*>(p1)->Release();
    dropped.fetch_add(1);
  }
  std::vector<uint32_t> Ran() {
    std::lock_guard<std::mutex> l(m);
    return ran;
  }
  std::mutex m;
  std::vector<uint32_t> ran;
  std::vector<std::thread::id> threads;
  std::atomic<int> idles{0};
  std::atomic<int> dropped{0};
};

template <typename F>
bool WaitUntil(F f, int ms = 5000) {
  for (int i = 0; i < ms; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return f();
}

}  // namespace

TEST(CommandTargetTest, HandlersHearEventsInSlotOrderOnce) {
  Target t;
  std::vector<int> order;
  std::vector<Recorder> hs;
  hs.reserve(11);
  for (int i = 0; i < 11; ++i) hs.emplace_back(i, &order);
  t.RegisterHandler(&hs[3]);
  t.RegisterHandler(&hs[3]);  // a second registration fills no second slot
  for (int i = 0; i < 11; ++i) t.RegisterHandler(&hs[i]);
  t.PostCommand(7, 0xDEADBEEFCAFEull, 9);
  // hs[3] came first; the others follow in the order registered; the eleventh finds no slot.
  EXPECT_EQ(order, (std::vector<int>{3, 0, 1, 2, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(hs[10].count, 0);
  EXPECT_EQ(hs[0].last.source, SRC_MIXER);
  EXPECT_EQ(hs[0].last.code, 107u);
  EXPECT_EQ(hs[0].last.p1, 0xDEADBEEFCAFEull);  // pointer-sized parameters survive whole
}

TEST(CommandTargetTest, ReRegisteringAfterAnEarlierSlotFreedKeepsOneSlot) {
  Target t;
  Recorder a(1), b(2);
  t.RegisterHandler(&a);
  t.RegisterHandler(&b);
  t.UnregisterHandler(&a);
  t.RegisterHandler(&b);  // slot 0 is free now, but b already sits in slot 1
  t.SendEvent(1, 0, 0);
  EXPECT_EQ(b.count, 1);
  t.UnregisterHandler(&b);
  t.SendEvent(1, 0, 0);
  EXPECT_EQ(b.count, 1);
  t.UnregisterHandler(&a);  // never registered now: nothing happens
}

TEST(CommandTargetTest, ParameterHelpersRoundTrip) {
  EXPECT_EQ(ParamToFloat(FloatToParam(-1.25f)), -1.25f);
  EXPECT_EQ(FloatToParam(1.0f), 0x3F800000u);
  EXPECT_EQ(ParamToInt(IntToParam(-5)), -5);
  EXPECT_EQ(MidiParam(2, 17), (2u << 16) | 17u);
}

TEST(CommandTargetThreadedTest, RunsInOrderOnItsOwnThreadWithOneIdlePerBurst) {
  Worker w;
  // The burst waits in the ring until the first post after Start, so it runs as one burst however
  // the threads are scheduled.
  for (uint32_t c = 1000; c < 1010; ++c) w.PostCommand(c, 0, 0);
  ASSERT_TRUE(w.Start(CtovraThread::PRIORITY_NORMAL));
  w.PostCommand(1010, 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return w.Ran().size() == 11 && w.idles.load() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(w.idles.load(), 1);
  std::vector<uint32_t> expect;
  for (uint32_t c = 1000; c <= 1010; ++c) expect.push_back(c);
  EXPECT_EQ(w.Ran(), expect);
  for (auto id : w.threads) EXPECT_NE(id, std::this_thread::get_id());

  w.PostCommand(1, 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return w.idles.load() == 2; }));
}

TEST(CommandTargetThreadedTest, SelfPostRunsAfterWaitingCommands) {
  Worker w;
  w.PostCommand(90000, 0, 0);
  w.PostCommand(502, 0, 0);
  w.PostCommand(503, 0, 0);
  ASSERT_TRUE(w.Start(CtovraThread::PRIORITY_NORMAL));
  // Posts before Start wait until the first post after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(w.Ran().empty());
  w.PostCommand(504, 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return w.Ran().size() == 5; }));
  EXPECT_EQ(w.Ran(), (std::vector<uint32_t>{90000, 502, 503, 504, 90001}));
}

TEST(CommandTargetThreadedTest, DropsOldestPastTheLimitAndReleasesWhatItCarried) {
  Worker w;  // not started: everything waits
  std::vector<int> destroyed;
  struct Obj : Orvane::OVObject {
    Obj(std::vector<int>* d, int i) : d(d), i(i) {}
    ~Obj() override { d->push_back(i); }
    std::vector<int>* d;
    int i;
  };
  // The first command carries an object reference; it is the one dropped.
  w.PostCommand(700, reinterpret_cast<uintptr_t>(new Obj(&destroyed, 1)), 0);
  for (uint32_t c = 2; c <= 10001; ++c) w.PostCommand(c, 0, 0);
  EXPECT_EQ(w.Waiting(), 10000u);
  EXPECT_EQ(w.dropped.load(), 1);
  EXPECT_EQ(destroyed, std::vector<int>{1});

  ASSERT_TRUE(w.Start(CtovraThread::PRIORITY_NORMAL));
  w.PostCommand(10002, 0, 0);  // drops command 2
  ASSERT_TRUE(WaitUntil([&] { return w.Ran().size() == 10000; })) << w.Ran().size();
  auto ran = w.Ran();
  EXPECT_EQ(ran.front(), 3u);
  EXPECT_EQ(ran.back(), 10002u);
  for (size_t i = 1; i < ran.size(); ++i) ASSERT_EQ(ran[i], ran[i - 1] + 1);
}
