/*
 * Tests the CDDB binding: making and parsing TOC text, the genre list, look-ups answered from a
 * seeded libcddb cache folder and written into the library database, cutting texts on UTF-8
 * boundaries, and, through a fake backend driven by tables, the order of cache and online calls.
 * CddbCacheTest starts the binding on a temporary cache folder with no server and shuts it down
 * after each test. CddbServiceTest installs FakeService with SetBackend before Startup and removes
 * it after Shutdown. Discs come back as reference-counted objects that Ref releases at the end of
 * their scope.
 */
#include "recordcase/cddb/cddb.h"

#include <cddb/cddb.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "recordcase/cddb/testing/cddb_cache.h"
#include "recordcase/testing/library.h"
#include "tovrapalette/cd/testing/cd_image.h"
#include "tovrapalette/testing/temp_dir.h"

using namespace Orvane::Cddb;
using namespace tarn_testing;
using OrvaneSDK::CtovraCDDevice;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// Runs a query and returns every row as text, with SQL NULL shown as "NULL". A statement that
// fails to prepare gives no rows, so the comparison fails instead of crashing.
Rows Query(sqlite3* db, const std::string& sql) {
  Rows rows;
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) return rows;
  while (sqlite3_step(q) == SQLITE_ROW) {
    std::vector<std::string> r;
    for (int i = 0; i < sqlite3_column_count(q); ++i) {
      const unsigned char* t = sqlite3_column_text(q, i);
      r.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    rows.push_back(std::move(r));
  }
  sqlite3_finalize(q);
  return rows;
}

// Releases the held object when the scope ends, so an ASSERT that returns early leaks no disc or
// list.
template <typename T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
};

// The binding over libcddb with a cache folder the test seeds, no server, and the disc in an image.
class CddbCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh cache folder under its own temporary directory, so entries seeded by
    // one test are never seen by another.
    settings.cacheDir = dir.file("cddb");
    ASSERT_EQ(OVCddb::Startup(settings), 1);
  }
  void TearDown() override { OVCddb::Shutdown(); }

  // A disc of the given track lengths in drive /dev/cd-<name>; returns its TOC text.
  std::string InsertDisc(const std::string& name, const std::vector<CdTrackSpec>& tracks) {
    // Track lengths are in frames, so {300}, {450}, {600} give starts 0, 300 and 750 and a leadout
    // of 1350.
    return InsertCdImage(images, dir.path(), name, tracks, &device);
  }

  TempDir dir;
  OVCddbSettings settings;
  CdImageSource images;
  std::unique_ptr<CdDeviceRef> device;
  LibraryDatabase lib;
};

// DTITLE is "artist / title", and a track title with " / " carries its own artist. EXTD and EXTT
// hold the disc and track comments.
const char* kRecord =
    "DTITLE=The Band / First Light\nDYEAR=1999\nDGENRE=Rock\nTTITLE0=Opening\nTTITLE1=Guest Singer / "
    "Duet\nTTITLE2=It's Over\nEXTD=liner\nEXTT0=first\nEXTT1=\nEXTT2=\n";

}  // namespace

