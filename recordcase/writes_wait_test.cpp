// The library while another program holds its file as TARN starts: a backup tool copying it, a tag
// editor or a statistics script reading it, a program writing to it. Whatever the hold, the library
// opens with every row as soon as the file can be read, the writing the opening needs and every
// change made meanwhile wait for the lock and are stored once it is free, nothing is called
// damaged, and a quit stores what waits once the other program lets go, unless the person chose not to.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recordcase/database.h"
#include "recordcase/recordcase.h"
#include "recordcase/recordcase_impl.h"
#include "recordcase/testing/library.h"
#include "recordcase/testing/library_hold.h"
#include "recordcase/testing/recordcase_events.h"
#include "recordcase/track.h"

// The file compiles in one unit with its neighbours: its names stay in a namespace of its own.
namespace writes_wait_test {

using namespace tarn_testing;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The states a file is found in: at rest, as every clean quit leaves it; in write-ahead mode (a
// run that did not end cleanly, or another program that switched it); at rest with a deck's mark
// of a run that ended without its quit.
enum class FileState { Rollback, Wal, MarkLeft };
const char* Name(FileState s) {
  switch (s) {
    case FileState::Rollback: return "at rest (rollback mode)";
    case FileState::Wal: return "in write-ahead mode";
    case FileState::MarkLeft: return "at rest with a deck mark left";
  }
  return "";
}

constexpr int kRows = 20;
constexpr int64_t kLastRunMarked = 1;  // loaded on deck A when the last run ended
constexpr int64_t kPlayed = 5;         // played during the hold
constexpr int64_t kLoaded = 6;         // loaded on deck B during the hold

// A library with kRows rows in the state.
void MakeLibrary(const std::string& path, FileState state) {
  RemoveLibraryFile(path);
  ASSERT_EQ(CreateDatabase(path.c_str()), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(ExecFormatted(db, "PRAGMA journal_mode = %s;", state == FileState::Wal ? "WAL" : "DELETE"), SQLITE_OK);
  ASSERT_EQ(ExecSql(db, "BEGIN;"), SQLITE_OK);
  for (int i = 1; i <= kRows; ++i)
    ASSERT_EQ(ExecFormatted(db,
                            "INSERT INTO libtracks (Key, Name, Path, SampleRate, Time, PlayCount, Position) "
                            "VALUES (%d, 'track %02d', 'file://localhost/music/%d.wav', 44100, 44100, 0, %d);",
                            i, i, i, state == FileState::MarkLeft && i == kLastRunMarked ? int(POSITION_PLAYERA) : 0),
              SQLITE_OK);
  ASSERT_EQ(ExecSql(db, "COMMIT;"), SQLITE_OK);
  sqlite3_close(db);
}

// The journal mode the file's header names: 1 rollback, 2 write-ahead.
int HeaderMode(const std::string& path) {
  std::string header(20, '\0');
  std::ifstream(path, std::ios::binary).read(header.data(), 20);
  return header[18];
}

int64_t Number(const std::string& path, const std::string& sql) {
  const std::vector<std::string> v = Column(path, sql.c_str());
  return v.empty() ? -1 : std::stoll(v[0]);
}

// The row of the key as the playlist shows it, read through it.
int IndexOf(OVPlaylistImpl* playlist, int64_t key) {
  for (int i = 0; i < kRows + 1; ++i) {
    TRACKHEADER h;
    if (playlist->GetTracks(&h, i, 1) == 0 && h.llKey == key) return i;
  }
  return -1;
}

// "key:State " of every row the playlist shows with a mark.
std::string Shown(OVPlaylistImpl* playlist) {
  const int n = playlist->TrackCount(0);
  std::vector<TRACKHEADER> rows(size_t(std::max(n, 1)));
  if (n <= 0 || playlist->GetTracks(rows.data(), 0, n) != 0) return "?";
  std::sort(rows.begin(), rows.begin() + n,
            [](const TRACKHEADER& a, const TRACKHEADER& b) { return a.llKey < b.llKey; });
  std::string marked;
  for (int i = 0; i < n; ++i)
    if (rows[size_t(i)].aszFields[COLUMN_STATE][0])
      marked += std::to_string(rows[size_t(i)].llKey) + ":" + rows[size_t(i)].aszFields[COLUMN_STATE] + " ";
  return marked;
}

struct HoldCase {
  const char* name;
  LibraryHold::Kind kind;
  milliseconds length;  // 0: held until the changes have waited longer than the busy time-out
};

const HoldCase kHolds[] = {
    {"a read for 0.3 s", LibraryHold::Read, milliseconds(300)},
    {"a read for 1 s", LibraryHold::Read, milliseconds(1000)},
    {"a read for 5 s", LibraryHold::Read, milliseconds(5000)},
    {"a read for 30 s (let go once the changes have waited out the busy time-out)", LibraryHold::Read, milliseconds(0)},
    {"a reserved write lock for 1 s", LibraryHold::Reserved, milliseconds(1000)},
    {"a reserved write lock for 5 s", LibraryHold::Reserved, milliseconds(5000)},
    {"an exclusive lock for 1 s", LibraryHold::Exclusive, milliseconds(1000)},
};

// Whether the hold keeps a write of TARN's out while it lasts (in write-ahead mode readers do not).
bool KeepsWritesOut(FileState state, LibraryHold::Kind kind) {
  return !(state == FileState::Wal && kind == LibraryHold::Read);
}

// What one case showed, for the table at the end.
struct Seen {
  std::string what;
  double open = 0, rows = 0, stored = 0;  // seconds from the start of Initialize; stored: after the hold ended
  bool waited = false;
};

class LibraryHoldsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, OVTrack::Initialize()); }
  void TearDown() override { OVTrack::Uninitialize(); }

