// The loop deck's commands, filter, tempo and grid: what it does and what it reports.
#include "player/player_loop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <span>

#include "player/player_loop_test_support.h"
#include "tovrapalette/analysis/testing/beat_signals.h"

// The file compiles in one unit with its neighbours: its names stay in a namespace of its own.
namespace player_loop_test {

using namespace OrvaneSDK;
using namespace player_testing;

namespace {

constexpr int kRate = 44100;
constexpr int kHb = 11025;  // half a beat at 120 BPM

double Tone(int64_t k, int) { return 0.3 * std::sin(2 * M_PI * 400.0 * double(k) / kRate); }

// A track of the given length with a regular 120 BPM grid from `first`.
GridTrack* GridTrackOf(LoopRig& rig, const std::string& name, int64_t frames, int64_t first, int n,
                       const char* bpm = "120.0000") {
  GridTrack* t = rig.NewTrack(rig.Wav(name, frames, Tone));
  t->SetBeatData(GridBlob(RegularGrid(n, first, kHb), GridText(n, kRate, kHb, bpm)));
  t->SetBPM(std::atof(bpm));
  return t;
}

std::vector<uint32_t> Codes(const std::vector<Event>& ev) {
  std::vector<uint32_t> c;
  for (const Event& e : ev) c.push_back(e.code);
  return c;
}

TEST(LoopDeckFilter, NotesStepTheFrequencyWidthAndBlendWithinTheirRanges) {
  LoopRig rig;
  const struct {
    uint32_t from;
    uint16_t note;
    uint32_t to;
  } steps[] = {{10000, NOTE_FILTERUP, 12000}, {19000, NOTE_FILTERUP, 20000}, {21, NOTE_FILTERDOWN, 20},
               {100, NOTE_FILTERUP, 105},     {1000, NOTE_FILTERDOWN, 750},  {300, NOTE_FILTERUP, 320}};
  for (const auto& s : steps) {
    rig.Cmd(PLYCMD_FILTERFREQ, s.from);
    rig.events.Take();
    rig.Note(s.note);
    auto ev = rig.Only({PLYEVT_FILTERFREQ});
    ASSERT_EQ(1u, ev.size()) << s.from;
    EXPECT_EQ(s.to, ev[0].p1) << s.from;
    EXPECT_EQ(s.to, rig.deck.Filter().Frequency());
  }
  // At the ends of their ranges the width and blend notes do nothing.
  rig.Cmd(PLYCMD_FILTERWIDTH, FloatToParam(1.05f));
  rig.Cmd(PLYCMD_FILTERBLEND, FloatToParam(1.05f));
  rig.events.Take();
  rig.Note(NOTE_WIDTHUP);
  rig.Note(NOTE_BLENDUP);
  EXPECT_TRUE(rig.Only({PLYEVT_FILTERWIDTH, PLYEVT_FILTERBLEND}).empty());
  rig.Note(NOTE_WIDTHDOWN);
  rig.Note(NOTE_BLENDDOWN);
  auto ev = rig.Only({PLYEVT_FILTERWIDTH, PLYEVT_FILTERBLEND});
  ASSERT_EQ(2u, ev.size());
  EXPECT_FLOAT_EQ(1.04f, ParamToFloat(ev[0].p1));
  EXPECT_FLOAT_EQ(1.0f, ParamToFloat(ev[1].p1));
  // A width that is no number is refused.
  rig.Cmd(PLYCMD_FILTERWIDTH, FloatToParam(std::nanf("")));
  EXPECT_TRUE(rig.Only({PLYEVT_FILTERWIDTH}).empty());
  EXPECT_FLOAT_EQ(1.04f, rig.deck.Filter().FreqWidth());
}

TEST(LoopDeckFilter, PresetGlidesOnIdleTicks) {
  LoopRig rig;
  rig.Cmd(PLYCMD_FILTERFREQ, 100);
  rig.events.Take();
  rig.Cmd(PLYCMD_FILTERPRESET, 1);
  EXPECT_TRUE(rig.Only({PLYEVT_FILTERFREQ, PLYEVT_FILTERWIDTH}).empty());  // nothing at once
  std::vector<uint32_t> expected = {600, 1100};
  for (uint32_t f = 1150; f <= 1900; f += 50) expected.push_back(f);
  for (uint32_t f = 1905; f <= 1990; f += 5) expected.push_back(f);
  expected.push_back(2000);
  expected.push_back(2000);  // the last tick reports the target, then the frequency it set
  std::vector<uint32_t> freqs;
  std::vector<float> widths;
  for (int tick = 0; tick < 200; ++tick) {
    rig.Cmd(CMD_IDLE);
    for (const Event& e : rig.Only({PLYEVT_FILTERFREQ, PLYEVT_FILTERWIDTH})) {
      if (e.code == PLYEVT_FILTERFREQ)
        freqs.push_back(static_cast<uint32_t>(e.p1));
      else
        widths.push_back(ParamToFloat(e.p1));
    }
  }
  EXPECT_EQ(expected, freqs);
  // The width glides quietly and reports only where it lands.
  ASSERT_EQ(1u, widths.size());
  EXPECT_FLOAT_EQ(0.85f, widths[0]);
  EXPECT_FLOAT_EQ(0.85f, rig.deck.Filter().FreqWidth());
}

TEST(LoopDeckFilter, ResponseBufferIsFilledForItsOwnCountOnly) {
  LoopRig rig;
  // Fewer than 4 points give no sweep steps: refused.
  rig.Cmd(PLYCMD_RESPONSEPOINTS, 3);
  EXPECT_EQ(0, rig.deck.ResponsePoints());
  std::vector<int32_t> buffer(65, -7);
  rig.Cmd(PLYCMD_RESPONSEPOINTS, 64);
  rig.Cmd(PLYCMD_RESPONSEBUFFER, reinterpret_cast<uintptr_t>(buffer.data()));
  rig.Cmd(PLYCMD_RESPONSEFILL);
  EXPECT_EQ(std::vector<uint32_t>{PLYEVT_FILTERRESPONSE}, Codes(rig.Only({PLYEVT_FILTERRESPONSE})));
  EXPECT_EQ(64, buffer[0]);
  int32_t last = 0;
  int written = 0;
  for (int i = 1; i <= 64 && buffer[i] != -7; ++i, ++written) {
    const int32_t f = buffer[i] >> 16, r = (buffer[i] & 0xFFFF) - 2000;
    EXPECT_GT(f, last);
    EXPECT_LT(f, 20000);
    EXPECT_GE(r, -360);
    EXPECT_LE(r, 360);
    last = f;
  }
  EXPECT_EQ(20, buffer[1] >> 16);
  EXPECT_GT(written, 30);

  // A filter change on the audio thread asks for a new fill.
  rig.Cmd(PLYCMD_FILTERFREQ, 5000);
  rig.events.Take();
  rig.Pull(LoopRig::kBlock);
  EXPECT_FALSE(rig.Only({PLYEVT_FILTERRESPONSE}).empty());

  // A larger count does not reuse the buffer handed over for the smaller one.
  std::fill(buffer.begin(), buffer.end(), -7);
  rig.Cmd(PLYCMD_RESPONSEPOINTS, 128);
  rig.Cmd(PLYCMD_RESPONSEFILL);
  EXPECT_TRUE(rig.Only({PLYEVT_FILTERRESPONSE}).empty());
  EXPECT_EQ(-7, buffer[0]);
  // Unregistered, filter changes fill nothing.
  rig.Cmd(PLYCMD_RESPONSEBUFFER, 0);
  rig.Cmd(PLYCMD_FILTERFREQ, 6000);
  rig.events.Take();
  rig.Pull(LoopRig::kBlock);
  EXPECT_TRUE(rig.Only({PLYEVT_FILTERRESPONSE}).empty());
  EXPECT_EQ(-7, buffer[0]);
}

TEST(LoopDeckTempo, PitchFaderSnapsToTheOtherDeckAndMatchNeedsATempo) {
  LoopRig rig;
  GridTrack* t = rig.NewTrack(rig.Wav("a.wav", 2 * kRate, Tone));
  t->SetBPM(126);
  rig.Load(t);
  EXPECT_FLOAT_EQ(126.0f, rig.deck.DeckBpm());
  rig.Cmd(PLYCMD_OTHERBPM, FloatToParam(128.0f));
  rig.Ctrl(CTRL_PITCHUP, 15);  // about 127.86 BPM: within 0.3 of 128
  EXPECT_EQ(101587301, rig.deck.BasePitch());
  rig.Ctrl(CTRL_PITCHUP, 20);  // about 128.48 BPM: the fader's own pitch
  EXPECT_EQ(101968503, rig.deck.BasePitch());
  rig.events.Take();
  rig.Cmd(PLYCMD_MATCHBPM, FloatToParam(252.0f));
  EXPECT_EQ(200000000, rig.deck.BasePitch());
  auto ev = rig.Only({PLYEVT_PITCH, PLYEVT_BPM});
  ASSERT_EQ(2u, ev.size());
  // The deck's own reaction comes first: the tempo it plays at, then the pitch.
  EXPECT_FLOAT_EQ(252.0f, ParamToFloat(ev[0].p1));
  EXPECT_FLOAT_EQ(2.0f, ParamToFloat(ev[1].p1));
  rig.Cmd(PLYCMD_MATCHBPM, FloatToParam(0.0f));
  EXPECT_EQ(200000000, rig.deck.BasePitch());

  // A track without a tempo: matching leaves the pitch alone instead of dividing by zero.
  GridTrack* none = rig.NewTrack(rig.Wav("b.wav", 2 * kRate, Tone));
  rig.Load(none);
  rig.events.Take();
  rig.Cmd(PLYCMD_MATCHBPM, FloatToParam(128.0f));
  EXPECT_EQ(200000000, rig.deck.BasePitch());
  EXPECT_TRUE(rig.Only({PLYEVT_PITCH}).empty());
  t->Release();
  none->Release();
}

TEST(LoopDeckTempo, DeckBpmAtLoadIsTheTracksWhateverThePitch) {
  LoopRig rig;
  rig.Cmd(PLYCMD_PITCH, FloatToParam(1.1f));
  GridTrack* t = GridTrackOf(rig, "a.wav", 10 * kRate, 4410, 36);
  rig.events.Take();
  rig.Load(t);
  // Matching, sync and loop lengths take the deck BPM as the tempo at normal speed; the report
  // shows the tempo heard.
  EXPECT_FLOAT_EQ(120.0f, rig.deck.DeckBpm());
  auto ev = rig.Only({PLYEVT_BPM});
  ASSERT_FALSE(ev.empty());
  EXPECT_NEAR(132.0f, ParamToFloat(ev.back().p1), 0.01);
  EXPECT_EQ(uintptr_t(kHb), ev.back().p2);
  rig.Cmd(PLYCMD_MATCHBPM, FloatToParam(132.0f));
  EXPECT_EQ(110000000, rig.deck.BasePitch());
  t->Release();
}

TEST(LoopDeckCommands, LoadWhilePlayingIsRefusedAndSwitchesReport) {
  LoopRig rig;
  GridTrack* t = GridTrackOf(rig, "a.wav", 4 * kRate, 4410, 14);
  GridTrack* other = GridTrackOf(rig, "b.wav", 4 * kRate, 4410, 14);
  rig.Load(t);
  rig.Note(NOTE_PLAY);
  rig.events.Take();
  rig.Load(other);
  // The offered track goes back; the playing one stays; the refusal is told.
  EXPECT_EQ(1, other->RetainCount());
  EXPECT_EQ(t, rig.deck.Track());
  auto refusals = rig.Only({PLYEVT_UNLOADED, PLYEVT_LOADED, PLYEVT_LOADREFUSED});
  EXPECT_EQ(std::vector<uint32_t>{PLYEVT_LOADREFUSED}, Codes(refusals));
  // It says what the deck does, which tells what frees it.
  ASSERT_EQ(1u, refusals.size());
  EXPECT_EQ(uintptr_t(CtovraPlayerSimple::kPlaying), refusals[0].p1);
  // No track offered is no load to refuse.
  rig.Cmd(PLYCMD_LOAD, 0);
  EXPECT_TRUE(rig.Only({PLYEVT_LOADREFUSED}).empty());

  rig.Cmd(PLYCMD_GRIDFINE, IntToParam(250));
  rig.Note(NOTE_GRIDFINEDOWN);
  rig.Note(NOTE_QUANTISE);
  rig.Note(NOTE_SYNCHOLD);
  auto ev = rig.Only({PLYEVT_GRIDFINE, PLYEVT_QUANTISE, PLYEVT_SYNCHOLD, PLYEVT_PITCHRESTORED});
  ASSERT_EQ(5u, ev.size());
  EXPECT_EQ(100, ParamToInt(ev[0].p1));  // clamped
  EXPECT_EQ(95, ParamToInt(ev[1].p1));
  EXPECT_EQ(PLYEVT_QUANTISE, ev[2].code);
  EXPECT_EQ(1u, ev[2].p1);
  EXPECT_EQ(PLYEVT_PITCHRESTORED, ev[3].code);
  EXPECT_EQ(PLYEVT_SYNCHOLD, ev[4].code);
  EXPECT_EQ(1u, ev[4].p1);
  // Commands past the deck's range are ignored.
  rig.Cmd(PLYCMD_AUTOSTART + 1, 1, 1);
  rig.Cmd(1030, 1, 1);
  EXPECT_TRUE(rig.events.TakeCodes().empty());
  t->Release();
  other->Release();
}

// The states the DJ's presses leave a deck holding a track in, which auto-play's commands meet.
struct DeckState {
  const char* name;
  std::vector<uint16_t> presses;
  CtovraPlayerSimple::PlayStateValue state;
  bool empty;
};
const DeckState kDeckStates[] = {
    {"stopped", {}, CtovraPlayerSimple::kStopped, false},
    {"empty", {NOTE_UNLOAD}, CtovraPlayerSimple::kStopped, true},
    {"playing", {NOTE_PLAY}, CtovraPlayerSimple::kPlaying, false},
    {"paused", {NOTE_PLAY, NOTE_PLAY}, CtovraPlayerSimple::kPaused, false},
    {"live pause", {NOTE_LIVEPAUSE}, CtovraPlayerSimple::kLivePause, false},
};

// The deck loaded with `held` and left in that state, its events so far taken.
void PutDeckIn(LoopRig& rig, GridTrack* held, const DeckState& c) {
  rig.Note(NOTE_STOP);
  rig.Load(held);
  for (uint16_t note : c.presses) rig.Note(note);
  ASSERT_EQ(c.state, rig.deck.PlayState());
  rig.events.Take();
}

// Auto-play's load and start take effect on a stopped deck only (an empty one included); a deck the
// DJ runs or holds paused stays as it is. Each is answered, with whether it was done.
TEST(LoopDeckCommands, AutoPlaysLoadAndStartTakeOnlyAStoppedDeck) {
  LoopRig rig;
  rig.StartPump();  // stops and pauses wait for the fade-out a device plays
  GridTrack* held = GridTrackOf(rig, "held.wav", 4 * kRate, 4410, 14);
  GridTrack* offered = GridTrackOf(rig, "offered.wav", 4 * kRate, 4410, 14);
  using S = CtovraPlayerSimple;
  for (const DeckState& c : kDeckStates) {
    for (uint32_t command : {uint32_t(PLYCMD_AUTOLOAD), uint32_t(PLYCMD_AUTOSTART)}) {
      SCOPED_TRACE(std::string(c.name) + (command == PLYCMD_AUTOLOAD ? ", load" : ", start"));
      ASSERT_NO_FATAL_FAILURE(PutDeckIn(rig, held, c));
      if (command == PLYCMD_AUTOLOAD) {
        offered->Retain();
        rig.Cmd(PLYCMD_AUTOLOAD, reinterpret_cast<uintptr_t>(offered), 1);
      } else {
        rig.Cmd(PLYCMD_AUTOSTART);
      }
      const bool done = c.state == S::kStopped && (command == PLYCMD_AUTOLOAD || !c.empty);
      const std::vector<Event> ev = rig.Only({PLYEVT_AUTOPLAYDONE, PLYEVT_PAUSED, PLYEVT_LOADREFUSED});
      ASSERT_EQ(1u, ev.size());
      EXPECT_EQ(uint32_t(PLYEVT_AUTOPLAYDONE), ev[0].code);
      EXPECT_EQ(done ? 1u : 0u, ev[0].p1);
      EXPECT_EQ(uintptr_t(command), ev[0].p2);
      EXPECT_EQ(done ? S::kPlaying : c.state, rig.deck.PlayState());
      const OVTrack* on = command == PLYCMD_AUTOLOAD && done ? offered : c.empty ? nullptr : held;
      EXPECT_EQ(on, rig.deck.Track());
      // An offered track the deck did not take went back.
      EXPECT_EQ(on == offered ? 2 : 1, offered->RetainCount());
      // Unlike auto-play's, the DJ's LOAD on a running deck is refused aloud, with what the deck does.
      if (command == PLYCMD_AUTOSTART && (c.state == S::kPlaying || c.state == S::kLivePause)) {
        rig.Load(offered);
        const std::vector<Event> refused = rig.Only({PLYEVT_LOADREFUSED});
        ASSERT_EQ(1u, refused.size());
        EXPECT_EQ(uintptr_t(c.state), refused[0].p1);
        EXPECT_EQ(1, offered->RetainCount());
      }
    }
  }
  rig.Note(NOTE_STOP);
  rig.Note(NOTE_UNLOAD);
  rig.StopPump();
  held->Release();
  offered->Release();
}

// Auto-play's load of a file the deck cannot open is told with why, and answered as not done: the
// deck keeps what it held and starts nothing, though the load was sent to start at once. A deck that
// runs leaves the load undone without a word about the file: that row is still there to load later.
TEST(LoopDeckCommands, AutoPlaysLoadOfAFileThatCannotBeOpenedIsToldAndStartsNothing) {
  LoopRig rig;
  rig.StartPump();  // stops wait for the fade-out a device plays
  GridTrack* held = GridTrackOf(rig, "held.wav", 4 * kRate, 4410, 14);
  GridTrack* gone = GridTrackOf(rig, "gone.wav", 4 * kRate, 4410, 14);
  std::filesystem::remove(rig.dir.file("gone.wav"));
  const std::string bytes = rig.dir.file("bytes.wav");
  std::ofstream(bytes, std::ios::binary) << std::string(65536, '\x5a');
  GridTrack* noise = rig.NewTrack(bytes);
  using S = CtovraPlayerSimple;
  const std::pair<GridTrack*, uint32_t> offers[] = {{gone, LOADFAIL_MISSING}, {noise, LOADFAIL_NOTAUDIO}};
  // Stopped, empty and playing: a paused deck refuses as a playing one does.
  for (const DeckState& c : std::span(kDeckStates).first(3)) {
    for (const auto& [offered, why] : offers) {
      SCOPED_TRACE(std::string(c.name) + (offered == gone ? ", missing" : ", not audio"));
      ASSERT_NO_FATAL_FAILURE(PutDeckIn(rig, held, c));
      offered->Retain();
      rig.Cmd(PLYCMD_AUTOLOAD, reinterpret_cast<uintptr_t>(offered), 1);
      const std::vector<Event> ev =
          rig.Only({PLYEVT_LOADFAILED, PLYEVT_AUTOPLAYDONE, PLYEVT_UNLOADED, PLYEVT_LOADED, PLYEVT_PLAYING});
      const bool tried = c.state == S::kStopped;
      const std::vector<uint32_t> told = tried ? std::vector<uint32_t>{PLYEVT_LOADFAILED, PLYEVT_AUTOPLAYDONE}
                                               : std::vector<uint32_t>{PLYEVT_AUTOPLAYDONE};
      ASSERT_EQ(told, Codes(ev));
      if (tried) {
        EXPECT_EQ(uint32_t(PLYEVT_LOADFAILED), ev[0].code);
        EXPECT_EQ(uintptr_t(why), ev[0].p1);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(offered), ev[0].p2);
      }
      EXPECT_EQ(uint32_t(PLYEVT_AUTOPLAYDONE), ev.back().code);
      EXPECT_EQ(0u, ev.back().p1);
      EXPECT_EQ(uintptr_t(PLYCMD_AUTOLOAD), ev.back().p2);
      EXPECT_EQ(c.state, rig.deck.PlayState());
      EXPECT_EQ(c.empty ? nullptr : held, rig.deck.Track());
      EXPECT_EQ(1, offered->RetainCount());
    }
  }
  rig.Note(NOTE_STOP);
  rig.Note(NOTE_UNLOAD);
  rig.StopPump();
  held->Release();
  gone->Release();
  noise->Release();
}

TEST(LoopDeckSync, LockWithAndWithoutAGrid) {
  LoopRig rig;
  GridTrack* plain = rig.NewTrack(rig.Wav("plain.wav", 2 * kRate, Tone));
  plain->SetBPM(126);
  rig.Load(plain);
  rig.events.Take();
  rig.Cmd(PLYCMD_SYNCLOCK, 1, 77);
  auto ev = rig.Only({PLYEVT_SYNCLOCK, PLYEVT_SYNCPENDING});
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(0u, ev[0].p1);
  EXPECT_EQ(77u, ev[0].p2);
  EXPECT_EQ(0, rig.deck.SyncLock());

  GridTrack* t = GridTrackOf(rig, "grid.wav", 10 * kRate, 4410, 36);
  rig.Load(t);
  rig.events.Take();
  // Stopped: the lock holds at once.
  rig.Cmd(PLYCMD_SYNCLOCK, 1);
  ev = rig.Only({PLYEVT_SYNCLOCK});
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(1u, ev[0].p1);
  EXPECT_FLOAT_EQ(120.0f, ParamToFloat(ev[0].p2));
  // Locked, the pitch notes and reverse are refused.
  const int32_t pitch = rig.deck.BasePitch();
  rig.Note(NOTE_FINEUP);
  rig.Note(NOTE_COARSEDOWN);
  rig.Note(NOTE_REVERSE);
  EXPECT_EQ(pitch, rig.deck.BasePitch());
  rig.Cmd(PLYCMD_SYNCLOCK, 0);
  EXPECT_EQ((std::vector<uint32_t>{PLYEVT_SYNCLOCK, PLYEVT_PITCHRESTORED}),
            Codes(rig.Only({PLYEVT_SYNCLOCK, PLYEVT_PITCHRESTORED, PLYEVT_PITCH})));
  rig.deck.RunPosted();
  EXPECT_EQ(1u, rig.Only({PLYEVT_PITCH}).size());

  // Playing: pending until the next bar start, where the audio thread engages it.
  rig.Cmd(PLYCMD_SEEK, 0);
  ASSERT_TRUE(rig.WaitCached(0, kRate));
  rig.Note(NOTE_PLAY);
  rig.Pull(20 * LoopRig::kBlock);
  rig.events.Take();
  const int64_t at = rig.deck.PlayControl().GetPosition();
  // The other deck plays at another tempo: the lock follows neither its tempo nor its beat.
  rig.Cmd(PLYCMD_OTHERBPM, FloatToParam(125.0f));
  rig.Cmd(PLYCMD_SYNCLOCK, 1);
  EXPECT_EQ(std::vector<uint32_t>{PLYEVT_SYNCPENDING}, Codes(rig.Only({PLYEVT_SYNCLOCK, PLYEVT_SYNCPENDING})));
  EXPECT_EQ(0, rig.deck.SyncLock());
  const int64_t bar = rig.deck.SampleEvents().EventPosition(2);
  EXPECT_GT(bar, at);
  EXPECT_EQ(0, (bar - 4410) % (8 * kHb));  // a bar start of the grid
  while (rig.deck.PlayControl().GetPosition() < bar - int64_t(LoopRig::kBlock)) rig.Pull(LoopRig::kBlock);
  rig.Pull(4 * LoopRig::kBlock);
  EXPECT_EQ(1, rig.deck.SyncLock());
  ev = rig.Only({PLYEVT_SYNCLOCK});
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(1u, ev[0].p1);
  EXPECT_FLOAT_EQ(120.0f, ParamToFloat(ev[0].p2));
  EXPECT_EQ(pitch, rig.deck.BasePitch());
  // Played on from the bar, not moved to another beat.
  EXPECT_GT(rig.deck.PlayControl().GetPosition(), bar);
  EXPECT_LE(rig.deck.PlayControl().GetPosition(), bar + 4 * int64_t(LoopRig::kBlock));
  plain->Release();
  t->Release();
}

TEST(LoopDeckGrid, LoadSetsStartStoredPositionAutoMixAndTempo) {
  LoopRig rig;
  const int64_t length = 30 * kRate;
  const int n = static_cast<int>((length - 40000) / kHb);
  GridTrack* t = GridTrackOf(rig, "a.wav", length, 40000, n);
  for (int64_t c : {int64_t(0), int64_t(50000), int64_t(20 * kRate), length, length}) t->AddCue(c);
  rig.Load(t);
  auto ev = rig.events.Take();
  std::vector<uint32_t> codes;
  for (const Event& e : ev)
    if (e.code >= PLYEVT_LOADED) codes.push_back(e.code);
  // The deck's own reactions run first: the other handlers see the grid and tempo before LOADED.
  EXPECT_EQ((std::vector<uint32_t>{PLYEVT_BPM, PLYEVT_PITCH, PLYEVT_BEATGRID, PLYEVT_GRIDOFFSET, PLYEVT_BPM,
                                   PLYEVT_BEATMS, PLYEVT_LOADED}),
            codes);
  for (const Event& e : ev) {
    if (e.code == PLYEVT_BEATGRID) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(rig.deck.Grid().data()), e.p1);
      EXPECT_EQ(uintptr_t(kRate), e.p2);
    }
    if (e.code == PLYEVT_BEATMS) {
      EXPECT_FLOAT_EQ(500.0f, ParamToFloat(e.p1));
    }
  }
  EXPECT_EQ(n, rig.deck.GridCount());
  EXPECT_EQ(kHb, rig.deck.HalfBeatLength());
  EXPECT_EQ(50000, rig.deck.StartPoint());
  // The bar start after the start point lies far from it: walked back to the entry near it, seven
  // half beats, then half a beat more onto a whole beat.
  EXPECT_EQ(40000, rig.deck.StoredPosition());
  EXPECT_EQ(50000, rig.deck.PlayControl().GetPosition());
  EXPECT_EQ(20 * kRate, rig.deck.AutoMixPoint());
  // The auto-mix events sit on the last bar start before the point.
  const int64_t bar = 40000 + 9 * 8 * int64_t(kHb);
  CtovraSampleEvents& se = rig.deck.SampleEvents();
  EXPECT_EQ(bar - 15 * kRate, se.EventPosition(4));
  EXPECT_EQ(bar, se.EventPosition(5));
  EXPECT_EQ(bar + 5 * kRate, se.EventPosition(6));
  EXPECT_EQ(length, se.EventPosition(7));
  for (uint16_t i = 4; i <= 7; ++i) EXPECT_EQ(1, se.Enabled(i)) << i;
  rig.Cmd(PLYCMD_GOTOSTORED);
  EXPECT_EQ(40000, rig.deck.PlayControl().GetPosition());

  // Playing into the points sends the auto-mix events from the deck's thread, in order.
  rig.Cmd(PLYCMD_SEEK, static_cast<uintptr_t>((bar - 15 * kRate) * 1000 / kRate - 200));
  ASSERT_TRUE(rig.WaitCached(bar - 15 * kRate - kRate / 5, kRate));
  rig.Note(NOTE_PLAY);
  rig.events.Take();
  rig.Pull(kRate);
  EXPECT_EQ(std::vector<uint32_t>{PLYEVT_AUTOMIXSTATE}, Codes(rig.Only({PLYEVT_AUTOMIXSTATE, PLYEVT_AUTOMIXSTATE2})));
  t->Release();
}

