// The whole desktop application under a real X server (Xvfb) with both decks playing and the library
// browser scrolling through a library of 100 000 tracks: the 30 Hz tick's work per frame against its
// 33 ms budget, and the audio periods that came too late.
//
// The program runs itself again under `xvfb-run` when no display is there (QT_QPA_PLATFORM=xcb); without
// xvfb-run it runs on the offscreen platform, and says so in its label. The engine plays into the ALSA
// capture PCM the application test uses (a file PCM with the controller's name); when that PCM cannot be
// opened the engine falls back to the silent device, which the label names too.
//
// A frame's work is everything the main thread handles between one tick and the next: the tick's
// listeners (the engine's idle pump, the deck and mixer views, the TCU driver, the scroll), the
// notifications they and the engine's threads bring, and the repaint with its flush to the X server.
// It is timed around each outermost event the application delivers (QApplication::notify), so the time
// the event loop spends waiting is left out; a modal panel's own loop (the add's progress panel) counts
// as the event loop too, its events outermost ones, its waits none of the event that opened it.
//
// Figures (each run also gives its load average):
//   - work_median_ms, work_p99_ms, work_max_ms: wall time of a frame's work; *_cpu_ms: the main
//     thread's CPU time for the same (what the machine's load cannot inflate);
//   - p99_budget_share: the 99th percentile over the 33 ms budget (the reference of every run);
//   - paint_median_ms: the repaints' part of the median frame;
//   - late_periods: periods the output had to play as silence because the audio thread was late;
//   - without_clicks_p99_ms: the same without the frames of a header click and the frame after it
//     (the library re-sorts 100 000 rows there; sort_click_max_ms gives their worst);
//   - p99_vs_still: a scrolling run's 99th percentile over the resting run's, measured in the same
//     process a moment before;
//   - *_vs_style_drawing: the browser's own drawing against the same scrolling with the style's
//     cell delegate and a stock scroll bar (the reference run before it).
//   - the fixed-work run (last): the resting application with a fixed computation in each tick, as
//     long as what scrolling added to the median frame (fixed_work_ms). The work never changes, so its
//     p99_over_median is the machine's own spread; scrolling_p99_vs_fixed is the scrolling run's
//     99th percentile without clicks over this run's.
// TARN_BENCH_FRAMES=<path> writes every frame's figures to <path>.still/.style/.scrolling/.fixed.
// --smoke runs every benchmark briefly on a small library (2,000 tracks, one busy run at 3,000 with an
// add of 100 files, each run a second or a few): it shows that the program still works end to end,
// and its figures mean nothing.
//
// The busy-library run (last, once per size of TARN_BENCH_SIZES, "100000,1000000" unless set, in
// ascending order: the library grows between them while the application is closed) does at once,
// with both decks playing: a click on a column header every few seconds (each column twice, so both
// directions); a word typed into the filter field a key every 150 ms, then selected and deleted,
// over and over; a track counted as played every 10 s, through the engine's own handling of a
// deck's report; and an add of 10 000 real MP3 files (hard links of one short file) through the
// library's add task, started from the add command as a person's choice of files starts it. The run
// lasts as long as the add, and at least busyMinSeconds (40). Its figures: work_median_ms, work_p99_ms,
// work_max_ms, p99_vs_budget16 (99th percentile over 16 ms) and max_vs_budget33 (worst over 33 ms);
// it prints the slowest frames with their slowest outermost events (type, receiver's class, and for
// the engine's and library's notifications the event's name) and how long before each the last
// click, key, play count were.

#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMetaEnum>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QScrollBar>
#include <QSettings>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>

#include "generated_library.h"
#include "engine/engine.h"
#include "engine/event_bridge.h"
#include "engine/tcu/tcu_model.h"
#include "player/player_codes.h"
#include "recordcase/reader.h"
#include "recordcase/recordcase.h"
#include "src/desktop/app_controller.h"
#include "src/desktop/app_seams.h"
#include "src/desktop/controller_recordcase.h"
#include "src/desktop/delegate_main_window.h"
#include "src/desktop/desktop_engine.h"
#include "src/desktop/ov_idle_center.h"
#include "src/desktop/qt_dispatcher.h"
#include "src/desktop/recordcase_target.h"
#include "src/desktop/table_scroll_bar.h"
#include "src/desktop/tcu_window.h"
#include "tovrapalette/analysis/testing/beat_signals.h"
#include "tovrapalette/testing/alsa_home.h"
#include "tovrapalette/usb/usb.h"

namespace {

using namespace OrvaneSDK;
using namespace Orvane::Recordcase;

constexpr double kBudgetMs = 1000.0 / 30.0;
// How long each run lasts and how large the library is; --smoke makes them small.
struct RunLengths {
  int libraryTracks = 100000;
  int stillSeconds = 10;
  int scrollSeconds = 20;
  int cpuSeconds = 20;
  int cpuSettleMs = 3000;
  int addFiles = 10000;
  int busyMinSeconds = 40;
  const char* busySizes = "100000,1000000";
};
RunLengths g_len;
constexpr RunLengths kSmoke{2000, 1, 2, 1, 500, 100, 5, "3000"};
// Every this many ticks the view jumps a stretch of the library, as a drag of the scroll bar's
// thumb does, so that the 20 s travel the whole library; every kSortEvery ticks a column header is
// clicked.
constexpr int kJumpEvery = 15;
constexpr int kSortEvery = 150;

// The application test's sound card: a PCM described as the controller's sound card that writes
// what it plays into a file.
const char* const kPcms =
    "pcm.tarndeck {\n"
    "  type file\n"
    "  slave.pcm {\n"
    "    type multi\n"
    "    slaves.a.pcm null\n"
    "    slaves.a.channels 6\n"
    "    bindings { 0 { slave a channel 0 } 1 { slave a channel 1 } 2 { slave a channel 2 }\n"
    "               3 { slave a channel 3 } 4 { slave a channel 4 } 5 { slave a channel 5 } }\n"
    "  }\n"
    "  file \"$DIR/capture.raw\"\n"
    "  format raw\n"
    "  hint { show on description \"TARN USB Controller\" }\n"
    "}\n";

double wallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

double load1() {
  double l[3] = {};
  return getloadavg(l, 3) > 0 ? l[0] : -1;
}

// Runs the event loop until pred holds; false after the time-out.
template <class Pred>
bool waitUntil(Pred pred, int seconds) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > seconds * 1000) return false;
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

void runFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// ---- the frame's work -----------------------------------------------------------------------------

// One outermost event of a frame, kept when it is among the frame's slowest.
struct SlowEvent {
  double ms = 0;
  int type = 0;
  const char* receiver = "";  // the receiver's class
  const char* parent = "";    // its parent's class ("" for none)
  uint32_t source = 0;        // an engine or library notification's source and code
  uint32_t code = 0;
  bool tick = false;          // the 30 Hz tick's own timer event (its listeners)
};
constexpr int kSlowPerFrame = 3;

struct Frame {
  double work = 0;     // wall ms of every outermost event handled in the frame
  double cpu = 0;      // the main thread's CPU ms for the same
  double tick = 0;     // wall ms of the tick's own timer event (the listeners)
  double paint = 0;    // wall ms of the repaints (update requests, paints, exposes)
  bool sort = false;   // a column header was clicked in this frame's tick
  bool jump = false;   // the scroll jumped ahead by more than a page in this frame's tick
  int tablePaints = 0; // paint events of the browser's table in the frame
  int tableRows = 0;   // rows those paints covered
  double start = 0;    // steady clock ms at the frame's start, to line a profile up with the frames
  bool pending = false;  // the browser's playlist was still reading its order at the frame's start
  SlowEvent slow[kSlowPerFrame];  // the slowest outermost events, slowest first (busy run only)
};

