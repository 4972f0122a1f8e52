// The engine's routing on the silent device: the idle pump's one-outstanding rule, device choice by
// whole name, commands that change nothing, dropped notes and the tempo window of auto-play loads.

#include <gtest/gtest.h>

#include "engine/testing/engine_rig.h"
#include "recordcase/testing/library.h"
#include "tovrapalette/testing/alsa_home.h"

using namespace engine_testing;

namespace {
tarn_testing::AlsaHome g_home("");
}

TEST(EngineRouting, IdlePumpSendsOneIdleToAPlayerUntilItAnswers) {
  EngineRig rig;
  // Before Initialize the decks' threads do not run and answer nothing: however often the tick
  // comes, each holds one idle command.
  for (int i = 0; i < 3; ++i) rig.engine->PostCommand(CMD_IDLE, 0, 0);
  EXPECT_EQ(rig.engine->PlayerA()->Waiting(), 1u);
  EXPECT_EQ(rig.engine->PlayerB()->Waiting(), 1u);
  // Started, the decks answer the tick again (an idle that was never answered does not block them),
  // and the mixer, which answers within the call, is pumped on every tick.
  rig.Start();
  const size_t at = rig.log.Size();
  for (int i = 0; i < 3; ++i) rig.engine->PostCommand(CMD_IDLE, 0, 0);
  EXPECT_EQ(rig.log.Of(SRC_MIXER, {EVT_IDLEDONE}, at).size(), 3u);
  EXPECT_NE(rig.log.WaitFor(SRC_PLAYERA, EVT_IDLEDONE, at), 0u);
  EXPECT_NE(rig.log.WaitFor(SRC_PLAYERB, EVT_IDLEDONE, at), 0u);
  rig.Stop();
}

TEST(EngineRouting, TheControllerIsChosenByItsWholeNameTheLastOneWinning) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> devices;  // name, identifier
    const char* chosen;
  } const cases[] = {
      {{{"No Sound", "[dev]:0;[id]:No Sound;"}, {"Other", "[dev]:64;[id]:x;"}, {"TARN USB Controller", "[dev]:64;[id]:t;"}},
       "[dev]:64;[id]:t;"},
      {{{"No Sound", "[dev]:0;[id]:No Sound;"}, {"TARN USB Controller 2", "[dev]:64;[id]:t2;"}}, ""},
      {{{"No Sound", "[dev]:0;[id]:No Sound;"}, {"TARN USB", "[dev]:64;[id]:t3;"}}, ""},
      {{{"TARN USB Controller", "[dev]:64;[id]:a;"}, {"TARN USB Controller", "[dev]:64;[id]:b;"}}, "[dev]:64;[id]:b;"},
  };
  for (const Case& c : cases) {
    EngineRig rig;
    for (auto [name, id] : c.devices) EXPECT_EQ(CtovraEngineTARN::EnumDevices(name, id, rig.engine), 1);
    rig.engine->LoadSettings();
    EXPECT_STREQ(rig.engine->DeviceIdentifier(), c.chosen);
  }
}

