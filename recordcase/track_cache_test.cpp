#include "recordcase/track_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "recordcase/testing/playlists.h"

using namespace Orvane;
using namespace Orvane::Recordcase;

namespace {

// A playlist of n rows whose row r has key r + 1 and the text of its generation in field 0; it
// keeps every fetch it answered.
class CountingPlaylist : public OVPlaylist {
 public:
  explicit CountingPlaylist(int n) : m_n(n) {}
  int TrackCount(int) override {
    ++counts;
    return m_n;
  }
  int GetTracks(TRACKHEADER* rows, unsigned long first, unsigned long count) override {
    fetches.push_back({first, count});
    if (count == 0) return 0;
    if (first >= static_cast<unsigned long>(m_n)) return 5;
    for (unsigned long i = 0; i < count && first + i < static_cast<unsigned long>(m_n); ++i) {
      std::memset(&rows[i], 0, sizeof rows[i]);
      rows[i].llKey = static_cast<int64_t>(first + i + 1);
      std::snprintf(rows[i].aszFields[0], kTrackFieldSize, "g%d", generation);
    }
    return 0;
  }
  void Resize(int n) { m_n = n; }
  std::vector<std::pair<unsigned long, unsigned long>> fetches;
  int counts = 0;
  int generation = 0;

 private:
  int m_n;
};

// A playlist whose order is being read when it is counted, and is taken by one of the fetches that
// follow (the playlist takes an order read on its own thread at whichever read comes first), or
// only later, or was there all along.
class PendingPlaylist : public CountingPlaylist {
 public:
  PendingPlaylist(int n, bool pending, int takenAtFetch)
      : CountingPlaylist(n), m_pending(pending), m_takenAtFetch(takenAtFetch) {}
  int GetTracks(TRACKHEADER* rows, unsigned long first, unsigned long count) override {
    if (static_cast<int>(fetches.size()) == m_takenAtFetch) m_pending = false;
    return CountingPlaylist::GetTracks(rows, first, count);
  }
  int OrderPending() override { return m_pending ? 1 : 0; }
  void Arrive() { m_pending = false; }

