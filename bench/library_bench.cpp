// The library's writes and reads against bare SQLite doing the same work in the same run:
// - imports of 10,000 and 100,000 tracks through PutTo in one task, against one reused prepared
//   INSERT of the same rows into the same indexed table (Path index included), without look-up;
// - 10,000 tracks inserted in one task and read back as track objects, against the bare INSERT and
//   a bare column walk;
// - one PutTo into a library of 1,000,000 tracks, against one bare INSERT into the same table;
// - the page query of 50 rows sorted by artist on 100,000 tracks.
// The bare references open their connection with the task's page cache.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "recordcase/database.h"
#include "recordcase/task.h"
#include "recordcase/track.h"
#include "tovrapalette/testing/temp_dir.h"

using namespace Orvane::Recordcase;

namespace {

constexpr int kTracks = 10000;
constexpr int kLibrary = 100000;

// Every library file of the run lives in one folder, removed when the program ends, also when a
// run fails (Fail leaves through exit, which destroys the folder; abort would leave it behind).
tarn_testing::TempDir& Dir() {
  static tarn_testing::TempDir dir;
  return dir;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "library_bench: %s failed\n", what);
  std::exit(1);
}

class LibTrack : public OVTrackImpl {
 public:
  using OVTrackImpl::PutTo;
  using OVTrackImpl::UpdateTo;
  int PutTo(sqlite3* db) override { return OVTrackImpl::PutTo(db, kTableLibTracks); }
  int UpdateTo(sqlite3* db, SaveWhat what) override {
    return OVTrackImpl::UpdateTo(db, kTableLibTracks, what);
  }
  void Measured(int64_t frames) {
    m_lSampleRate = 44100;
    m_lBitRate = 1411200;
    m_llTime = frames;
    m_llSize = frames * 4;
    m_lStatus = 3;
  }
};

struct TestTask : OVTaskSql {
  using OVTaskSql::OVTaskSql;
  void Run(OVProcessor*) override {}
};

std::string ArtistOf(int i) { return "Artist " + std::to_string((i * 7919) % 5000); }
std::string PathOf(int i) { return "/music/Album " + std::to_string(i / 12) + "/Track " + std::to_string(i) + ".wav"; }

void FreshLibrary(const std::string& path) {
  std::remove(path.c_str());
  if (CreateDatabase(path.c_str()) != 0) Fail("creating a library");
}

// The bare references write through a connection opened as the library's task opens its own (the
// same page cache, 16 MB), so a ratio weighs the library's statements, not a smaller cache that
// spills a large transaction into the file before its commit.
class BareConnection {
 public:
  explicit BareConnection(const std::string& path) : m_task(nullptr, path.c_str()) {
    if (m_task.Open() != 0) Fail("opening a connection");
  }
  sqlite3* db() const { return m_task.Connection(); }

 private:
  TestTask m_task;
};

void BM_TaskInsertAndReadBack(benchmark::State& state) {
  const std::string path = Dir().file("lib.ovl");
  std::vector<LibTrack*> tracks;
  for (int i = 0; i < kTracks; ++i) {
    auto* t = new LibTrack();
    t->SetLocationFromPath(PathOf(i).c_str());
    t->SetName(("Title " + std::to_string(i)).c_str());
    t->SetArtist(ArtistOf(i).c_str());
    t->SetAlbum(("Album " + std::to_string(i / 12)).c_str());
    t->SetGenre("Techno");
    t->Measured(44100LL * (180 + i % 120));
    tracks.push_back(t);
  }
  for (auto _ : state) {
    state.PauseTiming();
    FreshLibrary(path);
    state.ResumeTiming();

    TestTask task(nullptr, path.c_str());
    if (task.Open() != 0 || task.Begin() != 0) Fail("a library write");
    for (LibTrack* t : tracks)
      if (t->PutTo(task.Connection()) != 0) task.MarkFailed();
    if (task.End() != 0) Fail("a library write");

    sqlite3_stmt* q = PrepareFormatted(task.Connection(), "SELECT * FROM %q;", kTableLibTracks);
    int64_t n = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
      LibTrack* t = new LibTrack();
      t->RestoreFrom(q);
      n += t->Key();
      t->Release();
    }
    sqlite3_finalize(q);
    task.Close();
    benchmark::DoNotOptimize(n);
  }
  for (LibTrack* t : tracks) t->Release();
}

