#include "recordcase/playlist_impl.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "recordcase/database.h"
#include "recordcase/recordcase.h"
#include "recordcase/reader.h"
#include "recordcase/source.h"
#include "recordcase/track.h"
#include "recordcase/unicode_like.h"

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

// Display rows are filled a page at a time while a view scrolls: the texts go straight into the
// row's fields, cut as CutText cuts them, without a string of their own on the way.
void SetField(TRACKHEADER* h, int field, const char* text) {
  const size_t n = CutLength(text, kTrackFieldSize - 1);
  if (n) std::memcpy(h->aszFields[field], text, n);
  h->aszFields[field][n] = '\0';
}
void SetField(TRACKHEADER* h, int field, const std::string& text) { SetField(h, field, text.c_str()); }

// Numbers with two decimals, independent of the user's locale.
std::string Fixed2(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  if (r.ec != std::errc()) return std::string();
  return std::string(buf, r.ptr);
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

const char* OVPlaylist::Name() {
  Lock l(m_mutex);
  return m_pszName;
}

void OVPlaylist::SetName(const char* name) {
  Lock l(m_mutex);
  SetNameLocked(name);
}

void OVPlaylist::SetNameLocked(const char* name) {
  OVIdentity::SetName(name);
  auto kept = std::find(m_aNames.begin(), m_aNames.end(), m_strName);
  if (kept != m_aNames.end()) {
    m_pszName = kept->c_str();
    return;
  }
  m_aNames.push_back(m_strName);  // the names before it stay where they are
  m_pszName = m_aNames.back().c_str();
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

int OVPlaylistImpl::IsEqual(const OVObject* other) const {
  auto* p = dynamic_cast<const OVPlaylistImpl*>(other);
  return p && p->m_llKey == m_llKey && p->m_eKind == m_eKind ? 1 : 0;
}

sqlite3* OVPlaylistImpl::Connection() const {
  if (m_pOwnDb) return m_pOwnDb;
  OVReaderImpl* reader = m_pSource ? m_pSource->Reader() : nullptr;
  return reader ? reader->Connection() : nullptr;
}

void OVPlaylistImpl::ReadThrough(sqlite3* db) {
  m_pOwnDb = db;
  m_build.valid = false;
  m_count.valid = false;
  m_order = RowOrder();
  m_matches = KeySet();
  m_llUnfilteredVersion = -1;
}

OVAppendLog* OVPlaylistImpl::SharedLog() const {
  OVReaderImpl* reader = m_pSource && !m_pOwnDb ? m_pSource->Reader() : nullptr;
  return reader ? reader->AppendLog() : nullptr;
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
  m_build.valid = false;
  m_count.valid = false;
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
  // Asked at every page a view draws: kept compiled on the connection.
  CachedStatement q(db, "PRAGMA data_version;");
  if (!q.get()) return -1;
  int64_t v = -1;
  if (StepSql(q.get()) == SQLITE_ROW) v = sqlite3_column_int64(q.get(), 0);
  if (v < 0) return -1;
  // data_version follows the other connections; the connection's own writes count too.
  return (v << 32) ^ static_cast<int64_t>(sqlite3_total_changes64(db));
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

// An integer against a real, exactly, as the database compares them (no rounding of the integer).
int CompareIntReal(int64_t i, double r) {
  if (r < -9223372036854775808.0) return 1;
  if (r >= 9223372036854775808.0) return -1;
  const auto y = static_cast<int64_t>(r);
  if (i < y) return -1;
  if (i > y) return 1;
  const auto d = static_cast<double>(i);
  if (d < r) return -1;
  if (d > r) return 1;
  return 0;
}

int CompareBytes(const void* a, int na, const void* b, int nb) {
  const int n = std::min(na, nb);
  const int c = n > 0 ? std::memcmp(a, b, static_cast<size_t>(n)) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  return na < nb ? -1 : na > nb ? 1 : 0;
}

// Whether a row (value, key) comes before another in the order "ORDER BY column dir, Key dir".
bool RowBefore(const OVPlaylistImpl::SortValue& va, int64_t ka, const OVPlaylistImpl::SortValue& vb, int64_t kb,
               bool descending) {
  int c = OVPlaylistImpl::CompareSortValues(va, vb);
  if (c == 0) c = ka < kb ? -1 : ka > kb ? 1 : 0;
  return descending ? c > 0 : c < 0;
}

// Whether the track table gives any column a collation of its own: then text is not ordered byte
// by byte and rows are not merged in C++.
bool TableHasCollation(sqlite3* db, const char* table) {
  sqlite3_stmt* q = PrepareFormatted(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = '%q';", table);
  if (!q) return true;
  bool collation = true;
  if (StepSql(q) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(q, 0);
    std::string sql = t ? reinterpret_cast<const char*>(t) : "";
    for (char& ch : sql) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    collation = sql.find("collate") != std::string::npos;
  }
  sqlite3_finalize(q);
  return collation;
}

// Puts added[i] before the element that was at[i] (at ascending; at[i] == size puts it last),
// moving each element once, from the back.
template <class T>
void InsertInPlace(std::vector<T>* list, const std::vector<size_t>& at, const std::vector<T>& added) {
  std::vector<T>& v = *list;
  size_t r = v.size(), w = v.size() + added.size();
  v.resize(w);
  for (size_t i = added.size(); i-- > 0;) {
    while (r > at[i]) v[--w] = v[--r];
    v[--w] = added[i];
  }
}

}  // namespace

OVPlaylistImpl::SortValue OVPlaylistImpl::SortValue::Of(sqlite3_value* v) {
  SortValue r;
  r.type = sqlite3_value_type(v);
  switch (r.type) {
    case SQLITE_INTEGER:
      r.i = sqlite3_value_int64(v);
      break;
    case SQLITE_FLOAT:
      r.d = sqlite3_value_double(v);
      break;
    case SQLITE_TEXT:
      r.bytes = sqlite3_value_text(v);
      r.size = sqlite3_value_bytes(v);
      break;
    case SQLITE_BLOB:
      r.bytes = sqlite3_value_blob(v);
      r.size = sqlite3_value_bytes(v);
      break;
    default:
      r.type = SQLITE_NULL;
  }
  return r;
}

int OVPlaylistImpl::CompareSortValues(const SortValue& a, const SortValue& b) {
  auto rank = [](int type) {
    switch (type) {
      case SQLITE_NULL:
        return 0;
      case SQLITE_INTEGER:
      case SQLITE_FLOAT:
        return 1;
      case SQLITE_TEXT:
        return 2;
      default:
        return 3;
    }
  };
  const int ra = rank(a.type), rb = rank(b.type);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 0:
      return 0;
    case 1:
      if (a.type == SQLITE_INTEGER && b.type == SQLITE_INTEGER) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
      if (a.type == SQLITE_FLOAT && b.type == SQLITE_FLOAT) return a.d < b.d ? -1 : a.d > b.d ? 1 : 0;
      if (a.type == SQLITE_INTEGER) return CompareIntReal(a.i, b.d);
      return -CompareIntReal(b.i, a.d);
    default:
      return CompareBytes(a.bytes, a.size, b.bytes, b.size);
  }
}

void OVPlaylistImpl::SortValues::Clear() {
  m_aType.clear();
  m_aWord.clear();
  m_aSize.clear();
  m_arena.clear();
  m_aType.shrink_to_fit();
  m_aWord.shrink_to_fit();
  m_aSize.shrink_to_fit();
  m_arena.shrink_to_fit();
}

void OVPlaylistImpl::SortValues::Reserve(size_t n) {
  m_aType.reserve(n);
  m_aWord.reserve(n);
  m_aSize.reserve(n);
}

void OVPlaylistImpl::SortValues::Append(const SortValue& v) {
  m_aType.push_back(static_cast<uint8_t>(v.type));
  switch (v.type) {
    case SQLITE_INTEGER:
      m_aWord.push_back(v.i);
      m_aSize.push_back(0);
      break;
    case SQLITE_FLOAT: {
      int64_t bits;
      std::memcpy(&bits, &v.d, sizeof bits);
      m_aWord.push_back(bits);
      m_aSize.push_back(0);
      break;
    }
    case SQLITE_TEXT:
    case SQLITE_BLOB:
      m_aWord.push_back(static_cast<int64_t>(m_arena.size()));
      m_aSize.push_back(static_cast<uint32_t>(v.size));
      if (v.size > 0) m_arena.append(static_cast<const char*>(v.bytes), static_cast<size_t>(v.size));
      break;
    default:
      m_aWord.push_back(0);
      m_aSize.push_back(0);
  }
}

OVPlaylistImpl::SortValue OVPlaylistImpl::SortValues::At(size_t row) const {
  SortValue v;
  v.type = m_aType[row];
  switch (v.type) {
    case SQLITE_INTEGER:
      v.i = m_aWord[row];
      break;
    case SQLITE_FLOAT:
      std::memcpy(&v.d, &m_aWord[row], sizeof v.d);
      break;
    case SQLITE_TEXT:
    case SQLITE_BLOB:
      v.bytes = m_arena.data() + m_aWord[row];
      v.size = static_cast<int>(m_aSize[row]);
      break;
    default:
      break;
  }
  return v;
}

void OVPlaylistImpl::SortValues::Insert(const std::vector<size_t>& at, const SortValues& added) {
  // In place, from the back: the lists grow into their spare capacity instead of being copied
  // into new ones at every merge. The arena only grows, so the rows that were there keep their
  // bytes where they are; the added rows' bytes follow them.
  const auto base = static_cast<int64_t>(m_arena.size());
  m_arena += added.m_arena;
  std::vector<int64_t> words = added.m_aWord;
  for (size_t i = 0; i < words.size(); ++i)
    if (added.m_aType[i] == SQLITE_TEXT || added.m_aType[i] == SQLITE_BLOB) words[i] += base;
  InsertInPlace(&m_aType, at, added.m_aType);
  InsertInPlace(&m_aWord, at, words);
  InsertInPlace(&m_aSize, at, added.m_aSize);
}

void OVPlaylistImpl::SortValues::Erase(size_t row) {
  m_aType.erase(m_aType.begin() + static_cast<std::ptrdiff_t>(row));
  m_aWord.erase(m_aWord.begin() + static_cast<std::ptrdiff_t>(row));
  m_aSize.erase(m_aSize.begin() + static_cast<std::ptrdiff_t>(row));
}

bool OVPlaylistImpl::KeySet::Contains(int64_t key) const {
  if (!dense.empty()) {
    const uint64_t off = static_cast<uint64_t>(key) - static_cast<uint64_t>(base);
    return key >= base && off < dense.size() && dense[off];
  }
  return sparse.count(key) != 0;
}

bool OVPlaylistImpl::KeySet::Add(int64_t key) {
  if (dense.empty()) {
    if (!sparse.empty() || key < 0) return sparse.insert(key), true;
    base = key;
  }
  if (key < base) return false;
  const uint64_t off = static_cast<uint64_t>(key) - static_cast<uint64_t>(base);
  if (off >= dense.size()) {
    if (off > 2 * static_cast<uint64_t>(dense.size()) + (uint64_t{1} << 20)) return false;
    dense.resize(off + 1, 0);
  }
  dense[off] = 1;
  return true;
}

int OVPlaylistImpl::ReadKeySet(sqlite3* db, const char* sql, KeySet* set) {
  set->valid = false;
  set->dense.clear();
  set->sparse.clear();
  std::vector<int64_t> keys;
  sqlite3_stmt* q = PrepareFormatted(db, "%s", sql);
  if (!q) return 1;
  int rc = CollectKeys(q, &keys);
  sqlite3_finalize(q);
  if (rc != SQLITE_DONE) return 1;
  uint64_t span = 0;
  if (DenseRange(keys, &set->base, &span)) {
    set->dense.assign(span + 1, 0);
    for (int64_t k : keys) set->dense[static_cast<uint64_t>(k) - static_cast<uint64_t>(set->base)] = 1;
  } else {
    set->sparse.insert(keys.begin(), keys.end());
  }
  set->valid = true;
  return 0;
}

int OVPlaylistImpl::ReadMatches(sqlite3* db, const char* sql, int64_t version) {
  if (ReadKeySet(db, sql, &m_matches) != 0) return 1;
  m_matches.filter = m_strFilter;
  m_matches.version = version;
  return 0;
}

// An order as its reader read it, with the playlist and the table it is of: two discs' playlists
// read the same table in the same sort, and their rows are not each other's.
struct OVSharedOrder {
  int32_t kind;
  int64_t key;
  std::string table;
  OVPlaylistImpl::RowOrder order;
};

bool OVPlaylistImpl::TakeSharedOrder(sqlite3* db, OVAppendLog* log, int32_t column, bool descending,
                                     int64_t version) {
  const std::shared_ptr<const OVSharedOrder> last = log->LastOrder();
  const int64_t counter = m_order.counter, maxKey = m_order.maxKey;
  if (!last) return false;
  const RowOrder& kept = last->order;
  if (last->kind != m_eKind || last->key != m_llKey || last->table != TrackTable() || kept.sortColumn != column ||
      kept.descending != descending || kept.filter != m_strFilter || kept.counter > counter)
    return false;
  // Commits since then that only appended rows (saving a playlist's sort is one) are merged in
  // as this reader merges them into its own order.
  if (kept.counter < counter && !log->NotedBetween(kept.counter, counter, nullptr)) return false;
  m_order = kept;
  // What the connection saw is this reader's own.
  m_order.ownChanges = sqlite3_total_changes64(db);
  m_order.version = version;
  if (kept.counter == counter || MergeAppended(db, version) == 0) {
    ++m_ullCopies;
    return true;
  }
  m_order = RowOrder();
  m_order.counter = counter;
  m_order.maxKey = maxKey;
  return false;
}

// ---------------------------------------------------------------------------------------------
// The order of a large playlist read on a thread of its own, through a connection of its own, so
// that a change of sort or filter never holds up the surface's thread for the reading.

namespace {

std::atomic<int64_t> g_backgroundOrderFrom{20000};
std::atomic<bool> g_holdBackgroundOrders{false};

// Pages within this many rows of either end are read with the paging statement while the order
// is being read: the statement steps at most this far through the sort column's index.
constexpr unsigned long kProvisionalDepth = 1000;
// The look at a new filter's rows while its order is being read: at most this many rows, for at
// most this long.
constexpr int kProbeRows = 100;
constexpr auto kProbeTime = std::chrono::milliseconds(2);
// The statements that answer meanwhile (the count's look and the pages) get this long in all, for
// one change of sort or filter: a sort that its index cannot give in order (a column pair sorted
// in opposite directions) or a filter that few rows match makes a statement sort or step through
// the whole table, and what it could not answer in time is left empty until the order is there.
std::atomic<int64_t> g_provisionalTimeUs{4000};

}  // namespace

void OVPlaylistImpl::SetBackgroundOrderFrom(int64_t rows) { g_backgroundOrderFrom.store(rows); }
void OVPlaylistImpl::HoldBackgroundOrders(bool hold) { g_holdBackgroundOrders.store(hold); }
void OVPlaylistImpl::SetProvisionalTime(std::chrono::microseconds time) { g_provisionalTimeUs.store(time.count()); }
std::chrono::microseconds OVPlaylistImpl::ProvisionalTime() { return std::chrono::microseconds(g_provisionalTimeUs.load()); }
int64_t OVPlaylistImpl::BackgroundOrderFrom() { return g_backgroundOrderFrom.load(); }

class OVPlaylistImpl::OrderBuilder {
 public:
  struct Job {
    uint64_t generation = 0;
    int32_t kind = 0;
    int64_t key = 0;
    std::string table;
    int32_t column = 0;
    bool descending = false;
    std::string filter;
    std::string keySql;
    std::string matchSql;  // empty: the key statement applies the filter itself
  };
  struct Result {
    uint64_t generation = 0;
    bool ok = false;
    bool copied = false;  // the other reader's order, not read from the file
    RowOrder order;
    KeySet matches;
  };

  // The builder's thread holds it too, and ends it: the owner lets go with Stop and does not wait
  // for a reading to end, its connection to close or a large order to be freed (at a million rows,
  // up to 17 ms of the surface's thread).
  static std::shared_ptr<OrderBuilder> Launch(std::string path) {
    std::shared_ptr<OrderBuilder> b(new OrderBuilder(std::move(path)));
    std::thread([b] { b->Run(); }).detach();
    return b;
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> l(m_mutex);
      m_bStop = true;
      m_latest.store(0);  // a reading under way ends at its next check
    }
    m_wake.notify_all();
  }
  // Frees what the owner read before on the builder's thread, where it costs no frame.
  void Dispose(std::unique_ptr<Result> old) {
    {
      std::lock_guard<std::mutex> l(m_mutex);
      m_dispose.push_back(std::move(old));
    }
    m_wake.notify_all();
  }

  // Starts reading; a reading under way for an earlier job stops. The job's generation.
  uint64_t Start(Job job) {
    uint64_t generation;
    {
      std::lock_guard<std::mutex> l(m_mutex);
      generation = job.generation = ++m_ullNext;
      m_latest.store(generation);
      m_job = std::move(job);
      m_bHasJob = true;
      DropResult();
    }
    m_wake.notify_all();
    return generation;
  }
  bool Done(uint64_t generation) const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_pResult && m_pResult->generation == generation;
  }
  std::unique_ptr<Result> Take(uint64_t generation) {
    std::lock_guard<std::mutex> l(m_mutex);
    if (!m_pResult || m_pResult->generation != generation) return nullptr;
    return std::move(m_pResult);
  }
  // Until the job's reading has ended (or was overtaken by another job).
  void WaitDone(uint64_t generation) {
    std::unique_lock<std::mutex> l(m_mutex);
    m_done.wait(l, [&] {
      return m_bStop || m_latest.load() != generation || (m_pResult && m_pResult->generation == generation);
    });
  }
  // The reading under way is not wanted any more.
  void Cancel() {
    {
      std::lock_guard<std::mutex> l(m_mutex);
      m_latest.store(0);
      m_bHasJob = false;
      DropResult();
    }
    m_wake.notify_all();
  }

 private:
  // A reading nobody took goes to be freed on the builder's thread, not the caller's. Under m_mutex.
  void DropResult() {
    if (m_pResult) m_dispose.push_back(std::move(m_pResult));
  }

  struct Interrupt {
    const std::atomic<uint64_t>* latest;
    uint64_t generation;
  };
  static int Interrupted(void* p) {
    auto* i = static_cast<Interrupt*>(p);
    return i->latest->load(std::memory_order_relaxed) != i->generation ? 1 : 0;
  }

  sqlite3* OpenDb() {
    sqlite3* db = nullptr;
    // Read-write although it only reads: a read-only connection that closes last leaves the -wal and
    // -shm behind, where any other checkpoints the log and puts the file at rest (CloseConnection).
    if (sqlite3_open_v2(m_strPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        RegisterUnicodeLike(db) != SQLITE_OK) {
      sqlite3_close(db);
      return nullptr;
    }
    SetBusyWait(db);
    ExecSql(db, "PRAGMA cache_size = -32768;");
    return db;
  }

  bool Build(sqlite3* db, const Job& job, Result* r) {
    Interrupt stop{&m_latest, job.generation};
    sqlite3_progress_handler(db, 10000, Interrupted, &stop);
    bool ok = false;
    {
      ReadTransaction txn(db);
      RowOrder& o = r->order;
      const bool twoPass = !job.matchSql.empty();
      // The order is of use only when the state of the file it was read from is known.
      o.counter = txn.ok() && m_pLog ? m_pLog->BeginRead(db) : -1;
      ok = o.counter >= 0 && ReadMaxKey(db, job.table.c_str(), &o.maxKey) == 0;
      // The other reader of the file (the controller beside the desktop) read this very order of
      // the file as it is: a copy costs less than reading it, and is made here rather than on the
      // surface's thread, where copying a large order would cost frames.
      const std::shared_ptr<const OVSharedOrder> last = ok && m_pLog ? m_pLog->LastOrder() : nullptr;
      if (last && last->kind == job.kind && last->key == job.key && last->table == job.table && last->order.valid &&
          last->order.sortColumn == job.column && last->order.descending == job.descending &&
          last->order.filter == job.filter && last->order.counter == o.counter && last->order.maxKey == o.maxKey) {
        o = last->order;
        r->copied = true;
      }
      ok = ok && (r->copied || ((!twoPass || ReadKeySet(db, job.matchSql.c_str(), &r->matches) == 0) &&
                                ReadOrderRows(db, job.keySql.c_str(), twoPass ? &r->matches : nullptr, &o) == 0));
      if (ok && !r->copied) {
        o.mergeable = std::strchr(SortTerm(job.column), ',') == nullptr && !TableHasCollation(db, job.table.c_str());
        r->matches.filter = job.filter;
      }
    }
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    if (!ok) return false;
    if (r->copied) return true;
    RowOrder& o = r->order;
    IndexKeys(&o);
    o.sortColumn = job.column;
    o.descending = job.descending;
    o.filter = job.filter;
    o.valid = true;
    // The other reader of the file shows the same playlist: it takes this order as it would its own.
    if (m_pLog)
      m_pLog->KeepOrder(std::make_shared<const OVSharedOrder>(OVSharedOrder{job.kind, job.key, job.table, o}));
    return true;
  }

  explicit OrderBuilder(std::string path) : m_strPath(std::move(path)), m_pLog(OVAppendLog::ForFile(m_strPath.c_str())) {}

  void Run() {
    sqlite3* db = nullptr;
    std::unique_lock<std::mutex> l(m_mutex);
    for (;;) {
      m_wake.wait(l, [&] { return m_bStop || m_bHasJob || !m_dispose.empty(); });
      if (!m_dispose.empty()) {
        std::vector<std::unique_ptr<Result>> old;
        old.swap(m_dispose);
        l.unlock();
        old.clear();
        l.lock();
        continue;
      }
      if (m_bStop) break;
      Job job = std::move(m_job);
      m_bHasJob = false;
      // Held (by a test) until let go, or until the job is not wanted any more.
      while (g_holdBackgroundOrders.load() && !m_bStop && m_latest.load() == job.generation) {
        l.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        l.lock();
      }
      l.unlock();
      auto r = std::make_unique<Result>();
      r->generation = job.generation;
      if (!db) db = OpenDb();
      r->ok = db && Build(db, job, r.get());
      l.lock();
      if (job.generation == m_latest.load()) {
        m_pResult = std::move(r);
        m_done.notify_all();
      } else {
        // Overtaken: freed here, outside the lock the surface's thread takes to ask for its order.
        l.unlock();
        r.reset();
        l.lock();
      }
    }
    m_done.notify_all();
    l.unlock();
    CloseConnection(db);
  }

  const std::string m_strPath;
  const std::shared_ptr<OVAppendLog> m_pLog;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake, m_done;
  bool m_bStop = false;
  bool m_bHasJob = false;
  Job m_job;
  uint64_t m_ullNext = 0;
  std::atomic<uint64_t> m_latest{0};
  std::unique_ptr<Result> m_pResult;
  std::vector<std::unique_ptr<Result>> m_dispose;
};

OVPlaylistImpl::~OVPlaylistImpl() {
  if (m_pBuilder) {
    // A large order is freed on the builder's thread, as the thread itself ends.
    auto old = std::make_unique<OrderBuilder::Result>();
    std::swap(old->order, m_order);
    std::swap(old->matches, m_matches);
    m_pBuilder->Dispose(std::move(old));
    m_pBuilder->Stop();
  }
  if (m_pSource) m_pSource->Release();
}

int OVPlaylistImpl::EnsureOrder(sqlite3* db) {
  int64_t version = ReadVersion(db);
  if (version < 0) return 1;
  int32_t column;
  bool descending;
  SortState(&column, &descending);
  int r = 1;
  if (m_order.valid && m_order.sortColumn == column && m_order.descending == descending &&
      m_order.filter == m_strFilter) {
    const int m = m_order.version == version ? 0 : MergeAppended(db, version);
    if (m == 0)
      r = 0;
    else if (m == 3 || ReadsInBackground())
      // An order read on the builder's thread (its table is large, whatever its filter leaves of
      // it) is shown as it was meanwhile: were it dropped, a scan's commits would have every read
      // of the rows start it again and answer them from the paging statement.
      r = RefreshInBackground(db, column, descending, version);
    else
      r = BuildOrder(db, column, descending, version);
  } else {
    r = BuildOrder(db, column, descending, version);
  }
  if (r == 0) {
    m_count.valid = m_count.exact = true;
    m_count.filter = m_strFilter;
    m_count.version = version;
    m_count.n = static_cast<int64_t>(m_order.keys.size());
  }
  m_llPendingVersion = r == 2 ? version : -1;
  return r;
}

int OVPlaylistImpl::AwaitOrder(sqlite3* db) {
  int r = EnsureOrder(db);
  if (r == 2 && m_pBuilder && m_build.valid) {
    m_pBuilder->WaitDone(m_build.generation);
    r = EnsureOrder(db);  // takes what the builder read
  }
  if (r != 2) return r;
  // A commit that cannot be merged came while the builder read: read it here rather than wait again.
  m_pBuilder->Cancel();
  m_build.valid = false;
  int32_t column;
  bool descending;
  SortState(&column, &descending);
  const int64_t version = ReadVersion(db);
  if (version < 0 || ReadFilePlace(db, &m_order.counter, &m_order.maxKey) != 0) return 1;
  if (BuildOrderHere(db, column, descending, version, SharedLog(), false) != 0) return 1;
  return EnsureOrder(db);
}

int OVPlaylistImpl::OrderPending() {
  if (!m_pBuilder || !m_build.valid) return 0;
  int32_t column;
  bool descending;
  SortState(&column, &descending);
  // A sort or filter changed since: its order is not there either. It is read when the rows are
  // next asked for, which the change's own event has its surfaces do; were the change taken for an
  // arrival, a surface's tick would read its rows before that event, and again at it.
  if (m_build.column != column || m_build.descending != descending || m_build.filter != m_strFilter) return 1;
  return m_pBuilder->Done(m_build.generation) ? 0 : 1;
}

namespace {

// The sort term with every part in the opposite direction of the one that "ORDER BY term dir"
// gives it, to be followed by the opposite direction: the statement's rows from the end. Only the
// last part of a term of several columns takes the sort's direction; the others ascend.
std::string MirrorTerm(const char* term) {
  std::string t = term, out;
  size_t from = 0;
  for (size_t comma; (comma = t.find(',', from)) != std::string::npos; from = comma + 1) {
    out += t.substr(from, comma - from);
    out += " DESC,";
  }
  return out + t.substr(from);
}

int ProbeInterrupt(void* p) {
  return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point*>(p) ? 1 : 0;
}

}  // namespace

int OVPlaylistImpl::ProvisionalCount(sqlite3* db) {
  if (m_count.valid && m_count.filter == m_strFilter && m_count.version == m_llPendingVersion)
    return static_cast<int>(std::min<int64_t>(m_count.n, std::numeric_limits<int>::max()));
  int32_t column;
  bool descending;
  SortState(&column, &descending);
  char* sql = KeyQuerySql(SortTerm(column), descending ? "DESC" : "ASC", m_strFilter);
  sqlite3_stmt* q = sql ? PrepareFormatted(db, "%s LIMIT %d", sql, kProbeRows + 1) : nullptr;
  sqlite3_free(sql);
  if (!q) return 0;
  // A filter that few rows match has the statement step far for each row: it looks for a moment
  // only, and the count grows to the whole when the order is read.
  const auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::min<std::chrono::steady_clock::duration>(kProbeTime, m_provisionalLeft);
  sqlite3_progress_handler(db, 1000, ProbeInterrupt, &deadline);
  int n = 0;
  int rc = m_provisionalLeft > std::chrono::steady_clock::duration::zero() ? sqlite3_step(q) : SQLITE_INTERRUPT;
  for (; rc == SQLITE_ROW && n < kProbeRows; rc = sqlite3_step(q)) ++n;
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  sqlite3_finalize(q);
  m_provisionalLeft -= std::chrono::steady_clock::now() - start;
  m_count.valid = true;
  m_count.exact = rc == SQLITE_DONE;
  m_count.filter = m_strFilter;
  m_count.version = m_llPendingVersion;
  m_count.n = n;
  return n;
}

int OVPlaylistImpl::ProvisionalRows(sqlite3* db, TRACKHEADER* rows, unsigned long first, unsigned long count) {
  const int64_t total = m_count.valid && m_count.exact && m_count.filter == m_strFilter &&
                                m_count.version == m_llPendingVersion
                            ? m_count.n
                            : -1;
  if (total >= 0 && static_cast<int64_t>(first) >= total) return 5;
  const unsigned long n = total >= 0 ? std::min<unsigned long>(count, static_cast<unsigned long>(total - first)) : count;
  int32_t column;
  bool descending;
  SortState(&column, &descending);
  const bool fromEnd = !(first + n <= kProvisionalDepth);
  if (fromEnd && (total < 0 || static_cast<unsigned long>(total) - first > kProvisionalDepth)) return 1;
  // From the end: the mirrored statement's rows, the last first.
  const unsigned long offset = fromEnd ? static_cast<unsigned long>(total) - first - n : first;
  const bool mirrorDescending = fromEnd ? !descending : descending;
  const std::string term = fromEnd ? MirrorTerm(SortTerm(column)) : std::string(SortTerm(column));
  if (m_provisionalLeft <= std::chrono::steady_clock::duration::zero()) return 1;
  const auto start = std::chrono::steady_clock::now();
  char* sql = PageQuerySql(term.c_str(), mirrorDescending ? "DESC" : "ASC", m_strFilter, offset, n);
  sqlite3_stmt* q = sql ? PrepareFormatted(db, "%s", sql) : nullptr;
  sqlite3_free(sql);
  if (!q) return 1;
  auto deadline = start + m_provisionalLeft;
  sqlite3_progress_handler(db, 1000, ProbeInterrupt, &deadline);
  unsigned long got = 0;
  int rc = StepSql(q);
  for (; rc == SQLITE_ROW && got < n; rc = sqlite3_step(q))
    ReadTrackHeaderFrom(q, &rows[fromEnd ? n - 1 - got++ : got++]);
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  sqlite3_finalize(q);
  m_provisionalLeft -= std::chrono::steady_clock::now() - start;
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    // Out of time: a part of a page would show rows out of place.
    std::memset(static_cast<void*>(rows), 0, sizeof(TRACKHEADER) * n);
    return 1;
  }
  if (fromEnd && got != n) return 1;
  return got == 0 ? 5 : 0;
}

