#pragma once
// One surface's synchronous view of the library: the playlists of every source, a current playlist
// and a current track index. Every command runs at once on the caller's thread, through a read
// connection of the reader's own; its playlists read through it and send their sort and filter
// events to the reader's handlers.

#include <sqlite3.h>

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
// again. A commit is named by the value the file's change counter took when it was written: every
// commit of a rollback-journal file raises the counter by exactly one, so a reader that saw the
// counter go from a to b knows which commits it missed, and merges only when the writers noted
// every one of them here. A commit nobody noted (any other writer, any other connection or
// process) makes the reader read its order again.
class OVAppendLog {
 public:
  // The one log of the file at the path (files are told apart by device and inode, not by the
  // path's spelling); null when the file cannot be found.
  static std::shared_ptr<OVAppendLog> ForFile(const char* path);
  // The file's change counter as read through the connection's own file handle; -1 when it cannot
  // be read or the file is in WAL mode (where commits leave it alone). Stable only while the
  // connection holds a lock on the file (inside a read or write transaction).
  static int64_t ChangeCounter(sqlite3* db);

  // A commit that is about to give the file this counter and only inserts rows whose keys are above
  // every key before it. Readers that meet the counter before the writer has said how its commit
  // ended wait for that word (the commit is on disk by then; the word follows at once).
  void Expect(uint32_t counter);
  // The expected commit took place.
  void NoteAppended(uint32_t counter);
  // The expected commit did not take place (or changed nothing): the counter is not an append.
  void Withdraw(uint32_t counter);
  // Whether every commit that took the counter past from, up to and including to, was noted as an
  // append.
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

  // The last row order a reader of the file read, for the other readers of the file: the desktop
  // and the controller show the same playlist in the same sort, and a sort of a large library
  // costs a frame or more to read. Whoever takes it checks that it names its own playlist (kind
  // and key), table, sort, filter and change counter.
  std::shared_ptr<const OVSharedOrder> LastOrder() const;
  void KeepOrder(std::shared_ptr<const OVSharedOrder> order);

 private:
  static constexpr size_t kKept = 4096;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_resolved;
  std::deque<uint32_t> m_aNoted;    // ascending, the newest last
  std::map<uint32_t, std::shared_ptr<const Update>> m_updates;  // the noted commits that updated rows
  std::vector<uint32_t> m_aPending;  // expected, not yet noted or withdrawn
  std::shared_ptr<const OVSharedOrder> m_pLastOrder;
};

// A writer's side of the log: Begun right after BEGIN IMMEDIATE (the write lock keeps the counter
// still until the commit), Committing right before COMMIT, then Committed or Failed as the COMMIT
// went. Only for transactions that insert new rows and change nothing else. A commit that wrote no
// page (rows rewritten with the values they had) leaves the counter where it was, and is withdrawn.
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
  int m_lPagesWritten = 0;  // the connection's pages written to the file when the transaction began
  bool m_bUpdates = false;
  OVAppendLog::Update m_update;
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
  OrvaneSDK::ItovraCommandTarget* Library() const { return m_pLibrary; }
  OVTrackSink* Sink() const { return m_pSink; }
  // The playlists of the last enumeration (the reader keeps its references).
  OVArray* Playlists() const { return m_pPlaylists; }
  // The log of append-only commits to the reader's file; null when there is none.
  OVAppendLog* AppendLog() const { return m_pAppendLog.get(); }

 private:
  static int AddSourcePlaylist(OVSource* source, void* self);

  OVRecordcase* m_pRecordcase = nullptr;
  OrvaneSDK::ItovraCommandTarget* m_pLibrary = nullptr;
  OVTrackSink* m_pSink = nullptr;
  sqlite3* m_pDb = nullptr;
  std::string m_strPath;
  std::shared_ptr<OVAppendLog> m_pAppendLog;
  OVArray* m_pPlaylists = nullptr;
  OVPlaylist* m_pCurrent = nullptr;
  int32_t m_lCurrentTrack = -1;
};

}  // namespace Orvane::Recordcase
