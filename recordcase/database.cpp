#include "recordcase/database.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "recordcase/run_marks.h"
#include "recordcase/unicode_like.h"

namespace Orvane::Recordcase {

const COLUMNDEF SColumnsSources[] = {
    {"Key", "INTEGER PRIMARY KEY", 0, 0},
    {"Name", "TEXT", 0, 0},
    {"Kind", "INTEGER", 4, 0},
    {"Path", "TEXT", 0, 0},
    {nullptr, nullptr, 0, 0},
};

const COLUMNDEF SColumnsPlaylists[] = {
    {"Key", "INTEGER PRIMARY KEY", 0, 0},
    {"Name", "TEXT", 0, 0},
    {"Kind", "INTEGER", 4, 0},
    {"Sort", "INTEGER", 4, 0},
    {"SortOrder", "INTEGER", 4, 0},
    {"Filter", "TEXT", 0, 0},
    {nullptr, nullptr, 0, 0},
};

const COLUMNDEF SColumnsAudioDiscs[] = {
    {"Key", "INTEGER PRIMARY KEY", 0, 0},
    {"Name", "TEXT", 0, 0},
    {"Sort", "INTEGER", 4, 0},
    {"SortOrder", "INTEGER", 4, 0},
    {"Filter", "TEXT", 0, 0},
    {"Artist", "TEXT", 0, 0},
    {"Compilation", "INTEGER", 1, 0},
    {"Composer", "TEXT", 0, 0},
    {"Genre", "TEXT", 0, 0},
    {"MediaId", "TEXT", 0, 0},
    {"MuId", "TEXT", 0, 0},
    {"DiscNumber", "INTEGER", 4, 0},
    // The size is carried but the TEXT rule drops it: the column is declared plain TEXT.
    {"DiscTotal", "TEXT", 4, 0},
    {"Toc", "TEXT", 0, 0},
    {"Year", "INTEGER", 4, 0},
    {nullptr, nullptr, 0, 0},
};

const COLUMNDEF SColumnsColumns[] = {
    {"Key", "INTEGER PRIMARY KEY", 0, 0},
    {"Playlist", "INTEGER", 0, 0},
    {"Column", "INTEGER", 0, 0},
    {"Hidden", "INTEGER", 4, 0},
    {"Position", "INTEGER", 0, 0},
    {"Width", "INTEGER", 0, 0},
    {nullptr, nullptr, 0, 0},
};

const COLUMNDEF SColumnsContainer[] = {
    {"Key", "INTEGER PRIMARY KEY", 0, 0},
    {"Playlist", "INTEGER", 0, 0},
    {"Track", "INTEGER", 0, 0},
    {nullptr, nullptr, 0, 0},
};

const COLUMNDEF SColumnsTracks[] = {
    {"Key", "INTEGER PRIMARY KEY", 0, 0},
    {"Album", "TEXT", 0, 0},
    {"Artist", "TEXT", 0, 0},
    {"BeatGrid", "BLOB", 0, 0},
    {"BitRate", "INTEGER", 8, 0},
    {"Bpm", "NUMERIC", 6, 2},
    {"Channels", "INTEGER", 2, 0},
    {"Comment", "TEXT", 0, 0},
    {"Compilation", "INTEGER", 1, 0},
    {"Composer", "TEXT", 0, 0},
    {"Cues", "BLOB", 0, 0},
    {"DateAdded", "INTEGER", 10, 0},
    {"DateModified", "INTEGER", 10, 0},
    {"DiscNumber", "INTEGER", 4, 0},
    {"DiscTotal", "INTEGER", 4, 0},
    {"Encoder", "TEXT", 0, 0},
    {"Format", "TEXT", 0, 0},
    {"Genre", "TEXT", 0, 0},
    {"Grouping", "TEXT", 0, 0},
    {"ID3Tag", "TEXT", 0, 0},
    {"Kind", "TEXT", 0, 0},
    {"LastPlay", "INTEGER", 10, 0},
    {"Name", "TEXT", 0, 0},
    {"Path", "TEXT", 0, 0},
    {"PeakFile", "BLOB", 0, 0},
    {"PlayCount", "INTEGER", 6, 0},
    {"Rating", "INTEGER", 4, 0},
    {"SampleRate", "INTEGER", 6, 0},
    {"Size", "INTEGER", 20, 0},
    {"Status", "INTEGER", 4, 0},
    {"Time", "INTEGER", 20, 0},
    {"TrackNumber", "INTEGER", 4, 0},
    {"TrackTotal", "INTEGER", 4, 0},
    {"Year", "INTEGER", 4, 0},
    {"Position", "INTEGER", 4, 0},
    {nullptr, nullptr, 0, 0},
};

const INDEXDEF SIndexesTracks[] = {
    {"Status", "Status"},
    {"Album", "Album"},
    {"Artist", "Artist"},
    {"Bpm", "Bpm"},
    {"BitRate", "BitRate"},
    {"Comment", "Comment"},
    {"Composer", "Composer"},
    {"DateAdded", "DateAdded"},
    {"DateModified", "DateModified"},
    {"DiscNumber", "DiscNumber, DiscTotal"},
    {"Genre", "Genre"},
    {"Grouping", "Grouping"},
    {"Kind", "Kind"},
    {"LastPlay", "LastPlay"},
    {"Rating", "Rating"},
    {"PlayCount", "PlayCount"},
    {"SampleRate", "SampleRate"},
    {"Size", "Size"},
    {"Name", "Name"},
    {"Time", "Time"},
    {"TrackNumber", "TrackNumber, TrackTotal"},
    {"Year", "Year"},
    {"Position", "Position"},
    {nullptr, nullptr},
};

namespace {

std::atomic<int> g_busyTimeoutMs{kDefaultBusyTimeoutMs};
std::atomic<uint64_t> g_busyRetries{0};
std::atomic<int> g_openWaitMs{kDefaultOpenWaitMs};
std::atomic<bool> g_openWaitsAborted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

bool IsBusy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

// The waits that SetBusyWait gave connections, other than the default one, for the statement
// helpers' retries. The lock guards the map only.
struct ConnectionWaits {
  std::mutex mutex;
  std::unordered_map<sqlite3*, const LockWait*> of;
};

ConnectionWaits& Waits() {
  static ConnectionWaits* waits = new ConnectionWaits();  // never destroyed: closes may come late
  return *waits;
}

// How many connections have a wait of their own: while none, a retry looks nothing up.
std::atomic<int> g_connectionWaits{0};

const LockWait& DefaultWait() {
  static const LockWait wait;
  return wait;
}

const LockWait& WaitOf(sqlite3* db) {
  if (!db || g_connectionWaits.load(std::memory_order_acquire) == 0) return DefaultWait();
  ConnectionWaits& w = Waits();
  std::lock_guard<std::mutex> l(w.mutex);
  auto it = w.of.find(db);
  return it == w.of.end() ? DefaultWait() : *it->second;
}

void ForgetWait(sqlite3* db) {
  ConnectionWaits& w = Waits();
  std::lock_guard<std::mutex> l(w.mutex);
  w.of.erase(db);
  g_connectionWaits.store(int(w.of.size()), std::memory_order_release);
}

// The close trace of a connection: what is kept for it goes as it closes.
int ForgetOnClose(unsigned type, void*, void* p, void*);

thread_local SqlFailure t_firstFailure;

// Keeps the first failure since WatchFailures: what follows it (a rollback, a close) says less.
void NoteResult(sqlite3* db, int rc) {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE || t_firstFailure.result != SQLITE_OK) return;
  int result = rc;
  if (db) {
    // The connection's own record names the case (SQLITE_IOERR_WRITE, SQLITE_READONLY_DBMOVED...)
    // where the call's answer gives only its class.
    const int extended = sqlite3_extended_errcode(db);
    if ((extended & 0xff) == (rc & 0xff)) result = extended;
  }
  t_firstFailure = {result, db ? sqlite3_system_errno(db) : 0};
}

// Runs attempt() on the connection until it is not busy, or the connection's wait is over for an
// attempt that began with the first one and it was tried at least twice.
template <typename F>
int RetryBusy(sqlite3* db, F attempt) {
  const auto start = LockWait::Clock::now();
  int tries = 0;
  for (;;) {
    int rc = attempt();
    ++tries;
    if (!IsBusy(rc)) return rc;
    const LockWait& wait = WaitOf(db);
    if (wait.Ended() || (tries >= 2 && wait.Over(start))) return rc;
    g_busyRetries.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void AppendColumn(std::string& sql, const COLUMNDEF& c) {
  char* part;
  if (c.type[0] == 'I' && c.size1 != 0)
    part = sqlite3_mprintf(" %s(%d)", c.type, c.size1);
  else if (c.type[0] == 'N' && c.size1 != 0)
    part = sqlite3_mprintf(" %s(%d, %d)", c.type, c.size1, c.size2);
  else
    part = sqlite3_mprintf(" %s", c.type);
  sql += c.name;
  if (part) sql += part;
  sqlite3_free(part);
}

// Seeds are written only into a table that was just created. A table left without its seed row
// would stay so for good (every later start finds the table and seeds nothing, and the library
// source or playlist is never seen again), so a failed seed takes the table away again and fails.
int CreateSeeded(sqlite3* db, const char* table, const COLUMNDEF* columns, const char* seedFormat) {
  int r = CreateTable(db, table, columns, nullptr);
  if (r == 0 && ExecFormatted(db, seedFormat, table, 1) != SQLITE_OK) {
    ExecFormatted(db, "DROP TABLE %q;", table);
    return 1;
  }
  return r;
}

}  // namespace

int BusyTimeoutMs() { return g_busyTimeoutMs.load(std::memory_order_relaxed); }
void SetBusyTimeoutMs(int ms) { g_busyTimeoutMs.store(ms < 0 ? 0 : ms, std::memory_order_relaxed); }
uint64_t BusyRetryCount() { return g_busyRetries.load(std::memory_order_relaxed); }
int OpenWaitMs() { return g_openWaitMs.load(std::memory_order_relaxed); }
void SetOpenWaitMs(int ms) { g_openWaitMs.store(ms < 0 ? 0 : ms, std::memory_order_relaxed); }
void AbortOpenWaits(bool abort) { g_openWaitsAborted.store(abort, std::memory_order_relaxed); }
bool OpenWaitsAborted() { return g_openWaitsAborted.load(std::memory_order_relaxed); }

bool LockWait::Ended() const { return (m_stop && m_stop()) || Clock::now() >= m_deadline; }

bool LockWait::Over(Clock::time_point start) const {
  if (Ended()) return true;
  if (m_limit == kNoLimit) return false;
  const auto limit = m_limit == kBusyTimeout ? std::chrono::milliseconds(BusyTimeoutMs()) : m_limit;
  return Clock::now() - start >= limit;
}

namespace {

int WaitForLock(void* p, int tries) {
  const LockWait& wait = p ? *static_cast<const LockWait*>(p) : DefaultWait();
  // SQLite counts the tries of one lock attempt from 0; the start of the attempt is this thread's.
  thread_local LockWait::Clock::time_point start;
  if (tries == 0) start = LockWait::Clock::now();
  if (wait.Over(start)) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

// SQLite keeps its memory statistics under one mutex for the whole process, taken at every
// allocation: the desktop's reader then waits on the scan's and the order builder's connections,
// thousands of times a second. Nothing here reads those statistics. Set before any connection
// opens, as SQLite requires.
[[maybe_unused]] const bool g_sqliteConfigured = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();

// A checkpoint that starts the log over waits this long for readers still reading frames it copied.
constexpr int kRestartWaitMs = 100;

int WaitForReaders(void*, int tries) {
  if (tries >= kRestartWaitMs) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

int CheckpointAfterCommit(void*, sqlite3* db, const char* name, int frames) {
  CheckpointLongLog(db, name, frames);
  return SQLITE_OK;
}

}  // namespace

void CheckpointLongLog(sqlite3* db, const char* name, int frames) {
  if (!db || frames < kCheckpointFrames) return;
  // SQLite's own checkpoint after a commit copies what no reader needs any more, but the log starts
  // over from its beginning only when no reader reads any of it: with a surface reading many times
  // a second and an order read in the background, one nearly always does, and the log grew by
  // hundreds of megabytes while every frame had long been copied. This checkpoint copies what it
  // can, waits a moment for the readers that started before it (new ones read the file itself
  // once everything is copied), then starts the log over and cuts it to nothing. A reader that
  // does not finish in time costs one try; the next commit tries again.
  sqlite3_busy_handler(db, WaitForReaders, nullptr);
  sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  // The connection's own wait again, whichever it was given.
  const LockWait& wait = WaitOf(db);
  sqlite3_busy_handler(db, WaitForLock, &wait == &DefaultWait() ? nullptr : const_cast<LockWait*>(&wait));
}

void SetCheckpointAfterCommit(sqlite3* db) {
  if (db) sqlite3_wal_hook(db, CheckpointAfterCommit, nullptr);
}

void SetBusyWait(sqlite3* db, const LockWait* wait) {
  if (!db) return;
  if (wait) {
    // Forgotten as the connection closes, so that a new connection at the same address starts with
    // the default wait.
    sqlite3_trace_v2(db, SQLITE_TRACE_CLOSE, ForgetOnClose, nullptr);
    ConnectionWaits& w = Waits();
    std::lock_guard<std::mutex> l(w.mutex);
    w.of[db] = wait;
    g_connectionWaits.store(int(w.of.size()), std::memory_order_release);
  } else if (g_connectionWaits.load(std::memory_order_acquire) != 0) {
    ForgetWait(db);
  }
  sqlite3_busy_handler(db, WaitForLock, const_cast<LockWait*>(wait));
}

void SetDurableCommits(sqlite3* db) {
  // In WAL mode SQLite's usual NORMAL level syncs the log only at checkpoints, and a commit that
  // returned may be lost with the power. FULL syncs the log at every commit.
  if (db) ExecSql(db, "PRAGMA synchronous = FULL;");
}

sqlite3* OpenConnection(const char* path) {
  if (!path) return nullptr;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    NoteResult(db, rc);
    sqlite3_close(db);
    return nullptr;
  }
  SetBusyWait(db);
  SetDurableCommits(db);
  SetCheckpointAfterCommit(db);
  // A log that another program's reader kept long is cut back when it starts over.
  ExecSql(db, "PRAGMA journal_size_limit = 8388608;");
  // Whichever connection evaluates a playlist's filter, it matches letters of any case alike.
  if (RegisterUnicodeLike(db) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

void CloseConnection(sqlite3* db) {
  if (!db) return;
  // Leaving WAL mode takes an exclusive lock, which every other connection's shared lock refuses;
  // the last one gets it, checkpoints the log and takes the -wal and -shm away. Within a
  // transaction, or for a connection that cannot write, the mode stays.
  if (sqlite3_get_autocommit(db) && sqlite3_db_readonly(db, "main") == 0) {
    sqlite3_busy_handler(db, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode = DELETE;", nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(db);
}

int ExecSql(sqlite3* db, const char* sql) {
  if (!db || !sql) return SQLITE_MISUSE;
  const int rc = RetryBusy(db, [&] { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); });
  NoteResult(db, rc);
  return rc;
}

int StepSql(sqlite3_stmt* stmt) {
  if (!stmt) return SQLITE_MISUSE;
  bool first = true;
  const int rc = RetryBusy(sqlite3_db_handle(stmt), [&] {
    if (!first) sqlite3_reset(stmt);
    first = false;
    return sqlite3_step(stmt);
  });
  NoteResult(sqlite3_db_handle(stmt), rc);
  return rc;
}

void WatchFailures() { t_firstFailure = SqlFailure{}; }
SqlFailure FirstFailure() { return t_firstFailure; }

int ExecFormatted(sqlite3* db, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* sql = sqlite3_vmprintf(format, ap);
  va_end(ap);
  if (!sql) return SQLITE_NOMEM;
  int rc = ExecSql(db, sql);
  sqlite3_free(sql);
  return rc;
}

sqlite3_stmt* PrepareFormatted(sqlite3* db, const char* format, ...) {
  if (!db) return nullptr;
  va_list ap;
  va_start(ap, format);
  char* sql = sqlite3_vmprintf(format, ap);
  va_end(ap);
  if (!sql) return nullptr;
  sqlite3_stmt* stmt = nullptr;
  int rc = RetryBusy(db, [&] { return sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr); });
  sqlite3_free(sql);
  if (rc != SQLITE_OK) {
    NoteResult(db, rc);
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return stmt;
}

namespace {

// The idle statements of every connection that has used CachedStatement. The lock guards the map
// only: no SQLite call is made while it is held, so it never waits for a connection's own mutex.
struct StatementCaches {
  std::mutex mutex;
  std::unordered_map<sqlite3*, std::vector<std::pair<std::string, sqlite3_stmt*>>> idle;
};

StatementCaches& Caches() {
  static StatementCaches* caches = new StatementCaches();  // never destroyed: closes may come late
  return *caches;
}

// A few statements per connection are all the writers use; a bound keeps a caller that formats
// values into its SQL from growing the cache without end.
constexpr size_t kMaxCachedPerConnection = 16;

// SQLite calls this as a close begins, before it checks for statements still open.
int ForgetOnClose(unsigned type, void*, void* p, void*) {
  if (type != SQLITE_TRACE_CLOSE) return 0;
  auto* db = static_cast<sqlite3*>(p);
  if (g_connectionWaits.load(std::memory_order_acquire) != 0) ForgetWait(db);
  std::vector<std::pair<std::string, sqlite3_stmt*>> idle;
  {
    StatementCaches& c = Caches();
    std::lock_guard<std::mutex> l(c.mutex);
    auto it = c.idle.find(db);
    if (it == c.idle.end()) return 0;
    idle = std::move(it->second);
    c.idle.erase(it);
  }
  for (auto& [sql, stmt] : idle) sqlite3_finalize(stmt);
  return 0;
}

}  // namespace

CachedStatement::CachedStatement(sqlite3* db, std::string sql) : m_db(db), m_sql(std::move(sql)) {
  if (!m_db) return;
  StatementCaches& c = Caches();
  bool known = false;
  {
    std::lock_guard<std::mutex> l(c.mutex);
    auto it = c.idle.find(m_db);
    if (it != c.idle.end()) {
      known = true;
      auto& list = it->second;
      for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].first == m_sql) {
          m_stmt = list[i].second;
          list[i] = std::move(list.back());
          list.pop_back();
          m_cached = true;
          return;
        }
      }
    }
  }
  // The close trace goes on before the connection has anything in the cache.
  if (!known && sqlite3_trace_v2(m_db, SQLITE_TRACE_CLOSE, ForgetOnClose, nullptr) == SQLITE_OK) {
    std::lock_guard<std::mutex> l(c.mutex);
    c.idle.try_emplace(m_db);
    known = true;
  }
  m_stmt = PrepareFormatted(m_db, "%s", m_sql.c_str());
  m_cached = known && m_stmt;
}

CachedStatement::~CachedStatement() {
  if (!m_stmt) return;
  // A statement left stepped would keep its read (or write) open past the transaction.
  sqlite3_reset(m_stmt);
  sqlite3_clear_bindings(m_stmt);
  if (m_cached) {
    StatementCaches& c = Caches();
    std::lock_guard<std::mutex> l(c.mutex);
    auto it = c.idle.find(m_db);
    if (it != c.idle.end() && it->second.size() < kMaxCachedPerConnection) {
      bool twin = false;  // another user prepared its own copy meanwhile and gave it back first
      for (const auto& e : it->second) twin = twin || e.first == m_sql;
      if (!twin) {
        it->second.emplace_back(std::move(m_sql), m_stmt);
        return;
      }
    }
  }
  sqlite3_finalize(m_stmt);
}

int CachedStatementCount(sqlite3* db) {
  StatementCaches& c = Caches();
  std::lock_guard<std::mutex> l(c.mutex);
  auto it = c.idle.find(db);
  return it == c.idle.end() ? 0 : static_cast<int>(it->second.size());
}

const char* ColumnText(sqlite3_stmt* stmt, int column) {
  const unsigned char* t = sqlite3_column_text(stmt, column);
  return t ? reinterpret_cast<const char*>(t) : "";
}

int CreateTable(sqlite3* db, const char* table, const COLUMNDEF* columns, const INDEXDEF* indexes) {
  if (!db) return 4;
  if (!table || !columns) return 1;

  sqlite3_stmt* q =
      PrepareFormatted(db, "SELECT name FROM sqlite_master WHERE type='table' AND name='%q';", table);
  if (!q) return 1;
  int rc = StepSql(q);
  sqlite3_finalize(q);
  if (rc == SQLITE_ROW) return 6;
  if (rc != SQLITE_DONE) return 1;

  std::string sql = "CREATE TABLE ";
  sql += table;
  sql += " (";
  for (const COLUMNDEF* c = columns; c->name; ++c) {
    if (c != columns) sql += ", ";
    AppendColumn(sql, *c);
  }
  sql += ");";
  if (ExecSql(db, sql.c_str()) != SQLITE_OK) return 1;

  if (indexes) {
    // An index that cannot be made only costs speed: the table is usable without it.
    for (const INDEXDEF* i = indexes; i->suffix; ++i)
      ExecFormatted(db, "CREATE INDEX %q%q ON %q (%q)", table, i->suffix, table, i->columns);
  }
  return 0;
}

int CreateLibraryPlaylistTable(sqlite3* db) {
  return CreateSeeded(db, kTableLibPlaylists, SColumnsPlaylists,
                      "INSERT INTO %q VALUES(NULL, 'Library', %d, 2, 0, '');");
}

int CreateAudioDiscsTable(sqlite3* db) { return CreateTable(db, kTableAdsPlaylists, SColumnsAudioDiscs, nullptr); }

int CreateColumnsTable(sqlite3* db, const char* table) { return CreateTable(db, table, SColumnsColumns, nullptr); }

int CreateContainerTable(sqlite3* db, const char* table) {
  return CreateTable(db, table, SColumnsContainer, nullptr);
}

int CreateSourceTableSeeded(sqlite3* db) {
  return CreateSeeded(db, kTableSources, SColumnsSources, "INSERT INTO %q VALUES(NULL, 'Library', %d, '');");
}

int CreateTracksTableWithIndexes(sqlite3* db, const char* table) {
  return CreateTable(db, table, SColumnsTracks, SIndexesTracks);
}

namespace {

void Tell(std::string* why, std::string text) {
  if (why) *why = std::move(text);
}

// Whether the library may be opened at path: a regular file, or nothing yet. Opening a pipe or a
// device could wait for ever or feed it pages; a link to nothing would have the file made where it
// points (a disk that is not mounted, say) and the library start empty.
bool MayOpen(const char* path, std::string* why) {
  struct stat st;
  if (lstat(path, &st) != 0) {
    if (errno == ENOENT) return true;
    Tell(why, std::string("it cannot be looked at (") + std::strerror(errno) + ")");
    return false;
  }
  if (S_ISLNK(st.st_mode) && stat(path, &st) != 0) {
    const int error = errno;
    char target[4096];
    const ssize_t n = readlink(path, target, sizeof target - 1);
    const std::string to = n > 0 ? std::string(target, size_t(n)) : std::string();
    if (error == ENOENT)
      Tell(why, "it is a link to \"" + to + "\", which does not exist");
    else
      Tell(why, "it is a link to \"" + to + "\", which cannot be followed (" + std::strerror(error) + ")");
    return false;
  }
  if (S_ISREG(st.st_mode)) return true;
  if (S_ISDIR(st.st_mode))
    Tell(why, "it is a folder, not a file");
  else if (S_ISFIFO(st.st_mode))
    Tell(why, "it is a pipe, not a file");
  else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
    Tell(why, "it is a device, not a file");
  else
    Tell(why, "it is not a regular file");
  return false;
}

// Whether a file can be made in the path's folder; why not, in words, when it cannot.
bool FolderTakesWrites(const char* path, std::string* whyNot = nullptr) {
  std::string folder = path;
  const size_t slash = folder.rfind('/');
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  if (access(folder.c_str(), W_OK) == 0) return true;
  const int error = errno;
  if (error == EROFS || error == EACCES || error == EPERM)
    Tell(whyNot, "its folder is read-only");
  else if (error == ENOENT || error == ENOTDIR)
    Tell(whyNot, "its folder does not exist");
  else
    Tell(whyNot, std::string("its folder cannot be written to (") + std::strerror(error) + ")");
  return false;
}

// What a failed step of the preparation says about the file, in words.
std::string Reason(sqlite3* db, int rc, const char* path) {
  const int system = db ? sqlite3_system_errno(db) : 0;
  if (system == ENOSPC || system == EDQUOT) return "the disk is full";
  // Where nothing is yet, the library is made; a folder that takes no new file is the reason.
  std::string folderRefuses;
  if (access(path, F_OK) != 0 && errno == ENOENT && !FolderTakesWrites(path, &folderRefuses))
    return "it does not exist yet, and it cannot be made there: " + folderRefuses;
  // A file in WAL mode is read through the -shm beside it, which SQLite makes when it is missing.
  if ((rc & 0xff) == SQLITE_CANTOPEN && !FolderTakesWrites(path))
    return "its folder is read-only, and the file was left in write-ahead mode, which needs a file made beside "
           "it (open it once where it can be written, and quit TARN there)";
  const std::string detail = system ? std::string(" (") + std::strerror(system) + ")" : std::string();
  switch (rc & 0xff) {
    case SQLITE_NOTADB:
      return "it is not a music library file";
    case SQLITE_CORRUPT:
      return "the file is damaged";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "another program keeps it locked";
    case SQLITE_READONLY:
      return "it cannot be written to (the file or its folder is read-only)";
    case SQLITE_FULL:
      return "the disk is full";
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return "access to it is not permitted" + detail;
    case SQLITE_CANTOPEN:
      return "it cannot be opened" + detail;
    case SQLITE_IOERR:
      return "it cannot be read or written" + detail;
    case SQLITE_NOMEM:
      return "there is not enough memory";
    default:
      return sqlite3_errstr(rc);
  }
}

// Whether a track table holds a mark; true also when that cannot be told.
bool MarksLeft(sqlite3* db) {
  sqlite3_stmt* q = PrepareFormatted(db, "SELECT EXISTS (SELECT 1 FROM %q WHERE Position > 0) OR "
                                         "EXISTS (SELECT 1 FROM %q WHERE Position > 0);",
                                     kTableLibTracks, kTableAdsTracks);
  if (!q) return true;
  const int rc = StepSql(q);
  const bool left = rc != SQLITE_ROW || sqlite3_column_int(q, 0) != 0;
  sqlite3_finalize(q);
  return left;
}

// The steps that make the tables, in their order.
int (*const kTableSteps[])(sqlite3*) = {
    CreateSourceTableSeeded,
    CreateLibraryPlaylistTable,
    [](sqlite3* d) { return CreateColumnsTable(d, kTableLibColumns); },
    [](sqlite3* d) { return CreateContainerTable(d, kTableLibContainer); },
    [](sqlite3* d) { return CreateTracksTableWithIndexes(d, kTableLibTracks); },
    CreateAudioDiscsTable,
    [](sqlite3* d) { return CreateColumnsTable(d, kTableAdsColumns); },
    [](sqlite3* d) { return CreateContainerTable(d, kTableAdsContainer); },
    [](sqlite3* d) { return CreateTracksTableWithIndexes(d, kTableAdsTracks); },
};

int64_t SchemaVersion(sqlite3* db) {
  sqlite3_stmt* q = PrepareFormatted(db, "PRAGMA schema_version;");
  const int64_t version = q && StepSql(q) == SQLITE_ROW ? sqlite3_column_int64(q, 0) : -1;
  sqlite3_finalize(q);
  return version;
}

// What a failed step tells: the system's reason outlives the rollback's own result.
int FailureOf(sqlite3* db, int rc) {
  if (IsBusy(rc)) return rc;
  const int failure = sqlite3_system_errno(db) == ENOSPC ? SQLITE_FULL : sqlite3_extended_errcode(db);
  return failure == SQLITE_OK ? (rc == SQLITE_OK ? SQLITE_ERROR : rc) : failure;
}

// What preparing the file for a run came to, step by step, in SQLite results. A busy result means
// that another program's lock kept that step, and the steps after it, from running.
struct Prepared {
  int tables = SQLITE_OK;  // making what the file lacks
  std::string tablesWhy;   // why that failed, in words
  int marks = SQLITE_OK;   // clearing the last run's marks
  bool marksLeft = false;  // the last run's marks are still in the file
  int wal = SQLITE_OK;     // the switch to write-ahead mode
  bool Locked() const { return IsBusy(tables) || IsBusy(marks) || IsBusy(wal); }
};

// Creates what the file lacks in one transaction: the file gets all of it or, when a step fails,
// none of it (and one sync to the disk instead of one per table and index). The transaction takes
// the write lock from its start, so that another program that holds the file is found here. A file
// that lacks nothing is not written: a COMMIT in rollback mode waits for every reader to go, even
// with nothing to store.
int MakeTables(sqlite3* db, const char* path, std::string* why) {
  int rc = ExecSql(db, "BEGIN IMMEDIATE;");
  if (rc != SQLITE_OK) {
    *why = Reason(db, rc, path);
    return rc;
  }
  const int64_t before = SchemaVersion(db);
  for (auto step : kTableSteps) {
    const int r = step(db);
    if (r != 0 && r != 6) {
      rc = FailureOf(db, SQLITE_ERROR);
      *why = Reason(db, rc, path);
      break;
    }
  }
  // Adding a track looks its path up first; without an index each look-up reads the whole table,
  // and an import grows with the square of its size. Files made before the index gain it here; an
  // index changes no row, so files stay readable with or without it.
  if (rc == SQLITE_OK)
    for (const char* table : {kTableLibTracks, kTableAdsTracks})
      ExecFormatted(db, "CREATE INDEX IF NOT EXISTS %q%q ON %q (Path);", table, kPathIndexSuffix, table);
  if (rc == SQLITE_OK) {
    const bool made = before < 0 || SchemaVersion(db) != before;
    rc = ExecSql(db, made ? "COMMIT;" : "ROLLBACK;");
    if (rc != SQLITE_OK) {
      rc = FailureOf(db, rc);
      *why = Reason(db, rc, path);
    }
  }
  if (rc != SQLITE_OK && !sqlite3_get_autocommit(db)) ExecSql(db, "ROLLBACK;");
  return rc;
}

// Clears every mark of a previous run, in a transaction of its own: a disk with no block left
// refuses the clearing, and SQLite then rolls back the whole transaction it was in. A file that
// holds none is not written. The marks of this run, when they were kept meanwhile (thisRun), are
// written in their place. *left: whether the last run's marks are still in the file.
int ClearMarks(sqlite3* db, const RunMarks* thisRun, bool* left) {
  *left = false;
  if (!thisRun && !MarksLeft(db)) return SQLITE_OK;
  int rc = ExecSql(db, "BEGIN IMMEDIATE;");
  for (const char* table : {kTableLibTracks, kTableAdsTracks})
    if (rc == SQLITE_OK) rc = ExecFormatted(db, "UPDATE %q SET Position = 0 WHERE Position > 0;", table);
  if (thisRun)
    for (const RunMarks::Mark& m : thisRun->All())
      if (rc == SQLITE_OK)
        rc = ExecFormatted(db, "UPDATE %q SET Position = %d WHERE Key = %lld;", m.table.c_str(), m.marks,
                           static_cast<long long>(m.key));
  if (rc == SQLITE_OK) rc = ExecSql(db, "COMMIT;");
  if (rc != SQLITE_OK) {
    rc = FailureOf(db, rc);
    if (!sqlite3_get_autocommit(db)) ExecSql(db, "ROLLBACK;");
    *left = MarksLeft(db);
  }
  return rc;
}

// With a write-ahead log a reader keeps reading the file as the last commit left it while a writer
// commits and syncs, where a rollback journal locks every reader out for the length of each commit:
// a view paging through the library during an add would wait for every commit's disk sync. The mode
// is kept in the file, so every later connection uses it; a file converts here, once it has proved
// to be a library (a file that fails is left as it was), and goes back to rollback mode when the
// last long-lived connection closes (CloseConnection), so that at rest it opens anywhere, and with
// any SQLite from 3.7.0 on. The switch needs the file to itself: while another program reads it,
// it waits. Read-only media and a full disk refuse the log, and the file stays as it was and works
// as before.
int SwitchToWal(sqlite3* db) {
  return sqlite3_db_readonly(db, "main") == 1 ? SQLITE_READONLY : ExecSql(db, "PRAGMA journal_mode = WAL;");
}

// Prepares the file for a run: what it lacks, the marks, the mode, stopping at a step that another
// program's lock keeps out (the steps after it need the lock too).
Prepared Prepare(sqlite3* db, const char* path, const RunMarks* thisRun) {
  Prepared p;
  p.tables = MakeTables(db, path, &p.tablesWhy);
  if (p.tables != SQLITE_OK) return p;
  p.marks = ClearMarks(db, thisRun, &p.marksLeft);
  if (IsBusy(p.marks)) return p;
  p.wal = SwitchToWal(db);
  return p;
}

// Why a file that opened takes no changes, in words; empty when it takes them.
std::string Refusal(sqlite3* db, const char* path, const Prepared& p) {
  // Where the disk has no block left, the switch may still succeed (it rewrites the header in
  // place), and the first change fails.
  struct statvfs disk;
  const bool full = statvfs(path, &disk) == 0 && (disk.f_bfree == 0 || (geteuid() != 0 && disk.f_bavail == 0));
  if ((p.wal & 0xff) == SQLITE_READONLY) return Reason(db, SQLITE_READONLY, path);
  if (full || (p.wal & 0xff) == SQLITE_FULL || sqlite3_system_errno(db) == ENOSPC || (p.marks & 0xff) == SQLITE_FULL)
    return "the disk is full";
  if (p.marks != SQLITE_OK) return Reason(db, p.marks, path);
  return {};
}

// Reads the file's schema, as every reader of the library does first. SQLITE_OK when it can be read.
int ReadSchema(sqlite3* db) {
  sqlite3_stmt* q = nullptr;
  int rc = RetryBusy(db, [&] {
    return sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master;", -1, &q, nullptr);
  });
  if (rc == SQLITE_OK) rc = StepSql(q);
  sqlite3_finalize(q);
  return rc == SQLITE_ROW ? SQLITE_OK : rc;
}

}  // namespace

int CreateDatabase(const char* path, OpenOutcome* outcome) {
  OpenOutcome unused;
  OpenOutcome& out = outcome ? *outcome : unused;
  out = OpenOutcome();
  if (!path) return 4;
  if (!MayOpen(path, &out.failure)) return 1;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    out.failure = Reason(db, rc, path);
    sqlite3_close(db);
    return 1;
  }
  // The writing waits for one deadline in all, when what it leaves can be done later; else each
  // lock is waited for as any write waits for it.
  const auto begun = LockWait::Clock::now();
  const LockWait writing =
      outcome ? LockWait(LockWait::kNoLimit, begun + std::chrono::milliseconds(std::min(OpenWaitMs(), BusyTimeoutMs())),
                         OpenWaitsAborted)
              : LockWait(LockWait::kBusyTimeout, LockWait::Clock::time_point::max(), OpenWaitsAborted);
  SetBusyWait(db, &writing);
  SetDurableCommits(db);

  const Prepared p = Prepare(db, path, nullptr);
  int result = 0;
  if (p.Locked()) {
    // Another program holds the file. What a reader can read is shown now; the writing waits for
    // the lock (FinishOpening) without holding the start. Only a file that cannot even be read
    // within a reader's time-out (another program writes it for longer) is not opened, and is
    // told as locked, not as damaged.
    const LockWait reading(LockWait::kNoLimit, begun + std::chrono::milliseconds(BusyTimeoutMs()), OpenWaitsAborted);
    SetBusyWait(db, &reading);
    rc = outcome ? ReadSchema(db) : SQLITE_BUSY;
    if (rc == SQLITE_OK) {
      out.writesWait = true;
      // The last run's marks stay in the file until the writing is done: they are not shown, and
      // this run's are kept apart meanwhile.
      RunMarks::Keep(path, MarksLeft(db));
    } else {
      result = 1;
      out.failure = Reason(db, rc, path);
      out.locked = IsBusy(rc);
    }
  } else if (p.tables != SQLITE_OK) {
    result = 1;
    out.failure = p.tablesWhy;
  } else {
    // Marks that stay in the file are left out of what the library shows, and this run's marks are
    // kept in memory instead; so are they where the file takes no changes at all.
    out.refused = Refusal(db, path, p);
    RunMarks::Keep(path, p.marksLeft || !out.refused.empty());
  }
  SetBusyWait(db, nullptr);
  sqlite3_close(db);
  return result;
}

namespace {

// While another program holds the file, the opening's writing tries for the locks it needs this
// long at a time and lets go of the file for this long in between: in rollback mode a writer that
// waits for the file to itself keeps every new reader out while it waits, the desktop's reader and
// the other program's alike.
constexpr std::chrono::milliseconds kFinishTryFor{10};
constexpr std::chrono::milliseconds kFinishPause{200};

// Waits until the file can be read, trying as the opening's writing tries for its locks: another
// program may keep every reader out for as long as it likes. True once it can be read (or it fails
// for another reason, which the opening then meets and tells); false when the wait ended first.
bool WaitUntilReadable(const char* path, const LockWait& wait) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return true;
  }
  bool readable = false;
  for (;;) {
    const LockWait attempt(kFinishTryFor, LockWait::Clock::time_point::max(), [&wait] { return wait.Ended(); });
    SetBusyWait(db, &attempt);
    readable = !IsBusy(sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr));
    if (readable) break;
    const auto resume = LockWait::Clock::now() + kFinishPause;
    while (!wait.Ended() && LockWait::Clock::now() < resume) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (wait.Ended()) break;
  }
  SetBusyWait(db, nullptr);
  sqlite3_close(db);
  return readable;
}

}  // namespace

