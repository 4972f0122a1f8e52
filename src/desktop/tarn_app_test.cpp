// The whole application: started with the TCU model as its controller and a file PCM as its sound
// card, tracks added through the (answered) open dialog, one loaded onto deck A and played until it
// is heard in the capture; the quit question; the shut-down; and the start without any TCU.

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QSettings>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include "engine/engine.h"
#include "engine/testing/engine_rig.h"
#include "engine/tcu/tcu_input.h"
#include "engine/tcu/tcu_model.h"
#include "engine/tcu/tcu_protocol.h"
#include "recordcase/reader.h"
#include "src/desktop/app_controller.h"
#include "src/desktop/controller_player.h"
#include "src/desktop/controller_recordcase.h"
#include "src/desktop/delegate_main_window.h"
#include "src/desktop/delegate_preferences.h"
#include "src/desktop/desktop_engine.h"
#include "src/desktop/ov_text_led.h"
#include "src/desktop/qt_dispatcher.h"
#include "src/desktop/controller_fuzzy_match.h"
#include "src/desktop/controller_info.h"
#include "src/desktop/controller_multiple.h"
#include "src/desktop/tcu_window.h"
#include "src/desktop/testing/app_fakes.h"
#include "src/desktop/testing/test_output.h"
#include "tovrapalette/testing/alsa_home.h"
#include "tovrapalette/usb/usb.h"
#include "ui_preferences.h"

using namespace OrvaneSDK;
using namespace desktop_testing;

namespace {

// The engine's default device is the one described as the controller's sound card: here a PCM that
// writes what it plays into a file.
const std::string kPcms = tarn_testing::FilePcm("tarndeck", "capture.raw", 6, "TARN USB Controller");

int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The largest sample magnitude in the captured bytes (32-bit float or 16-bit, as the device chose):
// counted as loud samples of either reading, so silence (1e-200 or 1) counts as none.
size_t loudSamples(const std::vector<char>& bytes) {
  size_t loud = 0;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    float f;
    std::memcpy(&f, bytes.data() + i, 4);
    if (std::isfinite(f) && std::fabs(f) > 0.05f && std::fabs(f) <= 1.5f) ++loud;
  }
  return loud;
}

void saveShot(QWidget* w, const QString& name) {
  const QImage image = w->grab().toImage();
  image.save(tarn_testing::testOutputDir() + "/" + name);
#ifdef TARN_SHOTS_DIR
  QDir().mkpath(TARN_SHOTS_DIR);
  image.save(QStringLiteral(TARN_SHOTS_DIR) + "/" + name);
#endif
}

class NoDevices : public ItovraUsbBackend {
 public:
  CtovraUsb* Connect(UsbDataCallback, void*, uint16_t, uint16_t) override {
    ++connects;
    return nullptr;
  }
  void RegisterUsbNotification(ItovraCommandTarget*, uint16_t, uint16_t) override {}
  void UnregisterUsbNotification() override {}
  int connects = 0;
};

class TarnApp : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMainThreadDispatcher(&dispatcher);
    QApplication::setApplicationName("TARN");
    QApplication::setOrganizationName("TARN");
  }
  void TearDown() override {
    CtovraUsb::SetBackend(nullptr);
    SetMainThreadDispatcher(nullptr);
  }
  desktop::QtMainThreadDispatcher dispatcher;
  ScriptedAlerts alerts;
  ChosenFiles chooser;
};

}  // namespace

