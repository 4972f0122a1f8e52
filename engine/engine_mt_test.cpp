// Engine commands from several threads at once while both decks play on the silent device and the
// library adds and analyses files: notes and controllers forwarded to the decks and the mixer from
// three threads; the idle pump, loads of the selected track and auto-play steps from the main
// thread (the reader and auto-play belong to it); the decks' events reaching the engine on their
// own threads. Run under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/testing/engine_rig.h"
#include "tovrapalette/testing/alsa_home.h"

using namespace engine_testing;

namespace {
tarn_testing::AlsaHome g_home("");
}

TEST(EngineMt, CommandsFromSeveralThreadsWhileDecksPlayAndTheLibraryWorks) {
  EngineRig rig;
  rig.Start();
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(rig.dir.file("d" + std::to_string(i) + ".wav"));
    ASSERT_TRUE(WriteBeatWav(files.back(), 110 + 10 * i, 12));
  }
  ASSERT_TRUE(rig.AddAndAnalyse(files));
  rig.SelectLibrary(0);
  for (uint32_t deck : {1u, 2u}) {
    rig.engine->Reader()->PostCommand(RDRCMD_SETCURRENTTRACK, deck - 1, 0);
    const size_t at = rig.log.Size();
    rig.Note(deck, NOTE_LOADSELECTED);
    ASSERT_NE(rig.log.WaitFor(deck, PLYEVT_LOADED, at), 0u);
    rig.Press(deck, NOTE_PLAY);
  }

  // A library task runs meanwhile: more files to add and analyse.
  std::vector<std::string> more;
  for (int i = 0; i < 3; ++i) {
    more.push_back(rig.dir.file("m" + std::to_string(i) + ".wav"));
    ASSERT_TRUE(WriteBeatWav(more.back(), 128, 10));
  }
  const size_t libraryFrom = rig.log.Size();
  rig.engine->Recordcase()->PostCommand(RCCMD_ADDFILES, reinterpret_cast<uintptr_t>(tarn_testing::PathArray(more)), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  auto decks = [&](uint32_t deck) {
    for (int i = 0; !stop.load(); ++i) {
      // Pitch, bends, nudges and loops on a playing deck, forwarded through the engine.
      rig.engine->PostCommand(CMD_CONTROLLER, MidiParam(deck, 2), uintptr_t(i % 128));
      rig.Press(deck, uint16_t(NOTE_BENDUP + i % 4));
      sent.fetch_add(3);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  auto mixer = [&] {
    for (int i = 0; !stop.load(); ++i) {
      for (uint32_t c = 1; c <= 12; ++c) rig.engine->PostCommand(CMD_CONTROLLER, MidiParam(3, c), uintptr_t((i * 7 + c) % 128));
      rig.engine->PostCommand(CMD_NOTEON, MidiParam(7, 1), 127);  // no target: dropped
      sent.fetch_add(13);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  rig.Note(0, NOTE_AUTOPLAY);  // auto-play waits beside the playing decks; their events reach it
  std::thread ta(decks, 1u), tb(decks, 2u), tm(mixer);
  // The main thread plays the desktop: the idle tick and auto-play's steps, ticking faster than the
  // desktop's 30 Hz so that each run tries more interleavings with the other threads.
  for (int i = 0; i < 90; ++i) {
    rig.Tick();
    // The reader and auto-play are the main thread's: the engine notes that use them come from here.
    if (i % 30 == 10) rig.Note(0, NOTE_AUTOPLAYNEXT);
    if (i % 20 == 5) rig.Note(1 + uint32_t(i / 20) % 2, NOTE_LOADSELECTED);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  ta.join();
  tb.join();
  tm.join();
  rig.Note(0, NOTE_AUTOPLAY, false);
  EXPECT_GT(sent.load(), 0);

  // Everything still answers: the library finished its task, the decks their idle commands.
  EXPECT_NE(rig.log.WaitFor(SRC_RECORDCASE, RCEVT_ADDFINISHED, libraryFrom, 120, [&] { rig.Tick(); }), 0u);
  const size_t at = rig.log.Size();
  EXPECT_NE(rig.TickUntil(SRC_PLAYERA, EVT_IDLEDONE, at), 0u);
  EXPECT_NE(rig.TickUntil(SRC_PLAYERB, EVT_IDLEDONE, at), 0u);
  EXPECT_FALSE(rig.engine->AutoPlay().Running());
  EXPECT_TRUE(rig.log.Of(SRC_ENGINE, {ENGEVT_ERROR}).empty());
  rig.Stop();
}
