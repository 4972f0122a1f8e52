// The TCU driver on the TCU model, with a real library file read through its own reader: the
// start-up delay, the record-case list and its highlight, browsing with the jog and the selector,
// sorting, the next playlist, the search, the deck areas, the settings pages, LEDs and blinking,
// unplugging and plugging in again. Pictures of the pages go to the test folder and to shots/.

#include "engine/tcu/tcu_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "engine/controllers.h"
#include "engine/tcu/tcu_bitmaps.h"
#include "engine/tcu/testing/tcu_rig.h"
#include "player/player_codes.h"
#include "recordcase/database.h"
#include "recordcase/playlist.h"
#include "recordcase/reader.h"
#include "recordcase/recordcase.h"
#include "recordcase/testing/playlists.h"
#include "recordcase/track.h"

using namespace OrvaneSDK;
using namespace Orvane::Recordcase;
using tcu_testing::DigitAt;

namespace {

struct Posted {
  uint32_t command;
  uintptr_t p1, p2;
};

// Stands in for the engine or a deck: keeps what is posted; a deck releases the tracks it gets.
class Recorder final : public ItovraCommandTarget {
 public:
  void RegisterHandler(ItovraEventHandler*) override {}
  void UnregisterHandler(ItovraEventHandler*) override {}
  void PostCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override {
    posted.push_back({command, p1, p2});
    if (command == PLYCMD_LOAD && p1) {
      auto* t = reinterpret_cast<OVTrack*>(p1);
      loaded.push_back(t->Name() ? t->Name() : "");
      t->Release();
    }
  }
  bool Has(uint32_t command, uintptr_t p1, uintptr_t p2) const {
    for (const Posted& p : posted)
      if (p.command == command && p.p1 == p1 && p.p2 == p2) return true;
    return false;
  }
  std::vector<Posted> posted;
  std::vector<std::string> loaded;
};

tarn_testing::Row Track(const std::string& name, const std::string& artist, double bpm, const std::string& comment = "") {
  tarn_testing::Row r;
  r.name = name;
  r.artist = artist;
  r.bpm = bpm;
  r.comment = comment;
  return r;
}

class Driver : public ::testing::Test {
 protected:
  void Start(const std::vector<tarn_testing::Row>& rows, int discs = 0, int connected = 1) {
    ASSERT_EQ(OVRecordcase::CreateDatabase(path.c_str()), 0);
    sqlite3* db = OpenConnection(path.c_str());
    ASSERT_NE(db, nullptr);
    {
      tarn_testing::RowWriter writer(db, "libtracks");
      for (const auto& r : rows) writer.Insert(r);
    }
    for (int i = 0; i < discs; ++i) {
      const std::string name = "Disc " + std::to_string(i + 1);
      sqlite3_exec(db, ("INSERT INTO adsplaylists (Name, Sort, SortOrder) VALUES ('" + name + "', 20, 0)").c_str(),
                   nullptr, nullptr, nullptr);
      const std::string key = std::to_string(sqlite3_last_insert_rowid(db));
      sqlite3_exec(db, ("INSERT INTO sources VALUES (NULL, '" + key + "', 3, '/dev/sr" + std::to_string(i) + "')").c_str(),
                   nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    ASSERT_EQ(OVRecordcase::Create(SRC_RECORDCASE, &recordcase), 0);
    recordcase->SetAutoScan(0);
    ASSERT_EQ(recordcase->Initialize(path.c_str()), 0);
    CtovraCommandHelper::SetTargetsForTesting(&engine, &deckA, &deckB);
    CtovraControllerTcu::RegisterUsbNotification(&helper);
    tcu = CtovraControllerTcu::Create();
    ASSERT_EQ(tcu->Initialize(&helper, recordcase), connected);
  }
  void TearDown() override {
    if (tcu) {
      tcu->Uninitialize();
      tcu->Release();
    }
    CtovraControllerTcu::UnregisterUsbNotification();
    CtovraCommandHelper::SetTargetsForTesting(nullptr, nullptr, nullptr);
    if (recordcase) {
      recordcase->Uninitialize();
      recordcase->Release();
    }
  }
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) helper.SendEvent(EVT_IDLEDONE, 0, 0);
  }
  // Through the start-up delay, and one report so that the TCU's counters are known.
  void Running() {
    Tick(50);
    ASSERT_EQ(tcu->Page(), TCUPAGE_RECORDCASE);
    usb.model.SetButtons(0, 0);
  }
  // Ticks until the refresh tick is a multiple of m (and at least one tick).
  void TickTo(int m) {
    do Tick(); while (tcu->RefreshTick() % m != 0);
  }
  std::string Main(int row) { return usb.model.TextRow(TARNADR_TEXTMAIN, row); }
  std::string Search(int row) { return usb.model.TextRow(TARNADR_TEXTSEARCH, row); }
  bool BandRow(int y) { return usb.model.Pixel(0, y) && usb.model.Pixel(160, y) && usb.model.Pixel(318, y); }
  // Pixel rows of the list's highlight band.
  std::vector<int> Band() {
    std::vector<int> rows;
    for (int y = 64; y < 226; ++y)
      if (BandRow(y)) rows.push_back(y);
    return rows;
  }
  void Soft(int id) { usb.model.TouchSoftButton(uint8_t(id), true); }

