#include "recordcase/reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <utility>

#include "recordcase/database.h"
#include "recordcase/recordcase.h"
#include "recordcase/source.h"
#include "recordcase/track.h"
#include "recordcase/unicode_like.h"

namespace Orvane::Recordcase {

std::shared_ptr<OVAppendLog> OVAppendLog::ForFile(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return nullptr;
  static std::mutex s_mutex;
  static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<OVAppendLog>> s_logs;
  std::lock_guard<std::mutex> l(s_mutex);
  // Logs of files that are gone are dropped as they are met, so that the map does not grow.
  for (auto it = s_logs.begin(); it != s_logs.end();) it = it->second.expired() ? s_logs.erase(it) : std::next(it);
  std::weak_ptr<OVAppendLog>& slot = s_logs[{st.st_dev, st.st_ino}];
  std::shared_ptr<OVAppendLog> log = slot.lock();
  // A retired log's watch is closed and its numbers are of the watch's own: the file starts anew.
  if (log && log->m_bRetired.load()) log.reset();
  if (!log) {
    log = std::make_shared<OVAppendLog>();
    // The watcher only reads; it never creates the file. Without it every state is unknown and
    // readers read their orders whole, as they would without the log.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      SetBusyWait(db);
      if (sqlite3_prepare_v2(db, "PRAGMA data_version;", -1, &log->m_pWatchQuery, nullptr) == SQLITE_OK)
        log->m_pWatch = db;
    }
    if (!log->m_pWatch) {
      sqlite3_finalize(log->m_pWatchQuery);
      log->m_pWatchQuery = nullptr;
      sqlite3_close(db);
    }
    slot = log;
  }
  return log;
}

OVAppendLog::~OVAppendLog() {
  sqlite3_finalize(m_pWatchQuery);
  CloseConnection(m_pWatch);
}

void OVAppendLog::AddUser(std::weak_ptr<User> user) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_users.erase(std::remove_if(m_users.begin(), m_users.end(), [](const std::weak_ptr<User>& u) { return u.expired(); }),
                m_users.end());
  m_users.push_back(std::move(user));
}

void OVAppendLog::Attach() {
  std::lock_guard<std::mutex> l(m_mutex);
  ++m_owners;
}

void OVAppendLog::Detach(std::chrono::milliseconds bound) {
  std::vector<std::shared_ptr<User>> users;
  {
    std::lock_guard<std::mutex> l(m_mutex);
    if (m_owners > 0) --m_owners;
    if (m_owners > 0) return;
    for (const std::weak_ptr<User>& u : m_users)
      if (std::shared_ptr<User> user = u.lock()) users.push_back(std::move(user));
    m_users.clear();
    m_bRetired.store(true);
  }
  // All are stopped first, so that their readings end side by side.
  for (const auto& user : users) user->Stop();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (const auto& user : users) user->WaitClosed(deadline);
  users.clear();
  std::lock_guard<std::mutex> l(m_watchMutex);
  sqlite3_finalize(m_pWatchQuery);
  m_pWatchQuery = nullptr;
  CloseConnection(m_pWatch);
  m_pWatch = nullptr;
}

int64_t OVAppendLog::Observe() {
  std::lock_guard<std::mutex> l(m_watchMutex);
  if (!m_pWatchQuery) return -1;
  // Each step is a read transaction of its own: it sees the file as the last commit left it.
  const int rc = StepSql(m_pWatchQuery);
  const int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(m_pWatchQuery, 0) : -1;
  sqlite3_reset(m_pWatchQuery);
  return v;
}