int OVPlaylistImpl::ReadOrderRows(sqlite3* db, const char* sql, const KeySet* matches, RowOrder* order) {
  sqlite3_stmt* q = PrepareFormatted(db, "%s", sql);
  if (!q) return 1;
  order->keys.clear();
  order->values.Clear();
  order->values.Reserve(order->keys.capacity());
  int rc = StepSql(q);
  for (; rc == SQLITE_ROW; rc = sqlite3_step(q)) {
    const int64_t key = sqlite3_column_int64(q, 0);
    if (matches && !matches->Contains(key)) continue;
    order->keys.push_back(key);
    order->values.Append(SortValue::Of(sqlite3_column_value(q, 1)));
  }
  sqlite3_finalize(q);
  if (rc != SQLITE_DONE) {
    order->keys.clear();
    order->values.Clear();
    return 1;
  }
  return 0;
}

int OVPlaylistImpl::BuildOrder(sqlite3* db, int32_t column, bool descending, int64_t version) {
  m_order.valid = false;
  m_order.keys.clear();
  m_order.dense.clear();
  m_order.sparse.clear();
  // Where the file is: inside the read transaction it stays there while the rows are read, and the
  // file's log names that state for every reader of the file.
  if (ReadFilePlace(db, &m_order.counter, &m_order.maxKey) != 0) return 1;
  OVAppendLog* log = SharedLog();
  // A connection with writes of its own pending sees rows that the counter does not name.
  const bool sharable = log && m_order.counter >= 0 && sqlite3_txn_state(db, "main") == SQLITE_TXN_READ;
  // A large order is copied on the builder's thread (below), not here.
  if (sharable && !ReadsInBackground() && TakeSharedOrder(db, log, column, descending, version)) {
    m_build.valid = false;
    ++m_ullBuilds;
    return 0;
  }
  // A large table is read on the builder's thread; the counter tells whether what it read is still
  // the file, or only appends away from it.
  if (sharable && ReadsInBackground()) {
    const int r = OrderInBackground(db, column, descending, version);
    if (r != 1) return r;
  }
  return BuildOrderHere(db, column, descending, version, log, sharable);
}