TEST(LoopDeckGrid, ShortTrackWithoutCuesAndAZeroListSize) {
  LoopRig rig;
  GridTrack* t = rig.NewTrack(rig.Wav("short.wav", 4 * kRate, Tone));
  rig.Load(t);
  CtovraSampleEvents& se = rig.deck.SampleEvents();
  EXPECT_EQ(4 * kRate, rig.deck.AutoMixPoint());
  EXPECT_EQ(4 * kRate, se.EventPosition(4));
  EXPECT_EQ(4 * kRate, se.EventPosition(5));
  EXPECT_EQ(9 * kRate, se.EventPosition(6));

  GridTrack* zero = rig.NewTrack(rig.Wav("zero.wav", 8 * kRate, Tone));
  zero->SetBeatData(GridBlob(RegularGrid(20, 4410, kHb), GridText(0, kRate, kHb, "120.0")));
  zero->SetBPM(120);
  zero->AddCue(0);
  zero->AddCue(30000);
  zero->AddCue(6 * kRate);
  zero->AddCue(8 * kRate);
  rig.events.Take();
  rig.Load(zero);
  // The unload's cleared beat length, then only the pitch report's own tempo event: the set-up stops
  // at the zero count.
  EXPECT_EQ((std::vector<uint32_t>{PLYEVT_BEATMS, PLYEVT_BPM, PLYEVT_PITCH, PLYEVT_LOADED}),
            Codes(rig.Only({PLYEVT_BPM, PLYEVT_PITCH, PLYEVT_BEATGRID, PLYEVT_GRIDOFFSET, PLYEVT_BEATMS,
                            PLYEVT_LOADED})));
  EXPECT_EQ(0, rig.deck.PlayControl().GetPosition());
  EXPECT_EQ(0, rig.deck.GridCount());
  t->Release();
  zero->Release();
}

