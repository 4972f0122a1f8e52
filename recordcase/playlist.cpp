// The playlists' rows, columns and order as the thread that reads a playlist sees them. The order
// read on the builder's thread is in order_builder.cpp, the merging of commits into an order in
// order_merge.cpp. The order, the counts and the rows are the reading thread's alone; the name, sort
// and column layout are shared under the playlist's mutex with the task thread that saves them.
#include "recordcase/playlist_impl.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "recordcase/database.h"
#include "recordcase/run_marks.h"
#include "recordcase/playlist_order.h"
#include "recordcase/recordcase.h"
#include "recordcase/reader.h"
#include "recordcase/source.h"
#include "recordcase/track.h"
#include "recordcase/unicode_like.h"

namespace Orvane::Recordcase {

using namespace order_detail;

const int32_t SaiDefaultColumnWidths[COLUMN_COUNT] = {50,  150, 150, 100, 80,  150, 150, 150, 150, 80, 100,
                                                      150, 100, 150, 80,  80,  80,  60,  150, 100, 80, 100};
const int32_t SaiDefaultColumnPositions[COLUMN_COUNT] = {0,  5,  4, 3, 19, 21, 12, 17, 16, 13, 6,
                                                         10, 18, 9, 7, 8,  20, 11, 1,  2,  14, 15};

int32_t ValidSortColumn(int32_t column) {
  return column >= 0 && column < COLUMN_COUNT ? column : static_cast<int32_t>(COLUMN_ARTIST);
}

const char* SortTerm(int32_t column) { return SIndexesTracks[ValidSortColumn(column)].suffix; }

const char* const order_detail::kFilterColumns[7] = {"Album", "Artist", "Comment", "Composer", "Genre", "Grouping", "Name"};

// Whether the track table gives any column a collation of its own: then text is not ordered byte
// by byte and rows are not merged in C++.
bool order_detail::TableHasCollation(sqlite3* db, const char* table) {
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

// Steps a statement to its end collecting column 0 as 64-bit keys. SQLITE_DONE or the error.
int CollectKeys(sqlite3_stmt* q, std::vector<int64_t>* keys) {
  int rc = StepSql(q);
  for (; rc == SQLITE_ROW; rc = sqlite3_step(q)) keys->push_back(sqlite3_column_int64(q, 0));
  return rc;
}

// What a reading of rows that failed answers: 2 when the filter's search was refused for its work
// (reading it again would fail again), else 1. Asked before the statement is finalized.
int ReadFailure(sqlite3* db) { return LikeRefused(db) ? 2 : 1; }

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

int OVPlaylist::WriteTrack(OVTrack* track, SaveWhat what) {
  if (OVTrackSink* sink = TrackSink()) return sink->UpdateTrack(track, what);
  if (track) track->Release();
  return 1;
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
  m_tableRows = TableRows();
  m_llUnfilteredVersion = -1;
}

std::shared_ptr<OVAppendLog> OVPlaylistImpl::SharedLog() const {
  OVReaderImpl* reader = m_pSource && !m_pOwnDb ? m_pSource->Reader() : nullptr;
  return reader ? reader->AppendLog() : nullptr;
}

OVTrackSink* OVPlaylistImpl::TrackSink() {
  OVReaderImpl* reader = m_pSource ? m_pSource->Reader() : nullptr;
  return reader ? reader->Sink() : nullptr;
}

int OVPlaylistImpl::WriteTrack(OVTrack* track, SaveWhat what) {
  if (OVReaderImpl* reader = m_pSource ? m_pSource->Reader() : nullptr) return reader->WriteTrack(track, what);
  if (track) track->Release();
  return 1;
}

int OVPlaylistImpl::PostToLibrary(uint32_t command, uintptr_t p1, uintptr_t p2) {
  OVReaderImpl* reader = m_pSource ? m_pSource->Reader() : nullptr;
  return reader ? reader->PostToLibrary(command, p1, p2) : 1;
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
  m_tableRows = TableRows();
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
  // The filter is the pattern '%' text '%': one that SQLite would refuse as a pattern is refused
  // here, so that it is told and the rows stay those of the filter before, not an empty list.
  sqlite3* db = Connection();
  if (text && db && std::strlen(text) + 2 > static_cast<size_t>(sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)))
    return kFilterTooLong;
  std::string next = text ? text : "";
  // A filter whose search was refused for its work is not searched again (a surface sets the text
  // of its field again whenever the playlists are listed anew): refused at once, the rows stay.
  if (!next.empty() && next == m_strRefusedFilter) return kFilterTooComplex;
  if (next != m_strFilter) m_strFilterBefore.swap(m_strFilter);
  m_strFilter = std::move(next);
  m_bRefused = false;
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

}  // namespace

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
  const int failure = rc == SQLITE_DONE ? 0 : ReadFailure(db);
  sqlite3_finalize(q);
  if (failure) return failure;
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
  if (const int r = ReadKeySet(db, sql, &m_matches); r != 0) return r;
  m_matches.filter = m_strFilter;
  m_matches.version = version;
  return 0;
}

