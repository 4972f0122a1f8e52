// The whole engine on a real library file and a real ALSA device: the device is an 8-channel file
// PCM over the null sink whose description is "TARN USB Controller", so the engine picks it at start
// and every frame it plays lands in a raw file that the test reads back. Settings go to the test's
// own configuration folder.

#include <QSettings>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "engine/testing/engine_rig.h"
#include "recordcase/testing/hostile_library.h"
#include "tovrapalette/testing/alsa_home.h"

using namespace engine_testing;

namespace {

constexpr int kChannels = 8;

tarn_testing::AlsaHome g_home(tarn_testing::FilePcm("tarndeck", "out.raw", kChannels, "TARN USB Controller") +
                              "pcm.tarnlonger {\n"
                              "  type null\n"
                              "  hint { show on description \"TARN USB Controller 2\" }\n"
                              "}\n");

QSettings Settings() { return QSettings(QSettings::NativeFormat, QSettings::UserScope, "TARN", "TARN"); }

void ClearSettings() {
  QSettings s = Settings();
  s.clear();
  s.sync();
}

// The track: left a 1 kHz sine, right a slow ramp that encodes the track position.
constexpr int kRate = 44100;
constexpr int64_t kFrames = kRate * 4;
double Left(int64_t k) { return 0.3 * std::sin(2 * M_PI * 1000.0 * double(k) / kRate); }
double Right(int64_t k) { return 0.1 + 0.4 * double(k) / double(kFrames); }

}  // namespace

