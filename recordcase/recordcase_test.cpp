// The record case on a real library file: the add, delete, update and scan tasks as their events
// and rows show them, auto-scan, aborts, failed writes, hostile folders and dropped commands.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "recordcase/library_tasks.h"
#include "recordcase/playlist_impl.h"
#include "recordcase/reader.h"
#include "recordcase/processor.h"
#include "recordcase/recordcase.h"
#include "recordcase/recordcase_impl.h"
#include "recordcase/scan_task.h"
#include "recordcase/testing/hostile_library.h"
#include "recordcase/testing/library.h"
#include "recordcase/testing/recordcase_events.h"
#include "recordcase/testing/refusing_folder.h"
#include "recordcase/track_cache.h"

// The file compiles in one unit with its neighbours: its names stay in a namespace of its own.
namespace recordcase_test {

using namespace tarn_testing;
namespace fs = std::filesystem;

namespace {

// A library track read through a playlist, with no file behind it.
class LibraryTrackOf : public OVTrackImpl {
 public:
  explicit LibraryTrackOf(OVPlaylist* playlist) : OVTrackImpl(playlist) {}
  int PutTo(sqlite3* db) override { return OVTrackImpl::PutTo(db, "libtracks"); }
  int UpdateTo(sqlite3* db, SaveWhat what) override { return OVTrackImpl::UpdateTo(db, "libtracks", what); }
};

void Touch(const std::string& path, const std::string& text = "not audio") { std::ofstream(path) << text; }

class RecordcaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, OVTrack::Initialize());
    OVRecordcase* base = nullptr;
    ASSERT_EQ(0, OVRecordcase::Create(OrvaneSDK::SRC_RECORDCASE, &base));
    rc = static_cast<OVRecordcaseImpl*>(base);
    fs::create_directories(music);
  }
  void TearDown() override {
    if (rc) {
      rc->Uninitialize();
      log.Detach(rc);
      rc->Release();
    }
    SetBusyTimeoutMs(kDefaultBusyTimeoutMs);
    OVTrack::Uninitialize();
  }
  // Starts the library and returns once its start-up work is done and nothing runs. Auto-scan is
  // set only then: the start-up drive scan asks for an analysis scan when it is on.
  void Start(bool autoScan) {
    rc->SetAutoScan(false);
    ASSERT_EQ(0, log.InitializeSettled(rc, lib.c_str()));
    rc->SetAutoScan(autoScan);
  }
  size_t Add(const std::vector<std::string>& paths) {
    const size_t at = log.Size();
    rc->PostCommand(RCCMD_ADDFILES, reinterpret_cast<uintptr_t>(PathArray(paths)), 0);
    return at;
  }
  // For handlers on the task thread: posts a command and holds the task thread until the command
  // thread has handled it (the command thread lets go of a marker playlist queued after it).
  void PostAndWait(uint32_t command, uintptr_t p1 = 0) {
    auto* marker = new StorePlaylist(rc);
    marker->Retain();
    rc->PostCommand(command, p1, 0);
    // A disc update without a disc is refused on the command thread, which lets the playlist go.
    rc->PostCommand(RCCMD_UPDATEDISC, 0, reinterpret_cast<uintptr_t>(static_cast<OVPlaylist*>(marker)));
    while (marker->RetainCount() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    marker->Release();
  }
  // The n-th logged event with this code from `from` on.
  LoggedEvent Nth(uint32_t code, size_t from = 0, size_t n = 0) {
    for (const auto& e : log.Events(from))
      if (!e.idle && e.code == code && n-- == 0) return e;
    ADD_FAILURE() << "no event " << code;
    return {};
  }
  std::vector<std::string> Wavs(int n, const std::string& prefix = "t") {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) {
      v.push_back(music + "/" + prefix + std::to_string(i) + ".wav");
      EXPECT_TRUE(MakeWav(v.back()));
    }
    return v;
  }
  std::vector<std::string> Rows(const char* column = "Path") {
    return Column(lib, (std::string("SELECT ") + column + " FROM libtracks ORDER BY Key").c_str());
  }

  TempDir dir;
  std::string lib = dir.file("lib.ovl");
  std::string music = dir.file("music");
  EventLog log;
  OVRecordcaseImpl* rc = nullptr;
};

TEST_F(RecordcaseTest, AddingAFolderWithoutAutoScanStoresItsAudioAndStartsNoScan) {
  Start(false);
  Wavs(3);
  ASSERT_TRUE(MakeMp3(music + "/song.mp3", dir));
  fs::create_directories(music + "/sub");
  ASSERT_TRUE(MakeMp3(music + "/sub/deep.mp3", dir));
  Touch(music + "/readme.txt");
  Touch(music + "/.hidden.wav");

  const size_t at = Add({music});
  const size_t end = log.WaitFor(RCEVT_ADDFINISHED, at);
  std::vector<uint32_t> codes = log.Codes(at);
  ASSERT_EQ(codes.size(), 7u);
  EXPECT_EQ(codes.front(), RCEVT_ADDSTARTED);
  EXPECT_EQ(codes.back(), RCEVT_ADDFINISHED);
  EXPECT_EQ(log.Count(RCEVT_TRACKADDED, at), 5u);
  const LoggedEvent finished = Nth(RCEVT_ADDFINISHED, at);
  EXPECT_EQ(finished.p1, 5u);  // stored
  EXPECT_EQ(finished.p2, 1u);  // passed over: the text file (the hidden file is never looked at)

  std::set<std::string> reported;
  for (const auto& e : log.Events(at))
    if (e.code == RCEVT_TRACKADDED) reported.insert(e.track);
  const std::vector<std::string> rows = Rows();
  EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), reported);
  for (const std::string& s : Rows("Status")) EXPECT_EQ(s, "3");

  log.WaitIdle(end);
  EXPECT_EQ(rc->Scanning(), 0);
  EXPECT_EQ(log.Count(RCEVT_SCANSTAGE1), 0u);

  // Asked for, the scan runs both stages over all five and stores the results.
  const size_t scan = log.Size();
  rc->PostCommand(RCCMD_SCANTRACKS, 0, 0);
  log.WaitFor(RCEVT_SCANFINISHED, scan);
  std::vector<uint32_t> expected;
  for (int i = 0; i < 5; ++i) expected.insert(expected.end(), {RCEVT_SCANSTAGE1, RCEVT_TRACKSUPDATED});
  for (int i = 0; i < 5; ++i) expected.insert(expected.end(), {RCEVT_SCANSTAGE2, RCEVT_TRACKSUPDATED});
  expected.push_back(RCEVT_SCANFINISHED);
  EXPECT_EQ(log.Codes(scan), expected);
  for (uint32_t stage : {RCEVT_SCANSTAGE1, RCEVT_SCANSTAGE2})
    for (int i = 0; i < 5; ++i) {
      const LoggedEvent e = Nth(stage, scan, i);
      EXPECT_EQ(e.info.done, i + 1);
      EXPECT_EQ(e.info.total, 5);
    }
  for (const std::string& s : Rows("Status")) EXPECT_EQ(s, "0");
  for (const std::string& s : Rows("length(Cues)")) EXPECT_EQ(s, "104");
  EXPECT_EQ(OVTaskSqlScanTracks::lTracksForStage1.load(), 0);
}

TEST_F(RecordcaseTest, AutoScanStartsAfterAnAddAndTheSameFileTwiceIsOneRow) {
  Start(true);
  const auto files = Wavs(2);
  const size_t at = Add({files[0], files[1], files[0]});
  // The scan that follows the add: a scan the start-up asked for may end before the add begins.
  log.WaitFor(RCEVT_SCANFINISHED, log.WaitFor(RCEVT_ADDFINISHED, at));
  EXPECT_EQ(log.Count(RCEVT_TRACKADDED, at), 3u);
  EXPECT_EQ(Rows().size(), 2u);
  EXPECT_EQ(log.Count(RCEVT_SCANSTAGE1, at), 2u);
  EXPECT_EQ(log.Count(RCEVT_SCANSTAGE2, at), 2u);
  const LoggedEvent last = Nth(RCEVT_SCANSTAGE2, at, 1);
  EXPECT_EQ(last.info.done, 2);
  EXPECT_EQ(last.info.total, 2);
  for (const std::string& s : Rows("Status")) EXPECT_EQ(s, "0");
}

TEST_F(RecordcaseTest, NotAudioFilesCountTowardsStillSearchingAcrossAdds) {
  Start(false);
  for (int i = 0; i < 250; ++i) Touch(music + "/n" + std::to_string(i) + ".txt");
  int32_t counter = OVTaskSqlAddToLibrary::SkippedFilesCounter();
  size_t expected = 0;
  for (int i = 0; i < 250; ++i)
    if (++counter > 100) counter = 0, ++expected;
  const size_t at = Add({music});
  log.WaitFor(RCEVT_ADDFINISHED, at);
  EXPECT_EQ(log.Count(RCEVT_STILLSEARCHING, at), expected);
  EXPECT_EQ(OVTaskSqlAddToLibrary::SkippedFilesCounter(), counter);
  EXPECT_EQ(Nth(RCEVT_ADDFINISHED, at).p2, 250u);
  EXPECT_TRUE(Rows().empty());
}

TEST_F(RecordcaseTest, HostileFolderEntriesAreAddedCleanlyOrPassedOverAndCounted) {
  Start(false);
  const std::vector<std::string> good = {
      music + "/dir.mp3/inner.wav",  // a folder named like an MP3 is walked, not read
      music + "/it's \"quoted\".wav",
      music + "/100% _pure_.wav",
      music + "/new\nline.wav",
      music + "/bad\xff\xfe utf8.wav",
      music + "/loop/../ok.wav",
  };
  fs::create_directories(music + "/dir.mp3");
  fs::create_directories(music + "/loop");
  for (size_t i = 0; i + 1 < good.size(); ++i) ASSERT_TRUE(MakeWav(good[i])) << i;
  ASSERT_TRUE(MakeWav(music + "/ok.wav"));
  // A link back to an ancestor, and a second way into the same folder.
  fs::create_directory_symlink(music, music + "/loop/again");
  fs::create_directory_symlink(music + "/dir.mp3", music + "/alias");
  Touch(music + "/garbage.wav", "RIFF....WAVEjunk");  // says WAV, is none
  Touch(music + "/unreadable.mp3", "\xff\xfb\x90");
  chmod((music + "/unreadable.mp3").c_str(), 0);
  fs::create_symlink(music + "/gone.wav", music + "/dangling.wav");
  Touch(music + "/.x.wav");

  const size_t at = Add({music});
  log.WaitFor(RCEVT_ADDFINISHED, at);
  const LoggedEvent finished = Nth(RCEVT_ADDFINISHED, at);
  EXPECT_EQ(finished.p1, 6u);
  EXPECT_EQ(finished.p2, 3u);  // garbage, unreadable, dangling
  EXPECT_EQ(log.Count(RCEVT_TRACKADDED, at), 6u);

  // Every file once, under the name it has, whichever way the walk reached it first.
  std::set<std::string> stored;
  for (const std::string& url : Rows()) stored.insert(fs::weakly_canonical(FileUrlToPath(url.c_str())).string());
  std::set<std::string> want;
  for (size_t i = 0; i + 1 < good.size(); ++i) want.insert(fs::weakly_canonical(good[i]).string());
  want.insert(music + "/ok.wav");
  EXPECT_EQ(stored, want);
  EXPECT_EQ(Rows().size(), 6u);
  EXPECT_EQ(Rows("Name").size(), 6u);
}

// An add reports each batch once it is committed. A batch ends once it holds its fewest tracks and
// has been open for the batch span, or at once when it holds its most: an abort on the first report
// keeps that batch (and at most what the task stored before it saw the abort), never the whole add.
struct AbortCase {
  const char* what;
  int spanMs;
  size_t files, storedAtLeast, storedBelow;
};
class RecordcaseAbortTest : public RecordcaseTest, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(RecordcaseAbortTest, AnAbortMidAddKeepsAndReportsWhatWasStored) {
  const AbortCase& c = GetParam();
  OVTaskSqlAddToLibrary::SetBatchSpan(c.spanMs);
  struct Restore {
    ~Restore() { OVTaskSqlAddToLibrary::SetBatchSpan(OVTaskSqlAddToLibrary::kBatchSpanMs); }
  } restore;
  Start(false);
  const auto files = Wavs(static_cast<int>(c.files));
  // Aborted as soon as the first stored tracks are reported.
  log.onEvent = [&](const LoggedEvent& e) {
    if (e.code == RCEVT_TRACKADDED) rc->Abort();
  };
  const size_t at = Add({music});
  log.WaitFor(RCEVT_ADDFINISHED, at);
  log.onEvent = nullptr;
  const size_t stored = Rows().size();
  EXPECT_GE(stored, c.storedAtLeast);
  EXPECT_LT(stored, c.storedBelow);
  EXPECT_EQ(log.Count(RCEVT_TRACKADDED, at), stored);
  EXPECT_EQ(Nth(RCEVT_ADDFINISHED, at).p1, stored);
  EXPECT_EQ(log.Codes(at).back(), RCEVT_ADDFINISHED);
}