int OVPlaylistImpl::TakeBuiltOrder(sqlite3* db, int32_t column, bool descending, int64_t version) {
  const bool asked = m_pBuilder && m_build.valid && m_build.column == column && m_build.descending == descending &&
                     m_build.filter == m_strFilter;
  if (!asked) return 1;
  std::unique_ptr<OrderBuilder::Result> r = m_pBuilder->Take(m_build.generation);
  if (!r) return 2;
  m_build.valid = false;
  if (!r->ok) return 4;
  int64_t now = -1, maxKey = 0;
  if (ReadFilePlace(db, &now, &maxKey) != 0 || r->order.counter < 0 || r->order.counter > now) return 1;
  const bool same = r->order.counter == now;
  // The order shown until now goes back to the builder's thread to be freed.
  std::swap(m_order, r->order);
  m_order.ownChanges = sqlite3_total_changes64(db);
  m_order.version = version;
  if (r->matches.valid) {
    std::swap(m_matches, r->matches);
    m_matches.version = version;
  }
  ++m_ullBuilds;
  if (r->copied) ++m_ullCopies;
  m_pBuilder->Dispose(std::move(r));
  if (same || MergeAppended(db, version) == 0) return 0;
  // Commits came while it was read (an add or a scan commits more often than a large order can be
  // read): it is shown as it was read while it is read once more.
  m_order.version = -1;
  m_matches.version = -1;
  return 3;
}

