// The library browser on a real library file of generated tracks, with a real reader whose events
// reach the browser through the event bridge, as in the program. The engine is a recording stand-in;
// the reader's commands are recorded on their way to it, the playlists' library commands (saves,
// deletions) by the library stand-in of the reader.
#include "src/desktop/controller_recordcase.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <QElapsedTimer>
#include <QHeaderView>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include "recordcase/playlist_impl.h"
#include "recordcase/reader.h"
#include "recordcase/recordcase.h"
#include "recordcase/testing/playlists.h"
#include "src/desktop/ov_button.h"
#include "src/desktop/testing/app_fakes.h"
#include "src/desktop/testing/view_harness.h"

// The file compiles in one unit with its neighbours: its names stay in a namespace of its own.
namespace controller_recordcase_test {

using namespace tarn_testing;
using namespace Orvane::Recordcase;
using OrvaneSDK::CMD_NOTEON;

namespace {

constexpr int kTracks = 500;

// Track i: "Song 000" …; artists run backwards so that the library's order (by artist) is not the
// order of the keys; BPM from 70 to 180 in an order that follows neither.
Row generated(int i) {
  char name[32], artist[32];
  std::snprintf(name, sizeof name, "Song %03d", i);
  std::snprintf(artist, sizeof artist, "Artist %03d", kTracks - 1 - i);
  Row r;
  r.name = name;
  r.artist = artist;
  r.album = i % 2 ? "Odd" : "Even";
  r.bpm = 70 + (i * 7) % 111;
  r.bitRate = 192000;
  r.time = 180000 + i;
  return r;
}

struct Browser : ::testing::Test {
  ReaderLibrary lib;
  tarn_testing::RecordingTarget readerTarget{lib.reader};
  EngineStandIn standIn{&readerTarget};
  int beeps = 0;
  std::vector<QString> asked;
  int answer = TableViewRecordcase::kSecondButton;
  ControllerRecordcase view;

  void SetUp() override {
    lib.Exec("BEGIN");
    {
      RowWriter w(lib.db, "libtracks");
      for (int i = 0; i < kTracks; ++i) keys.push_back(w.Insert(generated(i)));
    }
    lib.Exec("COMMIT");
    lib.reader->RegisterHandler(&CtovraEventHandlerHelper::GEventHandler);
    view.tableView()->beep = [this] { ++beeps; };
    view.tableView()->ask = [this](const QString& text) {
      asked.push_back(text);
      return answer;
    };
    view.setMidiChannel(0);
    view.resize(view.sizeHint());
    view.show();
    (void)QTest::qWaitForWindowExposed(&view);
    enumerate();
  }
  void TearDown() override { lib.reader->UnregisterHandler(&CtovraEventHandlerHelper::GEventHandler); }

  void flush() { QCoreApplication::sendPostedEvents(NotificationHub::defaultCenter(), EngineEvent::eventType()); }
  void enumerate() {
    lib.reader->PostCommand(RDRCMD_ENUMERATE, 0, 0);
    flush();
    readerTarget.take();
    lib.library.Clear();
  }
  QHeaderView* header() { return view.tableView()->horizontalHeader(); }
  QString cell(int row, int column) { return view.tableView()->model()->index(row, column).data().toString(); }
  // A click on the header of a column where the user sees it.
  void clickHeader(int column) {
    const int x = header()->sectionViewportPosition(column) + header()->sectionSize(column) / 2;
    QTest::mouseClick(header()->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(x, header()->height() / 2));
    flush();
  }
  QPoint rowPoint(int row) {
    QTableView* t = view.tableView();
    t->scrollTo(t->model()->index(row, 0));
    const QRect r = t->visualRect(t->model()->index(row, header()->logicalIndex(0)));
    return r.center();
  }
  void clickRow(int row, Qt::KeyboardModifiers m = Qt::NoModifier) {
    QTest::mouseClick(view.tableView()->viewport(), Qt::LeftButton, m, rowPoint(row));
    flush();
  }
  std::vector<uint32_t> libraryCommands() {
    std::vector<uint32_t> c;
    for (const auto& p : lib.library.posted) c.push_back(p.command);
    return c;
  }
  std::vector<int64_t> keys;
};

TEST_F(Browser, ShowsTheLibraryInTwentyTwoTitledColumns) {
  const char* titles[] = {"Status",      "Album",      "Artist",     "BPM",        "Bit Rate",      "Comments",
                          "Composer",    "Date Added", "Date Modified", "Disc #",  "Genre",         "Grouping",
                          "Kind",        "Last Played", "My Rating", "Play Count", "Sample Rate",   "Size",
                          "Song Name",   "Time",       "Track #",    "Year"};
  ASSERT_EQ(view.tableView()->model()->columnCount(), 22);
  for (int c = 0; c < 22; ++c)
    EXPECT_EQ(view.tableView()->model()->headerData(c, Qt::Horizontal).toString(), titles[c]) << c;
  const Qt::Alignment right = Qt::AlignRight | Qt::AlignVCenter, left = Qt::AlignLeft | Qt::AlignVCenter;
  EXPECT_EQ(view.tableView()->model()->index(0, 0).data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignCenter));
  EXPECT_EQ(view.tableView()->model()->index(0, 3).data(Qt::TextAlignmentRole).toInt(), int(right));
  EXPECT_EQ(view.tableView()->model()->index(0, 18).data(Qt::TextAlignmentRole).toInt(), int(left));

