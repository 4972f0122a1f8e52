#pragma once
// Where the desktop tests leave files for a person to look at (screenshots).

#include <QDir>
#include <QString>

namespace tarn_testing {

inline QString testOutputDir() {
  QString dir = QStringLiteral(TARN_TEST_OUTPUT_DIR);
  QDir().mkpath(dir);
  return dir;
}

}  // namespace tarn_testing