int OVPlaylistImpl::OrderInBackground(sqlite3* db, int32_t column, bool descending, int64_t version) {
  switch (TakeBuiltOrder(db, column, descending, version)) {
    case 0:
      return 0;
    case 2:
      return 2;
    case 3:
      return StartBuild(column, descending) == 0 ? 0 : 1;
    case 4:
      return 1;  // the builder could not read it: read here
    default:
      return StartBuild(column, descending) == 0 ? 2 : 1;
  }
}

int OVPlaylistImpl::StartBuild(int32_t column, bool descending) {
  OVReaderImpl* reader = m_pSource ? m_pSource->Reader() : nullptr;
  if (!reader || reader->Path().empty()) return 1;
  if (!m_pBuilder) m_pBuilder = OrderBuilder::Launch(reader->Path());
  OrderBuilder::Job job;
  job.kind = m_eKind;
  job.key = m_llKey;
  job.table = TrackTable();
  job.column = column;
  job.descending = descending;
  job.filter = m_strFilter;
  const char* direction = descending ? "DESC" : "ASC";
  char* matchSql = m_strFilter.empty() ? nullptr : FilterKeysSql(m_strFilter);
  char* keySql = KeyQuerySql(SortTerm(column), direction, matchSql ? std::string() : m_strFilter);
  if (matchSql) job.matchSql = matchSql;
  if (keySql) job.keySql = keySql;
  sqlite3_free(matchSql);
  sqlite3_free(keySql);
  if (job.keySql.empty()) return 1;
  m_build.generation = m_pBuilder->Start(std::move(job));
  m_build.valid = true;
  m_provisionalLeft = std::chrono::microseconds(g_provisionalTimeUs.load());
  m_build.column = column;
  m_build.descending = descending;
  m_build.filter = m_strFilter;
  return 0;
}