  EXPECT_EQ(view.playlistCount(), 1);
  EXPECT_EQ(view.comboPlaylists()->count(), 1);
  EXPECT_EQ(view.comboPlaylists()->currentIndex(), 0);
  EXPECT_EQ(view.trackCount(), uint32_t(kTracks));
  EXPECT_EQ(view.tableView()->model()->rowCount(), kTracks);
  // The library's order, by artist ascending: the last song first. Rows far apart come from the
  // cache's pages, each from the playlist's own paging.
  for (int row : {0, 1, 49, 50, 250, 251, 449, 450, 499}) {
    char name[32];
    std::snprintf(name, sizeof name, "Song %03d", kTracks - 1 - row);
    EXPECT_EQ(cell(row, COLUMN_NAME), name) << row;
  }
  EXPECT_EQ(view.cellText(0, 22), "No Match");
  // Columns in the library's stored layout: visual position and width from the playlist.
  OVPlaylist* p = view.currentPlaylist();
  for (int c = 0; c < 22; ++c) {
    COLUMNHEADER h{};
    ASSERT_EQ(p->GetColumn(c, &h), 0);
    EXPECT_EQ(header()->visualIndex(h.eColumn), h.iPosition) << c;
    EXPECT_EQ(header()->sectionSize(h.eColumn), std::max(h.iWidth, 16)) << c;
  }
  EXPECT_TRUE(lib.library.posted.empty());  // building the columns stored nothing
  saveShot(view, "library_browser");
}

TEST_F(Browser, WithoutAnEngineCellsAreEmpty) {
  desktop::setEngineTargets(nullptr, nullptr);
  EXPECT_EQ(cell(0, COLUMN_NAME), "");
  desktop::setEngineTargets(&standIn.engine, &readerTarget);
  EXPECT_NE(cell(0, COLUMN_NAME), "");
}

TEST_F(Browser, ClickingAHeaderSortsByThatColumnThenReversesIt) {
  header()->moveSection(header()->visualIndex(COLUMN_BPM), 0);  // in sight
  lib.library.Clear();
  EXPECT_EQ(header()->sortIndicatorSection(), COLUMN_ARTIST);
  auto bpms = [this] {
    std::vector<double> v;
    for (int r = 0; r < kTracks; r += 7) v.push_back(cell(r, COLUMN_BPM).toDouble());
    return v;
  };
  clickHeader(COLUMN_BPM);
  EXPECT_EQ(view.currentPlaylist()->SortColumn(), COLUMN_BPM);
  EXPECT_EQ(view.currentPlaylist()->SortDescending(), 0);  // the first click: ascending
  EXPECT_EQ(header()->sortIndicatorSection(), COLUMN_BPM);
  EXPECT_EQ(header()->sortIndicatorOrder(), Qt::AscendingOrder);
  EXPECT_EQ(libraryCommands(), std::vector<uint32_t>{RCCMD_UPDATEPLAYLIST});  // saved
  auto up = bpms();
  EXPECT_TRUE(std::is_sorted(up.begin(), up.end()));
  EXPECT_EQ(up.front(), 70);

  clickHeader(COLUMN_BPM);
  EXPECT_EQ(view.currentPlaylist()->SortDescending(), 1);
  EXPECT_EQ(header()->sortIndicatorOrder(), Qt::DescendingOrder);
  auto down = bpms();
  EXPECT_TRUE(std::is_sorted(down.rbegin(), down.rend()));
  EXPECT_EQ(down.front(), 180);

  // The column the playlist was sorted by when selected reverses at the first click.
  clickHeader(COLUMN_ARTIST);
  EXPECT_EQ(view.currentPlaylist()->SortColumn(), COLUMN_ARTIST);
  EXPECT_EQ(view.currentPlaylist()->SortDescending(), 1);
  EXPECT_EQ(cell(0, COLUMN_NAME), "Song 000");
}

// A scan saves a track every few tens of milliseconds: what the library's tasks saved reaches the rows
// at the next tick, and no sooner than kTaskUpdatesEveryMs after the rows were last read.
TEST_F(Browser, SavedTracksReachTheRowsAtTheNextTickAndAtMostTwiceASecond) {
  auto saved = [&](const char* name) {
    lib.Exec(std::string("UPDATE libtracks SET Name = '") + name + "' WHERE Key = " + std::to_string(keys.back()));
    NotificationHub::defaultCenter()->notification(GetEventString(OrvaneSDK::SRC_RECORDCASE, RCEVT_TRACKSUPDATED), {});
  };
  const QString first = cell(0, COLUMN_NAME);
  ASSERT_EQ(first, "Song 499");  // the library's order is by artist, which runs backwards
  QTest::qWait(ControllerRecordcase::kTaskUpdatesEveryMs);
  saved("Saved once");
  view.onTick();
  EXPECT_EQ(cell(0, COLUMN_NAME), "Saved once");

  saved("Saved twice");
  view.onTick();
  EXPECT_EQ(cell(0, COLUMN_NAME), "Saved once");
  QTest::qWait(ControllerRecordcase::kTaskUpdatesEveryMs);
  view.onTick();
  EXPECT_EQ(cell(0, COLUMN_NAME), "Saved twice");
}

TEST_F(Browser, TheFilterNarrowsThePlaylistAndAnEmptyOneShowsItAll) {
  QTest::keyClicks(view.editFilter(), "Song 01");
  flush();
  EXPECT_EQ(view.trackCount(), 10u);  // Song 010 … Song 019
  for (int r = 0; r < 10; ++r) EXPECT_TRUE(cell(r, COLUMN_NAME).startsWith("Song 01")) << r;
  QTest::keyClicks(view.editFilter(), "7");
  flush();
  EXPECT_EQ(view.trackCount(), 1u);
  EXPECT_EQ(cell(0, COLUMN_NAME), "Song 017");
  view.editFilter()->clear();  // the program's change: no filter command
  flush();
  EXPECT_EQ(view.trackCount(), 1u);
  QTest::keyClick(view.editFilter(), Qt::Key_A);
  QTest::keyClick(view.editFilter(), Qt::Key_Backspace);
  flush();
  EXPECT_EQ(view.trackCount(), uint32_t(kTracks));
}

// A paste too long for a filter (past what a LIKE pattern may hold) is told once, and the rows stay
// those of the filter before instead of an empty list; typing on past it says nothing more.
TEST_F(Browser, APlaylistListedAnewKeepsTheFiltersRowsTheFieldShows) {
  // The reader lists its playlists anew after every scan of the drives (the start-up one may end
  // after the user has typed): the library comes back as a new, unfiltered playlist object.
  QTest::keyClicks(view.editFilter(), "Song 01");
  flush();
  ASSERT_EQ(view.trackCount(), 10u);
  enumerate();
  EXPECT_EQ(view.editFilter()->text(), "Song 01");
  EXPECT_EQ(view.trackCount(), 10u);
  for (int row = 0; row < 10; ++row) EXPECT_TRUE(cell(row, 18).startsWith("Song 01")) << row;
  // An empty field leaves the new playlist whole.
  view.editFilter()->selectAll();
  QTest::keyClick(view.editFilter(), Qt::Key_Backspace);
  flush();
  ASSERT_EQ(view.trackCount(), uint32_t(kTracks));
  enumerate();
  EXPECT_EQ(view.trackCount(), uint32_t(kTracks));
}

TEST_F(Browser, AFilterTooLongToSearchIsToldAndTheRowsStay) {
  desktop_testing::ScriptedAlerts alerts;
  QTest::keyClicks(view.editFilter(), "Song 01");
  flush();
  ASSERT_EQ(view.trackCount(), 10u);
  // 49,998 bytes: with the two % of the pattern, as many as SQLite takes.
  const QString longest = QStringLiteral("Song 01") + QString(24995, QChar(0x436)) + QStringLiteral("a");
  struct Step {
    std::function<void()> edit;
    size_t alerts;
    uint32_t rows;
  };
  const std::vector<Step> steps = {
      {[&] { view.editFilter()->setText(longest); }, 0, 10},  // the program's change: no filter
      {[&] { QTest::keyClick(view.editFilter(), Qt::Key_B); }, 1, 10},  // one byte more
      {[&] { QTest::keyClick(view.editFilter(), Qt::Key_C); }, 1, 10},
      {[&] {
         QTest::keyClick(view.editFilter(), Qt::Key_Backspace);
         QTest::keyClick(view.editFilter(), Qt::Key_Backspace);
       },
       1, 0},  // searched: no track holds it
      {[&] { QTest::keyClick(view.editFilter(), Qt::Key_X); }, 2, 0},
      {[&] {
         view.editFilter()->clear();
         QTest::keyClicks(view.editFilter(), "Song 01");
       },
       2, 10},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i].edit();
    flush();
    EXPECT_EQ(alerts.asked.size(), steps[i].alerts) << i;
    EXPECT_EQ(view.trackCount(), steps[i].rows) << i;
  }
  ASSERT_FALSE(alerts.asked.empty());
  EXPECT_EQ(alerts.asked[0].message, "This filter is too long to search.");
}

