#pragma once
// Scaffolding of the record case tests: a log of the events that a record case and its task
// processor send, waits on that log, generated audio files, and playlists that stand in for the
// playlist classes when the tasks write through one.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "recordcase/database.h"
#include "recordcase/playlist_impl.h"
#include "recordcase/reader.h"
#include "recordcase/recordcase.h"
#include "recordcase/recordcase_impl.h"
#include "recordcase/track.h"
#include "tovrapalette/analysis/testing/beat_signals.h"
#include "tovrapalette/testing/temp_dir.h"

namespace tarn_testing {

using namespace Orvane;
using namespace Orvane::Recordcase;

struct LoggedEvent {
  bool idle;  // the processor's idle report, which the record case keeps to itself
  uint32_t code;
  uintptr_t p1, p2;
  ScanInfo info;      // a copy, for the scan-stage events
  std::string track;  // the location of the track an event carries, for events that carry one
};

// Collects both the record case's events and the processor's idle reports in the order the task
// thread sent them. Attached after Initialize, the log is the processor's handler after the record
// case, so an idle report is logged once the record case has acted on it.
class EventLog {
 public:
  class Handler : public OrvaneSDK::ItovraEventHandler {
   public:
    Handler(EventLog* log, bool idle) : m_log(log), m_idle(idle) {}
    void OnEvent(uint32_t, uint32_t code, uintptr_t p1, uintptr_t p2) override { m_log->Add(m_idle, code, p1, p2); }

   private:
    EventLog* m_log;
    bool m_idle;
  };

  Handler events{this, false};
  Handler idles{this, true};
  // Runs on the task thread for every record-case event, before it is logged.
  std::function<void(const LoggedEvent&)> onEvent;

  void Attach(OVRecordcaseImpl* rc) {
    rc->RegisterHandler(&events);
    rc->Processor()->RegisterHandler(&idles);
  }
  void Detach(OVRecordcaseImpl* rc) {
    rc->UnregisterHandler(&events);
    rc->Processor()->UnregisterHandler(&idles);
  }
  // Initializes the record case with the log attached and, when that worked, returns once its
  // start-up scan of the drives (the discs' unmount, then the scan) is over and the task thread has
  // gone idle after it. The first idle report after Initialize cannot tell that: the task thread may
  // wake with an empty queue before the command thread has queued the drive scan. The events are
  // taken from before Initialize, as the drive scan may end before Initialize returns; the idle
  // reports from after, so that the record case acts on each before it is logged. Answers what
  // Initialize answered.
  int InitializeSettled(OVRecordcaseImpl* rc, const char* path) {
    const size_t before = Size();
    rc->RegisterHandler(&events);
    const int r = rc->Initialize(path);
    rc->Processor()->RegisterHandler(&idles);
    if (r != 0) return r;
    WaitFor(RCEVT_DISCSCANFINISHED, before, 2);
    Settle(rc);
    return r;
  }
  // Returns once the task thread has run everything queued so far and gone idle: the pause's scan
  // reset is queued behind it, and the idle report follows the reset.
  void Settle(OVRecordcaseImpl* rc) {
    const size_t at = Size();
    rc->PostCommand(RCCMD_PAUSESCAN, 0, 0);
    WaitIdle(at);
  }

  void Add(bool idle, uint32_t code, uintptr_t p1, uintptr_t p2) {
    if (idle && code != OrvaneSDK::EVT_IDLEDONE) return;
    LoggedEvent e{idle, code, p1, p2, {0, 0}, {}};
    if (!idle && (code == RCEVT_SCANSTAGE1 || code == RCEVT_SCANSTAGE2)) {
      e.info = *reinterpret_cast<ScanInfo*>(p1);
      e.track = reinterpret_cast<OVTrack*>(p2)->Location();
    }
    if (!idle && code == RCEVT_TRACKADDED) e.track = reinterpret_cast<OVTrack*>(p1)->Location();
    if (!idle && onEvent) onEvent(e);
    std::lock_guard<std::mutex> l(m_mutex);
    m_events.push_back(e);
    m_cv.notify_all();
  }

  size_t Size() {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_events.size();
  }
  std::vector<LoggedEvent> Events(size_t from = 0) {
    std::lock_guard<std::mutex> l(m_mutex);
    return std::vector<LoggedEvent>(m_events.begin() + static_cast<long>(std::min(from, m_events.size())),
                                    m_events.end());
  }
  // Record-case event codes from index `from` on, idle reports left out.
  std::vector<uint32_t> Codes(size_t from = 0) {
    std::vector<uint32_t> v;
    for (const auto& e : Events(from))
      if (!e.idle) v.push_back(e.code);
    return v;
  }
  size_t Count(uint32_t code, size_t from = 0) {
    size_t n = 0;
    for (uint32_t c : Codes(from)) n += c == code;
    return n;
  }