constexpr size_t kFewest = OVTaskSqlAddToLibrary::kBatch, kMost = OVTaskSqlAddToLibrary::kBatchMost;
INSTANTIATE_TEST_SUITE_P(
    Batches, RecordcaseAbortTest,
    ::testing::Values(AbortCase{"a batch as soon as it holds its fewest tracks", 0, 3 * kFewest, 1, 3 * kFewest},
                      AbortCase{"a batch of the most tracks however long the span", 3600 * 1000, 2 * kMost + 10,
                                kMost, 2 * kMost}),
    [](const ::testing::TestParamInfo<AbortCase>& info) { return info.param.spanMs ? "MostTracks" : "FewestTracks"; });

TEST_F(RecordcaseTest, ANewTaskDoesNotAbortAnAddButTheAbortCommandDoes) {
  Start(false);
  const auto files = Wavs(static_cast<int>(OVTaskSqlAddToLibrary::kBatch) * 2);
  log.onEvent = [&](const LoggedEvent& e) {
    if (e.code != RCEVT_ADDSTARTED) return;
    OVArray* none = nullptr;
    OVArray::Create(&none);
    PostAndWait(RCCMD_UPDATETRACKS, reinterpret_cast<uintptr_t>(none));
    PostAndWait(RCCMD_PAUSESCAN);
  };
  size_t at = Add({music});
  log.WaitFor(RCEVT_ADDFINISHED, at);
  log.onEvent = nullptr;
  EXPECT_EQ(Rows().size(), files.size());
  EXPECT_EQ(Nth(RCEVT_ADDFINISHED, at).p1, files.size());
  // The update queued during the add runs after it: let it end before its file goes, or it would
  // meet the new file and report a failed write amid the next add's events.
  const size_t mark = log.Size();
  rc->Processor()->PostCommand(OrvaneSDK::CMD_IDLE, 0, 0);
  auto idleDone = [&] {
    for (const auto& e : log.Events(mark))
      if (e.idle && e.code == OrvaneSDK::EVT_IDLEDONE) return true;
    return false;
  };
  for (int i = 0; i < 60000 && !idleDone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(idleDone());

  tarn_testing::RemoveLibraryFile(lib);  // nothing holds it between tasks: start over on a new file
  log.onEvent = [&](const LoggedEvent& e) {
    if (e.code == RCEVT_ADDSTARTED) PostAndWait(RCCMD_ABORT);
  };
  at = Add(files);
  log.WaitFor(RCEVT_ADDFINISHED, at);
  log.onEvent = nullptr;
  EXPECT_EQ(Rows().size(), 0u);  // aborted before its first entry
  EXPECT_EQ(log.Codes(at), (std::vector<uint32_t>{RCEVT_ADDSTARTED, RCEVT_ADDFINISHED}));
}

TEST_F(RecordcaseTest, DeletingFromTheLibraryAndFromADisc) {
  Start(false);
  Wavs(4);
  log.WaitFor(RCEVT_ADDFINISHED, Add({music}));
  std::vector<std::string> keys = Rows("Key");
  ASSERT_EQ(keys.size(), 4u);

  struct Case {
    bool disc;
    size_t rowsAfter;
  } cases[] = {{true, 4}, {false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disc ? "disc" : "library");
    auto* keyList = new std::vector<int64_t>{std::stoll(keys[0]), std::stoll(keys[1]), std::stoll(keys[3])};
    const size_t at = log.Size();
    rc->PostCommand(RCCMD_DELETETRACKS, reinterpret_cast<uintptr_t>(new StorePlaylist(rc, c.disc)),
                    reinterpret_cast<uintptr_t>(keyList));
    log.WaitFor(RCEVT_DELETEFINISHED, at);
    EXPECT_EQ(log.Codes(at), (std::vector<uint32_t>{RCEVT_DELETESTARTED, RCEVT_TRACKDELETED, RCEVT_TRACKDELETED,
                                                    RCEVT_TRACKDELETED, RCEVT_DELETEFINISHED}));
    EXPECT_EQ(Nth(RCEVT_DELETESTARTED, at).p1, 3u);
    EXPECT_EQ(Rows().size(), c.rowsAfter);
  }
  EXPECT_EQ(Rows("Key"), std::vector<std::string>{keys[2]});
}

// A key 0 stands for a row whose track the sender could not tell: the list is refused whole, told
// as a refused delete, and the rows it names beside it stay.
TEST_F(RecordcaseTest, ADeleteListHoldingAKeyZeroIsRefusedAndRemovesNothing) {
  Start(false);
  Wavs(3);
  log.WaitFor(RCEVT_ADDFINISHED, Add({music}));
  const std::vector<std::string> keys = Rows("Key");
  ASSERT_EQ(keys.size(), 3u);
  const int64_t first = std::stoll(keys[0]), last = std::stoll(keys[2]);
  const std::vector<int64_t> lists[] = {{0}, {first, 0, last}, {first, last, 0}};
  for (const std::vector<int64_t>& list : lists) {
    SCOPED_TRACE(::testing::PrintToString(list));
    const size_t at = log.Size();
    rc->PostCommand(RCCMD_DELETETRACKS, reinterpret_cast<uintptr_t>(new StorePlaylist(rc)),
                    reinterpret_cast<uintptr_t>(new std::vector<int64_t>(list)));
    log.WaitFor(RCEVT_DELETEFINISHED, at);
    EXPECT_EQ(log.Codes(at), (std::vector<uint32_t>{RCEVT_DELETESTARTED, RCEVT_WRITEFAILED, RCEVT_DELETEFINISHED}));
    EXPECT_EQ(Nth(RCEVT_WRITEFAILED, at).p1, uintptr_t{RCCMD_DELETETRACKS});
    EXPECT_EQ(Nth(RCEVT_WRITEFAILED, at).p2, uintptr_t{RCWRITE_OTHER});
    EXPECT_EQ(Rows("Key"), keys);
  }
}

TEST_F(RecordcaseTest, ASavedTrackIsWrittenByTheTaskThread) {
  Start(false);
  Wavs(2);
  log.WaitFor(RCEVT_ADDFINISHED, Add({music}));

  // Tracks read through a playlist whose sink is the record case, as the reader hands them out.
  auto* playlist = new StorePlaylist(rc);
  std::vector<OVTrackImpl*> tracks;
  {
    sqlite3* db = OpenConnection(lib.c_str());
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM libtracks ORDER BY Key", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      OVTrackImpl* t = nullptr;
      ASSERT_EQ(0, OVTrackImpl::Create(st, playlist, &t));
      tracks.push_back(t);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  playlist->Release();
  ASSERT_EQ(tracks.size(), 2u);

  size_t at = log.Size();
  tracks[0]->SetRating(80);
  EXPECT_EQ(0, tracks[0]->Save(SAVE_ALL));
  log.WaitFor(RCEVT_TRACKSUPDATED, at);
  EXPECT_EQ(Rows("Rating"), (std::vector<std::string>{"80", "0"}));

  // Several in one task, one event.
  at = log.Size();
  OVArray* both = nullptr;
  OVArray::Create(&both);
  for (OVTrackImpl* t : tracks) {
    t->SetComment("edited");
    both->Add(t);
  }
  rc->PostCommand(RCCMD_UPDATETRACKS, reinterpret_cast<uintptr_t>(both), 0);
  const size_t done = log.WaitFor(RCEVT_TRACKSUPDATED, at);
  EXPECT_EQ(Rows("Comment"), (std::vector<std::string>{"edited", "edited"}));

  // An empty list writes nothing and says nothing.
  OVArray* none = nullptr;
  OVArray::Create(&none);
  rc->PostCommand(RCCMD_UPDATETRACKS, reinterpret_cast<uintptr_t>(none), 0);
  log.WaitIdle(done);
  EXPECT_EQ(log.Count(RCEVT_TRACKSUPDATED, done), 0u);

  // A track whose row was deleted meanwhile writes nothing and says nothing. The playlist update
  // queued behind it shows when it has run.
  {
    sqlite3* db = OpenConnection(lib.c_str());
    ASSERT_EQ(SQLITE_OK, ExecFormatted(db, "DELETE FROM libtracks WHERE Key = %lld",
                                       static_cast<long long>(tracks[0]->Key())));
    sqlite3_close(db);
  }
  at = log.Size();
  tracks[0]->SetRating(20);
  EXPECT_EQ(0, tracks[0]->Save(SAVE_ALL));
  rc->PostCommand(RCCMD_UPDATEPLAYLIST, reinterpret_cast<uintptr_t>(static_cast<OVPlaylist*>(new StorePlaylist(rc))),
                  0);
  log.WaitFor(RCEVT_PLAYLISTUPDATED, at);
  EXPECT_EQ(log.Codes(at), std::vector<uint32_t>{RCEVT_PLAYLISTUPDATED});
  EXPECT_EQ(Rows("Rating"), std::vector<std::string>{"0"});

  // After the library stops, a save has nowhere to go and says so.
  rc->Uninitialize();
  EXPECT_EQ(1, tracks[1]->Save(SAVE_ALL));
  for (OVTrackImpl* t : tracks) EXPECT_EQ(t->RetainCount(), 1);
  for (OVTrackImpl* t : tracks) t->Release();
}

// A saved track is written in a transaction the readers are told of: one that changed no column
// the sort or the filter reads leaves every remembered order as it is, and one that may move its
// row places that row again; either way the rows are the paging statement's rows.
TEST_F(RecordcaseTest, SavingATrackKeepsTheReadersOrdersAndPlacesAMovedRowAgain) {
  Start(false);
  Wavs(12);
  log.WaitFor(RCEVT_ADDFINISHED, Add({music}));
  OVReader* base = nullptr;
  ASSERT_EQ(0, OVReader::Create(OrvaneSDK::SRC_READER, &base));
  auto* reader = static_cast<OVReaderImpl*>(base);
  ASSERT_EQ(0, reader->Initialize(rc));
  reader->EnumeratePlaylists();
  OVPlaylist* current = nullptr;
  ASSERT_EQ(0, reader->CurrentPlaylist(&current));
  auto* p = static_cast<OVPlaylistImplLibrary*>(current);
  auto keys = [&](bool byOffset) {
    std::vector<TRACKHEADER> rows(p->TrackCount(0));
    EXPECT_EQ(0, byOffset ? p->GetTracksByOffset(rows.data(), 0, rows.size()) : p->GetTracks(rows.data(), 0, rows.size()));
    std::vector<std::string> out;
    for (const TRACKHEADER& h : rows) out.push_back(std::to_string(h.llKey) + " " + h.aszFields[COLUMN_PLAYCOUNT] +
                                                    " " + h.aszFields[COLUMN_RATING] + " " + h.aszFields[COLUMN_NAME]);
    return out;
  };
  struct Case {
    Columns sort;
    const char* filter;
    SaveWhat save;
    int placed;  // rows taken out and put in again; -1 where it depends on the values before
  } cases[] = {
      // Play data under sorts and filters that do not read it (ties and columns of two parts too).
      {COLUMN_NAME, "", SAVE_PLAYDATA, 0},
      {COLUMN_RATING, "", SAVE_PLAYDATA, 0},
      {COLUMN_DISCNUMBER, "", SAVE_PLAYDATA, 0},
      {COLUMN_NAME, "t", SAVE_PLAYDATA, 0},
      // Rows that may move: play data under its own sort, every column under a sort and a filter.
      {COLUMN_PLAYCOUNT, "", SAVE_PLAYDATA, -1},
      {COLUMN_LASTPLAY, "t1", SAVE_PLAYDATA, -1},
      {COLUMN_RATING, "", SAVE_ALL, -1},
      {COLUMN_NAME, "t1", SAVE_ALL, 1},
      // Every column saved, but the sort's value is as it was: the row stays where it is.
      {COLUMN_ARTIST, "", SAVE_ALL, 0},
  };
  int step = 0;
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.sort) + " '" + c.filter + "' " + std::to_string(c.save);
    p->SetFilter(c.filter);
    p->Sort(c.sort, step % 2);
    ASSERT_GT(p->TrackCount(0), 2) << what;
    const uint64_t builds = p->OrderBuilds(), merges = p->OrderMerges(), placed = p->OrderPlacedRows();
    OVTrack* t = nullptr;
    ASSERT_EQ(0, p->GetTrack(&t, 1)) << what;
    ++step;
    t->SetPlayCount(100 - 7 * step);
    t->SetLastPlayed(1700000000 + 1000 * (step % 3));
    t->SetRating(20 * (step % 5));
    t->SetName(step % 2 ? "t1 moved" : "a moved");
    const size_t at = log.Size();
    EXPECT_EQ(0, t->Save(c.save)) << what;
    log.WaitFor(RCEVT_TRACKSUPDATED, at);
    t->Release();
    EXPECT_EQ(keys(false), keys(true)) << what;
    EXPECT_EQ(p->OrderBuilds(), builds) << what;  // nothing read whole
    EXPECT_EQ(p->OrderMerges(), merges + 1) << what;
    if (c.placed >= 0) {
      EXPECT_EQ(p->OrderPlacedRows() - placed, uint64_t(c.placed)) << what;
    }
  }
  p->Release();
  reader->Uninitialize();
  reader->Release();
}

