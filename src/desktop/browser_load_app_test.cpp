// The whole application, as a DJ uses the browser while a deck plays: a filter typed into the
// browser, a track of the filtered rows loaded onto deck A and played, LOAD pressed on the playing
// deck from the main window and from the TCU model (the deck keeps its track, the status line says
// so), then the deck stopped and a clicked row loaded. After every step the browser shows exactly the rows the filter
// matches, and what a deck loads from the main window is the row that was clicked.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include <QApplication>
#include <QCheckBox>
#include <QGlyphRun>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QSettings>
#include <QTest>
#include <QTextLayout>
#include <QTimer>

#include "engine/engine.h"
#include "engine/testing/engine_rig.h"
#include "engine/tcu/tcu_input.h"
#include "engine/tcu/tcu_model.h"
#include "engine/tcu/tcu_protocol.h"
#include "player/player_codes.h"
#include "src/desktop/app_controller.h"
#include "src/desktop/controller_multiple.h"
#include "src/desktop/controller_player.h"
#include "src/desktop/controller_recordcase.h"
#include "src/desktop/delegate_main_window.h"
#include "src/desktop/library_wrappers.h"
#include "src/desktop/desktop_engine.h"
#include "src/desktop/ov_button.h"
#include "src/desktop/qt_dispatcher.h"
#include "src/desktop/tcu_window.h"
#include "src/desktop/testing/app_fakes.h"
#include "src/desktop/testing/test_output.h"
#include "src/desktop/testing/view_harness.h"
#include "tovrapalette/testing/alsa_home.h"
#include "tovrapalette/usb/usb.h"

using namespace OrvaneSDK;
using namespace desktop_testing;

namespace {

const std::string kPcms = tarn_testing::FilePcm("tarndeck", "capture.raw", 6, "TARN USB Controller");
constexpr int kNameColumn = 18;  // "Song Name"

// Titles in several scripts; the filter "Zaż" matches the first four only.
const char* const kFiltered[] = {"Zażółć Nocą", "Zażyłość", "Nocny Zażegnany", "Pod Zażą"};
const char* const kOthers[] = {
    "Tone A440",       "Tone B494",       "Zazen Drift",     "Zebra Walk",      "Αθήνα Νύχτα",      "Ωκεανός",
    "Москва Ночью",    "Жар Птица",       "東京の夜",        "夜明けの歌",      "서울 밤",          "바다 노래",
    "ليلة القاهرة",    "نور",             "תל אביב",         "שקט",             "मुंबई रात",          "ধ্বনি",
    "ข้ามฟ้า",          "Ünter Straße",    "Çay Saati",       "Łódź Express",    "Gdańsk Dawn",      "Alpha Beat",
    "Bravo Beat",      "Charlie Beat",    "Delta Beat",      "Echo Beat",       "Foxtrot Beat",     "Golf Beat",
    "Hotel Beat",      "India Beat",      "Juliet Beat",     "Kilo Beat",       "Lima Beat",        "Mike Beat"};

class BrowserLoadApp : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMainThreadDispatcher(&dispatcher);
    QApplication::setApplicationName("TARN");
    QApplication::setOrganizationName("TARN");
    CtovraUsb::SetBackend(&model);
  }
  void TearDown() override {
    CtovraUsb::SetBackend(nullptr);
    SetMainThreadDispatcher(nullptr);
  }
  desktop::QtMainThreadDispatcher dispatcher;
  CtovraTcuModel model;
  ScriptedAlerts alerts;
  ChosenFiles chooser;
};

QStringList shownNames(ControllerRecordcase* browser) {
  QStringList names;
  const int rows = browser->tableView()->model()->rowCount();
  for (int row = 0; row < rows; ++row) names << browser->cellText(row, kNameColumn);
  return names;
}

void clickRow(ControllerRecordcase* browser, int row) {
  QTableView* table = browser->tableView();
  table->scrollTo(table->model()->index(row, 0));
  const QRect r = table->visualRect(table->model()->index(row, table->horizontalHeader()->logicalIndex(0)));
  QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
}

}  // namespace

// The browser and the decks draw titles in the application's font; where no installed face has a
// script's letters, Qt draws the missing-glyph box (index 0) and the DJ reads nothing.
TEST(BrowserScripts, EveryTitleIsDrawnWithLettersNotEmptyBoxes) {
  for (const char* name : kOthers) {
    QTextLayout layout(QString::fromUtf8(name), QApplication::font());
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    int boxes = 0;
    for (const QGlyphRun& run : layout.glyphRuns())
      for (quint32 glyph : run.glyphIndexes()) boxes += glyph == 0;
    EXPECT_EQ(boxes, 0) << name;
  }
}

