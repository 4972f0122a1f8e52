#pragma once
// Scaffolding of the playlist tests: a library file with a reader open on it, a library command
// target that records what the playlists post, an event log, and track rows written straight into
// the track tables.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "recordcase/database.h"
#include "recordcase/playlist_impl.h"
#include "recordcase/reader.h"
#include "recordcase/recordcase.h"
#include "recordcase/testing/library.h"

namespace tarn_testing {
// Test programs link the fixtures of several files together; this inline namespace keeps these
// doubles apart from like-named ones of other fixtures (one definition per name and program).
inline namespace playlist_fixtures {

// Takes the playlists' library commands and keeps them; the references they carry are released
// when it goes.
class RecordingLibrary : public OrvaneSDK::ItovraCommandTarget {
 public:
  struct Posted {
    uint32_t command;
    uintptr_t p1, p2;
  };
  ~RecordingLibrary() override { Clear(); }
  void RegisterHandler(OrvaneSDK::ItovraEventHandler*) override {}
  void UnregisterHandler(OrvaneSDK::ItovraEventHandler*) override {}
  void PostCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override { posted.push_back({command, p1, p2}); }
  void Clear() {
    using namespace Orvane::Recordcase;
    for (const Posted& p : posted) {
      if (p.p1) reinterpret_cast<OVPlaylist*>(p.p1)->Release();
      if (p.command == RCCMD_DELETETRACKS) delete reinterpret_cast<std::vector<int64_t>*>(p.p2);
    }
    posted.clear();
  }
  std::vector<Posted> posted;
};

struct EventLog : OrvaneSDK::ItovraEventHandler {
  struct Event {
    uint32_t source, code;
    uintptr_t p1, p2;
  };
  void OnEvent(uint32_t source, uint32_t code, uintptr_t p1, uintptr_t p2) override {
    events.push_back({source, code, p1, p2});
  }
  std::vector<uint32_t> Codes() const {
    std::vector<uint32_t> c;
    for (const Event& e : events) c.push_back(e.code);
    return c;
  }
  std::vector<Event> events;
};

// One track row; unset values are the column defaults of a new row.
struct Row {
  std::string name, artist, album, comment, composer, genre, grouping, kind = "WAV audio file";
  double bpm = 0;
  int64_t bitRate = 0, dateAdded = 0, dateModified = 0, lastPlay = 0, size = 0, time = 0;
  int32_t discNumber = 0, discTotal = 0, trackNumber = 0, trackTotal = 0, rating = 0, playCount = 0;
  int32_t sampleRate = 44100, status = 0, year = 0, position = 0;
  std::string path;  // unique: made from the row's order of insertion when empty
};

// Inserts rows into a track table through one prepared statement; returns the new key.
class RowWriter {
 public:
  RowWriter(sqlite3* db, const char* table) {
    std::string sql = std::string("INSERT INTO ") + table +
                      " (Name, Artist, Album, Comment, Composer, Genre, Grouping, Kind, Bpm, BitRate, DateAdded, "
                      "DateModified, LastPlay, Size, Time, DiscNumber, DiscTotal, TrackNumber, TrackTotal, Rating, "
                      "PlayCount, SampleRate, Status, Year, Position, Path) VALUES "
                      "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &m_q, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    m_db = db;
  }
  ~RowWriter() { sqlite3_finalize(m_q); }
  int64_t Insert(const Row& r) {
    int i = 1;
    for (const std::string* s : {&r.name, &r.artist, &r.album, &r.comment, &r.composer, &r.genre, &r.grouping, &r.kind})
      sqlite3_bind_text(m_q, i++, s->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(m_q, i++, r.bpm);
    for (int64_t v : {r.bitRate, r.dateAdded, r.dateModified, r.lastPlay, r.size, r.time}) sqlite3_bind_int64(m_q, i++, v);
    for (int32_t v : {r.discNumber, r.discTotal, r.trackNumber, r.trackTotal, r.rating, r.playCount, r.sampleRate,
                      r.status, r.year, r.position})
      sqlite3_bind_int(m_q, i++, v);
    std::string path = r.path.empty() ? "file://localhost/t/" + std::to_string(++m_count) + ".wav" : r.path;
    sqlite3_bind_text(m_q, i++, path.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(m_q);
    sqlite3_reset(m_q);
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(m_db);
    return sqlite3_last_insert_rowid(m_db);
  }

 private:
  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_q = nullptr;
  int64_t m_count = 0;
};

// A library file, a writer connection (db) and a reader open on the file.
struct ReaderLibrary : LibraryDatabase {
  RecordingLibrary library;
  Orvane::Recordcase::OVReaderImpl* reader = nullptr;
  EventLog log;
  ReaderLibrary() {
    reader = new Orvane::Recordcase::OVReaderImpl(OrvaneSDK::SRC_READER);
    EXPECT_EQ(reader->Open(path.c_str(), &library, nullptr), 0);
    reader->RegisterHandler(&log);
  }
  ~ReaderLibrary() {
    library.Clear();
    reader->Uninitialize();
    reader->Release();
  }
  void Exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
  }
  // The library playlist as the reader's library source makes it (caller owns).
  Orvane::Recordcase::OVPlaylistImplLibrary* LibraryPlaylist() {
    reader->EnumeratePlaylists();
    Orvane::Recordcase::OVPlaylist* p = nullptr;
    EXPECT_EQ(reader->CurrentPlaylist(&p), 0);
    return dynamic_cast<Orvane::Recordcase::OVPlaylistImplLibrary*>(p);
  }
};

}  // namespace playlist_fixtures
}  // namespace tarn_testing
