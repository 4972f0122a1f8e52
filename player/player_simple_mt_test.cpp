// The deck on its own command thread with an audio thread pulling its output, as in the running
// system: rapid commands from another thread, loads while playing, a file deleted after loading
// and a damaged MP3. Nothing may crash, hang, or put a non-finite or overdriven sample out.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

#include "player/player_test_support.h"

using namespace OrvaneSDK;
using namespace player_testing;

namespace {

void Post(CtovraPlayerSimple& d, uint32_t command, uintptr_t p1, uintptr_t p2) { d.PostCommand(command, p1, p2); }

void PostLoad(CtovraPlayerSimple& d, const std::string& path) {
  OVTrack* t = MakeTrack(path);
  ASSERT_NE(t, nullptr);
  d.PostCommand(PLYCMD_LOAD, reinterpret_cast<uintptr_t>(t), 0);  // the deck owns this reference
}

// Waits until the deck has worked off everything posted so far.
bool Drain(DeckRig& rig) {
  rig.events.Take();
  rig.deck.PostCommand(CMD_IDLE, 0, 0);
  return rig.events.WaitFor(EVT_IDLEDONE, 20000);
}

// Waits until the pump has pulled a loud sample. The limit only ends a failing run.
bool WaitLoud(DeckRig& rig) {
  for (int i = 0; i < 20000; ++i) {
    {
      std::lock_guard<std::mutex> l(rig.pumped_mutex);
      for (double v : rig.pumped)
        if (std::fabs(v) > 0.01) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void ExpectSaneAudio(DeckRig& rig) {
  std::lock_guard<std::mutex> l(rig.pumped_mutex);
  ASSERT_FALSE(rig.pumped.empty());
  size_t loud = 0;
  for (double v : rig.pumped) {
    ASSERT_TRUE(std::isfinite(v));
    // The damaged MP3's junk decodes to whatever level its broken frames give (past full scale at
    // times: up to 1.57 has been seen); the bound only catches a runaway, such as a gain or a
    // resampler gone unstable.
    ASSERT_LE(std::fabs(v), 4.0);
    if (std::fabs(v) > 0.01) ++loud;
  }
  EXPECT_GT(loud, 0u);
}

std::string MakeMp3(DeckRig& rig, const std::string& name, bool damage) {
  std::string wav = rig.Wav(name + ".wav", 44100, 2, 44100 * 4,
                            [](int64_t k, int) { return 0.4 * std::sin(2 * M_PI * 330.0 * double(k) / 44100); });
  std::string mp3 = rig.dir.file(name + ".mp3");
  std::string cmd = "lame --quiet -b 128 '" + wav + "' '" + mp3 + "'";
  if (std::system(cmd.c_str()) != 0) return "";
  if (damage) {
    std::fstream f(mp3, std::ios::in | std::ios::out | std::ios::binary);
    std::mt19937 rng(7);
    for (int i = 0; i < 40; ++i) {
      f.seekp(8000 + i * 1500);
      char junk[64];
      for (char& c : junk) c = static_cast<char>(rng());
      f.write(junk, sizeof junk);
    }
  }
  return mp3;
}

}  // namespace

TEST(PlayerMtTest, RapidCommandsLoadsAndDamagedFilesWhilePlaying) {
  DeckRig rig;
  ASSERT_TRUE(rig.deck.Start(CtovraThread::PRIORITY_NORMAL));
  // About four times real time: fast enough to stress, slow enough that the reader's thread, woken
  // by the reads every 100 ms, stays ahead of the play position on a loaded machine too.
  rig.StartPump(std::chrono::milliseconds(3));

  std::string a = rig.Wav("a.wav", 44100, 2, 44100 * 6, [](int64_t k, int) { return 0.3 * std::sin(double(k) * 0.05); });
  std::string b = rig.Wav("b.wav", 48000, 1, 48000 * 6, [](int64_t k, int) { return 0.3 * std::sin(double(k) * 0.07); });
  std::string doomed = rig.Wav("doomed.wav", 44100, 2, 44100 * 6, [](int64_t, int) { return 0.2; });
  std::string damaged = MakeMp3(rig, "damaged", true);
  ASSERT_FALSE(damaged.empty());

  PostLoad(rig.deck, a);
  Post(rig.deck, CMD_NOTEON, MidiParam(1, NOTE_PLAY), 127);
  ASSERT_TRUE(Drain(rig));
  // The track is heard once the reader has decoded its start, however long that took.
  ASSERT_TRUE(WaitLoud(rig));

  // Loading while playing, then a file that disappears after it was opened.
  PostLoad(rig.deck, b);
  Post(rig.deck, CMD_NOTEON, MidiParam(1, NOTE_PLAY), 127);
  PostLoad(rig.deck, doomed);
  Post(rig.deck, CMD_NOTEON, MidiParam(1, NOTE_PLAY), 127);
  ASSERT_TRUE(Drain(rig));
  unlink(doomed.c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // A damaged MP3, and an unload straight after the load while its reader is still decoding.
  PostLoad(rig.deck, damaged);
  Post(rig.deck, CMD_NOTEON, MidiParam(1, NOTE_PLAY), 127);
  ASSERT_TRUE(Drain(rig));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  PostLoad(rig.deck, a);
  Post(rig.deck, CMD_NOTEON, MidiParam(1, NOTE_UNLOAD), 127);
  PostLoad(rig.deck, a);
  ASSERT_TRUE(Drain(rig));

  // A thousand commands from another thread, as fast as it can post them.
  std::thread hammer([&] {
    std::mt19937 rng(1);
    const uint16_t notes[] = {NOTE_PLAY, NOTE_CUE, NOTE_STOP, NOTE_STORECUE, NOTE_PLAYCUE, NOTE_NUDGEFWD, 10, 19,
                              NOTE_SEARCHOFF, NOTE_BENDUP, NOTE_FINEUP, NOTE_LIVEPAUSE, NOTE_REVERSE, NOTE_STEPSTART,
                              NOTE_STEPEND, NOTE_CLEARCUE, NOTE_VOLDOWN};
    const float ratios[] = {1.0f, 0.92f, -1.0f, 1e30f, -1e30f, NAN, 0.0f, 7.5f};
    for (int i = 0; i < 1000; ++i) {
      switch (rng() % 6) {
        case 5:
          if (rng() % 2)
            rig.deck.PostCommand(PLYCMD_PITCH, FloatToParam(ratios[rng() % 8]), 0);
          else
            rig.deck.PostCommand(PLYCMD_PITCHBEND, IntToParam(int32_t(rng())), 0);
          break;
        case 0:
        case 1: {
          uint16_t n = notes[rng() % (sizeof notes / sizeof notes[0])];
          rig.deck.PostCommand(CMD_NOTEON, MidiParam(1, n), 127);
          if (rng() % 2) rig.deck.PostCommand(CMD_NOTEOFF, MidiParam(1, n), 0);
          break;
        }
        case 2:
          rig.deck.PostCommand(CMD_CONTROLLER, MidiParam(1, 1 + rng() % 8), rng() % 128);
          break;
        case 3:
          rig.deck.PostCommand(PLYCMD_SEEK, rng() % 6000, 0);
          break;
        default:
          rig.deck.PostCommand(rng() % 2 ? PLYCMD_PLAYCUE : PLYCMD_CUE, rng() % 4, 0);
          break;
      }
    }
  });
  hammer.join();
  ASSERT_TRUE(Drain(rig));

  Post(rig.deck, CMD_NOTEON, MidiParam(1, NOTE_UNLOAD), 127);
  ASSERT_TRUE(Drain(rig));
  rig.deck.Stop();
  rig.StopPump();
  ExpectSaneAudio(rig);
}

// Another thread asks whether the deck plays (as the engine does when auto-play starts) while the
// deck's thread pauses and resumes it: the answer is read as the deck's thread left it.
TEST(PlayerMtTest, IsPlayingIsAskedFromAnotherThreadWhileTheDeckPausesAndResumes) {
  DeckRig rig;
  ASSERT_TRUE(rig.deck.Start(CtovraThread::PRIORITY_NORMAL));
  rig.StartPump(std::chrono::milliseconds(3));
  std::string a = rig.Wav("a.wav", 44100, 2, 44100 * 6, [](int64_t k, int) { return 0.3 * std::sin(double(k) * 0.05); });
  PostLoad(rig.deck, a);
  Post(rig.deck, CMD_NOTEON, MidiParam(1, NOTE_PLAY), 127);
  ASSERT_TRUE(Drain(rig));
  ASSERT_EQ(rig.deck.IsPlaying(), 1);

  std::atomic<bool> done{false};
  std::atomic<int> answers{0};
  std::thread asker([&] {
    while (!done.load()) {
      answers.fetch_add(rig.deck.IsPlaying() ? 1 : 0);
      std::this_thread::yield();
    }
  });
  // An even number of presses: the deck ends playing.
  for (int i = 0; i < 200; ++i) Post(rig.deck, CMD_NOTEON, MidiParam(1, NOTE_PLAY), 127);
  const bool drained = Drain(rig);
  done = true;
  asker.join();
  ASSERT_TRUE(drained);
  EXPECT_EQ(rig.deck.IsPlaying(), 1);
  EXPECT_EQ(rig.deck.Paused(), 0);
  rig.deck.Stop();
  rig.StopPump();
}
