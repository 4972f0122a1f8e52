/*
 * Fills the preferences dialog's controls from engine events and turns each user choice into one
 * engine command. The constructor connects only the controls' user signals to the change methods.
 * It also registers one observer per engine event code, and those observers set the same controls,
 * so filling sends nothing back. A slider change is held back by a single-shot timer, so only the
 * last position, rounded down to the step, reaches the engine. The auto-scan check box reads and
 * writes the library directly and is read again whenever the window becomes active.
 */
#include "src/desktop/delegate_preferences.h"

#include <QSignalBlocker>

#include "engine/engine.h"
#include "engine/event_bridge.h"
#include "recordcase/recordcase.h"
#include "src/desktop/desktop_engine.h"
#include "ui_preferences.h"

using namespace OrvaneSDK;

namespace {

// Reads the event's first parameter as a 64-bit number and narrows it to int; a missing parameter
// reads as 0.
int param1(const QVariantMap& info) { return int(info.value(StovraParam1).toLongLong()); }

}  // namespace

DelegatePreferences::DelegatePreferences(QWidget* parent) : QDialog(parent), m_ui(new Ui::Preferences) {
  m_ui->setupUi(this);
  setObjectName("preferences");
  // Each slider change restarts this timer, so the frame size is sent once, kBufferDelayMs after
  // the last move.
  m_timerBufferSize.setSingleShot(true);
  m_timerBufferSize.setInterval(kBufferDelayMs);
  connect(&m_timerBufferSize, &QTimer::timeout, this, &DelegatePreferences::onBufferTimer);

  // User actions only: the engine's fill events set the same controls.
  connect(m_ui->driverList, &QComboBox::activated, this, &DelegatePreferences::changeDriver);
  connect(m_ui->sampleRateList, &QComboBox::activated, this, &DelegatePreferences::changeSampleRate);
  connect(m_ui->comboMain, &QComboBox::activated, this, &DelegatePreferences::changeMainOutput);
  connect(m_ui->comboMonitor, &QComboBox::activated, this, &DelegatePreferences::changeMonitorOutput);
  connect(m_ui->checkExternalMixer, &QCheckBox::clicked, this, &DelegatePreferences::changeExternalMixer);
  connect(m_ui->checkAutoScan, &QCheckBox::clicked, this, &DelegatePreferences::changeAutoScan);
  // The change is deferred to the next event-loop pass because actionTriggered fires before the
  // slider takes its new value; read at once, the label would show the old value.
  connect(m_ui->sliderBuffer, &QSlider::actionTriggered, this, [this] {
    // actionTriggered comes before the value moves.
    QTimer::singleShot(0, this, &DelegatePreferences::changeBuffer);
  });
  connect(m_ui->sliderBuffer, &QSlider::sliderMoved, this, &DelegatePreferences::changeBuffer);

  NotificationHub* hub = NotificationHub::defaultCenter();
  // Every observer listens for an engine event (source 0) and is registered with this dialog as
  // its owner.
  auto on = [this, hub](uint32_t code, NotificationHub::Observer f) {
    hub->addObserver(GetEventString(0, code), this, std::move(f));
  };
  on(ENGEVT_SOUNDCARDSCLEAR, [this](const QVariantMap&) { m_ui->driverList->clear(); });
  on(ENGEVT_SOUNDCARDADD, [this](const QVariantMap& i) { m_ui->driverList->addItem(i.value(StovraParam1).toString()); });
  on(ENGEVT_SOUNDCARDSELECT, [this](const QVariantMap& i) { m_ui->driverList->setCurrentIndex(param1(i)); });
  on(ENGEVT_FRAMEMIN, [this](const QVariantMap& i) {
    QSignalBlocker b(m_ui->sliderBuffer);
    m_ui->sliderBuffer->setMinimum(param1(i));
  });
  on(ENGEVT_FRAMEMAX, [this](const QVariantMap& i) {
    QSignalBlocker b(m_ui->sliderBuffer);
    m_ui->sliderBuffer->setMaximum(param1(i));
  });
  on(ENGEVT_FRAMESTEP, [this](const QVariantMap& i) {
    QSlider* s = m_ui->sliderBuffer;
    // A reported step of 0 is taken as 1, so the divisions below and in frameStep never divide by
    // zero.
    const int step = std::max(1, param1(i));
    s->setPageStep(step);
    s->setSingleStep(step);
    // A quarter as many tick marks as steps.
    const int ticks = (s->maximum() - s->minimum()) / (4 * step);
    // A range narrower than four steps gives 0 marks and a tick interval of 0.
    s->setTickInterval(ticks > 0 ? (s->maximum() - s->minimum()) / ticks : 0);
    s->setProperty("numberOfTickMarks", ticks);
  });
  on(ENGEVT_FRAMESIZE, [this](const QVariantMap& i) {
    QSignalBlocker b(m_ui->sliderBuffer);
    m_ui->sliderBuffer->setValue(param1(i));
    m_ui->textBufferSize->setText(QString("%1 Samples").arg(param1(i)));
  });
  on(ENGEVT_RATESCLEAR, [this](const QVariantMap&) { m_ui->sampleRateList->clear(); });
  on(ENGEVT_RATEADD, [this](const QVariantMap& i) { m_ui->sampleRateList->addItem(QString::number(param1(i))); });
  on(ENGEVT_RATE, [this](const QVariantMap& i) {
    // Rates are matched by their text; a rate missing from the list leaves the current choice in
    // place.
    const int at = m_ui->sampleRateList->findText(QString::number(param1(i)));
    if (at >= 0) m_ui->sampleRateList->setCurrentIndex(at);
  });
  on(ENGEVT_EXTERNALMIXER, [this](const QVariantMap& i) { useExternalMixer(param1(i) != 0); });
  on(ENGEVT_OUTPUTSCLEAR, [this](const QVariantMap&) {
    m_ui->comboMain->clear();
    m_ui->comboMonitor->clear();
  });
  on(ENGEVT_OUTPUTADD, [this](const QVariantMap& i) {
    const QString title = i.value(StovraParam1).toString();
    // The output's tag is kept as item data in both lists; the main and monitor events select by
    // that data, not by title.
    const int tag = int(i.value(StovraParam2).toLongLong());
    m_ui->comboMain->addItem(title, tag);
    m_ui->comboMonitor->addItem(title, tag);
  });
  on(ENGEVT_MAINOUTPUT, [this](const QVariantMap& i) {
    const int at = m_ui->comboMain->findData(param1(i));
    if (at >= 0) m_ui->comboMain->setCurrentIndex(at);
  });
  on(ENGEVT_MONITOROUTPUT, [this](const QVariantMap& i) {
    const int at = m_ui->comboMonitor->findData(param1(i));
    if (at >= 0) m_ui->comboMonitor->setCurrentIndex(at);
  });
}

