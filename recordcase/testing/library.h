#pragma once
// Scaffolding of the library tests: a fresh library file with an open connection, and a track of
// the library table that needs no file behind it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "recordcase/database.h"
#include "recordcase/track.h"
#include "tovrapalette/testing/temp_dir.h"

namespace tarn_testing {

// Takes a library file away with the write-ahead log and its index beside it: a new file made at
// the same path would otherwise meet the old file's log.
inline void RemoveLibraryFile(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix, ec);
}

class LibraryTrack : public Orvane::Recordcase::OVTrackImpl {
 public:
  using OVTrackImpl::OVTrackImpl;
  using OVTrackImpl::PutTo;
  using OVTrackImpl::UpdateTo;
  int PutTo(sqlite3* db) override { return OVTrackImpl::PutTo(db, "libtracks"); }
  int UpdateTo(sqlite3* db, Orvane::Recordcase::SaveWhat what) override {
    return OVTrackImpl::UpdateTo(db, "libtracks", what);
  }
};

// A new library file in a private folder, open on db until the end of the test.
struct LibraryDatabase {
  TempDir dir;
  std::string path = dir.file("lib.ovl");
  sqlite3* db = nullptr;
  LibraryDatabase() {
    EXPECT_EQ(Orvane::Recordcase::CreateDatabase(path.c_str()), 0);
    db = Orvane::Recordcase::OpenConnection(path.c_str());
  }
  ~LibraryDatabase() { sqlite3_close(db); }
  LibraryDatabase(const LibraryDatabase&) = delete;
  LibraryDatabase& operator=(const LibraryDatabase&) = delete;
};

}  // namespace tarn_testing
