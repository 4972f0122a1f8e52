#pragma once
// LIKE that ignores case in every script. SQLite's own folds only the 26 ASCII letters, so a
// search for "ноч" would not find "Ночной поезд".

#include <sqlite3.h>

namespace Orvane::Recordcase {

// Replaces LIKE (with and without ESCAPE) on this connection by one that compares the simple case
// folding of each character (ICU's default folding, the same in every locale). % and _ and ESCAPE
// act as in SQLite's LIKE, _ standing for one character; text is read up to its first zero byte,
// and NULL, BLOB, pattern-length and ESCAPE errors are SQLite's. Nothing is stored in the file:
// a connection without it reads the same file and runs the same statements. SQLite result code.
int RegisterUnicodeLike(sqlite3* db);

}  // namespace Orvane::Recordcase