int64_t OVAppendLog::DataVersion(sqlite3* db) {
  if (!db) return -1;
  CachedStatement q(db, "PRAGMA data_version;");
  if (!q.get() || StepSql(q.get()) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(q.get(), 0);
}

int64_t OVAppendLog::BeginRead(sqlite3* db) {
  if (!db || sqlite3_get_autocommit(db) || sqlite3_txn_state(db, "main") != SQLITE_TXN_NONE) return -1;
  // The snapshot is taken by the transaction's first read, between two looks of the watcher: when
  // the watcher found nothing new at the second look, the snapshot is the state of the first.
  // A commit between the looks (an add commits every few milliseconds) leaves the snapshot
  // unnamed; the transaction has read nothing but the version yet, so it starts again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int64_t before = Observe();
    if (before < 0 || DataVersion(db) < 0) return -1;
    if (Observe() == before) return before;
    if (ExecSql(db, "COMMIT;") != SQLITE_OK || ExecSql(db, "BEGIN;") != SQLITE_OK) return -1;
  }
  return -1;
}

std::shared_ptr<const OVSharedOrder> OVAppendLog::LastOrder() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_pLastOrder;
}

void OVAppendLog::KeepOrder(std::shared_ptr<const OVSharedOrder> order) {
  {
    std::lock_guard<std::mutex> l(m_mutex);
    m_pLastOrder.swap(order);
  }
  // The order it replaces (a million rows take milliseconds to free) goes here, outside the lock
  // that the surfaces' readers take at every look at the log.
}

void OVAppendLog::Expect(uint32_t counter) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_aPending.push_back(counter);
}

void OVAppendLog::NoteAppended(uint32_t counter) {
  {
    std::lock_guard<std::mutex> l(m_mutex);
    m_aPending.erase(std::remove(m_aPending.begin(), m_aPending.end(), counter), m_aPending.end());
    auto at = std::lower_bound(m_aNoted.begin(), m_aNoted.end(), counter);
    if (at == m_aNoted.end() || *at != counter) {
      m_aNoted.insert(at, counter);
      while (m_aNoted.size() > kKept) m_aNoted.pop_front();
    }
  }
}

void OVAppendLog::NoteUpdated(uint32_t counter, Update update) {
  {
    std::lock_guard<std::mutex> l(m_mutex);
    m_updates[counter] = std::make_shared<const Update>(std::move(update));
  }
  NoteAppended(counter);
  std::lock_guard<std::mutex> l(m_mutex);
  // Only the noted commits' updates are kept.
  while (!m_updates.empty() && (m_aNoted.empty() || m_updates.begin()->first < m_aNoted.front()))
    m_updates.erase(m_updates.begin());
}

bool OVAppendLog::OnlyAppendsBetween(int64_t from, int64_t to) const {
  std::vector<std::shared_ptr<const Update>> updates;
  return NotedBetween(from, to, &updates) && updates.empty();
}

void OVAppendLog::Withdraw(uint32_t counter) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_aPending.erase(std::remove(m_aPending.begin(), m_aPending.end(), counter), m_aPending.end());
}

