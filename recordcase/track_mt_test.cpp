// One track object shared by the threads that edit it (desktop, engine, players) and the task
// thread that writes it: every stored row is one that the fields held at some moment, never a mix
// of a text being replaced.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
  // A failing assertion returns from the test: the editor is still ended and joined.
  struct StopEditor {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~StopEditor() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } stopEditor{stop, editor};
  std::set<std::string> seen;
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(t->UpdateTo(db, i % 3 == 0 ? SAVE_PLAYDATA : SAVE_ALL), 0);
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

TEST(TrackThreads, ConcurrentWritersStoreEachPathOnce) {
  // A writer waits for the lock as long as it takes: on a loaded machine the default time-out turns
  // a slow turn at the lock into a lost write, which is not what this test is about.
  Orvane::Recordcase::SetBusyTimeoutMs(10 * 60 * 1000);
  // Eight writers, each on its own connection and without a transaction of its own, add the same
  // files in different orders: the look-up of the path and the insert must act as one, or two
  // writers both find the path missing and both insert it.
  constexpr int kWriters = 8;
  constexpr int kPaths = 300;
  tarn_testing::TempDir dir;
  const std::string path = dir.file("lib.ovl");
  ASSERT_EQ(CreateDatabase(path.c_str()), 0);
  std::atomic<int> failed{0}, ready{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      sqlite3* db = OpenConnection(path.c_str());
      if (!db) {
        failed.fetch_add(kPaths);
        ready.fetch_add(1);
        return;
      }
      // The file's durability is not what is tested here: spare the disk the syncs.
      sqlite3_exec(db, "PRAGMA synchronous = OFF;", nullptr, nullptr, nullptr);
      std::vector<int> order(kPaths);
      for (int i = 0; i < kPaths; ++i) order[i] = i;
      std::mt19937 rng(static_cast<unsigned>(w));
      if (w % 2) std::shuffle(order.begin(), order.end(), rng);
      ready.fetch_add(1);
      while (ready.load() < kWriters) std::this_thread::yield();
      for (int i : order) {
        auto* t = new LibTrack();
        t->SetLocationFromPath(("/music/same " + std::to_string(i) + ".wav").c_str());
        if (t->PutTo(db) != 0) failed.fetch_add(1);
        t->Release();
      }
      sqlite3_close(db);
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
  sqlite3* db = OpenConnection(path.c_str());
  sqlite3_stmt* q = PrepareFormatted(db, "SELECT COUNT(*), COUNT(DISTINCT Path) FROM libtracks;");
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(q, 0), kPaths) << "rows";
  EXPECT_EQ(sqlite3_column_int(q, 1), kPaths) << "distinct paths";
  sqlite3_finalize(q);
  sqlite3_close(db);
}

}  // namespace
