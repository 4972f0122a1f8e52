// Engine commands from several threads at once while both decks play on the silent device and the
// library adds and analyses files: notes and controllers forwarded to the decks and the mixer from
// three threads; the idle pump, loads of the selected track and auto-play steps from the main
// thread (the reader and auto-play belong to it); the decks' events reaching the engine on their
// own threads. One row played on both decks at once: both plays, reported on the decks' own
// threads, are counted. Run under ThreadSanitizer as well.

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

namespace {

// The row's play count as the test's own connection reads it.
std::string StoredCount(const EngineRig& rig) {
  std::vector<std::string> v = tarn_testing::Column(rig.library, "SELECT PlayCount FROM libtracks");
  return v.size() == 1 ? v[0] : "rows: " + std::to_string(v.size());
}

}  // namespace

TEST(EngineMt, OneRowPlayedOnBothDecksAtOnceCountsEveryPlay) {
  EngineRig rig;
  rig.Start();
  const std::string file = rig.dir.file("psyche.wav");
  ASSERT_TRUE(WriteBeatWav(file, 120, 10));
  ASSERT_TRUE(rig.AddAndAnalyse({file}));
  rig.SelectLibrary(0);
  // Each deck loads the reader's current track: an object of its own, of the same row.
  OVTrack* held[2] = {};
  const size_t start = rig.log.Size();
  for (uint32_t deck : {1u, 2u}) {
    const size_t at = rig.log.Size();
    rig.Note(deck, NOTE_LOADSELECTED);
    const size_t loaded = rig.log.WaitFor(deck, PLYEVT_LOADED, at);
    ASSERT_NE(loaded, 0u);
    held[deck - 1] = reinterpret_cast<OVTrack*>(rig.log.Events(loaded - 1)[0].p1);
    held[deck - 1]->Retain();
  }
  ASSERT_NE(held[0], held[1]);
  // Both start together, so both pass the played rule at about the same moment, each on its own
  // command thread. The rule counts time played: both go back to the start every second and a
  // half, away from their mix points.
  rig.Press(1, NOTE_PLAY);
  rig.Press(2, NOTE_PLAY);
  auto back = std::chrono::steady_clock::now();
  for (int i = 0; i < 1800; ++i) {
    if (rig.log.Of(SRC_PLAYERA, {PLYEVT_PLAYED}, start).size() + rig.log.Of(SRC_PLAYERB, {PLYEVT_PLAYED}, start).size() == 2)
      break;
    if (std::chrono::steady_clock::now() - back > std::chrono::milliseconds(1500)) {
      rig.engine->PlayerA()->PostCommand(PLYCMD_SEEK, 0, 0);
      rig.engine->PlayerB()->PostCommand(PLYCMD_SEEK, 0, 0);
      back = std::chrono::steady_clock::now();
    }
    rig.Tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  ASSERT_EQ(rig.log.Of(SRC_PLAYERA, {PLYEVT_PLAYED}, start).size(), 1u);
  ASSERT_EQ(rig.log.Of(SRC_PLAYERB, {PLYEVT_PLAYED}, start).size(), 1u);

  // More plays reported for both decks from two threads at once, as the decks' threads report
  // them, while the idle pump goes on.
  constexpr int kMore = 25;
  std::atomic<int> ready{0};
  std::vector<std::thread> decks;
  for (uint32_t deck : {1u, 2u})
    decks.emplace_back([&, deck] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      for (int i = 0; i < kMore; ++i)
        rig.engine->OnEvent(deck, PLYEVT_PLAYED, reinterpret_cast<uintptr_t>(held[deck - 1]), 0);
    });
  for (int i = 0; i < 10; ++i) {
    rig.Tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (std::thread& t : decks) t.join();

  const int expected = 2 + 2 * kMore;
  for (int i = 0; i < 1800 && (StoredCount(rig) != std::to_string(expected) || held[0]->PlayCount() != expected ||
                               held[1]->PlayCount() != expected);
       ++i) {
    rig.Tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  EXPECT_EQ(StoredCount(rig), std::to_string(expected));
  EXPECT_EQ(held[0]->PlayCount(), expected);
  EXPECT_EQ(held[1]->PlayCount(), expected);
  EXPECT_EQ(held[0]->LastPlayed(), held[1]->LastPlayed());
  held[0]->Release();
  held[1]->Release();
  rig.Stop();
}
