// The application's own alerts as Qt shows them, answered from the keyboard: which answer Escape and
// Return give for each kind of question, and which window each alert sits on; and its panel for
// choosing what to add to the library, driven as a person types and clicks.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "src/desktop/app_seams.h"
#include "tovrapalette/testing/temp_dir.h"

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

// The panel for adding to the library, as Qt shows it: it opens in the folder it is given, with
// nowhere to go back to, and a folder's path typed into it (its completion list open, as typing opens it) is taken at the first
// click on Open, neither entered nor lost to closing the list.
TEST(QtTrackChooser, OpensInItsFolderAndATypedFolderIsTakenAtTheFirstClick) {
  tarn_testing::TempDir dir;
  const QString root = QString::fromStdString(dir.path());
  ASSERT_TRUE(QDir(root).mkpath("Music/Night Drive"));
  ASSERT_TRUE(QDir(root).mkpath("Music/Nightfall"));
  const QString music = QDir(root + "/Music").canonicalPath();
  const QString folder = music + "/Night Drive";

  QString openedIn;
  bool listShown = false, stillOpen = false, canGoBack = true;
  QTimer::singleShot(50, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    openedIn = dialog->directory().absolutePath();
    auto* back = dialog->findChild<QToolButton*>("backButton");
    canGoBack = !back || back->isEnabled();
    auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
    auto* box = dialog->findChild<QDialogButtonBox*>("buttonBox");
    QPushButton* open = box ? box->button(QDialogButtonBox::Open) : nullptr;
    if (!edit || !open) {
      dialog->reject();
      return;
    }
    dialog->activateWindow();
    if (!QTest::qWaitForWindowActive(dialog, 60000)) return dialog->reject();
    edit->setFocus();
    QTest::keyClicks(edit, folder);
    QTest::qWait(100);  // the completion list fills from the file system
    listShown = edit->completer() && edit->completer()->popup()->isVisible();
    // Through the window, as the platform delivers it, so that the open list sees the click first.
    QTest::mouseClick(dialog->windowHandle(), Qt::LeftButton, {}, open->mapTo(dialog, open->rect().center()));
    QTest::qWait(50);
    stillOpen = dialog->isVisible();
    if (stillOpen) dialog->reject();
  });
  bool opened = false;
  const QStringList chosen = desktop::fileChooser().chooseTracks(nullptr, music, opened);
  EXPECT_EQ(openedIn.toStdString(), music.toStdString());
  EXPECT_FALSE(canGoBack);
  EXPECT_TRUE(listShown);
  EXPECT_FALSE(stillOpen);
  EXPECT_EQ(chosen.join('\n').toStdString(), folder.toStdString());
  EXPECT_TRUE(opened);
}

// "*" typed into the panel and Return closes it as Open does, with nothing that exists chosen: the
// caller learns that it was no cancel; and a cancel is one.
TEST(QtTrackChooser, APatternTypedAndReturnIsOpenOnNothingAndEscapeIsACancel) {
  tarn_testing::TempDir dir;
  const QString root = QString::fromStdString(dir.path());
  ASSERT_TRUE(QDir(root).mkpath("Music"));
  const QString music = QDir(root + "/Music").canonicalPath();
  for (const bool cancel : {false, true}) {
    bool typed = false, stillOpen = true;
    QTimer::singleShot(50, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
      if (!edit) return dialog->reject();
      dialog->activateWindow();
      if (!QTest::qWaitForWindowActive(dialog, 60000)) return dialog->reject();
      edit->setFocus();
      if (cancel) {
        QTest::keyClick(edit, Qt::Key_Escape);
      } else {
        QTest::keyClicks(edit, "*");
        typed = edit->text() == "*";
        QTest::keyClick(edit, Qt::Key_Return);
      }
      QTest::qWait(50);
      stillOpen = dialog->isVisible();
      if (stillOpen) dialog->reject();
    });
    bool opened = cancel;
    const QStringList chosen = desktop::fileChooser().chooseTracks(nullptr, music, opened);
    EXPECT_FALSE(stillOpen) << cancel;
    EXPECT_TRUE(chosen.isEmpty()) << chosen.join('\n').toStdString();
    EXPECT_EQ(opened, !cancel) << cancel;
    EXPECT_TRUE(typed || cancel);
  }
}

}  // namespace
