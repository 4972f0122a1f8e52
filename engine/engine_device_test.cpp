// A controller device that disappears while both decks are loaded and one plays: the engine falls
// back to the silent device on the idle tick, tries the lost device again every so many ticks and
// takes it back once it opens again. The device runs on a fake ALSA backend that the test unplugs,
// or on the real one, where the controller's card writes into a pipe whose reader has ended.

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <future>

#include "engine/testing/engine_rig.h"
#include "tovrapalette/platform/linux/audio_device_linux.h"
#include "tovrapalette/testing/alsa_home.h"
#include "tovrapalette/testing/fake_alsa_pcm.h"

using namespace engine_testing;

namespace {

tarn_testing::AlsaHome g_home(
    "pcm.tarndeck {\n"
    "  type file\n"
    "  slave.pcm null\n"
    "  file \"|true\"\n"
    "  format raw\n"
    "  hint { show on description \"TARN USB Controller\" }\n"
    "}\n");

std::atomic<int> g_gone{0};
std::atomic<int> g_writes{0};
std::atomic<int> g_opens{0};

// The controller's sound card, as a PCM that can be pulled out.
class UnpluggablePcm : public tarn_testing::FakeAlsaPcm {
 public:
  UnpluggablePcm() : FakeAlsaPcm(8) {}
  int Open(const char*) override {
    if (g_gone.load()) return -ENODEV;
    g_opens.fetch_add(1);
    return 0;
  }
  long Write(const void*, uint32_t frames) override {
    if (g_gone.load()) return -ENODEV;
    g_writes.fetch_add(1);
    return frames;
  }
  long Avail() override { return g_gone.load() ? -ENODEV : 1 << 20; }
};

std::vector<uintptr_t> Codes(const std::vector<Event>& events) {
  std::vector<uintptr_t> out;
  for (const Event& e : events) out.push_back(e.p1);
  return out;
}

int64_t PositionMs(EngineRig& rig, CtovraPlayerLoop* deck, uint32_t source) {
  const size_t at = rig.log.Size();
  deck->PostCommand(PLYCMD_REPORTPOSITION, 0, 0);
  const size_t got = rig.log.WaitFor(source, PLYEVT_POSITION, at);
  EXPECT_NE(got, 0u);
  return got ? int64_t(rig.log.Events(got - 1)[0].p1) : -1;
}

}  // namespace

