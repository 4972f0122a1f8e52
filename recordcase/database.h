#pragma once
// The library file: its tables, indexes and seed rows, and the few statement helpers every writer
// shares so that no write result goes unchecked.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace Orvane::Recordcase {

struct COLUMNDEF {
  const char* name;  // null ends the list
  const char* type;
  int size1;
  int size2;
};

struct INDEXDEF {
  const char* suffix;  // null ends the list
  const char* columns;
};

// Table names.
inline constexpr const char* kTableSources = "sources";
inline constexpr const char* kTableLibPlaylists = "libplaylists";
inline constexpr const char* kTableLibColumns = "libcolumns";
inline constexpr const char* kTableLibContainer = "libcontainer";
inline constexpr const char* kTableLibTracks = "libtracks";
inline constexpr const char* kTableAdsPlaylists = "adsplaylists";
inline constexpr const char* kTableAdsColumns = "adscolumns";
inline constexpr const char* kTableAdsContainer = "adscontainer";
inline constexpr const char* kTableAdsTracks = "adstracks";

extern const COLUMNDEF SColumnsSources[];
extern const COLUMNDEF SColumnsPlaylists[];
extern const COLUMNDEF SColumnsAudioDiscs[];
extern const COLUMNDEF SColumnsColumns[];
extern const COLUMNDEF SColumnsContainer[];
extern const COLUMNDEF SColumnsTracks[];
// Rows 0-21 follow the 22 display columns; their column lists are the ORDER BY terms of the views.
extern const INDEXDEF SIndexesTracks[];
// The index on Path of each track table (the table name followed by this suffix), which the
// duplicate look-up of every insert uses. CreateDatabase makes it when it is missing.
inline constexpr const char* kPathIndexSuffix = "Path";

// Column positions of a track row ("SELECT *").
enum TrackColumn : int {
  kColKey = 0,
  kColAlbum,
  kColArtist,
  kColBeatGrid,
  kColBitRate,
  kColBpm,
  kColChannels,
  kColComment,
  kColCompilation,
  kColComposer,
  kColCues,
  kColDateAdded,
  kColDateModified,
  kColDiscNumber,
  kColDiscTotal,
  kColEncoder,
  kColFormat,
  kColGenre,
  kColGrouping,
  kColID3Tag,
  kColKind,
  kColLastPlay,
  kColName,
  kColPath,
  kColPeakFile,
  kColPlayCount,
  kColRating,
  kColSampleRate,
  kColSize,
  kColStatus,
  kColTime,
  kColTrackNumber,
  kColTrackTotal,
  kColYear,
  kColPosition,
  kTrackColumnCount
};

// 0 created, 6 the table existed (nothing done), 1 the table could not be created, 4 no connection.
int CreateTable(sqlite3* db, const char* table, const COLUMNDEF* columns, const INDEXDEF* indexes);

// The per-table creators. The playlist classes' static creators forward to these.
int CreateLibraryPlaylistTable(sqlite3* db);  // libplaylists and its seed row
int CreateAudioDiscsTable(sqlite3* db);       // adsplaylists
int CreateColumnsTable(sqlite3* db, const char* table);
int CreateContainerTable(sqlite3* db, const char* table);
int CreateSourceTableSeeded(sqlite3* db);                           // sources and its seed row
int CreateTracksTableWithIndexes(sqlite3* db, const char* table);  // a track table, 23 indexes

// What opening the library file found, beyond its result.
struct OpenOutcome {
  // Why the file could not be opened (result 1), in words, e.g. "it is a folder, not a file", or why
  // it cannot be made where nothing is yet.
  std::string failure;
  // The failure is only that another program keeps the file locked so that it cannot even be read:
  // nothing is wrong with the file.
  bool locked = false;
  // Why the file that opened takes no changes (read-only media, a full disk), in words; empty when
  // it takes them.
  std::string refused;
  // Another program holds the file: it opened for reading (every row can be read), and the writing
  // the opening needs (the tables it lacks, clearing the last run's marks, the switch to
  // write-ahead mode) waits for the lock: FinishOpening does it. Meanwhile the last run's marks are
  // not shown, and this run's are kept as RunMarks.
  bool writesWait = false;
};