TEST_F(RecordcaseTest, APlaylistUpdateReportsThePlaylistOnlyWhenWritten) {
  Start(false);
  for (int result : {0, 1}) {
    SCOPED_TRACE(result);
    auto* playlist = new StorePlaylist(rc, false, result);
    playlist->Retain();
    const size_t at = log.Size();
    rc->PostCommand(RCCMD_UPDATEPLAYLIST, reinterpret_cast<uintptr_t>(playlist), 0);
    const size_t end = log.WaitFor(result ? RCEVT_WRITEFAILED : RCEVT_PLAYLISTUPDATED, at);
    log.WaitIdle(end);
    EXPECT_EQ(playlist->updates.load(), 1);
    if (result) {
      EXPECT_EQ(log.Codes(at), std::vector<uint32_t>{RCEVT_WRITEFAILED});
      EXPECT_EQ(Nth(RCEVT_WRITEFAILED, at).p1, RCCMD_UPDATEPLAYLIST);
    } else {
      EXPECT_EQ(Nth(RCEVT_PLAYLISTUPDATED, at).p1, reinterpret_cast<uintptr_t>(static_cast<OVPlaylist*>(playlist)));
      EXPECT_EQ(Column(lib, "SELECT Filter FROM libplaylists"), std::vector<std::string>{"saved"});
    }
    EXPECT_EQ(playlist->RetainCount(), 1);  // the task let its reference go
    playlist->Release();
  }
}

