// The library's writes and reads against bare SQLite doing the same work in the same run:
// 10,000 tracks inserted in one task and read back as track objects, against one reused prepared
// INSERT and a bare column walk; and the page query of 50 rows sorted by artist on 100,000 tracks.

#include <benchmark/benchmark.h>

#include <cstdio>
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

class LibTrack : public OVTrackImpl {
 public:
  using OVTrackImpl::PutTo;
  using OVTrackImpl::UpdateTo;
  int PutTo(sqlite3* db) override { return OVTrackImpl::PutTo(db, kTableLibTracks); }
  int UpdateTo(sqlite3* db, int onlyPlayData) override {
    return OVTrackImpl::UpdateTo(db, kTableLibTracks, onlyPlayData);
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
  if (CreateDatabase(path.c_str()) != 0) std::abort();
}

void BM_TaskInsertAndReadBack(benchmark::State& state) {
  tarn_testing::TempDir dir;
  const std::string path = dir.file("lib.ovl");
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
    if (task.Open() != 0 || task.Begin() != 0) std::abort();
    for (LibTrack* t : tracks)
      if (t->PutTo(task.Connection()) != 0) task.MarkFailed();
    if (task.End() != 0) std::abort();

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

void BareInsertAndReadBack(benchmark::State& state, bool checkPath) {
  tarn_testing::TempDir dir;
  const std::string path = dir.file("lib.ovl");
  std::vector<std::string> paths, titles, artists, albums;
  for (int i = 0; i < kTracks; ++i) {
    paths.push_back(PathToFileUrl(PathOf(i).c_str()));
    titles.push_back("Title " + std::to_string(i));
    artists.push_back(ArtistOf(i));
    albums.push_back("Album " + std::to_string(i / 12));
  }
  const char zero4[4] = {0, 0, 0, 0};
  for (auto _ : state) {
    state.PauseTiming();
    FreshLibrary(path);
    state.ResumeTiming();

    sqlite3* db = OpenConnection(path.c_str());
    sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO libtracks VALUES(NULL, ?, ?, ?, ?, 0, 2, '', 0, '', ?, 0, 0, 0, 0, '', '', "
                       "'Techno', '', 'None', '', 0, ?, ?, ?, 0, 0, 44100, ?, 3, ?, 0, 0, 0, 0)",
                       -1, &ins, nullptr);
    for (int i = 0; i < kTracks; ++i) {
      // The same duplicate check the library makes before each insert. Path has no index in the
      // file's format, so each check reads the whole table.
      if (checkPath) {
        sqlite3_stmt* dup = nullptr;
        sqlite3_prepare_v2(db, "SELECT Key FROM libtracks WHERE Path = ?", -1, &dup, nullptr);
        sqlite3_bind_text(dup, 1, paths[i].c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(dup) == SQLITE_ROW) std::abort();
        sqlite3_finalize(dup);
      }
      const int64_t frames = 44100LL * (180 + i % 120);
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
      if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
      sqlite3_reset(ins);
    }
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
    sqlite3_close(db);
    benchmark::DoNotOptimize(n);
  }
}

void BM_BareInsertAndReadBack(benchmark::State& state) { BareInsertAndReadBack(state, true); }
void BM_BareInsertWithoutPathCheck(benchmark::State& state) { BareInsertAndReadBack(state, false); }

struct BigLibrary {
  tarn_testing::TempDir dir;
  std::string path = dir.file("big.ovl");
  BigLibrary() {
    FreshLibrary(path);
    sqlite3* db = OpenConnection(path.c_str());
    sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO libtracks VALUES(NULL, ?, ?, x'', 1411200, 0, 2, '', 0, '', x'00000000', 0, 0, "
                       "0, 0, '', 'Uncompressed Wave', 'Techno', '', 'None', 'Wave Audio File', 0, ?, ?, x'', 0, 0, "
                       "44100, 40000000, 3, 10000000, 0, 0, 0, 0)",
                       -1, &ins, nullptr);
    for (int i = 0; i < kLibrary; ++i) {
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
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
};

BigLibrary* g_big = nullptr;

// One page of the library view: 50 rows in artist order at a random place, made into tracks.
void BM_PageQuery50ByArtist(benchmark::State& state) {
  if (!g_big) g_big = new BigLibrary();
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
    if (rows != 50) std::abort();
  }
  benchmark::DoNotOptimize(sum);
  sqlite3_close(db);
}

BENCHMARK(BM_TaskInsertAndReadBack)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareInsertAndReadBack)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareInsertWithoutPathCheck)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PageQuery50ByArtist)->Unit(benchmark::kMillisecond)->Iterations(200);

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) ms[r.benchmark_name()] = r.GetAdjustedRealTime();  // in the run's unit
  }
  std::map<std::string, double> ms;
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
  const double task = find("BM_TaskInsertAndReadBack"), bare = find("BM_BareInsertAndReadBack"),
               page = find("BM_PageQuery50ByArtist"), unchecked = find("BM_BareInsertWithoutPathCheck");
  if (task > 0 && bare > 0)
    std::printf("10,000 tracks inserted in one task and read back: %.1f ms, bare prepared statements %.1f ms, "
                "ratio %.2f\n",
                task, bare, task / bare);
  if (unchecked > 0)
    std::printf("bare inserts without the duplicate-path look-up: %.1f ms (the look-up is %.0f%% of the bare run)\n",
                unchecked, bare > 0 ? 100.0 * (bare - unchecked) / bare : 0.0);
  if (page > 0) std::printf("page of 50 rows by artist on 100,000 tracks: %.3f ms\n", page);
  benchmark::Shutdown();
  return 0;
}
