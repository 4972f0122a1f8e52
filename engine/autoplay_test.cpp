// Auto-play through the whole engine on the silent device, over a playlist of generated drum tracks
// added and analysed by the record case: which deck loads what and when, the queued track's mark in
// the library, the wrap to the start, play counts, and the tempo match when a deck is loaded beside a
// playing one.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "engine/testing/engine_rig.h"
#include "tovrapalette/testing/alsa_home.h"

using namespace engine_testing;

namespace {

tarn_testing::AlsaHome g_home("");

// Rows of the library table as the test's own connection reads them, by location.
std::map<std::string, std::string> Rows(const std::string& lib, const char* column) {
  std::vector<std::string> where = tarn_testing::Column(lib, "SELECT Path FROM libtracks ORDER BY Key");
  std::vector<std::string> what =
      tarn_testing::Column(lib, (std::string("SELECT ") + column + " FROM libtracks ORDER BY Key").c_str());
  std::map<std::string, std::string> m;
  for (size_t i = 0; i < where.size() && i < what.size(); ++i) m[Path(where[i])] = what[i];
  return m;
}

// Waits until the library file says what the test expects (writes land on the task thread).
// The idle tick goes on meanwhile (the decks count play time on it).
bool WaitRows(EngineRig& rig, const char* column, const std::function<bool(std::map<std::string, std::string>)>& ok) {
  for (int i = 0; i < 1800; ++i) {
    if (ok(Rows(rig.library, column))) return true;
    rig.Tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  return false;
}

// Whether a Position value carries auto-play's mark.
bool Queued(const std::string& position) { return !position.empty() && (std::stoll(position) & 1); }

// The track an event carries, retained for the test.
OVTrack* Hold(const Event& e) {
  auto* t = reinterpret_cast<OVTrack*>(e.p1);
  t->Retain();
  return t;
}

std::vector<std::string> Tracks(const std::vector<Event>& events) {
  std::vector<std::string> v;
  for (const Event& e : events) v.push_back(e.track);
  return v;
}

CtovraPlayerLoop* Deck(EngineRig& rig, uint32_t deck) {
  return deck == SRC_PLAYERA ? rig.engine->PlayerA() : rig.engine->PlayerB();
}

// Waits until the deck has run every command posted to it before the call: it echoes a marker
// posted last. True once the echo came.
bool Drain(EngineRig& rig, uint32_t deck) {
  constexpr uintptr_t kMarker = 0x7A2E;
  size_t from = rig.log.Size();
  Deck(rig, deck)->PostCommand(PLYCMD_LOOPINFO, kMarker, 0);
  for (;;) {
    const size_t i = rig.log.WaitFor(deck, PLYEVT_LOOPINFO, from);
    if (i == 0) return false;
    if (rig.log.Events(i - 1)[0].p1 == kMarker) return true;
    from = i;
  }
}

// Auto-play off and both decks stopped, for the next case of a table: true once both decks have run
// it all, since the next case's auto-play reads what the decks have run.
bool EndCase(EngineRig& rig) {
  rig.Note(0, NOTE_AUTOPLAY, false);
  rig.Press(1, NOTE_STOP);
  rig.Press(2, NOTE_STOP);
  return Drain(rig, SRC_PLAYERA) && Drain(rig, SRC_PLAYERB);
}

// Auto-play's queue moves on at its first step after a deck took the row it sent: waits for the
// deck's answer after `from` and answers the step it calls for. False when no answer came.
bool StepPastTheTake(EngineRig& rig, uint32_t deck, size_t from) {
  const size_t took = rig.log.WaitFor(deck, PLYEVT_AUTOPLAYDONE, from);
  if (took == 0 || rig.log.WaitFor(SRC_ENGINE, ENGEVT_AUTOPLAYSTATE, took) == 0) return false;
  rig.Tick();
  return true;
}

// Makes a deck loop four beats from where it stands as soon as it has loaded a track, so that it
// plays on, and counts its play, without coming to its mix point until the test lets it go on
// (NOTE_LOOPOUT). It posts from the deck's own thread, so the loop follows the load before anything
// the test or auto-play sends after hearing of it has moved the deck far.
struct LoopOnLoad : ItovraEventHandler {
  CtovraEngineTARN* engine = nullptr;
  void OnEvent(uint32_t source, uint32_t code, uintptr_t, uintptr_t) override {
    if ((source == SRC_PLAYERA || source == SRC_PLAYERB) && code == PLYEVT_LOADED)
      (source == SRC_PLAYERA ? engine->PlayerA() : engine->PlayerB())->PostCommand(PLYCMD_CREATELOOP, 4, 0);
  }
};

// Holds one thread until another opens it (bounded, so that a broken build cannot hang).
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(m_mutex);
    m_open = true;
    m_cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(m_mutex);
    m_cv.wait_for(l, std::chrono::seconds(120), [this] { return m_open; });
  }
  void Close() {
    std::lock_guard<std::mutex> l(m_mutex);
    m_open = false;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_open = false;
};

// Holds a deck's thread in the delivery of its next event of a kind, once armed, after the handlers
// registered before this one (auto-play among them) have run, until the gate opens.
struct HoldEvent : ItovraEventHandler {
  static constexpr uintptr_t kAny = ~uintptr_t(0);
  uint32_t source = 0;
  uintptr_t param = kAny;  // only an event with this first parameter, when set
  std::atomic<uint32_t> code{0};
  std::atomic<bool> armed{false};
  Gate gate;
  void OnEvent(uint32_t s, uint32_t c, uintptr_t p1, uintptr_t) override {
    if (s == source && c == code && (param == kAny || p1 == param) && armed.exchange(false)) gate.Wait();
  }
};

}  // namespace