TEST_F(BrowserLoadApp, RefusedLoadsOnAPlayingDeckLeaveTheFilteredRowsAndTheClickedRowIsWhatLoads) {
  tarn_testing::AlsaHome home(kPcms);
  QSettings().clear();
  AppController app;
  ASSERT_TRUE(app.startup());
  DelegateMainWindow* window = app.mainWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(waitFor([&] { return model.Screen() == TARNSCREEN_MAIN; }));

  tarn_testing::TempDir music;
  QStringList filtered;
  int n = 0;
  for (const char* name : kFiltered) {
    // Long enough to play through every step.
    ASSERT_TRUE(engine_testing::WriteBeatWav(music.file(std::string(name) + ".wav"), 120 + n++, 30));
    filtered << QString::fromUtf8(name);
  }
  for (const char* name : kOthers)
    ASSERT_TRUE(engine_testing::WriteBeatWav(music.file(std::string(name) + ".wav"), 90 + n++, 8));
  const uint32_t total = uint32_t(std::size(kFiltered) + std::size(kOthers));
  // The add panel ended with Open on nothing that exists ("*" typed and Return): nothing to add, and
  // the status line says so.
  chooser.openedOnNothing = true;
  app.addToLibrary();
  EXPECT_EQ(window->textMessage->text().toStdString(), AppController::kNothingChosen);
  chooser.openedOnNothing = false;
  chooser.paths = {QString::fromStdString(music.path())};
  app.addToLibrary();
  ControllerRecordcase* browser = window->controllerRecordcase;
  ASSERT_TRUE(waitFor([&] { return browser->trackCount() == total; }));

  // The filter as typed: the rows shown are the matching ones, whatever their order.
  QLineEdit* filter = browser->editFilter();
  filter->setFocus();
  for (QChar c : QString::fromUtf8("Zaż")) {
    // As a keyboard types it: a key event with its text (QTest knows only Latin-1 keys).
    QKeyEvent press(QEvent::KeyPress, c.unicode() < 128 ? c.toUpper().unicode() : 0, Qt::NoModifier, QString(c));
    QKeyEvent release(QEvent::KeyRelease, c.unicode() < 128 ? c.toUpper().unicode() : 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(filter, &press);
    QApplication::sendEvent(filter, &release);
  }
  ASSERT_EQ(filter->text(), QString::fromUtf8("Zaż"));
  auto sorted = [](QStringList l) {
    l.sort();
    return l;
  };
  auto rowsMatchFilter = [&] { return sorted(shownNames(browser)) == sorted(filtered); };
  ASSERT_TRUE(waitFor(rowsMatchFilter)) << shownNames(browser).join(" | ").toStdString();

  auto* deckA = window->controllerPlayer1;
  auto* load = deckA->findChild<OVButton*>("buttonLoad");
  auto* title = deckA->findChild<QLabel*>("title");
  ASSERT_NE(load, nullptr);
  ASSERT_NE(title, nullptr);
  auto pressLoadOnMainWindow = [&] { QTest::mouseClick(load, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10)); };
  // The model window, and its deck A load key as a person presses it.
  TcuWindow tcu(&model);
  tcu.placeBeside(window);
  tcu.show();
  auto pressLoadOnModel = [&] {
    QTest::keyPress(&tcu, Qt::Key_1);
    QTest::qWait(60);
    QTest::keyRelease(&tcu, Qt::Key_1);
  };
  // On a real X server (an Xvfb run), the whole screen as the person sees it.
  auto shoot = [&](const QString& name) {
    tarn_testing::saveShot(*window, name);
    if (QGuiApplication::platformName() == "xcb")
      QGuiApplication::primaryScreen()->grabWindow(0).save(tarn_testing::testOutputDir() + "/" + name + "-screen.png");
  };

  // A row of the filtered list onto deck A, then play.
  clickRow(browser, 0);
  const QString first = browser->cellText(0, kNameColumn);
  pressLoadOnMainWindow();
  ASSERT_TRUE(waitFor([&] { return title->text() == first; })) << title->text().toStdString();
  GpEngine->PostCommand(CMD_NOTEON, (1u << 16) | NOTE_PLAY, 127 << 16);
  ASSERT_TRUE(waitFor([&] { return GpEngine->PlayerA()->IsPlaying() != 0; }));
  EXPECT_TRUE(rowsMatchFilter()) << shownNames(browser).join(" | ").toStdString();

  // LOAD on the playing deck, from each surface, a few times: the deck keeps its track, the
  // browser keeps its rows, and the status line tells of the refusal. What it shows is taken as the
  // refusal arrives: the library's scan may say something else there soon after.
  const QString refused = "Deck A is playing and keeps its track: pause it to load another.";
  QObject listening;
  QStringList toldOnRefusal;
  NotificationHub::defaultCenter()->addObserver(GetEventString(1, PLYEVT_LOADREFUSED), &listening,
                                                [&](const QVariantMap&) { toldOnRefusal << window->textMessage->text(); });
  struct Step {
    const char* what;
    std::function<void()> press;
  };
  const Step steps[] = {{"main window", pressLoadOnMainWindow}, {"TCU model", pressLoadOnModel},
                        {"main window", pressLoadOnMainWindow}, {"TCU model", pressLoadOnModel}};
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string("LOAD from the ") + s.what + " #" + std::to_string(i));
    clickRow(browser, 1 + i % 3);
    s.press();
    ASSERT_TRUE(waitFor([&] { return toldOnRefusal.size() == i + 1; }));
    EXPECT_EQ(toldOnRefusal.back().toStdString(), refused.toStdString());
    // Several idle ticks more of the engine, the browser and the TCU driver (a slower machine can
    // only miss a fault, not fail).
    QTest::qWait(700);
    EXPECT_TRUE(GpEngine->PlayerA()->IsPlaying());
    EXPECT_EQ(title->text(), first);
    EXPECT_TRUE(rowsMatchFilter()) << shownNames(browser).join(" | ").toStdString();
    shoot(QString("browser-load-refused-%1").arg(i));
    ++i;
  }

  // Stopped, the deck takes the row clicked.
  GpEngine->PostCommand(CMD_NOTEON, (1u << 16) | NOTE_STOP, 127 << 16);
  ASSERT_TRUE(waitFor([&] { return GpEngine->PlayerA()->IsPlaying() == 0; }));
  for (int row : {3, 1}) {
    clickRow(browser, row);
    const QString clicked = browser->cellText(row, kNameColumn);
    ASSERT_TRUE(filtered.contains(clicked)) << clicked.toStdString();
    pressLoadOnMainWindow();
    EXPECT_TRUE(waitFor([&] { return title->text() == clicked; }, 30)) << title->text().toStdString();
    EXPECT_TRUE(rowsMatchFilter()) << shownNames(browser).join(" | ").toStdString();
    // The refusal is told no longer once the deck took a track.
    EXPECT_NE(window->textMessage->text().toStdString(), refused.toStdString());
  }
  // The TCU loads the row of its own list (unfiltered), which the deck then shows and marks; the
  // browser's rows stay those of its filter, and its clicked row is still what the main window loads.
  {
    const QString before = title->text();
    pressLoadOnModel();
    ASSERT_TRUE(waitFor([&] { return title->text() != before; }, 30));
    EXPECT_FALSE(filtered.contains(title->text())) << title->text().toStdString();
    QTest::qWait(700);
    EXPECT_TRUE(rowsMatchFilter()) << shownNames(browser).join(" | ").toStdString();
    shoot("browser-load-from-tcu");
    clickRow(browser, 2);
    const QString clicked = browser->cellText(2, kNameColumn);
    pressLoadOnMainWindow();
    EXPECT_TRUE(waitFor([&] { return title->text() == clicked; }, 30)) << title->text().toStdString();
    EXPECT_TRUE(rowsMatchFilter()) << shownNames(browser).join(" | ").toStdString();
  }
  shoot("browser-load-after-stop");
  alerts.answers = {desktop::kAlertSecondButton};
  EXPECT_TRUE(app.requestQuit());
}

