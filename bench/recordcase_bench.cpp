// Adding a folder of 10,000 small generated WAV files through the record case (command thread, task
// thread, one task, batched commits), against the bare work in the same run: reading each file's
// header with libsndfile and inserting one row per file with a reused prepared statement in one
// transaction on a connection with the add task's page cache (16 MB). Also the slowest 50-row page
// read on another connection while the add runs.
// The second run gives the library file an index on Path first: the add looks every file up by
// its Path before inserting it, which without an index reads the whole table each time.
//
// BrowsingWhileAdding: the same add into a library of 100,000 generated tracks while a reader on
// another thread, as the desktop does, fetches a 50-row page of the library playlist sorted by
// artist at 30 Hz, jumping to a random depth every time: each page's time against its 16 ms share
// of a frame.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "recordcase/database.h"
#include "recordcase/recordcase.h"
#include "recordcase/recordcase_impl.h"
#include "recordcase/track.h"
#include "tovrapalette/file/file.h"
#include "tovrapalette/testing/temp_dir.h"
#include "generated_library.h"
#include "recordcase/playlist_impl.h"
#include "recordcase/reader.h"

using namespace Orvane;
using namespace Orvane::Recordcase;
using Clock = std::chrono::steady_clock;

namespace {

// Leaves through exit, not abort, so the generated folders (static objects) are removed on a
// failed run too.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "recordcase_bench: %s failed\n", what);
  std::exit(1);
}

constexpr int kFiles = 10000;

void Put32(std::vector<char>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<char>((x >> (8 * i)) & 0xFF));
}
void Put16(std::vector<char>& v, uint16_t x) {
  v.push_back(static_cast<char>(x & 0xFF));
  v.push_back(static_cast<char>(x >> 8));
}

// 0.1 s of 16-bit stereo at 44.1 kHz.
std::vector<char> SmallWav() {
  const uint32_t frames = 4410, bytes = frames * 4;
  std::vector<char> v = {'R', 'I', 'F', 'F'};
  Put32(v, 36 + bytes);
  for (char c : std::string("WAVEfmt ")) v.push_back(c);
  Put32(v, 16);
  Put16(v, 1);
  Put16(v, 2);
  Put32(v, 44100);
  Put32(v, 44100 * 4);
  Put16(v, 4);
  Put16(v, 16);
  for (char c : std::string("data")) v.push_back(c);
  Put32(v, bytes);
  for (uint32_t i = 0; i < frames * 2; ++i) Put16(v, static_cast<uint16_t>(static_cast<int16_t>((i * 37) % 2000 - 1000)));
  return v;
}

struct Folder {
  tarn_testing::TempDir dir;
  std::string music = dir.file("music");
  std::vector<std::string> files;
  Folder() {
    std::filesystem::create_directories(music);
    const std::vector<char> wav = SmallWav();
    for (int i = 0; i < kFiles; ++i) {
      files.push_back(music + "/Track " + std::to_string(i) + ".wav");
      FILE* f = std::fopen(files.back().c_str(), "wb");
      std::fwrite(wav.data(), 1, wav.size(), f);
      std::fclose(f);
    }
  }
};

Folder& Files() {
  static Folder folder;
  return folder;
}

class Finished : public OrvaneSDK::ItovraEventHandler {
 public:
  void OnEvent(uint32_t, uint32_t code, uintptr_t p1, uintptr_t) override {
    if (code != RCEVT_ADDFINISHED) return;
    std::lock_guard<std::mutex> l(m);
    added = p1;
    done = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return done; });
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  uintptr_t added = 0;
};