  tarn_testing::TempDir dir;
  std::string path = dir.file("library.ovl");
  tcu_testing::ModelBackend usb;
  CtovraCommandHelper helper;
  Recorder engine, deckA, deckB;
  OVRecordcase* recordcase = nullptr;
  CtovraControllerTcu* tcu = nullptr;
};

// The first n cells of an LCD text, padded with blanks to n.
std::string Padded(const std::string& text, size_t n) {
  std::string s = text.substr(0, n);
  return s + std::string(n - s.size(), ' ');
}

std::vector<int> Range(int a, int b) {
  std::vector<int> v;
  for (int i = a; i <= b; ++i) v.push_back(i);
  return v;
}

TEST_F(Driver, StartUpDelayThenTheRecordCaseWithItsRows) {
  Start({Track("Alpha", "Ann", 120), Track("Beta", "Bob", 98.5, "warm"), Track("Gamma", "Cy", 131)});
  EXPECT_EQ(usb.model.Resets(), 1);
  EXPECT_EQ(usb.model.Screen(), 0);

  // During the delay the LCD keeps the cleared screen and the notes pass without overrides.
  Tick(48);
  EXPECT_EQ(usb.model.Screen(), 0);
  EXPECT_EQ(Main(8), std::string(46, ' '));
  usb.model.Press(0, TCUBTN_LOAD);
  usb.model.Release(0, TCUBTN_LOAD);
  EXPECT_TRUE(engine.Has(CMD_NOTEON, MidiParam(1, 100), 127));
  EXPECT_TRUE(deckA.loaded.empty());

  Tick();
  EXPECT_EQ(usb.model.Screen(), TARNSCREEN_MAIN);
  EXPECT_EQ(usb.model.ScreenPayload(), (std::vector<uint8_t>{1, 240}));
  EXPECT_EQ(usb.model.Memory(0x4971), 'B');
  EXPECT_EQ(Main(8).substr(1, 44), "Bpm  Title              Artist       Comment");
  EXPECT_EQ(Main(9), "120.0 Alpha              Ann                  ");
  EXPECT_EQ(Main(10).substr(0, 44), "98.50 Beta               Bob          warm  ");
  EXPECT_EQ(Main(11).substr(0, 30), "131.0 Gamma              Cy   ");
  for (int row = 12; row <= 27; ++row) EXPECT_EQ(Main(row), std::string(46, ' ')) << row;
  EXPECT_EQ(Main(29).substr(22, 5), "List:");
  EXPECT_EQ(Main(29).substr(1, 5), "Find:");
  EXPECT_EQ(Band(), Range(71, 79));
  EXPECT_EQ(tcu->Reader()->CurrentTrack(), 0);
  EXPECT_EQ(usb.model.SoftButtons().count(5), 1u);
  EXPECT_EQ(usb.model.SoftButtons().count(1), 1u);
  EXPECT_EQ(usb.model.Refused(), 0) << usb.model.LastRefusal();
  tcu_testing::Shot(usb.model, dir.path(), "recordcase");

  // After the delay the load button loads the selected track.
  Tick();
  usb.model.Press(0, TCUBTN_LOAD);
  usb.model.Release(0, TCUBTN_LOAD);
  EXPECT_EQ(deckA.loaded, (std::vector<std::string>{"Alpha"}));
}

// A scan saves a track every few tens of milliseconds: what it saved reaches the list at the next
// tick, and at most every kTrackUpdateTicks ticks, rather than the rows being read at every save.
TEST_F(Driver, SavedTracksReachTheListAtTheNextTickAndAtMostTwiceASecond) {
  Start({Track("Alpha", "Ann", 120), Track("Beta", "Bob", 98.5)});
  Running();
  Tick(CtovraControllerTcu::kTrackUpdateTicks);
  auto saved = [&](const char* name) {
    sqlite3* db = OpenConnection(path.c_str());
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(sqlite3_exec(db, (std::string("UPDATE libtracks SET Name = '") + name + "' WHERE Artist = 'Ann'").c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    helper.SendEvent(CTLEVT_TRACKUPDATED, 0, 0);
  };
  saved("Alpine");
  Tick();
  EXPECT_EQ(Main(9).substr(0, 12), "120.0 Alpine");

  saved("Alps");
  Tick(CtovraControllerTcu::kTrackUpdateTicks - 1);
  EXPECT_EQ(Main(9).substr(0, 12), "120.0 Alpine");
  Tick();
  EXPECT_EQ(Main(9).substr(0, 12), "120.0 Alps  ");
  EXPECT_EQ(usb.model.Refused(), 0) << usb.model.LastRefusal();
}

TEST_F(Driver, TheFirstTickAfterTheDelayRefreshesTimesLedsAndTheList) {
  Start({Track("Alpha", "Ann", 120), Track("Beta", "Bob", 98.5)});
  // During the delay deck A is paused and deck B stores a cue (LED 2 lit for two refreshes).
  helper.SendEvent(CTLEVT_PLAY, 0, 0);
  helper.SendEvent(CTLEVT_PAUSE, 0, 0);
  helper.SendEvent(CTLEVT_PLAYLENGTH, 200000, 0);
  helper.SendEvent(CTLEVT_CUESAVED, 0, 1);
  Tick(49);
  ASSERT_EQ(tcu->Page(), TCUPAGE_RECORDCASE);
  ASSERT_EQ(Band(), Range(71, 79));
  const int t = 553;
  EXPECT_EQ(DigitAt(usb.model, t + 5), -1) << "the times wait for the refresh";
  const bool pauseLed = usb.model.Led(0, 0);
  ASSERT_TRUE(usb.model.Led(1, 2));

  helper.SendEvent(CTLEVT_POSITION, 61500, 0);
  tcu->DoSelectTrack(1);
  Tick();
  ASSERT_EQ(tcu->RefreshTick(), 0);
  EXPECT_EQ(std::vector<int>({DigitAt(usb.model, t + 2), DigitAt(usb.model, t + 5), DigitAt(usb.model, t + 7),
                              DigitAt(usb.model, t + 10), DigitAt(usb.model, t + 12)}),
            (std::vector<int>{1, 0, 1, 5, 0}));
  EXPECT_NE(usb.model.Led(0, 0), pauseLed) << "the pause blink";
  EXPECT_EQ(Band(), Range(79, 87)) << "the list follows the selection";
  EXPECT_TRUE(usb.model.Led(1, 2));
  Tick(2);
  EXPECT_FALSE(usb.model.Led(1, 2)) << "the second refresh of the time-out";
}

TEST_F(Driver, TheJogAndTheSelectorMoveTheHighlightAndOnlyTheBandIsRewrittenWithinAPage) {
  std::vector<tarn_testing::Row> rows;
  for (int i = 0; i < 40; ++i) {
    char artist[16];
    std::snprintf(artist, sizeof artist, "A%02d", i);
    rows.push_back(Track("T" + std::to_string(i), artist, 100 + i));
  }
  Start(rows);
  Running();
  usb.model.ClearLog();
  usb.model.TurnJog(0, 3);
  Tick(2);
  EXPECT_EQ(tcu->CurrentRow(), 0) << "one row per four steps";
  usb.model.TurnJog(0, 1);
  Tick(2);
  EXPECT_EQ(tcu->CurrentRow(), 1);
  EXPECT_EQ(tcu->Reader()->CurrentTrack(), 1);
  EXPECT_EQ(Band(), Range(79, 87));
  for (const TcuReport& r : usb.model.Log()) {
    const int address = r[2] | (r[3] << 8);
    const bool listText = address >= 0x4800 + 9 * 46 && address < 0x4800 + 28 * 46;
    EXPECT_FALSE(r[1] == TCUCMD_LCDROW && listText) << "list text rewritten at " << address;
  }
  usb.model.TurnJog(0, -4);
  Tick(2);
  EXPECT_EQ(tcu->CurrentRow(), 0);

  // Row 25 lies on the second page, highlighted in its seventh row.
  tcu->DoSelectTrack(25);
  Tick(2);
  EXPECT_EQ(Band(), Range(119, 127));
  EXPECT_EQ(Main(9).substr(0, 9), "119.0 T19");

  // Selector position 7 moves a page of 18 rows down; position 11 (forward 1) does nothing.
  usb.model.SetSelector(0, 7);
  EXPECT_EQ(tcu->CurrentRow(), 39) << "limited to the last row";
  tcu->DoSelectTrack(0);
  usb.model.SetSelector(0, 11);
  usb.model.SetSelector(0, 7);
  EXPECT_EQ(tcu->CurrentRow(), 18);
  EXPECT_TRUE(engine.posted.empty()) << "browsing sends nothing to the engine";
}

TEST_F(Driver, SortButtonsSortAscendingThenDescendingAndNextPlaylistNeedsTwo) {
  Start({Track("Mid", "B", 120), Track("Slow", "C", 90), Track("Fast", "A", 140)});
  Running();
  Soft(5);
  EXPECT_EQ(tcu->CurrentPlaylist()->SortColumn(), COLUMN_BPM);
  EXPECT_EQ(tcu->CurrentPlaylist()->SortDescending(), 0);
  EXPECT_EQ(Main(9).substr(0, 10), "90.00 Slow");
  Soft(5);
  EXPECT_EQ(tcu->CurrentPlaylist()->SortDescending(), 1);
  EXPECT_EQ(Main(9).substr(0, 10), "140.0 Fast");
  Soft(6);
  EXPECT_EQ(tcu->CurrentPlaylist()->SortColumn(), COLUMN_NAME);
  EXPECT_EQ(tcu->CurrentPlaylist()->SortDescending(), 0);

  ASSERT_EQ(tcu->PlaylistCount(), 1u);
  Soft(10);
  EXPECT_EQ(tcu->PlaylistSlot(), 0);
}

TEST_F(Driver, NextPlaylistRunsThroughFourSlots) {
  Start({Track("One", "A", 100), Track("Two", "B", 101)}, 5);
  Running();
  ASSERT_EQ(tcu->PlaylistCount(), 6u);
  // A row chosen in the library is remembered while the other playlists are shown.
  tcu->DoSelectTrack(1);
  std::vector<int> seen;
  for (int i = 0; i < 4; ++i) {
    Soft(10);
    seen.push_back(tcu->PlaylistSlot());
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 0}));
  EXPECT_EQ(tcu->CurrentPlaylist()->Kind(), PLAYLIST_LIBRARY);
  EXPECT_EQ(tcu->CurrentRow(), 1);
}

TEST_F(Driver, SearchTextTypedOnTheTcuFiltersTheListLater) {
  Start({Track("Zeta one", "A", 100), Track("Other", "B", 101), Track("Zeta two", "C", 102), Track("Else", "D", 103)});
  Running();
  usb.model.TypeText("Zeta", false);
  usb.model.TypeText("\r", true);
  EXPECT_STREQ(tcu->SearchText(), "Zeta");
  Tick(23);
  EXPECT_EQ(tcu->TrackCount(), 4);
  Tick();
  EXPECT_STREQ(tcu->CurrentPlaylist()->Filter(), "Zeta");
  EXPECT_EQ(tcu->TrackCount(), 2);
  EXPECT_EQ(Main(9).substr(6, 8), "Zeta one");
  EXPECT_EQ(Main(11), std::string(46, ' '));

  // Holding the search key shows the search page with the text and the list in rows 0 to 6.
  usb.model.Press(0, TCUBTN_2000);
  EXPECT_EQ(tcu->Page(), TCUPAGE_SEARCH);
  EXPECT_EQ(usb.model.Screen(), TARNSCREEN_SEARCH);
  ASSERT_EQ(usb.model.ScreenPayload().size(), 43u);
  EXPECT_EQ(std::string(usb.model.ScreenPayload().begin() + 1, usb.model.ScreenPayload().begin() + 6),
            std::string("Zeta\0", 5));
  EXPECT_EQ(Search(0).substr(6, 8), "Zeta one");
  EXPECT_EQ(Search(1).substr(6, 8), "Zeta two");
  usb.model.TurnJog(0, 4);
  Tick(2);
  EXPECT_EQ(Band().size(), 0u) << "no record-case band on the search page";
  EXPECT_TRUE(usb.model.Pixel(10, 12) && !usb.model.Pixel(10, 7)) << "search band on row 1";
  tcu_testing::Shot(usb.model, dir.path(), "search");
  usb.model.Release(0, TCUBTN_2000);
  EXPECT_EQ(tcu->Page(), TCUPAGE_RECORDCASE);
  EXPECT_EQ(usb.model.Screen(), TARNSCREEN_MAIN);
  EXPECT_EQ(Main(29).substr(1, 9), "Find:Zeta");

  // Clearing the text applies the empty filter at once, back at the row remembered before.
  Soft(9);
  EXPECT_STREQ(tcu->SearchText(), "");
  EXPECT_EQ(tcu->TrackCount(), 4);
  EXPECT_EQ(Main(29).substr(1, 10), "Find:     ");
}

// A refused library write takes the Find/List row for a while, naming what was lost, and gives it back
// as it was; list refreshes in between do not write the list's name over the notice.
TEST_F(Driver, ARefusedWriteIsNoticedInTheFindRowForAWhile) {
  Start({Track("Alpha", "Ann", 120), Track("Beta", "Bob", 98.5)});
  Running();
  usb.model.TypeText("Al", false);
  usb.model.TypeText("\r", true);
  Tick(24);
  usb.model.Press(0, TCUBTN_2000);  // the search page, and back to the record case with its text
  usb.model.Release(0, TCUBTN_2000);
  ASSERT_EQ(tcu->TrackCount(), 1);
  const std::string findRow = Main(29);
  ASSERT_EQ(findRow.substr(1, 7), "Find:Al");
  ASSERT_EQ(findRow.substr(22, 5), "List:");

  helper.SendEvent(CTLEVT_WRITEFAILED, RCCMD_ADDFILES, 0);
  helper.SendEvent(CTLEVT_ADDDONE, 0, 0);  // the add ends as usual after its refused write
  EXPECT_EQ(Main(29), Padded(" Library: files not added", 46));
  EXPECT_EQ(usb.model.Refused(), 0) << usb.model.LastRefusal();
  tcu_testing::Shot(usb.model, dir.path(), "write_refused");
  Tick(CtovraControllerTcu::kNoticeTicks - 1);
  EXPECT_EQ(Main(29), Padded(" Library: files not added", 46));
  Tick();
  EXPECT_EQ(Main(29), findRow);

  // Each kind of write says what it lost; the notice fits the row and the LCD's letters.
  const struct {
    uint32_t command;
    const char* notice;
  } cases[] = {
      {RCCMD_DELETETRACKS, "Library: tracks not removed"},
      {RCCMD_UPDATETRACK, "Library: track changes not stored"},
      {RCCMD_UPDATETRACKS, "Library: track changes not stored"},
      {RCCMD_UPDATEPLAYLIST, "Library: playlist not stored"},
      {RCCMD_SCANTRACKS, "Library: analysis not stored"},
      {RCCMD_MOUNTDISC, "Library: audio CD not stored"},
      {RCCMD_ABORT, "Library: change not stored"},
  };
  for (const auto& c : cases) {
    helper.SendEvent(CTLEVT_WRITEFAILED, c.command, 0);
    EXPECT_EQ(Main(29), Padded(std::string(" ") + c.notice, 46)) << c.command;
    Tick(CtovraControllerTcu::kNoticeTicks);
    EXPECT_EQ(Main(29), findRow) << c.command;
  }

  // A scan refused for one track is refused for each one after it: told once until the scan ends.
  helper.SendEvent(CTLEVT_WRITEFAILED, RCCMD_SCANTRACKS, 0);
  EXPECT_EQ(Main(29), findRow);
  helper.SendEvent(CTLEVT_SCANDONE, 0, 0);
  helper.SendEvent(CTLEVT_WRITEFAILED, RCCMD_SCANTRACKS, 0);
  EXPECT_EQ(Main(29).substr(1, 28), "Library: analysis not stored");

  // A settings page keeps its own row 29; the record case shows the notice when it comes back.
  Tick(CtovraControllerTcu::kNoticeTicks);
  usb.model.Press(0, TCUBTN_0004);
  ASSERT_EQ(tcu->Page(), TCUPAGE_GRAB);
  helper.SendEvent(CTLEVT_WRITEFAILED, RCCMD_UPDATEPLAYLIST, 0);
  EXPECT_EQ(Main(29), std::string(46, ' '));
  usb.model.Release(0, TCUBTN_0004);
  ASSERT_EQ(tcu->Page(), TCUPAGE_RECORDCASE);
  EXPECT_EQ(Main(29).substr(1, 28), "Library: playlist not stored");
  Tick(CtovraControllerTcu::kNoticeTicks);
  EXPECT_EQ(Main(29), findRow);
}

// A track a deck could not load takes the Find/List row for a while: the deck, as much of the title
// as the row leaves, and why; so does the end of an auto-play that found nothing it could load.
TEST_F(Driver, AFailedLoadIsNoticedInTheFindRowWithItsDeckTitleAndCause) {
  Start({Track("Night Drive", "Ann", 120), Track("An Extremely Long Title That Cannot Fit The Row", "Bob", 98.5)});
  Running();
  const std::string findRow = Main(29);
  ASSERT_EQ(findRow.substr(1, 5), "Find:");
  OVTrack* night = nullptr;
  OVTrack* longer = nullptr;
  ASSERT_EQ(tcu->CurrentPlaylist()->GetTrack(&night, 0), 0);
  ASSERT_EQ(tcu->CurrentPlaylist()->GetTrack(&longer, 1), 0);
  ASSERT_STREQ(night->Name(), "Night Drive");

  const struct {
    uint32_t code;
    uintptr_t why;
    OVTrack* track;
    const char* notice;
  } cases[] = {
      {CTLEVT_LOADFAILEDB, LOADFAIL_MISSING, night, "Deck B: Night Drive: file missing"},
      {CTLEVT_LOADFAILEDA, LOADFAIL_UNREADABLE, night, "Deck A: Night Drive: file unreadable"},
      {CTLEVT_LOADFAILEDA, LOADFAIL_NOTAUDIO, night, "Deck A: Night Drive: not audio"},
      {CTLEVT_LOADFAILEDB, LOADFAIL_REFUSED, night, "Deck B: Night Drive: library file"},
      {CTLEVT_LOADFAILEDB, LOADFAIL_MISSING, longer, "Deck B: An Extremely Long Title: file missing"},
  };
  for (const auto& c : cases) {
    helper.SendEvent(c.code, c.why, reinterpret_cast<uintptr_t>(c.track));
    EXPECT_EQ(Main(29), Padded(std::string(" ") + c.notice, 46)) << c.notice;
    EXPECT_EQ(usb.model.Refused(), 0) << usb.model.LastRefusal();
    Tick(CtovraControllerTcu::kNoticeTicks);
    EXPECT_EQ(Main(29), findRow) << c.notice;
  }
  helper.SendEvent(CTLEVT_AUTOPLAYNOLOAD, 0, 0);
  EXPECT_EQ(Main(29), Padded(" Auto play stopped: no track could be loaded", 46));
  Tick(CtovraControllerTcu::kNoticeTicks);
  EXPECT_EQ(Main(29), findRow);
  night->Release();
  longer->Release();
}

TEST_F(Driver, DeckAreaShowsTrackTimesRateAndKind) {
  tarn_testing::Row low = Track("Low", "Zed", 80);
  low.sampleRate = 11025;
  Start({Track("Alpha", "Ann", 120), low});
  Running();
  OVTrack* track = nullptr;
  ASSERT_EQ(tcu->CurrentPlaylist()->GetTrack(&track, 0), 0);
  helper.SendEvent(CTLEVT_LOADED, reinterpret_cast<uintptr_t>(track), 0);
  track->Release();
  helper.SendEvent(CTLEVT_PLAYLENGTH, 200000, 0);
  helper.SendEvent(CTLEVT_BPM, FloatToParam(120.0f), 0);
  // Right after connection the first full drawing of a deck area starts it at position 0; the
  // positions come on every idle tick.
  Tick(2);
  helper.SendEvent(CTLEVT_POSITION, 61500, 0);
  TickTo(15);
  EXPECT_EQ(Main(5).substr(1, 21), "Ann                  ");
  EXPECT_EQ(Main(6).substr(1, 5), "Alpha");
  EXPECT_EQ(Main(3).substr(15, 7), " 120.00");
  // 61.5 s elapsed: 01, 01, 50.
  const int t = 553;
  EXPECT_EQ(std::vector<int>({DigitAt(usb.model, t), DigitAt(usb.model, t + 2), DigitAt(usb.model, t + 5),
                              DigitAt(usb.model, t + 7), DigitAt(usb.model, t + 10), DigitAt(usb.model, t + 12)}),
            (std::vector<int>{0, 1, 0, 1, 5, 0}));
  // 44.1 kHz: its word image at 98.
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 9; ++r)
      EXPECT_EQ(usb.model.Memory(TARNADR_GRAPHICS + 98 + c + 46 * r), tcu_bitmaps::C441KText[9 * c + r]);
  // The progress bar: both ends and every second pixel up to 30 % of 159.
  EXPECT_TRUE(usb.model.Pixel(0, 59) && usb.model.Pixel(158, 59) && usb.model.Pixel(46, 59));
  EXPECT_FALSE(usb.model.Pixel(47, 59) || usb.model.Pixel(60, 59));
  tcu_testing::Shot(usb.model, dir.path(), "deck");

