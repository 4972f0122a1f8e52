// The TCU model's window in the whole application: the Window menu brings it back once it was
// closed, and it comes back where it was at the next start, on a screen even when it was left off
// every screen.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSettings>
#include <QTest>

#include <cmath>
#include <limits>
#include <optional>

#include "engine/tcu/tcu_model.h"
#include "src/desktop/app_controller.h"
#include "src/desktop/delegate_main_window.h"
#include "src/desktop/qt_dispatcher.h"
#include "src/desktop/tcu_window.h"
#include "src/desktop/testing/app_fakes.h"
#include "tovrapalette/usb/usb.h"

using namespace OrvaneSDK;
using namespace desktop_testing;

namespace {

// Each test runs against the TCU model as the USB backend and a main-thread dispatcher, both
// installed in SetUp and removed in TearDown in reverse order.
class ModelWindowApp : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMainThreadDispatcher(&dispatcher);
    // The application and organisation names are set before clearing, so the default QSettings
    // reaches the same store the application uses and each test starts with nothing stored.
    QApplication::setApplicationName("TARN");
    QApplication::setOrganizationName("TARN");
    CtovraUsb::SetBackend(&model);
    QSettings().clear();
  }
  void TearDown() override {
    CtovraUsb::SetBackend(nullptr);
    SetMainThreadDispatcher(nullptr);
  }
  desktop::QtMainThreadDispatcher dispatcher;
  CtovraTcuModel model;
  ScriptedAlerts alerts;
};

// The Window menu's item titled `title`, or null.
QAction* windowMenuItem(DelegateMainWindow* main, const QString& title) {
  // Only menu-bar entries that have a submenu and are titled exactly &Window are searched, and the
  // item must match the window's title exactly.
  for (QAction* menu : main->menuBar()->actions())
    if (menu->menu() && menu->text() == "&Window")
      for (QAction* item : menu->menu()->actions())
        if (item->text() == title) return item;
  return nullptr;
}

TEST_F(ModelWindowApp, TheWindowMenuShowsTheClosedModelWindowAndItsFrameIsKeptToTheNextStart) {
  // The moved position lies well inside the primary screen's available area, so restoring it
  // should need no adjusting.
  const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
  const QPoint movedTo = room.topLeft() + QPoint(37, 23);
  QSize size;
  {
    AppController app;
    ASSERT_TRUE(app.startup());
    TcuWindow window(&model);
    app.showModelWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QAction* item = windowMenuItem(app.mainWindow(), window.windowTitle());
    ASSERT_NE(item, nullptr);

    window.close();
    ASSERT_FALSE(window.isVisible());
    // The menu item must show a window that was closed, not only find it.
    item->trigger();
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(waitFor([&] { return QApplication::activeWindow() == &window; }, 30));
    // Closed behind the main window, it comes to the front again.
    app.mainWindow()->activateWindow();
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == app.mainWindow(); }, 30));
    // With the window already visible but behind the main window, a second trigger must also
    // activate it.
    item->trigger();
    EXPECT_TRUE(waitFor([&] { return QApplication::activeWindow() == &window; }, 30));

    window.move(movedTo);
    window.resize(window.size() + QSize(40, 30));
    size = window.size();
    // The first run ends here; the next block starts a fresh application and expects the frame
    // moved and resized above.
    ASSERT_TRUE(app.requestQuit());
  }
  {
    SCOPED_TRACE("the next start");
    AppController app;
    ASSERT_TRUE(app.startup());
    TcuWindow window(&model);
    app.showModelWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // For a top-level window QWidget::move places the frame, so the frame's corner, not the client
    // area's, is compared.
    EXPECT_EQ(window.frameGeometry().topLeft(), movedTo);
    EXPECT_EQ(window.size(), size);
    ASSERT_TRUE(app.requestQuit());
  }
  {
    SCOPED_TRACE("stored off every screen");
    QSettings settings;
    // X is stored as fixed-point text and Y as plain integer text, both far off the screen: 5000
    // left of it and 4000 below its bottom.
    settings.setValue("tcuWindowX", "-5000.000000");
    settings.setValue("tcuWindowY", QString::number(room.bottom() + 4000));
    AppController app;
    ASSERT_TRUE(app.startup());
    TcuWindow window(&model);
    app.showModelWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Wholly on the screen where it fits, by its size as stored (the frame's border is not known
    // before the window is shown).
    const QRect frame = window.frameGeometry();
    EXPECT_TRUE(room.contains(frame.topLeft())) << frame.x() << "," << frame.y();
    // QRect::right() is left + width − 1, hence the +1: a 1056-wide window at x 864 on a 1920-wide
    // area ends at 1920 ≤ 1920. A window wider than the area is held only to its corner.
    EXPECT_TRUE(window.width() > room.width() || frame.left() + window.width() <= room.right() + 1) << frame.x();
    EXPECT_TRUE(window.height() > room.height() || frame.top() + window.height() <= room.bottom() + 1) << frame.y();
    ASSERT_TRUE(app.requestQuit());
  }
}

