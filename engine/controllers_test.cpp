// The controllers' command target and its notification glue: what GControllers forwards, loads and
// echoes, and which events the bridge's notifications and the idle tick become.

#include "engine/controllers.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/event_bridge.h"
#include "player/player_codes.h"
#include "recordcase/track.h"

using namespace OrvaneSDK;

namespace {

// Qt needs one application object before notifications or Qt objects are used, so this environment
// creates it for the whole test binary. argc and argv are static because QCoreApplication keeps
// referring to them for its whole life.
class QtApp : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "controllers_test";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QCoreApplication>(argc, argv);
  }
  void TearDown() override { app.reset(); }
  std::unique_ptr<QCoreApplication> app;
};
// Registering at namespace scope hands the environment to gtest, which calls SetUp before the
// first test and TearDown after the last.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QtApp);

// The defaulted equality lets EXPECT_EQ compare whole vectors of events against the expected
// literals.
struct Event {
  uint32_t source, code;
  uintptr_t p1, p2;
  bool operator==(const Event&) const = default;
};

struct Log : ItovraEventHandler {
  void OnEvent(uint32_t source, uint32_t code, uintptr_t p1, uintptr_t p2) override {
    events.push_back({source, code, p1, p2});
  }
  std::vector<Event> events;
};

// Stands in for the engine and both decks. It stores each posted command with source 0 so it
// compares against Event literals, and it ignores handler registration.
class Recorder final : public ItovraCommandTarget {
 public:
  void RegisterHandler(ItovraEventHandler*) override {}
  void UnregisterHandler(ItovraEventHandler*) override {}
  void PostCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override { posted.push_back({0, command, p1, p2}); }
  std::vector<Event> posted;
};

// Both storage methods return 0 without touching a database, so a track can exist without sqlite.
class FakeTrack : public Orvane::Recordcase::OVTrackImpl {
 public:
  int PutTo(sqlite3*) override { return 0; }
  int UpdateTo(sqlite3*, Orvane::Recordcase::SaveWhat) override { return 0; }
};

class Glue : public ::testing::Test {
 protected:
  void SetUp() override {
    CtovraCommandHelper::SetTargetsForTesting(&engine, &deckA, &deckB);
    CtovraCommandHelper::GControllers.RegisterHandler(&log);
  }
  // Resetting the targets to null matters because the recorders are fixture members and are
  // destroyed after this test.
  void TearDown() override {
    CtovraCommandHelper::GControllers.UnregisterHandler(&log);
    CtovraCommandHelper::SetTargetsForTesting(nullptr, nullptr, nullptr);
  }
  // GControllers' glue listens for notifications named by GetEventString(source, code) on the
  // default hub.
  void Notify(uint32_t source, uint32_t code, QVariantMap info = {}) {
    NotificationHub::defaultCenter()->postNotification(GetEventString(source, code), info);
  }
  Recorder engine, deckA, deckB;
  Log log;
};

TEST_F(Glue, CommandsAreForwardedLoadedEchoedOrIgnored) {
  CtovraCommandHelper& c = CtovraCommandHelper::GControllers;
  c.PostCommand(CMD_NOTEON, MidiParam(1, 2), 127);
  c.PostCommand(CMD_CONTROLLER, MidiParam(2, 7), 127);
  // Neither the idle command nor the unknown command 3 is forwarded or echoed. Only the note and
  // the controller reach the engine.
  c.PostCommand(CMD_IDLE, 0, 0);
  c.PostCommand(3, 1, 1);
  EXPECT_EQ(engine.posted, (std::vector<Event>{{0, CMD_NOTEON, MidiParam(1, 2), 127}, {0, CMD_CONTROLLER, MidiParam(2, 7), 127}}));
  EXPECT_TRUE(log.events.empty());

  auto* track = new FakeTrack();
  track->Retain();
  // The two loads differ only in p2, and each deck receives exactly one. Deck B gets PLYCMD_LOAD
  // with p2 0. The recorders keep the references without releasing them, so the test drops them
  // itself.
  c.PostCommand(CTLCMD_LOADTRACK, reinterpret_cast<uintptr_t>(track), 7);
  c.PostCommand(CTLCMD_LOADTRACK, reinterpret_cast<uintptr_t>(track), 0);
  EXPECT_EQ(deckB.posted, (std::vector<Event>{{0, PLYCMD_LOAD, reinterpret_cast<uintptr_t>(track), 0}}));
  EXPECT_EQ(deckA.posted.size(), 1u);
  track->Release();
  track->Release();

  // These three are not forwarded. They come back to the handlers as controller events with the
  // same parameters.
  c.PostCommand(CTLCMD_LCDBUTTON, MidiParam(6, 5), 15);
  c.PostCommand(CTLCMD_USBARRIVED, 0, 0);
  c.PostCommand(CTLCMD_USBREMOVED, 0, 0);
  EXPECT_EQ(log.events, (std::vector<Event>{{0, CTLEVT_LCDBUTTON, MidiParam(6, 5), 15},
                                            {0, CTLEVT_CONNECTED, 0, 0},
                                            {0, CTLEVT_DISCONNECTED, 0, 0}}));
}

TEST_F(Glue, NoEngineReleasesTheTrackOfALoad) {
  CtovraCommandHelper::SetTargetsForTesting(nullptr, nullptr, nullptr);
  auto* track = new FakeTrack();
  track->Retain();
  // new plus Retain gives two references. With no targets, the load drops one, which leaves the 1
  // checked below.
  CtovraCommandHelper::GControllers.PostCommand(CTLCMD_LOADTRACK, reinterpret_cast<uintptr_t>(track), 1);
  EXPECT_EQ(track->RetainCount(), 1);
  track->Release();
}

