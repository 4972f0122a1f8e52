#include "recordcase/recordcase.h"

#include "recordcase/database.h"
#include "recordcase/disc_tasks.h"
#include "recordcase/library_tasks.h"
#include "recordcase/reader.h"
#include "recordcase/run_marks.h"
#include "recordcase/recordcase_impl.h"
#include "recordcase/scan_task.h"
#include "tovrapalette/file/file.h"

#include <chrono>
#include <thread>

namespace Orvane::Recordcase {

using OrvaneSDK::CtovraThread;

// ---- OVRecordcase ------------------------------------------------------------------------------

int OVRecordcase::Create(unsigned sourceId, OVRecordcase** out) {
  if (!out) return OV_INVALIDARG;
  *out = nullptr;
  OVRecordcaseImpl* impl = nullptr;
  const uint32_t r = CreateObject(&impl, sourceId);
  if (r != OV_OK) return static_cast<int>(r);
  if (!impl->Processor()) {
    impl->Release();
    return OV_NOMEMORY;
  }
  *out = impl;
  return OV_OK;
}

int OVRecordcase::CreateDatabase(const char* path) { return Recordcase::CreateDatabase(path); }

int OVRecordcase::UpdateTrack(OVTrack* track, SaveWhat what) {
  if (!track) return OV_INVALIDARG;
  if (!Running()) {
    track->Release();
    return OV_FAILURE;
  }
  PostCommand(RCCMD_UPDATETRACK, reinterpret_cast<uintptr_t>(track), static_cast<uintptr_t>(what));
  return OV_OK;
}

// ---- OVRecordcaseImpl --------------------------------------------------------------------------

OVRecordcaseImpl::OVRecordcaseImpl(unsigned sourceId) : OVRecordcase(sourceId) {
  OVProcessor::Create(sourceId, &m_pProcessor);
}

OVRecordcaseImpl::~OVRecordcaseImpl() {
  Uninitialize();
  // Commands posted after the threads stopped still hold references.
  DiscardWaiting();
  if (m_pProcessor) m_pProcessor->Release();
}

int OVRecordcaseImpl::Initialize(const char* path) {
  if (!path) return OV_INVALIDARG;
  if (m_lThreads.load()) return OV_FAILURE;
  if (!m_pProcessor) return OV_NOMEMORY;
  OpenOutcome outcome;
  int r = Recordcase::CreateDatabase(path, &outcome);
  m_strOpenFailure = outcome.failure;
  m_strWriteFailure = outcome.refused;
  // A file that another program keeps to itself is whole: the library runs with it, and the whole
  // opening (its reading as well as its writing) waits for that program on the task thread, ahead
  // of every change made meanwhile. Only a quit during the start gives it up.
  const bool openWaits = r != OV_OK && outcome.locked && !OpenWaitsAborted();
  m_lOpenLocked.store(r != OV_OK && outcome.locked ? 1 : 0, std::memory_order_release);
  if (openWaits) {
    r = OV_OK;
    // Nothing of the last run's marks can be read yet: this run's are kept apart until the file
    // holds them.
    RunMarks::Keep(path, true);
  }
  m_lStopping.store(0, std::memory_order_release);
  m_lDropWaiting.store(0, std::memory_order_release);
  m_lWritesWaiting.store(r == OV_OK && (outcome.writesWait || openWaits) ? 1 : 0, std::memory_order_release);
  // Without a library file the threads still run, so that every command is answered: its task
  // finds no path to open and ends with its failure event instead of waiting in the queue for ever.
  // Nothing opens the file again; no drive is scanned, as no disc could be stored.
  if (r == OV_OK) {
    m_strPath = path;
    // From now on SQLite holds locks on the file and its -shm for this process, which a close of
    // any descriptor of them would drop: no track's file that leads to them is ever opened.
    OrvaneSDK::CtovraFile::RefuseLibraryFiles(path);
    // A file that cannot be read yet gets these once it can (OnEvent): the connection's set-up
    // reads the file, and would hold the start for as long as a lock is waited for.
    if (!openWaits) KeepFileOpen();
  } else {
    m_strPath.clear();
  }
  m_lScanPending.store(0);
  m_lScanning.store(0);
  m_pProcessor->RegisterHandler(this);
  // Start answers non-zero once the thread runs.
  if (!m_pProcessor->Start(CtovraThread::PRIORITY_LOWEST) || !Start(CtovraThread::PRIORITY_LOWEST)) {
    Stop();
    m_pProcessor->Stop();
    m_pProcessor->UnregisterHandler(this);
    m_strPath.clear();
    if (m_pLog) m_pLog->Detach(OVAppendLog::kCloseWait);
    m_pLog.reset();
    CloseConnection(m_pKeep);
    m_pKeep = nullptr;
    if (r == OV_OK) OrvaneSDK::CtovraFile::AllowLibraryFiles(path);
    m_lWritesWaiting.store(0, std::memory_order_release);
    m_lOpenLocked.store(0, std::memory_order_release);
    return OV_FAILURE;
  }
  m_lThreads.store(1);
  if (r != OV_OK) return r;
  m_lRunning.store(1, std::memory_order_release);
  if (m_lWritesWaiting.load(std::memory_order_acquire)) {
    // Told before the task that ends the wait can run, so that its end is told after it.
    SendEvent(RCEVT_WRITESWAITING, 1, 0);
    OVTask* task = nullptr;
    const int created = OVTaskFinishOpening::Create(this, &task);
    Queue(created, task, false);
  }
  PostCommand(RCCMD_RESCANVOLUMES, 0, 0);
  m_monitor.Start([this] { PostCommand(RCCMD_RESCANVOLUMES, 0, 0); });
  return OV_OK;
}

void OVRecordcaseImpl::KeepFileOpen() {
  m_pKeep = OpenConnection(m_strPath.c_str());
  // A connection in WAL mode holds its shared lock from its first read until it closes.
  if (m_pKeep) ExecSql(m_pKeep, "SELECT count(*) FROM sqlite_master;");
  m_pLog = OVAppendLog::ForFile(m_strPath.c_str());
  if (m_pLog) m_pLog->Attach();
}

int OVRecordcaseImpl::Uninitialize() {
  if (!m_pProcessor) return OV_OK;
  // The status line promised that what was changed while another program held the file is stored
  // once it lets go: a quit keeps that promise unless the person chose otherwise.
  while (m_lThreads.load() && !m_lDropWaiting.load(std::memory_order_acquire) && ChangesWaiting(nullptr) > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  m_monitor.Stop();
  m_lRunning.store(0, std::memory_order_release);
  m_lStopping.store(1, std::memory_order_release);
  m_pProcessor->AbortCurrentTask();
  Stop();
  m_pProcessor->Stop();
  m_pProcessor->UnregisterHandler(this);
  // What never ran still carries references: tasks, and the objects of commands not turned into
  // tasks.
  DiscardWaiting();
  m_pProcessor->DropWaiting();
  m_lScanning.store(0);
  m_lScanPending.store(0);
  m_lThreads.store(0);
  const std::string path = m_strPath;
  m_lWritesWaiting.store(0, std::memory_order_release);
  m_lOpenLocked.store(0, std::memory_order_release);
  m_strPath.clear();
  // Every task's connection is closed by now. When no reader keeps the file open, the order
  // builders' connections and the log's watch close before this one, the last.
  if (m_pLog) m_pLog->Detach(OVAppendLog::kCloseWait);
  m_pLog.reset();
  CloseConnection(m_pKeep);
  m_pKeep = nullptr;
  if (!path.empty()) OrvaneSDK::CtovraFile::AllowLibraryFiles(path.c_str());
  m_lStopping.store(0, std::memory_order_release);
  return OV_OK;
}

void OVRecordcaseImpl::PostCommand(uint32_t command, uintptr_t p1, uintptr_t p2) {
  m_lCommandsQueued.fetch_add(1, std::memory_order_acq_rel);
  CtovraCommandTargetThreaded::PostCommand(command, p1, p2);
}

void OVRecordcaseImpl::CountWaiting(OVTask* task, WaitKind kind, int32_t n) {
  if (task && n > 0 && m_lWritesWaiting.load(std::memory_order_acquire)) task->CountIn(&m_alWaiting[kind], n);
}

int32_t OVRecordcaseImpl::CountedWaiting(WaitingChanges* out) const {
  WaitingChanges counted;
  int32_t* fields[WAIT_KINDS] = {&counted.files,  &counted.folders, &counted.plays,
                                 &counted.tracks, &counted.deletes, &counted.others};
  for (int k = 0; k < WAIT_KINDS; ++k) *fields[k] = m_alWaiting[k].load(std::memory_order_acquire);
  if (out) *out = counted;
  return counted.Total();
}

int OVRecordcaseImpl::ChangesWaiting(WaitingChanges* out) {
  // A command sent while writes wait becomes a counted task on the command thread, which waits for
  // nothing: the commands sent before this call are counted once it has handled them.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (m_lThreads.load() && m_lWritesWaiting.load(std::memory_order_acquire) &&
         m_lCommandsQueued.load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return CountedWaiting(out);
}

int OVRecordcaseImpl::Queue(int created, OVTask* task, bool abortScan) {
  if (created != OV_OK) return created;
  if (!task) return OV_NOMEMORY;
  m_pProcessor->PostCommand(PROCCMD_RUNTASK, reinterpret_cast<uintptr_t>(task), 0);
  if (abortScan) m_pProcessor->AbortLowPriorityTask();
  return OV_OK;
}

int OVRecordcaseImpl::QueueThenScan(int created, OVTask* task) {
  const int r = Queue(created, task);
  if (r != OV_OK || !AutoScan()) return r;
  // The scan is asked for only once the task is queued, and an idle turn is queued behind the task:
  // asked for earlier, an idle report of the processor's previous work could start the scan before
  // the task, and the task's tracks would never be analysed.
  m_lScanPending.store(1);
  m_pProcessor->PostCommand(OrvaneSDK::CMD_IDLE, 0, 0);
  return r;
}

int OVRecordcaseImpl::UpdatePlaylist(OVPlaylist* playlist) {
  if (!playlist) return OV_INVALIDARG;
  OVTask* task = nullptr;
  const int r = OVTaskSqlUpdatePlaylist::Create(this, playlist, &task);
  if (r != OV_OK) playlist->Release();
  CountWaiting(task, WAIT_OTHERS, 1);
  return Queue(r, task);
}

int OVRecordcaseImpl::UpdateTrackTask(OVTrack* track, SaveWhat what) {
  if (!track) return OV_INVALIDARG;
  OVTask* task = nullptr;
  const int r = OVTaskSqlUpdateTrack::Create(this, track, what, &task);
  if (r != OV_OK) track->Release();
  CountWaiting(task, what == SAVE_PLAYED ? WAIT_PLAYS : WAIT_TRACKS, 1);
  return Queue(r, task);
}

int OVRecordcaseImpl::UpdateTracks(OVArray* tracks) {
  if (!tracks) return OV_INVALIDARG;
  OVTask* task = nullptr;
  const int32_t count = int32_t(tracks->Count());
  const int r = OVTaskSqlUpdateTracks::Create(this, tracks, &task);
  if (r != OV_OK) tracks->Release();
  CountWaiting(task, WAIT_TRACKS, count);
  return Queue(r, task);
}

int OVRecordcaseImpl::AddToLibrary(OVArray* paths) {
  if (!paths) return OV_INVALIDARG;
  OVTask* task = nullptr;
  int32_t files = 0, folders = 0;
  if (m_lWritesWaiting.load(std::memory_order_acquire)) {
    for (uint32_t i = 0; i < paths->Count(); ++i) {
      OVObject* entry = nullptr;
      paths->At(i, &entry);
      if (auto* text = dynamic_cast<OVString*>(entry))
        ++(OrvaneSDK::CtovraFile::IsDirectory(text->cString()) ? folders : files);
      if (entry) entry->Release();
    }
  }
  const int r = OVTaskSqlAddToLibrary::Create(this, paths, &task);
  if (r != OV_OK) {
    paths->Release();
    return r;
  }
  CountWaiting(task, WAIT_FILES, files);
  CountWaiting(task, WAIT_FOLDERS, folders);
  return QueueThenScan(r, task);
}

int OVRecordcaseImpl::DeleteTracks(OVPlaylist* playlist, std::vector<int64_t>* keys) {
  if (!playlist || !keys) {
    if (playlist) playlist->Release();
    delete keys;
    return OV_INVALIDARG;
  }
  OVTask* task = nullptr;
  const int32_t count = int32_t(keys->size());
  const int r = OVTaskSqlDeleteFromLibrary::Create(this, playlist, keys, &task);
  if (r != OV_OK) {
    playlist->Release();
    delete keys;
  }
  CountWaiting(task, WAIT_DELETES, count);
  return Queue(r, task);
}

int OVRecordcaseImpl::ScanTracks(int countOnly) {
  OVTask* task = nullptr;
  const int r = OVTaskSqlScanTracks::Create(this, countOnly, &task);
  return Queue(r, task, false);
}

int OVRecordcaseImpl::Abort() {
  m_pProcessor->AbortCurrentTask();
  return OV_OK;
}

int OVRecordcaseImpl::ScanForDiscs() {
  OVTask* task = nullptr;
  const int r = OVTaskSqlScanDiscs::Create(this, &task);
  return Queue(r, task);
}

int OVRecordcaseImpl::UnmountDiscs() {
  OVTask* task = nullptr;
  const int r = OVTaskSqlUnmountDiscs::Create(this, &task);
  if (r != OV_OK) return r;
  // Pending tracks of the discs still in a drive, and of the library, are analysed next: a rescan
  // stopped the scan and forgot its progress, and at start-up it is what starts the scan. Asked for
  // once the task is queued (see QueueThenScan); the drive scan queued after it brings the idle turn
  // that starts the scan, so that the scan does not start between the two and is cut short.
  const int queued = Queue(r, task);
  if (queued == OV_OK && AutoScan()) m_lScanPending.store(1);
  return queued;
}

int OVRecordcaseImpl::ScanDisc(OVPlaylist* playlist) {
  if (!playlist) return OV_INVALIDARG;
  OVTask* task = nullptr;
  const int r = OVTaskSqlScanDisc::Create(this, playlist, &task);
  if (r != OV_OK) playlist->Release();
  return Queue(r, task);
}

int OVRecordcaseImpl::SubmitDisc(OVPlaylist* playlist) {
  if (!playlist) return OV_INVALIDARG;
  OVTask* task = nullptr;
  const int r = OVTaskSqlSubmitDisc::Create(this, playlist, &task);
  if (r != OV_OK) playlist->Release();
  CountWaiting(task, WAIT_OTHERS, 1);
  return Queue(r, task);
}

int OVRecordcaseImpl::UpdateDisc(OVObject* disc, OVPlaylist* playlist) {
  auto* d = dynamic_cast<Cddb::OVCddbDisc*>(disc);
  if (!d || !playlist) {
    if (disc) disc->Release();
    if (playlist) playlist->Release();
    return OV_INVALIDARG;
  }
  OVTask* task = nullptr;
  const int r = OVTaskSqlUpdateDisc::Create(this, d, playlist, &task);
  if (r != OV_OK) {
    d->Release();
    playlist->Release();
  }
  CountWaiting(task, WAIT_OTHERS, 1);
  return Queue(r, task);
}

int OVRecordcaseImpl::MountDisc(OVObject* disc, void* device) {
  auto* cd = static_cast<OrvaneSDK::CtovraCDDevice*>(device);
  auto* d = dynamic_cast<Cddb::OVCddbDisc*>(disc);
  if (!cd || (disc && !d)) {
    if (disc) disc->Release();
    if (cd) cd->Release();
    return OV_INVALIDARG;
  }
  OVTask* task = nullptr;
  const int r = OVTaskSqlMountDisc::Create(this, d, cd, &task);
  if (r != OV_OK) {
    if (d) d->Release();
    cd->Release();
    return r;
  }
  // The new disc's tracks are analysed next.
  return QueueThenScan(r, task);
}

void OVRecordcaseImpl::ForgetScan() {
  OVTaskSqlScanTracks::ResetCounts();
  m_pProcessor->AbortLowPriorityTask();
  // A scan that was in the middle of a step may count once more before it sees the abort: clear
  // the counters again on the task thread, after it has ended.
  m_pProcessor->PostCommand(PROCCMD_RESETSCAN, 0, 0);
}

void OVRecordcaseImpl::OnCommand(uint32_t command, uintptr_t p1, uintptr_t p2) {
  // Handled (its task queued and counted) once this returns.
  struct Handled {
    std::atomic<int32_t>& queued;
    ~Handled() { queued.fetch_sub(1, std::memory_order_acq_rel); }
  } handled{m_lCommandsQueued};
  switch (command) {
    case RCCMD_ADDFILES:
      AddToLibrary(reinterpret_cast<OVArray*>(p1));
      break;
    case RCCMD_DELETETRACKS:
      DeleteTracks(reinterpret_cast<OVPlaylist*>(p1), reinterpret_cast<std::vector<int64_t>*>(p2));
      break;
    case RCCMD_UPDATETRACKS:
      UpdateTracks(reinterpret_cast<OVArray*>(p1));
      break;
    case RCCMD_SCANTRACKS:
      m_lScanPending.store(1);
      m_pProcessor->PostCommand(OrvaneSDK::CMD_IDLE, 0, 0);
      break;
    case RCCMD_UPDATETRACK:
      UpdateTrackTask(reinterpret_cast<OVTrack*>(p1), static_cast<SaveWhat>(p2));
      break;
    case RCCMD_RESCANVOLUMES:
      ForgetScan();
      UnmountDiscs();
      ScanForDiscs();
      if (AutoScan()) m_pProcessor->PostCommand(OrvaneSDK::CMD_IDLE, 0, 0);
      break;
    case RCCMD_UPDATEPLAYLIST:
      UpdatePlaylist(reinterpret_cast<OVPlaylist*>(p1));
      break;
    case RCCMD_ABORT:
      Abort();
      break;
    case RCCMD_PAUSESCAN:
      ForgetScan();
      break;
    case RCCMD_MOUNTDISC:
      MountDisc(reinterpret_cast<OVObject*>(p1), reinterpret_cast<void*>(p2));
      break;
    case RCCMD_SCANDISC:
      ScanDisc(reinterpret_cast<OVPlaylist*>(p1));
      break;
    case RCCMD_UPDATEDISC:
      UpdateDisc(reinterpret_cast<OVObject*>(p1), reinterpret_cast<OVPlaylist*>(p2));
      break;
    case RCCMD_SUBMITDISC:
      SubmitDisc(reinterpret_cast<OVPlaylist*>(p1));
      break;
    default:
      break;
  }
}

void OVRecordcaseImpl::OnDropCommand(uint32_t command, uintptr_t p1, uintptr_t p2) {
  m_lCommandsQueued.fetch_sub(1, std::memory_order_acq_rel);
  auto release = [](auto* object) {
    if (object) object->Release();
  };
  switch (command) {
    case RCCMD_ADDFILES:
    case RCCMD_UPDATETRACKS:
      release(reinterpret_cast<OVArray*>(p1));
      break;
    case RCCMD_UPDATETRACK:
      release(reinterpret_cast<OVTrack*>(p1));
      break;
    case RCCMD_UPDATEPLAYLIST:
    case RCCMD_SCANDISC:
    case RCCMD_SUBMITDISC:
      release(reinterpret_cast<OVPlaylist*>(p1));
      break;
    case RCCMD_DELETETRACKS:
      release(reinterpret_cast<OVPlaylist*>(p1));
      delete reinterpret_cast<std::vector<int64_t>*>(p2);
      break;
    case RCCMD_MOUNTDISC:
      release(reinterpret_cast<OVObject*>(p1));
      release(reinterpret_cast<OrvaneSDK::CtovraCDDevice*>(p2));
      break;
    case RCCMD_UPDATEDISC:
      release(reinterpret_cast<OVObject*>(p1));
      release(reinterpret_cast<OVPlaylist*>(p2));
      break;
    default:
      break;
  }
}

void OVRecordcaseImpl::OnEvent(uint32_t, uint32_t code, uintptr_t p1, uintptr_t p2) {
  if (code == OrvaneSDK::EVT_IDLEDONE) {
    if (m_lScanning.load()) return;
    const bool unfinished = OVTaskSqlScanTracks::lTracksForStage1.load() != 0 ||
                            OVTaskSqlScanTracks::lTracksForStage2.load() != 0;
    if (m_lScanPending.load() || (AutoScan() && unfinished)) {
      m_lScanPending.store(0);
      m_lScanning.store(1);
      if (ScanTracks(0) != OV_OK) m_lScanning.store(0);
    }
    return;
  }
  if (code == RCEVT_SCANFINISHED) m_lScanning.store(0);
  if (code == RCEVT_WRITESWAITING && p1 == 0) {
    // The file may be in write-ahead mode only now: the record case's own connection takes its
    // place among the log's users, so that it keeps the mode while the library runs.
    if (m_pKeep)
      ExecSql(m_pKeep, "SELECT count(*) FROM sqlite_master;");
    else if (!m_pLog)
      KeepFileOpen();
    m_lWritesWaiting.store(0, std::memory_order_release);
    // Readers that found the file kept from them open it from now on.
    m_lOpenLocked.store(0, std::memory_order_release);
  }
  SendEvent(code, p1, p2);
}

}  // namespace Orvane::Recordcase
