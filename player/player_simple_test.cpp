#include "player/player_simple.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <cmath>
#include <limits>

#include "tovrapalette/base/sample_utils.h"
#include "tovrapalette/file/file.h"
#include "player/player_test_support.h"

using namespace OrvaneSDK;
using namespace player_testing;

namespace {

constexpr int32_t kNormal = 100000000;

double Sine(int64_t k, int, double hz, int rate) { return 0.5 * std::sin(2 * M_PI * hz * double(k) / rate); }

void NoteOn(CtovraPlayerSimple& d, uint16_t note) { d.OnCommand(CMD_NOTEON, MidiParam(1, note), 127); }
void NoteOff(CtovraPlayerSimple& d, uint16_t note) { d.OnCommand(CMD_NOTEOFF, MidiParam(1, note), 0); }
void Controller(CtovraPlayerSimple& d, uint16_t ctrl, uint32_t value) {
  d.OnCommand(CMD_CONTROLLER, MidiParam(1, ctrl), value);
}

class PlayerTest : public ::testing::Test {
 protected:
  void TearDown() override { SetReferenceClock(nullptr); }
};

}  // namespace

TEST_F(PlayerTest, LoadReportsInOrderAndMarksTheTrack) {
  DeckRig rig;
  std::string path = rig.Wav("a.wav", 44100, 2, 44100 * 2, [](int64_t k, int c) { return Sine(k, c, 440, 44100); });
  OVTrack* t = rig.Load(path);
  ASSERT_NE(t, nullptr);
  auto ev = rig.events.Take();
  std::vector<uint32_t> codes;
  for (auto& e : ev) codes.push_back(e.code);
  EXPECT_EQ(codes, (std::vector<uint32_t>{PLYEVT_LENGTH, PLYEVT_POSITION, PLYEVT_PITCH, PLYEVT_LOADED,
                                          PLYEVT_POSITION}));
  EXPECT_EQ(ev[0].p1, 2000u);  // two seconds
  EXPECT_EQ(ParamToFloat(ev[2].p1), 1.0f);
  EXPECT_EQ(ev[3].p1, reinterpret_cast<uintptr_t>(t));
  EXPECT_EQ(rig.deck.Track(), t);
  EXPECT_EQ(t->RetainCount(), 2);  // ours and the deck's

  // A second load unloads the first: the deck lets go of its reference.
  std::string other = rig.Wav("b.wav", 48000, 1, 48000, [](int64_t k, int c) { return Sine(k, c, 440, 48000); });
  OVTrack* t2 = rig.Load(other);
  codes = rig.events.TakeCodes();
  EXPECT_EQ(codes, (std::vector<uint32_t>{PLYEVT_LENGTH, PLYEVT_POSITION, PLYEVT_UNLOADED, PLYEVT_LENGTH,
                                          PLYEVT_POSITION, PLYEVT_PITCH, PLYEVT_LOADED, PLYEVT_POSITION}));
  EXPECT_EQ(t->RetainCount(), 1);
  // 48 kHz into a 44.1 kHz graph: length in ms stays one second.
  EXPECT_NEAR(rig.deck.PlayControl().GetLength(), 44100, 1);
  t->Release();
  NoteOn(rig.deck, NOTE_UNLOAD);
  EXPECT_EQ(t2->RetainCount(), 1);
  t2->Release();
}

// A track whose file cannot be played: the deck tells why, whoever asked for the load, lets go of
// the track, and an empty deck stays empty, whether it was to keep what it held or not.
TEST_F(PlayerTest, AFailedLoadSaysWhyAndReleasesTheTrack) {
  DeckRig rig;
  auto sound = [](int64_t, int) { return 0.1; };
  const std::string library = rig.dir.file("library.ovl");
  std::ofstream(library) << "not a track";
  std::ofstream(library + "-shm") << "the library's index";
  CtovraFile::RefuseLibraryFiles(library.c_str());
  // Refusals go by the files' identities, which files of later tests may take over: undone however
  // this test ends.
  struct Allow {
    std::string path;
    ~Allow() { CtovraFile::AllowLibraryFiles(path.c_str()); }
  } allow{library};

  // Each track is made from a playable file, as the library adds it, and the file is spoilt after.
  struct Case {
    const char* name;
    uint32_t why;
    std::function<void(const std::string&)> spoil;
  } const cases[] = {
      {"deleted after it was added", LOADFAIL_MISSING, [](const std::string& path) { unlink(path.c_str()); }},
      {"a link to nothing", LOADFAIL_MISSING,
       [&](const std::string& path) {
         unlink(path.c_str());
         std::filesystem::create_symlink(rig.dir.file("nowhere.wav"), path);
       }},
      {"no right to read it", LOADFAIL_UNREADABLE, [](const std::string& path) { chmod(path.c_str(), 0); }},
      {"links that lead round in a circle", LOADFAIL_UNREADABLE,
       [&](const std::string& path) {
         unlink(path.c_str());
         std::filesystem::create_symlink(path + ".back", path);
         std::filesystem::create_symlink(path, path + ".back");
       }},
      {"bytes that are no audio", LOADFAIL_NOTAUDIO,
       [](const std::string& path) { std::ofstream(path, std::ios::trunc) << std::string(8192, 'x'); }},
      {"a folder", LOADFAIL_NOTAUDIO,
       [](const std::string& path) {
         unlink(path.c_str());
         std::filesystem::create_directory(path);
       }},
      {"a link to the library's -shm", LOADFAIL_REFUSED,
       [&](const std::string& path) {
         unlink(path.c_str());
         std::filesystem::create_symlink(library + "-shm", path);
       }},
  };
  int made = 0;
  for (const Case& c : cases) {
    // Whoever runs as root reads whatever the rights say.
    if (std::string(c.name) == "no right to read it" && geteuid() == 0) continue;
    const std::string path = rig.Wav("track" + std::to_string(made++) + ".wav", 44100, 2, 4410, sound);
    OVTrack* t = MakeTrack(path);
    ASSERT_NE(t, nullptr);
    c.spoil(path);
    for (uintptr_t mode : {LOAD_KEEP, LOAD_REPLACE}) {
      SCOPED_TRACE(std::string(c.name) + (mode == LOAD_KEEP ? ", keeping" : ", replacing"));
      t->Retain();
      rig.deck.OnCommand(PLYCMD_LOAD, reinterpret_cast<uintptr_t>(t), mode);
      std::vector<Event> failed;
      for (const Event& e : rig.events.Take())
        if (e.code == PLYEVT_LOADFAILED) failed.push_back(e);
        else EXPECT_EQ(e.code, PLYEVT_POSITION);
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].p1, c.why);
      EXPECT_EQ(failed[0].p2, reinterpret_cast<uintptr_t>(t));
      EXPECT_EQ(t->RetainCount(), 1);  // the deck released the reference that came with the command
      EXPECT_EQ(rig.deck.Track(), nullptr);
    }
    t->Release();
  }
  // An empty deck ignores play; a null load does nothing.
  NoteOn(rig.deck, NOTE_PLAY);
  rig.deck.OnCommand(PLYCMD_LOAD, 0, 0);
  EXPECT_TRUE(rig.events.Take().empty());
}

