// Commits merged into a remembered order instead of reading it whole again: rows appended above
// its highest key are put in among its rows by their sort values, and rows an update may have moved
// are placed again, both by comparing in memory as the database's ORDER BY compares; and the order
// another reader of the file read, taken when it names this playlist and the file as it is now or
// before appends only.
//
// Threads. Everything here runs on the thread that reads the playlist and changes only that
// playlist's order, which no other thread touches: no lock. A merge decides whether it can take
// every commit before it changes the order; one it cannot take leaves the order as it was, to be
// read again. Memory the merges give up (rows erased from a SortValues arena stay until the order is
// read again) is freed with the order, on the builder's thread when the order was the builder's
// (see order_builder.cpp). An order taken from the file's log is a copy; the log's own stays shared.

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "recordcase/database.h"
#include "recordcase/playlist_impl.h"
#include "recordcase/playlist_order.h"
#include "recordcase/reader.h"
#include "recordcase/source.h"

namespace Orvane::Recordcase {

using namespace order_detail;

namespace {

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
  if (kept.counter == counter || MergeAppended(db, version) == Merge::kMerged) {
    ++m_ullCopies;
    return true;
  }
  m_order = RowOrder();
  m_order.counter = counter;
  m_order.maxKey = maxKey;
  return false;
}

OVPlaylistImpl::Merge OVPlaylistImpl::MergeAppended(sqlite3* db, int64_t version) {
  const std::shared_ptr<OVAppendLog> log = SharedLog();
  if (!log || m_order.counter < 0 || m_order.maxKey == std::numeric_limits<int64_t>::max()) return Merge::kReadAgain;
  // Rows of it are gone from the file (a commit the log does not name deleted them): not merged into.
  if (!m_order.gone.empty()) return Merge::kReadAgain;
  // The reader's own connection wrote: not a commit the log can name.
  if (sqlite3_total_changes64(db) != m_order.ownChanges) return Merge::kReadAgain;
  int64_t counter = -1, maxKey = 0;
  if (ReadFilePlace(db, &counter, &maxKey) != 0) return Merge::kReadAgain;
  std::vector<std::shared_ptr<const OVAppendLog::Update>> updates;
  if (counter <= m_order.counter || !log->NotedBetween(m_order.counter, counter, &updates)) return Merge::kReadAgain;
  if (maxKey < m_order.maxKey) return Merge::kReadAgain;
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
    return Merge::kMerged;
  }
  if (!m_order.mergeable) return Merge::kReadAgain;
  // Merging rows into a large order costs a pass over it (a hundred milliseconds at a million
  // rows), for every commit of an add: it is read again on the builder's thread, and shown as it is
  // meanwhile.
  if (maxKey > m_order.maxKey && LargeOrder(m_order.keys.size())) return Merge::kReadAgainInBackground;
  const char* term = SortTerm(m_order.sortColumn);
  const bool descending = m_order.descending;
  const char* direction = descending ? "DESC" : "ASC";
  char* sql = AppendedRowsSql(term, direction, m_order.filter, m_order.maxKey);
  if (!sql) return Merge::kReadAgain;
  sqlite3_stmt* q = PrepareFormatted(db, "%s", sql);
  sqlite3_free(sql);
  if (!q) return Merge::kReadAgain;
  std::vector<int64_t> addedKeys;
  SortValues added;
  int rc = StepSql(q);
  for (; rc == SQLITE_ROW; rc = sqlite3_step(q)) {
    addedKeys.push_back(sqlite3_column_int64(q, 0));
    added.Append(SortValue::Of(sqlite3_column_value(q, 1)));
  }
  sqlite3_finalize(q);
  if (rc != SQLITE_DONE) return Merge::kReadAgain;
  // The statement put the new rows in its order; the comparison here has to agree with it, or it
  // is not the database's order and the rows are read again.
  for (size_t i = 1; i < addedKeys.size(); ++i)
    if (!RowBefore(added.At(i - 1), addedKeys[i - 1], added.At(i), addedKeys[i], descending)) return Merge::kReadAgain;
  const auto& keys = m_order.keys;
  const auto& values = m_order.values;
  if (values.Size() != keys.size()) return Merge::kReadAgain;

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
  if (m_order.keys.size() + addedKeys.size() > UINT32_MAX) return Merge::kReadAgain;
  // Whether the rows that may have moved can be placed again is decided before the order changes:
  // an order left half merged would be merged again at the next read, its new rows once more.
  std::vector<Place> places;
  if (!moved.empty()) {
    const Merge planned = PlanPlaces(db, moved, addedKeys, &places);
    if (planned != Merge::kMerged) return planned;
  }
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
  if (filterChanged) m_matches.valid = false;
  if (!places.empty()) PlaceAgain(places);
  // Rows appended past the highest key: the table's shape up to it is not known without a look.
  if (maxKey != m_order.maxKey) m_order.tableRows = -1;
  m_order.counter = counter;
  m_order.maxKey = maxKey;
  m_order.version = version;
  ++m_ullMerges;
  m_ullMergedRows += addedKeys.size();
  return Merge::kMerged;
}