TEST(AutoPlay, PlaysAcrossBothDecksMarksTheQueuedTrackAndWraps) {
  EngineRig rig;
  rig.Start();
  // Short tracks whose clicks stop three seconds before their end. A deck calls for the next track
  // where its clicks stop; a track this short sends its make-ready state only at its end, and that
  // state turns the idle deck's target back to a mere load, so the step answering the call has to
  // come before it: the silent end gives the step three seconds instead of half of one.
  std::vector<std::string> files = {rig.dir.file("t0.wav"), rig.dir.file("t1.wav"), rig.dir.file("t2.wav")};
  ASSERT_TRUE(WriteBeatWav(files[0], 120, 7, 3));
  ASSERT_TRUE(WriteBeatWav(files[1], 124, 7, 3));
  ASSERT_TRUE(WriteBeatWav(files[2], 140, 7, 3));
  ASSERT_TRUE(rig.AddAndAnalyse(files));
  rig.SelectLibrary(0);
  std::vector<std::string> row(3);
  for (const std::string& f : files) {
    int r = rig.RowOf(f);
    ASSERT_GE(r, 0);
    row[size_t(r)] = f;
  }

  // Start on the second row: A loads and plays it, the last row is queued and marked.
  rig.engine->Reader()->PostCommand(RDRCMD_SETCURRENTTRACK, 1, 0);
  const size_t start = rig.log.Size();
  rig.Note(0, NOTE_AUTOPLAY);
  EXPECT_EQ(rig.log.Of(SRC_ENGINE, {ENGEVT_AUTOPLAY}, start).at(0).p1, 1u);
  ASSERT_NE(rig.log.WaitFor(SRC_PLAYERA, PLYEVT_PLAYING, start), 0u);
  ASSERT_TRUE(StepPastTheTake(rig, SRC_PLAYERA, start));
  EXPECT_EQ(Tracks(rig.log.Of(SRC_ENGINE, {ENGEVT_AUTOPLAYNEXT}, start)), (std::vector<std::string>{row[1], "", row[2]}));
  EXPECT_TRUE(WaitRows(rig, "Position", [&](auto m) { return Queued(m[row[2]]) && !Queued(m[row[1]]); }));

  // B takes the queued track, the queue wraps to the first row; A, once done, takes that.
  const size_t loadedB = rig.TickUntil(SRC_PLAYERB, PLYEVT_LOADED, start);
  ASSERT_NE(loadedB, 0u);
  ASSERT_NE(rig.TickUntil(SRC_PLAYERA, PLYEVT_LOADED, loadedB), 0u);
  std::vector<std::pair<uint32_t, std::string>> loaded;
  for (const Event& e : rig.log.Events(start))
    if ((e.source == SRC_PLAYERA || e.source == SRC_PLAYERB) && e.code == PLYEVT_LOADED)
      loaded.emplace_back(e.source, e.track);
  EXPECT_EQ(loaded, (std::vector<std::pair<uint32_t, std::string>>{{1, row[1]}, {2, row[2]}, {1, row[0]}}));
  const size_t playingB = rig.log.WaitFor(SRC_PLAYERB, PLYEVT_PLAYING, start);
  ASSERT_NE(rig.TickUntil(SRC_PLAYERA, PLYEVT_PLAYING, playingB), 0u);
  ASSERT_TRUE(StepPastTheTake(rig, SRC_PLAYERA, playingB));
  EXPECT_EQ(Tracks(rig.log.Of(SRC_ENGINE, {ENGEVT_AUTOPLAYNEXT}, start)),
            (std::vector<std::string>{row[1], "", row[2], "", row[0], "", row[1]}));
  EXPECT_TRUE(WaitRows(rig, "Position", [&](auto m) { return Queued(m[row[1]]) && !Queued(m[row[0]]); }));
  // A deck's report of a played track counts it in the library, with the time.
  {
    OVTrack* t = nullptr;
    rig.engine->Reader()->PostCommand(RDRCMD_SETCURRENTTRACK, 0, 0);
    ASSERT_EQ(rig.engine->Reader()->CurrentTrack(&t), 0);
    const int64_t before = int64_t(std::time(nullptr));
    rig.engine->OnEvent(SRC_PLAYERB, PLYEVT_PLAYED, reinterpret_cast<uintptr_t>(t), 0);
    EXPECT_EQ(t->PlayCount(), 1);
    EXPECT_GE(t->LastPlayed(), before);
    EXPECT_TRUE(WaitRows(rig, "PlayCount", [&](auto m) { return m[row[0]] == "1"; }));
    EXPECT_GE(std::stoll(Rows(rig.library, "LastPlay")[row[0]]), before);
    t->Release();
  }

  // Off: the queued mark goes, nothing is queued any more.
  const size_t off = rig.log.Size();
  rig.Note(0, NOTE_AUTOPLAY, false);
  EXPECT_EQ(rig.log.Of(SRC_ENGINE, {ENGEVT_AUTOPLAY}, off).at(0).p1, 0u);
  EXPECT_FALSE(rig.engine->AutoPlay().Running());
  EXPECT_EQ(rig.engine->AutoPlay().Queued(), nullptr);
  EXPECT_TRUE(WaitRows(rig, "Position", [&](auto m) {
    for (auto& [k, v] : m)
      if (Queued(v)) return false;
    return true;
  }));
  // Steps after the end do nothing.
  rig.engine->PostCommand(ENGCMD_AUTOPLAYSTEP, 0, 0);
  rig.Note(0, NOTE_AUTOPLAYNEXT);
  EXPECT_TRUE(rig.log.Of(SRC_ENGINE, {ENGEVT_AUTOPLAYNEXT}, off + 2).empty());
  rig.Stop();
}

