#include "recordcase/playlist_impl.h"

#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>

#include "recordcase/database.h"
#include "recordcase/recordcase.h"
#include "recordcase/reader.h"
#include "recordcase/source.h"
#include "recordcase/track.h"

namespace Orvane::Recordcase {

const int32_t SaiDefaultColumnWidths[COLUMN_COUNT] = {50,  150, 150, 100, 80,  150, 150, 150, 150, 80, 100,
                                                      150, 100, 150, 80,  80,  80,  60,  150, 100, 80, 100};
const int32_t SaiDefaultColumnPositions[COLUMN_COUNT] = {0,  5,  4, 3, 19, 21, 12, 17, 16, 13, 6,
                                                         10, 18, 9, 7, 8,  20, 11, 1,  2,  14, 15};

int32_t ValidSortColumn(int32_t column) {
  return column >= 0 && column < COLUMN_COUNT ? column : static_cast<int32_t>(COLUMN_ARTIST);
}

const char* SortTerm(int32_t column) { return SIndexesTracks[ValidSortColumn(column)].suffix; }

namespace {

using Lock = std::lock_guard<std::mutex>;

// Select columns of a display row.
enum : int {
  kSelDiscTotal = 0,
  kSelTrackTotal,
  kSelPosition,
  kSelKey,
  kSelFirstField,  // Status: field i comes from column i + 4
};

const char* const kDisplayColumns[] = {
    "DiscTotal", "TrackTotal", "Position", "Key",     "Status",       "Album",      "Artist",
    "Bpm",       "BitRate",    "Comment",  "Composer", "DateAdded",    "DateModified", "DiscNumber",
    "Genre",     "Grouping",   "Kind",     "LastPlay", "Rating",       "PlayCount",  "SampleRate",
    "Size",      "Name",       "Time",     "TrackNumber", "Year"};

const char* const kFilterColumns[] = {"Album", "Artist", "Comment", "Composer", "Genre", "Grouping", "Name"};

void SetField(TRACKHEADER* h, int field, const std::string& text) {
  std::string cut = CutText(text.c_str(), kTrackFieldSize - 1);
  std::memcpy(h->aszFields[field], cut.c_str(), cut.size() + 1);
}

// Numbers with two decimals, independent of the user's locale.
std::string Fixed2(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  if (r.ec != std::errc()) return std::string();
  return std::string(buf, r.ptr);
}

std::string DateText(int64_t seconds) {
  if (seconds == 0) return std::string();
  if (seconds < std::numeric_limits<time_t>::min() || seconds > std::numeric_limits<time_t>::max())
    return std::string();
  time_t t = static_cast<time_t>(seconds);
  char buf[64];
  if (!ctime_r(&t, buf)) return std::string();
  std::string s = buf;
  if (!s.empty()) s.pop_back();  // the newline
  return s;
}

std::string NumberOf(int64_t number, int64_t total) {
  if (number == 0) return std::string();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld of %lld", static_cast<long long>(number), static_cast<long long>(total));
  return buf;
}

std::string NonZero(int64_t v) { return v ? std::to_string(v) : std::string(); }

// A read transaction around one call, so that the row order and the rows read by key come from
// the same state of the file. Only when the caller is not inside a transaction already.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* db) : m_db(db) {
    if (m_db && sqlite3_get_autocommit(m_db)) m_ok = ExecSql(m_db, "BEGIN;") == SQLITE_OK, m_own = m_ok;
  }
  ~ReadTransaction() {
    if (m_own && !sqlite3_get_autocommit(m_db)) {
      if (ExecSql(m_db, "COMMIT;") != SQLITE_OK) ExecSql(m_db, "ROLLBACK;");
    }
  }
  bool ok() const { return m_ok; }

 private:
  sqlite3* m_db;
  bool m_ok = true;
  bool m_own = false;
};

