// The disc tasks on a real library file: drives are CD images written by the test (through the CD
// device's drive seam), the CD-metadata service is libcddb on a cache folder the test seeds, or a
// fake service for what a cache cannot show (an unreachable server, a refused submission). Media
// changes come from a fake in place of udev.
#include "recordcase/disc_tasks.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "recordcase/cddb/cddb.h"
#include "recordcase/cddb/testing/cddb_cache.h"
#include "recordcase/playlist_impl.h"
#include "recordcase/reader.h"
#include "recordcase/source.h"
#include "recordcase/testing/recordcase_events.h"
#include "recordcase/testing/refusing_folder.h"
#include "tovrapalette/cd/media_monitor.h"
#include "tovrapalette/cd/testing/cd_image.h"

// The file compiles in one unit with its neighbours: its names stay in a namespace of its own.
namespace disc_tasks_test {

using namespace tarn_testing;
using namespace Orvane::Cddb;
using OrvaneSDK::CtovraCDDevice;

namespace {

// ---- media changes -----------------------------------------------------------------------------

struct MediaChanges {
  std::mutex m;
  std::condition_variable cv;
  int pending = 0;
  int monitors = 0;
  void Push() {
    std::lock_guard<std::mutex> l(m);
    ++pending;
    cv.notify_all();
  }
};
MediaChanges g_changes;

class FakeMediaEvents : public OrvaneSDK::ItovraMediaEvents {
 public:
  FakeMediaEvents() {
    std::lock_guard<std::mutex> l(g_changes.m);
    ++g_changes.monitors;
  }
  ~FakeMediaEvents() override {
    std::lock_guard<std::mutex> l(g_changes.m);
    --g_changes.monitors;
  }
  bool Wait() override {
    std::unique_lock<std::mutex> l(g_changes.m);
    g_changes.cv.wait(l, [&] { return m_stop || g_changes.pending > 0; });
    if (m_stop) return false;
    --g_changes.pending;
    return true;
  }
  void Interrupt() override {
    std::lock_guard<std::mutex> l(g_changes.m);
    m_stop = true;
    g_changes.cv.notify_all();
  }