// A DJ's load of a track that cannot be played leaves the deck's track where it was, ready to play;
// a load meant to replace it in any case empties the deck, so that a PLAY sent behind it does not
// start the old track.
TEST_F(PlayerTest, AFailedLoadLeavesTheDecksTrackUnlessItWasToReplaceIt) {
  DeckRig rig;
  const std::string good = rig.Wav("good.wav", 44100, 2, 44100 * 2, [](int64_t k, int c) { return Sine(k, c, 440, 44100); });
  const std::string gone = rig.dir.file("gone.wav");
  for (uintptr_t mode : {LOAD_KEEP, LOAD_REPLACE}) {
    SCOPED_TRACE(mode == LOAD_KEEP ? "keeping" : "replacing");
    OVTrack* held = rig.Load(good);
    ASSERT_NE(held, nullptr);
    rig.deck.OnCommand(PLYCMD_SEEK, 500, 0);
    rig.events.Take();
    OVTrack* t = MakeTrack(rig.Wav("gone.wav", 44100, 2, 4410, [](int64_t, int) { return 0.1; }));
    ASSERT_NE(t, nullptr);
    unlink(gone.c_str());
    t->Retain();
    rig.deck.OnCommand(PLYCMD_LOAD, reinterpret_cast<uintptr_t>(t), mode);
    const std::vector<uint32_t> codes = rig.events.TakeCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), uint32_t(PLYEVT_LOADFAILED)), 1);
    EXPECT_EQ(t->RetainCount(), 1);
    t->Release();
    NoteOn(rig.deck, NOTE_PLAY);
    const std::vector<uint32_t> played = rig.events.TakeCodes();
    if (mode == LOAD_KEEP) {
      EXPECT_EQ(std::count(codes.begin(), codes.end(), uint32_t(PLYEVT_UNLOADED)), 0);
      EXPECT_EQ(rig.deck.Track(), held);
      EXPECT_EQ(held->RetainCount(), 2);  // ours and the deck's
      EXPECT_NEAR(rig.deck.PlayControl().GetPosition(), 22050, 1);
      EXPECT_EQ(std::count(played.begin(), played.end(), uint32_t(PLYEVT_PLAYING)), 1);
      NoteOn(rig.deck, NOTE_STOP);
      NoteOn(rig.deck, NOTE_UNLOAD);
    } else {
      EXPECT_EQ(std::count(codes.begin(), codes.end(), uint32_t(PLYEVT_UNLOADED)), 1);
      EXPECT_EQ(rig.deck.Track(), nullptr);
      EXPECT_TRUE(played.empty());
    }
    EXPECT_EQ(held->RetainCount(), 1);
    held->Release();
    rig.events.Take();
  }
}

