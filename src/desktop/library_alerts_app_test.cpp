// The whole application with a library file it cannot use: things under the library's name that are
// no library, and a library that refuses a write. The person is told in words; the file stays as it
// was; TARN runs and quits without it; an add ends, and its progress panel with it.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include "engine/engine.h"
#include "engine/event_bridge.h"
#include "engine/tcu/tcu_model.h"
#include "recordcase/database.h"
#include "recordcase/recordcase.h"
#include "recordcase/testing/hostile_library.h"
#include "recordcase/testing/library.h"
#include "recordcase/testing/library_hold.h"
#include "recordcase/testing/recordcase_events.h"
#include "recordcase/testing/refusing_folder.h"
#include "recordcase/track.h"
#include "src/desktop/app_controller.h"
#include "src/desktop/controller_player.h"
#include "src/desktop/controller_recordcase.h"
#include "src/desktop/delegate_main_window.h"
#include "src/desktop/delegate_progress.h"
#include "src/desktop/qt_dispatcher.h"
#include "src/desktop/recordcase_target.h"
#include "src/desktop/ov_button.h"
#include "src/desktop/testing/app_fakes.h"
#include "src/desktop/testing/view_harness.h"
#include "tovrapalette/testing/alsa_home.h"
#include "tovrapalette/usb/usb.h"

using namespace OrvaneSDK;
using namespace Orvane::Recordcase;
using namespace desktop_testing;

namespace {

const std::string kLibraryPcms = tarn_testing::FilePcm("tarndeck", "capture.raw", 6, "TARN USB Controller");

// A bound against a hang, not a measurement: ten times the slowest start or quit seen with four
// copies of these tests on two busy cores (1.6 s, under the address sanitizer), raised to a minute.
constexpr int kHangMs = 60000;
// What the alert advises when another program writes the library for longer than TARN waits.
const char* const kLockedAdvice =
    "Nothing is wrong with the file, but another program keeps it to itself for longer than TARN waits. TARN opens "
    "it as soon as that program lets go: its tracks are shown then, and what you add or change meanwhile is stored "
    "then.";

class LibraryAlertsApp : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMainThreadDispatcher(&dispatcher);
    QApplication::setApplicationName("TARN");
    QApplication::setOrganizationName("TARN");
    CtovraUsb::SetBackend(&model);
  }
  void TearDown() override {
    SetBusyTimeoutMs(kDefaultBusyTimeoutMs);
    CtovraUsb::SetBackend(nullptr);
    SetMainThreadDispatcher(nullptr);
  }
  desktop::QtMainThreadDispatcher dispatcher;
  CtovraTcuModel model;
  ScriptedAlerts alerts;
  ChosenFiles chooser;

  // The start on a library whose folder refuses writes (a RefusingMusic kind) and the loads of deck A
  // there; reason: why the file takes no change, as the record case tells it; shot: the name the
  // screenshots begin with.
  void RefusedLoadsOn(int kind, const char* reason, const char* shot);
};

// The music folder, made to refuse writes where it is: bound onto itself and remounted read-only,
// or a 1 MB tmpfs mounted there at once and filled to its last block. Mounting needs root (as the
// tests run in CI); elsewhere the test says so and is skipped.
class RefusingMusic {
 public:
  enum Kind { ReadOnly, Full };
  RefusingMusic(Kind kind, const QString& folder) : m_kind(kind), m_path(QFile::encodeName(folder).toStdString()) {
    if (kind == Full) Mount("tmpfs", "tmpfs", 0, "size=1m");
  }
  ~RefusingMusic() {
    if (m_mounted) umount2(m_path.c_str(), MNT_DETACH);
  }
  RefusingMusic(const RefusingMusic&) = delete;
  RefusingMusic& operator=(const RefusingMusic&) = delete;
  const char* Name() const { return m_kind == Full ? "a full disk" : "a read-only mount"; }
  // Empty while the folder can be made to refuse writes, else why not.
  const std::string& Error() const { return m_error; }

