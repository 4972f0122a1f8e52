#pragma once
// The library as the rest of the system sees it: one threaded command target (source 5) that owns
// the library file's path, turns library commands into tasks for its task thread and passes the
// tasks' events on to its own handlers.
//
// A pointer parameter of a command carries one reference that the sender gives up; the library
// releases it after the task (also when the command is dropped). A pointer parameter of an event is
// valid only while the event is delivered: a handler that keeps it retains or copies it.

#include <sqlite3.h>

#include <cstdint>

#include "recordcase/playlist.h"
#include "tovrapalette/base/command_target.h"
#include "tovrapalette/base/object.h"

namespace Orvane::Recordcase {

// Commands (PostCommand(command, p1, p2)).
enum : uint32_t {
  RCCMD_ADDFILES = 999,         // p1 OVArray of OVString paths (files or folders)
  RCCMD_DELETETRACKS = 1000,    // p1 playlist, p2 std::vector<int64_t>* keys (deleted by the library)
  RCCMD_UPDATETRACKS = 1001,    // p1 OVArray of tracks
  RCCMD_SCANTRACKS = 1002,      // start the analysis scan when the task thread is next idle
  RCCMD_UPDATETRACK = 1003,     // p1 track, p2 what it writes (SaveWhat)
  RCCMD_RESCANVOLUMES = 1004,   // forget the scan's progress, unmount every disc, scan the drives
  RCCMD_UPDATEPLAYLIST = 1005,  // p1 playlist
  RCCMD_ABORT = 1006,           // abort the running task, whatever its kind
  RCCMD_PAUSESCAN = 1007,       // forget the scan's progress and stop a running scan
  RCCMD_MOUNTDISC = 1008,       // p1 CD-metadata disc (or 0), p2 CD device
  RCCMD_SCANDISC = 1009,        // p1 disc playlist
  RCCMD_UPDATEDISC = 1010,      // p1 CD-metadata disc, p2 disc playlist
  RCCMD_SUBMITDISC = 1011,      // p1 disc playlist
};

// Events (source 5), sent from the task thread.
enum : uint32_t {
  RCEVT_ADDSTARTED = 999,
  RCEVT_ADDFINISHED = 1000,
  RCEVT_TRACKADDED = 1001,        // p1 the stored track
  RCEVT_DELETESTARTED = 1002,     // p1 number of keys
  RCEVT_DELETEFINISHED = 1003,
  RCEVT_TRACKDELETED = 1004,
  RCEVT_TRACKSUPDATED = 1005,
  RCEVT_SCANSTAGE1 = 1006,        // p1 ScanInfo*, p2 the track
  RCEVT_SCANSTAGE2 = 1007,        // p1 ScanInfo*, p2 the track
  RCEVT_SCANFINISHED = 1008,
  RCEVT_DISCSCANSTARTED = 1009,
  RCEVT_DISCLOOKUP = 1010,
  RCEVT_DISCSCANFINISHED = 1011,
  RCEVT_STILLSEARCHING = 1012,
  RCEVT_DISCMATCHESNEW = 1013,    // p1 candidate discs, p2 CD device
  RCEVT_PLAYLISTUPDATED = 1014,   // p1 the playlist
  RCEVT_DISCMATCHESKNOWN = 1015,  // p1 candidate discs, p2 the disc playlist
  RCEVT_DISCFAILED = 1016,
  RCEVT_DISCDONE = 1017,
  // A task's writes could not be stored: nothing of that task's transaction is in the file. p1 the
  // command whose task failed (RCCMD_...), p2 why (RCWRITECAUSE).
  RCEVT_WRITEFAILED = 1018,
  // Whether changes wait (p1 1) because another program held the library file as it opened, or
  // are stored again (p1 0): the writing the opening needs, and every change made meanwhile, waits
  // for that program to let go. Sent on the caller's thread of Initialize when they start to wait.
  RCEVT_WRITESWAITING = 1019,
};

// Why a write was refused, as the file's own answer (SQLite's result, and the system's error behind
// it) tells it: p2 of RCEVT_WRITEFAILED.
enum RCWRITECAUSE : uint32_t {
  RCWRITE_OTHER = 0,      // none of the causes below (e.g. memory ran out)
  RCWRITE_DISKFULL = 1,   // no room left on its disk (or the user's quota there)
  RCWRITE_READONLY = 2,   // the file, its folder or the media it is on takes no writes
  RCWRITE_LOCKED = 3,     // another program (or connection) held its lock longer than a write waits
  RCWRITE_IOERROR = 4,    // the disk reported an error reading or writing it
  RCWRITE_DAMAGED = 5,    // its contents are not a sound library file any more
  RCWRITE_NOLIBRARY = 6,  // the library runs without a file: it could not be opened at start-up
};

// The changes asked for while another program held the library file as it opened (RCEVT_WRITESWAITING)
// that are not stored yet, by kind. Drive and analysis scans are not among them: every start does them
// again.
struct WaitingChanges {
  int32_t files = 0;    // files to add
  int32_t folders = 0;  // folders to add
  int32_t plays = 0;    // plays to count
  int32_t tracks = 0;   // tracks whose other changes (marks, play data, information) wait
  int32_t deletes = 0;  // tracks to delete
  int32_t others = 0;   // changes to playlists and audio CDs
  int32_t Total() const { return files + folders + plays + tracks + deletes + others; }
};

// Progress of one analysis stage; p1 of RCEVT_SCANSTAGE1/2, on the task thread's stack.
struct ScanInfo {
  int32_t done;
  int32_t total;
};

// What the library's tasks write through a playlist. The playlist classes implement it; a task
// given a playlist that does not writes nothing through it.
class OVPlaylistStore {
 public:
  virtual ~OVPlaylistStore() = default;
  // Its row, its album data (a changed disc) and its 22 column rows. 0, else a failure code.
  virtual int UpdateTo(sqlite3* db) = 0;
  // Deletes the track row of the key: 0; 3 when this kind of playlist deletes nothing; else failure.
  virtual int DeleteTrackFrom(sqlite3* db, int64_t key) = 0;
};

// The record case. Its tracks' Save reaches it as an OVTrackSink: the update is queued as
// RCCMD_UPDATETRACK and written on the task thread.
class OVRecordcase : public OVObject, public OrvaneSDK::CtovraCommandTargetThreaded, public OVTrackSink {
 public:
  // 4 for a null out; 2 without memory; else 0 with a new OVRecordcaseImpl (one reference).
  static int Create(unsigned sourceId, OVRecordcase** out);