TEST_F(RecordcaseTest, WritesThatCannotBeStoredAreReportedAsFailures) {
  SetBusyTimeoutMs(100);
  Start(false);
  const auto files = Wavs(2);
  log.WaitFor(RCEVT_ADDFINISHED, Add({files[0]}));
  // Another program holds the write lock.
  sqlite3* other = OpenConnection(lib.c_str());
  ASSERT_EQ(SQLITE_OK, ExecSql(other, "BEGIN EXCLUSIVE;"));

  size_t at = Add({files[1]});
  log.WaitFor(RCEVT_ADDFINISHED, at);
  EXPECT_EQ(log.Codes(at), (std::vector<uint32_t>{RCEVT_ADDSTARTED, RCEVT_WRITEFAILED, RCEVT_ADDFINISHED}));
  EXPECT_EQ(Nth(RCEVT_ADDFINISHED, at).p1, 0u);

  OVTrackImpl* t = nullptr;
  ASSERT_EQ(0, OVTrackImpl::Create(files[0].c_str(), &t));
  at = log.Size();
  rc->PostCommand(RCCMD_UPDATETRACK, reinterpret_cast<uintptr_t>(static_cast<OVTrack*>(t)), 0);
  log.WaitIdle(log.WaitFor(RCEVT_WRITEFAILED, at));
  EXPECT_EQ(log.Count(RCEVT_TRACKSUPDATED, at), 0u);
  EXPECT_EQ(Nth(RCEVT_WRITEFAILED, at).p1, RCCMD_UPDATETRACK);

  ExecSql(other, "ROLLBACK;");
  sqlite3_close(other);
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(RecordcaseTest, ALibraryFileThatCannotBeOpenedEndsTheScanAndTheAdd) {
  const std::string sub = dir.file("gone");
  fs::create_directories(sub);
  lib = sub + "/lib.ovl";
  Start(false);
  const auto files = Wavs(1);
  fs::remove_all(sub);
  size_t at = log.Size();
  rc->PostCommand(RCCMD_SCANTRACKS, 0, 0);
  log.WaitIdle(log.WaitFor(RCEVT_SCANFINISHED, at));
  EXPECT_EQ(rc->Scanning(), 0);
  // It is not started again and again by the idle thread.
  EXPECT_EQ(log.Count(RCEVT_SCANFINISHED, at), 1u);

  at = Add(files);
  log.WaitFor(RCEVT_ADDFINISHED, at);
  EXPECT_EQ(log.Codes(at), (std::vector<uint32_t>{RCEVT_ADDSTARTED, RCEVT_WRITEFAILED, RCEVT_ADDFINISHED}));
}

TEST_F(RecordcaseTest, InitializeRefusesWhatItCannotOpen) {
  EXPECT_EQ(4, rc->Initialize(nullptr));
  EXPECT_EQ(1, rc->Initialize(dir.path().c_str()));  // a folder
  EXPECT_STREQ(rc->Path(), "");
  // Nothing runs: a track saved now is let go at once.
  auto* playlist = new StorePlaylist(rc);
  auto* track = new LibraryTrackOf(playlist);
  playlist->Release();
  EXPECT_EQ(1, track->Save(SAVE_ALL));
  EXPECT_EQ(track->RetainCount(), 1);
  track->Release();
}

TEST_F(RecordcaseTest, AFileThatIsNoLibraryIsLeftAsItWasAndEveryCommandIsAnsweredWithItsFailure) {
  // The lock is waited for this long at start-up.
  SetBusyTimeoutMs(200);
  rc->SetAutoScan(0);
  const auto wav = Wavs(1);
  for (HostileLibrary kind : kHostileLibraries) {
    // A file that another program only keeps locked is whole and opens once it is let go (below).
    if (kind == HostileLibrary::Locked) continue;
    HostileLibraryFile hostile(kind, dir.file("Library.ovl"));
    SCOPED_TRACE(hostile.Name());
    ASSERT_TRUE(hostile.Made());
    EXPECT_EQ(1, rc->Initialize(hostile.Path().c_str()));
    EXPECT_EQ(rc->OpenFailure(), hostile.Reason());
    EXPECT_STREQ(rc->Path(), "");
    log.Attach(rc);

    // Every command is answered, with the failure of its task; no drive is scanned for a library
    // that is not there.
    size_t at = Add(wav);
    log.WaitFor(RCEVT_ADDFINISHED, at);
    EXPECT_EQ(log.Codes(at), (std::vector<uint32_t>{RCEVT_ADDSTARTED, RCEVT_WRITEFAILED, RCEVT_ADDFINISHED}));
    EXPECT_EQ(Nth(RCEVT_WRITEFAILED, at).p1, RCCMD_ADDFILES);
    EXPECT_EQ(Nth(RCEVT_ADDFINISHED, at).p1, 0u);

    at = log.Size();
    auto* playlist = new StorePlaylist(rc);
    playlist->Retain();
    rc->PostCommand(RCCMD_DELETETRACKS, reinterpret_cast<uintptr_t>(static_cast<OVPlaylist*>(playlist)),
                    reinterpret_cast<uintptr_t>(new std::vector<int64_t>{1}));
    playlist->Retain();
    rc->PostCommand(RCCMD_UPDATEPLAYLIST, reinterpret_cast<uintptr_t>(static_cast<OVPlaylist*>(playlist)), 0);
    rc->PostCommand(RCCMD_SCANTRACKS, 0, 0);
    log.WaitIdle(log.WaitFor(RCEVT_SCANFINISHED, at));
    EXPECT_EQ(log.Codes(at), (std::vector<uint32_t>{RCEVT_DELETESTARTED, RCEVT_WRITEFAILED, RCEVT_DELETEFINISHED,
                                                    RCEVT_WRITEFAILED, RCEVT_SCANFINISHED}));
    EXPECT_EQ(Nth(RCEVT_WRITEFAILED, at, 0).p1, RCCMD_DELETETRACKS);
    EXPECT_EQ(Nth(RCEVT_WRITEFAILED, at, 1).p1, RCCMD_UPDATEPLAYLIST);
    EXPECT_EQ(playlist->updates.load(), 0);
    EXPECT_EQ(playlist->RetainCount(), 1);
    playlist->Release();
    EXPECT_EQ(log.Count(RCEVT_DISCSCANSTARTED), 0u);

    // A track saved now is let go at once.
    auto* owner = new StorePlaylist(rc);
    auto* track = new LibraryTrackOf(owner);
    owner->Release();
    EXPECT_EQ(1, track->Save(SAVE_ALL));
    EXPECT_EQ(track->RetainCount(), 1);
    track->Release();

    rc->Uninitialize();
    log.Detach(rc);
    EXPECT_TRUE(hostile.Untouched());
    EXPECT_FALSE(hostile.Opened());
  }
  // The same record case opens a library file afterwards.
  EXPECT_EQ(0, rc->Initialize(lib.c_str()));
  EXPECT_STREQ(rc->OpenFailure(), "");
  EXPECT_EQ(rc->Path(), lib);
}

// After a clean close the file is at rest, in rollback-journal mode with no -wal or -shm beside it,
// in which it opens from read-only media and full disks too: whichever of the library's
// connections closes last, the record case's, a reader's or the one an order is read on in the
// background.
TEST_F(RecordcaseTest, ACleanCloseLeavesTheFileAtRestWithoutItsLog) {
  const int64_t backgroundFrom = OVPlaylistImpl::BackgroundOrderFrom();
  struct Case {
    const char* name;
    bool readerLast;
    int64_t backgroundFrom;
  };
  const Case cases[] = {
      {"the record case closes last", false, backgroundFrom},
      {"the reader closes last", true, backgroundFrom},
      {"the reader closes last, its order read in the background", true, 1},
  };
  size_t rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto wavs = Wavs(3, "case" + std::to_string(rows));
    OVPlaylistImpl::SetBackgroundOrderFrom(c.backgroundFrom);
    Start(false);
    LibraryReader reader;
    ASSERT_TRUE(reader.Open(rc));
    log.WaitFor(RCEVT_ADDFINISHED, Add(wavs));
    rows += wavs.size();
    reader.playlist->Sort(COLUMN_NAME, 1);
    for (int i = 0; i < 20000 && reader.playlist->OrderPending(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(reader.playlist->TrackCount(0), int(rows));
    EXPECT_TRUE(fs::exists(lib + "-wal")) << "the log is kept while the library runs";

    if (c.readerLast) {
      rc->Uninitialize();
      reader.Close();
    } else {
      reader.Close();
      rc->Uninitialize();
    }
    log.Detach(rc);
    // An order's connection closes as its thread ends, after the playlist has gone.
    std::string header(20, '\0');
    auto atRest = [&] {
      std::ifstream(lib, std::ios::binary).read(header.data(), 20);
      return header[18] == 1 && !fs::exists(lib + "-wal") && !fs::exists(lib + "-shm");
    };
    for (int i = 0; i < 20000 && !atRest(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(int(header[18]), 1) << "written in rollback mode";
    EXPECT_EQ(int(header[19]), 1) << "read in rollback mode";
    EXPECT_FALSE(fs::exists(lib + "-wal"));
    EXPECT_FALSE(fs::exists(lib + "-shm"));
  }
  OVPlaylistImpl::SetBackgroundOrderFrom(backgroundFrom);
}

// The closes of a quit while an order builder still has the file open (its reading held, or its
// playlist still held by a surface): the last of the reader and the record case to close ends every
// other connection of the file before its own, so the file is at rest as soon as that close has
// returned, with nothing left to the builders' threads, which the end of the process outruns.
TEST_F(RecordcaseTest, TheLastCloseLeavesTheFileAtRestBeforeItReturnsWhateverItsBuildersDo) {
  const int64_t backgroundFrom = OVPlaylistImpl::BackgroundOrderFrom();
  struct Restore {
    int64_t from;
    ~Restore() {
      OVPlaylistImpl::HoldBackgroundOrders(false);
      OVPlaylistImpl::SetBackgroundOrderFrom(from);
    }
  } restore{backgroundFrom};
  struct Case {
    const char* name;
    bool readerLast;
    bool surfaceKeepsPlaylist;  // the playlist outlives both closes
    bool readingHeld;           // a newer order is asked for, and its reading held, as the closes come
    bool secondReader;          // a second reader (the controller's) reads the same sort and closes last
  };
  const Case cases[] = {
      {"the reader, then the record case", false, false, false, false},
      {"the reader, then the record case, a reading held", false, false, true, false},
      {"the reader, then the record case, the playlist kept", false, true, false, false},
      {"the record case, then the reader, a reading held and the playlist kept", true, true, true, false},
      {"the record case, then two readers", true, false, false, true},
      {"two readers, then the record case, readings held and playlists kept", false, true, true, true},
  };
  OVPlaylistImpl::SetBackgroundOrderFrom(100);
  bool filled = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(false);
    if (!filled) {
      sqlite3* db = OpenConnection(lib.c_str());
      ASSERT_EQ(ExecSql(db,
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                        "INSERT INTO libtracks (Name, Artist, Path, SampleRate, Time) SELECT 'row ' || i, "
                        "printf('a%03d', (i * 37) % 101), 'file://localhost/rows/' || i || '.wav', 44100, 44100 "
                        "FROM n;"),
                SQLITE_OK);
      sqlite3_close(db);
      filled = true;
    }
    LibraryReader readers[2];
    std::vector<OVPlaylistImplLibrary*> kept;
    const int open = c.secondReader ? 2 : 1;
    for (int r = 0; r < open; ++r) {
      ASSERT_TRUE(readers[r].Open(rc));
      OVPlaylistImplLibrary* p = readers[r].playlist;
      p->Sort(COLUMN_NAME, 1);
      p->TrackCount(0);
      for (int i = 0; i < 60000 && p->OrderPending(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(p->OrderPending(), 0);
      ASSERT_EQ(p->TrackCount(0), 300);
    }
    for (int r = 0; r < open; ++r) {
      OVPlaylistImplLibrary* p = readers[r].playlist;
      if (c.readingHeld) {
        OVPlaylistImpl::HoldBackgroundOrders(true);
        p->Sort(COLUMN_ARTIST, 0);
        p->TrackCount(0);
        EXPECT_EQ(p->OrderPending(), 1);
      }
      if (c.surfaceKeepsPlaylist) {
        p->Retain();
        kept.push_back(p);
      }
    }
    ASSERT_TRUE(fs::exists(lib + "-wal")) << "the log is kept while the library runs";

    if (c.readerLast) {
      rc->Uninitialize();
      readers[0].Close();
      readers[1].Close();
    } else {
      readers[0].Close();
      readers[1].Close();
      rc->Uninitialize();
    }
    log.Detach(rc);
    // At once: the process may end right here.
    std::string header(20, '\0');
    std::ifstream(lib, std::ios::binary).read(header.data(), 20);
    EXPECT_EQ(int(header[18]), 1) << "written in rollback mode";
    EXPECT_EQ(int(header[19]), 1) << "read in rollback mode";
    EXPECT_FALSE(fs::exists(lib + "-wal"));
    EXPECT_FALSE(fs::exists(lib + "-shm"));

    OVPlaylistImpl::HoldBackgroundOrders(false);
    for (OVPlaylistImplLibrary* p : kept) p->Release();
    EXPECT_EQ(Rows("Key").size(), 300u);
  }
}

// Another program writes the library as the record case opens it, for longer than a reader waits
// for a lock: nothing can be read, and the start tells that another program keeps the file locked,
// never that it is damaged, once a reader's time-out has passed. The library runs with the file and
// opens it once the lock is let go, storing what was added meanwhile behind the opening's own
// writing. A quit asked for during the start's wait (what the program's signal handler calls) ends
// it at once, however long it would be, and leaves the file as it was. (A hold that lets the file be
// read opens it at once: see the holds of writes_wait_test.)
TEST_F(RecordcaseTest, ALibraryAnotherProgramWritesLongerThanAReaderWaitsIsToldAsLockedAndOpensOnceLetGo) {
  Start(false);
  rc->Uninitialize();
  log.Detach(rc);
  const auto wav = Wavs(1);
  struct Restore {
    ~Restore() {
      AbortOpenWaits(false);
      SetBusyTimeoutMs(kDefaultBusyTimeoutMs);
    }
  } restore;
  struct Case {
    const char* name;
    bool quit;
  };
  const Case cases[] = {
      {"a quit during a long wait", true},
      {"the reader's time-out passes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(lib.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode = DELETE;", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "UPDATE libplaylists SET Name = 'other' WHERE Key = 1;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    auto letGo = [&] {
      sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
      sqlite3_close(other);
      other = nullptr;
    };
    std::thread quit;
    SetBusyTimeoutMs(300);
    if (c.quit) {
      // Waits far longer than any bound here, unless the quit ends them.
      SetBusyTimeoutMs(600000);
      quit = std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        AbortOpenWaits();
      });
    }
    const size_t at = log.Size();
    log.Attach(rc);
    const auto start = std::chrono::steady_clock::now();
    const int r = rc->Initialize(lib.c_str());
    const auto took = std::chrono::steady_clock::now() - start;
    if (quit.joinable()) quit.join();
    EXPECT_STREQ(rc->OpenFailure(), "another program keeps it locked");
    EXPECT_EQ(rc->OpenLocked(), 1);
    // The bound tells a hang from a slow machine.
    EXPECT_LT(took, std::chrono::seconds(60));
    if (c.quit) {
      EXPECT_NE(r, 0);
      EXPECT_STREQ(rc->Path(), "");
      EXPECT_EQ(rc->WritesWaiting(), 0);
      rc->Uninitialize();
      log.Detach(rc);
      AbortOpenWaits(false);
      letGo();
      EXPECT_EQ(Column(lib, "SELECT Name FROM libplaylists"), std::vector<std::string>{"Library"});
      continue;
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(rc->Path(), lib);
    EXPECT_EQ(rc->WritesWaiting(), 1);
    Add(wav);
    letGo();
    const size_t opened = log.WaitFor(RCEVT_WRITESWAITING, at, 2);
    log.WaitFor(RCEVT_ADDFINISHED, opened);
    EXPECT_EQ(Nth(RCEVT_WRITESWAITING, at, 0).p1, 1u);
    EXPECT_EQ(Nth(RCEVT_WRITESWAITING, at, 1).p1, 0u);
    EXPECT_EQ(log.Count(RCEVT_WRITEFAILED, at), 0u);
    EXPECT_EQ(rc->OpenLocked(), 0);
    EXPECT_EQ(rc->WritesWaiting(), 0);
    EXPECT_EQ(Rows(), std::vector<std::string>{PathToFileUrl(wav[0].c_str())});
    EXPECT_EQ(Column(lib, "SELECT Name FROM libplaylists"), std::vector<std::string>{"Library"});
    rc->Uninitialize();
    log.Detach(rc);
  }
}

// ---- a library on media that refuse writes -----------------------------------------------------

TEST_F(RecordcaseTest, ALibraryOnMediaThatRefuseWritesOpensWithEveryRowAndRefusesChangesInWords) {
  rc->SetAutoScan(0);
  const auto wav = Wavs(1);
  constexpr int kRows = 1000;
  struct Case {
    RefusingFolder::Kind kind;
    // Why an add could not be stored, as the record case tells it, and as its refusal carries it.
    const char* reason;
    uint32_t cause;
  };
  const Case cases[] = {
      {RefusingFolder::ReadOnlyMount, "it cannot be written to (the file or its folder is read-only)",
       RCWRITE_READONLY},
      {RefusingFolder::FullDisk, "the disk is full", RCWRITE_DISKFULL},
  };
  int n = 0;
  for (const Case& c : cases) {
    RefusingFolder folder(c.kind, dir.file("media" + std::to_string(n++)));
    SCOPED_TRACE(folder.Name());
    if (!folder.Error().empty()) GTEST_SKIP() << "cannot mount the folder: " << folder.Error();

    // The library as a run of TARN leaves it.
    ASSERT_EQ(0, rc->Initialize(folder.WritePath().c_str()));
    sqlite3* db = OpenConnection(folder.WritePath().c_str());
    ASSERT_EQ(SQLITE_OK, ExecSql(db, "BEGIN;"));
    for (int i = 0; i < kRows; ++i)
      ExecFormatted(db, "INSERT INTO libtracks (Name, Artist, Path) VALUES ('track %d', 'artist %d', "
                    "'file://localhost/music/%d.wav');", i, i % 37, i);
    ASSERT_EQ(SQLITE_OK, ExecSql(db, "COMMIT;"));
    sqlite3_close(db);
    rc->Uninitialize();
    ASSERT_TRUE(folder.Refuse());
    const std::string before = folder.State();

    // The start-up drive scan ends first.
    if (log.InitializeSettled(rc, folder.ReadPath().c_str()) != 0) {
      ADD_FAILURE() << "not opened: " << rc->OpenFailure();
      rc->Uninitialize();
      log.Detach(rc);
      continue;
    }
    EXPECT_STREQ(rc->OpenFailure(), "");
    LibraryReader reader;
    ASSERT_TRUE(reader.Open(rc));
    EXPECT_EQ(reader.playlist->TrackCount(0), kRows);
    std::vector<TRACKHEADER> last(1);
    ASSERT_EQ(0, reader.playlist->GetTracks(last.data(), kRows - 1, 1));
    EXPECT_NE(last[0].llKey, 0);

    // An add is refused, and the record case says why.
    const size_t at = Add(wav);
    log.WaitFor(RCEVT_ADDFINISHED, at);
    EXPECT_EQ(log.Codes(at), (std::vector<uint32_t>{RCEVT_ADDSTARTED, RCEVT_WRITEFAILED, RCEVT_ADDFINISHED}));
    EXPECT_EQ(Nth(RCEVT_WRITEFAILED, at).p2, c.cause);
    EXPECT_EQ(rc->WriteFailure(), std::string(c.reason));

    reader.Close();
    rc->Uninitialize();
    log.Detach(rc);
    EXPECT_EQ(folder.State(), before);
  }
}

// Marks of the last run (a crash, a power cut) in a file on media that refuse writes: the clearing
// that every start makes cannot be stored. The library opens all the same with every row, shows
// none of those marks, shows the marks of this run as the decks set them although none can be
// stored, and says why changes are refused; the file is left as it was.
TEST_F(RecordcaseTest, MarksOfTheLastRunOnMediaThatRefuseWritesAreNotShownAndThisRunsFollowTheDecks) {
  rc->SetAutoScan(0);
  const auto wav = Wavs(1);
  constexpr int kRows = 100;
  constexpr int64_t kMarkedKey = 40;
  struct Medium {
    RefusingFolder::Kind kind;
    const char* reason;
    uint32_t cause;
  };
  const Medium media[] = {
      {RefusingFolder::ReadOnlyMount, "it cannot be written to (the file or its folder is read-only)",
       RCWRITE_READONLY},
      {RefusingFolder::FullDisk, "the disk is full", RCWRITE_DISKFULL},
  };
  struct Marks {
    const char* name;
    int32_t position;  // of one row of the library, and of one audio-disc track
  };
  const Marks marks[] = {
      {"a clean file", 0},
      {"queued next by auto-play", POSITION_AUTOPLAY},
      {"loaded on deck A", POSITION_PLAYERA},
      {"loaded on both decks and queued", POSITION_PLAYERA | POSITION_PLAYERB | POSITION_AUTOPLAY},
  };
  // The marked rows as the library playlist shows them: "key:State" of each, in key order.
  auto shown = [](OVPlaylistImpl* playlist) {
    std::vector<TRACKHEADER> rows(kRows);
    EXPECT_EQ(0, playlist->GetTracks(rows.data(), 0, kRows));
    std::sort(rows.begin(), rows.end(), [](const TRACKHEADER& a, const TRACKHEADER& b) { return a.llKey < b.llKey; });
    std::string marked;
    for (const TRACKHEADER& r : rows)
      if (r.aszFields[COLUMN_STATE][0]) marked += std::to_string(r.llKey) + ":" + r.aszFields[COLUMN_STATE] + " ";
    return marked;
  };
  int n = 0;
  for (const Medium& m : media) {
    for (const Marks& c : marks) {
      RefusingFolder folder(m.kind, dir.file("marks" + std::to_string(n++)));
      SCOPED_TRACE(std::string(folder.Name()) + ", " + c.name);
      if (!folder.Error().empty()) GTEST_SKIP() << "cannot mount the folder: " << folder.Error();

      // The library as a run that ended without its quit leaves it.
      ASSERT_EQ(0, rc->Initialize(folder.WritePath().c_str()));
      sqlite3* db = OpenConnection(folder.WritePath().c_str());
      ASSERT_EQ(SQLITE_OK, ExecSql(db, "BEGIN;"));
      for (int i = 0; i < kRows; ++i)
        ExecFormatted(db, "INSERT INTO libtracks (Name, Path) VALUES ('track %d', 'file://localhost/music/%d.wav');",
                      i, i);
      ExecFormatted(db, "UPDATE libtracks SET Position = %d WHERE Key = %lld;", c.position, (long long)kMarkedKey);
      ExecFormatted(db, "INSERT INTO adstracks (Name, Path, Position) VALUES ('cd track', 'cdda://1', %d);", c.position);
      ASSERT_EQ(SQLITE_OK, ExecSql(db, "COMMIT;"));
      CloseConnection(db);
      rc->Uninitialize();
      ASSERT_TRUE(folder.Refuse());
      const std::string before = folder.State();

      if (log.InitializeSettled(rc, folder.ReadPath().c_str()) != 0) {
        ADD_FAILURE() << "not opened: " << rc->OpenFailure();
        rc->Uninitialize();
        log.Detach(rc);
        continue;
      }
      EXPECT_STREQ(rc->OpenFailure(), "");
      EXPECT_EQ(rc->WriteFailure(), std::string(m.reason));
      LibraryReader reader;
      ASSERT_TRUE(reader.Open(rc));
      ASSERT_EQ(reader.playlist->TrackCount(0), kRows);
      EXPECT_EQ(shown(reader.playlist), "") << "the last run's marks are not shown";

      // Deck B loads the marked row: its save is refused, and the row shows the deck all the same.
      int index = -1;
      for (int i = 0; i < kRows && index < 0; ++i) {
        TRACKHEADER h;
        if (reader.playlist->GetTracks(&h, i, 1) == 0 && h.llKey == kMarkedKey) index = i;
      }
      ASSERT_GE(index, 0);
      OVTrack* track = nullptr;
      ASSERT_EQ(0, reader.playlist->GetTrack(&track, index));
      const std::string loaded = std::to_string(kMarkedKey) + ":B ";
      for (const auto& [clear, set, state] : {std::tuple{0, int(POSITION_PLAYERB), loaded.c_str()},
                                              std::tuple{int(POSITION_PLAYERB), 0, ""}}) {
        track->SetPosition(clear, set);
        const size_t at = log.Size();
        ASSERT_EQ(0, track->Save(SAVE_PLAYDATA));
        log.WaitFor(RCEVT_WRITEFAILED, at);
        EXPECT_EQ(Nth(RCEVT_WRITEFAILED, at).p1, RCCMD_UPDATETRACK);
        EXPECT_EQ(Nth(RCEVT_WRITEFAILED, at).p2, m.cause);
        EXPECT_EQ(shown(reader.playlist), state) << "after the deck " << (set ? "loaded" : "unloaded");
      }
      track->Release();

      // An add is refused, and the record case says why.
      const size_t at = Add(wav);
      log.WaitFor(RCEVT_ADDFINISHED, at);
      EXPECT_EQ(log.Codes(at), (std::vector<uint32_t>{RCEVT_ADDSTARTED, RCEVT_WRITEFAILED, RCEVT_ADDFINISHED}));
      EXPECT_EQ(rc->WriteFailure(), std::string(m.reason));

      reader.Close();
      rc->Uninitialize();
      log.Detach(rc);
      EXPECT_EQ(folder.State(), before);
    }
  }
}

namespace {

// The system's disks as SQLite reaches them, where the library's files can be made to fail their
// writes as a disk that reports an I/O error fails them (EIO). In use as SQLite's default while a
// test asks for it; it stays registered for the process, so that a connection opened through it
// may outlive the test that made it the default.
class FailingDisk {
 public:
  static FailingDisk& Get() {
    static FailingDisk* disk = new FailingDisk();
    return *disk;
  }
  // Connections opened from now on reach the disks through it (or, with false, directly again).
  void Use(bool use) { sqlite3_vfs_register(use ? &m_vfs : m_real, 1); }
  // Writes to files whose names begin with prefix fail from now on; "" ends that.
  void Fail(const std::string& prefix) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_prefix = prefix;
  }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    std::string* name;
  };
  FailingDisk() : m_real(sqlite3_vfs_find(nullptr)) {
    m_vfs = *m_real;
    m_vfs.zName = "failing-disk";
    m_vfs.szOsFile = int(sizeof(File)) + m_real->szOsFile;
    m_vfs.pAppData = this;
    m_vfs.xOpen = Open;
    m_vfs.xGetLastError = LastError;
    m_vfs.pNext = nullptr;
    sqlite3_vfs_register(&m_vfs, 0);
  }
  static FailingDisk& Of(sqlite3_vfs* vfs) { return *static_cast<FailingDisk*>(vfs->pAppData); }
  static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
  bool Fails(const std::string& name) {
    std::lock_guard<std::mutex> l(m_mutex);
    return !m_prefix.empty() && name.compare(0, m_prefix.size(), m_prefix) == 0;
  }

  static int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    FailingDisk& disk = Of(vfs);
    File* file = reinterpret_cast<File*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->name = new std::string(name ? name : "");
    const int rc = disk.m_real->xOpen(disk.m_real, name, file->real, flags, out);
    file->base.pMethods = file->real->pMethods ? &disk.m_methods : nullptr;
    if (!file->base.pMethods) delete file->name;
    return rc;
  }
  static int LastError(sqlite3_vfs* vfs, int n, char* text) {
    FailingDisk& disk = Of(vfs);
    if (t_failedWrite) return EIO;
    return disk.m_real->xGetLastError(disk.m_real, n, text);
  }
  static int Close(sqlite3_file* f) {
    File* file = reinterpret_cast<File*>(f);
    const int rc = file->real->pMethods->xClose(file->real);
    delete file->name;
    return rc;
  }
  static int Write(sqlite3_file* f, const void* data, int n, sqlite3_int64 at) {
    File* file = reinterpret_cast<File*>(f);
    t_failedWrite = Get().Fails(*file->name);
    if (t_failedWrite) return SQLITE_IOERR_WRITE;
    return file->real->pMethods->xWrite(file->real, data, n, at);
  }

  sqlite3_vfs* m_real;
  sqlite3_vfs m_vfs;
  std::mutex m_mutex;
  std::string m_prefix;
  static thread_local bool t_failedWrite;
  const sqlite3_io_methods m_methods = {
      3,
      Close,
      [](sqlite3_file* f, void* d, int n, sqlite3_int64 at) { return Real(f)->pMethods->xRead(Real(f), d, n, at); },
      Write,
      [](sqlite3_file* f, sqlite3_int64 size) { return Real(f)->pMethods->xTruncate(Real(f), size); },
      [](sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); },
      [](sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); },
      [](sqlite3_file* f, int lock) { return Real(f)->pMethods->xLock(Real(f), lock); },
      [](sqlite3_file* f, int lock) { return Real(f)->pMethods->xUnlock(Real(f), lock); },
      [](sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); },
      [](sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); },
      [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); },
      [](sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); },
      [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
      },
      [](sqlite3_file* f, int offset, int n, int flags) { return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags); },
      [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); },
      [](sqlite3_file* f, int remove) { return Real(f)->pMethods->xShmUnmap(Real(f), remove); },
      [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) { return Real(f)->pMethods->xFetch(Real(f), at, n, out); },
      [](sqlite3_file* f, sqlite3_int64 at, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), at, p); },
  };
};
thread_local bool FailingDisk::t_failedWrite = false;

