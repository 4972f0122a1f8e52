// The audio-thread checker over the deck and mixer chain: two loop decks through the DJ mixer to the
// silent device, whose timer thread computes every frame. While both decks play, loop, jump to cues,
// change pitch, filter and EQ, load and unload, and while the device stops and starts, the frames
// must make no allocation, lock, wait, sleep or file I/O.

#include <gtest/gtest.h>

#include <random>

#include "player/player_loop.h"
#include "player/player_loop_test_support.h"
#include "tovrapalette/device/audio_device_null.h"
#include "tovrapalette/mixer/mixer_dj.h"
#include "tovrapalette/stream/decoder_mp3_fixtures.h"
#include "tovrapalette/testing/rt_checker.h"

using namespace OrvaneSDK;
using namespace player_testing;
using tarn_testing::RtChecker;

namespace {

// kHb is half a beat at 120 BPM and this rate: a beat is 44100 · 60 / 120 = 22050 frames and half
// of it 11025, matching the SetBPM(120) and the "120.0" text each track's grid gets.
constexpr int kRate = 44100;
constexpr int kHb = 11025;
constexpr int kSeconds = 20;

// Builds a track on the file at path with a regular half-beat grid and four cues. n is how many
// steps of kHb fit once 4410 frames are set aside: (20 · 44100 − 4410) / 11025 = 877590 / 11025 =
// 79 in integer division, so the grid ends inside the track. The cues sit at 1, 5, 12 and 17
// seconds, counted in frames; the test releases the track at the end.
GridTrack* GridTrackFor(const std::string& path) {
  auto* track = new GridTrack();
  track->SetLocationFromPath(path.c_str());
  const int n = (kSeconds * kRate - 4410) / kHb;
  track->SetBeatData(GridBlob(RegularGrid(n, 4410, kHb), GridText(n, kRate, kHb, "120.0")));
  track->SetBPM(120);
  for (int64_t c : {int64_t(kRate), int64_t(5 * kRate), int64_t(12 * kRate), int64_t(17 * kRate)}) track->AddCue(c);
  return track;
}

// One loop deck with its event log. The deck has 3 cue slots and renders blocks of 256 stereo
// frames at kRate; channel is the mixer controller number for this deck's volume.
struct Deck {
  Deck(uint32_t id, uint16_t channel) : deck(id, 3), channel(channel) {
    deck.Output()->SetFrameSize(256, 2, kRate);
    deck.RegisterHandler(&events);
  }
  // PLYCMD_LOAD hands the deck a reference, which the loop deck releases if it refuses the load,
  // so each load first adds one; the test keeps its own to load the same track again in later
  // rounds.
  void Load(GridTrack* t) {
    t->Retain();
    deck.PostCommand(PLYCMD_LOAD, reinterpret_cast<uintptr_t>(static_cast<OVTrack*>(t)), 0);
  }
  void Note(uint16_t n, bool on = true) { deck.PostCommand(on ? CMD_NOTEON : CMD_NOTEOFF, MidiParam(1, n), on ? 127 : 0); }
  // Every command before this one has run when it returns.
  bool Drain() {
    // Each drain uses a new token, so an answer left over from an earlier drain cannot end this
    // one. The wait ends when a PLYEVT_LOOPINFO answer carries the token back in p1, polled once a
    // millisecond for up to 30000 tries; PLAYING events met on the way are counted.
    const uintptr_t token = 4000 + (++tokens);
    deck.PostCommand(PLYCMD_LOOPINFO, token, token);
    for (int i = 0; i < 30000; ++i) {
      bool done = false;
      for (const Event& e : events.Take()) {
        if (e.code == PLYEVT_PLAYING) ++playing;
        done = done || (e.code == PLYEVT_LOOPINFO && e.p1 == token);
      }
      if (done) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  CtovraPlayerLoop deck;
  EventLog events;
  uint16_t channel;
  int tokens = 0;
  int playing = 0;  // PLAYING reports seen by Drain
};

// Checks the checker itself: only work done inside the AudioThreadScope is counted, and each kind
// is expected only when this build watches it.
TEST(AudioThreadChecker, CountsWhatAMarkedThreadDoes) {
  RtChecker checker;
  {
    OrvaneSDK::AudioThreadScope audio;
    std::mutex m;
    m.lock();
    m.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(1));
    // new of a vector of 100 ints allocates twice, for the vector and for its elements, and delete
    // frees both.
    auto* p = new std::vector<int>(100);
    delete p;
  }
  std::mutex m;
  m.lock();  // unmarked: not counted
  m.unlock();
  EXPECT_EQ(checker.Count(RtChecker::kLock), RtChecker::Watches(RtChecker::kLock) ? 1u : 0u) << checker.Report();
  EXPECT_EQ(checker.Count(RtChecker::kSleep), RtChecker::Watches(RtChecker::kSleep) ? 1u : 0u);
  if (RtChecker::Watches(RtChecker::kAlloc)) {
    EXPECT_EQ(checker.Count(RtChecker::kAlloc), 4u);  // two news, two deletes
  }
  if (RtChecker::Watches(RtChecker::kLock)) {
    EXPECT_NE(checker.Report().find("pthread_mutex_lock"), std::string::npos) << checker.Report();
  }
}

TEST(AudioThreadChecker, DecksAndMixerOnTheSilentDeviceNeverWait) {
  tarn_testing::TempDir dir;
  const std::string wav = dir.file("a.wav");
  // The tone is 300 Hz on the left and 400 Hz on the right (300 + 100·c).
  WriteWav(wav, kRate, 2, kSeconds * kRate, [](int64_t k, int c) { return 0.3 * std::sin(2 * M_PI * (300.0 + 100 * c) * k / kRate); });
  const std::string mp3 = dir.file("b.mp3");
  ASSERT_TRUE(tarn_fixtures::MakeMp3(mp3, kSeconds, 2, kRate, {"-b", "128"}));
  GridTrack* trackA = GridTrackFor(wav);
  GridTrack* trackB = GridTrackFor(mp3);

  // The checker exists before the decks, the mixer and the device, so every frame the device's
  // timer thread computes is watched.
  RtChecker checker;
  Deck a(SRC_PLAYERA, 1), b(SRC_PLAYERB, 2);
  CtovraMixerDJ mixer(SRC_MIXER);
  mixer.Channel(0).SetSource(a.deck.Output());
  mixer.Channel(1).SetSource(b.deck.Output());
  CtovraAudioDeviceNull device(nullptr);
  ASSERT_EQ(device.Initialize("No Sound", nullptr), 1);
  ASSERT_EQ(device.OpenOutput(1, 2, &mixer.Master()), 1);
  ASSERT_TRUE(a.deck.Start(CtovraThread::PRIORITY_NORMAL));
  ASSERT_TRUE(b.deck.Start(CtovraThread::PRIORITY_NORMAL));
  ASSERT_EQ(device.Start(256, kRate), 1);

  a.Load(trackA);
  b.Load(trackB);
  ASSERT_TRUE(a.events.WaitFor(PLYEVT_LOADED));
  ASSERT_TRUE(b.events.WaitFor(PLYEVT_LOADED));
  a.Note(NOTE_PLAY);
  b.Note(NOTE_PLAY);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // A fixed seed gives the same sequence of commands on every run, so a failure can be repeated.
  std::mt19937 rng(19);
  const uint16_t notes[] = {NOTE_LOOPIN, NOTE_LOOPOUT, NOTE_RELOOP, NOTE_WAITLOOP, NOTE_LOOPDOUBLE, NOTE_LOOPHALF,
                            NOTE_SYNCLOCK, NOTE_QUANTISE, NOTE_FILTERDOWN, NOTE_FILTERUP, NOTE_STORECUE,
                            NOTE_PLAYCUE, NOTE_NEXTCUE, NOTE_PREVCUE, NOTE_LASTCUE, NOTE_REVERSE,
                            NOTE_NUDGEFWD, NOTE_NUDGEBACK, NOTE_BENDUP, NOTE_BENDDOWN, NOTE_COARSEUP, NOTE_FINEDOWN};
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 400; ++i) {
      // Each command goes to a deck picked at random; notes take two of the nine cases, so they
      // come twice as often as any other action.
      Deck& d = rng() % 2 ? a : b;
      switch (rng() % 9) {
        case 0:
        case 1:
          d.Note(notes[rng() % (sizeof(notes) / sizeof(notes[0]))]);
          break;
        case 2:
          // Loops of 1 to 8 and jumps of −4 to +4 beats.
          d.deck.PostCommand(PLYCMD_CREATELOOP, 1 + rng() % 8, 0);
          d.deck.PostCommand(PLYCMD_JUMPBEATS, IntToParam(int(rng() % 9) - 4), 0);
          break;
        case 3:
          d.deck.PostCommand(PLYCMD_PLAYCUE, rng() % 4, 0);  // jump to a stored cue
          break;
        case 4:
          d.deck.PostCommand(PLYCMD_PITCH, IntToParam(int(rng() % 2000) - 1000), 0);
          d.deck.PostCommand(PLYCMD_PITCHBEND, IntToParam(int(rng() % 200) - 100), 0);
          break;
        case 5:
          d.deck.PostCommand(PLYCMD_FILTERFREQ, 50 + rng() % 15000, 0);
          d.deck.PostCommand(PLYCMD_FILTERWIDTH, FloatToParam(float(int(rng() % 200) - 100) / 100.0f), 0);
          break;
        case 6:
          mixer.OnCommand(CMD_CONTROLLER, 7 + (rng() % 12), rng() % 128);  // EQ bands
          mixer.OnCommand(CMD_CONTROLLER, d.channel, rng() % 128);          // channel volume
          break;
        case 7:
          d.deck.PostCommand(PLYCMD_SEEK, rng() % (kSeconds * 1000), 0);
          break;
        default:
          // Through the controller path: the loop deck moves the loop back for 127 and forward for
          // any other value, so 1 moves it forward.
          d.deck.PostCommand(CMD_CONTROLLER, MidiParam(1, CTRL_MOVELOOP), rng() % 2 ? 127 : 1);
          break;
      }
      // Every 40 commands the test waits 5 ms, so the audio thread renders frames between bursts
      // of commands and not only after them.
      if (i % 40 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A load and unload while the other deck plays, and the device stopped and started again.
    Deck& d = round % 2 ? a : b;
    // One deck per round, alternating, is unloaded, reloaded with its own track and played while
    // the other keeps playing.
    d.Note(NOTE_UNLOAD);
    d.Load(&d == &a ? trackA : trackB);
    d.Note(NOTE_PLAY);
    // Once, in the fourth round, the device stops and starts again, so frames computed right after
    // a restart are watched too.
    if (round == 3) {
      device.Stop();
      ASSERT_EQ(device.Start(256, kRate), 1);
    }
    // Both decks must have run every command posted so far before the 200 ms wait lets them play
    // on.
    ASSERT_TRUE(a.Drain());
    ASSERT_TRUE(b.Drain());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  a.Note(NOTE_UNLOAD);
  b.Note(NOTE_UNLOAD);
  ASSERT_TRUE(a.Drain());
  ASSERT_TRUE(b.Drain());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The device stops before the decks, so its timer thread computes no more frames while the
  // decks' threads end.
  device.Stop();
  a.deck.Stop();
  b.deck.Stop();

  // Ten rounds of at least 200 ms each at 256 frames: hundreds of frames were watched, with both
  // decks playing.
  EXPECT_GT(checker.Frames(), 100u);
  // Drain saw PLAYING reports on both decks, so the watched frames include ones where each deck
  // played.
  EXPECT_GT(a.playing, 0);
  EXPECT_GT(b.playing, 0);
  EXPECT_EQ(checker.Total(), 0u) << checker.Report();
  // The test's own references go last, once the decks have stopped.
  trackA->Release();
  trackB->Release();
}

}  // namespace