TEST(LoopDeckGrid, HostileBeatDataIsRefusedWithoutReadingPastIt) {
  const std::string good = GridText(10, kRate, kHb, "120.0");
  const struct {
    const char* name;
    std::vector<char> blob;
  } cases[] = {
      {"shorter than its text", std::vector<char>(96, '1')},
      {"negative count", GridBlob(RegularGrid(10, 4410, kHb), GridText(-5, kRate, kHb, "120.0"))},
      {"huge count", GridBlob(RegularGrid(10, 4410, kHb), GridText(99999999, kRate, kHb, "120.0"))},
      {"count past the records", GridBlob(RegularGrid(10, 4410, kHb), GridText(11, kRate, kHb, "120.0"))},
      {"negative rate", GridBlob(RegularGrid(10, 4410, kHb), GridText(10, -44100, kHb, "120.0"))},
  };
  LoopRig rig;
  const std::string wav = rig.Wav("a.wav", 4 * kRate, Tone);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GridTrack* t = rig.NewTrack(wav);
    t->SetBeatData(c.blob);
    t->SetBPM(120);
    rig.events.Take();
    rig.Load(t);
    auto ev = rig.Only({PLYEVT_BEATGRID, PLYEVT_LOADED});
    ASSERT_EQ(2u, ev.size());
    EXPECT_EQ(0u, ev[0].p1);  // no grid
    EXPECT_EQ(0, rig.deck.GridCount());
    // The track's tempo still counts; the grid operations have nothing to work on.
    EXPECT_FLOAT_EQ(120.0f, rig.deck.DeckBpm());
    rig.Cmd(PLYCMD_SHIFTGRID, 30);
    EXPECT_EQ(0, rig.deck.GridOffset());
    EXPECT_EQ(12345, rig.deck.FindHalfBeatPosition(12345, nullptr));
    t->Release();
  }
  // The same text, terminated and consistent, is a grid.
  GridTrack* t = rig.NewTrack(wav);
  t->SetBeatData(GridBlob(RegularGrid(10, 4410, kHb), good));
  t->SetBPM(120);
  rig.Load(t);
  EXPECT_EQ(10, rig.deck.GridCount());
  t->Release();
}

