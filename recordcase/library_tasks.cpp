#include "recordcase/library_tasks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "recordcase/database.h"
#include "recordcase/run_marks.h"
#include "recordcase/playlist_impl.h"
#include "recordcase/processor.h"
#include "recordcase/recordcase.h"
#include "recordcase/recordcase_impl.h"
#include "tovrapalette/file/file.h"

namespace Orvane::Recordcase {

using OrvaneSDK::CtovraFile;

// ---- add files and folders ---------------------------------------------------------------------

std::atomic<int32_t> OVTaskSqlAddToLibrary::s_lSkipped{0};
std::atomic<int> OVTaskSqlAddToLibrary::s_lBatchSpanMs{OVTaskSqlAddToLibrary::kBatchSpanMs};

int OVTaskSqlAddToLibrary::Create(OVRecordcaseImpl* recordcase, OVArray* paths, OVTask** out) {
  return CreateTask<OVTaskSqlAddToLibrary>(recordcase, out, paths);
}

OVTaskSqlAddToLibrary::OVTaskSqlAddToLibrary(OVRecordcaseImpl* recordcase, OVArray* paths)
    : OVTaskSql(recordcase), m_pPaths(paths) {}

OVTaskSqlAddToLibrary::~OVTaskSqlAddToLibrary() {
  for (OVTrackImpl* t : m_aStored) t->Release();
  if (m_pPaths) m_pPaths->Release();
}

void OVTaskSqlAddToLibrary::Run(OVProcessor* processor) {
  m_pProcessor = processor;
  processor->SendEvent(RCEVT_ADDSTARTED, 0, 0);
  if (Open() != 0 || BeginBatch() != 0) {
    processor->SendEvent(RCEVT_WRITEFAILED, RCCMD_ADDFILES, WriteCause());
  } else {
    // With the task's connection open, the write-ahead files are there too.
    NoteLibraryFiles();
    const uint32_t count = m_pPaths ? m_pPaths->Count() : 0;
    for (uint32_t i = 0; i < count && !Stopped(); ++i) {
      OVObject* entry = nullptr;
      m_pPaths->At(i, &entry);
      if (auto* text = dynamic_cast<OVString*>(entry)) {
        const char* path = text->cString();
        if (CtovraFile::IsDirectory(path))
          AddFolder(path);
        else
          AddFile(path);
      }
      if (entry) entry->Release();
    }
    if (!m_bStop) Flush(false);
  }
  Close();
  processor->SendEvent(RCEVT_ADDFINISHED, m_dwAdded, m_dwSkipped);
  if (m_pPaths) m_pPaths->Release();
  m_pPaths = nullptr;
  m_pProcessor = nullptr;
}

void OVTaskSqlAddToLibrary::NoteLibraryFiles() {
  m_library.clear();
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    struct stat st;
    if (stat((m_strPath + suffix).c_str(), &st) == 0) m_library.insert({st.st_dev, st.st_ino});
  }
}

bool OVTaskSqlAddToLibrary::IsLibraryFile(const char* path) const {
  struct stat st;
  return stat(path, &st) == 0 && m_library.count({st.st_dev, st.st_ino}) != 0;
}

void OVTaskSqlAddToLibrary::AddFolder(const char* path) {
  // The folder itself, not a link to it: a link back to an ancestor (or two links to one folder)
  // must not walk the same files again.
  struct stat st;
  if (stat(path, &st) != 0) return;
  if (!m_visited.insert({st.st_dev, st.st_ino}).second) return;
  CtovraFile::EnumFiles(path, &EnumEntry, this);
}

int OVTaskSqlAddToLibrary::EnumEntry(const char* name, const char* directory, int isDirectory, void* p) {
  auto* self = static_cast<OVTaskSqlAddToLibrary*>(p);
  if (self->Stopped()) return 0;
  std::string full = std::string(directory) + "/" + name;
  if (full.size() > kMaxPath) {
    if (!isDirectory) self->Skip();
    return 1;
  }
  if (isDirectory)
    self->AddFolder(full.c_str());
  else
    self->AddFile(full.c_str());
  return self->Stopped() ? 0 : 1;
}

