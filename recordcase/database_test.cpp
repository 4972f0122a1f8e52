#include "recordcase/database.h"
#include "recordcase/run_marks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "recordcase/task.h"
#include "recordcase/track.h"
#include "tovrapalette/testing/temp_dir.h"

using namespace Orvane::Recordcase;

namespace {

// The file format, written out by hand: table name → declared SQL.
const std::map<std::string, std::string> kTables = {
    {"sources", "CREATE TABLE sources (Key INTEGER PRIMARY KEY, Name TEXT, Kind INTEGER(4), Path TEXT)"},
    {"libplaylists",
     "CREATE TABLE libplaylists (Key INTEGER PRIMARY KEY, Name TEXT, Kind INTEGER(4), Sort INTEGER(4), "
     "SortOrder INTEGER(4), Filter TEXT)"},
    {"adsplaylists",
     "CREATE TABLE adsplaylists (Key INTEGER PRIMARY KEY, Name TEXT, Sort INTEGER(4), SortOrder INTEGER(4), "
     "Filter TEXT, Artist TEXT, Compilation INTEGER(1), Composer TEXT, Genre TEXT, MediaId TEXT, MuId TEXT, "
     "DiscNumber INTEGER(4), DiscTotal TEXT, Toc TEXT, Year INTEGER(4))"},
    {"libcolumns",
     "CREATE TABLE libcolumns (Key INTEGER PRIMARY KEY, Playlist INTEGER, Column INTEGER, Hidden INTEGER(4), "
     "Position INTEGER, Width INTEGER)"},
    {"adscolumns",
     "CREATE TABLE adscolumns (Key INTEGER PRIMARY KEY, Playlist INTEGER, Column INTEGER, Hidden INTEGER(4), "
     "Position INTEGER, Width INTEGER)"},
    {"libcontainer", "CREATE TABLE libcontainer (Key INTEGER PRIMARY KEY, Playlist INTEGER, Track INTEGER)"},
    {"adscontainer", "CREATE TABLE adscontainer (Key INTEGER PRIMARY KEY, Playlist INTEGER, Track INTEGER)"},
};

const char* kTrackColumns =
    " (Key INTEGER PRIMARY KEY, Album TEXT, Artist TEXT, BeatGrid BLOB, BitRate INTEGER(8), Bpm NUMERIC(6, 2), "
    "Channels INTEGER(2), Comment TEXT, Compilation INTEGER(1), Composer TEXT, Cues BLOB, DateAdded INTEGER(10), "
    "DateModified INTEGER(10), DiscNumber INTEGER(4), DiscTotal INTEGER(4), Encoder TEXT, Format TEXT, Genre TEXT, "
    "Grouping TEXT, ID3Tag TEXT, Kind TEXT, LastPlay INTEGER(10), Name TEXT, Path TEXT, PeakFile BLOB, "
    "PlayCount INTEGER(6), Rating INTEGER(4), SampleRate INTEGER(6), Size INTEGER(20), Status INTEGER(4), "
    "Time INTEGER(20), TrackNumber INTEGER(4), TrackTotal INTEGER(4), Year INTEGER(4), Position INTEGER(4))";

const std::vector<std::pair<std::string, std::string>> kTrackIndexes = {
    {"Status", "Status"},         {"Album", "Album"},
    {"Artist", "Artist"},         {"Bpm", "Bpm"},
    {"BitRate", "BitRate"},       {"Comment", "Comment"},
    {"Composer", "Composer"},     {"DateAdded", "DateAdded"},
    {"DateModified", "DateModified"}, {"DiscNumber", "DiscNumber, DiscTotal"},
    {"Genre", "Genre"},           {"Grouping", "Grouping"},
    {"Kind", "Kind"},             {"LastPlay", "LastPlay"},
    {"Rating", "Rating"},         {"PlayCount", "PlayCount"},
    {"SampleRate", "SampleRate"}, {"Size", "Size"},
    {"Name", "Name"},             {"Time", "Time"},
    {"TrackNumber", "TrackNumber, TrackTotal"}, {"Year", "Year"},
    {"Position", "Position"},
};

std::map<std::string, std::string> ExpectedSchema() {
  std::map<std::string, std::string> all;
  for (const auto& [name, sql] : kTables) all["table " + name] = sql;
  for (const char* t : {"libtracks", "adstracks"}) {
    all[std::string("table ") + t] = std::string("CREATE TABLE ") + t + kTrackColumns;
    for (const auto& [suffix, cols] : kTrackIndexes)
      all["index " + std::string(t) + suffix] = "CREATE INDEX " + std::string(t) + suffix + " ON " + t + " (" + cols + ")";
    // What the duplicate look-up of each insert searches by.
    all["index " + std::string(t) + "Path"] = "CREATE INDEX " + std::string(t) + "Path ON " + t + " (Path)";
  }
  return all;
}

struct Db {
  sqlite3* db = nullptr;
  explicit Db(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK); }
  ~Db() { sqlite3_close(db); }
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> r;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        r.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      rows.push_back(r);
    }
    sqlite3_finalize(st);
    return rows;
  }
  void Exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
  std::map<std::string, std::string> Schema() {
    std::map<std::string, std::string> s;
    for (auto& r : Rows("SELECT type, name, sql FROM sqlite_master")) s[r[0] + " " + r[1]] = r[2];
    return s;
  }
};