int OVPlaylistImpl::RefreshInBackground(sqlite3* db, int32_t column, bool descending, int64_t version) {
  const int taken = TakeBuiltOrder(db, column, descending, version);
  // Until the new order is read, the order as it was.
  if (taken == 0 || taken == 2) return 0;
  return StartBuild(column, descending) == 0 ? 0 : BuildOrder(db, column, descending, version);
}

int OVPlaylistImpl::BuildOrderHere(sqlite3* db, int32_t column, bool descending, int64_t version, OVAppendLog* log,
                                   bool sharable) {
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
  const int r = ReadOrderRows(db, sql, twoPass ? &m_matches : nullptr, &m_order);
  sqlite3_free(sql);
  if (r != 0) return 1;
  m_order.ownChanges = sqlite3_total_changes64(db);
  m_order.mergeable = std::strchr(SortTerm(column), ',') == nullptr && !TableHasCollation(db, TrackTable());
  IndexKeys();
  ++m_ullBuilds;
  m_order.sortColumn = column;
  m_order.descending = descending;
  m_order.filter = m_strFilter;
  m_order.version = version;
  m_order.valid = true;
  if (sharable)
    log->KeepOrder(std::make_shared<const OVSharedOrder>(OVSharedOrder{m_eKind, m_llKey, TrackTable(), m_order}));
  return 0;
}