std::vector<LibTrack*> MakeTracks(int n, int first = 0) {
  std::vector<LibTrack*> tracks;
  tracks.reserve(static_cast<size_t>(n));
  for (int i = first; i < first + n; ++i) {
    auto* t = new LibTrack();
    t->SetLocationFromPath(PathOf(i).c_str());
    t->SetName(("Title " + std::to_string(i)).c_str());
    t->SetArtist(ArtistOf(i).c_str());
    t->SetAlbum(("Album " + std::to_string(i / 12)).c_str());
    t->SetGenre("Techno");
    t->Measured(44100LL * (180 + i % 120));
    tracks.push_back(t);
  }
  return tracks;
}

// The row PutTo writes, as one reused prepared statement (Position 0, Key chosen by SQLite).
constexpr const char* kBareInsert =
    "INSERT INTO libtracks VALUES(NULL, ?, ?, ?, ?, 0, 2, '', 0, '', ?, 0, 0, 0, 0, '', '', "
    "'Techno', '', 'None', '', 0, ?, ?, ?, 0, 0, 44100, ?, 3, ?, 0, 0, 0, 0)";

struct BareRows {
  std::vector<std::string> paths, titles, artists, albums;
  explicit BareRows(int n, int first = 0) {
    for (int i = first; i < first + n; ++i) {
      paths.push_back(PathToFileUrl(PathOf(i).c_str()));
      titles.push_back("Title " + std::to_string(i));
      artists.push_back(ArtistOf(i));
      albums.push_back("Album " + std::to_string(i / 12));
    }
  }
  void Insert(sqlite3_stmt* ins, size_t i) const {
    static const char zero4[4] = {0, 0, 0, 0};
    const int64_t frames = 44100LL * (180 + int64_t(i) % 120);
    sqlite3_bind_text(ins, 1, albums[i].c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, artists[i].c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_zeroblob(ins, 3, 0);
    sqlite3_bind_int(ins, 4, 1411200);
    sqlite3_bind_blob(ins, 5, zero4, 4, SQLITE_STATIC);
    sqlite3_bind_text(ins, 6, titles[i].c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 7, paths[i].c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_zeroblob(ins, 8, 0);
    sqlite3_bind_int64(ins, 9, frames * 4);
    sqlite3_bind_int64(ins, 10, frames);
    if (sqlite3_step(ins) != SQLITE_DONE) Fail("a bare INSERT");
    sqlite3_reset(ins);
  }
};

// The add task's way: one transaction, PutTo per track (look-up of the path, then the insert).
void BM_ImportPutTo(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string path = Dir().file("lib.ovl");
  std::vector<LibTrack*> tracks = MakeTracks(n);
  for (auto _ : state) {
    state.PauseTiming();
    FreshLibrary(path);
    state.ResumeTiming();
    TestTask task(nullptr, path.c_str());
    if (task.Open() != 0 || task.Begin() != 0) Fail("a library write");
    for (LibTrack* t : tracks)
      if (t->PutTo(task.Connection()) != 0) Fail("a library write");
    if (task.End() != 0) Fail("a library write");
    task.Close();
  }
  for (LibTrack* t : tracks) t->Release();
}

// The reference: the same rows through one reused prepared INSERT into the same indexed table.
void BM_ImportBareIndexedInsert(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string path = Dir().file("lib.ovl");
  const BareRows rows(n);
  for (auto _ : state) {
    state.PauseTiming();
    FreshLibrary(path);
    state.ResumeTiming();
    const BareConnection bare(path);
    sqlite3* db = bare.db();
    sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, kBareInsert, -1, &ins, nullptr);
    for (size_t i = 0; i < rows.paths.size(); ++i) rows.Insert(ins, i);
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  }
}

// What a writer that prepares its INSERT for every row pays (the SQL of an insert is compiled with
// the upkeep of all 24 indexes): the reason PutTo keeps its statements on the connection.
void BM_ImportBarePreparedPerRow(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string path = Dir().file("lib.ovl");
  const BareRows rows(n);
  for (auto _ : state) {
    state.PauseTiming();
    FreshLibrary(path);
    state.ResumeTiming();
    const BareConnection bare(path);
    sqlite3* db = bare.db();
    sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    for (size_t i = 0; i < rows.paths.size(); ++i) {
      sqlite3_stmt* ins = nullptr;
      sqlite3_prepare_v2(db, kBareInsert, -1, &ins, nullptr);
      rows.Insert(ins, i);
      sqlite3_finalize(ins);
    }
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  }
}

// The reference of the read-back: the bare INSERT into the indexed table, then a bare column walk.
void BM_BareInsertAndReadBack(benchmark::State& state) {
  const std::string path = Dir().file("lib.ovl");
  const BareRows rows(kTracks);
  for (auto _ : state) {
    state.PauseTiming();
    FreshLibrary(path);
    state.ResumeTiming();

    const BareConnection bare(path);
    sqlite3* db = bare.db();
    sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, kBareInsert, -1, &ins, nullptr);
    for (size_t i = 0; i < rows.paths.size(); ++i) rows.Insert(ins, i);
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);

    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM libtracks", -1, &q, nullptr);
    int64_t n = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
      for (int c = 0; c < kTrackColumnCount; ++c) {
        n += sqlite3_column_bytes(q, c);
        n += sqlite3_column_int64(q, c);
      }
    }
    sqlite3_finalize(q);
    benchmark::DoNotOptimize(n);
  }
}