using Rows = std::vector<std::vector<std::string>>;

struct TestTask : OVTaskSql {
  using OVTaskSql::OVTaskSql;
  void Run(OVProcessor*) override {}
};

TEST(LibraryDatabase, NewFileHasExactlyTheSchemaAndSeedRows) {
  tarn_testing::TempDir dir;
  const std::string path = dir.file("TARN Music Library.ovl");
  ASSERT_EQ(CreateDatabase(path.c_str()), 0);

  Db db(path);
  EXPECT_EQ(db.Schema(), ExpectedSchema());
  EXPECT_EQ(db.Rows("SELECT * FROM sources"), (Rows{{"1", "Library", "1", ""}}));
  EXPECT_EQ(db.Rows("SELECT * FROM libplaylists"), (Rows{{"1", "Library", "1", "2", "0", ""}}));
  for (const char* t : {"libcolumns", "libcontainer", "libtracks", "adsplaylists", "adscolumns", "adscontainer",
                        "adstracks"})
    EXPECT_EQ(db.Rows(std::string("SELECT count(*) FROM ") + t), (Rows{{"0"}})) << t;
  // Readers do not wait for a writer's commits: the file keeps a write-ahead log.
  EXPECT_EQ(db.Rows("PRAGMA journal_mode"), (Rows{{"wal"}}));
}

// The first bytes of the file: what any SQLite 3 reads before it reads anything else.
std::string Header(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string h(100, '\0');
  f.read(h.data(), 100);
  return f ? h : std::string();
}

// A library kept with a rollback journal (as files made before were) is put in WAL mode when the
// library opens it, with every row kept, and stays a file that SQLite 3.7.0 and later read: the
// header says version 2 (WAL) for reads and writes, and a connection that knows nothing of the
// library reads it whole once the library has let go of it (no log is left beside it).
TEST(LibraryDatabase, ARollbackJournalFileIsConvertedOnOpenAndStaysReadable) {
  tarn_testing::TempDir dir;
  const std::string path = dir.file("lib.ovl");
  ASSERT_EQ(CreateDatabase(path.c_str()), 0);
  {
    Db db(path);
    db.Exec("PRAGMA journal_mode = DELETE");
    db.Exec("INSERT INTO libtracks (Key, Name, Path, Position) VALUES (5, 'kept', 'file://localhost/k.wav', 2)");
  }
  const std::string before = Header(path);
  ASSERT_EQ(before.size(), 100u);
  ASSERT_EQ(before[18], 1) << "the fixture is a rollback-journal file";
  ASSERT_EQ(before[19], 1);

  ASSERT_EQ(CreateDatabase(path.c_str()), 0);
  const std::string after = Header(path);
  ASSERT_EQ(after.size(), 100u);
  EXPECT_EQ(after.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(after[18], 2);
  EXPECT_EQ(after[19], 2);
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path + "-shm"));

  Db db(path);
  EXPECT_EQ(db.Rows("PRAGMA journal_mode"), (Rows{{"wal"}}));
  EXPECT_EQ(db.Rows("PRAGMA integrity_check"), (Rows{{"ok"}}));
  EXPECT_EQ(db.Schema(), ExpectedSchema());
  EXPECT_EQ(db.Rows("SELECT Key, Name, Position FROM libtracks"), (Rows{{"5", "kept", "0"}}));
}