TEST_F(TarnApp, PlaysAnAddedTrackOnDeckAAndQuitsOnlyWhenTold) {
  tarn_testing::AlsaHome home(kPcms);
  QSettings().clear();
  CtovraTcuModel model;
  CtovraUsb::SetBackend(&model);

  // The start's two scans of the drives each make the reader list its playlists anew, which
  // deselects every row: the selections below wait for both.
  Heard driveScans(Orvane::Recordcase::RCEVT_DISCSCANFINISHED);
  AppController app;
  ASSERT_TRUE(app.startup());
  ASSERT_NE(GpEngine, nullptr);
  EXPECT_TRUE(model.IsOpen());
  EXPECT_TRUE(alerts.asked.empty());
  // The CD-match panel waits, hidden, for the library's disc matches.
  ASSERT_NE(app.fuzzyMatch(), nullptr);
  EXPECT_FALSE(app.fuzzyMatch()->isVisible());
  DelegateMainWindow* window = app.mainWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), "TARN");
  // The TCU driver runs on the idle tick: after its start-up delay the LCD shows the record case's
  // page, its header row first.
  auto mainRow = [&](int row) { return model.TextRow(TARNADR_TEXTMAIN, row); };
  ASSERT_TRUE(waitFor([&] { return model.Screen() == TARNSCREEN_MAIN; }));
  ASSERT_TRUE(waitFor([&] { return mainRow(8).substr(1, 44) == "Bpm  Title              Artist       Comment"; }));
  // The library file is made in the music folder on the first start.
  EXPECT_TRUE(QFileInfo::exists(AppController::libraryPath()));
  EXPECT_TRUE(AppController::libraryPath().endsWith("/TARN Music Library.ovl"));

  // A folder of tracks through the open dialog.
  tarn_testing::TempDir music;
  ASSERT_TRUE(engine_testing::WriteBeatWav(music.file("Alpha Beat.wav"), 120, 20));
  ASSERT_TRUE(engine_testing::WriteBeatWav(music.file("Bravo Beat.wav"), 128, 20));
  chooser.paths = {QString::fromStdString(music.path())};
  Heard added(Orvane::Recordcase::RCEVT_ADDFINISHED);
  app.addToLibrary();
  EXPECT_EQ(chooser.asked, 1);
  ControllerRecordcase* browser = window->controllerRecordcase;
  ASSERT_TRUE(waitFor([&] { return browser->trackCount() == 2; }));
  // The rows can be listed before the add ends, and its end deselects every row: the selections
  // below wait for it.
  ASSERT_TRUE(waitFor([&] { return !added.infos.empty(); }));
  ASSERT_TRUE(waitFor([&] { return driveScans.infos.size() >= 2; }));
  // The listing that the second one starts was posted to the browser as the browser heard it.
  ASSERT_TRUE(deliverPosted());
  QStringList names;
  const int nameColumn = 18;  // "Song Name"
  for (int row = 0; row < 2; ++row) names << browser->cellText(row, nameColumn);
  names.sort();
  EXPECT_EQ(names, (QStringList{"Alpha Beat", "Bravo Beat"}));

  // The TCU's list follows the library.
  ASSERT_TRUE(waitFor([&] {
    QStringList rows;
    for (int row = 9; row < 11; ++row) rows << QString::fromStdString(mainRow(row).substr(6, 18)).trimmed();
    rows.sort();
    return rows == QStringList{"Alpha Beat", "Bravo Beat"};
  }));
  EXPECT_EQ(mainRow(11), std::string(46, ' '));

  // Get Info: one selected row opens the track's dialog; several ask first and open the multi-track
  // edit only on "Yes". Each dialog runs modally: it is looked at and cancelled from the event loop.
  {
    // Each dialog is closed once it is the modal window in front, whenever that is: on a busy
    // machine the add's progress panel may come up first (the add's end can come after its rows),
    // and it closes by itself when the add ends.
    QString opened;
    QTimer closer;
    closer.setInterval(20);
    QObject::connect(&closer, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (auto* info = qobject_cast<ControllerInfo*>(modal)) {
        opened = "info:" + info->track().name();
        info->onCancel();
      } else if (auto* multiple = qobject_cast<ControllerMultiple*>(modal)) {
        opened = "multiple";
        multiple->onCancel();
      } else {
        return;
      }
      closer.stop();
    });
    auto closeDialog = [&] { closer.start(); };
    window->tableRecordcase->clearSelection();
    window->updateActions();
    EXPECT_FALSE(window->actionGetInfo()->isEnabled());
    // The library's own playlist is no audio CD.
    EXPECT_FALSE(window->actionGetCDInfo()->isEnabled());
    window->tableRecordcase->selectRow(1);
    window->updateActions();
    ASSERT_TRUE(window->actionGetInfo()->isEnabled());
    closeDialog();
    window->actionGetInfo()->trigger();
    EXPECT_EQ(opened, "info:" + browser->cellText(1, nameColumn));
    EXPECT_TRUE(alerts.asked.empty());

    window->tableRecordcase->selectAll();
    opened.clear();
    alerts.answers = {desktop::kAlertSecondButton};
    closeDialog();
    window->actionGetInfo()->trigger();
    ASSERT_EQ(alerts.asked.size(), 1u);
    EXPECT_EQ(alerts.asked[0].informative, "Are you sure you want to edit information for multiple items?");
    EXPECT_EQ(alerts.asked[0].buttons, (QStringList{"Yes", "No"}));
    // An edit that "No" opened all the same, at once or from the event loop, would be open by now.
    ASSERT_TRUE(deliverPosted());
    EXPECT_EQ(opened, "");
    closer.stop();
    // Escape on the real question is "No" as well.
    {
      desktop::setAlerts(nullptr);
      QString question;
      QTimer asker;
      asker.setInterval(20);
      QObject::connect(&asker, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        asker.stop();
        question = box->text();
        closeDialog();  // should Escape open the multi-track edit after all
        QTest::keyClick(box, Qt::Key_Escape);
      });
      asker.start();
      window->actionGetInfo()->trigger();
      desktop::setAlerts(&alerts);
      ASSERT_TRUE(deliverPosted());
      EXPECT_EQ(question, "Are you sure you want to edit information for multiple items?");
      EXPECT_EQ(opened, "");
      closer.stop();
    }
    alerts.answers = {desktop::kAlertFirstButton};
    closeDialog();
    window->actionGetInfo()->trigger();
    EXPECT_EQ(opened, "multiple");
    alerts.asked.clear();
  }

  // The first row onto deck A (the deck's load note), then play from the TCU's play button on deck A.
  window->tableRecordcase->selectRow(0);
  QTest::qWait(50);
  const QString loaded = browser->cellText(0, nameColumn);
  GpEngine->PostCommand(CMD_NOTEON, (1u << 16) | NOTE_LOADSELECTED, 127 << 16);
  ASSERT_TRUE(waitFor([&] { return bool(window->trackA()); }));
  EXPECT_FALSE(GpEngine->PlayerA()->IsPlaying());
  EXPECT_FALSE(model.Led(0, 0));
  model.Press(0, TCUBTN_0008);
  QTest::qWait(50);
  model.Release(0, TCUBTN_0008);
  ASSERT_TRUE(waitFor([&] { return GpEngine->PlayerA()->IsPlaying() != 0; }));
  EXPECT_FALSE(GpEngine->PlayerB()->IsPlaying());
  // The driver hears the deck run and lights deck A's play button.
  ASSERT_TRUE(waitFor([&] { return model.Led(0, 0); }));
  ASSERT_TRUE(waitFor([&] { return loudSamples(home.Read("capture.raw")) > 1000; }));
  // The deck view shows the track and its running time.
  ASSERT_TRUE(waitFor([&] {
    auto* seconds = window->controllerPlayer1->findChild<OVTextLed*>("elapsedSeconds");
    return seconds && seconds->digits() != "00";
  }));
  auto* title = window->controllerPlayer1->findChild<QLabel*>("title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), loaded);
  saveShot(window, "main-window-playing.png");

  app.showPreferences();
  ASSERT_NE(app.preferences(), nullptr);
  ASSERT_TRUE(waitFor([&] { return app.preferences()->ui()->driverList->count() > 0; }));
  EXPECT_TRUE(app.preferences()->ui()->textBufferSize->text().endsWith(" Samples"));
  saveShot(app.preferences(), "preferences.png");
  app.preferences()->hide();

  {
    TcuWindow tcu(&model);
    tcu.refresh();
    EXPECT_EQ(tcu.lcd()->pixmap().size(), QSize(640, 480));
    saveShot(&tcu, "tcu-window.png");
    // On a real X server (the test's Xvfb run), the whole screen as a person sees it.
    if (QGuiApplication::platformName() == "xcb") {
      tcu.placeBeside(window);
      tcu.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&tcu, 60000));
      QTest::qWait(300);
      const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
      EXPECT_FALSE(screen.isNull());
      screen.save(tarn_testing::testOutputDir() + "/screen.png");
#ifdef TARN_SHOTS_DIR
      screen.save(QStringLiteral(TARN_SHOTS_DIR) + "/screen.png");
#endif
    }
  }

  // Quitting while a deck plays asks first; the default answer keeps TARN playing.
  alerts.answers = {desktop::kAlertFirstButton};
  EXPECT_FALSE(app.requestQuit());
  ASSERT_EQ(alerts.asked.size(), 1u);
  EXPECT_EQ(alerts.asked[0].informative,
            "TARN cannot be closed while while playing.\nDo you want stop playback and exit?");
  EXPECT_EQ(alerts.asked[0].buttons, (QStringList{"No", "Yes"}));
  EXPECT_EQ(alerts.asked[0].defaultButton, 0);
  EXPECT_NE(GpEngine, nullptr);
  EXPECT_TRUE(GpEngine->PlayerA()->IsPlaying());
  EXPECT_FALSE(app.isShutDown());

  // "Yes" ends everything, in order; the window's place is kept for the next start.
  const QRect frame = window->frameGeometry();
  const int height = window->geometry().height();
  alerts.answers = {desktop::kAlertSecondButton};
  EXPECT_TRUE(app.requestQuit());
  EXPECT_TRUE(app.isShutDown());
  EXPECT_EQ(GpEngine, nullptr);
  EXPECT_EQ(app.mainWindow(), nullptr);
  EXPECT_EQ(app.fuzzyMatch(), nullptr);
  EXPECT_FALSE(model.IsOpen());
  QSettings settings;
  EXPECT_EQ(settings.value("x").toString(), QString::asprintf("%f", double(frame.x())));
  EXPECT_EQ(settings.value("y").toString(), QString::asprintf("%f", double(frame.y())));
  EXPECT_EQ(settings.value("height").toString(), QString::asprintf("%f", double(height)));
}