// The bare work: header of each file, one prepared INSERT per file, one transaction, on a connection
// with the add task's 16 MB page cache.
double BareSeconds(const std::string& lib) {
  std::remove(lib.c_str());
  CreateDatabase(lib.c_str());
  const auto start = Clock::now();
  sqlite3* db = OpenConnection(lib.c_str());
  // The same page cache as the add task's connection, so that the ratio compares the work alone.
  ExecSql(db, "PRAGMA cache_size = -16384;");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO libtracks (Path, Name, SampleRate, Time, Size, Status) VALUES (?, ?, ?, ?, ?, 3)",
                     -1, &ins, nullptr);
  ExecSql(db, "BEGIN IMMEDIATE;");
  for (const std::string& f : Files().files) {
    SF_INFO info{};
    SNDFILE* sf = sf_open(f.c_str(), SFM_READ, &info);
    if (!sf) Fail("reading a WAV header");
    sf_close(sf);
    const std::string url = PathToFileUrl(f.c_str());
    sqlite3_bind_text(ins, 1, url.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, f.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(ins, 3, info.samplerate);
    sqlite3_bind_int64(ins, 4, info.frames);
    sqlite3_bind_int64(ins, 5, OrvaneSDK::CtovraFile::GetFileSize(f.c_str()));
    if (sqlite3_step(ins) != SQLITE_DONE) Fail("a bare INSERT");
    sqlite3_reset(ins);
  }
  ExecSql(db, "COMMIT;");
  sqlite3_finalize(ins);
  sqlite3_close(db);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_AddFolderOf10000Wavs(benchmark::State& state) {
  Folder& folder = Files();
  const std::string lib = folder.dir.file("lib.ovl");
  double addSeconds = 0, bareSeconds = 0, worstPageMs = 0;
  int runs = 0;
  for (auto _ : state) {
    std::remove(lib.c_str());
    if (state.range(0)) {
      CreateDatabase(lib.c_str());
      sqlite3* db = OpenConnection(lib.c_str());
      ExecSql(db, "CREATE INDEX libtracksPath ON libtracks (Path);");
      sqlite3_close(db);
    }
    OVRecordcase* rc = nullptr;
    OVRecordcase::Create(OrvaneSDK::SRC_RECORDCASE, &rc);
    rc->SetAutoScan(0);
    Finished finished;
    if (rc->Initialize(lib.c_str()) != 0) Fail("opening the record case");
    rc->RegisterHandler(&finished);

    // A browser paging the library meanwhile.
    std::atomic<bool> stop{false};
    double worst = 0;
    std::thread browser([&] {
      sqlite3* db = OpenConnection(lib.c_str());
      int page = 0;
      while (!stop) {
        const auto t0 = Clock::now();
        sqlite3_stmt* st = PrepareFormatted(db, "SELECT * FROM libtracks ORDER BY Name LIMIT 50 OFFSET %d;",
                                            (page++ % 100) * 50);
        if (st) {
          while (StepSql(st) == SQLITE_ROW) {
          }
          sqlite3_finalize(st);
        }
        worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
      }
      sqlite3_close(db);
    });

    OVArray* paths = nullptr;
    OVArray::Create(&paths);
    OVString* s = nullptr;
    OVString::Create(folder.music.c_str(), &s);
    paths->Add(s);
    s->Release();
    const auto start = Clock::now();
    rc->PostCommand(RCCMD_ADDFILES, reinterpret_cast<uintptr_t>(paths), 0);
    finished.Wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    browser.join();
    if (finished.added != kFiles) Fail("adding the folder");
    rc->UnregisterHandler(&finished);
    rc->Uninitialize();
    rc->Release();

    state.SetIterationTime(seconds);
    addSeconds += seconds;
    worstPageMs = std::max(worstPageMs, worst);
    bareSeconds += BareSeconds(lib);
    ++runs;
  }
  state.counters["us_per_file"] = addSeconds / runs / kFiles * 1e6;
  state.counters["bare_us_per_file"] = bareSeconds / runs / kFiles * 1e6;
  state.counters["ratio_to_bare"] = addSeconds / bareSeconds;
  state.SetLabel("ratio_to_bare = add through the record case / libsndfile header read and one reused INSERT "
                 "per file in one transaction (both with a 16 MB page cache)");
  state.counters["worst_page_ms_during_add"] = worstPageMs;
}
BENCHMARK(BM_AddFolderOf10000Wavs)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

double ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// 100,000 generated tracks, made once; each run starts from a copy.
const std::string& GeneratedLibrary() {
  static tarn_testing::TempDir dir;
  static const std::string path = [] {
    const std::string p = dir.file("generated.ovl");
    CreateDatabase(p.c_str());
    sqlite3* db = OpenConnection(p.c_str());
    ExecSql(db, "BEGIN;");
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, bench_library::kInsertSql, -1, &q, nullptr);
    std::mt19937 rng(12345);
    bench_library::InsertRows(q, &rng, 0, 100000);
    sqlite3_finalize(q);
    ExecSql(db, "COMMIT;");
    sqlite3_close(db);
    return p;
  }();
  return path;
}

