// The library's task thread writes while a surface pages the library playlist on another thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "recordcase/database.h"
#include "recordcase/playlist_impl.h"
#include "recordcase/reader.h"
#include "recordcase/testing/playlists.h"
#include "recordcase/track_cache.h"

using namespace Orvane;
using namespace Orvane::Recordcase;

namespace {

std::string Label(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "n%08d", n);
  return buf;
}

// A failing assertion returns from the test: the writer thread still finishes and is joined.
struct JoinWriter {
  std::thread& thread;
  ~JoinWriter() {
    if (thread.joinable()) thread.join();
  }
};

TEST(PlaylistThreads, PagingWhileTheTaskThreadWritesSeesWholeRowsAndLosesNoWrite) {
  // A writer waits for the lock as long as it takes: on a loaded machine the default time-out turns
  // a slow turn at the lock into a lost write, which is not what this test is about.
  Orvane::Recordcase::SetBusyTimeoutMs(10 * 60 * 1000);
  tarn_testing::ReaderLibrary lib;
  std::set<int64_t> keys;  // what the writer was told is stored
  int label = 0;
  {
    tarn_testing::RowWriter w(lib.db, "libtracks");
    for (; label < 200; ++label) {
      tarn_testing::Row r;
      r.name = r.comment = Label(label);
      keys.insert(w.Insert(r));
    }
  }
  OVPlaylistImplLibrary* p = lib.LibraryPlaylist();
  ASSERT_NE(p, nullptr);
  p->Sort(COLUMN_NAME, 0);

  std::atomic<bool> done{false};
  int failedWrites = 0;
  std::thread writer([&] {
    sqlite3* db = OpenConnection(lib.path.c_str());
    ExecSql(db, "PRAGMA synchronous = OFF;");  // the disk's speed is not what this is about
    std::mt19937 rng(1);
    for (int step = 0; step < 400; ++step) {
      // One transaction per step, as a task writes: stored whole or reported failed.
      if (ExecSql(db, "BEGIN IMMEDIATE;") != SQLITE_OK) {
        ++failedWrites;
        continue;
      }
      int rc = SQLITE_OK;
      int64_t inserted = 0, deleted = 0;
      switch (rng() % 3) {
        case 0: {
          std::string l = Label(label++);
          rc = ExecFormatted(db, "INSERT INTO libtracks (Name, Comment, Path) VALUES ('%q', '%q', 'file://localhost/%q');",
                             l.c_str(), l.c_str(), l.c_str());
          inserted = sqlite3_last_insert_rowid(db);
          break;
        }
        case 1:
          if (!keys.empty()) {
            auto it = keys.begin();
            std::advance(it, rng() % keys.size());
            deleted = *it;
            rc = ExecFormatted(db, "DELETE FROM libtracks WHERE Key = %lld;", static_cast<long long>(deleted));
          }
          break;
        default: {
          // Both texts change in one statement: a reader sees both old or both new.
          std::string l = Label(label++);
          rc = ExecFormatted(db, "UPDATE libtracks SET Name = '%q', Comment = '%q' WHERE Key = %lld;", l.c_str(),
                             l.c_str(), static_cast<long long>(keys.empty() ? 0 : *keys.begin()));
          break;
        }
      }
      if (rc == SQLITE_OK && ExecSql(db, "COMMIT;") == SQLITE_OK) {
        if (inserted) keys.insert(inserted);
        if (deleted) keys.erase(deleted);
      } else {
        ++failedWrites;
        ExecSql(db, "ROLLBACK;");
      }
    }
    sqlite3_close(db);
    done = true;
  });
  JoinWriter joinWriter{writer};

  int pages = 0, failedReads = 0;
  std::mt19937 rng(2);
  OVTrackCache* cache = new OVTrackCache;
  std::vector<TRACKHEADER> rows(50);
  while (!done || pages < 50) {
    const int total = p->TrackCount(0);
    const unsigned long first = total ? rng() % total : 0;
    // Rows deleted since the count make the page shorter: rows not filled keep key 0.
    for (TRACKHEADER& h : rows) h.llKey = 0;
    int r = p->GetTracks(rows.data(), first, 50);
    if (r == 1) {
      ++failedReads;
      continue;
    }
    ASSERT_TRUE(r == 0 || r == 5) << r;
    if (r == 0) {
      ++pages;
      for (size_t i = 0; i < rows.size() && rows[i].llKey != 0; ++i) {
        ASSERT_STREQ(rows[i].aszFields[COLUMN_NAME], rows[i].aszFields[COLUMN_COMMENT]);
        if (i) {
          ASSERT_LT(std::string(rows[i - 1].aszFields[COLUMN_NAME]), rows[i].aszFields[COLUMN_NAME]);
        }
      }
    }
    cache->Reset(p);
    cache->Get(static_cast<int>(first), p);
  }
  writer.join();
  delete cache;

  // Every write reported as stored is in the file, and nothing else.
  EXPECT_EQ(failedWrites, 0);
  const int total = p->TrackCount(0);
  ASSERT_EQ(total, static_cast<int>(keys.size()));
  std::vector<TRACKHEADER> all(total);
  ASSERT_EQ(p->GetTracks(all.data(), 0, total), 0);
  std::set<int64_t> seen;
  for (const TRACKHEADER& h : all) seen.insert(h.llKey);
  EXPECT_EQ(seen, keys);
  EXPECT_GT(pages, 0);
  (void)failedReads;  // a read may give up on a lock held too long; it says so, and nothing is lost
  p->Release();
}