 private:
  bool m_pending;
  int m_takenAtFetch;
};

// The count read while the order was being read is read anew once the order is there: told once
// by OrderArrived, also when the order came during the very fetches that filled the windows.
TEST(TrackCache, ACountReadWhileTheOrderWasReadIsReadAnewWhenItArrives) {
  struct Case {
    const char* what;
    bool pending;      // when counted
    int takenAtFetch;  // -1: not during the fill
    bool arrivedAfterFill;
  };
  const Case cases[] = {
      {"taken by the first fetch", true, 0, true},
      {"taken by the last fetch", true, 2, true},
      {"still read after the fill", true, -1, false},
      {"there all along", false, -1, false},
  };
  for (const Case& c : cases) {
    PendingPlaylist p(1000, c.pending, c.takenAtFetch);
    OVTrackCache cache;
    cache.Reset(&p);
    EXPECT_EQ(cache.OrderArrived(&p), c.arrivedAfterFill) << c.what;
    p.Arrive();
    EXPECT_EQ(cache.OrderArrived(&p), c.pending && !c.arrivedAfterFill) << c.what;
    EXPECT_FALSE(cache.OrderArrived(&p)) << c.what;  // once
    cache.Reset(&p);
    EXPECT_FALSE(cache.OrderArrived(&p)) << c.what;  // counted with the order there
  }
}

TEST(TrackCache, ThirtyRowsComeFromTheTopWindowAlone) {
  CountingPlaylist p(30);
  OVTrackCache cache;
  cache.Reset(&p);
  EXPECT_EQ(p.fetches, (decltype(p.fetches){{0, 30}}));
  for (int r = 0; r < 30; ++r) EXPECT_EQ(cache.Get(r, &p)->llKey, r + 1);
  EXPECT_EQ(cache.IndexBottom(), 0u);
  EXPECT_EQ(cache.IndexFirst(), 0u);
  cache.Hint(0, 29, &p);
  EXPECT_EQ(p.fetches.size(), 1u);
}

TEST(TrackCache, EightyRowsUseTopAndBottomButNeverTheMiddle) {
  CountingPlaylist p(80);
  OVTrackCache cache;
  cache.Reset(&p);
  EXPECT_EQ(p.fetches, (decltype(p.fetches){{0, 50}, {30, 50}}));
  EXPECT_EQ(cache.IndexBottom(), 30u);
  for (int r = 0; r < 80; ++r) EXPECT_EQ(cache.Get(r, &p)->llKey, r + 1);
  cache.Hint(20, 70, &p);  // nothing the two windows do not hold already
  for (int r = 0; r < 80; ++r) EXPECT_EQ(cache.Get(r, &p)->llKey, r + 1);
}

TEST(TrackCache, AThousandRowsMoveTheMiddleWindowWhereTheRowsAre) {
  CountingPlaylist p(1000);
  OVTrackCache cache;
  cache.Reset(&p);
  EXPECT_EQ(p.fetches, (decltype(p.fetches){{0, 50}, {950, 50}, {50, 50}}));
  for (int r = 50; r < 100; ++r) EXPECT_EQ(cache.Get(r, &p)->llKey, r + 1);
  EXPECT_EQ(p.fetches.size(), 3u);

  EXPECT_EQ(cache.Get(500, &p)->llKey, 501);
  EXPECT_EQ(p.fetches.back(), std::make_pair(475ul, 50ul));
  EXPECT_EQ(cache.Get(960, &p)->llKey, 961);  // the bottom window
  EXPECT_EQ(p.fetches.size(), 4u);
  EXPECT_EQ(cache.Get(949, &p)->llKey, 950);
  EXPECT_EQ(p.fetches.back(), std::make_pair(924ul, 26ul));

  // Scrolling: half a window at a time, forward up to the bottom window and back down to row 50.
  cache.Get(500, &p);
  cache.Hint(510, 530, &p);  // row 530 is past the window (475-524): forward by 25
  EXPECT_EQ(cache.IndexFirst(), 500u);
  cache.Hint(499, 520, &p);
  EXPECT_EQ(cache.IndexFirst(), 475u);
  cache.Hint(480, 520, &p);  // inside: stays
  EXPECT_EQ(cache.IndexFirst(), 475u);
  cache.Get(60, &p);
  cache.Hint(55, 80, &p);
  EXPECT_EQ(cache.IndexFirst(), 50u);
  cache.Get(900, &p);
  cache.Hint(910, 940, &p);
  EXPECT_EQ(cache.IndexFirst(), 900u);  // lowered to the bottom window's start - 50
}

TEST(TrackCache, RowsPastTheCountOfTheLastResetAreEmpty) {
  CountingPlaylist p(120);
  OVTrackCache cache;
  cache.Reset(&p);
  p.Resize(300);  // the view has heard of more rows before the cache was reset
  for (int r : {120, 121, 149, 299, 1 << 30}) {
    const TRACKHEADER* h = cache.Get(r, &p);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->llKey, 0);
    EXPECT_STREQ(h->aszFields[0], "");
  }
  EXPECT_EQ(cache.Get(-1, &p)->llKey, 0);
}

TEST(TrackCache, RefreshRereadsTheRowsWithoutCountingAgain) {
  CountingPlaylist p(200);
  OVTrackCache cache;
  cache.Reset(&p);
  EXPECT_EQ(p.counts, 1);
  p.generation = 1;
  cache.Refresh(&p);
  EXPECT_EQ(p.counts, 1);
  for (int r : {0, 60, 199}) EXPECT_STREQ(cache.Get(r, &p)->aszFields[0], "g1");
}

