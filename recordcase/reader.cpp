#include "recordcase/reader.h"

#include "recordcase/database.h"
#include "recordcase/recordcase.h"
#include "recordcase/source.h"

namespace Orvane::Recordcase {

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
  sqlite3_busy_timeout(db, BusyTimeoutMs());
  OVArray* list = nullptr;
  if (OVArray::Create(&list) != 0) {
    sqlite3_close(db);
    return 1;
  }
  m_pDb = db;
  m_pLibrary = library;
  m_pSink = sink;
  m_pPlaylists = list;
  return 0;
}

int OVReaderImpl::Uninitialize() {
  if (m_pCurrent) m_pCurrent->Release();
  m_pCurrent = nullptr;
  if (m_pPlaylists) m_pPlaylists->Release();
  m_pPlaylists = nullptr;
  // Playlists that their surfaces still hold find no connection from now on.
  if (m_pDb) sqlite3_close_v2(m_pDb);
  m_pDb = nullptr;
  m_pRecordcase = nullptr;
  m_pLibrary = nullptr;
  m_pSink = nullptr;
  return 0;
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

int OVReaderImpl::EnumeratePlaylists() {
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
