#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "recordcase/playlist_impl.h"
#include "recordcase/reader.h"
#include "recordcase/source.h"
#include "recordcase/testing/playlists.h"
#include "recordcase/track.h"
#include "recordcase/track_cache.h"

// The file compiles in one unit with its neighbours: its names stay in a namespace of its own.
namespace playlist_test {

using namespace Orvane;
using namespace Orvane::Recordcase;
using tarn_testing::ReaderLibrary;
using tarn_testing::Row;
using tarn_testing::RowWriter;

namespace {

struct Released {
  void operator()(OVObject* o) const {
    if (o) o->Release();
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Released>;

std::vector<TRACKHEADER> Page(OVPlaylistImpl* p, unsigned long first, unsigned long count, int* result,
                              bool byOffset = false) {
  std::vector<TRACKHEADER> rows(count);
  for (auto& r : rows) std::memset(&r, 0x5A, sizeof r);
  *result = byOffset ? p->GetTracksByOffset(rows.data(), first, count) : p->GetTracks(rows.data(), first, count);
  return rows;
}

// Keys and fields of the rows a call filled (the rows up to the first one left untouched).
std::vector<std::string> Describe(const std::vector<TRACKHEADER>& rows) {
  std::vector<std::string> out;
  for (const TRACKHEADER& r : rows) {
    if (r.aszFields[0][0] == 0x5A) break;
    std::string s = std::to_string(r.llKey);
    for (int f = 0; f < COLUMN_COUNT; ++f) (s += '|') += r.aszFields[f];
    out.push_back(s);
  }
  return out;
}

// Every row of the playlist, read page by page with the fast paging and with the paging statement.
void ExpectSameRowsAsReference(OVPlaylistImpl* p, const std::string& what) {
  const int total = p->TrackCount(0);
  int r1 = 0, r2 = 0;
  auto fast = Describe(Page(p, 0, total + 3, &r1));
  auto reference = Describe(Page(p, 0, total + 3, &r2, true));
  EXPECT_EQ(r1, r2) << what;
  ASSERT_EQ(fast.size(), static_cast<size_t>(total)) << what;
  EXPECT_EQ(fast, reference) << what;
  // Pages at other depths, and single rows, agree too.
  for (unsigned long first : {1ul, 7ul, static_cast<unsigned long>(total / 2), static_cast<unsigned long>(total)}) {
    auto a = Describe(Page(p, first, 5, &r1));
    auto b = Describe(Page(p, first, 5, &r2, true));
    EXPECT_EQ(r1, r2) << what << " at " << first;
    EXPECT_EQ(a, b) << what << " at " << first;
  }
}

class Playlists : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ReaderLibrary lib;
};

TEST_F(Playlists, DisplayRowsAreFormattedInTheCLocale) {
  // A user locale with a decimal comma must not reach the rows.
  const char* german = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  struct Case {
    Row row;
    int field;
    const char* text;
  };
  auto with = [](auto set) {
    Row r;
    set(r);
    return r;
  };
  const std::vector<Case> cases = {
      {with([](Row& r) { r.position = 7; }), COLUMN_STATE, "ABN"},
      {with([](Row& r) { r.position = 2; }), COLUMN_STATE, "A"},
      {with([](Row& r) { r.position = 4; }), COLUMN_STATE, "B"},
      {with([](Row& r) { r.position = 0; }), COLUMN_STATE, ""},
      {with([](Row& r) { r.size = 5767168; }), COLUMN_SIZE, "5.50 MB"},
      {with([](Row& r) { r.bpm = 0; }), COLUMN_BPM, ""},
      {with([](Row& r) { r.bpm = 127.5; }), COLUMN_BPM, "127.50"},
      {with([](Row& r) { r.bitRate = 320000; }), COLUMN_BITRATE, "320 kbps"},
      {with([](Row& r) { r.time = 13230000; }), COLUMN_TIME, "5:00"},
      {with([](Row& r) { r.time = 441000 * 7 + 44100 * 3; }), COLUMN_TIME, "1:13"},
      {with([](Row& r) { r.time = 441000, r.sampleRate = 0; }), COLUMN_TIME, ""},
      {with([](Row& r) { r.sampleRate = 48000; }), COLUMN_SAMPLERATE, "48000"},
      {with([](Row& r) { r.discNumber = 0, r.discTotal = 5; }), COLUMN_DISCNUMBER, ""},
      {with([](Row& r) { r.discNumber = 1, r.discTotal = 5; }), COLUMN_DISCNUMBER, "1 of 5"},
      {with([](Row& r) { r.trackNumber = 3, r.trackTotal = 12; }), COLUMN_TRACKNUMBER, "3 of 12"},
      {with([](Row& r) { r.dateAdded = 86400; }), COLUMN_DATEADDED, "Fri Jan  2 00:00:00 1970"},
      {with([](Row& r) { r.dateAdded = 0; }), COLUMN_DATEADDED, ""},
      {with([](Row& r) { r.lastPlay = 4102444800; }), COLUMN_LASTPLAY, "Fri Jan  1 00:00:00 2100"},
      {with([](Row& r) { r.rating = 0; }), COLUMN_RATING, ""},
      {with([](Row& r) { r.playCount = 12; }), COLUMN_PLAYCOUNT, "12"},
      {with([](Row& r) { r.year = 1999; }), COLUMN_YEAR, "1999"},
      {with([](Row& r) { r.grouping = "Downbeat"; }), COLUMN_GROUPING, "Downbeat"},
      {with([](Row& r) { r.name = std::string(300, 'x'); }), COLUMN_NAME, nullptr},  // cut to 253
  };
  {
    RowWriter w(lib.db, "libtracks");
    for (const Case& c : cases) w.Insert(c.row);
  }
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  ASSERT_TRUE(p);
  p->Sort(COLUMN_STATE, 0);  // Status is 0 everywhere: rows in key order
  int r = 0;
  auto rows = Page(p.get(), 0, cases.size(), &r);
  ASSERT_EQ(r, 0);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(rows[i].llKey, static_cast<int64_t>(i + 1));
    if (cases[i].text)
      EXPECT_STREQ(rows[i].aszFields[cases[i].field], cases[i].text) << "case " << i;
    else
      EXPECT_EQ(std::string(rows[i].aszFields[cases[i].field]), std::string(253, 'x'));
  }
  if (german) std::setlocale(LC_NUMERIC, "C");
}

TEST_F(Playlists, ANewLibraryShowsTheDefaultLayoutAndRefusesColumnsOutsideIt) {
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  ASSERT_TRUE(p);
  std::vector<std::pair<int, int>> byPosition;
  for (int i = 0; i < p->ColumnCount(); ++i) {
    COLUMNHEADER h;
    ASSERT_EQ(p->GetColumn(i, &h), 0);
    EXPECT_EQ(h.eColumn, i);
    EXPECT_EQ(h.iWidth, SaiDefaultColumnWidths[i]);
    byPosition.push_back({h.iPosition, h.eColumn});
  }
  std::sort(byPosition.begin(), byPosition.end());
  std::vector<int> firstSix;
  for (int i = 0; i < 6; ++i) firstSix.push_back(byPosition[i].second);
  EXPECT_EQ(firstSix, (std::vector<int>{COLUMN_STATE, COLUMN_NAME, COLUMN_TIME, COLUMN_BPM, COLUMN_ARTIST, COLUMN_ALBUM}));

  COLUMNHEADER h{77, 1, 77, 77};
  for (int bad : {-1, 22}) {
    EXPECT_EQ(p->GetColumn(bad, &h), 4);
    EXPECT_EQ(p->SetColumn(bad, &h), 4);
  }
  EXPECT_EQ(h.eColumn, 77);
  EXPECT_EQ(h.iWidth, 77);
  EXPECT_EQ(p->GetColumn(0, nullptr), 4);
  EXPECT_EQ(p->SortColumn(), COLUMN_ARTIST);
  EXPECT_EQ(p->SortDescending(), 0);
}

TEST_F(Playlists, SaveGoesToTheLibraryAndTheTaskWritesRowAndColumnsInPlace) {
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  ASSERT_TRUE(p);
  p->Sort(COLUMN_BPM, 1);
  COLUMNHEADER h{COLUMN_NAME, 1, 3, 321};
  ASSERT_EQ(p->SetColumn(COLUMN_NAME, &h), 0);
  const int32_t held = p->RetainCount();
  ASSERT_EQ(p->Save(), 0);
  ASSERT_EQ(lib.library.posted.size(), 1u);
  EXPECT_EQ(lib.library.posted[0].command, RCCMD_UPDATEPLAYLIST);
  EXPECT_EQ(lib.library.posted[0].p1, reinterpret_cast<uintptr_t>(static_cast<OVPlaylist*>(p.get())));
  EXPECT_EQ(p->RetainCount(), held + 1);  // one reference travels with the command

  auto count = [&](const char* sql) {
    sqlite3_stmt* q = PrepareFormatted(lib.db, "%s", sql);
    int n = StepSql(q) == SQLITE_ROW ? sqlite3_column_int(q, 0) : -1;
    sqlite3_finalize(q);
    return n;
  };
  // The task thread writes it through its own connection.
  ASSERT_EQ(p->UpdateTo(lib.db), 0);
  EXPECT_EQ(count("SELECT count(*) FROM libcolumns WHERE Playlist = 1"), 22);
  EXPECT_EQ(count("SELECT count(DISTINCT Column) FROM libcolumns WHERE Column BETWEEN 0 AND 21"), 22);
  h.iWidth = 99;
  p->SetColumn(COLUMN_NAME, &h);
  ASSERT_EQ(p->UpdateTo(lib.db), 0);
  EXPECT_EQ(count("SELECT count(*) FROM libcolumns"), 22);
  EXPECT_EQ(count("SELECT Width FROM libcolumns WHERE Column = 18"), 99);
  EXPECT_EQ(count("SELECT Sort FROM libplaylists WHERE Key = 1"), COLUMN_BPM);
  EXPECT_EQ(count("SELECT SortOrder FROM libplaylists WHERE Key = 1"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM libplaylists WHERE Filter = ''"), 1);
  EXPECT_EQ(p->UpdateTo(nullptr), 4);

  // A new reader's playlist comes back with what was saved; the filter is not kept.
  Ref<OVPlaylistImplLibrary> again(lib.LibraryPlaylist());
  EXPECT_EQ(again->SortColumn(), COLUMN_BPM);
  EXPECT_EQ(again->SortDescending(), 1);
  COLUMNHEADER back;
  ASSERT_EQ(again->GetColumn(COLUMN_NAME, &back), 0);
  EXPECT_EQ(back.bHidden, 1);
  EXPECT_EQ(back.iPosition, 3);
  EXPECT_EQ(back.iWidth, 99);
  EXPECT_TRUE(again->IsEqual(p.get()));
}

TEST_F(Playlists, AFailedColumnWriteIsReportedNotSwallowed) {
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  lib.Exec("DROP TABLE libcolumns");
  EXPECT_NE(p->UpdateTo(lib.db), 0);
}

TEST_F(Playlists, SortEventsAndStoredSortColumnsStayInsideTheColumns) {
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  lib.log.events.clear();
  p->Sort(static_cast<Columns>(99), 1);
  EXPECT_EQ(p->SortColumn(), COLUMN_ARTIST);
  p->Sort(COLUMN_YEAR, 0);
  p->SetFilter("it's");
  ASSERT_EQ(lib.log.events.size(), 3u);
  EXPECT_EQ(lib.log.events[1].code, RDREVT_SORTCHANGED);
  EXPECT_EQ(lib.log.events[1].p1, static_cast<uintptr_t>(COLUMN_YEAR));
  EXPECT_EQ(lib.log.events[1].source, OrvaneSDK::SRC_READER);
  EXPECT_EQ(lib.log.events[2].code, RDREVT_FILTERCHANGED);
  EXPECT_STREQ(reinterpret_cast<const char*>(lib.log.events[2].p2), "it's");

  // A stored sort column that is no column is read as the artist column.
  lib.Exec("UPDATE libplaylists SET Sort = 1000000 WHERE Key = 1");
  Ref<OVPlaylistImplLibrary> q(lib.LibraryPlaylist());
  EXPECT_EQ(q->SortColumn(), COLUMN_ARTIST);
  int r = 0;
  Page(q.get(), 0, 1, &r);
  EXPECT_EQ(r, 5);  // empty library: no rows, but the query ran
}

// A library of rows with many ties and every kind of value.
void FillVaried(ReaderLibrary& lib, int n, unsigned seed) {
  std::srand(seed);
  RowWriter w(lib.db, "libtracks");
  const char* words[] = {"alpha", "Beat", "beat", "Downbeat", "500 Miles", "50% off", "it's", "Ärger", "ärger", "a_b",
                         "axb", "", "Zed", "zed"};
  auto word = [&] { return std::string(words[std::rand() % 14]); };
  for (int i = 0; i < n; ++i) {
    Row r;
    r.name = word() + " " + std::to_string(std::rand() % 5);
    r.artist = word();
    r.album = word();
    r.comment = word();
    r.composer = word();
    r.genre = word();
    r.grouping = word();
    r.kind = std::rand() % 2 ? "MPEG audio file" : "WAV audio file";
    r.bpm = (std::rand() % 4) * 30.25;
    r.bitRate = (std::rand() % 3) * 128000;
    r.dateAdded = std::rand() % 3 * 1000000;
    r.dateModified = std::rand() % 3 * 1000000;
    r.lastPlay = std::rand() % 3 * 1000000;
    r.size = std::rand() % 4 * 1000000;
    r.time = std::rand() % 4 * 441000;
    r.discNumber = std::rand() % 3;
    r.discTotal = std::rand() % 3;
    r.trackNumber = std::rand() % 3;
    r.trackTotal = std::rand() % 3;
    r.rating = std::rand() % 3 * 20;
    r.playCount = std::rand() % 3;
    r.sampleRate = std::rand() % 2 ? 44100 : 48000;
    r.status = std::rand() % 4;
    r.year = 1990 + std::rand() % 3;
    r.position = std::rand() % 8;
    w.Insert(r);
  }
}

TEST_F(Playlists, EveryColumnSortsBothWaysAsThePagingStatementDoes) {
  FillVaried(lib, 160, 7);
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  for (const char* filter : {"", "beat"}) {
    p->SetFilter(filter);
    for (int c = 0; c < COLUMN_COUNT; ++c)
      for (int d = 0; d < 2; ++d) {
        p->Sort(static_cast<Columns>(c), d);
        ExpectSameRowsAsReference(p.get(), "column " + std::to_string(c) + (d ? " desc" : " asc") + " filter " + filter);
      }
  }
}

TEST_F(Playlists, DiscNumberSortsByTheDiscNumberAloneWithTiesByKey) {
  RowWriter w(lib.db, "libtracks");
  auto add = [&](int number, int total) {
    Row r;
    r.discNumber = number;
    r.discTotal = total;
    return w.Insert(r);
  };
  int64_t a = add(2, 9), b = add(1, 5), c = add(2, 1), d = add(1, 2);
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  p->Sort(COLUMN_DISCNUMBER, 0);
  int r = 0;
  auto rows = Page(p.get(), 0, 4, &r);
  ASSERT_EQ(r, 0);
  EXPECT_EQ((std::vector<int64_t>{rows[0].llKey, rows[1].llKey, rows[2].llKey, rows[3].llKey}),
            (std::vector<int64_t>{b, d, a, c}));
  p->Sort(COLUMN_DISCNUMBER, 1);
  rows = Page(p.get(), 0, 4, &r);
  EXPECT_EQ((std::vector<int64_t>{rows[0].llKey, rows[1].llKey, rows[2].llKey, rows[3].llKey}),
            (std::vector<int64_t>{c, a, d, b}));
}

TEST_F(Playlists, FiltersMatchAsLikeDoesWithWildcardsQuotesAndCaseFolding) {
  RowWriter w(lib.db, "libtracks");
  auto add = [&](const char* name, const char* grouping = "") {
    Row r;
    r.name = name;
    r.grouping = grouping;
    r.artist = "x";
    return w.Insert(r);
  };
  add("Song", "Downbeat");  // 1
  add("500 Miles");         // 2
  add("50% off");           // 3
  add("it's here");         // 4
  add("a_b");               // 5
  add("axb");               // 6
  add("Ärger");             // 7
  add("ärger");             // 8
  add("BEAT IT");           // 9
  add("plain");             // 10
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  p->Sort(COLUMN_STATE, 0);  // key order
  struct Case {
    const char* filter;
    std::vector<int64_t> keys;
  };
  const std::vector<Case> cases = {
      {"beat", {1, 9}},           // any of the seven columns; case folded
      {"50%", {2, 3}},            // % is a wildcard
      {"a_b", {5, 6}},            // so is _
      {"it's", {4}},              // a quote is text
      {"'", {4}},
      {"Ärger", {7, 8}},          // beyond ASCII too
      {"ärger", {7, 8}},
      {"rger", {7, 8}},
      {"zzz", {}},
      {"", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    p->SetFilter(c.filter);
    const int total = p->TrackCount(0);
    int r = 0;
    auto rows = Page(p.get(), 0, 20, &r);
    std::vector<int64_t> keys;
    for (int i = 0; i < total; ++i) keys.push_back(rows[i].llKey);
    EXPECT_EQ(keys, c.keys) << c.filter;
    EXPECT_EQ(r, c.keys.empty() ? 5 : 0) << c.filter;
    EXPECT_EQ(p->TrackCount(1), 10) << c.filter;  // the unfiltered count ignores the filter
    ExpectSameRowsAsReference(p.get(), c.filter);
  }
}

TEST_F(Playlists, RowIndexSearchAndTracksByIndex) {
  FillVaried(lib, 120, 3);
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  p->Sort(COLUMN_BPM, 1);
  p->SetFilter("a");
  // No rows read in this sort and filter yet: no row is known for a key, which reads nothing.
  EXPECT_EQ(p->RowOfKey(1), OVPlaylist::kRowNotKnown);
  const int total = p->TrackCount(0);
  ASSERT_GT(total, 10);
  ASSERT_LT(total, 120);
  for (int i = 0; i < total; i += 7) {
    OVTrack* t = nullptr;
    ASSERT_EQ(p->GetTrack(&t, i), 0);
    Ref<OVTrack> track(t);
    EXPECT_EQ(p->GetTrackIndex(t), i);
    EXPECT_EQ(static_cast<OVTrackImpl*>(t)->Playlist(), p.get());
    int r = 0;
    auto row = Page(p.get(), i, 1, &r);
    EXPECT_EQ(static_cast<OVTrackImpl*>(t)->Key(), row[0].llKey);
    EXPECT_EQ(p->RowOfKey(row[0].llKey), i);
  }
  OVTrack* t = reinterpret_cast<OVTrack*>(1);
  EXPECT_EQ(p->GetTrack(&t, total), 5);
  EXPECT_EQ(t, nullptr);

  // A track the filter leaves out has no row index; neither has a track of no playlist.
  p->SetFilter("");
  ASSERT_EQ(p->GetTrack(&t, 0), 0);
  Ref<OVTrack> first(t);
  p->SetFilter("no such text");
  const int64_t key = static_cast<OVTrackImpl*>(t)->Key();
  EXPECT_EQ(p->RowOfKey(key), OVPlaylist::kRowNotKnown);
  EXPECT_EQ(p->GetTrackIndex(t), -1);
  EXPECT_EQ(p->GetTrackIndex(nullptr), -1);
  EXPECT_EQ(p->RowOfKey(key), -1);

  // By key, the track is read as the file holds it, whatever the filter leaves of the rows; a key
  // the file holds no row of gives none.
  OVTrack* byKey = nullptr;
  ASSERT_EQ(p->GetTrackOfKey(&byKey, key), 0);
  Ref<OVTrack> same(byKey);
  EXPECT_EQ(static_cast<OVTrackImpl*>(byKey)->Key(), key);
  EXPECT_EQ(static_cast<OVTrackImpl*>(byKey)->Playlist(), p.get());
  byKey = reinterpret_cast<OVTrack*>(1);
  EXPECT_EQ(p->GetTrackOfKey(&byKey, 1000000), 5);
  EXPECT_EQ(byKey, nullptr);
}

TEST_F(Playlists, KeysBeyondThirtyTwoBitsAreFoundAndPaged) {
  RowWriter w(lib.db, "libtracks");
  lib.Exec("INSERT INTO libtracks (Key, Name, Path) VALUES (5000000000, 'big', 'file://localhost/big.wav')");
  lib.Exec("INSERT INTO libtracks (Key, Name, Path) VALUES (3, 'small', 'file://localhost/small.wav')");
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  p->Sort(COLUMN_NAME, 0);
  OVTrack* t = nullptr;
  ASSERT_EQ(p->GetTrack(&t, 0), 0);
  Ref<OVTrack> big(t);
  EXPECT_EQ(static_cast<OVTrackImpl*>(t)->Key(), 5000000000LL);
  EXPECT_EQ(p->GetTrackIndex(t), 0);
}

TEST_F(Playlists, PagesBeyondTheEndLeaveTheRowsAlone) {
  FillVaried(lib, 12, 1);
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  int r = 0;
  auto rows = Page(p.get(), 12, 3, &r);
  EXPECT_EQ(r, 5);
  EXPECT_TRUE(Describe(rows).empty());
  rows = Page(p.get(), 10, 5, &r);  // a short page: two rows, the rest untouched
  EXPECT_EQ(r, 0);
  EXPECT_EQ(Describe(rows).size(), 2u);
  EXPECT_EQ(p->GetTracks(nullptr, 0, 0), 0);
}

TEST_F(Playlists, DeletingPostsTheKeysAndOnlyTheLibraryDeletesRows) {
  FillVaried(lib, 3, 1);
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  auto* keys = new std::vector<int64_t>{1, 2};
  ASSERT_EQ(p->DeleteTracks(keys), 0);
  ASSERT_EQ(lib.library.posted.size(), 1u);
  EXPECT_EQ(lib.library.posted[0].command, RCCMD_DELETETRACKS);
  EXPECT_EQ(lib.library.posted[0].p2, reinterpret_cast<uintptr_t>(keys));
  EXPECT_EQ(p->DeleteTrackFrom(lib.db, 2), 0);
  EXPECT_EQ(p->TrackCount(1), 2);

  // A playlist whose reader has no library keeps nothing back: the keys and its reference go.
  lib.library.Clear();
  lib.reader->Uninitialize();
  ASSERT_EQ(lib.reader->Open(lib.path.c_str(), nullptr, nullptr), 0);
  Ref<OVPlaylistImplLibrary> orphan(lib.LibraryPlaylist());
  const int32_t held = orphan->RetainCount();
  EXPECT_EQ(orphan->DeleteTracks(new std::vector<int64_t>{1}), 1);
  EXPECT_EQ(orphan->Save(), 1);
  EXPECT_EQ(orphan->RetainCount(), held);
}

// A mounted disc in a drive: its playlist row, tracks tied to it (named after the prefix) and one
// track of another disc.
struct Disc {
  int64_t key = 0;
  std::vector<int64_t> tracks;
  explicit Disc(ReaderLibrary& lib, const std::string& name = "Mix", const std::string& drive = "/dev/sr0",
                const std::string& prefix = "Track", int count = 3) {
    lib.Exec("INSERT INTO adsplaylists (Name, Sort, SortOrder, Filter, Artist, Compilation, Composer, Genre, MediaId, "
             "MuId, DiscNumber, DiscTotal, Toc, Year) VALUES ('" + name + "', 20, 0, 'x', 'Various', 1, 'C', 'Pop', "
             "'rock', '0a0b0c03', 1, '2', '1 3 150 1000 2000 3000', 2001)");
    key = sqlite3_last_insert_rowid(lib.db);
    RowWriter w(lib.db, "adstracks");
    for (int i = 1; i <= count + 1; ++i) {
      Row r;
      r.name = prefix + " " + std::to_string(i);
      r.artist = "Artist " + std::to_string(i);
      r.trackNumber = count + 2 - i;
      r.path = "file://localhost/" + std::to_string(i) + ".cda";
      int64_t t = w.Insert(r);
      if (i <= count) {
        tracks.push_back(t);
        lib.Exec("INSERT INTO adscontainer VALUES (NULL, " + std::to_string(key) + ", " + std::to_string(t) + ")");
      } else {
        lib.Exec("INSERT INTO adscontainer VALUES (NULL, 999, " + std::to_string(t) + ")");
      }
    }
    lib.Exec("INSERT INTO sources VALUES (NULL, '" + std::to_string(key) + "', 3, '" + drive + "')");
  }
};

// The disc playlist of the key as the reader lists it (any disc for key 0; the caller owns it).
OVPlaylistImplAudioDisc* DiscPlaylist(OVReaderImpl* reader, int64_t key) {
  reader->EnumeratePlaylists();
  OVArray* list = reader->Playlists();
  for (uint32_t i = 0; i < list->Count(); ++i) {
    OVObject* o = nullptr;
    list->At(i, &o);
    auto* d = dynamic_cast<OVPlaylistImplAudioDisc*>(o);
    if (d && (key == 0 || d->Key() == key)) return d;
    o->Release();
  }
  return nullptr;
}

OVPlaylistImplAudioDisc* DiscPlaylist(ReaderLibrary& lib) { return DiscPlaylist(lib.reader, 0); }

TEST_F(Playlists, DiscPlaylistReadsItsAlbumAndPagesItsOwnTracks) {
  Disc disc(lib);
  Ref<OVPlaylistImplAudioDisc> p(DiscPlaylist(lib));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Key(), disc.key);
  EXPECT_STREQ(p->Name(), "Mix");
  EXPECT_EQ(p->Artist(), "Various");
  EXPECT_EQ(p->Compilation(), 1);
  EXPECT_EQ(p->DiscTotal(), 2);
  EXPECT_EQ(p->SortColumn(), COLUMN_TRACKNUMBER);
  EXPECT_EQ(p->Toc(), "1 3 150 1000 2000 3000");
  EXPECT_EQ(p->MuId(), "0a0b0c03");
  char buf[32];
  EXPECT_STREQ(p->DiscNumber(buf, sizeof buf), "1 of 2");
  EXPECT_STREQ(p->Year(buf, sizeof buf), "2001");
  EXPECT_EQ(p->Changed(), 0);

  EXPECT_EQ(p->TrackCount(0), 3);
  int r = 0;
  auto rows = Page(p.get(), 0, 5, &r);
  ASSERT_EQ(r, 0);
  EXPECT_EQ((std::vector<int64_t>{rows[0].llKey, rows[1].llKey, rows[2].llKey}),
            (std::vector<int64_t>{disc.tracks[2], disc.tracks[1], disc.tracks[0]}));
  p->SetFilter("Artist 2");
  EXPECT_EQ(p->TrackCount(0), 1);
  EXPECT_EQ(p->TrackCount(1), 3);
  for (int c = 0; c < COLUMN_COUNT; ++c) {
    p->Sort(static_cast<Columns>(c), c % 2);
    ExpectSameRowsAsReference(p.get(), "disc column " + std::to_string(c));
  }
  p->SetFilter("");
  p->Sort(COLUMN_TRACKNUMBER, 0);
  OVTrack* t = nullptr;
  ASSERT_EQ(p->GetTrack(&t, 0), 0);
  Ref<OVTrack> track(t);
  char path[256];
  EXPECT_STREQ(t->Path(path, sizeof path), "/dev/sr0/3.cda");
  EXPECT_EQ(p->GetTrackIndex(t), 0);
  EXPECT_EQ(p->DeleteTrackFrom(lib.db, disc.tracks[0]), 3);
  EXPECT_EQ(p->TrackCount(0), 3);
}

TEST_F(Playlists, SavingADiscKeepsPerTrackArtistsUnlessTheAlbumWasEdited) {
  Disc disc(lib);
  Ref<OVPlaylistImplAudioDisc> p(DiscPlaylist(lib));
  auto artists = [&] {
    std::vector<std::string> a;
    sqlite3_stmt* q = PrepareFormatted(lib.db, "SELECT Artist FROM adstracks ORDER BY Key;");
    while (StepSql(q) == SQLITE_ROW) a.push_back(ColumnText(q, 0));
    sqlite3_finalize(q);
    return a;
  };
  p->Sort(COLUMN_NAME, 1);
  ASSERT_EQ(p->UpdateTo(lib.db), 0);  // a sort change only
  EXPECT_EQ(artists(), (std::vector<std::string>{"Artist 1", "Artist 2", "Artist 3", "Artist 4"}));

  p->SetArtist("Band");
  EXPECT_EQ(p->Changed(), 1);
  ASSERT_EQ(p->UpdateTo(lib.db), 0);
  EXPECT_EQ(p->Changed(), 0);
  // Every track of this disc takes the album data; the other disc's track does not.
  EXPECT_EQ(artists(), (std::vector<std::string>{"Band", "Band", "Band", "Artist 4"}));
  sqlite3_stmt* q = PrepareFormatted(lib.db, "SELECT Artist, Sort, SortOrder, Filter FROM adsplaylists");
  ASSERT_EQ(StepSql(q), SQLITE_ROW);
  EXPECT_STREQ(ColumnText(q, 0), "Band");
  EXPECT_EQ(sqlite3_column_int(q, 1), COLUMN_NAME);
  EXPECT_EQ(sqlite3_column_int(q, 2), 1);
  EXPECT_STREQ(ColumnText(q, 3), "");
  sqlite3_finalize(q);
}

TEST_F(Playlists, DiscCommandsCarryTheDiscAndADiscWithoutItsRowKeepsDefaults) {
  Disc disc(lib);
  Ref<OVPlaylistImplAudioDisc> p(DiscPlaylist(lib));
  const int32_t held = p->RetainCount();
  p->GetTrackNamesFromCDDB();
  p->SubmitTrackNamesToCDDB();
  ASSERT_EQ(lib.library.posted.size(), 2u);
  EXPECT_EQ(lib.library.posted[0].command, RCCMD_SCANDISC);
  EXPECT_EQ(lib.library.posted[1].command, RCCMD_SUBMITDISC);
  EXPECT_EQ(p->RetainCount(), held + 2);

  lib.Exec("UPDATE sources SET Name = 'not a number' WHERE Kind = 3");
  Ref<OVPlaylistImplAudioDisc> q(DiscPlaylist(lib));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Key(), 0);
  EXPECT_STREQ(q->Name(), "");
  EXPECT_EQ(q->SortColumn(), COLUMN_ARTIST);
  EXPECT_EQ(q->TrackCount(0), 0);
  EXPECT_FALSE(q->IsEqual(p.get()));
}

// Two discs in two drives: each disc playlist lists, counts and plays its own tracks, whether one
// reader shows both or each has a reader of its own (the desktop on one disc, the controller on the
// other), when the two are sorted and filtered alike and nothing was written between their reads.
TEST_F(Playlists, TwoMountedDiscsEachListCountAndPlayTheirOwnTracks) {
  Disc a(lib, "First", "/dev/sr0", "A", 3);
  Disc b(lib, "Second", "/dev/sr1", "B", 2);
  tarn_testing::RecordingLibrary otherLibrary;
  auto* other = new OVReaderImpl(OrvaneSDK::SRC_READER);
  ASSERT_EQ(other->Open(lib.path.c_str(), &otherLibrary, nullptr), 0);

  // A disc playlist shows its own rows, as many as it counts, in the paging statement's order.
  auto expectOwnRows = [](OVPlaylistImplAudioDisc* p, const std::string& prefix, int count, const std::string& what) {
    EXPECT_EQ(p->TrackCount(0), count) << what;
    int r1 = 0, r2 = 0;
    const auto shown = Describe(Page(p, 0, 10, &r1));
    EXPECT_EQ(shown, Describe(Page(p, 0, 10, &r2, true))) << what;
    EXPECT_EQ(shown.size(), static_cast<size_t>(count)) << what;
    for (const std::string& row : shown)
      EXPECT_NE(row.find("|" + prefix + " "), std::string::npos) << what << ": " << row;
  };
  struct Case {
    const char* what;
    OVReaderImpl* readerOfSecond;
    Columns column;
    int descending;
    const char* filter;
  } cases[] = {
      {"one reader", lib.reader, COLUMN_TRACKNUMBER, 0, ""},
      {"two readers", other, COLUMN_TRACKNUMBER, 0, ""},
      {"one reader, by name down", lib.reader, COLUMN_NAME, 1, ""},
      {"two readers, filtered", other, COLUMN_ARTIST, 0, "artist"},
  };
  for (const Case& c : cases) {
    Ref<OVPlaylistImplAudioDisc> first(DiscPlaylist(lib.reader, a.key));
    Ref<OVPlaylistImplAudioDisc> second(DiscPlaylist(c.readerOfSecond, b.key));
    ASSERT_TRUE(first && second) << c.what;
    for (OVPlaylistImplAudioDisc* p : {first.get(), second.get()}) {
      p->Sort(c.column, c.descending);
      p->SetFilter(c.filter);
    }
    expectOwnRows(first.get(), "A", 3, std::string(c.what) + ", first disc");
    expectOwnRows(second.get(), "B", 2, std::string(c.what) + ", second disc");
    expectOwnRows(first.get(), "A", 3, std::string(c.what) + ", first disc again");
    // A deck plays the second disc's own track from the second drive.
    OVTrack* t = nullptr;
    ASSERT_EQ(second->GetTrack(&t, 0), 0) << c.what;
    Ref<OVTrack> track(t);
    char path[256];
    EXPECT_EQ(std::string(t->Name()).substr(0, 2), "B ") << c.what;
    EXPECT_EQ(std::string(t->Path(path, sizeof path)).substr(0, 9), "/dev/sr1/") << c.what;
    EXPECT_EQ(second->GetTrackIndex(t), 0) << c.what;
    EXPECT_EQ(first->GetTrackIndex(t), -1) << c.what;
  }
  otherLibrary.Clear();
  other->Uninitialize();
  other->Release();
}

// Rows appended as the add task appends them: one write transaction, noted in the file's log of
// append-only commits. Each row is written with its values, then any column given in raw is set to
// that SQL value (NULL, a blob, text in a number column, a number in a text column).
struct Appended {
  Row row;
  std::string column, raw;
};
std::vector<int64_t> Append(ReaderLibrary& lib, const std::vector<Appended>& rows) {
  static int s_path = 0;
  lib.Exec("PRAGMA synchronous = OFF;");  // the disk's speed is not what the tests are about
  std::vector<int64_t> keys;
  OVAppendTransaction txn(lib.path.c_str());
  EXPECT_EQ(ExecSql(lib.db, "BEGIN IMMEDIATE;"), SQLITE_OK);
  txn.Begun(lib.db);
  {
    RowWriter w(lib.db, "libtracks");
    for (Appended a : rows) {
      a.row.path = "file://localhost/appended/" + std::to_string(++s_path) + ".wav";
      keys.push_back(w.Insert(a.row));
      if (!a.column.empty())
        lib.Exec("UPDATE libtracks SET " + a.column + " = " + a.raw + " WHERE Key = " + std::to_string(keys.back()));
    }
  }
  txn.Committing(lib.db);
  EXPECT_EQ(ExecSql(lib.db, "COMMIT;"), SQLITE_OK);
  txn.Committed(lib.db);
  return keys;
}

// Values of every kind in the sort columns: NULLs, empty text, blobs, text in number columns,
// numbers in text columns, integers against reals, and ties.
std::vector<Appended> OddRows(unsigned seed, int n) {
  std::srand(seed);
  const char* columns[] = {"Name", "Artist", "Album", "Bpm", "Size", "Year", "Genre", "Rating", "Status", "Time",
                           "DiscNumber", "TrackNumber", "Comment", "Kind", "LastPlay", "SampleRate"};
  const char* raws[] = {"NULL", "''", "X'00FF'", "X''", "'abc'", "'beat'", "5", "30.25", "-1", "1e300", "0",
                        "'Ärger'", "'a_b'", "9223372036854775807", "2.5", "'30.25'"};
  std::vector<Appended> rows;
  for (int i = 0; i < n; ++i) {
    Appended a;
    const char* words[] = {"alpha", "Beat", "beat", "", "a_b", "zed", "Ärger"};
    a.row.name = words[std::rand() % 7];
    a.row.artist = words[std::rand() % 7];
    a.row.album = words[std::rand() % 7];
    a.row.bpm = (std::rand() % 4) * 30.25;
    a.row.year = 1990 + std::rand() % 3;
    a.row.size = std::rand() % 3 * 1000000;
    a.row.status = std::rand() % 4;
    a.row.discNumber = std::rand() % 3;
    if (std::rand() % 2) {
      a.column = columns[std::rand() % 16];
      a.raw = raws[std::rand() % 16];
    }
    rows.push_back(a);
  }
  return rows;
}

// New rows of append-only commits are merged into the remembered order, not read with the whole
// order again, and land where the paging statement puts them: every column, both directions,
// with and without a filter, with ties and values of every kind.
TEST_F(Playlists, AppendedRowsAreMergedWhereThePagingStatementPutsThem) {
  FillVaried(lib, 90, 5);
  Append(lib, OddRows(1, 40));
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  unsigned seed = 100;
  for (const char* filter : {"", "beat", "a_b", "zz"}) {
    p->SetFilter(filter);
    for (int c = 0; c < COLUMN_COUNT; ++c)
      for (int d = 0; d < 2; ++d) {
        const std::string what =
            "column " + std::to_string(c) + (d ? " desc" : " asc") + " filter '" + filter + "'";
        p->Sort(static_cast<Columns>(c), d);
        p->TrackCount(0);
        const uint64_t builds = p->OrderBuilds(), merges = p->OrderMerges();
        // One commit, then two in a row before the next page.
        Append(lib, OddRows(++seed, 3));
        ExpectSameRowsAsReference(p.get(), what + " after one commit");
        Append(lib, OddRows(++seed, 2));
        Append(lib, OddRows(++seed, 1));
        ExpectSameRowsAsReference(p.get(), what + " after two commits");
        EXPECT_EQ(p->OrderBuilds(), builds) << what;
        EXPECT_EQ(p->OrderMerges(), merges + 2) << what;
      }
  }
  // The row index of an appended track is where the rows put it.
  p->SetFilter("");
  p->Sort(COLUMN_NAME, 1);
  p->TrackCount(0);
  const int64_t key = Append(lib, OddRows(77, 1))[0];
  OVTrack* t = nullptr;
  for (int r = 0; r < p->TrackCount(0); ++r) {
    int result = 0;
    auto row = Page(p.get(), r, 1, &result);
    if (row[0].llKey != key) continue;
    ASSERT_EQ(p->GetTrack(&t, r), 0);
    EXPECT_EQ(p->GetTrackIndex(t), r);
    t->Release();
  }
}

// Only commits that the log names as appends are merged: a row changed, deleted or inserted by
// anyone else in between, even between two appends, makes the order be read again.
TEST_F(Playlists, AnyCommitTheLogDoesNotNameReadsTheOrderAgain) {
  FillVaried(lib, 40, 9);
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  p->Sort(COLUMN_BPM, 0);
  struct Case {
    const char* what;
    std::string sql;
  } cases[] = {
      {"an update of a sort value", "UPDATE libtracks SET Bpm = 999 WHERE Key = (SELECT min(Key) FROM libtracks)"},
      {"a delete", "DELETE FROM libtracks WHERE Key = (SELECT min(Key) FROM libtracks)"},
      {"an insert nobody noted", "INSERT INTO libtracks (Name, Bpm, Path) VALUES ('x', 1, 'file://localhost/x')"},
      {"an update of a filtered column", "UPDATE libtracks SET Name = 'beat' WHERE Key = (SELECT max(Key) FROM libtracks)"},
  };
  for (const char* filter : {"", "beat"}) {
    p->SetFilter(filter);
    for (const Case& c : cases) {
      p->TrackCount(0);
      const uint64_t builds = p->OrderBuilds();
      Append(lib, OddRows(3, 2));
      lib.Exec(c.sql);
      Append(lib, OddRows(4, 2));
      ExpectSameRowsAsReference(p.get(), std::string(c.what) + " filter '" + filter + "'");
      EXPECT_EQ(p->OrderBuilds(), builds + 1) << c.what;
    }
  }
  // A transaction noted as an append that wrote nothing names no commit: the next commit is
  // still someone else's.
  p->TrackCount(0);
  const uint64_t builds = p->OrderBuilds();
  Append(lib, {});
  lib.Exec("UPDATE libtracks SET Bpm = -5 WHERE Key = (SELECT max(Key) FROM libtracks)");
  ExpectSameRowsAsReference(p.get(), "an empty append, then an update");
  EXPECT_EQ(p->OrderBuilds(), builds + 1);
}

// A commit that makes the write-ahead log long is checkpointed only after its word is in the
// file's log: a reader that sees the commit waits for that word, and would wait through the
// checkpoint's copying and syncing too. The file itself stays unchanged until then, and the log
// does not grow without end.
TEST_F(Playlists, AnAppendsCheckpointFollowsItsWord) {
  sqlite3* db = lib.db;
  struct stat before{}, committed{}, after{};
  ASSERT_EQ(stat(lib.path.c_str(), &before), 0);
  OVAppendTransaction txn(lib.path.c_str());
  ASSERT_EQ(ExecSql(db, "BEGIN IMMEDIATE;"), SQLITE_OK);
  txn.Begun(db);
  {
    RowWriter w(db, "libtracks");
    Row r;
    r.comment.assign(3000, 'c');  // about a page a row: well over the log's checkpoint length
    for (int i = 0; i < 1500; ++i) {
      r.name = "long " + std::to_string(i);
      w.Insert(r);
    }
  }
  txn.Committing(db);
  ASSERT_EQ(ExecSql(db, "COMMIT;"), SQLITE_OK);
  ASSERT_EQ(stat(lib.path.c_str(), &committed), 0);
  EXPECT_EQ(committed.st_size, before.st_size) << "checkpointed inside COMMIT";
  txn.Committed(db);
  ASSERT_EQ(stat(lib.path.c_str(), &after), 0);
  EXPECT_GT(after.st_size, before.st_size + 1000 * 4096);
  // Later commits of the connection checkpoint as before.
  ASSERT_EQ(stat(lib.path.c_str(), &before), 0);
  {
    lib.Exec("BEGIN;");
    RowWriter w(db, "libtracks");
    Row r;
    r.comment.assign(3000, 'd');
    for (int i = 0; i < 1500; ++i) {
      r.name = "later " + std::to_string(i);
      w.Insert(r);
    }
  }
  lib.Exec("COMMIT;");
  ASSERT_EQ(stat(lib.path.c_str(), &after), 0);
  EXPECT_GT(after.st_size, before.st_size + 1000 * 4096);
}

// A commit of someone else's that lands right after an append, before the append's writer has
// looked at the file again, is not taken for the append: the two are seen as one step of the
// file, and the reader reads its order again instead of merging the appended rows alone.
TEST_F(Playlists, ACommitRightAfterAnAppendIsNotTakenForIt) {
  FillVaried(lib, 40, 21);
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  p->Sort(COLUMN_BPM, 0);
  p->TrackCount(0);
  const uint64_t builds = p->OrderBuilds();
  sqlite3* other = OpenConnection(lib.path.c_str());
  ASSERT_NE(other, nullptr);
  {
    OVAppendTransaction txn(lib.path.c_str());
    ASSERT_EQ(ExecSql(lib.db, "BEGIN IMMEDIATE;"), SQLITE_OK);
    txn.Begun(lib.db);
    RowWriter w(lib.db, "libtracks");
    Row r;
    r.name = "appended";
    r.bpm = 50;
    w.Insert(r);
    txn.Committing(lib.db);
    ASSERT_EQ(ExecSql(lib.db, "COMMIT;"), SQLITE_OK);
    ASSERT_EQ(ExecSql(other, "UPDATE libtracks SET Bpm = -7 WHERE Key = (SELECT max(Key) FROM libtracks WHERE Key < "
                             "(SELECT max(Key) FROM libtracks));"),
              SQLITE_OK);
    txn.Committed(lib.db);
  }
  sqlite3_close(other);
  ExpectSameRowsAsReference(p.get(), "an update right after an append");
  EXPECT_EQ(p->OrderBuilds(), builds + 1);
}

// A writer in the middle of its transaction, or of its commit, keeps no view waiting: pages are
// read from the file as the last commit left it, and once the writer has committed the next page
// shows its rows (a commit the log does not name, made by another connection while the reader
// is open).
TEST_F(Playlists, PagesDoNotWaitForAWriterAndShowItsRowsOnceCommitted) {
  FillVaried(lib, 30, 13);
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  p->Sort(COLUMN_NAME, 0);
  ASSERT_EQ(p->TrackCount(0), 30);
  SetBusyTimeoutMs(100);
  struct Restore {
    ~Restore() { SetBusyTimeoutMs(kDefaultBusyTimeoutMs); }
  } restore;
  sqlite3* writer = OpenConnection(lib.path.c_str());
  ASSERT_NE(writer, nullptr);
  // EXCLUSIVE: the lock a rollback-journal writer holds while it commits, and from the moment its
  // changes no longer fit its cache.
  ASSERT_EQ(ExecSql(writer, "BEGIN EXCLUSIVE;"), SQLITE_OK);
  {
    RowWriter w(writer, "libtracks");
    Row r;
    r.name = "aaa first of all";
    for (int i = 0; i < 3; ++i) w.Insert(r);
  }
  int result = -1;
  auto before = Describe(Page(p.get(), 0, 40, &result));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(before.size(), 30u);
  EXPECT_EQ(p->TrackCount(0), 30);
  ASSERT_EQ(ExecSql(writer, "COMMIT;"), SQLITE_OK);
  sqlite3_close(writer);
  EXPECT_EQ(p->TrackCount(0), 33);
  auto after = Describe(Page(p.get(), 0, 40, &result));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(after.size(), 33u);
  EXPECT_EQ(std::count_if(after.begin(), after.end(),
                          [](const std::string& row) { return row.find("|aaa first of all|") != std::string::npos; }),
            3);
  ExpectSameRowsAsReference(p.get(), "after the writer's commit");
}

// A second reader of the library's file, as the controller beside the desktop has, with its
// current playlist.
struct SecondReader {
  explicit SecondReader(const std::string& path) : reader(new OVReaderImpl(OrvaneSDK::SRC_READER)) {
    if (reader->Open(path.c_str(), &library, nullptr) != 0) return;
    reader->EnumeratePlaylists();
    OVPlaylist* raw = nullptr;
    if (reader->CurrentPlaylist(&raw) == 0) playlist.reset(dynamic_cast<OVPlaylistImpl*>(raw));
  }
  ~SecondReader() {
    playlist.reset();
    library.Clear();
    reader->Uninitialize();
    reader->Release();
  }
  tarn_testing::RecordingLibrary library;
  OVReaderImpl* reader;
  Ref<OVPlaylistImpl> playlist;
};

// A second reader of the file (the controller beside the desktop) takes the order the first one
// read instead of reading it again, as long as it names the file as it is, or as it was before
// appends only; anything else it reads for itself.
TEST_F(Playlists, AnotherReaderOfTheSameFileTakesTheOrderReadBefore) {
  FillVaried(lib, 60, 3);
  SecondReader other(lib.path);
  ASSERT_NE(other.playlist, nullptr);
  OVPlaylistImpl* q = other.playlist.get();
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());

  struct Case {
    const char* what;
    Columns column;
    const char* pFilter;
    int pDescending;
    std::function<void()> between;  // after p read its order, before q reads
    const char* qFilter;
    int qDescending;
    bool taken;
  } cases[] = {
      {"the same file", COLUMN_ARTIST, "", 1, [] {}, "", 1, true},
      {"appends since", COLUMN_BPM, "", 0, [&] { Append(lib, OddRows(7, 4)); }, "", 0, true},
      {"the same filter", COLUMN_NAME, "beat", 0, [] {}, "beat", 0, true},
      {"another filter", COLUMN_NAME, "beat", 0, [] {}, "a_b", 0, false},
      {"another direction", COLUMN_YEAR, "", 0, [] {}, "", 1, false},
      {"a commit nobody noted", COLUMN_BPM, "", 1,
       [&] { lib.Exec("UPDATE libtracks SET Bpm = -1 WHERE Key = (SELECT max(Key) FROM libtracks)"); }, "", 1,
       false},
  };
  for (const Case& c : cases) {
    p->SetFilter(c.pFilter);
    p->Sort(c.column, c.pDescending);
    p->TrackCount(0);
    c.between();
    q->SetFilter(c.qFilter);
    q->Sort(c.column, c.qDescending);
    const uint64_t copies = q->OrderCopies(), builds = q->OrderBuilds();
    ExpectSameRowsAsReference(q, c.what);
    EXPECT_EQ(q->OrderCopies(), copies + (c.taken ? 1 : 0)) << c.what;
    EXPECT_EQ(q->OrderBuilds(), builds + 1) << c.what;
  }
}

// Row r is the row the paging statement gives at offset r, whatever was sorted, filtered, added or
// deleted before.
TEST_F(Playlists, PropertyEveryRowIsTheStatementsRowAtItsOffset) {
  FillVaried(lib, 60, 11);
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  std::srand(99);
  const char* filters[] = {"", "", "beat", "a", "50%", "_", "'", "ä", "zz"};
  RowWriter w(lib.db, "libtracks");
  for (int step = 0; step < 200; ++step) {
    switch (std::rand() % 7) {
      case 0:
        p->Sort(static_cast<Columns>(std::rand() % COLUMN_COUNT), std::rand() % 2);
        break;
      case 1:
        p->SetFilter(filters[std::rand() % 9]);
        break;
      case 2: {
        Row r;
        r.name = std::rand() % 2 ? "beat " : "a";
        r.artist = std::to_string(std::rand() % 4);
        r.bpm = std::rand() % 3;
        r.status = std::rand() % 3;
        for (int i = std::rand() % 4; i >= 0; --i) w.Insert(r);
        break;
      }
      case 3:
        lib.Exec("DELETE FROM libtracks WHERE Key IN (SELECT Key FROM libtracks ORDER BY random() LIMIT " +
                 std::to_string(1 + std::rand() % 3) + ")");
        break;
      case 5:
      case 6:
        Append(lib, OddRows(static_cast<unsigned>(std::rand()), std::rand() % 5));
        break;
      default:
        lib.Exec("UPDATE libtracks SET Bpm = " + std::to_string(std::rand() % 3) + ", Artist = 'beat" +
                 std::to_string(std::rand() % 3) + "' WHERE Key IN (SELECT Key FROM libtracks ORDER BY random() LIMIT 5)");
        break;
    }
    const int total = p->TrackCount(0);
    const int r = total ? std::rand() % (total + 1) : 0;
    int a = 0, b = 0;
    auto fast = Describe(Page(p.get(), r, 1 + std::rand() % 6, &a));
    auto reference = Describe(Page(p.get(), r, fast.empty() ? 1 : fast.size(), &b, true));
    ASSERT_EQ(a, b) << "step " << step;
    ASSERT_EQ(fast, reference) << "step " << step << " row " << r;
    if (!fast.empty()) {
      OVTrack* t = nullptr;
      ASSERT_EQ(p->GetTrack(&t, r), 0);
      EXPECT_EQ(p->GetTrackIndex(t), r) << "step " << step;
      t->Release();
    }
  }
}

// A large playlist reads a new order on a thread of its own (here every playlist does); the
// surface meanwhile sees the first and last pages from the paging statement, then the same rows
// from the order.
class BackgroundOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    m_llFrom = OVPlaylistImpl::BackgroundOrderFrom();
    OVPlaylistImpl::SetBackgroundOrderFrom(0);
    // The statements' time is the machine's: tests that compare what they answered give them all
    // they need.
    m_provisionalTime = OVPlaylistImpl::ProvisionalTime();
    OVPlaylistImpl::SetProvisionalTime(std::chrono::seconds(60));
  }
  void TearDown() override {
    OVPlaylistImpl::HoldBackgroundOrders(false);
    OVPlaylistImpl::SetBackgroundOrderFrom(m_llFrom);
    OVPlaylistImpl::SetProvisionalTime(m_provisionalTime);
  }
  static bool OrderRead(OVPlaylistImpl* p) {
    for (int i = 0; i < 20000 && p->OrderPending(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !p->OrderPending();
  }
  static std::string Shown(const TRACKHEADER* h) {
    std::vector<TRACKHEADER> one(1, *h);
    auto d = Describe(one);
    return d.empty() ? std::string() : d[0];
  }
  // The rows a cache shows at those places, as text.
  static std::vector<std::string> ShownRows(OVTrackCache& cache, OVPlaylistImpl* p, std::initializer_list<int> rows) {
    std::vector<std::string> shown;
    for (int r : rows) shown.push_back(Shown(cache.Get(r, p)));
    return shown;
  }
  static std::string StatementRow(OVPlaylistImpl* p, unsigned long row) {
    int r = 0;
    auto d = Describe(Page(p, row, 1, &r, true));
    return d.empty() ? std::string() : d[0];
  }
  // In one transaction: a commit per row would wait for the disk at every row.
  void Fill(int n, unsigned seed) {
    lib.Exec("BEGIN;");
    FillVaried(lib, n, seed);
    lib.Exec("COMMIT;");
  }
  ReaderLibrary lib;
  int64_t m_llFrom = 0;
  std::chrono::microseconds m_provisionalTime{};
};

// A sort its index cannot give in order, or a filter few rows match, can keep the statement busy
// for a long time on a large table: whatever it cannot answer in its time is left empty, and the
// rows come with the order.
TEST_F(BackgroundOrder, RowsTheStatementCannotAnswerInTimeStayEmptyUntilTheOrderIsRead) {
  Fill(2300, 9);
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  p->TrackCount(0);
  ASSERT_TRUE(OrderRead(p.get()));
  const int total = p->TrackCount(0);
  OVPlaylistImpl::SetProvisionalTime(std::chrono::microseconds(0));
  OVTrackCache cache;
  for (int d = 0; d < 2; ++d) {
    const std::string what = d ? "desc" : "asc";
    OVPlaylistImpl::HoldBackgroundOrders(true);
    p->Sort(COLUMN_DISCNUMBER, d);
    cache.Reset(p.get());
    EXPECT_EQ(p->OrderPending(), 1) << what;
    EXPECT_EQ(cache.Total(), static_cast<uint32_t>(total)) << what;  // known from the order before
    for (int r : {0, 1, total - 1}) EXPECT_EQ(cache.Get(r, p.get())->llKey, 0) << what << " row " << r;
    OVPlaylistImpl::HoldBackgroundOrders(false);
    ASSERT_TRUE(OrderRead(p.get())) << what;
    ASSERT_TRUE(cache.OrderArrived(p.get())) << what;
    cache.Reset(p.get());
    for (int r : {0, 1, total / 2, total - 1})
      EXPECT_EQ(Shown(cache.Get(r, p.get())), StatementRow(p.get(), r)) << what << " row " << r;
  }
  // A filter typed while an order is read: until the filter's event has the rows read, the order
  // read meanwhile is not the one they wait for, and its arrival would have them read twice.
  OVPlaylistImpl::HoldBackgroundOrders(true);
  p->Sort(COLUMN_NAME, 0);
  cache.Reset(p.get());
  p->SetFilter("beat");
  OVPlaylistImpl::HoldBackgroundOrders(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the reading of the sort ends meanwhile
  EXPECT_EQ(p->OrderPending(), 1);
  EXPECT_FALSE(cache.OrderArrived(p.get()));
  OVPlaylistImpl::HoldBackgroundOrders(true);
  cache.Reset(p.get());  // the filter's event has the rows read: the filter's order is read now
  OVPlaylistImpl::HoldBackgroundOrders(false);
  ASSERT_TRUE(OrderRead(p.get()));
  EXPECT_TRUE(cache.OrderArrived(p.get()));
}

// The browser reads its view's count, then its cache's count and rows: the order may come between
// the two (read meanwhile on the builder's thread, and taken by whichever read comes first, or by a
// read that waits for it, as a track's load or its row's look-up does). The cache's own reads then
// answer from the order, and the arrival is told all the same, for the count read meanwhile (here
// nothing: the statement has no time) to be read anew; it would otherwise stay, an empty list.
TEST_F(BackgroundOrder, ACountReadWhileTheOrderWasReadIsReadAnewThoughTheOrderCameBeforeTheNextRead) {
  Fill(700, 5);
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  p->TrackCount(0);
  ASSERT_TRUE(OrderRead(p.get()));
  OVTrack* track = nullptr;
  ASSERT_EQ(p->GetTrack(&track, 0), 0);
  Ref<OVTrack> kept(track);
  OVPlaylistImpl::SetProvisionalTime(std::chrono::microseconds(0));
  struct Case {
    const char* what;
    const char* filter;
    std::function<void()> take;  // waits for the order and takes it
  };
  const Case cases[] = {
      {"taken by a row's look-up", "a", [&] { p->GetTrackIndex(track); }},
      {"taken by a track's load", "", [&] {
         OVTrack* t = nullptr;
         if (p->GetTrack(&t, 0) == 0) t->Release();
       }},
  };
  for (const Case& c : cases) {
    OVPlaylistImpl::HoldBackgroundOrders(true);
    p->SetFilter(c.filter);
    const int viewCount = p->TrackCount(0);
    OVPlaylistImpl::HoldBackgroundOrders(false);
    c.take();
    OVTrackCache cache;
    cache.Reset(p.get());
    EXPECT_EQ(viewCount, 0) << c.what;
    EXPECT_GT(cache.Total(), 0u) << c.what;  // from the order
    ASSERT_TRUE(OrderRead(p.get())) << c.what;
    EXPECT_TRUE(cache.OrderArrived(p.get())) << c.what << ": the view's count stays the one read meanwhile";
    EXPECT_EQ(p->TrackCount(0), static_cast<int>(cache.Total())) << c.what;
    EXPECT_FALSE(cache.OrderArrived(p.get())) << c.what;  // told once
  }
}

// When no thread can be made for the builder (the system has none left), every change reads its
// order on the caller's thread, as when there is no file to read it from elsewhere: the count and
// every row are whole at once, and a later change reads in the background again.
TEST_F(BackgroundOrder, WithoutAThreadForTheBuilderTheOrderIsReadOnTheCallersThread) {
  Fill(700, 4);
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  struct Restore {
    ~Restore() { OVPlaylistImpl::FailThreadStarts(false); }
  } restore;
  OVPlaylistImpl::FailThreadStarts(true);
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"the first read", [] {}},
      {"a sort change", [&] { p->Sort(COLUMN_ARTIST, 1); }},
      {"a filter", [&] { p->SetFilter("beat"); }},
      {"a sort change under the filter", [&] { p->Sort(COLUMN_BPM, 0); }},
      {"no filter", [&] { p->SetFilter(""); }},
  };
  for (const Step& s : steps) {
    s.change();
    int count = -1, result = -1, reference = -1;
    std::vector<TRACKHEADER> rows;
    EXPECT_NO_THROW(count = p->TrackCount(0)) << s.what;
    EXPECT_NO_THROW(rows = Page(p.get(), 0, 800, &result)) << s.what;
    EXPECT_EQ(p->OrderPending(), 0) << s.what;
    const auto expected = Describe(Page(p.get(), 0, 800, &reference, true));
    EXPECT_EQ(result, reference) << s.what;
    EXPECT_EQ(count, int(expected.size())) << s.what;
    EXPECT_GT(count, 0) << s.what;
    EXPECT_EQ(Describe(rows), expected) << s.what;
  }
  // Threads can be made again: the next change is read in the background.
  OVPlaylistImpl::FailThreadStarts(false);
  OVPlaylistImpl::HoldBackgroundOrders(true);
  p->Sort(COLUMN_NAME, 1);
  p->TrackCount(0);
  EXPECT_EQ(p->OrderPending(), 1);
  OVPlaylistImpl::HoldBackgroundOrders(false);
  ASSERT_TRUE(OrderRead(p.get()));
  int result = -1, reference = -1;
  const auto rows = Describe(Page(p.get(), 0, 800, &result));
  EXPECT_EQ(rows, Describe(Page(p.get(), 0, 800, &reference, true)));
  EXPECT_EQ(result, reference);
  EXPECT_EQ(int(rows.size()), p->TrackCount(0));
}

TEST_F(BackgroundOrder, ASortChangeShowsTheStatementsEndsAtOnceAndTheSameRowsOnceTheOrderIsRead) {
  Fill(2800, 5);
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  OVTrackCache cache;
  for (const char* filter : {"", "beat"}) {
    p->SetFilter(filter);
    p->TrackCount(0);
    ASSERT_TRUE(OrderRead(p.get()));
    const int total = p->TrackCount(0);
    ASSERT_GT(total, 2100) << filter;  // deeper than the statement answers at once
    for (int c = 0; c < COLUMN_COUNT; ++c)
      for (int d = 0; d < 2; ++d) {
        const std::string what = "column " + std::to_string(c) + (d ? " desc" : " asc") + " filter " + filter;
        OVPlaylistImpl::HoldBackgroundOrders(true);
        const uint64_t builds = p->OrderBuilds();
        p->Sort(static_cast<Columns>(c), d);
        cache.Reset(p.get());
        EXPECT_EQ(p->OrderPending(), 1) << what;
        EXPECT_EQ(cache.Total(), static_cast<uint32_t>(total)) << what;  // a sort keeps the count
        const std::vector<int> ends = {0, 1, 49, 50, 99, total - 50, total - 2, total - 1};
        for (int r : ends) EXPECT_EQ(Shown(cache.Get(r, p.get())), StatementRow(p.get(), r)) << what << " row " << r;
        EXPECT_EQ(cache.Get(total / 2, p.get())->llKey, 0) << what;  // deep rows wait for the order
        EXPECT_FALSE(cache.OrderArrived(p.get())) << what;
        EXPECT_EQ(p->OrderBuilds(), builds) << what;  // nothing read on this thread
        OVPlaylistImpl::HoldBackgroundOrders(false);
        ASSERT_TRUE(OrderRead(p.get())) << what;
        EXPECT_TRUE(cache.OrderArrived(p.get())) << what;
        EXPECT_FALSE(cache.OrderArrived(p.get())) << what;  // once
        cache.Reset(p.get());
        for (int r : ends) EXPECT_EQ(Shown(cache.Get(r, p.get())), StatementRow(p.get(), r)) << what << " row " << r;
        EXPECT_EQ(Shown(cache.Get(total / 2, p.get())), StatementRow(p.get(), total / 2)) << what;
        EXPECT_EQ(p->OrderBuilds(), builds + 1) << what;
      }
  }
  ExpectSameRowsAsReference(p.get(), "after the last sort");
}

TEST_F(BackgroundOrder, ANewFilterShowsTheRowsAShortLookFoundThenAllOfThem) {
  Fill(2300, 6);
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  p->Sort(COLUMN_NAME, 1);
  p->TrackCount(0);
  ASSERT_TRUE(OrderRead(p.get()));
  OVTrackCache cache;
  for (const char* filter : {"beat", "50%", "zz", ""}) {
    OVPlaylistImpl::HoldBackgroundOrders(true);
    p->SetFilter(filter);
    cache.Reset(p.get());
    EXPECT_LE(cache.Total(), 100u) << filter;
    for (uint32_t r = 0; r < cache.Total(); ++r)
      EXPECT_EQ(Shown(cache.Get(static_cast<int>(r), p.get())), StatementRow(p.get(), r)) << filter << " row " << r;
    OVPlaylistImpl::HoldBackgroundOrders(false);
    ASSERT_TRUE(OrderRead(p.get())) << filter;
    // A filter few rows match is counted whole by the short look already; then nothing is left out.
    if (cache.OrderArrived(p.get())) cache.Reset(p.get());
    EXPECT_EQ(cache.Total(), static_cast<uint32_t>(p->TrackCount(0))) << filter;
    ExpectSameRowsAsReference(p.get(), std::string("filter ") + filter);
  }
}

// The controller beside the desktop shows the same large playlist: it takes the order the desktop
// read, copied on its own thread, and reads the file itself where that order is not of the file
// as it is.
// Rows appended to a large playlist (an add commits every few dozen tracks) would cost a pass over
// its whole order at each commit: the order is shown as it was while the new one is read on the
// playlist's own thread, then the appended rows are there in their places.
TEST_F(BackgroundOrder, AppendsToALargeOrderShowTheOrderAsItWasUntilTheNewOneIsRead) {
  Fill(2300, 12);
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  OVTrackCache cache;
  for (const char* filter : {"", "beat"}) {
    p->SetFilter(filter);
    p->Sort(COLUMN_BPM, 1);
    p->TrackCount(0);
    ASSERT_TRUE(OrderRead(p.get())) << filter;
    cache.Reset(p.get());
    const uint32_t total = cache.Total();
    const std::vector<std::string> before = ShownRows(cache, p.get(), {0, 1, int(total / 2), int(total) - 1});
    OVPlaylistImpl::HoldBackgroundOrders(true);
    Append(lib, OddRows(13, 30));
    const uint64_t merged = p->OrderMergedRows();
    cache.Reset(p.get());
    EXPECT_EQ(cache.Total(), total) << filter;
    EXPECT_EQ(p->OrderPending(), 1) << filter;
    EXPECT_EQ(ShownRows(cache, p.get(), {0, 1, int(total / 2), int(total) - 1}), before) << filter;
    EXPECT_EQ(p->OrderMergedRows(), merged) << filter;  // nothing merged on this thread
    OVPlaylistImpl::HoldBackgroundOrders(false);
    ASSERT_TRUE(OrderRead(p.get())) << filter;
    ASSERT_TRUE(cache.OrderArrived(p.get())) << filter;
    cache.Reset(p.get());
    EXPECT_GT(cache.Total(), total) << filter;
    ExpectSameRowsAsReference(p.get(), std::string("after the appends, filter ") + filter);
  }
}

// A filter that leaves few rows of a large table: its order is read on the builder's thread all the
// same, and a commit (a scan saves a track every few tens of milliseconds) has it shown as it was
// while it is read again, not answered by the paging statement each time the rows are read.
TEST_F(BackgroundOrder, AFilteredOrderOfFewRowsIsShownAsItWasWhileItIsReadAgain) {
  Fill(2300, 12);
  OVPlaylistImpl::SetBackgroundOrderFrom(1000);
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  OVTrackCache cache;
  p->SetFilter("zed 3");
  p->Sort(COLUMN_NAME, 0);
  p->TrackCount(0);
  ASSERT_TRUE(OrderRead(p.get()));
  cache.Reset(p.get());
  const uint32_t total = cache.Total();
  ASSERT_GT(total, 10u);
  ASSERT_LT(total, 1000u);
  const std::vector<std::string> before = ShownRows(cache, p.get(), {0, 1, int(total) - 1});
  OVPlaylistImpl::HoldBackgroundOrders(true);
  OVPlaylistImpl::SetProvisionalTime(std::chrono::microseconds(0));  // the statement answers nothing
  lib.Exec("UPDATE libtracks SET Comment = 'scanned' WHERE Key = 1");  // a commit nobody noted
  cache.Reset(p.get());
  EXPECT_EQ(p->OrderPending(), 1);
  EXPECT_EQ(cache.Total(), total);
  EXPECT_EQ(ShownRows(cache, p.get(), {0, 1, int(total) - 1}), before);
  OVPlaylistImpl::HoldBackgroundOrders(false);
  ASSERT_TRUE(OrderRead(p.get()));
  ExpectSameRowsAsReference(p.get(), "after the commit");
}

// A saved track keeps its place in a large order when its sort value is as it was (a track saved
// after its analysis); one that moves has the order read again on the playlist's own thread,
// shown as it was meanwhile.
TEST_F(BackgroundOrder, ASavedRowThatMovesInALargeOrderHasItReadOnItsOwnThread) {
  Fill(2300, 14);
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  p->Sort(COLUMN_BPM, 0);
  p->TrackCount(0);
  ASSERT_TRUE(OrderRead(p.get()));
  auto save = [&](const std::string& set, int64_t key) {
    OVAppendTransaction txn(lib.path.c_str());
    ASSERT_EQ(ExecSql(lib.db, "BEGIN IMMEDIATE;"), SQLITE_OK);
    txn.Begun(lib.db);
    txn.Updates({"*"});
    lib.Exec("UPDATE libtracks SET " + set + " WHERE Key = " + std::to_string(key));
    txn.Updated(key);
    txn.Committing(lib.db);
    ASSERT_EQ(ExecSql(lib.db, "COMMIT;"), SQLITE_OK);
    txn.Committed(lib.db);
  };
  const int total = p->TrackCount(0);
  auto lastKey = [&] {
    TRACKHEADER h{};
    EXPECT_EQ(p->GetTracks(&h, static_cast<unsigned long>(total - 1), 1), 0);
    return h.llKey;
  };
  const uint64_t builds = p->OrderBuilds(), merges = p->OrderMerges();
  save("Comment = 'analysed'", 5);
  EXPECT_EQ(p->TrackCount(0), total);
  EXPECT_EQ(p->OrderPending(), 0);
  EXPECT_EQ(p->OrderBuilds(), builds);
  EXPECT_EQ(p->OrderMerges(), merges + 1);
  OVPlaylistImpl::HoldBackgroundOrders(true);
  save("Bpm = 999", 5);  // past every other row
  EXPECT_EQ(p->TrackCount(0), total);
  EXPECT_EQ(p->OrderPending(), 1);
  EXPECT_NE(lastKey(), 5);  // the order as it was
  OVPlaylistImpl::HoldBackgroundOrders(false);
  ASSERT_TRUE(OrderRead(p.get()));
  EXPECT_EQ(lastKey(), 5);
  EXPECT_EQ(p->OrderBuilds(), builds + 1);
  ExpectSameRowsAsReference(p.get(), "after the move");
  // A commit nobody noted (another program, a scan's own writes) is read likewise.
  OVPlaylistImpl::HoldBackgroundOrders(true);
  lib.Exec("UPDATE libtracks SET Bpm = 1000 WHERE Key = 6");
  EXPECT_EQ(p->TrackCount(0), total);
  EXPECT_EQ(p->OrderPending(), 1);
  EXPECT_EQ(lastKey(), 5);
  OVPlaylistImpl::HoldBackgroundOrders(false);
  ASSERT_TRUE(OrderRead(p.get()));
  EXPECT_EQ(lastKey(), 6);
  ExpectSameRowsAsReference(p.get(), "after a commit nobody noted");
}

TEST_F(BackgroundOrder, AnotherReaderCopiesALargeOrderOnItsOwnThread) {
  Fill(2300, 10);
  SecondReader other(lib.path);
  ASSERT_NE(other.playlist, nullptr);
  OVPlaylistImpl* q = other.playlist.get();
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  for (bool changed : {false, true}) {
    const std::string what = changed ? "a commit nobody noted" : "the same file";
    p->Sort(COLUMN_ARTIST, changed);
    p->TrackCount(0);
    ASSERT_TRUE(OrderRead(p.get())) << what;
    if (changed) lib.Exec("UPDATE libtracks SET Artist = 'zz' WHERE Key = 7");
    const uint64_t copies = q->OrderCopies();
    OVPlaylistImpl::HoldBackgroundOrders(true);
    q->Sort(COLUMN_ARTIST, changed);
    q->TrackCount(0);
    EXPECT_EQ(q->OrderPending(), 1) << what;  // nothing copied on this thread
    EXPECT_EQ(q->OrderCopies(), copies) << what;
    OVPlaylistImpl::HoldBackgroundOrders(false);
    ASSERT_TRUE(OrderRead(q)) << what;
    q->TrackCount(0);
    EXPECT_EQ(q->OrderCopies(), copies + (changed ? 0 : 1)) << what;
    ExpectSameRowsAsReference(q, what);
  }
}

// A row deleted from a large playlist whose new order is still being read: until that order is
// there, the order shown leaves the row out, so that the count is the rows there are and every page
// is whole (no empty rows, nothing a click would load nothing from). The row is the first, one in
// the middle or the last of the order, in either direction, with and without a filter; deleted by
// another connection, which the file's log cannot name.
TEST_F(BackgroundOrder, ADeletedRowIsLeftOutOfCountsAndPagesUntilTheNewOrderIsRead) {
  Fill(300, 21);
  OVPlaylistImpl::SetBackgroundOrderFrom(100);
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  enum Where { kFirst, kMiddle, kLast };
  struct Case {
    Where where;
    bool descending;
    const char* filter;
  };
  std::vector<Case> cases;
  for (const char* filter : {"", "beat"})
    for (bool descending : {false, true})
      for (Where where : {kFirst, kMiddle, kLast}) cases.push_back({where, descending, filter});
  auto keysOf = [](const std::vector<TRACKHEADER>& rows) {
    std::vector<int64_t> keys;
    for (const TRACKHEADER& h : rows) keys.push_back(h.llKey);
    return keys;
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.where == kFirst ? "first" : c.where == kMiddle ? "middle" : "last") +
                             (c.descending ? " desc" : " asc") + " filter '" + c.filter + "'";
    p->SetFilter(c.filter);
    p->Sort(COLUMN_NAME, c.descending);
    p->TrackCount(0);
    ASSERT_TRUE(OrderRead(p.get())) << what;
    const int total = p->TrackCount(0);
    ASSERT_GT(total, 40) << what;
    const int row = c.where == kFirst ? 0 : c.where == kMiddle ? 10 : total - 1;
    TRACKHEADER deleted{};
    ASSERT_EQ(p->GetTracks(&deleted, static_cast<unsigned long>(row), 1), 0) << what;
    OVTrack* track = nullptr;
    ASSERT_EQ(p->GetTrack(&track, static_cast<unsigned long>(row)), 0) << what;
    OVPlaylistImpl::HoldBackgroundOrders(true);
    lib.Exec("DELETE FROM libtracks WHERE Key = " + std::to_string(deleted.llKey));
    const uint64_t builds = p->OrderBuilds();

    // Read twice: the second read is of the same state of the file.
    for (int read = 0; read < 2; ++read) {
      const std::string at = what + ", read " + std::to_string(read);
      EXPECT_EQ(p->TrackCount(0), total - 1) << at;
      EXPECT_EQ(p->OrderPending(), 1) << at;  // still the order as it was
      for (unsigned long first : {0ul, 5ul, static_cast<unsigned long>(total - 31)}) {
        int r1 = 0, r2 = 0;
        const auto shown = Page(p.get(), first, 30, &r1);
        const auto reference = Page(p.get(), first, 30, &r2, true);
        EXPECT_EQ(r1, 0) << at << " from " << first;
        EXPECT_EQ(keysOf(shown), keysOf(reference)) << at << " from " << first;
      }
      int r = 0;
      EXPECT_EQ(Page(p.get(), static_cast<unsigned long>(total - 1), 1, &r)[0].aszFields[0][0], 0x5A) << at;
      EXPECT_EQ(r, 5) << at;  // past the last row there is
      EXPECT_EQ(p->GetTrackIndex(track), -1) << at;
      EXPECT_EQ(p->RowOfKey(deleted.llKey), -1) << at;
      OVTrack* other = nullptr;
      ASSERT_EQ(p->GetTrack(&other, 20), 0) << at;
      EXPECT_EQ(p->GetTrackIndex(other), 20) << at;
      EXPECT_EQ(p->RowOfKey(static_cast<OVTrackImpl*>(other)->Key()), 20) << at;
      other->Release();
    }
    OVTrackCache cache;
    cache.Reset(p.get());
    EXPECT_EQ(cache.Total(), static_cast<uint32_t>(total - 1)) << what;
    for (int r = 0; r < total - 1; ++r) EXPECT_NE(cache.Get(r, p.get())->llKey, 0) << what << " row " << r;
    EXPECT_EQ(p->OrderBuilds(), builds) << what;  // nothing read whole on this thread meanwhile

    OVPlaylistImpl::HoldBackgroundOrders(false);
    ASSERT_TRUE(OrderRead(p.get())) << what;
    EXPECT_EQ(p->TrackCount(0), total - 1) << what;
    EXPECT_EQ(p->GetTrackIndex(track), -1) << what;
    track->Release();
    ExpectSameRowsAsReference(p.get(), what + " once the new order is read");
  }
}

