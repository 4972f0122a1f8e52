// The library's task thread submits a disc and stores the service's data for it, again and again,
// while the desktop sorts the disc's playlist, pages it and reads its album data on its own thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "recordcase/cddb/cddb.h"
#include "recordcase/playlist_impl.h"
#include "recordcase/reader.h"
#include "recordcase/testing/recordcase_events.h"
#include "tovrapalette/cd/media_monitor.h"
#include "tovrapalette/cd/testing/cd_image.h"

using namespace tarn_testing;
using namespace Orvane::Cddb;

namespace {

// No drive changes: the record case's monitor waits until it is stopped.
class NoMediaChanges : public OrvaneSDK::ItovraMediaEvents {
 public:
  bool Wait() override {
    std::unique_lock<std::mutex> l(m_mutex);
    m_cv.wait(l, [&] { return m_stop; });
    return false;
  }
  void Interrupt() override {
    std::lock_guard<std::mutex> l(m_mutex);
    m_stop = true;
    m_cv.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_stop = false;
};

std::unique_ptr<OrvaneSDK::ItovraMediaEvents> NoChanges() { return std::make_unique<NoMediaChanges>(); }

// One short and one long text of each kind, so that storing one over the other moves the text.
const char* const kTitles[] = {"Dusk", "A Title Long Enough To Live Outside Its String"};
const char* const kArtists[] = {"Solo", "An Artist Whose Name Is Long Enough As Well"};

// The service knows the disc under two titles (track i of title t is "<t> <i>") and takes every
// submission, keeping what it was sent.
class TwoTitles : public ICddbBackend {
 public:
  bool Open(const OVCddbSettings&) override { return true; }
  void Close() override {}
  void SetCacheOnly(bool) override {}
  bool Probe() override { return false; }
  bool Query(const CddbDiscData& disc, std::vector<CddbDiscData>& matches) override {
    matches.clear();
    for (int t = 0; t < 2; ++t) {
      CddbDiscData m = disc;
      Fill(m, t);
      matches.push_back(m);
    }
    return true;
  }
  bool Read(CddbDiscData& disc) override {
    for (int t = 0; t < 2; ++t) {
      if (disc.category != Category(t)) continue;
      Fill(disc, t);
      return true;
    }
    return false;
  }
  bool Submit(const CddbDiscData& disc) override {
    std::lock_guard<std::mutex> l(m);
    submitted.push_back(disc);
    return true;
  }
  static int Category(int t) { return t == 0 ? 4 : 2; }

  std::mutex m;
  std::vector<CddbDiscData> submitted;