TEST_F(TarnApp, WithoutATcuTellsThePersonAndLeavesNothingRunning) {
  tarn_testing::AlsaHome home(kPcms);
  NoDevices none;
  CtovraUsb::SetBackend(&none);
  const int threadsBefore = threadCount();
  {
    AppController app;
    EXPECT_FALSE(app.startup());
    EXPECT_EQ(none.connects, 1);
    ASSERT_EQ(alerts.asked.size(), 1u);
    EXPECT_EQ(alerts.asked[0].style, desktop::AlertStyle::Critical);
    EXPECT_EQ(alerts.asked[0].message,
              "The TARN TCU Hardware cannot be found. Please connect the TCU to your computer and relaunch this "
              "application.");
    EXPECT_TRUE(app.isShutDown());
    EXPECT_EQ(GpEngine, nullptr);
    EXPECT_EQ(app.mainWindow(), nullptr);
    // Asking to quit again does nothing more.
    EXPECT_TRUE(app.requestQuit());
    EXPECT_EQ(alerts.asked.size(), 1u);
  }
  EXPECT_TRUE(waitFor([&] { return threadCount() <= threadsBefore; })) << threadCount() << " > " << threadsBefore;
}

TEST_F(TarnApp, QuitsAtOnceWhenNothingPlaysAndRestoresThePlaceNextTime) {
  tarn_testing::AlsaHome home(kPcms);
  QSettings().clear();
  CtovraTcuModel model;
  CtovraUsb::SetBackend(&model);
  QRect first, firstFrame;
  {
    AppController app;
    ASSERT_TRUE(app.startup());
    QWidget* w = app.mainWindow();
    // The X server answers the show's configure requests late on a busy machine (seconds, under
    // ASan with other builds running), and an answer that comes after these requests would undo
    // them: start from a settled window, and wait until the new place has held for a while.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w, 60000));
    const QSize wanted(w->width() + 50, w->height() + 30);
    w->move(40, 60);
    w->resize(wanted);
    int held = 0;
    EXPECT_TRUE(waitFor([&] {
      held = w->size() == wanted && w->pos() == QPoint(40, 60) ? held + 1 : 0;
      return held >= 10;
    }, 30)) << w->geometry().x() << "," << w->geometry().y() << " " << w->width() << "x" << w->height();
    first = w->geometry();
    firstFrame = w->frameGeometry();
    EXPECT_TRUE(app.requestQuit());
    EXPECT_TRUE(alerts.asked.empty());
  }
  AppController again;
  ASSERT_TRUE(again.startup());
  const QRect second = again.mainWindow()->geometry();
  // Each way the screen holds the window at its stored place, it comes back exactly there; a screen
  // too small for it (the offscreen platform's is 800 wide) holds as much of it as it can.
  const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
  const QRect frame = again.mainWindow()->frameGeometry();
  if (firstFrame.left() >= room.left() && firstFrame.right() <= room.right())
    EXPECT_EQ(second.x(), first.x());
  else
    EXPECT_EQ(frame.left(), room.left());
  if (firstFrame.top() >= room.top() && firstFrame.bottom() <= room.bottom()) {
    EXPECT_EQ(second.y(), first.y());
    EXPECT_EQ(second.height(), first.height());
  } else {
    EXPECT_GE(frame.top(), room.top());
    EXPECT_LE(frame.bottom(), room.bottom());
  }
  // The width is the layout's, never the stored one.
  EXPECT_EQ(second.width(), first.width() - 50);
  EXPECT_TRUE(again.requestQuit());
}

