#pragma once
// The library's share of the soak: a record case on a library of many generated rows whose analysis
// scan works through freshly added generated tracks, and a thread that pages through the library
// with the reader and a track cache at the desktop's 30 Hz, as a list view being scrolled, dragged
// and sorted while the scan saves what it analysed.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "recordcase/database.h"
#include "recordcase/reader.h"
#include "recordcase/recordcase.h"
#include "recordcase/track_cache.h"
#include "tovrapalette/analysis/testing/beat_signals.h"
#include "tovrapalette/base/object.h"

namespace tarn_soak {

using Orvane::OVArray;
using Orvane::OVString;
using OrvaneSDK::SRC_READER;
using OrvaneSDK::SRC_RECORDCASE;

struct LibraryLoad {
  int scanTracks = 0;   // generated tracks added while the decks play, for the scan to analyse
  int libraryRows = 0;  // rows of the library the reader pages through
};

struct LibraryFigures {
  uint64_t measured = 0;      // tracks the scan's first stage (length, cues) saved while the decks played
  uint64_t scanned = 0;       // tracks its second stage (tempo, beat grid, peaks) saved
  uint64_t scanFinishedAt = 0;  // seconds into the run when the scan found nothing more (0: still going)
  uint64_t pages = 0;         // 30 Hz page views drawn
  uint64_t rowsDrawn = 0;     // cached rows read for them
  uint64_t resets = 0;        // cache refills after the scan saved tracks or the sort changed
  uint64_t rowsSeen = 0;      // the library's row count as the reader last counted it
  uint64_t emptyRows = 0;     // rows inside the count that the cache gave back empty
  bool ok = true;
};

// The rows made at once with one statement: a recursive count feeding one INSERT ... SELECT in one
// transaction. Their files do not exist; they are analysed already (Status 0), so the scan passes
// them by and the reader shows them as any library's rows.
inline bool MakeLibraryRows(const std::string& path, int rows) {
  if (Orvane::Recordcase::CreateDatabase(path.c_str()) != 0) return false;
  sqlite3* db = Orvane::Recordcase::OpenConnection(path.c_str());
  if (!db) return false;
  char* sql = sqlite3_mprintf(
      "BEGIN IMMEDIATE;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < %d) "
      "INSERT INTO libtracks SELECT NULL, 'Album ' || (i / 12), 'Artist ' || ((i * 7919) %% 5000), x'', 1411200, "
      "90 + (i %% 60), 2, '', 0, '', x'00000000', 0, 0, 0, 0, '', 'Uncompressed Wave', 'Techno', '', 'None', "
      "'Wave Audio File', 0, 'Title ' || i, 'file://localhost/soak/missing/Album ' || (i / 12) || '/Track ' || i || "
      "'.wav', x'', 0, 0, 44100, 40000000, 0, 10000000, 0, 0, 0, 0 FROM n;"
      "COMMIT;",
      rows);
  const bool ok = sql && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_free(sql);
  sqlite3_close(db);
  return ok;
}

// Tracks for the scan: a few distinct beat tracks encoded once, copied under new names.
inline bool MakeScanTracks(const std::string& dir, int count, std::vector<std::string>& paths) {
  constexpr int kSources = 4;
  std::vector<std::string> sources;
  for (int s = 0; s < kSources && s < count; ++s) {
    tarn_testing::BeatSpec spec;
    spec.bpm = 112 + 6 * s;
    spec.seconds = 20;
    spec.rate = 44100;
    spec.drums = true;
    const std::string wav = dir + "/scan-source-" + std::to_string(s) + ".wav";
    const std::string mp3 = dir + "/scan-source-" + std::to_string(s) + ".mp3";
    if (!tarn_testing::WriteWav(wav, tarn_testing::MakeBeats(spec), 44100, 2) || !tarn_testing::EncodeMp3(wav, mp3))
      return false;
    std::remove(wav.c_str());
    sources.push_back(mp3);
  }
  std::error_code ec;
  std::filesystem::create_directories(dir + "/scan", ec);
  for (int i = 0; i < count; ++i) {
    const std::string p = dir + "/scan/Soak " + std::to_string(i) + ".mp3";
    std::filesystem::copy_file(sources[size_t(i) % sources.size()], p, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return false;
    paths.push_back(p);
  }
  return true;
}

class LibraryRun : public OrvaneSDK::ItovraEventHandler {
 public:
  // Makes the library, starts the record case on it and the reader on the record case.
  bool Prepare(const std::string& dir, const LibraryLoad& load) {
    m_load = load;
    const std::string path = dir + "/library.ovl";
    if (load.libraryRows > 0 && !MakeLibraryRows(path, load.libraryRows)) return Failed("the library rows were not made");
    if (load.scanTracks > 0 && !MakeScanTracks(dir, load.scanTracks, m_scanPaths)) return Failed("the scan tracks were not made");
    using namespace Orvane::Recordcase;
    // The tempo analyser of the second stage, made once for the process, as the engine does.
    OVTrack::Initialize();
    m_trackStatics = true;
    if (OVRecordcase::Create(SRC_RECORDCASE, &m_rc) != 0 || m_rc->Initialize(path.c_str()) != 0)
      return Failed("the record case did not start");
    m_rc->SetAutoScan(1);
    m_rc->RegisterHandler(this);
    if (OVReader::Create(SRC_READER, &m_reader) != 0 || m_reader->Initialize(m_rc) != 0)
      return Failed("the reader did not start");
    return true;
  }

  // While the decks play: the tracks go into the library (the scan follows by itself) and the page
  // views begin.
  void Start() {
    m_start = std::chrono::steady_clock::now();
    if (m_rc && !m_scanPaths.empty()) m_rc->PostCommand(Orvane::Recordcase::RCCMD_ADDFILES, uintptr_t(PathArray()), 0);
    if (m_reader) m_paging = std::thread([this] { Page(); });
  }

  void Stop(LibraryFigures& f) {
    m_running = false;
    if (m_paging.joinable()) m_paging.join();
    f = m_figures;
    f.measured = m_measured.load();
    f.scanned = m_scanned.load();
    f.scanFinishedAt = m_finishedAt.load();
    f.ok = m_ok;
    if (m_reader) {
      m_reader->Uninitialize();
      m_reader->Release();
      m_reader = nullptr;
    }
    if (m_rc) {
      m_rc->UnregisterHandler(this);
      m_rc->Uninitialize();
      m_rc->Release();
      m_rc = nullptr;
    }
    if (m_trackStatics) Orvane::Recordcase::OVTrack::Uninitialize();
    m_trackStatics = false;
  }

  ~LibraryRun() override {
    LibraryFigures ignored;
    Stop(ignored);
  }

  void OnEvent(uint32_t, uint32_t code, uintptr_t, uintptr_t) override {
    using namespace Orvane::Recordcase;
    if (code == RCEVT_SCANSTAGE1 || code == RCEVT_SCANSTAGE2) m_stage = code == RCEVT_SCANSTAGE1 ? 1 : 2;
    if (code == RCEVT_TRACKSUPDATED) {
      (m_stage.load() == 2 ? m_scanned : m_measured).fetch_add(1);
      m_saves.fetch_add(1);
    }
    if (code == RCEVT_SCANFINISHED && m_scanned.load() >= uint64_t(m_load.scanTracks) && m_finishedAt.load() == 0)
      m_finishedAt = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_start).count()) + 1;
  }