TEST(EngineDevice, LostDeviceFallsBackToSilenceAndReturns) {
  CtovraAudioDeviceLinux::SetPcmFactory([]() -> CtovraAlsaPcm* { return new UnpluggablePcm(); });
  EngineRig rig;
  rig.Start();
  int controller = -1;
  for (size_t i = 0; i < rig.engine->DeviceNames().size(); ++i)
    if (rig.engine->DeviceNames()[i] == "TARN USB Controller") controller = int(i);
  ASSERT_GT(controller, 0);
  const std::string controllerId = rig.engine->DeviceIdentifiers()[size_t(controller)];
  ASSERT_EQ(controllerId, rig.engine->DeviceIdentifier());

  // Deck A plays, deck B holds a paused position.
  const std::string a = rig.dir.file("a.wav"), b = rig.dir.file("b.wav");
  ASSERT_TRUE(WriteBeatWav(a, 120, 30));
  ASSERT_TRUE(WriteBeatWav(b, 126, 30));
  ASSERT_TRUE(rig.AddAndAnalyse({a, b}));
  rig.SelectLibrary(0);
  for (auto [deck, path] : {std::pair<uint32_t, std::string>{1, a}, {2, b}}) {
    rig.engine->Reader()->PostCommand(RDRCMD_SETCURRENTTRACK, IntToParam(rig.RowOf(path)), 0);
    const size_t at = rig.log.Size();
    rig.Note(deck, NOTE_LOADSELECTED);
    ASSERT_NE(rig.log.WaitFor(deck, PLYEVT_LOADED, at), 0u);
    rig.Press(deck, NOTE_PLAY);
  }
  rig.Ticks(20);
  rig.Press(2, NOTE_PLAY);  // B pauses
  rig.Ticks(3);
  const int64_t aBefore = PositionMs(rig, rig.engine->PlayerA(), SRC_PLAYERA);
  const int64_t bBefore = PositionMs(rig, rig.engine->PlayerB(), SRC_PLAYERB);
  ASSERT_GT(aBefore, 0);
  ASSERT_GT(bBefore, 0);

  // Unplugged: the loss is noted without an event, and later errors stay quiet.
  size_t at = rig.log.Size();
  g_gone = 1;
  for (int i = 0; i < 2000 && !rig.engine->Recovering(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(rig.engine->Recovering(), 1);
  rig.engine->Error(ERR_NODEVICE);
  EXPECT_TRUE(rig.log.Of(SRC_ENGINE, {ENGEVT_ERROR}, at).empty());

  // The 41st idle tick takes the silent device, within the tick.
  int ticks = 0;
  while (rig.log.Of(SRC_ENGINE, {ENGEVT_SOUNDCARDSELECT}, at).empty() && ticks < 100) {
    rig.Tick();
    ++ticks;
  }
  EXPECT_EQ(ticks, 41);
  std::vector<Event> sel = rig.log.Of(SRC_ENGINE, {ENGEVT_SOUNDCARDSELECT}, at);
  ASSERT_EQ(sel.size(), 1u);
  EXPECT_EQ(sel[0].p1, 0u);
  EXPECT_STREQ(rig.engine->DeviceIdentifier(), rig.engine->DeviceIdentifiers()[0].c_str());
  EXPECT_EQ(rig.engine->Recovering(), 1);
  EXPECT_EQ(Codes(rig.log.Of(SRC_ENGINE, {ENGEVT_NOSOUNDCARD}, at)), std::vector<uintptr_t>{1});

  // Still gone at the next attempt: nothing changes and nothing is reported.
  at = rig.log.Size();
  for (int i = 0; i < 41; ++i) rig.Tick();
  EXPECT_TRUE(rig.log.Of(SRC_ENGINE, {ENGEVT_SOUNDCARDSELECT, ENGEVT_ERROR}, at).empty());
  EXPECT_EQ(rig.engine->Recovering(), 1);

  // Plugged back: the following attempt takes it again.
  g_gone = 0;
  const int writesBefore = g_writes.load();
  at = rig.log.Size();
  ticks = 0;
  while (rig.log.Of(SRC_ENGINE, {ENGEVT_SOUNDCARDSELECT}, at).empty() && ticks < 100) {
    rig.Tick();
    ++ticks;
  }
  EXPECT_EQ(ticks, 41);
  sel = rig.log.Of(SRC_ENGINE, {ENGEVT_SOUNDCARDSELECT, ENGEVT_RATE}, at);
  ASSERT_EQ(sel.size(), 2u);
  EXPECT_EQ(sel[0].p1, uintptr_t(controller));
  EXPECT_EQ(sel[1].p1, 48000u);
  EXPECT_EQ(rig.engine->DeviceIdentifier(), controllerId);
  EXPECT_EQ(rig.engine->Recovering(), 0);
  EXPECT_EQ(Codes(rig.log.Of(SRC_ENGINE, {ENGEVT_NOSOUNDCARD}, at)), std::vector<uintptr_t>{0});
  for (int i = 0; i < 2000 && g_writes.load() < writesBefore + 10; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(g_writes.load(), writesBefore + 10);

  // The decks went on where they were: A played on through the silent device, B did not move.
  const int64_t aAfter = PositionMs(rig, rig.engine->PlayerA(), SRC_PLAYERA);
  const int64_t bAfter = PositionMs(rig, rig.engine->PlayerB(), SRC_PLAYERB);
  EXPECT_GT(aAfter, aBefore);
  EXPECT_EQ(bAfter, bBefore);
  EXPECT_EQ(rig.engine->PlayerA()->IsPlaying(), 1);

  // An error after the recovery is reported again.
  at = rig.log.Size();
  rig.engine->Error(ERR_NODEVICE);
  EXPECT_EQ(rig.log.Of(SRC_ENGINE, {ENGEVT_ERROR}, at).size(), 1u);

  // Shut-down does not hang on the device that was lost once.
  auto done = std::async(std::launch::async, [&] { rig.Stop(); });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  done.wait();
  CtovraAudioDeviceLinux::SetPcmFactory(nullptr);
}

// The real ALSA backend on the controller's card, a file PCM whose pipe has no reader: its writes
// raise SIGPIPE, whose default action would end the program. The engine hears of a lost device
// instead, plays on through the silent one and says that no card plays.
TEST(EngineDevice, BrokenPipeIsALostDeviceAndTheProgramPlaysOn) {
  struct sigaction action {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
  ASSERT_EQ(action.sa_handler, SIG_DFL);
  EngineRig rig;
  rig.Start();
  int controller = -1;
  for (size_t i = 0; i < rig.engine->DeviceNames().size(); ++i)
    if (rig.engine->DeviceNames()[i] == "TARN USB Controller") controller = int(i);
  ASSERT_GT(controller, 0);
  ASSERT_EQ(rig.engine->DeviceIdentifiers()[size_t(controller)], rig.engine->DeviceIdentifier());

  const size_t at = rig.log.Size();
  const auto hang = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!rig.engine->Recovering() && std::chrono::steady_clock::now() < hang)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(rig.engine->Recovering(), 1);
  EXPECT_TRUE(rig.log.Of(SRC_ENGINE, {ENGEVT_ERROR}, at).empty());
  ASSERT_NE(rig.TickUntil(SRC_ENGINE, ENGEVT_NOSOUNDCARD, at), 0u);
  EXPECT_EQ(Codes(rig.log.Of(SRC_ENGINE, {ENGEVT_NOSOUNDCARD}, at)), std::vector<uintptr_t>{1});
  EXPECT_EQ(Codes(rig.log.Of(SRC_ENGINE, {ENGEVT_SOUNDCARDSELECT}, at)), std::vector<uintptr_t>{0});
  EXPECT_STREQ(rig.engine->DeviceIdentifier(), rig.engine->DeviceIdentifiers()[0].c_str());

  auto done = std::async(std::launch::async, [&] { rig.Stop(); });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  done.wait();
}