TEST(CddbTocText, MadeFromSectorsAndParsedBack) {
  // Each value gains the 150-frame lead-in: 0→150, 300→450, 750→900 and the leadout 1350→1500.
  const std::string toc = MakeTocText({0, 300, 750}, 1350);
  EXPECT_EQ(toc, "3 150 450 900 1500");
  CddbDiscData d;
  ASSERT_TRUE(ParseTocText(toc, d));
  ASSERT_EQ(d.tracks.size(), 3u);
  EXPECT_EQ(d.tracks[2].offset, 900);
  // The length is in whole seconds of the leadout offset: 1500 / 75 = 20.
  EXPECT_EQ(d.length, 20u);
  // digit sums of 2, 6, 12 seconds: 2 + 6 + 3; playing time 20 − 2 seconds; 3 tracks
  EXPECT_EQ(d.discid, (11u << 24) | (18u << 8) | 3u);
  // A data track keeps its place in the service's numbering and is left out of the ".cda" numbers.
  const std::string mixed = MakeTocText({0, 300, 750}, 1350, {true, false, false});
  // The mark changes neither the offsets nor the disc id.
  EXPECT_EQ(mixed, "3 150d 450 900 1500");
  CddbDiscData m;
  ASSERT_TRUE(ParseTocText(mixed, m));
  EXPECT_EQ(m.discid, d.discid);
  EXPECT_TRUE(m.tracks[0].data);
  // The indexes are zero-based over the TOC's tracks: the data track at 0 is skipped.
  EXPECT_EQ(AudioTrackIndexes(mixed), (std::vector<int>{1, 2}));
  EXPECT_EQ(AudioTrackIndexes(toc), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(AudioTrackIndexes("x").empty());
  // Rejected are: an empty or zero count, a count that does not match the offsets, offsets below
  // 150 or going backwards, a leadout not after the last offset, non-digits, signs, values beyond
  // 32 bits, counts over 99, a mark on the count or the leadout, and a doubled or detached "d".
  for (const char* bad : {"", "0 150", "2 150 450", "2 150 450 900 1200", "1 100 200", "2 450 150 900", "1 150 150",
                          "1 150 x", "1 -150 300", "1 150 99999999999", "100 150 300", "1d 150 300", "1 150 300d",
                          "1 150dd 300", "1 150 d 300"})
    EXPECT_FALSE(ParseTocText(bad, d)) << bad;
}

TEST(CddbGenres, TheServiceCategoriesAreTheGenreList) {
  EXPECT_EQ(OVCddb::GenreCount(), 11);
  for (int i = 0; i < CDDB_CAT_INVALID; ++i) EXPECT_STREQ(CddbCategoryName(i), CDDB_CATEGORY[i]);
  EXPECT_EQ(CddbCategoryName(CDDB_CAT_INVALID), nullptr);
  // Genre ids are one-based over the categories and match without regard to case: "rock" is
  // category 4, so it is id 5, and "soundtrack" at 10 is 11.
  EXPECT_EQ(OVCddb::GetGenreID("Rock"), 5);
  EXPECT_EQ(OVCddb::GetGenreID("soundtrack"), 11);  // the last entry is found too
  EXPECT_EQ(OVCddb::GetGenreID("polka"), 0);
  EXPECT_EQ(OVCddb::GetGenreID(nullptr), 0);
  char buf[8] = "x";
  // An 8-byte buffer holds 7 characters and the terminator; an id past the list gives an empty
  // string.
  EXPECT_STREQ(OVCddb::GetGenreString(11, buf, sizeof buf), "soundtr");
  EXPECT_STREQ(OVCddb::GetGenreString(12, buf, sizeof buf), "");
  std::string name;
  EXPECT_EQ(OVCddb::GetGenreString("5", name), 1);
  EXPECT_EQ(name, "rock");
  OVCddb::GetGenreString("0", name);
  EXPECT_EQ(name, "Unknown");
}

TEST_F(CddbCacheTest, AnExactMatchFromTheCacheBecomesAPlaylistWithItsTracks) {
  const std::string toc = InsertDisc("exact", {{300}, {450}, {600}});
  EXPECT_EQ(toc, "3 150 450 900 1500");
  SeedCddbCache(settings.cacheDir, "rock", toc, kRecord);
  // The result 3 means exactly one match, 1 means none, and 2 means several, as the later tests
  // show.
  ASSERT_EQ(OVCddb::LookupMediaByToc(toc.c_str()), 3);
  Ref<OVCddbDisc> disc;
  ASSERT_EQ(OVCddb::GetMatchedDisc(&disc.p), 0u);
  char buf[64];
  EXPECT_STREQ(disc.p->Title(buf, sizeof buf), "First Light");
  EXPECT_STREQ(disc.p->Artist(buf, sizeof buf), "The Band");
  EXPECT_STREQ(disc.p->Genre(buf, sizeof buf), "rock");
  // A buffer of 6 keeps 5 characters.
  EXPECT_STREQ(disc.p->Title(buf, 6), "First");

  ASSERT_EQ(disc.p->PutTo(lib.db, device->d), 0);
  // MuId takes the category name, and MediaId is the 8-character disc id.
  EXPECT_EQ(Query(lib.db, "SELECT Name, Sort, SortOrder, Filter, Artist, Compilation, Genre, MuId, Toc, Year, "
                          "length(MediaId) FROM adsplaylists"),
            (Rows{{"First Light", "20", "0", "", "The Band", "0", "rock", "rock", toc, "1999", "8"}}));
  // Size is 2352 bytes per frame (300 × 2352 = 705600), and Time is a quarter of Size. The second
  // track takes its artist from "Guest Singer / Duet", and only the first has an EXTT comment.
  EXPECT_EQ(Query(lib.db, "SELECT Album, Artist, Comment, Name, Path, Size, Time, Status, TrackNumber, TrackTotal, "
                          "Year, Kind, Format, SampleRate, BitRate FROM adstracks ORDER BY Key"),
            (Rows{{"First Light", "The Band", "first", "Opening", "file://localhost/1.cda", "705600", "176400", "3", "1",
                   "3", "1999", "CD Audio File", "CD Audio", "44100", "1411200"},
                  {"First Light", "Guest Singer", "", "Duet", "file://localhost/2.cda", "1058400", "264600", "3", "2",
                   "3", "1999", "CD Audio File", "CD Audio", "44100", "1411200"},
                  {"First Light", "The Band", "", "It's Over", "file://localhost/3.cda", "1411200", "352800", "3", "3",
                   "3", "1999", "CD Audio File", "CD Audio", "44100", "1411200"}}));
  EXPECT_EQ(Query(lib.db, "SELECT count(*) FROM adscontainer JOIN adstracks ON adscontainer.Track = adstracks.Key "
                          "WHERE adscontainer.Playlist = (SELECT Key FROM adsplaylists)"),
            (Rows{{"3"}}));

  // Known now: writing it again changes nothing; mounting adds the drive as a source.
  ASSERT_EQ(disc.p->PutTo(lib.db, device->d), 0);
  EXPECT_EQ(Query(lib.db, "SELECT count(*) FROM adstracks"), (Rows{{"3"}}));
  ASSERT_EQ(disc.p->Mount(lib.db, device->d), 0);
  EXPECT_EQ(Query(lib.db, "SELECT Name = (SELECT Key FROM adsplaylists), Kind, Path FROM sources WHERE Kind = 3"),
            (Rows{{"1", "3", "/dev/cd-exact"}}));
  // A null database or device is reported as 4 instead of being written.
  EXPECT_EQ(disc.p->PutTo(nullptr, device->d), 4);
  EXPECT_EQ(disc.p->Mount(lib.db, nullptr), 4);
}

TEST_F(CddbCacheTest, NoMatchGivesABlankDiscThatIsRecognisedLater) {
  const std::string toc = InsertDisc("blank", {{310}, {460}});
  // An empty cache folder and no server give no match, and GetMatchedDisc then reports 2 and
  // leaves the pointer null.
  EXPECT_EQ(OVCddb::LookupMediaByToc(toc.c_str()), 1);
  Ref<OVCddbDisc> none;
  EXPECT_EQ(OVCddb::GetMatchedDisc(&none.p), 2u);
  EXPECT_EQ(none.p, nullptr);

  Ref<OVCddbDisc> blank;
  ASSERT_EQ(OVCddb::GetNewDisc(toc, &blank.p), 0u);
  // Mount answers 1 until PutTo has stored the playlist.
  EXPECT_EQ(blank.p->Mount(lib.db, device->d), 1);  // not in the library yet
  ASSERT_EQ(blank.p->PutTo(lib.db, device->d), 0);
  EXPECT_EQ(Query(lib.db, "SELECT Name, Genre, MediaId, MuId FROM adsplaylists"), (Rows{{"", "Unknown", "", ""}}));
  // Times are 588 per frame: 310 × 588 = 182280 and 460 × 588 = 270480.
  EXPECT_EQ(Query(lib.db, "SELECT Path, Time FROM adstracks ORDER BY Key"),
            (Rows{{"file://localhost/1.cda", "182280"}, {"file://localhost/2.cda", "270480"}}));
  // The user names it; later the service knows the disc: only its ids are filled in.
  ASSERT_EQ(sqlite3_exec(lib.db, "UPDATE adsplaylists SET Name = 'Mine'", nullptr, nullptr, nullptr), SQLITE_OK);
  // The record goes into a different category, jazz, so the later ids show which lookup filled
  // them.
  SeedCddbCache(settings.cacheDir, "jazz", toc, "DTITLE=Someone / Else\nDYEAR=\nDGENRE=\nTTITLE0=a\nTTITLE1=b\nEXTD=\n");
  ASSERT_EQ(OVCddb::LookupMediaByToc(toc.c_str()), 3);
  Ref<OVCddbDisc> known;
  ASSERT_EQ(OVCddb::GetMatchedDisc(&known.p), 0u);
  ASSERT_EQ(known.p->PutTo(lib.db, device->d), 0);
  // PutTo on a playlist that is already stored keeps the user's Name and adds no tracks; it fills
  // only MuId and MediaId.
  EXPECT_EQ(Query(lib.db, "SELECT Name, MuId, length(MediaId) FROM adsplaylists"), (Rows{{"Mine", "jazz", "8"}}));
  EXPECT_EQ(Query(lib.db, "SELECT count(*) FROM adstracks"), (Rows{{"2"}}));
  ASSERT_EQ(known.p->Mount(lib.db, device->d), 0);
  // Rewriting the playlist from the disc takes its names over.
  ASSERT_EQ(known.p->UpdateTo(lib.db, std::stoll(Query(lib.db, "SELECT Key FROM adsplaylists")[0][0])), 0);
  EXPECT_EQ(Query(lib.db, "SELECT Name, Artist, Genre FROM adsplaylists"), (Rows{{"Else", "Someone", "jazz"}}));
  EXPECT_EQ(Query(lib.db, "SELECT Name, Artist, Album FROM adstracks ORDER BY Key"),
            (Rows{{"a", "Someone", "Else"}, {"b", "Someone", "Else"}}));
}

// Every look-up answers from the cache folder as it is at that moment: an entry that moved to
// another category, went away, or sits in another folder than the one a disc id was first found in.
TEST_F(CddbCacheTest, EachLookUpAnswersFromTheCacheFolderAsItIsNow) {
  const std::string toc = InsertDisc("moving", {{520}, {640}});
  struct Case {
    const char* folder;
    const char* category;  // where the folder holds the disc; null: nowhere
  };
  for (const Case& c : {Case{"cddb", "rock"}, Case{"cddb", "jazz"}, Case{"cddb", nullptr}, Case{"other", "blues"},
                        Case{"empty", nullptr}, Case{"cddb", "rock"}}) {
    SCOPED_TRACE(std::string(c.folder) + "/" + (c.category ? c.category : "-"));
    // The binding is restarted for each case so that it opens the folder named in that case.
    OVCddb::Shutdown();
    settings.cacheDir = dir.file(c.folder);
    // Clearing the folder removes an entry left by an earlier case, so only this case's category
    // is present.
    std::filesystem::remove_all(settings.cacheDir);
    if (c.category) SeedCddbCache(settings.cacheDir, c.category, toc, "DTITLE=Some / One\nTTITLE0=a\nTTITLE1=b\n");
    ASSERT_EQ(OVCddb::Startup(settings), 1);
    EXPECT_EQ(OVCddb::LookupMediaByToc(toc.c_str()), c.category ? 3 : 1);
    Ref<OVCddbDisc> disc;
    const uint32_t got = OVCddb::GetMatchedDisc(&disc.p);
    if (!c.category) {
      EXPECT_EQ(disc.p, nullptr);
      continue;
    }
    ASSERT_EQ(got, 0u);
    char buf[32];
    // The genre must follow the folder's current category, not the one a previous lookup found.
    EXPECT_STREQ(disc.p->Genre(buf, sizeof buf), c.category);
    EXPECT_STREQ(disc.p->Title(buf, sizeof buf), "One");
  }
}

TEST(CddbDiscTexts, CutOnCharacterBoundaries) {
  CddbDiscData d;
  // "Café €" is 3 + 2 + 1 + 3 = 9 bytes in UTF-8.
  d.title = "Caf\xC3\xA9 \xE2\x82\xAC";  // "Café €"
  d.artist = "\x80\x80\x80\x80\x80";   // not UTF-8: cut where the buffer ends
  auto* disc = new OVCddbDiscLinux(d, "1 150 300");
  char buf[16];
  struct Case {
    unsigned int len;
    const char* title;
  };
  // A length counts the terminator. At 5 the two-byte é no longer fits in 4 bytes, and the
  // three-byte € needs 10.
  for (const Case& c : {Case{5, "Caf"}, Case{6, "Caf\xC3\xA9"}, Case{8, "Caf\xC3\xA9 "}, Case{9, "Caf\xC3\xA9 "},
                        Case{10, "Caf\xC3\xA9 \xE2\x82\xAC"}, Case{1, ""}})
    EXPECT_STREQ(disc->Title(buf, c.len), c.title) << c.len;
  // Without valid UTF-8 sequences the cut falls where the buffer ends: 3 bytes for a length of 4.
  EXPECT_STREQ(disc->Artist(buf, 4), "\x80\x80\x80");
  // A disc with no category set names its genre "Unknown".
  EXPECT_STREQ(disc->Genre(buf, sizeof buf), "Unknown");
  disc->Release();
}

TEST_F(CddbCacheTest, ATocTheBindingCannotReadMatchesNothing) {
  // Text that does not parse, and a null TOC, are treated as no match.
  for (const char* bad : {"", "garbage", "2 150"}) EXPECT_EQ(OVCddb::LookupMediaByToc(bad), 1) << bad;
  EXPECT_EQ(OVCddb::LookupMediaByToc(nullptr), 1);
  Ref<OVCddbDisc> d;
  // GetNewDisc answers 2 for an unreadable TOC and 4 for a null out-pointer, like the other null
  // arguments.
  EXPECT_EQ(OVCddb::GetNewDisc("x", &d.p), 2u);
  EXPECT_EQ(OVCddb::GetNewDisc("1 150 300", nullptr), 4u);
  EXPECT_EQ(OVCddb::GetMatchedDiscs(nullptr), 4u);
  EXPECT_EQ(OVCddb::SubmitDisc(nullptr), 4u);
}

namespace {

// A service that answers from tables, and notes whether each call was allowed on the network.
class FakeService : public ICddbBackend {
 public:
  bool Open(const OVCddbSettings& s) override {
    opened = s;
    return true;
  }
  void Close() override {}
  void SetCacheOnly(bool c) override { cacheOnly = c; }
  // Only an online and reachable service passes the probe, so the binding must switch online
  // before probing.
  bool Probe() override { return !cacheOnly && reachable; }
  // Records the mode of each call, answers from the cache or the online table, and gives every
  // match the looked-up disc's tracks.
  bool Query(const CddbDiscData& disc, std::vector<CddbDiscData>& matches) override {
    queries.push_back(cacheOnly);
    matches = cacheOnly ? cached : online;
    for (auto& m : matches) m.tracks = disc.tracks;
    return true;
  }
  bool Read(CddbDiscData& disc) override {
    reads.push_back(cacheOnly);
    // A full record is never available from the cache, so a read succeeds only online.
    if (cacheOnly) return false;
    disc.title += " (full)";
    return true;
  }
  bool Submit(const CddbDiscData&) override {
    submits.push_back(cacheOnly);
    return accept;
  }

  OVCddbSettings opened;
  bool cacheOnly = false, reachable = true, accept = true;
  std::vector<CddbDiscData> cached, online;
  std::vector<bool> queries, reads, submits;
};

CddbDiscData Candidate(const char* title, int category) {
  CddbDiscData d;
  d.title = title;
  d.artist = "A";
  d.category = category;
  // All candidates share one disc id, so they differ only in title and category.
  d.discid = 0x0a001402;
  return d;
}

class CddbServiceTest : public ::testing::Test {
 protected:
  void Start() {
    // The backend must be installed before Startup, which opens and probes it.
    OVCddb::SetBackend(&service);
    settings.server = "cddb.example";
    settings.email = "me@example.org";
    settings.cacheDir = dir.file("c");
    ASSERT_EQ(OVCddb::Startup(settings), 1);
    EXPECT_TRUE(service.cacheOnly);  // between operations
  }
  void TearDown() override {
    OVCddb::Shutdown();
    OVCddb::SetBackend(nullptr);
  }
  TempDir dir;
  FakeService service;
  OVCddbSettings settings;
  const std::string toc = "2 150 450 900";
};

}  // namespace

TEST_F(CddbServiceTest, SettingsReachTheServiceLibrary) {
  Start();
  EXPECT_EQ(service.opened.server, "cddb.example");
  EXPECT_EQ(service.opened.email, "me@example.org");
  EXPECT_EQ(service.opened.cacheDir, dir.file("c"));
  OVCddb::Shutdown();
  settings.cacheDir.clear();
  ::setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
  // The result is kept and the variable removed before asserting, so that a failed assertion does
  // not leave XDG_CACHE_HOME pointing into this test's directory.
  const int started = OVCddb::Startup(settings);
  ::unsetenv("XDG_CACHE_HOME");
  ASSERT_EQ(started, 1);
  // An empty cacheDir falls back to TARN/cddb under XDG_CACHE_HOME.
  EXPECT_EQ(service.opened.cacheDir, dir.path() + "/TARN/cddb");
}

TEST_F(CddbServiceTest, SeveralCandidatesFromTheServiceAfterTheCache) {
  service.online = {Candidate("One", 4), Candidate("Two", 6)};
  Start();
  ASSERT_EQ(OVCddb::LookupMediaByToc(toc.c_str()), 2);
  EXPECT_EQ(service.queries, (std::vector<bool>{true, false}));  // the cache first, the service once
  EXPECT_TRUE(service.cacheOnly);
  Ref<OVCddbDisc> single;
  // With several candidates there is no single match, only the list.
  EXPECT_EQ(OVCddb::GetMatchedDisc(&single.p), 2u);
  Ref<OVCddbDiscs> list;
  ASSERT_EQ(OVCddb::GetMatchedDiscs(&list.p), 0u);
  ASSERT_EQ(list.p->Count(), 2);
  Ref<OVCddbDisc> second;
  ASSERT_EQ(list.p->GetDisc(1, &second.p), 0);
  Ref<OVCddbDisc> none;
  // An index past the end answers 1.
  EXPECT_EQ(list.p->GetDisc(2, &none.p), 1);
  char buf[32];
  EXPECT_STREQ(second.p->Title(buf, sizeof buf), "Two");
  // Category 6 is "blues" in the service's list.
  EXPECT_STREQ(second.p->Genre(buf, sizeof buf), "blues");
  ASSERT_EQ(second.p->GetFullDiscInfo(), 0);
  EXPECT_STREQ(second.p->Title(buf, sizeof buf), "Two (full)");
  // The full read tries the cache first and goes online only after it fails.
  EXPECT_EQ(service.reads, (std::vector<bool>{true, false}));
  EXPECT_TRUE(service.cacheOnly);
}

TEST_F(CddbServiceTest, AnUnreachableServiceIsNeverAskedOnLookUp) {
  service.reachable = false;
  service.online = {Candidate("One", 4)};
  Start();
  EXPECT_EQ(OVCddb::LookupMediaByToc(toc.c_str()), 1);
  // A failed probe keeps the look-up on the cache alone.
  EXPECT_EQ(service.queries, (std::vector<bool>{true}));
  service.cached = {Candidate("Cached", 2)};
  EXPECT_EQ(OVCddb::LookupMediaByToc(toc.c_str()), 3);
  Ref<OVCddbDisc> disc;
  // The record is not in the cache, and the binding cannot fetch it because the service is
  // unreachable.
  EXPECT_EQ(OVCddb::GetMatchedDisc(&disc.p), 1u);  // its record is not in the cache and cannot be fetched
}

TEST_F(CddbServiceTest, SubmissionGoesOnlineAndReportsARefusal) {
  service.reachable = false;
  Start();
  Ref<OVCddbDisc> disc;
  ASSERT_EQ(OVCddb::GetNewDisc(toc, &disc.p), 0u);
  EXPECT_EQ(OVCddb::SubmitDisc(disc.p), 0u);
  service.accept = false;
  EXPECT_EQ(OVCddb::SubmitDisc(disc.p), 1u);
  // Submission goes online even when the probe failed, and the library returns to cache-only
  // afterwards.
  EXPECT_EQ(service.submits, (std::vector<bool>{false, false}));
  EXPECT_TRUE(service.cacheOnly);
  // CddbOnline switches the library between online and cache-only and answers 1 in both
  // directions.
  EXPECT_EQ(OVCddbLinux::CddbOnline(1), 1);
  EXPECT_FALSE(service.cacheOnly);
  EXPECT_EQ(OVCddbLinux::CddbOnline(0), 1);
  EXPECT_TRUE(service.cacheOnly);
}