// Steps a statement to its end collecting column 0 as 64-bit keys. SQLITE_DONE or the error.
int CollectKeys(sqlite3_stmt* q, std::vector<int64_t>* keys) {
  int rc = StepSql(q);
  for (; rc == SQLITE_ROW; rc = sqlite3_step(q)) keys->push_back(sqlite3_column_int64(q, 0));
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// OVPlaylist

OVPlaylist::OVPlaylist(PlaylistType kind) : m_eKind(kind) {
  for (int i = 0; i < COLUMN_COUNT; ++i)
    m_aColumns[i] = COLUMNHEADER{i, 0, SaiDefaultColumnPositions[i], SaiDefaultColumnWidths[i]};
}

int OVPlaylist::IsEqual(const OVObject*) const { return 0; }

void OVPlaylist::SetName(const char* name) {
  Lock l(m_mutex);
  OVIdentity::SetName(name);
}

int OVPlaylist::GetColumn(int index, COLUMNHEADER* out) {
  if (!out || index < 0 || index >= COLUMN_COUNT) return 4;
  Lock l(m_mutex);
  *out = m_aColumns[index];
  return 0;
}

int OVPlaylist::SetColumn(int index, COLUMNHEADER* in) {
  if (!in || index < 0 || index >= COLUMN_COUNT) return 4;
  Lock l(m_mutex);
  m_aColumns[index] = *in;
  return 0;
}

int OVPlaylist::SortColumn() {
  Lock l(m_mutex);
  return m_lSortColumn;
}

int OVPlaylist::SortDescending() {
  Lock l(m_mutex);
  return m_bSortDescending ? 1 : 0;
}

char* OVPlaylist::DiscNumber(char* buffer, unsigned length) {
  if (buffer && length) buffer[0] = 0;
  return buffer;
}

char* OVPlaylist::Year(char* buffer, unsigned length) {
  if (buffer && length) buffer[0] = 0;
  return buffer;
}

// ---------------------------------------------------------------------------------------------
// OVPlaylistImpl

OVPlaylistImpl::OVPlaylistImpl(PlaylistType kind) : OVPlaylist(kind) {}

OVPlaylistImpl::~OVPlaylistImpl() {
  if (m_pSource) m_pSource->Release();
}

int OVPlaylistImpl::IsEqual(const OVObject* other) const {
  auto* p = dynamic_cast<const OVPlaylistImpl*>(other);
  return p && p->m_llKey == m_llKey && p->m_eKind == m_eKind ? 1 : 0;
}

sqlite3* OVPlaylistImpl::Connection() const {
  OVReaderImpl* reader = m_pSource ? m_pSource->Reader() : nullptr;
  return reader ? reader->Connection() : nullptr;
}

OVTrackSink* OVPlaylistImpl::TrackSink() {
  OVReaderImpl* reader = m_pSource ? m_pSource->Reader() : nullptr;
  return reader ? reader->Sink() : nullptr;
}

int OVPlaylistImpl::PostToLibrary(uint32_t command, uintptr_t p1, uintptr_t p2) {
  OVReaderImpl* reader = m_pSource ? m_pSource->Reader() : nullptr;
  OrvaneSDK::ItovraCommandTarget* library = reader ? reader->Library() : nullptr;
  if (!library) return 1;
  library->PostCommand(command, p1, p2);
  return 0;
}

void OVPlaylistImpl::SendReaderEvent(uint32_t code, uintptr_t p1, uintptr_t p2) {
  OVReaderImpl* reader = m_pSource ? m_pSource->Reader() : nullptr;
  if (reader) reader->SendEvent(code, p1, p2);
}

void OVPlaylistImpl::SortState(int32_t* column, bool* descending) const {
  Lock l(m_mutex);
  *column = m_lSortColumn;
  *descending = m_bSortDescending;
}

int OVPlaylistImpl::RestoreFrom(OVSourceImpl* source) {
  if (!source) return 4;
  source->Retain();
  if (m_pSource) m_pSource->Release();
  m_pSource = source;
  m_order.valid = false;
  m_llUnfilteredVersion = -1;
  return 0;
}

int OVPlaylistImpl::Source(OVSource** out) {
  if (!out) return 4;
  *out = m_pSource;
  if (!m_pSource) return 5;
  m_pSource->Retain();
  return 0;
}

int OVPlaylistImpl::Save() {
  Retain();  // travels with the command; the task releases it
  if (PostToLibrary(RCCMD_UPDATEPLAYLIST, reinterpret_cast<uintptr_t>(static_cast<OVPlaylist*>(this)), 0) != 0) {
    Release();
    return 1;
  }
  return 0;
}

int OVPlaylistImpl::Sort(Columns column, int descending) {
  {
    Lock l(m_mutex);
    m_lSortColumn = ValidSortColumn(column);
    m_bSortDescending = descending != 0;
  }
  SendReaderEvent(RDREVT_SORTCHANGED, static_cast<uintptr_t>(ValidSortColumn(column)), descending ? 1 : 0);
  return 0;
}

int OVPlaylistImpl::SetFilter(const char* text) {
  m_strFilter = text ? text : "";
  SendReaderEvent(RDREVT_FILTERCHANGED, reinterpret_cast<uintptr_t>(static_cast<OVPlaylist*>(this)),
                  reinterpret_cast<uintptr_t>(m_strFilter.c_str()));
  return 0;
}

int OVPlaylistImpl::DeleteTracks(std::vector<int64_t>* keys) {
  if (!keys) return 4;
  Retain();
  if (PostToLibrary(RCCMD_DELETETRACKS, reinterpret_cast<uintptr_t>(static_cast<OVPlaylist*>(this)),
                    reinterpret_cast<uintptr_t>(keys)) != 0) {
    Release();
    delete keys;
    return 1;
  }
  return 0;
}

std::string OVPlaylistImpl::DisplayColumns(const char* table) {
  std::string s;
  for (const char* c : kDisplayColumns) {
    if (!s.empty()) s += ", ";
    if (table) {
      s += table;
      s += '.';
    }
    s += c;
  }
  return s;
}

std::string OVPlaylistImpl::FilterCondition(const std::string& filter, const char* table) {
  std::string s = "(";
  for (const char* c : kFilterColumns) {
    char* test = table ? sqlite3_mprintf("(%s.%s LIKE '%%%q%%')", table, c, filter.c_str())
                       : sqlite3_mprintf("(%s LIKE '%%%q%%')", c, filter.c_str());
    if (!test) return std::string();
    if (s.size() > 1) s += " OR ";
    s += test;
    sqlite3_free(test);
  }
  s += ")";
  return s;
}

int64_t OVPlaylistImpl::ReadVersion(sqlite3* db) {
  sqlite3_stmt* q = PrepareFormatted(db, "PRAGMA data_version;");
  if (!q) return -1;
  int64_t v = -1;
  if (StepSql(q) == SQLITE_ROW) v = sqlite3_column_int64(q, 0);
  sqlite3_finalize(q);
  if (v < 0) return -1;
  // data_version follows the other connections; the connection's own writes count too.
  return (v << 32) ^ static_cast<int64_t>(sqlite3_total_changes64(db));
}

int OVPlaylistImpl::EnsureOrder(sqlite3* db) {
  int64_t version = ReadVersion(db);
  if (version < 0) return 1;
  int32_t column;
  bool descending;
  SortState(&column, &descending);
  if (m_order.valid && m_order.version == version && m_order.sortColumn == column &&
      m_order.descending == descending && m_order.filter == m_strFilter)
    return 0;
  return BuildOrder(db, column, descending, version);
}

namespace {

// Whether keys fall in a range small enough for a vector indexed by key (a filter's matches are a
// part of the library's keys, so the range may be many times their number). Library keys are row
// ids handed out in order, so this is the usual case.
bool DenseRange(const std::vector<int64_t>& keys, int64_t* lo, uint64_t* span) {
  if (keys.empty()) return false;
  int64_t l = keys[0], h = keys[0];
  for (int64_t k : keys) {
    if (k < l) l = k;
    if (k > h) h = k;
  }
  *lo = l;
  *span = static_cast<uint64_t>(h) - static_cast<uint64_t>(l);
  return *span < 16 * static_cast<uint64_t>(keys.size()) + (uint64_t{1} << 20);
}

}  // namespace

bool OVPlaylistImpl::KeySet::Contains(int64_t key) const {
  if (!dense.empty()) {
    const uint64_t off = static_cast<uint64_t>(key) - static_cast<uint64_t>(base);
    return key >= base && off < dense.size() && dense[off];
  }
  return sparse.count(key) != 0;
}

int OVPlaylistImpl::ReadMatches(sqlite3* db, const char* sql, int64_t version) {
  m_matches.valid = false;
  m_matches.dense.clear();
  m_matches.sparse.clear();
  std::vector<int64_t> keys;
  sqlite3_stmt* q = PrepareFormatted(db, "%s", sql);
  if (!q) return 1;
  int rc = CollectKeys(q, &keys);
  sqlite3_finalize(q);
  if (rc != SQLITE_DONE) return 1;
  uint64_t span = 0;
  if (DenseRange(keys, &m_matches.base, &span)) {
    m_matches.dense.assign(span + 1, 0);
    for (int64_t k : keys) m_matches.dense[static_cast<uint64_t>(k) - static_cast<uint64_t>(m_matches.base)] = 1;
  } else {
    m_matches.sparse.insert(keys.begin(), keys.end());
  }
  m_matches.filter = m_strFilter;
  m_matches.version = version;
  m_matches.valid = true;
  return 0;
}

int OVPlaylistImpl::BuildOrder(sqlite3* db, int32_t column, bool descending, int64_t version) {
  m_order.valid = false;
  m_order.keys.clear();
  m_order.dense.clear();
  m_order.sparse.clear();
  const char* direction = descending ? "DESC" : "ASC";
  // With a filter, the rows that match are found once by one pass over the table, and put in order
  // by the sort column's index alone: the order of a subset of the rows is the order of all of
  // them with the others left out, and the index gives the order without sorting.
  char* matchSql = m_strFilter.empty() ? nullptr : FilterKeysSql(m_strFilter);
  const bool twoPass = matchSql != nullptr;
  if (twoPass) {
    int r = 0;
    if (!m_matches.valid || m_matches.version != version || m_matches.filter != m_strFilter)
      r = ReadMatches(db, matchSql, version);
    sqlite3_free(matchSql);
    if (r != 0) return 1;
  }
  char* sql = KeyQuerySql(SortTerm(column), direction, twoPass ? std::string() : m_strFilter);
  if (!sql) return 1;
  sqlite3_stmt* q = PrepareFormatted(db, "%s", sql);
  sqlite3_free(sql);
  if (!q) return 1;
  int rc;
  if (twoPass) {
    rc = StepSql(q);
    for (; rc == SQLITE_ROW; rc = sqlite3_step(q)) {
      const int64_t key = sqlite3_column_int64(q, 0);
      if (m_matches.Contains(key)) m_order.keys.push_back(key);
    }
  } else {
    rc = CollectKeys(q, &m_order.keys);
  }
  sqlite3_finalize(q);
  if (rc != SQLITE_DONE) {
    m_order.keys.clear();
    return 1;
  }
  const auto& keys = m_order.keys;
  int64_t lo = 0;
  uint64_t span = 0;
  if (DenseRange(keys, &lo, &span)) {
    m_order.keyBase = lo;
    m_order.dense.assign(span + 1, UINT32_MAX);
    for (size_t i = keys.size(); i-- > 0;)  // the first row of a key wins
      m_order.dense[static_cast<uint64_t>(keys[i]) - static_cast<uint64_t>(lo)] = static_cast<uint32_t>(i);
  } else {
    m_order.sparse.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) m_order.sparse.emplace(keys[i], static_cast<uint32_t>(i));
  }
  m_order.sortColumn = column;
  m_order.descending = descending;
  m_order.filter = m_strFilter;
  m_order.version = version;
  m_order.valid = true;
  return 0;
}