  // Remain mode: 138.5 s left.
  Soft(1);
  TickTo(3);
  EXPECT_EQ(std::vector<int>({DigitAt(usb.model, t + 2), DigitAt(usb.model, t + 5), DigitAt(usb.model, t + 7)}),
            (std::vector<int>{2, 1, 8}));

  // A rate the TCU has no word for: blank columns.
  ASSERT_EQ(tcu->CurrentPlaylist()->GetTrack(&track, 1), 0);
  helper.SendEvent(CTLEVT_LOADED, reinterpret_cast<uintptr_t>(track), 0);
  track->Release();
  Tick(2);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(usb.model.Memory(TARNADR_GRAPHICS + 98 + c + 46 * 3), 0) << c;
  EXPECT_EQ(Main(5).substr(1, 21), "Zed                  ");
  // Unloaded: no texts.
  helper.SendEvent(CTLEVT_LOADED, 0, 0);
  Tick(2);
  EXPECT_EQ(Main(5).substr(1, 21), std::string(21, ' '));
}

TEST_F(Driver, TrackTextsAreFoldedThenCutAndPadded) {
  struct Case {
    const char* what;
    std::string artist, artistShown;  // 21 cells shown
    std::string genre, genreShown;    // 6 cells shown
  };
  const std::string a19(19, 'a'), a20(20, 'a'), a18(18, 'a');
  const Case cases[] = {
      {"ASCII", "abcdefghijklmnopqrstuv", "abcdefghijklmnopqrstu", "Electro", "Electr"},
      {"2-byte across the limit", a20 + "\xC3\xA9", a20 + "e", "Popul\xC3\xA4r", "Popula"},
      {"2-byte before the last cell", a19 + "\xC3\xA9x", a19 + "ex", "Tanz\xC3\xA9x", "Tanzex"},
      {"3-byte without a form", a19 + "\xE2\x82\xAC", a19 + "? ", "Jazz\xE2\x99\xAB", "Jazz? "},
      {"4-byte without a form", a18 + "\xF0\x9D\x84\x9E", a18 + "?  ", "Ska\xF0\x9F\x8E\xB7", "Ska?  "},
      {"one letter to two across the limit", a20 + "\xC3\x9F", a20 + "s", "Stra\xC3\x9F" "e", "Strass"},
      {"one character to a syllable across the limit", a19 + "\xE4\xB8\xAD", a19 + " z", "\xE4\xB8\xAD\xE6\x96\x87",
       "zhong "},
  };
  std::vector<tarn_testing::Row> rows;
  for (const Case& c : cases) {
    tarn_testing::Row r = Track(c.artist, c.artist, 120);  // the title cut like the artist
    r.genre = c.genre;
    rows.push_back(r);
  }
  Start(rows);
  Running();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OVTrack* track = nullptr;
    for (int i = 0; i < int(std::size(cases)) && !track; ++i) {
      ASSERT_EQ(tcu->CurrentPlaylist()->GetTrack(&track, i), 0);
      if (std::string(track->Artist()) != c.artist) {
        track->Release();
        track = nullptr;
      }
    }
    ASSERT_NE(track, nullptr);
    helper.SendEvent(CTLEVT_LOADED, reinterpret_cast<uintptr_t>(track), 1);
    track->Release();
    EXPECT_EQ(std::string(tcu->DeckState(1).artist), c.artistShown);
    EXPECT_EQ(std::string(tcu->DeckState(1).title), c.artistShown);
    EXPECT_EQ(std::string(tcu->DeckState(1).genre), c.genreShown);
    Tick(2);
    EXPECT_EQ(Main(5).substr(24, 21), c.artistShown);
    EXPECT_EQ(Main(6).substr(24, 21), c.artistShown);
    EXPECT_EQ(Main(4).substr(39, 6), c.genreShown);
  }
}