bool OVAppendLog::NotedBetween(int64_t from, int64_t to, std::vector<std::shared_ptr<const Update>>* updates) const {
  // A counter that wrapped or went back (a file put in place of the one that was read) is no
  // run of appends.
  if (from < 0 || to <= from || to - from > static_cast<int64_t>(kKept)) return false;
  std::lock_guard<std::mutex> l(m_mutex);
  // A commit the reader already sees whose writer has not yet said how it ended counts as not
  // noted: the reader reads its order again rather than wait for the word. The surface's thread
  // asks, and the writer (the task thread, at a lower priority) may not run for a frame or more on
  // a busy machine.
  for (uint32_t c : m_aPending)
    if (c > from && c <= to) {
      m_ullBeforeWord.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  auto at = std::upper_bound(m_aNoted.begin(), m_aNoted.end(), static_cast<uint32_t>(from));
  for (int64_t c = from + 1; c <= to; ++c, ++at)
    if (at == m_aNoted.end() || *at != static_cast<uint32_t>(c)) return false;
  if (updates)
    for (auto u = m_updates.upper_bound(static_cast<uint32_t>(from)); u != m_updates.end() && u->first <= to; ++u)
      updates->push_back(u->second);
  return true;
}

void OVAppendTransaction::Begun(sqlite3* db) {
  Failed();
  m_llChanges = db ? sqlite3_total_changes64(db) : 0;
  m_llOwnVersion = OVAppendLog::DataVersion(db);
  // The write lock keeps every other commit out until this one: the state now is the one it
  // builds on.
  m_llBase = m_pLog && m_llOwnVersion >= 0 ? m_pLog->Observe() : -1;
  m_bUpdates = false;
  m_update = OVAppendLog::Update();
}

void OVAppendTransaction::Committing(sqlite3* db) {
  // A transaction that changed nothing leaves the state where it was: expecting base + 1 would
  // name the next writer's commit.
  if (m_pLog && db && m_llBase >= 0 && m_llBase < 0xFFFFFFFF && sqlite3_total_changes64(db) > m_llChanges) {
    m_llExpected = m_llBase + 1;
    m_pLog->Expect(static_cast<uint32_t>(m_llExpected));
    // SQLite checkpoints the log inside COMMIT once it has grown long: readers would already see
    // the commit and wait for its word through the checkpoint's copying and syncing. The
    // checkpoint follows the word instead.
    m_walFrames = 0;
    sqlite3_wal_hook(db, &OVAppendTransaction::CountFrames, &m_walFrames);
    m_pHooked = db;
  }
  m_llBase = -1;
}

int OVAppendTransaction::CountFrames(void* frames, sqlite3*, const char*, int n) {
  *static_cast<int*>(frames) = n;
  return SQLITE_OK;
}

void OVAppendTransaction::Unhook(bool checkpoint) {
  if (!m_pHooked) return;
  sqlite3* db = m_pHooked;
  m_pHooked = nullptr;
  SetCheckpointAfterCommit(db);
  if (!checkpoint || m_walFrames < kCheckpointFrames) return;
  // A checkpoint that starts the log over changes no row, but readers see the file's state move on
  // by one step: it is noted as an update of no row, so that they merge past it instead of reading
  // their orders again. Only when no other commit came in the meantime, which the connection's
  // own data version tells.
  const int64_t own = OVAppendLog::DataVersion(db);
  const int64_t base = m_pLog && own >= 0 ? m_pLog->Observe() : -1;
  const bool named = base >= 0 && base < 0xFFFFFFFF;
  if (named) m_pLog->Expect(static_cast<uint32_t>(base + 1));
  CheckpointLongLog(db, "main", m_walFrames);
  if (!named) return;
  if (m_pLog->Observe() == base + 1 && OVAppendLog::DataVersion(db) == own)
    m_pLog->NoteUpdated(static_cast<uint32_t>(base + 1), OVAppendLog::Update());
  else
    m_pLog->Withdraw(static_cast<uint32_t>(base + 1));
}

void OVAppendTransaction::Committed(sqlite3* db) {
  if (m_llExpected < 0) return;
  // The watcher looks first, then the writer's own connection: when that still finds no other
  // connection's commit, the watcher saw the file as this commit left it, and one step past the
  // base (a commit that wrote no page is no step).
  const int64_t now = m_pLog->Observe();
  const bool alone = OVAppendLog::DataVersion(db) == m_llOwnVersion;
  if (alone && now == m_llExpected && m_bUpdates)
    m_pLog->NoteUpdated(static_cast<uint32_t>(m_llExpected), std::move(m_update));
  else if (alone && now == m_llExpected)
    m_pLog->NoteAppended(static_cast<uint32_t>(m_llExpected));
  else
    m_pLog->Withdraw(static_cast<uint32_t>(m_llExpected));
  m_llExpected = -1;
  Unhook(true);
}

void OVAppendTransaction::Updates(std::vector<std::string> columns) {
  m_bUpdates = true;
  m_update.columns = std::move(columns);
  m_update.keys.clear();
}

void OVAppendTransaction::Updated(int64_t key) { m_update.keys.push_back(key); }

void OVAppendTransaction::Failed() {
  if (m_llExpected >= 0) m_pLog->Withdraw(static_cast<uint32_t>(m_llExpected));
  Unhook(false);
  m_llExpected = -1;
  m_llBase = -1;
}

int OVReader::Create(unsigned sourceId, OVReader** out) {
  OVReaderImpl* reader = nullptr;
  if (!out) return 4;
  uint32_t r = CreateObject(&reader, sourceId);
  *out = reader;
  return static_cast<int>(r);
}

OVReaderImpl::OVReaderImpl(uint32_t sourceId) : OVReader(sourceId) {}

OVReaderImpl::~OVReaderImpl() { Uninitialize(); }

// The record case's type information is emitted with its implementation; a build whose tests give
// the reader a stand-in library (through Open) does not link that, so the dynamic-type check of
// this one call is left out.
__attribute__((no_sanitize("vptr"))) int OVReaderImpl::Initialize(OVRecordcase* recordcase) {
  if (!recordcase) return 4;
  // A file that another program keeps from every reader would hold each reading for a lock's whole
  // time-out: the reader opens it at its first enumeration once the record case has it open.
  if (recordcase->OpenLocked() && *recordcase->Path()) {
    if (m_pDb) return 1;
    m_pRecordcase = recordcase;
    return 0;
  }
  int r = Open(recordcase->Path(), recordcase, recordcase);
  if (r == 0) m_pRecordcase = recordcase;
  return r;
}

int OVReaderImpl::Open(const char* path, OrvaneSDK::ItovraCommandTarget* library, OVTrackSink* sink) {
  if (!path) return 4;
  if (m_pDb || !*path) return 1;
  // A reader only reads: it never creates the file (the record case does, with its tables).
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return 1;
  }
  SetBusyWait(db);
  // The playlists' filters run on this connection.
  if (RegisterUnicodeLike(db) != SQLITE_OK) {
    sqlite3_close(db);
    return 1;
  }
  // A view pages through the library in sort order, which is not the file's order: nearly every row
  // is on a table page of its own. A cache that can hold the whole track table of a large library
  // (about 20 MB for 100 000 tracks) reads each page from the file once rather than at every visit.
  // SQLite takes the memory only as pages are read.
  ExecSql(db, "PRAGMA cache_size = -32768;");
  OVArray* list = nullptr;
  if (OVArray::Create(&list) != 0) {
    sqlite3_close(db);
    return 1;
  }
  m_pDb = db;
  m_strPath = path;
  std::shared_ptr<OVAppendLog> log = OVAppendLog::ForFile(path);
  if (log) log->Attach();
  {
    std::lock_guard<std::mutex> l(m_logMutex);
    m_pAppendLog = std::move(log);
  }
  {
    std::lock_guard<std::mutex> l(m_sinkMutex);
    m_pLibrary.store(library, std::memory_order_release);
    m_pSink.store(sink, std::memory_order_release);
  }
  m_pPlaylists = list;
  return 0;
}