TEST(EngineRouting, CommandsThatChangeNothing) {
  EngineRig rig;
  rig.Start();
  // The device list holds exactly what was enumerated, the silent device first.
  ASSERT_FALSE(rig.engine->DeviceNames().empty());
  EXPECT_EQ(rig.engine->DeviceNames()[0], "No Sound");
  EXPECT_EQ(rig.engine->DeviceNames().size(), rig.engine->DeviceIdentifiers().size());
  CtovraAudioDevice* device = rig.engine->Soundcard()->Device();
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->IsRunning(), 1);

  size_t at = rig.log.Size();
  rig.engine->PostCommand(ENGCMD_SETFRAMESIZE, rig.engine->FrameSize(), 0);  // the current size
  rig.engine->PostCommand(ENGCMD_RESTOREDEVICE, 0, 0);                       // not recovering
  rig.engine->PostCommand(ENGCMD_SETSOUNDCARD, 999, 0);                      // no such device
  rig.Note(0, NOTE_AUTOPLAYPREV, false);
  rig.Note(0, NOTE_AUTOPLAYNEXT, false);
  rig.Note(0, 104);  // no target 0 for other notes
  rig.Note(7, 2);
  rig.engine->PostCommand(CMD_NOTEON, MidiParam(9, 2), 127);  // no target above 7
  std::vector<Event> ev = rig.log.Events(at);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, uint32_t(ENGEVT_FRAMESIZE));
  EXPECT_EQ(rig.engine->Soundcard()->Device(), device);
  EXPECT_EQ(device->IsRunning(), 1);

  // Without any card that opens the engine runs the list's first entry, the silent device: choosing
  // it does nothing.
  EXPECT_STREQ(rig.engine->DeviceIdentifier(), rig.engine->DeviceIdentifiers()[0].c_str());
  at = rig.log.Size();
  rig.engine->PostCommand(ENGCMD_SETSOUNDCARD, 0, 0);
  EXPECT_TRUE(rig.log.Events(at).empty());
  EXPECT_EQ(rig.engine->Soundcard()->Device(), device);
  // The external-mixer switch restarts even when unchanged.
  rig.engine->PostCommand(ENGCMD_SETEXTERNALMIXER, 0, 0);
  ev = rig.log.Of(SRC_ENGINE, {ENGEVT_EXTERNALMIXER}, at);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].p1, 0u);
  EXPECT_EQ(device->IsRunning(), 1);
  rig.Stop();
}

TEST(EngineRouting, TempoWindowOfAnAutoPlayLoad) {
  EngineRig rig;
  rig.Start();
  const std::string a = rig.dir.file("a.wav");
  ASSERT_TRUE(WriteBeatWav(a, 120, 30));
  ASSERT_TRUE(rig.AddAndAnalyse({a}));
  rig.SelectLibrary(0);
  rig.Note(0, NOTE_AUTOPLAY);  // A loads and plays the track
  ASSERT_NE(rig.log.WaitFor(SRC_PLAYERA, PLYEVT_PLAYING), 0u);
  rig.Ticks(3);
  struct Case {
    float a, b;
    bool close;
  } const cases[] = {{120.0f, 129.9f, true}, {120.0f, 130.0f, false}, {120.0f, 110.1f, true}, {120.0f, 0.0f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.b);
    rig.engine->OnEvent(SRC_PLAYERA, PLYEVT_BPM, FloatToParam(c.a), 0);
    rig.engine->OnEvent(SRC_PLAYERA, PLYEVT_AUTOMIXSTATE, 0, 0);  // B is the deck auto-play loads next
    auto* track = new tarn_testing::LibraryTrack(nullptr);
    track->SetBPM(c.b);
    const size_t at = rig.log.Size();
    rig.engine->OnEvent(SRC_PLAYERB, PLYEVT_LOADED, reinterpret_cast<uintptr_t>(track), 0);
    track->Release();
    // Whatever B was sent comes before its answer to this.
    rig.engine->PlayerB()->PostCommand(PLYCMD_REPORTPOSITION, 0, 0);
    ASSERT_NE(rig.log.WaitFor(SRC_PLAYERB, PLYEVT_POSITION, at), 0u);
    std::vector<Event> match = rig.log.Of(SRC_ENGINE, {ENGEVT_BPMSMATCH}, at);
    std::vector<Event> pitch = rig.log.Of(SRC_PLAYERB, {PLYEVT_PITCH}, at);
    if (c.close) {
      ASSERT_EQ(match.size(), 1u);
      EXPECT_EQ(match[0].p1, 1u);  // deck B
      EXPECT_TRUE(pitch.empty());  // B has no track: the match leaves its pitch alone
    } else {
      EXPECT_TRUE(match.empty());
      ASSERT_EQ(pitch.size(), 1u);  // back to 100 %
      EXPECT_EQ(ParamToFloat(pitch[0].p1), 1.0f);
    }
  }
  rig.Note(0, NOTE_AUTOPLAY, false);
  rig.Stop();
}