// A filter whose search the library refuses for its work (a long run of one letter, then another,
// against a track whose comment is one long run of that letter) is found refused as its rows are
// read: told once as a filter too long is, the rows staying those of the filter before; typing on
// past it says nothing more, and a filter that is searched again ends it. The rows read at the
// filter's event (a small library), or on the builder's thread and taken at a tick (a large one).
struct RefusedFilter : Browser {
  void TearDown() override {
    OVPlaylistImpl::SetBackgroundOrderFrom(m_llFrom);
    Browser::TearDown();
  }
  // The browser's events, then, for a library whose orders are read on their own thread, its ticks
  // until every order is read and taken (a refused filter's, then the filter before's).
  void settle(bool background) {
    flush();
    for (int round = 0; background && round < 3; ++round) {
      for (int i = 0; i < 60000 && view.currentPlaylist() && view.currentPlaylist()->OrderPending(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      view.onTick();
    }
  }
  void run(bool background) {
    if (background) OVPlaylistImpl::SetBackgroundOrderFrom(0);
    desktop_testing::ScriptedAlerts alerts;
    {
      RowWriter w(lib.db, "libtracks");
      Row r;
      r.name = "Long note";
      r.comment = std::string(200000, 'a');
      w.Insert(r);
    }
    QTest::keyClicks(view.editFilter(), "Song 01");
    settle(background);
    ASSERT_EQ(view.trackCount(), 10u);
    const QString run(1000, QChar('a'));
    struct Step {
      std::function<void()> edit;
      size_t alerts;
      uint32_t rows;
    };
    const std::vector<Step> steps = {
        {[&] { view.editFilter()->setText(run); }, 0, 10},                // the program's change: no filter
        {[&] { QTest::keyClick(view.editFilter(), Qt::Key_B); }, 1, 10},  // refused as it is searched
        {[&] { QTest::keyClick(view.editFilter(), Qt::Key_C); }, 1, 10},
        {[&] {
           view.editFilter()->clear();
           QTest::keyClicks(view.editFilter(), "Song 01");
         },
         1, 10},
        {[&] {
           view.editFilter()->setText(run);
           QTest::keyClick(view.editFilter(), Qt::Key_B);
         },
         2, 10},
        // Listed anew (a new, unfiltered playlist object), the field's text is searched again:
        // refused, it leaves the new playlist whole, as a text too long does, and is told no more.
        {[&] { enumerate(); }, 2, uint32_t(kTracks) + 1},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
      steps[i].edit();
      settle(background);
      EXPECT_EQ(alerts.asked.size(), steps[i].alerts) << i;
      EXPECT_EQ(view.trackCount(), steps[i].rows) << i;
      if (steps[i].rows == 10) {
        for (int r = 0; r < 10; ++r) EXPECT_TRUE(cell(r, COLUMN_NAME).startsWith("Song 01")) << i << " row " << r;
      }
    }
    ASSERT_FALSE(alerts.asked.empty());
    EXPECT_EQ(alerts.asked[0].message, "This filter is too long to search.");
    EXPECT_TRUE(alerts.asked[0].informative.contains("many times over")) << alerts.asked[0].informative.toStdString();
  }
  int64_t m_llFrom = OVPlaylistImpl::BackgroundOrderFrom();
};

TEST_F(RefusedFilter, ReadAtTheFiltersEventIsToldAndTheRowsStay) { run(false); }
TEST_F(RefusedFilter, ReadOnTheBuildersThreadIsToldWhenItsOrderArrivesAndTheRowsStay) { run(true); }

TEST_F(Browser, SelectingARowMakesItTheCurrentTrackAndActivationStartsAutoPlay) {
  clickRow(7);
  EXPECT_EQ(readerTarget.take(), (std::vector<Posted>{{RDRCMD_SETCURRENTTRACK, 7, 0}}));
  OVTrack* t = nullptr;
  ASSERT_EQ(lib.reader->CurrentTrack(&t), 0);  // what a deck's load note loads
  EXPECT_EQ(QString::fromUtf8(t->Name()), cell(7, COLUMN_NAME));
  t->Release();

  QTest::mouseDClick(view.tableView()->viewport(), Qt::LeftButton, Qt::NoModifier, rowPoint(7));
  flush();
  std::vector<Posted> sent = standIn.engine.take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), (Posted{CMD_NOTEON, 101, 127}));
  view.tableView()->play();
  EXPECT_EQ(standIn.engine.take(), (std::vector<Posted>{{CMD_NOTEON, 101, 127}}));

