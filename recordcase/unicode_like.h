#pragma once
// LIKE that ignores case in every script. SQLite's own folds only the 26 ASCII letters, so a
// search for "ноч" would not find "Ночной поезд".

#include <sqlite3.h>

#include <cstdint>

namespace Orvane::Recordcase {

// Replaces LIKE (with and without ESCAPE) on this connection by one that compares the simple case
// folding of each character (ICU's default folding, the same in every locale). % and _ and ESCAPE
// act as in SQLite's LIKE, _ standing for one character; text is read up to its first zero byte,
// and NULL, BLOB, pattern-length and ESCAPE errors are SQLite's. Nothing is stored in the file:
// a connection without it reads the same file and runs the same statements. SQLite result code.
int RegisterUnicodeLike(sqlite3* db);

// One match of the LIKE above outside SQL, as one row of a statement: 1, 0, or -1 where the
// statement would be refused for the work it takes ("LIKE or GLOB pattern too complex"). *looks:
// the characters of the text it looked at. escape: null or empty for none.
// Whether the connection's last statement failed because a LIKE above refused its work (or its
// pattern's length, as SQLite's own LIKE does): a search refused, not a file that cannot be read.
bool LikeRefused(sqlite3* db);

int LikeMatchCounted(const char* pattern, const char* text, const char* escape, uint64_t* looks);

}  // namespace Orvane::Recordcase