TEST_F(PlayerTest, PlayPauseCycleAndTheAudioItStarts) {
  DeckRig rig;
  // A ramp track: every frame is distinct, so the output shows where it comes from.
  std::string path = rig.Wav("ramp.wav", 44100, 2, 44100 * 3, [](int64_t k, int) { return (k % 20000) / 40000.0; });
  OVTrack* t = rig.Load(path);
  rig.events.Take();
  ASSERT_TRUE(rig.WaitCached(0, 44100));

  NoteOn(rig.deck, NOTE_PLAY);
  EXPECT_EQ(rig.events.TakeCodes(), (std::vector<uint32_t>{PLYEVT_PLAYING, PLYEVT_POSITION}));
  EXPECT_TRUE(rig.deck.IsPlaying());
  std::vector<double> out = rig.Pull(4096);
  // The first 64 frames fade in from silence; then the track plays from its start frame for frame
  // (the resampler's history was primed at the position), at the file's 16-bit resolution.
  EXPECT_LT(std::fabs(out[0]), 1e-3);
  for (int k = 64; k < 4000; ++k) ASSERT_NEAR(out[2 * k], double(k) / 40000.0, 1e-4) << k;

  // Pausing needs the audio thread to fade out: let a pump play the stop.
  rig.StartPump();
  NoteOn(rig.deck, NOTE_PLAY);
  EXPECT_EQ(rig.events.TakeCodes(), (std::vector<uint32_t>{PLYEVT_PAUSED, PLYEVT_POSITION}));
  EXPECT_FALSE(rig.deck.IsPlaying());
  int64_t paused = rig.deck.PlayControl().GetPosition();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(rig.deck.PlayControl().GetPosition(), paused);  // nothing moves while paused
  NoteOn(rig.deck, NOTE_PLAY);
  EXPECT_EQ(rig.events.TakeCodes(), (std::vector<uint32_t>{PLYEVT_PLAYING, PLYEVT_POSITION}));
  for (int i = 0; i < 2000 && rig.deck.PlayControl().GetPosition() <= paused; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  rig.StopPump();
  EXPECT_GT(rig.deck.PlayControl().GetPosition(), paused);
  t->Release();
}

TEST_F(PlayerTest, PitchControllersBendsAndFineSteps) {
  DeckRig rig;
  OVTrack* t = rig.Load(rig.Wav("p.wav", 44100, 2, 44100, [](int64_t, int) { return 0.1; }));
  rig.events.Take();
  struct Case {
    uint16_t ctrl;
    uint32_t value;
    int32_t base;
  } cases[] = {{CTRL_PITCHUP, 127, 112500000}, {CTRL_PITCHDOWN, 127, 87500000}, {CTRL_PITCHUP, 0, kNormal}};
  for (const Case& c : cases) {
    Controller(rig.deck, c.ctrl, c.value);
    EXPECT_EQ(rig.deck.BasePitch(), c.base);
    EXPECT_EQ(rig.deck.PitchStage().Pitch(), c.base);
    auto ev = rig.events.Take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, PLYEVT_PITCH);
    EXPECT_FLOAT_EQ(ParamToFloat(ev[0].p1), float(c.base / 1e8));
  }

  // A bend speeds up the current direction and ends with its note.
  NoteOn(rig.deck, NOTE_BENDUP);
  EXPECT_EQ(rig.deck.PitchStage().Pitch(), kNormal + 4999999);
  NoteOff(rig.deck, NOTE_BENDUP);
  EXPECT_EQ(rig.deck.PitchStage().Pitch(), kNormal);
  NoteOn(rig.deck, NOTE_BENDDOWN + 3);
  EXPECT_EQ(rig.deck.PitchStage().Pitch(), kNormal - 500000);
  NoteOff(rig.deck, NOTE_BENDDOWN + 3);

  NoteOn(rig.deck, NOTE_FINEUP);
  NoteOn(rig.deck, NOTE_COARSEDOWN);
  EXPECT_EQ(rig.deck.BasePitch(), kNormal + 10000 - 100000);
  rig.events.Take();

  // Pitch bend steps snap to normal speed near it, and do nothing at normal speed.
  rig.deck.OnCommand(PLYCMD_PITCH, FloatToParam(0.99995f), 0);
  EXPECT_EQ(rig.deck.BasePitch(), 99995000);
  rig.events.Take();
  rig.deck.OnCommand(PLYCMD_PITCHBEND, 1, 0);
  EXPECT_EQ(rig.deck.BasePitch(), kNormal);
  EXPECT_EQ(rig.events.TakeCodes(), (std::vector<uint32_t>{PLYEVT_PITCHRESET, PLYEVT_PITCH}));
  rig.deck.OnCommand(PLYCMD_PITCHBEND, 1, 0);
  EXPECT_TRUE(rig.events.Take().empty());
  t->Release();
}

TEST_F(PlayerTest, SearchSpeedsPlayingAndPaused) {
  DeckRig rig;
  OVTrack* t = rig.Load(rig.Wav("s.wav", 44100, 2, 44100, [](int64_t, int) { return 0.1; }));
  NoteOn(rig.deck, NOTE_PLAY);
  struct Case {
    uint16_t note;
    int32_t speed;
  } playing[] = {{9, kNormal}, {10, 2 * kNormal}, {16, 8 * kNormal}, {17, 0}, {18, -kNormal}, {24, -7 * kNormal}};
  for (const Case& c : playing) {
    NoteOn(rig.deck, c.note);
    EXPECT_EQ(rig.deck.Transport().RequestedSpeed(), c.speed) << c.note;
  }
  NoteOn(rig.deck, NOTE_SEARCHOFF);
  EXPECT_EQ(rig.deck.Transport().RequestedSpeed(), kNormal);

  NoteOn(rig.deck, NOTE_PLAY);  // PAUSED
  ASSERT_TRUE(rig.deck.Paused());
  Case paused[] = {{10, 1000000}, {12, 16000001}, {15, 70000008}, {20, -16000001}};
  for (const Case& c : paused) {
    NoteOn(rig.deck, c.note);
    rig.Pull(512);  // a running transport takes a new speed at its next read
    EXPECT_EQ(rig.deck.Transport().RequestedSpeed(), c.speed) << c.note;
    // The search is heard: the deck runs in live pause at normal pitch.
    EXPECT_TRUE(rig.deck.PlayControl().IsRunning());
    EXPECT_EQ(rig.deck.PitchStage().Pitch(), kNormal);
  }
  NoteOn(rig.deck, NOTE_SEARCHOFF);
  rig.Pull(512);
  EXPECT_EQ(rig.deck.Transport().RequestedSpeed(), 0);
  EXPECT_FALSE(rig.deck.IsPlaying());
  t->Release();
}