OVPlaylistImpl::OrderState OVPlaylistImpl::EnsureOrder(sqlite3* db) {
  int64_t version = ReadVersion(db);
  if (version < 0) return OrderState::kFailed;
  int32_t column;
  bool descending;
  SortState(&column, &descending);
  OrderState r = OrderState::kFailed;
  if (m_order.valid && m_order.sortColumn == column && m_order.descending == descending &&
      m_order.filter == m_strFilter) {
    const Merge m = m_order.version == version ? Merge::kMerged : MergeAppended(db, version);
    if (m == Merge::kMerged)
      r = OrderState::kReady;
    else if (m == Merge::kReadAgainInBackground || ReadsInBackground(db, version))
      // An order read on the builder's thread (its table is large, whatever its filter leaves of
      // it) is shown as it was meanwhile: were it dropped, a scan's commits would have every read
      // of the rows start it again and answer them from the paging statement.
      r = RefreshInBackground(db, column, descending, version);
    else
      r = BuildOrder(db, column, descending, version);
  } else {
    r = BuildOrder(db, column, descending, version);
  }
  if (r == OrderState::kRefused) {
    // Its rows are those of the filter before (or of none), which is searched instead; the refused
    // one is not, at no later read either.
    RefuseFilter();
    return EnsureOrder(db);
  }
  if (r == OrderState::kReady) {
    // An order shown as it was read while a newer one is read: rows gone from the file since are
    // left out, so that no page shows an empty row and the count is the rows there are.
    if (m_order.version == version) {
      m_order.gone.clear();
      m_order.goneVersion = -1;
    } else if (m_order.goneVersion != version) {
      FindGone(db, version);
    }
  }
  if (r == OrderState::kReady) {
    m_count.valid = m_count.exact = true;
    m_count.filter = m_strFilter;
    m_count.version = version;
    m_count.n = static_cast<int64_t>(m_order.Shown());
  }
  m_llPendingVersion = r == OrderState::kPending ? version : -1;
  return r;
}

namespace {

// Pages within this many rows of either end are read with the paging statement while the order
// is being read: the statement steps at most this far through the sort column's index.
constexpr unsigned long kProvisionalDepth = 1000;
// The look at a new filter's rows while its order is being read: at most this many rows, for at
// most this long.
constexpr int kProbeRows = 100;
constexpr auto kProbeTime = std::chrono::milliseconds(2);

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
  const int failure = rc == SQLITE_DONE ? 0 : ReadFailure(db);
  sqlite3_finalize(q);
  if (failure) {
    order->keys.clear();
    order->values.Clear();
  }
  return failure;
}

OVPlaylistImpl::OrderState OVPlaylistImpl::BuildOrder(sqlite3* db, int32_t column, bool descending, int64_t version) {
  m_order.valid = false;
  m_order.keys.clear();
  m_order.dense.clear();
  m_order.sparse.clear();
  m_order.gone.clear();
  m_order.goneVersion = -1;
  // Where the file is: inside the read transaction it stays there while the rows are read, and the
  // file's log names that state for every reader of the file.
  if (ReadFilePlace(db, &m_order.counter, &m_order.maxKey) != 0) return OrderState::kFailed;
  const std::shared_ptr<OVAppendLog> log = SharedLog();
  // A connection with writes of its own pending sees rows that the counter does not name.
  const bool sharable = log && m_order.counter >= 0 && sqlite3_txn_state(db, "main") == SQLITE_TXN_READ;
  const bool background = sharable && ReadsInBackground(db, version);
  // A large order is copied on the builder's thread (below), not here.
  if (sharable && !background && TakeSharedOrder(db, log.get(), column, descending, version)) {
    m_build.valid = false;
    ++m_ullBuilds;
    return OrderState::kReady;
  }
  // A large table is read on the builder's thread; the counter tells whether what it read is still
  // the file, or only appends away from it.
  if (background) {
    switch (OrderInBackground(db, column, descending, version)) {
      case Background::kReady:
        return OrderState::kReady;
      case Background::kPending:
        return OrderState::kPending;
      case Background::kRefused:
        return OrderState::kRefused;
      case Background::kReadHere:
        break;
    }
  }
  return BuildOrderHere(db, column, descending, version, log.get(), sharable);
}