  // The folder refuses writes from now on.
  void Refuse() {
    if (m_kind == ReadOnly) {
      Mount(m_path.c_str(), nullptr, MS_BIND, nullptr);
      if (m_error.empty() && mount(nullptr, m_path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        m_error = std::strerror(errno);
      return;
    }
    std::ofstream fill(m_path + "/fill", std::ios::binary);
    const std::string page(4096, 'x');
    for (int i = 0; i < 1024 && fill.write(page.data(), std::streamsize(page.size())).flush(); ++i) {
    }
    if (fill) m_error = "the disk did not fill";
  }
  // The full disk takes writes again.
  void Free() {
    if (m_kind == Full) std::remove((m_path + "/fill").c_str());
  }

 private:
  void Mount(const char* source, const char* type, unsigned long flags, const char* options) {
    if (mount(source, m_path.c_str(), type, flags, options) != 0)
      m_error = std::strerror(errno);
    else
      m_mounted = true;
  }
  Kind m_kind;
  std::string m_path;
  std::string m_error;
  bool m_mounted = false;
};

// An alert as the person sees it, drawn as the application's alerts draw it, for the test output.
void ShootAlert(const AskedAlert& alert, const QString& name) {
  QMessageBox box(QMessageBox::Critical, "TARN", alert.message, QMessageBox::NoButton);
  box.setInformativeText(alert.informative);
  box.addButton("OK", QMessageBox::ActionRole);
  box.show();
  QTest::qWait(50);
  tarn_testing::saveShot(box, name);
}

// A library at rest with three rows, none played, as every clean quit leaves it (no -wal beside it).
void MakeRestingLibrary(const std::string& path) {
  tarn_testing::RemoveLibraryFile(path);
  ASSERT_EQ(CreateDatabase(path.c_str()), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  const int rc = sqlite3_exec(db,
                              "PRAGMA journal_mode = DELETE; "
                              "INSERT INTO libtracks (Name, Path, SampleRate, Time, PlayCount) VALUES "
                              "('one', 'file://localhost/m/1.wav', 44100, 44100, 0), "
                              "('two', 'file://localhost/m/2.wav', 44100, 44100, 0), "
                              "('three', 'file://localhost/m/3.wav', 44100, 44100, 0);",
                              nullptr, nullptr, nullptr);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK);
}

}  // namespace

TEST_F(LibraryAlertsApp, AFileThatIsNoLibraryIsToldAndLeftAsItWasAndTarnRunsAndQuitsWithoutIt) {
  tarn_testing::AlsaHome home(kLibraryPcms);
  QSettings().clear();
  // The lock is waited for this long at start-up.
  SetBusyTimeoutMs(200);
  tarn_testing::TempDir music;
  const std::string wav = music.file("Alpha.wav");
  ASSERT_TRUE(tarn_testing::MakeWav(wav));
  const QString library = AppController::libraryPath();

  for (tarn_testing::HostileLibrary kind : tarn_testing::kHostileLibraries) {
    // A file that another program only keeps locked is whole, and opens once it is let go: see the
    // tests of a library kept locked below.
    if (kind == tarn_testing::HostileLibrary::Locked) continue;
    tarn_testing::HostileLibraryFile hostile(kind, QFile::encodeName(library).toStdString());
    SCOPED_TRACE(hostile.Name());
    ASSERT_TRUE(hostile.Made());
    alerts.asked.clear();
    Heard refused(RCEVT_WRITEFAILED), finished(RCEVT_ADDFINISHED);
    {
      AppController app;
      ASSERT_TRUE(app.startup());
      ASSERT_TRUE(waitFor([&] { return !alerts.asked.empty(); }));
      ASSERT_EQ(alerts.asked.size(), 1u);
      EXPECT_EQ(alerts.asked[0].style, desktop::AlertStyle::Critical);
      EXPECT_EQ(alerts.asked[0].message, QString("The music library \"%1\" could not be opened: %2.")
                                             .arg(library, QString::fromStdString(hostile.Reason())));
      EXPECT_EQ(alerts.asked[0].informative,
                "TARN runs without a library: nothing can be added to it or changed in it. Move the file away or "
                "restore it from a backup, then start TARN again.");
      EXPECT_EQ(app.mainWindow()->controllerRecordcase->trackCount(), 0u);

      // An add ends at once and says that nothing was stored; its progress panel ends with it.
      chooser.paths = {QString::fromStdString(wav)};
      app.addToLibrary();
      ASSERT_TRUE(waitFor([&] { return !finished.infos.empty() && alerts.asked.size() >= 2; }));
      ASSERT_EQ(refused.infos.size(), 1u);
      EXPECT_EQ(refused.infos[0].value(StovraParam1).toULongLong(), RCCMD_ADDFILES);
      ASSERT_EQ(alerts.asked.size(), 2u);
      EXPECT_EQ(alerts.asked[1].message, "The files could not be added to the music library.");
      EXPECT_EQ(alerts.asked[1].informative,
                "TARN runs without a library, as its file could not be opened when TARN started. Start TARN again "
                "once the file is mended or moved away.");
      EXPECT_FALSE(app.progress()->running());
      EXPECT_FALSE(app.progress()->timerProgress().isActive());
      EXPECT_EQ(app.mainWindow()->controllerRecordcase->trackCount(), 0u);

      // Quitting is not held up by the library (the bound only tells a hang from a slow machine).
      QElapsedTimer quit;
      quit.start();
      EXPECT_TRUE(app.requestQuit());
      EXPECT_LT(quit.elapsed(), kHangMs);
      EXPECT_EQ(GpEngine, nullptr);
    }
    EXPECT_TRUE(hostile.Untouched());
    EXPECT_FALSE(hostile.Opened());
  }
}

// Another program writes the library as TARN starts, and goes on for longer than a reader waits
// (the lock waits as they are outside tests) and past the quit: the DJ is told that another program
// keeps the file locked, never that it is damaged or should be moved away, and neither the start
// nor the quit is held for more than that wait.
TEST_F(LibraryAlertsApp, ALibraryAnotherProgramWritesForLongIsToldAsLockedAndHoldsNeitherTheStartNorTheQuit) {
  tarn_testing::AlsaHome home(kLibraryPcms);
  QSettings().clear();
  SetBusyTimeoutMs(kDefaultBusyTimeoutMs);
  const QString library = AppController::libraryPath();
  const std::string path = QFile::encodeName(library).toStdString();
  tarn_testing::RemoveLibraryFile(path);
  // A library at rest (as every clean quit leaves it) that the other program is writing.
  ASSERT_EQ(CreateDatabase(path.c_str()), 0);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode = DELETE;", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "UPDATE libplaylists SET Name = 'other' WHERE Key = 1;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  QElapsedTimer told;
  told.start();
  {
    AppController app;
    ASSERT_TRUE(app.startup());
    ASSERT_TRUE(waitFor([&] { return !alerts.asked.empty(); }));
    // The bound tells the reader's wait (5 s) from a hang.
    EXPECT_LT(told.elapsed(), 60000);
    ASSERT_EQ(alerts.asked.size(), 1u);
    EXPECT_EQ(alerts.asked[0].message,
              QString("The music library \"%1\" is not open yet: another program keeps it locked.").arg(library));
    EXPECT_EQ(alerts.asked[0].informative, kLockedAdvice);
    QElapsedTimer quit;
    quit.start();
    EXPECT_TRUE(app.requestQuit());
    EXPECT_LT(quit.elapsed(), 30000);
  }
  sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(tarn_testing::Column(path, "SELECT Name FROM libplaylists"), std::vector<std::string>{"Library"});
  tarn_testing::RemoveLibraryFile(path);
}

// Another program keeps the library to itself from before TARN starts until after TARN has given
// up waiting to read it. TARN says so, and keeps trying: once the other program lets go, the library
// opens without a restart, with every row, the DJ is told, and what was added meanwhile and after is
// stored. No alert tells the DJ to mend, move or restore a file that is whole.
TEST_F(LibraryAlertsApp, ALibraryKeptLockedPastTheStartsWaitOpensOnceItIsLetGoWithEveryRow) {
  tarn_testing::AlsaHome home(kLibraryPcms);
  QSettings().clear();
  QSettings().setValue("autoScan", "0");
  // The start's wait to read it, shortened: the hold outlasts it, as a hold of seconds outlasts 5 s.
  SetBusyTimeoutMs(300);
  tarn_testing::TempDir music;
  const std::string during = music.file("During.wav"), after = music.file("After.wav");
  ASSERT_TRUE(tarn_testing::MakeWav(during));
  ASSERT_TRUE(tarn_testing::MakeWav(after));
  const QString library = AppController::libraryPath();
  const std::string path = QFile::encodeName(library).toStdString();
  ASSERT_NO_FATAL_FAILURE(MakeRestingLibrary(path));
  Heard finished(RCEVT_ADDFINISHED);
  tarn_testing::LibraryHold hold(path, tarn_testing::LibraryHold::Exclusive, std::chrono::milliseconds(0));
  ASSERT_TRUE(hold.Held());
  {
    AppController app;
    ASSERT_TRUE(app.startup());
    DelegateMainWindow* window = app.mainWindow();
    ControllerRecordcase* browser = window->controllerRecordcase;
    ASSERT_TRUE(waitFor([&] { return !alerts.asked.empty(); }));
    EXPECT_EQ(alerts.asked[0].style, desktop::AlertStyle::Critical);
    EXPECT_EQ(alerts.asked[0].message.toStdString(),
              QString("The music library \"%1\" is not open yet: another program keeps it locked.")
                  .arg(library)
                  .toStdString());
    EXPECT_EQ(alerts.asked[0].informative.toStdString(), std::string(kLockedAdvice));
    ShootAlert(alerts.asked[0], "library-kept-locked");
    EXPECT_EQ(browser->trackCount(), 0u);

    // An add while it is still kept waits for it.
    chooser.paths = {QString::fromStdString(during)};
    app.addToLibrary();
    EXPECT_TRUE(waitFor([&] { return window->textMessage->text() == DelegateMainWindow::kLibraryHeld; }))
        << window->textMessage->text().toStdString();
    ASSERT_TRUE(deliverPosted());
    EXPECT_FALSE(hold.LetGo());
    EXPECT_EQ(alerts.asked.size(), 1u) << alerts.asked.back().informative.toStdString();

    hold.Release();
    ASSERT_TRUE(waitFor([&] { return browser->trackCount() == 4; })) << browser->trackCount();
    ASSERT_TRUE(waitFor([&] { return alerts.asked.size() >= 2; }));
    EXPECT_EQ(alerts.asked[1].style, desktop::AlertStyle::Informational);
    EXPECT_EQ(alerts.asked[1].message.toStdString(), "The music library is open.");
    EXPECT_EQ(alerts.asked[1].informative.toStdString(),
              "The program that kept it locked has let go of it: its tracks are shown, and what you add or change "
              "is stored.");
    EXPECT_TRUE(waitFor([&] { return window->textMessage->text() != DelegateMainWindow::kLibraryHeld; }));

    // An add after it.
    const size_t before = finished.infos.size();
    chooser.paths = {QString::fromStdString(after)};
    app.addToLibrary();
    ASSERT_TRUE(waitFor([&] { return finished.infos.size() > before && browser->trackCount() == 5; }))
        << browser->trackCount();
    ASSERT_TRUE(deliverPosted());
    EXPECT_TRUE(app.requestQuit());
  }
  for (const AskedAlert& alert : alerts.asked) {
    SCOPED_TRACE(alert.message.toStdString() + " " + alert.informative.toStdString());
    for (const char* word : {"mend", "move", "restor", "start TARN again", "without a library"})
      EXPECT_EQ(alert.informative.indexOf(word, 0, Qt::CaseInsensitive), -1) << word;
  }
  EXPECT_EQ(alerts.asked.size(), 2u);
  EXPECT_EQ(tarn_testing::Column(path, "SELECT Name FROM libtracks ORDER BY Key"),
            (std::vector<std::string>{"one", "two", "three", "During", "After"}));
  tarn_testing::RemoveLibraryFile(path);
}

// Another program reads the library as TARN starts (a backup tool copying it, a script counting its
// rows) and goes on reading: TARN shows every row at once, says in the status line that another
// program holds the library, and stores an add, a play and a delete made meanwhile once it lets go,
// then says no more of it. A quit while it still reads keeps that promise: it says what waits and
// quits once it is stored, unless the DJ quits anyway, told what is then not stored; a quit from
// outside (the session's end) stores them too. Nothing is told in a window otherwise.
TEST_F(LibraryAlertsApp, ALibraryAnotherProgramReadsAsTarnStartsShowsItsRowsAndStoresTheChangesOnceItLetsGo) {
  tarn_testing::AlsaHome home(kLibraryPcms);
  QSettings().clear();
  QSettings().setValue("autoScan", "0");
  SetBusyTimeoutMs(kDefaultBusyTimeoutMs);
  tarn_testing::TempDir music;
  const std::string wav = music.file("Alpha.wav");
  ASSERT_TRUE(tarn_testing::MakeWav(wav));
  const QString library = AppController::libraryPath();
  const std::string path = QFile::encodeName(library).toStdString();
  const QString held = DelegateMainWindow::kLibraryHeld;
  enum Ending { LetGoFirst, QuitWaits, QuitAnyway, EndedFromOutside };
  struct Case {
    Ending ending;
    const char* name;
  };
  const Case cases[] = {
      {LetGoFirst, "it lets go, then a quit"},
      {QuitWaits, "a quit while it reads, which waits until it lets go"},
      {QuitAnyway, "a quit while it reads, and Quit Anyway"},
      {EndedFromOutside, "ended from outside while it reads"},
  };
  const QString waitingWords = "1 file to add, 1 play to count, 1 track to remove";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(MakeRestingLibrary(path));
    alerts.asked.clear();
    tarn_testing::LibraryHold hold(path, tarn_testing::LibraryHold::Read, std::chrono::milliseconds(0));
    ASSERT_TRUE(hold.Held());
    {
      AppController app;
      ASSERT_TRUE(app.startup());
      ControllerRecordcase* browser = app.mainWindow()->controllerRecordcase;
      ASSERT_TRUE(waitFor([&] { return browser->trackCount() == 3 && app.mainWindow()->textMessage->text() == held; }));
      EXPECT_FALSE(hold.LetGo());
      EXPECT_NE(held.indexOf("stored"), -1);

      // An add, a play of "one" and a delete of "two", all while the other program reads.
      Heard added(RCEVT_ADDFINISHED), played(RCEVT_TRACKSUPDATED), deleted(RCEVT_DELETEFINISHED);
      chooser.paths = {QString::fromStdString(wav)};
      app.addToLibrary();
      OVPlaylist* shown = browser->currentPlaylist();
      ASSERT_NE(shown, nullptr);
      for (unsigned i = 0; i < 3; ++i) {
        OVTrack* track = nullptr;
        ASSERT_EQ(shown->GetTrack(&track, i), 0);
        ASSERT_NE(track, nullptr);
        if (std::strcmp(track->Name(), "one") == 0) {
          EXPECT_EQ(track->Save(SAVE_PLAYED), 0);
        } else if (std::strcmp(track->Name(), "two") == 0) {
          shown->Retain();
          desktop::postToRecordcase(RCCMD_DELETETRACKS, reinterpret_cast<uintptr_t>(shown),
                                    reinterpret_cast<uintptr_t>(new std::vector<int64_t>{
                                        dynamic_cast<OVTrackImpl*>(track) ? dynamic_cast<OVTrackImpl*>(track)->Key()
                                                                          : 0}));
        }
        track->Release();
      }
      if (c.ending == LetGoFirst) {
        hold.Release();
        ASSERT_TRUE(waitFor([&] {
          return !added.infos.empty() && !played.infos.empty() && !deleted.infos.empty() &&
                 app.mainWindow()->textMessage->text() != held;
        }));
      }
      QElapsedTimer quit;
      quit.start();
      switch (c.ending) {
        case LetGoFirst:
          EXPECT_TRUE(app.requestQuit());
          break;
        case QuitWaits: {
          // The DJ waits; the other program lets go a moment later.
          QTimer::singleShot(1000, [&] { hold.Release(); });
          EXPECT_TRUE(app.requestQuit());
          EXPECT_TRUE(hold.LetGo());
          break;
        }
        case QuitAnyway:
          alerts.answers = {desktop::kAlertSecondButton};
          EXPECT_TRUE(app.requestQuit());
          EXPECT_FALSE(hold.LetGo());
          break;
        case EndedFromOutside: {
          // Nobody answers; the other program lets go a moment later.
          QTimer::singleShot(1000, [&] { hold.Release(); });
          app.shutdownNow();
          EXPECT_TRUE(hold.LetGo());
          break;
        }
      }
      // The bound tells a hang from a slow machine.
      EXPECT_LT(quit.elapsed(), kHangMs);
      std::printf("%s: quit in %.3f s\n", c.name, double(quit.elapsed()) / 1000);
    }
    if (c.ending == QuitWaits || c.ending == QuitAnyway) {
      // The quit said what waits, and what Quit Anyway would not store.
      EXPECT_EQ(alerts.asked.size(), 1u);
      if (alerts.asked.empty()) alerts.asked.push_back({});
      EXPECT_EQ(alerts.asked[0].message.toStdString(), "TARN quits as soon as your changes are stored.");
      EXPECT_EQ(alerts.asked[0].informative.toStdString(),
                QString("Another program holds the music library, and these changes wait to be stored: %1. TARN "
                        "stores them and quits once it lets go.\n\nQuit Anyway ends TARN now, and then %1 will not "
                        "be stored.")
                    .arg(waitingWords)
                    .toStdString());
      EXPECT_EQ(alerts.asked[0].buttons.join("|").toStdString(), "Don't Quit|Quit Anyway");
    } else {
      EXPECT_TRUE(alerts.asked.empty());
    }
    hold.Release();
    hold.WaitClosed();
    using Rows = std::vector<std::string>;
    if (c.ending == QuitAnyway) {
      EXPECT_EQ(tarn_testing::Column(path, "SELECT Name FROM libtracks ORDER BY Name"), (Rows{"one", "three", "two"}));
      EXPECT_EQ(tarn_testing::Column(path, "SELECT PlayCount FROM libtracks WHERE Name = 'one'"), Rows{"0"});
    } else {
      EXPECT_EQ(tarn_testing::Column(path, "SELECT Name FROM libtracks ORDER BY Name"), (Rows{"Alpha", "one", "three"}));
      EXPECT_EQ(tarn_testing::Column(path, "SELECT PlayCount FROM libtracks WHERE Name = 'one'"), Rows{"1"});
    }
  }
  tarn_testing::RemoveLibraryFile(path);
}

