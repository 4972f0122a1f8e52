// The bundled strings: every error code the audio side reports reads as a sentence, and the alert for
// an engine error shows it.

#include <gtest/gtest.h>

#include <QSet>

#include "engine/engine.h"
#include "engine/event_bridge.h"
#include "src/desktop/app_controller.h"
#include "src/desktop/desktop_engine.h"
#include "src/desktop/recordcase_target.h"
#include "src/desktop/testing/app_fakes.h"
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

}  // namespace
