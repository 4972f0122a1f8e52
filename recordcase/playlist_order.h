#pragma once
// What the playlist's row order shares between its three files: playlist.cpp reads orders on the
// thread that reads the playlist, order_builder.cpp on the builder's thread, order_merge.cpp merges
// commits into a remembered order. The read transaction around a call, the filter's columns, the
// test for a collation, and the order kept in the file's log for its other readers.

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "recordcase/database.h"
#include "recordcase/playlist_impl.h"

namespace Orvane::Recordcase {
namespace order_detail {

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

// The columns the filter reads.
extern const char* const kFilterColumns[7];

// Whether the track table gives any column a collation of its own: then text is not ordered byte
// by byte and rows are not merged in C++.
bool TableHasCollation(sqlite3* db, const char* table);

}  // namespace order_detail

// An order as its reader read it, with the playlist and the table it is of: two discs' playlists
// read the same table in the same sort, and their rows are not each other's.
struct OVSharedOrder {
  int32_t kind;
  int64_t key;
  std::string table;
  OVPlaylistImpl::RowOrder order;
};

}  // namespace Orvane::Recordcase