TEST_F(LibraryAlertsApp, AWriteTheLibraryRefusesIsToldAndEndsTheAddAndItsPanelWithEveryRowKept) {
  tarn_testing::AlsaHome home(kLibraryPcms);
  QSettings().clear();
  // No analysis scan writes while the file is locked: the add is the one write refused.
  QSettings().setValue("autoScan", "0");
  tarn_testing::TempDir music;
  const std::string first = music.file("Alpha.wav"), second = music.file("Bravo.wav");
  ASSERT_TRUE(tarn_testing::MakeWav(first));
  ASSERT_TRUE(tarn_testing::MakeWav(second));
  const QString library = AppController::libraryPath();
  const std::string path = QFile::encodeName(library).toStdString();

  AppController app;
  ASSERT_TRUE(app.startup());
  ControllerRecordcase* browser = app.mainWindow()->controllerRecordcase;
  chooser.paths = {QString::fromStdString(first)};
  app.addToLibrary();
  ASSERT_TRUE(waitFor([&] { return browser->trackCount() == 1; }));
  EXPECT_TRUE(alerts.asked.empty());

  // Another program keeps the file locked for longer than the library waits.
  SetBusyTimeoutMs(300);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // The browser may be reading just now.
  sqlite3_busy_timeout(other, 10000);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  Heard refused(RCEVT_WRITEFAILED), finished(RCEVT_ADDFINISHED);
  // The panel comes up at once instead of after its delay, so that the failure may find it running.
  app.progress()->timerProgress().setInterval(0);
  chooser.paths = {QString::fromStdString(second)};
  app.addToLibrary();
  ASSERT_TRUE(waitFor([&] { return !finished.infos.empty() && !alerts.asked.empty(); }));
  ASSERT_EQ(refused.infos.size(), 1u);
  EXPECT_EQ(refused.infos[0].value(StovraParam1).toULongLong(), RCCMD_ADDFILES);
  ASSERT_EQ(alerts.asked.size(), 1u);
  EXPECT_EQ(alerts.asked[0].style, desktop::AlertStyle::Critical);
  EXPECT_EQ(alerts.asked[0].message, "The files could not be added to the music library.");
  EXPECT_EQ(alerts.asked[0].informative.toStdString(),
            QString("The library file \"%1\" could not be written: another program keeps it locked. Nothing of this "
                    "change was stored; what the library held before is kept.")
                .arg(library)
                .toStdString());
  EXPECT_FALSE(app.progress()->running());
  EXPECT_FALSE(app.progress()->isVisible());
  EXPECT_FALSE(app.progress()->timerProgress().isActive());

  sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(tarn_testing::Column(path, "SELECT Name FROM libtracks"), std::vector<std::string>{"Alpha"});
  EXPECT_TRUE(app.requestQuit());
}