TEST(Engine, PlaysALibraryTrackLoadedThroughItsNotesOnTheControllerDevice) {
  ClearSettings();
  EngineRig rig;
  rig.Start();

  // The devices: the silent one first, the controller by its whole name only.
  const auto& names = rig.engine->DeviceNames();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "No Sound");
  int controller = -1;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == "TARN USB Controller") controller = int(i);
  ASSERT_GE(controller, 0);
  EXPECT_STREQ(rig.engine->DeviceIdentifier(), rig.engine->DeviceIdentifiers()[size_t(controller)].c_str());
  EXPECT_EQ(rig.engine->SampleRate(), 48000u);

  size_t at = rig.log.Size();
  rig.engine->PostCommand(ENGCMD_FILLPREFERENCES, 0, 0);
  std::vector<Event> prefs = rig.log.Of(SRC_ENGINE, {ENGEVT_SOUNDCARDSCLEAR, ENGEVT_SOUNDCARDADD, ENGEVT_SOUNDCARDSELECT,
                                                      ENGEVT_RATE}, at);
  ASSERT_EQ(prefs.size(), names.size() + 3);
  EXPECT_EQ(prefs[0].code, uint32_t(ENGEVT_SOUNDCARDSCLEAR));
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(prefs[1 + i].text, names[i]);
    EXPECT_EQ(prefs[1 + i].p2, i);
  }
  EXPECT_EQ(prefs[names.size() + 1].p1, uintptr_t(controller));
  EXPECT_EQ(prefs[names.size() + 2].p1, 48000u);

  // A track added and analysed through the record case, loaded on deck A through the engine note.
  const std::string path = rig.dir.file("sine.wav");
  ASSERT_TRUE(WriteStereoWav(path, kRate, kFrames, [](int64_t k, int c) { return c ? Right(k) : Left(k); }));
  ASSERT_TRUE(rig.AddAndAnalyse({path}));
  rig.SelectLibrary(0);
  ASSERT_EQ(rig.RowOf(path), 0);
  rig.engine->Mixer()->Master().Sathuration(0);  // keep the main path linear for the measurement
  at = rig.log.Size();
  rig.Note(1, NOTE_LOADSELECTED);
  ASSERT_NE(rig.log.WaitFor(SRC_PLAYERA, PLYEVT_LOADED, at), 0u);
  EXPECT_EQ(rig.log.Of(SRC_PLAYERA, {PLYEVT_LOADED}, at)[0].track, path);
  for (int i = 0; i < 5000 && !rig.engine->PlayerA()->Reader().IsSampleInCache(0, 44100); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  rig.Press(1, NOTE_PLAY);
  rig.Ticks(45);  // 1.5 s of play
  rig.Press(1, NOTE_PLAY);  // pause
  rig.Ticks(3);
  rig.Stop();
  for (const Event& e : rig.log.Of(SRC_ENGINE, {ENGEVT_ERROR})) ADD_FAILURE() << "error " << e.p1;

  std::vector<float> pcm = g_home.ReadFloats("out.raw");
  const size_t frames = pcm.size() / kChannels;
  auto L = [&](size_t k) { return double(pcm[k * kChannels]); };
  auto R = [&](size_t k) { return double(pcm[k * kChannels + 1]); };
  size_t start = 0;
  while (start < frames && std::fabs(R(start)) < 1e-6) ++start;
  ASSERT_GT(frames, start + 48000);
  // One second from 0.1 s after the start: the ramp, fitted as a + b n, gives the gain of the
  // chain (b), and with it the track position the output began at (a).
  const size_t from = start + 4800, n = 48000;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < n; ++i) {
    const double x = double(i), y = R(from + i);
    sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  const double b = (double(n) * sxy - sx * sy) / (double(n) * sxx - sx * sx);
  const double a = (sy - b * sx) / double(n);
  const double trackFramesPerOutputFrame = 44100.0 / 48000.0;
  const double gain = b * double(kFrames) / (0.4 * trackFramesPerOutputFrame);
  ASSERT_GT(gain, 0.05);
  // Position: the window starts 0.1 s of output into the track (48 kHz output of a 44.1 kHz track).
  const double trackFrameAtFrom = (a / gain - 0.1) * double(kFrames) / 0.4;
  EXPECT_NEAR(trackFrameAtFrom, 4800 * trackFramesPerOutputFrame, 441.0);
  // Level: the sine has the same gain as the ramp.
  double peak = 0;
  for (size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(L(from + i)));
  EXPECT_NEAR(peak, 0.3 * gain, 0.3 * gain * 0.03);
  // Pitch: 1 kHz at the output rate (rising zero crossings over the second).
  int crossings = 0;
  for (size_t i = 1; i < n; ++i) crossings += L(from + i - 1) < 0 && L(from + i) >= 0;
  EXPECT_NEAR(crossings, 1000, 2);
  // The monitor pair (5-6) is wired and carries no deck (deck A is not on cue).
  double monitor = 0;
  for (size_t i = 0; i < n; ++i) monitor = std::max(monitor, std::fabs(double(pcm[(from + i) * kChannels + 4])));
  EXPECT_LT(monitor, 1e-3);
}

TEST(Engine, ALibraryFileItCannotOpenIsToldWithItsPathAndWhyAndLeftAsItWas) {
  ClearSettings();
  // The lock is waited for this long at start-up.
  Orvane::Recordcase::SetBusyTimeoutMs(200);
  tarn_testing::TempDir music;
  const std::string wav = music.file("track.wav");
  ASSERT_TRUE(tarn_testing::MakeWav(wav));
  for (tarn_testing::HostileLibrary kind : tarn_testing::kHostileLibraries) {
    EngineRig rig;
    tarn_testing::HostileLibraryFile hostile(kind, rig.library);
    SCOPED_TRACE(hostile.Name());
    ASSERT_TRUE(hostile.Made());
    rig.Start();
    const auto told = rig.log.Of(SRC_ENGINE, {ENGEVT_LIBRARYFAILED});
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].text, rig.library);
    EXPECT_EQ(told[0].text2, hostile.Reason());
    if (kind == tarn_testing::HostileLibrary::Locked) {
      // Whole, only kept locked: the library runs with it, and its changes wait for the lock.
      EXPECT_EQ(rig.engine->Recordcase()->OpenLocked(), 1);
      EXPECT_STREQ(rig.engine->Recordcase()->Path(), rig.library.c_str());
      rig.Stop();
      continue;
    }

    // The program runs on without a library: an add ends, and says that nothing was stored.
    const size_t at = rig.log.Size();
    rig.engine->Recordcase()->PostCommand(RCCMD_ADDFILES, reinterpret_cast<uintptr_t>(tarn_testing::PathArray({wav})),
                                          0);
    ASSERT_NE(rig.log.WaitFor(SRC_RECORDCASE, RCEVT_ADDFINISHED, at, 20), 0u);
    const auto failed = rig.log.Of(SRC_RECORDCASE, {RCEVT_WRITEFAILED}, at);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].p1, RCCMD_ADDFILES);
    rig.Stop();
    EXPECT_TRUE(hostile.Untouched());
  }
  Orvane::Recordcase::SetBusyTimeoutMs(Orvane::Recordcase::kDefaultBusyTimeoutMs);

  // A library that opens is not reported.
  EngineRig rig;
  rig.Start();
  EXPECT_TRUE(rig.log.Of(SRC_ENGINE, {ENGEVT_LIBRARYFAILED}).empty());
}

