#pragma once
// The record case's implementation: it owns the task processor, turns each command into a task,
// and decides on the task thread's idle reports when the analysis scan starts or resumes.

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "recordcase/processor.h"
#include "recordcase/recordcase.h"
#include "tovrapalette/base/command_target.h"
#include "tovrapalette/cd/media_monitor.h"

namespace Orvane::Recordcase {

class OVAppendLog;

class OVRecordcaseImpl : public OVRecordcase, public OrvaneSDK::ItovraEventHandler {
 public:
  explicit OVRecordcaseImpl(unsigned sourceId);
  ~OVRecordcaseImpl() override;

  int Initialize(const char* path) override;
  int Uninitialize() override;
  const char* Path() override { return m_strPath.c_str(); }
  const char* OpenFailure() override { return m_strOpenFailure.c_str(); }
  int OpenLocked() override { return m_lOpenLocked.load(std::memory_order_acquire); }
  int WritesWaiting() override { return m_lWritesWaiting.load(std::memory_order_acquire); }
  int ChangesWaiting(WaitingChanges* out) override;
  void DropWaitingChanges() override { m_lDropWaiting.store(1, std::memory_order_release); }
  // Counts every command sent, until it has been turned into a task (or dropped).
  void PostCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override;
  const char* WriteFailure() override { return m_strWriteFailure.c_str(); }
  int AutoScan() override { return m_lAutoScan.load(std::memory_order_relaxed); }
  void SetAutoScan(int on) override { m_lAutoScan.store(on ? 1 : 0, std::memory_order_relaxed); }

  // The task operations. Each takes over the references it is given (released also on failure),
  // queues its task and stops a running analysis scan. 0 queued; 4 without a needed argument;
  // 2 without memory.
  virtual int ScanForDiscs();
  virtual int ScanDisc(OVPlaylist* playlist);
  virtual int UpdatePlaylist(OVPlaylist* playlist);
  // The task for a track update (what RCCMD_UPDATETRACK runs; the sink's UpdateTrack queues it).
  virtual int UpdateTrackTask(OVTrack* track, SaveWhat what);
  virtual int UpdateTracks(OVArray* tracks);
  virtual int AddToLibrary(OVArray* paths);
  virtual int DeleteTracks(OVPlaylist* playlist, std::vector<int64_t>* keys);
  // The analysis scan; it does not abort itself.
  virtual int ScanTracks(int countOnly);
  // Aborts the running task, whatever its kind. 0.
  virtual int Abort();
  // disc: an OVCddbDisc or null (a blank disc from the drive's TOC); device: the CtovraCDDevice.
  virtual int MountDisc(OVObject* disc, void* device);
  virtual int UnmountDiscs();
  virtual int UpdateDisc(OVObject* disc, OVPlaylist* playlist);
  virtual int SubmitDisc(OVPlaylist* playlist);

  // Only the processor sends to it, on the task thread.
  void OnEvent(uint32_t source, uint32_t code, uintptr_t p1, uintptr_t p2) override;
  void OnCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override;

  OVProcessor* Processor() { return m_pProcessor; }
  int ScanPending() const { return m_lScanPending.load(std::memory_order_relaxed); }
  // Set as Uninitialize begins: a task's wait for a lock ends.
  bool Stopping() const { return m_lStopping.load(std::memory_order_acquire) != 0; }
  int Scanning() const { return m_lScanning.load(std::memory_order_relaxed); }

  static int CreateDatabase(const char* path) { return OVRecordcase::CreateDatabase(path); }

 protected:
  int Running() override { return m_lRunning.load(std::memory_order_acquire); }
  // A command that will not run (the queue was full, or the library stopped): its references go.
  void OnDropCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override;

 private:
  // Queues the task and asks the processor to stop a scan for it. 0, or the creation's failure.
  int Queue(int created, OVTask* task, bool abortScan = true);
  // Queues the task, then, with auto-scan on, asks for the analysis scan to follow it.
  int QueueThenScan(int created, OVTask* task);
  void ForgetScan();
  // The kinds of WaitingChanges, in its order.
  enum WaitKind { WAIT_FILES, WAIT_FOLDERS, WAIT_PLAYS, WAIT_TRACKS, WAIT_DELETES, WAIT_OTHERS, WAIT_KINDS };
  // While changes wait for another program, counts the task as n changes of the kind.
  void CountWaiting(OVTask* task, WaitKind kind, int32_t n);
  // The tasks counted by CountWaiting that have not run yet.
  int32_t CountedWaiting(WaitingChanges* out) const;
  // Opens the record case's own connection (see m_pKeep) and takes its share of the file's log.
  void KeepFileOpen();

  std::string m_strPath;
  std::string m_strOpenFailure;
  std::string m_strWriteFailure;
  // Set by Initialize while another program keeps the file from being read; the opening that
  // waits for it clears it (on the task thread) once the file can be read and written.
  std::atomic<int32_t> m_lOpenLocked{0};
  // Open from Initialize to Uninitialize: it keeps the file in WAL mode while the library runs, so
  // that a task's connection, the last one open for a moment, does not take it out; its close puts
  // the file at rest (CloseConnection).
  sqlite3* m_pKeep = nullptr;
  // The file's log, which the record case owns with the readers: the last of them to close closes
  // every other connection of the file first (the order builders', the log's watch).
  std::shared_ptr<OVAppendLog> m_pLog;
  std::atomic<int32_t> m_lAutoScan{1};
  std::atomic<int32_t> m_lScanPending{0};
  std::atomic<int32_t> m_lScanning{0};
  std::atomic<int32_t> m_lRunning{0};
  std::atomic<int32_t> m_lStopping{0};
  std::atomic<int32_t> m_lWritesWaiting{0};
  // Changes asked for while writes waited, not yet run, by WaitKind.
  std::atomic<int32_t> m_alWaiting[WAIT_KINDS] = {};
  std::atomic<int32_t> m_lDropWaiting{0};
  // Commands sent and not yet handled by the command thread.
  std::atomic<int32_t> m_lCommandsQueued{0};
  // Set while the threads run, also without a library file (when m_lRunning stays 0).
  std::atomic<int32_t> m_lThreads{0};
  OVProcessor* m_pProcessor = nullptr;
  // A disc put in or taken out: the drives are scanned again.
  OrvaneSDK::CtovraMediaMonitor m_monitor;
};

}  // namespace Orvane::Recordcase