// Times every outermost event; the tick's first listener opens each frame.
class TimedApplication : public QApplication {
 public:
  TimedApplication(int& argc, char** argv) : QApplication(argc, argv) {
    // A modal panel's own event loop (the add's progress panel) runs inside the event that opened
    // it: its waits are not that event's work, and the events it delivers are timed as outermost
    // events of their own, each in the frame it falls in.
    if (QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance())
      QObject::connect(d, &QAbstractEventDispatcher::aboutToBlock, d, [this] {
        if (!m_recording || m_depth == 0) return;
        closeSegments();
        m_outer = m_depth;
      });
  }

  bool notify(QObject* receiver, QEvent* event) override {
    if (m_recording && receiver == m_table && event->type() == QEvent::Paint && m_rowHeight > 0) {
      ++m_current.tablePaints;
      m_current.tableRows += (static_cast<QPaintEvent*>(event)->rect().height() + m_rowHeight - 1) / m_rowHeight;
    }
    if (!m_recording || m_depth != m_outer) {
      ++m_depth;
      const bool r = QApplication::notify(receiver, event);
      --m_depth;
      return r;
    }
    // What the event was, taken before it is handled: a posted event and its receiver may be gone
    // after.
    Timed timed;
    timed.what.type = int(event->type());
    if (m_detail) {
      timed.what.receiver = receiver->metaObject()->className();
      if (QObject* p = receiver->parent()) timed.what.parent = p->metaObject()->className();
      if (event->type() == EngineEvent::eventType()) {
        timed.what.source = static_cast<EngineEvent*>(event)->source;
        timed.what.code = static_cast<EngineEvent*>(event)->code;
      }
    }
    timed.depth = m_depth;
    // An event of a nested loop: the event around that loop is not at work meanwhile.
    closeSegments();
    timed.wall = wallMs();
    timed.cpu = threadCpuMs();
    m_open.push_back(timed);
    ++m_depth;
    const bool r = QApplication::notify(receiver, event);
    --m_depth;
    closeSegment(m_open.back());
    m_outer = m_open.back().depth;
    m_open.pop_back();
    // The event around a nested loop goes on with its own work until that loop blocks again.
    const double w = wallMs(), c = threadCpuMs();
    for (Timed& t : m_open) {
      t.wall = w;
      t.cpu = c;
    }
    return r;
  }

  // detail: each frame keeps its slowest events, and whether the browser's order was pending.
  void startRecording(bool detail = false, Orvane::Recordcase::OVPlaylist* browsed = nullptr) {
    m_detail = detail;
    m_browsed = browsed;
    m_frames.clear();
    m_current = Frame();
    m_frameOpen = false;
    m_recording = true;
  }
  // The frames recorded, the last (unfinished) one left out.
  std::vector<Frame> stopRecording() {
    m_recording = false;
    m_detail = false;
    m_browsed = nullptr;
    return std::move(m_frames);
  }
  // Called from the tick's first listener, inside the tick's event.
  void beginFrame() {
    if (!m_recording) return;
    if (m_frameOpen) m_frames.push_back(m_current);
    m_current = Frame();
    m_current.start = wallMs();
    m_current.pending = m_browsed && m_browsed->OrderPending();
    m_frameOpen = true;
    if (!m_open.empty()) m_open.back().what.tick = true;
  }
  void markSort() { m_current.sort = true; }
  // The browser table's viewport, whose paints each frame records.
  void watchTable(QObject* viewport, int rowHeight) {
    m_table = viewport;
    m_rowHeight = rowHeight;
  }
  void markJump() { m_current.jump = true; }

 private:
  // An outermost event under way, and the start of the stretch of its work not yet counted (wall < 0:
  // none, a nested loop is waiting or handling an event of its own).
  struct Timed {
    SlowEvent what;
    int depth = 0;
    double wall = -1, cpu = 0;
  };

  // The stretch of t's work up to now goes to the frame under way.
  void closeSegment(Timed& t) {
    if (t.wall < 0) return;
    const double w = wallMs() - t.wall;
    m_current.work += w;
    m_current.cpu += threadCpuMs() - t.cpu;
    t.wall = -1;
    if (m_detail && w > m_current.slow[kSlowPerFrame - 1].ms) {
      SlowEvent what = t.what;
      what.ms = w;
      int i = kSlowPerFrame - 1;
      for (; i > 0 && m_current.slow[i - 1].ms < w; --i) m_current.slow[i] = m_current.slow[i - 1];
      m_current.slow[i] = what;
    }
    const auto type = QEvent::Type(t.what.type);
    if (t.what.tick)
      m_current.tick += w;
    else if (type == QEvent::UpdateRequest || type == QEvent::Paint || type == QEvent::Expose ||
             type == QEvent::UpdateLater)
      m_current.paint += w;
  }
  void closeSegments() {
    for (Timed& t : m_open) closeSegment(t);
  }

  bool m_recording = false;
  bool m_detail = false;
  Orvane::Recordcase::OVPlaylist* m_browsed = nullptr;
  bool m_frameOpen = false;
  int m_depth = 0;
  // The depth at which events are outermost: 0, or inside the event that runs a nested loop.
  int m_outer = 0;
  std::vector<Timed> m_open;
  QObject* m_table = nullptr;
  int m_rowHeight = 0;
  Frame m_current;
  std::vector<Frame> m_frames;
};

TimedApplication* timedApp() { return static_cast<TimedApplication*>(QCoreApplication::instance()); }

// First in the tick's list: opens the frame.
class FrameStart : public OVIdleListener {
 public:
  void onIdle(OVIdleCenter*) override { timedApp()->beginFrame(); }
};

// Last in the tick's list: the person scrolling the library browser.
class Scroller : public OVIdleListener {
 public:
  void onIdle(OVIdleCenter*) override {
    if (!browser || !scrolling) return;
    ++ticks;
    QScrollBar* bar = browser->tableView()->verticalScrollBar();
    const int max = bar->maximum();
    int v = bar->value() + std::max(1, bar->pageStep());
    if (ticks % kJumpEvery == 0) {
      v += std::max(1, max / (g_len.scrollSeconds * 30 / kJumpEvery));
      timedApp()->markJump();
    }
    if (v > max) v = v - max - 1;
    bar->setValue(v);
    if (ticks % kSortEvery == 0) {
      static const int columns[] = {18, 3, 2, 19};  // Song Name, BPM, Artist, Time
      browser->didClickTableColumn(columns[(ticks / kSortEvery) % 4]);
      timedApp()->markSort();
    }
  }
  ControllerRecordcase* browser = nullptr;
  bool scrolling = false;
  int ticks = 0;
};

// The machine's own share of a frame: a fixed computation in each tick, the same every time, so that
// whatever stretches its frames beyond its median is the machine (other processes, the host of a
// virtual machine taking the processor away), not the application's work.
class FixedWork : public OVIdleListener {
 public:
  void onIdle(OVIdleCenter*) override {
    if (iterations > 0) sink = spin(iterations);
  }
  static uint64_t spin(uint64_t n) {
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (uint64_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
    }
    return x;
  }
  // Iterations that take ms of this thread's time: the quickest of a few tries, as a try the machine
  // interrupted only looks slower.
  static uint64_t iterationsFor(double ms) {
    constexpr uint64_t kProbe = 2000000;
    double best = 1e9;
    for (int i = 0; i < 9; ++i) {
      const double c0 = threadCpuMs();
      sink = spin(kProbe);
      best = std::min(best, threadCpuMs() - c0);
    }
    return best > 0 ? uint64_t(double(kProbe) * ms / best) : 0;
  }
  uint64_t iterations = 0;
  static inline volatile uint64_t sink = 0;
};

// ---- the library ----------------------------------------------------------------------------------

bool exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
  std::fprintf(stderr, "desktop_bench: %s\n", error ? error : "SQL failed");
  sqlite3_free(error);
  return false;
}

