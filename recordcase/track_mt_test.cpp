// One track object shared by the threads that edit it (desktop, engine, players) and the task
// thread that writes it: every stored row is one that the fields held at some moment, never a mix
// of a text being replaced.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "recordcase/database.h"
#include "recordcase/track.h"
#include "recordcase/testing/library.h"

using namespace Orvane::Recordcase;

namespace {

using LibTrack = tarn_testing::LibraryTrack;

TEST(TrackThreads, WritesSeeWholeFieldValues) {
  tarn_testing::TempDir dir;
  const std::string path = dir.file("lib.ovl");
  ASSERT_EQ(CreateDatabase(path.c_str()), 0);
  sqlite3* db = OpenConnection(path.c_str());
  auto* t = new LibTrack();
  t->SetLocationFromPath("/m/shared.wav");
  ASSERT_EQ(t->PutTo(db), 0);

  const std::string a(120, 'a'), b(60, 'b');
  std::atomic<bool> stop{false};
  std::thread editor([&] {
    for (int i = 0; !stop.load(); ++i) {
      t->SetAlbum((i & 1) ? a.c_str() : b.c_str());
      t->SetPlayCount(i);
      t->SetPosition(0, (i & 1) ? POSITION_PLAYERA : POSITION_PLAYERB);
      t->Retain();
      t->Release();
    }
  });
  std::set<std::string> seen;
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(t->UpdateTo(db, i % 3 == 0), 0);
    sqlite3_stmt* q = PrepareFormatted(db, "SELECT Album FROM libtracks;");
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    seen.insert(ColumnText(q, 0));
    sqlite3_finalize(q);
  }
  stop = true;
  editor.join();
  for (const std::string& s : seen) EXPECT_TRUE(s.empty() || s == a || s == b) << s.size();
  EXPECT_EQ(t->RetainCount(), 1);
  t->Release();
  sqlite3_close(db);
}

}  // namespace