 private:
  static void Fill(CddbDiscData& disc, int t) {
    disc.category = Category(t);
    disc.title = kTitles[t];
    disc.artist = kArtists[t];
    for (size_t i = 0; i < disc.tracks.size(); ++i)
      disc.tracks[i].title = std::string(kTitles[t]) + " " + std::to_string(i + 1);
  }
};

struct Released {
  void operator()(OVObject* o) const {
    if (o) o->Release();
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Released>;

TEST(DiscTaskThreads, SubmitsAndUpdatesOfADiscWhileItsPlaylistIsSortedAndPaged) {
  // A writer waits for the lock as long as it takes: on a loaded machine the default time-out turns
  // a slow turn at the lock into a lost write, which is not what this test is about.
  Orvane::Recordcase::SetBusyTimeoutMs(10 * 60 * 1000);
  OrvaneSDK::CtovraMediaMonitor::SetEventsFactory(&NoChanges);
  TempDir dir;
  const std::string lib = dir.file("lib.ovl");
  CdImageSource images;
  std::unique_ptr<CdDeviceRef> drive;
  std::vector<CdTrackSpec> layout;
  constexpr int kTracks = 12;
  for (int i = 0; i < kTracks; ++i) layout.push_back({static_cast<uint32_t>(300 + 10 * i)});
  TwoTitles service;
  OVCddbSettings settings;
  settings.cacheDir = dir.file("cddb");

  OVRecordcase* base = nullptr;
  ASSERT_EQ(0, OVRecordcase::Create(OrvaneSDK::SRC_RECORDCASE, &base));
  auto* rc = static_cast<OVRecordcaseImpl*>(base);
  rc->SetAutoScan(0);
  EventLog log;
  ASSERT_EQ(0, log.InitializeSettled(rc, lib.c_str()));
  OVCddb::SetBackend(&service);
  ASSERT_EQ(OVCddb::Startup(settings), 1);
  // Whatever fails below, the task thread stops before what it uses goes.
  struct Stop {
    OVRecordcaseImpl* rc;
    EventLog& log;
    ~Stop() {
      rc->Uninitialize();
      log.Detach(rc);
      rc->Release();
      OVCddb::Shutdown();
      OVCddb::SetBackend(nullptr);
      OrvaneSDK::CtovraMediaMonitor::SetEventsFactory(nullptr);
    }
  } stop{rc, log};

  // The service's two discs of the drive's disc; the first is mounted.
  const std::string toc = InsertCdImage(images, dir.path(), "a", layout, &drive);
  ASSERT_TRUE(drive && drive->d);
  ASSERT_EQ(OVCddb::LookupMediaByToc(toc.c_str()), 2);
  OVCddbDiscs* rawList = nullptr;
  ASSERT_EQ(OVCddb::GetMatchedDiscs(&rawList), OV_OK);
  Ref<OVCddbDiscs> list(rawList);
  Ref<OVCddbDisc> discs[2];
  for (int t = 0; t < 2; ++t) {
    OVCddbDisc* d = nullptr;
    ASSERT_EQ(list->GetDisc(t, &d), OV_OK);
    discs[t].reset(d);
    ASSERT_EQ(d->GetFullDiscInfo(), OV_OK);
  }
  size_t at = log.Size();
  discs[0]->Retain();
  drive->d->Retain();
  rc->PostCommand(RCCMD_MOUNTDISC, reinterpret_cast<uintptr_t>(static_cast<OVObject*>(discs[0].get())),
                  reinterpret_cast<uintptr_t>(drive->d));
  log.WaitFor(RCEVT_DISCSCANFINISHED, at);

  // The desktop's reader and the disc's playlist as it lists it.
  struct Reader {
    OVReaderImpl* r = new OVReaderImpl(OrvaneSDK::SRC_READER);
    ~Reader() {
      r->Uninitialize();
      r->Release();
    }
  } reader;
  ASSERT_EQ(reader.r->Initialize(rc), 0);
  reader.r->EnumeratePlaylists();
  Ref<OVPlaylistImplAudioDisc> playlist;
  OVArray* all = reader.r->Playlists();
  for (uint32_t i = 0; all && i < all->Count() && !playlist; ++i) {
    OVObject* o = nullptr;
    all->At(i, &o);
    if (auto* d = dynamic_cast<OVPlaylistImplAudioDisc*>(o))
      playlist.reset(d);
    else if (o)
      o->Release();
  }
  ASSERT_TRUE(playlist);
  OVPlaylistImplAudioDisc* p = playlist.get();
  ASSERT_EQ(p->TrackCount(0), kTracks);

  // Submit, store the other title, submit, store the first again, …: each submission sends what
  // the update before it stored (the first, the mounted disc).
  constexpr int kRounds = 20;
  at = log.Size();
  for (int k = 0; k < kRounds; ++k) {
    p->Retain();
    rc->PostCommand(RCCMD_SUBMITDISC, reinterpret_cast<uintptr_t>(static_cast<OVPlaylist*>(p)), 0);
    discs[(k + 1) % 2]->Retain();
    p->Retain();
    rc->PostCommand(RCCMD_UPDATEDISC, reinterpret_cast<uintptr_t>(static_cast<OVObject*>(discs[(k + 1) % 2].get())),
                    reinterpret_cast<uintptr_t>(static_cast<OVPlaylist*>(p)));
  }

  // Meanwhile the desktop sorts by one column after another, reads pages and shows the album.
  std::mt19937 rng(5);
  std::vector<TRACKHEADER> page(5);
  int reads = 0, failedReads = 0, wrongCounts = 0, strangeTexts = 0;
  auto known = [](const std::string& text, const char* const* texts) { return text == texts[0] || text == texts[1]; };
  // Each task ends with one of these (a submission that fails with the second).
  auto ended = [&] { return log.Count(RCEVT_DISCDONE, at) + log.Count(RCEVT_DISCFAILED, at); };
  while (ended() < 2 * kRounds) {
    p->Sort(static_cast<Columns>(rng() % COLUMN_COUNT), static_cast<int>(rng() % 2));
    const int total = p->TrackCount(0);
    if (total != kTracks) ++wrongCounts;
    ++reads;
    if (p->GetTracks(page.data(), rng() % kTracks, page.size()) != 0) ++failedReads;
    const std::string name = p->Name(), artist = p->Artist();
    if (!known(name, kTitles) || !known(artist, kArtists)) ++strangeTexts;
    // A surface reads at the pace of its frames; a tight loop would only keep the task thread from
    // the cores it shares with this one.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // The task thread is idle again: every task has let go of what it held.
  log.Settle(rc);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(failedReads, 0) << reads;
  EXPECT_EQ(wrongCounts, 0) << reads;
  EXPECT_EQ(strangeTexts, 0) << reads;
  EXPECT_EQ(log.Count(RCEVT_DISCFAILED, at), 0u);
  EXPECT_EQ(log.Count(RCEVT_PLAYLISTUPDATED, at), static_cast<size_t>(kRounds));

  std::lock_guard<std::mutex> l(service.m);
  ASSERT_EQ(service.submitted.size(), static_cast<size_t>(kRounds));
  for (int k = 0; k < kRounds; ++k) {
    const int t = k % 2;
    const CddbDiscData& sent = service.submitted[static_cast<size_t>(k)];
    EXPECT_EQ(sent.title, kTitles[t]) << k;
    EXPECT_EQ(sent.artist, kArtists[t]) << k;
    ASSERT_EQ(sent.tracks.size(), static_cast<size_t>(kTracks)) << k;
    for (int i = 0; i < kTracks; ++i)
      EXPECT_EQ(sent.tracks[i].title, std::string(kTitles[t]) + " " + std::to_string(i + 1)) << k;
  }
  EXPECT_EQ(std::string(p->Name()), kTitles[kRounds % 2]);
  EXPECT_EQ(p->Artist(), kArtists[kRounds % 2]);
}

}  // namespace