DelegatePreferences::~DelegatePreferences() = default;

int DelegatePreferences::frameStep() const { return std::max(1, m_ui->sliderBuffer->pageStep()); }

void DelegatePreferences::changeDriver() {
  // With no selection (index -1), sound card 0 is sent.
  desktop::postToEngine(ENGCMD_SETSOUNDCARD, uintptr_t(std::max(0, m_ui->driverList->currentIndex())), 0);
}

void DelegatePreferences::changeSampleRate() {
  desktop::postToEngine(ENGCMD_SETSAMPLERATE, uintptr_t(m_ui->sampleRateList->currentText().toInt()), 0);
}

void DelegatePreferences::changeBuffer() {
  m_ui->textBufferSize->setText(QString("%1 Samples").arg(m_ui->sliderBuffer->value()));
  m_timerBufferSize.start();  // restarts a pending one
}

void DelegatePreferences::onBufferTimer() {
  // Stopping matters when this is called directly: it cancels a pending timeout, so the same size
  // is not sent twice.
  m_timerBufferSize.stop();
  const int v = m_ui->sliderBuffer->value();
  const int s = frameStep();
  // Rounds down to a whole number of steps: 1000 with step 64 sends 960.
  desktop::postToEngine(ENGCMD_SETFRAMESIZE, uintptr_t((v / s) * s), 0);
}

void DelegatePreferences::changeMainOutput() {
  // An empty list has no index and sends nothing.
  if (m_ui->comboMain->currentIndex() < 0) return;
  desktop::postToEngine(ENGCMD_SETMAINOUTPUT, uintptr_t(m_ui->comboMain->currentData().toInt()), 0);
}

void DelegatePreferences::changeMonitorOutput() {
  if (m_ui->comboMonitor->currentIndex() < 0) return;
  desktop::postToEngine(ENGCMD_SETMONITOROUTPUT, uintptr_t(m_ui->comboMonitor->currentData().toInt()), 0);
}

void DelegatePreferences::changeExternalMixer() {
  desktop::postToEngine(ENGCMD_SETEXTERNALMIXER, m_ui->checkExternalMixer->isChecked() ? 1 : 0, 0);
}

void DelegatePreferences::changeAutoScan() {
  // With no library set, clicking the box changes only the box.
  if (m_recordcase) m_recordcase->SetAutoScan(m_ui->checkAutoScan->isChecked() ? 1 : 0);
}

void DelegatePreferences::refreshAutoScan() {
  if (m_recordcase) m_ui->checkAutoScan->setChecked(m_recordcase->AutoScan() != 0);
}

void DelegatePreferences::useExternalMixer(bool on) {
  m_ui->checkExternalMixer->setChecked(on);
  m_ui->textConnectionA->setText(on ? "Player A:" : "Main:");
  m_ui->textConnectionB->setText(on ? "Player B:" : "Monitor:");
}

void DelegatePreferences::changeEvent(QEvent* event) {
  // The library's setting can change while the dialog is closed, so the box is read again each
  // time the window comes to the front.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) refreshAutoScan();
  QDialog::changeEvent(event);
}