TEST_F(PlayerTest, PlayedAfterNinetyPercentOfAShortTrackOrAMinuteOfALongOne) {
  SetReferenceClock(&FakeClock);
  struct Case {
    int seconds;
    int playedAfterMs;
  } cases[] = {{40, 36000}, {70, 60000}};
  for (const Case& c : cases) {
    DeckRig rig;
    OVTrack* t = rig.Load(rig.Wav("t.wav", 8000, 1, int64_t(8000) * c.seconds, [](int64_t, int) { return 0.1; }));
    rig.deck.OnCommand(CMD_IDLE, 0, 0);
    NoteOn(rig.deck, NOTE_PLAY);
    rig.events.Take();
    auto tick = [&](double ms) {
      FakeNow() = FakeNow().load() + ms;
      rig.deck.OnCommand(CMD_IDLE, 0, 0);
      for (auto& e : rig.events.Take())
        if (e.code == PLYEVT_PLAYED) return true;
      return false;
    };
    // A search does not count towards play time.
    NoteOn(rig.deck, 12);
    EXPECT_FALSE(tick(100000));
    NoteOn(rig.deck, NOTE_SEARCHOFF);
    int elapsed = 0;
    bool played = false;
    while (!played && elapsed < 100000) {
      played = tick(500);
      elapsed += 500;
    }
    EXPECT_TRUE(played);
    EXPECT_GT(elapsed, c.playedAfterMs - 500) << c.seconds;
    EXPECT_LE(elapsed, c.playedAfterMs + 500) << c.seconds;
    EXPECT_FALSE(tick(100000));  // once per load
    t->Release();
  }
}

// Nothing stops this deck at the end of its track: it plays on into silence. A whole play that its
// pitch made shorter than a minute counts there, once; a play that jumped over a part does not.
TEST_F(PlayerTest, AWholePlayCountsAtTheEndOnceHoweverShortItsPitchMadeIt) {
  SetReferenceClock(&FakeClock);
  constexpr uint32_t kRate = 8000;
  constexpr int kSeconds = 61;  // 56.5 s by the clock at +8 %
  for (bool jumped : {false, true}) {
    DeckRig rig(kRate);
    OVTrack* t = rig.Load(rig.Wav("w.wav", kRate, 1, int64_t(kRate) * kSeconds, [](int64_t, int) { return 0.1; }));
    ASSERT_NE(t, nullptr);
    rig.deck.OnCommand(PLYCMD_PITCH, FloatToParam(1.08f), 0);
    if (jumped) rig.deck.OnCommand(PLYCMD_SEEK, kSeconds * 150, 0);  // 15 % in
    const int64_t length = rig.deck.PlayControl().GetLength();
    rig.deck.OnCommand(CMD_IDLE, 0, 0);
    NoteOn(rig.deck, NOTE_PLAY);
    int played = 0;
    // On to a second past the end, as the clock follows the audio, ticking at every block.
    for (int i = 0; i < 2 * kSeconds * int(kRate) / int(DeckRig::kBlock) &&
                    rig.deck.PlayControl().GetPosition() < length + kRate;
         ++i) {
      const int64_t at = rig.deck.Reader().GetPosition();
      if (at + 4096 < rig.deck.Reader().GetLength()) rig.WaitCached(at, 4096, 200);
      FakeNow() = FakeNow().load() + DeckRig::kBlock * 1000.0 / kRate;
      rig.Pull(DeckRig::kBlock);
      rig.deck.OnCommand(CMD_IDLE, 0, 0);
      for (const Event& e : rig.events.Take()) played += e.code == PLYEVT_PLAYED;
    }
    EXPECT_GE(rig.deck.PlayControl().GetPosition(), length + kRate) << jumped;
    EXPECT_EQ(played, jumped ? 0 : 1) << jumped;
    t->Release();
  }
}

TEST_F(PlayerTest, VolumeCommandsAndBounds) {
  DeckRig rig;
  rig.deck.OnCommand(PLYCMD_VOLUME, FloatToParam(-3.7f), 0);
  EXPECT_EQ(rig.deck.OutputVolume().Volume(), -30);
  Controller(rig.deck, CTRL_VOLUME, 0);
  EXPECT_EQ(rig.deck.OutputVolume().Volume(), -900);
  rig.events.Take();
  NoteOn(rig.deck, NOTE_VOLDOWN);  // already at the bottom
  EXPECT_TRUE(rig.events.Take().empty());
  Controller(rig.deck, CTRL_VOLUME, 127);
  NoteOn(rig.deck, NOTE_VOLUP);  // already at the top
  EXPECT_TRUE(rig.events.Take().empty());
  NoteOn(rig.deck, NOTE_VOLDOWN);
  auto ev = rig.events.Take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, PLYEVT_VOLUME);
  EXPECT_EQ(ParamToInt(ev[0].p1), MidiCtrlToDbValue(126));
}