// A text that fills its whole block has no terminator: it ends with the block, whether blanks pad it
// or its last number runs up to the block's last byte.
TEST(LoopDeckGrid, TextFillingItsWholeBlockIsRead) {
  std::string padded = GridText(10, kRate, kHb, "120.0");
  padded.resize(256, ' ');
  std::string last = "audiostart:0 synclength:" + std::to_string(kHb) + " smplrate:" + std::to_string(kRate) +
                     " bpm:120.0 numtrig:0 ";
  const std::string tail = "listsize:10";
  last.resize(256 - tail.size(), ' ');
  last += tail;
  LoopRig rig;
  const std::string wav = rig.Wav("a.wav", 4 * kRate, Tone);
  for (const std::string& text : {padded, last}) {
    ASSERT_EQ(256u, text.size());
    GridTrack* t = rig.NewTrack(wav);
    t->SetBeatData(GridBlob(RegularGrid(10, 4410, kHb), text));
    t->SetBPM(120);
    rig.events.Take();
    rig.Load(t);
    auto ev = rig.Only({PLYEVT_BEATGRID});
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(rig.deck.Grid().data()), ev[0].p1);
    EXPECT_EQ(10, rig.deck.GridCount());
    EXPECT_EQ(kHb, rig.deck.HalfBeatLength());
    EXPECT_EQ(4410 + kHb, rig.deck.FindHalfBeatPosition(4410 + kHb + 77, nullptr));
    t->Release();
  }
}

