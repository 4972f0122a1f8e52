#pragma once
// The preferences window: sound card, sample rate, frame size, the two output connections, the
// external-mixer mode and the library's automatic analysis. It keeps no settings: the engine fills
// it with events and every change goes back as one engine command (the frame size half a second
// after the slider last moved). The automatic analysis is the library's own setting.

#include <memory>

#include <QDialog>
#include <QTimer>

namespace Ui {
class Preferences;
}
namespace Orvane::Recordcase {
class OVRecordcase;
}

class DelegatePreferences : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kBufferDelayMs = 500;

  explicit DelegatePreferences(QWidget* parent = nullptr);
  ~DelegatePreferences() override;

  // The library whose automatic analysis the check box shows and sets; null for none.
  void setRecordcase(Orvane::Recordcase::OVRecordcase* recordcase) { m_recordcase = recordcase; }

  Ui::Preferences* ui() const { return m_ui.get(); }
  QTimer& timerBufferSize() { return m_timerBufferSize; }

  // Actions (the controls' user signals call these).
  void changeDriver();
  void changeSampleRate();
  void changeBuffer();
  void changeMainOutput();
  void changeMonitorOutput();
  void changeExternalMixer();
  void changeAutoScan();
  void onBufferTimer();
  // The window became the active one: the check box shows the library's setting.
  void refreshAutoScan();

  // The slider's step (its page step), at least 1.
  int frameStep() const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void useExternalMixer(bool on);

  std::unique_ptr<Ui::Preferences> m_ui;
  QTimer m_timerBufferSize;
  Orvane::Recordcase::OVRecordcase* m_recordcase = nullptr;
};