// Names in any script reach the LCD in the characters its font has, in the list (title 18 cells,
// artist 12) and in the deck area (21 cells), and the model's font draws every cell.
TEST_F(Driver, NamesInAnyScriptAreFoldedToTheLcdFont) {
  struct Case {
    const char* what;
    std::string name, listed, deck;  // the list's title column; the deck area's title
  };
  const Case cases[] = {
      {"Polish", "S\u0142o\u0144ce i Deszcz", "Slonce i Deszcz", "Slonce i Deszcz"},
      {"German", "M\u00e4dchen Stra\u00dfe \u00d6l", "Madchen Strasse Ol", "Madchen Strasse Ol"},
      {"French", "Caf\u00e9 d\u00e9j\u00e0 vu No\u00ebl", "Cafe deja vu Noel", "Cafe deja vu Noel"},
      {"accents as combining marks", "Cafe\u0301 Zoe\u0308", "Cafe Zoe", "Cafe Zoe"},
      {"Greek", "\u039a\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1", "Kalemera", "Kalemera"},
      {"Cyrillic", "\u041f\u0451\u0442\u0440 \u0427\u0430\u0439\u043a\u043e\u0432\u0441\u043a\u0438\u0439",
       "Petr Cajkovskij", "Petr Cajkovskij"},
      {"Arabic with a direction mark", "\u200f\u0639\u0645\u0631\u0648 \u062f\u064a\u0627\u0628", "'mrw dyab",
       "'mrw dyab"},
      {"CJK", "\u4e2d\u6587\u6b4c\u66f2", "zhong wen ge qu", "zhong wen ge qu"},
      {"emoji, one placeholder each", "Ska \U0001F3B7 \U0001F44D\U0001F3FD \U0001F468\u200d\U0001F469\u200d\U0001F467 \U0001F1F5\U0001F1F1!",
       "Ska ? ? ? ?!", "Ska ? ? ? ?!"},
      {"mixed, cut after folding", "Zo\u00eb & \u03a3\u03bf\u03c6\u03af\u03b1 \u2013 \u6771\u4eac",
       "Zoe & Sophia - don", "Zoe & Sophia - dong j"},
  };
  std::vector<tarn_testing::Row> rows;
  for (const Case& c : cases) rows.push_back(Track(c.name, c.name, 120));
  Start(rows);
  Running();
  std::vector<std::string> listed;
  for (int row = 9; row < 9 + int(std::size(cases)); ++row) listed.push_back(Main(row));
  for (int i = 0; i < int(std::size(cases)); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    bool found = false;
    for (const std::string& line : listed)
      found = found || (line.substr(6, 18) == Padded(c.listed, 18) && line.substr(25, 12) == Padded(c.listed, 12));
    EXPECT_TRUE(found) << c.listed;

    OVTrack* track = nullptr;
    for (int t = 0; t < int(std::size(cases)) && !track; ++t) {
      ASSERT_EQ(tcu->CurrentPlaylist()->GetTrack(&track, t), 0);
      if (std::string(track->Name()) != c.name) {
        track->Release();
        track = nullptr;
      }
    }
    ASSERT_NE(track, nullptr);
    helper.SendEvent(CTLEVT_LOADED, reinterpret_cast<uintptr_t>(track), 1);
    track->Release();
    Tick(2);
    EXPECT_EQ(Main(6).substr(24, 21), Padded(c.deck, 21));
  }
  for (int row = 0; row < TCU_TEXT_ROWS; ++row)
    for (char ch : Main(row).substr(0, 46)) {
      // Box and underline codes are the font's own; there are none on this page.
      EXPECT_TRUE(ch >= 0x20 && ch <= 0x7E) << "row " << row << ": " << Main(row);
    }
  tcu_testing::Shot(usb.model, dir.path(), "names");
}

