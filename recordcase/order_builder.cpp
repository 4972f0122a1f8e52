// The order of a large playlist read on a thread of its own, through a connection of its own, so
// that a change of sort or filter never holds up the surface's thread for the reading; and the
// playlist's side of it: asking for an order, taking it, showing the old one meanwhile.
//
// Threads. A playlist's own state (m_order, m_matches, m_count, m_build) belongs to the thread that
// reads the playlist (the surface's, or the task thread's for a playlist of a task's own) and is
// touched by no other. The builder is shared: the playlist and the builder's detached thread each
// hold it, the job and the result pass between them under its mutex, and the generation it reads
// for is an atomic the reading's progress handler checks. Everything large is freed on the
// builder's thread, outside that mutex: the order a playlist replaces with a new one (Dispose), a
// reading nobody took or a newer job overtook, the playlist's order when the playlist goes (its
// destructor hands it over, lets go with Stop and waits for nothing), and at last the builder
// itself and its connection, when the thread ends. A reading taken (Take) moves to the playlist's
// thread and becomes its order. Orders kept in the file's log for its other readers are shared and
// immutable; whoever lets go of one last frees it.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "recordcase/database.h"
#include "recordcase/playlist_impl.h"
#include "recordcase/playlist_order.h"
#include "recordcase/reader.h"
#include "recordcase/source.h"
#include "recordcase/unicode_like.h"

namespace Orvane::Recordcase {

using namespace order_detail;

namespace {

std::atomic<int64_t> g_backgroundOrderFrom{20000};
std::atomic<bool> g_holdBackgroundOrders{false};
std::atomic<bool> g_failThreadStarts{false};

// The statements that answer meanwhile (the count's look and the pages) get this long in all, for
// one change of sort or filter: a sort that its index cannot give in order (a column pair sorted
// in opposite directions) or a filter that few rows match makes a statement sort or step through
// the whole table, and what it could not answer in time is left empty until the order is there.
std::atomic<int64_t> g_provisionalTimeUs{4000};

}  // namespace

void OVPlaylistImpl::SetBackgroundOrderFrom(int64_t rows) { g_backgroundOrderFrom.store(rows); }
void OVPlaylistImpl::HoldBackgroundOrders(bool hold) { g_holdBackgroundOrders.store(hold); }
void OVPlaylistImpl::FailThreadStarts(bool fail) { g_failThreadStarts.store(fail); }
void OVPlaylistImpl::SetProvisionalTime(std::chrono::microseconds time) { g_provisionalTimeUs.store(time.count()); }
std::chrono::microseconds OVPlaylistImpl::ProvisionalTime() { return std::chrono::microseconds(g_provisionalTimeUs.load()); }
int64_t OVPlaylistImpl::BackgroundOrderFrom() { return g_backgroundOrderFrom.load(); }

class OVPlaylistImpl::OrderBuilder : public OVAppendLog::User {
 public:
  struct Job {
    uint64_t generation = 0;
    int32_t kind = 0;
    int64_t key = 0;
    std::string table;
    int32_t column = 0;
    bool descending = false;
    std::string filter;
    std::string keySql;
    std::string matchSql;  // empty: the key statement applies the filter itself
  };
  struct Result {
    uint64_t generation = 0;
    bool ok = false;
    bool copied = false;  // the other reader's order, not read from the file
    bool refused = false;  // the filter's search was refused for its work: reading it again fails too
    RowOrder order;
    KeySet matches;
  };

