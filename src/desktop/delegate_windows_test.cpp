// The main window, the preferences and the progress panel, driven by injected engine events and
// simulated input, with the commands they send recorded; their exact texts.

#include <gtest/gtest.h>

#include <iterator>
#include <memory>

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include "engine/engine.h"
#include "engine/event_bridge.h"
#include "engine/testing/engine_rig.h"
#include "recordcase/recordcase.h"
#include "recordcase/track.h"
#include "src/desktop/app_controller.h"
#include "src/desktop/controller_mixer.h"
#include "src/desktop/controller_player.h"
#include "src/desktop/delegate_main_window.h"
#include "src/desktop/delegate_preferences.h"
#include "src/desktop/delegate_progress.h"
#include "src/desktop/desktop_engine.h"
#include "src/desktop/ov_button.h"
#include "src/desktop/recordcase_target.h"
#include "src/desktop/testing/app_fakes.h"
#include "src/desktop/testing/view_harness.h"
#include "tovrapalette/testing/temp_dir.h"
#include "ui_preferences.h"
#include "ui_progress.h"

// The file compiles in one unit with its neighbours: its names stay in a namespace of its own.
namespace delegate_windows_test {

using namespace OrvaneSDK;
using namespace Orvane::Recordcase;
using namespace desktop_testing;
using Command = RecordingTarget::Command;

namespace {

void inject(uint32_t source, uint32_t code, QVariant d1 = {}, QVariant d2 = {}) {
  QCoreApplication::postEvent(NotificationHub::defaultCenter(), new EngineEvent(source, code, d1, d2));
  QCoreApplication::sendPostedEvents(NotificationHub::defaultCenter());
}

QVariant number(quint64 v) { return QVariant::fromValue<quint64>(v); }

// An event from the engine (source 0) or the library (source 5), and what the status line then says.
struct StatusStep {
  uint32_t source, code;
  QVariant d1, d2;
  QString expected;
};

void expectStatusLine(const DelegateMainWindow& w, std::initializer_list<StatusStep> steps) {
  for (const StatusStep& s : steps) {
    inject(s.source, s.code, s.d1, s.d2);
    EXPECT_EQ(w.textMessage->text().toStdString(), s.expected.toStdString())
        << s.source << " " << s.code << " " << s.d1.toULongLong();
  }
}

// Commands to the engine, the reader and the library go to recorders while a test runs.
class Targets : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop::setEngineTargets(&engine, &reader);
    desktop::setRecordcaseTarget(&recordcase);
  }
  void TearDown() override {
    desktop::setEngineTargets(nullptr, nullptr);
    desktop::setRecordcaseTarget(nullptr);
  }
  RecordingTarget engine, reader, recordcase;
  ScriptedAlerts alerts;
};

QAction* actionTitled(QWidget* window, const QString& title) {
  for (QAction* a : window->findChildren<QAction*>())
    if (a->text() == title) return a;
  return nullptr;
}

}  // namespace

using MainWindow = Targets;

TEST_F(MainWindow, StatusLineFollowsTheLibrarysScansAndLookUps) {
  DelegateMainWindow w;
  EXPECT_EQ(w.textMessage->text(), QString::fromUtf8("Accessing Gracenote CDDB\u00a9"));
  struct Case {
    uint32_t code;
    QVariant d1, d2;
    const char* expected;
  };
  const Case cases[] = {
      {RCEVT_SCANSTAGE1, QVariant::fromValue(EngineScanInfo{3, 10}), QString("Intro"), "Creating Cue Points 3 of 10: Intro"},
      {RCEVT_SCANSTAGE2, QVariant::fromValue(EngineScanInfo{3, 10}), QString("Intro"), "Analyzing Song Tempo 3 of 10: Intro"},
      {RCEVT_SCANFINISHED, {}, {}, ""},
      {RCEVT_DISCSCANSTARTED, {}, {}, "Scanning CD Drives"},
      {RCEVT_DISCLOOKUP, {}, {}, "Accessing Gracenote CDDB\u00a9"},
      {RCEVT_DISCDONE, {}, {}, ""},
      {RCEVT_DISCSCANSTARTED, {}, {}, "Scanning CD Drives"},
      {RCEVT_DISCSCANFINISHED, {}, {}, ""},
  };
  for (const Case& c : cases) {
    inject(5, c.code, c.d1, c.d2);
    EXPECT_EQ(w.textMessage->text(), QString::fromUtf8(c.expected)) << c.code;
  }
  EXPECT_TRUE(alerts.asked.empty());

  w.textMessage->setText("Scanning CD Drives");
  inject(5, RCEVT_DISCFAILED);
  EXPECT_EQ(w.textMessage->text(), "");
  ASSERT_EQ(alerts.asked.size(), 1u);
  EXPECT_EQ(alerts.asked[0].style, desktop::AlertStyle::Critical);
  EXPECT_EQ(alerts.asked[0].message,
            "Unable to connect to the CDDB server. The host cannot be reached.\n\nMake sure your Internet connection "
            "is active and your network settings are correct, then try again.");
}

