#include "recordcase/task.h"

#include <unistd.h>

#include <cerrno>

#include "recordcase/database.h"
#include "recordcase/reader.h"
#include "recordcase/recordcase_impl.h"
#include "recordcase/track.h"

namespace Orvane::Recordcase {

namespace {

// A quit does not wait for a lock that another program holds.
LockWait StopsWith(OVRecordcaseImpl* recordcase) {
  if (!recordcase) return LockWait();
  return LockWait(LockWait::kBusyTimeout, LockWait::Clock::time_point::max(),
                  [recordcase] { return recordcase->Stopping(); });
}

}  // namespace

OVTaskSql::OVTaskSql(OVRecordcaseImpl* recordcase)
    : m_pRecordcase(recordcase), m_strPath(recordcase ? recordcase->Path() : ""), m_lockWait(StopsWith(recordcase)) {}

OVTaskSql::OVTaskSql(OVRecordcaseImpl* recordcase, const char* path)
    : m_pRecordcase(recordcase), m_strPath(path ? path : ""), m_lockWait(StopsWith(recordcase)) {}

OVTaskSql::~OVTaskSql() { Close(); }

int OVTaskSql::Open() {
  if (m_pDb) return 0;
  WatchFailures();
  if (m_strPath.empty()) return 1;
  m_pDb = OpenConnection(m_strPath.c_str());
  SetBusyWait(m_pDb, &m_lockWait);
  // Room for a whole batch of changes: a transaction whose changed pages overflow the cache writes
  // them into the file before its commit, and from then on locks every reader out until the
  // commit ends.
  if (m_pDb) ExecSql(m_pDb, "PRAGMA cache_size = -16384;");
  m_bInTransaction = 0;
  m_bFailed = 0;
  return m_pDb ? 0 : 1;
}

int OVTaskSql::Close() {
  if (!m_pDb) return 0;
  if (m_bInTransaction || !sqlite3_get_autocommit(m_pDb)) ExecSql(m_pDb, "ROLLBACK;");
  m_bInTransaction = 0;
  SetBusyWait(m_pDb, nullptr);
  sqlite3_close(m_pDb);
  m_pDb = nullptr;
  return 0;
}

int OVTaskSql::Begin(bool appendsOnly) {
  if (!m_pDb) return 1;
  WatchFailures();
  m_bFailed = 0;
  m_pAppend.reset();
  if (ExecSql(m_pDb, "BEGIN IMMEDIATE;") != SQLITE_OK) {
    m_bFailed = 1;
    return 1;
  }
  m_bInTransaction = 1;
  m_bUpdatesNamed = false;
  if (appendsOnly) {
    m_pAppend = std::make_unique<OVAppendTransaction>(m_strPath.c_str());
    m_pAppend->Begun(m_pDb);
  }
  return 0;
}

int OVTaskSql::End() {
  if (!m_pDb) return 1;
  if (!m_bInTransaction) return m_bFailed ? 1 : 0;
  m_bInTransaction = 0;
  // Announced before COMMIT, confirmed after it; a transaction that ends any other way withdraws
  // its announcement as its append transaction goes.
  std::unique_ptr<OVAppendTransaction> append = std::move(m_pAppend);
  if (!m_bFailed) {
    if (append) append->Committing(m_pDb);
    if (ExecSql(m_pDb, "COMMIT;") == SQLITE_OK) {
      if (append) append->Committed(m_pDb);
      return 0;
    }
  }
  m_bFailed = 1;
  // A commit that failed leaves the transaction open: end it so that nothing half-written stays.
  if (!sqlite3_get_autocommit(m_pDb)) ExecSql(m_pDb, "ROLLBACK;");
  return 1;
}

uint32_t OVTaskSql::WriteCause() const {
  if (m_strPath.empty()) return RCWRITE_NOLIBRARY;
  const SqlFailure failure = FirstFailure();
  const int system = failure.system;
  switch (failure.result & 0xff) {
    case SQLITE_FULL:
      return RCWRITE_DISKFULL;
    case SQLITE_READONLY:
      // A file moved or removed while it was open is not a read-only one.
      return failure.result == SQLITE_READONLY_DBMOVED ? RCWRITE_OTHER : RCWRITE_READONLY;
    case SQLITE_PERM:
      return RCWRITE_READONLY;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return RCWRITE_LOCKED;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return RCWRITE_DAMAGED;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN: {
      // SQLite tells a full disk or read-only media by these too, where a sync, the log's index or
      // a journal met them; the system's error number names them.
      if (system == ENOSPC || system == EDQUOT) return RCWRITE_DISKFULL;
      if (system == EROFS || system == EACCES || system == EPERM) return RCWRITE_READONLY;
      if ((failure.result & 0xff) == SQLITE_IOERR) return RCWRITE_IOERROR;
      // A journal or log that cannot be made beside the file (the error number left is often that
      // of a later look-up): its folder takes no new file.
      const size_t slash = m_strPath.rfind('/');
      const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : m_strPath.substr(0, slash);
      if (access(folder.c_str(), W_OK) != 0 && (errno == EROFS || errno == EACCES || errno == EPERM))
        return RCWRITE_READONLY;
      return RCWRITE_OTHER;
    }
    default:
      return RCWRITE_OTHER;
  }
}

void OVTaskSql::NoteUpdates(SaveWhat what, OVTrackImpl* track) {
  if (!m_pAppend || !track) return;
  // The first row names the columns; every row of the transaction is updated alike.
  if (!m_bUpdatesNamed) {
    m_pAppend->Updates(what != SAVE_ALL ? std::vector<std::string>{"DateModified", "LastPlay", "PlayCount", "Position"}
                                    : std::vector<std::string>{"*"});
    m_bUpdatesNamed = true;
  }
  m_pAppend->Updated(track->Key());
}

int OVTaskSql::Compact() {
  if (!m_pDb) return 1;
  return ExecSql(m_pDb, "VACUUM;") == SQLITE_OK ? 0 : 1;
}

}  // namespace Orvane::Recordcase
