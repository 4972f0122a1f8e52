// The whole application while another program reads the library, as a backup tool or a file indexer
// does: whichever folder the add panel shows (the library's own, its parent), TARN keeps its locks on
// the library and its -shm from start to quit, the add is stored and TARN lives. A lock lost to a
// descriptor that something in TARN's process opened and closed lets that program rebuild the
// write-ahead index under TARN, whose next read through it faults.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include "engine/engine.h"
#include "engine/tcu/tcu_model.h"
#include "recordcase/recordcase.h"
#include "recordcase/testing/recordcase_events.h"
#include "src/desktop/app_controller.h"
#include "src/desktop/controller_recordcase.h"
#include "src/desktop/delegate_main_window.h"
#include "src/desktop/qt_dispatcher.h"
#include "src/desktop/testing/app_fakes.h"
#include "tovrapalette/testing/alsa_home.h"
#include "tovrapalette/testing/file_locks.h"
#include "tovrapalette/usb/usb.h"

extern char** environ;

using namespace OrvaneSDK;
using namespace desktop_testing;

namespace {

const std::string kLocksPcms = tarn_testing::FilePcm("tarndeck", "capture.raw", 6, "TARN USB Controller");

// The other program: a process of its own (a thread of this one would share SQLite's record of the
// locks this process holds), reading the library every interval; its counts arrive on a pipe.
class OutsideReader {
 public:
  OutsideReader(const std::string& library, int intervalMs) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string program = TARN_LIBRARY_READER, path = library, interval = std::to_string(intervalMs);
    char* argv[] = {program.data(), path.data(), interval.data(), nullptr};
    m_running = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
    fcntl(m_out, F_SETFL, O_NONBLOCK);
  }
  ~OutsideReader() {
    // Its input closes: it ends after the read under way.
    if (m_in >= 0) close(m_in);
    if (m_running) {
      waitFor([&] { return !Running(); });
      if (Running()) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
      }
    }
    if (m_out >= 0) close(m_out);
  }
  OutsideReader(const OutsideReader&) = delete;
  OutsideReader& operator=(const OutsideReader&) = delete;

  bool Running() {
    if (m_running && waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_running = false;
    return m_running;
  }
  // Every line it has written so far: a count of tracks, or "error" and SQLite's words.
  const std::vector<std::string>& Lines() {
    char buffer[4096];
    ssize_t n;
    while (m_out >= 0 && (n = read(m_out, buffer, sizeof buffer)) > 0) m_partial.append(buffer, size_t(n));
    for (size_t end; (end = m_partial.find('\n')) != std::string::npos; m_partial.erase(0, end + 1))
      m_lines.push_back(m_partial.substr(0, end));
    return m_lines;
  }
  std::string Last() { return Lines().empty() ? std::string() : Lines().back(); }

 private:
  pid_t m_pid = -1;
  bool m_running = false;
  int m_status = 0;
  int m_in = -1, m_out = -1;
  std::string m_partial;
  std::vector<std::string> m_lines;
};

// Calls shown(panel) as a file panel shows: before the panel's event loop runs, and so before any
// listing it began as it was made has reached its model.
class PanelWatch : public QObject {
 public:
  explicit PanelWatch(std::function<void(QFileDialog*)> shown) : m_shown(std::move(shown)) {
    QApplication::instance()->installEventFilter(this);
  }
  ~PanelWatch() override { QApplication::instance()->removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show)
      if (auto* panel = qobject_cast<QFileDialog*>(watched)) m_shown(panel);
    return false;
  }

 private:
  std::function<void(QFileDialog*)> m_shown;
};

// The entries the panel shows in the folder, by name, once each has its kind: the model takes an
// entry's icon and kind from the icon provider as the listing reaches it, and has no kind for an
// entry before.
QStringList ListedWithKinds(QFileSystemModel* files, const QString& folder) {
  QStringList names;
  const QModelIndex parent = files->index(folder);
  for (int row = 0; row < files->rowCount(parent); ++row) {
    const QModelIndex entry = files->index(row, 0, parent);
    if (files->type(entry).isEmpty()) return {};
    names << files->fileName(entry);
  }
  return names;
}

enum class Shown { LibraryFolder, ItsParent };

struct PanelCase {
  const char* what;
  std::vector<Shown> folders;  // shown in this order, the first where the panel opens
};

const PanelCase kPanels[] = {
    {"the panel in the library's own folder", {Shown::LibraryFolder}},
    {"the panel gone up to the library folder's parent", {Shown::LibraryFolder, Shown::ItsParent}},
    {"the panel back in the library's folder from its parent", {Shown::ItsParent, Shown::LibraryFolder}},
};

class LibraryLocksApp : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMainThreadDispatcher(&dispatcher);
    QApplication::setApplicationName("TARN");
    QApplication::setOrganizationName("TARN");
    CtovraUsb::SetBackend(&model);
  }
  void TearDown() override {
    CtovraUsb::SetBackend(nullptr);
    SetMainThreadDispatcher(nullptr);
  }
  desktop::QtMainThreadDispatcher dispatcher;
  CtovraTcuModel model;
  ScriptedAlerts alerts;
};

}  // namespace