// The first start where the library's folder takes no new file: nothing to move away or restore,
// and the person learns that the library could not be made there, and why.
TEST_F(LibraryAlertsApp, ALibraryThatCannotBeMadeInItsReadOnlyFolderIsToldSo) {
  tarn_testing::AlsaHome home(kLibraryPcms);
  QSettings().clear();
  const QString library = AppController::libraryPath();
  ASSERT_FALSE(QFileInfo::exists(library));
  RefusingMusic folder(RefusingMusic::ReadOnly, QFileInfo(library).absolutePath());
  folder.Refuse();
  if (!folder.Error().empty()) GTEST_SKIP() << "cannot make the folder read-only: " << folder.Error();

  AppController app;
  ASSERT_TRUE(app.startup());
  ASSERT_TRUE(waitFor([&] { return !alerts.asked.empty(); }));
  ASSERT_EQ(alerts.asked.size(), 1u);
  EXPECT_EQ(alerts.asked[0].message.toStdString(),
            QString("The music library \"%1\" could not be opened: it does not exist yet, and it cannot be made "
                    "there: its folder is read-only.")
                .arg(library)
                .toStdString());
  EXPECT_EQ(alerts.asked[0].informative.toStdString(),
            "TARN runs without a library: nothing can be added to it. Start TARN again once a file can be made in "
            "that folder.");
  ShootAlert(alerts.asked[0], "library-cannot-be-made");
  EXPECT_TRUE(app.requestQuit());
  EXPECT_FALSE(QFileInfo::exists(library));
}

