// The main of every desktop test program: a QApplication on the offscreen platform, living in a
// private HOME and XDG folders so that no test reads or writes the user's settings.
#include <clocale>
#include <cstdlib>

#include <QApplication>
#include <gtest/gtest.h>

#include "tovrapalette/testing/temp_dir.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  tarn_testing::TempDir home;
  const std::string h = home.path();
  setenv("HOME", h.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (h + "/config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (h + "/cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (h + "/data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", h.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  setlocale(LC_NUMERIC, "C");
  return RUN_ALL_TESTS();
}
