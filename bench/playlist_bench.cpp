// Browsing a large library: the pages a track cache fetches, the first page after a change of sort
// or filter, and the row index of a track. The reference, measured in the same run, is the paging
// statement itself (LIMIT … OFFSET), which scans up to its offset.
//
// Libraries of 100k and 1M generated tracks (set TARN_BENCH_SIZES, e.g. "100000", to pick).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <map>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "recordcase/database.h"
#include "recordcase/playlist_impl.h"
#include "recordcase/reader.h"
#include "recordcase/track.h"
#include "recordcase/track_cache.h"
#include "tovrapalette/testing/temp_dir.h"
#include "generated_library.h"

using namespace Orvane;
using namespace Orvane::Recordcase;
using bench_library::InsertRows;
using bench_library::kInsertSql;

namespace {

using Clock = std::chrono::steady_clock;
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The calling thread's processor time: what a page costs, whatever else the machine runs.
double ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

const char* const kFilters[] = {"", "lov", "e"};

struct Library {
  tarn_testing::TempDir dir;
  std::string path;
  OVReaderImpl* reader = nullptr;
  OVPlaylistImplLibrary* playlist = nullptr;
  double generateMs = 0;
  int rows = 0;  // generated and added since

  // rollback: the file kept with a rollback journal, as libraries were before they took a
  // write-ahead log (the reference of the pages during an add).
  explicit Library(int n, bool rollback = false) : rows(n) {
    path = dir.file("bench.ovl");
    auto t0 = Clock::now();
    CreateDatabase(path.c_str());
    sqlite3* db = OpenConnection(path.c_str());
    if (rollback) ExecSql(db, "PRAGMA journal_mode = DELETE;");
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, kInsertSql, -1, &q, nullptr);
    std::mt19937 rng(12345);
    InsertRows(q, &rng, 0, n);
    sqlite3_finalize(q);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    generateMs = Ms(Clock::now() - t0);

    reader = new OVReaderImpl(OrvaneSDK::SRC_READER);
    reader->Open(path.c_str(), nullptr, nullptr);
    reader->EnumeratePlaylists();
    OVPlaylist* p = nullptr;
    reader->CurrentPlaylist(&p);
    playlist = dynamic_cast<OVPlaylistImplLibrary*>(p);
  }
  ~Library() {
    if (playlist) playlist->Release();
    reader->Uninitialize();
    reader->Release();
  }
};

std::vector<int> Sizes() {
  const char* env = std::getenv("TARN_BENCH_SIZES");
  std::vector<int> sizes;
  std::string s = env ? env : "100000,1000000";
  for (size_t i = 0; i < s.size();) {
    size_t j = s.find(',', i);
    if (j == std::string::npos) j = s.size();
    sizes.push_back(std::atoi(s.substr(i, j - i).c_str()));
    i = j + 1;
  }
  return sizes;
}

Library& LibraryOf(int n, bool rollback = false) {
  static std::map<std::pair<int, bool>, std::unique_ptr<Library>> libraries;
  auto& l = libraries[{n, rollback}];
  if (!l) l = std::make_unique<Library>(n, rollback);
  return *l;
}

// The worst over a set of configurations is what the targets speak of; each benchmark reports it
// as a counter beside the mean.
struct Worst {
  double ms = 0;
  void Add(double v) {
    if (v > ms) ms = v;
  }
};