// A library of n tracks made fast: rows through one prepared INSERT in one transaction with the
// track indexes dropped, then every index built again over the whole table.
struct BigLibrary {
  std::string path;
  explicit BigLibrary(int n) : path(Dir().file("big" + std::to_string(n) + ".ovl")) {
    FreshLibrary(path);
    sqlite3* db = OpenConnection(path.c_str());
    sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    for (const INDEXDEF* i = SIndexesTracks; i->suffix; ++i)
      ExecFormatted(db, "DROP INDEX %q%q;", kTableLibTracks, i->suffix);
    ExecFormatted(db, "DROP INDEX %q%q;", kTableLibTracks, kPathIndexSuffix);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO libtracks VALUES(NULL, ?, ?, x'', 1411200, 0, 2, '', 0, '', x'00000000', 0, 0, "
                       "0, 0, '', 'Uncompressed Wave', 'Techno', '', 'None', 'Wave Audio File', 0, ?, ?, x'', 0, 0, "
                       "44100, 40000000, 3, 10000000, 0, 0, 0, 0)",
                       -1, &ins, nullptr);
    for (int i = 0; i < n; ++i) {
      const std::string album = "Album " + std::to_string(i / 12), artist = ArtistOf(i),
                        title = "Title " + std::to_string(i), url = PathToFileUrl(PathOf(i).c_str());
      sqlite3_bind_text(ins, 1, album.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, artist.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 3, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 4, url.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    for (const INDEXDEF* i = SIndexesTracks; i->suffix; ++i)
      ExecFormatted(db, "CREATE INDEX %q%q ON %q (%q);", kTableLibTracks, i->suffix, kTableLibTracks, i->columns);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // The library's own open adds the Path index, as it does for any file.
    if (CreateDatabase(path.c_str()) != 0) Fail("a library write");
  }
};

constexpr int kMillion = 1000000;
BigLibrary* g_million = nullptr;
int g_nextNew = kMillion;  // paths not yet in the big library

// One PutTo of a new file into the 1M-track library: inside the task's transaction, as an import
// makes it (the look-up and the insert)...
void BM_PutToInto1M(benchmark::State& state) {
  if (!g_million) g_million = new BigLibrary(kMillion);
  TestTask task(nullptr, g_million->path.c_str());
  if (task.Open() != 0 || task.Begin() != 0) Fail("a library write");
  const auto tracks = MakeTracks(static_cast<int>(state.max_iterations), g_nextNew);
  g_nextNew += static_cast<int>(state.max_iterations);
  size_t k = 0;
  for (auto _ : state)
    if (tracks[k++]->PutTo(task.Connection()) != 0) Fail("a library write");
  if (task.End() != 0) Fail("a library write");
  for (LibTrack* t : tracks) t->Release();
}

// ...and with a transaction of its own (a track added alone commits by itself).
void BM_PutToInto1MOwnTransaction(benchmark::State& state) {
  if (!g_million) g_million = new BigLibrary(kMillion);
  sqlite3* db = OpenConnection(g_million->path.c_str());
  const auto tracks = MakeTracks(static_cast<int>(state.max_iterations), g_nextNew);
  g_nextNew += static_cast<int>(state.max_iterations);
  size_t k = 0;
  for (auto _ : state)
    if (tracks[k++]->PutTo(db) != 0) Fail("a library write");
  sqlite3_close(db);
  for (LibTrack* t : tracks) t->Release();
}

// The reference: one bare prepared INSERT of such a row into the same table, in a transaction.
void BM_BareInsertInto1M(benchmark::State& state) {
  if (!g_million) g_million = new BigLibrary(kMillion);
  const BareRows rows(static_cast<int>(state.max_iterations), g_nextNew);
  g_nextNew += static_cast<int>(state.max_iterations);
  const BareConnection bare(g_million->path);
  sqlite3* db = bare.db();
  sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, kBareInsert, -1, &ins, nullptr);
  size_t k = 0;
  for (auto _ : state) rows.Insert(ins, k++);
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
}

BigLibrary* g_big = nullptr;

// One page of the library view: 50 rows in artist order at a random place, made into tracks.
void BM_PageQuery50ByArtist(benchmark::State& state) {
  if (!g_big) g_big = new BigLibrary(kLibrary);
  sqlite3* db = OpenConnection(g_big->path.c_str());
  std::mt19937 rng(7);
  int64_t sum = 0;
  for (auto _ : state) {
    const int offset = static_cast<int>(rng() % (kLibrary - 50));
    sqlite3_stmt* q = PrepareFormatted(db, "SELECT * FROM %q ORDER BY %s ASC LIMIT 50 OFFSET %d;", kTableLibTracks,
                                       SIndexesTracks[2].columns, offset);
    int rows = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
      LibTrack* t = new LibTrack();
      t->RestoreFrom(q);
      sum += t->Key();
      t->Release();
      ++rows;
    }
    sqlite3_finalize(q);
    if (rows != 50) Fail("the page query");
  }
  benchmark::DoNotOptimize(sum);
  sqlite3_close(db);
}

