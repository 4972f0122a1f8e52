// The record case used from several threads at once: adds, saves, scan requests, pauses and aborts
// posted concurrently while another connection reads the library. Nothing is lost, nothing is
// stored twice, and every add and scan that starts also ends. Plays of one row counted from both
// decks' threads at once all reach the file, and every object of the row shows them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "recordcase/database.h"
#include "recordcase/playlist_impl.h"
#include "recordcase/recordcase_impl.h"
#include "recordcase/testing/library.h"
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
        if (t->Save(SAVE_PLAYDATA) == 0) ++saved;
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

TEST(RecordcaseThreads, PlaysOfOneRowFromBothDecksAtOnceAllCountAndEveryObjectFollows) {
  Orvane::Recordcase::SetBusyTimeoutMs(10 * 60 * 1000);
  constexpr int kPlays = 40;  // per deck
  TempDir dir;
  const std::string lib = dir.file("lib.ovl");
  ASSERT_EQ(CreateDatabase(lib.c_str()), 0);
  int64_t key = 0;
  {
    sqlite3* db = OpenConnection(lib.c_str());
    auto* t = new LibraryTrack();
    t->SetLocationFromPath("/m/psyche.wav");
    t->SetPlayCount(3);
    ASSERT_EQ(t->PutTo(db), 0);
    key = t->Key();
    t->Release();
    sqlite3_close(db);
  }
  OVRecordcase* base = nullptr;
  ASSERT_EQ(0, OVRecordcase::Create(OrvaneSDK::SRC_RECORDCASE, &base));
  auto* rc = static_cast<OVRecordcaseImpl*>(base);
  EventLog log;
  ASSERT_EQ(0, log.InitializeSettled(rc, lib.c_str()));
  auto* playlist = new StorePlaylist(rc);
  // An object of the row as the reader hands one out: its tracks save through the record case.
  auto readRow = [&]() -> OVTrackImpl* {
    sqlite3* db = OpenConnection(lib.c_str());
    sqlite3_stmt* st = PrepareFormatted(db, "SELECT * FROM libtracks WHERE Key = %lld;", static_cast<long long>(key));
    OVTrackImpl* t = nullptr;
    if (st && StepSql(st) == SQLITE_ROW) OVTrackImpl::Create(st, playlist, &t);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return t;
  };
  OVTrackImpl* decks[2] = {readRow(), readRow()};
  ASSERT_TRUE(decks[0] && decks[1]);

  // Each deck's thread counts its plays; meanwhile a dialog opens objects of the row, shows their
  // count and saves an edit of another field.
  std::atomic<int> ready{0};
  std::atomic<bool> decksDone{false};
  auto together = [&] {
    ready.fetch_add(1);
    while (ready.load() < 3) std::this_thread::yield();
  };
  std::vector<std::thread> threads;
  for (OVTrackImpl* deck : decks)
    threads.emplace_back([&, deck] {
      together();
      for (int i = 0; i < kPlays; ++i) {
        deck->Save(SAVE_PLAYED);
        (void)deck->PlayCount();
      }
    });
  threads.emplace_back([&] {
    together();
    for (int i = 0; !decksDone.load(); ++i) {
      OVTrackImpl* dialog = readRow();
      if (!dialog) continue;
      (void)dialog->PlayCount();
      dialog->SetComment(std::to_string(i).c_str());
      dialog->Save(SAVE_ALL);
      dialog->Release();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  threads[0].join();
  threads[1].join();
  decksDone = true;
  threads[2].join();
  log.Settle(rc);

  const std::vector<std::string> count = Column(lib, "SELECT PlayCount FROM libtracks;");
  const std::vector<std::string> lastPlay = Column(lib, "SELECT LastPlay FROM libtracks;");
  ASSERT_EQ(count.size(), 1u);
  EXPECT_EQ(count[0], std::to_string(3 + 2 * kPlays));
  for (OVTrackImpl* deck : decks) {
    EXPECT_EQ(deck->PlayCount(), 3 + 2 * kPlays);
    EXPECT_EQ(std::to_string(deck->LastPlayed()), lastPlay.at(0));
    deck->Release();
  }
  rc->Uninitialize();
  log.Detach(rc);
  rc->Release();
  playlist->Release();
}

// A play saved just before a quit: a deck's thread counts plays while the reader closes on another
// thread, and the record case's task thread follows each stored play to the row's other objects,
// reading the writer that the reader hands its tracks to. Every play the reader took is stored, none
// twice, and a play saved once the reader is closed is refused.
TEST(RecordcaseThreads, PlaysSavedWhileTheReaderClosesAreStoredOrRefused) {
  Orvane::Recordcase::SetBusyTimeoutMs(10 * 60 * 1000);
  TempDir dir;
  const std::string lib = dir.file("lib.ovl");
  ASSERT_EQ(CreateDatabase(lib.c_str()), 0);
  {
    sqlite3* db = OpenConnection(lib.c_str());
    auto* t = new LibraryTrack();
    t->SetLocationFromPath("/m/closing.wav");
    ASSERT_EQ(t->PutTo(db), 0);
    t->Release();
    sqlite3_close(db);
  }
  OVRecordcase* base = nullptr;
  ASSERT_EQ(0, OVRecordcase::Create(OrvaneSDK::SRC_RECORDCASE, &base));
  auto* rc = static_cast<OVRecordcaseImpl*>(base);
  rc->SetAutoScan(0);
  EventLog log;
  std::atomic<int> stored{0};
  log.onEvent = [&](const LoggedEvent& e) {
    if (e.code == RCEVT_TRACKSUPDATED) stored.fetch_add(1);
  };
  ASSERT_EQ(0, log.InitializeSettled(rc, lib.c_str()));
  // The reader hands its tracks to the record case through a door that the test shuts once the
  // reader is closed: nothing may come through it after that.
  struct Door : OVTrackSink {
    OVRecordcase* to = nullptr;
    std::atomic<bool> shut{false};
    std::atomic<int> afterShut{0};
    int UpdateTrack(OVTrack* track, SaveWhat what) override {
      if (shut.load()) afterShut.fetch_add(1);
      return to->UpdateTrack(track, what);
    }
  } door;
  door.to = rc;
  auto* reader = new OVReaderImpl(OrvaneSDK::SRC_READER);
  ASSERT_EQ(reader->Open(lib.c_str(), rc, &door), 0);
  reader->EnumeratePlaylists();
  OVPlaylist* playlist = nullptr;
  ASSERT_EQ(reader->CurrentPlaylist(&playlist), 0);
  // The deck's object of the row, and the browser's, which the task thread compares with the deck's
  // as it follows each play.
  OVTrack* deck = nullptr;
  OVTrack* shown = nullptr;
  ASSERT_EQ(playlist->GetTrack(&deck, 0), 0);
  ASSERT_EQ(playlist->GetTrack(&shown, 0), 0);

  // A few plays at a time wait for the task thread, so that it is following plays as the reader
  // closes and none is dropped from a full queue.
  constexpr int kBeforeClose = 20, kInFlight = 4, kRefusedAfterClose = 20;
  std::atomic<int> taken{0};
  std::atomic<bool> closed{false};
  int refusedOpen = 0, takenClosed = 0, refusedClosed = 0;
  // Bounds against a hang, not measurements.
  const auto hang = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::thread deckThread([&] {
    while (refusedClosed < kRefusedAfterClose && std::chrono::steady_clock::now() < hang) {
      while (taken.load() - stored.load() >= kInFlight && std::chrono::steady_clock::now() < hang)
        std::this_thread::yield();
      const bool after = closed.load();
      if (deck->Save(SAVE_PLAYED) == 0) {
        taken.fetch_add(1);
        if (after) ++takenClosed;
      } else {
        ++(after ? refusedClosed : refusedOpen);
      }
    }
  });
  while (taken.load() < kBeforeClose && std::chrono::steady_clock::now() < hang) std::this_thread::yield();
  reader->Uninitialize();
  door.shut = true;
  closed = true;
  deckThread.join();
  log.Settle(rc);

  EXPECT_EQ(refusedClosed, kRefusedAfterClose);
  EXPECT_EQ(takenClosed, 0);
  EXPECT_EQ(refusedOpen, 0);
  EXPECT_GE(taken.load(), kBeforeClose);
  EXPECT_EQ(stored.load(), taken.load());
  EXPECT_EQ(Column(lib, "SELECT PlayCount FROM libtracks;"), std::vector<std::string>{std::to_string(taken.load())});
  EXPECT_EQ(door.afterShut.load(), 0);
  deck->Release();
  shown->Release();
  playlist->Release();
  reader->Release();
  rc->Uninitialize();
  log.Detach(rc);
  rc->Release();
}

// A playlist read on another thread (as the controller's thread reads the one it shows) while the
// reader closes on its own: it takes the file's log as its reading does and posts its own row's
// save to the library. Every save the reader took reaches the library before the close returns,
// the ones after it are refused, and a log taken before the close stays whole while it is held.
TEST(RecordcaseThreads, PlaylistSavesAndLogsTakenWhileTheReaderClosesAreTakenOrRefused) {
  TempDir dir;
  const std::string lib = dir.file("lib.ovl");
  ASSERT_EQ(CreateDatabase(lib.c_str()), 0);
  // The library's door, shut by the test once the reader is closed: nothing may come through it
  // after that.
  struct Door : OrvaneSDK::ItovraCommandTarget {
    std::atomic<bool> shut{false};
    std::atomic<int> posted{0}, afterShut{0};
    void RegisterHandler(OrvaneSDK::ItovraEventHandler*) override {}
    void UnregisterHandler(OrvaneSDK::ItovraEventHandler*) override {}
    void PostCommand(uint32_t command, uintptr_t p1, uintptr_t) override {
      if (shut.load()) afterShut.fetch_add(1);
      if (command == RCCMD_UPDATEPLAYLIST) posted.fetch_add(1);
      if (p1) reinterpret_cast<OVPlaylist*>(p1)->Release();
    }
  } door;
  auto* reader = new OVReaderImpl(OrvaneSDK::SRC_READER);
  ASSERT_EQ(reader->Open(lib.c_str(), &door, nullptr), 0);
  reader->EnumeratePlaylists();
  OVPlaylist* playlist = nullptr;
  ASSERT_EQ(reader->CurrentPlaylist(&playlist), 0);

  constexpr int kBeforeClose = 20, kRefusedAfterClose = 20;
  // Closing: the close has begun (a save may be refused from now on); closed: it has returned.
  std::atomic<bool> closing{false}, closed{false};
  int taken = 0, refusedOpen = 0, takenClosed = 0, refusedClosed = 0, logsClosed = 0, logsOpen = 0;
  // Bounds against a hang, not measurements.
  const auto hang = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::thread controller([&] {
    while (refusedClosed < kRefusedAfterClose && std::chrono::steady_clock::now() < hang) {
      const bool after = closed.load();
      if (auto log = reader->AppendLog()) {
        // The state of the file, as a reading asks for it before it takes an order.
        log->Observe();
        ++(after ? logsClosed : logsOpen);
      }
      const int saved = playlist->Save();
      const bool open = !closing.load();
      if (saved == 0) {
        ++taken;
        if (after) ++takenClosed;
      } else if (after) {
        ++refusedClosed;
      } else if (open) {
        ++refusedOpen;
      }
    }
  });
  while (door.posted.load() < kBeforeClose && std::chrono::steady_clock::now() < hang) std::this_thread::yield();
  closing = true;
  reader->Uninitialize();
  door.shut = true;
  closed = true;
  controller.join();

  EXPECT_EQ(refusedClosed, kRefusedAfterClose);
  EXPECT_EQ(takenClosed, 0);
  EXPECT_EQ(refusedOpen, 0);
  EXPECT_GE(taken, kBeforeClose);
  EXPECT_EQ(door.posted.load(), taken);
  EXPECT_EQ(door.afterShut.load(), 0);
  EXPECT_GE(logsOpen, kBeforeClose);
  EXPECT_EQ(logsClosed, 0);
  playlist->Release();
  reader->Release();
}

// Quits that come while the surfaces' orders are being read on the builders' threads, at any point
// of a reading: the closes interrupt the readings rather than wait for their ends, and the last of
// them leaves the file at rest before it returns.
TEST(RecordcaseThreads, QuitsDuringOrderReadingsLeaveTheFileAtRest) {
  ASSERT_EQ(0, OVTrack::Initialize());
  const int64_t from = OVPlaylistImpl::BackgroundOrderFrom();
  OVPlaylistImpl::SetBackgroundOrderFrom(1000);
  TempDir dir;
  const std::string lib = dir.file("lib.ovl");
  ASSERT_EQ(CreateDatabase(lib.c_str()), 0);
  {
    sqlite3* db = OpenConnection(lib.c_str());
    ASSERT_EQ(ExecSql(db,
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                      "INSERT INTO libtracks (Name, Artist, Genre, Path, Time) SELECT 'row ' || i, "
                      "printf('a%05d', (i * 37) % 1001), printf('g%d', i % 13), 'file://localhost/rows/' || i || "
                      "'.wav', 44100 FROM n;"),
              SQLITE_OK);
    sqlite3_close(db);
  }
  std::mt19937 rng(11);
  const Columns sorts[] = {COLUMN_ARTIST, COLUMN_NAME, COLUMN_GENRE, COLUMN_TIME};
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    OVRecordcase* base = nullptr;
    ASSERT_EQ(0, OVRecordcase::Create(OrvaneSDK::SRC_RECORDCASE, &base));
    auto* rc = static_cast<OVRecordcaseImpl*>(base);
    rc->SetAutoScan(0);
    ASSERT_EQ(0, rc->Initialize(lib.c_str()));
    // The desktop's and the controller's surfaces, each on a thread of its own, change their sorts
    // and filters until the quit.
    LibraryReader readers[2];
    for (auto& r : readers) ASSERT_TRUE(r.Open(rc));
    std::atomic<bool> quit{false};
    std::vector<std::thread> surfaces;
    for (int s = 0; s < 2; ++s)
      surfaces.emplace_back([&, s] {
        std::mt19937 r(static_cast<unsigned>(round * 2 + s));
        OVPlaylistImplLibrary* p = readers[s].playlist;
        while (!quit.load()) {
          if (r() % 3 == 0)
            p->SetFilter(r() % 2 ? "a0" : "");
          else
            p->Sort(sorts[r() % 4], r() % 2);
          p->TrackCount(0);
          std::this_thread::sleep_for(std::chrono::milliseconds(r() % 4));
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 60));
    quit = true;
    for (auto& t : surfaces) t.join();
    // In the desktop's order (the readers, then the record case) or the other way round.
    if (round % 2) {
      rc->Uninitialize();
      readers[0].Close();
      readers[1].Close();
    } else {
      readers[0].Close();
      readers[1].Close();
      rc->Uninitialize();
    }
    std::string header(20, '\0');
    std::ifstream(lib, std::ios::binary).read(header.data(), 20);
    EXPECT_EQ(int(header[18]), 1);
    EXPECT_EQ(int(header[19]), 1);
    EXPECT_FALSE(fs::exists(lib + "-wal"));
    EXPECT_FALSE(fs::exists(lib + "-shm"));
    rc->Release();
  }
  EXPECT_EQ(Column(lib, "SELECT count(*) FROM libtracks"), std::vector<std::string>{"20000"});
  OVPlaylistImpl::SetBackgroundOrderFrom(from);
  OVTrack::Uninitialize();
}

}  // namespace