TEST(Engine, SettingsAreSavedWithTheirTextsAndReadBack) {
  ClearSettings();
  {
    EngineRig rig;
    rig.Start();
    // Choosing the main output's channels for the monitor disconnects the main output.
    size_t at = rig.log.Size();
    rig.engine->PostCommand(ENGCMD_SETMONITOROUTPUT, IntToParam(CtovraSoundcardConnection(0, 1, 2).Packed()), 0);
    std::vector<Event> outs = rig.log.Of(SRC_ENGINE, {ENGEVT_MAINOUTPUT, ENGEVT_MONITOROUTPUT}, at);
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(uint32_t(outs[0].p1), 0xFFFF0000u);
    EXPECT_EQ(outs[1].p1, 258u);
    rig.engine->PostCommand(ENGCMD_SETFRAMESIZE, 1024, 0);
    rig.engine->Recordcase()->SetAutoScan(0);
    rig.Stop();
  }
  {
    QSettings s = Settings();
    EXPECT_EQ(s.value("sampleRate").toString(), "48000");
    EXPECT_EQ(s.value("frameSize").toString(), "1024");
    EXPECT_EQ(s.value("externalMixer").toString(), "0");
    EXPECT_EQ(s.value("output1").toString(), "-65536");
    EXPECT_EQ(s.value("output2").toString(), "258");
    EXPECT_EQ(s.value("autoScan").toString(), "0");
    s.setValue("externalMixer", "1");
    s.setValue("sampleRate", "44100");
    s.sync();
  }
  {
    EngineRig rig;
    rig.Start();
    EXPECT_EQ(rig.engine->SampleRate(), 44100u);
    EXPECT_EQ(rig.engine->FrameSize(), 1024u);
    EXPECT_EQ(rig.engine->ExternalMixer(), 1);
    EXPECT_EQ(rig.engine->MainOutput().Packed(), -65536);
    EXPECT_EQ(rig.engine->MonitorOutput().Packed(), 258);
    EXPECT_EQ(rig.engine->Recordcase()->AutoScan(), 0);
    rig.Stop();
  }
}

TEST(Engine, SettingsThatDoNotParseFallBackToTheDefaults) {
  struct Case {
    const char* key;
    const char* text;
  } const cases[] = {
      {"sampleRate", "fast"},     {"sampleRate", "-44100"},   {"frameSize", "99999999999"},
      {"frameSize", "12abc"},     {"externalMixer", "yes"},   {"output1", "banana"},
      {"output1", "2359298"},     {"output2", "1295"},        {"output1", "65793"},
      {"autoScan", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.text);
    ClearSettings();
    {
      QSettings s = Settings();
      s.setValue(c.key, c.text);
      s.sync();
    }
    EngineRig rig;
    rig.Start();
    // The card runs with the main output where the defaults put it.
    EXPECT_EQ(rig.engine->SampleRate(), 48000u);
    EXPECT_EQ(rig.engine->FrameSize(), 2048u);
    EXPECT_EQ(rig.engine->ExternalMixer(), 0);
    EXPECT_EQ(rig.engine->MainOutput().Packed(), 258);
    EXPECT_EQ(rig.engine->MonitorOutput().Packed(), 1282);
    EXPECT_EQ(rig.engine->Recordcase()->AutoScan(), 1);
    ASSERT_NE(rig.engine->Soundcard()->Device(), nullptr);
    EXPECT_EQ(rig.engine->Soundcard()->Device()->IsRunning(), 1);
    rig.Stop();
    EXPECT_TRUE(rig.log.Of(SRC_ENGINE, {ENGEVT_ERROR}).empty());
  }
}