// The task thread writes a saved playlist (its row and column layout) while its owner keeps
// changing the sort and the columns.
TEST(PlaylistThreads, WritingAPlaylistWhileItsOwnerEditsIt) {
  // A writer waits for the lock as long as it takes: on a loaded machine the default time-out turns
  // a slow turn at the lock into a lost write, which is not what this test is about.
  Orvane::Recordcase::SetBusyTimeoutMs(10 * 60 * 1000);
  tarn_testing::ReaderLibrary lib;
  OVPlaylistImplLibrary* p = lib.LibraryPlaylist();
  ASSERT_NE(p, nullptr);
  std::atomic<bool> done{false};
  int failed = 0;
  std::thread task([&] {
    sqlite3* db = OpenConnection(lib.path.c_str());
    ExecSql(db, "PRAGMA synchronous = OFF;");
    for (int i = 0; i < 100; ++i) {
      ExecSql(db, "BEGIN IMMEDIATE;");
      if (p->UpdateTo(db) != 0) ++failed;
      ExecSql(db, "COMMIT;");
    }
    sqlite3_close(db);
    done = true;
  });
  for (int i = 0; !done; ++i) {
    p->Sort(static_cast<Columns>(i % COLUMN_COUNT), i % 2);
    COLUMNHEADER h{i % COLUMN_COUNT, static_cast<char>(i % 2), i % 22, 50 + i % 100};
    p->SetColumn(i % COLUMN_COUNT, &h);
    p->SetName(i % 2 ? "Library" : "Music");
  }
  task.join();
  EXPECT_EQ(failed, 0);
  // The last write is one whole state of the playlist.
  sqlite3_stmt* q = PrepareFormatted(lib.db, "SELECT count(*) FROM libcolumns WHERE Playlist = 1;");
  ASSERT_EQ(StepSql(q), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(q, 0), COLUMN_COUNT);
  sqlite3_finalize(q);
  p->Release();
}