// Each controller takes its value as what it is: a percentage of the track, a fader's signed travel
// (the desktop's fader reaches 254, the controller's hardware sends signed bytes), a 7-bit level, a
// search step or a relative code. A value the controller cannot mean does nothing; it is not moved
// into the controller's range.
TEST_F(PlayerTest, ControllersReadTheirValuesAsTheirRowsSay) {
  DeckRig rig;
  OVTrack* t = rig.Load(rig.Wav("k.wav", 44100, 2, 44100, [](int64_t, int) { return 0.1; }));
  // Before each case the controlled state is put back where it was; a refused value leaves it there.
  auto reset = [&](uint16_t ctrl) {
    switch (ctrl) {
      case CTRL_POSITION:
        rig.deck.DoSetPosition(22050);
        break;
      case CTRL_VOLUME:
        rig.deck.OnCommand(PLYCMD_VOLUME, FloatToParam(-3.7f), 0);  // -30 tenths
        break;
      case CTRL_SEARCHFWD:
      case CTRL_SEARCHREV:
        NoteOn(rig.deck, NOTE_SEARCHOFF);
        break;
      default:
        rig.deck.OnCommand(PLYCMD_PITCH, FloatToParam(1.0f), 0);
        break;
    }
  };
  auto state = [&](uint16_t ctrl) -> int64_t {
    switch (ctrl) {
      case CTRL_POSITION:
        return rig.deck.PlayControl().GetPosition();
      case CTRL_VOLUME:
        return rig.deck.OutputVolume().Volume();
      case CTRL_SEARCHFWD:
      case CTRL_SEARCHREV:
        return rig.deck.Transport().RequestedSpeed();
      default:
        return rig.deck.BasePitch();
    }
  };
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  const struct {
    uint16_t ctrl;
    int32_t value;
    int64_t expected;
  } cases[] = {
      {CTRL_POSITION, 0, 0},
      {CTRL_POSITION, 4, 1764},
      {CTRL_POSITION, 100, 44100},
      {CTRL_POSITION, 101, 22050},
      {CTRL_POSITION, -4, 22050},
      {CTRL_PITCHUP, 4, 100393700},
      {CTRL_PITCHUP, -4, 99606299},
      {CTRL_PITCHUP, 127, 112500000},
      {CTRL_PITCHDOWN, 254, 75000000},
      {CTRL_PITCHDOWN, -128, 112598425},
      {CTRL_PITCHUP, kMax, 800000000},
      {CTRL_PITCHDOWN, kMax, -800000000},
      {CTRL_VOLUME, 0, -900},
      {CTRL_VOLUME, 4, -480},
      {CTRL_VOLUME, 127, 135},
      {CTRL_VOLUME, 128, -30},
      {CTRL_VOLUME, -4, -30},
      {CTRL_SEARCHFWD, 7, 800000000},
      {CTRL_SEARCHFWD, 8, kNormal},
      {CTRL_SEARCHFWD, -4, kNormal},
      {CTRL_SEARCHREV, 0, 0},
      {CTRL_SEARCHREV, 7, -700000000},
      {CTRL_SEARCHREV, -4, kNormal},
      {CTRL_FINEPITCH, 64, kNormal},
      {CTRL_FINEPITCH, 0, kNormal + 10000},
      {CTRL_FINEPITCH, 40, kNormal + 10000},
      {CTRL_FINEPITCH, 41, kNormal - 10000},
      {CTRL_FINEPITCH, 127, kNormal - 10000},
      {CTRL_FINEPITCH, 4, kNormal + 10000},
      {CTRL_FINEPITCH, -4, kNormal - 10000},
  };
  for (const auto& c : cases) {
    reset(c.ctrl);
    Controller(rig.deck, c.ctrl, static_cast<uint32_t>(c.value));
    EXPECT_EQ(state(c.ctrl), c.expected) << "controller " << c.ctrl << " value " << c.value;
  }
  t->Release();
}

TEST_F(PlayerTest, CueButtonOnAStoppedDeckAndCueSlots) {
  DeckRig rig;
  OVTrack* t = rig.Load(rig.Wav("c.wav", 44100, 2, 44100 * 4, [](int64_t, int) { return 0.1; }));
  // With three slots the cue buttons reach slot 0 only (cue count / 2).
  rig.events.Take();
  NoteOn(rig.deck, NOTE_NEXTCUE);
  EXPECT_EQ(rig.deck.SelectedCue(), 0);
  rig.deck.OnCommand(PLYCMD_SELECTCUE, 2, 0);
  EXPECT_EQ(rig.deck.SelectedCue(), 0);
  rig.deck.OnCommand(PLYCMD_PLAYCUE, 3, 0);  // past the cue count
  rig.deck.OnCommand(PLYCMD_CUE, 3, 0);
  EXPECT_TRUE(rig.events.Take().empty());

  // Store a cue at 1 s in live pause, then the cue button toggles between it and the start.
  rig.deck.OnCommand(PLYCMD_SEEK, 1000, 0);
  NoteOn(rig.deck, NOTE_LIVEPAUSE);
  EXPECT_EQ(rig.events.TakeCodes(), (std::vector<uint32_t>{PLYEVT_POSITION, PLYEVT_PLAYING, PLYEVT_PAUSED}));
  NoteOn(rig.deck, NOTE_CUE);
  NoteOff(rig.deck, NOTE_CUE);
  auto ev = rig.events.Take();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0].code, PLYEVT_CUED);
  EXPECT_EQ(ev[0].p1, 1000u);
  EXPECT_FALSE(rig.deck.Reader().IsCueEmpty(0));
  EXPECT_EQ(rig.deck.PlayControl().GetPosition(), 44100);

  NoteOn(rig.deck, NOTE_CUE);  // standing on the cue: back to the start
  EXPECT_EQ(rig.deck.PlayControl().GetPosition(), 0);
  EXPECT_EQ(rig.events.TakeCodes(), (std::vector<uint32_t>{PLYEVT_STOPPED, PLYEVT_POSITION}));
  NoteOn(rig.deck, NOTE_CUE);  // and to the cue again
  EXPECT_EQ(rig.deck.PlayControl().GetPosition(), 44100);
  EXPECT_EQ(rig.events.TakeCodes(), (std::vector<uint32_t>{PLYEVT_CUED, PLYEVT_POSITION}));
  t->Release();
}

TEST_F(PlayerTest, JogOnAStoppedDeckEntersLivePauseAndNudges) {
  DeckRig rig;
  OVTrack* t = rig.Load(rig.Wav("j.wav", 44100, 2, 44100, [](int64_t, int) { return 0.1; }));
  rig.events.Take();
  Controller(rig.deck, CTRL_JOG, 64);
  EXPECT_TRUE(rig.events.Take().empty());
  Controller(rig.deck, CTRL_JOG, 1);
  EXPECT_EQ(rig.events.TakeCodes(), (std::vector<uint32_t>{PLYEVT_PLAYING, PLYEVT_PAUSED}));
  EXPECT_TRUE(rig.deck.PlayControl().IsRunning());
  EXPECT_TRUE(rig.deck.Paused());
  EXPECT_EQ(rig.deck.Transport().RequestedSpeed(), 0);
  NoteOn(rig.deck, NOTE_STOP);
  EXPECT_FALSE(rig.deck.PlayControl().IsRunning());
  EXPECT_FALSE(rig.deck.Paused());
  t->Release();
}