// 100 000 generated tracks in one transaction, their words and numbers varied by the row number. The
// formats, kinds and encoders are those of the library's first real track; every generated track is
// analysed (status 0), so no scan starts.
bool addGeneratedTracks(const std::string& library, int count) {
  sqlite3* db = nullptr;
  if (sqlite3_open(library.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, 5000);
  char* sql = sqlite3_mprintf(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < %d),"
      " adj(k, w) AS (VALUES (0,'Midnight'),(1,'Electric'),(2,'Golden'),(3,'Broken'),(4,'Silver'),(5,'Deep'),"
      "  (6,'Lost'),(7,'Neon'),(8,'Velvet'),(9,'Burning'),(10,'Hidden'),(11,'Endless'),(12,'Crystal'),"
      "  (13,'Wild'),(14,'Frozen'),(15,'Secret'),(16,'Cosmic'),(17,'Last'),(18,'Sweet'),(19,'Dark'),"
      "  (20,'Northern'),(21,'Liquid'),(22,'Stolen'),(23,'Quiet')),"
      " noun(k, w) AS (VALUES (0,'Groove'),(1,'Horizon'),(2,'Dream'),(3,'City'),(4,'Pulse'),(5,'Ocean'),"
      "  (6,'Fire'),(7,'Machine'),(8,'Garden'),(9,'Signal'),(10,'Heart'),(11,'River'),(12,'Station'),"
      "  (13,'Motion'),(14,'Skyline'),(15,'Rhythm'),(16,'Mirror'),(17,'Summer'),(18,'Echo'),(19,'Drive'),"
      "  (20,'Paradise'),(21,'Shadow'),(22,'Voltage'),(23,'Tide'),(24,'Fever'),(25,'Light'),(26,'Storm')),"
      " first(k, w) AS (VALUES (0,'Anna'),(1,'Marco'),(2,'Kira'),(3,'Leon'),(4,'Sofia'),(5,'Jonas'),(6,'Maya'),"
      "  (7,'Tomas'),(8,'Lena'),(9,'Oskar'),(10,'Nina'),(11,'Felix'),(12,'Ida'),(13,'Hugo'),(14,'Elsa'),"
      "  (15,'Pablo'),(16,'Yara'),(17,'Emil')),"
      " last(k, w) AS (VALUES (0,'Varga'),(1,'Lindqvist'),(2,'Moreau'),(3,'Okafor'),(4,'Tanaka'),(5,'Rossi'),"
      "  (6,'Novak'),(7,'Berg'),(8,'Castillo'),(9,'Weber'),(10,'Nilsen'),(11,'Duarte'),(12,'Kowalski'),"
      "  (13,'Haddad'),(14,'Brennan'),(15,'Sato'),(16,'Ferreira'),(17,'Larsen'),(18,'Adler'),(19,'Quinn')),"
      " tail(k, w) AS (VALUES (0,''),(1,' of the Night'),(2,' in Blue'),(3,' Again'),(4,' for You'),(5,' Tonight'),"
      "  (6,' Forever'),(7,' at Dawn'),(8,' Theme'),(9,' Part II'),(10,' Reprise'),(11,' Dub'),(12,' Interlude'),"
      "  (13,' on Fire'),(14,' Anthem'),(15,' Redux')),"
      " genre(k, w) AS (VALUES (0,'House'),(1,'Techno'),(2,'Disco'),(3,'Drum & Bass'),(4,'Hip-Hop'),"
      "  (5,'Trance'),(6,'Funk'),(7,'Soul'),(8,'Electro'),(9,'Pop'),(10,'Breakbeat'),(11,'Deep House')),"
      " t AS (SELECT Channels, Encoder, Format, ID3Tag, Kind FROM libtracks ORDER BY Key LIMIT 1),"
      " g AS (SELECT i, (i * 7919) %% 24 AS a, (i * 104729) %% 27 AS b, (i * 31) %% 18 AS f,"
      "  (i * 7) %% 20 AS l, (i / 13) %% 12 AS ge, (i * 2654435761) %% 1000003 AS h FROM n)"
      " INSERT INTO libtracks (Album, Artist, BitRate, Bpm, Channels, Comment, Compilation, Composer, DateAdded,"
      "  DateModified, DiscNumber, DiscTotal, Encoder, Format, Genre, Grouping, ID3Tag, Kind, LastPlay, Name,"
      "  Path, PlayCount, Rating, SampleRate, Size, Status, Time, TrackNumber, TrackTotal, Year, Position)"
      " SELECT"
      "  (SELECT w FROM noun WHERE k = (h / 7) %% 27) || ' ' || (SELECT w FROM adj WHERE k = (h / 11) %% 24) ||"
      "   CASE WHEN h %% 10 < 9 THEN ' Vol. ' || (1 + h %% 9) ELSE '' END,"
      "  (SELECT w FROM first WHERE k = f) || ' ' || (SELECT w FROM last WHERE k = l) ||"
      "   CASE WHEN h %% 5 = 0 THEN ' feat. ' || (SELECT w FROM first WHERE k = (h / 17) %% 18) ELSE '' END,"
      "  (128 + 32 * (h %% 7)) * 1000, round(80 + (h %% 10000) / 100.0, 2), t.Channels,"
      "  CASE WHEN h %% 5 = 0 THEN 'Peak time' ELSE '' END, 0, '', 1600000000 + h * 97, 1600000000 + h * 97,"
      "  1, 1, t.Encoder, t.Format, (SELECT w FROM genre WHERE k = ge), '', t.ID3Tag, t.Kind, 0,"
      "  (SELECT w FROM adj WHERE k = a) || ' ' || (SELECT w FROM noun WHERE k = b) ||"
      "   (SELECT w FROM tail WHERE k = (h / 3) %% 16) ||"
      "   CASE WHEN h %% 3 = 0 THEN ' (Extended Mix)' WHEN h %% 3 = 1 THEN ' (Radio Edit)' ELSE '' END,"
      "  printf('/music/generated/%%06d.mp3', i), h %% 40, (h %% 6) * 20, CASE WHEN h %% 4 = 0 THEN 48000 ELSE 44100 END,"
      "  3000000 + h * 9, 0, 150000 + h %% 330000, 1 + i %% 14, 14, 1975 + h %% 50, 0"
      " FROM g, t;",
      count);
  bool ok = sql && exec(db, "BEGIN IMMEDIATE;") && exec(db, sql) && exec(db, "COMMIT;");
  sqlite3_free(sql);
  sqlite3_stmt* q = nullptr;
  int n = 0;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM libtracks;", -1, &q, nullptr) == SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW)
    n = sqlite3_column_int(q, 0);
  sqlite3_finalize(q);
  sqlite3_close(db);
  return ok && n >= count;
}

// Grows the library by count tracks of the fast generator, numbered from first, in one transaction.
// The generator's rows go through a table of the same name in the temporary schema (which the
// unqualified name resolves to first), and from there into the library with the formats, kinds and
// encoders of its first real track, every one analysed (status 0) like the rows of
// addGeneratedTracks. Tracks an earlier run added are marked analysed too, so that no scan starts
// when the application opens the file again. *rows: the library's track count after.
bool addFastGeneratedTracks(const std::string& library, int first, int count, int* rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(library.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, 5000);
  bool ok = exec(db, "BEGIN IMMEDIATE;") &&
            exec(db, "CREATE TEMP TABLE libtracks AS SELECT * FROM main.libtracks WHERE 0;");
  sqlite3_stmt* q = nullptr;
  ok = ok && sqlite3_prepare_v2(db, bench_library::kInsertSql, -1, &q, nullptr) == SQLITE_OK;
  if (ok) {
    std::mt19937 rng{uint32_t(first)};
    bench_library::InsertRows(q, &rng, first, count);
  }
  sqlite3_finalize(q);
  char* sql = sqlite3_mprintf(
      "INSERT INTO main.libtracks (Album, Artist, BitRate, Bpm, Channels, Comment, Composer, DateAdded,"
      " DateModified, DiscNumber, DiscTotal, Encoder, Format, Genre, Grouping, ID3Tag, Kind, LastPlay, Name,"
      " Path, PlayCount, Rating, SampleRate, Size, Status, Time, TrackNumber, TrackTotal, Year, Position)"
      " SELECT g.Album, g.Artist, g.BitRate, g.Bpm, t.Channels, g.Comment, g.Composer, g.DateAdded,"
      "  g.DateModified, g.DiscNumber, g.DiscTotal, t.Encoder, t.Format, g.Genre, g.Grouping, t.ID3Tag, t.Kind,"
      "  g.LastPlay, g.Name, printf('/music/generated/%%07d.mp3', %d + g.rowid - 1), g.PlayCount, g.Rating,"
      "  g.SampleRate, g.Size, 0, g.Time / 44, g.TrackNumber, g.TrackTotal, g.Year, 0"
      " FROM temp.libtracks g,"
      "  (SELECT Channels, Encoder, Format, ID3Tag, Kind FROM main.libtracks ORDER BY Key LIMIT 1) t"
      " ORDER BY g.rowid;",
      first);
  ok = ok && sql && exec(db, sql) && exec(db, "DROP TABLE temp.libtracks;") &&
       exec(db, "UPDATE main.libtracks SET Status = 0 WHERE Status <> 0;") && exec(db, "COMMIT;");
  sqlite3_free(sql);
  q = nullptr;
  *rows = 0;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM libtracks;", -1, &q, nullptr) == SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW)
    *rows = sqlite3_column_int(q, 0);
  sqlite3_finalize(q);
  sqlite3_close(db);
  return ok;
}

