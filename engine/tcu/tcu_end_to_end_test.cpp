// The TCU end to end: the real engine on the silent device with a library of generated tracks, the
// event bridge and the controllers' glue on a Qt event loop, the driver on the TCU model. The test
// plays the desktop's part: it delivers the posted events and runs the idle tick by hand.

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "engine/controllers.h"
#include "engine/event_bridge.h"
#include "engine/tcu/tcu_driver.h"
#include "engine/tcu/testing/tcu_rig.h"
#include "engine/testing/engine_rig.h"
#include "recordcase/database.h"
#include "tovrapalette/testing/alsa_home.h"

using namespace engine_testing;
using tcu_testing::DigitAt;

namespace {

// No device by the controller's name: the engine plays on the silent device.
tarn_testing::AlsaHome g_home("pcm.other {\n  type null\n  hint { show on description \"Another card\" }\n}\n");

class QtApp : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "tcu_end_to_end_test";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QCoreApplication>(argc, argv);
  }
  void TearDown() override { app.reset(); }
  std::unique_ptr<QCoreApplication> app;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QtApp);

struct Desk {
  EngineRig rig;
  tcu_testing::ModelBackend usb;
  std::unique_ptr<Controllers> glue;
  CtovraControllerTcu* tcu = nullptr;

  void Bridge(bool on) {
    ItovraCommandTarget* parts[] = {rig.engine,         rig.engine->PlayerA(),    rig.engine->PlayerB(),
                                    rig.engine->Mixer(), rig.engine->Recordcase()};
    for (ItovraCommandTarget* t : parts)
      on ? t->RegisterHandler(&CtovraEventHandlerHelper::GEventHandler)
         : t->UnregisterHandler(&CtovraEventHandlerHelper::GEventHandler);
  }
  // The engine started with its events bridged to the main thread, as the application does.
  void StartEngine() {
    Bridge(true);
    rig.Start();
    GpEngine = rig.engine;
  }
  // The controllers' glue and the TCU driver on the engine's library.
  void ConnectTcu() {
    glue = std::make_unique<Controllers>();
    tcu = CtovraControllerTcu::Create();
    ASSERT_EQ(tcu->Initialize(glue->commandTarget(), rig.engine->Recordcase()), 1);
  }
  ~Desk() {
    if (tcu) {
      tcu->Uninitialize();
      tcu->Release();
    }
    glue.reset();
    if (rig.engine->Initialised()) rig.Stop();
    Bridge(false);
    QCoreApplication::sendPostedEvents();
    GpEngine = nullptr;
  }
  // One tick of the desktop: posted events delivered, the engine's idle, the controllers' idle.
  void Tick(int n = 1, int sleepMs = 0) {
    for (int i = 0; i < n; ++i) {
      QCoreApplication::sendPostedEvents();
      rig.Tick();
      QCoreApplication::sendPostedEvents();
      glue->OnIdle();
      if (sleepMs) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    }
  }
  // Ticks in real time until done() holds; false when it did not within the bound.
  bool TickUntil(const std::function<bool()>& done, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Tick(1, 33);
    }
    return true;
  }
  std::string Main(int row) { return usb.model.TextRow(OrvaneSDK::TARNADR_TEXTMAIN, row); }
  bool BandAt(int y) { return usb.model.Pixel(0, y) && usb.model.Pixel(318, y); }
  int Seconds(int deck) { return DigitAt(usb.model, 553 + 23 * deck + 5) * 10 + DigitAt(usb.model, 553 + 23 * deck + 7); }
};

