#pragma once
// What the application asks of the person in front of it, behind small interfaces: questions and
// messages (alerts) and the choice of files to add. The real versions are Qt dialogs; a test
// installs its own, answers them and reads back what was asked.

#include <functional>

#include <QString>
#include <QStringList>
#include <QWidget>

namespace desktop {

// Answers of an alert: it ended by itself (askUntil), the first button, the second.
constexpr int kAlertEnded = 0;
constexpr int kAlertFirstButton = 1000;
constexpr int kAlertSecondButton = 1001;

enum class AlertStyle { Informational, Critical };

class IAlerts {
 public:
  virtual ~IAlerts() = default;
  // A modal alert; buttons in order, the first the default one unless defaultButton says otherwise,
  // and the first the one that Escape (or closing the alert) answers unless escapeButton says
  // otherwise. An empty list shows the single "OK" button. Returns 1000 for the first button, 1001
  // for the second, and so on. The Qt alert sits on the window in front (windowInFront()).
  virtual int ask(AlertStyle style, const QString& message, const QString& informative,
                  const QStringList& buttons, int defaultButton = 0, int escapeButton = 0) = 0;
  // As ask, but the alert also ends by itself once ended() holds (looked at every tenth of a
  // second), answering kAlertEnded.
  virtual int askUntil(AlertStyle style, const QString& message, const QString& informative,
                       const QStringList& buttons, const std::function<bool()>& ended, int defaultButton = 0,
                       int escapeButton = 0) = 0;
};

class IFileChooser {
 public:
  virtual ~IFileChooser() = default;
  // Files and folders to add to the library, in the order chosen, symbolic links resolved; empty when
  // the person cancels, or when the panel was ended with Open on nothing that exists (a pattern such
  // as "*", a mistyped name), which `opened` tells apart. The panel opens in folder.
  virtual QStringList chooseTracks(QWidget* parent, const QString& folder, bool& opened) = 0;
};

// The window an alert belongs on: one that stays on top of the others (the preferences) unless a
// dialog waits on another window, then the dialog waiting, then the active window, then any window
// shown. Null when no window is shown. An alert without this parent could open behind a window that
// stays on top, where, being modal, it would block every window while nobody can see it.
QWidget* windowInFront();

// Opens the manual (a PDF) with the desktop's viewer. When the file is missing or no viewer takes it,
// an alert says so and where the file is, rather than Help doing nothing.
void openManual(const QString& path);

// The process's seams (the Qt ones unless a test set its own). Setting null returns to Qt's.
IAlerts& alerts();
IFileChooser& fileChooser();
void setAlerts(IAlerts* alerts);
void setFileChooser(IFileChooser* chooser);

}  // namespace desktop