// A track a deck could not load is told with the deck, the track's name and why, whoever asked for
// the load; so is the end of an auto-play that found no row it could load.
TEST_F(MainWindow, StatusLineTellsWhichTrackADeckCouldNotLoadAndWhy) {
  tarn_testing::TempDir dir;
  ASSERT_TRUE(engine_testing::WriteBeatWav(dir.file("t.wav"), 120, 1));
  OVTrackImpl* track = nullptr;
  ASSERT_EQ(OVTrackImpl::Create(dir.file("t.wav").c_str(), &track), 0);
  track->SetName("Night Drive");
  const QVariant ref = QVariant::fromValue(TrackRef(track));
  track->Release();
  DelegateMainWindow w;
  expectStatusLine(w, {
      {2, PLYEVT_LOADFAILED, number(LOADFAIL_MISSING), ref, "Deck B could not load \"Night Drive\": its file is missing."},
      {1, PLYEVT_LOADFAILED, number(LOADFAIL_UNREADABLE), ref,
       "Deck A could not load \"Night Drive\": its file cannot be read."},
      {1, PLYEVT_LOADFAILED, number(LOADFAIL_NOTAUDIO), ref,
       "Deck A could not load \"Night Drive\": its file is not audio TARN can play."},
      {2, PLYEVT_LOADFAILED, number(LOADFAIL_REFUSED), ref,
       "Deck B could not load \"Night Drive\": its file is one of the music library's own files."},
      // The deck kept what it held: a track it loads later does not take the words away.
      {2, PLYEVT_LOADED, ref, {}, "Deck B could not load \"Night Drive\": its file is one of the music library's own files."},
      {0, ENGEVT_AUTOPLAYNOLOAD, {}, {}, DelegateMainWindow::kAutoPlayNoLoad},
  });
}

TEST_F(MainWindow, NoSoundCardIsToldUntilACardPlaysWhateverTheLibrarySaysMeanwhile) {
  DelegateMainWindow w;
  const QString notice = DelegateMainWindow::kNoSoundCard;
  expectStatusLine(w, {
      {0, ENGEVT_NOSOUNDCARD, number(1), {}, notice},  // told over the start-up text
      {5, RCEVT_DISCSCANSTARTED, {}, {}, "Scanning CD Drives"},
      {5, RCEVT_DISCSCANFINISHED, {}, {}, notice},  // back once the line has nothing else to say
      {5, RCEVT_SCANSTAGE2, QVariant::fromValue(EngineScanInfo{1, 2}), QString("Intro"),
       "Analyzing Song Tempo 1 of 2: Intro"},
      {0, ENGEVT_NOSOUNDCARD, number(0), {}, "Analyzing Song Tempo 1 of 2: Intro"},  // a card plays
      {5, RCEVT_SCANFINISHED, {}, {}, ""},
      {0, ENGEVT_NOSOUNDCARD, number(1), {}, notice},
      {0, ENGEVT_NOSOUNDCARD, number(0), {}, ""},
  });
  EXPECT_TRUE(notice.contains("Preferences"));
}

TEST_F(MainWindow, AutoPlaysWaitOnAPausedDeckIsToldUntilItEnds) {
  DelegateMainWindow w;
  const QString waitsA = "Auto Play waits: deck A holds a paused track. Press STOP on deck A to go on.";
  const QString waitsB = "Auto Play waits: deck B holds a paused track. Press STOP on deck B to go on.";
  const QString notice = DelegateMainWindow::kNoSoundCard;
  expectStatusLine(w, {
      {0, ENGEVT_AUTOPLAYWAIT, number(1), {}, waitsA},  // told over the start-up text
      {5, RCEVT_DISCSCANSTARTED, {}, {}, "Scanning CD Drives"},
      {5, RCEVT_DISCSCANFINISHED, {}, {}, waitsA},  // back once the line has nothing else to say
      {0, ENGEVT_AUTOPLAYWAIT, number(0), {}, ""},
      {0, ENGEVT_AUTOPLAYWAIT, number(2), {}, waitsB},
      {5, RCEVT_DISCSCANSTARTED, {}, {}, "Scanning CD Drives"},
      {0, ENGEVT_AUTOPLAYWAIT, number(0), {}, "Scanning CD Drives"},  // the line says something else now
      {5, RCEVT_DISCSCANFINISHED, {}, {}, ""},
      // Beside the sound card's notice: the wait is the more pressing, the notice comes back after it.
      {0, ENGEVT_NOSOUNDCARD, number(1), {}, notice},
      {0, ENGEVT_AUTOPLAYWAIT, number(1), {}, waitsA},
      {5, RCEVT_DISCSCANSTARTED, {}, {}, "Scanning CD Drives"},
      {5, RCEVT_DISCSCANFINISHED, {}, {}, waitsA},
      {0, ENGEVT_AUTOPLAYWAIT, number(0), {}, notice},
      {0, ENGEVT_NOSOUNDCARD, number(0), {}, ""},
  });
}

// A deck that runs refuses a load; the status line names what frees it in the state it is in: PLAY
// pauses a playing deck, but resumes one in live pause, which STOP frees. Said until a track loads
// on that deck.
TEST_F(MainWindow, ARefusedLoadIsToldWithWhatFreesTheDeckInItsState) {
  DelegateMainWindow w;
  const QString playingA = "Deck A is playing and keeps its track: pause it to load another.";
  const QString livePauseA = "Deck A is in live pause and keeps its track: press STOP to load another.";
  const QString livePauseB = "Deck B is in live pause and keeps its track: press STOP to load another.";
  const QVariant playing = number(CtovraPlayerSimple::kPlaying), livePause = number(CtovraPlayerSimple::kLivePause);
  expectStatusLine(w, {
      {1, PLYEVT_LOADREFUSED, playing, {}, playingA},
      {2, PLYEVT_LOADREFUSED, livePause, {}, livePauseB},
      {1, PLYEVT_LOADED, {}, {}, livePauseB},  // a load on the other deck leaves it
      {2, PLYEVT_LOADED, {}, {}, ""},
      {1, PLYEVT_LOADREFUSED, livePause, {}, livePauseA},
      {1, PLYEVT_LOADED, {}, {}, ""},
  });
}

