// Loops and cue slots of the loop deck, measured on the audio it plays.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "player/player_loop.h"
#include "player/player_loop_test_support.h"

using namespace OrvaneSDK;
using namespace player_testing;

namespace {

constexpr int kRate = 44100;
constexpr int kHb = 11025;  // half a beat at 120 BPM
constexpr int64_t kFirst = 4410;

// 400 Hz fits a beat (0.5 s) exactly 200 times, so a beat loop joins in phase; the slow swell makes
// every stretch of the track differ from the next, so a repeat can only come from the loop.
double Material(int64_t k, int) {
  const double t = double(k) / kRate;
  return (0.25 + 0.15 * std::sin(2 * M_PI * t / 2.3)) * std::sin(2 * M_PI * 400.0 * t);
}

double MaxStepOfMaterial() {
  double m = 0;
  for (int64_t k = 0; k < 20 * kRate; ++k) m = std::max(m, std::fabs(Material(k + 1, 0) - Material(k, 0)));
  return m;
}

struct LoopFixture : ::testing::Test {
  LoopRig rig;
  GridTrack* track = nullptr;

  void SetUp() override {
    const int64_t frames = 20 * kRate;
    track = rig.NewTrack(rig.Wav("loop.wav", frames, Material));
    const int n = static_cast<int>((frames - kFirst) / kHb);
    track->SetBeatData(GridBlob(RegularGrid(n, kFirst, kHb), GridText(n, kRate, kHb, "120.0")));
    track->SetBPM(120);
    rig.Load(track);
    ASSERT_TRUE(rig.WaitCached(0, kRate));
  }
  void TearDown() override { track->Release(); }

