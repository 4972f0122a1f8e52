// The two real playlists: the whole library, and one audio disc.

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "recordcase/database.h"
#include "recordcase/recordcase.h"
#include "recordcase/playlist_impl.h"
#include "recordcase/source.h"
#include "recordcase/track.h"

namespace Orvane::Recordcase {

namespace {

using Lock = std::lock_guard<std::mutex>;

// Adds nothing when the filter is empty, so the statement has no condition at all. Otherwise it
// adds the joiner before the filter tests. The joiner is " WHERE " when the statement has no other
// condition and " AND " when a key test or the disc's join already opens the WHERE.
std::string Where(const std::string& filter, const char* table, const char* joiner) {
  if (filter.empty()) return std::string();
  return std::string(joiner) + OVPlaylistImpl::FilterCondition(filter, table);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// OVPlaylistImplLibrary

OVPlaylistImplLibrary::OVPlaylistImplLibrary() : OVPlaylistImpl(PLAYLIST_LIBRARY) {
  // The library is the row of key 1 in libplaylists: RestoreFrom reads it and UpdateTo writes it.
  m_llKey = 1;
  SetNameLocked("Library");  // nobody else sees the playlist yet
}

const char* OVPlaylistImplLibrary::TrackTable() const { return kTableLibTracks; }

// Ties in the sort column are ordered by key in the sort's direction, which is the order of the
// column's index, so that every statement over these rows gives them in one order.
char* OVPlaylistImplLibrary::KeyQuerySql(const char* term, const char* direction, const std::string& filter) {
  // The filter's columns are left unqualified, since libtracks is the only table read. Each row
  // gives its key and its sort value, the pair an order keeps so that a later merge can compare in
  // memory.
  std::string where = Where(filter, nullptr, " WHERE ");
  return sqlite3_mprintf("SELECT Key, %s FROM libtracks%s ORDER BY %s %s, Key %s", term, where.c_str(), term,
                         direction, direction);
}

char* OVPlaylistImplLibrary::PageQuerySql(const char* term, const char* direction, const std::string& filter,
                                          unsigned long first, unsigned long count) {
  // The WHERE and ORDER BY are the same as in KeyQuerySql, so row n of a page is the row at
  // position first + n of the key order. For example, first = 200 and count = 50 gives display
  // rows 200 to 249, after a scan past the first 200.
  std::string where = Where(filter, nullptr, " WHERE ");
  std::string cols = DisplayColumns(nullptr);
  return sqlite3_mprintf("SELECT %s FROM libtracks%s ORDER BY %s %s, Key %s LIMIT %lld OFFSET %lld", cols.c_str(),
                         where.c_str(), term, direction, direction, static_cast<long long>(count),
                         static_cast<long long>(first));
}

char* OVPlaylistImplLibrary::FilterKeysSql(const std::string& filter) {
  // Gives the keys of the matched rows in no particular order; with an empty filter it gives every
  // key of libtracks.
  std::string where = Where(filter, nullptr, " WHERE ");
  return sqlite3_mprintf("SELECT Key FROM libtracks%s", where.c_str());
}

char* OVPlaylistImplLibrary::AppendedRowsSql(const char* term, const char* direction, const std::string& filter,
                                             int64_t afterKey) {
  // " AND " is used because "Key > afterKey" already opens the WHERE. For example, with afterKey =
  // 1000 after keys 1001 to 1003 were appended, it gives those of the three that match the filter,
  // in the same order as KeyQuerySql, so the merge can place them.
  std::string where = Where(filter, nullptr, " AND ");
  // The few new rows are found by key and sorted; the sort column's index would walk every row.
  return sqlite3_mprintf("SELECT Key, %s FROM libtracks NOT INDEXED WHERE Key > %lld%s ORDER BY %s %s, Key %s", term,
                         static_cast<long long>(afterKey), where.c_str(), term, direction, direction);
}

char* OVPlaylistImplLibrary::RowSql(const char* term, const std::string& filter, int64_t key) {
  // Gives no row when the key is gone or the filter no longer matches it; that is how an updated
  // row is seen to have left the playlist.
  std::string where = Where(filter, nullptr, " AND ");
  return sqlite3_mprintf("SELECT Key, %s FROM libtracks WHERE Key = %lld%s", term, static_cast<long long>(key),
                         where.c_str());
}

// Counts rows whatever the filter is.
char* OVPlaylistImplLibrary::UnfilteredCountSql() { return sqlite3_mprintf("SELECT count(*) FROM libtracks;"); }

int OVPlaylistImplLibrary::GetTrack(OVTrack** out, unsigned long index) {
  return OVPlaylistImpl::GetTrack(out, index, kTableLibTracks);
}

int OVPlaylistImplLibrary::GetTrackOfKey(OVTrack** out, int64_t key) {
  return TrackOfKey(out, key, kTableLibTracks);
}

int OVPlaylistImplLibrary::DeleteTrackFrom(sqlite3* db, int64_t key) {
  // Returns 4 without a connection and 1 when the statement fails. It returns 0 even when no row
  // had that key, since a DELETE of no rows succeeds. The disc kind does not override this, so it
  // keeps the base answer of 3.
  if (!db) return 4;
  return ExecFormatted(db, "DELETE FROM libtracks WHERE (Key = %lld)", static_cast<long long>(key)) == SQLITE_OK ? 0
                                                                                                                  : 1;
}

int OVPlaylistImplLibrary::RestoreFrom(OVSourceImpl* source) {
  // The base restore runs first, and its failure code is returned as it is, before the playlist
  // row is read.
  int r = OVPlaylistImpl::RestoreFrom(source);
  if (r != 0) return r;
  // The playlist row is read through Connection(), which is the reader's connection or the one
  // given to ReadThrough.
  sqlite3_stmt* q =
      PrepareFormatted(Connection(), "SELECT * FROM %q WHERE Key=%lld;", kTableLibPlaylists, static_cast<long long>(m_llKey));
  // When the statement cannot be prepared or the row is missing, the name and sort stay as they
  // were, and the column layout is still loaded.
  if (q) {
    if (StepSql(q) == SQLITE_ROW) {
      Lock l(m_mutex);
      m_bSortDescending = sqlite3_column_int(q, 4) != 0;
      // In this table column 3 is the sort column and column 4 the direction. ValidSortColumn
      // keeps a stored value within the known columns.
      m_lSortColumn = ValidSortColumn(sqlite3_column_int(q, 3));
      SetNameLocked(ColumnText(q, 1));
    }
    sqlite3_finalize(q);
  }
  return LoadColumns(kTableLibColumns);
}

int OVPlaylistImplLibrary::UpdateTo(sqlite3* db) {
  // Name and sort are copied under the lock, and the statement then runs without holding the lock.
  if (!db) return 4;
  std::string name;
  int32_t column;
  bool descending;
  {
    Lock l(m_mutex);
    name = m_strName;
    column = m_lSortColumn;
    descending = m_bSortDescending;
  }
  // The Filter column is always written empty, so the current filter is not saved. A failed update
  // returns 1 before the column layout is written.
  if (ExecFormatted(db, "UPDATE libplaylists SET Name='%q', Sort=%d, Filter='%q', SortOrder=%d WHERE (Key=%lld);",
                    name.c_str(), column, "", descending ? 1 : 0, static_cast<long long>(m_llKey)) != SQLITE_OK)
    return 1;
  return SaveColumns(db, kTableLibColumns);
}

// ---------------------------------------------------------------------------------------------
// OVPlaylistImplAudioDisc

OVPlaylistImplAudioDisc::OVPlaylistImplAudioDisc() : OVPlaylistImpl(PLAYLIST_AUDIODISC) {}

const char* OVPlaylistImplAudioDisc::TrackTable() const { return kTableAdsTracks; }

char* OVPlaylistImplAudioDisc::KeyQuerySql(const char* term, const char* direction, const std::string& filter) {
  // The filter's columns are qualified by adstracks, so each name refers to the track table within
  // the two-table join. " AND " follows the join conditions that already open the WHERE.
  std::string where = Where(filter, kTableAdsTracks, " AND ");
  return sqlite3_mprintf(
      "SELECT adstracks.Key, adstracks.%s FROM adstracks, adscontainer WHERE adscontainer.Playlist = %lld AND "
      "adstracks.Key = adscontainer.Track%s ORDER BY adstracks.%s %s, adstracks.Key %s",
      term, static_cast<long long>(m_llKey), where.c_str(), term, direction, direction);
}

char* OVPlaylistImplAudioDisc::PageQuerySql(const char* term, const char* direction, const std::string& filter,
                                            unsigned long first, unsigned long count) {
  // This is the same join, filter and order as KeyQuerySql, with the display columns in place of
  // key and value.
  std::string where = Where(filter, kTableAdsTracks, " AND ");
  std::string cols = DisplayColumns(kTableAdsTracks);
  return sqlite3_mprintf(
      "SELECT %s FROM adstracks, adscontainer WHERE adscontainer.Playlist = %lld AND adstracks.Key = "
      "adscontainer.Track%s ORDER BY adstracks.%s %s, adstracks.Key %s LIMIT %lld OFFSET %lld",
      cols.c_str(), static_cast<long long>(m_llKey), where.c_str(), term, direction, direction,
      static_cast<long long>(count), static_cast<long long>(first));
}

char* OVPlaylistImplAudioDisc::UnfilteredCountSql() {
  // Counts the disc's container rows alone, without joining the tracks.
  return sqlite3_mprintf("SELECT count(*) FROM adscontainer WHERE Playlist = %lld;", static_cast<long long>(m_llKey));
}

int OVPlaylistImplAudioDisc::GetTrack(OVTrack** out, unsigned long index) {
  int r = OVPlaylistImpl::GetTrack(out, index, kTableAdsTracks);
  // A track that was read is mounted at the source's path only when a source is set.
  if (r == 0 && *out && m_pSource) (*out)->Mount(m_pSource->Path());
  return r;
}

int OVPlaylistImplAudioDisc::GetTrackOfKey(OVTrack** out, int64_t key) {
  int r = TrackOfKey(out, key, kTableAdsTracks);
  if (r == 0 && *out && m_pSource) (*out)->Mount(m_pSource->Path());
  return r;
}

int OVPlaylistImplAudioDisc::RestoreFrom(OVSourceImpl* source, int64_t key) {
  // A null source returns 4 before the key or the changed flag is touched.
  if (!source) return 4;
  {
    Lock l(m_mutex);
    // The key is set before the base restore so that the statement below reads this disc's row.
    m_llKey = key;
    m_bChanged = 0;
  }
  int r = OVPlaylistImpl::RestoreFrom(source);
  if (r != 0) return r;
  sqlite3_stmt* q =
      PrepareFormatted(Connection(), "SELECT * FROM %q WHERE Key=%lld;", kTableAdsPlaylists, static_cast<long long>(key));
  if (q) {
    if (StepSql(q) == SQLITE_ROW) {
      Lock l(m_mutex);
      m_bSortDescending = sqlite3_column_int(q, 3) != 0;
      m_lSortColumn = ValidSortColumn(sqlite3_column_int(q, 2));
      SetNameLocked(ColumnText(q, 1));
      // This table's indexes differ from libplaylists: 2 is the sort column and 3 the direction,
      // and 5 to 14 hold the album data. The three texts are cut to kAlbumTextMax (253), as the
      // setters cut them, while the TOC and the ids are kept whole.
      m_strGenre = CutText(ColumnText(q, 8), kAlbumTextMax);
      m_strComposer = CutText(ColumnText(q, 7), kAlbumTextMax);
      m_strArtist = CutText(ColumnText(q, 5), kAlbumTextMax);
      m_lCompilation = sqlite3_column_int(q, 6);
      m_lYear = sqlite3_column_int(q, 14);
      m_lDiscNumber = sqlite3_column_int(q, 11);
      m_lDiscTotal = sqlite3_column_int(q, 12);
      m_strToc = ColumnText(q, 13);
      m_strMediaId = ColumnText(q, 9);
      m_strMuId = ColumnText(q, 10);
      // What was just read is what the tracks hold: a later save rewrites the tracks' album data
      // only when the user changed it, so per-track artists of a compilation survive.
      m_bChanged = 0;
    }
    sqlite3_finalize(q);
  }
  return LoadColumns(kTableAdsColumns);
}

int OVPlaylistImplAudioDisc::UpdateTo(sqlite3* db) {
  // Every field and the changed flag are copied under one lock, so the two updates write a single
  // consistent state.
  if (!db) return 4;
  std::string name, artist, composer, genre;
  int32_t compilation, discNumber, discTotal, year, column;
  bool descending;
  int changed;
  {
    Lock l(m_mutex);
    name = m_strName;
    artist = m_strArtist;
    composer = m_strComposer;
    genre = m_strGenre;
    compilation = m_lCompilation;
    discNumber = m_lDiscNumber;
    discTotal = m_lDiscTotal;
    year = m_lYear;
    column = m_lSortColumn;
    descending = m_bSortDescending;
    changed = m_bChanged;
  }
  const long long key = static_cast<long long>(m_llKey);
  if (ExecFormatted(db,
                    "UPDATE %q SET Name='%q', Artist='%q', Compilation=%d, Composer='%q', Genre='%q', DiscNumber=%d, "
                    "DiscTotal=%d, Year=%d, Sort=%d, Filter='%q', SortOrder=%d WHERE (Key=%lld);",
                    kTableAdsPlaylists, name.c_str(), artist.c_str(), compilation, composer.c_str(), genre.c_str(),
                    discNumber, discTotal, year, column, "", descending ? 1 : 0, key) != SQLITE_OK)
    return 1;
  // Only when a setter marked the data changed, the disc name becomes every track's Album. The
  // artist, genre and numbers are copied to each track of this disc, with DateModified set to the
  // current time in seconds.
  if (changed &&
      ExecFormatted(db,
                    "UPDATE adstracks SET Album='%q', Artist='%q', Compilation=%d, Composer='%q', DateModified=%lld, "
                    "DiscNumber=%d, DiscTotal=%d, Genre='%q', Year=%d WHERE adstracks.key IN (SELECT "
                    "adscontainer.track FROM adscontainer WHERE adscontainer.Playlist=%lld);",
                    name.c_str(), artist.c_str(), compilation, composer.c_str(),
                    static_cast<long long>(std::time(nullptr)), discNumber, discTotal, genre.c_str(), year,
                    key) != SQLITE_OK)
    return 1;
  {
    // The flag is cleared only after both updates succeed. A failed write returns 1 and leaves it
    // set, so the next save writes the tracks again.
    Lock l(m_mutex);
    m_bChanged = 0;
  }
  return SaveColumns(db, kTableAdsColumns);
}

void OVPlaylistImplAudioDisc::GetTrackNamesFromCDDB() {
  // The reference is taken before posting so the playlist outlives the queued command. It is given
  // back here only when no library took the command. The pointer passed is the one of the
  // OVPlaylist base.
  Retain();
  if (PostToLibrary(RCCMD_SCANDISC, reinterpret_cast<uintptr_t>(static_cast<OVPlaylist*>(this)), 0) != 0) Release();
}

void OVPlaylistImplAudioDisc::SubmitTrackNamesToCDDB() {
  Retain();
  if (PostToLibrary(RCCMD_SUBMITDISC, reinterpret_cast<uintptr_t>(static_cast<OVPlaylist*>(this)), 0) != 0) Release();
}

OVPlaylistImplAudioDisc* OVPlaylistImplAudioDisc::CopyFor(sqlite3* db) {
  // Returns null without memory.
  auto* copy = new (std::nothrow) OVPlaylistImplAudioDisc();
  if (!copy) return nullptr;
  // ReadThrough is called before the base restore, so the copy reads through the task's
  // connection.
  copy->ReadThrough(db);
  // Only the base restore runs, not the disc's, so no playlist row is read here; the disc data
  // comes from TakeDiscData instead.
  if (m_pSource) copy->OVPlaylistImpl::RestoreFrom(m_pSource);
  {
    Lock l(m_mutex);
    copy->m_llKey = m_llKey;
  }
  copy->TakeDiscData(this);
  return copy;
}

void OVPlaylistImplAudioDisc::TakeDiscData(OVPlaylistImplAudioDisc* from) {
  // Returns at once for a null source or for the playlist itself.
  if (!from || from == this) return;
  // Read under the one lock and written under the other, never both held.
  std::string name, artist, genre, composer, toc, mediaId, muId;
  int32_t compilation, discNumber, discTotal, year, column;
  bool descending;
  int changed;
  COLUMNHEADER columns[COLUMN_COUNT];
  {
    Lock l(from->m_mutex);
    name = from->m_strName;
    artist = from->m_strArtist;
    genre = from->m_strGenre;
    composer = from->m_strComposer;
    toc = from->m_strToc;
    mediaId = from->m_strMediaId;
    muId = from->m_strMuId;
    compilation = from->m_lCompilation;
    discNumber = from->m_lDiscNumber;
    discTotal = from->m_lDiscTotal;
    year = from->m_lYear;
    column = from->m_lSortColumn;
    descending = from->m_bSortDescending;
    // The changed flag is carried over, so an unsaved edit of the album data is still written by
    // the receiver's UpdateTo.
    changed = from->m_bChanged;
    std::memcpy(columns, from->m_aColumns, sizeof columns);
  }
  Lock l(m_mutex);
  SetNameLocked(name.c_str());
  m_strArtist = std::move(artist);
  m_strGenre = std::move(genre);
  m_strComposer = std::move(composer);
  m_strToc = std::move(toc);
  m_strMediaId = std::move(mediaId);
  m_strMuId = std::move(muId);
  m_lCompilation = compilation;
  m_lDiscNumber = discNumber;
  m_lDiscTotal = discTotal;
  m_lYear = year;
  m_lSortColumn = column;
  m_bSortDescending = descending;
  m_bChanged = changed;
  std::memcpy(m_aColumns, columns, sizeof columns);
}

// Each getter returns a copy made under the lock. Each setter turns null into empty text, cuts it
// to 253 bytes and marks the data changed, so the next UpdateTo rewrites the tracks.
#define TEXT_PROPERTY(Getter, Setter, field)         \
  std::string OVPlaylistImplAudioDisc::Getter() {    \
    Lock l(m_mutex);                                 \
    return field;                                    \
  }                                                  \
  void OVPlaylistImplAudioDisc::Setter(const char* text) { \
    Lock l(m_mutex);                                 \
    field = CutText(text ? text : "", kAlbumTextMax); \
    m_bChanged = 1;                                  \
  }
#define INT_PROPERTY(Getter, Setter, field)             \
  int32_t OVPlaylistImplAudioDisc::Getter() {           \
    Lock l(m_mutex);                                    \
    return field;                                       \
  }                                                     \
  void OVPlaylistImplAudioDisc::Setter(int32_t value) { \
    Lock l(m_mutex);                                    \
    field = value;                                      \
    m_bChanged = 1;                                     \
  }

TEXT_PROPERTY(Artist, SetArtist, m_strArtist)
TEXT_PROPERTY(Genre, SetGenre, m_strGenre)
TEXT_PROPERTY(Composer, SetComposer, m_strComposer)
INT_PROPERTY(Compilation, SetCompilation, m_lCompilation)
INT_PROPERTY(DiscNumber, SetDiscNumber, m_lDiscNumber)
INT_PROPERTY(DiscTotal, SetDiscTotal, m_lDiscTotal)
INT_PROPERTY(Year, SetYear, m_lYear)
#undef TEXT_PROPERTY
#undef INT_PROPERTY

char* OVPlaylistImplAudioDisc::DiscNumber(char* buffer, unsigned length) {
  // A null buffer or a zero length returns the buffer untouched. snprintf cuts the text to length
  // - 1 bytes and ends it with a null. For example, disc 1 of 2 gives "1 of 2", and unset numbers
  // give "0 of 0".
  if (!buffer || !length) return buffer;
  Lock l(m_mutex);
  std::snprintf(buffer, length, "%d of %d", m_lDiscNumber, m_lDiscTotal);
  return buffer;
}

char* OVPlaylistImplAudioDisc::Year(char* buffer, unsigned length) {
  if (!buffer || !length) return buffer;
  Lock l(m_mutex);
  // A year of 0 or less gives an empty string rather than a number.
  if (m_lYear > 0)
    std::snprintf(buffer, length, "%d", m_lYear);
  else
    buffer[0] = 0;
  return buffer;
}

// The TOC and the ids are set only by RestoreFrom and TakeDiscData; each getter returns a copy
// made under the lock.
std::string OVPlaylistImplAudioDisc::Toc() const {
  Lock l(m_mutex);
  return m_strToc;
}
std::string OVPlaylistImplAudioDisc::MediaId() const {
  Lock l(m_mutex);
  return m_strMediaId;
}
std::string OVPlaylistImplAudioDisc::MuId() const {
  Lock l(m_mutex);
  return m_strMuId;
}
int OVPlaylistImplAudioDisc::Changed() const {
  // Set to 1 by any setter, and cleared by a successful UpdateTo or by RestoreFrom.
  Lock l(m_mutex);
  return m_bChanged;
}

}  // namespace Orvane::Recordcase
