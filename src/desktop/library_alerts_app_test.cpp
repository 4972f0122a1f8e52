// The whole application with a library file it cannot use: things under the library's name that are
// no library, and a library that refuses a write. The person is told in words; the file stays as it
// was; TARN runs and quits without it; an add ends, and its progress panel with it.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTest>

#include "engine/engine.h"
#include "engine/event_bridge.h"
#include "engine/tcu/tcu_model.h"
#include "recordcase/database.h"
#include "recordcase/recordcase.h"
#include "recordcase/testing/hostile_library.h"
#include "recordcase/testing/library.h"
#include "recordcase/testing/recordcase_events.h"
#include "src/desktop/app_controller.h"
#include "src/desktop/controller_recordcase.h"
#include "src/desktop/delegate_main_window.h"
#include "src/desktop/delegate_progress.h"
#include "src/desktop/qt_dispatcher.h"
#include "src/desktop/testing/app_fakes.h"
#include "tovrapalette/testing/alsa_home.h"
#include "tovrapalette/usb/usb.h"

using namespace OrvaneSDK;
using namespace Orvane::Recordcase;
using namespace desktop_testing;

namespace {

const std::string kLibraryPcms = tarn_testing::FilePcm("tarndeck", "capture.raw", 6, "TARN USB Controller");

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
};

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
                "restore it from a backup (or quit the program that keeps it locked), then start TARN again.");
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
      EXPECT_LT(quit.elapsed(), 30000);
      EXPECT_EQ(GpEngine, nullptr);
    }
    EXPECT_TRUE(hostile.Untouched());
    EXPECT_FALSE(hostile.Opened());
  }
}

// Another program holds the library's lock as TARN starts, with the lock waits as they are outside
// tests: the DJ is told at once that another program holds the library, not after the busy time-out
// of each statement of the opening (about 20 s on the start's thread), and the quit is not held.
TEST_F(LibraryAlertsApp, ALibraryAnotherProgramHoldsIsToldAtOnceAndHoldsNeitherTheStartNorTheQuit) {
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
    // The bound tells the lock's wait (the busy time-out of 5 s, for each of four tries) from none.
    EXPECT_LT(told.elapsed(), 10000);
    ASSERT_EQ(alerts.asked.size(), 1u);
    EXPECT_EQ(alerts.asked[0].message,
              QString("The music library \"%1\" could not be opened: another program keeps it locked.").arg(library));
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
  EXPECT_EQ(alerts.asked[0].informative,
            QString("The library file \"%1\" could not be written: it may be read-only, on a full disk, locked by "
                    "another program or damaged. Nothing of this change was stored; what the library held before "
                    "is kept.")
                .arg(library));
  EXPECT_FALSE(app.progress()->running());
  EXPECT_FALSE(app.progress()->isVisible());
  EXPECT_FALSE(app.progress()->timerProgress().isActive());

  sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(tarn_testing::Column(path, "SELECT Name FROM libtracks"), std::vector<std::string>{"Alpha"});
  EXPECT_TRUE(app.requestQuit());
}