// The index is truncated toward zero, so a position less than one half beat before the grid's
// origin is searched around its first entries like any position in the first half beat; a match
// still has to lie within 10000 frames.
TEST(LoopDeckGrid, PositionsJustBeforeTheGridSnapToItsFirstHalfBeat) {
  LoopRig rig;
  GridTrack* t = GridTrackOf(rig, "a.wav", 10 * kRate, 4410, 64);
  rig.Load(t);
  const struct {
    int64_t position;
    int64_t snapped;
    int bar;
  } cases[] = {
      {-kHb, -kHb, 0},           // a whole half beat before: outside the grid
      {-kHb + 1, -kHb + 1, 0},   // searched, but 15434 frames from the first entry
      {-5589, 4410, 1},          // 9999 frames from it
      {-5590, -5590, 0},         // 10000 frames from it
      {-100, 4410, 1},
      {0, 4410, 1},
      {100, 4410, 1},
      {10000, 4410 + kHb, 0},
  };
  for (const auto& c : cases) {
    int bar = -1;
    EXPECT_EQ(c.snapped, rig.deck.FindHalfBeatPosition(c.position, &bar)) << c.position;
    EXPECT_EQ(c.bar, bar) << c.position;
  }
  // The grid offset is added to the entry found.
  rig.Cmd(PLYCMD_SHIFTGRID, 12);
  ASSERT_EQ(183 * 12, rig.deck.GridOffset());
  EXPECT_EQ(4410 + 183 * 12, rig.deck.FindHalfBeatPosition(-100, nullptr));
  t->Release();
}