  // Index just past the n-th record-case event `code` logged at or after `from`; fails the test
  // when it does not come (the bound only keeps a broken build from hanging).
  size_t WaitFor(uint32_t code, size_t from = 0, size_t n = 1) {
    std::unique_lock<std::mutex> l(m_mutex);
    size_t found = 0, at = 0;
    const bool ok = m_cv.wait_for(l, std::chrono::seconds(300), [&] {
      found = 0;
      for (size_t i = from; i < m_events.size(); ++i)
        if (!m_events[i].idle && m_events[i].code == code && ++found == n) {
          at = i + 1;
          return true;
        }
      return false;
    });
    EXPECT_TRUE(ok) << "event " << code << " did not come";
    return ok ? at : m_events.size();
  }
  // Index just past the first idle report at or after `from`: the task thread ran out of work
  // and the record case has decided whether to scan.
  size_t WaitIdle(size_t from) {
    std::unique_lock<std::mutex> l(m_mutex);
    size_t at = 0;
    const bool ok = m_cv.wait_for(l, std::chrono::seconds(300), [&] {
      for (size_t i = from; i < m_events.size(); ++i)
        if (m_events[i].idle) {
          at = i + 1;
          return true;
        }
      return false;
    });
    EXPECT_TRUE(ok) << "the task thread did not become idle";
    return ok ? at : m_events.size();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<LoggedEvent> m_events;
};

// Short generated audio: a WAV of `seconds` of a 440 Hz tone; an MP3 of it through lame.
inline bool MakeWav(const std::string& path, double seconds = 0.5, int rate = 44100) {
  std::vector<float> s(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < s.size(); ++i) s[i] = 0.25f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / rate));
  return WriteWav(path, s, rate, 2);
}
inline bool MakeMp3(const std::string& path, const TempDir& scratch, double seconds = 0.5) {
  const std::string wav = scratch.file("mp3-source.wav");
  return MakeWav(wav, seconds) && EncodeMp3(wav, path);
}

// An OVArray of OVString paths, as RCCMD_ADDFILES carries it.
inline OVArray* PathArray(const std::vector<std::string>& paths) {
  OVArray* a = nullptr;
  OVArray::Create(&a);
  for (const auto& p : paths) {
    OVString* s = nullptr;
    OVString::Create(p.c_str(), &s);
    a->Add(s);
    s->Release();
  }
  return a;
}

// A playlist the tasks can write through: deletes library rows (or, as a disc playlist, nothing),
// and records its writes; its tracks save through the record case.
class StorePlaylist : public OVPlaylist, public OVPlaylistStore {
 public:
  explicit StorePlaylist(OVRecordcase* sink = nullptr, bool disc = false, int updateResult = 0)
      : m_sink(sink), m_disc(disc), m_updateResult(updateResult) {}
  OVTrackSink* TrackSink() override { return m_sink; }
  int UpdateTo(sqlite3* db) override {
    ++updates;
    if (m_updateResult) return m_updateResult;
    return ExecSql(db, "UPDATE libplaylists SET Filter = 'saved' WHERE Key = 1;") == SQLITE_OK ? 0 : 1;
  }
  int DeleteTrackFrom(sqlite3* db, int64_t key) override {
    if (m_disc) return 3;
    return ExecFormatted(db, "DELETE FROM libtracks WHERE (Key = %lld)", static_cast<long long>(key)) == SQLITE_OK
               ? 0
               : 1;
  }
  std::atomic<int> updates{0};

 private:
  OVRecordcase* m_sink;
  bool m_disc;
  int m_updateResult;
};

// One value of every row of the library table, read through a connection of the test's own.
inline std::vector<std::string> Column(const std::string& lib, const char* sql) {
  std::vector<std::string> v;
  sqlite3* db = OpenConnection(lib.c_str());
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) v.push_back(ColumnText(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return v;
}

// A reader on a record case, as the desktop has one, with the library playlist it selects first.
struct LibraryReader {
  OVReaderImpl* reader = nullptr;
  OVPlaylistImplLibrary* playlist = nullptr;

  // False when the reader cannot be made or selects no library playlist.
  bool Open(OVRecordcase* recordcase) {
    OVReader* base = nullptr;
    if (OVReader::Create(OrvaneSDK::SRC_READER, &base) != 0) return false;
    reader = static_cast<OVReaderImpl*>(base);
    if (reader->Initialize(recordcase) != 0) return false;
    reader->EnumeratePlaylists();
    OVPlaylist* current = nullptr;
    if (reader->CurrentPlaylist(&current) != 0) return false;
    playlist = dynamic_cast<OVPlaylistImplLibrary*>(current);
    if (!playlist && current) current->Release();
    return playlist != nullptr;
  }
  // The playlist and the reader released; also done on destruction.
  void Close() {
    if (playlist) playlist->Release();
    playlist = nullptr;
    if (reader) {
      reader->Uninitialize();
      reader->Release();
    }
    reader = nullptr;
  }
  ~LibraryReader() { Close(); }
};

}  // namespace tarn_testing