// A refused write told in the status line stays news there: a scan's progress passes over it and
// the line comes back to it, until the library stores a write again.
TEST_F(MainWindow, ARefusalInTheStatusLineOutlastsAScanUntilAWriteIsStored) {
  DelegateMainWindow w;
  const QString refused = "The files could not be added to the music library: the disk is full.";
  const QString notice = DelegateMainWindow::kNoSoundCard;
  w.setLibraryNotice(refused);
  expectStatusLine(w, {
      {5, RCEVT_SCANSTAGE1, QVariant::fromValue(EngineScanInfo{1, 2}), QString("Intro"),
       "Creating Cue Points 1 of 2: Intro"},
      {5, RCEVT_SCANFINISHED, {}, {}, refused},
      {0, ENGEVT_NOSOUNDCARD, number(1), {}, notice},  // no sound is the greater news
      {5, RCEVT_DISCSCANFINISHED, {}, {}, notice},
      {0, ENGEVT_NOSOUNDCARD, number(0), {}, refused},
      {5, RCEVT_TRACKSUPDATED, number(0), number(0), ""},  // stored: the library takes changes again
      {5, RCEVT_SCANFINISHED, {}, {}, ""},
  });
  // A write stored while the line says something else leaves that in place.
  w.setLibraryNotice(refused);
  inject(5, RCEVT_DISCSCANSTARTED);
  inject(5, RCEVT_PLAYLISTUPDATED);
  EXPECT_EQ(w.textMessage->text(), "Scanning CD Drives");
  inject(5, RCEVT_DISCSCANFINISHED);
  EXPECT_EQ(w.textMessage->text(), "");
}

// While the library's changes wait for another program, the status line says so whenever it has
// nothing else to say, before the sound card's notice; it says no more of it once they are stored.
TEST_F(MainWindow, ChangesWaitingForAnotherProgramAreToldUntilTheyAreStored) {
  DelegateMainWindow w;
  const QString held = DelegateMainWindow::kLibraryHeld;
  const QString noCard = DelegateMainWindow::kNoSoundCard;
  expectStatusLine(w, {
      {5, RCEVT_WRITESWAITING, number(1), {}, held},  // told over the start-up text
      {0, ENGEVT_NOSOUNDCARD, number(1), {}, noCard},
      {5, RCEVT_DISCSCANFINISHED, {}, {}, held},  // back once the line has nothing else to say
      {5, RCEVT_SCANSTAGE1, QVariant::fromValue(EngineScanInfo{1, 2}), QString("Intro"),
       "Creating Cue Points 1 of 2: Intro"},
      {5, RCEVT_WRITESWAITING, number(0), {}, "Creating Cue Points 1 of 2: Intro"},  // stored meanwhile
      {5, RCEVT_SCANFINISHED, {}, {}, noCard},
      {5, RCEVT_WRITESWAITING, number(1), {}, held},
      {5, RCEVT_WRITESWAITING, number(0), {}, noCard},
      {0, ENGEVT_NOSOUNDCARD, number(0), {}, ""},
  });
}

TEST_F(MainWindow, IdlePumpRunsOnlyWithAnEngine) {
  DelegateMainWindow w;
  engine.clear();
  w.onIdle(nullptr);
  EXPECT_EQ(engine.commands(), (std::vector<Command>{{CMD_IDLE, 0, 0}}));
  desktop::setEngineTargets(nullptr, nullptr);  // and no GpEngine: no engine at all
  ASSERT_EQ(GpEngine, nullptr);
  engine.clear();
  w.onIdle(nullptr);
  w.onIdle(nullptr);
  EXPECT_TRUE(engine.commands().empty());
}

TEST_F(MainWindow, AutoPlayButtonSendsTheNoteAndShowsTheEnginesState) {
  DelegateMainWindow w;
  w.show();
  engine.clear();
  QTest::mouseClick(w.buttonAutoPlay, Qt::LeftButton);
  QTest::mouseClick(w.buttonAutoPlay, Qt::LeftButton);
  const std::vector<Command> expected = {{CMD_NOTEON, NOTE_AUTOPLAY, uintptr_t(127) << 16},
                                         {CMD_NOTEOFF, NOTE_AUTOPLAY, 0}};
  auto sent = engine.commands();
  sent.erase(std::remove_if(sent.begin(), sent.end(), [](const Command& c) { return std::get<0>(c) == CMD_IDLE; }),
             sent.end());
  EXPECT_EQ(sent, expected);

  inject(0, ENGEVT_AUTOPLAY, number(0x101));
  EXPECT_TRUE(w.buttonAutoPlay->down());
  inject(0, ENGEVT_AUTOPLAY, number(0x100));
  EXPECT_FALSE(w.buttonAutoPlay->down());
}