TEST(LoopDeckGrid, ShiftMovesOffsetAndBarMarksAndStepsRespaceTheGrid) {
  LoopRig rig;
  GridTrack* t = GridTrackOf(rig, "a.wav", 10 * kRate, 4410, 64);
  rig.Load(t);
  rig.events.Take();
  std::vector<uintptr_t> offsets;
  for (int i = 0; i < 4; ++i) {
    rig.Cmd(PLYCMD_SHIFTGRID, 30);
    for (const Event& e : rig.Only({PLYEVT_GRIDOFFSET})) offsets.push_back(e.p1);
  }
  EXPECT_EQ((std::vector<uintptr_t>{183 * 30, 183 * 60, 183 * 90, 0}), offsets);
  const auto& g = rig.deck.Grid();
  EXPECT_GT(g[0], 0);
  EXPECT_LT(g[2], 0);  // bar starts one beat later
  EXPECT_LT(g[10], 0);
  EXPECT_GT(g[8], 0);
  // With snap off the grid is not consulted.
  rig.NoteUp(NOTE_BEATSNAP);
  EXPECT_EQ(4410 + 3 * kHb + 77, rig.deck.FindHalfBeatPosition(4410 + 3 * kHb + 77, nullptr));
  rig.Note(NOTE_BEATSNAP);
  int bar = -1;
  EXPECT_EQ(4410 + 2 * kHb, rig.deck.FindHalfBeatPosition(4410 + 2 * kHb + 77, &bar));
  EXPECT_EQ(1, bar);

  // Steps walk the ratio table upwards until past 270 BPM.
  std::vector<float> bpms;
  for (int i = 0; i < 8; ++i) {
    rig.Cmd(PLYCMD_BPMUP);
    for (const Event& e : rig.Only({PLYEVT_BPM})) bpms.push_back(ParamToFloat(e.p1));
  }
  const float first = 120.0f * (0.5714286f * 2);
  ASSERT_EQ(7u, bpms.size());
  EXPECT_FLOAT_EQ(first, bpms[0]);
  EXPECT_NEAR(137.14286f, bpms[0], 1e-4);
  EXPECT_FLOAT_EQ(240.0f, bpms.back());
  EXPECT_FLOAT_EQ(240.0f, rig.deck.DeckBpm());
  for (int i = 0; i < 6; ++i) rig.Cmd(PLYCMD_BPMDOWN);
  EXPECT_NEAR(137.14286f, rig.deck.DeckBpm(), 1e-4);
  EXPECT_EQ(static_cast<int32_t>(static_cast<float>(kHb) * 120.0f / first), rig.deck.HalfBeatLength());
  EXPECT_EQ(static_cast<int32_t>(static_cast<float>(64) * first / 120.0f), rig.deck.GridCount());
  EXPECT_LT(rig.deck.Grid()[0], 0);
  EXPECT_LT(rig.deck.Grid()[8], 0);
  EXPECT_EQ(4410, -rig.deck.Grid()[0]);

  // After a longer track the allocation is larger than the new grid: steps count the loaded entries.
  GridTrack* shorter = GridTrackOf(rig, "b.wav", 4 * kRate, 4410, 14);
  rig.Load(shorter);
  rig.Cmd(PLYCMD_BPMUP);
  EXPECT_EQ(static_cast<int32_t>(14.0f * first / 120.0f), rig.deck.GridCount());
  for (int32_t i = 0; i < rig.deck.GridCount(); ++i) EXPECT_NE(0, rig.deck.Grid()[static_cast<size_t>(i)]) << i;
  t->Release();
  shorter->Release();
}

