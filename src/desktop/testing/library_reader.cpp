// Another program reading the music library as a backup tool or a file indexer does: it opens the
// library read-only, counts its tracks and closes it, again and again, each count (or the error) a
// line on its output. It ends when its input closes.
//
// usage: tarn_library_reader LIBRARY INTERVAL_MS
#include <poll.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A file: URI for a path, so that the open may say read-only.
std::string ReadOnlyUri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c == ' ' || c < 0x20 || c >= 0x7f) {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri + "?mode=ro";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LIBRARY INTERVAL_MS\n", argv[0]);
    return 2;
  }
  const std::string uri = ReadOnlyUri(argv[1]);
  const int interval = std::atoi(argv[2]);
  for (;;) {
    sqlite3* db = nullptr;
    std::string line;
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM libtracks", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        line = std::to_string(sqlite3_column_int64(st, 0));
      else
        line = std::string("error ") + sqlite3_errmsg(db);
      sqlite3_finalize(st);
    } else {
      line = std::string("error ") + (db ? sqlite3_errmsg(db) : "no memory");
    }
    sqlite3_close(db);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    // Waits out the interval, or ends at once when the input closes.
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, interval) != 0) {
      char c;
      if (read(STDIN_FILENO, &c, 1) <= 0) return 0;
    }
  }
}