// The running program reads an engine error as the bundled sentence, and takes its strings away
// again when it shuts down.
TEST_F(TarnApp, ShowsEngineErrorsAsSentencesWhileRunning) {
  tarn_testing::AlsaHome home(kPcms);
  CtovraTcuModel model;
  CtovraUsb::SetBackend(&model);
  const auto sentence = [] { return QCoreApplication::translate("TARN", "Error 120"); };
  {
    AppController app;
    ASSERT_TRUE(app.startup());
    app.onError({{StovraParam1, QVariant::fromValue<quint64>(ERR_SAMPLERATE)}});
    ASSERT_EQ(alerts.asked.size(), 1u);
    EXPECT_NE(alerts.asked[0].message, "Error 120");
    EXPECT_EQ(alerts.asked[0].message, sentence());
    EXPECT_TRUE(app.requestQuit());
  }
  EXPECT_EQ(sentence(), "Error 120");
}

namespace {

bool onAScreen(const QRect& frame) {
  for (const QScreen* screen : QGuiApplication::screens())
    if (screen->geometry().intersects(frame)) return true;
  return false;
}

// The frame as saved at quit, read back as the next start reads it.
QRect savedFrame() {
  QSettings s;
  bool okX = false, okY = false, okH = false;
  const double x = s.value("x").toString().toDouble(&okX);
  const double y = s.value("y").toString().toDouble(&okY);
  const double h = s.value("height").toString().toDouble(&okH);
  if (!okX || !okY || !okH || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(h)) return QRect();
  if (std::fabs(x) > 1e6 || std::fabs(y) > 1e6 || h <= 0 || h > 1e6) return QRect();
  return QRect(int(x), int(y), 1, int(h));
}

}  // namespace