  // TARN starts while the hold is on; the DJ loads a track on deck B, plays another and adds a file
  // meanwhile; everything is checked once the hold has ended.
  Seen StartDuringHold(const std::string& lib, FileState state, const HoldCase& c, const std::string& wav) {
    Seen seen;
    MakeLibrary(lib, state);
    if (HasFatalFailure()) return seen;

    OVRecordcase* base = nullptr;
    EXPECT_EQ(0, OVRecordcase::Create(OrvaneSDK::SRC_RECORDCASE, &base));
    auto* rc = static_cast<OVRecordcaseImpl*>(base);
    rc->SetAutoScan(0);
    EventLog log;
    LibraryHold hold(lib, c.kind, c.length);
    EXPECT_TRUE(hold.Held());
    // What had been let go of by the time each change was stored, and the changes told to wait
    // for the other program were told stored again.
    std::atomic<int> storedDuringHold{0}, waitEndedDuringHold{0};
    std::atomic<int64_t> storedAt{0};
    log.onEvent = [&](const LoggedEvent& e) {
      if (e.code == RCEVT_TRACKADDED || e.code == RCEVT_TRACKSUPDATED) {
        if (!hold.LetGo()) ++storedDuringHold;
        storedAt.store(Clock::now().time_since_epoch().count());
      }
      if (e.code == RCEVT_WRITESWAITING && e.p1 == 0 && !hold.LetGo()) ++waitEndedDuringHold;
    };

    const auto start = Clock::now();
    log.Attach(rc);
    const int r = rc->Initialize(lib.c_str());
    seen.open = Seconds(Clock::now() - start);
    EXPECT_EQ(r, 0) << rc->OpenFailure();
    EXPECT_STREQ(rc->OpenFailure(), "");
    EXPECT_EQ(rc->Path(), lib);
    // Whether the changes wait is told at once; where the other program still keeps TARN's writes
    // out, they do.
    seen.waited = log.Count(RCEVT_WRITESWAITING) == 1;
    EXPECT_EQ(rc->WritesWaiting(), seen.waited ? 1 : 0);
    if (seen.waited) {
      EXPECT_EQ(log.Events()[0].p1, 1u);
    }
    if (c.length.count() == 0 || !KeepsWritesOut(state, c.kind)) {
      EXPECT_EQ(seen.waited, KeepsWritesOut(state, c.kind));
    }

    // The rows, as the desktop's reader shows them; none of the last run's marks.
    LibraryReader reader;
    EXPECT_TRUE(reader.Open(rc));
    OVPlaylistImplLibrary* playlist = reader.playlist;
    if (!playlist) {
      rc->Uninitialize();
      log.Detach(rc);
      rc->Release();
      return seen;
    }
    EXPECT_EQ(playlist->TrackCount(0), kRows);
    seen.rows = Seconds(Clock::now() - start);
    if (c.length.count() == 0) {
      EXPECT_FALSE(hold.LetGo()) << "the rows are shown while the hold lasts";
    }
    EXPECT_EQ(Shown(playlist), "");

    // The decks load and play, and a file is added, all while the hold may still be on.
    const auto posted = Clock::now();
    OVTrack* loaded = nullptr;
    OVTrack* played = nullptr;
    EXPECT_EQ(0, playlist->GetTrack(&loaded, unsigned(IndexOf(playlist, kLoaded))));
    EXPECT_EQ(0, playlist->GetTrack(&played, unsigned(IndexOf(playlist, kPlayed))));
    const size_t at = log.Size();
    if (loaded) {
      loaded->SetPosition(0, POSITION_PLAYERB);
      EXPECT_EQ(0, loaded->Save(SAVE_PLAYDATA));
    }
    if (played) {
      EXPECT_EQ(0, played->Save(SAVE_PLAYED));
    }
    rc->PostCommand(RCCMD_ADDFILES, reinterpret_cast<uintptr_t>(PathArray({wav})), 0);

    if (c.length.count() == 0) {
      // The changes wait for longer than a write waits for a lock, then the other program lets go.
      while (Clock::now() - posted < milliseconds(BusyTimeoutMs() + 1000))
        std::this_thread::sleep_for(milliseconds(50));
      if (KeepsWritesOut(state, c.kind)) {
        EXPECT_EQ(log.Count(RCEVT_TRACKADDED, at), 0u);
        EXPECT_EQ(log.Count(RCEVT_TRACKSUPDATED, at), 0u);
      }
      hold.Release();
    }
    log.WaitFor(RCEVT_ADDFINISHED, at);
    log.WaitFor(RCEVT_TRACKSUPDATED, at, 2);
    // In write-ahead mode a read keeps no write out, and the changes may be stored before it ends.
    hold.WaitClosed();
    seen.stored = Seconds(Clock::time_point(Clock::duration(storedAt.load())) - hold.EndedAt());

    // Every change is stored, none is refused; the wait, where there was one, ended with the hold.
    EXPECT_EQ(log.Count(RCEVT_WRITEFAILED), 0u);
    EXPECT_EQ(log.Count(RCEVT_WRITESWAITING), seen.waited ? 2u : 0u);
    EXPECT_EQ(waitEndedDuringHold.load(), 0);
    EXPECT_EQ(rc->WritesWaiting(), 0);
    EXPECT_EQ(log.Count(RCEVT_TRACKADDED, at), 1u);
    if (KeepsWritesOut(state, c.kind)) {
      EXPECT_EQ(storedDuringHold.load(), 0);
    }
    EXPECT_EQ(Number(lib, "SELECT count(*) FROM libtracks"), kRows + 1);
    EXPECT_EQ(Number(lib, "SELECT PlayCount FROM libtracks WHERE Key = " + std::to_string(kPlayed)), 1);
    EXPECT_EQ(Number(lib, "SELECT Position FROM libtracks WHERE Key = " + std::to_string(kLoaded)), POSITION_PLAYERB);
    EXPECT_EQ(Number(lib, "SELECT Position FROM libtracks WHERE Key = " + std::to_string(kLastRunMarked)), 0);
    EXPECT_EQ(HeaderMode(lib), 2) << "the file is in write-ahead mode while TARN runs";
    // The rows show this run's marks, from the file.
    playlist->TrackCount(0);
    EXPECT_EQ(Shown(playlist), std::to_string(kLoaded) + ":B ");

    if (loaded) loaded->Release();
    if (played) played->Release();
    reader.Close();
    rc->Uninitialize();
    log.Detach(rc);
    rc->Release();
    EXPECT_EQ(HeaderMode(lib), 1) << "at rest after the quit";
    return seen;
  }
};

}  // namespace