TEST_F(Driver, LedsFollowTheDeckAndBlinkWhenPausedOrNearTheEnd) {
  Start({Track("Alpha", "Ann", 120)});
  Running();
  helper.SendEvent(CTLEVT_PLAY, 0, 1);
  EXPECT_TRUE(usb.model.Led(1, 0));
  EXPECT_FALSE(usb.model.Led(1, 1));
  helper.SendEvent(CTLEVT_CUED, 0, 1);
  EXPECT_FALSE(usb.model.Led(1, 0));
  EXPECT_TRUE(usb.model.Led(1, 1));

  // Paused: LED 0 changes every 15 ticks.
  helper.SendEvent(CTLEVT_PLAY, 0, 0);
  helper.SendEvent(CTLEVT_PAUSE, 0, 0);
  TickTo(15);
  int changes = 0;
  bool was = usb.model.Led(0, 0);
  for (int i = 0; i < 45; ++i) {
    Tick();
    changes += usb.model.Led(0, 0) != was;
    was = usb.model.Led(0, 0);
  }
  EXPECT_EQ(changes, 3);

  // A match while auto-play is off changes nothing; while it is on, LED 2 lights for a while.
  helper.SendEvent(CTLEVT_BPMSMATCH, 0, 1);
  EXPECT_FALSE(usb.model.Led(1, 2));
  helper.SendEvent(CTLEVT_AUTOPLAY, 1, 0);
  helper.SendEvent(CTLEVT_BPMSMATCH, 0, 1);
  EXPECT_TRUE(usb.model.Led(1, 2));
  helper.SendEvent(CTLEVT_AUTOPLAY, 0, 0);
  EXPECT_FALSE(usb.model.Led(1, 2));

  // Playing 15 s before the end: the time hides and shows in turns every 21 ticks.
  helper.SendEvent(CTLEVT_PLAY, 0, 0);
  helper.SendEvent(CTLEVT_PLAYLENGTH, 100000, 0);
  helper.SendEvent(CTLEVT_POSITION, 85000, 0);
  TickTo(21);
  std::vector<int> shown;
  for (int i = 0; i < 3; ++i) {
    TickTo(3);
    shown.push_back(DigitAt(usb.model, 553 + 5) >= 0);
    TickTo(21);
  }
  EXPECT_TRUE(shown == (std::vector<int>{0, 1, 0}) || shown == (std::vector<int>{1, 0, 1})) << shown[0] << shown[1];
  helper.SendEvent(CTLEVT_PAUSE, 0, 0);
  for (int i = 0; i < 2; ++i) {
    TickTo(21);
    TickTo(3);
    EXPECT_GE(DigitAt(usb.model, 553 + 5), 0) << "steady while paused";
  }
}