 private:
  bool m_stop = false;
};

std::unique_ptr<OrvaneSDK::ItovraMediaEvents> MakeFakeEvents() { return std::make_unique<FakeMediaEvents>(); }

// ---- the service -------------------------------------------------------------------------------

// Stands in for what a cache cannot play: several candidates, an unreachable server, a refusal.
// It keeps what it was sent.
class FakeService : public ICddbBackend {
 public:
  bool Open(const OVCddbSettings&) override { return true; }
  void Close() override {}
  void SetCacheOnly(bool c) override { cacheOnly = c; }
  bool Probe() override { return false; }
  bool Query(const CddbDiscData& disc, std::vector<CddbDiscData>& matches) override {
    matches.clear();
    for (const auto& c : candidates) {
      CddbDiscData m = disc;
      m.category = c.category;
      m.title = c.title;
      m.artist = c.artist;
      matches.push_back(m);
    }
    return true;
  }
  bool Read(CddbDiscData& disc) override {
    for (const auto& c : candidates)
      if (c.category == disc.category) {
        disc.title = c.title;
        disc.artist = c.artist;
        for (size_t i = 0; i < disc.tracks.size() && i < c.tracks.size(); ++i) disc.tracks[i].title = c.tracks[i].title;
        return true;
      }
    return false;
  }
  bool Submit(const CddbDiscData& disc) override {
    std::lock_guard<std::mutex> l(m);
    submitted.push_back(disc);
    return reachable && accept;
  }
  std::mutex m;
  bool cacheOnly = true, reachable = true, accept = true;
  std::vector<CddbDiscData> candidates;
  std::vector<CddbDiscData> submitted;
};

CddbDiscData Candidate(const char* title, int category, std::vector<const char*> tracks) {
  CddbDiscData d;
  d.title = title;
  d.artist = "A";
  d.category = category;
  for (const char* t : tracks) {
    CddbTrackData td;
    td.title = t;
    d.tracks.push_back(td);
  }
  return d;
}

// A drive whose table of contents lists its tracks out of order: the device opens, holds audio,
// and no TOC text can be made of it.
class ScrambledDrive : public OrvaneSDK::ItovraCdDrive {
 public:
  int FirstTrack() override { return 1; }
  int TrackCount() override { return 2; }
  int TrackFormat(int) override { return kFormatAudio; }
  int32_t TrackStart(int t) override { return t == kLeadoutTrack ? 2000 : t == 1 ? 900 : 300; }
  int32_t LastSessionStart() override { return 0; }
  bool ReadAudioSectors(uint8_t*, int32_t, uint32_t) override { return false; }
  std::string Title() override { return {}; }
};

class MixedSource : public CdImageSource {
 public:
  std::vector<std::string> ListAudioDrives() override {
    auto v = CdImageSource::ListAudioDrives();
    if (scrambled) v.push_back("/dev/cd-scrambled");
    return v;
  }
  std::unique_ptr<OrvaneSDK::ItovraCdDrive> Open(const std::string& path) override {
    if (scrambled && path == "/dev/cd-scrambled") return std::make_unique<ScrambledDrive>();
    return CdImageSource::Open(path);
  }
  bool scrambled = false;
};

template <typename T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
};

const char* kRecordA =
    "DTITLE=The Band / First Light\nDYEAR=1999\nDGENRE=Rock\nTTITLE0=Opening\nTTITLE1=Guest Singer / "
    "Duet\nTTITLE2=It's Over\nEXTD=\nEXTT0=\nEXTT1=\nEXTT2=\n";

class DiscTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OrvaneSDK::CtovraMediaMonitor::SetEventsFactory(&MakeFakeEvents);
    {
      std::lock_guard<std::mutex> l(g_changes.m);
      g_changes.pending = 0;
    }
    settings.cacheDir = dir.file("cddb");
    OVRecordcase* base = nullptr;
    ASSERT_EQ(0, OVRecordcase::Create(OrvaneSDK::SRC_RECORDCASE, &base));
    rc = static_cast<OVRecordcaseImpl*>(base);
    rc->SetAutoScan(0);
  }
  void TearDown() override {
    if (reader) {
      reader->Uninitialize();
      reader->Release();
    }
    rc->Uninitialize();
    log.Detach(rc);
    rc->Release();
    OVCddb::Shutdown();
    OVCddb::SetBackend(nullptr);
    OrvaneSDK::CtovraMediaMonitor::SetEventsFactory(nullptr);
  }

  // The record case runs (its start-up scan done) and the binding has started.
  void Start(ICddbBackend* backend = nullptr) {
    Initialize();
    OVCddb::SetBackend(backend);
    ASSERT_EQ(OVCddb::Startup(settings), 1);
  }
  // The record case runs and its start-up scan of the drives is over.
  void Initialize() { ASSERT_EQ(0, log.InitializeSettled(rc, lib.c_str())); }
  void Settle() { log.Settle(rc); }
  // The first record-case event with the code from `from` on.
  LoggedEvent First(uint32_t code, size_t from) {
    for (const auto& e : log.Events(from))
      if (!e.idle && e.code == code) return e;
    ADD_FAILURE() << "no event " << code;
    return LoggedEvent{};
  }
  // The drives are scanned again because a disc went in or out; returns where its events begin.
  // mounts: how many mount tasks the scan leads to.
  size_t MediaChange(size_t mounts) {
    const size_t at = log.Size();
    g_changes.Push();
    log.WaitFor(RCEVT_DISCSCANFINISHED, at, 2 + mounts);
    Settle();
    return at;
  }
  std::string Insert(const std::string& name, const std::vector<CdTrackSpec>& tracks) {
    return InsertCdImage(images, dir.path(), name, tracks);
  }
  std::vector<std::string> Col(const std::string& sql) { return Column(lib, sql.c_str()); }

  // The disc playlists as a reader lists them.
  std::vector<OVPlaylistImplAudioDisc*> DiscPlaylists() {
    if (!reader) {
      reader = new OVReaderImpl(OrvaneSDK::SRC_READER);
      EXPECT_EQ(reader->Initialize(rc), 0);
    }
    reader->EnumeratePlaylists();
    std::vector<OVPlaylistImplAudioDisc*> v;
    OVArray* all = reader->Playlists();
    for (uint32_t i = 0; all && i < all->Count(); ++i) {
      OVObject* o = nullptr;
      all->At(i, &o);
      if (auto* d = dynamic_cast<OVPlaylistImplAudioDisc*>(o)) v.push_back(d);
      if (o) o->Release();  // the reader keeps its own reference
    }
    return v;
  }
  // Posts a playlist command as the desktop does and waits for its task's last event.
  size_t Ask(uint32_t command, OVPlaylist* playlist, uint32_t lastEvent, size_t n = 1) {
    const size_t at = log.Size();
    playlist->Retain();
    rc->PostCommand(command, reinterpret_cast<uintptr_t>(playlist), 0);
    if (n) log.WaitFor(lastEvent, at, n);
    Settle();
    return at;
  }

  TempDir dir;
  std::string lib = dir.file("lib.ovl");
  OVCddbSettings settings;
  MixedSource images;
  FakeService service;  // outlives the binding's use of it
  OVRecordcaseImpl* rc = nullptr;
  OVReaderImpl* reader = nullptr;
  EventLog log;
};

