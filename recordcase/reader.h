#pragma once
// One surface's synchronous view of the library: the playlists of every source, a current playlist
// and a current track index. Every command runs at once on the caller's thread, through a read
// connection of the reader's own; its playlists read through it and send their sort and filter
// events to the reader's handlers.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "recordcase/playlist.h"
#include "tovrapalette/base/command_target.h"
#include "tovrapalette/base/object.h"

namespace Orvane::Recordcase {

class OVRecordcase;
struct OVSharedOrder;

// Which commits to one library file did nothing but insert new track rows, so that a reader that
// remembers the rows' order can merge the new rows into it instead of reading the whole order
// again. States of the file are numbered by a watching connection of the log's own, which never
// writes: its data version moves on by one each time it finds the file changed since it last looked,
// whoever changed it (any connection, any process), in rollback-journal and in WAL mode alike (a
// WAL commit leaves the file's change counter alone). A writer that holds the write lock names the
// state its commit builds on and, when no other commit came between, the state its commit made; a
// reader names the state its read transaction sees by looking before and after that transaction
// takes its snapshot. A reader that saw the number go from a to b merges only when every step in
// between was a commit noted here; any other step (a commit nobody noted, two commits seen as one)
// makes it read its order again.
class OVAppendLog {
 public:
  OVAppendLog() = default;
  ~OVAppendLog();
  OVAppendLog(const OVAppendLog&) = delete;
  OVAppendLog& operator=(const OVAppendLog&) = delete;

  // The one log of the file at the path (files are told apart by device and inode, not by the
  // path's spelling); null when the file cannot be found.
  static std::shared_ptr<OVAppendLog> ForFile(const char* path);
  // The number of the file's state as it is now; -1 when the log has no watching connection or the
  // file cannot be read.
  int64_t Observe();
  // For a connection inside a transaction that has read nothing yet: starts its snapshot and
  // answers the number of the state it sees; -1 when that cannot be told (a commit came in the
  // meantime, or the transaction had read before). While nothing was read, it may end the
  // transaction and begin it again to find a state it can name.
  int64_t BeginRead(sqlite3* db);
  // The connection's own data version (PRAGMA data_version): it moves when another connection
  // commits, never for the connection's own commits. -1 when it cannot be read.
  static int64_t DataVersion(sqlite3* db);

  // A commit that is about to give the file this state and only inserts rows whose keys are above
  // every key before it. Readers that meet the state before the writer has said how its commit
  // ended take it as not noted, and never wait for the word.
  void Expect(uint32_t counter);
  // The expected commit took place.
  void NoteAppended(uint32_t counter);
  // The expected commit did not take place (or changed nothing): the state is not an append.
  void Withdraw(uint32_t counter);
  // Whether every step that took the state past from, up to and including to, was a commit noted
  // as an append.
  bool OnlyAppendsBetween(int64_t from, int64_t to) const;

  // A commit that changed only these columns of these rows, and inserted and deleted none: a play
  // count saved changes no column that a sort or a filter reads, and a row whose sort value changed
  // is placed again on its own. "*" names every column.
  struct Update {
    std::vector<std::string> columns;
    std::vector<int64_t> keys;
  };
  // The expected commit took place and only updated rows.
  void NoteUpdated(uint32_t counter, Update update);
  // Whether every commit past from up to to was noted, as an append or as an update; the updates
  // among them, oldest first, when asked for.
  bool NotedBetween(int64_t from, int64_t to, std::vector<std::shared_ptr<const Update>>* updates) const;
  // How many looks met a commit whose word had not come yet (each costs its reader a reading).
  uint64_t LooksBeforeTheWord() const { return m_ullBeforeWord.load(std::memory_order_relaxed); }

  // A thread of its own with a connection to the file (an order builder): stopped and waited for by
  // the last owner of the file to close (Detach).
  class User {
   public:
    virtual ~User() = default;
    // Ends its work soon: a reading under way is interrupted, not read to its end.
    virtual void Stop() = 0;
    // Whether its connection was closed by then.
    virtual bool WaitClosed(std::chrono::steady_clock::time_point deadline) = 0;
  };
  void AddUser(std::weak_ptr<User> user);