// Opens (creating when missing) the library file, creates what is missing, clears every player and
// auto-play mark of a previous run and puts it in WAL mode (when it is not yet and can be). 0, 1 on
// failure, 4 for a null path. Only a regular file (also through a link) or a path where nothing is
// yet is opened: a folder, a pipe, a device or a link to nothing is refused before any open. A file
// that fails is left as it was. A file that opens but takes no changes (read-only media, a full
// disk) answers 0 and is read as it is, whatever marks its rows hold (the marks of this run are then
// kept as RunMarks). With an outcome, the opening holds its caller for at most OpenWaitMs() for the
// writing and, where another program holds the file, for at most BusyTimeoutMs() in all to read it:
// a file that can be read then opens with its writing left waiting (outcome->writesWait). Without an
// outcome every step waits for a lock as any write does, and a lock held longer fails the opening.
int CreateDatabase(const char* path, OpenOutcome* outcome = nullptr);

// Closes a connection that stays open for long (the record case's own, a reader's, a watcher's, an
// order builder's). The file's last connection puts it back in rollback-journal mode as it goes:
// SQLite opens a file in WAL mode only where it can make the -shm beside it, so a file left in WAL
// mode would not open at all from read-only media or a full disk, where a file in rollback mode
// opens read-only with every row. Any other connection still open keeps the file in WAL mode (its
// lock answers at once; nothing waits).
void CloseConnection(sqlite3* db);

// How long a connection waits for a lock before a write counts as lost: 5000 ms. Tests shorten it.
inline constexpr int kDefaultBusyTimeoutMs = 5000;
int BusyTimeoutMs();
void SetBusyTimeoutMs(int ms);

// How long opening the library (CreateDatabase) waits in all for the locks of its writing, at most
// BusyTimeoutMs(): another program's commit passes in that time; a lock held longer leaves the
// writing waiting (FinishOpening), rather than holding the start (and a quit asked for meanwhile).
inline constexpr int kDefaultOpenWaitMs = 100;
int OpenWaitMs();
void SetOpenWaitMs(int ms);
// Ends the waits of an opening under way, and of every later one, at once (the program is quitting
// during its start). Safe to call from a signal handler. Tests set it back with false.
void AbortOpenWaits(bool abort = true);
bool OpenWaitsAborted();

// How a connection waits for a lock that another connection holds: it tries again every
// millisecond (SQLite's own time-out backs off to 100 ms steps, so a reader that meets a writer's
// commit could sit out several commits that each hold the lock for a few milliseconds) until it has
// the lock, the wait's time is up or it is told to stop.
class LockWait {
 public:
  using Clock = std::chrono::steady_clock;
  // Each attempt at a lock waits up to BusyTimeoutMs(), as it is when the attempt waits.
  LockWait() = default;
  // Each attempt waits up to limit (kBusyTimeout: BusyTimeoutMs(); kNoLimit: for as long as it
  // takes), never past deadline, and not at all once stop (when given) answers true.
  static constexpr std::chrono::milliseconds kBusyTimeout{-1};
  static constexpr std::chrono::milliseconds kNoLimit = std::chrono::milliseconds::max();
  LockWait(std::chrono::milliseconds limit, Clock::time_point deadline, std::function<bool()> stop = {})
      : m_limit(limit), m_deadline(deadline), m_stop(std::move(stop)) {}

  // Stopped or past its deadline: no attempt waits any more.
  bool Ended() const;
  // Whether an attempt that began at start waits no longer.
  bool Over(Clock::time_point start) const;

 private:
  std::chrono::milliseconds m_limit = kBusyTimeout;
  Clock::time_point m_deadline = Clock::time_point::max();
  std::function<bool()> m_stop;
};

// Makes the connection wait for a lock as the wait says, or as the default LockWait does when wait
// is null. The statement helpers below retry a busy statement as long as the same wait lets them.
// The wait must outlive its use: until the connection closes or is given another wait.
void SetBusyWait(sqlite3* db, const LockWait* wait = nullptr);

