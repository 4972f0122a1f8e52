#include "recordcase/reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "recordcase/playlist_impl.h"
#include "recordcase/testing/playlists.h"
#include "recordcase/track.h"

using namespace Orvane;
using namespace Orvane::Recordcase;
using tarn_testing::ReaderLibrary;

namespace {

// A disc mounted in the library: its playlist row and its sources row.
int64_t MountDisc(ReaderLibrary& lib, const char* name) {
  std::string insert = "INSERT INTO adsplaylists (Name, Sort, SortOrder) VALUES ('";
  insert.append(name).append("', 20, 0)");
  lib.Exec(insert);
  int64_t key = sqlite3_last_insert_rowid(lib.db);
  lib.Exec("INSERT INTO sources VALUES (NULL, '" + std::to_string(key) + "', 3, '/dev/sr0')");
  return key;
}

TEST(Reader, EnumerationListsTheLibraryThenTheDiscsAndSelectsTheLibrary) {
  ReaderLibrary lib;
  MountDisc(lib, "Disc");
  lib.Exec("INSERT INTO sources VALUES (NULL, 'x', 2, '')");  // a kind no source is made of
  lib.log.events.clear();
  lib.reader->PostCommand(RDRCMD_ENUMERATE, 0, 0);
  EXPECT_EQ(lib.log.Codes(), (std::vector<uint32_t>{RDREVT_PLAYLISTSCLEARED, RDREVT_PLAYLISTADDED,
                                                    RDREVT_PLAYLISTADDED, RDREVT_PLAYLISTSELECTED}));
  auto* first = reinterpret_cast<OVPlaylist*>(lib.log.events[1].p1);
  auto* second = reinterpret_cast<OVPlaylist*>(lib.log.events[2].p1);
  EXPECT_EQ(first->Kind(), PLAYLIST_LIBRARY);
  EXPECT_EQ(second->Kind(), PLAYLIST_AUDIODISC);
  EXPECT_STREQ(second->Name(), "Disc");
  EXPECT_EQ(lib.log.events[3].p1, lib.log.events[1].p1);
  EXPECT_EQ(lib.reader->Playlists()->Count(), 2u);
  for (const auto& e : lib.log.events) EXPECT_EQ(e.source, OrvaneSDK::SRC_READER);

  OVPlaylist* current = nullptr;
  ASSERT_EQ(lib.reader->CurrentPlaylist(&current), 0);
  EXPECT_EQ(current, first);
  current->Release();
  EXPECT_EQ(lib.reader->CurrentPlaylist(nullptr), 4);
}

TEST(Reader, AnEnumerationThatFindsNothingOnlyClears) {
  ReaderLibrary lib;
  lib.Exec("DELETE FROM sources");
  lib.log.events.clear();
  EXPECT_EQ(lib.reader->EnumeratePlaylists(), 1);
  EXPECT_EQ(lib.log.Codes(), (std::vector<uint32_t>{RDREVT_PLAYLISTSCLEARED}));
  OVPlaylist* current = reinterpret_cast<OVPlaylist*>(1);
  EXPECT_EQ(lib.reader->CurrentPlaylist(&current), 5);
  EXPECT_EQ(current, nullptr);
}

TEST(Reader, SelectingTheCurrentPlaylistAgainChangesNothing) {
  ReaderLibrary lib;
  MountDisc(lib, "Disc");
  lib.reader->EnumeratePlaylists();
  OVObject* o = nullptr;
  lib.reader->Playlists()->At(0, &o);
  auto* library = static_cast<OVPlaylist*>(static_cast<OVIdentity*>(o));
  lib.reader->Playlists()->At(1, &o);
  auto* disc = dynamic_cast<OVPlaylist*>(o);
  lib.log.events.clear();

  // The reference passed with the command goes to the reader either way.
  const int32_t held = library->RetainCount();
  lib.reader->PostCommand(RDRCMD_SELECTPLAYLIST, reinterpret_cast<uintptr_t>(library), 0);
  EXPECT_TRUE(lib.log.events.empty());
  EXPECT_EQ(library->RetainCount(), held - 1);

  lib.reader->PostCommand(RDRCMD_SELECTPLAYLIST, reinterpret_cast<uintptr_t>(disc), 0);
  EXPECT_EQ(lib.log.Codes(), (std::vector<uint32_t>{RDREVT_PLAYLISTSELECTED}));
  EXPECT_EQ(lib.log.events[0].p1, reinterpret_cast<uintptr_t>(disc));
  OVPlaylist* current = nullptr;
  ASSERT_EQ(lib.reader->CurrentPlaylist(&current), 0);
  EXPECT_EQ(current, disc);
  current->Release();
  EXPECT_EQ(lib.reader->SelectPlaylist(nullptr), 4);

  // With no current playlist, a selection makes one.
  lib.Exec("DELETE FROM sources");
  lib.reader->EnumeratePlaylists();
  lib.log.events.clear();
  auto* fresh = new OVPlaylistImplLibrary;
  EXPECT_EQ(lib.reader->SelectPlaylist(fresh), 0);
  EXPECT_EQ(lib.log.Codes(), (std::vector<uint32_t>{RDREVT_PLAYLISTSELECTED}));
}

TEST(Reader, TheCurrentTrackIsTheRowAtTheCurrentIndex) {
  ReaderLibrary lib;
  {
    tarn_testing::RowWriter w(lib.db, "libtracks");
    for (const char* artist : {"b", "a", "c"}) {
      tarn_testing::Row r;
      r.artist = artist;
      w.Insert(r);
    }
  }
  OVTrack* t = reinterpret_cast<OVTrack*>(1);
  EXPECT_EQ(lib.reader->CurrentTrack(&t), 5);  // no playlist yet
  lib.reader->EnumeratePlaylists();
  lib.log.events.clear();
  lib.reader->PostCommand(RDRCMD_SETCURRENTTRACK, 1, 0);
  EXPECT_EQ(lib.log.Codes(), (std::vector<uint32_t>{RDREVT_CURRENTTRACK}));
  EXPECT_EQ(lib.reader->CurrentTrack(), 1);
  ASSERT_EQ(lib.reader->CurrentTrack(&t), 0);
  EXPECT_STREQ(t->Artist(), "b");  // sorted by artist: a, b, c
  OVTrack* again = nullptr;
  ASSERT_EQ(lib.reader->CurrentTrack(&again), 0);
  EXPECT_NE(again, t);  // a new object per call
  t->Release();
  again->Release();

  lib.reader->PostCommand(RDRCMD_SETCURRENTTRACK, 3, 0);
  EXPECT_EQ(lib.reader->CurrentTrack(&t), 5);
  EXPECT_EQ(t, nullptr);
  lib.reader->PostCommand(12345, 0, 0);  // ignored
  EXPECT_EQ(lib.reader->CurrentTrack(), 3);
  EXPECT_EQ(lib.reader->CurrentTrack(nullptr), 4);
}

TEST(Reader, OpeningChecksItsFileAndOnlyOpensOnce) {
  ReaderLibrary lib;
  EXPECT_EQ(lib.reader->Open(lib.path.c_str(), nullptr, nullptr), 1);
  EXPECT_EQ(lib.reader->Initialize(nullptr), 4);
  OVReaderImpl other(OrvaneSDK::SRC_TCUREADER);
  EXPECT_EQ(other.Open(nullptr, nullptr, nullptr), 4);
  EXPECT_EQ(other.Open("", nullptr, nullptr), 1);
  EXPECT_EQ(other.Open(lib.dir.file("missing/none.ovl").c_str(), nullptr, nullptr), 1);
  EXPECT_EQ(other.EnumeratePlaylists(), 1);  // never opened: no sources
  OVReader* made = nullptr;
  EXPECT_EQ(OVReader::Create(OrvaneSDK::SRC_TCUREADER, nullptr), 4);
  ASSERT_EQ(OVReader::Create(OrvaneSDK::SRC_TCUREADER, &made), 0);
  EXPECT_EQ(made->CurrentTrack(), -1);
  EXPECT_EQ(static_cast<OVReaderImpl*>(made)->SourceId(), OrvaneSDK::SRC_TCUREADER);
  made->Release();
}

TEST(Reader, PlaylistsOutliveTheirReadersConnection) {
  ReaderLibrary lib;
  auto* p = lib.LibraryPlaylist();
  ASSERT_NE(p, nullptr);
  lib.reader->Uninitialize();
  TRACKHEADER row;
  EXPECT_EQ(p->GetTracks(&row, 0, 1), 1);
  EXPECT_EQ(p->TrackCount(0), 0);
  p->Release();
}

}  // namespace

