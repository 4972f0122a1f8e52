#include "src/desktop/delegate_progress.h"

#include <QGuiApplication>
#include <QScreen>

#include "engine/event_bridge.h"
#include "recordcase/recordcase.h"
#include "src/desktop/recordcase_target.h"
#include "ui_progress.h"

using namespace Orvane::Recordcase;

DelegateProgress::DelegateProgress(QWidget* parent) : QDialog(parent), m_ui(new Ui::Progress) {
  m_ui->setupUi(this);
  setObjectName("progress");
  setModal(true);
  m_timerProgress.setSingleShot(true);
  m_timerProgress.setInterval(kShowDelayMs);
  connect(&m_timerProgress, &QTimer::timeout, this, &DelegateProgress::onTimer);
  connect(m_ui->buttonStop, &QPushButton::clicked, this, &DelegateProgress::stopProgress);

  NotificationHub* hub = NotificationHub::defaultCenter();
  auto on = [this, hub](uint32_t code, NotificationHub::Observer f) {
    hub->addObserver(GetEventString(5, code), this, std::move(f));
  };
  on(RCEVT_ADDSTARTED, [this](const QVariantMap&) { taskStarted("Adding Files", 0, QString()); });
  on(RCEVT_TRACKADDED, [this](const QVariantMap& i) { m_ui->textMessage->setText(i.value(StovraParam1).toString()); });
  on(RCEVT_STILLSEARCHING, [this](const QVariantMap&) { m_ui->textMessage->setText("Searching For Files..."); });
  on(RCEVT_ADDFINISHED, [this](const QVariantMap&) { taskFinished(); });
  on(RCEVT_DELETESTARTED, [this](const QVariantMap& i) {
    taskStarted("Removing Files", int(i.value(StovraParam1).toLongLong()), "Processing:");
  });
  on(RCEVT_TRACKDELETED, [this](const QVariantMap&) { m_ui->progressBar->setValue(m_ui->progressBar->value() + 1); });
  on(RCEVT_DELETEFINISHED, [this](const QVariantMap&) { taskFinished(); });
  // An add or a delete that the library refused has ended: the person is told by an alert, which
  // the panel must not stand in front of.
  on(RCEVT_WRITEFAILED, [this](const QVariantMap& i) {
    const auto command = uint32_t(i.value(StovraParam1).toULongLong());
    if (command == RCCMD_ADDFILES || command == RCCMD_DELETETRACKS) taskFinished();
  });
}

DelegateProgress::~DelegateProgress() = default;

void DelegateProgress::taskStarted(const QString& title, int maximum, const QString& message) {
  setWindowTitle(title);
  // A maximum of 0 makes the bar indeterminate (it keeps moving by itself).
  m_ui->progressBar->setRange(0, maximum);
  m_ui->progressBar->setValue(0);
  m_ui->textMessage->setText(message);
  m_timerProgress.start();
}

void DelegateProgress::taskFinished() {
  m_timerProgress.stop();
  // Ends only the panel's own run: other dialogs may be modal while a short task ends.
  if (m_running) done(QDialog::Accepted);
}

void DelegateProgress::stopProgress() {
  desktop::postToRecordcase(RCCMD_ABORT, 0, 0);
  if (m_running) done(QDialog::Rejected);
}

void DelegateProgress::onTimer() {
  m_timerProgress.stop();
  if (m_running) return;
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    adjustSize();
    move(screen->availableGeometry().center() - rect().center());
  }
  m_running = true;
  exec();
  m_running = false;
  hide();
}