TEST_F(PlayerTest, ALoadStillQueuedWhenTheDeckGoesReleasesItsTrack) {
  tarn_testing::TempDir dir;
  std::string path = dir.file("q.wav");
  WriteWav(path, 44100, 2, 4410, [](int64_t, int) { return 0.1; });
  OVTrack* t = MakeTrack(path);
  ASSERT_NE(t, nullptr);
  {
    CtovraPlayerSimple deck(SRC_PLAYERB, 3);  // its thread never runs
    t->Retain();
    deck.PostCommand(PLYCMD_LOAD, reinterpret_cast<uintptr_t>(t), 0);
    EXPECT_EQ(t->RetainCount(), 2);
  }
  EXPECT_EQ(t->RetainCount(), 1);
  t->Release();
}

TEST_F(PlayerTest, NegativePositionsReportAsZero) {
  DeckRig rig;
  OVTrack* t = rig.Load(rig.Wav("n.wav", 44100, 2, 44100, [](int64_t, int) { return 0.1; }));
  rig.events.Take();
  rig.deck.DoSetPosition(-44100);
  auto ev = rig.events.Take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, PLYEVT_POSITION);
  EXPECT_EQ(ev[0].p1, 0u);
  t->Release();
}

TEST_F(PlayerTest, UnloadEndsAStepAndTheTemporaryPlayItStarted) {
  DeckRig rig;
  OVTrack* t = rig.Load(rig.Wav("u.wav", 44100, 2, 44100, [](int64_t, int) { return 0.1; }));
  NoteOn(rig.deck, NOTE_STEPSTART);  // from STOPPED: temporary play
  ASSERT_TRUE(rig.deck.Stepping());
  ASSERT_TRUE(rig.deck.TemporaryPlay());
  rig.deck.OnCommand(PLYCMD_STEP, IntToParam(200), 0);  // a step still to play when the track goes
  OVTrack* t2 = rig.Load(rig.Wav("u2.wav", 44100, 2, 44100 * 2, [](int64_t, int) { return 0.1; }));
  EXPECT_FALSE(rig.deck.Stepping());
  EXPECT_FALSE(rig.deck.TemporaryPlay());
  // The new track plays at its pitch from the first block, with nothing of the old step left.
  ASSERT_TRUE(rig.WaitCached(0, 44100));
  NoteOn(rig.deck, NOTE_PLAY);
  rig.Pull(DeckRig::kBlock * 20);
  EXPECT_NEAR(double(rig.deck.PlayControl().GetPosition()), DeckRig::kBlock * 20.0, 64.0);
  rig.StartPump();  // stopping waits for the audio thread's fade-out
  NoteOn(rig.deck, NOTE_STOP);
  rig.StopPump();
  // The new track is a plain STOPPED deck: the jog enters live pause instead of stepping nothing.
  rig.events.Take();
  Controller(rig.deck, CTRL_JOG, 1);
  EXPECT_EQ(rig.events.TakeCodes(), (std::vector<uint32_t>{PLYEVT_PLAYING, PLYEVT_PAUSED}));
  NoteOn(rig.deck, NOTE_UNLOAD);
  t->Release();
  t2->Release();
}

TEST_F(PlayerTest, AStepThatRunsOutRestoresTheBasePitchChosenAfterItsEnd) {
  DeckRig rig;
  OVTrack* t = rig.Load(rig.Wav("st.wav", 44100, 2, 44100 * 3, [](int64_t, int) { return 0.1; }));
  ASSERT_TRUE(rig.WaitCached(0, 44100));
  NoteOn(rig.deck, NOTE_PLAY);
  rig.Pull(2048);
  NoteOn(rig.deck, NOTE_STEPSTART);  // while playing: no temporary play
  rig.deck.OnCommand(PLYCMD_STEP, IntToParam(7), 0);
  rig.Pull(1024);
  NoteOn(rig.deck, NOTE_STEPEND);
  // The fader moves while the step is still running out.
  rig.deck.OnCommand(PLYCMD_PITCH, FloatToParam(1.1f), 0);
  ASSERT_EQ(rig.deck.BasePitch(), 110000000);
  rig.Pull(DeckRig::kBlock * 90);  // a second: well past the step's end
  EXPECT_EQ(rig.deck.PitchStage().Pitch(), 110000000);
  EXPECT_EQ(rig.deck.TemporaryPlay(), 0);
  EXPECT_EQ(rig.deck.Waiting(), 0u);  // no cue press was posted
  t->Release();
}

TEST_F(PlayerTest, CueCommandReportsAndRemembersTheSlotInEveryState) {
  DeckRig rig(44100, SRC_PLAYERA, 6);  // slots 0..2 selectable, 3..5 their loop ends
  OVTrack* t = rig.Load(rig.Wav("cc.wav", 44100, 2, 44100 * 2, [](int64_t, int) { return 0.1; }));
  NoteOn(rig.deck, NOTE_LIVEPAUSE);
  rig.events.Take();
  struct Case {
    uint32_t slot;
    bool selectable;
  } cases[] = {{2, true}, {1, true}, {4, false}};
  for (const Case& c : cases) {
    ASSERT_TRUE(rig.deck.Paused() && rig.deck.PlayControl().IsRunning());
    unsigned short before = rig.deck.SelectedCue();
    rig.deck.OnCommand(PLYCMD_CUE, c.slot, 0);
    // In live pause the cue command only sets the speed, then reports the position as always.
    EXPECT_EQ(rig.events.TakeCodes(), (std::vector<uint32_t>{PLYEVT_POSITION})) << c.slot;
    NoteOn(rig.deck, NOTE_LASTCUE);
    auto ev = rig.events.Take();
    if (c.selectable) {
      ASSERT_EQ(ev.size(), 1u) << c.slot;
      EXPECT_EQ(ev[0].code, PLYEVT_CUESELECTED);
      EXPECT_EQ(ev[0].p1, c.slot);
      EXPECT_EQ(rig.deck.SelectedCue(), c.slot);
    } else {
      EXPECT_TRUE(ev.empty()) << c.slot;
      EXPECT_EQ(rig.deck.SelectedCue(), before);
    }
    // The command set the transport to normal speed; back to live pause's hold for the next row.
    rig.deck.Transport().Speed(0);
  }
  t->Release();
}