// Get Info on several rows asks first, and the question runs the event loop and the idle tick:
// meanwhile a track is renamed and moves in the list sorted by name, and the selection follows it.
// "Yes" edits the tracks that were selected when Get Info was chosen, not those that took their rows.
TEST_F(BrowserLoadApp, GetInfoOnSeveralRowsEditsTheTracksSelectedWhenItWasChosenWhateverMovesMeanwhile) {
  tarn_testing::AlsaHome home(kPcms);
  QSettings().clear();
  // The start's two scans of the drives each make the reader list its playlists anew, which
  // deselects every row and replaces the playlist: what follows waits for both.
  Heard driveScans(Orvane::Recordcase::RCEVT_DISCSCANFINISHED);
  AppController app;
  ASSERT_TRUE(app.startup());
  DelegateMainWindow* window = app.mainWindow();
  ASSERT_NE(window, nullptr);
  tarn_testing::TempDir music;
  for (const char* name : {"Alpha", "Bravo", "Charlie"})
    ASSERT_TRUE(engine_testing::WriteBeatWav(music.file(std::string(name) + ".wav"), 120, 2));
  Heard added(Orvane::Recordcase::RCEVT_ADDFINISHED);
  chooser.paths = {QString::fromStdString(music.path())};
  app.addToLibrary();
  ControllerRecordcase* browser = window->controllerRecordcase;
  ASSERT_TRUE(waitFor([&] { return browser->trackCount() == 3 && !added.infos.empty(); }));
  ASSERT_TRUE(waitFor([&] { return driveScans.infos.size() >= 2; }));
  // The listing that the second one starts was posted to the browser as the browser heard it.
  ASSERT_TRUE(deliverPosted());
  // Held: a later listing (a mount) would let go of the browser's.
  const PlaylistRef held(browser->currentPlaylist());
  Orvane::Recordcase::OVPlaylist* playlist = held.get();
  ASSERT_NE(playlist, nullptr);
  for (int click = 0; click < 2 && (playlist->SortColumn() != kNameColumn || playlist->SortDescending()); ++click)
    browser->didClickTableColumn(kNameColumn);
  ASSERT_TRUE(waitFor([&] { return shownNames(browser) == QStringList({"Alpha", "Bravo", "Charlie"}); }))
      << shownNames(browser).join(" | ").toStdString();

  QTableView* table = browser->tableView();
  table->selectionModel()->select(table->model()->index(0, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  table->selectionModel()->select(table->model()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  const int64_t alpha = browser->trackHeader(0)->llKey, bravo = browser->trackHeader(1)->llKey,
                charlie = browser->trackHeader(2)->llKey;
  ASSERT_TRUE(alpha && bravo && charlie);

  alerts.answers = {desktop::kAlertFirstButton};  // "Yes"
  alerts.whileAsked = [&] {
    Orvane::Recordcase::OVTrack* fetched = nullptr;
    ASSERT_EQ(playlist->GetTrackOfKey(&fetched, alpha), 0);
    TrackDetail renamed(fetched);
    fetched->Release();
    renamed.setName("Zulu");
    renamed.save();
    ASSERT_TRUE(waitFor([&] { return shownNames(browser) == QStringList({"Bravo", "Charlie", "Zulu"}); }))
        << shownNames(browser).join(" | ").toStdString();
  };
  // The edit, once open: the artist typed and ticked, then OK.
  QTimer editor;
  editor.setInterval(20);
  QObject::connect(&editor, &QTimer::timeout, [&] {
    auto* multiple = qobject_cast<ControllerMultiple*>(QApplication::activeModalWidget());
    if (!multiple) return;
    editor.stop();
    multiple->findChild<QLineEdit*>("editArtist")->setText("Proof");
    multiple->findChild<QCheckBox*>("checkArtist")->setChecked(true);
    multiple->onOk();
  });
  editor.start();
  window->actionGetInfo()->trigger();
  ASSERT_EQ(alerts.asked.size(), 1u);
  EXPECT_EQ(alerts.asked[0].informative, "Are you sure you want to edit information for multiple items?");

  auto edited = [&] {
    std::set<int64_t> keys;
    for (int64_t key : {alpha, bravo, charlie}) {
      Orvane::Recordcase::OVTrack* t = nullptr;
      if (playlist->GetTrackOfKey(&t, key) != 0 || !t) continue;
      if (std::string(t->Artist() ? t->Artist() : "") == "Proof") keys.insert(key);
      t->Release();
    }
    return keys;
  };
  ASSERT_TRUE(waitFor([&] { return edited().size() == 2; }, 30)) << edited().size();
  EXPECT_EQ(edited(), (std::set<int64_t>{alpha, bravo}));
  alerts.whileAsked = nullptr;
  alerts.answers = {desktop::kAlertSecondButton};
  EXPECT_TRUE(app.requestQuit());
}
