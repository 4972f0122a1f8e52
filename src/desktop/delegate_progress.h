#pragma once
// The progress panel of the library's add and delete tasks. It follows the tasks from their start
// but shows itself only when one still runs two seconds later, then stays up (application-modal)
// until the task finishes or the person stops it.

#include <memory>

#include <QDialog>
#include <QTimer>

namespace Ui {
class Progress;
}

class DelegateProgress : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kShowDelayMs = 2000;

  explicit DelegateProgress(QWidget* parent = nullptr);
  ~DelegateProgress() override;

  Ui::Progress* ui() const { return m_ui.get(); }
  QTimer& timerProgress() { return m_timerProgress; }
  // True while the panel's own modal run is going.
  bool running() const { return m_running; }

  // The stop button: aborts the task and closes the panel at once.
  void stopProgress();
  // The two-second timer: shows the panel and runs it until the task ends.
  void onTimer();

 private:
  void taskStarted(const QString& title, int maximum, const QString& message);
  void taskFinished();

  std::unique_ptr<Ui::Progress> m_ui;
  QTimer m_timerProgress;
  bool m_running = false;
};
