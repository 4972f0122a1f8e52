// The manual Help opens: made into a PDF beside the program by the build, and, when it cannot be
// shown, the person is told why and where the file is instead of Help doing nothing.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>

#include "src/desktop/app_seams.h"
#include "src/desktop/testing/app_fakes.h"
#include "tovrapalette/testing/temp_dir.h"

namespace {

QString builtManual() { return QCoreApplication::applicationDirPath() + "/tcumanual.pdf"; }

TEST(Manual, TheBuildPutsAPdfOfSeveralPagesBesideTheProgram) {
  QFile f(builtManual());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << builtManual().toStdString();
  const QByteArray pdf = f.readAll();
  EXPECT_TRUE(pdf.startsWith("%PDF-"));
  EXPECT_TRUE(pdf.trimmed().endsWith("%%EOF"));
  // Page objects, not the page tree ("/Type /Pages").
  const int pages = int(pdf.count("/Type /Page\n") + pdf.count("/Type /Page ") + pdf.count("/Type /Page/") +
                        pdf.count("/Type /Page>"));
  EXPECT_GE(pages, 3) << "the manual covers the TCU, its LCD pages, the model's keys and the desktop";
}

TEST(Manual, HelpThatCannotShowTheManualSaysWhyAndWhereItIs) {
  tarn_testing::TempDir dir;
  const QString missing = QString::fromStdString(dir.path()) + "/tcumanual.pdf";
  struct Case {
    QString path;
    const char* message;
  } cases[] = {
      {missing, "The manual could not be found."},
      // The test platform has no desktop services, as a machine without a PDF viewer.
      {builtManual(), "No program to show the manual was found."},
  };
  for (const Case& c : cases) {
    desktop_testing::ScriptedAlerts alerts;
    desktop::openManual(c.path);
    ASSERT_EQ(alerts.asked.size(), 1u) << c.message;
    EXPECT_EQ(alerts.asked[0].message, QString(c.message));
    EXPECT_TRUE(alerts.asked[0].informative.contains(c.path)) << alerts.asked[0].informative.toStdString();
  }
}

}  // namespace