OVPlaylistImpl::Merge OVPlaylistImpl::PlanPlaces(sqlite3* db, const std::vector<int64_t>& moved,
                                                 const std::vector<int64_t>& addedKeys, std::vector<Place>* places) {
  std::vector<int64_t> keys = moved;
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // The rows merged with them were read as they are now, and go where they belong already.
  std::vector<int64_t> appended = addedKeys;
  std::sort(appended.begin(), appended.end());
  if (m_order.values.Size() != m_order.keys.size()) return Merge::kReadAgain;
  // Each row's value now: a row whose value compares as before stays where it is (a track saved
  // after its analysis keeps its name and artist), and taking a row out of a large order and
  // putting it back costs a pass over the whole order.
  const char* term = SortTerm(m_order.sortColumn);
  for (int64_t k : keys) {
    if (std::binary_search(appended.begin(), appended.end(), k)) continue;
    char* sql = RowSql(term, m_order.filter, k);
    if (!sql) return Merge::kReadAgain;
    sqlite3_stmt* q = PrepareFormatted(db, "%s", sql);
    sqlite3_free(sql);
    if (!q) return Merge::kReadAgain;
    Place p;
    p.key = k;
    const int64_t was = IndexOfKey(k);
    p.listed = was >= 0;
    const int rc = StepSql(q);
    if (rc == SQLITE_ROW) {
      p.in = true;
      p.value.Append(SortValue::Of(sqlite3_column_value(q, 1)));
    }
    sqlite3_finalize(q);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Merge::kReadAgain;
    const bool stays = p.in && was >= 0 && CompareSortValues(p.value.At(0), m_order.values.At(static_cast<size_t>(was))) == 0;
    if (!stays && (p.in || p.listed)) places->push_back(std::move(p));
  }
  if (places->empty()) return Merge::kMerged;
  // Each row moved costs a pass over the order: a large one is read again on the builder's thread
  // and shown as it is meanwhile; past a few dozen rows, reading it again costs less anyway.
  if (LargeOrder(m_order.keys.size() + addedKeys.size())) return Merge::kReadAgainInBackground;
  if (places->size() > 32) return Merge::kReadAgain;
  return Merge::kMerged;
}

void OVPlaylistImpl::PlaceAgain(const std::vector<Place>& places) {
  auto& order = m_order.keys;
  // Out first, from the back, while the index still names where each row is.
  std::vector<size_t> at;
  for (const Place& p : places)
    if (p.listed) at.push_back(static_cast<size_t>(IndexOfKey(p.key)));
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
}

bool OVPlaylistImpl::LargeOrder(size_t rows) const {
  return rows >= static_cast<uint64_t>(std::max<int64_t>(BackgroundOrderFrom(), 1)) && m_pSource &&
         m_pSource->Reader();
}

}  // namespace Orvane::Recordcase