void OVTaskSqlAddToLibrary::Skip() { ++m_dwSkipped; }

void OVTaskSqlAddToLibrary::AddFile(const char* path) {
  if (CtovraFile::GetCodecType(path) == OrvaneSDK::kCodecNone) {
    Skip();
    if (s_lSkipped.fetch_add(1, std::memory_order_relaxed) + 1 > 100) {
      s_lSkipped.store(0, std::memory_order_relaxed);
      m_pProcessor->SendEvent(RCEVT_STILLSEARCHING, 0, 0);
    }
    return;
  }
  // The library's own files, under whatever name or link they are reached, are never opened here:
  // closing a descriptor of them would drop the locks that SQLite holds on them for this process.
  if (IsLibraryFile(path)) {
    Skip();
    return;
  }
  OVTrackImpl* track = nullptr;
  if (std::strlen(path) > kMaxPath || OVTrackImpl::Create(path, &track) != 0 || !track) {
    Skip();
    return;
  }
  if (track->PutTo(m_pDb) != 0) {
    // Nothing of this transaction may be reported as stored: roll it back and stop.
    track->Release();
    MarkFailed();
    End();
    for (OVTrackImpl* t : m_aStored) t->Release();
    m_aStored.clear();
    m_bStop = true;
    m_pProcessor->SendEvent(RCEVT_WRITEFAILED, RCCMD_ADDFILES, WriteCause());
    return;
  }
  m_aStored.push_back(track);
  if (m_aStored.size() >= kBatchMost ||
      (m_aStored.size() >= kBatch && std::chrono::steady_clock::now() - m_batchBegun >=
                                         std::chrono::milliseconds(s_lBatchSpanMs.load(std::memory_order_relaxed))))
    Flush(true);
}

int OVTaskSqlAddToLibrary::BeginBatch() {
  if (Begin(true) != 0) return 1;
  m_batchBegun = std::chrono::steady_clock::now();
  return 0;
}

void OVTaskSqlAddToLibrary::Flush(bool more) {
  const bool stored = End() == 0;
  std::vector<OVTrackImpl*> tracks;
  tracks.swap(m_aStored);
  if (stored) {
    for (OVTrackImpl* t : tracks) {
      ++m_dwAdded;
      m_pProcessor->SendEvent(RCEVT_TRACKADDED, reinterpret_cast<uintptr_t>(static_cast<OVTrack*>(t)), 0);
    }
  } else {
    m_bStop = true;
    m_pProcessor->SendEvent(RCEVT_WRITEFAILED, RCCMD_ADDFILES, WriteCause());
  }
  for (OVTrackImpl* t : tracks) t->Release();
  if (stored && more && BeginBatch() != 0) {
    m_bStop = true;
    m_pProcessor->SendEvent(RCEVT_WRITEFAILED, RCCMD_ADDFILES, WriteCause());
  }
}

// ---- delete tracks -----------------------------------------------------------------------------

int OVTaskSqlDeleteFromLibrary::Create(OVRecordcaseImpl* recordcase, OVPlaylist* playlist,
                                       std::vector<int64_t>* keys, OVTask** out) {
  return CreateTask<OVTaskSqlDeleteFromLibrary>(recordcase, out, playlist, keys);
}

OVTaskSqlDeleteFromLibrary::OVTaskSqlDeleteFromLibrary(OVRecordcaseImpl* recordcase, OVPlaylist* playlist,
                                                       std::vector<int64_t>* keys)
    : OVTaskSql(recordcase), m_pPlaylist(playlist), m_pKeys(keys) {}

OVTaskSqlDeleteFromLibrary::~OVTaskSqlDeleteFromLibrary() {
  if (m_pPlaylist) m_pPlaylist->Release();
  delete m_pKeys;
}

