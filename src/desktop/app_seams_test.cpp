// The application's own alerts as Qt shows them, answered from the keyboard: which answer Escape and
// Return give for each kind of question.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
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

}  // namespace