  // A note button of the browser sends an engine note: next song on press, off on release.
  OVButton next;
  next.setNoteDown(103);
  next.setNoteUp(127);
  QObject::connect(&next, &OVView::action, &view, [this](OVView* s) { view.sendMidiNote(s); });
  next.resize(44, 28);
  QTest::mouseClick(&next, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  EXPECT_EQ(standIn.engine.take(), (std::vector<Posted>{{CMD_NOTEON, 103, 127u << 16}, {OrvaneSDK::CMD_NOTEOFF, 103, 0}}));

  // Nothing selected: the selection's end reaches the reader, activation sends nothing.
  readerTarget.take();
  view.tableView()->clearSelection();
  EXPECT_EQ(readerTarget.take(), (std::vector<Posted>{{RDRCMD_SETCURRENTTRACK, uintptr_t(uint32_t(-1)), 0}}));
  view.activateTrack();
  view.tableView()->play();
  EXPECT_TRUE(standIn.engine.posted.empty());
}

TEST_F(Browser, ForwardDeleteAsksThenRemovesTheSelectedTracksInRowOrder) {
  QTest::keyClick(view.tableView(), Qt::Key_Delete);
  EXPECT_EQ(beeps, 1);  // nothing selected
  EXPECT_TRUE(asked.empty());

  clickRow(5);
  clickRow(2, Qt::ControlModifier);
  answer = TableViewRecordcase::kFirstButton;  // "No"
  QTest::keyClick(view.tableView(), Qt::Key_Delete);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "Are you sure you want to remove the selected items from the list?");
  EXPECT_TRUE(lib.library.posted.empty());

  answer = TableViewRecordcase::kSecondButton;  // "Yes"
  const int64_t k2 = view.trackHeader(2)->llKey, k5 = view.trackHeader(5)->llKey;
  QTest::keyClick(view.tableView(), Qt::Key_Delete);
  ASSERT_EQ(libraryCommands(), std::vector<uint32_t>{RCCMD_DELETETRACKS});
  const auto* deleted = reinterpret_cast<std::vector<int64_t>*>(lib.library.posted[0].p2);
  EXPECT_EQ(*deleted, (std::vector<int64_t>{k2, k5}));
  EXPECT_EQ(beeps, 1);
}

// The question runs the event loop and the idle tick: meanwhile the analysis stores a BPM for the
// selected track, which moves it elsewhere in a list sorted by BPM, and the rows are read again.
// "Yes" removes the track that was selected when Delete was pressed, not the one that took its row.
TEST_F(Browser, ADeleteRemovesTheTrackSelectedWhenDeleteWasPressedWhateverMovesMeanwhile) {
  header()->moveSection(header()->visualIndex(COLUMN_BPM), 0);
  clickHeader(COLUMN_BPM);
  // Ascending, ties by key: the five tracks at 70 BPM first.
  ASSERT_EQ(cell(2, COLUMN_NAME), "Song 222");
  ASSERT_EQ(cell(3, COLUMN_NAME), "Song 333");
  clickRow(2);
  const int64_t selected = keys[222];
  QString shownWhileAsked;
  view.tableView()->ask = [&](const QString& text) {
    asked.push_back(text);
    lib.Exec("UPDATE libtracks SET Bpm = 190 WHERE Key = " + std::to_string(selected));
    NotificationHub::defaultCenter()->notification(GetEventString(OrvaneSDK::SRC_RECORDCASE, RCEVT_TRACKSUPDATED), {});
    QTest::qWait(ControllerRecordcase::kTaskUpdatesEveryMs);
    view.onTick();
    QApplication::processEvents();  // the rows are drawn again
    shownWhileAsked = cell(2, COLUMN_NAME);
    return int(TableViewRecordcase::kSecondButton);
  };
  lib.library.Clear();
  QTest::keyClick(view.tableView(), Qt::Key_Delete);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(shownWhileAsked.toStdString(), "Song 333");  // the list was re-sorted while the question was up
  ASSERT_EQ(libraryCommands(), std::vector<uint32_t>{RCCMD_DELETETRACKS});
  EXPECT_EQ(*reinterpret_cast<std::vector<int64_t>*>(lib.library.posted[0].p2), std::vector<int64_t>{selected});
}