// Does the writing that the opening left waiting (OpenOutcome::writesWait), on a connection of its
// own, and then shows the file's own marks again: the marks of this run, kept meanwhile as RunMarks,
// are written in place of the last run's. It tries for the locks it needs for a moment at a time and
// lets go of the file in between (in rollback mode a writer that waits for the file to itself keeps
// every new reader out), until it has them or the wait has ended (LockWait::Ended: stopped, or past
// its deadline). 0 done; 1 the file refused it (the changes that follow are refused in turn, each
// with its reason); 2 the wait ended first, and nothing of it was stored.
int FinishOpening(const char* path, const LockWait& wait);

// Makes every commit of the connection reach the disk before COMMIT returns, in rollback-journal
// and in WAL mode alike, so that a stored track survives a crash or a power cut.
void SetDurableCommits(sqlite3* db);

// Once the write-ahead log holds this many frames (about 4 MB), a commit checkpoints it.
inline constexpr int kCheckpointFrames = 1000;
// After a commit that left frames in the log of the named database: from kCheckpointFrames on,
// copies the log into the file and, when every reader that still reads it finishes within a
// moment, starts it over and cuts it to nothing, so that the log stays short however busy the
// readers are. Waits at most about 100 ms for readers.
void CheckpointLongLog(sqlite3* db, const char* name, int frames);
// Makes every commit of the connection run CheckpointLongLog, in place of SQLite's own checkpoint
// after a commit. sqlite3_wal_autocheckpoint and sqlite3_wal_hook undo it.
void SetCheckpointAfterCommit(sqlite3* db);

// Opens a read-write connection to the library file (created when missing) with the busy wait,
// durable commits and the checkpoint after commits set. Null on failure.
sqlite3* OpenConnection(const char* path);

// Statement helpers. A statement that meets a lock is retried until its connection's wait is over
// for an attempt that began with the statement's first (and at least once more), so locks that the
// busy handler cannot wait for (another writer's pending commit) are waited out too. Results are
// SQLite codes.
int ExecSql(sqlite3* db, const char* sql);
// Steps once; a busy result resets the statement and steps again as ExecSql does.
int StepSql(sqlite3_stmt* stmt);
// Formats with sqlite3_mprintf, runs it with ExecSql and frees it. SQLITE_NOMEM when formatting fails.
int ExecFormatted(sqlite3* db, const char* format, ...);
// Formats and prepares; null on failure.
sqlite3_stmt* PrepareFormatted(sqlite3* db, const char* format, ...);

// A statement kept prepared on its connection, found again by its SQL text: a writer that runs the
// same statement for every row of an import compiles it once per connection instead of once per
// row. Constructing takes the connection's idle copy (or prepares one when there is none, also when
// another user of the connection holds it); destroying resets it, clears its bindings and gives it
// back. The connection's copies are finalized when it closes, by sqlite3_close as well as by
// sqlite3_close_v2, so a close never fails or leaks for them. The cache owns the connection's
// close trace (sqlite3_trace_v2 with SQLITE_TRACE_CLOSE), which it shares with the connection's
// wait (SetBusyWait): nothing else may set one on it.
class CachedStatement {
 public:
  CachedStatement(sqlite3* db, std::string sql);
  ~CachedStatement();
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  // Null when the statement could not be prepared.
  sqlite3_stmt* get() const { return m_stmt; }

 private:
  sqlite3* m_db;
  std::string m_sql;
  sqlite3_stmt* m_stmt = nullptr;
  bool m_cached = false;  // handed back to the cache (else finalized) when done
};

// How many idle statements the cache holds for a connection (for the tests).
int CachedStatementCount(sqlite3* db);

// The first statement that failed on this thread (through ExecSql, StepSql, PrepareFormatted or
// OpenConnection) since WatchFailures: SQLite's extended result, and the system's error number then.
// A task whose write was refused asks it why. {SQLITE_OK, 0} when none failed.
struct SqlFailure {
  int result = SQLITE_OK;
  int system = 0;
};
void WatchFailures();
SqlFailure FirstFailure();

// Text of a column, "" for NULL.
const char* ColumnText(sqlite3_stmt* stmt, int column);

// How many times a busy statement was tried again since the process started (for the tests of
// lost writes).
uint64_t BusyRetryCount();

}  // namespace Orvane::Recordcase