// First page after a sort change: the count and the three windows a track cache reads at Reset,
// for every column in both directions (a large library's order is then read on a thread of its
// own; the windows come from the paging statement meanwhile). Reference, in the same run: SQLite's
// own first page of the new sort (the paging statement with LIMIT 50 and no offset).
void BM_FirstPageAfterChange(benchmark::State& state) {
  Library& lib = LibraryOf(static_cast<int>(state.range(0)));
  const char* filter = kFilters[state.range(1)];
  OVPlaylistImplLibrary* p = lib.playlist;
  std::vector<TRACKHEADER> rows(50);
  Worst worst, worstReference;
  double sum = 0, sumReference = 0, sumBuilt = 0;
  int n = 0, nReference = 0;
  p->SetFilter(filter);
  p->TrackCount(0);
  for (auto _ : state) {
    for (int c = 0; c < COLUMN_COUNT; ++c)
      for (int d = 0; d < 2; ++d) {
        auto t0 = Clock::now();
        p->SetFilter(filter);
        p->Sort(static_cast<Columns>(c), d);
        OVTrackCache* cache = new OVTrackCache;
        cache->Reset(p);
        double ms = Ms(Clock::now() - t0);
        delete cache;
        worst.Add(ms);
        sum += ms;
        ++n;
        auto r0 = Clock::now();
        p->GetTracksByOffset(rows.data(), 0, 50);
        const double reference = Ms(Clock::now() - r0);
        sumReference += reference;
        worstReference.Add(reference);
        ++nReference;
        // The order of this sort is read before the next change, as a person looks at a sort before
        // clicking again: the next first page is measured against a settled playlist.
        const auto w0 = Clock::now();
        while (p->OrderPending()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        p->TrackCount(0);
        sumBuilt += Ms(Clock::now() - w0);
      }
  }
  state.counters["worst_ms"] = worst.ms;
  state.counters["mean_ms"] = sum / n;
  state.counters["ref_first_page_ms"] = sumReference / nReference;
  state.counters["ref_worst_ms"] = worstReference.ms;
  state.counters["order_ready_after_ms"] = sumBuilt / n;
  state.counters["ratio_to_ref"] = (sum / n) / (sumReference / nReference);
  state.SetLabel("ratio_to_ref = mean first page after a sort change / SQLite's own first page (LIMIT 50)");
}

// Pages the track cache fetches while scrolling at any depth, once the order is read: the middle
// window recentred at random rows. Reference: the paging statement at the same offsets.
void BM_PageAtAnyDepth(benchmark::State& state) {
  Library& lib = LibraryOf(static_cast<int>(state.range(0)));
  const char* filter = kFilters[state.range(1)];
  OVPlaylistImplLibrary* p = lib.playlist;
  std::vector<TRACKHEADER> rows(50);
  std::mt19937 rng(7);
  Worst worst;
  double sum = 0, sumReference = 0;
  int n = 0, nReference = 0;
  for (auto _ : state) {
    for (int c = 0; c < COLUMN_COUNT; ++c)
      for (int d = 0; d < 2; ++d) {
        p->SetFilter(filter);
        p->Sort(static_cast<Columns>(c), d);
        p->TrackCount(0);
        // Pages at depth once the order is read (the first pages after a change are measured above).
        while (p->OrderPending()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int total = p->TrackCount(0);
        if (total <= 50) continue;
        for (int k = 0; k < 5; ++k) {
          const unsigned long first = k == 4 ? total - 50 : rng() % (total - 50);
          auto t0 = Clock::now();
          p->GetTracks(rows.data(), first, 50);
          double ms = Ms(Clock::now() - t0);
          worst.Add(ms);
          sum += ms;
          ++n;
          if (k == 4 && c % 4 == 0) {  // the reference at the deepest page, a quarter of the columns
            auto r0 = Clock::now();
            p->GetTracksByOffset(rows.data(), first, 50);
            sumReference += Ms(Clock::now() - r0);
            ++nReference;
          }
        }
      }
  }
  state.counters["worst_ms"] = worst.ms;
  state.counters["mean_ms"] = sum / n;
  state.counters["ref_deepest_ms"] = sumReference / nReference;
  state.counters["ratio_to_ref"] = (sum / n) / (sumReference / nReference);
  state.SetLabel("ratio_to_ref = mean cached page / LIMIT-OFFSET page at the deepest offset");
}

// The row index of tracks anywhere in the order, once the first page was read. Reference: the key
// statement stepped until the key (what the index search would cost by stepping), once per sort.
void BM_GetTrackIndex(benchmark::State& state) {
  Library& lib = LibraryOf(static_cast<int>(state.range(0)));
  const char* filter = kFilters[state.range(1)];
  OVPlaylistImplLibrary* p = lib.playlist;
  std::mt19937 rng(3);
  Worst worst;
  double sum = 0, sumReference = 0;
  int n = 0, nReference = 0;
  for (auto _ : state) {
    for (int c = 0; c < COLUMN_COUNT; c += 3)
      for (int d = 0; d < 2; ++d) {
        p->SetFilter(filter);
        p->Sort(static_cast<Columns>(c), d);
        const int total = p->TrackCount(0);
        if (total == 0) continue;
        for (int k = 0; k < 4; ++k) {
          OVTrack* t = nullptr;
          p->GetTrack(&t, rng() % total);
          if (!t) continue;
          auto t0 = Clock::now();
          int index = p->GetTrackIndex(t);
          double ms = Ms(Clock::now() - t0);
          benchmark::DoNotOptimize(index);
          worst.Add(ms);
          sum += ms;
          ++n;
          if (k == 0) {
            // Stepping the key statement to the track, as a search without the remembered order does.
            char* sql = sqlite3_mprintf("SELECT Key FROM libtracks ORDER BY %s %s, Key %s", SortTerm(c), d ? "DESC" : "ASC",
                                        d ? "DESC" : "ASC");
            auto r0 = Clock::now();
            sqlite3_stmt* q = PrepareFormatted(p->Connection(), "%s", sql);
            const int64_t key = static_cast<OVTrackImpl*>(t)->Key();
            while (sqlite3_step(q) == SQLITE_ROW && sqlite3_column_int64(q, 0) != key) {
            }
            sqlite3_finalize(q);
            sumReference += Ms(Clock::now() - r0);
            ++nReference;
            sqlite3_free(sql);
          }
          t->Release();
        }
      }
  }
  state.counters["worst_ms"] = worst.ms;
  state.counters["mean_ms"] = sum / n;
  state.counters["ref_stepping_ms"] = sumReference / nReference;
  state.counters["ratio_to_ref"] = (sum / n) / (sumReference / nReference);
  state.SetLabel("ratio_to_ref = mean row index look-up / stepping the key statement to the key");
}

// Pages while an add stores 10,000 tracks, 64 to a commit as the add task does (each commit noted
// in the file's log of append-only commits, as the add task notes them), on another thread and
// connection. The surface reads the track count and a page of 50 at a random depth, as fast as it
// can; the sort changes every 40 pages and the first page after each change is counted apart (it
// reads the order whole, which the first-page target covers). Reference, in the same run: the
// paging statement at the same offsets every eighth page; and the same add with its commits not
// noted, which makes every page after a commit read the order whole (as before the log). Also the
// add's time per track. And the same pages with no add running, measured just before it: the
// worst page during the add against the median idle page says how long a page waits for the
// writer. The rollback-journal variant is the file as libraries were kept before the write-ahead
// log, where every commit locks the readers out while it syncs.
void BM_PagingWhileAdding(benchmark::State& state) {
  const bool rollback = state.range(3) != 0;
  Library& lib = LibraryOf(static_cast<int>(state.range(0)), rollback);
  const char* filter = kFilters[state.range(1)];
  const bool noted = state.range(2) != 0;
  OVPlaylistImplLibrary* p = lib.playlist;
  constexpr int kAdded = 10000, kBatch = 64;
  std::vector<TRACKHEADER> rows(50);
  std::mt19937 rng(11);
  std::vector<double> pages, cpu, idle;
  Worst worstAfterChange, worstAfterChangeCpu, mostRowsMerged;
  double sumReference = 0, writerMs = 0;
  int nReference = 0;
  uint64_t merges = 0, builds = 0;
  for (auto _ : state) {
    p->SetFilter(filter);
    p->Sort(COLUMN_ARTIST, 0);
    p->TrackCount(0);
    for (int k = 0; k < 400; ++k) {
      auto t0 = Clock::now();
      const int total = p->TrackCount(0);
      const unsigned long at = total > 50 ? rng() % (total - 50) : 0;
      p->GetTracks(rows.data(), at, 50);
      idle.push_back(Ms(Clock::now() - t0));
    }
    const uint64_t merges0 = p->OrderMerges(), builds0 = p->OrderBuilds();
    std::atomic<bool> done{false};
    const int first = lib.rows;
    std::thread writer([&] {
      sqlite3* db = OpenConnection(lib.path.c_str());
      sqlite3_stmt* q = nullptr;
      sqlite3_prepare_v2(db, kInsertSql, -1, &q, nullptr);
      OVAppendTransaction txn(lib.path.c_str());
      std::mt19937 wrng(first);
      auto t0 = Clock::now();
      for (int i = 0; i < kAdded; i += kBatch) {
        ExecSql(db, "BEGIN IMMEDIATE;");
        txn.Begun(db);
        InsertRows(q, &wrng, first + i, std::min(kBatch, kAdded - i));
        if (noted) txn.Committing(db);
        if (ExecSql(db, "COMMIT;") == SQLITE_OK)
          txn.Committed(db);
        else
          txn.Failed();
      }
      writerMs = Ms(Clock::now() - t0);
      sqlite3_finalize(q);
      sqlite3_close(db);
      done = true;
    });
    int column = 0;
    for (int k = 0; !done; ++k) {
      const bool change = k > 0 && k % 40 == 0;
      if (change) {
        column = (column + 5) % COLUMN_COUNT;
        p->Sort(static_cast<Columns>(column), (k / 40) % 2);
      }
      auto t0 = Clock::now();
      const double c0 = ThreadCpuMs();
      const uint64_t merged0 = p->OrderMergedRows();
      const int total = p->TrackCount(0);
      const unsigned long at = total > 50 ? rng() % (total - 50) : 0;
      p->GetTracks(rows.data(), at, 50);
      const double ms = Ms(Clock::now() - t0);
      const double cpuMs = ThreadCpuMs() - c0;
      mostRowsMerged.Add(static_cast<double>(p->OrderMergedRows() - merged0));
      if (change) {
        worstAfterChange.Add(ms);
        worstAfterChangeCpu.Add(cpuMs);
        // Deep pages wait for the new order, which is read on the playlist's own thread.
        while (p->OrderPending()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        pages.push_back(ms);
        cpu.push_back(cpuMs);
      }
      if (k % 8 == 1) {
        auto r0 = Clock::now();
        p->GetTracksByOffset(rows.data(), at, 50);
        sumReference += Ms(Clock::now() - r0);
        ++nReference;
      }
    }
    writer.join();
    lib.rows += kAdded;
    merges += p->OrderMerges() - merges0;
    builds += p->OrderBuilds() - builds0;
  }
  std::sort(pages.begin(), pages.end());
  std::sort(cpu.begin(), cpu.end());
  const double median = pages.empty() ? 0 : pages[pages.size() / 2];
  const double worst = pages.empty() ? 0 : pages.back();
  state.counters["pages"] = static_cast<double>(pages.size());
  state.counters["worst_ms"] = worst;
  state.counters["median_ms"] = median;
  state.counters["p99_ms"] = pages.empty() ? 0 : pages[pages.size() * 99 / 100];
  state.counters["worst_cpu_ms"] = cpu.empty() ? 0 : cpu.back();
  state.counters["median_cpu_ms"] = cpu.empty() ? 0 : cpu[cpu.size() / 2];
  state.counters["after_sort_change_worst_ms"] = worstAfterChange.ms;
  state.counters["after_sort_change_worst_cpu_ms"] = worstAfterChangeCpu.ms;
  state.counters["ref_page_ms"] = nReference ? sumReference / nReference : 0;
  state.counters["worst_to_ref"] = nReference ? worst / (sumReference / nReference) : 0;
  state.SetLabel("worst_to_ref = worst page during the add / mean LIMIT-OFFSET page at the same offsets");
  std::sort(idle.begin(), idle.end());
  const double idleMedian = idle.empty() ? 0 : idle[idle.size() / 2];
  state.counters["idle_median_ms"] = idleMedian;
  state.counters["idle_worst_ms"] = idle.empty() ? 0 : idle.back();
  state.counters["worst_to_idle"] = idleMedian > 0 ? worst / idleMedian : 0;
  state.counters["merges"] = static_cast<double>(merges);
  state.counters["most_rows_one_page_merged"] = mostRowsMerged.ms;
  state.counters["builds"] = static_cast<double>(builds);
  state.counters["add_ms_per_track"] = writerMs / kAdded;
}

// A frame's reads (the track count and a page of 50 at a random depth) while the order is read
// anew on the playlist's own thread and the order as it was is shown meanwhile, each right after a
// commit nobody noted that deleted no row: the analysis saves each track it scanned by itself, a
// few times a second while an add's tracks are scanned. The frame's work should not grow with the
// library. Reference, in the same run: the same frames at 1,000 rows (their order read on a thread
// of its own too), measured first; vs_1000_rows is a size's median frame over the reference's. The
// background reading is held for the run, so every frame meets the order as it was.
double g_pendingFrameReference = 0;

void BM_ReadsWhileOrderRead(benchmark::State& state) {
  Library& lib = LibraryOf(static_cast<int>(state.range(0)));
  OVPlaylistImplLibrary* p = lib.playlist;
  constexpr int kFrames = 60;
  const int64_t backgroundFrom = OVPlaylistImpl::BackgroundOrderFrom();
  OVPlaylistImpl::SetBackgroundOrderFrom(500);
  auto settle = [p] {
    p->TrackCount(0);
    while (p->OrderPending()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      p->TrackCount(0);
    }
  };
  p->SetFilter("");
  p->Sort(COLUMN_ARTIST, 0);
  settle();
  sqlite3* db = OpenConnection(lib.path.c_str());
  std::mt19937 rng(5);
  std::vector<TRACKHEADER> rows(50);
  std::vector<double> cpu;
  int notPending = 0, failedPages = 0;
  OVPlaylistImpl::HoldBackgroundOrders(true);
  for (auto _ : state) {
    for (int k = 0; k < kFrames; ++k) {
      char* sql = sqlite3_mprintf("UPDATE libtracks SET Bpm = %d, Status = 0 WHERE Key = %d;", 90 + k % 60,
                                  1 + static_cast<int>(rng() % static_cast<unsigned>(lib.rows)));
      ExecSql(db, sql);
      sqlite3_free(sql);
      const double c0 = ThreadCpuMs();
      const int total = p->TrackCount(0);
      const unsigned long at = total > 50 ? rng() % (total - 50) : 0;
      failedPages += p->GetTracks(rows.data(), at, 50) != 0;
      cpu.push_back(ThreadCpuMs() - c0);
      notPending += p->OrderPending() == 0;
    }
  }
  OVPlaylistImpl::HoldBackgroundOrders(false);
  settle();
  OVPlaylistImpl::SetBackgroundOrderFrom(backgroundFrom);
  sqlite3_close(db);
  if (notPending > 0 || failedPages > 0) {
    state.SkipWithError(notPending > 0 ? "the order was not being read anew" : "a page could not be read");
    return;
  }
  std::sort(cpu.begin(), cpu.end());
  const double median = cpu[cpu.size() / 2];
  if (state.range(0) == 1000) g_pendingFrameReference = median;
  state.counters["frame_median_cpu_ms"] = median;
  state.counters["frame_p99_cpu_ms"] = cpu[cpu.size() * 99 / 100];
  state.counters["frame_worst_cpu_ms"] = cpu.back();
  if (g_pendingFrameReference > 0) state.counters["vs_1000_rows"] = median / g_pendingFrameReference;
  state.SetLabel("vs_1000_rows = median frame's processor time / the same at 1,000 rows");
}

// Filters that make a LIKE back up or read long: a run of _ before a letter, % between repeated
// letters, a long pasted text; a filter starting with _ for the common case of it. Each is timed as
// the filtered count statement with the library's LIKE (the reader's connection) and with SQLite's
// own (a plain connection to the same file), the same statement in the same run; and as the count
// the playlist gives on the thread that set the filter (below the background size, the desktop's).
std::string PastedText(size_t length) {
  const char* words[] = {"love", "night", "dance", "blue", "fire", "heart", "rain", "city", "dream", "gold"};
  std::string s;
  for (size_t i = 0; s.size() < length; ++i) {
    s += words[(i * 7) % 10];
    s += ' ';
  }
  s.resize(length);
  return s;
}

const std::string kHostileFilters[] = {"_ove", "_____q", std::string(60, '_') + "q", "%a%a%a%a%a%a%a%b",
                                       PastedText(10000), PastedText(49998)};
const char* const kHostileNames[] = {"_ove", "5x_+q", "60x_+q", "%a%a%a%a%a%a%a%b", "10000_chars", "49998_chars"};

// The best of a few runs of one count statement, and its count (-1 when it failed): the thread's
// processor time, what the statement costs whatever else the machine runs.
double CountMs(sqlite3* db, const std::string& sql, int64_t* count) {
  double best = 1e300;
  for (int k = 0; k < 5; ++k) {
    const double t0 = ThreadCpuMs();
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr);
    *count = q && sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int64(q, 0) : -1;
    sqlite3_finalize(q);
    best = std::min(best, ThreadCpuMs() - t0);
  }
  return best;
}

// The generated library with a comment of 400 characters on every row (liner notes, lyrics): the
// texts that a run of _ or a long filter has room to back up in.
Library& LongRowsOf(int n) {
  static std::map<int, std::unique_ptr<Library>> libraries;
  auto& l = libraries[n];
  if (!l) {
    l = std::make_unique<Library>(n);
    sqlite3* db = OpenConnection(l->path.c_str());
    char* sql = sqlite3_mprintf("UPDATE libtracks SET Comment = %Q || Key;", PastedText(400).c_str());
    ExecSql(db, sql);
    sqlite3_free(sql);
    sqlite3_close(db);
  }
  return *l;
}

void BM_HostileFilter(benchmark::State& state) {
  Library& lib = state.range(2) ? LongRowsOf(static_cast<int>(state.range(0))) : LibraryOf(static_cast<int>(state.range(0)));
  const std::string& filter = kHostileFilters[state.range(1)];
  OVPlaylistImplLibrary* p = lib.playlist;
  sqlite3* plain = nullptr;
  sqlite3_open_v2(lib.path.c_str(), &plain, SQLITE_OPEN_READONLY, nullptr);
  const std::string sql = "SELECT count(*) FROM libtracks WHERE " + OVPlaylistImpl::FilterCondition(filter, nullptr);
  double mine = 0, reference = 0, playlistMs = 0;
  int64_t count = -1, referenceCount = -1;
  int shown = 0;
  for (auto _ : state) {
    mine = CountMs(p->Connection(), sql, &count);
    reference = CountMs(plain, sql, &referenceCount);
    p->SetFilter("");
    p->TrackCount(0);
    const double t0 = ThreadCpuMs();
    p->SetFilter(filter.c_str());
    shown = p->TrackCount(0);
    playlistMs = ThreadCpuMs() - t0;
  }
  p->SetFilter("");
  sqlite3_close(plain);
  state.counters["like_cpu_ms"] = mine;
  state.counters["sqlite_like_cpu_ms"] = reference;
  state.counters["ratio_to_ref"] = mine / reference;
  state.counters["rows"] = static_cast<double>(count);
  state.counters["sqlite_rows"] = static_cast<double>(referenceCount);
  state.counters["playlist_count_cpu_ms"] = playlistMs;
  state.counters["playlist_rows"] = shown;
  state.SetLabel("ratio_to_ref = filtered count with the library's LIKE / with SQLite's own LIKE");
}

void Register() {
  // The hostile filters at the size below which the surface's own thread reads a filter's rows.
  for (int longRows : {0, 1})
    for (int f = 0; f < static_cast<int>(std::size(kHostileFilters)); ++f)
      benchmark::RegisterBenchmark(("HostileFilter/20000/" + std::string(longRows ? "long-rows/" : "") + kHostileNames[f]).c_str(),
                                   BM_HostileFilter)
          ->Args({20000, f, longRows})
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);

  for (int size : Sizes())
    for (int f = 0; f < 3; ++f) {
      std::string suffix = "/";
      suffix += std::to_string(size);
      suffix += "/filter:";
      suffix += kFilters[f][0] ? kFilters[f] : "none";
      benchmark::RegisterBenchmark(("FirstPageAfterChange" + suffix).c_str(), BM_FirstPageAfterChange)
          ->Args({size, f})
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("PageAtAnyDepth" + suffix).c_str(), BM_PageAtAnyDepth)
          ->Args({size, f})
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("GetTrackIndex" + suffix).c_str(), BM_GetTrackIndex)
          ->Args({size, f})
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  // The reference (1,000 rows) first, then each size.
  benchmark::RegisterBenchmark("ReadsWhileOrderRead/1000(reference)", BM_ReadsWhileOrderRead)
      ->Arg(1000)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  for (int size : Sizes())
    benchmark::RegisterBenchmark(("ReadsWhileOrderRead/" + std::to_string(size)).c_str(), BM_ReadsWhileOrderRead)
        ->Arg(size)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  // Last for each size: the adds grow the library.
  for (int size : Sizes())
    for (int f : {0, 1})
      for (int variant : {0, 1, 2}) {
        const int noted = variant != 1, rollback = variant == 2;
        std::string name = "PagingWhileAdding/" + std::to_string(size) + "/filter:" +
                           (kFilters[f][0] ? kFilters[f] : "none") +
                           (rollback ? "/rollback-journal(reference)" : noted ? "/noted" : "/unnoted(reference)");
        benchmark::RegisterBenchmark(name.c_str(), BM_PagingWhileAdding)
            ->Args({size, f, noted, rollback})
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
      }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (int size : Sizes())
    std::printf("generated %d tracks in %.0f ms\n", size, LibraryOf(size).generateMs);
  benchmark::Shutdown();
  return 0;
}
