/*
 * Tests the multiplexer's slot bookkeeping and its start and stop fan-out with a fake driver
 * (48000 Hz, 512 frames) and recording clients. Each client writes its id to a shared log on
 * start, minus its id on stop and 100 plus its id on a frame, so one vector shows which clients
 * were reached and in what slot order.
 */
#include "tovrapalette/device/sample_clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace OrvaneSDK {
namespace {

struct Driver : CtovraSampleClockDriver {
  uint32_t SampleRate() const override { return 48000; }
  uint32_t FrameSize() const override { return 512; }
  uint32_t FrameOffset() const override { return 0; }
  uint32_t FrameContext() const override { return 0; }
};

struct Client : CtovraSampleClockClient {
  Client(std::vector<int>* log, int id, int answer = 1) : log(log), id(id), answer(answer) {}
  int OnStart(const CtovraSampleClockDriver*) override {
    log->push_back(id);
    return answer;
  }
  void OnStop() override { log->push_back(-id); }
  void OnFrame(const CtovraSampleClockDriver*, CtovraSampleClockClient**) override { log->push_back(100 + id); }
  std::vector<int>* log;
  int id;
  int answer;
};

// Trace for four slots: a added twice takes one slot, b, c and d fill the other three, and e finds
// no free slot and is dropped, so one frame logs 101 to 104.
TEST(SampleClockMux, SlotsTakeEachClientOnceAndIgnoreOverflow) {
  std::vector<int> log;
  Client a(&log, 1), b(&log, 2), c(&log, 3), d(&log, 4), e(&log, 5);
  CtovraSampleClockMux4 mux;
  EXPECT_EQ(mux.ClientCount(), 4u);  // the capacity, however many are registered
  mux.AddClient(&a);
  mux.AddClient(&a);
  for (Client* x : {&b, &c, &d, &e}) mux.AddClient(x);
  Driver drv;
  mux.OnFrame(&drv, nullptr);
  EXPECT_EQ(log, (std::vector<int>{101, 102, 103, 104}));

  // A freed slot is reused by the next client, in slot order.
  log.clear();
  // Removing b frees the second slot, and e takes it, so the frame order becomes 101, 105, 103,
  // 104.
  mux.RemoveClient(&b);
  mux.AddClient(&e);
  mux.OnFrame(&drv, nullptr);
  EXPECT_EQ(log, (std::vector<int>{101, 105, 103, 104}));

  CtovraSampleClockMux6 mux6;
  EXPECT_EQ(mux6.ClientCount(), 6u);
}

TEST(SampleClockMux, StartIsReadyOnlyWhenEveryClientIsAndStartsThemAll) {
  struct Case {
    std::vector<int> answers;
    int ready;
  };
  // Any non-zero answer means ready: a client answering 2 must not veto the start.
  for (const Case& c : {Case{{}, 1}, Case{{1, 1}, 1}, Case{{1, 0, 1}, 0}, Case{{0, 1}, 0}, Case{{2, 1}, 1},
                        Case{{1, 2, 4}, 1}}) {
    std::vector<int> log;
    std::vector<Client> clients;
    // Reserving keeps emplace_back from reallocating, so the client addresses handed to the
    // multiplexer stay valid.
    clients.reserve(c.answers.size());
    CtovraSampleClockMux4 mux;
    for (size_t i = 0; i < c.answers.size(); ++i) clients.emplace_back(&log, int(i) + 1, c.answers[i]);
    for (auto& cl : clients) mux.AddClient(&cl);
    Driver drv;
    EXPECT_EQ(mux.OnStart(&drv), c.ready);
    // A zero answer does not cut the start short: in {1, 0, 1} the third client still logs its
    // start.
    EXPECT_EQ(log.size(), c.answers.size());  // each client was started
    log.clear();
    mux.OnStop();
    EXPECT_EQ(log.size(), c.answers.size());
  }
}

}  // namespace
}  // namespace OrvaneSDK
