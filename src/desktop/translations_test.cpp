// The bundled strings: every error code the audio side reports reads as a sentence, and the alert for
// an engine error shows it, on top of the preferences when they are open.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QSet>
#include <QTest>
#include <QTimer>

#include "engine/engine.h"
#include "engine/event_bridge.h"
#include "src/desktop/app_controller.h"
#include "src/desktop/app_seams.h"
#include "src/desktop/delegate_preferences.h"
#include "src/desktop/desktop_engine.h"
#include "src/desktop/recordcase_target.h"
#include "src/desktop/testing/app_fakes.h"
#include "src/desktop/testing/test_output.h"
#include "src/desktop/translations.h"
#include "tovrapalette/device/audio_device.h"

using namespace OrvaneSDK;

namespace {

constexpr unsigned long kAudioErrors[] = {ERR_NOMEMORY,    ERR_NOTINITIALIZED, ERR_NODEVICE,   ERR_BADCHANNEL,
                                          ERR_DEVICESTART, ERR_FRAMESIZE,      ERR_SAMPLERATE, ERR_DEVICELOST};

QString errorText(unsigned long code) {
  return QCoreApplication::translate("TARN", QString("Error %1").arg(code).toUtf8().constData());
}

void injectError(unsigned long code) {
  QCoreApplication::postEvent(NotificationHub::defaultCenter(),
                              new EngineEvent(0, ENGEVT_ERROR, QVariant::fromValue<quint64>(code), QVariant()));
  QCoreApplication::sendPostedEvents(NotificationHub::defaultCenter());
}

// The application's strings installed, and the engine's commands going to recorders, for one test.
class EngineErrorAlert : public ::testing::Test {
 protected:
  void SetUp() override {
    translator = desktop::installTranslations();
    ASSERT_TRUE(translator) << "the English table is not in the resources";
    desktop::setEngineTargets(&engine, &reader);
    desktop::setRecordcaseTarget(&recordcase);
  }
  void TearDown() override {
    desktop::setEngineTargets(nullptr, nullptr);
    desktop::setRecordcaseTarget(nullptr);
  }
  std::unique_ptr<QTranslator> translator;
  desktop_testing::RecordingTarget engine, reader, recordcase;
};

TEST_F(EngineErrorAlert, EveryAudioErrorCodeReadsAsItsOwnSentence) {
  QSet<QString> seen;
  for (unsigned long code : kAudioErrors) {
    const QString text = errorText(code);
    SCOPED_TRACE(code);
    EXPECT_NE(text, QString("Error %1").arg(code));
    EXPECT_FALSE(text.contains(QString::number(code)));
    // What failed, then what to do: at least two sentences.
    EXPECT_GE(text.count(". "), 1) << text.toStdString();
    EXPECT_TRUE(text.endsWith('.')) << text.toStdString();
    EXPECT_FALSE(seen.contains(text)) << "two codes share " << text.toStdString();
    seen.insert(text);
  }
  // Taking the table out again leaves the bare keys.
  translator.reset();
  EXPECT_EQ(errorText(ERR_NODEVICE), "Error 103");
}

TEST_F(EngineErrorAlert, AlertShowsTheSentenceForTheCode) {
  desktop_testing::ScriptedAlerts alerts;
  AppController app;
  injectError(ERR_NODEVICE);
  ASSERT_EQ(alerts.asked.size(), 1u);
  EXPECT_EQ(alerts.asked[0].style, desktop::AlertStyle::Critical);
  EXPECT_EQ(alerts.asked[0].message,
            "The sound card could not be opened. Make sure it is connected and not in use by another application, "
            "or choose another sound card in Preferences.");
}

// The preferences stay on top of every other window; the alert for an error (changing the sound
// card there is what makes one) must sit on them, or it is hidden and blocks every window.
TEST_F(EngineErrorAlert, AlertWithPreferencesOpenSitsOnThePreferences) {
  AppController app;
  app.showPreferences();
  ASSERT_TRUE(app.preferences());
  ASSERT_TRUE(app.preferences()->windowFlags() & Qt::WindowStaysOnTopHint);

  QPointer<QWidget> parent;
  QString text;
  QImage shot;
  QTimer::singleShot(100, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    parent = box->parentWidget();
    text = box->text();
    // The alert as it stands in front of the preferences, for a person to look at.
    QWidget* prefs = app.preferences();
    const QRect area = prefs->frameGeometry().united(box->frameGeometry());
    shot = QImage(area.size(), QImage::Format_RGB32);
    shot.fill(Qt::darkGray);
    QPainter p(&shot);
    p.drawPixmap(prefs->geometry().topLeft() - area.topLeft(), prefs->grab());
    const QPoint boxAt = box->geometry().topLeft() - area.topLeft();
    p.drawPixmap(boxAt, box->grab());
    // The offscreen platform draws no window frames: outline the alert so it stands out.
    p.setPen(Qt::black);
    p.drawRect(QRect(boxAt, box->size()).adjusted(0, 0, -1, -1));
    p.end();
    QTest::keyClick(box, Qt::Key_Return);
  });
  injectError(ERR_DEVICESTART);
  EXPECT_EQ(parent.data(), app.preferences());
  EXPECT_EQ(text, errorText(ERR_DEVICESTART));
  ASSERT_FALSE(shot.isNull());
  EXPECT_TRUE(shot.save(tarn_testing::testOutputDir() + "/alert_in_front_of_preferences.png"));
}

}  // namespace