// A library on read-only media or a full disk, left by a run that ended without its quit with a row
// marked as on deck A: it opens without a word, shows no mark of that run, and shows the marks of
// this run as the decks load although none can be stored. The first refused load is told in a
// window, with the reason; the next ones, refused for the same reason, in the status line, so that
// a set goes on.
TEST_F(LibraryAlertsApp, OnMediaThatRefuseWritesTheMarksFollowTheDecksAndARefusedLoadIsToldOnceThenInTheStatusLine) {
  struct Medium {
    RefusingMusic::Kind kind;
    const char* why;
    const char* shot;
  };
  const Medium media[] = {
      {RefusingMusic::ReadOnly, "it cannot be written to (the file or its folder is read-only)", "read-only-library"},
      {RefusingMusic::Full, "the disk is full", "full-disk-library"},
  };
  for (const Medium& m : media) {
    alerts.asked.clear();
    RefusedLoadsOn(m.kind, m.why, m.shot);
    if (HasFatalFailure() || IsSkipped()) return;
  }
}

void LibraryAlertsApp::RefusedLoadsOn(int kind, const char* reason, const char* shot) {
  tarn_testing::AlsaHome home(kLibraryPcms);
  QSettings().clear();
  QSettings().setValue("autoScan", "0");
  tarn_testing::TempDir music;
  QStringList paths;
  for (const char* name : {"Alpha", "Bravo", "Charlie"}) {
    const std::string wav = music.file(std::string(name) + ".wav");
    ASSERT_TRUE(tarn_testing::MakeWav(wav, 4.0));
    paths << QString::fromStdString(wav);
  }
  const QString library = AppController::libraryPath();
  const std::string path = QFile::encodeName(library).toStdString();
  RefusingMusic folder(RefusingMusic::Kind(kind), QFileInfo(library).absolutePath());
  SCOPED_TRACE(folder.Name());
  if (!folder.Error().empty()) GTEST_SKIP() << "cannot mount the folder: " << folder.Error();
  {
    AppController app;
    ASSERT_TRUE(app.startup());
    chooser.paths = paths;
    app.addToLibrary();
    ASSERT_TRUE(waitFor([&] { return app.mainWindow()->controllerRecordcase->trackCount() == 3; }));
    EXPECT_TRUE(app.requestQuit());
  }
  // The last run's mark; the last connection leaves the file at rest, as a quit does.
  sqlite3* db = OpenConnection(path.c_str());
  ASSERT_EQ(ExecSql(db, "UPDATE libtracks SET Position = 2 WHERE Name = 'Charlie';"), SQLITE_OK);
  CloseConnection(db);
  folder.Refuse();
  if (!folder.Error().empty()) GTEST_SKIP() << "cannot make the folder refuse writes: " << folder.Error();

  alerts.asked.clear();
  Heard refused(RCEVT_WRITEFAILED), scanned(RCEVT_DISCSCANFINISHED);
  AppController app;
  ASSERT_TRUE(app.startup());
  DelegateMainWindow* window = app.mainWindow();
  ControllerRecordcase* browser = window->controllerRecordcase;
  ASSERT_TRUE(waitFor([&] { return browser->trackCount() == 3 && scanned.infos.size() >= 2; }));
  // Every write of the start comes before the second scan of the drives ends (a scan's own write
  // before its end), and a refused one is told from the event loop after its event: a refusal would
  // have been told by now.
  ASSERT_TRUE(deliverPosted());
  EXPECT_TRUE(alerts.asked.empty()) << alerts.asked[0].message.toStdString();
  EXPECT_TRUE(refused.infos.empty());
  // The rows by name, and what the State column of each shows.
  auto marks = [&] {
    QStringList shown;
    for (int row = 0; row < 3; ++row)
      shown << browser->cellText(row, COLUMN_NAME) + ":" + browser->cellText(row, COLUMN_STATE);
    shown.sort();
    return shown.join(" ");
  };
  ASSERT_TRUE(waitFor([&] { return marks() == "Alpha: Bravo: Charlie:"; })) << marks().toStdString();

  auto* deckA = window->controllerPlayer1;
  auto* load = deckA->findChild<OVButton*>("buttonLoad");
  auto* title = deckA->findChild<QLabel*>("title");
  ASSERT_NE(load, nullptr);
  ASSERT_NE(title, nullptr);
  auto loadOnDeckA = [&](const QString& name) {
    int row = 0;
    while (row < 3 && browser->cellText(row, COLUMN_NAME) != name) ++row;
    ASSERT_LT(row, 3);
    QTableView* table = browser->tableView();
    const QRect r = table->visualRect(table->model()->index(row, table->horizontalHeader()->logicalIndex(0)));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
    QTest::mouseClick(load, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    ASSERT_TRUE(waitFor([&] { return title->text() == name; })) << title->text().toStdString();
  };
  const QString why = QString::fromUtf8(reason);

  // The first load: its mark cannot be stored, and a window says so.
  loadOnDeckA("Alpha");
  ASSERT_TRUE(waitFor([&] { return !alerts.asked.empty(); }));
  EXPECT_EQ(alerts.asked[0].message.toStdString(),
            "The changes to the tracks could not be stored in the music library.");
  EXPECT_EQ(alerts.asked[0].informative.toStdString(),
            QString("The library file \"%1\" could not be written: %2. Nothing of this change was stored; what the "
                    "library held before is kept.")
                .arg(library, why)
                .toStdString());
  EXPECT_TRUE(waitFor([&] { return marks() == "Alpha:A Bravo: Charlie:"; })) << marks().toStdString();
  ShootAlert(alerts.asked[0], QString(shot) + "-first-refused-load");

  // The next loads, refused for the same reason: the status line says so, no window.
  const size_t before = refused.infos.size();
  loadOnDeckA("Bravo");
  ASSERT_TRUE(waitFor([&] { return refused.infos.size() >= before + 2; }));  // Alpha's unload, Bravo's load
  const QString line = "The changes to the tracks could not be stored in the music library: " + why + ".";
  EXPECT_TRUE(waitFor([&] { return window->textMessage->text() == line; }))
      << window->textMessage->text().toStdString();
  EXPECT_TRUE(waitFor([&] { return marks() == "Alpha: Bravo:A Charlie:"; })) << marks().toStdString();
  const size_t beforeCharlie = refused.infos.size();
  loadOnDeckA("Charlie");
  EXPECT_TRUE(waitFor([&] { return marks() == "Alpha: Bravo: Charlie:A"; })) << marks().toStdString();
  // Bravo's unload and Charlie's load are refused: a window either refusal asked for is up by now.
  ASSERT_TRUE(waitFor([&] { return refused.infos.size() >= beforeCharlie + 2; }));
  ASSERT_TRUE(deliverPosted());
  EXPECT_EQ(alerts.asked.size(), 1u) << alerts.asked.back().message.toStdString();
  // A scan of the drives (another program's mount sets one off) may hold the line for a moment; the
  // refusal comes back once it ends.
  EXPECT_TRUE(waitFor([&] { return window->textMessage->text() == line; }))
      << window->textMessage->text().toStdString();
  tarn_testing::saveShot(*window, QString(shot) + "-status-line");
  EXPECT_TRUE(app.requestQuit());
}

// One session whose writes are refused for one cause after another, each made as it happens to a
// DJ: another program holds the library's lock, the disk fills just after, the lock again, the
// media turn read-only. Each cause is told in a window once, in words that name it; a cause told
// before is told in the status line.
TEST_F(LibraryAlertsApp, EachCauseOfASessionsRefusedWritesIsToldInAWindowOnceThenInTheStatusLine) {
  tarn_testing::AlsaHome home(kLibraryPcms);
  QSettings().clear();
  QSettings().setValue("autoScan", "0");
  tarn_testing::TempDir music;
  const QString library = AppController::libraryPath();
  const std::string path = QFile::encodeName(library).toStdString();
  RefusingMusic disk(RefusingMusic::Full, QFileInfo(library).absolutePath());
  if (!disk.Error().empty()) GTEST_SKIP() << "cannot mount the folder: " << disk.Error();

  AppController app;
  ASSERT_TRUE(app.startup());
  DelegateMainWindow* window = app.mainWindow();
  ControllerRecordcase* browser = window->controllerRecordcase;
  Heard refused(RCEVT_WRITEFAILED), finished(RCEVT_ADDFINISHED), scanned(RCEVT_DISCSCANFINISHED);
  // The start's scans of the drives end first: they may write.
  ASSERT_TRUE(waitFor([&] { return scanned.infos.size() >= 2; }));
  int n = 0;
  auto add = [&] {
    const std::string wav = music.file("t" + std::to_string(n++) + ".wav");
    EXPECT_TRUE(tarn_testing::MakeWav(wav));
    const size_t before = finished.infos.size();
    chooser.paths = {QString::fromStdString(wav)};
    app.addToLibrary();
    EXPECT_TRUE(waitFor([&] { return finished.infos.size() > before; }));
  };
  add();
  ASSERT_TRUE(waitFor([&] { return browser->trackCount() == 1; }));

  SetBusyTimeoutMs(300);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // The browser may be reading just now.
  sqlite3_busy_timeout(other, 10000);
  std::unique_ptr<tarn_testing::ReadOnlyFromNow> readOnly;
  auto sql = [&](const char* statement) {
    return [&, statement] { ASSERT_EQ(sqlite3_exec(other, statement, nullptr, nullptr, nullptr), SQLITE_OK); };
  };
  auto makeReadOnly = [&] {
    readOnly = std::make_unique<tarn_testing::ReadOnlyFromNow>(QFile::encodeName(QFileInfo(library).absolutePath()).toStdString());
    ASSERT_EQ(readOnly->Error(), "");
  };
  const QString locked = "another program keeps it locked", full = "the disk is full",
                readOnlyMedia = "it cannot be written to (the file or its folder is read-only)";
  struct Step {
    const char* name;
    std::function<void()> make, undo;
    const QString& why;
    bool window;  // else the status line
  };
  const Step steps[] = {
      {"another program holds the lock", sql("BEGIN EXCLUSIVE;"), sql("ROLLBACK;"), locked, true},
      {"the disk fills just after", [&] { disk.Refuse(); ASSERT_EQ(disk.Error(), ""); }, [&] { disk.Free(); }, full,
       true},
      {"the lock again", sql("BEGIN EXCLUSIVE;"), sql("ROLLBACK;"), locked, false},
      {"the media turn read-only", makeReadOnly, [] {}, readOnlyMedia, true},
      {"still read-only", [] {}, [] {}, readOnlyMedia, false},
  };
  const QString what = "The files could not be added to the music library.";
  size_t windows = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.make();
    if (HasFatalFailure()) break;
    const size_t before = refused.infos.size();
    add();
    step.undo();
    ASSERT_TRUE(waitFor([&] { return refused.infos.size() > before; }));
    EXPECT_EQ(refused.infos.back().value(StovraParam1).toULongLong(), RCCMD_ADDFILES);
    if (step.window) {
      ASSERT_TRUE(waitFor([&] { return alerts.asked.size() > windows; }));
      ++windows;
      EXPECT_EQ(alerts.asked.back().message.toStdString(), what.toStdString());
      EXPECT_EQ(alerts.asked.back().informative.toStdString(),
                QString("The library file \"%1\" could not be written: %2. Nothing of this change was stored; what "
                        "the library held before is kept.")
                    .arg(library, step.why)
                    .toStdString());
    } else {
      const QString line = what.chopped(1) + ": " + step.why + ".";
      EXPECT_TRUE(waitFor([&] { return window->textMessage->text() == line; }))
          << window->textMessage->text().toStdString();
    }
    ASSERT_TRUE(deliverPosted());  // a window the refusal asked for is up by now
    EXPECT_EQ(alerts.asked.size(), windows);
    EXPECT_EQ(browser->trackCount(), 1u);
  }
  readOnly.reset();
  sqlite3_close(other);
  EXPECT_TRUE(app.requestQuit());
  EXPECT_EQ(tarn_testing::Column(path, "SELECT Name FROM libtracks"), std::vector<std::string>{"t0"});
}