  // The builder's thread holds it too, and ends it: the owner lets go with Stop and does not wait
  // for a reading to end, its connection to close or a large order to be freed (at a million rows,
  // up to 17 ms of the surface's thread). The last owner of the file to close waits for its
  // connection (OVAppendLog::Detach). Null when no thread could be made (the system is out of
  // threads or memory): the order is read on the caller's thread, as when there is no builder.
  static std::shared_ptr<OrderBuilder> Launch(std::string path) {
    std::shared_ptr<OrderBuilder> b(new OrderBuilder(std::move(path)));
    if (b->m_pLog) b->m_pLog->AddUser(b);
    try {
      if (g_failThreadStarts.load())
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
      std::thread([b] { b->Run(); }).detach();
    } catch (const std::system_error&) {
      return nullptr;
    }
    return b;
  }
  void Stop() override {
    {
      std::lock_guard<std::mutex> l(m_mutex);
      m_bStop = true;
      m_stopped.store(true);
      m_latest.store(0);  // a reading under way ends at its next check
    }
    {
      // A statement that is not stepping through rows (a wait, a sort) ends too.
      std::lock_guard<std::mutex> l(m_dbMutex);
      if (m_pDb) sqlite3_interrupt(m_pDb);
    }
    m_wake.notify_all();
  }
  bool Stopped() const { return m_stopped.load(); }
  bool WaitClosed(std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock<std::mutex> l(m_mutex);
    return m_done.wait_until(l, deadline, [&] { return m_bClosed; });
  }
  // Frees what the owner read before on the builder's thread, where it costs no frame.
  void Dispose(std::unique_ptr<Result> old) {
    {
      std::lock_guard<std::mutex> l(m_mutex);
      m_dispose.push_back(std::move(old));
    }
    m_wake.notify_all();
  }

  // Starts reading; a reading under way for an earlier job stops. The job's generation.
  uint64_t Start(Job job) {
    uint64_t generation;
    {
      std::lock_guard<std::mutex> l(m_mutex);
      generation = job.generation = ++m_ullNext;
      m_latest.store(generation);
      m_job = std::move(job);
      m_bHasJob = true;
      DropResult();
    }
    m_wake.notify_all();
    return generation;
  }
  bool Done(uint64_t generation) const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_pResult && m_pResult->generation == generation;
  }
  std::unique_ptr<Result> Take(uint64_t generation) {
    std::lock_guard<std::mutex> l(m_mutex);
    if (!m_pResult || m_pResult->generation != generation) return nullptr;
    return std::move(m_pResult);
  }
  // Until the job's reading has ended (or was overtaken by another job).
  void WaitDone(uint64_t generation) {
    std::unique_lock<std::mutex> l(m_mutex);
    m_done.wait(l, [&] {
      return m_bStop || m_latest.load() != generation || (m_pResult && m_pResult->generation == generation);
    });
  }
  // The reading under way is not wanted any more.
  void Cancel() {
    {
      std::lock_guard<std::mutex> l(m_mutex);
      m_latest.store(0);
      m_bHasJob = false;
      DropResult();
    }
    m_wake.notify_all();
  }

 private:
  // A reading nobody took goes to be freed on the builder's thread, not the caller's. Under m_mutex.
  void DropResult() {
    if (m_pResult) m_dispose.push_back(std::move(m_pResult));
  }

  struct Interrupt {
    const std::atomic<uint64_t>* latest;
    uint64_t generation;
  };
  static int Interrupted(void* p) {
    auto* i = static_cast<Interrupt*>(p);
    return i->latest->load(std::memory_order_relaxed) != i->generation ? 1 : 0;
  }