// Auto-play started while deck A plays the reader's current track queues that same row; B plays it
// after A. Each deck holds an object of the row read before the other's play was counted.
TEST(AutoPlay, ATrackPlayedOnADeckAndThenQueuedToTheOtherCountsBothPlays) {
  LoopOnLoad loops;  // outlives the rig, whose end stops the decks that call it
  EngineRig rig;
  loops.engine = rig.engine;
  rig.engine->PlayerA()->RegisterHandler(&loops);
  rig.engine->PlayerB()->RegisterHandler(&loops);
  rig.Start();
  const std::string file = rig.dir.file("psyche.wav");
  ASSERT_TRUE(WriteBeatWav(file, 120, 20));
  ASSERT_TRUE(rig.AddAndAnalyse({file}));
  rig.SelectLibrary(0);

  const size_t start = rig.log.Size();
  rig.Note(1, NOTE_LOADSELECTED);
  const size_t loadedA = rig.log.WaitFor(SRC_PLAYERA, PLYEVT_LOADED, start);
  ASSERT_NE(loadedA, 0u);
  OVTrack* onA = Hold(rig.log.Events(loadedA - 1)[0]);
  ASSERT_NE(rig.log.WaitFor(SRC_PLAYERA, PLYEVT_LOOPCREATED, loadedA), 0u);
  rig.Press(1, NOTE_PLAY);
  ASSERT_NE(rig.TickUntil(SRC_PLAYERA, PLYEVT_PLAYING, start), 0u);
  rig.Note(0, NOTE_AUTOPLAY);
  ASSERT_TRUE(rig.engine->AutoPlay().Running());
  EXPECT_EQ(Tracks(rig.log.Of(SRC_ENGINE, {ENGEVT_AUTOPLAYNEXT}, start)), std::vector<std::string>{file});

  // A plays past the rule in its loop, then on to its mix point, where B takes the queued row.
  EXPECT_NE(rig.TickUntil(SRC_PLAYERA, PLYEVT_PLAYED, start, 120), 0u);
  rig.Note(1, NOTE_LOOPOUT);
  const size_t loadedB = rig.TickUntil(SRC_PLAYERB, PLYEVT_LOADED, start);
  ASSERT_NE(loadedB, 0u);
  EXPECT_EQ(rig.log.Events(loadedB - 1)[0].track, file);
  OVTrack* onB = Hold(rig.log.Events(loadedB - 1)[0]);
  EXPECT_NE(onA, onB);
  ASSERT_NE(rig.log.WaitFor(SRC_PLAYERB, PLYEVT_LOOPCREATED, loadedB), 0u);
  ASSERT_NE(rig.TickUntil(SRC_PLAYERB, PLYEVT_PLAYING, loadedB), 0u);
  rig.Note(0, NOTE_AUTOPLAY, false);  // nothing more to load: A keeps its object
  EXPECT_NE(rig.TickUntil(SRC_PLAYERB, PLYEVT_PLAYED, loadedB, 120), 0u);

  EXPECT_TRUE(WaitRows(rig, "PlayCount", [&](auto m) { return m[file] == "2"; })) << Rows(rig.library, "PlayCount")[file];
  // The objects follow once the write is done, which the row shows first.
  for (int i = 0; i < 1800 && (onA->PlayCount() != 2 || onB->PlayCount() != 2); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  EXPECT_EQ(onA->PlayCount(), 2);
  EXPECT_EQ(onB->PlayCount(), 2);
  const std::string lastPlay = Rows(rig.library, "LastPlay")[file];
  EXPECT_EQ(std::to_string(onA->LastPlayed()), lastPlay);
  EXPECT_EQ(std::to_string(onB->LastPlayed()), lastPlay);
  onA->Release();
  onB->Release();
  rig.Stop();
}

// The engine, the views and the controller hear that a deck plays before auto-play does (it is the
// decks' last handler). Auto-play started in that gap must still see the deck play: it queues the
// row and leaves the deck alone, neither loading it again nor pressing its play button (which would
// pause it).
TEST(AutoPlay, StartedBeforeItsHandlerHeardADeckPlayLeavesThatDeckPlaying) {
  Gate heard;  // outlives the rig, whose end stops the deck that may wait on it
  EngineRig rig;
  rig.engine->AutoPlay().beforeEvent = [&](uint32_t source, uint32_t code) {
    if (source == SRC_PLAYERA && code == PLYEVT_PLAYING) heard.Wait();
  };
  rig.Start();
  const std::string file = rig.dir.file("held.wav");
  ASSERT_TRUE(WriteBeatWav(file, 120, 20));
  ASSERT_TRUE(rig.AddAndAnalyse({file}));
  rig.SelectLibrary(0);

  const size_t start = rig.log.Size();
  rig.Note(1, NOTE_LOADSELECTED);
  ASSERT_NE(rig.log.WaitFor(SRC_PLAYERA, PLYEVT_LOADED, start), 0u);
  rig.Press(1, NOTE_PLAY);
  ASSERT_NE(rig.log.WaitFor(SRC_PLAYERA, PLYEVT_PLAYING, start), 0u);
  rig.Note(0, NOTE_AUTOPLAY);  // while auto-play's handler still waits to hear of the play
  heard.Open();
  ASSERT_TRUE(rig.engine->AutoPlay().Running());
  ASSERT_TRUE(Drain(rig, SRC_PLAYERA));

  EXPECT_EQ(Tracks(rig.log.Of(SRC_ENGINE, {ENGEVT_AUTOPLAYNEXT}, start)), std::vector<std::string>{file});
  EXPECT_EQ(rig.log.Of(SRC_PLAYERA, {PLYEVT_LOADED}, start).size(), 1u);
  EXPECT_TRUE(rig.log.Of(SRC_PLAYERA, {PLYEVT_PAUSED, PLYEVT_STOPPED}, start).empty());
  EXPECT_TRUE(rig.engine->PlayerA()->IsPlaying());
  EXPECT_EQ(rig.engine->AutoPlay().State(0), 2);
  rig.Note(0, NOTE_AUTOPLAY, false);
  rig.Stop();
}

// A press of the DJ's that still waits in the deck's queue does not show in what the deck
// publishes: auto-play started then reads a stopped deck. What it does there is settled when the
// deck runs it, after the press: a deck the DJ started keeps playing the DJ's track, auto-play's
// load goes back and its queue stays on the row that has not played; a deck the press left stopped
// (STOP, CUE) or empty (EJECT) is what auto-play read, and it loads and plays its row there.
TEST(AutoPlay, ADjsPressStillQueuedOnTheDeckSettlesWhatAutoPlayDoesThere) {
  HoldEvent held;  // outlives the rig, whose end stops the deck that calls it
  held.source = SRC_PLAYERA;
  held.code = PLYEVT_LOOPINFO;
  held.param = 0x4E1D;  // not Drain's marker, which may still be on its way to the later handlers
  EngineRig rig;
  rig.Start();
  rig.engine->PlayerA()->RegisterHandler(&held);  // after auto-play
  std::vector<std::string> files = {rig.dir.file("dj.wav"), rig.dir.file("r1.wav"), rig.dir.file("r2.wav")};
  for (const std::string& f : files) ASSERT_TRUE(WriteBeatWav(f, 120, 30));
  ASSERT_TRUE(rig.AddAndAnalyse(files));
  rig.SelectLibrary(0);
  std::vector<std::string> row(3);
  for (const std::string& f : files) {
    const int r = rig.RowOf(f);
    ASSERT_GE(r, 0);
    row[size_t(r)] = f;
  }
  const int djRow = rig.RowOf(files[0]);
  const std::string first = row[size_t(djRow + 1) % 3], after = row[size_t(djRow + 2) % 3];

  struct Case {
    const char* name;
    uint16_t press;
    bool djPlays;  // the press starts the DJ's track
  } const cases[] = {{"PLAY", NOTE_PLAY, true}, {"STOP", NOTE_STOP, false}, {"CUE", NOTE_CUE, false},
                     {"EJECT", NOTE_UNLOAD, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A holds the DJ's track, stopped.
    rig.engine->Reader()->PostCommand(RDRCMD_SETCURRENTTRACK, IntToParam(djRow), 0);
    size_t at = rig.log.Size();
    rig.Note(1, NOTE_LOADSELECTED);
    ASSERT_NE(rig.log.WaitFor(SRC_PLAYERA, PLYEVT_LOADED, at), 0u);
    ASSERT_TRUE(Drain(rig, SRC_PLAYERA));
    rig.engine->Reader()->PostCommand(RDRCMD_SETCURRENTTRACK, IntToParam(rig.RowOf(first)), 0);

    // A's thread is held in the delivery of an event while the DJ presses and auto-play starts.
    at = rig.log.Size();
    held.gate.Close();
    held.armed = true;
    rig.engine->PlayerA()->PostCommand(PLYCMD_LOOPINFO, held.param, 0);
    size_t holding = at;
    do holding = rig.log.WaitFor(SRC_PLAYERA, PLYEVT_LOOPINFO, holding);
    while (holding != 0 && rig.log.Events(holding - 1)[0].p1 != held.param);
    ASSERT_NE(holding, 0u);
    rig.Press(1, c.press);
    rig.Note(0, NOTE_AUTOPLAY);
    held.gate.Open();
    ASSERT_TRUE(rig.engine->AutoPlay().Running());

    const std::vector<uint32_t> transport = {PLYEVT_PLAYING, PLYEVT_PAUSED, PLYEVT_LOADREFUSED};
    auto codes = [&] {
      std::vector<uint32_t> v;
      for (const Event& e : rig.log.Of(SRC_PLAYERA, transport, at)) v.push_back(e.code);
      return v;
    };
    if (c.djPlays) {
      // Auto-play's steps answered, and whatever they sent run.
      rig.Ticks(5);
      ASSERT_TRUE(Drain(rig, SRC_PLAYERA));
      EXPECT_EQ(codes(), std::vector<uint32_t>{PLYEVT_PLAYING});
      EXPECT_EQ(rig.engine->PlayerA()->PlayState(), CtovraPlayerSimple::kPlaying);
      EXPECT_TRUE(rig.log.Of(SRC_PLAYERA, {PLYEVT_LOADED, PLYEVT_UNLOADED}, at).empty());
      // The row auto-play could not play there is still the one it plays next.
      EXPECT_EQ(Tracks(rig.log.Of(SRC_ENGINE, {ENGEVT_AUTOPLAYNEXT}, at)), std::vector<std::string>{first});
      ASSERT_NE(rig.engine->AutoPlay().Queued(), nullptr);
      EXPECT_EQ(Path(rig.engine->AutoPlay().Queued()->Location()), first);
    } else {
      const size_t loaded = rig.TickUntil(SRC_PLAYERA, PLYEVT_LOADED, at);
      ASSERT_NE(loaded, 0u);
      EXPECT_EQ(rig.log.Events(loaded - 1)[0].track, first);
      ASSERT_NE(rig.TickUntil(SRC_PLAYERA, PLYEVT_PLAYING, loaded), 0u);
      rig.Ticks(5);
      ASSERT_TRUE(Drain(rig, SRC_PLAYERA));
      EXPECT_EQ(codes(), std::vector<uint32_t>{PLYEVT_PLAYING});
      EXPECT_EQ(rig.engine->PlayerA()->PlayState(), CtovraPlayerSimple::kPlaying);
      // The queue moved once, past the row A plays.
      EXPECT_EQ(Tracks(rig.log.Of(SRC_ENGINE, {ENGEVT_AUTOPLAYNEXT}, at)),
                (std::vector<std::string>{first, "", after}));
    }

    ASSERT_TRUE(EndCase(rig));
  }
  rig.Stop();
}

// A deck the DJ paused keeps its track: auto-play waits for it, tells the views at once which deck
// it waits on, and goes on with that deck when the DJ stops it or ejects its track.
TEST(AutoPlay, WaitsOnADeckHoldingAPausedTrackAndSaysSoUntilTheDeckIsStoppedOrEjected) {
  HoldEvent stopped;  // outlives the rig, whose end stops the deck that calls it
  stopped.source = SRC_PLAYERA;
  stopped.code = PLYEVT_STOPPED;
  EngineRig rig;
  rig.Start();
  rig.engine->PlayerA()->RegisterHandler(&stopped);  // after auto-play
  const std::string paused = rig.dir.file("paused.wav"), other = rig.dir.file("other.wav"),
                    next = rig.dir.file("next.wav");
  ASSERT_TRUE(WriteBeatWav(paused, 120, 30));
  ASSERT_TRUE(WriteBeatWav(other, 122, 30));
  ASSERT_TRUE(WriteBeatWav(next, 124, 30));
  ASSERT_TRUE(rig.AddAndAnalyse({paused, other, next}));
  rig.SelectLibrary(0);
  auto waits = [&](size_t from) {
    std::vector<uintptr_t> v;
    for (const Event& e : rig.log.Of(SRC_ENGINE, {ENGEVT_AUTOPLAYWAIT}, from)) v.push_back(e.p1);
    return v;
  };

  struct Case {
    const char* name;
    bool livePause;   // A was paused by the jog (live pause), not by the play button
    bool otherPlays;  // B plays towards its mix point when auto-play starts
    uint16_t end;     // what the DJ presses on A to end the wait: STOP, or Shift+LOAD (eject)
  } const cases[] = {{"nothing else plays", false, false, NOTE_STOP},
                     {"A in live pause", true, false, NOTE_STOP},
                     {"B plays", false, true, NOTE_STOP},
                     {"A ejected", false, false, NOTE_UNLOAD},
                     {"B plays, A ejected", false, true, NOTE_UNLOAD}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A holds a track that played a moment and was paused.
    rig.engine->Reader()->PostCommand(RDRCMD_SETCURRENTTRACK, IntToParam(rig.RowOf(paused)), 0);
    size_t at = rig.log.Size();
    rig.Note(1, NOTE_LOADSELECTED);
    if (c.livePause) {
      rig.Press(1, NOTE_LIVEPAUSE);
    } else {
      rig.Press(1, NOTE_PLAY);
      ASSERT_NE(rig.log.WaitFor(SRC_PLAYERA, PLYEVT_PLAYING, at), 0u);
      rig.Press(1, NOTE_PLAY);
    }
    ASSERT_NE(rig.log.WaitFor(SRC_PLAYERA, PLYEVT_PAUSED, at), 0u);
    if (c.otherPlays) {
      rig.engine->Reader()->PostCommand(RDRCMD_SETCURRENTTRACK, IntToParam(rig.RowOf(other)), 0);
      rig.Note(2, NOTE_LOADSELECTED);
      // Held in a loop a little before the point where it calls for its successor.
      rig.engine->PlayerB()->PostCommand(PLYCMD_SEEK, 9000, 0);
      rig.engine->PlayerB()->PostCommand(PLYCMD_CREATELOOP, 4, 0);
      ASSERT_NE(rig.log.WaitFor(SRC_PLAYERB, PLYEVT_LOOPCREATED, at), 0u);
      rig.Press(2, NOTE_PLAY);
      ASSERT_NE(rig.log.WaitFor(SRC_PLAYERB, PLYEVT_PLAYING, at), 0u);
    }

    rig.engine->Reader()->PostCommand(RDRCMD_SETCURRENTTRACK, IntToParam(rig.RowOf(next)), 0);
    at = rig.log.Size();
    rig.Note(0, NOTE_AUTOPLAY);
    if (!c.otherPlays) {
      // A is the deck auto-play starts on: it waits at once, and stops waiting while it is off.
      EXPECT_EQ(waits(at), std::vector<uintptr_t>{1});
      rig.Note(0, NOTE_AUTOPLAY, false);
      rig.Note(0, NOTE_AUTOPLAY);
      EXPECT_EQ(waits(at), (std::vector<uintptr_t>{1, 0, 1}));
    } else {
      // A is needed once B calls for its successor.
      EXPECT_TRUE(waits(at).empty());
      rig.Note(2, NOTE_LOOPOUT);
      const size_t told = rig.TickUntil(SRC_ENGINE, ENGEVT_AUTOPLAYWAIT, at);
      ASSERT_NE(told, 0u);
      EXPECT_EQ(rig.log.Events(told - 1)[0].p1, 1u);
      EXPECT_NE(rig.log.WaitFor(SRC_PLAYERB, PLYEVT_AUTOMIXSTATE, at, 0), 0u);
      EXPECT_LT(rig.log.WaitFor(SRC_PLAYERB, PLYEVT_AUTOMIXSTATE, at, 0), told);
    }
    // The paused track stays where it is.
    rig.Ticks(3);
    ASSERT_TRUE(Drain(rig, SRC_PLAYERA));
    EXPECT_TRUE(rig.log.Of(SRC_PLAYERA, {PLYEVT_LOADED, PLYEVT_PLAYING}, at).empty());
    EXPECT_EQ(rig.engine->PlayerA()->PlayState(),
              c.livePause ? CtovraPlayerSimple::kLivePause : CtovraPlayerSimple::kPaused);
    const std::vector<uintptr_t> waited = waits(at);
    ASSERT_FALSE(waited.empty());
    EXPECT_EQ(waited.back(), 1u);

    // STOP or eject on A: auto-play stops waiting and plays the queued row there, also when its step
    // comes while the deck is still telling its handlers that it stopped or lost its track.
    stopped.code = c.end == NOTE_STOP ? PLYEVT_STOPPED : PLYEVT_UNLOADED;
    stopped.gate.Close();
    stopped.armed = true;
    const size_t stop = rig.log.Size();
    rig.Press(1, c.end);
    const size_t stoppedAt = rig.log.WaitFor(SRC_PLAYERA, stopped.code, stop);
    ASSERT_NE(stoppedAt, 0u);
    ASSERT_NE(rig.log.WaitFor(SRC_ENGINE, ENGEVT_AUTOPLAYSTATE, stoppedAt), 0u);
    rig.Tick();
    stopped.gate.Open();
    const size_t loaded = rig.TickUntil(SRC_PLAYERA, PLYEVT_LOADED, stop);
    ASSERT_NE(loaded, 0u);
    EXPECT_EQ(rig.log.Events(loaded - 1)[0].track, next);
    EXPECT_NE(rig.TickUntil(SRC_PLAYERA, PLYEVT_PLAYING, loaded), 0u);
    EXPECT_EQ(waits(stop), std::vector<uintptr_t>{0});

    ASSERT_TRUE(EndCase(rig));
  }
  rig.Stop();
}

TEST(AutoPlay, PrevAndNextMoveTheQueueAndAnEmptyLibraryStaysStopped) {
  EngineRig rig;
  rig.Start();
  // No playlist chosen, then nothing in the library: auto-play stays stopped, loads nothing and
  // tells the views that it is off.
  for (bool chosen : {false, true}) {
    if (chosen) rig.SelectLibrary(0);
    const size_t at = rig.log.Size();
    rig.Note(0, NOTE_AUTOPLAY);
    EXPECT_FALSE(rig.engine->AutoPlay().Running()) << chosen;
    EXPECT_EQ(rig.log.Of(SRC_ENGINE, {ENGEVT_AUTOPLAY}, at).at(0).p1, 0u) << chosen;
    EXPECT_TRUE(rig.log.Of(SRC_ENGINE, {ENGEVT_AUTOPLAYNEXT}, at).empty()) << chosen;
    rig.Note(0, NOTE_AUTOPLAY, false);
  }

  std::vector<std::string> files = {rig.dir.file("p0.wav"), rig.dir.file("p1.wav"), rig.dir.file("p2.wav")};
  for (const std::string& f : files) ASSERT_TRUE(WriteBeatWav(f, 120, 20));
  ASSERT_TRUE(rig.AddAndAnalyse(files));
  rig.SelectLibrary(0);
  std::vector<std::string> row(3);
  for (const std::string& f : files) row[size_t(rig.RowOf(f))] = f;

  const size_t at = rig.log.Size();
  rig.Note(0, NOTE_AUTOPLAY);  // A takes row 0, row 1 is queued
  ASSERT_TRUE(StepPastTheTake(rig, SRC_PLAYERA, at));
  EXPECT_EQ(rig.log.Of(SRC_ENGINE, {ENGEVT_AUTOPLAY}, at).at(0).p1, 1u);
  rig.Note(0, NOTE_AUTOPLAYPREV);  // two back (out of range: wraps to 0), then one on: row 1
  rig.Note(0, NOTE_AUTOPLAYNEXT);  // row 2
  rig.Note(0, NOTE_AUTOPLAYNEXT);  // past the end: row 0
  rig.Note(0, NOTE_AUTOPLAYPREV, false);  // note offs of 102 and 103 do nothing
  rig.Note(0, NOTE_AUTOPLAYNEXT, false);
  std::vector<std::string> queued;
  for (const std::string& t : Tracks(rig.log.Of(SRC_ENGINE, {ENGEVT_AUTOPLAYNEXT}, at)))
    if (!t.empty()) queued.push_back(t);
  EXPECT_EQ(queued, (std::vector<std::string>{row[0], row[1], row[0], row[1], row[2], row[0]}));
  EXPECT_EQ(rig.engine->AutoPlay().Index(), 0);
  rig.Note(0, NOTE_AUTOPLAY, false);
  rig.Stop();
}

TEST(AutoPlay, DeckLoadedBesideAPlayingDeckTakesItsTempo) {
  EngineRig rig;
  rig.Start();
  const std::string b = rig.dir.file("b.wav"), a = rig.dir.file("a.wav"), far = rig.dir.file("far.wav");
  ASSERT_TRUE(WriteBeatWav(b, 126, 30));
  ASSERT_TRUE(WriteBeatWav(a, 120, 30));
  ASSERT_TRUE(WriteBeatWav(far, 150, 30));
  ASSERT_TRUE(rig.AddAndAnalyse({b, a, far}));
  rig.SelectLibrary(0);

  struct Case {
    std::string track;
    bool close;
  } const cases[] = {{a, true}, {far, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.track);
    // B plays its track near its mix point; auto-play starts on A's track and loads it beside B.
    rig.engine->Reader()->PostCommand(RDRCMD_SETCURRENTTRACK, IntToParam(rig.RowOf(b)), 0);
    size_t at = rig.log.Size();
    rig.Note(2, NOTE_LOADSELECTED);
    ASSERT_NE(rig.log.WaitFor(SRC_PLAYERB, PLYEVT_LOADED, at), 0u);
    rig.engine->PlayerB()->PostCommand(PLYCMD_SEEK, 23000, 0);  // two seconds before its mix point
    rig.Press(2, NOTE_PLAY);
    ASSERT_NE(rig.log.WaitFor(SRC_PLAYERB, PLYEVT_PLAYING, at), 0u);
    rig.engine->Reader()->PostCommand(RDRCMD_SETCURRENTTRACK, IntToParam(rig.RowOf(c.track)), 0);
    at = rig.log.Size();
    rig.Note(0, NOTE_AUTOPLAY);
    const size_t loaded = rig.TickUntil(SRC_PLAYERA, PLYEVT_LOADED, at);
    ASSERT_NE(loaded, 0u);
    EXPECT_EQ(rig.log.Events(loaded - 1)[0].track, c.track);
    rig.Ticks(5);
    std::vector<Event> match = rig.log.Of(SRC_ENGINE, {ENGEVT_BPMSMATCH}, at);
    std::vector<Event> pitch = rig.log.Of(SRC_PLAYERA, {PLYEVT_PITCH}, loaded);
    if (c.close) {
      ASSERT_EQ(match.size(), 1u);
      EXPECT_EQ(match[0].p1, 0u);
      ASSERT_FALSE(pitch.empty());
      // A now plays at B's tempo: 126 / 120 of its own speed.
      EXPECT_NEAR(ParamToFloat(pitch.back().p1), 126.0 / 120.0, 0.01);
    } else {
      EXPECT_TRUE(match.empty());
      ASSERT_FALSE(pitch.empty());
      EXPECT_FLOAT_EQ(ParamToFloat(pitch.back().p1), 1.0f);
    }
    rig.Note(0, NOTE_AUTOPLAY, false);
    rig.Press(1, NOTE_STOP);
    rig.Press(2, NOTE_STOP);
    rig.Ticks(3);
  }
  rig.Stop();
}

// Rows whose files went bad after they were added (deleted, overwritten with bytes that are not
// audio, made a link to the library's own -shm): auto-play leaves each behind and loads the next on
// the same deck, so that the rows it can play follow in order, each taking over while the one before
// still plays, as any hand-over; each failure is told once, with its cause.
TEST(AutoPlay, LeavesRowsThatCannotBeLoadedAndPlaysTheNextInTimeForTheMix) {
  EngineRig rig;
  rig.Start();
  std::vector<std::string> files;
  for (int i = 0; i < 6; ++i) {
    files.push_back(rig.dir.file("row" + std::to_string(i) + ".wav"));
    // As in the first test: the silent end gives the steps time before the make-ready state.
    ASSERT_TRUE(WriteBeatWav(files.back(), 120 + 2 * i, 7, 3));
  }
  ASSERT_TRUE(rig.AddAndAnalyse(files));
  rig.SelectLibrary(0);
  std::vector<std::string> row(6);
  for (const std::string& f : files) {
    const int r = rig.RowOf(f);
    ASSERT_GE(r, 0);
    row[size_t(r)] = f;
  }
  ASSERT_TRUE(std::filesystem::exists(rig.library + "-shm"));
  std::filesystem::remove(row[1]);
  std::ofstream(row[2], std::ios::trunc) << std::string(65536, '\x5a');
  std::filesystem::remove(row[3]);
  std::filesystem::create_symlink(rig.library + "-shm", row[3]);

  const size_t start = rig.log.Size();
  rig.Note(0, NOTE_AUTOPLAY);
  const size_t playsA = rig.TickUntil(SRC_PLAYERA, PLYEVT_PLAYING, start);
  ASSERT_NE(playsA, 0u);
  const size_t playsB = rig.TickUntil(SRC_PLAYERB, PLYEVT_PLAYING, playsA);
  ASSERT_NE(playsB, 0u);
  const size_t playsAAgain = rig.TickUntil(SRC_PLAYERA, PLYEVT_PLAYING, playsB);
  ASSERT_NE(playsAAgain, 0u);
  rig.Note(0, NOTE_AUTOPLAY, false);

  std::vector<std::pair<uint32_t, std::string>> loaded;
  std::vector<std::pair<uint32_t, uintptr_t>> failed;
  for (const Event& e : rig.log.Events(start)) {
    if ((e.source == SRC_PLAYERA || e.source == SRC_PLAYERB) && e.code == PLYEVT_LOADED)
      loaded.emplace_back(e.source, e.track);
    if ((e.source == SRC_PLAYERA || e.source == SRC_PLAYERB) && e.code == PLYEVT_LOADFAILED)
      failed.emplace_back(e.source, e.p1);
  }
  EXPECT_EQ(loaded, (std::vector<std::pair<uint32_t, std::string>>{{1, row[0]}, {2, row[4]}, {1, row[5]}}));
  EXPECT_EQ(failed, (std::vector<std::pair<uint32_t, uintptr_t>>{
                        {2, LOADFAIL_MISSING}, {2, LOADFAIL_NOTAUDIO}, {2, LOADFAIL_REFUSED}}));
  // Each deck stops at its mix point only after the next one has started: no silence between.
  const size_t stopsA = rig.TickUntil(SRC_PLAYERA, PLYEVT_STOPPED, playsA);
  ASSERT_NE(stopsA, 0u);
  EXPECT_LT(playsB, stopsA);
  const size_t stopsB = rig.TickUntil(SRC_PLAYERB, PLYEVT_STOPPED, playsB);
  ASSERT_NE(stopsB, 0u);
  EXPECT_LT(playsAAgain, stopsB);
  EXPECT_TRUE(rig.log.Of(SRC_ENGINE, {ENGEVT_AUTOPLAYNOLOAD}, start).empty());
  rig.Press(1, NOTE_STOP);
  rig.Stop();
}

// A list none of whose rows can be loaded: auto-play tries each once, tells each failure, then ends
// and says why instead of waiting on a deck that never plays.
TEST(AutoPlay, EndsAndSaysSoWhenNoRowOfTheListCanBeLoaded) {
  EngineRig rig;
  rig.Start();
  const std::vector<std::string> files = {rig.dir.file("gone0.wav"), rig.dir.file("gone1.wav")};
  for (const std::string& f : files) ASSERT_TRUE(WriteBeatWav(f, 120, 7, 3));
  ASSERT_TRUE(rig.AddAndAnalyse(files));
  rig.SelectLibrary(0);
  for (const std::string& f : files) std::filesystem::remove(f);

  const size_t start = rig.log.Size();
  rig.Note(0, NOTE_AUTOPLAY);
  const size_t told = rig.TickUntil(SRC_ENGINE, ENGEVT_AUTOPLAYNOLOAD, start);
  ASSERT_NE(told, 0u);
  const size_t off = rig.TickUntil(SRC_ENGINE, ENGEVT_AUTOPLAY, told);
  ASSERT_NE(off, 0u);
  EXPECT_EQ(rig.log.Events(off - 1)[0].p1, 0u);
  EXPECT_FALSE(rig.engine->AutoPlay().Running());
  rig.Ticks(5);
  std::vector<std::string> failed;
  for (const Event& e : rig.log.Of(SRC_PLAYERA, {PLYEVT_LOADFAILED}, start)) {
    EXPECT_EQ(e.p1, LOADFAIL_MISSING);
    failed.push_back(e.track);
  }
  std::vector<std::string> sorted = failed, expected = files;
  std::sort(sorted.begin(), sorted.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected);
  EXPECT_EQ(rig.log.Of(SRC_ENGINE, {ENGEVT_AUTOPLAYNOLOAD}, start).size(), 1u);
  EXPECT_TRUE(rig.log.Of(SRC_PLAYERB, {PLYEVT_LOADFAILED}, start).empty());
  rig.Stop();
}

// The DJ's LOAD of a row whose file is gone, while auto-play runs: the deck keeps what it held and
// says why, and auto-play, whose own load this was not, keeps its queue where it was.
TEST(AutoPlay, ADJsLoadOfAMissingRowLeavesTheDeckAndTheQueueAsTheyWere) {
  LoopOnLoad loops;  // outlives the rig, whose end stops the decks that call it
  EngineRig rig;
  loops.engine = rig.engine;
  rig.engine->PlayerA()->RegisterHandler(&loops);
  rig.engine->PlayerB()->RegisterHandler(&loops);
  rig.Start();
  const std::vector<std::string> files = {rig.dir.file("kept.wav"), rig.dir.file("next.wav"),
                                          rig.dir.file("gone.wav")};
  for (const std::string& f : files) ASSERT_TRUE(WriteBeatWav(f, 120, 20));
  ASSERT_TRUE(rig.AddAndAnalyse(files));
  rig.SelectLibrary(0);
  std::filesystem::remove(files[2]);

  // A plays the first row in a loop, auto-play queues the second; B holds the first row too.
  rig.engine->Reader()->PostCommand(RDRCMD_SETCURRENTTRACK, IntToParam(rig.RowOf(files[0])), 0);
  size_t at = rig.log.Size();
  rig.Note(0, NOTE_AUTOPLAY);
  ASSERT_NE(rig.TickUntil(SRC_PLAYERA, PLYEVT_PLAYING, at), 0u);
  ASSERT_TRUE(StepPastTheTake(rig, SRC_PLAYERA, at));
  ASSERT_NE(rig.log.WaitFor(SRC_PLAYERA, PLYEVT_LOOPCREATED, at), 0u);
  rig.Note(2, NOTE_LOADSELECTED);
  ASSERT_NE(rig.log.WaitFor(SRC_PLAYERB, PLYEVT_LOADED, at), 0u);
  const int32_t index = rig.engine->AutoPlay().Index();

  at = rig.log.Size();
  rig.engine->Reader()->PostCommand(RDRCMD_SETCURRENTTRACK, IntToParam(rig.RowOf(files[2])), 0);
  rig.Note(2, NOTE_LOADSELECTED);
  const size_t failed = rig.log.WaitFor(SRC_PLAYERB, PLYEVT_LOADFAILED, at);
  ASSERT_NE(failed, 0u);
  EXPECT_EQ(rig.log.Events(failed - 1)[0].p1, LOADFAIL_MISSING);
  EXPECT_EQ(rig.log.Events(failed - 1)[0].track, files[2]);
  rig.Ticks(5);
  ASSERT_TRUE(Drain(rig, SRC_PLAYERB));
  EXPECT_TRUE(rig.log.Of(SRC_PLAYERB, {PLYEVT_UNLOADED, PLYEVT_LOADED}, at).empty());
  EXPECT_EQ(rig.log.Of(SRC_PLAYERB, {PLYEVT_LOADFAILED}, at).size(), 1u);
  EXPECT_EQ(rig.engine->AutoPlay().Index(), index);
  EXPECT_TRUE(rig.log.Of(SRC_ENGINE, {ENGEVT_AUTOPLAYNEXT, ENGEVT_AUTOPLAYNOLOAD}, at).empty());
  EXPECT_TRUE(rig.engine->AutoPlay().Running());
  // B's track is still there to play.
  rig.Press(2, NOTE_PLAY);
  EXPECT_NE(rig.log.WaitFor(SRC_PLAYERB, PLYEVT_PLAYING, at), 0u);
  rig.Note(0, NOTE_AUTOPLAY, false);
  rig.Press(1, NOTE_STOP);
  rig.Press(2, NOTE_STOP);
  rig.Stop();
}