TEST_F(TarnApp, HostileSettingsNeitherHoldTheQuitNorComeBack) {
  // No controller's sound card: the engine runs the silent device, which takes any rate it is given.
  tarn_testing::AlsaHome home("");
  CtovraTcuModel model;
  CtovraUsb::SetBackend(&model);
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> values;
  } const cases[] = {
      {"a rate of 1 Hz", {{"sampleRate", "1"}}},
      {"what a NUL byte left of 48000", {{"sampleRate", "48"}}},
      {"the largest rate", {{"sampleRate", "2147483647"}}},
      {"NaN geometry", {{"x", "nan"}, {"y", "nan"}, {"height", "nan"}}},
      {"huge geometry", {{"x", "1e300"}, {"y", "-1e300"}, {"height", "1e300"}}},
      {"the place a wrapped cast saved", {{"x", "-2147483646.000000"}, {"y", "-2147483646.000000"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      QSettings s;
      s.clear();
      for (const auto& [key, value] : c.values) s.setValue(key, value);
      s.sync();
    }
    AppController app;
    ASSERT_TRUE(app.startup());
    ASSERT_NE(GpEngine, nullptr);
    EXPECT_EQ(GpEngine->SampleRate(), 48000u);
    const QRect frame = app.mainWindow()->geometry();
    EXPECT_TRUE(onAScreen(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
    // A guard against a hang, not a measurement: the quit has frozen for 43 s and for an hour.
    QElapsedTimer quitting;
    quitting.start();
    EXPECT_TRUE(app.requestQuit());
    EXPECT_LT(quitting.elapsed(), 30000);
    EXPECT_TRUE(app.isShutDown());
    EXPECT_EQ(GpEngine, nullptr);
    EXPECT_TRUE(alerts.asked.empty());
    // What was saved is what the next start can use.
    EXPECT_EQ(QSettings().value("sampleRate").toString(), "48000");
    const QRect saved = savedFrame();
    EXPECT_TRUE(saved.isValid() && onAScreen(saved)) << QSettings().value("x").toString().toStdString() << ","
                                                     << QSettings().value("y").toString().toStdString() << " "
                                                     << QSettings().value("height").toString().toStdString();
  }
}

std::string text(const QRect& r) {
  return QString("%1x%2%3%4%5%6")
      .arg(r.width())
      .arg(r.height())
      .arg(r.x() < 0 ? "" : "+")
      .arg(r.x())
      .arg(r.y() < 0 ? "" : "+")
      .arg(r.y())
      .toStdString();
}

// For screens of the sizes people play on and places stored by earlier runs (or edited by hand):
// the window starts where it was stored when its frame fits there, else moved in past the edge
// until it is wholly on the screen; it is made lower only where it is taller than the screen, and
// its width is always its own.
TEST(MainWindowFrame, StartsWhollyOnItsScreenWhereverItWasStored) {
  // The window as the layout makes it, and a frame as a window manager draws it (title bar 20).
  const QRect own(0, 0, 1276, 705);
  const QSize least(1276, 533);
  const QMargins border(1, 20, 1, 1);
  const QVariant none;
  const struct Screen {
    const char* what;
    QList<QRect> areas;  // the first is the one the window is expected on
  } screens[] = {
      {"1366x768", {QRect(0, 0, 1366, 768)}},
      {"1366x768 under a panel of 28 at the top", {QRect(0, 28, 1366, 740)}},
      {"1920x1080", {QRect(0, 0, 1920, 1080)}},
      {"1280x1024 right of a 1920x1080", {QRect(1920, 0, 1280, 1024), QRect(0, 0, 1920, 1080)}},
  };
  const struct Place {
    const char* what;
    QVariant x, y, height;
    // Relative to the screen's available area: the stored origin and height are these plus its
    // origin.
  } places[] = {
      {"nothing stored", none, none, none},
      {"well inside", "40.000000", "50.000000", "600.000000"},
      {"shrunk to 1100 and moved, then started again", "101.000000", "70.000000", "705.000000"},
      {"past the right edge", "400.000000", "30.000000", none},
      {"past the bottom edge", "20.000000", "500.000000", "600.000000"},
      {"past the right and bottom corner", "900.000000", "700.000000", none},
      {"left of and above the screen", "-300.000000", "-40.000000", none},
      {"taller than the screen", "0.000000", "0.000000", "1500.000000"},
      {"far beyond the screen", "9000.000000", "6000.000000", none},
  };
  for (const Screen& screen : screens) {
    const QRect area = screen.areas[0];
    for (const Place& place : places) {
      SCOPED_TRACE(std::string(screen.what) + ", " + place.what);
      auto shifted = [](const QVariant& v, int by) {
        return v.isNull() ? v : QVariant(QString::number(v.toString().toDouble() + by, 'f', 6));
      };
      const QVariant x = place.x.isNull() ? QVariant(QString::number(area.x())) : shifted(place.x, area.x());
      const QVariant y = place.y.isNull() ? QVariant(QString::number(area.y())) : shifted(place.y, area.y());
      const QRect got = AppController::restoredFrame(own, least, border, x, y, place.height, screen.areas);
      const QRect outer = got.marginsAdded(border).translated(border.left(), border.top());
      EXPECT_TRUE(area.contains(outer)) << text(outer) << " is not wholly on " << text(area);
      EXPECT_EQ(got.width(), own.width());
      // Lower only as far as the screen needs it.
      const int stored = place.height.isNull() ? own.height() : int(place.height.toString().toDouble());
      EXPECT_EQ(got.height(), std::min(stored, area.height() - border.top() - border.bottom()));
      // Where it was, as far as that is on the screen: moved only over the edge it was past.
      const QPoint wanted(int(x.toString().toDouble()), int(y.toString().toDouble()));
      const QPoint furthest(area.right() + 1 - outer.width(), area.bottom() + 1 - outer.height());
      EXPECT_EQ(got.x(), std::clamp(wanted.x(), area.left(), furthest.x()));
      EXPECT_EQ(got.y(), std::clamp(wanted.y(), area.top(), furthest.y()));
    }
  }
}

// A screen narrower than the window's least width cannot show it whole: it keeps its left end and
// its title bar on the screen, where it can be taken and moved.
TEST(MainWindowFrame, OnAScreenNarrowerThanItsLeastWidthItsLeftEndStaysOn) {
  const QRect own(0, 0, 1276, 705);
  const QMargins border(1, 20, 1, 1);
  const QRect area(0, 0, 1024, 768);
  for (const char* x : {"-200", "0", "300", "2000"}) {
    SCOPED_TRACE(x);
    const QRect got = AppController::restoredFrame(own, QSize(1276, 533), border, x, "600", "705", {area});
    EXPECT_EQ(got, QRect(0, 768 - 726, 1276, 705));
  }
  // A layout that may be narrower than the screen gets the screen's width.
  EXPECT_EQ(AppController::restoredFrame(own, QSize(900, 533), border, "300", "20", "705", {area}),
            QRect(0, 20, 1022, 705));
}

// Stored values that are damage rather than a place: the window starts at its own place, on the
// screen.
TEST(MainWindowFrame, DamagedValuesKeepTheOwnPlace) {
  const QList<QRect> screens = {QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)};
  const QRect own(0, 0, 1276, 705);
  const QSize least(1276, 533);
  const QMargins border(1, 20, 1, 1);
  const QVariant none;
  struct Case {
    const char* what;
    QVariant x, y, height;
    QRect expected;
  } const cases[] = {
      {"texts that are no numbers", "left", "", "tall", own},
      {"a height of 0 keeps the own one", "100", "100", "0", QRect(100, 100, 1276, 705)},
      {"only the origin's left", "300.000000", none, none, QRect(300, 0, 1276, 705)},
      {"on the second screen", "1921.000000", "200.000000", none, QRect(1921, 200, 1276, 705)},
      {"NaN left", "nan", "100", none, own},
      {"NaN height", "100", "100", "nan", own},
      {"infinite top", "100", "inf", none, own},
      {"minus infinite left", "-inf", "100", none, own},
      {"huge", "1e300", "-1e300", "1e300", own},
      {"a huge height at a sane place", "100", "100", "1e300", own},
      {"the place a wrapped cast saved", "-2147483646.000000", "-2147483646.000000", "705.000000", own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QRect got = AppController::restoredFrame(own, least, border, c.x, c.y, c.height, screens);
    EXPECT_EQ(got, c.expected) << text(got);
  }
}

// A window straddling two screens goes wholly onto the one that holds most of it.
TEST(MainWindowFrame, AcrossTwoScreensItGoesOntoTheOneHoldingMostOfIt) {
  const QList<QRect> screens = {QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)};
  const QMargins border(1, 20, 1, 1);
  const QSize least(1276, 533);
  EXPECT_EQ(AppController::fittedFrame(QRect(1000, 100, 1276, 705), least, border, screens),
            QRect(1920 - 1278, 100, 1276, 705));
  EXPECT_EQ(AppController::fittedFrame(QRect(1700, 100, 1276, 705), least, border, screens),
            QRect(1920, 100, 1276, 705));
  // Below the shorter second screen, beside the first: onto the nearest, the second.
  EXPECT_EQ(AppController::fittedFrame(QRect(2100, 1100, 1276, 705), least, border, screens),
            QRect(3200 - 1278, 1024 - 726, 1276, 705));
}