void OVTaskSqlDeleteFromLibrary::Run(OVProcessor* processor) {
  const size_t count = m_pKeys ? m_pKeys->size() : 0;
  processor->SendEvent(RCEVT_DELETESTARTED, count, 0);
  size_t handled = 0;
  // Key 0 names no row: its sender could not tell which track a row held, and removing the others
  // alone would remove less than was asked. The list is refused whole, and told as refused: a
  // caller that sees only the start and the end takes the delete for done.
  const bool unknown = m_pKeys && std::find(m_pKeys->begin(), m_pKeys->end(), int64_t{0}) != m_pKeys->end();
  bool failed = !unknown && (Open() != 0 || Begin() != 0);
  if (!failed && !unknown) {
    auto* store = dynamic_cast<OVPlaylistStore*>(m_pPlaylist);
    for (size_t i = 0; i < count && !Aborted(); ++i) {
      const int r = store ? store->DeleteTrackFrom(m_pDb, (*m_pKeys)[i]) : static_cast<int>(OV_NOTSUPPORTED);
      if (r != OV_OK && r != OV_NOTSUPPORTED) {
        MarkFailed();
        break;
      }
      ++handled;
    }
    failed = End() != 0;
  }
  Close();
  if (unknown)
    processor->SendEvent(RCEVT_WRITEFAILED, RCCMD_DELETETRACKS, RCWRITE_OTHER);
  else if (failed)
    processor->SendEvent(RCEVT_WRITEFAILED, RCCMD_DELETETRACKS, WriteCause());
  else
    for (size_t i = 0; i < handled; ++i) processor->SendEvent(RCEVT_TRACKDELETED, 0, 0);
  if (m_pPlaylist) m_pPlaylist->Release();
  m_pPlaylist = nullptr;
  delete m_pKeys;
  m_pKeys = nullptr;
  processor->SendEvent(RCEVT_DELETEFINISHED, 0, 0);
}

// ---- the opening's writing ---------------------------------------------------------------------

int OVTaskFinishOpening::Create(OVRecordcaseImpl* recordcase, OVTask** out) {
  return CreateTask<OVTaskFinishOpening>(recordcase, out);
}

OVTaskFinishOpening::OVTaskFinishOpening(OVRecordcaseImpl* recordcase) : OVTaskSql(recordcase) {}

void OVTaskFinishOpening::Run(OVProcessor* processor) {
  OVRecordcaseImpl* recordcase = m_pRecordcase;
  const LockWait wait(LockWait::kNoLimit, LockWait::Clock::time_point::max(),
                      [recordcase] { return recordcase && recordcase->Stopping(); });
  if (FinishOpening(m_strPath.c_str(), wait) != 2) processor->SendEvent(RCEVT_WRITESWAITING, 0, 0);
}

// ---- update one track --------------------------------------------------------------------------

int OVTaskSqlUpdateTrack::Create(OVRecordcaseImpl* recordcase, OVTrack* track, SaveWhat what, OVTask** out) {
  return CreateTask<OVTaskSqlUpdateTrack>(recordcase, out, track, what);
}

OVTaskSqlUpdateTrack::OVTaskSqlUpdateTrack(OVRecordcaseImpl* recordcase, OVTrack* track, SaveWhat what)
    : OVTaskSql(recordcase), m_pTrack(track), m_what(what) {}

OVTaskSqlUpdateTrack::~OVTaskSqlUpdateTrack() {
  if (m_pTrack) m_pTrack->Release();
}

void OVTaskSqlUpdateTrack::Run(OVProcessor* processor) {
  auto* track = dynamic_cast<OVTrackImpl*>(m_pTrack);
  if (track) {
    // A file that keeps no marks of this run shows them from memory, also when the save is refused.
    if (const auto marks = RunMarks::ForFile(m_strPath.c_str())) track->MarkIn(*marks);
    // A row that is gone (the track was deleted meanwhile) is nothing to write: neither a failure
    // nor a change to show.
    // In a transaction the readers are told of: a play count saved changes no column that a sort
    // or a filter reads, and the readers keep their orders.
    int r = Open() == 0 && Begin(true) == 0 ? static_cast<int>(OV_OK) : static_cast<int>(OV_FAILURE);
    if (r == OV_OK) {
      NoteUpdates(m_what, track);
      r = track->UpdateTo(m_pDb, m_what);
      if (r != OV_OK && r != OV_NOTFOUND) MarkFailed();
      if (End() != 0) r = OV_FAILURE;
    }
    Close();
    // Only a committed play is shown: the objects of the row take the count it holds now.
    if (r == OV_OK && m_what == SAVE_PLAYED) track->FollowStoredPlay();
    if (r == OV_OK)
      processor->SendEvent(RCEVT_TRACKSUPDATED, 0, 0);
    else if (r != OV_NOTFOUND)
      processor->SendEvent(RCEVT_WRITEFAILED, RCCMD_UPDATETRACK, WriteCause());
  }
  if (m_pTrack) m_pTrack->Release();
  m_pTrack = nullptr;
}