TEST(LibraryDatabase, ReopeningAddsNothingAndClearsEveryMark) {
  tarn_testing::TempDir dir;
  const std::string path = dir.file("lib.ovl");
  ASSERT_EQ(CreateDatabase(path.c_str()), 0);
  {
    Db db(path);
    db.Exec("INSERT INTO libtracks (Key, Name, Position) VALUES (10, 'a', 6), (11, 'b', 0), (12, 'c', 1)");
    db.Exec("INSERT INTO adstracks (Key, Name, Position) VALUES (20, 'd', 4)");
    db.Exec("INSERT INTO libcolumns VALUES (NULL, 1, 3, 0, 2, 80)");
  }
  ASSERT_EQ(CreateDatabase(path.c_str()), 0);

  Db db(path);
  EXPECT_EQ(db.Schema(), ExpectedSchema());
  EXPECT_EQ(db.Rows("SELECT Key, Name, Position FROM libtracks ORDER BY Key"),
            (Rows{{"10", "a", "0"}, {"11", "b", "0"}, {"12", "c", "0"}}));
  EXPECT_EQ(db.Rows("SELECT Key, Position FROM adstracks"), (Rows{{"20", "0"}}));
  EXPECT_EQ(db.Rows("SELECT * FROM sources"), (Rows{{"1", "Library", "1", ""}}));
  EXPECT_EQ(db.Rows("SELECT * FROM libplaylists"), (Rows{{"1", "Library", "1", "2", "0", ""}}));
  EXPECT_EQ(db.Rows("SELECT * FROM libcolumns"), (Rows{{"1", "1", "3", "0", "2", "80"}}));
}

// The marks of a run kept in memory, for a file whose rows cannot hold them: one set per file,
// whichever spelling of its path or connection asks; the two track tables kept apart; masks merged
// as a save merges them into a row. A file that opens and takes changes keeps its marks in its rows.
TEST(LibraryDatabase, RunMarksAreOnePerFileMergeAsASaveDoesAndGoWhenTheFileTakesChanges) {
  tarn_testing::TempDir dir;
  const std::string path = dir.file("lib.ovl");
  ASSERT_EQ(CreateDatabase(path.c_str()), 0);
  EXPECT_EQ(RunMarks::ForFile(path.c_str()), nullptr);
  RunMarks::Keep(path.c_str(), true);
  const auto marks = RunMarks::ForFile(path.c_str());
  ASSERT_NE(marks, nullptr);
  std::filesystem::create_symlink(path, dir.file("link.ovl"));
  EXPECT_EQ(RunMarks::ForFile(dir.file("link.ovl").c_str()), marks);
  EXPECT_EQ(RunMarks::ForFile((dir.path() + "/./lib.ovl").c_str()), marks);
  sqlite3* db = OpenConnection(path.c_str());
  EXPECT_EQ(RunMarks::ForConnection(db), marks);
  CloseConnection(db);

  struct Step {
    int32_t clear, set;
    int32_t marks;
  };
  const Step steps[] = {
      {0, POSITION_PLAYERA, POSITION_PLAYERA},                                  // loaded on deck A
      {0, POSITION_AUTOPLAY, POSITION_PLAYERA | POSITION_AUTOPLAY},            // queued as well
      {0, POSITION_AUTOPLAY, POSITION_PLAYERA | POSITION_AUTOPLAY},            // the same save again
      {POSITION_PLAYERA, POSITION_PLAYERA, POSITION_AUTOPLAY},                 // unloaded: the clear wins
      {POSITION_AUTOPLAY, 0, 0},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(marks->Apply(kTableLibTracks, 7, s.clear, s.set), s.marks);
    EXPECT_EQ(marks->Of(kTableLibTracks, 7), s.marks);
    EXPECT_EQ(marks->Of(kTableAdsTracks, 7), 0);
    EXPECT_EQ(marks->Of(kTableLibTracks, 8), 0);
  }
  // The disc tracks' row of the same key has marks of its own.
  EXPECT_EQ(marks->Apply(kTableAdsTracks, 7, 0, POSITION_PLAYERB), POSITION_PLAYERB);
  EXPECT_EQ(marks->Of(kTableAdsTracks, 7), POSITION_PLAYERB);
  EXPECT_EQ(marks->Of(kTableLibTracks, 7), 0);

  // Opened again where it takes changes and holds no mark: its rows hold this run's marks.
  ASSERT_EQ(CreateDatabase(path.c_str()), 0);
  EXPECT_EQ(RunMarks::ForFile(path.c_str()), nullptr);
}

