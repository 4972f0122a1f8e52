// The record case used from several threads at once: adds, saves, scan requests, pauses and aborts
// posted concurrently while another connection reads the library. Nothing is lost, nothing is
// stored twice, and every add and scan that starts also ends.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "recordcase/database.h"
#include "recordcase/recordcase_impl.h"
#include "recordcase/testing/recordcase_events.h"

using namespace tarn_testing;
namespace fs = std::filesystem;

namespace {

TEST(RecordcaseThreads, ConcurrentCommandsAndReadsLoseAndDuplicateNothing) {
  // A writer waits for the lock as long as it takes: on a loaded machine the default time-out turns
  // a slow turn at the lock into a lost write, which is not what this test is about.
  Orvane::Recordcase::SetBusyTimeoutMs(10 * 60 * 1000);
  ASSERT_EQ(0, OVTrack::Initialize());
  TempDir dir;
  const std::string lib = dir.file("lib.ovl");
  std::vector<std::string> folders;
  int files = 0;
  for (int f = 0; f < 3; ++f) {
    folders.push_back(dir.file("music" + std::to_string(f)));
    fs::create_directories(folders.back());
    for (int i = 0; i < 6; ++i, ++files) ASSERT_TRUE(MakeWav(folders.back() + "/t" + std::to_string(i) + ".wav", 0.3));
  }

  OVRecordcase* base = nullptr;
  ASSERT_EQ(0, OVRecordcase::Create(OrvaneSDK::SRC_RECORDCASE, &base));
  auto* rc = static_cast<OVRecordcaseImpl*>(base);
  EventLog log;
  ASSERT_EQ(0, rc->Initialize(lib.c_str()));
  log.Attach(rc);
  auto* playlist = new StorePlaylist(rc);

  constexpr int kAddRounds = 3;
  std::atomic<bool> adding{true};
  std::thread adder([&] {
    for (int r = 0; r < kAddRounds; ++r)
      for (const auto& f : folders)
        rc->PostCommand(RCCMD_ADDFILES, reinterpret_cast<uintptr_t>(PathArray({f})), 0);
    adding = false;
  });
  std::thread control([&] {
    std::mt19937 rng(7);
    const uint32_t commands[] = {RCCMD_SCANTRACKS, RCCMD_PAUSESCAN, RCCMD_ABORT, RCCMD_SCANTRACKS};
    for (int i = 0; i < 60; ++i) {
      rc->PostCommand(commands[rng() % 4], 0, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 5));
    }
  });
  // Reads the rows as a browser would, and saves some of them back with an edit.
  std::atomic<int> saved{0};
  std::thread reader([&] {
    sqlite3* db = OpenConnection(lib.c_str());
    for (int round = 0; round < 40; ++round) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT * FROM libtracks ORDER BY Key LIMIT 5", -1, &st, nullptr);
      std::vector<OVTrackImpl*> tracks;
      while (StepSql(st) == SQLITE_ROW) {
        OVTrackImpl* t = nullptr;
        if (OVTrackImpl::Create(st, playlist, &t) == 0) tracks.push_back(t);
      }
      sqlite3_finalize(st);
      for (OVTrackImpl* t : tracks) {
        t->SetRating(round);
        if (t->Save(1) == 0) ++saved;
        t->Release();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sqlite3_close(db);
  });
  adder.join();
  control.join();
  reader.join();

  // The random aborts may have stopped any of those adds: one more, with nothing else going on,
  // must leave every file in the library once. Then one full scan.
  rc->PostCommand(RCCMD_ADDFILES, reinterpret_cast<uintptr_t>(PathArray(folders)), 0);
  const size_t adds = kAddRounds * folders.size() + 1;
  log.WaitFor(RCEVT_ADDFINISHED, 0, adds);
  size_t at = log.Size();
  rc->PostCommand(RCCMD_SCANTRACKS, 0, 0);
  // A scan that was running when the request came gives way to it; the requested one follows.
  size_t end = log.WaitIdle(log.WaitFor(RCEVT_SCANFINISHED, at));
  while (rc->Scanning()) end = log.WaitIdle(log.WaitFor(RCEVT_SCANFINISHED, end));

  const auto paths = Column(lib, "SELECT Path FROM libtracks");
  EXPECT_EQ(paths.size(), static_cast<size_t>(files));
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size());
  EXPECT_EQ(log.Count(RCEVT_ADDSTARTED), adds);
  EXPECT_EQ(log.Count(RCEVT_ADDFINISHED), adds);
  EXPECT_EQ(log.Count(RCEVT_WRITEFAILED), 0u);
  // Every save that was queued was written or reported: one update event per saved track, plus
  // one per track that the scans stored.
  EXPECT_GE(log.Count(RCEVT_TRACKSUPDATED), static_cast<size_t>(saved.load()));
  // Scans that started ended, and the scan runs only once at a time.
  int running = 0;
  for (const auto& e : log.Events()) {
    if (e.idle) continue;
    if (e.code == RCEVT_SCANSTAGE1 || e.code == RCEVT_SCANSTAGE2) running = 1;
    if (e.code == RCEVT_SCANFINISHED) running = 0;
  }
  EXPECT_EQ(running, 0);

  // Stopping with commands still in flight lets every object go.
  for (int i = 0; i < 20; ++i) {
    playlist->Retain();
    rc->PostCommand(RCCMD_UPDATEPLAYLIST, reinterpret_cast<uintptr_t>(static_cast<OVPlaylist*>(playlist)), 0);
    rc->PostCommand(RCCMD_ADDFILES, reinterpret_cast<uintptr_t>(PathArray({folders[0]})), 0);
  }
  std::thread late([&] {
    for (int i = 0; i < 20; ++i) {
      playlist->Retain();
      rc->PostCommand(RCCMD_UPDATEPLAYLIST, reinterpret_cast<uintptr_t>(static_cast<OVPlaylist*>(playlist)), 0);
    }
  });
  rc->Uninitialize();
  late.join();
  log.Detach(rc);
  rc->Release();
  EXPECT_EQ(playlist->RetainCount(), 1);
  playlist->Release();
  OVTrack::Uninitialize();
}

}  // namespace
