// The record case's add task stores a folder while a surface pages the library playlist on another
// thread: the add's commits are merged into the playlist's order, and every page is the rows the
// paging statement gives for one state of the file.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "recordcase/library_tasks.h"
#include "recordcase/playlist_impl.h"
#include "recordcase/reader.h"
#include "recordcase/recordcase_impl.h"
#include "recordcase/testing/recordcase_events.h"

using namespace tarn_testing;
namespace fs = std::filesystem;

namespace {

std::vector<TRACKHEADER> Rows(size_t n) {
  std::vector<TRACKHEADER> rows(n);
  std::memset(rows.data(), 0, n * sizeof(TRACKHEADER));
  return rows;
}

TEST(PlaylistAddThreads, PagingWhileAnAddStoresAFolderMergesItsCommits) {
  ASSERT_EQ(0, OVTrack::Initialize());
  // A commit as soon as a batch holds its fewest tracks: these few files make four.
  OVTaskSqlAddToLibrary::SetBatchSpan(0);
  TempDir dir;
  const std::string lib = dir.file("lib.ovl");
  const std::string folder = dir.file("music");
  fs::create_directories(folder);
  constexpr int kFiles = 3 * 64 + 10;  // three full commits and a last, shorter one
  for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(MakeWav(folder + "/t" + std::to_string(i % 17) + "_" + std::to_string(i) + ".wav", 0.01));

  OVRecordcase* base = nullptr;
  ASSERT_EQ(0, OVRecordcase::Create(OrvaneSDK::SRC_RECORDCASE, &base));
  auto* rc = static_cast<OVRecordcaseImpl*>(base);
  rc->SetAutoScan(0);  // the scan would rewrite rows: only the add writes here
  ASSERT_EQ(0, rc->Initialize(lib.c_str()));
  std::atomic<bool> finished{false};
  EventLog log;
  log.onEvent = [&](const LoggedEvent& e) {
    if (e.code == RCEVT_ADDFINISHED) finished = true;
  };
  log.Attach(rc);

  // Rows that were there before, whose names the added files' names fall between.
  {
    sqlite3* db = OpenConnection(lib.c_str());
    ExecSql(db, "BEGIN IMMEDIATE;");
    for (int i = 0; i < 300; ++i) {
      const std::string name = "t" + std::to_string(i % 23);
      ExecFormatted(db, "INSERT INTO libtracks (Name, Path) VALUES ('%q', 'file://localhost/old/%d.wav');",
                    name.c_str(), i);
    }
    ASSERT_EQ(ExecSql(db, "COMMIT;"), SQLITE_OK);
    sqlite3_close(db);
  }

  LibraryReader library;
  ASSERT_TRUE(library.Open(rc));
  OVPlaylistImplLibrary* p = library.playlist;
  p->Sort(COLUMN_NAME, 1);
  ASSERT_EQ(p->TrackCount(0), 300);
  const uint64_t builds = p->OrderBuilds();
  const uint64_t beforeWord = library.reader->AppendLog()->LooksBeforeTheWord();

  rc->PostCommand(RCCMD_ADDFILES, reinterpret_cast<uintptr_t>(PathArray({folder})), 0);
  sqlite3* rdb = library.reader->Connection();
  std::mt19937 rng(3);
  int pages = 0;
  auto fast = Rows(20), reference = Rows(20);
  while (!finished) {
    // Both reads in one transaction: the fast rows and the statement's rows of one state.
    if (ExecSql(rdb, "BEGIN;") != SQLITE_OK) continue;
    const int total = p->TrackCount(0);
    const unsigned long first = total ? rng() % static_cast<unsigned>(total) : 0;
    fast = Rows(20);
    reference = Rows(20);
    const int a = p->GetTracks(fast.data(), first, 20);
    const int b = p->GetTracksByOffset(reference.data(), first, 20);
    ExecSql(rdb, "COMMIT;");
    if (a == 1 || b == 1) continue;  // a lock held too long: said so, nothing to compare
    ASSERT_EQ(a, b);
    ASSERT_EQ(std::memcmp(fast.data(), reference.data(), 20 * sizeof(TRACKHEADER)), 0) << "row " << first;
    ++pages;
  }
  log.WaitFor(RCEVT_ADDFINISHED);

  // Every file was added, each commit of the add merged. The whole order is read again only for a
  // look that met a commit before its writer's word (the task thread may lose the core just there).
  const int total = p->TrackCount(0);
  EXPECT_EQ(total, 300 + kFiles);
  auto all = Rows(static_cast<size_t>(total)), byOffset = Rows(static_cast<size_t>(total));
  ASSERT_EQ(p->GetTracks(all.data(), 0, static_cast<unsigned long>(total)), 0);
  ASSERT_EQ(p->GetTracksByOffset(byOffset.data(), 0, static_cast<unsigned long>(total)), 0);
  EXPECT_EQ(std::memcmp(all.data(), byOffset.data(), all.size() * sizeof(TRACKHEADER)), 0);
  EXPECT_LE(p->OrderBuilds() - builds, library.reader->AppendLog()->LooksBeforeTheWord() - beforeWord);
  EXPECT_GE(p->OrderMerges(), 1u);
  EXPECT_EQ(log.Count(RCEVT_WRITEFAILED), 0u);
  (void)pages;

  library.Close();
  rc->Uninitialize();
  log.Detach(rc);
  rc->Release();
  OVTrack::Uninitialize();
  OVTaskSqlAddToLibrary::SetBatchSpan(OVTaskSqlAddToLibrary::kBatchSpanMs);
}

}  // namespace