TEST_F(MainWindow, MenusNeedTheirTrackAndNextSongSendsTheNotePair) {
  tarn_testing::TempDir dir;
  ASSERT_TRUE(engine_testing::WriteBeatWav(dir.file("t.wav"), 120, 1));
  OVTrackImpl* track = nullptr;
  ASSERT_EQ(OVTrackImpl::Create(dir.file("t.wav").c_str(), &track), 0);
  const TrackRef ref(track);
  track->Release();

  DelegateMainWindow w;
  for (const char* title : {"Add to Library...", "Show Song File", "Show Song on Player A", "Show Song on Player B",
                            "Show Next Song", "Preferences...", "Quit TARN", "Next Song", "Previous Song",
                            "Start Track Scan", "Get CD Track Names", "Submit CD Track Names", "TARN"})
    EXPECT_NE(actionTitled(&w, title), nullptr) << title;
  EXPECT_EQ(w.windowItem()->text(), "TARN");
  EXPECT_TRUE(w.windowItem()->isCheckable());

  QAction* next = actionTitled(&w, "Next Song");
  QAction* previous = actionTitled(&w, "Previous Song");
  QAction* showA = actionTitled(&w, "Show Song on Player A");
  EXPECT_FALSE(next->isEnabled());
  EXPECT_FALSE(previous->isEnabled());
  EXPECT_FALSE(showA->isEnabled());
  EXPECT_FALSE(actionTitled(&w, "Show Song File")->isEnabled());
  // Without a disc playlist (and no CD binding) the CD items stay off.
  EXPECT_FALSE(actionTitled(&w, "Get CD Track Names")->isEnabled());
  EXPECT_FALSE(actionTitled(&w, "Submit CD Track Names")->isEnabled());

  // A shortcut bypasses the menu: the action itself checks for a queued track.
  engine.clear();
  w.controlsNextSong();
  EXPECT_TRUE(engine.commands().empty());

  inject(0, ENGEVT_AUTOPLAYNEXT, QVariant::fromValue(ref));
  EXPECT_EQ(w.trackNext().get(), ref.get());
  EXPECT_TRUE(next->isEnabled());
  EXPECT_TRUE(previous->isEnabled());
  engine.clear();
  next->trigger();
  previous->trigger();
  EXPECT_EQ(engine.commands(), (std::vector<Command>{{CMD_NOTEON, 103, 127},
                                                     {CMD_NOTEOFF, 103, 0},
                                                     {CMD_NOTEON, 102, 127},
                                                     {CMD_NOTEOFF, 102, 0}}));
  inject(0, ENGEVT_AUTOPLAYNEXT);
  EXPECT_FALSE(w.trackNext());
  EXPECT_FALSE(next->isEnabled());

  inject(1, PLYEVT_LOADED, QVariant::fromValue(ref));
  EXPECT_EQ(w.trackA().get(), ref.get());
  EXPECT_TRUE(showA->isEnabled());
  EXPECT_FALSE(w.trackB());
  inject(1, PLYEVT_UNLOADED);
  EXPECT_FALSE(w.trackA());
  EXPECT_FALSE(showA->isEnabled());
}

// The browser's Play and Delete have menu items that show their keys; Delete is off without a
// selection, Play is always on and checks the selection itself.
TEST_F(MainWindow, BrowserPlayAndDeleteSitInTheMenusWithTheirKeys) {
  DelegateMainWindow w;
  struct Case {
    const char* menu;
    const char* item;
    QKeySequence key;
    bool enabled;
  } cases[] = {
      {"&Edit", "Delete", QKeySequence(Qt::Key_Delete), false},
      {"&Controls", "Play", QKeySequence(Qt::Key_Return), true},
  };
  for (const Case& c : cases) {
    QMenu* menu = nullptr;
    for (QAction* a : w.menuBar()->actions())
      if (a->text() == c.menu) menu = a->menu();
    ASSERT_NE(menu, nullptr) << c.menu;
    QAction* item = nullptr;
    for (QAction* a : menu->actions())
      if (a->text() == c.item) item = a;
    ASSERT_NE(item, nullptr) << c.item;
    EXPECT_EQ(item->shortcut(), c.key) << c.item;
    EXPECT_EQ(item->isEnabled(), c.enabled) << c.item;
  }
  engine.clear();
  actionTitled(&w, "Play")->trigger();
  EXPECT_TRUE(engine.commands().empty());
}

TEST_F(MainWindow, ApplicationAnswersErrorsScansAutoPlayAndMounts) {
  AppController app;
  inject(0, ENGEVT_ERROR, number(103));
  ASSERT_EQ(alerts.asked.size(), 1u);
  EXPECT_EQ(alerts.asked[0].style, desktop::AlertStyle::Critical);
  EXPECT_EQ(alerts.asked[0].message, "Error 103");

  app.startTrackScan();
  inject(5, RCEVT_SCANSTAGE1, QVariant::fromValue(EngineScanInfo{1, 2}), QString("x"));
  EXPECT_TRUE(app.scanningTracks());
  app.startTrackScan();
  inject(5, RCEVT_SCANFINISHED);
  EXPECT_FALSE(app.scanningTracks());
  inject(5, RCEVT_SCANSTAGE2, QVariant::fromValue(EngineScanInfo{1, 2}), QString("x"));
  EXPECT_TRUE(app.scanningTracks());
  app.onVolumesChanged();
  app.onVolumesChanged();
  EXPECT_EQ(recordcase.commands(), (std::vector<Command>{{RCCMD_SCANTRACKS, 0, 0},
                                                         {RCCMD_PAUSESCAN, 0, 0},
                                                         {RCCMD_RESCANVOLUMES, 0, 0},
                                                         {RCCMD_RESCANVOLUMES, 0, 0}}));

  engine.clear();
  inject(0, ENGEVT_AUTOPLAYSTATE);
  EXPECT_EQ(engine.commands(), (std::vector<Command>{{ENGCMD_AUTOPLAYSTEP, 0, 0}}));
}