TEST_F(Driver, SettingsPagesOpenWhileTheirKeyIsHeld) {
  Start({Track("Alpha", "Ann", 120)});
  Running();
  helper.SendEvent(CTLEVT_PLAY, 0, 0);

  // Grab page: the length stays within 4 and 32.
  usb.model.Press(0, TCUBTN_0004);
  EXPECT_EQ(tcu->Page(), TCUPAGE_GRAB);
  EXPECT_EQ(tcu->SettingsDeck(), 0);
  EXPECT_EQ(usb.model.ScreenPayload(), (std::vector<uint8_t>{0}));
  EXPECT_EQ(usb.model.SoftButtons().count(11), 1u);
  EXPECT_EQ(usb.model.SoftButtons().count(5), 0u) << "the sort buttons are hidden";
  Soft(11);
  EXPECT_EQ(tcu->GrabLength(), 4);
  for (int i = 0; i < 4; ++i) Soft(13);
  EXPECT_EQ(tcu->GrabLength(), 32);
  EXPECT_EQ(Main(14).substr(2, 17), "Initial length:32");
  EXPECT_EQ(Main(10).substr(16, 13), "Grab settings");
  EXPECT_EQ(uint8_t(Main(11)[16]), 254);
  EXPECT_EQ(uint8_t(Main(13)[21]), 137);
  EXPECT_EQ(uint8_t(Main(14)[32]), 142);
  Soft(12);
  EXPECT_TRUE(engine.Has(CMD_CONTROLLER, MidiParam(1, 9), 127));
  helper.SendEvent(CTLEVT_LOOPCREATED, 0, 0);
  EXPECT_EQ(Main(20).substr(10, 11), "Length:32.0");
  tcu_testing::Shot(usb.model, dir.path(), "grab");
  usb.model.Release(0, TCUBTN_0004);
  EXPECT_EQ(tcu->Page(), TCUPAGE_RECORDCASE);
  EXPECT_EQ(tcu->SettingsDeck(), -1);
  EXPECT_EQ(usb.model.ScreenPayload(), (std::vector<uint8_t>{1, 240}));
  EXPECT_EQ(Main(9).substr(6, 5), "Alpha");
  Soft(11);
  EXPECT_EQ(tcu->GrabLength(), 32) << "no settings button without its page";

  // Cue page: Back moves the cue, Vinylmode starts analog search on the running deck.
  usb.model.Press(0, TCUBTN_SHIFT);
  EXPECT_EQ(tcu->Page(), TCUPAGE_CUE);
  Soft(13);
  EXPECT_TRUE(engine.Has(CMD_CONTROLLER, MidiParam(1, 10), IntToParam(-4)));
  EXPECT_EQ(Main(17).substr(11, 9), "Moved :-1");
  Soft(12);
  EXPECT_TRUE(engine.Has(CMD_NOTEON, MidiParam(1, 47), 127));
  EXPECT_TRUE(tcu->DeckState(0).analogSearch);
  EXPECT_EQ(Main(14).substr(35, 9), "Vinylmode");
  EXPECT_TRUE(usb.model.Pixel(240, 115));
  tcu_testing::Shot(usb.model, dir.path(), "cue");
  Soft(12);
  EXPECT_FALSE(usb.model.Pixel(240, 115)) << "the band goes with analog search";
  Soft(12);
  usb.model.Release(0, TCUBTN_SHIFT);
  EXPECT_FALSE(usb.model.Pixel(240, 115)) << "and with the page";

  // Configuration page: auto-play on through the engine note, the option's band shown.
  usb.model.Press(1, TCUBTN_0200);
  EXPECT_EQ(tcu->Page(), TCUPAGE_CONFIG);
  EXPECT_EQ(tcu->SettingsDeck(), 1);
  Soft(11);
  EXPECT_TRUE(engine.Has(CMD_NOTEON, MidiParam(0, 101), 127));
  EXPECT_EQ(tcu->Autopilot(), 1);
  EXPECT_TRUE(usb.model.Pixel(150, 115));
  Soft(13);
  EXPECT_TRUE(engine.Has(CMD_NOTEOFF, MidiParam(2, 79), 0));
  EXPECT_EQ(Main(23).substr(5, 10), "Player B->");
  tcu_testing::Shot(usb.model, dir.path(), "config");
  usb.model.Release(1, TCUBTN_0200);
  EXPECT_EQ(tcu->Page(), TCUPAGE_RECORDCASE);
  EXPECT_FALSE(usb.model.Pixel(150, 115)) << "the option marks go with the page";
  EXPECT_EQ(usb.model.SoftButtons().count(11), 0u);
  EXPECT_EQ(usb.model.Refused(), 0) << usb.model.LastRefusal();
}