// Makes a page of the file's index on Path unreadable, as a file damaged on its disk has it: every
// look-up of a path by an add meets it. The file's log is copied in first, so the page read is the
// file's own.
::testing::AssertionResult DamagePathIndex(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    return ::testing::AssertionFailure() << "not opened";
  sqlite3_busy_timeout(db, 10000);
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
  const std::vector<std::string> root = Column(path, "SELECT rootpage FROM sqlite_master WHERE name = 'libtracksPath'");
  const std::vector<std::string> size = Column(path, "PRAGMA page_size");
  sqlite3_close(db);
  if (root.size() != 1 || size.size() != 1) return ::testing::AssertionFailure() << "no index on Path";
  const long page = std::stol(size[0]);
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp((std::stol(root[0]) - 1) * page);
  const std::string garbage(size_t(page), '\xff');
  file.write(garbage.data(), std::streamsize(garbage.size()));
  file.flush();
  return file ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "not written";
}

}  // namespace

// One session on a library that took changes as it opened, whose writes are then refused for one
// cause after another: each refusal says which (the disk filled after a brief lock is a full disk,
// not a lock again), nothing of a refused add is stored, and once the cause is gone the same add
// is stored.
TEST_F(RecordcaseTest, EachRefusedWriteOfASessionCarriesItsOwnCause) {
  RefusingFolder folder(RefusingFolder::FullDisk, dir.file("media"));
  if (!folder.Error().empty()) GTEST_SKIP() << "cannot mount the folder: " << folder.Error();
  lib = folder.WritePath();
  Start(false);
  ASSERT_STREQ(rc->WriteFailure(), "");
  SetBusyTimeoutMs(300);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(lib.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(other, 10000);
  std::unique_ptr<ReadOnlyFromNow> readOnly;
  FailingDisk& disk = FailingDisk::Get();
  struct Case {
    const char* name;
    std::function<::testing::AssertionResult()> make, undo;  // undo null: the cause stays
    uint32_t cause;
  };
  auto ok = [] { return ::testing::AssertionSuccess(); };
  auto sql = [&](const char* statement) {
    return [&, statement] {
      return sqlite3_exec(other, statement, nullptr, nullptr, nullptr) == SQLITE_OK
                 ? ::testing::AssertionSuccess()
                 : ::testing::AssertionFailure() << statement << ": " << sqlite3_errmsg(other);
    };
  };
  const Case cases[] = {
      {"another connection holds the write lock", sql("BEGIN IMMEDIATE;"), sql("ROLLBACK;"), RCWRITE_LOCKED},
      {"the disk filled",
       [&] { return folder.Refuse() ? ok() : ::testing::AssertionFailure() << "the disk did not fill"; },
       [&] { folder.Free(); return ok(); }, RCWRITE_DISKFULL},
      {"the lock again", sql("BEGIN IMMEDIATE;"), sql("ROLLBACK;"), RCWRITE_LOCKED},
      {"the folder remounted read-only",
       [&] {
         readOnly = std::make_unique<ReadOnlyFromNow>(fs::path(lib).parent_path());
         return readOnly->Error().empty() ? ok() : ::testing::AssertionFailure() << readOnly->Error();
       },
       [&] { readOnly.reset(); return ok(); }, RCWRITE_READONLY},
      {"the disk reports I/O errors",
       [&] { disk.Use(true); disk.Fail(lib); return ok(); },
       [&] { disk.Fail(""); disk.Use(false); return ok(); }, RCWRITE_IOERROR},
      {"the file is damaged", [&] { return DamagePathIndex(lib); }, nullptr, RCWRITE_DAMAGED},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> wav = Wavs(1, "cause" + std::to_string(n++) + "-");
    const std::vector<std::string> rows = Rows();
    ASSERT_TRUE(c.make());
    size_t at = Add(wav);
    log.WaitFor(RCEVT_ADDFINISHED, at);
    EXPECT_EQ(log.Codes(at), (std::vector<uint32_t>{RCEVT_ADDSTARTED, RCEVT_WRITEFAILED, RCEVT_ADDFINISHED}));
    EXPECT_EQ(Nth(RCEVT_WRITEFAILED, at).p1, RCCMD_ADDFILES);
    EXPECT_EQ(Nth(RCEVT_WRITEFAILED, at).p2, c.cause);
    if (!c.undo) continue;
    ASSERT_TRUE(c.undo());
    EXPECT_EQ(Rows(), rows);
    at = Add(wav);
    log.WaitFor(RCEVT_ADDFINISHED, at);
    EXPECT_EQ(log.Codes(at), (std::vector<uint32_t>{RCEVT_ADDSTARTED, RCEVT_TRACKADDED, RCEVT_ADDFINISHED}));
  }
  sqlite3_close(other);
}

// A library that is not there yet is made at the first start; in a folder that takes no new file,
// the start says so, and why, and writes nothing there.
TEST_F(RecordcaseTest, ALibraryThatCannotBeMadeInItsFolderIsToldSo) {
  struct Case {
    RefusingFolder::Kind kind;
    const char* reason;
  };
  const Case cases[] = {
      {RefusingFolder::ReadOnlyMount, "it does not exist yet, and it cannot be made there: its folder is read-only"},
      {RefusingFolder::FullDisk, "the disk is full"},
  };
  int n = 0;
  for (const Case& c : cases) {
    RefusingFolder folder(c.kind, dir.file("new" + std::to_string(n++)));
    SCOPED_TRACE(folder.Name());
    if (!folder.Error().empty()) GTEST_SKIP() << "cannot mount the folder: " << folder.Error();
    ASSERT_TRUE(folder.Refuse());
    const std::string path = fs::path(folder.ReadPath()).parent_path() / "new.ovl";
    EXPECT_EQ(1, rc->Initialize(path.c_str()));
    EXPECT_EQ(rc->OpenFailure(), std::string(c.reason));
    EXPECT_STREQ(rc->Path(), "");
    rc->Uninitialize();
    EXPECT_FALSE(fs::exists(path) && fs::file_size(path) > 0);
  }
}

// ---- the analysis scan -------------------------------------------------------------------------

TEST_F(RecordcaseTest, PauseStopsTheScanAndTheIdleThreadDoesNotResumeIt) {
  Start(true);
  Wavs(12);
  size_t at = log.Size();
  log.onEvent = [&](const LoggedEvent& e) {
    if (e.code == RCEVT_SCANSTAGE1 && e.info.done == 2) PostAndWait(RCCMD_PAUSESCAN);
  };
  rc->PostCommand(RCCMD_ADDFILES, reinterpret_cast<uintptr_t>(PathArray({music})), 0);
  // The scan the start-up asked for may end after `at`; the one paused runs behind the add.
  const size_t finished = log.WaitFor(RCEVT_SCANFINISHED, log.WaitFor(RCEVT_ADDFINISHED, at));
  log.onEvent = nullptr;
  log.WaitIdle(finished);
  EXPECT_EQ(log.Count(RCEVT_SCANSTAGE1, finished), 0u);
  EXPECT_EQ(rc->Scanning(), 0);
  EXPECT_EQ(OVTaskSqlScanTracks::lTracksForStage1.load(), 0);
  EXPECT_LT(log.Count(RCEVT_SCANSTAGE2, at), 12u);

  // Asked again, it starts over with fresh counts and finishes.
  at = log.Size();
  rc->PostCommand(RCCMD_SCANTRACKS, 0, 0);
  log.WaitFor(RCEVT_SCANFINISHED, at);
  const LoggedEvent first = Nth(RCEVT_SCANSTAGE1, at);
  EXPECT_EQ(first.info.done, 1);
  for (const std::string& s : Rows("Status")) EXPECT_EQ(s, "0");
}

// A disc put in or taken out during the scan: the drives are scanned again, and the scan starts
// over with fresh counts on what is still pending.
TEST_F(RecordcaseTest, AVolumeRescanDuringTheScanStartsItOverAfterTheDrives) {
  Start(true);
  Wavs(8);
  const size_t at = log.Size();
  bool posted = false;
  log.onEvent = [&](const LoggedEvent& e) {
    if (!posted && e.code == RCEVT_SCANSTAGE2 && e.info.done == 2) {
      posted = true;
      PostAndWait(RCCMD_RESCANVOLUMES);
    }
  };
  rc->PostCommand(RCCMD_ADDFILES, reinterpret_cast<uintptr_t>(PathArray({music})), 0);
  // The scan that follows the add: a scan the start-up asked for may end before the add begins.
  const size_t interrupted = log.WaitFor(RCEVT_SCANFINISHED, log.WaitFor(RCEVT_ADDFINISHED, at));
  log.WaitFor(RCEVT_SCANFINISHED, interrupted);
  log.onEvent = nullptr;

  // Unmount and drive scan first, then the second scans left: the track in hand when the rescan
  // came (its result dropped) and the six after it, counted from 1.
  std::vector<uint32_t> expected = {RCEVT_DISCSCANSTARTED, RCEVT_DISCSCANFINISHED, RCEVT_DISCSCANSTARTED,
                                    RCEVT_DISCSCANFINISHED};
  for (int i = 0; i < 7; ++i) expected.insert(expected.end(), {RCEVT_SCANSTAGE2, RCEVT_TRACKSUPDATED});
  expected.push_back(RCEVT_SCANFINISHED);
  EXPECT_EQ(log.Codes(interrupted), expected);
  for (int i = 0; i < 7; ++i) {
    const LoggedEvent e = Nth(RCEVT_SCANSTAGE2, interrupted, i);
    EXPECT_EQ(e.info.done, i + 1);
    EXPECT_EQ(e.info.total, 7);
  }
  for (const std::string& s : Rows("Status")) EXPECT_EQ(s, "0");
  EXPECT_EQ(OVTaskSqlScanTracks::lTracksForStage2.load(), 0);
}

// Tracks a previous run stored and did not analyse are analysed once the library starts.
TEST_F(RecordcaseTest, TracksLeftPendingByAPreviousRunAreAnalysedAtStartUp) {
  Start(false);
  Wavs(3);
  log.WaitFor(RCEVT_ADDFINISHED, Add({music}));
  rc->Uninitialize();
  log.Detach(rc);
  rc->Release();
  rc = nullptr;
  ASSERT_EQ(Rows("Status"), (std::vector<std::string>{"3", "3", "3"}));

  OVRecordcase* base = nullptr;
  ASSERT_EQ(0, OVRecordcase::Create(OrvaneSDK::SRC_RECORDCASE, &base));
  rc = static_cast<OVRecordcaseImpl*>(base);
  ASSERT_EQ(rc->AutoScan(), 1);
  // Listened to before it starts: the scan may begin before Initialize returns.
  const size_t at = log.Size();
  rc->RegisterHandler(&log.events);
  ASSERT_EQ(0, rc->Initialize(lib.c_str()));
  // The start-up's drive scan may cut a scan short that started before it; the scan then resumes.
  size_t end = at;
  for (int runs = 0; runs < 4 && log.Count(RCEVT_SCANSTAGE2, at) < 3; ++runs) end = log.WaitFor(RCEVT_SCANFINISHED, end);
  EXPECT_EQ(log.Count(RCEVT_SCANSTAGE1, at), 3u);
  EXPECT_EQ(log.Count(RCEVT_SCANSTAGE2, at), 3u);
  EXPECT_EQ(Rows("Status"), (std::vector<std::string>{"0", "0", "0"}));
}

// The analysis saves each track it scanned as an update the file's readers are told of: a reader
// showing an order while it is read anew then knows that no row was deleted and which rows changed,
// instead of having to look at every row of the table for gone ones.
TEST_F(RecordcaseTest, TheScansSavesAreCommitsTheReadersAreToldOf) {
  Start(false);
  Wavs(3);
  log.WaitFor(RCEVT_ADDFINISHED, Add({music}));
  ASSERT_EQ(Rows("Status"), (std::vector<std::string>{"3", "3", "3"}));
  const std::shared_ptr<OVAppendLog> appendLog = OVAppendLog::ForFile(lib.c_str());
  ASSERT_NE(appendLog, nullptr);
  const int64_t before = appendLog->Observe();
  ASSERT_GE(before, 0);

  const size_t at = log.Size();
  rc->PostCommand(RCCMD_SCANTRACKS, 0, 0);
  log.WaitIdle(log.WaitFor(RCEVT_SCANFINISHED, at));
  ASSERT_EQ(Rows("Status"), (std::vector<std::string>{"0", "0", "0"}));
  const int64_t after = appendLog->Observe();
  ASSERT_GT(after, before);

  std::vector<std::shared_ptr<const OVAppendLog::Update>> updates;
  EXPECT_TRUE(appendLog->NotedBetween(before, after, &updates)) << "states " << before << " to " << after;
  std::set<std::string> updated;
  for (const auto& u : updates) {
    // A checkpoint of the file's log is noted as an update of no row.
    if (!u->keys.empty()) {
      EXPECT_EQ(u->columns, (std::vector<std::string>{"*"}));
    }
    for (int64_t k : u->keys) updated.insert(std::to_string(k));
  }
  const std::vector<std::string> keys = Rows("Key");
  EXPECT_EQ(updated, std::set<std::string>(keys.begin(), keys.end()));
}

TEST_F(RecordcaseTest, AnAddDuringTheScanStopsItAndTheScanResumesWithTheNewFiles) {
  Start(true);
  const auto first = Wavs(5, "a");
  const std::string later = dir.file("later");
  fs::create_directories(later);
  std::vector<std::string> more;
  for (int i = 0; i < 3; ++i) {
    more.push_back(later + "/b" + std::to_string(i) + ".wav");
    ASSERT_TRUE(MakeWav(more.back()));
  }
  const size_t at = log.Size();
  bool posted = false;
  log.onEvent = [&](const LoggedEvent& e) {
    if (!posted && e.code == RCEVT_SCANSTAGE2 && e.info.done == 2) {
      posted = true;
      PostAndWait(RCCMD_ADDFILES, reinterpret_cast<uintptr_t>(PathArray({later})));
    }
  };
  rc->PostCommand(RCCMD_ADDFILES, reinterpret_cast<uintptr_t>(PathArray({music})), 0);
  // The run that the second add interrupted, the add, then the resumed run to its end.
  // (A scan the start-up asked for may end before the first add begins.)
  size_t end = log.WaitFor(RCEVT_SCANFINISHED, log.WaitFor(RCEVT_ADDFINISHED, at), 2);
  log.onEvent = nullptr;
  log.WaitIdle(end);
  EXPECT_EQ(log.Count(RCEVT_ADDFINISHED, at), 2u);
  for (const std::string& s : Rows("Status")) EXPECT_EQ(s, "0");
  EXPECT_EQ(Rows().size(), 8u);

  // Done counts climb without a gap or a repeat over both runs; the totals grow by the new files.
  std::vector<int> done1, done2;
  int32_t lastTotal1 = 0, lastTotal2 = 0;
  bool newFirstBeforeOldSecond = false;
  int secondsAfterAdd = 0;
  bool afterAdd = false;
  for (const auto& e : log.Events(at)) {
    if (e.idle) continue;
    if (e.code == RCEVT_ADDFINISHED && !done2.empty()) afterAdd = true;
    if (e.code == RCEVT_SCANSTAGE1) {
      done1.push_back(e.info.done);
      lastTotal1 = e.info.total;
      if (afterAdd && secondsAfterAdd == 0) newFirstBeforeOldSecond = true;
    }
    if (e.code == RCEVT_SCANSTAGE2) {
      done2.push_back(e.info.done);
      lastTotal2 = e.info.total;
      if (afterAdd) ++secondsAfterAdd;
    }
  }
  std::vector<int> oneTo8 = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(done1, oneTo8);
  EXPECT_EQ(done2.back(), 8);
  EXPECT_EQ(lastTotal1, 8);
  EXPECT_EQ(lastTotal2, 8);
  EXPECT_TRUE(newFirstBeforeOldSecond);  // the new files' first scans come before the rest of stage 2
  EXPECT_EQ(OVTaskSqlScanTracks::lTracksForStage1.load(), 0);
}

TEST_F(RecordcaseTest, ATrackWhoseFirstScanFailsIsPassedOverAndTheScanEnds) {
  Start(false);
  const auto files = Wavs(3);
  log.WaitFor(RCEVT_ADDFINISHED, Add({music}));
  fs::remove(files[1]);
  const size_t at = log.Size();
  rc->PostCommand(RCCMD_SCANTRACKS, 0, 0);
  const size_t end = log.WaitFor(RCEVT_SCANFINISHED, at);
  log.WaitIdle(end);
  EXPECT_EQ(log.Count(RCEVT_SCANSTAGE1, at), 3u);
  EXPECT_EQ(log.Count(RCEVT_SCANSTAGE2, at), 2u);
  EXPECT_EQ(log.Count(RCEVT_TRACKSUPDATED, at), 4u);
  EXPECT_EQ(Nth(RCEVT_SCANSTAGE1, at, 2).info.total, 3);
  EXPECT_EQ(Nth(RCEVT_SCANSTAGE2, at, 1).info.total, 2);
  const std::string missing = PathToFileUrl(files[1].c_str());
  EXPECT_EQ(Column(lib, ("SELECT Status FROM libtracks WHERE Path = '" + missing + "'").c_str()),
            std::vector<std::string>{"3"});
  EXPECT_EQ(Column(lib, "SELECT Status FROM libtracks WHERE Status = 0").size(), 2u);
  EXPECT_EQ(OVTaskSqlScanTracks::lTracksForStage1.load(), 0);
}

TEST_F(RecordcaseTest, MountedDiscTracksAreScannedFirstAndUnmountedOnesNotAtAll) {
  Start(false);
  Wavs(1);
  log.WaitFor(RCEVT_ADDFINISHED, Add({music}));
  // Two discs' tracks pending: disc 7 is in a drive, disc 8 is not.
  sqlite3* db = OpenConnection(lib.c_str());
  for (const char* sql : {
           "INSERT INTO adstracks (Key, Path, Status, Kind) VALUES (1, 'file://localhost/1.cda', 3, 'CD Audio File');",
           "INSERT INTO adstracks (Key, Path, Status, Kind) VALUES (2, 'file://localhost/1.cda', 3, 'CD Audio File');",
           "INSERT INTO adscontainer VALUES (NULL, 7, 1);",
           "INSERT INTO adscontainer VALUES (NULL, 8, 2);",
           "INSERT INTO sources VALUES (NULL, '7', 3, '/nonexistent/drive');",
       })
    ASSERT_EQ(SQLITE_OK, ExecSql(db, sql)) << sql;
  sqlite3_close(db);

  const size_t at = log.Size();
  rc->PostCommand(RCCMD_SCANTRACKS, 0, 0);
  log.WaitFor(RCEVT_SCANFINISHED, at);
  const LoggedEvent first = Nth(RCEVT_SCANSTAGE1, at);
  EXPECT_EQ(first.info.total, 2);
  EXPECT_EQ(first.track, "file://localhost/1.cda");
  EXPECT_EQ(log.Count(RCEVT_SCANSTAGE1, at), 2u);  // the disc track (no drive: it fails) and the file
  EXPECT_EQ(log.Count(RCEVT_SCANSTAGE2, at), 1u);
  EXPECT_EQ(Column(lib, "SELECT Status FROM adstracks ORDER BY Key"), (std::vector<std::string>{"3", "3"}));
}

// ---- commands that never run -------------------------------------------------------------------

struct CountedArray : OVArray {
  static inline std::atomic<int> alive{0};
  CountedArray() { ++alive; }
  ~CountedArray() override { --alive; }
};

TEST_F(RecordcaseTest, CommandsThatNeverRunReleaseWhatTheyCarry) {
  // Not started: commands wait; past the queue's limit the oldest are dropped.
  const int n = static_cast<int>(OrvaneSDK::CtovraCommandTargetThreaded::kMaxWaiting) + 5;
  for (int i = 0; i < n; ++i) rc->PostCommand(RCCMD_ADDFILES, reinterpret_cast<uintptr_t>(new CountedArray), 0);
  EXPECT_EQ(CountedArray::alive.load(), static_cast<int>(OrvaneSDK::CtovraCommandTargetThreaded::kMaxWaiting));
  auto* playlist = new StorePlaylist(rc);
  playlist->Retain();
  rc->PostCommand(RCCMD_DELETETRACKS, reinterpret_cast<uintptr_t>(static_cast<OVPlaylist*>(playlist)),
                  reinterpret_cast<uintptr_t>(new std::vector<int64_t>{1, 2}));
  playlist->Retain();
  rc->PostCommand(RCCMD_SCANDISC, reinterpret_cast<uintptr_t>(static_cast<OVPlaylist*>(playlist)), 0);
  log.Detach(rc);
  rc->Release();
  rc = nullptr;
  EXPECT_EQ(CountedArray::alive.load(), 0);
  EXPECT_EQ(playlist->RetainCount(), 1);
  playlist->Release();
}

TEST_F(RecordcaseTest, DiscCommandsWithoutTheCddbBindingLetTheirObjectsGo) {
  Start(false);
  auto* playlist = new StorePlaylist(rc);
  auto* disc = new CountedArray;  // no CD-metadata disc: refused
  playlist->Retain();
  playlist->Retain();
  rc->PostCommand(RCCMD_SCANDISC, reinterpret_cast<uintptr_t>(static_cast<OVPlaylist*>(playlist)), 0);
  rc->PostCommand(RCCMD_UPDATEDISC, reinterpret_cast<uintptr_t>(static_cast<OVObject*>(disc)),
                  reinterpret_cast<uintptr_t>(static_cast<OVPlaylist*>(playlist)));
  // A command behind them shows when they have been handled.
  const size_t at = log.Size();
  rc->PostCommand(RCCMD_DELETETRACKS, reinterpret_cast<uintptr_t>(new StorePlaylist(rc)),
                  reinterpret_cast<uintptr_t>(new std::vector<int64_t>));
  log.WaitFor(RCEVT_DELETEFINISHED, at);
  EXPECT_EQ(playlist->RetainCount(), 1);
  EXPECT_EQ(CountedArray::alive.load(), 0);
  playlist->Release();
}

}  // namespace

