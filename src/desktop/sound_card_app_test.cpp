// The whole application with the TCU but without its sound card: nothing opens and the status line
// says so; a card chosen in the preferences plays, its controls show it, and it plays again at the
// next start; a card that fails leaves the controls on the card still playing; with the chosen card
// taken out, the system's default output plays and the card box names it.

#include <gtest/gtest.h>

#include <QSettings>
#include <QTest>

#include "engine/engine.h"
#include "engine/tcu/tcu_model.h"
#include "src/desktop/app_controller.h"
#include "src/desktop/delegate_main_window.h"
#include "src/desktop/delegate_preferences.h"
#include "src/desktop/qt_dispatcher.h"
#include "src/desktop/testing/app_fakes.h"
#include "tovrapalette/testing/alsa_home.h"
#include "tovrapalette/usb/usb.h"
#include "ui_preferences.h"

using namespace OrvaneSDK;
using namespace desktop_testing;

namespace {

const std::string kStereo = tarn_testing::FilePcm("stereo", "stereo.raw", 2, "Stereo Card");
const std::string kQuad = tarn_testing::FilePcm("quad", "quad.raw", 4, "Quad Card");
// The system's default output, described nowhere: the card box shows it by its name.
const std::string kDefault = tarn_testing::FilePcm("!default", "default.raw", 2);
const std::string kBroken =
    "pcm.broken {\n  type hw\n  card \"TarnNoSuchCard\"\n  hint { show on description \"Broken Card\" }\n}\n";
// How long a change of card may take to show (a hang, not a slow machine).
constexpr int kSettleSeconds = 30;

// The person picks an entry of a list by its text.
void choose(QComboBox* list, const QString& text) {
  const int at = list->findText(text);
  ASSERT_GE(at, 0) << text.toStdString();
  list->setCurrentIndex(at);
  emit list->activated(at);
}

QStringList items(const QComboBox* list) {
  QStringList v;
  for (int i = 0; i < list->count(); ++i) v << list->itemText(i);
  return v;
}

class SoundCardApp : public ::testing::Test {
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
    QApplication::setApplicationName(m_appName);
    QApplication::setOrganizationName(m_orgName);
  }
  // The names the test program had, given back to the tests that follow.
  const QString m_appName = QApplication::applicationName(), m_orgName = QApplication::organizationName();
  desktop::QtMainThreadDispatcher dispatcher;
  CtovraTcuModel model;
  ScriptedAlerts alerts;
};

}  // namespace

TEST_F(SoundCardApp, WithoutTheTcusCardTheChosenCardPlaysAndTheControlsShowWhatIsOpen) {
  tarn_testing::AlsaHome home(kStereo + kQuad + kBroken);
  QSettings().clear();
  const QString notice = DelegateMainWindow::kNoSoundCard;
  {
    AppController app;
    ASSERT_TRUE(app.startup());
    QLabel* status = app.mainWindow()->textMessage;
    EXPECT_TRUE(waitFor([&] { return status->text() == notice; }, kSettleSeconds)) << status->text().toStdString();
    EXPECT_STREQ(GpEngine->DeviceIdentifier(), CtovraEngineTARN::kNoSoundDeviceId);

    app.showPreferences();
    Ui::Preferences* ui = app.preferences()->ui();
    EXPECT_TRUE(waitFor([&] { return ui->driverList->currentText() == "No Sound"; }, kSettleSeconds))
        << ui->driverList->currentText().toStdString();

    // Each card's own outputs, and the connections as they now are: on four channels the monitor's
    // 5-6 is not connected; a stereo card has two channels only; and no error either time.
    choose(ui->driverList, "Quad Card");
    EXPECT_TRUE(waitFor([&] { return ui->comboMain->count() == 7; }, kSettleSeconds)) << ui->comboMain->count();
    EXPECT_EQ(ui->comboMonitor->itemText(4), "Master Channels 3 and 4 (Stereo)");
    EXPECT_EQ(ui->comboMain->currentText(), "Master Channels 1 and 2 (Stereo)");
    EXPECT_EQ(ui->comboMonitor->currentText(), "No Connection");
    EXPECT_EQ(ui->driverList->currentText(), "Quad Card");
    choose(ui->driverList, "Stereo Card");
    EXPECT_TRUE(waitFor([&] { return ui->comboMain->count() == 4; }, kSettleSeconds)) << ui->comboMain->count();
    EXPECT_EQ(items(ui->comboMonitor), (QStringList{"No Connection", "Master Channels 1 and 2 (Stereo)",
                                                    "Master Channel 1 (Mono)", "Master Channel 2 (Mono)"}));
    EXPECT_EQ(ui->comboMain->currentText(), "Master Channels 1 and 2 (Stereo)");
    EXPECT_EQ(ui->comboMonitor->currentText(), "No Connection");
    EXPECT_EQ(ui->driverList->currentText(), "Stereo Card");
    EXPECT_EQ(ui->sampleRateList->currentText(), QString::number(GpEngine->SampleRate()));
    EXPECT_EQ(ui->sliderBuffer->value(), int(GpEngine->FrameSize()));
    EXPECT_TRUE(waitFor([&] { return status->text() != notice; }, kSettleSeconds));
    EXPECT_TRUE(alerts.asked.empty()) << alerts.asked[0].message.toStdString();

    // A card that fails: its error is told, and the box goes back to the card that still plays.
    choose(ui->driverList, "Broken Card");
    EXPECT_TRUE(waitFor([&] { return !alerts.asked.empty() && ui->driverList->currentText() == "Stereo Card"; },
                        kSettleSeconds))
        << ui->driverList->currentText().toStdString();
    EXPECT_EQ(ui->comboMain->count(), 4);
    EXPECT_EQ(ui->comboMain->currentText(), "Master Channels 1 and 2 (Stereo)");
    EXPECT_NE(status->text(), notice);
    EXPECT_TRUE(app.requestQuit());
  }
  alerts.asked.clear();
  {
    SCOPED_TRACE("the next start plays the chosen card");
    AppController app;
    ASSERT_TRUE(app.startup());
    app.showPreferences();
    Ui::Preferences* ui = app.preferences()->ui();
    EXPECT_TRUE(waitFor([&] { return ui->driverList->currentText() == "Stereo Card"; }, kSettleSeconds))
        << ui->driverList->currentText().toStdString();
    EXPECT_NE(app.mainWindow()->textMessage->text(), notice);
    EXPECT_TRUE(alerts.asked.empty());
    EXPECT_TRUE(app.requestQuit());
  }
  {
    SCOPED_TRACE("with the chosen card taken out the default output plays, and the box names it");
    home.Replace(kDefault);
    AppController app;
    ASSERT_TRUE(app.startup());
    app.showPreferences();
    Ui::Preferences* ui = app.preferences()->ui();
    EXPECT_TRUE(waitFor([&] { return ui->driverList->currentText() == "default"; }, kSettleSeconds))
        << ui->driverList->currentText().toStdString();
    EXPECT_STREQ(GpEngine->DeviceIdentifier(), CtovraEngineTARN::kSystemDefaultDeviceId);
    EXPECT_NE(app.mainWindow()->textMessage->text(), notice);
    EXPECT_TRUE(alerts.asked.empty());
    EXPECT_TRUE(app.requestQuit());
  }
}