OVPlaylistImpl::OrderState OVPlaylistImpl::BuildOrderHere(sqlite3* db, int32_t column, bool descending, int64_t version,
                                                          OVAppendLog* log, bool sharable) {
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
    if (r != 0) return r == 2 ? OrderState::kRefused : OrderState::kFailed;
  }
  char* sql = KeyQuerySql(SortTerm(column), direction, twoPass ? std::string() : m_strFilter);
  if (!sql) return OrderState::kFailed;
  const int r = ReadOrderRows(db, sql, twoPass ? &m_matches : nullptr, &m_order);
  sqlite3_free(sql);
  if (r != 0) return r == 2 ? OrderState::kRefused : OrderState::kFailed;
  m_order.ownChanges = sqlite3_total_changes64(db);
  m_order.mergeable = std::strchr(SortTerm(column), ',') == nullptr && !TableHasCollation(db, TrackTable());
  ReadTableShape(db, TrackTable(), m_order.maxKey, &m_order.tableRows, &m_order.topPath);
  IndexKeys();
  ++m_ullBuilds;
  m_order.sortColumn = column;
  m_order.descending = descending;
  m_order.filter = m_strFilter;
  m_order.version = version;
  m_order.valid = true;
  if (sharable)
    log->KeepOrder(std::make_shared<const OVSharedOrder>(OVSharedOrder{m_eKind, m_llKey, TrackTable(), m_order}));
  return OrderState::kReady;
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
  const std::shared_ptr<OVAppendLog> log = SharedLog();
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

int OVPlaylistImpl::ReadTableShape(sqlite3* db, const char* table, int64_t maxKey, int64_t* rows,
                                   std::string* topPath) {
  *rows = -1;
  topPath->clear();
  // count(*) alone counts the cells of the smallest index's pages without stepping a row; the rows
  // above maxKey (those appended since) are few and counted by the key.
  int64_t all = -1, above = -1;
  sqlite3_stmt* q = PrepareFormatted(db, "SELECT count(*) FROM %q;", table);
  if (q && StepSql(q) == SQLITE_ROW) all = sqlite3_column_int64(q, 0);
  sqlite3_finalize(q);
  q = PrepareFormatted(db, "SELECT count(*) FROM %q WHERE Key > %lld;", table, static_cast<long long>(maxKey));
  if (q && StepSql(q) == SQLITE_ROW) above = sqlite3_column_int64(q, 0);
  sqlite3_finalize(q);
  q = PrepareFormatted(db, "SELECT Path FROM %q WHERE Key = %lld;", table, static_cast<long long>(maxKey));
  int rc = q ? StepSql(q) : SQLITE_ERROR;
  if (rc == SQLITE_ROW) {
    if (const unsigned char* path = sqlite3_column_text(q, 0)) *topPath = reinterpret_cast<const char*>(path);
  }
  sqlite3_finalize(q);
  if (all < 0 || above < 0 || (rc != SQLITE_ROW && rc != SQLITE_DONE)) return 1;
  *rows = all - above;
  return 0;
}

int OVPlaylistImpl::ReadMaxKey(sqlite3* db, const char* table, int64_t* maxKey) {
  sqlite3_stmt* q = PrepareFormatted(db, "SELECT max(Key) FROM %q;", table);
  if (!q) return 1;
  const int rc = StepSql(q);
  *maxKey = rc == SQLITE_ROW ? sqlite3_column_int64(q, 0) : 0;
  sqlite3_finalize(q);
  return rc == SQLITE_ROW ? 0 : 1;
}