TEST_F(PlayerTest, MeterValuesOfAOneChannelChainShowOnBothHalves) {
  DeckRig rig;
  rig.deck.Output()->SetFrameSize(DeckRig::kBlock, 1, 44100);
  OVTrack* t = rig.Load(rig.Wav("m.wav", 44100, 1, 44100, [](int64_t, int) { return 0.5; }));
  ASSERT_TRUE(rig.WaitCached(0, 44100));
  NoteOn(rig.deck, NOTE_PLAY);
  std::vector<double> block(DeckRig::kBlock);
  for (int i = 0; i < 20; ++i) rig.deck.Output()->ReadSamples(block.data(), DeckRig::kBlock, 1);
  rig.events.Take();
  rig.deck.OnCommand(CMD_IDLE, 0, 0);
  int seen = 0;
  for (const Event& e : rig.events.Take()) {
    if (e.code != PLYEVT_PEAK && e.code != PLYEVT_GAIN) continue;
    ++seen;
    EXPECT_GT(e.p1 >> 16, 0u) << e.code;
    EXPECT_EQ(e.p1 >> 16, e.p1 & 0xFFFF) << e.code;
  }
  EXPECT_EQ(seen, 2);
  t->Release();
}

TEST_F(PlayerTest, PitchAndVolumeParametersOutsideAnyRange) {
  DeckRig rig;
  OVTrack* t = rig.Load(rig.Wav("r.wav", 44100, 2, 44100, [](int64_t, int) { return 0.1; }));
  rig.events.Take();
  struct Case {
    float value;
    int32_t base;  // expected base pitch; the previous one stays for NaN
    bool answered;
  } pitches[] = {{1.5f, 150000000, true},    {100.0f, 800000000, true}, {-1e30f, -800000000, true},
                 {NAN, -800000000, false},   {INFINITY, 800000000, true}};
  for (const Case& c : pitches) {
    rig.deck.OnCommand(PLYCMD_PITCH, FloatToParam(c.value), 0);
    EXPECT_EQ(rig.deck.BasePitch(), c.base) << c.value;
    EXPECT_EQ(rig.deck.PitchStage().Pitch(), c.base) << c.value;
    EXPECT_EQ(rig.events.TakeCodes().size(), c.answered ? 1u : 0u) << c.value;
  }
  // Fine steps from the top of the range stay inside it, in live pause as well.
  NoteOn(rig.deck, NOTE_COARSEUP);
  EXPECT_EQ(rig.deck.BasePitch(), 800000000);
  NoteOn(rig.deck, NOTE_LIVEPAUSE);
  NoteOn(rig.deck, NOTE_COARSEUP);
  EXPECT_EQ(rig.deck.BasePitch(), 800000000);
  NoteOn(rig.deck, NOTE_STOP);
  // A pitch bend of any size keeps the base pitch within the stage's span.
  struct BCase {
    float from;
    int32_t steps;
    int32_t base;
  } bends[] = {{0.5f, -1000000, -800000000}, {1.5f, -1000000, 800000000}, {0.5f, 300000, 800000000}};
  for (const BCase& c : bends) {
    rig.deck.OnCommand(PLYCMD_PITCH, FloatToParam(c.from), 0);
    rig.deck.OnCommand(PLYCMD_PITCHBEND, IntToParam(c.steps), 0);
    EXPECT_EQ(rig.deck.BasePitch(), c.base) << c.from << " " << c.steps;
  }
  // A fader value of any size keeps the base pitch within the stage's span; a level past 7 bits is
  // no level and leaves the volume as it was.
  Controller(rig.deck, CTRL_PITCHUP, 100000000);
  EXPECT_EQ(rig.deck.BasePitch(), 800000000);
  Controller(rig.deck, CTRL_VOLUME, 127);
  Controller(rig.deck, CTRL_VOLUME, 200);
  EXPECT_EQ(rig.deck.OutputVolume().Volume(), MidiCtrlToDbValue(127));

  struct VCase {
    float db;
    int32_t tenths;
  } volumes[] = {{-3.7f, -30}, {1e30f, 10000}, {-INFINITY, -10000}, {NAN, -10000}, {2.9f, 20}};
  for (const VCase& c : volumes) {
    rig.deck.OnCommand(PLYCMD_VOLUME, FloatToParam(c.db), 0);
    EXPECT_EQ(rig.deck.OutputVolume().Volume(), c.tenths) << c.db;
  }
  t->Release();
}

namespace {
// A stage in front of the pitch stage, as a deck that extends the chain puts there.
struct DirectionCounter : CtovraDecoderFilter {
  void ChangeDirection() override {
    ++changes;
    CtovraDecoderFilter::ChangeDirection();
  }
  int changes = 0;
};
}  // namespace

TEST_F(PlayerTest, SearchReleaseTurnsTheStageThatFeedsThePitchStage) {
  DeckRig rig;
  OVTrack* t = rig.Load(rig.Wav("d.wav", 44100, 2, 44100, [](int64_t, int) { return 0.1; }));
  DirectionCounter front;
  front.SetSource(&rig.deck.Convertor());
  rig.deck.PitchStage().SetSource(&front);
  // The chain reads backwards while the pitch is forwards: releasing a search turns it around.
  front.ChangeDirection();
  ASSERT_NE(rig.deck.PlayControl().IsPlayingReversed(0), 0);
  front.changes = 0;
  NoteOn(rig.deck, NOTE_SEARCHOFF);
  EXPECT_EQ(front.changes, 1);
  EXPECT_EQ(rig.deck.PlayControl().IsPlayingReversed(0), 0);
  rig.deck.PitchStage().SetSource(&rig.deck.Convertor());
  t->Release();
}