TEST_F(Driver, LoopLengthsPitchTextsAndMinutesAtTheirEdges) {
  Start({Track("Alpha", "Ann", 120)});
  Running();
  // Halving and doubling need the beat length; without it the beats stay.
  helper.SendEvent(CTLEVT_LOOPCREATED, 0, 1);
  EXPECT_EQ(tcu->DeckState(1).loopBeats, 4);
  helper.SendEvent(CTLEVT_LOOPHALFB, 0, 1000);
  EXPECT_EQ(tcu->DeckState(1).loopBeats, 4);
  helper.SendEvent(CTLEVT_BEATMS, FloatToParam(500.0f), 1);
  helper.SendEvent(CTLEVT_LOOPHALFB, 0, 1000);
  EXPECT_EQ(tcu->DeckState(1).loopLength, 200);
  EXPECT_EQ(tcu->DeckState(1).loopBeats, 2);
  helper.SendEvent(CTLEVT_LOOPDOUBLEB, 0, 250);
  EXPECT_EQ(tcu->DeckState(1).loopLength, 50);
  EXPECT_EQ(tcu->DeckState(1).loopBeats, 0);
  EXPECT_EQ(tcu->DeckState(0).loopBeats, 0) << "the other deck keeps its own";
  helper.SendEvent(CTLEVT_LOOPEXIT, 0, 1);
  EXPECT_EQ(tcu->DeckState(1).loopLength, 0);

  // Pitch texts: a changed value only; a ratio of 0 is -100 %, eight characters.
  helper.SendEvent(CTLEVT_PITCH, FloatToParam(1.08f), 0);
  EXPECT_STREQ(tcu->DeckState(0).pitch, " 008.00");
  helper.SendEvent(CTLEVT_PITCH, FloatToParam(0.0f), 0);
  EXPECT_STREQ(tcu->DeckState(0).pitch, " -100.00");

  // A millisecond before ten minutes still shows 09:59.99, drawn in full on its first showing.
  Tick(2);
  helper.SendEvent(CTLEVT_PLAYLENGTH, 700000, 0);
  helper.SendEvent(CTLEVT_POSITION, 599999, 0);
  TickTo(3);
  const int t = 553;
  EXPECT_EQ(std::vector<int>({DigitAt(usb.model, t), DigitAt(usb.model, t + 2), DigitAt(usb.model, t + 5),
                              DigitAt(usb.model, t + 7), DigitAt(usb.model, t + 10), DigitAt(usb.model, t + 12)}),
            (std::vector<int>{0, 9, 5, 9, 9, 9}));
}