TEST_F(LibraryLocksApp, AnotherProgramReadingTheLibraryFindsItsLocksHeldWhateverThePanelShows) {
  tarn_testing::AlsaHome home(kLocksPcms);
  QSettings().clear();
  // The add's own writes are the ones that matter here; no analysis scan runs beside them.
  QSettings().setValue("autoScan", "0");
  const QString library = AppController::libraryPath();
  const std::string path = QFile::encodeName(library).toStdString();
  const QString libraryFolder = QFileInfo(library).absolutePath();
  const QString parent = QFileInfo(libraryFolder).absolutePath();

  AppController app;
  ASSERT_TRUE(app.startup());
  ControllerRecordcase* browser = app.mainWindow()->controllerRecordcase;
  // TARN's connections hold their locks once the browser has read the library.
  ASSERT_TRUE(waitFor([&] { return tarn_testing::HoldsLibraryLocks(path); })) << tarn_testing::HoldsLibraryLocks(path).message();

  OutsideReader reader(path, 200);
  ASSERT_TRUE(reader.Running());
  ASSERT_TRUE(waitFor([&] { return reader.Last() == "0"; })) << reader.Last();

  uint32_t stored = 0;
  int round = 0;
  for (const PanelCase& panel : kPanels) {
    SCOPED_TRACE(panel.what);
    // The folder this panel adds: three songs beside the library's folder.
    const QString songs = parent + QString("/Set %1").arg(++round);
    ASSERT_TRUE(QDir().mkpath(songs));
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(tarn_testing::MakeWav(QFile::encodeName(songs + QString("/Song %1.wav").arg(i)).toStdString()));

    // What the panel shows and whether TARN's locks held while it showed each folder.
    std::vector<QString> shownIn;
    std::vector<::testing::AssertionResult> held;
    bool driven = false;
    // The folders the panel has listed. It lists each on a thread of its own; its model takes each
    // entry's icon and kind from the icon provider as the listing reaches it here, and then says
    // that the folder is loaded. Qt's own provider opened the library's files right there.
    QStringList loaded;
    PanelWatch watch([&](QFileDialog* dialog) {
      if (driven) return;
      driven = true;
      auto* files = dialog->findChild<QFileSystemModel*>();
      if (!files) return QTimer::singleShot(0, dialog, &QDialog::reject);
      QObject::connect(files, &QFileSystemModel::directoryLoaded, dialog,
                       [&](const QString& folder) { loaded.append(folder); });
      QTimer::singleShot(0, dialog, [&, dialog, files] {
        for (Shown shown : panel.folders) {
          const QString folder = shown == Shown::LibraryFolder ? libraryFolder : parent;
          dialog->setDirectory(folder);
          shownIn.push_back(dialog->directory().absolutePath());
          // Loaded, and every entry with its kind: in the parent the library's folder and this
          // round's songs among them. The model also says a folder is loaded when it has looked
          // up a single entry of it (the parent, for the library's folder), so that alone is not
          // the listing: this round's folder shows only once the parent was listed.
          const bool listed = waitFor([&] {
            if (!loaded.contains(folder)) return false;
            if (shown == Shown::LibraryFolder) return true;
            const QStringList names = ListedWithKinds(files, folder);
            return names.contains(QFileInfo(libraryFolder).fileName()) && names.contains(QFileInfo(songs).fileName());
          });
          held.push_back(listed ? tarn_testing::HoldsLibraryLocks(path)
                                : ::testing::AssertionFailure() << "the panel did not list " << folder.toStdString());
        }
        auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
        auto* box = dialog->findChild<QDialogButtonBox*>("buttonBox");
        QPushButton* open = box ? box->button(QDialogButtonBox::Open) : nullptr;
        if (!edit || !open) return dialog->reject();
        edit->setText(songs);
        open->click();
      });
    });
    app.addToLibrary();
    ASSERT_TRUE(driven);
    ASSERT_EQ(shownIn.size(), panel.folders.size());
    for (size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(held[i]) << "in " << shownIn[i].toStdString();

    // The add is stored, TARN still holds its locks, and the other program sees the new tracks.
    stored += 3;
    EXPECT_TRUE(waitFor([&] { return browser->trackCount() == stored; })) << browser->trackCount();
    EXPECT_TRUE(tarn_testing::HoldsLibraryLocks(path));
    EXPECT_TRUE(waitFor([&] { return reader.Last() == std::to_string(stored); })) << reader.Last();
    ASSERT_TRUE(reader.Running());
  }
  EXPECT_EQ(tarn_testing::Column(path, "SELECT count(*) FROM libtracks"), std::vector<std::string>{std::to_string(stored)});
  EXPECT_TRUE(alerts.asked.empty());
  EXPECT_TRUE(app.requestQuit());
}
