/*
 * Binds generated libtracks rows one by one to a statement prepared from kInsertSql, stepping and
 * resetting it for each. Every value comes from the caller's std::mt19937, so its seed decides the
 * rows; some values are drawn only when an earlier draw picks them, so the number of draws per row
 * varies.
 */
#pragma once
// Rows of a generated library: varied words, numbers and blanks in every column the browser sorts
// and filters by, so that pages and orders cost what a real collection's would.

#include <sqlite3.h>

#include <random>
#include <string>

namespace bench_library {

// 26 columns and 26 placeholders, bound by position in exactly this order by InsertRows.
inline const char* const kInsertSql =
    "INSERT INTO libtracks (Album, Artist, BitRate, Bpm, Comment, Composer, DateAdded, "
    "DateModified, DiscNumber, DiscTotal, Genre, Grouping, Kind, LastPlay, Name, Path, PlayCount, "
    "Rating, SampleRate, Size, Status, Time, TrackNumber, TrackTotal, Year, Position) VALUES "
    "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// Rows first .. first + n - 1 of a generated library, through kInsertSql.
inline void InsertRows(sqlite3_stmt* q, std::mt19937* rngp, int first, int n) {
  std::mt19937& rng = *rngp;
  const char* words[] = {"love", "night", "dance", "blue", "fire", "heart", "rain", "city", "dream", "gold",
                         "river", "star", "wild", "echo", "storm", "light", "shadow", "sun", "moon", "road"};
  auto word = [&] { return std::string(words[rng() % 20]); };
  // Prefix plus a number in [0, range): text("vol ", 2000) gives "vol 0" to "vol 1999".
  auto text = [&](const char* prefix, int range) { return std::string(prefix) + std::to_string(rng() % range); };
  for (int i = first; i < first + n; ++i) {
    std::string album = word() + " " + text("vol ", 2000);
    std::string artist = word() + " " + text("band ", 5000);
    // Ending in i keeps every name, like every path below, distinct across rows.
    std::string name = word() + " " + word() + " " + std::to_string(i);
    std::string path = "file://localhost/music/" + std::to_string(i) + ".mp3";
    // Blank in three rows of four (any nonzero remainder); composer and grouping are blank in two
    // of three and four of five.
    std::string comment = rng() % 4 ? std::string() : word();
    std::string composer = rng() % 3 ? std::string() : text("composer ", 800);
    std::string genre = text("genre ", 30);
    std::string grouping = rng() % 5 ? std::string() : word();
    int k = 1;
    // SQLITE_TRANSIENT has SQLite copy the text, as these strings die with the iteration.
    sqlite3_bind_text(q, k++, album.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(q, k++, artist.c_str(), -1, SQLITE_TRANSIENT);
    // Seven bit rates, 128000 to 320000 in steps of 32000.
    sqlite3_bind_int(q, k++, 128000 + 32000 * (rng() % 7));
    sqlite3_bind_double(q, k++, 80 + (rng() % 9000) / 100.0);
    sqlite3_bind_text(q, k++, comment.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(q, k++, composer.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(q, k++, 1500000000 + rng() % 100000000);
    sqlite3_bind_int64(q, k++, 1500000000 + rng() % 100000000);
    sqlite3_bind_int(q, k++, rng() % 3);
    sqlite3_bind_int(q, k++, rng() % 3);
    sqlite3_bind_text(q, k++, genre.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(q, k++, grouping.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(q, k++, rng() % 2 ? "MPEG audio file" : "WAV audio file", -1, SQLITE_STATIC);
    // 0 in two rows of three; the date is drawn only for the third.
    sqlite3_bind_int64(q, k++, rng() % 3 ? 0 : 1600000000 + rng() % 10000000);
    sqlite3_bind_text(q, k++, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(q, k++, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(q, k++, rng() % 50);
    sqlite3_bind_int(q, k++, 20 * (rng() % 6));
    sqlite3_bind_int(q, k++, rng() % 2 ? 44100 : 48000);
    sqlite3_bind_int64(q, k++, 2000000 + rng() % 10000000);
    sqlite3_bind_int(q, k++, rng() % 4);
    sqlite3_bind_int64(q, k++, 44100LL * (60 + rng() % 400));
    sqlite3_bind_int(q, k++, 1 + rng() % 15);
    sqlite3_bind_int(q, k++, 15);
    sqlite3_bind_int(q, k++, 1960 + rng() % 65);
    sqlite3_bind_int(q, k++, 0);
    sqlite3_step(q);
    // Reset readies the same statement for the next row, which binds every parameter again.
    sqlite3_reset(q);
  }
}

}  // namespace bench_library
