#pragma once
// The tasks that change the library's tracks and playlists: adding files and folders, deleting
// tracks, writing one or several tracks, writing a playlist. Each runs once on the task thread with
// a connection of its own and reports through the processor's events. None may be put off: only an
// explicit abort stops them.
//
// Events are sent only for what reached the file: writes are grouped into transactions, and the
// events of a transaction follow its commit. A transaction that cannot be stored is rolled back
// and reported as RCEVT_WRITEFAILED (p1 the command that asked for the task, p2 why the file
// refused it).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "recordcase/task.h"
#include "recordcase/track.h"

namespace Orvane::Recordcase {

class OVTaskSqlAddToLibrary : public OVTaskSql {
 public:
  // Fewest tracks one transaction stores before they are reported (all that are left at the end).
  static constexpr size_t kBatch = 64;
  // Most tracks one transaction stores: a reader that meets the commit waits for it, then merges
  // its rows, and both take longer the more rows it holds (2048: a few milliseconds each).
  static constexpr size_t kBatchMost = 2048;
  // Shortest time one transaction stays open while files keep coming, unless it holds kBatchMost
  // tracks. Every commit locks readers out of the file while the disk syncs it; few commits keep
  // a browser paging at 30 Hz clear of nearly all of them.
  static constexpr int kBatchSpanMs = 1000;
  // The span used from now on (tests shorten it to see several batches from a few files).
  static void SetBatchSpan(int milliseconds) { s_lBatchSpanMs.store(milliseconds, std::memory_order_relaxed); }
  // Longest path composed while walking a folder, in bytes.
  static constexpr size_t kMaxPath = 1023;

  // 4 for a null record case or out; 2 without memory; 0. Takes over the array's reference.
  static int Create(OVRecordcaseImpl* recordcase, OVArray* paths, OVTask** out);
  OVTaskSqlAddToLibrary(OVRecordcaseImpl* recordcase, OVArray* paths);
  ~OVTaskSqlAddToLibrary() override;

  // RCEVT_ADDSTARTED; RCEVT_TRACKADDED per stored track, RCEVT_STILLSEARCHING per 101 files that
  // are not audio; RCEVT_ADDFINISHED with p1 the tracks stored and p2 the files passed over (not
  // audio, unreadable, path too long).
  void Run(OVProcessor* processor) override;

  // Files that were not audio since the last RCEVT_STILLSEARCHING, over every add of the process.
  static int32_t SkippedFilesCounter() { return s_lSkipped.load(std::memory_order_relaxed); }

 private:
  // The files of the library this task writes (the file, its -wal, -shm and -journal), by identity.
  void NoteLibraryFiles();
  bool IsLibraryFile(const char* path) const;
  void AddFolder(const char* path);
  void AddFile(const char* path);
  void Skip();
  // Commits the stored tracks and reports them; the next ones go into a new transaction.
  void Flush(bool more);
  // Begins a transaction whose commit readers learn only appended rows.
  int BeginBatch();
  bool Stopped() const { return Aborted() || m_bStop; }
  static int EnumEntry(const char* name, const char* directory, int isDirectory, void* self);

  OVArray* m_pPaths;
  OVProcessor* m_pProcessor = nullptr;
  std::vector<OVTrackImpl*> m_aStored;  // written, not yet committed
  std::set<std::pair<dev_t, ino_t>> m_visited;
  std::set<std::pair<dev_t, ino_t>> m_library;
  uint32_t m_dwAdded = 0;
  uint32_t m_dwSkipped = 0;
  bool m_bStop = false;
  std::chrono::steady_clock::time_point m_batchBegun;

  static std::atomic<int32_t> s_lSkipped;
  static std::atomic<int> s_lBatchSpanMs;
};

class OVTaskSqlDeleteFromLibrary : public OVTaskSql {
 public:
  // Takes over the playlist's reference and the key vector (deleted after the task).
  static int Create(OVRecordcaseImpl* recordcase, OVPlaylist* playlist, std::vector<int64_t>* keys, OVTask** out);
  OVTaskSqlDeleteFromLibrary(OVRecordcaseImpl* recordcase, OVPlaylist* playlist, std::vector<int64_t>* keys);
  ~OVTaskSqlDeleteFromLibrary() override;
  // RCEVT_DELETESTARTED (p1 the number of keys), RCEVT_TRACKDELETED per key handled,
  // RCEVT_DELETEFINISHED. A list that holds a key 0 (a row whose track was not known) is refused
  // whole: nothing is deleted.
  void Run(OVProcessor* processor) override;

 private:
  OVPlaylist* m_pPlaylist;
  std::vector<int64_t>* m_pKeys;
};

// The writing that opening the library needs, left waiting because another program held the file
// (OpenOutcome::writesWait). It runs ahead of every other task and waits for the lock for as long
// as that program holds it, so that the changes queued behind it are stored once it lets go; only
// the record case's stop ends the wait (an abort of the running task does not: the tasks behind it
// would meet the same lock).
class OVTaskFinishOpening : public OVTaskSql {
 public:
  static int Create(OVRecordcaseImpl* recordcase, OVTask** out);
  explicit OVTaskFinishOpening(OVRecordcaseImpl* recordcase);
  // RCEVT_WRITESWAITING (p1 0) once the wait is over, whether the file took the writing or
  // refused it; nothing when the record case stopped first.
  void Run(OVProcessor* processor) override;
};

class OVTaskSqlUpdateTrack : public OVTaskSql {
 public:
  static int Create(OVRecordcaseImpl* recordcase, OVTrack* track, SaveWhat what, OVTask** out);
  OVTaskSqlUpdateTrack(OVRecordcaseImpl* recordcase, OVTrack* track, SaveWhat what);
  ~OVTaskSqlUpdateTrack() override;
  // RCEVT_TRACKSUPDATED once written (after a play, once every object of the row shows the row's
  // count); nothing when its row has gone; RCEVT_WRITEFAILED (p1 RCCMD_UPDATETRACK) when the write
  // was refused.
  void Run(OVProcessor* processor) override;

 private:
  OVTrack* m_pTrack;
  SaveWhat m_what;
};

class OVTaskSqlUpdateTracks : public OVTaskSql {
 public:
  static int Create(OVRecordcaseImpl* recordcase, OVArray* tracks, OVTask** out);
  OVTaskSqlUpdateTracks(OVRecordcaseImpl* recordcase, OVArray* tracks);
  ~OVTaskSqlUpdateTracks() override;
  // One transaction for all; RCEVT_TRACKSUPDATED once they are written (none for an empty array).
  void Run(OVProcessor* processor) override;

 private:
  OVArray* m_pTracks;
};

class OVTaskSqlUpdatePlaylist : public OVTaskSql {
 public:
  static int Create(OVRecordcaseImpl* recordcase, OVPlaylist* playlist, OVTask** out);
  OVTaskSqlUpdatePlaylist(OVRecordcaseImpl* recordcase, OVPlaylist* playlist);
  ~OVTaskSqlUpdatePlaylist() override;
  // RCEVT_PLAYLISTUPDATED (p1 the playlist) once written.
  void Run(OVProcessor* processor) override;

 private:
  OVPlaylist* m_pPlaylist;
};

}  // namespace Orvane::Recordcase
