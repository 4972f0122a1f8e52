#include "recordcase/scan_task.h"

#include "recordcase/database.h"
#include "recordcase/processor.h"
#include "recordcase/recordcase.h"

namespace Orvane::Recordcase {

std::atomic<int32_t> OVTaskSqlScanTracks::lTracksForStage1{0};
std::atomic<int32_t> OVTaskSqlScanTracks::lTracksForStage2{0};
std::atomic<int32_t> OVTaskSqlScanTracks::lTracksDoneInStage1{0};
std::atomic<int32_t> OVTaskSqlScanTracks::lTracksDoneInStage2{0};

namespace {

// The pending tracks of mounted discs, each with the device path of its own disc. Their rows come
// first, so that Create(row) reads them as it reads "SELECT *".
constexpr const char* kDiscTracks =
    "SELECT adstracks.*, sources.Path FROM adstracks "
    "JOIN adscontainer ON adscontainer.Track = adstracks.Key "
    "JOIN sources ON sources.Name = adscontainer.Playlist "
    "WHERE ((adstracks.Status & %d) = %d) AND sources.Path != '';";
constexpr const char* kLibraryTracks = "SELECT * FROM %q WHERE ((Status & %d) = %d);";

}  // namespace

void OVTaskSqlScanTracks::ResetCounts() {
  lTracksForStage1.store(0, std::memory_order_relaxed);
  lTracksForStage2.store(0, std::memory_order_relaxed);
  lTracksDoneInStage1.store(0, std::memory_order_relaxed);
  lTracksDoneInStage2.store(0, std::memory_order_relaxed);
}

int OVTaskSqlScanTracks::Create(OVRecordcaseImpl* recordcase, int countOnly, OVTask** out) {
  if (!recordcase || !out) {
    if (out) *out = nullptr;
    return OV_INVALIDARG;
  }
  OVTaskSqlScanTracks* task = nullptr;
  const uint32_t r = CreateObject(&task, recordcase, countOnly);
  *out = task;
  return static_cast<int>(r);
}

OVTaskSqlScanTracks::OVTaskSqlScanTracks(OVRecordcaseImpl* recordcase, int countOnly)
    : OVTaskSql(recordcase), m_bCountOnly(countOnly) {}

void OVTaskSqlScanTracks::Run(OVProcessor* processor) {
  m_pProcessor = processor;
  if (Open() == 0) {
    while (ScanTracks()) {
    }
    Close();
  } else {
    // Nothing can be scanned now: forget the progress, so that the idle task thread does not
    // start the same failing run again and again.
    ResetCounts();
  }
  processor->SendEvent(RCEVT_SCANFINISHED, 0, 0);
  m_pProcessor = nullptr;
}

int OVTaskSqlScanTracks::ScanTracks() {
  if (m_bCountOnly) ResetCounts();
  const int32_t total1 = GetScanCount(1) + lTracksDoneInStage1.load(std::memory_order_relaxed);
  if (total1 > lTracksForStage1.load(std::memory_order_relaxed)) lTracksForStage1.store(total1);
  const int32_t total2 = GetScanCount(2) + lTracksDoneInStage2.load(std::memory_order_relaxed);
  if (total2 > lTracksForStage2.load(std::memory_order_relaxed)) lTracksForStage2.store(total2);
  if (m_bCountOnly) return 0;

  OVTrackImpl* track = nullptr;
  if (CreateScanTrack(1, &track) == 0) {
    const int disc = m_bLastDisc;
    ScanInfo info{lTracksDoneInStage1.fetch_add(1) + 1, lTracksForStage1.load()};
    m_pProcessor->SendEvent(RCEVT_SCANSTAGE1, reinterpret_cast<uintptr_t>(&info),
                            reinterpret_cast<uintptr_t>(static_cast<OVTrack*>(track)));
    if (track->FirstScan() != 0 || (track->State() & STATUS_FIRSTSCAN)) {
      m_passed.insert({disc, track->Key()});
      // It was counted for the second stage too, which it will not reach in this run.
      if ((track->State() & STATUS_SECONDSCAN) && lTracksForStage2.load() > 0) lTracksForStage2.fetch_sub(1);
      track->Release();
      return Yield() ? 0 : 1;
    }
  } else if (CreateScanTrack(2, &track) == 0) {
    const int disc = m_bLastDisc;
    ScanInfo info{lTracksDoneInStage2.fetch_add(1) + 1, lTracksForStage2.load()};
    m_pProcessor->SendEvent(RCEVT_SCANSTAGE2, reinterpret_cast<uintptr_t>(&info),
                            reinterpret_cast<uintptr_t>(static_cast<OVTrack*>(track)));
    track->SecondScan(AbortFlag());
    if (Aborted()) {
      // Its results are dropped: the track stays pending and is counted again next time.
      lTracksDoneInStage2.fetch_sub(1);
      track->Release();
      return 0;
    }
    if (track->State() & STATUS_SECONDSCAN) {
      m_passed.insert({disc, track->Key()});
      track->Release();
      return Yield() ? 0 : 1;
    }
  } else {
    ResetCounts();
    return 0;
  }

  const int disc = m_bLastDisc;
  int r = OV_OK;
  if (disc) {
    // Written outside a transaction: a refusal is told by what fails from here.
    WatchFailures();
    r = track->UpdateTo(m_pDb, SAVE_ALL);
  } else {
    // In a transaction the readers are told of, as an edit's: a save nobody notes makes every
    // reader showing a large order while it is read anew look for deleted rows, on the surface's
    // thread, at each of the scan's saves.
    r = Begin(true) == 0 ? static_cast<int>(OV_OK) : static_cast<int>(OV_FAILURE);
    if (r == OV_OK) {
      NoteUpdates(SAVE_ALL, track);
      r = track->UpdateTo(m_pDb, SAVE_ALL);
      if (r != OV_OK && r != OV_NOTFOUND) MarkFailed();
      if (End() != 0) r = OV_FAILURE;
    }
  }
  if (r == OV_OK) {
    m_pProcessor->SendEvent(RCEVT_TRACKSUPDATED, 0, 0);
  } else if (r != OV_NOTFOUND) {
    // A save that fails now would fail at every step: pass the track over and say so.
    m_passed.insert({disc, track->Key()});
    m_pProcessor->SendEvent(RCEVT_WRITEFAILED, RCCMD_SCANTRACKS, WriteCause());
  }
  track->Release();
  return Yield() ? 0 : 1;
}

bool OVTaskSqlScanTracks::Yield() const {
  // Anything queued behind the scan goes first, also when it was queued before the scan began
  // (and so could not abort it).
  return Aborted() || (m_pProcessor && m_pProcessor->Waiting() > 0);
}

int OVTaskSqlScanTracks::GetScanCount(int state) { return CountLibraryTracks(state) + CountDiscTracks(state); }

int OVTaskSqlScanTracks::CountRows(sqlite3_stmt* stmt, int disc) {
  if (!stmt) return 0;
  int n = 0;
  while (StepSql(stmt) == SQLITE_ROW)
    if (!PassedOver(disc, sqlite3_column_int64(stmt, 0))) ++n;
  sqlite3_finalize(stmt);
  return n;
}

int OVTaskSqlScanTracks::CountLibraryTracks(int state) {
  return CountRows(PrepareFormatted(m_pDb, "SELECT Key FROM %q WHERE ((Status & %d) = %d);", kTableLibTracks, state,
                                    state),
                   0);
}

int OVTaskSqlScanTracks::CountDiscTracks(int state) {
  return CountRows(PrepareFormatted(m_pDb,
                                    "SELECT %q.Key FROM %q WHERE ((%q.Status & %d) = %d) AND (%q.Key IN (SELECT "
                                    "%q.Track FROM %q WHERE (%q.Playlist IN (SELECT Name FROM %q WHERE Path != ''))));",
                                    kTableAdsTracks, kTableAdsTracks, kTableAdsTracks, state, state, kTableAdsTracks,
                                    kTableAdsContainer, kTableAdsContainer, kTableAdsContainer, kTableSources),
                   1);
}

int OVTaskSqlScanTracks::CreateScanTrack(int state, OVTrackImpl** out) {
  if (!out) return OV_INVALIDARG;
  *out = nullptr;
  for (int disc = 1; disc >= 0; --disc) {
    sqlite3_stmt* stmt = disc ? PrepareFormatted(m_pDb, kDiscTracks, state, state)
                              : PrepareFormatted(m_pDb, kLibraryTracks, kTableLibTracks, state, state);
    if (!stmt) continue;
    while (StepSql(stmt) == SQLITE_ROW) {
      if (PassedOver(disc, sqlite3_column_int64(stmt, kColKey))) continue;
      OVTrackImpl* track = nullptr;
      if (OVTrackImpl::Create(stmt, nullptr, &track) != 0 || !track) {
        // A row that makes no track cannot be analysed either.
        m_passed.insert({disc, sqlite3_column_int64(stmt, kColKey)});
        continue;
      }
      if (disc) track->Mount(ColumnText(stmt, kTrackColumnCount));
      sqlite3_finalize(stmt);
      m_bLastDisc = disc;
      *out = track;
      return 0;
    }
    sqlite3_finalize(stmt);
  }
  return 1;
}

}  // namespace Orvane::Recordcase