using Codes = std::vector<uint32_t>;

}  // namespace

TEST_F(DiscTasksTest, DrivesAreScannedOnMediaChangesAndEachAudioCdIsMountedMatchedOrBlank) {
  Start();
  const std::string tocA = Insert("a", {{300}, {450}, {600}});
  const std::string tocB = Insert("b", {{310}, {460}});
  Insert("data", {{500, true}});  // no audio: passed over
  SeedCddbCache(settings.cacheDir, "rock", tocA, kRecordA);

  size_t at = MediaChange(2);
  EXPECT_EQ(log.Codes(at), (Codes{RCEVT_DISCSCANSTARTED, RCEVT_DISCSCANFINISHED,  // unmount
                                  RCEVT_DISCSCANSTARTED, RCEVT_DISCLOOKUP, RCEVT_DISCLOOKUP, RCEVT_DISCSCANFINISHED,
                                  RCEVT_DISCSCANFINISHED, RCEVT_DISCSCANFINISHED}));  // the two mounts
  EXPECT_EQ(Col("SELECT Name || '|' || Genre || '|' || MuId || '|' || Toc FROM adsplaylists ORDER BY Name"),
            (std::vector<std::string>{"|Unknown||" + tocB, "First Light|rock|rock|" + tocA}));
  EXPECT_EQ(Col("SELECT sources.Path || '|' || adsplaylists.Name FROM sources JOIN adsplaylists ON "
                "adsplaylists.Key = sources.Name WHERE Kind = 3 ORDER BY sources.Path"),
            (std::vector<std::string>{"/dev/cd-a|First Light", "/dev/cd-b|"}));
  EXPECT_EQ(Col("SELECT adsplaylists.Name || '|' || adstracks.Name || '|' || Path || '|' || Time FROM adstracks JOIN "
                "adscontainer ON adscontainer.Track = adstracks.Key JOIN adsplaylists ON adsplaylists.Key = "
                "adscontainer.Playlist ORDER BY adsplaylists.Name, Path"),
            (std::vector<std::string>{"||file://localhost/1.cda|182280", "||file://localhost/2.cda|270480",
                                      "First Light|Opening|file://localhost/1.cda|176400",
                                      "First Light|Duet|file://localhost/2.cda|264600",
                                      "First Light|It's Over|file://localhost/3.cda|352800"}));

  // Disc a comes out; b is known by the service now: the rescan unmounts a and fills in b's ids,
  // keeping the name the user gave it.
  sqlite3* db = OpenConnection(lib.c_str());
  ASSERT_EQ(ExecSql(db, "UPDATE adsplaylists SET Name = 'Mine' WHERE MuId = ''"), SQLITE_OK);
  sqlite3_close(db);
  images.Remove("/dev/cd-a");
  SeedCddbCache(settings.cacheDir, "jazz", tocB, "DTITLE=Someone / Else\nTTITLE0=x\nTTITLE1=y\n");
  at = MediaChange(1);
  EXPECT_EQ(log.Count(RCEVT_DISCLOOKUP, at), 1u);
  EXPECT_EQ(Col("SELECT Name || '|' || MuId || '|' || length(MediaId) FROM adsplaylists ORDER BY Name"),
            (std::vector<std::string>{"First Light|rock|8", "Mine|jazz|8"}));
  EXPECT_EQ(Col("SELECT Path FROM sources WHERE Kind = 3"), (std::vector<std::string>{"/dev/cd-b"}));
  EXPECT_EQ(Col("SELECT count(*) FROM adstracks"), (std::vector<std::string>{"5"}));
  const auto discs = DiscPlaylists();
  ASSERT_EQ(discs.size(), 1u);
  EXPECT_STREQ(discs[0]->Name(), "Mine");

  // Every disc out: nothing stays mounted, the playlists and tracks stay in the file.
  images.Remove("/dev/cd-b");
  images.Remove("/dev/cd-data");
  MediaChange(0);
  EXPECT_EQ(Col("SELECT count(*) FROM sources WHERE Kind = 3"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(Col("SELECT count(*) FROM adsplaylists"), (std::vector<std::string>{"2"}));
  EXPECT_TRUE(DiscPlaylists().empty());
}

TEST_F(DiscTasksTest, SeveralCandidatesWaitForTheUsersChoiceAndAMountReplacesTheDrivesEarlierRow) {
  service.candidates = {Candidate("First Light", 4, {"p", "q", "r"}), Candidate("Other", 2, {"x", "y", "z"})};
  Start(&service);
  Insert("a", {{300}, {450}, {600}});
  // The desktop's dialog keeps what the event carries.
  Ref<OVCddbDiscs> list;
  Ref<CtovraCDDevice> device;
  log.onEvent = [&](const LoggedEvent& e) {
    if (e.code != RCEVT_DISCMATCHESNEW) return;
    list.p = reinterpret_cast<OVCddbDiscs*>(reinterpret_cast<OVObject*>(e.p1));
    list.p->Retain();
    device.p = reinterpret_cast<CtovraCDDevice*>(e.p2);
    device.p->Retain();
  };
  const size_t at = MediaChange(0);
  EXPECT_EQ(log.Codes(at), (Codes{RCEVT_DISCSCANSTARTED, RCEVT_DISCSCANFINISHED, RCEVT_DISCSCANSTARTED,
                                  RCEVT_DISCLOOKUP, RCEVT_DISCMATCHESNEW, RCEVT_DISCSCANFINISHED}));
  EXPECT_EQ(Col("SELECT count(*) FROM adsplaylists"), (std::vector<std::string>{"0"}));
  ASSERT_TRUE(list.p && device.p);
  ASSERT_EQ(list.p->Count(), 2);
  EXPECT_STREQ(device.p->GetVolume(), "/dev/cd-a");

  // The user picks the second; the choice comes twice (a late answer after a rescan).
  for (int i = 0; i < 2; ++i) {
    OVCddbDisc* chosen = nullptr;
    ASSERT_EQ(list.p->GetDisc(1, &chosen), 0);
    ASSERT_EQ(chosen->GetFullDiscInfo(), 0);
    device.p->Retain();
    const size_t m = log.Size();
    rc->PostCommand(RCCMD_MOUNTDISC, reinterpret_cast<uintptr_t>(static_cast<OVObject*>(chosen)),
                    reinterpret_cast<uintptr_t>(device.p));
    log.WaitFor(RCEVT_DISCSCANFINISHED, m);
  }
  Settle();
  EXPECT_EQ(Col("SELECT Name || '|' || MuId FROM adsplaylists"), (std::vector<std::string>{"Other|jazz"}));
  EXPECT_EQ(Col("SELECT Name FROM adstracks ORDER BY Path"), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(Col("SELECT count(*) FROM sources WHERE Kind = 3 AND Path = '/dev/cd-a'"),
            (std::vector<std::string>{"1"}));

  // Looked up again, the mounted disc's candidates go to the desktop with its playlist.
  auto discs = DiscPlaylists();
  ASSERT_EQ(discs.size(), 1u);
  OVPlaylist* playlist = discs[0];
  long count = -1;
  log.onEvent = [&](const LoggedEvent& e) {
    if (e.code != RCEVT_DISCMATCHESKNOWN) return;
    count = reinterpret_cast<OVCddbDiscs*>(reinterpret_cast<OVObject*>(e.p1))->Count();
    EXPECT_EQ(e.p2, reinterpret_cast<uintptr_t>(playlist));
  };
  const size_t again = Ask(RCCMD_SCANDISC, playlist, RCEVT_DISCDONE);
  EXPECT_EQ(log.Codes(again), (Codes{RCEVT_DISCLOOKUP, RCEVT_DISCMATCHESKNOWN, RCEVT_DISCDONE}));
  EXPECT_EQ(count, 2);
  log.onEvent = nullptr;
}

TEST_F(DiscTasksTest, ADiscWhoseTocCannotBeReadFailsAndIsNeverMergedWithOthers) {
  Start();
  images.scrambled = true;
  Insert("b", {{1000}, {1500}});
  size_t at = MediaChange(1);
  EXPECT_EQ(log.Count(RCEVT_DISCLOOKUP, at), 2u);
  EXPECT_EQ(log.Count(RCEVT_DISCFAILED, at), 1u);
  EXPECT_EQ(Col("SELECT Path FROM sources WHERE Kind = 3"), (std::vector<std::string>{"/dev/cd-b"}));
  EXPECT_EQ(Col("SELECT count(*) FROM adsplaylists WHERE Toc = ''"), (std::vector<std::string>{"0"}));

  // Asked to mount it without a disc: no blank disc is made of an unreadable TOC.
  at = log.Size();
  rc->PostCommand(RCCMD_MOUNTDISC, 0, reinterpret_cast<uintptr_t>(CtovraCDDevice::Create("/dev/cd-scrambled")));
  log.WaitFor(RCEVT_DISCSCANFINISHED, at);
  EXPECT_EQ(Col("SELECT count(*) FROM adsplaylists"), (std::vector<std::string>{"1"}));
}

TEST_F(DiscTasksTest, AMountThatCannotBeStoredIsReportedAsAFailedWrite) {
  Start();
  Insert("a", {{700}, {820}, {940}});
  MediaChange(1);  // unknown: stored blank and mounted
  ASSERT_EQ(Col("SELECT count(*) FROM sources WHERE Kind = 3"), (std::vector<std::string>{"1"}));
  sqlite3* db = OpenConnection(lib.c_str());
  ASSERT_EQ(ExecSql(db, "DELETE FROM sources WHERE Kind = 3"), SQLITE_OK);
  // Another writer holds the file's write lock longer than a task waits for it; the disc's rows
  // are known already, so only the mount itself has to write.
  SetBusyTimeoutMs(100);
  struct Restore {
    ~Restore() { SetBusyTimeoutMs(kDefaultBusyTimeoutMs); }
  } restore;
  ASSERT_EQ(ExecSql(db, "BEGIN IMMEDIATE;"), SQLITE_OK);
  const size_t at = log.Size();
  rc->PostCommand(RCCMD_MOUNTDISC, 0, reinterpret_cast<uintptr_t>(CtovraCDDevice::Create("/dev/cd-a")));
  log.WaitFor(RCEVT_DISCSCANFINISHED, at);
  ExecSql(db, "ROLLBACK;");
  sqlite3_close(db);
  EXPECT_EQ(log.Codes(at), (Codes{RCEVT_WRITEFAILED, RCEVT_DISCSCANFINISHED}));
  EXPECT_EQ(First(RCEVT_WRITEFAILED, at).p1, RCCMD_MOUNTDISC);
  EXPECT_EQ(First(RCEVT_WRITEFAILED, at).p2, RCWRITE_LOCKED);
  EXPECT_EQ(Col("SELECT count(*) FROM sources WHERE Kind = 3"), (std::vector<std::string>{"0"}));
}

TEST_F(DiscTasksTest, WithADataTrackFirstTheLibraryListsTheAudioTracksUnderTheirServiceTitles) {
  Start();
  const std::string toc = Insert("mixed", {{400, true}, {300}, {450}});
  EXPECT_EQ(toc.substr(0, 7), "3 150d ");  // the first track is marked as data
  SeedCddbCache(settings.cacheDir, "misc", toc,
            "DTITLE=Game / Soundtrack\nTTITLE0=Data\nTTITLE1=Title Theme\nTTITLE2=Credits\n");
  MediaChange(1);
  EXPECT_EQ(Col("SELECT Name || '|' || Path || '|' || Time || '|' || TrackNumber || '/' || TrackTotal FROM "
                "adstracks ORDER BY Path"),
            (std::vector<std::string>{"Title Theme|file://localhost/1.cda|176400|1/2",
                                      "Credits|file://localhost/2.cda|264600|2/2"}));
}

TEST_F(DiscTasksTest, LookingADiscUpAgainUpdatesItsPlaylistOrReportsTheOutcome) {
  Start();
  const std::string toc = Insert("a", {{330}, {480}, {630}});
  MediaChange(1);  // unknown: mounted blank
  auto discs = DiscPlaylists();
  ASSERT_EQ(discs.size(), 1u);
  OVPlaylistImplAudioDisc* playlist = discs[0];

  // Still unknown.
  size_t at = Ask(RCCMD_SCANDISC, playlist, RCEVT_DISCDONE);
  EXPECT_EQ(log.Codes(at), (Codes{RCEVT_DISCLOOKUP, RCEVT_DISCFAILED, RCEVT_DISCDONE}));

  // One exact match: the playlist and its tracks take the service's data.
  SeedCddbCache(settings.cacheDir, "rock", toc, kRecordA);
  at = Ask(RCCMD_SCANDISC, playlist, RCEVT_DISCDONE, 2);
  EXPECT_EQ(log.Codes(at), (Codes{RCEVT_DISCLOOKUP, RCEVT_DISCDONE, RCEVT_PLAYLISTUPDATED, RCEVT_DISCDONE}));
  EXPECT_EQ(First(RCEVT_PLAYLISTUPDATED, at).p1, reinterpret_cast<uintptr_t>(static_cast<OVPlaylist*>(playlist)));
  EXPECT_STREQ(playlist->Name(), "First Light");
  EXPECT_EQ(playlist->Artist(), "The Band");
  EXPECT_EQ(playlist->Year(), 1999);
  EXPECT_EQ(Col("SELECT Name || '|' || Artist || '|' || Time FROM adstracks ORDER BY Path"),
            (std::vector<std::string>{"Opening|The Band|194040", "Duet|Guest Singer|282240", "It's Over|The Band|370440"}));
  EXPECT_EQ(playlist->TrackCount(1), 3);
}

TEST_F(DiscTasksTest, SubmissionsSendThePlaylistsDataAndReportFailures) {
  Start(&service);
  Insert("a", {{300}, {450}});
  MediaChange(1);
  auto discs = DiscPlaylists();
  ASSERT_EQ(discs.size(), 1u);
  OVPlaylistImplAudioDisc* playlist = discs[0];
  // The user names the disc, then its tracks (a disc's album data goes to all of its tracks).
  playlist->SetName("Tape");
  playlist->SetArtist("Us");
  playlist->SetGenre("Folk");
  playlist->SetYear(2001);
  Ask(RCCMD_UPDATEPLAYLIST, playlist, RCEVT_PLAYLISTUPDATED);
  const size_t saving = log.Size();
  for (unsigned long i = 0; i < 2; ++i) {
    OVTrack* t = nullptr;
    ASSERT_EQ(playlist->GetTrack(&t, i), 0);
    t->SetName(i == 0 ? "Side A" : "Side B");
    if (i == 1) t->SetArtist("Guest");
    ASSERT_EQ(t->Save(SAVE_ALL), 0);
    t->Release();
  }
  // Each save is a task of its own; an idle report may come between them.
  log.WaitFor(RCEVT_TRACKSUPDATED, saving, 2);
  Settle();

  struct Case {
    bool reachable, accept;
    uint32_t outcome;
  };
  for (const Case& c : {Case{true, true, RCEVT_DISCDONE}, Case{false, true, RCEVT_DISCFAILED},
                        Case{true, false, RCEVT_DISCFAILED}}) {
    service.reachable = c.reachable;
    service.accept = c.accept;
    const size_t at = Ask(RCCMD_SUBMITDISC, playlist, c.outcome);
    EXPECT_EQ(log.Codes(at), (Codes{RCEVT_DISCLOOKUP, c.outcome})) << c.reachable << c.accept;
  }
  ASSERT_EQ(service.submitted.size(), 3u);
  const CddbDiscData& sent = service.submitted[0];
  EXPECT_EQ(sent.title, "Tape");
  EXPECT_EQ(sent.artist, "Us");
  EXPECT_EQ(sent.year, 2001u);
  EXPECT_STREQ(CddbCategoryName(sent.category), "folk");
  ASSERT_EQ(sent.tracks.size(), 2u);
  EXPECT_EQ(sent.tracks[0].title, "Side A");
  EXPECT_EQ(sent.tracks[0].artist, "");
  EXPECT_EQ(sent.tracks[1].title, "Side B");
  EXPECT_EQ(sent.tracks[1].artist, "Guest");

  // A playlist from which no submission can be made: the failure is reported all the same.
  sqlite3* db = OpenConnection(lib.c_str());
  ASSERT_EQ(ExecSql(db, "UPDATE adsplaylists SET Toc = 'unreadable'"), SQLITE_OK);
  sqlite3_close(db);
  playlist = DiscPlaylists()[0];
  const size_t at = Ask(RCCMD_SUBMITDISC, playlist, RCEVT_DISCFAILED);
  EXPECT_EQ(log.Codes(at), (Codes{RCEVT_DISCLOOKUP, RCEVT_DISCFAILED}));
  EXPECT_EQ(service.submitted.size(), 3u);
}

TEST_F(DiscTasksTest, AScanOfTheDrivesAbortedByAQuitNeitherWaitsForTheLibraryNorWrites) {
  Start();
  Insert("q", {{710}, {830}});
  MediaChange(1);
  const auto mounted = Col("SELECT count(*) FROM sources WHERE Kind = 3");
  ASSERT_EQ(mounted, (std::vector<std::string>{"1"}));
  // Another writer holds the file's write lock: a task that went on would wait for it, then fail.
  SetBusyTimeoutMs(100);
  struct Restore {
    ~Restore() { SetBusyTimeoutMs(kDefaultBusyTimeoutMs); }
  } restore;
  sqlite3* db = OpenConnection(lib.c_str());
  ASSERT_EQ(ExecSql(db, "BEGIN IMMEDIATE;"), SQLITE_OK);
  using Make = int (*)(OVRecordcaseImpl*, OVTask**);
  const std::pair<const char*, Make> kinds[] = {{"unmount", &OVTaskSqlUnmountDiscs::Create},
                                                {"scan", &OVTaskSqlScanDiscs::Create}};
  for (const auto& [what, make] : kinds) {
    SCOPED_TRACE(what);
    OVTask* task = nullptr;
    ASSERT_EQ(make(rc, &task), 0);
    task->SetAbort();
    const size_t at = log.Size();
    const uint64_t retries = BusyRetryCount();
    task->Run(rc->Processor());
    task->Release();
    EXPECT_EQ(log.Codes(at), (Codes{RCEVT_DISCSCANSTARTED, RCEVT_DISCSCANFINISHED}));
    EXPECT_EQ(BusyRetryCount(), retries);
  }
  ExecSql(db, "ROLLBACK;");
  sqlite3_close(db);
  EXPECT_EQ(Col("SELECT count(*) FROM sources WHERE Kind = 3"), mounted);
}

// A library on read-only media, started on a machine with no disc in its drives: the start-up scan
// of the drives has a disc's row to take away only when the last run left one, and writes nothing
// otherwise, so that such a library is not told as refusing an audio CD at every start.
TEST_F(DiscTasksTest, TheStartUpScanOfTheDrivesWritesNothingWhenNoDiscWasLeftMounted) {
  struct Case {
    const char* name;
    bool leftMounted;  // by the last run, which ended without its quit
    size_t refusals;   // the unmount and the scan each try to take the row away
  };
  const Case cases[] = {{"no disc left mounted", false, 0}, {"a disc left mounted", true, 2}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefusingFolder folder(RefusingFolder::ReadOnlyMount, dir.file("media" + std::to_string(n++)));
    if (!folder.Error().empty()) GTEST_SKIP() << "cannot mount the folder: " << folder.Error();
    ASSERT_EQ(0, CreateDatabase(folder.WritePath().c_str()));
    // Its last connection leaves the file at rest, in which it opens from read-only media.
    sqlite3* db = OpenConnection(folder.WritePath().c_str());
    if (c.leftMounted) {
      ASSERT_EQ(SQLITE_OK, ExecFormatted(db, "INSERT INTO sources VALUES(NULL, 'Disc', %d, '/dev/cd-gone');",
                                         SOURCE_AUDIODISC));
    }
    CloseConnection(db);
    const std::string before = folder.State();

    ASSERT_EQ(OVCddb::Startup(settings), 1);
    const size_t at = log.Size();
    ASSERT_EQ(0, log.InitializeSettled(rc, folder.ReadPath().c_str())) << rc->OpenFailure();
    EXPECT_STRNE(rc->WriteFailure(), "");
    EXPECT_EQ(log.Count(RCEVT_WRITEFAILED, at), c.refusals);
    EXPECT_EQ(log.Count(RCEVT_DISCSCANFINISHED, at), 2u);
    rc->Uninitialize();
    log.Detach(rc);
    OVCddb::Shutdown();
    EXPECT_EQ(folder.State(), before);
  }
}

TEST_F(DiscTasksTest, WithoutTheBindingTheTasksOnlyFrameTheirWorkAndReleaseWhatTheyHold) {
  images.Add("/dev/cd-a", WriteCdImage(dir.path(), "a", {{300}}));
  Initialize();
  size_t at = MediaChange(0);
  EXPECT_EQ(log.Codes(at), (Codes{RCEVT_DISCSCANSTARTED, RCEVT_DISCSCANFINISHED, RCEVT_DISCSCANSTARTED,
                                  RCEVT_DISCSCANFINISHED}));
  auto* store = new StorePlaylist(rc, true);
  at = Ask(RCCMD_SCANDISC, store, RCEVT_DISCDONE);
  EXPECT_EQ(log.Codes(at), (Codes{RCEVT_DISCDONE}));
  at = Ask(RCCMD_SUBMITDISC, store, 0, 0);
  EXPECT_EQ(log.Codes(at), Codes{});
  at = log.Size();
  CtovraCDDevice* device = CtovraCDDevice::Create("/dev/cd-a");
  ASSERT_TRUE(device);
  device->Retain();
  rc->PostCommand(RCCMD_MOUNTDISC, 0, reinterpret_cast<uintptr_t>(device));
  log.WaitFor(RCEVT_DISCSCANFINISHED, at);
  Settle();
  EXPECT_EQ(log.Codes(at), (Codes{RCEVT_DISCSCANFINISHED}));
  EXPECT_EQ(device->Release(), 0);
  EXPECT_EQ(store->RetainCount(), 1);
  store->Release();
  EXPECT_EQ(Col("SELECT count(*) FROM adsplaylists"), (std::vector<std::string>{"0"}));
}

}  // namespace disc_tasks_test