int64_t OVPlaylistImpl::IndexOfKey(int64_t key) const {
  if (!m_order.dense.empty()) {
    uint64_t off = static_cast<uint64_t>(key) - static_cast<uint64_t>(m_order.keyBase);
    if (key < m_order.keyBase || off >= m_order.dense.size()) return -1;
    uint32_t i = m_order.dense[off];
    return i == UINT32_MAX ? -1 : static_cast<int64_t>(i);
  }
  auto it = m_order.sparse.find(key);
  return it == m_order.sparse.end() ? -1 : static_cast<int64_t>(it->second);
}

int OVPlaylistImpl::GetTracks(TRACKHEADER* rows, unsigned long first, unsigned long count) {
  if (count == 0) return 0;
  if (!rows) return 4;
  sqlite3* db = Connection();
  if (!db) return 1;
  ReadTransaction txn(db);
  if (!txn.ok() || EnsureOrder(db) != 0) return 1;
  const auto& keys = m_order.keys;
  if (first >= keys.size()) return 5;
  const size_t n = std::min<size_t>(count, keys.size() - first);
  std::string cols = DisplayColumns(nullptr);
  sqlite3_stmt* q = PrepareFormatted(db, "SELECT %s FROM %q WHERE Key = ?;", cols.c_str(), TrackTable());
  if (!q) return 1;
  int result = 0;
  for (size_t i = 0; i < n; ++i) {
    sqlite3_bind_int64(q, 1, keys[first + i]);
    int rc = StepSql(q);
    if (rc != SQLITE_ROW) {  // inside one transaction every key has its row: anything else failed
      result = 1;
      break;
    }
    ReadTrackHeaderFrom(q, &rows[i]);
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  return result;
}

int OVPlaylistImpl::GetTracksByOffset(TRACKHEADER* rows, unsigned long first, unsigned long count) {
  if (count == 0) return 0;
  if (!rows) return 4;
  sqlite3* db = Connection();
  if (!db) return 1;
  int32_t column;
  bool descending;
  SortState(&column, &descending);
  char* sql = PageQuerySql(SortTerm(column), descending ? "DESC" : "ASC", m_strFilter, first, count);
  if (!sql) return 1;
  sqlite3_stmt* q = PrepareFormatted(db, "%s", sql);
  sqlite3_free(sql);
  if (!q) return 1;
  int rc = StepSql(q);
  unsigned long n = 0;
  for (; rc == SQLITE_ROW; rc = sqlite3_step(q)) ReadTrackHeaderFrom(q, &rows[n++]);
  sqlite3_finalize(q);
  if (rc != SQLITE_DONE) return 1;
  return n == 0 ? 5 : 0;
}

int OVPlaylistImpl::GetTrackIndex(OVTrack* track) {
  auto* impl = dynamic_cast<OVTrackImpl*>(track);
  if (!impl) return -1;
  sqlite3* db = Connection();
  if (!db) return -1;
  ReadTransaction txn(db);
  if (!txn.ok() || EnsureOrder(db) != 0) return -1;
  int64_t i = IndexOfKey(impl->Key());
  return i > std::numeric_limits<int>::max() ? -1 : static_cast<int>(i);
}

int OVPlaylistImpl::TrackCount(int unfiltered) {
  sqlite3* db = Connection();
  if (!db) return 0;
  ReadTransaction txn(db);
  if (!txn.ok()) return 0;
  if (!m_strFilter.empty() && unfiltered) {
    int64_t version = ReadVersion(db);
    if (version < 0) return 0;
    if (version != m_llUnfilteredVersion) {
      char* sql = UnfilteredCountSql();
      sqlite3_stmt* q = sql ? PrepareFormatted(db, "%s", sql) : nullptr;
      sqlite3_free(sql);
      if (!q) return 0;
      int rc = StepSql(q);
      int64_t n = rc == SQLITE_ROW ? sqlite3_column_int64(q, 0) : -1;
      sqlite3_finalize(q);
      if (n < 0) return 0;
      m_lUnfilteredCount = static_cast<int>(std::min<int64_t>(n, std::numeric_limits<int>::max()));
      m_llUnfilteredVersion = version;
    }
    return m_lUnfilteredCount;
  }
  if (EnsureOrder(db) != 0) return 0;
  return static_cast<int>(std::min<size_t>(m_order.keys.size(), std::numeric_limits<int>::max()));
}

int OVPlaylistImpl::GetTrack(OVTrack** out, unsigned long index, const char* table) {
  if (!out || !table) return 4;
  *out = nullptr;
  TRACKHEADER row;
  if (GetTracks(&row, index, 1) != 0) return 5;
  sqlite3* db = Connection();
  sqlite3_stmt* q = PrepareFormatted(db, "SELECT * FROM %q WHERE Key = %lld;", table, static_cast<long long>(row.llKey));
  if (!q) return 1;
  int result = 5;  // the row went away since its display row was read
  if (StepSql(q) == SQLITE_ROW) result = OVTrackImpl::Create(q, this, out) == 0 ? 0 : 1;
  sqlite3_finalize(q);
  return result;
}

int OVPlaylistImpl::ReadTrackHeaderFrom(sqlite3_stmt* row, TRACKHEADER* h) {
  if (!row || !h) return 4;
  std::memset(h, 0, sizeof *h);
  h->llKey = sqlite3_column_int64(row, kSelKey);
  auto col = [&](int field) { return kSelFirstField + field; };
  auto i64 = [&](int field) { return sqlite3_column_int64(row, col(field)); };

  const int64_t position = sqlite3_column_int64(row, kSelPosition);
  std::string state;
  if (position & POSITION_PLAYERA) state += 'A';
  if (position & POSITION_PLAYERB) state += 'B';
  if (position & POSITION_AUTOPLAY) state += 'N';
  SetField(h, COLUMN_STATE, state);

  for (int f : {COLUMN_ALBUM, COLUMN_ARTIST, COLUMN_COMMENT, COLUMN_COMPOSER, COLUMN_GENRE, COLUMN_GROUPING,
                COLUMN_KIND, COLUMN_NAME, COLUMN_SAMPLERATE})
    SetField(h, f, ColumnText(row, col(f)));

  const double bpm = sqlite3_column_double(row, col(COLUMN_BPM));
  SetField(h, COLUMN_BPM, bpm > 0 ? Fixed2(bpm) : std::string());
  SetField(h, COLUMN_BITRATE, std::to_string(i64(COLUMN_BITRATE) / 1000) + " kbps");
  for (int f : {COLUMN_DATEADDED, COLUMN_DATEMODIFIED, COLUMN_LASTPLAY}) SetField(h, f, DateText(i64(f)));
  SetField(h, COLUMN_DISCNUMBER, NumberOf(i64(COLUMN_DISCNUMBER), sqlite3_column_int64(row, kSelDiscTotal)));
  SetField(h, COLUMN_TRACKNUMBER, NumberOf(i64(COLUMN_TRACKNUMBER), sqlite3_column_int64(row, kSelTrackTotal)));
  for (int f : {COLUMN_RATING, COLUMN_PLAYCOUNT, COLUMN_YEAR}) SetField(h, f, NonZero(i64(f)));
  SetField(h, COLUMN_SIZE, Fixed2(static_cast<double>(i64(COLUMN_SIZE)) / 1048576.0) + " MB");

  // A track whose rate is not known yet has no time to show.
  const int64_t rate = i64(COLUMN_SAMPLERATE);
  std::string time;
  if (rate > 0) {
    const int64_t seconds = i64(COLUMN_TIME) / rate;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lld:%2.2lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    time = buf;
  }
  SetField(h, COLUMN_TIME, time);
  return 0;
}

int OVPlaylistImpl::LoadColumns(const char* table) {
  if (!table) return 4;
  sqlite3* db = Connection();
  if (!m_pSource || !db) return 1;
  sqlite3_stmt* q = PrepareFormatted(db, "SELECT * FROM %q WHERE Playlist=%lld;", table, static_cast<long long>(m_llKey));
  if (!q) return 1;
  int rc = StepSql(q);
  {
    Lock l(m_mutex);
    for (int i = 0; rc == SQLITE_ROW && i < COLUMN_COUNT; ++i, rc = sqlite3_step(q)) {
      m_aColumns[i].eColumn = sqlite3_column_int(q, 2);
      m_aColumns[i].bHidden = static_cast<char>(sqlite3_column_int(q, 3));
      m_aColumns[i].iPosition = sqlite3_column_int(q, 4);
      m_aColumns[i].iWidth = sqlite3_column_int(q, 5);
    }
  }
  sqlite3_finalize(q);
  return 0;
}

int OVPlaylistImpl::SaveColumns(sqlite3* db, const char* table) {
  if (!db || !table) return 4;
  sqlite3_stmt* q = PrepareFormatted(db, "SELECT Key FROM %q WHERE Playlist = %lld;", table, static_cast<long long>(m_llKey));
  if (!q) return 1;
  int rc = StepSql(q);
  sqlite3_finalize(q);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return 1;
  COLUMNHEADER columns[COLUMN_COUNT];
  {
    Lock l(m_mutex);
    std::memcpy(columns, m_aColumns, sizeof columns);
  }
  for (int i = 0; i < COLUMN_COUNT; ++i) {
    const COLUMNHEADER& c = columns[i];
    int w = rc == SQLITE_ROW
                ? ExecFormatted(db, "UPDATE %q SET Hidden=%d, Position=%d, Width=%d WHERE (Playlist=%lld AND Column=%d);",
                                table, static_cast<int>(c.bHidden), c.iPosition, c.iWidth,
                                static_cast<long long>(m_llKey), c.eColumn)
                : ExecFormatted(db, "INSERT INTO %q VALUES (NULL, %lld, %d, %d, %d, %d);", table,
                                static_cast<long long>(m_llKey), i, static_cast<int>(c.bHidden), c.iPosition,
                                c.iWidth);
    if (w != SQLITE_OK) return 1;
  }
  return 0;
}

int OVPlaylistImpl::CreateColumnsTable(sqlite3* db, const char* table) {
  return Orvane::Recordcase::CreateColumnsTable(db, table);
}

int OVPlaylistImpl::CreateContainerTable(sqlite3* db, const char* table) {
  return Orvane::Recordcase::CreateContainerTable(db, table);
}

}  // namespace Orvane::Recordcase