// A drum pattern analysed by the library's own scans, then loaded: tempo, grid and auto-mix events.
TEST(LoopDeckGrid, AnalysedDrumPattern) {
  LoopRig rig;
  tarn_testing::BeatSpec spec;
  spec.bpm = 120;
  spec.seconds = 26;
  spec.rate = kRate;
  spec.drums = true;
  spec.leadSeconds = 1;
  const std::string wav = rig.dir.file("drums.wav");
  ASSERT_TRUE(tarn_testing::WriteWav(wav, tarn_testing::MakeBeats(spec), kRate, 2));
  ASSERT_EQ(0, OVTrack::Initialize());
  OVTrackImpl* t = nullptr;
  ASSERT_EQ(0, OVTrackImpl::Create(wav.c_str(), &t));
  ASSERT_EQ(0, t->FirstScan());
  std::atomic<int32_t> abort{0};
  ASSERT_EQ(0, t->SecondScan(&abort));
  ASSERT_GT(t->BeatDataLength(), 32u);

  rig.Load(t);
  EXPECT_NEAR(120.0f, rig.deck.DeckBpm(), 0.5f);
  EXPECT_NEAR(kHb, rig.deck.HalfBeatLength(), 60);
  ASSERT_GT(rig.deck.GridCount(), 80);
  // Bar starts every eight half beats.
  std::vector<int> bars;
  for (int i = 0; i < rig.deck.GridCount(); ++i)
    if (rig.deck.Grid()[static_cast<size_t>(i)] < 0) bars.push_back(i);
  ASSERT_GT(bars.size(), 8u);
  for (size_t i = 1; i < bars.size(); ++i) EXPECT_EQ(8, bars[i] - bars[i - 1]);
  // The first beat sounds one second in.
  EXPECT_NEAR(kRate, rig.deck.FindHalfBeatPosition(kRate + 300, nullptr), 2500);

  // The auto-mix point (the audio's end) snapped to the last bar start before it.
  CtovraSampleEvents& se = rig.deck.SampleEvents();
  const int64_t point = se.EventPosition(5);
  EXPECT_LE(point, rig.deck.AutoMixPoint());
  EXPECT_GT(point, rig.deck.AutoMixPoint() - 8 * rig.deck.HalfBeatLength() - 1000);
  int isBar = 0;
  EXPECT_EQ(point, rig.deck.FindHalfBeatPosition(point, &isBar));
  EXPECT_EQ(1, isBar);
  EXPECT_EQ(point - 15 * kRate, se.EventPosition(4));
  EXPECT_EQ(point + 5 * kRate, se.EventPosition(6));
  EXPECT_EQ(rig.deck.PlayControl().GetLength(), se.EventPosition(7));

  // Shift and step work on the analysed grid.
  rig.Cmd(PLYCMD_SHIFTGRID, 30);
  EXPECT_EQ(rig.deck.HalfBeatLength() / 60 * 30, rig.deck.GridOffset());
  rig.Cmd(PLYCMD_BPMUP);
  EXPECT_NEAR(rig.deck.TrackBpm() * 0.5714286f * 2, rig.deck.DeckBpm(), 1e-3);
  EXPECT_EQ(0, rig.deck.GridOffset());

  // Played into its end: the state events at their points, then the auto-mix point at the end.
  rig.Cmd(PLYCMD_SEEK, static_cast<uintptr_t>((point - 15 * kRate) * 1000 / kRate - 300));
  rig.Note(NOTE_PLAY);
  rig.events.Take();
  std::vector<uint32_t> got;
  for (int i = 0; i < 2000 && rig.deck.PlayControl().GetPosition() < rig.deck.PlayControl().GetLength(); ++i) {
    rig.WaitCached(rig.deck.Reader().GetPosition(), 4096, 200);
    rig.Pull(LoopRig::kBlock);
    for (const Event& e : rig.Only({PLYEVT_AUTOMIXSTATE, PLYEVT_AUTOMIXSTATE2, PLYEVT_AUTOMIXSTATE3,
                                    PLYEVT_AUTOMIXPOINT}))
      got.push_back(e.code);
  }
  rig.Pull(4 * LoopRig::kBlock);
  for (const Event& e : rig.Only({PLYEVT_AUTOMIXPOINT})) got.push_back(e.code);
  // The third lies past the end of this track.
  EXPECT_EQ((std::vector<uint32_t>{PLYEVT_AUTOMIXSTATE, PLYEVT_AUTOMIXSTATE2, PLYEVT_AUTOMIXPOINT}), got);
  t->Release();
  EXPECT_EQ(0, OVTrack::Uninitialize());
}