namespace {

// A click on a column header sorts the library once: the save of the playlist's new sort, which
// the record case's task commits, leaves the reader's order as it is; any other commit does not.
TEST_F(RecordcaseTest, SavingTheLibraryPlaylistKeepsTheReadersOrder) {
  Start(false);
  Wavs(5);
  log.WaitFor(RCEVT_ADDFINISHED, Add({music}));

  LibraryReader library;
  ASSERT_TRUE(library.Open(rc));
  OVPlaylistImplLibrary* p = library.playlist;

  const size_t at = log.Size();
  ASSERT_EQ(p->Sort(COLUMN_NAME, 1), 0);
  ASSERT_EQ(p->TrackCount(0), 5);
  ASSERT_EQ(p->Save(), 0);  // as the browser does after a click: the task writes the new sort
  const uint64_t builds = p->OrderBuilds();
  log.WaitFor(RCEVT_PLAYLISTUPDATED, at);
  std::vector<TRACKHEADER> rows(5);
  ASSERT_EQ(p->GetTracks(rows.data(), 0, 5), 0);
  EXPECT_EQ(p->OrderBuilds(), builds);
  EXPECT_EQ(std::string(rows[0].aszFields[COLUMN_NAME]), "t4");  // by name, descending

  // A save that changes nothing writes no page and leaves the file's counter alone: the next
  // commit, whoever makes it, is not taken for the save.
  const size_t again = log.Size();
  ASSERT_EQ(p->Save(), 0);
  log.WaitFor(RCEVT_PLAYLISTUPDATED, again);
  {
    sqlite3* db = OpenConnection(lib.c_str());
    ASSERT_EQ(ExecSql(db, "UPDATE libtracks SET Name = 'u9' WHERE Name = 't0';"), SQLITE_OK);
    sqlite3_close(db);
  }
  ASSERT_EQ(p->GetTracks(rows.data(), 0, 5), 0);
  EXPECT_EQ(p->OrderBuilds(), builds + 1);
  EXPECT_EQ(std::string(rows[0].aszFields[COLUMN_NAME]), "u9");
}

}  // namespace