// A surface keeps changing the sort and the filter of a playlist that reads its orders on threads of
// its own, and pages it, while the task thread appends rows and saves play counts in noted
// commits: every row shown is the paging statement's row at its place once the writes end, and
// every order read meanwhile is whole.
TEST(BackgroundOrderThreads, SortsAndFiltersChangeWhileOrdersAreReadAndTheTaskWrites) {
  Orvane::Recordcase::SetBusyTimeoutMs(10 * 60 * 1000);
  const int64_t from = OVPlaylistImpl::BackgroundOrderFrom();
  OVPlaylistImpl::SetBackgroundOrderFrom(0);
  struct Restore {
    int64_t from;
    ~Restore() { OVPlaylistImpl::SetBackgroundOrderFrom(from); }
  } restore{from};
  tarn_testing::ReaderLibrary lib;
  {
    ExecSql(lib.db, "BEGIN;");
    tarn_testing::RowWriter w(lib.db, "libtracks");
    for (int i = 0; i < 400; ++i) {
      tarn_testing::Row r;
      r.name = Label(i * 7919 % 400);
      r.comment = i % 3 ? "beat" : "";
      r.bpm = i % 5;
      w.Insert(r);
    }
    ExecSql(lib.db, "COMMIT;");
  }
  OVPlaylistImplLibrary* p = lib.LibraryPlaylist();
  ASSERT_NE(p, nullptr);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    sqlite3* db = OpenConnection(lib.path.c_str());
    ExecSql(db, "PRAGMA synchronous = OFF;");
    for (int step = 0; step < 60; ++step) {
      OVAppendTransaction txn(lib.path.c_str());
      if (ExecSql(db, "BEGIN IMMEDIATE;") != SQLITE_OK) continue;
      txn.Begun(db);
      if (step % 2) {
        txn.Updates({"DateModified", "LastPlay", "PlayCount", "Position"});
        const int64_t key = 1 + step * 13 % 400;
        ExecFormatted(db, "UPDATE libtracks SET PlayCount = %d, LastPlay = %d WHERE Key = %lld;", step, step * 10,
                      static_cast<long long>(key));
        txn.Updated(key);
      } else {
        std::string l = Label(1000 + step);
        ExecFormatted(db, "INSERT INTO libtracks (Name, Comment, Path) VALUES ('%q', 'beat', 'file://localhost/%q');",
                      l.c_str(), l.c_str());
      }
      txn.Committing(db);
      if (ExecSql(db, "COMMIT;") == SQLITE_OK)
        txn.Committed(db);
      else
        ExecSql(db, "ROLLBACK;");
    }
    sqlite3_close(db);
    done = true;
  });
  JoinWriter joinWriter{writer};
  std::mt19937 rng(5);
  OVTrackCache cache;
  const Columns sorts[] = {COLUMN_NAME, COLUMN_BPM, COLUMN_PLAYCOUNT, COLUMN_LASTPLAY, COLUMN_DISCNUMBER};
  for (int k = 0; !done || k < 100; ++k) {
    if (k % 3 == 0) p->Sort(sorts[rng() % 5], static_cast<int>(rng() % 2));
    if (k % 7 == 0) p->SetFilter(rng() % 2 ? "beat" : "");
    cache.Reset(p);
    const uint32_t total = cache.Total();
    for (uint32_t r = 0; r < total && r < 120; r += 17) {
      const TRACKHEADER* h = cache.Get(static_cast<int>(r), p);
      if (h->llKey) {
        ASSERT_EQ(std::strlen(h->aszFields[COLUMN_NAME]), 9u);  // whole rows
      }
    }
    if (cache.OrderArrived(p)) cache.Reset(p);
    if (k % 11 == 0 && total > 0) {
      OVTrack* t = nullptr;
      if (p->GetTrack(&t, rng() % total) == 0 && t) {
        EXPECT_GE(p->GetTrackIndex(t), 0);
        t->Release();
      }
    }
  }
  writer.join();
  // The writes have ended: every page is the statement's.
  for (int c : {COLUMN_NAME, COLUMN_PLAYCOUNT}) {
    p->Sort(static_cast<Columns>(c), 1);
    p->TrackCount(0);
    while (p->OrderPending()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int total = p->TrackCount(0);
    std::vector<TRACKHEADER> a(total), b(total);
    ASSERT_EQ(p->GetTracks(a.data(), 0, total), 0);
    ASSERT_EQ(p->GetTracksByOffset(b.data(), 0, total), 0);
    for (int i = 0; i < total; ++i) ASSERT_EQ(a[i].llKey, b[i].llKey) << c << " row " << i;
  }
  p->Release();  // its builder thread ends with it
}

}  // namespace
