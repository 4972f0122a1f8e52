#pragma once
// The analysis scan: every pending first scan (length, automatic cues), then every pending second
// scan (tempo, beat grid, peaks), tracks of mounted discs before library tracks, each track saved
// as soon as it is analysed. It is the one task that a newly queued task stops; the record case
// resumes it when the task thread is idle again.

#include <atomic>
#include <cstdint>
#include <set>
#include <utility>

#include "recordcase/task.h"
#include "recordcase/track.h"

namespace Orvane::Recordcase {

class OVTaskSqlScanTracks : public OVTaskSql {
 public:
  // Progress shown to the user, over runs: a stopped run keeps them so that the next run goes on
  // counting; a run that finds nothing more to do clears them.
  static std::atomic<int32_t> lTracksForStage1;
  static std::atomic<int32_t> lTracksForStage2;
  static std::atomic<int32_t> lTracksDoneInStage1;
  static std::atomic<int32_t> lTracksDoneInStage2;
  static void ResetCounts();

  static int Create(OVRecordcaseImpl* recordcase, int countOnly, OVTask** out);
  OVTaskSqlScanTracks(OVRecordcaseImpl* recordcase, int countOnly);

  // RCEVT_SCANSTAGE1/2 before each scan, RCEVT_TRACKSUPDATED after each save, RCEVT_SCANFINISHED
  // at the end (also when the file cannot be opened).
  void Run(OVProcessor* processor) override;
  int CanDelay() override { return 1; }

  // One step: 1 to go on, 0 to stop.
  int ScanTracks();
  // Pending tracks of one state (1 or 2), library and mounted discs, less those passed over.
  int GetScanCount(int state);
  int CountLibraryTracks(int state);
  int CountDiscTracks(int state);
  // 0 with the next track to analyse in that state (caller owns), 1 when there is none.
  int CreateScanTrack(int state, OVTrackImpl** out);

 private:
  // A track whose scan could not be done (file missing, analysis failed) or whose result could not
  // be stored keeps its Status bit; it is passed over for the rest of the run so that the run ends.
  using TrackId = std::pair<int, int64_t>;  // (disc table?, key)
  bool PassedOver(int disc, int64_t key) const { return m_passed.count({disc, key}) != 0; }
  int CountRows(sqlite3_stmt* stmt, int disc);
  // Whether the run stops after the step in hand.
  bool Yield() const;

  OVProcessor* m_pProcessor = nullptr;
  int m_bCountOnly;
  std::set<TrackId> m_passed;
  int m_bLastDisc = 0;
};

}  // namespace Orvane::Recordcase