  // Plays from the given position for a while.
  void PlayFrom(int64_t frames, uint32_t pull = 20 * LoopRig::kBlock) {
    rig.deck.DoSetPosition(frames);
    rig.deck.Reader().ResetCache();
    ASSERT_TRUE(rig.WaitCached(frames, kRate));
    rig.Note(NOTE_PLAY);
    rig.Pull(pull);
  }
  int64_t Pos() { return rig.deck.PlayControl().GetPosition(); }
  // Pulls until an event of the code arrives (at most the given frames); the events seen on the way.
  std::vector<Event> PullUntil(uint32_t code, uint32_t maxFrames, std::vector<Event>* seen = nullptr) {
    for (uint32_t done = 0; done < maxFrames; done += LoopRig::kBlock) {
      rig.Pull(LoopRig::kBlock);
      for (const Event& e : rig.events.Take()) {
        if (seen) seen->push_back(e);
        if (e.code == code) return {e};
      }
    }
    return {};
  }
};

int Count(const std::vector<Event>& ev, uint32_t code) {
  int n = 0;
  for (const Event& e : ev) n += e.code == code;
  return n;
}

TEST_F(LoopFixture, BeatLoopRepeatsExactlyItsLengthWithoutAClick) {
  PlayFrom(kRate);
  rig.events.Take();
  rig.Cmd(PLYCMD_CREATELOOP, 1);
  auto created = rig.Only({PLYEVT_LOOPCREATED});
  ASSERT_EQ(1u, created.size());
  EXPECT_EQ(0u, created[0].p1);
  const int64_t length = 2 * kHb;
  EXPECT_EQ(uintptr_t(length), created[0].p2);
  // The loop starts on the grid, at the half beat nearest to where the deck was two blocks ago.
  const int64_t start = rig.deck.LoopStart();
  EXPECT_EQ(0, (start - kFirst) % kHb);
  EXPECT_EQ(start + length, rig.deck.LoopEnd());

  rig.Pull(static_cast<uint32_t>(2 * length));  // into the loop
  rig.events.Take();
  std::vector<double> out = rig.Pull(static_cast<uint32_t>(4 * length));
  auto ev = rig.events.Take();
  EXPECT_GE(Count(ev, PLYEVT_RELOOP), 3);
  EXPECT_LE(Count(ev, PLYEVT_RELOOP), 5);
  const size_t n = size_t(length) * 2;  // samples of one pass
  double same = 0, shifted = 0, step = 0;
  for (size_t i = 0; i + n + 2 < out.size(); ++i) {
    same = std::max(same, std::fabs(out[i] - out[i + n]));
    shifted = std::max(shifted, std::fabs(out[i] - out[i + n + 2]));
  }
  for (size_t i = 0; i + 2 < out.size(); i += 2) step = std::max(step, std::fabs(out[i + 2] - out[i]));
  EXPECT_LT(same, 1e-6);     // each pass is the same audio, to the sample
  EXPECT_GT(shifted, 1e-3);  // and the period is exactly the loop's length
  EXPECT_LE(step, MaxStepOfMaterial() * 1.05);  // no step at the seam beyond the material's own
}

TEST_F(LoopFixture, ExitAtTheNextWholeBarAfterOneLastPass) {
  PlayFrom(kRate);
  rig.Ctrl(CTRL_LOOP, 1);  // a one-beat loop
  ASSERT_EQ(1, rig.deck.LoopRunning());
  std::vector<Event> seen;
  ASSERT_EQ(1u, PullUntil(PLYEVT_RELOOP, 4 * kRate, &seen).size());
  rig.Note(NOTE_LOOPOUT);
  EXPECT_EQ(1, rig.deck.ExitRequested());
  seen.clear();
  ASSERT_EQ(1u, PullUntil(PLYEVT_LOOPEXIT, 8 * kRate, &seen).size());
  // The frames looped since the first wrap reach a bar on the fourth wrap after it: three more
  // re-loops, then the exit.
  EXPECT_EQ(3, Count(seen, PLYEVT_RELOOP));
  EXPECT_EQ(0, rig.deck.LoopRunning());
  EXPECT_EQ(0, rig.deck.ExitRequested());
  // One last pass from the start, then the track plays on past the loop.
  const int64_t end = rig.deck.LoopEnd();
  EXPECT_LT(Pos(), end);
  rig.Pull(static_cast<uint32_t>(3 * kHb));
  EXPECT_GT(Pos(), end);

  // Re-loop brings it back, with its counter and exit request fresh: it wraps again.
  rig.events.Take();
  rig.Note(NOTE_RELOOP);
  EXPECT_EQ(1u, rig.Only({PLYEVT_LOOPCREATED}).size());
  EXPECT_EQ(1, rig.deck.LoopRunning());
  seen.clear();
  PullUntil(PLYEVT_LOOPEXIT, 3 * 2 * kHb, &seen);
  EXPECT_EQ(0, Count(seen, PLYEVT_LOOPEXIT));
  EXPECT_GE(Count(seen, PLYEVT_RELOOP), 2);

  // Pressed before the first wrap, the first wrap is already the exit.
  rig.Note(NOTE_LOOPOUT);  // ends this one (re-looped loops count from their restart)
  rig.Pull(static_cast<uint32_t>(8 * kHb));
  ASSERT_EQ(0, rig.deck.LoopRunning());
  rig.events.Take();
  rig.Ctrl(CTRL_LOOP, 1);
  rig.Note(NOTE_LOOPOUT);
  seen.clear();
  ASSERT_EQ(1u, PullUntil(PLYEVT_LOOPEXIT, 4 * kRate, &seen).size());
  EXPECT_EQ(0, Count(seen, PLYEVT_RELOOP));

  // An exit asked for and then overtaken by the stop button does not linger: the loop re-started
  // later wraps instead of leaving at its first wrap.
  rig.Pull(static_cast<uint32_t>(4 * kHb));
  rig.Ctrl(CTRL_LOOP, 1);
  ASSERT_EQ(1u, PullUntil(PLYEVT_RELOOP, 4 * kRate).size());
  rig.Note(NOTE_LOOPOUT);
  ASSERT_EQ(1, rig.deck.ExitRequested());
  rig.StartPump();
  rig.Note(NOTE_STOP);
  rig.StopPump();
  EXPECT_EQ(0, rig.deck.ExitRequested());
  EXPECT_EQ(0, rig.deck.LoopRunning());
  rig.events.Take();
  rig.Note(NOTE_RELOOP);
  seen.clear();
  PullUntil(PLYEVT_LOOPEXIT, 3 * 2 * kHb, &seen);
  EXPECT_EQ(0, Count(seen, PLYEVT_LOOPEXIT));
  EXPECT_GE(Count(seen, PLYEVT_RELOOP), 2);
  rig.Note(NOTE_LOOPOUT);
  PullUntil(PLYEVT_LOOPEXIT, 4 * kRate);

  // A four-beat loop ends at once.
  rig.Pull(static_cast<uint32_t>(4 * kHb));
  rig.Note(49);
  ASSERT_EQ(1, rig.deck.LoopRunning());
  rig.events.Take();
  rig.Note(NOTE_LOOPOUT);
  EXPECT_EQ(1u, rig.Only({PLYEVT_LOOPEXIT}).size());
  EXPECT_EQ(0, rig.deck.LoopRunning());
}

TEST_F(LoopFixture, HalveDoubleAndMove) {
  PlayFrom(kRate);
  rig.Cmd(PLYCMD_CREATELOOP, 1);
  ASSERT_EQ(1u, PullUntil(PLYEVT_RELOOP, 4 * kRate).size());
  // Just after a wrap the head is in the first half: halved at once.
  const int64_t start = rig.deck.LoopStart();
  rig.events.Take();
  rig.Note(NOTE_LOOPHALF);
  auto ev = rig.Only({PLYEVT_LOOPHALF});
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(250u, ev[0].p2);  // ms
  EXPECT_EQ(start + kHb, rig.deck.LoopEnd());
  // In the second half the halving waits for the wrap.
  while (Pos() < start + kHb / 2 + 600 || Pos() > start + kHb - 600) rig.Pull(LoopRig::kBlock);
  rig.events.Take();
  rig.Note(NOTE_LOOPHALF);
  EXPECT_TRUE(rig.Only({PLYEVT_LOOPHALF}).empty());
  EXPECT_EQ(1, rig.deck.HalvePending());
  ev = PullUntil(PLYEVT_LOOPHALF, kRate);
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(start + kHb / 2, rig.deck.LoopEnd());
  EXPECT_EQ(0, rig.deck.HalvePending());

  // Doubling grows it back; a 20-beat loop cannot double past 33 beats.
  rig.events.Take();
  rig.Note(NOTE_LOOPDOUBLE);
  rig.Note(NOTE_LOOPDOUBLE);
  EXPECT_EQ(2u, rig.Only({PLYEVT_LOOPDOUBLE}).size());
  EXPECT_EQ(start + 4 * (kHb / 2), rig.deck.LoopEnd());

  // Moving by half beats keeps the length; a move out of the track is refused.
  rig.events.Take();
  rig.Cmd(PLYCMD_MOVELOOP, IntToParam(2));
  ev = rig.Only({PLYEVT_LOOPMOVED});
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(2, ParamToInt(ev[0].p2));
  EXPECT_EQ(start + 2 * kHb, rig.deck.LoopStart());
  EXPECT_EQ(start + 2 * kHb + 4 * (kHb / 2), rig.deck.LoopEnd());
  rig.Cmd(PLYCMD_MOVELOOP, IntToParam(-100));
  rig.Cmd(PLYCMD_MOVELOOP, IntToParam(100));
  EXPECT_TRUE(rig.Only({PLYEVT_LOOPMOVED}).empty());
  EXPECT_EQ(start + 2 * kHb, rig.deck.LoopStart());

  rig.Note(NOTE_LOOPOUT);
  rig.Note(NOTE_LOOPOUT);
  rig.Pull(4 * LoopRig::kBlock);
  rig.Cmd(PLYCMD_CREATELOOP, 20);
  ASSERT_EQ(1, rig.deck.LoopRunning());
  rig.events.Take();
  rig.Note(NOTE_LOOPDOUBLE);
  EXPECT_TRUE(rig.Only({PLYEVT_LOOPDOUBLE}).empty());
}

TEST_F(LoopFixture, LoopInOutWaitLoopAndTheLoopList) {
  PlayFrom(4 * kRate);
  rig.Note(NOTE_LOOPIN);
  const int64_t start = rig.deck.LoopStart();
  EXPECT_EQ(0, (start - kFirst) % kHb);
  EXPECT_EQ(0, rig.deck.LoopRunning());
  rig.Pull(static_cast<uint32_t>(3 * kHb));
  rig.events.Take();
  rig.Note(NOTE_LOOPOUT);
  // Loop-out closes the loop on the grid and starts it at once.
  EXPECT_EQ(1, rig.deck.LoopRunning());
  const int64_t end = rig.deck.LoopEnd();
  EXPECT_EQ(0, (end - start) % kHb);
  auto ev = rig.Only({PLYEVT_LOOPCREATED});
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(uintptr_t(end - start), ev[0].p2);
  rig.deck.RunPosted();
  EXPECT_EQ((std::vector<uint32_t>{PLYEVT_LOOPLISTBEGIN, PLYEVT_CURRENTLOOP, PLYEVT_LOOPLISTEND}), [&] {
    std::vector<uint32_t> c;
    for (const Event& e : rig.Only({PLYEVT_LOOPLISTBEGIN, PLYEVT_LOOPINFO, PLYEVT_STOREDLOOP, PLYEVT_CURRENTLOOP,
                                    PLYEVT_LOOPLISTEND}))
      c.push_back(e.code);
    return c;
  }());
  // A manual loop ends at once on loop-out.
  rig.Pull(4 * LoopRig::kBlock);
  rig.Note(NOTE_LOOPOUT);
  EXPECT_EQ(0, rig.deck.LoopRunning());
  // The loop stays stored in slots 0 and 1.
  EXPECT_EQ(start, rig.deck.Reader().GetCuePosition(0, 1.0f));
  EXPECT_EQ(end, rig.deck.Reader().GetCuePosition(1, 1.0f));

  // Further back, wait-loop arms it; playing into its end engages it.
  rig.Cmd(PLYCMD_SEEK, static_cast<uintptr_t>((start - kRate / 2) * 1000 / kRate));
  rig.Pull(4 * LoopRig::kBlock);
  rig.events.Take();
  rig.Note(NOTE_WAITLOOP);
  ev = rig.Only({PLYEVT_WAITLOOP});
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(1u, ev[0].p1);
  std::vector<Event> seen;
  ASSERT_EQ(1u, PullUntil(PLYEVT_LOOPCREATED, 4 * kRate, &seen).size());
  ASSERT_GE(Count(seen, PLYEVT_WAITLOOP), 1);
  for (const Event& e : seen) {
    if (e.code == PLYEVT_WAITLOOP) {
      EXPECT_EQ(0u, e.p1);
    }
  }
  EXPECT_EQ(0, rig.deck.WaitLoopArmed());
  EXPECT_EQ(1, rig.deck.LoopRunning());
  rig.Pull(static_cast<uint32_t>(end - start));
  EXPECT_GE(Pos(), start);
  EXPECT_LE(Pos(), end);

  // The cue button drops the loop and its wait; the deck stops.
  // The cue button stops the deck on the cue, which is the loop's start, and clears the wait.
  rig.StartPump();
  rig.Note(NOTE_CUE);
  rig.StopPump();
  rig.NoteUp(NOTE_CUE);
  EXPECT_EQ(start, Pos());
  EXPECT_EQ(0, rig.deck.WaitLoopArmed());
}

TEST_F(LoopFixture, CueSlotsStoreAndPlayAtOnceFromThePreRead) {
  PlayFrom(3 * kRate);
  rig.events.Take();
  rig.Note(NOTE_STORECUE);
  // The reader tells of the stored cue from its own thread; the deck reports it on its own.
  std::vector<Event> ev;
  for (int i = 0; i < 200 && ev.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    rig.deck.RunPosted();
    ev = rig.Only({PLYEVT_CUESTORED});
  }
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(0u, ev[0].p1);
  const int64_t cue = rig.deck.Reader().GetCuePosition(0, 1.0f);
  EXPECT_EQ(0, (cue - kFirst) % kHb);  // on the grid
  EXPECT_NEAR(3 * kRate, cue, 2 * kHb);

  // Far away and stopped, the cue plays at once from its block.
  rig.StartPump();
  rig.Note(NOTE_STOP);
  rig.StopPump();
  rig.Cmd(PLYCMD_SEEK, 15000);
  rig.Cmd(PLYCMD_PLAYCUE, 0);
  std::vector<double> out = rig.Pull(4 * LoopRig::kBlock);
  for (int k = 100; k < 2000; ++k) ASSERT_NEAR(Material(cue + k, 0), out[2 * k], 2e-4) << k;

  // Moving the cue by eighths of a beat lands on the grid when near it.
  rig.StartPump();
  rig.Note(NOTE_STOP);
  rig.StopPump();
  rig.events.Take();
  rig.Cmd(PLYCMD_MOVECUE, IntToParam(-1), IntToParam(4));
  auto moved = rig.Only({PLYEVT_CUEMOVED, PLYEVT_CUED});
  ASSERT_EQ(2u, moved.size());
  EXPECT_EQ(PLYEVT_CUED, moved[0].code);
  EXPECT_EQ(cue + kHb, rig.deck.Reader().GetCuePosition(0, 1.0f));
  EXPECT_EQ(cue + kHb, Pos());
}

// The deck has three slots: slot 0 is its one cue point (and loop start), slot 1 the loop end's
// pre-read, slot 2 unused. So SET while playing moves that one cue point, CUE returns to the last
// SET, and the previous and next cue buttons find no other cue point to select.
TEST_F(LoopFixture, CueButtonsOnAPlayingDeckWorkOnItsOneCuePoint) {
  struct Slots {
    int64_t pos[3];
    int empty[3];
    bool operator==(const Slots&) const = default;
  };
  auto slots = [&] {
    Slots s{};
    for (uint16_t i = 0; i < 3; ++i) {
      s.pos[i] = rig.deck.Reader().GetCuePosition(i, 1.0f);
      s.empty[i] = rig.deck.Reader().IsCueEmpty(i);
    }
    return s;
  };
  // The grid position nearest to two blocks before the play head, worked out from the grid itself.
  auto expectedSet = [&] {
    const int64_t at = Pos() - 2 * int64_t(LoopRig::kBlock);
    return kFirst + (at - kFirst + kHb / 2) / kHb * kHb;
  };
  auto set = [&] {
    rig.events.Take();
    rig.Note(NOTE_STORECUE);
    rig.NoteUp(NOTE_STORECUE);
    std::vector<Event> stored;
    for (int i = 0; i < 500 && stored.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      rig.deck.RunPosted();
      stored = rig.Only({PLYEVT_CUESTORED});
    }
    return stored;
  };
  auto press = [&](uint16_t note) {
    rig.events.Take();
    rig.StartPump();
    rig.Note(note);
    rig.NoteUp(note);
    rig.StopPump();
    return rig.Only({PLYEVT_CUESELECTED, PLYEVT_CUED, PLYEVT_STOPPED, PLYEVT_CUESTORED});
  };

  PlayFrom(2 * kRate);
  int64_t last = 0;
  for (int n = 0; n < 3; ++n) {
    const int64_t want = expectedSet();
    const std::vector<Event> stored = set();
    ASSERT_EQ(1u, stored.size()) << n;
    EXPECT_EQ(0u, stored[0].p1) << n;
    const Slots s = slots();
    EXPECT_EQ(want, s.pos[0]) << n;
    EXPECT_NE(last, s.pos[0]) << n;
    EXPECT_EQ(0, s.empty[0]) << n;
    EXPECT_EQ((std::vector<int>{1, 1}), (std::vector<int>{s.empty[1], s.empty[2]})) << n;
    last = s.pos[0];
    rig.Pull(static_cast<uint32_t>(kRate));
  }
  const Slots afterSets = slots();

  // CUE on the playing deck: it stops on the last SET.
  std::vector<Event> ev = press(NOTE_CUE);
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(PLYEVT_CUED, ev[0].code);
  EXPECT_EQ(last, Pos());
  EXPECT_EQ(0, rig.deck.IsPlaying());
  EXPECT_TRUE(afterSets == slots());

  // |< and >| have no other cue point to go to: the selection, the slots and the position stay.
  for (uint16_t note : {NOTE_PREVCUE, NOTE_NEXTCUE, NOTE_PREVCUE}) {
    EXPECT_TRUE(press(note).empty()) << note;
    EXPECT_EQ(0, rig.deck.SelectedCue()) << note;
    EXPECT_EQ(last, Pos()) << note;
    EXPECT_TRUE(afterSets == slots()) << note;
  }
  // Nor can a command select the loop end's slot as a cue point.
  rig.Cmd(PLYCMD_SELECTCUE, 1);
  EXPECT_EQ(0, rig.deck.SelectedCue());

  // Played on and cued again, the deck returns to that same cue point.
  rig.Note(NOTE_PLAY);
  rig.Pull(static_cast<uint32_t>(kRate));
  EXPECT_GT(Pos(), last);
  ev = press(NOTE_CUE);
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(PLYEVT_CUED, ev[0].code);
  EXPECT_EQ(last, Pos());
  EXPECT_TRUE(afterSets == slots());
}

// Two blocks before the play head lies before the grid's origin, yet less than half a beat before it:
// the loop still begins on the grid's first half beat, ahead of the head, and plays.
TEST_F(LoopFixture, BeatLoopAtTheVeryStartBeginsOnTheFirstHalfBeat) {
  rig.deck.DoSetPosition(300);
  rig.Note(NOTE_PLAY);
  rig.Pull(LoopRig::kBlock);
  ASSERT_LT(Pos(), 2 * int64_t(LoopRig::kBlock));
  rig.events.Take();
  rig.Note(NOTE_LOOP4);
  auto created = rig.Only({PLYEVT_LOOPCREATED});
  ASSERT_EQ(1u, created.size());
  EXPECT_EQ(uintptr_t(8 * kHb), created[0].p2);
  EXPECT_EQ(kFirst, rig.deck.LoopStart());
  EXPECT_EQ(kFirst + 8 * kHb, rig.deck.LoopEnd());
  ASSERT_EQ(1u, PullUntil(PLYEVT_RELOOP, 3 * kRate).size());
  EXPECT_GE(Pos(), kFirst);
  EXPECT_LT(Pos(), kFirst + 8 * kHb);
}

// The cue is moved by signed eighths of a beat (the controller's cue page sends -4 and 4) and the
// pitch fader by its signed travel; the far ends stay inside the track and the pitch stage's span.
TEST_F(LoopFixture, CueMoveAndPitchFaderTakeSignedValues) {
  const int64_t cue = kFirst + 16 * kHb;  // a bar start
  const int64_t length = 20 * kRate;
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();
  const struct {
    int32_t value;
    int64_t to;
  } moves[] = {{4, cue + kHb}, {-4, cue - kHb}, {0, cue}, {kMax, length}, {kMin, 0}};
  for (const auto& c : moves) {
    rig.deck.Reader().SaveCue(0, cue, 1.0f);
    rig.events.Take();
    rig.Ctrl(CTRL_MOVECUE, static_cast<uint32_t>(c.value));
    auto ev = rig.Only({PLYEVT_CUEMOVED});
    ASSERT_EQ(1u, ev.size()) << c.value;
    EXPECT_EQ(0u, ev[0].p1);
    EXPECT_EQ(c.value, ParamToInt(ev[0].p2));
    EXPECT_EQ(c.to, rig.deck.Reader().GetCuePosition(0, 1.0f)) << c.value;
    EXPECT_EQ(c.to, Pos()) << c.value;  // a stopped deck stands on its cue
  }

  const struct {
    uint16_t ctrl;
    int32_t value;
    int32_t base;
  } faders[] = {
      {CTRL_PITCHUP, 4, 100393700},   {CTRL_PITCHUP, -4, 99606299},       {CTRL_PITCHUP, 0, 100000000},
      {CTRL_PITCHUP, 127, 112500000}, {CTRL_PITCHDOWN, 127, 87500000},    {CTRL_PITCHUP, 254, 125000000},
      {CTRL_PITCHUP, kMax, 800000000}, {CTRL_PITCHDOWN, kMax, -800000000},
  };
  for (const auto& c : faders) {
    rig.events.Take();
    rig.Ctrl(c.ctrl, static_cast<uint32_t>(c.value));
    EXPECT_EQ(c.base, rig.deck.BasePitch()) << c.ctrl << " " << c.value;
    auto ev = rig.Only({PLYEVT_PITCH});
    ASSERT_EQ(1u, ev.size());
    EXPECT_FLOAT_EQ(float(c.base / 1e8), ParamToFloat(ev[0].p1));
  }
}

// The loop controllers: 12 takes a length in beats (1 to 64, nothing else), 11 steps back only for
// 127, 9 doubles below 41 and halves from 41 on, 64 being its rest.
TEST_F(LoopFixture, LoopControllersTakeTheirValuesAsTheyAre) {
  rig.deck.DoSetPosition(4 * kRate);
  const struct {
    int32_t value;
    int64_t beats;
  } creates[] = {{1, 1}, {4, 4}, {64, 64}, {0, 0}, {65, 0}, {-4, 0}};
  for (const auto& c : creates) {
    rig.deck.SampleEvents().Clear(0);
    rig.deck.SampleEvents().Clear(1);
    rig.events.Take();
    rig.Ctrl(CTRL_LOOP, static_cast<uint32_t>(c.value));
    auto ev = rig.Only({PLYEVT_LOOPCREATED});
    if (c.beats == 0) {
      EXPECT_TRUE(ev.empty()) << c.value;
      EXPECT_EQ(0, rig.deck.LoopRunning()) << c.value;
      continue;
    }
    ASSERT_EQ(1u, ev.size()) << c.value;
    EXPECT_EQ(uintptr_t(c.beats * 2 * kHb), ev[0].p2);
    EXPECT_EQ(c.beats * 2 * kHb, rig.deck.LoopEnd() - rig.deck.LoopStart());
  }

  rig.Cmd(PLYCMD_CREATELOOP, 4);
  ASSERT_EQ(1, rig.deck.LoopRunning());
  const struct {
    int32_t value;
    int32_t halfBeats;
  } moves[] = {{127, -1}, {1, 1}, {0, 1}, {128, 1}, {-4, 1}, {4, 1}};
  for (const auto& c : moves) {
    const int64_t start = rig.deck.LoopStart();
    rig.events.Take();
    rig.Ctrl(CTRL_MOVELOOP, static_cast<uint32_t>(c.value));
    auto ev = rig.Only({PLYEVT_LOOPMOVED});
    ASSERT_EQ(1u, ev.size()) << c.value;
    EXPECT_EQ(c.halfBeats, ParamToInt(ev[0].p2)) << c.value;
    EXPECT_EQ(start + c.halfBeats * kHb, rig.deck.LoopStart()) << c.value;
  }

  const struct {
    int32_t value;
    uint32_t event;  // 0: none
  } sizes[] = {{64, 0},   {0, PLYEVT_LOOPDOUBLE},         {40, PLYEVT_LOOPDOUBLE},
               {41, PLYEVT_LOOPHALF}, {127, PLYEVT_LOOPHALF}, {-4, PLYEVT_LOOPHALF}};
  for (const auto& c : sizes) {
    const int64_t before = rig.deck.LoopEnd() - rig.deck.LoopStart();
    rig.events.Take();
    rig.Ctrl(CTRL_LOOPSIZE, static_cast<uint32_t>(c.value));
    const int64_t after = rig.deck.LoopEnd() - rig.deck.LoopStart();
    auto ev = rig.Only({PLYEVT_LOOPDOUBLE, PLYEVT_LOOPHALF});
    if (c.event == 0) {
      EXPECT_TRUE(ev.empty()) << c.value;
      EXPECT_EQ(before, after);
      continue;
    }
    ASSERT_EQ(1u, ev.size()) << c.value;
    EXPECT_EQ(c.event, ev[0].code) << c.value;
    EXPECT_EQ(c.event == PLYEVT_LOOPDOUBLE ? 2 * before : before / 2, after) << c.value;
  }
}

TEST_F(LoopFixture, TransportEffectsAreHeard) {
  PlayFrom(2 * kRate);
  auto stepOf = [](const std::vector<double>& v) {
    double m = 0;
    for (size_t i = v.size() / 2; i + 2 < v.size(); i += 2) m = std::max(m, std::fabs(v[i + 2] - v[i]));
    return m;
  };
  const double playing = stepOf(rig.Pull(8 * LoopRig::kBlock));
  rig.Cmd(PLYCMD_TRANSPORTFX, 3);  // brake
  EXPECT_NE(0, rig.deck.PitchStage().IsFading());
  rig.Pull(static_cast<uint32_t>(5 * kRate));
  EXPECT_EQ(0, rig.deck.PitchStage().Pitch());
  int64_t at = Pos();
  EXPECT_LT(stepOf(rig.Pull(static_cast<uint32_t>(kRate / 2))), 1e-4);  // standing still: no sound
  EXPECT_EQ(at, Pos());
  rig.Cmd(PLYCMD_TRANSPORTFX, 3);  // and start again, back to the deck's pitch
  rig.Pull(static_cast<uint32_t>(5 * kRate));
  EXPECT_EQ(100000000, rig.deck.PitchStage().Pitch());
  at = Pos();
  EXPECT_GT(stepOf(rig.Pull(static_cast<uint32_t>(kRate))), playing / 4);
  EXPECT_NEAR(kRate, Pos() - at, 2 * LoopRig::kBlock);

  // Effect 0: a four-beat loop, then halvings on the beat, scripted on the audio thread.
  rig.events.Take();
  rig.Cmd(PLYCMD_TRANSPORTFX, 0);
  std::vector<Event> seen;
  for (int i = 0; i < 40 && (seen.empty() || rig.deck.LoopRunning()); ++i) {
    rig.Pull(kRate / 2);
    for (const Event& e : rig.events.Take()) seen.push_back(e);
  }
  EXPECT_EQ(0, rig.deck.LoopRunning());
  EXPECT_EQ(1, Count(seen, PLYEVT_LOOPEXIT));
  std::vector<uint32_t> codes;
  for (const Event& e : seen)
    if (e.code == PLYEVT_LOOPCREATED || e.code == PLYEVT_LOOPHALF) codes.push_back(e.code);
  ASSERT_GE(codes.size(), 3u);
  EXPECT_EQ(PLYEVT_LOOPCREATED, codes[0]);
  EXPECT_EQ(PLYEVT_LOOPHALF, codes[1]);
  EXPECT_EQ(PLYEVT_LOOPHALF, codes[2]);

  // Effect 4: a jump of one beat at the next half beat.
  rig.Pull(8 * LoopRig::kBlock);
  const int64_t from = Pos();
  rig.Cmd(PLYCMD_TRANSPORTFX, 4);
  rig.Pull(static_cast<uint32_t>(kHb));
  EXPECT_GT(Pos(), from + 2 * kHb);
  EXPECT_LT(Pos(), from + 2 * kHb + kHb + 4 * LoopRig::kBlock);
}

}  // namespace
