/*
 * Tests how rows of the sources table become sources, using a fresh library opened both on a raw
 * connection and through a reader. Each test builds a Library fixture, which points kReader at its
 * reader and writes rows straight into sources with Exec. It then checks what EnumerateSources
 * hands Collect as Seen records, what Create returns, or what UnmountAllDiscs leaves behind. A
 * fresh library already holds the library row with key 1, so inserted rows take keys from 2 on.
 */
#include "recordcase/source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recordcase/database.h"
#include "recordcase/reader.h"
#include "recordcase/testing/library.h"

using namespace Orvane::Recordcase;

namespace {

// Set by the Library fixture and cleared when it ends; Collect checks that each source remembers
// this reader.
OVReaderImpl* kReader = nullptr;  // the reader of the running test's library

struct Seen {
  int kind;
  int64_t key;
  std::string name, path;
  // Defaulted so that whole vectors of visits compare with EXPECT_EQ.
  bool operator==(const Seen&) const = default;
};

int Collect(OVSource* s, void* ctx) {
  auto* impl = static_cast<OVSourceImpl*>(s);
  EXPECT_EQ(impl->Reader(), kReader);
  static_cast<std::vector<Seen>*>(ctx)->push_back({s->Kind(), impl->Key(), s->Name(), s->Path()});
  return 0;  // asks to stop; every row is visited all the same
}

struct Library : tarn_testing::LibraryDatabase {
  OVReaderImpl reader{OrvaneSDK::SRC_READER};
  Library() {
    EXPECT_EQ(reader.Open(path.c_str(), nullptr, nullptr), 0);
    kReader = &reader;
  }
  ~Library() { kReader = nullptr; }
  void Exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
};

TEST(Sources, EnumerationSkipsUnknownKindsAndVisitsEveryOtherRow) {
  Library lib;
  // Kind 2 makes no source, so key 2 is skipped and the two disc rows keep keys 3 and 4; the
  // doubled quote stores it's.
  lib.Exec("INSERT INTO sources VALUES (NULL, 'x', 2, '/dev/sr9')");
  lib.Exec("INSERT INTO sources VALUES (NULL, '12', 3, '/dev/sr0')");
  lib.Exec("INSERT INTO sources VALUES (NULL, 'it''s', 3, '/dev/sr1')");

  std::vector<Seen> seen;
  EXPECT_EQ(OVSourceImpl::EnumerateSources(Collect, kReader, &seen), 0);
  EXPECT_EQ(seen, (std::vector<Seen>{{1, 1, "Library", ""}, {3, 3, "12", "/dev/sr0"}, {3, 4, "it's", "/dev/sr1"}}));

  EXPECT_EQ(OVSourceImpl::EnumerateSources(Collect, nullptr, &seen), 1);
  EXPECT_EQ(OVSourceImpl::EnumerateSources(nullptr, kReader, &seen), 4);
  OVReaderImpl closed(OrvaneSDK::SRC_READER);
  EXPECT_EQ(OVSourceImpl::EnumerateSources(Collect, &closed, &seen), 1);
}

TEST(Sources, AReadThatBreaksOffIsAFailureNotAShortList) {
  Library lib;
  // The second row cannot be computed: the walk breaks off after the first source.
  lib.Exec("DROP TABLE sources");
  lib.Exec("CREATE VIEW sources AS SELECT 1, 'Library', 1, '' UNION ALL "
           "SELECT 2, '7', abs(-9223372036854775807 - 1), '/dev/sr0'");
  std::vector<Seen> seen;
  EXPECT_EQ(OVSourceImpl::EnumerateSources(Collect, kReader, &seen), 1);
  EXPECT_EQ(seen, (std::vector<Seen>{{1, 1, "Library", ""}}));
}

TEST(Sources, CreateChecksItsArgumentsAndTheKind) {
  Library lib;
  lib.Exec("INSERT INTO sources VALUES (NULL, 'abc', 3, '/dev/sr0')");
  lib.Exec("INSERT INTO sources VALUES (NULL, 'odd', 7, '')");
  // Ordered by Key: the library row, then 'abc' of kind 3, then 'odd' of kind 7.
  sqlite3_stmt* q = PrepareFormatted(lib.db, "SELECT * FROM sources ORDER BY Key;");
  ASSERT_NE(q, nullptr);

  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  // A non-null sentinel, so that any write to *out can be seen.
  OVSource* s = reinterpret_cast<OVSource*>(1);
  EXPECT_EQ(OVSourceImpl::Create(q, nullptr, &s), 4);
  EXPECT_EQ(OVSourceImpl::Create(nullptr, kReader, &s), 4);
  EXPECT_EQ(OVSourceImpl::Create(q, kReader, nullptr), 4);
  ASSERT_EQ(OVSourceImpl::Create(q, kReader, &s), 0);
  EXPECT_NE(dynamic_cast<OVSourceImplLibrary*>(s), nullptr);
  OVPlaylist* playlist = nullptr;
  EXPECT_EQ(s->Playlist(nullptr), 4);
  ASSERT_EQ(s->Playlist(&playlist), 0);
  EXPECT_EQ(playlist->Kind(), PLAYLIST_LIBRARY);
  EXPECT_STREQ(playlist->Name(), "Library");
  playlist->Release();
  EXPECT_EQ(s->EnumeratePlaylists(nullptr, nullptr), 0);
  s->Release();

  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  ASSERT_EQ(OVSourceImpl::Create(q, kReader, &s), 0);
  auto* disc = dynamic_cast<OVSourceImplAudioDisc*>(s);
  ASSERT_NE(disc, nullptr);
  EXPECT_EQ(disc->PlaylistKey(), 0);  // a name that is no number
  // The largest int64 value still parses in full.
  disc->SetName("9223372036854775807");
  EXPECT_EQ(disc->PlaylistKey(), 9223372036854775807LL);
  s->Release();

  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  // Reset to the sentinel so that the failing Create is seen to clear *out to null.
  s = reinterpret_cast<OVSource*>(1);
  EXPECT_EQ(OVSourceImpl::Create(q, kReader, &s), 1);
  EXPECT_EQ(s, nullptr);
  sqlite3_finalize(q);
}

TEST(Sources, UnmountRemovesOnlyDiscRows) {
  Library lib;
  lib.Exec("INSERT INTO sources VALUES (NULL, '5', 3, '/dev/sr0')");
  lib.Exec("INSERT INTO sources VALUES (NULL, '6', 3, '/dev/sr1')");
  EXPECT_EQ(OVSourceImplAudioDisc::UnmountAllDiscs(nullptr), 4);
  // Both disc rows go; the library row, of kind 1, stays.
  EXPECT_EQ(OVSourceImplAudioDisc::UnmountAllDiscs(lib.db), 0);
  std::vector<Seen> seen;
  OVSourceImpl::EnumerateSources(Collect, kReader, &seen);
  EXPECT_EQ(seen, (std::vector<Seen>{{1, 1, "Library", ""}}));
}

}  // namespace