TEST_F(MainWindow, ApplicationTellsWhereTheLibraryIsAndWhatItCouldNotStore) {
  auto app = std::make_unique<AppController>();
  // Refused writes are told after the events already waiting, one alert at a time, each naming
  // what was not stored and why.
  inject(5, RCEVT_WRITEFAILED, number(RCCMD_DELETETRACKS), number(RCWRITE_LOCKED));
  inject(5, RCEVT_WRITEFAILED, number(RCCMD_DELETETRACKS), number(RCWRITE_LOCKED));
  EXPECT_TRUE(alerts.asked.empty());
  QCoreApplication::processEvents();
  ASSERT_EQ(alerts.asked.size(), 1u);
  EXPECT_EQ(alerts.asked[0].style, desktop::AlertStyle::Critical);
  EXPECT_EQ(alerts.asked[0].message, "The tracks could not be removed from the music library.");
  EXPECT_TRUE(alerts.asked[0].informative.endsWith(
      "could not be written: another program keeps it locked. Nothing of this change was stored; what the library "
      "held before is kept."))
      << alerts.asked[0].informative.toStdString();
  // A window tells a cause once a session: the same cause again asks nothing (the status line
  // tells it, see the library alerts' test); each kind of write names what was not stored.
  alerts.asked.clear();
  inject(5, RCEVT_WRITEFAILED, number(RCCMD_ADDFILES), number(RCWRITE_LOCKED));
  QCoreApplication::processEvents();
  EXPECT_TRUE(alerts.asked.empty());
  const std::pair<uint32_t, const char*> writes[] = {
      {RCCMD_ADDFILES, "The files could not be added to the music library."},
      {RCCMD_UPDATETRACK, "The changes to the tracks could not be stored in the music library."},
      {RCCMD_UPDATETRACKS, "The changes to the tracks could not be stored in the music library."},
      {RCCMD_UPDATEPLAYLIST, "The changes to the playlist could not be stored in the music library."},
      {RCCMD_UPDATEDISC, "The audio CD could not be stored in the music library."},
      {RCCMD_RESCANVOLUMES, "The audio CD could not be stored in the music library."},
  };
  for (const auto& [command, message] : writes) {
    app = std::make_unique<AppController>();  // a new session
    alerts.asked.clear();
    inject(5, RCEVT_WRITEFAILED, number(command));
    QCoreApplication::processEvents();
    ASSERT_EQ(alerts.asked.size(), 1u) << command;
    EXPECT_EQ(alerts.asked[0].message, message);
  }
  // A scan that cannot store its results fails track after track, and again at each of its runs:
  // told once for each cause.
  app = std::make_unique<AppController>();
  alerts.asked.clear();
  for (int i = 0; i < 2; ++i) {
    inject(5, RCEVT_WRITEFAILED, number(RCCMD_SCANTRACKS), number(RCWRITE_READONLY));
    QCoreApplication::processEvents();
  }
  inject(5, RCEVT_SCANFINISHED);
  inject(5, RCEVT_WRITEFAILED, number(RCCMD_SCANTRACKS), number(RCWRITE_READONLY));
  QCoreApplication::processEvents();
  ASSERT_EQ(alerts.asked.size(), 1u);
  EXPECT_EQ(alerts.asked[0].message,
            "The analysis of the tracks (tempo, beats, volume) could not be stored in the music library.");
  inject(5, RCEVT_WRITEFAILED, number(RCCMD_SCANTRACKS), number(RCWRITE_DISKFULL));
  QCoreApplication::processEvents();
  ASSERT_EQ(alerts.asked.size(), 2u);
  EXPECT_TRUE(alerts.asked[1].informative.contains(": the disk is full.")) << alerts.asked[1].informative.toStdString();

  // A library file that could not be opened: where it is, why, and what to do.
  alerts.asked.clear();
  tarn_testing::TempDir music;
  const QString library = QString::fromStdString(music.file("TARN Music Library.ovl"));
  ASSERT_TRUE(QDir().mkpath(library));
  inject(0, ENGEVT_LIBRARYFAILED, library, QString("it is a folder, not a file"));
  ASSERT_EQ(alerts.asked.size(), 1u);
  EXPECT_EQ(alerts.asked[0].style, desktop::AlertStyle::Critical);
  EXPECT_EQ(alerts.asked[0].message,
            QString("The music library \"%1\" could not be opened: it is a folder, not a file.").arg(library));
  EXPECT_EQ(alerts.asked[0].informative,
            "TARN runs without a library: nothing can be added to it or changed in it. Move the file away or restore "
            "it from a backup, then start TARN again.");
  // From then on a refused write says why there is nothing to store to.
  inject(5, RCEVT_WRITEFAILED, number(RCCMD_ADDFILES));
  QCoreApplication::processEvents();
  ASSERT_EQ(alerts.asked.size(), 2u);
  EXPECT_EQ(alerts.asked[1].message, "The files could not be added to the music library.");
  EXPECT_EQ(alerts.asked[1].informative,
            "TARN runs without a library, as its file could not be opened when TARN started. Start TARN again once "
            "the file is mended or moved away.");
}