void OVPlaylistImpl::IndexKeys() { IndexKeys(&m_order); }

void OVPlaylistImpl::IndexKeys(RowOrder* order) {
  order->dense.clear();
  order->sparse.clear();
  const auto& keys = order->keys;
  int64_t lo = 0;
  uint64_t span = 0;
  if (DenseRange(keys, &lo, &span)) {
    order->keyBase = lo;
    order->dense.assign(span + 1, UINT32_MAX);
    for (size_t i = keys.size(); i-- > 0;)  // the first row of a key wins
      order->dense[static_cast<uint64_t>(keys[i]) - static_cast<uint64_t>(lo)] = static_cast<uint32_t>(i);
  } else {
    order->sparse.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) order->sparse.emplace(keys[i], static_cast<uint32_t>(i));
  }
}

void OVPlaylistImpl::NamePlace(sqlite3* db) {
  OVAppendLog* log = SharedLog();
  if (!log) {
    m_llPlace = -1;
    return;
  }
  if (sqlite3_txn_state(db, "main") == SQLITE_TXN_NONE) {
    m_llPlace = log->BeginRead(db);
  } else if (m_llPlace < 0 || OVAppendLog::DataVersion(db) != m_llPlaceVersion ||
             sqlite3_total_changes64(db) != m_llPlaceChanges) {
    // A snapshot taken before this call, of a file that changed since the state was last named.
    m_llPlace = -1;
    return;
  }
  // Until the connection sees another connection's commit or makes one of its own, the file is in
  // the state named now, in this transaction and the next ones.
  m_llPlaceVersion = OVAppendLog::DataVersion(db);
  m_llPlaceChanges = sqlite3_total_changes64(db);
}