TEST(LibraryDatabase, MissingTablesAreCreatedAgainAndSeededAgain) {
  tarn_testing::TempDir dir;
  const std::string path = dir.file("lib.ovl");
  ASSERT_EQ(CreateDatabase(path.c_str()), 0);
  {
    Db db(path);
    db.Exec("INSERT INTO sources VALUES (NULL, '7', 3, '/dev/sr0')");
    db.Exec("DROP TABLE sources");
    db.Exec("DROP TABLE adstracks");
    db.Exec("DROP TABLE libplaylists");
  }
  ASSERT_EQ(CreateDatabase(path.c_str()), 0);
  Db db(path);
  EXPECT_EQ(db.Schema(), ExpectedSchema());
  EXPECT_EQ(db.Rows("SELECT * FROM sources"), (Rows{{"1", "Library", "1", ""}}));
  EXPECT_EQ(db.Rows("SELECT * FROM libplaylists"), (Rows{{"1", "Library", "1", "2", "0", ""}}));
}

TEST(LibraryDatabase, AFileMadeWithoutThePathIndexGainsItAndStaysReadable) {
  tarn_testing::TempDir dir;
  const std::string path = dir.file("lib.ovl");
  ASSERT_EQ(CreateDatabase(path.c_str()), 0);
  {
    // A file as earlier builds made it: no index on Path.
    Db db(path);
    db.Exec("DROP INDEX libtracksPath");
    db.Exec("DROP INDEX adstracksPath");
    db.Exec("INSERT INTO libtracks (Key, Name, Path, Position) VALUES (3, 'a', 'file://localhost/a.wav', 0)");
    db.Exec("INSERT INTO adstracks (Key, Name, Path, Position) VALUES (4, 'b', 'file://localhost/1.cda', 0)");
  }
  ASSERT_EQ(CreateDatabase(path.c_str()), 0);
  Db db(path);
  EXPECT_EQ(db.Schema(), ExpectedSchema());
  EXPECT_EQ(db.Rows("SELECT Key, Name, Path FROM libtracks"), (Rows{{"3", "a", "file://localhost/a.wav"}}));
  EXPECT_EQ(db.Rows("SELECT Key, Name, Path FROM adstracks"), (Rows{{"4", "b", "file://localhost/1.cda"}}));
  // The look-up of a path searches the index instead of reading every row.
  for (const char* t : {"libtracks", "adstracks"}) {
    Rows plan = db.Rows(std::string("EXPLAIN QUERY PLAN SELECT Key FROM ") + t + " WHERE Path = 'x'");
    ASSERT_FALSE(plan.empty());
    EXPECT_NE(plan[0].back().find(std::string("INDEX ") + t + "Path"), std::string::npos) << plan[0].back();
  }
  // And the file with the index is read by code that knows nothing of it: every row, every column.
  EXPECT_EQ(CreateTable(db.db, "libtracks", SColumnsTracks, SIndexesTracks), 6);
  Rows all = db.Rows("SELECT * FROM libtracks");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].size(), size_t(kTrackColumnCount));
}

