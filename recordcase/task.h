#pragma once
// Tasks run one at a time on the library's task thread. A library task owns one connection to the
// library file for the time it runs, and its writes either all reach the file or are reported as
// failed.

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "recordcase/database.h"
#include "recordcase/track.h"
#include "tovrapalette/base/object.h"

namespace Orvane::Recordcase {

class OVAppendTransaction;
class OVProcessor;
class OVRecordcaseImpl;
class OVTrackImpl;

class OVTask : public OVObject {
 public:
  ~OVTask() override {
    for (const Counted& c : m_counted)
      if (c.in) c.in->fetch_sub(c.n, std::memory_order_acq_rel);
  }
  virtual void Run(OVProcessor* processor) = 0;
  virtual int CanDelay() { return 0; }

  // Written by other threads; the task looks at it between steps.
  void SetAbort() { m_lAbort.store(1, std::memory_order_relaxed); }
  int Aborted() const { return m_lAbort.load(std::memory_order_relaxed); }
  std::atomic<int32_t>* AbortFlag() { return &m_lAbort; }

  // Counts the task as n changes in counter from now until it has run or is dropped (the owner of
  // the counter outlives its tasks). Before the task is queued; in two counters at most.
  void CountIn(std::atomic<int32_t>* counter, int32_t n) {
    for (Counted& c : m_counted) {
      if (c.in) continue;
      c = {counter, n};
      counter->fetch_add(n, std::memory_order_acq_rel);
      return;
    }
  }

 protected:
  std::atomic<int32_t> m_lAbort{0};

 private:
  struct Counted {
    std::atomic<int32_t>* in = nullptr;
    int32_t n = 0;
  };
  Counted m_counted[2];
};

class OVTaskSql : public OVTask {
 public:
  // The record case is not retained; every connection opens the library file whose path it holds
  // now (copied, so that a task outlives a change of path).
  explicit OVTaskSql(OVRecordcaseImpl* recordcase);
  // A task on a library file of its own choosing (tools and tests without a record case).
  OVTaskSql(OVRecordcaseImpl* recordcase, const char* path);
  ~OVTaskSql() override;

  // 0 with a connection open, 1 when the file cannot be opened. The connection waits for a lock as
  // every connection does, and not at all once the record case stops.
  int Open();
  // Rolls back a transaction that was begun and not ended, then closes. 0.
  int Close();
  // Starts a transaction that holds the write lock from its start, so that its writes cannot meet
  // another writer half-way. 0, or 1 (no connection, or the lock could not be had in time).
  // appendsOnly: the transaction only inserts new track rows (or touches no track row at all, or
  // updates rows named with NoteUpdates); its commit is announced in the file's append log, so
  // that readers merge instead of reading again.
  int Begin(bool appendsOnly = false);
  // Commits; when a write inside the transaction failed (MarkFailed) or the commit cannot get its
  // lock in time, rolls everything back instead. 0 committed, 1 nothing of it stored.
  int End();
  // 0, or 1 when no connection is open or the statement failed.
  int Compact();

  // The running transaction (begun with appendsOnly) updates this track's row and inserts none:
  // its play data alone, or every column. Readers learn which rows and columns changed.
  void NoteUpdates(SaveWhat what, OVTrackImpl* track);

  // Why the task's writes were refused (RCWRITECAUSE, p2 of RCEVT_WRITEFAILED): the first statement
  // that failed since the connection opened or the running transaction began, as SQLite and the
  // system answered it.
  uint32_t WriteCause() const;

  // A write of the running transaction failed: End must not commit the rest as if it had worked.
  void MarkFailed() { m_bFailed = 1; }
  int Failed() const { return m_bFailed; }
  int InTransaction() const { return m_bInTransaction; }

  sqlite3* Connection() const { return m_pDb; }
  OVRecordcaseImpl* Recordcase() const { return m_pRecordcase; }

 protected:
  OVRecordcaseImpl* m_pRecordcase;
  std::string m_strPath;
  sqlite3* m_pDb = nullptr;
  const LockWait m_lockWait;
  int m_bInTransaction = 0;
  int m_bFailed = 0;
  std::unique_ptr<OVAppendTransaction> m_pAppend;  // the running transaction's, when it only appends
  bool m_bUpdatesNamed = false;
};

// The task creators' common form: a task T made for the record case from args, in *out (null on
// failure). OV_OK, or OV_INVALIDARG without a record case or out, or what CreateObject answered.
template <typename T, typename... Args>
int CreateTask(OVRecordcaseImpl* recordcase, OVTask** out, Args... args) {
  if (!recordcase || !out) {
    if (out) *out = nullptr;
    return OV_INVALIDARG;
  }
  T* task = nullptr;
  const uint32_t r = CreateObject(&task, recordcase, args...);
  *out = task;
  return static_cast<int>(r);
}

}  // namespace Orvane::Recordcase
