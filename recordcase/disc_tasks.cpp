#include "recordcase/disc_tasks.h"

#include <string>

#include "recordcase/database.h"
#include "recordcase/playlist_impl.h"
#include "recordcase/processor.h"
#include "recordcase/recordcase.h"
#include "recordcase/recordcase_impl.h"
#include "recordcase/source.h"

namespace Orvane::Recordcase {

using Cddb::OVCddb;
using Cddb::OVCddbDisc;
using Cddb::OVCddbDiscs;
using OrvaneSDK::CtovraCDDevice;

namespace {

template <typename T>
void Drop(T*& object) {
  if (object) object->Release();
  object = nullptr;
}

uintptr_t P(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The disc's TOC text; empty when the drive's table of contents could not be read. An empty text
// is a failure: a blank disc made from it would share its row with every other unreadable disc.
std::string TocOf(CtovraCDDevice* device) {
  std::string toc;
  if (!device || device->GetToc(toc) == 0) toc.clear();
  return toc;
}

// Whether any disc has its sources row; true also when that cannot be told. Unmounting writes only
// then: a library that takes no changes (read-only media, a full disk) is not written to at every
// start of a machine with no disc in its drives.
bool AnyDiscMounted(sqlite3* db) {
  sqlite3_stmt* q =
      PrepareFormatted(db, "SELECT EXISTS (SELECT 1 FROM %q WHERE Kind = %d);", kTableSources, SOURCE_AUDIODISC);
  if (!q) return true;
  const int rc = StepSql(q);
  const bool any = rc != SQLITE_ROW || sqlite3_column_int(q, 0) != 0;
  sqlite3_finalize(q);
  return any;
}

}  // namespace

// ---- unmount -----------------------------------------------------------------------------------

int OVTaskSqlUnmountDiscs::Create(OVRecordcaseImpl* recordcase, OVTask** out) {
  return CreateTask<OVTaskSqlUnmountDiscs>(recordcase, out);
}

// Only a shut-down aborts the scans of the drives. The next start scans them again, so an aborted
// scan that has not begun to write leaves the rows as they are rather than hold up the quit while it
// waits for the file and its lock.
void OVTaskSqlUnmountDiscs::Run(OVProcessor* processor) {
  processor->SendEvent(RCEVT_DISCSCANSTARTED, 0, 0);
  if (!Aborted() && OVCddb::IsStarted() && Open() == 0) {
    if (!Aborted() && AnyDiscMounted(m_pDb)) {
      if (Begin() != 0 || OVSourceImplAudioDisc::UnmountAllDiscs(m_pDb) != 0) MarkFailed();
      if (End() != 0) processor->SendEvent(RCEVT_WRITEFAILED, RCCMD_RESCANVOLUMES, WriteCause());
    }
    Close();
  }
  processor->SendEvent(RCEVT_DISCSCANFINISHED, 0, 0);
}

// ---- scan the drives ---------------------------------------------------------------------------

int OVTaskSqlScanDiscs::Create(OVRecordcaseImpl* recordcase, OVTask** out) {
  return CreateTask<OVTaskSqlScanDiscs>(recordcase, out);
}

void OVTaskSqlScanDiscs::Run(OVProcessor* processor) {
  m_pProcessor = processor;
  processor->SendEvent(RCEVT_DISCSCANSTARTED, 0, 0);
  if (!Aborted() && OVCddb::IsStarted() && Open() == 0) {
    if (!Aborted()) {
      if (AnyDiscMounted(m_pDb)) {
        if (Begin() != 0 || OVSourceImplAudioDisc::UnmountAllDiscs(m_pDb) != 0) MarkFailed();
        if (End() != 0) processor->SendEvent(RCEVT_WRITEFAILED, RCCMD_RESCANVOLUMES, WriteCause());
      }
      CtovraCDDevice::Enumerate(&ScanVolume, this);
    }
    Close();
  }
  processor->SendEvent(RCEVT_DISCSCANFINISHED, 0, 0);
  m_pProcessor = nullptr;
}

// The enumeration goes on whatever becomes of one drive.
void OVTaskSqlScanDiscs::ScanVolume(const char*, const char* devicePath, void* p) {
  auto* self = static_cast<OVTaskSqlScanDiscs*>(p);
  if (self->Aborted()) return;
  CtovraCDDevice* device = CtovraCDDevice::Create(devicePath);
  if (!device) return;
  if (!device->ContainsAudioCD()) {
    device->Release();
    return;
  }
  self->Recognise(device);
}

// Takes over the device's reference.
void OVTaskSqlScanDiscs::Recognise(CtovraCDDevice* device) {
  m_pProcessor->SendEvent(RCEVT_DISCLOOKUP, 0, 0);
  const std::string toc = TocOf(device);
  const long code = toc.empty() ? 0 : OVCddb::LookupMediaByToc(toc.c_str());
  if (code == 2) {
    OVCddbDiscs* list = nullptr;
    if (OVCddb::GetMatchedDiscs(&list) == OV_OK && list) {
      // A handler that keeps the candidates or the device retains them while the event is delivered.
      m_pProcessor->SendEvent(RCEVT_DISCMATCHESNEW, P(static_cast<OVObject*>(list)), P(device));
      list->Release();
    } else {
      m_pProcessor->SendEvent(RCEVT_DISCFAILED, 0, 0);
    }
    device->Release();
    return;
  }
  OVCddbDisc* disc = nullptr;
  uint32_t got = OV_FAILURE;
  if (code == 3)
    got = OVCddb::GetMatchedDisc(&disc);
  else if (code == 1)
    got = OVCddb::GetNewDisc(toc, &disc);
  if (got != OV_OK || !disc) {
    m_pProcessor->SendEvent(RCEVT_DISCFAILED, 0, 0);
    device->Release();
    return;
  }
  // The record case takes over both references (and lets them go should the command be dropped).
  m_pRecordcase->PostCommand(RCCMD_MOUNTDISC, P(static_cast<OVObject*>(disc)), P(device));
}

// ---- mount -------------------------------------------------------------------------------------

int OVTaskSqlMountDisc::Create(OVRecordcaseImpl* recordcase, OVCddbDisc* disc, CtovraCDDevice* device,
                               OVTask** out) {
  if (!device) {
    if (out) *out = nullptr;
    return OV_INVALIDARG;
  }
  return CreateTask<OVTaskSqlMountDisc>(recordcase, out, disc, device);
}

OVTaskSqlMountDisc::OVTaskSqlMountDisc(OVRecordcaseImpl* recordcase, OVCddbDisc* disc, CtovraCDDevice* device)
    : OVTaskSql(recordcase), m_pDisc(disc), m_pDevice(device) {}

OVTaskSqlMountDisc::~OVTaskSqlMountDisc() { ReleaseAll(); }

void OVTaskSqlMountDisc::ReleaseAll() {
  Drop(m_pDisc);
  Drop(m_pDevice);
}

void OVTaskSqlMountDisc::Run(OVProcessor* processor) {
  if (OVCddb::IsStarted()) {
    if (!m_pDisc) {
      const std::string toc = TocOf(m_pDevice);
      if (!toc.empty() && OVCddb::GetNewDisc(toc, &m_pDisc) != OV_OK) m_pDisc = nullptr;
    }
    if (m_pDisc && Open() == 0) {
      if (m_pDisc->PutTo(m_pDb, m_pDevice) == 0) {
        // The drive's earlier row and the new one change together.
        if (Begin() != 0 || m_pDisc->Mount(m_pDb, m_pDevice) != 0) MarkFailed();
        if (End() != 0) processor->SendEvent(RCEVT_WRITEFAILED, RCCMD_MOUNTDISC, WriteCause());
      }
      Close();
    }
  }
  ReleaseAll();
  processor->SendEvent(RCEVT_DISCSCANFINISHED, 0, 0);
}

// ---- look one disc up again --------------------------------------------------------------------

int OVTaskSqlScanDisc::Create(OVRecordcaseImpl* recordcase, OVPlaylist* playlist, OVTask** out) {
  return CreateTask<OVTaskSqlScanDisc>(recordcase, out, playlist);
}

OVTaskSqlScanDisc::OVTaskSqlScanDisc(OVRecordcaseImpl* recordcase, OVPlaylist* playlist)
    : OVTaskSql(recordcase), m_pPlaylist(playlist) {}

OVTaskSqlScanDisc::~OVTaskSqlScanDisc() { Drop(m_pPlaylist); }

void OVTaskSqlScanDisc::Run(OVProcessor* processor) {
  if (OVCddb::IsStarted() && m_pPlaylist && Open() == 0) {
    std::string path;
    OVSource* source = nullptr;
    if (m_pPlaylist->Source(&source) == 0 && source) path = source->Path() ? source->Path() : "";
    if (source) source->Release();
    CtovraCDDevice* device = path.empty() ? nullptr : CtovraCDDevice::Create(path.c_str());
    if (device && device->ContainsAudioCD()) {
      processor->SendEvent(RCEVT_DISCLOOKUP, 0, 0);
      const std::string toc = TocOf(device);
      const long code = toc.empty() ? 0 : OVCddb::LookupMediaByToc(toc.c_str());
      if (code == 2) {
        OVCddbDiscs* list = nullptr;
        if (OVCddb::GetMatchedDiscs(&list) == OV_OK && list) {
          processor->SendEvent(RCEVT_DISCMATCHESKNOWN, P(static_cast<OVObject*>(list)), P(m_pPlaylist));
          list->Release();
        } else {
          processor->SendEvent(RCEVT_DISCFAILED, 0, 0);
        }
      } else if (code == 3) {
        OVCddbDisc* disc = nullptr;
        if (OVCddb::GetMatchedDisc(&disc) == OV_OK && disc) {
          // The command carries a reference of each; the local one of the disc is the command's.
          m_pPlaylist->Retain();
          m_pRecordcase->PostCommand(RCCMD_UPDATEDISC, P(static_cast<OVObject*>(disc)), P(m_pPlaylist));
        } else {
          processor->SendEvent(RCEVT_DISCFAILED, 0, 0);
        }
      } else {
        processor->SendEvent(RCEVT_DISCFAILED, 0, 0);
      }
    }
    if (device) device->Release();
    Close();
  }
  processor->SendEvent(RCEVT_DISCDONE, 0, 0);
  Drop(m_pPlaylist);
}

// ---- store a disc's data -----------------------------------------------------------------------

int OVTaskSqlUpdateDisc::Create(OVRecordcaseImpl* recordcase, OVCddbDisc* disc, OVPlaylist* playlist, OVTask** out) {
  return CreateTask<OVTaskSqlUpdateDisc>(recordcase, out, disc, playlist);
}

OVTaskSqlUpdateDisc::OVTaskSqlUpdateDisc(OVRecordcaseImpl* recordcase, OVCddbDisc* disc, OVPlaylist* playlist)
    : OVTaskSql(recordcase), m_pDisc(disc), m_pPlaylist(playlist) {}

OVTaskSqlUpdateDisc::~OVTaskSqlUpdateDisc() { ReleaseAll(); }

void OVTaskSqlUpdateDisc::ReleaseAll() {
  Drop(m_pDisc);
  Drop(m_pPlaylist);
}

void OVTaskSqlUpdateDisc::Run(OVProcessor* processor) {
  auto* playlist = dynamic_cast<OVPlaylistImplAudioDisc*>(m_pPlaylist);
  if (OVCddb::IsStarted() && m_pDisc && playlist && Open() == 0) {
    const int written = m_pDisc->UpdateTo(m_pDb, playlist->Key());
    if (written == 0) {
      // The disc is read again into a playlist of the task's own, through the task's connection;
      // the playlist that a surface pages on its thread only takes the result, under its lock.
      if (OVPlaylistImplAudioDisc* reread = playlist->CopyFor(m_pDb)) {
        if (OVSourceImpl* source = reread->SourceImpl()) reread->RestoreFrom(source, reread->Key());
        playlist->TakeDiscData(reread);
        reread->Release();
      }
    }
    Close();
    if (written == 0)
      processor->SendEvent(RCEVT_PLAYLISTUPDATED, P(m_pPlaylist), 0);
    else
      processor->SendEvent(RCEVT_WRITEFAILED, RCCMD_UPDATEDISC, WriteCause());
  }
  ReleaseAll();
  processor->SendEvent(RCEVT_DISCDONE, 0, 0);
}

// ---- submit ------------------------------------------------------------------------------------

int OVTaskSqlSubmitDisc::Create(OVRecordcaseImpl* recordcase, OVPlaylist* playlist, OVTask** out) {
  return CreateTask<OVTaskSqlSubmitDisc>(recordcase, out, playlist);
}

OVTaskSqlSubmitDisc::OVTaskSqlSubmitDisc(OVRecordcaseImpl* recordcase, OVPlaylist* playlist)
    : OVTaskSql(recordcase), m_pPlaylist(playlist) {}

OVTaskSqlSubmitDisc::~OVTaskSqlSubmitDisc() { Drop(m_pPlaylist); }

void OVTaskSqlSubmitDisc::Run(OVProcessor* processor) {
  if (OVCddb::IsStarted() && m_pPlaylist) {
    processor->SendEvent(RCEVT_DISCLOOKUP, 0, 0);
    OVCddbDisc* disc = nullptr;
    auto* playlist = dynamic_cast<OVPlaylistImplAudioDisc*>(m_pPlaylist);
    // The submission is made from a copy of the disc's playlist that reads its tracks through the
    // task's connection: the playlist itself is a surface's, paged and sorted on its thread.
    OVPlaylistImplAudioDisc* copy = playlist && Open() == 0 ? playlist->CopyFor(m_pDb) : nullptr;
    // A submission that could not even be made is a failed one: the user hears of it.
    const bool made = copy && OVCddb::GetSubmitDisc(copy, &disc) == OV_OK && disc;
    Drop(copy);
    Close();
    const bool sent = made && OVCddb::SubmitDisc(disc) == OV_OK;
    processor->SendEvent(sent ? RCEVT_DISCDONE : RCEVT_DISCFAILED, 0, 0);
    Drop(disc);
  }
  Drop(m_pPlaylist);
}

}  // namespace Orvane::Recordcase