TEST_F(PlayerTest, PlayStartedAfterAStepFromStopIsNormalPlay) {
  SetReferenceClock(&FakeClock);
  // The play button or a cue slot starts the deck that a step had started and play had paused.
  struct Case {
    uint32_t command;
    uintptr_t p1;
  } cases[] = {{CMD_NOTEON, MidiParam(1, NOTE_PLAY)}, {PLYCMD_PLAYCUE, 0}};
  for (const Case& c : cases) {
    DeckRig rig;
    OVTrack* t = rig.Load(rig.Wav("pp.wav", 44100, 2, 44100 * 2, [](int64_t, int) { return 0.1; }));
    ASSERT_TRUE(rig.WaitCached(0, 44100));
    rig.deck.OnCommand(PLYCMD_SEEK, 500, 0);
    NoteOn(rig.deck, NOTE_STEPSTART);  // temporary play from STOPPED
    ASSERT_TRUE(rig.deck.TemporaryPlay());
    NoteOn(rig.deck, NOTE_PLAY);  // pauses
    ASSERT_TRUE(rig.deck.Paused());
    rig.deck.OnCommand(c.command, c.p1, 127);
    EXPECT_FALSE(rig.deck.TemporaryPlay()) << c.command;
    rig.Pull(DeckRig::kBlock * 4);
    // Releasing the step key lets the step run out without stopping the playing deck.
    NoteOn(rig.deck, NOTE_STEPEND);
    rig.Pull(DeckRig::kBlock * 40);
    EXPECT_EQ(rig.deck.Waiting(), 0u) << c.command;
    // And the play counts: 90 % of this two-second track.
    rig.deck.OnCommand(CMD_IDLE, 0, 0);
    rig.events.Take();
    FakeNow() = FakeNow().load() + 2000;
    rig.deck.OnCommand(CMD_IDLE, 0, 0);
    bool played = false;
    for (const Event& e : rig.events.Take()) played |= e.code == PLYEVT_PLAYED;
    EXPECT_TRUE(played) << c.command;
    t->Release();
  }
}

TEST_F(PlayerTest, ASeekInLivePausePlaysTheNewPositionFromItsFirstChunk) {
  // Every frame tells where in the track it comes from: the value rises from 0 to 0.9 over the
  // ten seconds. At speed 0 the transport repeats the first chunk it reads after the jump, so that
  // chunk must come from the new position, not from what the ring held at its slots before.
  // Targets near the start and the end put half of the stretch outside the track.
  struct Case {
    int fileRate;
    uint32_t ms;
  } cases[] = {{44100, 6000}, {48000, 6000}, {44100, 1000}, {48000, 9900}};
  for (const Case& c : cases) {
    const int fileRate = c.fileRate;
    DeckRig rig;  // a 44.1 kHz graph
    const int64_t n = int64_t(fileRate) * 10;
    OVTrack* t = rig.Load(rig.Wav("lp.wav", fileRate, 2, n, [n](int64_t k, int) { return 0.9 * double(k) / double(n); }));
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(rig.WaitCached(0, 44100));
    NoteOn(rig.deck, NOTE_LIVEPAUSE);
    rig.Pull(4096);
    ASSERT_TRUE(rig.deck.Paused());
    ASSERT_EQ(rig.deck.Transport().RequestedSpeed(), 0);

    rig.deck.OnCommand(PLYCMD_SEEK, c.ms, 0);
    std::vector<double> out = rig.Pull(16384);
    // After the block that crosses over from the old position, everything lies within a chunk or two
    // of the target (8000 frames of the 441000 the output holds).
    const double expected = 0.9 * c.ms / 10000.0, tolerance = 0.9 * 8000.0 / 441000.0;
    int off = 0;
    for (size_t k = 1024; k < out.size() / 2; ++k) off += std::fabs(out[2 * k] - expected) > tolerance;
    EXPECT_EQ(off, 0) << fileRate << " Hz, " << c.ms << " ms; frame 2048 holds " << out[4096] << " instead of about "
                      << expected;
    t->Release();
  }
}

TEST_F(PlayerTest, SearchReleaseWhilePlayingEndsTheHoldOfARunningStep) {
  // A step holds the pitch stage at its own speed and ignores the fader; releasing a search on a
  // playing deck lets go of that hold, so the fader is obeyed again at once.
  DeckRig rig;
  OVTrack* t = rig.Load(rig.Wav("ss.wav", 44100, 2, 44100 * 3, [](int64_t, int) { return 0.1; }));
  ASSERT_TRUE(rig.WaitCached(0, 44100));
  NoteOn(rig.deck, NOTE_PLAY);
  rig.Pull(2048);  // the chain runs: requests now travel to the audio thread
  NoteOn(rig.deck, NOTE_STEPSTART);
  rig.Pull(512);
  rig.deck.OnCommand(PLYCMD_PITCH, FloatToParam(1.1f), 0);
  ASSERT_EQ(rig.deck.PitchStage().Pitch(), 0);  // held by the step
  NoteOn(rig.deck, 10);                         // search at twice the speed
  rig.Pull(512);
  NoteOn(rig.deck, NOTE_SEARCHOFF);
  EXPECT_EQ(rig.deck.Transport().RequestedSpeed(), kNormal);
  rig.deck.OnCommand(PLYCMD_PITCH, FloatToParam(1.1f), 0);
  EXPECT_EQ(rig.deck.PitchStage().Pitch(), 110000000);
  rig.Pull(512);
  EXPECT_EQ(rig.deck.PitchStage().Pitch(), 110000000);
  t->Release();
}