namespace {

// A short order (a filter leaves 50 of 200 rows) of a table whose orders are read on the builder's
// thread, and one look at the file that finds an add's commit and an edit of many listed rows: the
// rows cannot all be placed again, the order is read anew, and until then it is shown as one
// consistent order, never with the added rows put in once more at every read. The commits are the
// record case's own tasks, or written here as those tasks write them; they come after the order
// was taken, or after the builder read it and before it was taken.
struct AddAndEditCase {
  const char* what;
  bool throughRecordcase;
  bool rightAfterTheBuild;
  int edited;  // listed rows whose artist the edit changes
};

void PrintTo(const AddAndEditCase& c, std::ostream* os) { *os << c.what; }

class AddAndEditTest : public RecordcaseTest, public ::testing::WithParamInterface<AddAndEditCase> {
 protected:
  void TearDown() override {
    OVPlaylistImpl::HoldBackgroundOrders(false);
    OVPlaylistImpl::SetBackgroundOrderFrom(m_llFrom);
    RecordcaseTest::TearDown();
  }
  static bool OrderRead(OVPlaylistImpl* p) {
    for (int i = 0; i < 60000 && p->OrderPending(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !p->OrderPending();
  }
  // Inserts and updates in one transaction the readers are told of, as the add and edit tasks do.
  void Noted(const std::function<void(sqlite3*, OVAppendTransaction&)>& write) {
    sqlite3* db = OpenConnection(lib.c_str());
    ASSERT_NE(db, nullptr);
    {
      OVAppendTransaction txn(lib.c_str());
      ASSERT_EQ(ExecSql(db, "BEGIN IMMEDIATE;"), SQLITE_OK);
      txn.Begun(db);
      write(db, txn);
      txn.Committing(db);
      ASSERT_EQ(ExecSql(db, "COMMIT;"), SQLITE_OK);
      txn.Committed(db);
    }
    sqlite3_close(db);
  }
  std::vector<int64_t> Keys(OVPlaylistImpl* p, int n, bool byOffset) {
    std::vector<TRACKHEADER> rows(static_cast<size_t>(n));
    const int r = byOffset ? p->GetTracksByOffset(rows.data(), 0, rows.size()) : p->GetTracks(rows.data(), 0, rows.size());
    EXPECT_EQ(r, 0);
    std::vector<int64_t> keys;
    for (const TRACKHEADER& h : rows) keys.push_back(h.llKey);
    return keys;
  }
  int64_t m_llFrom = OVPlaylistImpl::BackgroundOrderFrom();
};

TEST_P(AddAndEditTest, AddedRowsAreListedOnceWhenEditedRowsCannotBePlacedAgain) {
  const AddAndEditCase& c = GetParam();
  Start(false);
  OVPlaylistImpl::SetBackgroundOrderFrom(100);
  {
    sqlite3* db = OpenConnection(lib.c_str());
    ASSERT_EQ(ExecSql(db,
                      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199) "
                      "INSERT INTO libtracks (Name, Artist, Path, SampleRate, Time) SELECT "
                      "CASE WHEN i % 4 = 0 THEN 'match ' ELSE 'other ' END || i, printf('a%03d', (i * 37) % 200), "
                      "'file://localhost/rows/' || i || '.wav', 44100, 44100 FROM n;"),
              SQLITE_OK);
    sqlite3_close(db);
  }
  LibraryReader library;
  ASSERT_TRUE(library.Open(rc));
  OVPlaylistImplLibrary* p = library.playlist;
  p->SetFilter("match");
  p->Sort(c.rightAfterTheBuild ? COLUMN_NAME : COLUMN_ARTIST, 0);
  p->TrackCount(0);
  ASSERT_TRUE(OrderRead(p));
  ASSERT_EQ(p->TrackCount(0), 50);
  if (c.rightAfterTheBuild) {
    // The builder reads the new sort's order; nobody takes it before the commits.
    OVPlaylistImpl::HoldBackgroundOrders(true);
    p->Sort(COLUMN_ARTIST, 0);
    p->TrackCount(0);
    OVPlaylistImpl::HoldBackgroundOrders(false);
    ASSERT_TRUE(OrderRead(p));  // read, not taken
  }
  OVPlaylistImpl::HoldBackgroundOrders(true);

  // Three listed rows added, then the artists of `edited` listed rows changed.
  if (c.throughRecordcase) {
    std::vector<std::string> added;
    for (int i = 0; i < 3; ++i) {
      added.push_back(music + "/match added " + std::to_string(i) + ".wav");
      ASSERT_TRUE(MakeWav(added.back()));
    }
    log.WaitFor(RCEVT_ADDFINISHED, Add(added));
    auto* store = new StorePlaylist(rc);
    OVArray* tracks = nullptr;
    OVArray::Create(&tracks);
    sqlite3* db = OpenConnection(lib.c_str());
    sqlite3_stmt* st = PrepareFormatted(db, "SELECT * FROM libtracks WHERE Name LIKE 'match %%' ORDER BY Key LIMIT %d;",
                                        c.edited);
    while (sqlite3_step(st) == SQLITE_ROW) {
      OVTrackImpl* t = nullptr;
      ASSERT_EQ(0, OVTrackImpl::Create(st, store, &t));
      t->SetArtist(("z" + std::to_string(t->Key())).c_str());
      tracks->Add(t);
      t->Release();
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    store->Release();
    ASSERT_EQ(tracks->Count(), static_cast<uint32_t>(c.edited));
    const size_t at = log.Size();
    rc->PostCommand(RCCMD_UPDATETRACKS, reinterpret_cast<uintptr_t>(tracks), 0);
    log.WaitFor(RCEVT_TRACKSUPDATED, at);
  } else {
    Noted([](sqlite3* db, OVAppendTransaction&) {
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ExecFormatted(db, "INSERT INTO libtracks (Name, Artist, Path) VALUES ('match added %d', 'm', "
                                    "'file://localhost/added/%d.wav');",
                                i, i),
                  SQLITE_OK);
    });
    Noted([&](sqlite3* db, OVAppendTransaction& txn) {
      txn.Updates({"*"});
      sqlite3_stmt* st = PrepareFormatted(
          db, "SELECT Key FROM libtracks WHERE Name LIKE 'match %%' ORDER BY Key LIMIT %d;", c.edited);
      std::vector<int64_t> keys;
      while (sqlite3_step(st) == SQLITE_ROW) keys.push_back(sqlite3_column_int64(st, 0));
      sqlite3_finalize(st);
      for (int64_t k : keys) {
        EXPECT_EQ(ExecFormatted(db, "UPDATE libtracks SET Artist = 'z%lld' WHERE Key = %lld;", static_cast<long long>(k),
                                static_cast<long long>(k)),
                  SQLITE_OK);
        txn.Updated(k);
      }
    });
  }

  // Until the new order is read, every read shows the same rows, each once: the order as it was
  // (50) or as it is (53).
  const int shown = p->TrackCount(0);
  EXPECT_TRUE(shown == 50 || shown == 53) << c.what << ": " << shown;
  for (int read = 0; read < 6; ++read) {
    const std::vector<int64_t> keys = Keys(p, shown, false);
    EXPECT_EQ(std::set<int64_t>(keys.begin(), keys.end()).size(), keys.size()) << c.what << ", read " << read;
    EXPECT_EQ(p->TrackCount(0), shown) << c.what << ", read " << read;
  }
  OVPlaylistImpl::HoldBackgroundOrders(false);
  ASSERT_TRUE(OrderRead(p)) << c.what;
  ASSERT_EQ(p->TrackCount(0), 53) << c.what;
  EXPECT_EQ(Keys(p, 53, false), Keys(p, 53, true)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Commits, AddAndEditTest,
    ::testing::Values(AddAndEditCase{"written as the tasks do, 40 edited", false, false, 40},
                      AddAndEditCase{"written as the tasks do, 10 edited", false, false, 10},
                      AddAndEditCase{"written as the tasks do right after a build, 40 edited", false, true, 40},
                      AddAndEditCase{"the record case's tasks, 40 edited", true, false, 40},
                      AddAndEditCase{"the record case's tasks, 10 edited", true, false, 10},
                      AddAndEditCase{"the record case's tasks right after a build, 40 edited", true, true, 40}),
    [](const ::testing::TestParamInfo<AddAndEditCase>& info) {
      return std::string(info.param.throughRecordcase ? "Recordcase" : "Playlist") +
             (info.param.rightAfterTheBuild ? "RightAfterABuild" : "KeptOrder") + std::to_string(info.param.edited);
    });

}  // namespace

namespace {

// A row deleted by the record case's delete task from a large playlist whose new order is held: the
// count and every page leave the row out at once, and are the file's once the new order is read.
// The first, a middle and the last row of the order, both directions, with and without a filter.
class DeleteWhileReadTest : public RecordcaseTest {
 protected:
  void TearDown() override {
    OVPlaylistImpl::HoldBackgroundOrders(false);
    OVPlaylistImpl::SetBackgroundOrderFrom(m_llFrom);
    RecordcaseTest::TearDown();
  }
  static bool OrderRead(OVPlaylistImpl* p) {
    for (int i = 0; i < 60000 && p->OrderPending(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !p->OrderPending();
  }
  static std::vector<int64_t> Keys(OVPlaylistImpl* p, unsigned long first, unsigned long n, bool byOffset, int* r) {
    std::vector<TRACKHEADER> rows(n);
    *r = byOffset ? p->GetTracksByOffset(rows.data(), first, n) : p->GetTracks(rows.data(), first, n);
    std::vector<int64_t> keys;
    for (const TRACKHEADER& h : rows) keys.push_back(h.llKey);
    return keys;
  }
  int64_t m_llFrom = OVPlaylistImpl::BackgroundOrderFrom();
};

TEST_F(DeleteWhileReadTest, TheDeletedRowIsLeftOutUntilTheNewOrderArrives) {
  Start(false);
  OVPlaylistImpl::SetBackgroundOrderFrom(100);
  {
    sqlite3* db = OpenConnection(lib.c_str());
    ASSERT_EQ(ExecSql(db,
                      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299) "
                      "INSERT INTO libtracks (Name, Artist, Path, SampleRate, Time) SELECT "
                      "CASE WHEN i % 3 = 0 THEN 'match ' ELSE 'other ' END || i, printf('a%03d', (i * 37) % 300), "
                      "'file://localhost/rows/' || i || '.wav', 44100, 44100 FROM n;"),
              SQLITE_OK);
    sqlite3_close(db);
  }
  LibraryReader library;
  ASSERT_TRUE(library.Open(rc));
  OVPlaylistImplLibrary* p = library.playlist;
  struct Case {
    int where;  // 0 first, 1 middle, 2 last
    bool descending;
    const char* filter;
  };
  std::vector<Case> cases;
  for (const char* filter : {"", "match"})
    for (bool descending : {false, true})
      for (int where : {0, 1, 2}) cases.push_back({where, descending, filter});
  for (const Case& c : cases) {
    const std::string what = std::string(c.where == 0 ? "first" : c.where == 1 ? "middle" : "last") +
                             (c.descending ? " desc" : " asc") + " filter '" + c.filter + "'";
    p->SetFilter(c.filter);
    p->Sort(COLUMN_ARTIST, c.descending);
    p->TrackCount(0);
    ASSERT_TRUE(OrderRead(p)) << what;
    const int total = p->TrackCount(0);
    ASSERT_GT(total, 60) << what;
    const unsigned long row = c.where == 0 ? 0 : c.where == 1 ? 10 : static_cast<unsigned long>(total - 1);
    int r = 0;
    const int64_t key = Keys(p, row, 1, false, &r)[0];
    ASSERT_EQ(r, 0) << what;
    OVPlaylistImpl::HoldBackgroundOrders(true);
    const size_t at = log.Size();
    ASSERT_EQ(p->DeleteTracks(new std::vector<int64_t>{key}), 0) << what;
    log.WaitFor(RCEVT_DELETEFINISHED, at);
    ASSERT_EQ(log.Count(RCEVT_TRACKDELETED, at), 1u) << what;

    EXPECT_EQ(p->TrackCount(0), total - 1) << what;
    EXPECT_EQ(p->OrderPending(), 1) << what;
    for (unsigned long first : {0ul, static_cast<unsigned long>(total - 31)}) {
      int shown = 0, statement = 0;
      const std::vector<int64_t> keys = Keys(p, first, 30, false, &shown);
      EXPECT_EQ(shown, 0) << what << " from " << first;
      EXPECT_EQ(std::count(keys.begin(), keys.end(), 0), 0) << what << " from " << first;  // no empty row
      EXPECT_EQ(keys, Keys(p, first, 30, true, &statement)) << what << " from " << first;
    }
    OVTrackCache cache;
    cache.Reset(p);
    EXPECT_EQ(cache.Total(), static_cast<uint32_t>(total - 1)) << what;

    OVPlaylistImpl::HoldBackgroundOrders(false);
    ASSERT_TRUE(OrderRead(p)) << what;
    ASSERT_EQ(p->TrackCount(0), total - 1) << what;
    int shown = 0, statement = 0;
    EXPECT_EQ(Keys(p, 0, static_cast<unsigned long>(total - 1), false, &shown),
              Keys(p, 0, static_cast<unsigned long>(total - 1), true, &statement))
        << what;
  }
}

// Whether a playlist's order is read on the builder's thread follows how many rows its table holds,
// not how high their keys go: below the threshold every count is exact and every row is there at
// once, whatever the keys, also while the builder is held; above it, a sort change that keeps the
// filter keeps the count it knows until the new order is there. The rows are written here, or
// added by the record case after a row whose key was high (a library emptied and filled again).
struct TableSizeCase {
  const char* what;
  bool throughRecordcase;
  int rows;
  int64_t highKey;  // 0: keys 1, 2, …; else the first row's key, the others following it
  int64_t from;     // rows from which orders are read on the builder's thread
};

void PrintTo(const TableSizeCase& c, std::ostream* os) { *os << c.what; }

class TableSizeTest : public RecordcaseTest, public ::testing::WithParamInterface<TableSizeCase> {
 protected:
  void TearDown() override {
    OVPlaylistImpl::HoldBackgroundOrders(false);
    OVPlaylistImpl::SetBackgroundOrderFrom(m_llFrom);
    RecordcaseTest::TearDown();
  }
  static bool OrderRead(OVPlaylistImpl* p) {
    for (int i = 0; i < 60000 && p->OrderPending(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !p->OrderPending();
  }
  // The playlist's keys as the paging statement gives them.
  static std::vector<int64_t> StatementKeys(OVPlaylistImpl* p, int atMost) {
    std::vector<TRACKHEADER> rows(static_cast<size_t>(atMost));
    for (TRACKHEADER& h : rows) h.llKey = -1;
    p->GetTracksByOffset(rows.data(), 0, rows.size());
    std::vector<int64_t> keys;
    for (const TRACKHEADER& h : rows)
      if (h.llKey != -1) keys.push_back(h.llKey);
    return keys;
  }
  static std::vector<int64_t> CachedKeys(OVTrackCache& cache, OVPlaylistImpl* p) {
    std::vector<int64_t> keys;
    for (uint32_t r = 0; r < cache.Total(); ++r) keys.push_back(cache.Get(static_cast<int>(r), p)->llKey);
    return keys;
  }
  int64_t m_llFrom = OVPlaylistImpl::BackgroundOrderFrom();
};

TEST_P(TableSizeTest, OrdersAreReadInTheBackgroundByTheTablesRowsNotItsKeys) {
  const TableSizeCase& c = GetParam();
  Start(false);
  OVPlaylistImpl::SetBackgroundOrderFrom(c.from);
  {
    sqlite3* db = OpenConnection(lib.c_str());
    const int here = c.throughRecordcase ? 0 : c.rows;
    if (c.highKey) {
      ASSERT_EQ(ExecFormatted(db, "INSERT INTO libtracks (Key, Name, Path) VALUES (%lld, 'first', 'file://localhost/f.wav');",
                              static_cast<long long>(c.highKey)),
                SQLITE_OK);
    }
    const int more = here - (c.highKey ? 1 : 0);
    if (more > 0) {
      ASSERT_EQ(ExecFormatted(db,
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
                            "INSERT INTO libtracks (Name, Artist, Path, SampleRate, Time) SELECT 'row ' || i, "
                            "printf('a%%03d', (i * 37) %% 101), 'file://localhost/rows/' || i || '.wav', 44100, 44100 "
                            "FROM n;",
                            more),
                SQLITE_OK);
    }
    sqlite3_close(db);
  }
  if (c.throughRecordcase) {
    std::vector<std::string> files;
    for (int i = 0; i < c.rows; ++i) {
      files.push_back(music + "/row " + std::to_string(i) + ".wav");
      ASSERT_TRUE(MakeWav(files.back(), 0.01));
    }
    log.WaitFor(RCEVT_ADDFINISHED, Add(files));
    // The row that held the keys up is deleted: the library holds the added rows alone.
    const size_t at = log.Size();
    rc->PostCommand(RCCMD_DELETETRACKS, reinterpret_cast<uintptr_t>(new StorePlaylist(rc)),
                    reinterpret_cast<uintptr_t>(new std::vector<int64_t>{c.highKey}));
    log.WaitFor(RCEVT_DELETEFINISHED, at);
  }
  ASSERT_EQ(Rows("Key").size(), static_cast<size_t>(c.rows));
  const bool background = c.rows >= c.from;

  LibraryReader library;
  ASSERT_TRUE(library.Open(rc));
  OVPlaylistImplLibrary* p = library.playlist;
  OVTrackCache cache;
  p->Sort(COLUMN_NAME, 0);
  if (background) {
    p->TrackCount(0);
    ASSERT_TRUE(OrderRead(p));
  }
  OVPlaylistImpl::HoldBackgroundOrders(true);
  struct Step {
    const char* what;
    std::function<void()> change;
    bool keepsCount;  // above the threshold: the count is known before the order is read
  } steps[] = {
      {"the first read", [] {}, false},
      {"a sort change", [&] { p->Sort(COLUMN_ARTIST, 1); }, true},
      {"a filter", [&] { p->SetFilter("1"); }, false},
      {"a sort change under the filter", [&] { p->Sort(COLUMN_NAME, 1); }, true},
  };
  for (const Step& s : steps) {
    const std::string what = std::string(c.what) + ", " + s.what;
    const uint32_t known = cache.Total();
    s.change();
    cache.Reset(p);
    const std::vector<int64_t> reference = StatementKeys(p, c.rows + 10);
    if (!background) {
      EXPECT_EQ(p->OrderPending(), 0) << what;
      EXPECT_EQ(cache.Total(), reference.size()) << what;
      EXPECT_EQ(CachedKeys(cache, p), reference) << what;
      cache.Refresh(p);
      EXPECT_EQ(CachedKeys(cache, p), reference) << what << ", refreshed";
      continue;
    }
    if (s.keepsCount) {
      EXPECT_EQ(p->OrderPending(), 1) << what;
      EXPECT_EQ(cache.Total(), known) << what;
    }
    OVPlaylistImpl::HoldBackgroundOrders(false);
    ASSERT_TRUE(OrderRead(p)) << what;
    cache.Reset(p);
    EXPECT_EQ(CachedKeys(cache, p), reference) << what;
    OVPlaylistImpl::HoldBackgroundOrders(true);
  }
}

constexpr int64_t kPast32Bits = (int64_t{1} << 32) + 7;

INSTANTIATE_TEST_SUITE_P(
    Tables, TableSizeTest,
    ::testing::Values(TableSizeCase{"below, keys from 1", false, 173, 0, 1000},
                      TableSizeCase{"below, keys of a library emptied and filled again", false, 173, 50000, 1000},
                      TableSizeCase{"below, keys past 32 bits", false, 173, kPast32Bits, 1000},
                      TableSizeCase{"below, added by the record case past 32 bits", true, 173, kPast32Bits, 1000},
                      TableSizeCase{"below, added by the record case after a high key", true, 173, 50000, 1000},
                      TableSizeCase{"above, keys from 1", false, 173, 0, 100},
                      TableSizeCase{"above, keys past 32 bits", false, 173, kPast32Bits, 100}),
    [](const ::testing::TestParamInfo<TableSizeCase>& info) {
      const TableSizeCase& c = info.param;
      return std::string(c.rows >= c.from ? "Above" : "Below") + (c.throughRecordcase ? "Recordcase" : "Playlist") +
             (c.highKey == 0 ? "LowKeys" : c.highKey > INT32_MAX ? "KeysPast32Bits" : "HighKeys");
    });

}  // namespace

}  // namespace recordcase_test