// Whatever the owner hints and asks, row r is the playlist's row r.
TEST(TrackCache, PropertyEveryRowIsThePlaylistsRow) {
  std::mt19937 rng(5);
  for (int total : {0, 1, 49, 50, 51, 80, 99, 100, 101, 120, 149, 150, 151, 1000}) {
    CountingPlaylist p(total);
    OVTrackCache cache;
    cache.Reset(&p);
    for (int step = 0; step < 300; ++step) {
      const int span = total + 60;
      int a = static_cast<int>(rng() % span) - 30, b = a + static_cast<int>(rng() % 40);
      if (rng() % 2) cache.Hint(a, b, &p);
      const int r = total ? static_cast<int>(rng() % total) : 0;
      if (total) {
        ASSERT_EQ(cache.Get(r, &p)->llKey, r + 1) << "total " << total << " row " << r;
      }
      for (const auto& f : p.fetches) {
        ASSERT_LE(f.second, 50u);
        ASSERT_LT(f.first, static_cast<unsigned long>(total) + 50) << "total " << total;
      }
    }
    for (int r = 0; r < total; ++r) ASSERT_EQ(cache.Get(r, &p)->llKey, r + 1) << "total " << total;
  }
}

// Held answers a row only from the windows, as Get would, and reads nothing; ReadKeys reads rows
// beside the windows, which keep the rows they hold, and gives 0 for rows the playlist lacks.
TEST(TrackCache, HeldReadsNothingAndReadKeysLeavesTheWindows) {
  for (int total : {30, 80, 1000}) {
    SCOPED_TRACE(total);
    CountingPlaylist p(total);
    OVTrackCache cache;
    cache.Reset(&p);
    if (total > 100) cache.Get(500, &p);  // the middle window at 475-524
    const size_t fetched = p.fetches.size();
    const uint32_t first = cache.IndexFirst();
    for (int r = -1; r <= total + 1; ++r) {
      const TRACKHEADER* h = cache.Held(r);
      const bool inWindow = r >= 0 && r < total && (r < 50 || r >= total - 50 || (r >= 475 && r < 525));
      ASSERT_EQ(h != nullptr, inWindow) << r;
      if (h) {
        ASSERT_EQ(h->llKey, r + 1) << r;
      }
    }
    EXPECT_EQ(p.fetches.size(), fetched);

    // From the middle past the end: rows in a window and rows outside, then rows that do not exist.
    const int from = total / 2;
    p.generation = 1;  // rows read now differ from those the windows hold
    std::vector<int64_t> keys(size_t(total), -1);
    cache.ReadKeys(from, total, &p, keys.data());
    for (int i = 0; i < total; ++i) EXPECT_EQ(keys[size_t(i)], from + i < total ? from + i + 1 : 0) << i;
    for (size_t i = fetched; i < p.fetches.size(); ++i) EXPECT_LE(p.fetches[i].second, 50u);
    EXPECT_EQ(cache.IndexFirst(), first);
    for (int r = 0; r < total; ++r) {
      if (const TRACKHEADER* h = cache.Held(r)) {
        ASSERT_EQ(h->llKey, r + 1) << r;
        ASSERT_STREQ(h->aszFields[0], "g0") << r;
      }
    }
  }
}

// The windows over a real library playlist hold its rows in its order.
TEST(TrackCache, WindowsOverALibraryPlaylistHoldItsRows) {
  for (int total : {49, 50, 51, 99, 100, 101, 149, 150, 151}) {
    tarn_testing::ReaderLibrary lib;
    {
      tarn_testing::RowWriter w(lib.db, "libtracks");
      for (int i = 0; i < total; ++i) {
        tarn_testing::Row r;
        r.name = std::to_string(1000 + (i * 37) % total);
        w.Insert(r);
      }
    }
    auto* p = lib.LibraryPlaylist();
    ASSERT_NE(p, nullptr);
    p->Sort(COLUMN_NAME, 1);
    OVTrackCache cache;
    cache.Reset(p);
    ASSERT_EQ(cache.Total(), static_cast<uint32_t>(total));
    std::vector<TRACKHEADER> all(total);
    ASSERT_EQ(p->GetTracksByOffset(all.data(), 0, total), 0);
    for (int r = total - 1; r >= 0; --r) {
      cache.Hint(r - 10, r, p);
      ASSERT_EQ(cache.Get(r, p)->llKey, all[r].llKey) << "total " << total << " row " << r;
      ASSERT_STREQ(cache.Get(r, p)->aszFields[COLUMN_NAME], all[r].aszFields[COLUMN_NAME]);
    }
    p->Release();
  }
}

}  // namespace