TEST_F(Driver, TheGrabPageShowsTheLengthOfTheLoopAsItWasMade) {
  Start({Track("Alpha", "Ann", 120)});
  Running();
  usb.model.Press(0, TCUBTN_0004);
  ASSERT_EQ(tcu->Page(), TCUPAGE_GRAB);
  struct Case {
    const char* what;
    float beatMs;
    uint32_t loopMs;
    const char* shown;
    int32_t beats;
  };
  const Case cases[] = {
      {"in and out 4.5 beats apart", 500.0f, 2250, "Length:4.5", 4},
      {"in and out half a beat apart", 500.0f, 250, "Length:0.50", 0},
      {"the grab key's 8 beats at 128 BPM, cut to whole ms", 468.75f, 3749, "Length:8.0", 8},
      {"length not known: the grab length", 500.0f, 0, "Length:4.0", 4},
      {"no beat length: the grab length", 0.0f, 2250, "Length:4.0", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    helper.SendEvent(CTLEVT_BEATMS, FloatToParam(c.beatMs), 0);
    helper.SendEvent(CTLEVT_LOOPCREATED, c.loopMs, 0);
    EXPECT_EQ(Main(20).substr(10, 11), std::string(c.shown) + std::string(11 - std::strlen(c.shown), ' '));
    EXPECT_EQ(tcu->DeckState(0).loopBeats, c.beats) << "the progress marks";
    helper.SendEvent(CTLEVT_LOOPEXIT, 0, 0);
  }
  usb.model.Release(0, TCUBTN_0004);
}

TEST_F(Driver, UnplugAndPlugInAgainRestartsTheDelay) {
  Start({Track("Alpha", "Ann", 120)});
  Running();
  usb.model.Unplug();
  EXPECT_FALSE(tcu->IsConnected());
  EXPECT_EQ(tcu->Page(), TCUPAGE_NONE);
  Tick(5);
  usb.model.Plug();
  EXPECT_TRUE(tcu->IsConnected());
  EXPECT_EQ(usb.model.Resets(), 2);
  Tick(48);
  EXPECT_EQ(usb.model.Screen(), 0);
  Tick();
  EXPECT_EQ(usb.model.Screen(), TARNSCREEN_MAIN);
  EXPECT_EQ(Main(9).substr(6, 5), "Alpha");
  EXPECT_EQ(Band(), Range(71, 79));
}

// A button held when the cable came out and let go while it was out: the first load press on the
// new connection loads, whatever the last connection saw held.
TEST_F(Driver, ButtonsHeldAtUnplugDoNotSwallowTheFirstLoadAfterPlugging) {
  Start({Track("Alpha", "Ann", 120)});
  Running();
  for (uint16_t held : {TCUBTN_LOAD, TCUBTN_SHIFT, TCUBTN_0008, TCUBTN_1000}) {
    SCOPED_TRACE(held);
    usb.model.Press(0, held);
    usb.model.Unplug();
    usb.model.Release(0, held);
    usb.model.Plug();
    Tick(50);
    ASSERT_EQ(tcu->Page(), TCUPAGE_RECORDCASE);
    EXPECT_EQ(tcu->LoadHeld(0), 0);
    deckA.loaded.clear();
    usb.model.Press(0, TCUBTN_LOAD);
    usb.model.Release(0, TCUBTN_LOAD);
    EXPECT_EQ(deckA.loaded, (std::vector<std::string>{"Alpha"}));
  }
}

// Plugged in again after whatever the last connection left behind: a load pressed as soon as the
// list is back, on the tick that draws it, loads.
TEST_F(Driver, ALoadPressedAsSoonAsTheListIsBackAfterAReplugLoads) {
  Start({Track("Alpha", "Ann", 120)});
  Running();
  CtovraTcuModel& model = usb.model;
  struct Case {
    const char* what;
    std::function<void()> before, whileOut;  // at the unplug, and while the cable is out
  } const cases[] = {
      {"nothing", [] {}, [] {}},
      {"selector turned, let go while out", [&] { model.SetSelector(0, 3); },
       [&] { model.SetSelector(0, TCUIN_SELECTOR_REST); }},
      {"selector still turned", [&] { model.SetSelector(0, 3); }, [] {}},
      {"encoder half a notch", [&] { model.TurnEncoder(0, 1); }, [] {}},
      {"encoder and jog turned while out", [] {}, [&] { model.TurnEncoder(0, 3), model.TurnJog(0, 9); }},
      {"load held, let go while out", [&] { model.Press(0, TCUBTN_LOAD); }, [&] { model.Release(0, TCUBTN_LOAD); }},
      {"a page key held, let go while out", [&] { model.Press(0, TCUBTN_0200); },
       [&] { model.Release(0, TCUBTN_0200); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    model.Unplug();
    c.whileOut();
    Tick();
    model.Plug();
    Tick(48);
    ASSERT_EQ(model.Screen(), 0);
    Tick();
    ASSERT_EQ(model.Screen(), TARNSCREEN_MAIN);
    ASSERT_EQ(tcu->Page(), TCUPAGE_RECORDCASE);
    deckA.loaded.clear();
    model.Press(0, TCUBTN_LOAD);
    model.Release(0, TCUBTN_LOAD);
    EXPECT_EQ(deckA.loaded, (std::vector<std::string>{"Alpha"}));
    model.SetSelector(0, TCUIN_SELECTOR_REST);
    Tick();
  }
}

TEST_F(Driver, InitializeWithoutTargetRecordCaseOrTcu) {
  CtovraControllerTcu* t = CtovraControllerTcu::Create();
  EXPECT_EQ(t->Initialize(nullptr, nullptr), 0);
  EXPECT_EQ(t->Reader(), nullptr);
  t->Release();
  // No TCU: 0, with the reader set up all the same; plugging it in later connects.
  usb.model.Unplug();
  Start({Track("Alpha", "Ann", 120)}, 0, 0);
  EXPECT_NE(tcu->Reader(), nullptr);
  usb.model.Plug();
  EXPECT_TRUE(tcu->IsConnected());
}

}  // namespace
