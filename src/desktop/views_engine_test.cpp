// The views on the real engine, wired as the application wires them: the bridge registered with
// the engine's parts, GpEngine set. A generated track is added to the library; the browser shows
// it, a click selects it, the deck's load button loads it onto player A and the deck shows it;
// a double-click in the browser starts auto-play.
#include <QHeaderView>
#include <QLabel>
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

}  // namespace