int OVPlaylistImpl::ReadFilePlace(sqlite3* db, int64_t* counter, int64_t* maxKey) {
  // The state was named as the read transaction took its snapshot (NamePlace); inside a
  // transaction begun by someone else it is unknown.
  *counter = m_llPlace;
  return ReadMaxKey(db, TrackTable(), maxKey);
}

int OVPlaylistImpl::ReadMaxKey(sqlite3* db, const char* table, int64_t* maxKey) {
  sqlite3_stmt* q = PrepareFormatted(db, "SELECT max(Key) FROM %q;", table);
  if (!q) return 1;
  const int rc = StepSql(q);
  *maxKey = rc == SQLITE_ROW ? sqlite3_column_int64(q, 0) : 0;
  sqlite3_finalize(q);
  return rc == SQLITE_ROW ? 0 : 1;
}

int OVPlaylistImpl::MergeAppended(sqlite3* db, int64_t version) {
  OVAppendLog* log = SharedLog();
  if (!log || m_order.counter < 0 || m_order.maxKey == std::numeric_limits<int64_t>::max()) return 1;
  // The reader's own connection wrote: not a commit the log can name.
  if (sqlite3_total_changes64(db) != m_order.ownChanges) return 1;
  int64_t counter = -1, maxKey = 0;
  if (ReadFilePlace(db, &counter, &maxKey) != 0) return 1;
  std::vector<std::shared_ptr<const OVAppendLog::Update>> updates;
  if (counter <= m_order.counter || !log->NotedBetween(m_order.counter, counter, &updates)) return 1;
  if (maxKey < m_order.maxKey) return 1;
  // Rows whose sort value or filter columns an update changed may have moved; rows whose other
  // columns changed (a play count) stay where they are.
  std::vector<int64_t> moved;
  bool filterChanged = false;
  {
    std::string term = SortTerm(m_order.sortColumn);
    auto reads = [&](const std::string& column) {
      if (column == "*") return true;
      for (size_t from = 0; from <= term.size();) {
        size_t comma = term.find(',', from);
        if (comma == std::string::npos) comma = term.size();
        size_t a = from, b = comma;
        while (a < b && term[a] == ' ') ++a;
        if (term.compare(a, b - a, column) == 0) return true;
        from = comma + 1;
      }
      return false;
    };
    for (const auto& u : updates) {
      bool moves = false;
      for (const std::string& c : u->columns) {
        bool filters = c == "*";
        for (const char* f : kFilterColumns) filters = filters || c == f;
        filters = filters && !m_order.filter.empty();
        filterChanged = filterChanged || filters;
        moves = moves || filters || reads(c);
      }
      if (moves) moved.insert(moved.end(), u->keys.begin(), u->keys.end());
    }
  }
  if (maxKey == m_order.maxKey && moved.empty()) {
    // Nothing appended, nothing moved: the order stands as it is.
    if (m_matches.valid && m_matches.filter == m_order.filter && m_matches.version == m_order.version)
      m_matches.version = version;
    m_order.counter = counter;
    m_order.version = version;
    ++m_ullMerges;
    return 0;
  }
  if (!m_order.mergeable) return 1;
  // Merging rows into a large order costs a pass over it (a hundred milliseconds at a million
  // rows), for every commit of an add: it is read again on the builder's thread, and shown as it is
  // meanwhile.
  if (maxKey > m_order.maxKey && LargeOrder()) return 3;
  const char* term = SortTerm(m_order.sortColumn);
  const bool descending = m_order.descending;
  const char* direction = descending ? "DESC" : "ASC";
  char* sql = AppendedRowsSql(term, direction, m_order.filter, m_order.maxKey);
  if (!sql) return 1;
  sqlite3_stmt* q = PrepareFormatted(db, "%s", sql);
  sqlite3_free(sql);
  if (!q) return 1;
  std::vector<int64_t> addedKeys;
  SortValues added;
  int rc = StepSql(q);
  for (; rc == SQLITE_ROW; rc = sqlite3_step(q)) {
    addedKeys.push_back(sqlite3_column_int64(q, 0));
    added.Append(SortValue::Of(sqlite3_column_value(q, 1)));
  }
  sqlite3_finalize(q);
  if (rc != SQLITE_DONE) return 1;
  // The statement put the new rows in its order; the comparison here has to agree with it, or it
  // is not the database's order and the rows are read again.
  for (size_t i = 1; i < addedKeys.size(); ++i)
    if (!RowBefore(added.At(i - 1), addedKeys[i - 1], added.At(i), addedKeys[i], descending)) return 1;
  const auto& keys = m_order.keys;
  const auto& values = m_order.values;
  if (values.Size() != keys.size()) return 1;

  // Where each new row goes among the rows there were: a binary search over the values kept in
  // memory. The new rows are in order, so each search starts where the previous one ended.
  std::vector<size_t> at(addedKeys.size());
  size_t from = 0;
  for (size_t i = 0; i < addedKeys.size(); ++i) {
    const SortValue v = added.At(i);
    size_t lo = from, hi = keys.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (RowBefore(v, addedKeys[i], values.At(mid), keys[mid], descending))
        hi = mid;
      else
        lo = mid + 1;
    }
    at[i] = from = lo;
  }
  if (m_order.keys.size() + addedKeys.size() > UINT32_MAX) return 1;
  if (!addedKeys.empty()) {
    InsertInPlace(&m_order.keys, at, addedKeys);
    m_order.values.Insert(at, added);
    IndexKeys();
  }
  // The filter's matches grow by the new rows that match it.
  if (m_matches.valid && m_matches.filter == m_order.filter && m_matches.version == m_order.version) {
    bool ok = true;
    for (size_t i = 0; i < addedKeys.size() && ok; ++i) ok = m_matches.Add(addedKeys[i]);
    m_matches.version = ok ? version : -1;
    m_matches.valid = ok;
  }
  if (!moved.empty()) {
    if (filterChanged) m_matches.valid = false;
    const int placed = PlaceAgain(db, moved);
    if (placed != 0) return placed;
  }
  m_order.counter = counter;
  m_order.maxKey = maxKey;
  m_order.version = version;
  ++m_ullMerges;
  m_ullMergedRows += addedKeys.size();
  return 0;
}