TEST(Engine, SampleRatesNoDeviceServesAreNotReadNorSavedBack) {
  // Without a sound card the silent device would run at whatever rate it is given: 1 Hz paces it by
  // hours, 2147483647 Hz by nanoseconds. Only 8 to 192 kHz, what the decoders and devices serve, is
  // taken from the settings.
  struct Case {
    const char* text;
    uint32_t read;
  } const cases[] = {
      {"1", 48000},      {"48", 48000},     {"2147483647", 48000}, {"-48000", 48000}, {"abc", 48000},
      {"", 48000},       {"nan", 48000},    {"7999", 48000},       {"192001", 48000}, {"4294967296", 48000},
      {"8000", 8000},    {"44100", 44100},  {"96000", 96000},      {"192000", 192000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("sampleRate=\"") + c.text + "\"");
    ClearSettings();
    {
      QSettings s = Settings();
      s.setValue("sampleRate", c.text);
      s.sync();
    }
    EngineRig rig;
    rig.engine->LoadSettings();
    EXPECT_EQ(rig.engine->SampleRate(), c.read);
    rig.engine->SaveSettings();
    EXPECT_EQ(Settings().value("sampleRate").toString().toStdString(), std::to_string(c.read));
  }
}

TEST(Engine, OutputListOfAnEightChannelDevice) {
  ClearSettings();
  EngineRig rig;
  rig.Start();
  size_t at = rig.log.Size();
  rig.engine->PostCommand(ENGCMD_FILLOUTPUTS, 0, 0);
  std::vector<Event> ev = rig.log.Of(SRC_ENGINE, {ENGEVT_EXTERNALMIXER, ENGEVT_OUTPUTSCLEAR, ENGEVT_OUTPUTADD,
                                                  ENGEVT_MAINOUTPUT, ENGEVT_MONITOROUTPUT}, at);
  std::vector<std::pair<std::string, int32_t>> entries;
  for (const Event& e : ev)
    if (e.code == ENGEVT_OUTPUTADD) entries.emplace_back(e.text, ParamToInt(e.p2));
  std::vector<std::pair<std::string, int32_t>> want = {{"No Connection", -65536}};
  for (int c = 1; c <= 7; c += 2) {
    want.emplace_back("Master Channels " + std::to_string(c) + " and " + std::to_string(c + 1) + " (Stereo)",
                      (c << 8) | 2);
    want.emplace_back("Master Channel " + std::to_string(c) + " (Mono)", (c << 8) | 1);
    want.emplace_back("Master Channel " + std::to_string(c + 1) + " (Mono)", ((c + 1) << 8) | 1);
  }
  EXPECT_EQ(entries, want);
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[0].code, uint32_t(ENGEVT_EXTERNALMIXER));
  EXPECT_EQ(ev[1].code, uint32_t(ENGEVT_OUTPUTSCLEAR));
  // Then the current connections, unchanged, twice (once per re-sent setting).
  std::vector<uintptr_t> tail;
  for (const Event& e : ev)
    if (e.code == ENGEVT_MAINOUTPUT || e.code == ENGEVT_MONITOROUTPUT) tail.push_back(e.p1);
  EXPECT_EQ(tail, (std::vector<uintptr_t>{258, 1282, 258, 1282}));
  rig.Stop();
}