// Refusals for one cause after another, as a session meets them (a disk that fills just after a
// lock was let go): each cause is told in a window of its own, in words that name it, once.
TEST_F(MainWindow, EachCauseOfARefusedWriteIsToldInAWindowOnceASession) {
  AppController app;
  struct Case {
    uint32_t command, cause;
    const char* why;  // as the window tells it
  };
  const Case cases[] = {
      {RCCMD_UPDATETRACK, RCWRITE_LOCKED, "another program keeps it locked"},
      {RCCMD_ADDFILES, RCWRITE_DISKFULL, "the disk is full"},
      {RCCMD_UPDATEPLAYLIST, RCWRITE_READONLY, "it cannot be written to (the file or its folder is read-only)"},
      {RCCMD_DELETETRACKS, RCWRITE_IOERROR, "the disk reported an error while reading or writing it"},
      {RCCMD_UPDATETRACKS, RCWRITE_DAMAGED, "the file is damaged"},
      {RCCMD_MOUNTDISC, RCWRITE_OTHER, "the cause is unknown"},
  };
  // Each comes before the one before it is told: none is lost behind another.
  for (const Case& c : cases) inject(5, RCEVT_WRITEFAILED, number(c.command), number(c.cause));
  QCoreApplication::processEvents();
  ASSERT_EQ(alerts.asked.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(alerts.asked[i].informative.toStdString(),
              QString("The library file \"\" could not be written: %1. Nothing of this change was stored; what the "
                      "library held before is kept.")
                  .arg(cases[i].why)
                  .toStdString());
  }
  // Again, in any order and for any write: no window.
  for (const Case& c : cases) inject(5, RCEVT_WRITEFAILED, number(RCCMD_ADDFILES), number(c.cause));
  QCoreApplication::processEvents();
  EXPECT_EQ(alerts.asked.size(), std::size(cases));
}

TEST_F(MainWindow, AddToLibraryPostsThePathsInOrderAndNothingOnCancel) {
  AppController app;
  ChosenFiles chooser;
  app.addToLibrary();
  EXPECT_TRUE(recordcase.commands().empty());

  chooser.paths = {"/music/b folder", "/music/a.mp3"};
  app.addToLibrary();
  const auto sent = recordcase.commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<0>(sent[0]), RCCMD_ADDFILES);
  auto* array = reinterpret_cast<Orvane::OVArray*>(std::get<1>(sent[0]));
  ASSERT_NE(array, nullptr);
  ASSERT_EQ(array->Count(), 2u);
  std::vector<std::string> paths;
  for (uint32_t i = 0; i < 2; ++i) {
    Orvane::OVObject* o = nullptr;
    array->At(i, &o);
    paths.push_back(static_cast<Orvane::OVString*>(o)->cString());
    o->Release();
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/music/b folder", "/music/a.mp3"}));
  array->Release();  // the library's reference, here the test's

  // Each panel opens in the music folder, where the library lives, not where the program started.
  const QString music = QFileInfo(AppController::libraryPath()).absolutePath();
  ASSERT_NE(music, QDir::currentPath());
  EXPECT_EQ(chooser.folders.join(QChar(0x7c)).toStdString(), QStringList({music, music}).join(QChar(0x7c)).toStdString());
}