int OVReaderImpl::Uninitialize() {
  if (m_pCurrent) m_pCurrent->Release();
  m_pCurrent = nullptr;
  if (m_pPlaylists) m_pPlaylists->Release();
  m_pPlaylists = nullptr;
  // The file's other connections close first, when no other owner keeps the file open: this
  // close is then the last, and puts the file at rest.
  std::shared_ptr<OVAppendLog> log;
  {
    std::lock_guard<std::mutex> l(m_logMutex);
    log.swap(m_pAppendLog);
  }
  if (log) log->Detach(OVAppendLog::kCloseWait);
  log.reset();
  // Playlists that their surfaces still hold find no connection from now on.
  CloseConnection(m_pDb);
  m_pDb = nullptr;
  m_strPath.clear();
  m_pRecordcase = nullptr;
  {
    // A play saved (or a playlist's command posted) on another thread just before the quit has been
    // handed over by the time the lock is taken, or finds no writer or library after it.
    std::lock_guard<std::mutex> l(m_sinkMutex);
    m_pLibrary.store(nullptr, std::memory_order_release);
    m_pSink.store(nullptr, std::memory_order_release);
  }
  return 0;
}

int OVReaderImpl::WriteTrack(OVTrack* track, SaveWhat what) {
  {
    std::lock_guard<std::mutex> l(m_sinkMutex);
    if (OVTrackSink* sink = m_pSink.load(std::memory_order_relaxed)) return sink->UpdateTrack(track, what);
  }
  if (track) track->Release();
  return 1;
}