bool OVPlaylistImpl::ReadsInBackground(sqlite3* db, int64_t version) {
  const int64_t from = BackgroundOrderFrom();
  if (from <= 0) return true;
  if (version >= 0 && m_tableRows.version == version && m_tableRows.from == from) return m_tableRows.large;
  // The keys say nothing of the rows' number: a library emptied and filled again, or one row with a
  // key past 32 bits, has high keys and few rows. The rows are counted as far as the threshold
  // (an index of small values, a fraction of a millisecond at 20,000 rows).
  sqlite3_stmt* q = PrepareFormatted(db, "SELECT count(*) FROM (SELECT 1 FROM %q LIMIT %lld);", TrackTable(),
                                     static_cast<long long>(from));
  if (!q) return false;
  const bool large = StepSql(q) == SQLITE_ROW && sqlite3_column_int64(q, 0) >= from;
  sqlite3_finalize(q);
  m_tableRows = TableRows{version, from, large};
  return large;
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

void OVPlaylistImpl::FindGone(sqlite3* db, int64_t version) {
  m_order.gone.clear();
  m_order.goneVersion = -1;
  // Commits that the file's log names (appends, updates) delete no row: nothing to look for.
  const std::shared_ptr<OVAppendLog> log = SharedLog();
  const int64_t from = m_order.counter;
  bool noted = log && from >= 0 && m_llPlace >= from && (m_llPlace == from || log->NotedBetween(from, m_llPlace, nullptr));
  // Nor does one that left the table as many rows up to the order's highest key as there were, with
  // the same row at that key (the analysis saving a track, a play count another program saved): a
  // new row takes a key at most that high only once the row there was deleted. That is told in a
  // few milliseconds, where reading every key is a tenth of a second at a million rows, at every
  // save of a scan while a large order is read anew.
  if (!noted && !m_order.keys.empty() && m_order.tableRows >= 0) {
    int64_t rows = -1;
    std::string top;
    noted = ReadTableShape(db, TrackTable(), m_order.maxKey, &rows, &top) == 0 && rows == m_order.tableRows &&
            top == m_order.topPath;
  }
  if (!noted && !m_order.keys.empty()) {
    // Every key of the table, in any order: the smallest index holds them all, a pass of about
    // 10 ms at 100,000 rows, once for each state of the file that a commit the log does not name
    // made while the order is read.
    sqlite3_stmt* q = PrepareFormatted(db, "SELECT Key FROM %q;", TrackTable());
    if (!q) return;
    ++m_ullGoneSearches;
    std::vector<uint8_t> there(m_order.keys.size(), 0);
    int rc = StepSql(q);
    for (; rc == SQLITE_ROW; rc = sqlite3_step(q)) {
      const int64_t row = IndexOfKey(sqlite3_column_int64(q, 0));
      if (row >= 0) there[static_cast<size_t>(row)] = 1;
    }
    sqlite3_finalize(q);
    if (rc != SQLITE_DONE) return;
    for (size_t row = 0; row < there.size(); ++row)
      if (!there[row]) m_order.gone.push_back(static_cast<uint32_t>(row));
  }
  m_order.goneVersion = version;
}

size_t OVPlaylistImpl::OrderRow(size_t shown) const {
  size_t row = shown;
  for (uint32_t g : m_order.gone) {
    if (g > row) break;
    ++row;
  }
  return row;
}

void OVPlaylistImpl::RefuseFilter() {
  m_strRefusedFilter = m_strFilter;
  m_strFilter = m_strFilterBefore;
  m_strFilterBefore.clear();
  m_bRefused = true;
}

int OVPlaylistImpl::FilterRefused() { return m_bRefused ? kFilterTooComplex : 0; }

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
  OrderState ready = EnsureOrder(db);
  if (ready == OrderState::kPending) {
    m_bAnsweredMeanwhile = true;
    const int r = ProvisionalRows(db, rows, first, count);
    if (r != 1 || !wait) return r;
    ready = AwaitOrder(db);
  }
  if (ready != OrderState::kReady) return 1;
  const auto& keys = m_order.keys;
  const size_t shown = m_order.Shown();
  if (first >= shown) return 5;
  const size_t n = std::min<size_t>(count, shown - first);
  // Rows of keys gone from the file since the order was read are stepped over.
  const auto& gone = m_order.gone;
  size_t at = OrderRow(first);
  auto nextGone = std::lower_bound(gone.begin(), gone.end(), at);
  // A view fetches a page of rows at every few frames while it scrolls: the query is kept compiled
  // on the connection rather than compiled again for each page.
  char* sql = sqlite3_mprintf("SELECT %s FROM %q WHERE Key = ?;", DisplayColumns(nullptr).c_str(), TrackTable());
  if (!sql) return 1;
  CachedStatement query(db, sql);
  sqlite3_free(sql);
  sqlite3_stmt* q = query.get();
  if (!q) return 1;
  int result = 0;
  for (size_t i = 0; i < n; ++i, ++at) {
    for (; nextGone != gone.end() && *nextGone == at; ++nextGone) ++at;
    sqlite3_bind_int64(q, 1, keys[at]);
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
  if (AwaitOrder(db) != OrderState::kReady) return -1;
  int64_t i = IndexOfKey(impl->Key());
  if (i < 0) return -1;
  const auto& gone = m_order.gone;
  const auto before = std::lower_bound(gone.begin(), gone.end(), static_cast<uint32_t>(i));
  if (before != gone.end() && *before == i) return -1;  // gone from the file since the order was read
  i -= before - gone.begin();
  return i > std::numeric_limits<int>::max() ? -1 : static_cast<int>(i);
}

int64_t OVPlaylistImpl::RowOfKey(int64_t key) {
  int32_t column;
  bool descending;
  SortState(&column, &descending);
  // An order being read leaves m_order invalid; one of another sort or filter is what the rows
  // showed before the change.
  if (!m_order.valid || m_order.sortColumn != column || m_order.descending != descending ||
      m_order.filter != m_strFilter)
    return kRowNotKnown;
  const int64_t i = IndexOfKey(key);
  if (i < 0) return -1;
  const auto& gone = m_order.gone;
  const auto before = std::lower_bound(gone.begin(), gone.end(), static_cast<uint32_t>(i));
  if (before != gone.end() && *before == i) return -1;
  return i - (before - gone.begin());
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
  const OrderState ready = EnsureOrder(db);
  if (ready == OrderState::kPending) {
    m_bAnsweredMeanwhile = true;
    return ProvisionalCount(db);
  }
  if (ready != OrderState::kReady) return 0;
  return static_cast<int>(std::min<size_t>(m_order.Shown(), std::numeric_limits<int>::max()));
}

int OVPlaylistImpl::GetTrack(OVTrack** out, unsigned long index, const char* table) {
  if (!out || !table) return 4;
  *out = nullptr;
  TRACKHEADER row;
  if (ReadRows(&row, index, 1, true) != 0) return 5;
  // 5 also when the row went away since its display row was read.
  return TrackOfKey(out, row.llKey, table);
}

int OVPlaylistImpl::TrackOfKey(OVTrack** out, int64_t key, const char* table) {
  if (!out || !table) return 4;
  *out = nullptr;
  sqlite3* db = Connection();
  if (!db) return 1;
  sqlite3_stmt* q = PrepareFormatted(db, "SELECT * FROM %q WHERE Key = %lld;", table, static_cast<long long>(key));
  if (!q) return 1;
  int result = 5;
  const int rc = StepSql(q);
  if (rc == SQLITE_ROW)
    result = OVTrackImpl::Create(q, this, out) == 0 ? 0 : 1;
  else if (rc != SQLITE_DONE)
    result = 1;
  sqlite3_finalize(q);
  return result;
}

int OVPlaylistImpl::ReadTrackHeaderFrom(sqlite3_stmt* row, TRACKHEADER* h) const {
  if (!row || !h) return 4;
  std::memset(h, 0, sizeof *h);
  h->llKey = sqlite3_column_int64(row, kSelKey);
  auto col = [&](int field) { return kSelFirstField + field; };
  auto i64 = [&](int field) { return sqlite3_column_int64(row, col(field)); };

  // A file that could not clear the last run's marks, or takes none of this run's, shows this run's.
  const auto runMarks = RunMarks::ForConnection(sqlite3_db_handle(row));
  const int64_t position =
      runMarks ? runMarks->Of(TrackTable(), h->llKey) : sqlite3_column_int64(row, kSelPosition);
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