  // The reader and the record case own the file while they are open (Attach). The last of them to
  // close (Detach) closes every other connection of the file before its own: it stops the users
  // and waits for their connections to close, each for at most the bound, then closes the watching
  // connection, so that its own close, the last, puts the file at rest. A process that ends right
  // after would otherwise leave the file in WAL mode, with its -wal and -shm, to the users'
  // threads. The log is retired then: ForFile gives a new one to whoever opens the file again.
  void Attach();
  void Detach(std::chrono::milliseconds bound);
  static constexpr std::chrono::milliseconds kCloseWait{2000};

  // The last row order a reader of the file read, for the other readers of the file: the desktop
  // and the controller show the same playlist in the same sort, and a sort of a large library
  // costs a frame or more to read. Whoever takes it checks that it names its own playlist (kind
  // and key), table, sort, filter and state of the file.
  std::shared_ptr<const OVSharedOrder> LastOrder() const;
  void KeepOrder(std::shared_ptr<const OVSharedOrder> order);

 private:
  static constexpr size_t kKept = 4096;
  mutable std::mutex m_mutex;
  std::deque<uint32_t> m_aNoted;    // ascending, the newest last
  std::map<uint32_t, std::shared_ptr<const Update>> m_updates;  // the noted commits that updated rows
  std::vector<uint32_t> m_aPending;  // expected, not yet noted or withdrawn
  mutable std::atomic<uint64_t> m_ullBeforeWord{0};
  std::shared_ptr<const OVSharedOrder> m_pLastOrder;
  // The watching connection and its one statement, used under their own lock.
  std::mutex m_watchMutex;
  sqlite3* m_pWatch = nullptr;
  sqlite3_stmt* m_pWatchQuery = nullptr;
  // Under m_mutex.
  int m_owners = 0;
  std::vector<std::weak_ptr<User>> m_users;
  std::atomic<bool> m_bRetired{false};
};

// A writer's side of the log: Begun right after BEGIN IMMEDIATE (the write lock keeps the file
// still until the commit), Committing right before COMMIT, then Committed or Failed as the COMMIT
// went. Only for transactions that insert new rows and change nothing else. A commit that wrote no
// page leaves the file's state where it was, and one that another commit followed before the
// writer could look is not told apart from it: both are withdrawn.
class OVAppendTransaction {
 public:
  explicit OVAppendTransaction(const char* path) : m_pLog(OVAppendLog::ForFile(path)) {}
  ~OVAppendTransaction() { Failed(); }
  OVAppendTransaction(const OVAppendTransaction&) = delete;
  OVAppendTransaction& operator=(const OVAppendTransaction&) = delete;
  void Begun(sqlite3* db);
  void Committing(sqlite3* db);
  void Committed(sqlite3* db);
  void Failed();
  // The transaction updates these columns of rows and inserts none; each row it updates is named
  // with Updated before the commit.
  void Updates(std::vector<std::string> columns);
  void Updated(int64_t key);

 private:
  std::shared_ptr<OVAppendLog> m_pLog;
  int64_t m_llBase = -1;
  int64_t m_llChanges = 0;
  int64_t m_llExpected = -1;
  int64_t m_llOwnVersion = -1;  // the writer connection's data version inside the transaction
  bool m_bUpdates = false;
  OVAppendLog::Update m_update;
  // While the commit's word is due, the connection counts its log's frames instead of
  // checkpointing inside COMMIT; the checkpoint follows the word.
  static int CountFrames(void* frames, sqlite3* db, const char* name, int n);
  void Unhook(bool checkpoint);
  sqlite3* m_pHooked = nullptr;
  int m_walFrames = 0;
};

enum : uint32_t {
  RDRCMD_ENUMERATE = 999,
  RDRCMD_SELECTPLAYLIST = 1000,
  RDRCMD_SETCURRENTTRACK = 1001,
};

enum : uint32_t {
  RDREVT_PLAYLISTSCLEARED = 999,
  RDREVT_PLAYLISTADDED = 1000,
  RDREVT_PLAYLISTSELECTED = 1001,
  RDREVT_SORTCHANGED = 1002,
  RDREVT_FILTERCHANGED = 1003,
  RDREVT_CURRENTTRACK = 1004,
};

class OVReader : public OVObject, public OrvaneSDK::CtovraCommandTargetDefault {
 public:
  explicit OVReader(uint32_t sourceId) : CtovraCommandTargetDefault(sourceId) {}