  // Prepares the library file (tables, seed rows, marks of a previous run cleared), starts the task
  // thread and the command thread and queues the start-up drive scan. Where another program holds
  // the file, it opens for reading as soon as it can be read, and the preparation that writes waits
  // for the lock on the task thread, ahead of every task (RCEVT_WRITESWAITING). A file that another
  // program keeps from every reader past a reader's time-out opens the same way (0), its reading
  // waiting too until that program lets go (OpenLocked()). 0; 4 for a null path; 1 when
  // the file cannot be opened or prepared. The file is then left as it was and the library runs
  // without one: its threads answer every command with the failure of its task (an add, a delete,
  // a write ends with RCEVT_WRITEFAILED; a scan ends at once), Path() stays "" and a track's save
  // is refused at once. OpenFailure() says why.
  virtual int Initialize(const char* path) = 0;
  // Stores first the changes that wait for another program (ChangesWaiting), waiting for as long as
  // it holds the file, unless DropWaitingChanges said not to. Then aborts the running task (a wait
  // for another program's lock ends at once) and stops both threads; commands still waiting are
  // dropped (their objects released). 0.
  virtual int Uninitialize() = 0;
  // The changes that wait for another program that held the library file as it opened, or that are
  // being stored now that it let go: their number, and in *out (when given) their kinds. Commands
  // sent before the call are counted.
  virtual int ChangesWaiting(WaitingChanges* out) = 0;
  // The changes that wait are not to be stored: Uninitialize no longer waits for them. Any thread.
  virtual void DropWaitingChanges() = 0;
  // The library file's path; "" before Initialize, after Uninitialize and when the file could not
  // be opened.
  virtual const char* Path() = 0;
  // Why the last Initialize could not open the library file, in words (e.g. "it is a folder, not a
  // file"); "" when it opened. Valid until the next Initialize.
  virtual const char* OpenFailure() = 0;
  // 1 while another program keeps the file locked so that it cannot even be read, as the last
  // Initialize found it: nothing is wrong with the file. The library runs with it (Path() names it)
  // and opens it once that program lets go (RCEVT_WRITESWAITING p1 0), when this turns 0; readers
  // open it from then on. Also 1 after an Initialize that a quit ended during that wait, which
  // leaves the library without its file (Path() ""). Safe from any thread.
  virtual int OpenLocked() = 0;
  // 1 while changes wait for another program that held the library file as it opened (see
  // RCEVT_WRITESWAITING): the rows are read meanwhile, and changes are stored once it lets go.
  virtual int WritesWaiting() = 0;
  // Why the library file that the last Initialize opened takes no changes, in words (e.g. "the disk
  // is full"), when that was found as it opened: it is then read as it is, and every change is
  // refused (RCEVT_WRITEFAILED). "" when it takes changes. Valid until the next Initialize.
  virtual const char* WriteFailure() = 0;
  // Whether adding files, mounting discs or scanning the drives again (also at start-up) starts the
  // analysis scan by itself; 1 after Create.
  virtual int AutoScan() = 0;
  virtual void SetAutoScan(int on) = 0;

  // OVTrackSink: posts RCCMD_UPDATETRACK. 0 queued; 1 when the library is not running (the track's
  // reference is released then).
  int UpdateTrack(OVTrack* track, SaveWhat what) override;

  // Opens (creating when missing) and prepares the library file at path, then closes it. 0; 1 on
  // failure; 4 for a null path.
  static int CreateDatabase(const char* path);

 protected:
  explicit OVRecordcase(unsigned sourceId) : CtovraCommandTargetThreaded(sourceId) {}
  // Set while the command thread runs: a track saved before Initialize or after Uninitialize has
  // nowhere to go.
  virtual int Running() = 0;
};

}  // namespace Orvane::Recordcase
