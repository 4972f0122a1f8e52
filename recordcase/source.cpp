/*
 * Builds source objects from rows of the sources table, picking the library or audio-disc class by
 * the kind in column 2. Key, name and path are filled from columns 0, 1 and 3. Enumeration creates
 * a source for each row, hands it to the callback and releases it afterwards. Each source's
 * Playlist makes the matching playlist class and restores it from the source. A disc source passes
 * its name, parsed as a number, as the playlist key.
 */
#include "recordcase/source.h"

#include <cerrno>
#include <cstdlib>

#include "recordcase/database.h"
#include "recordcase/playlist_impl.h"
#include "recordcase/reader.h"

namespace Orvane::Recordcase {

int OVSourceImpl::RestoreFrom(sqlite3_stmt* row, OVReaderImpl* reader) {
  if (!row || !reader) return 4;
  m_lKind = sqlite3_column_int(row, 2);
  m_llKey = sqlite3_column_int64(row, 0);
  SetName(ColumnText(row, 1));
  m_strPath = ColumnText(row, 3);
  m_pReader = reader;
  return 0;
}

// An unrecognised kind returns 1 with *out null. On success the caller holds the returned
// reference and releases it.
int OVSourceImpl::Create(sqlite3_stmt* row, OVReaderImpl* reader, OVSource** out) {
  if (!row || !reader || !out) return 4;
  *out = nullptr;
  OVSourceImpl* source = nullptr;
  uint32_t r;
  switch (sqlite3_column_int(row, 2)) {
    case SOURCE_LIBRARY: {
      OVSourceImplLibrary* s = nullptr;
      r = CreateObject(&s);
      source = s;
      break;
    }
    case SOURCE_AUDIODISC: {
      OVSourceImplAudioDisc* s = nullptr;
      r = CreateObject(&s);
      source = s;
      break;
    }
    default:
      return 1;
  }
  if (r != 0) return static_cast<int>(r);
  int rr = source->RestoreFrom(row, reader);
  // A failed restore releases the new object before its code is returned.
  if (rr != 0) {
    source->Release();
    return rr;
  }
  *out = source;
  return 0;
}

int OVSourceImpl::EnumerateSources(int (*fn)(OVSource*, void*), OVReaderImpl* reader, void* ctx) {
  sqlite3* db = reader ? reader->Connection() : nullptr;
  if (!db) return 1;
  if (!fn) return 4;
  sqlite3_stmt* q = PrepareFormatted(db, "SELECT * FROM %q;", kTableSources);
  if (!q) return 1;
  int rc = StepSql(q);
  // Rows of an unknown kind are skipped. The callback's return value is ignored, and each source
  // is released once the callback returns.
  for (; rc == SQLITE_ROW; rc = sqlite3_step(q)) {
    OVSource* source = nullptr;
    if (Create(q, reader, &source) != 0) continue;
    fn(source, ctx);
    source->Release();
  }
  sqlite3_finalize(q);
  // A walk that broke off has not seen every source: the list is not the library's.
  return rc == SQLITE_DONE ? 0 : 1;
}

int OVSourceImpl::CreateSourceTable(sqlite3* db) { return CreateSourceTableSeeded(db); }

namespace {

template <typename P, typename Restore>
int MakePlaylist(OVPlaylist** out, Restore restore) {
  if (!out) return 4;
  *out = nullptr;
  P* p = nullptr;
  uint32_t r = CreateObject(&p);
  if (r != 0) return static_cast<int>(r);
  // Any restore failure releases the playlist and returns 1, whatever code restore gave.
  if (restore(p) != 0) {
    p->Release();
    return 1;
  }
  *out = p;
  return 0;
}

}  // namespace

int OVSourceImplLibrary::Playlist(OVPlaylist** out) {
  return MakePlaylist<OVPlaylistImplLibrary>(out, [this](OVPlaylistImplLibrary* p) { return p->RestoreFrom(this); });
}

// Returns 0 without ever calling the callback.
int OVSourceImplLibrary::EnumeratePlaylists(int (*)(OVPlaylist*, void*), void*) { return 0; }

int OVSourceImplAudioDisc::Playlist(OVPlaylist** out) {
  return MakePlaylist<OVPlaylistImplAudioDisc>(
      out, [this](OVPlaylistImplAudioDisc* p) { return p->RestoreFrom(this, PlaylistKey()); });
}

int OVSourceImplAudioDisc::EnumeratePlaylists(int (*)(OVPlaylist*, void*), void*) { return 0; }

int64_t OVSourceImplAudioDisc::PlaylistKey() {
  const char* name = Name();
  char* end = nullptr;
  errno = 0;
  long long key = std::strtoll(name, &end, 10);
  // A name with no leading digits, or one out of long long range, gives key 0. Trailing text is
  // ignored, so "12ab" gives 12.
  if (end == name || errno == ERANGE) return 0;
  return key;
}

int OVSourceImplAudioDisc::UnmountAllDiscs(sqlite3* db) {
  if (!db) return 4;
  // Removes every audio-disc source row in one statement, and returns 0 only when it succeeds.
  return ExecFormatted(db, "DELETE FROM %q WHERE Kind = %d;", kTableSources, SOURCE_AUDIODISC) == SQLITE_OK ? 0 : 1;
}

}  // namespace Orvane::Recordcase