TEST(TcuEndToEnd, BrowseLoadPlaySearchAndReplugOnTheRealEngine) {
  Desk desk;
  EngineRig& rig = desk.rig;
  desk.Bridge(true);
  rig.Start();
  ASSERT_EQ(rig.engine->DeviceNames()[0], "No Sound");
  GpEngine = rig.engine;

  const std::vector<std::string> names = {"alpha", "bravo", "charlie"};
  std::vector<std::string> paths;
  for (size_t i = 0; i < names.size(); ++i) {
    paths.push_back(rig.dir.file(names[i] + ".wav"));
    const double f = 220.0 * double(i + 1);
    ASSERT_TRUE(WriteStereoWav(paths.back(), 44100, 44100 * 30,
                               [f](int64_t k, int) { return 0.2 * std::sin(2 * M_PI * f * double(k) / 44100.0); }));
  }
  ASSERT_TRUE(rig.AddAndAnalyse(paths));

  // The desktop's order: the glue, then the driver on the engine's record case.
  ASSERT_NO_FATAL_FAILURE(desk.ConnectTcu());
  CtovraControllerTcu* tcu = desk.tcu;
  CtovraTcuModel& model = desk.usb.model;

  // Connected: the cleared screen through the start-up delay, then the list.
  desk.Tick(48);
  EXPECT_EQ(model.Screen(), TARNSCREEN_BLANK);
  EXPECT_EQ(desk.Main(8), std::string(46, ' '));
  desk.Tick();
  EXPECT_EQ(model.Screen(), TARNSCREEN_MAIN);
  EXPECT_EQ(desk.Main(8).substr(1, 44), "Bpm  Title              Artist       Comment");
  ASSERT_EQ(tcu->TrackCount(), 3);
  std::vector<std::string> titles;
  for (int row = 9; row < 12; ++row) titles.push_back(desk.Main(row).substr(6, 18));
  for (const std::string& n : names)
    EXPECT_NE(std::find_if(titles.begin(), titles.end(), [&](const std::string& t) { return t.rfind(n, 0) == 0; }),
              titles.end())
        << n;
  EXPECT_EQ(desk.Main(12), std::string(46, ' '));
  EXPECT_TRUE(desk.BandAt(75));
  desk.Tick();

  // The jog of deck A (stopped) moves the highlight one row per four steps.
  model.SetButtons(0, 0);
  model.TurnJog(0, 4);
  desk.Tick(2);
  EXPECT_EQ(tcu->Reader()->CurrentTrack(), 1);
  EXPECT_TRUE(desk.BandAt(83));
  EXPECT_FALSE(desk.BandAt(75));
  const std::string chosen = desk.Main(10).substr(6, 18);

  // Load the highlighted track on deck A from the TCU and play it.
  model.Press(0, TCUBTN_LOAD);
  model.Release(0, TCUBTN_LOAD);
  ASSERT_TRUE(desk.TickUntil([&] { return desk.Main(6).substr(1, 18) == chosen; }));
  for (int i = 0; i < 5000 && !rig.engine->PlayerA()->Reader().IsSampleInCache(0, 44100); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(model.Led(0, 0));
  model.Press(0, TCUBTN_0008);
  model.Release(0, TCUBTN_0008);
  ASSERT_TRUE(desk.TickUntil([&] { return model.Led(0, 0); }));
  EXPECT_TRUE(tcu->DeckState(0).running);
  ASSERT_TRUE(desk.TickUntil([&] { return desk.Seconds(0) >= 1; }));
  const int first = desk.Seconds(0);
  ASSERT_TRUE(desk.TickUntil([&] { return desk.Seconds(0) > first; }));
  EXPECT_EQ(desk.Main(3).substr(15, 1), " ");
  tcu_testing::Shot(model, rig.dir.path(), "end_to_end_playing");

  // Pause: LED 0 blinks.
  model.Press(0, TCUBTN_0008);
  model.Release(0, TCUBTN_0008);
  ASSERT_TRUE(desk.TickUntil([&] { return tcu->DeckState(0).paused == 1; }));
  int changes = 0;
  bool was = model.Led(0, 0);
  desk.TickUntil([&] {
    changes += model.Led(0, 0) != was;
    was = model.Led(0, 0);
    return changes >= 2;
  }, 20);
  EXPECT_GE(changes, 2);

  // Search text typed on the TCU filters the list some ticks later.
  model.TypeText("charl", false);
  model.TypeText("\r", true);
  desk.Tick(26);
  EXPECT_EQ(tcu->TrackCount(), 1);
  EXPECT_EQ(desk.Main(9).substr(6, 7), "charlie");
  EXPECT_EQ(desk.Main(10), std::string(46, ' '));

  // Unplugged and plugged in again: the start-up delay once more, then the list read again (the
  // playlists are listed anew, unfiltered).
  const int resets = model.Resets();
  model.Unplug();
  desk.Tick();
  EXPECT_FALSE(tcu->IsConnected());
  model.Plug();
  desk.Tick();
  EXPECT_TRUE(tcu->IsConnected());
  EXPECT_EQ(model.Resets(), resets + 1);
  desk.Tick(46);
  EXPECT_EQ(model.Screen(), TARNSCREEN_BLANK);
  desk.Tick(2);
  EXPECT_EQ(model.Screen(), TARNSCREEN_MAIN);
  desk.Tick(2);
  EXPECT_EQ(tcu->TrackCount(), 3);
  EXPECT_NE(desk.Main(11), std::string(46, ' '));
  EXPECT_EQ(model.Refused(), 0) << model.LastRefusal();
  for (const Event& e : rig.log.Of(SRC_ENGINE, {ENGEVT_ERROR})) ADD_FAILURE() << "error " << e.p1;
}

// Another program holds the library's write lock for longer than the library waits: the add of a
// file is refused, the TCU names what was lost in the Find/List row, and gives the row back later.
TEST(TcuEndToEnd, AnAddTheLockedLibraryRefusesIsNoticedOnTheLcd) {
  Desk desk;
  EngineRig& rig = desk.rig;
  desk.StartEngine();
  ASSERT_NO_FATAL_FAILURE(desk.ConnectTcu());
  CtovraControllerTcu* tcu = desk.tcu;
  ASSERT_TRUE(desk.TickUntil([&] { return tcu->Page() == TCUPAGE_RECORDCASE && tcu->CurrentPlaylist(); }));
  desk.Tick(2);
  const std::string findRow = desk.Main(29);
  ASSERT_EQ(findRow.substr(1, 5), "Find:");
  ASSERT_EQ(findRow.substr(22, 5), "List:");

  Orvane::Recordcase::SetBusyTimeoutMs(300);
  sqlite3* other = Orvane::Recordcase::OpenConnection(rig.library.c_str());
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(Orvane::Recordcase::ExecSql(other, "BEGIN IMMEDIATE;"), SQLITE_OK);
  const std::string wav = rig.dir.file("refused.wav");
  ASSERT_TRUE(tarn_testing::MakeWav(wav));
  rig.engine->Recordcase()->PostCommand(RCCMD_ADDFILES, reinterpret_cast<uintptr_t>(tarn_testing::PathArray({wav})), 0);
  const std::string notice = " Library: files not added" + std::string(21, ' ');
  const bool noticed = desk.TickUntil([&] { return desk.Main(29) == notice; }, 30);
  Orvane::Recordcase::ExecSql(other, "ROLLBACK;");
  sqlite3_close(other);
  Orvane::Recordcase::SetBusyTimeoutMs(Orvane::Recordcase::kDefaultBusyTimeoutMs);
  ASSERT_TRUE(noticed) << desk.Main(29);
  tcu_testing::Shot(desk.usb.model, rig.dir.path(), "end_to_end_write_refused");

  // The add ends meanwhile and the list is rewritten; the notice keeps the row for its time.
  desk.Tick(CtovraControllerTcu::kNoticeTicks - 2);
  EXPECT_EQ(desk.Main(29), notice);
  EXPECT_EQ(tcu->TrackCount(), 0);
  desk.Tick(2);
  EXPECT_EQ(desk.Main(29), findRow);
  EXPECT_EQ(desk.usb.model.Refused(), 0) << desk.usb.model.LastRefusal();
}

// A loop set by hand with in and out on a deck: the deck reports its length in frames at the output
// rate, the glue passes it on in ms, and the grab page shows it in beats.
TEST(TcuEndToEnd, TheGrabPageShowsALoopSetByHandInBeats) {
  Desk desk;
  EngineRig& rig = desk.rig;
  desk.StartEngine();
  ASSERT_NO_FATAL_FAILURE(desk.ConnectTcu());
  CtovraTcuModel& model = desk.usb.model;
  desk.Tick(50);
  ASSERT_EQ(desk.tcu->Page(), TCUPAGE_RECORDCASE);
  model.SetButtons(0, 0);
  model.Press(0, TCUBTN_0004);
  ASSERT_EQ(desk.tcu->Page(), TCUPAGE_GRAB);

  // 120 BPM: 500 ms a beat; in and out 4.5 beats apart.
  const uint32_t rate = rig.engine->SampleRate();
  ASSERT_GT(rate, 0u);
  ItovraEventHandler& bridge = CtovraEventHandlerHelper::GEventHandler;
  bridge.OnEvent(SRC_PLAYERA, PLYEVT_BEATMS, FloatToParam(500.0f), 0);
  bridge.OnEvent(SRC_PLAYERA, PLYEVT_LOOPCREATED, 0, uintptr_t(rate) * 9 / 4);
  desk.Tick();
  EXPECT_EQ(desk.Main(20).substr(10, 11), "Length:4.5 ");
  EXPECT_EQ(desk.tcu->DeckState(0).loopBeats, 4);
  model.Release(0, TCUBTN_0004);
}

// A desk whose library holds three short tracks, the driver connected and through its start-up
// delay with the list shown.
void OpenDesk(Desk& desk) {
  EngineRig& rig = desk.rig;
  desk.StartEngine();
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    paths.push_back(rig.dir.file("track" + std::to_string(i) + ".wav"));
    const double f = 220.0 * double(i + 1);
    ASSERT_TRUE(WriteStereoWav(paths.back(), 44100, 44100 * 8,
                               [f](int64_t k, int) { return 0.2 * std::sin(2 * M_PI * f * double(k) / 44100.0); }));
  }
  ASSERT_TRUE(rig.AddAndAnalyse(paths));
  ASSERT_NO_FATAL_FAILURE(desk.ConnectTcu());
  desk.Tick(50);
  ASSERT_TRUE(desk.TickUntil([&] { return desk.tcu->TrackCount() == 3; }));
}