BENCHMARK(BM_ImportPutTo)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportBareIndexedInsert)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportBarePreparedPerRow)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportPutTo)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportBareIndexedInsert)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutToInto1M)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PutToInto1MOwnTransaction)->Iterations(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareInsertInto1M)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TaskInsertAndReadBack)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareInsertAndReadBack)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PageQuery50ByArtist)->Unit(benchmark::kMillisecond)->Iterations(200);

// Each row's figure in its unit: the median of the repetitions when they are asked for
// (--benchmark_repetitions), else the one run.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        ms[name] = r.GetAdjustedRealTime(), medians[name] = true;
      else if (r.run_type == Run::RT_Iteration && !medians[name])
        ms[name] = r.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> ms;
  std::map<std::string, bool> medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto find = [&](const char* prefix) {
    for (const auto& [name, v] : reporter.ms)
      if (name.rfind(prefix, 0) == 0) return v;
    return 0.0;
  };
  for (const char* n : {"10000", "100000"}) {
    const double put = find((std::string("BM_ImportPutTo/") + n + "/").c_str()),
                 bare = find((std::string("BM_ImportBareIndexedInsert/") + n + "/").c_str());
    if (put > 0 && bare > 0)
      std::printf("import of %s tracks: PutTo in one task %.1f ms, bare prepared INSERT into the indexed table "
                  "%.1f ms, ratio = PutTo / bare INSERT (both with a 16 MB page cache) %.2f\n",
                  n, put, bare, put / bare);
  }
  const double perRow = find("BM_ImportBarePreparedPerRow/10000/"), bare10k = find("BM_ImportBareIndexedInsert/10000/");
  if (perRow > 0 && bare10k > 0)
    std::printf("bare INSERT prepared for every row, 10000 tracks: %.1f ms, ratio = prepared per row / one reused "
                "statement %.2f\n",
                perRow, perRow / bare10k);
  const double one = find("BM_PutToInto1M/"), own = find("BM_PutToInto1MOwnTransaction"),
               bareOne = find("BM_BareInsertInto1M");
  if (one > 0 && bareOne > 0)
    std::printf("one PutTo into 1,000,000 tracks: %.1f us in a transaction (bare INSERT %.1f us, ratio = PutTo / "
                "bare INSERT, both with a 16 MB page cache %.2f), %.1f us committing by itself\n",
                one, bareOne, one / bareOne, own);
  const double task = find("BM_TaskInsertAndReadBack"), bare = find("BM_BareInsertAndReadBack"),
               page = find("BM_PageQuery50ByArtist");
  if (task > 0 && bare > 0)
    std::printf("10,000 tracks inserted in one task and read back: %.1f ms, bare prepared statements %.1f ms, "
                "ratio = task insert and track objects / bare INSERT and column walk (both with a 16 MB "
                "page cache) %.2f\n",
                task, bare, task / bare);
  if (page > 0) std::printf("page of 50 rows by artist on 100,000 tracks: %.3f ms\n", page);
  benchmark::Shutdown();
  return 0;
}