void BM_BrowsingWhileAdding(benchmark::State& state) {
  Folder& folder = Files();
  const std::string lib = folder.dir.file("browse.ovl");
  std::vector<double> pages, cpu;
  double mostMerged = 0, mergedCpuWorst = 0;
  double addSeconds = 0;
  int runs = 0;
  for (auto _ : state) {
    std::filesystem::copy_file(GeneratedLibrary(), lib, std::filesystem::copy_options::overwrite_existing);
    {
      // The copy on disk before the add begins: else the add's first commit syncs the whole file.
      const int fd = open(lib.c_str(), O_RDONLY);
      if (fd < 0 || fsync(fd) != 0) Fail("syncing the library copy");
      close(fd);
    }
    OVRecordcase* rc = nullptr;
    OVRecordcase::Create(OrvaneSDK::SRC_RECORDCASE, &rc);
    rc->SetAutoScan(0);
    Finished finished;
    if (rc->Initialize(lib.c_str()) != 0) Fail("opening the record case");
    rc->RegisterHandler(&finished);

    OVReaderImpl* reader = new OVReaderImpl(OrvaneSDK::SRC_READER);
    if (reader->Open(lib.c_str(), nullptr, nullptr) != 0) Fail("opening the reader");
    reader->EnumeratePlaylists();
    OVPlaylist* playlist = nullptr;
    reader->CurrentPlaylist(&playlist);
    auto* impl = dynamic_cast<OVPlaylistImpl*>(playlist);
    playlist->Sort(COLUMN_ARTIST, 0);
    // The order is read once before the add, as a browser open already has it. A library this large
    // reads it on the playlist's own thread; meanwhile a page may be answered "not yet", which is
    // no failure of the browsing measured here.
    playlist->TrackCount(0);
    for (const auto until = Clock::now() + std::chrono::seconds(120); impl->OrderPending();) {
      if (Clock::now() > until) Fail("reading the order before the add");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      playlist->TrackCount(0);
    }

    std::atomic<bool> stop{false};
    std::thread browser([&] {
      std::vector<TRACKHEADER> rows(50);
      std::mt19937 rng(7);
      auto next = Clock::now();
      while (!stop) {
        const auto t0 = Clock::now();
        const double c0 = ThreadCpuMs();
        const uint64_t merged0 = impl->OrderMergedRows();
        const int total = playlist->TrackCount(0);
        const unsigned long at = total > 50 ? rng() % static_cast<unsigned>(total - 50) : 0;
        if (playlist->GetTracks(rows.data(), at, 50) != 0) Fail("reading a page");
        pages.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        cpu.push_back(ThreadCpuMs() - c0);
        const double merged = static_cast<double>(impl->OrderMergedRows() - merged0);
        if (merged > 0) mergedCpuWorst = std::max(mergedCpuWorst, cpu.back());
        mostMerged = std::max(mostMerged, merged);
        next += std::chrono::microseconds(33333);
        std::this_thread::sleep_until(next);
      }
    });

    OVArray* paths = nullptr;
    OVArray::Create(&paths);
    OVString* s = nullptr;
    OVString::Create(folder.music.c_str(), &s);
    paths->Add(s);
    s->Release();
    const auto start = Clock::now();
    rc->PostCommand(RCCMD_ADDFILES, reinterpret_cast<uintptr_t>(paths), 0);
    finished.Wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    browser.join();
    if (finished.added != kFiles) Fail("adding the folder");
    playlist->Release();
    reader->Uninitialize();
    reader->Release();
    rc->UnregisterHandler(&finished);
    rc->Uninitialize();
    rc->Release();
    state.SetIterationTime(seconds);
    addSeconds += seconds;
    ++runs;
  }
  std::sort(pages.begin(), pages.end());
  auto at = [&](double q) { return pages.empty() ? 0 : pages[std::min(pages.size() - 1, size_t(q * pages.size()))]; };
  state.counters["us_per_file"] = addSeconds / runs / kFiles * 1e6;
  state.counters["pages"] = static_cast<double>(pages.size());
  state.counters["page_median_ms"] = at(0.5);
  state.counters["page_p99_ms"] = at(0.99);
  state.counters["page_worst_ms"] = pages.empty() ? 0 : pages.back();
  std::sort(cpu.begin(), cpu.end());
  state.counters["page_p99_cpu_ms"] = cpu.empty() ? 0 : cpu[std::min(cpu.size() - 1, size_t(0.99 * cpu.size()))];
  state.counters["page_worst_cpu_ms"] = cpu.empty() ? 0 : cpu.back();
  state.counters["merging_page_worst_cpu_ms"] = mergedCpuWorst;
  state.counters["most_rows_merged_by_one_page"] = mostMerged;
  state.counters["pages_over_16ms"] = static_cast<double>(pages.end() - std::upper_bound(pages.begin(), pages.end(), 16.0));
}
BENCHMARK(BM_BrowsingWhileAdding)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