// Drawn small where the first start found the screen too small, the window is drawn small again at
// the next start, at the size it was left at; stored at its full size it is drawn at full size.
TEST_F(ModelWindowApp, LeftSmallItIsDrawnSmallAtTheNextStart) {
  const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
  // Both states go through the same two starts, so each must survive a restart on its own.
  for (const bool small : {true, false}) {
    SCOPED_TRACE(small ? "left small" : "left at its full size");
    QSize size;
    {
      AppController app;
      ASSERT_TRUE(app.startup());
      TcuWindow window(&model);
      app.showModelWindow(&window);
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
      // The small flag and the size are set separately; the next start is checked for both, and
      // for the LCD drawn at the matching scale.
      window.setSmall(small);
      window.resize(small ? window.smallSize() : window.fullSize());
      window.move(room.topLeft());
      size = window.size();
      ASSERT_TRUE(app.requestQuit());
    }
    AppController app;
    ASSERT_TRUE(app.startup());
    TcuWindow window(&model);
    app.showModelWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.isSmall(), small);
    EXPECT_EQ(window.size(), size);
    // Full size draws the LCD at kScale times its pixel width, small at one to one, and its pixmap
    // must be drawn at that same width.
    EXPECT_EQ(window.lcd()->width(), TCU_LCD_WIDTH * (small ? 1 : TcuWindow::kScale));
    EXPECT_EQ(window.lcd()->pixmap().width(), window.lcd()->width());
    ASSERT_TRUE(app.requestQuit());
  }
}

// Checks the placement rule as a pure function of the own size, the four stored values and two
// side-by-side screens, without showing a window.
TEST(ModelWindowFrame, RestoredFromItsStoredTextsOnAScreen) {
  const QSize own(1056, 581);
  const QList<QRect> screens = {QRect(0, 0, 1920, 1080), QRect(1920, 0, 1366, 768)};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An expected nullopt means the stored values are not used: fewer than two coordinates, an
  // unreadable one, or one that is not finite.
  struct Case {
    const char* what;
    QVariant x, y, width, height;
    std::optional<QRect> frame;
  } const cases[] = {
      {"nothing stored: placed beside the main window", {}, {}, {}, {}, std::nullopt},
      {"only one coordinate", "862.000000", {}, {}, {}, std::nullopt},
      {"an unreadable coordinate", "left", "160", {}, {}, std::nullopt},
      {"a coordinate that is not finite", QString::number(nan), "160", {}, {}, std::nullopt},
      {"on the first screen, its own size", "862.000000", "160.000000", {}, {}, QRect(862, 160, 1056, 581)},
      {"the size stored too", "862", "160", "1100", "600", QRect(862, 160, 1100, 600)},
      {"an unusable size: its own", "862", "160", "-4", "inf", QRect(862, 160, 1056, 581)},
      {"the top row on the second screen, the rest beyond it", "2800", "700", {}, {}, QRect(2800, 700, 1056, 581)},
      {"below the second screen: onto it, wholly", "2800", "900", {}, {}, QRect(2230, 187, 1056, 581)},
      {"far left: onto the first screen", "-5000", "100", {}, {}, QRect(0, 100, 1056, 581)},
      {"beyond int", "1e300", "-1e300", {}, {}, QRect(2230, 0, 1056, 581)},
      {"above the screens, its title bar out of reach", "100", "-30", {}, {}, QRect(100, 0, 1056, 581)},
  };
  // Worked case: (2800, 900) lies below the second screen, which spans x 1920–3285 and y 0–767, so
  // the frame is pulled wholly onto it, to x 1920 + 1366 − 1056 = 2230 and y 768 − 581 = 187. Huge
  // values land the same way, 1e300 at 2230 and −1e300 at 0, and a y of −30 is raised to 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<QRect> frame = AppController::restoredModelFrame(own, c.x, c.y, c.width, c.height, screens);
    // A corner at (2800, 700) is on the second screen and is expected unchanged even though the
    // frame runs past that screen's bottom.
    ASSERT_EQ(frame.has_value(), c.frame.has_value());
    if (frame) {
      EXPECT_EQ(*frame, *c.frame);
    }
  }
}

}  // namespace