// The selection stays on its tracks, not on row numbers, whatever re-sorts the rows: a header
// click, a track moved by a stored value, a reversal. The row the reader treats as the current
// track (what a deck's load note loads) follows too.
TEST_F(Browser, TheSelectionFollowsItsTracksThroughReSortsAndRefreshes) {
  header()->moveSection(header()->visualIndex(COLUMN_BPM), 0);
  // The library's order runs backwards by key: rows 10, 11 and 300 are songs 489, 488 and 199.
  clickRow(10);
  clickRow(11, Qt::ControlModifier);
  clickRow(300, Qt::ControlModifier);
  const std::set<std::string> selected = {"Song 489", "Song 488", "Song 199"};
  const std::string current = "Song 199";
  auto store = [&](int song, int bpm) {
    lib.Exec("UPDATE libtracks SET Bpm = " + std::to_string(bpm) + " WHERE Key = " + std::to_string(keys[size_t(song)]));
    NotificationHub::defaultCenter()->notification(GetEventString(OrvaneSDK::SRC_RECORDCASE, RCEVT_TRACKSUPDATED), {});
    QTest::qWait(ControllerRecordcase::kTaskUpdatesEveryMs);
    view.onTick();
  };
  struct Step {
    const char* what;
    std::function<void()> act;
  };
  const Step steps[] = {
      {"as selected", [] {}},
      {"sorted by BPM", [&] { clickHeader(COLUMN_BPM); }},
      {"a selected track stored at a new BPM", [&] { store(488, 190); }},
      {"a track above the selection stored at a new BPM", [&] { store(0, 185); }},
      {"sorted by BPM the other way", [&] { clickHeader(COLUMN_BPM); }},
      {"sorted by artist", [&] { clickHeader(COLUMN_ARTIST); }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    QApplication::processEvents();
    const QModelIndexList rows = view.tableView()->selectionModel()->selectedRows();
    std::set<std::string> names;
    for (const QModelIndex& i : rows) names.insert(cell(i.row(), COLUMN_NAME).toStdString());
    EXPECT_EQ(rows.size(), 3);
    EXPECT_EQ(names, selected);
    ASSERT_GE(view.tableView()->selectedRow(), 0);
    EXPECT_EQ(cell(view.tableView()->selectedRow(), COLUMN_NAME).toStdString(), current);
    OVTrack* t = nullptr;
    ASSERT_EQ(lib.reader->CurrentTrack(&t), 0);
    EXPECT_EQ(std::string(t->Name()), current);
    t->Release();
  }
  // Deleted, they are the tracks removed.
  lib.library.Clear();
  QTest::keyClick(view.tableView(), Qt::Key_Delete);
  ASSERT_EQ(libraryCommands(), std::vector<uint32_t>{RCCMD_DELETETRACKS});
  std::set<int64_t> deleted;
  for (int64_t k : *reinterpret_cast<std::vector<int64_t>*>(lib.library.posted[0].p2)) deleted.insert(k);
  EXPECT_EQ(deleted, (std::set<int64_t>{keys[489], keys[488], keys[199]}));
}

// Return (or Enter) and the menu's Play item start auto-play from the selection; the menu's Delete
// item behaves as its key. Both keys belong to the table: typed in the filter field they do nothing.
TEST_F(Browser, ReturnAndThePlayItemStartAutoPlayTheDeleteItemActsAsItsKey) {
  TableViewRecordcase* table = view.tableView();
  view.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
  clickRow(7);
  ASSERT_TRUE(table->hasFocus());
  standIn.engine.take();
  const std::function<void()> plays[] = {
      [&] { QTest::keyClick(table, Qt::Key_Return); },
      [&] { QTest::keyClick(table, Qt::Key_Enter, Qt::KeypadModifier); },
      [&] { table->playAction()->trigger(); },
  };
  for (size_t i = 0; i < std::size(plays); ++i) {
    plays[i]();
    EXPECT_EQ(standIn.engine.take(), (std::vector<Posted>{{CMD_NOTEON, 101, 127}})) << i;
  }
  EXPECT_EQ(table->playAction()->shortcut(), QKeySequence(Qt::Key_Return));
  EXPECT_EQ(table->deleteAction()->shortcut(), QKeySequence(Qt::Key_Delete));

  view.editFilter()->setFocus();
  QTest::keyClick(view.editFilter(), Qt::Key_Return);
  QTest::keyClick(view.editFilter(), Qt::Key_Delete);
  flush();
  EXPECT_TRUE(standIn.engine.posted.empty());
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(beeps, 0);

  table->clearSelection();
  table->deleteAction()->trigger();
  EXPECT_EQ(beeps, 1);  // nothing selected
  EXPECT_TRUE(asked.empty());
  clickRow(5);
  clickRow(2, Qt::ControlModifier);
  answer = TableViewRecordcase::kFirstButton;  // "No"
  table->deleteAction()->trigger();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "Are you sure you want to remove the selected items from the list?");
  EXPECT_TRUE(lib.library.posted.empty());
  answer = TableViewRecordcase::kSecondButton;  // "Yes"
  const int64_t k2 = view.trackHeader(2)->llKey, k5 = view.trackHeader(5)->llKey;
  table->deleteAction()->trigger();
  ASSERT_EQ(libraryCommands(), std::vector<uint32_t>{RCCMD_DELETETRACKS});
  EXPECT_EQ(*reinterpret_cast<std::vector<int64_t>*>(lib.library.posted[0].p2), (std::vector<int64_t>{k2, k5}));
  EXPECT_EQ(beeps, 1);
}

