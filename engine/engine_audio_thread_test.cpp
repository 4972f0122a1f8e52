// The audio-thread checker over the whole engine on the silent device at 256-frame blocks: both decks
// loaded with library tracks through the engine's notes and playing, while they loop, jump to cues
// and by beats, change pitch, filter, and the mixer's equalisers and volumes move; a deck is unloaded
// and loaded again while the other plays, and auto-play steps through the library. The frames the
// device thread computes must make no allocation, lock, wait, sleep or file I/O.

#include <gtest/gtest.h>

#include <random>

#include "engine/testing/engine_rig.h"
#include "tovrapalette/testing/alsa_home.h"
#include "tovrapalette/testing/rt_checker.h"

using namespace engine_testing;
using tarn_testing::RtChecker;

namespace {

// No device of the controller's name: the engine runs on the silent device.
tarn_testing::AlsaHome g_home("");

constexpr uint32_t kMixer = 3;

}  // namespace

TEST(EngineAudioThread, BothDecksPlayingThroughTheEngineNeverWait) {
  RtChecker checker;
  EngineRig rig;
  rig.Start();
  rig.engine->PostCommand(ENGCMD_SETFRAMESIZE, 256, 0);
  EXPECT_EQ(rig.engine->FrameSize(), 256u);

  // A WAV and an MP3 beat track, added and analysed by the record case (beat grids for the loops).
  const std::string wav = rig.dir.file("a.wav"), src = rig.dir.file("src.wav"), mp3 = rig.dir.file("b.mp3");
  ASSERT_TRUE(WriteBeatWav(wav, 120, 30));
  ASSERT_TRUE(WriteBeatWav(src, 126, 30));
  ASSERT_TRUE(tarn_testing::EncodeMp3(src, mp3));
  ASSERT_TRUE(rig.AddAndAnalyse({wav, mp3}));
  rig.SelectLibrary(0);
  const int rowA = rig.RowOf(wav), rowB = rig.RowOf(mp3);
  ASSERT_GE(rowA, 0);
  ASSERT_GE(rowB, 0);

  auto load = [&](uint32_t deck, int row) {
    const uint32_t source = deck == 1 ? SRC_PLAYERA : SRC_PLAYERB;
    const size_t at = rig.log.Size();
    rig.engine->Reader()->PostCommand(RDRCMD_SETCURRENTTRACK, IntToParam(row), 0);
    rig.Note(deck, NOTE_LOADSELECTED);
    return rig.log.WaitFor(source, PLYEVT_LOADED, at) != 0;
  };
  ASSERT_TRUE(load(1, rowA));
  ASSERT_TRUE(load(2, rowB));
  rig.Press(1, NOTE_PLAY);
  rig.Press(2, NOTE_PLAY);
  ASSERT_NE(rig.log.WaitFor(SRC_PLAYERA, PLYEVT_PLAYING), 0u);
  ASSERT_NE(rig.log.WaitFor(SRC_PLAYERB, PLYEVT_PLAYING), 0u);
  // Cues to jump to, stored a moment apart.
  for (int i = 0; i < 3; ++i) {
    rig.Press(1, NOTE_STORECUE);
    rig.Press(2, NOTE_STORECUE);
    rig.Ticks(6);
  }

  std::mt19937 rng(19);
  const uint16_t notes[] = {NOTE_LOOPIN,    NOTE_LOOPOUT,   NOTE_RELOOP,   NOTE_WAITLOOP, NOTE_LOOPDOUBLE,
                            NOTE_LOOPHALF,  NOTE_SYNCLOCK,  NOTE_QUANTISE, NOTE_FILTERDOWN, NOTE_FILTERUP,
                            NOTE_PLAYCUE,   NOTE_NEXTCUE,   NOTE_PREVCUE,  NOTE_LASTCUE,  NOTE_NUDGEFWD,
                            NOTE_NUDGEBACK, NOTE_BENDUP,    NOTE_BENDDOWN, NOTE_COARSEUP, NOTE_FINEDOWN};
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < 200; ++i) {
      const uint32_t deck = 1 + rng() % 2;
      CtovraPlayerLoop* d = deck == 1 ? rig.engine->PlayerA() : rig.engine->PlayerB();
      switch (rng() % 8) {
        case 0:
        case 1:
          rig.Press(deck, notes[rng() % (sizeof(notes) / sizeof(notes[0]))]);
          break;
        case 2:
          d->PostCommand(PLYCMD_CREATELOOP, 1 + rng() % 8, 0);
          d->PostCommand(PLYCMD_JUMPBEATS, IntToParam(int(rng() % 9) - 4), 0);
          break;
        case 3:
          d->PostCommand(PLYCMD_PLAYCUE, rng() % 3, 0);
          break;
        case 4:
          d->PostCommand(PLYCMD_PITCH, FloatToParam(0.9f + float(rng() % 200) / 1000.0f), 0);
          d->PostCommand(PLYCMD_PITCHBEND, IntToParam(int(rng() % 200) - 100), 0);
          break;
        case 5:
          d->PostCommand(PLYCMD_FILTERFREQ, 50 + rng() % 15000, 0);
          d->PostCommand(PLYCMD_FILTERWIDTH, FloatToParam(float(int(rng() % 200) - 100) / 100.0f), 0);
          break;
        case 6:
          rig.engine->PostCommand(CMD_CONTROLLER, MidiParam(kMixer, 7 + rng() % 12), rng() % 128);  // EQ
          rig.engine->PostCommand(CMD_CONTROLLER, MidiParam(kMixer, deck), 64 + rng() % 64);         // volume
          break;
        default:
          rig.engine->PostCommand(CMD_CONTROLLER, MidiParam(deck, CTRL_MOVELOOP), rng() % 2 ? 127 : 1);
          break;
      }
      if (i % 20 == 0) rig.Tick();
      if (i % 40 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // An unload and a load of the other track while the other deck plays.
    const uint32_t deck = 1 + round % 2;
    rig.Press(deck, NOTE_UNLOAD);
    ASSERT_TRUE(load(deck, round % 4 < 2 ? rowB : rowA));
    rig.Press(deck, NOTE_PLAY);
    rig.Ticks(6);
  }

  // Auto-play over the library, its steps answered on the idle tick, then off.
  rig.Note(0, NOTE_AUTOPLAY);
  rig.Ticks(30);
  rig.Note(0, NOTE_AUTOPLAY, false);
  rig.Ticks(3);
  for (uint32_t deck : {1u, 2u}) {
    rig.Press(deck, NOTE_STOP);
    rig.Press(deck, NOTE_UNLOAD);
  }
  rig.Ticks(3);
  rig.Stop();

  // Hundreds of blocks were watched, with both decks playing through them.
  EXPECT_GT(checker.Frames(), 200u);
  EXPECT_GE(rig.log.Of(SRC_PLAYERA, {PLYEVT_PLAYING}).size(), 1u);
  EXPECT_GE(rig.log.Of(SRC_PLAYERB, {PLYEVT_PLAYING}).size(), 1u);
  for (const Event& e : rig.log.Of(SRC_ENGINE, {ENGEVT_ERROR})) ADD_FAILURE() << "error " << e.p1;
  EXPECT_EQ(checker.Total(), 0u) << checker.Report();
}