// Commits nobody noted while a large order is read anew (the analysis saves each track it scanned
// by itself): one that deleted no row leaves the order shown as it was whole without reading every
// key of the table, which costs a tenth of a second at a million rows; one that deleted a row has
// it left out. A deleted row is found also when new rows took keys up to the order's highest again
// and leave the table as many rows up to it as before.
TEST_F(BackgroundOrder, AnUnnotedCommitThatDeletedNoRowIsNotSearchedForGoneRows) {
  Fill(300, 22);
  lib.Exec("DELETE FROM libtracks WHERE Key = 299");  // a key below the highest free for a new row
  OVPlaylistImpl::SetBackgroundOrderFrom(100);
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  for (const char* filter : {"", "beat"}) {
    const std::string what = std::string("filter '") + filter + "'";
    p->SetFilter(filter);
    p->Sort(COLUMN_BPM, 0);
    p->TrackCount(0);
    ASSERT_TRUE(OrderRead(p.get())) << what;
    const int total = p->TrackCount(0);
    ASSERT_GT(total, 40) << what;
    auto pageWhole = [&](unsigned long first) {
      int r = 0;
      const auto rows = Page(p.get(), first, 30, &r);
      bool whole = r == 0;
      for (const TRACKHEADER& h : rows) whole = whole && h.llKey != 0;
      return whole;
    };
    OVPlaylistImpl::HoldBackgroundOrders(true);
    const uint64_t searches = p->GoneSearches();
    for (int i = 0; i < 3; ++i) {
      const std::string at = what + ", save " + std::to_string(i);
      lib.Exec("UPDATE libtracks SET Bpm = " + std::to_string(200 + i) + " WHERE Key = " + std::to_string(10 + i));
      EXPECT_EQ(p->TrackCount(0), total) << at;
      EXPECT_EQ(p->OrderPending(), 1) << at;  // the order as it was
      EXPECT_TRUE(pageWhole(0)) << at;
      EXPECT_TRUE(pageWhole(static_cast<unsigned long>(total - 30))) << at;
    }
    EXPECT_EQ(p->GoneSearches(), searches) << what;

    // The order's first row and the row with the table's highest key deleted, two rows added: they
    // take keys 299 and 300, and the table holds as many rows up to 300 as before.
    TRACKHEADER first{};
    ASSERT_EQ(p->GetTracks(&first, 0, 1), 0) << what;
    ASSERT_NE(first.llKey, 300) << what;
    lib.Exec("DELETE FROM libtracks WHERE Key IN (300, " + std::to_string(first.llKey) + ")");
    lib.Exec("INSERT INTO libtracks (Name, Path) VALUES ('new', 'file://localhost/new/1.wav'), "
             "('new', 'file://localhost/new/2.wav')");
    EXPECT_EQ(p->TrackCount(0), total - 1) << what;  // the key 300 names a row again
    EXPECT_TRUE(pageWhole(0)) << what;
    EXPECT_GT(p->GoneSearches(), searches) << what;
    OVPlaylistImpl::HoldBackgroundOrders(false);
    ASSERT_TRUE(OrderRead(p.get())) << what;
    ExpectSameRowsAsReference(p.get(), what + " once the new order is read");
    lib.Exec("DELETE FROM libtracks WHERE Key > 298");
  }
}

TEST_F(BackgroundOrder, TracksAndRowIndexesAskedForRightAfterASortAreThoseOfTheNewSort) {
  Fill(2300, 8);
  Ref<OVPlaylistImplLibrary> p(lib.LibraryPlaylist());
  const int total = p->TrackCount(0);
  for (int c : {COLUMN_NAME, COLUMN_BPM, COLUMN_DISCNUMBER, COLUMN_STATE})
    for (int d = 0; d < 2; ++d) {
      p->Sort(static_cast<Columns>(c), d);
      for (int row : {3, total / 2, total - 4}) {
        OVTrack* t = nullptr;
        ASSERT_EQ(p->GetTrack(&t, row), 0);
        int r = 0;
        auto reference = Page(p.get(), row, 1, &r, true);
        EXPECT_EQ(static_cast<OVTrackImpl*>(t)->Key(), reference[0].llKey) << c << " " << d << " row " << row;
        EXPECT_EQ(p->GetTrackIndex(t), row) << c << " " << d;
        t->Release();
        p->Sort(static_cast<Columns>(c), d);  // the order is not kept between two look-ups
      }
    }
}

}  // namespace

}  // namespace playlist_test