int FinishOpening(const char* path, const LockWait& wait) {
  // The connection's set-up reads the file: it waits for a reader's way in first.
  if (!WaitUntilReadable(path, wait)) return 2;
  sqlite3* db = OpenConnection(path);
  if (!db) return 1;
  const std::shared_ptr<RunMarks> thisRun = RunMarks::ForFile(path);
  Prepared p;
  for (;;) {
    const LockWait attempt(kFinishTryFor, LockWait::Clock::time_point::max(), [&wait] { return wait.Ended(); });
    SetBusyWait(db, &attempt);
    p = Prepare(db, path, thisRun.get());
    if (!p.Locked()) break;
    const auto resume = LockWait::Clock::now() + kFinishPause;
    while (!wait.Ended() && LockWait::Clock::now() < resume) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (wait.Ended()) break;
  }
  // The file holds this run's marks from now on, and shows its own again.
  if (thisRun && p.tables == SQLITE_OK && p.marks == SQLITE_OK) RunMarks::Keep(path, false);
  SetBusyWait(db, nullptr);
  sqlite3_close(db);
  if (p.Locked()) return 2;
  return p.tables == SQLITE_OK && p.marks == SQLITE_OK && p.wal == SQLITE_OK ? 0 : 1;
}

}  // namespace Orvane::Recordcase