// Each file state runs on a thread of its own, its holds one after the other.
TEST_F(LibraryHoldsTest, TheLibraryOpensWithEveryRowWhateverAnotherProgramHoldsAndStoresTheChangesAfterTheHold) {
  TempDir dir;
  const std::string wav = dir.file("added.wav");
  ASSERT_TRUE(MakeWav(wav));
  const FileState states[] = {FileState::Rollback, FileState::Wal, FileState::MarkLeft};
  std::vector<Seen> table;
  std::mutex tableMutex;
  std::vector<std::thread> threads;
  int n = 0;
  for (FileState state : states) {
    const std::string folder = dir.file("state" + std::to_string(n++));
    std::filesystem::create_directories(folder);
    threads.emplace_back([&, state, folder] {
      int k = 0;
      for (const HoldCase& c : kHolds) {
        SCOPED_TRACE(std::string(Name(state)) + ", " + c.name);
        // A file of its own for each case: files are told apart by device and inode, which a file
        // made after another was removed may take over while the other case still runs.
        Seen seen = StartDuringHold(folder + "/lib" + std::to_string(k++) + ".ovl", state, c, wav);
        seen.what = std::string(Name(state)) + ", " + c.name;
        std::lock_guard<std::mutex> l(tableMutex);
        table.push_back(seen);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Seen& s : table)
    std::printf("%-100s open %.2f s, rows %.2f s, %s, changes stored %.2f s after the hold ended\n", s.what.c_str(),
                s.open, s.rows, s.waited ? "changes waited" : "nothing waited", s.stored);
}

// A quit while the other program still holds the file: during the opening, where it waits to read
// the file, or while an add, a play and a delete wait. A quit during the opening ends its wait at
// once. The changes that wait are kept: the quit stores them once the other program lets go, unless
// the person chose to drop them, and then it ends at once with nothing of them stored. The file is
// left as the other program lets it be.
TEST_F(LibraryHoldsTest, AQuitWhileAnotherProgramHoldsTheLibraryStoresTheWaitingChangesOnceItLetsGoUnlessDropped) {
  TempDir dir;
  const std::string wav = dir.file("added.wav");
  ASSERT_TRUE(MakeWav(wav));
  struct Restore {
    ~Restore() { AbortOpenWaits(false); }
  } restore;
  constexpr int64_t kDeleted = 7;
  const FileState states[] = {FileState::Rollback, FileState::Wal, FileState::MarkLeft};
  const LibraryHold::Kind kinds[] = {LibraryHold::Read, LibraryHold::Reserved, LibraryHold::Exclusive};
  const char* kindNames[] = {"a read", "a reserved write lock", "an exclusive lock"};
  std::vector<std::string> table;
  int n = 0;
  for (FileState state : states) {
    for (LibraryHold::Kind kind : kinds) {
      for (const bool dropped : {false, true}) {
        const std::string what = std::string(Name(state)) + ", " + kindNames[kind] + " held past the quit, " +
                                 (dropped ? "the waiting changes dropped" : "the waiting changes kept");
        SCOPED_TRACE(what);
        const std::string lib = dir.file("lib" + std::to_string(n++) + ".ovl");
        MakeLibrary(lib, state);
        ASSERT_FALSE(HasFatalFailure());
        OVRecordcase* base = nullptr;
        ASSERT_EQ(0, OVRecordcase::Create(OrvaneSDK::SRC_RECORDCASE, &base));
        auto* rc = static_cast<OVRecordcaseImpl*>(base);
        rc->SetAutoScan(0);
        LibraryHold hold(lib, kind, milliseconds(0));
        ASSERT_TRUE(hold.Held());
        AbortOpenWaits(false);

        // The quit comes a moment after the start began: during the opening where it waits, else
        // after it, with the changes waiting. The program's signal handler ends the opening's waits,
        // then the shut-down stops the library.
        std::atomic<int64_t> quitAt{0};
        std::thread quit([&] {
          std::this_thread::sleep_for(milliseconds(200));
          quitAt.store(Clock::now().time_since_epoch().count());
          AbortOpenWaits();
        });
        const int r = rc->Initialize(lib.c_str());
        OVTrack* played = nullptr;
        LibraryReader reader;
        bool changed = false;
        if (r == 0 && reader.Open(rc)) {
          EXPECT_EQ(reader.playlist->TrackCount(0), kRows);
          EXPECT_EQ(0, reader.playlist->GetTrack(&played, unsigned(IndexOf(reader.playlist, kPlayed))));
          if (played) {
            EXPECT_EQ(0, played->Save(SAVE_PLAYED));
          }
          rc->PostCommand(RCCMD_ADDFILES, reinterpret_cast<uintptr_t>(PathArray({wav})), 0);
          reader.playlist->Retain();
          rc->PostCommand(RCCMD_DELETETRACKS, reinterpret_cast<uintptr_t>(static_cast<OVPlaylist*>(reader.playlist)),
                          reinterpret_cast<uintptr_t>(new std::vector<int64_t>{kDeleted}));
          changed = true;
        } else {
          // Only a quit ends an opening that waits to read the file before the reader's time-out.
          EXPECT_NE(quitAt.load(), 0);
        }
        quit.join();
        const bool keptOut = KeepsWritesOut(state, kind);
        if (changed && keptOut) {
          // What waits, as the quit tells it.
          WaitingChanges waiting;
          EXPECT_EQ(rc->ChangesWaiting(&waiting), 3);
          EXPECT_EQ(waiting.files, 1);
          EXPECT_EQ(waiting.folders, 0);
          EXPECT_EQ(waiting.plays, 1);
          EXPECT_EQ(waiting.tracks, 0);
          EXPECT_EQ(waiting.deletes, 1);
          EXPECT_EQ(waiting.others, 0);
        }
        if (dropped) rc->DropWaitingChanges();
        // Kept, they are stored once the other program lets go, a while after the quit began.
        std::thread letGo;
        if (!dropped)
          letGo = std::thread([&] {
            std::this_thread::sleep_for(milliseconds(1000));
            hold.Release();
          });
        const auto quitBegan = Clock::now();
        // As the application quits: the library stores what waits while the tracks' reader still
        // exists (a stored play is followed by the other tracks read through it), then the reader goes.
        rc->Uninitialize();
        const bool letGoBeforeTheQuitEnded = hold.LetGo();
        const auto took = Clock::now() - quitBegan;
        reader.Close();
        AbortOpenWaits(false);
        if (letGo.joinable()) letGo.join();
        if (played) played->Release();
        rc->Release();
        // The bound tells a hang (a wait for the other program) from a slow machine.
        EXPECT_LT(took, std::chrono::seconds(60));
        if (dropped || !changed) {
          EXPECT_FALSE(letGoBeforeTheQuitEnded) << "the quit waits for nothing";
        } else if (keptOut) {
          EXPECT_TRUE(letGoBeforeTheQuitEnded) << "the quit waits for the other program to let go";
        }
        table.push_back(what + (r == 0 ? ", quit after the opening" : ", quit during the opening") + ": " +
                        std::to_string(Seconds(took)).substr(0, 5) + " s");

        hold.Release();
        hold.WaitClosed();
        if (changed && keptOut && !dropped) {
          // Every change is stored.
          EXPECT_EQ(Number(lib, "SELECT count(*) FROM libtracks"), kRows);
          EXPECT_EQ(Number(lib, "SELECT count(*) FROM libtracks WHERE Name = 'added'"), 1);
          EXPECT_EQ(Number(lib, "SELECT count(*) FROM libtracks WHERE Key = " + std::to_string(kDeleted)), 0);
          EXPECT_EQ(Number(lib, "SELECT PlayCount FROM libtracks WHERE Key = " + std::to_string(kPlayed)), 1);
        } else if (keptOut) {
          // Nothing that waited was stored; the file's mode and the last run's mark are as they were.
          EXPECT_EQ(Number(lib, "SELECT count(*) FROM libtracks"), kRows);
          EXPECT_EQ(Number(lib, "SELECT count(*) FROM libtracks WHERE Name = 'added'"), 0);
          EXPECT_EQ(Number(lib, "SELECT PlayCount FROM libtracks WHERE Key = " + std::to_string(kPlayed)), 0);
          EXPECT_EQ(Number(lib, "SELECT Position FROM libtracks WHERE Key = " + std::to_string(kLastRunMarked)),
                    state == FileState::MarkLeft ? POSITION_PLAYERA : 0);
          EXPECT_EQ(HeaderMode(lib), state == FileState::Wal ? 2 : 1);
        }
      }
    }
  }
  for (const std::string& line : table) std::printf("%s\n", line.c_str());
}

}  // namespace writes_wait_test
