#pragma once
// The tasks for the audio CDs in the machine's drives: unmount every disc, scan the drives and
// recognise each audio CD, mount one recognised disc, look one disc up again, store the data of a
// disc the user picked, and submit a disc's data to the CD-metadata service.
//
// They run on the library's task thread and skip their CD work while the CDDB binding has not
// started (only their framing events are sent then). Where the recognition needs the user (several
// candidates), the candidates travel in an event and the answer comes back as a library command.
// Each takes over the references it is given and releases them at the end of Run (or when it is
// released without running).

#include "recordcase/cddb/cddb.h"
#include "recordcase/playlist.h"
#include "recordcase/task.h"
#include "tovrapalette/cd/cd_device.h"

namespace Orvane::Recordcase {

class OVPlaylistImplAudioDisc;

class OVTaskSqlUnmountDiscs : public OVTaskSql {
 public:
  // 4 for a null record case or out; 2 without memory; 0.
  static int Create(OVRecordcaseImpl* recordcase, OVTask** out);
  using OVTaskSql::OVTaskSql;
  // RCEVT_DISCSCANSTARTED; every mounted disc's sources row deleted; RCEVT_DISCSCANFINISHED.
  void Run(OVProcessor* processor) override;
};

class OVTaskSqlScanDiscs : public OVTaskSql {
 public:
  static int Create(OVRecordcaseImpl* recordcase, OVTask** out);
  using OVTaskSql::OVTaskSql;
  // RCEVT_DISCSCANSTARTED; every disc unmounted; for each drive holding an audio CD
  // RCEVT_DISCLOOKUP, then RCCMD_MOUNTDISC posted to the record case (one match or none: the disc,
  // the device), RCEVT_DISCMATCHESNEW (several: the candidates, the device) or RCEVT_DISCFAILED;
  // RCEVT_DISCSCANFINISHED.
  void Run(OVProcessor* processor) override;

 private:
  static void ScanVolume(const char* volumeName, const char* devicePath, void* self);
  void Recognise(OrvaneSDK::CtovraCDDevice* device);

  OVProcessor* m_pProcessor = nullptr;
};

class OVTaskSqlMountDisc : public OVTaskSql {
 public:
  // disc may be null (a blank disc is made from the device's TOC); the device is required.
  static int Create(OVRecordcaseImpl* recordcase, Cddb::OVCddbDisc* disc, OrvaneSDK::CtovraCDDevice* device,
                    OVTask** out);
  OVTaskSqlMountDisc(OVRecordcaseImpl* recordcase, Cddb::OVCddbDisc* disc, OrvaneSDK::CtovraCDDevice* device);
  ~OVTaskSqlMountDisc() override;
  // The disc's rows (when new) and its sources row for the device, RCEVT_WRITEFAILED (p1
  // RCCMD_MOUNTDISC) when the sources row could not be stored; RCEVT_DISCSCANFINISHED.
  void Run(OVProcessor* processor) override;

 private:
  void ReleaseAll();
  Cddb::OVCddbDisc* m_pDisc;
  OrvaneSDK::CtovraCDDevice* m_pDevice;
};

class OVTaskSqlScanDisc : public OVTaskSql {
 public:
  static int Create(OVRecordcaseImpl* recordcase, OVPlaylist* playlist, OVTask** out);
  OVTaskSqlScanDisc(OVRecordcaseImpl* recordcase, OVPlaylist* playlist);
  ~OVTaskSqlScanDisc() override;
  // Looks the disc playlist's drive up again: RCEVT_DISCLOOKUP, then RCCMD_UPDATEDISC posted (one
  // match), RCEVT_DISCMATCHESKNOWN (several: the candidates, the playlist) or RCEVT_DISCFAILED;
  // RCEVT_DISCDONE.
  void Run(OVProcessor* processor) override;

 private:
  OVPlaylist* m_pPlaylist;
};

class OVTaskSqlUpdateDisc : public OVTaskSql {
 public:
  static int Create(OVRecordcaseImpl* recordcase, Cddb::OVCddbDisc* disc, OVPlaylist* playlist, OVTask** out);
  OVTaskSqlUpdateDisc(OVRecordcaseImpl* recordcase, Cddb::OVCddbDisc* disc, OVPlaylist* playlist);
  ~OVTaskSqlUpdateDisc() override;
  // The playlist's album and track data from the disc, the playlist reloaded,
  // RCEVT_PLAYLISTUPDATED (p1 the playlist); RCEVT_DISCDONE.
  void Run(OVProcessor* processor) override;

 private:
  void ReleaseAll();
  Cddb::OVCddbDisc* m_pDisc;
  OVPlaylist* m_pPlaylist;
};

class OVTaskSqlSubmitDisc : public OVTaskSql {
 public:
  static int Create(OVRecordcaseImpl* recordcase, OVPlaylist* playlist, OVTask** out);
  OVTaskSqlSubmitDisc(OVRecordcaseImpl* recordcase, OVPlaylist* playlist);
  ~OVTaskSqlSubmitDisc() override;
  // RCEVT_DISCLOOKUP, then RCEVT_DISCDONE when the service took the disc's data, else
  // RCEVT_DISCFAILED (also when no submission could be made from the playlist).
  void Run(OVProcessor* processor) override;

 private:
  OVPlaylist* m_pPlaylist;
};

}  // namespace Orvane::Recordcase