// Made as narrow as it lets itself be made, the window still shows every control of both decks
// and the mixer whole, each inside its view and none over another; the indicators that show only
// with a track or a loop are shown for the test, so their places count too.
TEST_F(MainWindow, AtItsNarrowestEveryDeckAndMixerControlShowsWhole) {
  DelegateMainWindow w;
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  w.resize(1, w.height());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  w.centralWidget()->layout()->activate();
  tarn_testing::saveShot(w, "main_window_narrowest");

  auto text = [](const QRect& r) {
    return QString("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y()).toStdString();
  };
  struct Control {
    QString name;
    QRect rect;  // in the window's coordinates
  };
  std::vector<Control> controls;
  for (QWidget* view : {static_cast<QWidget*>(w.controllerPlayer1), static_cast<QWidget*>(w.controllerMixer),
                        static_cast<QWidget*>(w.controllerPlayer2)}) {
    for (QWidget* c : view->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      c->show();
      const QString name = view->objectName() + "." +
                           (c->objectName().isEmpty() ? "caption '" + c->property("text").toString() + "'"
                                                      : c->objectName());
      EXPECT_TRUE(c->isVisible()) << name.toStdString();
      // What of it shows: clipped by every widget it lies in, up to the window.
      const QRect whole(c->mapTo(&w, QPoint(0, 0)), c->size());
      QRect shown = whole;
      for (QWidget* p = c->parentWidget(); p; p = p->parentWidget())
        shown &= QRect(p->mapTo(&w, QPoint(0, 0)), p->size());
      EXPECT_TRUE(shown == whole) << name.toStdString() << " shows only " << text(shown) << " of " << text(whole)
                                  << " at a window width of " << w.width();
      controls.push_back({name, whole});
    }
  }
  ASSERT_GT(controls.size(), 40u);
  for (size_t i = 0; i < controls.size(); ++i)
    for (size_t j = i + 1; j < controls.size(); ++j)
      EXPECT_FALSE(controls[i].rect.intersects(controls[j].rect))
          << controls[i].name.toStdString() << " " << text(controls[i].rect) << " and "
          << controls[j].name.toStdString() << " " << text(controls[j].rect) << " overlap";
  // Nothing narrower fits them: the window's least width is where they stand.
  EXPECT_EQ(w.width(), w.minimumWidth());
}

using Preferences = Targets;

TEST_F(Preferences, EngineEventsFillTheControls) {
  DelegatePreferences p;
  Ui::Preferences* ui = p.ui();
  inject(0, ENGEVT_SOUNDCARDSCLEAR);
  inject(0, ENGEVT_SOUNDCARDADD, QString("No Sound"), number(0));
  inject(0, ENGEVT_SOUNDCARDADD, QString("TARN USB Controller"), number(1));
  inject(0, ENGEVT_SOUNDCARDSELECT, number(1));
  inject(0, ENGEVT_FRAMEMIN, number(64));
  inject(0, ENGEVT_FRAMEMAX, number(4096));
  inject(0, ENGEVT_FRAMESTEP, number(64));
  inject(0, ENGEVT_FRAMESIZE, number(512));
  inject(0, ENGEVT_RATESCLEAR);
  inject(0, ENGEVT_RATEADD, number(44100));
  inject(0, ENGEVT_RATEADD, number(48000));
  inject(0, ENGEVT_RATE, number(48000));
  inject(0, ENGEVT_OUTPUTSCLEAR);
  inject(0, ENGEVT_OUTPUTADD, QString("Out 1-2"), number(258));
  inject(0, ENGEVT_OUTPUTADD, QString("Out 3-4"), number(0x10302));
  inject(0, ENGEVT_MAINOUTPUT, number(258));
  inject(0, ENGEVT_MONITOROUTPUT, number(0x10302));

  EXPECT_EQ(ui->driverList->count(), 2);
  EXPECT_EQ(ui->driverList->currentText(), "TARN USB Controller");
  EXPECT_EQ(ui->sliderBuffer->minimum(), 64);
  EXPECT_EQ(ui->sliderBuffer->maximum(), 4096);
  EXPECT_EQ(ui->sliderBuffer->value(), 512);
  EXPECT_EQ(ui->sliderBuffer->property("numberOfTickMarks").toInt(), 15);
  EXPECT_EQ(ui->textBufferSize->text(), "512 Samples");
  EXPECT_EQ(ui->sampleRateList->count(), 2);
  EXPECT_EQ(ui->sampleRateList->itemText(0), "44100");
  EXPECT_EQ(ui->sampleRateList->currentText(), "48000");
  for (QComboBox* c : {ui->comboMain, ui->comboMonitor}) {
    ASSERT_EQ(c->count(), 2);
    EXPECT_EQ(c->itemText(0), "Out 1-2");
    EXPECT_EQ(c->itemData(0).toInt(), 258);
  }
  EXPECT_EQ(ui->comboMain->currentText(), "Out 1-2");
  EXPECT_EQ(ui->comboMonitor->currentText(), "Out 3-4");

  inject(0, ENGEVT_EXTERNALMIXER, number(1));
  EXPECT_TRUE(ui->checkExternalMixer->isChecked());
  EXPECT_EQ(ui->textConnectionA->text(), "Player A:");
  EXPECT_EQ(ui->textConnectionB->text(), "Player B:");
  inject(0, ENGEVT_EXTERNALMIXER, number(0));
  EXPECT_FALSE(ui->checkExternalMixer->isChecked());
  EXPECT_EQ(ui->textConnectionA->text(), "Main:");
  EXPECT_EQ(ui->textConnectionB->text(), "Monitor:");
  // Filling sends nothing back.
  EXPECT_TRUE(engine.commands().empty());
}

TEST_F(Preferences, ChoicesGoBackAsOneCommandEach) {
  DelegatePreferences p;
  Ui::Preferences* ui = p.ui();
  inject(0, ENGEVT_SOUNDCARDADD, QString("No Sound"), number(0));
  inject(0, ENGEVT_SOUNDCARDADD, QString("TARN USB Controller"), number(1));
  inject(0, ENGEVT_RATEADD, number(44100));
  inject(0, ENGEVT_RATEADD, number(48000));
  inject(0, ENGEVT_OUTPUTADD, QString("Out 1-2"), number(258));
  inject(0, ENGEVT_OUTPUTADD, QString("Out 3-4"), number(0x10302));

  auto choose = [](QComboBox* c, int index) {
    c->setCurrentIndex(index);
    emit c->activated(index);
  };
  choose(ui->driverList, 1);
  choose(ui->sampleRateList, 0);
  choose(ui->comboMain, 0);
  choose(ui->comboMonitor, 1);
  QTest::mouseClick(ui->checkExternalMixer, Qt::LeftButton);
  QTest::mouseClick(ui->checkAutoScan, Qt::LeftButton);  // the library's own setting, no engine command
  EXPECT_EQ(engine.commands(), (std::vector<Command>{{ENGCMD_SETSOUNDCARD, 1, 0},
                                                     {ENGCMD_SETSAMPLERATE, 44100, 0},
                                                     {ENGCMD_SETMAINOUTPUT, 258, 0},
                                                     {ENGCMD_SETMONITOROUTPUT, 0x10302, 0},
                                                     {ENGCMD_SETEXTERNALMIXER, 1, 0}}));
}

TEST_F(Preferences, BufferSizeIsSentOnceHalfASecondAfterTheLastMoveRoundedToTheStep) {
  DelegatePreferences p;
  Ui::Preferences* ui = p.ui();
  inject(0, ENGEVT_FRAMEMIN, number(64));
  inject(0, ENGEVT_FRAMEMAX, number(4096));
  inject(0, ENGEVT_FRAMESTEP, number(64));
  EXPECT_EQ(p.timerBufferSize().interval(), 500);
  EXPECT_TRUE(p.timerBufferSize().isSingleShot());
  for (int v : {700, 900, 1000}) {
    ui->sliderBuffer->setValue(v);
    p.changeBuffer();
  }
  EXPECT_EQ(ui->textBufferSize->text(), "1000 Samples");
  EXPECT_TRUE(p.timerBufferSize().isActive());
  EXPECT_TRUE(engine.commands().empty());
  QTest::qWait(700);
  EXPECT_EQ(engine.commands(), (std::vector<Command>{{ENGCMD_SETFRAMESIZE, 960, 0}}));
  EXPECT_FALSE(p.timerBufferSize().isActive());

  // A device that reports a step of 0 is taken as a step of 1.
  engine.clear();
  inject(0, ENGEVT_FRAMESTEP, number(0));
  ui->sliderBuffer->setValue(1001);
  p.onBufferTimer();
  EXPECT_EQ(engine.commands(), (std::vector<Command>{{ENGCMD_SETFRAMESIZE, 1001, 0}}));
}

using Progress = Targets;

TEST_F(Progress, ShortTaskShowsNothingLongOneShowsItsCounts) {
  DelegateProgress p;
  Ui::Progress* ui = p.ui();
  inject(5, RCEVT_ADDSTARTED);
  EXPECT_EQ(p.windowTitle(), "Adding Files");
  EXPECT_EQ(ui->progressBar->maximum(), 0);  // indeterminate
  EXPECT_EQ(p.timerProgress().interval(), 2000);
  EXPECT_TRUE(p.timerProgress().isActive());
  inject(5, RCEVT_STILLSEARCHING);
  EXPECT_EQ(ui->textMessage->text(), "Searching For Files...");
  inject(5, RCEVT_TRACKADDED, QString("Intro"));
  EXPECT_EQ(ui->textMessage->text(), "Intro");
  inject(5, RCEVT_ADDFINISHED);
  EXPECT_FALSE(p.timerProgress().isActive());
  EXPECT_FALSE(p.isVisible());

  inject(5, RCEVT_DELETESTARTED, number(3));
  EXPECT_EQ(p.windowTitle(), "Removing Files");
  EXPECT_EQ(ui->textMessage->text(), "Processing:");
  EXPECT_EQ(ui->progressBar->maximum(), 3);
  // The panel comes up; the task's events arrive while it runs, and its end closes it.
  QTimer::singleShot(0, [&] {
    EXPECT_TRUE(p.running());
    EXPECT_TRUE(p.isVisible());
    for (int i = 0; i < 3; ++i) inject(5, RCEVT_TRACKDELETED);
    EXPECT_EQ(ui->progressBar->value(), 3);
    inject(5, RCEVT_DELETEFINISHED);
  });
  p.onTimer();
  EXPECT_FALSE(p.running());
  EXPECT_FALSE(p.isVisible());
  EXPECT_TRUE(recordcase.commands().empty());
}

TEST_F(Progress, StopAbortsTheTaskAndClosesAtOnce) {
  DelegateProgress p;
  inject(5, RCEVT_ADDSTARTED);
  QTimer::singleShot(0, [&] { QTest::mouseClick(p.ui()->buttonStop, Qt::LeftButton); });
  p.onTimer();
  EXPECT_FALSE(p.running());
  EXPECT_FALSE(p.isVisible());
  EXPECT_EQ(recordcase.commands(), (std::vector<Command>{{RCCMD_ABORT, 0, 0}}));
}

TEST_F(Progress, AnAddOrADeleteTheLibraryRefusedEndsThePanel) {
  DelegateProgress p;
  bool stillRunning = false;
  inject(5, RCEVT_ADDSTARTED);
  QTimer::singleShot(0, [&] {
    EXPECT_TRUE(p.running());
    // Another task's refused write is not the end of this one.
    inject(5, RCEVT_WRITEFAILED, number(RCCMD_UPDATETRACK));
    EXPECT_TRUE(p.running());
    inject(5, RCEVT_WRITEFAILED, number(RCCMD_ADDFILES));
    // Tied to the panel: once the panel has ended by itself this check must not outlive the test.
    QTimer::singleShot(0, &p, [&] {
      // Without its end the panel would stay up for good: the test ends it.
      stillRunning = p.running();
      if (stillRunning) p.done(QDialog::Rejected);
    });
  });
  p.onTimer();
  EXPECT_FALSE(stillRunning);
  EXPECT_FALSE(p.isVisible());

  // A delete refused before the panel came up: it does not come up.
  inject(5, RCEVT_DELETESTARTED, number(2));
  EXPECT_TRUE(p.timerProgress().isActive());
  inject(5, RCEVT_WRITEFAILED, number(RCCMD_DELETETRACKS));
  EXPECT_FALSE(p.timerProgress().isActive());
  EXPECT_TRUE(recordcase.commands().empty());
}

TEST_F(Progress, AQuickTaskEndingUnderAnotherDialogLeavesThatDialogOpen) {
  DelegateProgress p;
  QDialog other;
  bool stillOpen = false;
  QTimer::singleShot(0, [&] {
    inject(5, RCEVT_ADDSTARTED);
    inject(5, RCEVT_ADDFINISHED);
    QCoreApplication::processEvents();
    stillOpen = other.isVisible();
    other.done(7);
  });
  EXPECT_EQ(other.exec(), 7);
  EXPECT_TRUE(stillOpen);
}

}  // namespace delegate_windows_test