// The library's track count; 0 when it cannot be read.
int libraryRows(const std::string& library) {
  sqlite3* db = nullptr;
  sqlite3_stmt* q = nullptr;
  int n = 0;
  if (sqlite3_open_v2(library.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT count(*) FROM libtracks;", -1, &q, nullptr) == SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW)
    n = sqlite3_column_int(q, 0);
  sqlite3_finalize(q);
  sqlite3_close(db);
  return n;
}

class ChosenFiles : public desktop::IFileChooser {
 public:
  QStringList chooseTracks(QWidget*, const QString&, bool& opened) override {
    opened = !paths.isEmpty();
    return paths;
  }
  QStringList paths;
};

// ---- the application --------------------------------------------------------------------------------

struct Setup {
  tarn_testing::AlsaHome& home;
  desktop::QtMainThreadDispatcher dispatcher;
  CtovraTcuModel model;
  ChosenFiles chooser;
  FrameStart frameStart;
  Scroller scroller;
  FixedWork fixedWork;
  std::unique_ptr<AppController> app;
  std::string device;
  std::string error;
  std::string library;
  int total = 0;      // tracks in the library
  int generated = 0;  // of those, generated ones

  explicit Setup(tarn_testing::AlsaHome& h) : home(h) {
    SetMainThreadDispatcher(&dispatcher);
    CtovraUsb::SetBackend(&model);
    desktop::setFileChooser(&chooser);
    QSettings().clear();
    // The tick's first listener, there before the windows add theirs.
    OVIdleCenter::defaultCenter()->addListener(&frameStart);
    error = build();
  }
  ~Setup() {
    stop();
    OVIdleCenter::defaultCenter()->removeListener(&frameStart);
    desktop::setFileChooser(nullptr);
    CtovraUsb::SetBackend(nullptr);
    SetMainThreadDispatcher(nullptr);
  }

  // The decks stopped and the application quit.
  void stop() {
    if (app) {
      for (uint32_t deck : {1u, 2u}) press(deck, NOTE_STOP);
      runFor(100);
      app->shutdownNow();
      app.reset();
    }
    OVIdleCenter::defaultCenter()->removeListener(&fixedWork);
    OVIdleCenter::defaultCenter()->removeListener(&scroller);
    scroller.browser = nullptr;
  }

  // The library grown to `tracks` generated tracks while the application is closed, and the
  // application started again on it.
  std::string growTo(int tracks) {
    stop();
    const double t0 = wallMs();
    if (!addFastGeneratedTracks(library, generated, tracks - generated, &total))
      return "the generated tracks could not be written";
    std::fprintf(stderr, "desktop_bench: %d more generated tracks written in %.1f s (%d tracks)\n",
                 tracks - generated, (wallMs() - t0) / 1000, total);
    generated = tracks;
    return start(900);
  }

  static void press(uint32_t deck, uint16_t note) {
    desktop::postToEngine(CMD_NOTEON, MidiParam(deck, note), uintptr_t(127) << 16);
    desktop::postToEngine(CMD_NOTEOFF, MidiParam(deck, note), 0);
  }

  std::string build() {
    // Two tracks for the decks, long enough for every run.
    QStringList tracks;
    for (double bpm : {122.0, 126.0}) {
      tarn_testing::BeatSpec spec;
      spec.bpm = bpm;
      spec.seconds = 100;
      spec.rate = 44100;
      spec.drums = true;
      const std::string wav = home.dir.file("src.wav");
      const std::string mp3 = home.dir.file(bpm < 124 ? "Bench Deck A.mp3" : "Bench Deck B.mp3");
      if (!tarn_testing::WriteWav(wav, tarn_testing::MakeBeats(spec), 44100, 2) || !tarn_testing::EncodeMp3(wav, mp3))
        return "lame could not make the decks' MP3 tracks";
      tracks << QString::fromStdString(mp3);
    }
    ::unlink(home.dir.file("src.wav").c_str());

    // First start: the tracks added and analysed, then the program ends as a person quits it.
    {
      AppController first;
      if (!first.startup()) return "the application did not start";
      int added = 0, scanned = 0;
      NotificationHub* hub = NotificationHub::defaultCenter();
      QObject context;
      hub->addObserver(GetEventString(SRC_RECORDCASE, RCEVT_ADDFINISHED), &context, [&](const QVariantMap&) { ++added; });
      hub->addObserver(GetEventString(SRC_RECORDCASE, RCEVT_SCANFINISHED), &context, [&](const QVariantMap&) { ++scanned; });
      chooser.paths = tracks;
      first.addToLibrary();
      if (!waitUntil([&] { return added > 0 && scanned > 0; }, 300)) return "the decks' tracks were not analysed";
      first.shutdownNow();
    }

    // The library grows to 100 000 tracks while the program is not running.
    library = AppController::libraryPath().toStdString();
    const double t0 = wallMs();
    if (!addGeneratedTracks(library, g_len.libraryTracks)) return "the generated tracks could not be written";
    std::fprintf(stderr, "desktop_bench: %d generated tracks written in %.1f s\n", g_len.libraryTracks,
                 (wallMs() - t0) / 1000);
    generated = g_len.libraryTracks;
    total = g_len.libraryTracks + 2;
    return start(120);
  }

  // Starts the application on the library as it is; each deck's track loaded and both playing.
  // seconds: how long the browser may take to show the whole library.
  std::string start(int seconds) {
    app = std::make_unique<AppController>();
    if (!app->startup()) return "the application did not start again";
    DelegateMainWindow* window = app->mainWindow();
    ControllerRecordcase* browser = window->controllerRecordcase;
    if (!waitUntil([&] { return int(browser->trackCount()) == total; }, seconds))
      return "the browser never showed the library";
    device = GpEngine->DeviceIdentifier();

    // Each deck's track found through the filter field and loaded, as a person would.
    // The library lists its playlists again when its first look at the drives ends, which drops a
    // filter typed before: the filter is typed again until it holds.
    auto filter = [&](const char* text, int count) {
      int polls = 0;
      return waitUntil(
          [&] {
            if (int(browser->trackCount()) == count) return true;
            if (polls++ % 50 == 0) {
              browser->editFilter()->setText(text);
              browser->setFilter(text);
            }
            return false;
          },
          60);
    };
    runFor(2000);
    if (!filter("Bench Deck", 2)) return "the filter did not find the decks' tracks";
    for (uint32_t deck : {1u, 2u}) {
      desktop::postToReader(RDRCMD_SETCURRENTTRACK, IntToParam(int(deck) - 1), 0);
      runFor(100);
      desktop::postToEngine(CMD_NOTEON, MidiParam(deck, NOTE_LOADSELECTED), uintptr_t(127) << 16);
      const TrackRef& loaded = deck == 1 ? window->trackA() : window->trackB();
      if (!waitUntil([&] { return bool(loaded); }, 60)) return "a deck did not load its track";
      if (std::string(loaded.get()->Name()).rfind("Bench Deck", 0) != 0)
        return "a deck loaded another track: " + std::string(loaded.get()->Name());
    }
    if (!filter("", total)) return "the filter was not cleared";
    for (uint32_t deck : {1u, 2u}) press(deck, NOTE_PLAY);
    if (!waitUntil([&] { return GpEngine->PlayerA()->IsPlaying() && GpEngine->PlayerB()->IsPlaying(); }, 30))
      return "the decks did not play";
    runFor(1000);  // settle: decoders' caches filled, the meters running

    scroller.browser = browser;
    OVIdleCenter::defaultCenter()->addListener(&scroller);
    OVIdleCenter::defaultCenter()->addListener(&fixedWork);
    return std::string();
  }
};

Setup* g_setup = nullptr;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t rank = size_t(std::ceil(p * double(v.size())));
  return v[std::min(v.size() - 1, rank > 0 ? rank - 1 : 0)];
}

enum class Mode { Still, ScrollingStyleDrawing, Scrolling, FixedWork };

// The reference runs, measured earlier in the same process.
struct Reference {
  double p99 = 0, median = 0, paint = 0, medianCpu = 0, p99WithoutClicks = 0;
};
Reference g_still, g_styleDrawing, g_scrolling;

// The browser's table drawn by the style's own cell delegate and a stock scroll bar, as a reference;
// or by its own again.
void useStyleDrawing(ControllerRecordcase* browser, bool style) {
  static QStyledItemDelegate* styled = new QStyledItemDelegate;
  static QAbstractItemDelegate* own = nullptr;
  QTableView* table = browser->tableView();
  // A scroll area deletes the scroll bar it is given a new one for, and hands on its value.
  if (style && table->itemDelegate() != styled) {
    own = table->itemDelegate();
    table->setItemDelegate(styled);
    table->setVerticalScrollBar(new QScrollBar(Qt::Vertical));
  } else if (!style && own) {
    table->setItemDelegate(own);
    table->setVerticalScrollBar(new TableScrollBar(Qt::Vertical));
    own = nullptr;
  }
}

void measure(benchmark::State& state, Mode mode, int seconds) {
  const bool scrolling = mode == Mode::Scrolling || mode == Mode::ScrollingStyleDrawing;
  if (!g_setup || !g_setup->error.empty()) {
    state.SkipWithError(g_setup ? g_setup->error.c_str() : "no setup");
    return;
  }
  Setup& s = *g_setup;
  std::vector<Frame> frames;
  int late = 0;
  double loadBefore = 0;
  // The process to attach a profiler to, while it measures.
  std::fprintf(stderr, "desktop_bench: measuring for %d s (pid %d)\n", seconds, int(getpid()));
  useStyleDrawing(s.scroller.browser, mode == Mode::ScrollingStyleDrawing);
  QTableView* table = s.scroller.browser->tableView();
  timedApp()->watchTable(table->viewport(), std::max(1, table->verticalHeader()->defaultSectionSize()));
  // The fixed work takes, on a resting application, what scrolling added to the resting frame; without
  // both runs before it there is nothing to size it by, and its figures would compare nothing.
  const double fixedMs = std::max(0.0, g_scrolling.medianCpu - g_still.medianCpu);
  if (mode == Mode::FixedWork && (g_still.median <= 0 || g_scrolling.median <= 0)) {
    state.SkipWithError("the fixed-work run needs the resting and scrolling runs before it");
    return;
  }
  const uint64_t fixedIterations = mode == Mode::FixedWork ? FixedWork::iterationsFor(fixedMs) : 0;
  for (auto _ : state) {
    loadBefore = load1();
    s.fixedWork.iterations = fixedIterations;
    s.scroller.scrolling = scrolling;
    s.scroller.ticks = 0;
    GpEngine->Soundcard()->ClearOverloaded();
    timedApp()->startRecording();
    runFor(seconds * 1000);
    frames = timedApp()->stopRecording();
    late = GpEngine->Soundcard()->Overloaded();
    s.scroller.scrolling = false;
    s.fixedWork.iterations = 0;
  }
  // Every frame's figures for a closer look, when asked for.
  if (const char* dump = getenv("TARN_BENCH_FRAMES")) {
    const char* suffix = mode == Mode::Still       ? ".still"
                         : mode == Mode::Scrolling ? ".scrolling"
                         : mode == Mode::FixedWork ? ".fixed"
                                                   : ".style";
    if (FILE* f = std::fopen((std::string(dump) + suffix).c_str(), "w")) {
      std::fprintf(f, "work_ms cpu_ms tick_ms paint_ms sort jump table_paints table_rows start_ms\n");
      for (const Frame& fr : frames)
        std::fprintf(f, "%.3f %.3f %.3f %.3f %d %d %d %d %.3f\n", fr.work, fr.cpu, fr.tick, fr.paint, int(fr.sort),
                     int(fr.jump), fr.tablePaints, fr.tableRows, fr.start);
      std::fclose(f);
    }
  }
  useStyleDrawing(s.scroller.browser, false);
  std::vector<double> work, cpu, paint, tick, sortWork, scrollWork;
  int over = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    // A header click re-sorts 100 000 rows in the library's code; its frame and the next (the
    // playlist saved and read again) are counted apart as well.
    if (!f.sort && !(i > 0 && frames[i - 1].sort)) scrollWork.push_back(f.work);
    work.push_back(f.work);
    cpu.push_back(f.cpu);
    paint.push_back(f.paint);
    tick.push_back(f.tick);
    if (f.sort) sortWork.push_back(f.work);
    if (f.work > kBudgetMs) ++over;
  }
  const double p99 = percentile(work, 0.99);
  state.counters["frames"] = double(frames.size());
  state.counters["work_median_ms"] = percentile(work, 0.5);
  state.counters["work_p99_ms"] = p99;
  state.counters["work_max_ms"] = percentile(work, 1.0);
  state.counters["work_median_cpu_ms"] = percentile(cpu, 0.5);
  state.counters["work_p99_cpu_ms"] = percentile(cpu, 0.99);
  state.counters["tick_median_ms"] = percentile(tick, 0.5);
  state.counters["paint_median_ms"] = percentile(paint, 0.5);
  state.counters["p99_budget_share"] = p99 / kBudgetMs;
  state.counters["frames_over_budget"] = over;
  state.counters["late_periods"] = late;
  state.counters["load1"] = std::max(loadBefore, load1());
  if (!sortWork.empty()) {
    state.counters["sort_click_max_ms"] = percentile(sortWork, 1.0);
    state.counters["without_clicks_p99_ms"] = percentile(scrollWork, 0.99);
  }
  const Reference here{p99, percentile(work, 0.5), percentile(paint, 0.5), percentile(cpu, 0.5),
                       percentile(scrollWork, 0.99)};
  state.counters["p99_over_median"] = here.median > 0 ? p99 / here.median : 0;
  if (scrolling && g_still.p99 > 0) state.counters["p99_vs_still"] = p99 / g_still.p99;
  if (mode == Mode::Scrolling && g_styleDrawing.median > 0) {
    state.counters["median_vs_style_drawing"] = here.median / g_styleDrawing.median;
    state.counters["p99_vs_style_drawing"] = here.p99 / g_styleDrawing.p99;
    state.counters["paint_vs_style_drawing"] = here.paint / g_styleDrawing.paint;
  }
  if (mode == Mode::FixedWork && p99 > 0) {
    state.counters["fixed_work_ms"] = fixedMs;
    state.counters["scrolling_p99_vs_fixed"] = g_scrolling.p99WithoutClicks / p99;
  }
  if (mode == Mode::Still) g_still = here;
  if (mode == Mode::Scrolling) g_scrolling = here;
  if (mode == Mode::ScrollingStyleDrawing) g_styleDrawing = here;
  const std::string dev = s.device.find("[dev]:64") != std::string::npos ? "ALSA capture PCM" : "silent device";
  state.SetLabel(QGuiApplication::platformName().toStdString() + ", " + dev + ", " + std::to_string(s.total) +
                 " tracks");
}