int OVReaderImpl::PostToLibrary(uint32_t command, uintptr_t p1, uintptr_t p2) {
  std::lock_guard<std::mutex> l(m_sinkMutex);
  OrvaneSDK::ItovraCommandTarget* library = m_pLibrary.load(std::memory_order_relaxed);
  if (!library) return 1;
  library->PostCommand(command, p1, p2);
  return 0;
}

std::shared_ptr<OVAppendLog> OVReaderImpl::AppendLog() const {
  std::lock_guard<std::mutex> l(m_logMutex);
  return m_pAppendLog;
}

int OVReaderImpl::CurrentPlaylist(OVPlaylist** out) {
  if (!out) return 4;
  *out = m_pCurrent;
  if (!m_pCurrent) return 5;
  m_pCurrent->Retain();
  return 0;
}

int OVReaderImpl::CurrentTrack(OVTrack** out) {
  if (!out) return 4;
  *out = nullptr;
  if (!m_pCurrent || m_lCurrentTrack < 0) return 5;
  return m_pCurrent->GetTrack(out, static_cast<unsigned long>(m_lCurrentTrack)) == 0 && *out ? 0 : 5;
}

void OVReaderImpl::OnCommand(uint32_t command, uintptr_t p1, uintptr_t) {
  switch (command) {
    case RDRCMD_ENUMERATE:
      EnumeratePlaylists();
      break;
    case RDRCMD_SELECTPLAYLIST:
      SelectPlaylist(reinterpret_cast<OVPlaylist*>(p1));
      break;
    case RDRCMD_SETCURRENTTRACK:
      m_lCurrentTrack = OrvaneSDK::ParamToInt(p1);
      SendEvent(RDREVT_CURRENTTRACK, p1, 0);
      break;
    default:
      break;
  }
}

int OVReaderImpl::AddSourcePlaylist(OVSource* source, void* ctx) {
  auto* self = static_cast<OVReaderImpl*>(ctx);
  OVPlaylist* playlist = nullptr;
  if (source->Playlist(&playlist) != 0 || !playlist) return 1;
  if (self->m_pPlaylists->Add(playlist) != 0) {
    playlist->Release();
    return 1;
  }
  self->SendEvent(RDREVT_PLAYLISTADDED, reinterpret_cast<uintptr_t>(playlist), 0);
  playlist->Release();
  return 0;
}

__attribute__((no_sanitize("vptr"))) int OVReaderImpl::EnumeratePlaylists() {
  if (!m_pDb && m_pRecordcase && !m_pRecordcase->OpenLocked())
    Open(m_pRecordcase->Path(), m_pRecordcase, m_pRecordcase);
  if (m_pCurrent) m_pCurrent->Release();
  m_pCurrent = nullptr;
  SendEvent(RDREVT_PLAYLISTSCLEARED, 0, 0);
  if (!m_pPlaylists) return 1;
  m_pPlaylists->RemoveAll();
  OVSourceImpl::EnumerateSources(AddSourcePlaylist, this, this);
  if (m_pPlaylists->Count() > 0) {
    OVObject* first = nullptr;
    m_pPlaylists->At(0, &first);
    m_pCurrent = dynamic_cast<OVPlaylist*>(first);
    if (!m_pCurrent && first) first->Release();
  }
  if (!m_pCurrent) return 1;
  SendEvent(RDREVT_PLAYLISTSELECTED, reinterpret_cast<uintptr_t>(m_pCurrent), 0);
  return 0;
}

int OVReaderImpl::SelectPlaylist(OVPlaylist* playlist) {
  if (!playlist) return 4;
  if (m_pCurrent && m_pCurrent->IsEqual(playlist)) {
    playlist->Release();
    return 0;
  }
  if (m_pCurrent) m_pCurrent->Release();
  m_pCurrent = playlist;
  SendEvent(RDREVT_PLAYLISTSELECTED, reinterpret_cast<uintptr_t>(playlist), 0);
  return 0;
}

}  // namespace Orvane::Recordcase