int OVPlaylistImpl::PlaceAgain(sqlite3* db, const std::vector<int64_t>& moved) {
  std::vector<int64_t> keys = moved;
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  auto& order = m_order.keys;
  if (m_order.values.Size() != order.size()) return 1;
  // Each row's value now: a row whose value compares as before stays where it is (a track saved
  // after its analysis keeps its name and artist), and taking a row out of a large order and
  // putting it back costs a pass over the whole order.
  struct Place {
    int64_t key = 0;
    int64_t was = -1;   // its row in the order, or -1
    bool in = false;    // in the playlist now
    SortValues value;   // its value now, when in
  };
  std::vector<Place> places;
  const char* term = SortTerm(m_order.sortColumn);
  for (int64_t k : keys) {
    char* sql = RowSql(term, m_order.filter, k);
    if (!sql) return 1;
    sqlite3_stmt* q = PrepareFormatted(db, "%s", sql);
    sqlite3_free(sql);
    if (!q) return 1;
    Place p;
    p.key = k;
    p.was = IndexOfKey(k);
    const int rc = StepSql(q);
    if (rc == SQLITE_ROW) {
      p.in = true;
      p.value.Append(SortValue::Of(sqlite3_column_value(q, 1)));
    }
    sqlite3_finalize(q);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return 1;
    const bool stays = p.in && p.was >= 0 && CompareSortValues(p.value.At(0), m_order.values.At(static_cast<size_t>(p.was))) == 0;
    if (!stays && (p.in || p.was >= 0)) places.push_back(std::move(p));
  }
  if (places.empty()) return 0;
  // Each row moved costs a pass over the order: a large one is read again on the builder's thread
  // and shown as it is meanwhile; past a few dozen rows, reading it again costs less anyway.
  if (LargeOrder()) return 3;
  if (places.size() > 32) return 1;
  // Out first, from the back, while the index still names where each row is.
  std::vector<size_t> at;
  for (const Place& p : places)
    if (p.was >= 0) at.push_back(static_cast<size_t>(p.was));
  std::sort(at.begin(), at.end());
  for (size_t j = at.size(); j-- > 0;) {
    order.erase(order.begin() + static_cast<std::ptrdiff_t>(at[j]));
    m_order.values.Erase(at[j]);
  }
  const bool descending = m_order.descending;
  for (const Place& p : places) {
    if (!p.in) continue;  // gone from the playlist (the filter no longer matches it)
    const SortValue v = p.value.At(0);
    size_t lo = 0, hi = order.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (RowBefore(v, p.key, m_order.values.At(mid), order[mid], descending))
        hi = mid;
      else
        lo = mid + 1;
    }
    InsertInPlace(&order, std::vector<size_t>{lo}, std::vector<int64_t>{p.key});
    m_order.values.Insert(std::vector<size_t>{lo}, p.value);
  }
  m_ullPlacedRows += places.size();
  IndexKeys();
  return 0;
}

bool OVPlaylistImpl::ReadsInBackground() const { return m_order.maxKey >= BackgroundOrderFrom(); }

bool OVPlaylistImpl::LargeOrder() const {
  return m_order.keys.size() >= static_cast<uint64_t>(std::max<int64_t>(BackgroundOrderFrom(), 1)) && m_pSource &&
         m_pSource->Reader();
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
  return ReadRows(rows, first, count, false);
}

int OVPlaylistImpl::ReadRows(TRACKHEADER* rows, unsigned long first, unsigned long count, bool wait) {
  if (count == 0) return 0;
  if (!rows) return 4;
  sqlite3* db = Connection();
  if (!db) return 1;
  ReadTransaction txn(db);
  if (!txn.ok()) return 1;
  NamePlace(db);
  int ready = EnsureOrder(db);
  if (ready == 2) {
    const int r = ProvisionalRows(db, rows, first, count);
    if (r != 1 || !wait) return r;
    ready = AwaitOrder(db);
  }
  if (ready != 0) return 1;
  const auto& keys = m_order.keys;
  if (first >= keys.size()) return 5;
  const size_t n = std::min<size_t>(count, keys.size() - first);
  // A view fetches a page of rows at every few frames while it scrolls: the query is kept compiled
  // on the connection rather than compiled again for each page.
  char* sql = sqlite3_mprintf("SELECT %s FROM %q WHERE Key = ?;", DisplayColumns(nullptr).c_str(), TrackTable());
  if (!sql) return 1;
  CachedStatement query(db, sql);
  sqlite3_free(sql);
  sqlite3_stmt* q = query.get();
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
  if (!txn.ok()) return -1;
  NamePlace(db);
  if (AwaitOrder(db) != 0) return -1;
  int64_t i = IndexOfKey(impl->Key());
  return i > std::numeric_limits<int>::max() ? -1 : static_cast<int>(i);
}

int OVPlaylistImpl::TrackCount(int unfiltered) {
  sqlite3* db = Connection();
  if (!db) return 0;
  ReadTransaction txn(db);
  if (!txn.ok()) return 0;
  NamePlace(db);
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
  const int ready = EnsureOrder(db);
  if (ready == 2) return ProvisionalCount(db);
  if (ready != 0) return 0;
  return static_cast<int>(std::min<size_t>(m_order.keys.size(), std::numeric_limits<int>::max()));
}

int OVPlaylistImpl::GetTrack(OVTrack** out, unsigned long index, const char* table) {
  if (!out || !table) return 4;
  *out = nullptr;
  TRACKHEADER row;
  if (ReadRows(&row, index, 1, true) != 0) return 5;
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
  char date[kDateTextSize];
  for (int f : {COLUMN_DATEADDED, COLUMN_DATEMODIFIED, COLUMN_LASTPLAY}) SetField(h, f, DateText(i64(f), date));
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