// Plugged in again, through the start-up delay, with the list and a current track.
void Replug(Desk& desk) {
  desk.usb.model.Unplug();
  desk.Tick();
  desk.usb.model.Plug();
  desk.Tick(50);
  ASSERT_TRUE(desk.TickUntil([&] {
    return desk.tcu->Page() == TCUPAGE_RECORDCASE && desk.tcu->TrackCount() == 3 &&
           desk.tcu->Reader()->CurrentTrack() >= 0;
  }));
}

// One input report of a random type: a deck state with one or two buttons changed and the counters,
// fader and selector moved; a soft-button press or release; or a piece of search text.
std::array<uint8_t, TCU_INREPORT_SIZE> RandomReport(std::mt19937& rng, std::array<uint16_t, 2>& buttons) {
  static constexpr uint16_t kBits[] = {TCUBTN_LOAD, TCUBTN_0004, TCUBTN_0008, TCUBTN_0100, TCUBTN_0200,
                                       TCUBTN_0400, TCUBTN_0800, TCUBTN_1000, TCUBTN_2000, TCUBTN_SHIFT};
  std::array<uint8_t, TCU_INREPORT_SIZE> r{};
  const int type = int(rng() % 3) + 1;
  r[TCUIN_TYPE] = uint8_t(type);
  if (type == TCUIN_DECKSTATE) {
    const int m = int(rng() % 2);
    for (int flips = int(rng() % 2) + 1; flips > 0; --flips) buttons[m] ^= kBits[rng() % std::size(kBits)];
    for (int k = 0; k < 2; ++k) {
      r[TCUIN_BUTTONS + 2 * k] = uint8_t(buttons[k]);
      r[TCUIN_BUTTONS + 2 * k + 1] = uint8_t(buttons[k] >> 8);
      r[TCUIN_JOG + k] = uint8_t(rng() % 8);
      r[TCUIN_ENCODER + k] = uint8_t(rng() % 4);
      r[TCUIN_SELECTOR + k] = uint8_t(rng() % 14);
    }
  } else if (type == TCUIN_SOFTBUTTON) {
    r[TCUIN_BUTTONID] = uint8_t(rng() % 14 + 1);
    r[TCUIN_BUTTONUP] = uint8_t(rng() % 2);
  } else {
    const int n = int(rng() % 6);
    for (int i = 0; i < n; ++i) r[size_t(TCUIN_TEXT + i)] = uint8_t('a' + rng() % 3);
    if (rng() % 3 == 0) r[size_t(TCUIN_TEXT + n)] = '\r';
    r[TCUIN_APPEND] = uint8_t(rng() % 2);
  }
  return r;
}