TEST_F(Glue, NotificationsBecomeEventsWithTheDeckFromTheirName) {
  // Deck 1 events carry p2 0 and deck 2 events carry p2 1. Some events instead put a notification
  // parameter there, for example BPMSMATCH, which carries Param1 in p2.
  Controllers glue;
  auto info = [](QVariant a, QVariant b = {}) {
    QVariantMap m{{"Param1", a}};
    if (b.isValid()) m.insert("Param2", b);
    return m;
  };
  Notify(2, PLYEVT_PLAYING);
  Notify(1, PLYEVT_LENGTH, info(QVariant::fromValue<quint64>(215000)));
  // Param2 (3) is dropped, and p2 is the deck index 1.
  Notify(2, PLYEVT_BPM, info(QVariant::fromValue<float>(128.0f), QVariant::fromValue<qint32>(3)));
  // Param1 carries the float's bits as a qint32, and they come through unchanged as the
  // FloatToParam value.
  Notify(1, PLYEVT_BEATMS, info(QVariant::fromValue<qint32>(std::bit_cast<int32_t>(468.75f))));
  Notify(2, PLYEVT_LOOPHALF, info(QVariant::fromValue<quint64>(2), QVariant::fromValue<quint64>(937)));
  Notify(1, PLYEVT_LOOPMOVED, info(QVariant::fromValue<quint64>(1), QVariant::fromValue<quint64>(5)));
  auto* track = new FakeTrack();
  Notify(2, PLYEVT_LOADED, info(QVariant::fromValue(TrackRef(track))));
  // With no Param1, the loaded event carries p1 0.
  Notify(1, PLYEVT_LOADED);
  // Engine codes 1016 (BPMSMATCH) and 1015 (AUTOPLAY) from source 0 carry no deck. BPMSMATCH moves
  // Param1 into p2, while AUTOPLAY keeps it in p1.
  Notify(0, 1016, info(QVariant::fromValue<quint64>(1)));
  Notify(0, 1015, info(QVariant::fromValue<quint64>(1)));
  Notify(5, 1000);
  Notify(5, 1005, info(QVariant::fromValue<quint64>(1), QVariant::fromValue<quint64>(0)));
  Notify(5, 1018, info(QVariant::fromValue<quint64>(999)));  // the files' add was refused
  Notify(1, 1022);  // not a controller's concern
  EXPECT_EQ(log.events, (std::vector<Event>{
                            {0, CTLEVT_PLAY, 0, 1},
                            {0, CTLEVT_PLAYLENGTH, 215000, 0},
                            {0, CTLEVT_BPM, FloatToParam(128.0f), 1},
                            {0, CTLEVT_BEATMS, FloatToParam(468.75f), 0},
                            {0, CTLEVT_LOOPHALFB, 2, 937},
                            {0, CTLEVT_LOOPMOVED, 5, 0},
                            {0, CTLEVT_LOADED, reinterpret_cast<uintptr_t>(track), 1},
                            {0, CTLEVT_LOADED, 0, 0},
                            {0, CTLEVT_BPMSMATCH, 0, 1},
                            {0, CTLEVT_AUTOPLAY, 1, 0},
                            {0, CTLEVT_ADDDONE, 0, 0},
                            {0, CTLEVT_TRACKUPDATED, 0, 0},
                            {0, CTLEVT_WRITEFAILED, 999, 0},
                        }));
  track->Release();
}

TEST_F(Glue, IdleTickSendsLoopProgressWhileInALoopThenPositionsThenIdleDone) {
  Controllers glue;
  // Row s holds deck s's polled values: column 0 is the position and column 3 is the loop progress
  // as float bits.
  GPolledDeviceParams[1][0] = 1000;
  GPolledDeviceParams[2][0] = 2000;
  GPolledDeviceParams[1][3] = std::bit_cast<int32_t>(0.25f);
  GPolledDeviceParams[2][3] = std::bit_cast<int32_t>(0.5f);
  Notify(1, PLYEVT_LOOPCREATED, {{"Param1", QVariant::fromValue<quint64>(4)}, {"Param2", QVariant::fromValue<quint64>(0)}});
  Notify(2, PLYEVT_LOOPCREATED, {{"Param1", QVariant::fromValue<quint64>(4)}, {"Param2", QVariant::fromValue<quint64>(0)}});
  // Deck 2 leaves its loop, so only deck 1 (index 0) is in a loop at the tick and only it sends
  // progress.
  Notify(2, PLYEVT_LOOPEXIT, {{"Param1", QVariant::fromValue<quint64>(0)}});
  log.events.clear();
  glue.OnIdle();
  EXPECT_EQ(log.events, (std::vector<Event>{{0, CTLEVT_LOOPPROGRESS, FloatToParam(0.25f), 0},
                                            {0, CTLEVT_POSITION, 1000, 0},
                                            {0, CTLEVT_POSITION, 2000, 1},
                                            {0, EVT_IDLEDONE, 0, 0}}));
  EXPECT_EQ(glue.InLoop(0), 1);
  EXPECT_EQ(glue.InLoop(1), 0);
  // GPolledDeviceParams is process-wide, so it is zeroed to keep later tests from seeing these
  // values.
  for (auto& w : GPolledDeviceParams)
    for (auto& v : w) v = 0;
}

}  // namespace