  sqlite3* OpenDb() {
    sqlite3* db = nullptr;
    // Read-write although it only reads: a read-only connection that closes last leaves the -wal and
    // -shm behind, where any other checkpoints the log and puts the file at rest (CloseConnection).
    if (sqlite3_open_v2(m_strPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        RegisterUnicodeLike(db) != SQLITE_OK) {
      sqlite3_close(db);
      return nullptr;
    }
    // A stopped builder does not wait for a lock.
    SetBusyWait(db, &m_lockWait);
    ExecSql(db, "PRAGMA cache_size = -32768;");
    return db;
  }

  bool Build(sqlite3* db, const Job& job, Result* r) {
    Interrupt stop{&m_latest, job.generation};
    sqlite3_progress_handler(db, 10000, Interrupted, &stop);
    bool ok = false;
    {
      ReadTransaction txn(db);
      RowOrder& o = r->order;
      const bool twoPass = !job.matchSql.empty();
      // The order is of use only when the state of the file it was read from is known.
      o.counter = txn.ok() && m_pLog ? m_pLog->BeginRead(db) : -1;
      ok = o.counter >= 0 && ReadMaxKey(db, job.table.c_str(), &o.maxKey) == 0;
      // The other reader of the file (the controller beside the desktop) read this very order of
      // the file as it is: a copy costs less than reading it, and is made here rather than on the
      // surface's thread, where copying a large order would cost frames.
      const std::shared_ptr<const OVSharedOrder> last = ok && m_pLog ? m_pLog->LastOrder() : nullptr;
      if (last && last->kind == job.kind && last->key == job.key && last->table == job.table && last->order.valid &&
          last->order.sortColumn == job.column && last->order.descending == job.descending &&
          last->order.filter == job.filter && last->order.counter == o.counter && last->order.maxKey == o.maxKey) {
        o = last->order;
        r->copied = true;
      }
      if (ok && !r->copied) {
        int read = twoPass ? ReadKeySet(db, job.matchSql.c_str(), &r->matches) : 0;
        if (read == 0) read = ReadOrderRows(db, job.keySql.c_str(), twoPass ? &r->matches : nullptr, &o);
        r->refused = read == 2;
        ok = read == 0;
        if (ok) ReadTableShape(db, job.table.c_str(), o.maxKey, &o.tableRows, &o.topPath);
      }
      if (ok && !r->copied) {
        o.mergeable = std::strchr(SortTerm(job.column), ',') == nullptr && !TableHasCollation(db, job.table.c_str());
        r->matches.filter = job.filter;
      }
    }
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    if (!ok) return false;
    if (r->copied) return true;
    RowOrder& o = r->order;
    IndexKeys(&o);
    o.sortColumn = job.column;
    o.descending = job.descending;
    o.filter = job.filter;
    o.valid = true;
    // The other reader of the file shows the same playlist: it takes this order as it would its own.
    if (m_pLog)
      m_pLog->KeepOrder(std::make_shared<const OVSharedOrder>(OVSharedOrder{job.kind, job.key, job.table, o}));
    return true;
  }

  explicit OrderBuilder(std::string path) : m_strPath(std::move(path)), m_pLog(OVAppendLog::ForFile(m_strPath.c_str())) {}

  void Run() {
    sqlite3* db = nullptr;
    std::unique_lock<std::mutex> l(m_mutex);
    for (;;) {
      m_wake.wait(l, [&] { return m_bStop || m_bHasJob || !m_dispose.empty(); });
      if (!m_dispose.empty()) {
        std::vector<std::unique_ptr<Result>> old;
        old.swap(m_dispose);
        l.unlock();
        old.clear();
        l.lock();
        continue;
      }
      if (m_bStop) break;
      Job job = std::move(m_job);
      m_bHasJob = false;
      // Held (by a test) until let go, or until the job is not wanted any more.
      while (g_holdBackgroundOrders.load() && !m_bStop && m_latest.load() == job.generation) {
        l.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        l.lock();
      }
      l.unlock();
      auto r = std::make_unique<Result>();
      r->generation = job.generation;
      if (!db) {
        db = OpenDb();
        std::lock_guard<std::mutex> g(m_dbMutex);
        m_pDb = db;
      }
      r->ok = db && Build(db, job, r.get());
      l.lock();
      if (job.generation == m_latest.load()) {
        m_pResult = std::move(r);
        m_done.notify_all();
      } else {
        // Overtaken: freed here, outside the lock the surface's thread takes to ask for its order.
        l.unlock();
        r.reset();
        l.lock();
      }
    }
    m_done.notify_all();
    l.unlock();
    {
      std::lock_guard<std::mutex> g(m_dbMutex);
      m_pDb = nullptr;
    }
    CloseConnection(db);
    l.lock();
    m_bClosed = true;
    l.unlock();
    m_done.notify_all();
  }

  const std::string m_strPath;
  const std::shared_ptr<OVAppendLog> m_pLog;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake, m_done;
  bool m_bStop = false;
  bool m_bClosed = false;  // the thread closed its connection
  bool m_bHasJob = false;
  std::atomic<bool> m_stopped{false};
  // The connection's wait for a lock, which a stop ends.
  const LockWait m_lockWait{LockWait::kBusyTimeout, LockWait::Clock::time_point::max(),
                            [this] { return m_stopped.load(); }};
  // The connection while it is open, for Stop to interrupt.
  std::mutex m_dbMutex;
  sqlite3* m_pDb = nullptr;
  Job m_job;
  uint64_t m_ullNext = 0;
  std::atomic<uint64_t> m_latest{0};
  std::unique_ptr<Result> m_pResult;
  std::vector<std::unique_ptr<Result>> m_dispose;
};

OVPlaylistImpl::~OVPlaylistImpl() {
  if (m_pBuilder) {
    // A large order is freed on the builder's thread, as the thread itself ends.
    auto old = std::make_unique<OrderBuilder::Result>();
    std::swap(old->order, m_order);
    std::swap(old->matches, m_matches);
    m_pBuilder->Dispose(std::move(old));
    m_pBuilder->Stop();
  }
  if (m_pSource) m_pSource->Release();
}

OVPlaylistImpl::OrderState OVPlaylistImpl::AwaitOrder(sqlite3* db) {
  OrderState r = EnsureOrder(db);
  if (r == OrderState::kPending && m_pBuilder && m_build.valid) {
    m_pBuilder->WaitDone(m_build.generation);
    r = EnsureOrder(db);  // takes what the builder read
  }
  if (r != OrderState::kPending) return r;
  // A commit that cannot be merged came while the builder read: read it here rather than wait again.
  m_pBuilder->Cancel();
  m_build.valid = false;
  int32_t column;
  bool descending;
  SortState(&column, &descending);
  const int64_t version = ReadVersion(db);
  if (version < 0 || ReadFilePlace(db, &m_order.counter, &m_order.maxKey) != 0) return OrderState::kFailed;
  switch (BuildOrderHere(db, column, descending, version, SharedLog().get(), false)) {
    case OrderState::kReady:
      return EnsureOrder(db);
    case OrderState::kRefused:
      // The rows of the filter before, waited for as these were.
      RefuseFilter();
      return AwaitOrder(db);
    default:
      return OrderState::kFailed;
  }
}

int OVPlaylistImpl::OrderPending() {
  // An answer given while the order was read is said to be pending although the order came since
  // (the builder ended, or a read took what it read): else a surface that asks right after its
  // reads would keep a provisional count, or rows left empty, with no arrival to come.
  const bool answeredMeanwhile = std::exchange(m_bAnsweredMeanwhile, false);
  if (!m_pBuilder || !m_build.valid) return answeredMeanwhile ? 1 : 0;
  int32_t column;
  bool descending;
  SortState(&column, &descending);
  // A sort or filter changed since: its order is not there either. It is read when the rows are
  // next asked for, which the change's own event has its surfaces do; were the change taken for an
  // arrival, a surface's tick would read its rows before that event, and again at it.
  if (m_build.column != column || m_build.descending != descending || m_build.filter != m_strFilter) return 1;
  return m_pBuilder->Done(m_build.generation) && !answeredMeanwhile ? 0 : 1;
}

OVPlaylistImpl::Taken OVPlaylistImpl::TakeBuiltOrder(sqlite3* db, int32_t column, bool descending, int64_t version) {
  const bool asked = m_pBuilder && m_build.valid && m_build.column == column && m_build.descending == descending &&
                     m_build.filter == m_strFilter;
  if (!asked) return Taken::kNothing;
  std::unique_ptr<OrderBuilder::Result> r = m_pBuilder->Take(m_build.generation);
  if (!r) return Taken::kReading;
  m_build.valid = false;
  if (!r->ok) return r->refused ? Taken::kRefused : Taken::kFailed;
  int64_t now = -1, maxKey = 0;
  if (ReadFilePlace(db, &now, &maxKey) != 0 || r->order.counter < 0 || r->order.counter > now) return Taken::kNothing;
  const bool same = r->order.counter == now;
  // The order shown until now goes back to the builder's thread to be freed.
  std::swap(m_order, r->order);
  m_order.ownChanges = sqlite3_total_changes64(db);
  m_order.version = version;
  if (r->matches.valid) {
    std::swap(m_matches, r->matches);
    m_matches.version = version;
  }
  ++m_ullBuilds;
  if (r->copied) ++m_ullCopies;
  m_pBuilder->Dispose(std::move(r));
  if (same || MergeAppended(db, version) == Merge::kMerged) return Taken::kCurrent;
  // Commits came while it was read (an add or a scan commits more often than a large order can be
  // read): it is shown as it was read while it is read once more.
  m_order.version = -1;
  m_matches.version = -1;
  return Taken::kBehind;
}

OVPlaylistImpl::Background OVPlaylistImpl::OrderInBackground(sqlite3* db, int32_t column, bool descending,
                                                             int64_t version) {
  switch (TakeBuiltOrder(db, column, descending, version)) {
    case Taken::kCurrent:
      return Background::kReady;
    case Taken::kReading:
      return Background::kPending;
    case Taken::kBehind:
      return StartBuild(column, descending) ? Background::kReady : Background::kReadHere;
    case Taken::kFailed:
      return Background::kReadHere;  // the builder could not read it: read here
    case Taken::kRefused:
      return Background::kRefused;  // read here, it would be refused again
    case Taken::kNothing:
      break;
  }
  return StartBuild(column, descending) ? Background::kPending : Background::kReadHere;
}

bool OVPlaylistImpl::StartBuild(int32_t column, bool descending) {
  OVReaderImpl* reader = m_pSource ? m_pSource->Reader() : nullptr;
  if (!reader || reader->Path().empty()) return false;
  // A builder stopped as the file's last owner closed does not read again.
  if (!m_pBuilder || m_pBuilder->Stopped()) m_pBuilder = OrderBuilder::Launch(reader->Path());
  if (!m_pBuilder) return false;
  OrderBuilder::Job job;
  job.kind = m_eKind;
  job.key = m_llKey;
  job.table = TrackTable();
  job.column = column;
  job.descending = descending;
  job.filter = m_strFilter;
  const char* direction = descending ? "DESC" : "ASC";
  char* matchSql = m_strFilter.empty() ? nullptr : FilterKeysSql(m_strFilter);
  char* keySql = KeyQuerySql(SortTerm(column), direction, matchSql ? std::string() : m_strFilter);
  if (matchSql) job.matchSql = matchSql;
  if (keySql) job.keySql = keySql;
  sqlite3_free(matchSql);
  sqlite3_free(keySql);
  if (job.keySql.empty()) return false;
  m_build.generation = m_pBuilder->Start(std::move(job));
  m_build.valid = true;
  m_provisionalLeft = std::chrono::microseconds(g_provisionalTimeUs.load());
  m_build.column = column;
  m_build.descending = descending;
  m_build.filter = m_strFilter;
  return true;
}

OVPlaylistImpl::OrderState OVPlaylistImpl::RefreshInBackground(sqlite3* db, int32_t column, bool descending,
                                                               int64_t version) {
  const Taken taken = TakeBuiltOrder(db, column, descending, version);
  // Until the new order is read, the order as it was.
  if (taken == Taken::kCurrent || taken == Taken::kReading) return OrderState::kReady;
  if (taken == Taken::kRefused) return OrderState::kRefused;
  return StartBuild(column, descending) ? OrderState::kReady : BuildOrder(db, column, descending, version);
}

}  // namespace Orvane::Recordcase
