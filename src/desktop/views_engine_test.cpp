// The views on the real engine, wired as the application wires them: the bridge registered with
// the engine's parts, GpEngine set. A generated track is added to the library; the browser shows
// it, a click selects it, the deck's load button loads it onto player A and the deck shows it;
// a double-click in the browser starts auto-play; the SYNC button follows the deck's lock.
#include <QHeaderView>
#include <QLabel>
#include <QSettings>
#include <QTest>
#include <gtest/gtest.h>

#include "engine/testing/engine_rig.h"
#include "src/desktop/controller_mixer.h"
#include "src/desktop/controller_player.h"
#include "src/desktop/controller_recordcase.h"
#include "src/desktop/ov_button.h"
#include "src/desktop/testing/view_harness.h"

using namespace engine_testing;

namespace {

struct WiredEngine {
  EngineRig rig;
  WiredEngine() {
    // The default settings (analysis on, no sound card chosen), whatever an earlier test of this
    // program stored in the engine's own settings, under whatever names the program now has.
    QSettings(QSettings::NativeFormat, QSettings::UserScope, "TARN", "TARN").clear();
    rig.Attach();
    auto* bridge = &CtovraEventHandlerHelper::GEventHandler;
    for (ItovraCommandTarget* t : targets()) t->RegisterHandler(bridge);
    rig.engine->Initialize(nullptr, rig.library.c_str());
    GpEngine = rig.engine;
  }
  ~WiredEngine() {
    rig.Stop();
    auto* bridge = &CtovraEventHandlerHelper::GEventHandler;
    for (ItovraCommandTarget* t : targets()) t->UnregisterHandler(bridge);
    GpEngine = nullptr;
    flush();  // what the engine sent last is delivered to nobody and released
  }
  std::vector<ItovraCommandTarget*> targets() {
    return {rig.engine, rig.engine->Reader(), rig.engine->Recordcase(), rig.engine->PlayerA(),
            rig.engine->PlayerB(), rig.engine->Mixer()};
  }
  static void flush() {
    QCoreApplication::sendPostedEvents(NotificationHub::defaultCenter(), EngineEvent::eventType());
  }
};

TEST(ViewsOnTheEngine, BrowserSelectionLoadsOntoTheDeckAndActivationStartsAutoPlay) {
  WiredEngine wired;
  EngineRig& rig = wired.rig;
  const std::string wav = rig.dir.file("Night Drive.wav");
  ASSERT_TRUE(WriteBeatWav(wav, 124.0, 12.0));
  ASSERT_TRUE(rig.AddAndAnalyse({wav}));

  ControllerRecordcase browser;
  browser.setMidiChannel(0);
  browser.resize(browser.sizeHint());
  browser.show();
  ControllerPlayer deckA;
  deckA.setMidiChannel(1);
  deckA.resize(deckA.sizeHint());
  deckA.show();
  ControllerMixer mixer;
  mixer.setMidiChannel(3);
  (void)QTest::qWaitForWindowExposed(&browser);

  // The library lists its playlists again after a disc scan; the browser asks for that itself.
  NotificationHub::defaultCenter()->postNotification(GetEventString(SRC_RECORDCASE, RCEVT_DISCSCANFINISHED), {});
  WiredEngine::flush();
  ASSERT_EQ(browser.trackCount(), 1u);
  EXPECT_EQ(browser.cellText(0, COLUMN_NAME), "Night Drive");

  QTableView* table = browser.tableView();
  const QRect row = table->visualRect(table->model()->index(0, table->horizontalHeader()->logicalIndex(0)));
  QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
  EXPECT_EQ(rig.engine->Reader()->CurrentTrack(), 0);

  // The deck's load button: the engine loads the reader's current track onto player A.
  const size_t before = rig.log.Size();
  auto* load = deckA.findChild<OVButton*>("buttonLoad");
  QTest::mouseClick(load, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
  ASSERT_NE(rig.log.WaitFor(SRC_PLAYERA, PLYEVT_LENGTH, before, 60), 0u);
  ASSERT_NE(rig.log.WaitFor(SRC_PLAYERA, PLYEVT_LOADED, before, 60), 0u);
  // The bridge hears the deck's thread after the log does: wait for its notification too.
  auto* title = deckA.findChild<QLabel*>("title");
  EXPECT_TRUE(QTest::qWaitFor([&] {
    WiredEngine::flush();
    return !title->text().isEmpty() && deckA.length() > 0;
  }, 30000));
  EXPECT_EQ(title->text(), "Night Drive");
  EXPECT_GT(deckA.length(), 11000);
  EXPECT_LT(deckA.length(), 13000);

  // A double-click on the row starts auto-play from it.
  const size_t at = rig.log.Size();
  QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
  ASSERT_NE(rig.log.WaitFor(SRC_ENGINE, ENGEVT_AUTOPLAY, at, 30), 0u);
  EXPECT_EQ(rig.log.Of(SRC_ENGINE, {ENGEVT_AUTOPLAY}, at).front().p1, 1u);
  tarn_testing::saveShot(deckA, "deck_on_engine");
  rig.Note(0, NOTE_AUTOPLAY, false);
}

// SYNC on a playing deck with a beat grid: the deck arms the lock and engages it at its next bar,
// keeping its own tempo; the view's button shows what the deck reports, and a second press ends it.
TEST(ViewsOnTheEngine, SyncButtonShowsTheLockOfThePlayingDeck) {
  WiredEngine wired;
  EngineRig& rig = wired.rig;
  const std::string wav = rig.dir.file("Steady.wav");
  ASSERT_TRUE(WriteBeatWav(wav, 118.0, 16.0));
  ASSERT_TRUE(rig.AddAndAnalyse({wav}));

  ControllerPlayer deckB;
  deckB.setMidiChannel(2);
  deckB.resize(deckB.sizeHint());
  deckB.show();
  auto* sync = deckB.findChild<OVButton*>("buttonSync");
  using S = ControllerPlayer::SyncState;
  auto viewShows = [&](S state) {
    return QTest::qWaitFor([&] {
      WiredEngine::flush();
      return deckB.syncState() == state && sync->down() == (state == S::Locked);
    }, 30000);
  };

  size_t at = rig.log.Size();
  rig.SelectLibrary(0);
  rig.Press(2, 100);  // load the selected track
  ASSERT_NE(rig.log.WaitFor(SRC_PLAYERB, PLYEVT_LOADED, at, 60), 0u);
  const std::vector<Event> bpm = rig.log.Of(SRC_PLAYERB, {PLYEVT_BPM}, at);
  ASSERT_FALSE(bpm.empty());
  ASSERT_GT(bpm.back().p2, 0u);  // a grid to lock to
  const float tempo = ParamToFloat(bpm.back().p1);  // whatever the analysis found
  ASSERT_GT(tempo, 0.0f);
  at = rig.log.Size();
  rig.Press(2, NOTE_PLAY);
  ASSERT_NE(rig.log.WaitFor(SRC_PLAYERB, PLYEVT_PLAYING, at, 30), 0u);

  at = rig.log.Size();
  QTest::mouseClick(sync, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
  ASSERT_NE(rig.log.WaitFor(SRC_PLAYERB, PLYEVT_SYNCLOCK, at, 30), 0u);
  const std::vector<Event> lock = rig.log.Of(SRC_PLAYERB, {PLYEVT_SYNCPENDING, PLYEVT_SYNCLOCK}, at);
  ASSERT_EQ(lock.size(), 2u);
  EXPECT_EQ(lock[0].code, PLYEVT_SYNCPENDING);
  EXPECT_EQ(lock[1].p1, 1u);
  EXPECT_FLOAT_EQ(ParamToFloat(lock[1].p2), tempo);  // its own tempo, at its own pitch
  EXPECT_TRUE(rig.log.Of(SRC_PLAYERB, {PLYEVT_PITCH}, at).empty());
  EXPECT_TRUE(viewShows(S::Locked));
  tarn_testing::saveShot(deckB, "deck_sync_on_engine");

  at = rig.log.Size();
  QTest::mouseClick(sync, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
  ASSERT_NE(rig.log.WaitFor(SRC_PLAYERB, PLYEVT_SYNCLOCK, at, 30), 0u);
  EXPECT_EQ(rig.log.Of(SRC_PLAYERB, {PLYEVT_SYNCLOCK}, at).front().p1, 0u);
  EXPECT_TRUE(viewShows(S::Off));
  rig.Press(2, NOTE_STOP);
}

}  // namespace