 private:
  bool Failed(const char* why) {
    std::fprintf(stderr, "soak: %s\n", why);
    m_ok = false;
    return false;
  }

  OVArray* PathArray() const {
    OVArray* a = nullptr;
    OVArray::Create(&a);
    for (const auto& p : m_scanPaths) {
      OVString* s = nullptr;
      OVString::Create(p.c_str(), &s);
      a->Add(s);
      s->Release();
    }
    return a;
  }

  // The desktop's list view at 30 Hz: a screenful of 40 rows scrolled three rows a tick, dragged to
  // anywhere in the list every two seconds, sorted by another column every minute, and refilled
  // after the scan saved tracks. (A sort stores the playlist's columns: a task that stops the scan
  // and drops the second-stage analysis in hand, which on a loaded machine can take longer than
  // ten seconds; sorted that often, the scan would never finish a track.)
  void Page() {
    using namespace Orvane::Recordcase;
    m_reader->PostCommand(RDRCMD_ENUMERATE, 0, 0);
    OVPlaylist* list = nullptr;
    if (m_reader->CurrentPlaylist(&list) != 0 || !list) {
      m_ok = false;
      return;
    }
    auto* cache = new OVTrackCache();
    cache->Reset(list);
    m_figures.rowsSeen = cache->Total();
    std::mt19937 rng(30);
    const Columns sorts[] = {COLUMN_ARTIST, COLUMN_NAME, COLUMN_BPM, COLUMN_ALBUM};
    uint64_t seenSaves = m_saves.load(), tick = 0;
    int first = 0;
    auto next = std::chrono::steady_clock::now();
    while (m_running.load()) {
      next += std::chrono::microseconds(33333);
      std::this_thread::sleep_until(next);
      ++tick;
      if (tick % 1800 == 0) {
        list->Sort(sorts[(tick / 1800) % 4], int(tick / 7200) % 2);
        cache->Reset(list);
        ++m_figures.resets;
      } else if (m_saves.load() != seenSaves) {
        seenSaves = m_saves.load();
        cache->Reset(list);
        ++m_figures.resets;
      } else if (cache->OrderArrived(list)) {
        // As a surface does on its tick: a large library's order is read on a thread of its own,
        // and the rows and count shown meanwhile are read again once it is there.
        cache->Reset(list);
        ++m_figures.resets;
      }
      const int total = int(cache->Total());
      m_figures.rowsSeen = uint64_t(total);
      if (total <= 0) continue;
      first = tick % 60 == 0 ? int(rng() % uint32_t(total)) : first + 3;
      if (first + 40 > total) first = total > 40 ? total - 40 : 0;
      const int last = first + 39 < total ? first + 39 : total - 1;
      // Rows the playlist cannot answer while it still reads its order are shown empty until it
      // has it; any other empty row is a fault.
      const bool reading = list->OrderPending() != 0;
      cache->Hint(first, last, list);
      for (int r = first; r <= last; ++r) {
        const TRACKHEADER* row = cache->Get(r, list);
        if (row->aszFields[COLUMN_NAME][0] == 0 && !reading) ++m_figures.emptyRows;
        ++m_figures.rowsDrawn;
      }
      ++m_figures.pages;
    }
    delete cache;
    list->Release();
  }

  LibraryLoad m_load;
  Orvane::Recordcase::OVRecordcase* m_rc = nullptr;
  Orvane::Recordcase::OVReader* m_reader = nullptr;
  std::vector<std::string> m_scanPaths;
  std::thread m_paging;
  std::atomic<bool> m_running{true};
  std::atomic<int> m_stage{0};
  std::atomic<uint64_t> m_measured{0}, m_scanned{0}, m_saves{0}, m_finishedAt{0};
  std::chrono::steady_clock::time_point m_start;
  LibraryFigures m_figures;
  bool m_ok = true;
  bool m_trackStatics = false;
};

}  // namespace tarn_soak