// ---- update several tracks ---------------------------------------------------------------------

int OVTaskSqlUpdateTracks::Create(OVRecordcaseImpl* recordcase, OVArray* tracks, OVTask** out) {
  return CreateTask<OVTaskSqlUpdateTracks>(recordcase, out, tracks);
}

OVTaskSqlUpdateTracks::OVTaskSqlUpdateTracks(OVRecordcaseImpl* recordcase, OVArray* tracks)
    : OVTaskSql(recordcase), m_pTracks(tracks) {}

OVTaskSqlUpdateTracks::~OVTaskSqlUpdateTracks() {
  if (m_pTracks) m_pTracks->Release();
}

void OVTaskSqlUpdateTracks::Run(OVProcessor* processor) {
  const uint32_t count = m_pTracks ? m_pTracks->Count() : 0;
  bool failed = Open() != 0 || Begin(true) != 0;
  if (!failed) {
    for (uint32_t i = 0; i < count; ++i) {
      OVObject* entry = nullptr;
      m_pTracks->At(i, &entry);
      auto* track = dynamic_cast<OVTrackImpl*>(entry);
      if (track) NoteUpdates(SAVE_ALL, track);
      const int r = track ? track->UpdateTo(m_pDb, SAVE_ALL) : static_cast<int>(OV_OK);
      if (entry) entry->Release();
      if (r != OV_OK && r != OV_NOTFOUND) {
        MarkFailed();
        break;
      }
    }
    failed = End() != 0;
  }
  Close();
  if (failed)
    processor->SendEvent(RCEVT_WRITEFAILED, RCCMD_UPDATETRACKS, WriteCause());
  else if (count)
    processor->SendEvent(RCEVT_TRACKSUPDATED, 0, 0);
  if (m_pTracks) m_pTracks->Release();
  m_pTracks = nullptr;
}

// ---- update a playlist -------------------------------------------------------------------------

int OVTaskSqlUpdatePlaylist::Create(OVRecordcaseImpl* recordcase, OVPlaylist* playlist, OVTask** out) {
  return CreateTask<OVTaskSqlUpdatePlaylist>(recordcase, out, playlist);
}

OVTaskSqlUpdatePlaylist::OVTaskSqlUpdatePlaylist(OVRecordcaseImpl* recordcase, OVPlaylist* playlist)
    : OVTaskSql(recordcase), m_pPlaylist(playlist) {}

OVTaskSqlUpdatePlaylist::~OVTaskSqlUpdatePlaylist() {
  if (m_pPlaylist) m_pPlaylist->Release();
}

void OVTaskSqlUpdatePlaylist::Run(OVProcessor* processor) {
  if (auto* store = dynamic_cast<OVPlaylistStore*>(m_pPlaylist)) {
    // The library playlist's row writes its name, sort and columns and leaves the track rows
    // alone: readers learn that its commit appended nothing, and keep their orders instead of
    // reading them again (a click on a column header would otherwise sort the library twice).
    const bool library = dynamic_cast<OVPlaylistImplLibrary*>(m_pPlaylist) != nullptr;
    bool failed = Open() != 0 || Begin(library) != 0;
    if (!failed) {
      if (store->UpdateTo(m_pDb) != OV_OK) MarkFailed();
      failed = End() != 0;
    }
    Close();
    if (failed)
      processor->SendEvent(RCEVT_WRITEFAILED, RCCMD_UPDATEPLAYLIST, WriteCause());
    else
      processor->SendEvent(RCEVT_PLAYLISTUPDATED, reinterpret_cast<uintptr_t>(m_pPlaylist), 0);
  }
  if (m_pPlaylist) m_pPlaylist->Release();
  m_pPlaylist = nullptr;
}

}  // namespace Orvane::Recordcase