TEST(TcuEndToEndReplug, LoadWorksAfterRandomInputWithReplugs) {
  for (unsigned seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Desk desk;
    OpenDesk(desk);
    if (HasFatalFailure()) return;
    EngineRig& rig = desk.rig;
    CtovraTcuModel& model = desk.usb.model;
    std::mt19937 rng(seed);
    std::array<uint16_t, 2> buttons{};
    for (int i = 0; i < 100; ++i) {
      if (rng() % 50 == 0) {
        model.Unplug();
        desk.Tick();
        model.Plug();
      }
      const auto r = RandomReport(rng, buttons);
      model.SendInput(r.data(), int32_t(r.size()));
      desk.Tick();
    }
    Replug(desk);
    if (HasFatalFailure()) return;
    // Whatever the reports started: auto-play off, deck A empty and still (a playing deck keeps its
    // track).
    rig.engine->PostCommand(CMD_NOTEOFF, MidiParam(TCUMODULE_ENGINE, 101), 0);
    rig.engine->PlayerA()->PostCommand(CMD_NOTEON, MidiParam(TCUMODULE_DECKA, NOTE_UNLOAD), 127);
    ASSERT_TRUE(desk.TickUntil([&] { return !rig.engine->PlayerA()->IsPlaying(); }));
    desk.Tick(5);
    const size_t from = rig.log.Size();
    model.Press(0, TCUBTN_LOAD);
    model.Release(0, TCUBTN_LOAD);
    EXPECT_NE(rig.log.WaitFor(SRC_PLAYERA, PLYEVT_LOADED, from, 20, [&] { desk.Tick(); }), 0u);
  }
}

}  // namespace