// The end of a delete, heard on the record case's task thread.
class DeleteEnd : public OrvaneSDK::ItovraEventHandler {
 public:
  void OnEvent(uint32_t, uint32_t code, uintptr_t, uintptr_t) override {
    if (code != RCEVT_DELETEFINISHED) return;
    std::lock_guard<std::mutex> l(m_mutex);
    ++m_ended;
    m_cv.notify_all();
  }
  // False when the n-th delete did not end within the bound (against a hang only).
  bool Wait(int n) {
    std::unique_lock<std::mutex> l(m_mutex);
    return m_cv.wait_for(l, std::chrono::seconds(300), [&] { return m_ended >= n; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_ended = 0;
};

// A library large enough that the order of a sort is read on a thread of its own, and shows its
// deep rows empty meanwhile. The deletes that the table posts are carried out by a record case on
// the same file, as in the program. The window is tall enough to show all the selected rows.
struct SortThenDelete : Browser {
  static constexpr int kLarge = 24000;
  static constexpr int kFirstSelected = 12000;
  static constexpr int kSelected = 50;

  void SetUp() override {
    Browser::SetUp();
    lib.Exec("BEGIN");
    {
      RowWriter w(lib.db, "libtracks");
      for (int i = kTracks; i < kLarge; ++i) w.Insert(generated(i));
    }
    lib.Exec("COMMIT");
    ASSERT_GE(kLarge, OVPlaylistImpl::BackgroundOrderFrom());
    enumerate();
    view.resize(1000, 2400);
    OVRecordcase* base = nullptr;
    ASSERT_EQ(OVRecordcase::Create(OrvaneSDK::SRC_RECORDCASE, &base), 0);
    rc = base;
    rc->SetAutoScan(0);
    rc->RegisterHandler(&ends);
    ASSERT_EQ(rc->Initialize(lib.path.c_str()), 0);
    // Sorted by BPM, whose order the test reads straight from the file.
    header()->moveSection(header()->visualIndex(COLUMN_BPM), 0);
    clickHeader(COLUMN_BPM);
    settle();
    ASSERT_EQ(view.currentPlaylist()->SortColumn(), COLUMN_BPM);
  }
  void TearDown() override {
    OVPlaylistImpl::HoldBackgroundOrders(false);
    if (rc) {
      rc->Uninitialize();
      rc->UnregisterHandler(&ends);
      rc->Release();
    }
    Browser::TearDown();
  }

  // The browser as the program's idle tick drives it, until the playlist has its order and the
  // rows show it.
  void settle() {
    OVPlaylist* p = view.currentPlaylist();
    for (int i = 0; i < 60000 && p->OrderPending(); ++i) {
      QApplication::processEvents();
      view.onTick();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(p->OrderPending(), 0);
    view.onTick();
    QApplication::processEvents();
  }
  // The idle tick and the window's events for that long: what a DJ's hand takes to reach Delete.
  void runFor(int ms) {
    QElapsedTimer t;
    t.start();
    do {
      QApplication::processEvents();
      view.onTick();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (t.elapsed() < ms);
  }
  // Selects the rows kFirstSelected … + kSelected - 1 with a click and a shift-click, all in sight.
  void selectRows() {
    QTableView* t = view.tableView();
    t->scrollTo(t->model()->index(kFirstSelected, 0), QAbstractItemView::PositionAtTop);
    QApplication::processEvents();
    clickRow(kFirstSelected);
    clickRow(kFirstSelected + kSelected - 1, Qt::ShiftModifier);
    QApplication::processEvents();
    ASSERT_EQ(t->selectionModel()->selectedRows().size(), kSelected);
  }
  // The keys at the selected rows in the file's order for the BPM sort in that direction.
  std::vector<int64_t> keysAt(bool descending) {
    const char* d = descending ? "DESC" : "ASC";
    return Keys("SELECT Key FROM libtracks ORDER BY Bpm " + std::string(d) + ", Key " + d + " LIMIT " +
                std::to_string(kSelected) + " OFFSET " + std::to_string(kFirstSelected));
  }
  std::vector<int64_t> Keys(const std::string& sql) {
    std::vector<int64_t> keys;
    sqlite3_stmt* q = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(lib.db, sql.c_str(), -1, &q, nullptr), SQLITE_OK) << sqlite3_errmsg(lib.db);
    while (q && sqlite3_step(q) == SQLITE_ROW) keys.push_back(sqlite3_column_int64(q, 0));
    sqlite3_finalize(q);
    return keys;
  }
  std::set<int64_t> allKeys() {
    const std::vector<int64_t> k = Keys("SELECT Key FROM libtracks");
    return std::set<int64_t>(k.begin(), k.end());
  }
  // The table's Delete action, answered "Yes"; what it posts goes to the record case. False when it
  // posted no delete.
  bool deleteSelection() {
    lib.library.Clear();
    view.tableView()->deleteAction()->trigger();
    std::vector<RecordingLibrary::Posted> posted;
    posted.swap(lib.library.posted);
    bool sent = false;
    for (const RecordingLibrary::Posted& c : posted) {
      if (c.command != RCCMD_DELETETRACKS) {
        lib.library.posted.push_back(c);  // released with the rest
        continue;
      }
      rc->PostCommand(c.command, c.p1, c.p2);  // the record case takes the list and the reference
      EXPECT_TRUE(ends.Wait(++deletes));
      sent = true;
    }
    // As in the program, the browser hears the end of the delete.
    if (sent) inject(OrvaneSDK::SRC_RECORDCASE, RCEVT_DELETEFINISHED);
    return sent;
  }

  OVRecordcase* rc = nullptr;
  DeleteEnd ends;
  int deletes = 0;
};

// A header click, then the selection deleted through the table's Delete action at a delay after it,
// on the program's idle tick: the tracks gone are exactly the tracks selected before the click,
// whether the new order showed by then (the selection followed them to their new rows) or not,
// never a key 0 and never fewer. Held: the order is not read until after the delete, so the rows
// show no track throughout.
TEST_F(SortThenDelete, TheRowsSelectedAreGoneWhateverTheDelayAfterAHeaderClick) {
  desktop_testing::ScriptedAlerts alerts;
  struct Case {
    const char* what;
    int delayMs;
    bool held;
  };
  const Case cases[] = {{"held", 0, true},    {"0 ms", 0, false},     {"held", 150, true},   {"20 ms", 20, false},
                        {"50 ms", 50, false}, {"100 ms", 100, false}, {"200 ms", 200, false}, {"300 ms", 300, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.delayMs) + " ms");
    settle();
    selectRows();
    const bool descending = view.currentPlaylist()->SortDescending() != 0;
    const std::vector<int64_t> before = keysAt(descending);
    // What the DJ sees selected: the rows of the file's order.
    for (int i = 0; i < kSelected; i += 7) {
      char name[32];
      std::snprintf(name, sizeof name, "Song %03d", int(before[size_t(i)] - keys.front()));
      ASSERT_EQ(cell(kFirstSelected + i, COLUMN_NAME), name) << i;
    }
    OVPlaylistImpl::HoldBackgroundOrders(c.held);
    clickHeader(COLUMN_BPM);
    ASSERT_EQ(view.currentPlaylist()->SortDescending() != 0, !descending);
    runFor(c.delayMs);
    if (c.held) {
      ASSERT_NE(view.currentPlaylist()->OrderPending(), 0);
    }

    const std::set<int64_t> was = allKeys();
    ASSERT_TRUE(deleteSelection());
    OVPlaylistImpl::HoldBackgroundOrders(false);
    const std::set<int64_t> now = allKeys();
    EXPECT_EQ(was.size() - now.size(), size_t(kSelected));
    std::set<int64_t> gone;
    for (int64_t k : was)
      if (!now.count(k)) gone.insert(k);
    EXPECT_EQ(gone, std::set<int64_t>(before.begin(), before.end()));
    EXPECT_TRUE(alerts.asked.empty());
  }
  // The file lost exactly the rows deleted.
  EXPECT_EQ(allKeys().size(), size_t(kLarge - kSelected * int(std::size(cases))));
}

// While a header click's order is still being read, the selection keeps its tracks (their rows are
// not known yet); once it arrives, the selection is on the rows that show them.
TEST_F(SortThenDelete, TheSelectionMovesToItsTracksOnceTheNewOrderArrives) {
  selectRows();
  std::set<int64_t> selected;
  for (int r = kFirstSelected; r < kFirstSelected + kSelected; ++r) selected.insert(view.trackHeader(r)->llKey);
  ASSERT_EQ(selected.size(), size_t(kSelected));
  ASSERT_EQ(selected.count(0), 0u);
  OVPlaylistImpl::HoldBackgroundOrders(true);
  clickHeader(COLUMN_BPM);
  runFor(50);
  ASSERT_NE(view.currentPlaylist()->OrderPending(), 0);
  EXPECT_EQ(view.tableView()->selectionModel()->selectedRows().size(), kSelected);
  OVPlaylistImpl::HoldBackgroundOrders(false);
  settle();
  runFor(20);
  const QModelIndexList rows = view.tableView()->selectionModel()->selectedRows();
  std::set<int64_t> shown;
  for (const QModelIndex& i : rows) shown.insert(view.trackHeader(i.row())->llKey);
  EXPECT_EQ(rows.size(), kSelected);
  EXPECT_EQ(shown, selected);
}

// Rows selected while they show no track (their order is still being read) are not known: nothing
// is deleted, and the DJ is told.
TEST_F(SortThenDelete, RowsSelectedWhileTheyShowNoTrackAreNotDeletedAndTheDjIsTold) {
  desktop_testing::ScriptedAlerts alerts;
  OVPlaylistImpl::HoldBackgroundOrders(true);
  clickHeader(COLUMN_BPM);
  runFor(50);
  selectRows();
  ASSERT_EQ(cell(kFirstSelected, COLUMN_NAME), "");  // shown without a track
  const std::set<int64_t> was = allKeys();
  EXPECT_FALSE(deleteSelection());
  EXPECT_EQ(allKeys(), was);
  ASSERT_EQ(alerts.asked.size(), 1u);
  EXPECT_EQ(alerts.asked[0].message, "The selected tracks were not removed.");
  // Once the rows show their tracks, the same selection deletes them.
  OVPlaylistImpl::HoldBackgroundOrders(false);
  settle();
  runFor(20);
  const std::vector<int64_t> shown = keysAt(view.currentPlaylist()->SortDescending() != 0);
  ASSERT_TRUE(deleteSelection());
  std::set<int64_t> expected = was;
  for (int64_t k : shown) expected.erase(k);
  EXPECT_EQ(allKeys(), expected);
  EXPECT_EQ(alerts.asked.size(), 1u);
}

TEST_F(Browser, MovingAndResizingColumnsStoresThemInThePlaylist) {
  OVPlaylist* p = view.currentPlaylist();
  // The user drags "Song Name" to the front.
  header()->moveSection(header()->visualIndex(COLUMN_NAME), 0);
  EXPECT_EQ(libraryCommands(), std::vector<uint32_t>{RCCMD_UPDATEPLAYLIST});
  for (int c = 0; c < 22; ++c) {
    COLUMNHEADER h{};
    p->GetColumn(c, &h);
    EXPECT_EQ(h.iPosition, header()->visualIndex(c)) << c;
  }
  COLUMNHEADER name{};
  p->GetColumn(COLUMN_NAME, &name);
  EXPECT_EQ(name.iPosition, 0);
  lib.library.Clear();
  header()->resizeSection(COLUMN_BPM, 123);
  EXPECT_EQ(libraryCommands(), std::vector<uint32_t>{RCCMD_UPDATEPLAYLIST});
  COLUMNHEADER bpm{};
  p->GetColumn(COLUMN_BPM, &bpm);
  EXPECT_EQ(bpm.iWidth, 123);
}

TEST_F(Browser, SelectingAPlaylistRebuildsItsColumnsWithoutStoringThem) {
  OVPlaylist* p = view.currentPlaylist();
  // Another layout in the playlist, as another session stored it; numbers out of range among them.
  COLUMNHEADER a{}, b{};
  p->GetColumn(COLUMN_ARTIST, &a);
  p->GetColumn(COLUMN_YEAR, &b);
  std::swap(a.iPosition, b.iPosition);
  a.iWidth = 211;
  p->SetColumn(COLUMN_ARTIST, &a);
  p->SetColumn(COLUMN_YEAR, &b);
  COLUMNHEADER bad{};
  p->GetColumn(COLUMN_KIND, &bad);
  bad.eColumn = 40;
  bad.iPosition = -3;
  p->SetColumn(COLUMN_KIND, &bad);
  p->Retain();
  readerTarget.take();
  // The reader selects the library again (as after a re-enumeration).
  inject(OrvaneSDK::SRC_READER, RDREVT_PLAYLISTSELECTED, reinterpret_cast<uintptr_t>(p));
  p->Release();
  EXPECT_EQ(header()->visualIndex(COLUMN_ARTIST), a.iPosition);
  EXPECT_EQ(header()->visualIndex(COLUMN_YEAR), b.iPosition);
  EXPECT_EQ(header()->sectionSize(COLUMN_ARTIST), 211);
  EXPECT_TRUE(lib.library.posted.empty());
  COLUMNHEADER after{};
  p->GetColumn(COLUMN_ARTIST, &after);
  EXPECT_EQ(after.iPosition, a.iPosition);  // not rewritten from the table's moves
  // A sort column out of range from the reader is held to the table's columns.
  inject(OrvaneSDK::SRC_READER, RDREVT_SORTCHANGED, 99, 1);
  EXPECT_EQ(header()->sortIndicatorSection(), 21);
}

TEST_F(Browser, PlaylistsComeFromTheReaderAndTheComboAsksItToSelect) {
  lib.Exec("INSERT INTO adsplaylists (Name, Sort, SortOrder) VALUES ('Audio CD', 20, 0)");
  const int64_t disc = sqlite3_last_insert_rowid(lib.db);
  lib.Exec("INSERT INTO sources VALUES (NULL, '" + std::to_string(disc) + "', 3, '/dev/sr0')");
  // The library's disc scan ends: the browser asks the reader for the playlists again.
  inject(OrvaneSDK::SRC_RECORDCASE, RCEVT_DISCSCANFINISHED);
  flush();
  ASSERT_EQ(readerTarget.take(), (std::vector<Posted>{{RDRCMD_ENUMERATE, 0, 0}}));
  ASSERT_EQ(view.comboPlaylists()->count(), 2);
  EXPECT_EQ(view.comboPlaylists()->itemText(1), "Audio CD");
  EXPECT_EQ(view.comboPlaylists()->currentIndex(), 0);

  // The user picks the disc: the reader is asked, and its answer changes the browser.
  view.comboPlaylists()->activated(1);
  const auto sent = readerTarget.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, RDRCMD_SELECTPLAYLIST);
  flush();
  ASSERT_NE(view.currentPlaylist(), nullptr);
  EXPECT_EQ(view.currentPlaylist()->Kind(), PLAYLIST_AUDIODISC);
  EXPECT_EQ(view.comboPlaylists()->currentIndex(), 1);
  EXPECT_EQ(view.trackCount(), 0u);
  // Nothing chosen: nothing asked.
  view.changePlaylist(-1);
  view.changePlaylist(2);
  EXPECT_TRUE(readerTarget.posted.empty());

  // The disc gets its name from CDDB: the entry is renamed in place.
  view.currentPlaylist()->SetName("Greatest Hits");
  inject(OrvaneSDK::SRC_RECORDCASE, RCEVT_PLAYLISTUPDATED, reinterpret_cast<uintptr_t>(view.currentPlaylist()));
  EXPECT_EQ(view.comboPlaylists()->itemText(1), "Greatest Hits");
  EXPECT_EQ(view.comboPlaylists()->count(), 2);
  EXPECT_EQ(view.comboPlaylists()->currentIndex(), 1);

  // Cleared: no current playlist is reached for through the list's old entries.
  inject(OrvaneSDK::SRC_READER, RDREVT_PLAYLISTSCLEARED);
  EXPECT_EQ(view.comboPlaylists()->count(), 0);
  EXPECT_EQ(view.playlistCount(), 0);
}

TEST_F(Browser, WithoutACurrentPlaylistActionsDoNothing) {
  ControllerRecordcase empty;
  empty.tableView()->beep = [] {};
  empty.setFilter("x");
  empty.didClickTableColumn(3);
  empty.columnDidResize(3, 50);
  empty.columnDidMove();
  empty.highlightTrack(nullptr);
  EXPECT_EQ(empty.trackCount(), 0u);
  EXPECT_EQ(empty.cellText(0, 3), "");
  EXPECT_EQ(empty.sortDirectionNext(3), 1);
  EXPECT_TRUE(lib.library.posted.empty());
}

TEST_F(Browser, HighlightSelectsTheTrackAndBringsItNearTheTop) {
  OVTrack* t = nullptr;
  ASSERT_EQ(view.currentPlaylist()->GetTrack(&t, 300), 0);
  readerTarget.take();
  view.highlightTrack(t);
  EXPECT_EQ(view.tableView()->selectedRow(), 300);
  const int top = view.tableView()->rowAt(0);
  const int bottom = view.tableView()->rowAt(view.tableView()->viewport()->height() - 1);
  EXPECT_LE(top, 300);
  EXPECT_GE(bottom, 300);
  EXPECT_LE(300 - top, 2);  // near the top
  // Scrolling a track into view selects nothing.
  view.ensureVisible(t);
  EXPECT_EQ(view.tableView()->selectedRow(), -1);
  t->Release();
}


// Wheel turns down the library and back up: after each, the scroll bar in the window's backing
// store is the bar as drawn afresh.
TEST_F(Browser, WheelScrollingShowsOneThumbWhereTheRowsAre) {
  QTableView* table = view.tableView();
  QScrollBar* bar = table->verticalScrollBar();
  QApplication::processEvents();
  ASSERT_GT(bar->maximum(), 0);
  for (int n = 0; n < 60; ++n) {
    const QPoint at = table->viewport()->rect().center();
    QWheelEvent wheel(at, table->viewport()->mapToGlobal(at), QPoint(), QPoint(0, n < 40 ? -120 : 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(table->viewport(), &wheel);
    QApplication::processEvents();
    const QImage shown = view.screen()->grabWindow(view.winId()).toImage();
    const QRect r(bar->mapTo(&view, QPoint(0, 0)), bar->size());
    const QImage fresh = bar->grab().toImage().convertToFormat(shown.format());
    // What the window shows of the bar is what the bar draws now: no thumb left behind.
    EXPECT_EQ(shown.copy(r), fresh) << "wheel turn " << n << " value " << bar->value();
  }
}

}  // namespace

}  // namespace controller_recordcase_test
