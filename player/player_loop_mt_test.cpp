// The loop deck on its own thread while a device pulls its audio: rapid loop, cue, sync and filter
// commands from another thread. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "player/player_loop.h"
#include "player/player_loop_test_support.h"

using namespace OrvaneSDK;
using namespace player_testing;

namespace {

constexpr int kRate = 44100;
constexpr int kHb = 11025;

// A deck freed while its command thread is held inside a command (in the delivery of the command's
// event), with the stop's limit made short: the deck's destructor returns only once the command has
// ended. A destructor that went on when the stop gave up would free the deck under the command.
TEST(LoopDeckTeardown, ADeckIsFreedOnlyAfterItsCommandThreadHasLeftTheCommand) {
  struct Holding : ItovraEventHandler {
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    void OnEvent(uint32_t, uint32_t code, uintptr_t, uintptr_t) override {
      if (code != PLYEVT_CUESTORED) return;
      inside = true;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  const auto waitFor = [](const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!flag.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag.load();
  };
  // Never freed: a deck freed too early leaves its command thread waiting in it for good, so that
  // the failing run does not go on in freed memory.
  auto* held = new Holding;
  const uint32_t savedLimit = CtovraThread::s_dwStopWaitMs.load();
  struct RestoreLimit {
    uint32_t ms;
    ~RestoreLimit() { CtovraThread::s_dwStopWaitMs = ms; }
  } restore{savedLimit};
  CtovraThread::s_dwStopWaitMs = 20;

  auto* deck = new CtovraPlayerLoop(SRC_PLAYERA, 3);
  deck->RegisterHandler(held);
  ASSERT_TRUE(deck->Start(CtovraThread::PRIORITY_NORMAL));
  deck->PostCommand(PLYCMD_CUESTORED, 0, 0);
  ASSERT_TRUE(waitFor(held->inside, std::chrono::seconds(60)));

  std::atomic<bool> freed{false};
  std::thread freer([&] {
    delete deck;
    freed = true;
  });
  // A hundred times the stop's limit: a destructor that gives up with the stop has returned by now.
  if (waitFor(freed, std::chrono::seconds(2))) {
    freer.join();
    FAIL() << "the deck was freed while its command thread was still in a command";
  }
  held->release = true;
  if (!waitFor(freed, std::chrono::seconds(60))) {
    freer.detach();
    FAIL() << "the deck was not freed after its command ended";
  }
  freer.join();
  delete held;
}

TEST(LoopDeckStress, RapidLoopCueSyncAndFilterCommandsWhilePlaying) {
  tarn_testing::TempDir dir;
  EventLog events;
  CtovraPlayerLoop deck(SRC_PLAYERA, 3);
  deck.Output()->SetFrameSize(256, 2, kRate);
  deck.RegisterHandler(&events);
  ASSERT_TRUE(deck.Start(CtovraThread::PRIORITY_NORMAL));

  const std::string path = dir.file("a.wav");
  WriteWav(path, kRate, 2, 30 * kRate, [](int64_t k, int) { return 0.3 * std::sin(2 * M_PI * 400.0 * k / kRate); });
  auto* track = new GridTrack();
  track->SetLocationFromPath(path.c_str());
  const int n = (30 * kRate - 4410) / kHb;
  track->SetBeatData(GridBlob(RegularGrid(n, 4410, kHb), GridText(n, kRate, kHb, "120.0")));
  track->SetBPM(120);
  for (int64_t c : {int64_t(0), int64_t(kRate), int64_t(25 * kRate), int64_t(30 * kRate), int64_t(30 * kRate)})
    track->AddCue(c);

  std::atomic<bool> pumping{true};
  std::atomic<int64_t> pulled{0};
  std::thread device([&] {
    std::vector<double> block(256 * 2);
    while (pumping.load()) {
      deck.Output()->ReadSamples(block.data(), 256, 2);
      pulled.fetch_add(256);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // A failing assertion returns from the test: the device thread is still ended and joined.
  struct StopDevice {
    std::atomic<bool>& pumping;
    std::thread& thread;
    ~StopDevice() {
      pumping = false;
      if (thread.joinable()) thread.join();
    }
  } stopDevice{pumping, device};

  std::vector<int32_t> response(65, 0);
  auto load = [&] {
    track->Retain();
    deck.PostCommand(PLYCMD_LOAD, reinterpret_cast<uintptr_t>(static_cast<OVTrack*>(track)), 0);
  };
  load();
  deck.PostCommand(PLYCMD_RESPONSEPOINTS, 64, 0);
  deck.PostCommand(PLYCMD_RESPONSEBUFFER, reinterpret_cast<uintptr_t>(response.data()), 0);
  ASSERT_TRUE(events.WaitFor(PLYEVT_LOADED));
  deck.PostCommand(CMD_NOTEON, MidiParam(1, NOTE_PLAY), 127);

  std::mt19937 rng(7);
  auto note = [&](uint16_t n) { deck.PostCommand(CMD_NOTEON, MidiParam(1, n), 127); };
  const uint16_t notes[] = {49, 50, 51, 52, 53, 54, 55, 56, 59, 60, 61, 63, 64, 66, 67, 68, 69, 70, 71,
                            72, 75, 78, NOTE_STORECUE, NOTE_CUE, NOTE_PLAY, NOTE_PLAY, NOTE_STOP, NOTE_LASTCUE};
  for (int i = 0; i < 3000; ++i) {
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2:
        note(notes[rng() % (sizeof(notes) / sizeof(notes[0]))]);
        if (rng() % 2) deck.PostCommand(CMD_NOTEOFF, MidiParam(1, NOTE_CUE), 0);
        break;
      case 3:
        deck.PostCommand(PLYCMD_CREATELOOP, 1 + rng() % 8, 0);
        break;
      case 4:
        deck.PostCommand(PLYCMD_SYNCLOCK, rng() % 2, 0);
        break;
      case 5:
        deck.PostCommand(PLYCMD_FILTERFREQ, 50 + rng() % 15000, 0);
        deck.PostCommand(PLYCMD_FILTERWIDTH, FloatToParam(float(int(rng() % 200) - 100) / 100.0f), 0);
        break;
      case 6:
        deck.PostCommand(CMD_CONTROLLER, MidiParam(1, CTRL_MOVELOOP), rng() % 2 ? 127 : 1);
        deck.PostCommand(PLYCMD_MOVECUE, IntToParam(-1), IntToParam(int(rng() % 9) - 4));
        break;
      case 7:
        deck.PostCommand(rng() % 2 ? PLYCMD_BPMUP : PLYCMD_BPMDOWN, 0, 0);
        deck.PostCommand(PLYCMD_SHIFTGRID, IntToParam(int(rng() % 61) - 30), 0);
        break;
      case 8:
        deck.PostCommand(PLYCMD_TRANSPORTFX, rng() % 6, 0);
        deck.PostCommand(PLYCMD_JUMPBEATS, IntToParam(int(rng() % 5) - 2), 0);
        break;
      default:
        deck.PostCommand(CMD_IDLE, 0, 0);
        deck.PostCommand(PLYCMD_SEEK, rng() % 25000, 0);
        if (rng() % 50 == 0) {
          note(NOTE_UNLOAD);
          load();
          note(NOTE_PLAY);
        }
        break;
    }
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  deck.PostCommand(PLYCMD_RESPONSEBUFFER, 0, 0);
  // Everything queued runs in order: the unload comes last, and answers.
  note(NOTE_UNLOAD);
  deck.PostCommand(PLYCMD_LOOPINFO, 4242, 4242);  // echoed once everything before it has run
  bool done = false;
  for (int i = 0; i < 30000 && !done; ++i) {
    for (const Event& e : events.Take()) done = done || (e.code == PLYEVT_LOOPINFO && e.p1 == 4242);
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(done);
  // The output still gives samples after the burst. Waited for, not assumed: on a loaded machine
  // the device thread may not have run once yet.
  const int64_t pulledBefore = pulled.load();
  for (int i = 0; i < 30000 && pulled.load() <= pulledBefore; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  pumping = false;
  device.join();
  deck.Stop();

  // The deck kept playing and answering, and the unload left it clean.
  EXPECT_GT(pulled.load(), pulledBefore);
  EXPECT_TRUE(response[0] == 0 || response[0] == 64);
  EXPECT_GE(deck.GridShift(), 0);
  EXPECT_LT(deck.GridShift(), 120);
  EXPECT_EQ(0, deck.LoopRunning());
  EXPECT_EQ(0, deck.SyncLock());
  EXPECT_EQ(0, deck.HalfBeatLength());
  EXPECT_EQ(1, track->RetainCount());
  track->Release();
}

}  // namespace