// A load counts as played once. Played whole it counts whatever its pitch made of its length in time;
// played in part it counts as it always has, after a minute of normal play by the clock, or after
// 90 % of the length of a track shorter than a minute. The deck ticks as the engine's idle pump does
// and is stopped at its end as the engine stops it; the clock follows the audio pulled, at a low
// rate so that ten minutes of track take little time.
TEST(LoopDeckPlayed, AWholePlayCountsOnceAtAnyPitchAndAPartOneAsItAlwaysDid) {
  constexpr uint32_t kLowRate = 8000;
  enum Way { kWhole, kStoppedAt85, kJoinedAt15 };
  struct Case {
    int seconds;
    double percent;
    int counted[3];  // by way
  } cases[] = {
      // 85 % of 40 s is 34 s of track: 36.96 s by the clock at -8 %, past the 36 s (90 %) of the rule.
      {40, -8, {1, 1, 1}},  {40, 0, {1, 0, 0}},   {40, 6, {1, 0, 0}},   {40, 8, {1, 0, 0}},
      // 61 s whole at +6 % or +8 % is 57.5 s or 56.5 s by the clock: never a minute.
      {61, -8, {1, 0, 0}},  {61, 0, {1, 0, 0}},   {61, 6, {1, 0, 0}},   {61, 8, {1, 0, 0}},
      // 85 % of 66 s at -8 % is 61 s by the clock.
      {66, -8, {1, 1, 1}},  {66, 0, {1, 0, 0}},   {66, 6, {1, 0, 0}},   {66, 8, {1, 0, 0}},
      {600, -8, {1, 1, 1}}, {600, 0, {1, 1, 1}},  {600, 6, {1, 1, 1}},  {600, 8, {1, 1, 1}},
  };
  const char* const kWays[] = {"whole", "stopped at 85 %", "joined at 15 %"};
  for (int seconds : {40, 61, 66, 600}) {
    LoopRig rig(kLowRate);
    const std::string path = rig.Wav("t.wav", int64_t(seconds) * kLowRate, [](int64_t k, int) {
      return 0.3 * std::sin(2 * M_PI * 100.0 * double(k) / kLowRate);
    });
    for (const Case& c : cases) {
      if (c.seconds != seconds) continue;
      for (int way : {kWhole, kStoppedAt85, kJoinedAt15}) {
        SCOPED_TRACE(std::to_string(seconds) + " s at " + std::to_string(c.percent) + " %, " + kWays[way]);
        GridTrack* t = rig.NewTrack(path);
        rig.Load(t);
        rig.Cmd(PLYCMD_PITCH, FloatToParam(static_cast<float>(1.0 + c.percent / 100.0)));
        const int64_t length = rig.deck.PlayControl().GetLength();
        ASSERT_EQ(length, int64_t(seconds) * kLowRate);
        ASSERT_EQ(rig.deck.PlayControl().GetPosition(), 0);
        if (way == kJoinedAt15) rig.Cmd(PLYCMD_SEEK, uintptr_t(seconds * 150));
        ASSERT_TRUE(rig.WaitCached(rig.deck.Reader().GetPosition(), 8192));
        rig.Cmd(CMD_IDLE);
        rig.Note(NOTE_PLAY);
        int played = 0;
        bool end = false;
        const int64_t until = way == kStoppedAt85 ? length * 85 / 100 : length;
        // A bound of twice the track's blocks keeps a broken deck from playing on for ever.
        for (int64_t blocks = 0; !end && rig.deck.PlayControl().GetPosition() < until && blocks < 2 * length / 512;
             ++blocks) {
          rig.Pull(LoopRig::kBlock);
          for (const Event& e : rig.Only({PLYEVT_PLAYED, PLYEVT_AUTOMIXPOINT})) {
            if (e.code == PLYEVT_PLAYED) {
              EXPECT_EQ(reinterpret_cast<uintptr_t>(t), e.p1);
              ++played;
            } else {
              end = true;
            }
          }
          // The engine answers the end with the stop button (whose fade-out a device plays).
          if (end) {
            rig.StartPump();
            rig.Note(NOTE_STOP);
            rig.StopPump();
          }
          rig.Cmd(CMD_IDLE);
          for (const Event& e : rig.Only({PLYEVT_PLAYED})) played += e.code == PLYEVT_PLAYED;
        }
        EXPECT_EQ(end, way != kStoppedAt85);
        if (!end) {
          rig.StartPump();
          rig.Note(NOTE_STOP);
          rig.StopPump();
        }
        // Nothing more for this load, however long it stays.
        for (int i = 0; i < 300; ++i) {
          FakeNow() = FakeNow().load() + 1000;
          rig.Cmd(CMD_IDLE);
        }
        for (const Event& e : rig.Only({PLYEVT_PLAYED})) played += e.code == PLYEVT_PLAYED;
        EXPECT_EQ(played, c.counted[way]);
        t->Release();
      }
    }
  }
}

}  // namespace

}  // namespace player_loop_test
