// Which sound card the engine plays through when the controller's own card is absent: the one last
// chosen in the preferences, else the system's default output, else silence, told once. The cards
// are file PCMs over the null sink, plugged in and taken out between two starts by rewriting the
// test's ALSA configuration; the settings stay in the test's folder across the starts.

#include <QSettings>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/testing/engine_rig.h"
#include "tovrapalette/testing/alsa_home.h"

using namespace engine_testing;

namespace {

const std::string kStereo = tarn_testing::FilePcm("stereo", "stereo.raw", 2, "Stereo Card");
const std::string kDefault = tarn_testing::FilePcm("!default", "default.raw", 2);
// The lead's set-up: a default output the configuration describes nowhere, so it is not listed.
const std::string kHiddenDefault =
    "pcm.!default {\n  type file\n  slave.pcm null\n  file \"$DIR/hidden.raw\"\n  format raw\n  hint.show off\n}\n";
// Listed, but there is no such card behind it.
const std::string kBroken =
    "pcm.broken {\n  type hw\n  card \"TarnNoSuchCard\"\n  hint { show on description \"Broken Card\" }\n}\n";
const std::string kController = tarn_testing::FilePcm("tarndeck", "tarndeck.raw", 8, "TARN USB Controller");

tarn_testing::AlsaHome g_home(kStereo + kDefault);

constexpr int32_t kNotConnected = -65536;
constexpr int32_t kChannels12 = (1 << 8) | 2;
constexpr int32_t kChannels56 = (5 << 8) | 2;

QSettings Settings() { return QSettings(QSettings::NativeFormat, QSettings::UserScope, "TARN", "TARN"); }

void ClearSettings() {
  QSettings s = Settings();
  s.clear();
  s.sync();
}

int IndexOf(EngineRig& rig, const std::string& name) {
  const auto& names = rig.engine->DeviceNames();
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return int(i);
  return -1;
}

std::string IdOf(EngineRig& rig, const std::string& name) {
  const int i = IndexOf(rig, name);
  return i < 0 ? std::string() : rig.engine->DeviceIdentifiers()[size_t(i)];
}

// Whether the card writes frames: its file grows (the bound only tells a hang from a slow machine).
bool Plays(const char* file) {
  const std::string path = g_home.dir.file(file);
  std::error_code error;
  const auto before = std::filesystem::file_size(path, error);
  for (int i = 0; i < 1000; ++i) {
    const auto now = std::filesystem::file_size(path, error);
    if (!error && (before == static_cast<std::uintmax_t>(-1) || now > before) && now > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<uintptr_t> Codes(const std::vector<Event>& events) {
  std::vector<uintptr_t> v;
  for (const Event& e : events) v.push_back(e.p1);
  return v;
}

// The index the preferences' card box is told to show.
int64_t ShownCard(EngineRig& rig) {
  const size_t at = rig.log.Size();
  rig.engine->PostCommand(ENGCMD_FILLPREFERENCES, 0, 0);
  const std::vector<Event> select = rig.log.Of(SRC_ENGINE, {ENGEVT_SOUNDCARDSELECT}, at);
  return select.size() == 1 ? int64_t(ParamToInt(select[0].p1)) : -2;
}

}  // namespace

TEST(EngineCard, PlaysTheChosenCardAfterARestartElseTheDefaultElseNoneAndSaysSo) {
  ClearSettings();
  g_home.Replace(kStereo + kDefault);
  std::string stereo;
  {
    SCOPED_TRACE("first start: nothing chosen yet, the default output plays");
    EngineRig rig;
    rig.Start();
    stereo = IdOf(rig, "Stereo Card");
    ASSERT_FALSE(stereo.empty());
    EXPECT_STREQ(rig.engine->DeviceIdentifier(), CtovraEngineTARN::kSystemDefaultDeviceId);
    EXPECT_TRUE(Plays("default.raw"));
    EXPECT_EQ(ShownCard(rig), IndexOf(rig, "default"));
    // The monitor's channels 5-6 are beyond the default's two: not connected, and no error.
    EXPECT_EQ(rig.engine->MonitorOutput().Packed(), kNotConnected);
    EXPECT_TRUE(rig.log.Of(SRC_ENGINE, {ENGEVT_ERROR, ENGEVT_NOSOUNDCARD}).empty());

    // Choosing the stereo card in the preferences: it plays, and the controls hear its outputs.
    const size_t at = rig.log.Size();
    rig.engine->PostCommand(ENGCMD_SETSOUNDCARD, uint32_t(IndexOf(rig, "Stereo Card")), 0);
    EXPECT_EQ(rig.engine->DeviceIdentifier(), stereo);
    EXPECT_TRUE(Plays("stereo.raw"));
    EXPECT_TRUE(rig.log.Of(SRC_ENGINE, {ENGEVT_ERROR}, at).empty());
    EXPECT_EQ(Codes(rig.log.Of(SRC_ENGINE, {ENGEVT_NOSOUNDCARD}, at)), std::vector<uintptr_t>{0});
    std::vector<std::string> entries;
    for (const Event& e : rig.log.Of(SRC_ENGINE, {ENGEVT_OUTPUTADD}, at)) entries.push_back(e.text);
    EXPECT_EQ(entries, (std::vector<std::string>{"No Connection", "Master Channels 1 and 2 (Stereo)",
                                                 "Master Channel 1 (Mono)", "Master Channel 2 (Mono)"}));
    EXPECT_EQ(Codes(rig.log.Of(SRC_ENGINE, {ENGEVT_MAINOUTPUT}, at)), std::vector<uintptr_t>{IntToParam(kChannels12)});
    EXPECT_EQ(Codes(rig.log.Of(SRC_ENGINE, {ENGEVT_MONITOROUTPUT}, at)),
              std::vector<uintptr_t>{IntToParam(kNotConnected)});
    rig.Stop();
  }
  {
    SCOPED_TRACE("restart: the chosen card plays again");
    EngineRig rig;
    rig.Start();
    EXPECT_EQ(rig.engine->DeviceIdentifier(), stereo);
    EXPECT_TRUE(Plays("stereo.raw"));
    EXPECT_EQ(ShownCard(rig), IndexOf(rig, "Stereo Card"));
    EXPECT_TRUE(rig.log.Of(SRC_ENGINE, {ENGEVT_ERROR, ENGEVT_NOSOUNDCARD}).empty());
    rig.Stop();
  }
  {
    SCOPED_TRACE("the chosen card taken out: the default plays, the choice is kept for its return");
    g_home.Replace(kDefault);
    EngineRig rig;
    rig.Start();
    EXPECT_STREQ(rig.engine->DeviceIdentifier(), CtovraEngineTARN::kSystemDefaultDeviceId);
    EXPECT_TRUE(Plays("default.raw"));
    EXPECT_TRUE(rig.log.Of(SRC_ENGINE, {ENGEVT_ERROR, ENGEVT_NOSOUNDCARD}).empty());
    rig.Stop();
    EXPECT_EQ(Settings().value("soundCard").toString().toStdString(), stereo);
  }
  {
    SCOPED_TRACE("a default the configuration does not list: it plays and the card box shows it");
    g_home.Replace(kHiddenDefault);
    EngineRig rig;
    rig.Start();
    EXPECT_STREQ(rig.engine->DeviceIdentifier(), CtovraEngineTARN::kSystemDefaultDeviceId);
    EXPECT_TRUE(Plays("hidden.raw"));
    const int64_t shown = ShownCard(rig);
    ASSERT_GE(shown, 0);
    ASSERT_LT(size_t(shown), rig.engine->DeviceNames().size());
    EXPECT_EQ(rig.engine->DeviceIdentifiers()[size_t(shown)], CtovraEngineTARN::kSystemDefaultDeviceId);
    rig.Stop();
  }
  {
    SCOPED_TRACE("nothing opens: the silent device, told once, and no error alerts");
    g_home.Replace(kBroken);
    EngineRig rig;
    rig.Start();
    EXPECT_STREQ(rig.engine->DeviceIdentifier(), CtovraEngineTARN::kNoSoundDeviceId);
    ASSERT_NE(rig.engine->Soundcard()->Device(), nullptr);
    EXPECT_EQ(rig.engine->Soundcard()->Device()->IsRunning(), 1);
    EXPECT_EQ(Codes(rig.log.Of(SRC_ENGINE, {ENGEVT_NOSOUNDCARD})), std::vector<uintptr_t>{1});
    EXPECT_TRUE(rig.log.Of(SRC_ENGINE, {ENGEVT_ERROR}).empty());
    // The card box shows the silent device, not nothing.
    EXPECT_EQ(ShownCard(rig), IndexOf(rig, "No Sound"));
    rig.Stop();
  }
}

TEST(EngineCard, TheControllersCardPlaysWhateverWasChosenAndKeepsItsOutputs) {
  ClearSettings();
  g_home.Replace(kController + kStereo + kDefault);
  {
    EngineRig rig;
    rig.Start();
    rig.engine->PostCommand(ENGCMD_SETSOUNDCARD, uint32_t(IndexOf(rig, "Stereo Card")), 0);
    ASSERT_EQ(rig.engine->DeviceIdentifier(), IdOf(rig, "Stereo Card"));
    rig.Stop();
  }
  // The monitor as the controller's card has it, stored by hand after the stereo card dropped it.
  {
    QSettings s = Settings();
    s.setValue("output2", QString::number(kChannels56));
    s.sync();
  }
  EngineRig rig;
  rig.Start();
  EXPECT_EQ(rig.engine->DeviceIdentifier(), IdOf(rig, "TARN USB Controller"));
  EXPECT_TRUE(Plays("tarndeck.raw"));
  EXPECT_EQ(rig.engine->MonitorOutput().Packed(), kChannels56);
  EXPECT_TRUE(rig.log.Of(SRC_ENGINE, {ENGEVT_ERROR, ENGEVT_NOSOUNDCARD}).empty());
  rig.Stop();
}

TEST(EngineCard, AFailedSwitchTellsThePreferencesTheCardStillPlaying) {
  ClearSettings();
  g_home.Replace(kStereo + kDefault + kBroken);
  EngineRig rig;
  rig.Start();
  const std::string stereo = IdOf(rig, "Stereo Card");
  rig.engine->PostCommand(ENGCMD_SETSOUNDCARD, uint32_t(IndexOf(rig, "Stereo Card")), 0);
  ASSERT_EQ(rig.engine->DeviceIdentifier(), stereo);

  const size_t at = rig.log.Size();
  rig.engine->PostCommand(ENGCMD_SETSOUNDCARD, uint32_t(IndexOf(rig, "Broken Card")), 0);
  EXPECT_EQ(rig.engine->DeviceIdentifier(), stereo);
  EXPECT_TRUE(Plays("stereo.raw"));
  // Why it failed is still told; the box goes back to the stereo card, with its outputs.
  EXPECT_FALSE(rig.log.Of(SRC_ENGINE, {ENGEVT_ERROR}, at).empty());
  EXPECT_EQ(Codes(rig.log.Of(SRC_ENGINE, {ENGEVT_SOUNDCARDSELECT}, at)),
            std::vector<uintptr_t>{uintptr_t(IndexOf(rig, "Stereo Card"))});
  EXPECT_EQ(rig.log.Of(SRC_ENGINE, {ENGEVT_OUTPUTADD}, at).size(), 4u);
  EXPECT_EQ(Codes(rig.log.Of(SRC_ENGINE, {ENGEVT_MAINOUTPUT}, at)), std::vector<uintptr_t>{IntToParam(kChannels12)});
  EXPECT_TRUE(rig.log.Of(SRC_ENGINE, {ENGEVT_NOSOUNDCARD}, at).empty());
  rig.Stop();
  // A card that failed is not the one chosen for the next start.
  EXPECT_EQ(Settings().value("soundCard").toString().toStdString(), stereo);
}