// A writer commits without pause while two readers take turns so that one of them is always inside
// a read, as the surface's pages and an order read in the background keep one: the log starts over
// at its checkpoints instead of growing by every commit. Bounded by the amount written.
TEST(LibraryDatabase, TheLogStaysShortWhileAReaderIsAlwaysReading) {
  tarn_testing::TempDir dir;
  const std::string path = dir.file("lib.ovl");
  ASSERT_EQ(CreateDatabase(path.c_str()), 0);
  sqlite3* writer = OpenConnection(path.c_str());
  ASSERT_NE(writer, nullptr);
  // Only for speed: what is measured is the log, not what reaches the disk.
  ExecSql(writer, "PRAGMA synchronous = OFF;");
  constexpr int kRows = 64;
  ASSERT_EQ(SQLITE_OK, ExecSql(writer, "BEGIN;"));
  for (int i = 0; i < kRows; ++i)
    ExecFormatted(writer, "INSERT INTO libtracks (Name, Path, Cues) VALUES ('t%d', 'file://localhost/%d.wav', "
                  "zeroblob(4000));", i, i);
  ASSERT_EQ(SQLITE_OK, ExecSql(writer, "COMMIT;"));

  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::thread readers([&] {
    sqlite3* r[2] = {OpenConnection(path.c_str()), OpenConnection(path.c_str())};
    for (int i = 0; !done; i ^= 1) {
      // The new read takes its snapshot before the other one ends.
      ExecSql(r[i], "BEGIN;");
      ExecSql(r[i], "SELECT count(*) FROM libtracks WHERE length(Cues) > 0;");
      if (!sqlite3_get_autocommit(r[i ^ 1])) ExecSql(r[i ^ 1], "COMMIT;");
      ++reads;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (sqlite3* c : r) {
      if (!sqlite3_get_autocommit(c)) ExecSql(c, "COMMIT;");
      sqlite3_close(c);
    }
  });
  while (reads.load() < 2) std::this_thread::yield();

  // Each commit rewrites every row's blob: about 64 pages, 270 kB of log; 400 of them write about
  // 100 MB, where a log that never starts over would end near that size.
  off_t longest = 0;
  for (int commit = 0; commit < 400; ++commit) {
    ASSERT_EQ(SQLITE_OK, ExecFormatted(writer, "UPDATE libtracks SET Cues = zeroblob(%d);", 4000 + commit % 2));
    struct stat st;
    if (stat((path + "-wal").c_str(), &st) == 0) longest = std::max(longest, st.st_size);
  }
  done = true;
  readers.join();
  EXPECT_LE(longest, off_t(16) << 20) << "the log grew to " << longest << " bytes";
  sqlite3_close(writer);
}

TEST(LibraryDatabase, CreateTableResults) {
  tarn_testing::TempDir dir;
  sqlite3* db = OpenConnection(dir.file("t.ovl").c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(CreateTable(nullptr, "sources", SColumnsSources, nullptr), 4);
  EXPECT_EQ(CreateTable(db, "x", SColumnsContainer, nullptr), 0);
  EXPECT_EQ(CreateTable(db, "x", SColumnsContainer, nullptr), 6);
  // A name SQLite refuses as a table makes the CREATE TABLE fail.
  EXPECT_EQ(CreateTable(db, "sqlite_x", SColumnsContainer, nullptr), 1);
  sqlite3_close(db);
}

// Refuses every INSERT into the library's own tables, so that a table can be created (its schema
// row still goes in) but not seeded.
int DenyInserts(void*, int action, const char* table, const char*, const char*, const char*) {
  return action == SQLITE_INSERT && table && std::string(table) != "sqlite_master" ? SQLITE_DENY : SQLITE_OK;
}

TEST(LibraryDatabase, ASeedThatCannotBeWrittenLeavesNoUnseededTable) {
  struct Case {
    int (*create)(sqlite3*);
    const char* table;
    Rows seed;
  };
  const Case cases[] = {
      {CreateSourceTableSeeded, "sources", {{"1", "Library", "1", ""}}},
      {CreateLibraryPlaylistTable, "libplaylists", {{"1", "Library", "1", "2", "0", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    tarn_testing::TempDir dir;
    const std::string path = dir.file("lib.ovl");
    sqlite3* conn = OpenConnection(path.c_str());
    ASSERT_NE(conn, nullptr);
    sqlite3_set_authorizer(conn, DenyInserts, nullptr);
    EXPECT_EQ(c.create(conn), 1);
    sqlite3_set_authorizer(conn, nullptr, nullptr);
    {
      Db db(path);
      EXPECT_EQ(db.Rows(std::string("SELECT count(*) FROM sqlite_master WHERE name = '") + c.table + "'"),
                (Rows{{"0"}}));
    }
    // The next start makes the table and its seed row after all.
    EXPECT_EQ(c.create(conn), 0);
    sqlite3_close(conn);
    Db db(path);
    EXPECT_EQ(db.Rows(std::string("SELECT * FROM ") + c.table), c.seed);
  }
}

TEST(LibraryDatabase, FilesThatCannotBeLibrariesFail) {
  tarn_testing::TempDir dir;
  EXPECT_EQ(CreateDatabase(nullptr), 4);
  EXPECT_EQ(CreateDatabase(dir.path().c_str()), 1);  // a folder
  EXPECT_EQ(CreateDatabase(dir.file("missing/lib.ovl").c_str()), 1);
  // A file that is not a database is never altered.
  const std::string junk = dir.file("junk.ovl");
  FILE* f = fopen(junk.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const std::string text(4096, 'x');
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  EXPECT_EQ(CreateDatabase(junk.c_str()), 1);
}

TEST(StatementCache, OneStatementPerConnectionGivenBackResetAndDroppedAtClose) {
  tarn_testing::TempDir dir;
  const std::string path = dir.file("lib.ovl");
  ASSERT_EQ(CreateDatabase(path.c_str()), 0);
  sqlite3* db = OpenConnection(path.c_str());
  sqlite3* other = OpenConnection(path.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_NE(other, nullptr);
  const std::string sql = "SELECT ?1 + 1 FROM libplaylists;";

  sqlite3_stmt* first = nullptr;
  {
    CachedStatement s(db, sql);
    ASSERT_NE(s.get(), nullptr);
    first = s.get();
    sqlite3_bind_int(first, 1, 41);
    ASSERT_EQ(sqlite3_step(first), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(first, 0), 42);
  }  // given back in the middle of its result
  EXPECT_FALSE(sqlite3_stmt_busy(first));
  EXPECT_EQ(CachedStatementCount(db), 1);
  {
    CachedStatement again(db, sql);
    EXPECT_EQ(again.get(), first);
    ASSERT_EQ(sqlite3_step(again.get()), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_type(again.get(), 0), SQLITE_NULL) << "the former binding was cleared";
    // A second user while the first holds it gets a copy of its own.
    CachedStatement twin(db, sql);
    ASSERT_NE(twin.get(), nullptr);
    EXPECT_NE(twin.get(), first);
    // Another connection never shares a statement.
    CachedStatement elsewhere(other, sql);
    ASSERT_NE(elsewhere.get(), nullptr);
    EXPECT_NE(elsewhere.get(), first);
  }
  EXPECT_EQ(CachedStatementCount(db), 1);
  EXPECT_EQ(CachedStatementCount(other), 1);
  {
    CachedStatement bad(db, "SELECT FROM nowhere;");
    EXPECT_EQ(bad.get(), nullptr);
  }
  EXPECT_EQ(CachedStatementCount(db), 1);

  // Both ways of closing succeed with statements in the cache (a plain close would otherwise
  // refuse, SQLITE_BUSY, and leave the connection open), and the cache forgets both connections.
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
  EXPECT_EQ(sqlite3_close_v2(other), SQLITE_OK);
  EXPECT_EQ(CachedStatementCount(db), 0);
  EXPECT_EQ(CachedStatementCount(other), 0);
}

TEST(TaskConnection, OpenBeginEndCompactAndClose) {
  tarn_testing::TempDir dir;
  const std::string path = dir.file("lib.ovl");
  ASSERT_EQ(CreateDatabase(path.c_str()), 0);

  TestTask none(nullptr, dir.file("missing/lib.ovl").c_str());
  EXPECT_EQ(none.Open(), 1);
  EXPECT_EQ(none.Begin(), 1);
  EXPECT_EQ(none.End(), 1);
  EXPECT_EQ(none.Compact(), 1);
  EXPECT_EQ(none.Close(), 0);

  TestTask task(nullptr, path.c_str());
  ASSERT_EQ(task.Open(), 0);
  ASSERT_EQ(task.Begin(), 0);
  ASSERT_EQ(ExecSql(task.Connection(), "INSERT INTO libtracks (Name) VALUES ('kept')"), SQLITE_OK);
  EXPECT_EQ(task.End(), 0);
  ASSERT_EQ(task.Begin(), 0);
  ASSERT_EQ(ExecSql(task.Connection(), "INSERT INTO libtracks (Name) VALUES ('failed batch')"), SQLITE_OK);
  task.MarkFailed();
  EXPECT_EQ(task.End(), 1);
  ASSERT_EQ(task.Begin(), 0);
  ASSERT_EQ(ExecSql(task.Connection(), "INSERT INTO libtracks (Name) VALUES ('never ended')"), SQLITE_OK);
  EXPECT_EQ(task.Compact(), 1);  // not inside a transaction
  EXPECT_EQ(task.Close(), 0);
  ASSERT_EQ(task.Open(), 0);
  EXPECT_EQ(task.Compact(), 0);
  task.Close();

  Db db(path);
  EXPECT_EQ(db.Rows("SELECT Name FROM libtracks"), (Rows{{"kept"}}));
}

}  // namespace