void BM_TickDecksPlayingBrowserStill(benchmark::State& state) { measure(state, Mode::Still, g_len.stillSeconds); }
BENCHMARK(BM_TickDecksPlayingBrowserStill)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference for the browser's own drawing: the same scrolling with the style's cell delegate and
// a stock scroll bar.
void BM_TickDecksPlayingBrowserScrollingStyleDrawing(benchmark::State& state) {
  measure(state, Mode::ScrollingStyleDrawing, g_len.scrollSeconds);
}
BENCHMARK(BM_TickDecksPlayingBrowserScrollingStyleDrawing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TickDecksPlayingBrowserScrolling(benchmark::State& state) { measure(state, Mode::Scrolling, g_len.scrollSeconds); }
BENCHMARK(BM_TickDecksPlayingBrowserScrolling)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The machine's reference for the scrolling run's spread: the resting application with a fixed
// computation as long as what scrolling adds to a frame. Its 99th percentile over its median is how
// far the machine alone stretches frames of the scrolling run's size.
void BM_TickDecksPlayingFixedWork(benchmark::State& state) { measure(state, Mode::FixedWork, g_len.scrollSeconds); }
BENCHMARK(BM_TickDecksPlayingFixedWork)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the whole process's CPU time, at rest and with one deck playing ------------------------------
//
// The CPU time of every thread of the process over cpuSeconds (20), as a share of one core, with
// nothing playing and with deck A alone playing, each with the TCU model's window closed (the
// reference, first) and open beside the main window: cpu_share_of_core (per cent),
// main_thread_share_of_core (the main thread's part) and, for the open window, vs_window_closed (the
// share over the reference's). The TCU driver works the model in both.

double g_cpuShareWindowClosed[2] = {0, 0};  // by deck A playing

double processCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

void BM_ProcessCpu(benchmark::State& state) {
  const bool playing = state.range(0) != 0;
  const bool modelWindow = state.range(1) != 0;
  if (!g_setup || !g_setup->error.empty()) {
    state.SkipWithError(g_setup ? g_setup->error.c_str() : "no setup");
    return;
  }
  Setup& s = *g_setup;
  for (uint32_t deck : {1u, 2u})
    if ((deck == 1 ? GpEngine->PlayerA() : GpEngine->PlayerB())->IsPlaying()) Setup::press(deck, NOTE_STOP);
  if (!waitUntil([] { return !GpEngine->PlayerA()->IsPlaying() && !GpEngine->PlayerB()->IsPlaying(); }, 30)) {
    state.SkipWithError("the decks did not stop");
    return;
  }
  if (playing) {
    Setup::press(1, NOTE_PLAY);
    if (!waitUntil([] { return GpEngine->PlayerA()->IsPlaying(); }, 30)) {
      state.SkipWithError("deck A did not play");
      return;
    }
  }
  std::unique_ptr<TcuWindow> window;
  if (modelWindow) {
    window = std::make_unique<TcuWindow>(&s.model);
    window->show();
    window->placeBesideWhenShown(s.app->mainWindow());
  }
  runFor(g_len.cpuSettleMs);  // settled: the window shown and placed, the deck's meters running
  double share = 0, mainShare = 0;
  for (auto _ : state) {
    const double cpu0 = processCpuMs(), main0 = threadCpuMs(), wall0 = wallMs();
    runFor(g_len.cpuSeconds * 1000);
    const double wall = wallMs() - wall0;
    share = (processCpuMs() - cpu0) / wall;
    mainShare = (threadCpuMs() - main0) / wall;
  }
  window.reset();
  state.counters["cpu_share_of_core"] = 100 * share;
  state.counters["main_thread_share_of_core"] = 100 * mainShare;
  state.counters["load1"] = load1();
  if (!modelWindow) g_cpuShareWindowClosed[playing] = share;
  if (modelWindow && g_cpuShareWindowClosed[playing] > 0)
    state.counters["vs_window_closed"] = share / g_cpuShareWindowClosed[playing];
  state.SetLabel(std::string(playing ? "deck A playing" : "nothing playing") +
                 (modelWindow ? ", model window open" : ", model window closed"));
}
BENCHMARK(BM_ProcessCpu)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"playing", "model_window"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- the busy library ------------------------------------------------------------------------------

constexpr int kBusyMaxSeconds = 240;
constexpr int kClickEveryMs = 4000;
constexpr int kKeyEveryMs = 150;
constexpr int kPlayEveryMs = 10000;
// The add starts a moment before the first click and play count, so that both fall inside it.
constexpr int kAddAtMs = 3500;
constexpr int kFirstPlayMs = 4500;
constexpr double kFrameTargetMs = 16;
constexpr double kFrameWorstMs = 33;

std::vector<int> busySizes() {
  const char* env = std::getenv("TARN_BENCH_SIZES");
  const std::string s = env ? env : g_len.busySizes;
  std::vector<int> sizes;
  for (size_t i = 0; i < s.size();) {
    size_t j = s.find(',', i);
    if (j == std::string::npos) j = s.size();
    if (const int n = std::atoi(s.substr(i, j - i).c_str()); n > 0) sizes.push_back(n);
    i = j + 1;
  }
  return sizes;
}

// addFiles MP3 files of two seconds each in a folder of their own: hard links of one encoded file,
// each under its own name (the add reads every file, whatever its inode).
std::string makeFilesToAdd(const std::string& folder, QStringList* paths) {
  if (::mkdir(folder.c_str(), 0700) != 0) return "the folder of the files to add could not be made";
  tarn_testing::BeatSpec spec;
  spec.bpm = 124;
  spec.seconds = 2;
  spec.rate = 44100;
  spec.drums = true;
  const std::string wav = folder + "/src.wav", mp3 = folder + "/src.mp3";
  if (!tarn_testing::WriteWav(wav, tarn_testing::MakeBeats(spec), 44100, 2) || !tarn_testing::EncodeMp3(wav, mp3))
    return "lame could not make the file to add";
  ::unlink(wav.c_str());
  paths->clear();
  for (int i = 0; i < g_len.addFiles; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/Added Track %05d.mp3", i);
    const std::string path = folder + name;
    if (::link(mp3.c_str(), path.c_str()) != 0) return "the files to add could not be linked";
    *paths << QString::fromStdString(path);
  }
  ::unlink(mp3.c_str());
  return std::string();
}

std::string eventName(const SlowEvent& e) {
  if (e.type == int(EngineEvent::eventType())) {
    static const std::pair<uint32_t, const char*> recordcase[] = {
        {RCEVT_ADDSTARTED, "ADDSTARTED"},     {RCEVT_ADDFINISHED, "ADDFINISHED"},
        {RCEVT_TRACKADDED, "TRACKADDED"},     {RCEVT_TRACKSUPDATED, "TRACKSUPDATED"},
        {RCEVT_SCANSTAGE1, "SCANSTAGE1"},     {RCEVT_SCANSTAGE2, "SCANSTAGE2"},
        {RCEVT_SCANFINISHED, "SCANFINISHED"}, {RCEVT_PLAYLISTUPDATED, "PLAYLISTUPDATED"},
        {RCEVT_WRITEFAILED, "WRITEFAILED"},   {RCEVT_STILLSEARCHING, "STILLSEARCHING"}};
    static const std::pair<uint32_t, const char*> reader[] = {
        {RDREVT_PLAYLISTSCLEARED, "PLAYLISTSCLEARED"}, {RDREVT_PLAYLISTADDED, "PLAYLISTADDED"},
        {RDREVT_PLAYLISTSELECTED, "PLAYLISTSELECTED"}, {RDREVT_SORTCHANGED, "SORTCHANGED"},
        {RDREVT_FILTERCHANGED, "FILTERCHANGED"},       {RDREVT_CURRENTTRACK, "CURRENTTRACK"}};
    std::string name = e.source == SRC_RECORDCASE ? "library " : e.source == SRC_READER ? "reader " : "";
    const char* code = nullptr;
    if (e.source == SRC_RECORDCASE)
      for (const auto& [c, n] : recordcase)
        if (c == e.code) code = n;
    if (e.source == SRC_READER)
      for (const auto& [c, n] : reader)
        if (c == e.code) code = n;
    if (name.empty()) name = "source " + std::to_string(e.source) + " ";
    return "notification " + name + (code ? code : std::to_string(e.code));
  }
  const char* type = QMetaEnum::fromType<QEvent::Type>().valueToKey(e.type);
  std::string name = e.tick ? "the tick's listeners (" : "";
  name += type ? type : "event " + std::to_string(e.type);
  name += std::string(" to ") + e.receiver;
  if (*e.parent) name += std::string(" in ") + e.parent;
  return e.tick ? name + ")" : name;
}

// The person at the busy library: header clicks, filter typing and the decks' play counts, each on
// a timer of its own; every action is posted as the window system or the deck's thread would bring
// it, so its handling is an outermost event of its own.
class BusyPerson {
 public:
  BusyPerson(DelegateMainWindow* window, ControllerRecordcase* browser) : m_window(window), m_browser(browser) {
    QHeaderView* header = browser->tableView()->horizontalHeader();
    // The columns in sight, in the header's order.
    for (int v = 0; v < header->count(); ++v) {
      const int c = header->logicalIndex(v);
      const int x = header->sectionViewportPosition(c);
      if (!header->isSectionHidden(c) && x >= 0 && x + header->sectionSize(c) <= header->viewport()->width())
        m_columns.push_back(c);
    }
    QObject::connect(header, &QHeaderView::sectionClicked, &m_context, [this] { clicks.push_back(wallMs()); });
    QObject::connect(browser->editFilter(), &QLineEdit::textEdited, &m_context, [this] { keys.push_back(wallMs()); });
    // A word a key at a time, a look at what it found, the word selected and deleted, a look again.
    static const char* const words[] = {"dream", "fire", "echo", "river", "shadow", "light"};
    for (const char* w : words) {
      m_script.push_back(Focus);
      for (const char* c = w; *c; ++c) m_script.push_back(*c);
      m_script.insert(m_script.end(), 10, Pause);
      m_script.push_back(SelectAll);
      m_script.push_back(Delete);
      m_script.insert(m_script.end(), 10, Pause);
    }
    m_clickTimer.setInterval(kClickEveryMs);
    m_keyTimer.setInterval(kKeyEveryMs);
    m_playTimer.setInterval(kPlayEveryMs);
    QObject::connect(&m_clickTimer, &QTimer::timeout, &m_context, [this] { click(); });
    QObject::connect(&m_keyTimer, &QTimer::timeout, &m_context, [this] { key(); });
    QObject::connect(&m_playTimer, &QTimer::timeout, &m_context, [this] { played(); });
  }
  ~BusyPerson() {
    stop();
    for (std::thread& t : m_decks) t.join();
  }
  void start() {
    m_running = true;
    m_clickTimer.start();
    m_keyTimer.start();
    QTimer::singleShot(kFirstPlayMs, &m_context, [this] {
      if (!m_running) return;
      played();
      m_playTimer.start();
    });
  }
  void stop() {
    m_running = false;
    m_clickTimer.stop();
    m_keyTimer.stop();
    m_playTimer.stop();
  }
  bool clickable() const { return !m_columns.empty(); }

  std::vector<double> clicks, keys, plays;  // when each was handled (plays: reported)

 private:
  enum : int { Pause = -1, Focus = -2, SelectAll = -3, Delete = -4 };

  // A click on the next column's header (each twice in a row: both directions).
  void click() {
    QHeaderView* header = m_browser->tableView()->horizontalHeader();
    const int c = m_columns[(m_clicks++ / 2) % m_columns.size()];
    const QPointF at(header->sectionViewportPosition(c) + header->sectionSize(c) / 2, header->height() / 2);
    const QPointF global = header->viewport()->mapToGlobal(at);
    for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
      QCoreApplication::postEvent(header->viewport(),
                                  new QMouseEvent(t, at, global, Qt::LeftButton,
                                                  t == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                                                  Qt::NoModifier));
  }

  void key() {
    QLineEdit* edit = m_browser->editFilter();
    const int step = m_script[m_step++ % m_script.size()];
    auto post = [edit](int key, Qt::KeyboardModifiers mods, const QString& text) {
      for (QEvent::Type t : {QEvent::KeyPress, QEvent::KeyRelease})
        QCoreApplication::postEvent(edit, new QKeyEvent(t, key, mods, text));
    };
    switch (step) {
      case Pause:
        break;
      case Focus:
        edit->setFocus(Qt::MouseFocusReason);
        break;
      case SelectAll:
        post(Qt::Key_A, Qt::ControlModifier, QString());
        break;
      case Delete:
        post(Qt::Key_Backspace, Qt::NoModifier, QString());
        break;
      default:
        post(Qt::Key_A + (step - 'a'), Qt::NoModifier, QString(QChar(step)));
        break;
    }
  }

  // A deck reports its track played: the engine counts it and saves it, on that deck's thread.
  void played() {
    const bool a = m_plays++ % 2 == 0;
    TrackRef track = a ? m_window->trackA() : m_window->trackB();
    if (!track) return;
    plays.push_back(wallMs());
    m_decks.emplace_back([track, a] {
      GpEngine->OnEvent(a ? SRC_PLAYERA : SRC_PLAYERB, PLYEVT_PLAYED, reinterpret_cast<uintptr_t>(track.get()), 0);
    });
  }

  DelegateMainWindow* m_window;
  ControllerRecordcase* m_browser;
  std::vector<int> m_columns;
  std::vector<int> m_script;
  size_t m_step = 0;
  size_t m_clicks = 0;
  int m_plays = 0;
  bool m_running = false;
  QObject m_context;
  QTimer m_clickTimer, m_keyTimer, m_playTimer;
  std::vector<std::thread> m_decks;
};

// Milliseconds from the last of times before `at` to `at`; -1 when none.
double since(const std::vector<double>& times, double at) {
  double last = -1;
  for (double t : times)
    if (t <= at) last = t;
  return last < 0 ? -1 : at - last;
}

void BM_TickDecksPlayingBusyLibrary(benchmark::State& state) {
  const int size = int(state.range(0));
  if (!g_setup || !g_setup->error.empty()) {
    state.SkipWithError(g_setup ? g_setup->error.c_str() : "no setup");
    return;
  }
  Setup& s = *g_setup;
  if (s.generated > size) {
    state.SkipWithError("the library already holds more generated tracks: list TARN_BENCH_SIZES ascending");
    return;
  }
  if (s.generated < size) {
    s.error = s.growTo(size);
    if (!s.error.empty()) {
      state.SkipWithError(s.error.c_str());
      return;
    }
  }
  QStringList files;
  const std::string made = makeFilesToAdd(s.home.dir.file("add-" + std::to_string(size)), &files);
  if (!made.empty()) {
    state.SkipWithError(made.c_str());
    return;
  }
  DelegateMainWindow* window = s.app->mainWindow();
  ControllerRecordcase* browser = window->controllerRecordcase;
  const int tracksBefore = s.total;
  NotificationHub* hub = NotificationHub::defaultCenter();
  QObject context;
  double addStarted = 0, addFinished = 0;
  hub->addObserver(GetEventString(SRC_RECORDCASE, RCEVT_ADDSTARTED), &context,
                   [&](const QVariantMap&) { addStarted = wallMs(); });
  hub->addObserver(GetEventString(SRC_RECORDCASE, RCEVT_ADDFINISHED), &context,
                   [&](const QVariantMap&) { addFinished = wallMs(); });
  std::vector<Frame> frames;
  int late = 0;
  double loadBefore = 0, runStart = 0, runEnd = 0;
  std::vector<double> clicks, keys, plays;
  {
    BusyPerson person(window, browser);
    if (!person.clickable()) {
      state.SkipWithError("no column header in sight");
      return;
    }
    std::fprintf(stderr, "desktop_bench: busy library of %d tracks (pid %d)\n", s.total, int(getpid()));
    for (auto _ : state) {
      loadBefore = load1();
      GpEngine->Soundcard()->ClearOverloaded();
      timedApp()->startRecording(true, browser->currentPlaylist());
      runStart = wallMs();
      // The person's choice of files reaches the application as the file panel's answer would.
      QTimer::singleShot(kAddAtMs, s.app.get(), [&] {
        s.chooser.paths = files;
        s.app->addToLibrary();
      });
      person.start();
      while (!(addFinished > 0 && wallMs() - runStart >= g_len.busyMinSeconds * 1000) &&
             wallMs() - runStart < kBusyMaxSeconds * 1000)
        runFor(100);
      person.stop();
      runEnd = wallMs();
      frames = timedApp()->stopRecording();
      late = GpEngine->Soundcard()->Overloaded();
    }
    clicks = person.clicks;
    keys = person.keys;
    plays = person.plays;
    // The filter left empty, the add over and the analysis it started paused for what follows.
    browser->editFilter()->setText(QString());
    browser->setFilter(QString());
    waitUntil([&] { return addFinished > 0; }, 600);
    desktop::postToRecordcase(RCCMD_PAUSESCAN, 0, 0);
    runFor(500);
  }
  const int before = s.total;
  s.total = libraryRows(s.library);
  const int added = s.total - before;

  auto duringAdd = [&](const Frame& f) {
    return addStarted > 0 && f.start + f.work >= addStarted && (addFinished <= 0 || f.start <= addFinished);
  };
  std::vector<double> work, cpu, addWork;
  int over16 = 0, over33 = 0, pending = 0;
  for (const Frame& f : frames) {
    if (duringAdd(f)) addWork.push_back(f.work);
    work.push_back(f.work);
    cpu.push_back(f.cpu);
    over16 += f.work > kFrameTargetMs;
    over33 += f.work > kFrameWorstMs;
    pending += f.pending;
  }
  const double p99 = percentile(work, 0.99), worst = percentile(work, 1.0);
  state.counters["frames"] = double(frames.size());
  state.counters["work_median_ms"] = percentile(work, 0.5);
  state.counters["work_p99_ms"] = p99;
  state.counters["work_max_ms"] = worst;
  state.counters["p99_vs_budget16"] = p99 / kFrameTargetMs;
  state.counters["max_vs_budget33"] = worst / kFrameWorstMs;
  state.counters["work_p99_cpu_ms"] = percentile(cpu, 0.99);
  state.counters["frames_over_16ms"] = over16;
  state.counters["frames_over_33ms"] = over33;
  state.counters["frames_order_pending"] = pending;
  state.counters["clicks"] = double(clicks.size());
  state.counters["keys"] = double(keys.size());
  state.counters["play_counts"] = double(plays.size());
  state.counters["tracks_added"] = added;
  state.counters["add_s"] = addFinished > 0 && addStarted > 0 ? (addFinished - addStarted) / 1000 : -1;
  state.counters["add_frames"] = double(addWork.size());
  state.counters["add_work_p99_ms"] = percentile(addWork, 0.99);
  state.counters["add_work_max_ms"] = percentile(addWork, 1.0);
  state.counters["run_s"] = (runEnd - runStart) / 1000;
  state.counters["late_periods"] = late;
  state.counters["load1"] = std::max(loadBefore, load1());
  const std::string dev = s.device.find("[dev]:64") != std::string::npos ? "ALSA capture PCM" : "silent device";
  state.SetLabel(QGuiApplication::platformName().toStdString() + ", " + dev + ", " + std::to_string(tracksBefore) +
                 " tracks, add of " + std::to_string(g_len.addFiles) + " real MP3 files through the add task");

  // The slowest frames and what took their time.
  std::vector<size_t> order(frames.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return frames[a].work > frames[b].work; });
  for (size_t k = 0; k < std::min<size_t>(5, order.size()); ++k) {
    const Frame& f = frames[order[k]];
    std::string line;
    char head[160];
    std::snprintf(head, sizeof head, "desktop_bench: %d tracks, slow frame %zu: %.1f ms (cpu %.1f) at %.1f s%s;",
                  tracksBefore, k + 1, f.work, f.cpu, (f.start - runStart) / 1000,
                  f.pending ? ", order pending" : "");
    line = head;
    for (const SlowEvent& e : f.slow) {
      if (e.ms <= 0) break;
      char ms[32];
      std::snprintf(ms, sizeof ms, " %.1f ms ", e.ms);
      line += ms + eventName(e) + ";";
    }
    // How long before the frame's end (the next frame's start) the person last acted.
    const double end = order[k] + 1 < frames.size() ? frames[order[k] + 1].start : runEnd;
    char tail[200];
    std::snprintf(tail, sizeof tail, " last click %.0f ms, key %.0f ms, play count %.0f ms before its end%s",
                  since(clicks, end), since(keys, end), since(plays, end), duringAdd(f) ? ", add running" : "");
    line += tail;
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--smoke") == 0) g_len = kSmoke;
  // A real X server: this program once more under xvfb-run when there is no display.
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("TARN_BENCH_NO_XVFB") &&
      qEnvironmentVariableIsEmpty("TARN_BENCH_IN_XVFB") && access("/usr/bin/xvfb-run", X_OK) == 0) {
    setenv("TARN_BENCH_IN_XVFB", "1", 1);
    std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                               const_cast<char*>("-screen 0 1600x1000x24")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv("/usr/bin/xvfb-run", args.data());
    std::perror("desktop_bench: xvfb-run");
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");

  // A private HOME (settings, the music folder with the library) whose ALSA configuration holds the
  // capture PCM; in place before Qt and ALSA read anything.
  tarn_testing::AlsaHome home(kPcms);
  const std::string& h = home.dir.path();
  setenv("XDG_CACHE_HOME", (h + "/cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (h + "/data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", h.c_str(), 1);
  ::chmod(h.c_str(), 0700);

  TimedApplication app(argc, argv);
  setlocale(LC_NUMERIC, "C");
  QApplication::setApplicationName("TARN");
  QApplication::setOrganizationName("TARN");
  benchmark::Initialize(&argc, argv);
  // What each ratio among the counters divides by, printed with the run's context.
  benchmark::AddCustomContext("p99_budget_share", "p99 frame work / the frame's budget");
  benchmark::AddCustomContext("p99_over_median", "p99 frame work / median frame work of the same run");
  benchmark::AddCustomContext("p99_vs_still", "p99 frame work / p99 with the browser still");
  benchmark::AddCustomContext("*_vs_style_drawing", "figure of the table's own drawing / of the style's drawing");
  benchmark::AddCustomContext("scrolling_p99_vs_fixed", "scrolling p99 without sort clicks / p99 of fixed work");
  benchmark::AddCustomContext("p99_vs_budget16", "busy library: p99 frame work / 16 ms");
  benchmark::AddCustomContext("max_vs_budget33", "busy library: worst frame work / 33 ms");
  benchmark::AddCustomContext("vs_window_closed", "process CPU share with the model window / without it");
  // Last: each size grows the library the runs before it used.
  for (int size : busySizes())
    benchmark::RegisterBenchmark("BM_TickDecksPlayingBusyLibrary", BM_TickDecksPlayingBusyLibrary)
        ->Arg(size)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  {
    Setup setup(home);
    if (!setup.error.empty()) std::fprintf(stderr, "desktop_bench: %s\n", setup.error.c_str());
    g_setup = &setup;
    benchmark::RunSpecifiedBenchmarks();
    g_setup = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