  virtual int Initialize(OVRecordcase* recordcase) = 0;
  virtual int Uninitialize() = 0;
  // A new track object of the current row (the caller owns it).
  virtual int CurrentTrack(OVTrack** out) = 0;
  virtual int CurrentTrack() = 0;
  virtual int CurrentPlaylist(OVPlaylist** out) = 0;

  static int Create(unsigned sourceId, OVReader** out);
};

class OVReaderImpl : public OVReader {
 public:
  explicit OVReaderImpl(uint32_t sourceId);
  ~OVReaderImpl() override;

  int Initialize(OVRecordcase* recordcase) override;
  int Uninitialize() override;
  int CurrentTrack(OVTrack** out) override;
  int CurrentTrack() override { return m_lCurrentTrack; }
  int CurrentPlaylist(OVPlaylist** out) override;
  void OnCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override;

  // What Initialize does with the record case's parts: the library file, the target of the
  // playlists' library commands and the writer of their tracks. 4 without a path; 1 when the
  // reader is open already or the file cannot be opened; 0.
  int Open(const char* path, OrvaneSDK::ItovraCommandTarget* library, OVTrackSink* sink);

  int EnumeratePlaylists();
  int SelectPlaylist(OVPlaylist* playlist);

  sqlite3* Connection() const { return m_pDb; }
  // The file the reader opened; empty while it is closed.
  const std::string& Path() const { return m_strPath; }
  // The target of the playlists' library commands, null once the reader is closed; for telling
  // which library a reader serves only (a command reaches it through PostToLibrary).
  OrvaneSDK::ItovraCommandTarget* Library() const { return m_pLibrary.load(std::memory_order_acquire); }
  // Posts a playlist's command to the library (the command's pointers are the library's then): 0,
  // or 1 when the reader is closed and nothing was posted. Under the lock that Uninitialize takes to
  // let go of the library, as WriteTrack is: a playlist read on another thread (the controller's
  // or a deck's) never posts to a library the reader has let go of.
  int PostToLibrary(uint32_t command, uintptr_t p1, uintptr_t p2);
  // The writer of the reader's tracks, null once the reader is closed; for telling one library's
  // tracks from another's only. The record case's task thread compares it as it follows a stored
  // play while the reader may be closing on its own thread.
  OVTrackSink* Sink() const { return m_pSink.load(std::memory_order_acquire); }
  // Hands the track to the writer (one reference, taken over also on failure): 0 when the write was
  // queued; 1 when the reader is closed or the writer refused it. Under the lock that Uninitialize
  // takes to let go of the writer, so that the writer is never used once the reader is closed.
  int WriteTrack(OVTrack* track, SaveWhat what);
  // The playlists of the last enumeration (the reader keeps its references).
  OVArray* Playlists() const { return m_pPlaylists; }
  // The log of append-only commits to the reader's file; null when there is none or the reader is
  // closed. A playlist reading on another thread keeps the log alive as long as it holds it, also
  // when the reader closes meanwhile.
  std::shared_ptr<OVAppendLog> AppendLog() const;

 private:
  static int AddSourcePlaylist(OVSource* source, void* self);

  OVRecordcase* m_pRecordcase = nullptr;
  // Held while a track is handed to the writer or a command to the library, and while they are set.
  std::mutex m_sinkMutex;
  std::atomic<OrvaneSDK::ItovraCommandTarget*> m_pLibrary{nullptr};
  std::atomic<OVTrackSink*> m_pSink{nullptr};
  sqlite3* m_pDb = nullptr;
  std::string m_strPath;
  mutable std::mutex m_logMutex;  // held while the log is set, taken or let go
  std::shared_ptr<OVAppendLog> m_pAppendLog;
  OVArray* m_pPlaylists = nullptr;
  OVPlaylist* m_pCurrent = nullptr;
  int32_t m_lCurrentTrack = -1;
};

}  // namespace Orvane::Recordcase