// File > Add to Library on a library whose media are read-only, with tracks the analysis cannot
// store either: the start told that cause in a window, so the add tells it in the status line, and
// the line still says so once the analysis that follows the add has run (and been refused) again.
TEST_F(LibraryAlertsApp, AnAddToAReadOnlyLibraryIsToldAndStaysToldPastTheScanThatFollows) {
  tarn_testing::AlsaHome home(kLibraryPcms);
  QSettings().clear();
  tarn_testing::TempDir music;
  const std::string folderOfWavs = music.file("set");
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folderOfWavs)));
  for (const char* name : {"Alpha", "Bravo"}) ASSERT_TRUE(tarn_testing::MakeWav(folderOfWavs + "/" + name + ".wav"));
  // Long enough that its analysis is still under way when the add's refusal is told.
  const std::string older = music.file("Charlie.wav");
  ASSERT_TRUE(tarn_testing::MakeWav(older, 20.0));
  const QString library = AppController::libraryPath();
  RefusingMusic folder(RefusingMusic::ReadOnly, QFileInfo(library).absolutePath());
  {
    // A track the analysis has not reached yet.
    QSettings().setValue("autoScan", "0");
    AppController app;
    ASSERT_TRUE(app.startup());
    chooser.paths = {QString::fromStdString(older)};
    app.addToLibrary();
    ASSERT_TRUE(waitFor([&] { return app.mainWindow()->controllerRecordcase->trackCount() == 1; }));
    EXPECT_TRUE(app.requestQuit());
  }
  QSettings().clear();
  folder.Refuse();
  if (!folder.Error().empty()) GTEST_SKIP() << "cannot make the folder read-only: " << folder.Error();

  Heard refused(RCEVT_WRITEFAILED), finished(RCEVT_ADDFINISHED), analysed(RCEVT_SCANFINISHED);
  AppController app;
  ASSERT_TRUE(app.startup());
  DelegateMainWindow* window = app.mainWindow();
  const QString why = "it cannot be written to (the file or its folder is read-only)";
  ASSERT_TRUE(waitFor([&] { return !alerts.asked.empty(); }));
  EXPECT_EQ(alerts.asked[0].message.toStdString(),
            "The analysis of the tracks (tempo, beats, volume) could not be stored in the music library.");
  EXPECT_TRUE(alerts.asked[0].informative.contains(": " + why + ".")) << alerts.asked[0].informative.toStdString();
  const QString line = "The files could not be added to the music library: " + why + ".";
  for (int add = 0; add < 2; ++add) {
    SCOPED_TRACE(add);
    ASSERT_TRUE(waitFor([&] { return !analysed.infos.empty(); }));
    const size_t before = finished.infos.size(), scans = analysed.infos.size();
    chooser.paths = {QString::fromStdString(folderOfWavs)};
    app.addToLibrary();
    // The add ends refused, and the analysis it asked for runs and is refused again. (A scan of
    // the drives that a mount elsewhere starts may take the line for a moment.)
    ASSERT_TRUE(waitFor([&] { return finished.infos.size() > before && analysed.infos.size() > scans; }));
    EXPECT_TRUE(waitFor([&] { return window->textMessage->text() == line; }))
        << window->textMessage->text().toStdString();
    EXPECT_FALSE(app.progress()->running());
  }
  EXPECT_EQ(alerts.asked.size(), 1u) << alerts.asked.back().message.toStdString();
  size_t adds = 0;
  for (const QVariantMap& r : refused.infos) adds += r.value(StovraParam1).toULongLong() == RCCMD_ADDFILES;
  EXPECT_EQ(adds, 2u);
  EXPECT_EQ(window->controllerRecordcase->trackCount(), 1u);
  EXPECT_TRUE(app.requestQuit());
}
