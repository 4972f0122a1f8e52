// The application's own alerts as Qt shows them, answered from the keyboard: which answer Escape and
// Return give for each kind of question, and which window each alert sits on.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include "src/desktop/app_seams.h"

namespace {

TEST(QtAlertKeys, EscapeGivesTheSafeAnswerAndReturnTheDefault) {
  struct Case {
    const char* name;
    QStringList buttons;
    int defaultButton, escapeButton;
    Qt::Key key;
    int answer;
  } cases[] = {
      {"edit many: Escape", {"Yes", "No"}, 0, 1, Qt::Key_Escape, desktop::kAlertSecondButton},
      {"edit many: Return", {"Yes", "No"}, 0, 1, Qt::Key_Return, desktop::kAlertFirstButton},
      {"quit: Escape", {"No", "Yes"}, 0, 0, Qt::Key_Escape, desktop::kAlertFirstButton},
      {"message: Escape", {}, 0, 0, Qt::Key_Escape, desktop::kAlertFirstButton},
      {"escape out of range", {"Yes", "No"}, 0, 7, Qt::Key_Escape, desktop::kAlertFirstButton},
  };
  for (const Case& c : cases) {
    bool shown = false;
    QTimer::singleShot(50, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      shown = qobject_cast<QMessageBox*>(modal) != nullptr;
      if (shown) QTest::keyClick(modal, c.key);
      else if (modal) modal->close();
    });
    const int answer = desktop::alerts().ask(desktop::AlertStyle::Informational, QString(), "Sure?", c.buttons,
                                             c.defaultButton, c.escapeButton);
    EXPECT_TRUE(shown) << c.name;
    EXPECT_EQ(answer, c.answer) << c.name;
  }
}

// Which window the alert sits on, with a main window, a window that stays on top as the preferences
// do, and a dialog waiting on one of them. An alert under the window that stays on top would be
// hidden there while, being modal, it blocks every window.
TEST(QtAlertParent, AlertSitsOnTheWindowInFront) {
  enum Shown { None, Main, MainAndOnTop, DialogOnMain, DialogOnOnTop };
  enum Expected { NoParent, TheMain, TheOnTop, TheDialog };
  struct Case {
    const char* name;
    Shown shown;
    Expected parent;
  } cases[] = {
      {"no window", None, NoParent},
      {"main window only", Main, TheMain},
      {"preferences open", MainAndOnTop, TheOnTop},
      {"dialog waiting on the main window, preferences open", DialogOnMain, TheOnTop},
      {"dialog waiting on the preferences", DialogOnOnTop, TheDialog},
  };
  for (const Case& c : cases) {
    QWidget main;
    main.setWindowTitle("main");
    main.resize(400, 300);
    QWidget onTop(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
    onTop.setWindowTitle("preferences");
    onTop.resize(300, 200);
    QDialog dialog(c.shown == DialogOnOnTop ? &onTop : &main);
    dialog.setWindowModality(Qt::ApplicationModal);
    if (c.shown != None) main.show();
    if (c.shown >= MainAndOnTop) onTop.show();
    if (c.shown >= DialogOnMain) dialog.show();
    if (c.shown != None) {
      main.activateWindow();
      QApplication::processEvents();
    }
    const QWidget* expected[] = {nullptr, &main, &onTop, &dialog};

    QPointer<QWidget> parent;
    bool shown = false, staysOnTop = false;
    QTimer::singleShot(50, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      shown = box != nullptr;
      if (!box) return;
      parent = box->parentWidget();
      staysOnTop = box->windowFlags() & Qt::WindowStaysOnTopHint;
      QTest::keyClick(box, Qt::Key_Escape);
    });
    desktop::alerts().ask(desktop::AlertStyle::Critical, "Failed.", QString(), {});
    ASSERT_TRUE(shown) << c.name;
    EXPECT_EQ(parent.data(), expected[c.parent]) << c.name;
    // Above the window that stays on top, the alert stays on top too.
    EXPECT_EQ(staysOnTop, c.parent == TheOnTop) << c.name;
  }
}

}  // namespace