namespace {

// Only a confirmed commit counts as an append; a reader that meets a commit its writer has
// announced but not yet confirmed takes it as not noted, and what was noted before stays noted.
TEST(AppendLog, AnnouncedCommitsCountOnlyOnceConfirmed) {
  enum class Word { kNoted, kWithdrawn, kNone };
  struct Case {
    const char* name;
    Word word;
    bool appends;
  } cases[] = {{"noted", Word::kNoted, true}, {"withdrawn", Word::kWithdrawn, false}, {"not yet said", Word::kNone, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OVAppendLog log;
    log.NoteAppended(41);
    log.Expect(42);
    if (c.word == Word::kNoted) log.NoteAppended(42);
    if (c.word == Word::kWithdrawn) log.Withdraw(42);
    EXPECT_EQ(log.OnlyAppendsBetween(40, 42), c.appends);
    EXPECT_TRUE(log.OnlyAppendsBetween(40, 41));
    EXPECT_FALSE(log.OnlyAppendsBetween(40, 43));  // nobody noted 43
  }
}

// The surface's thread asks the log at every page; a writer stalled between its COMMIT and its
// word (a task thread at low priority on a busy machine) does not hold it up: every look is
// answered at once, as not noted. The bound is only against a hang.
TEST(AppendLog, ALookNeverWaitsForAStalledWriter) {
  OVAppendLog log;
  log.NoteAppended(41);
  log.Expect(42);  // never said
  constexpr int kLooks = 1000;
  std::atomic<int> answered{0};
  std::atomic<bool> anyNoted{false};
  std::thread surface([&] {
    for (int i = 0; i < kLooks; ++i) {
      std::vector<std::shared_ptr<const OVAppendLog::Update>> updates;
      if (log.NotedBetween(41, 42, &updates)) anyNoted = true;
      ++answered;
    }
  });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answered.load() < kLooks && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(answered.load(), kLooks) << "the looks waited for the writer's word";
  log.Withdraw(42);
  surface.join();
  EXPECT_FALSE(anyNoted.load());
}

}  // namespace
