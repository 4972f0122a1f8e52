#include "tovrapalette/stream/codec_cached_cues.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <tuple>
#include <vector>

#include "tovrapalette/stream/codec_cached_fake.h"

// The file compiles in one unit with its neighbours: its names stay in a namespace of its own.
namespace codec_cached_cues_test {

using namespace OrvaneSDK;
using namespace tarn_testing;

namespace {

constexpr int32_t kRing = 220500;
constexpr int32_t kPerCue = 15000;

class TestCues : public CtovraCodecCachedWCues {
 public:
  TestCues() : CtovraCodecCachedWCues(kRing, 3, kPerCue, &CreateRampSource) {}
  using CtovraCodecCached::LockCache;
  using CtovraCodecCached::UnlockCache;
};

using Call = std::tuple<int, int64_t, int, void*, int>;

void LogCall(uint16_t cue, int64_t position, int withdrawn, void* data, int more) {
  static_cast<std::vector<Call>*>(data)->emplace_back(cue, position, withdrawn, data, more);
}

class CodecCachedCues : public ::testing::Test {
 protected:
  void SetUp() override {
    RampSettings::Reset();
    c.SetFrameSize(512, 2, 44100);
    ASSERT_EQ(c.Open("ramp.wav", 0), 1);
  }
  void TearDown() override { RampSettings::Reset(); }

  std::vector<int16_t> ReadAt(int64_t pos, uint32_t n) {
    c.SetPosition(pos);
    std::vector<int16_t> b(static_cast<size_t>(n) * 2, -7);
    c.ReadSamples(b.data(), n, 2);
    return b;
  }
  // Caching on, with the cache thread kept out: reads show only what ring and cue blocks hold.
  void HoldThread() {
    c.StartCache();
    c.LockCache();
    held = true;
  }
  void ReleaseThread() {
    if (held) c.UnlockCache();
    held = false;
  }

  TestCues c;
  bool held = false;
};

int64_t FrameAt(const std::vector<int16_t>& b, size_t i) { return RampIndex(b[2 * i], b[2 * i + 1]); }

::testing::AssertionResult Exact(const std::vector<int16_t>& b, int64_t first) {
  for (size_t i = 0; i < b.size() / 2; ++i)
    if (FrameAt(b, i) != first + static_cast<int64_t>(i))
      return ::testing::AssertionFailure() << "frame " << i << ": got " << FrameAt(b, i) << ", want " << first + i;
  return ::testing::AssertionSuccess();
}

// What a read yields when neither a cue block nor fresh decoding serves it: silence or an older
// frame of the same ring slot (the cache thread may have decoded elsewhere before it was held).
::testing::AssertionResult NotServed(const std::vector<int16_t>& b, int64_t first) {
  for (size_t i = 0; i < b.size() / 2; ++i) {
    const int64_t want = first + static_cast<int64_t>(i);
    const int64_t got = FrameAt(b, i);
    if (got == -1) continue;
    if (got == want || got < 0 || (want - got) % kRing != 0)
      return ::testing::AssertionFailure() << "frame " << i << " holds " << got << " at " << want;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(CodecCachedCues, LimitsAndEmptyCuesAfterOpen) {
  EXPECT_EQ(c.MaxNumCues(), 2);
  EXPECT_EQ(c.StoredSamplesPerCue(), kPerCue);
  c.SaveCue(0, 1000, 1.0f);
  c.SaveCue(2, 90000, 1.0f);
  EXPECT_EQ(c.IsCueEmpty(0), 0);
  ASSERT_EQ(c.Open("other.wav", 0), 1);
  for (uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(c.IsCueEmpty(i), 1);
    EXPECT_EQ(c.GetCuePosition(i, 1.0f), 0);
  }
  // Cue indexes beyond the store are refused, not written.
  c.SaveCue(3, 1000, 1.0f);
  c.SaveCueFromCache(7, 1000, 0, 1.0f);
  c.ClearCue(3);
  EXPECT_EQ(c.IsCueEmpty(3), 1);
  EXPECT_EQ(c.GetCuePosition(3, 1.0f), 0);
  EXPECT_EQ(c.IsSampleInCueCache(1000, 512, 1.0f), -1);
}

TEST_F(CodecCachedCues, StoredCuePlaysAtOnceAfterAFarJump) {
  c.SaveCue(0, 100000, 1.0f);
  c.SaveCue(1, 900000, 1.0f);
  c.ResetCache();
  HoldThread();
  EXPECT_TRUE(Exact(ReadAt(100000, 512), 100000));
  EXPECT_TRUE(Exact(ReadAt(900000, 512), 900000));
  // Wrapping inside the block (100000 sits 10000 frames into its slot ring).
  EXPECT_TRUE(Exact(ReadAt(104900, 512), 104900));
  // Spans that do not end before the block's last frame, or start before it, come from the ring.
  EXPECT_TRUE(NotServed(ReadAt(100000 + kPerCue - 512, 512), 100000 + kPerCue - 512));
  EXPECT_TRUE(NotServed(ReadAt(99990, 512), 99990));
  EXPECT_EQ(c.IsSampleInCueCache(100000 + kPerCue - 513, 512, 1.0f), 0);
  EXPECT_EQ(c.IsSampleInCueCache(100000 + kPerCue - 512, 512, 1.0f), -1);
  EXPECT_EQ(c.IsSampleInCueCache(900100, 512, 1.0f), 1);
  ReleaseThread();
}

TEST_F(CodecCachedCues, ClearedOrReplacedCuesNeverPlayOldAudio) {
  c.SaveCue(0, 100000, 1.0f);
  c.SaveCue(1, 300000, 1.0f);
  c.SaveCue(1, 500000, 1.0f);  // replaced
  c.ClearCue(0);
  // Replaced from the ring while the ring holds nothing there: stored unfilled.
  c.SaveCue(2, 700000, 1.0f);
  c.ResetCache();
  c.SaveCueFromCache(2, 710000, 0, 1.0f);
  HoldThread();
  EXPECT_TRUE(NotServed(ReadAt(100000, 512), 100000));
  EXPECT_TRUE(NotServed(ReadAt(300000, 512), 300000));
  EXPECT_TRUE(Exact(ReadAt(500000, 512), 500000));
  EXPECT_TRUE(NotServed(ReadAt(700000, 512), 700000));
  EXPECT_TRUE(NotServed(ReadAt(710000, 512), 710000));
  EXPECT_EQ(c.IsCueEmpty(0), 1);
  EXPECT_EQ(c.IsCueEmpty(2), 1);
  EXPECT_EQ(c.GetCuePosition(2, 1.0f), 710000);
  ReleaseThread();
}

TEST_F(CodecCachedCues, CueFromCacheIsFilledOnlyWhenTheRingHoldsIt) {
  // Play forwards so that the ring holds [0, ~Q + R).
  c.SetPosition(0);
  std::vector<int16_t> b(512 * 2);
  for (int i = 0; i < 20; ++i) c.ReadSamples(b.data(), 512, 2);
  ASSERT_TRUE(c.IsSampleInCache(0, 40000));
  c.SaveCueFromCache(0, 20000, 0, 1.0f);
  EXPECT_EQ(c.IsCueEmpty(0), 0);
  // A far jump overwrites the slots of frames [40000, ...): the ring no longer holds them.
  c.SetPosition(kRing + 40000);
  for (int i = 0; i < 20; ++i) c.ReadSamples(b.data(), 512, 2);
  c.SaveCueFromCache(1, 45000, 0, 1.0f);
  EXPECT_EQ(c.IsCueEmpty(1), 1);
  HoldThread();
  EXPECT_TRUE(Exact(ReadAt(20000, 512), 20000));
  EXPECT_NE(c.IsSampleInCueCache(45000, 512, 1.0f), 1);
  ReleaseThread();
  // With ensure, the cache is filled around the position first.
  c.SaveCueFromCache(2, 600000, 1, 1.0f);
  EXPECT_EQ(c.IsCueEmpty(2), 0);
  c.StopCache();
  c.Stop();
  c.ResetCache();
  HoldThread();
  EXPECT_TRUE(Exact(ReadAt(600000 + 3000, 512), 603000));
  ReleaseThread();
}

// Filling the cache for a cue leaves the deck and the cache thread as it found them.
TEST_F(CodecCachedCues, EnsuredCueFromCacheKeepsRunAndCachingStates) {
  struct Case {
    bool running, caching;
  } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  int64_t at = 300000;
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << "running " << k.running << ", caching " << k.caching);
    if (k.caching) c.StartCache();
    if (k.running) c.Start();
    ASSERT_FALSE(c.IsSampleInCache(at, kPerCue));
    c.SaveCueFromCache(0, at, 1, 1.0f);
    EXPECT_EQ(c.IsCueEmpty(0), 0);
    EXPECT_EQ(c.IsRunning(), k.running ? 1 : 0);
    EXPECT_EQ(c.IsCaching(), k.caching ? 1 : 0);
    c.Stop();
    c.StopCache();
    c.ResetCache();
    HoldThread();
    EXPECT_TRUE(Exact(ReadAt(at + 1000, 512), at + 1000));
    ReleaseThread();
    c.StopCache();
    at += 100000;
  }
}

TEST_F(CodecCachedCues, CallbackLog) {
  std::vector<Call> log;
  void* d = &log;
  c.m_pfnCuePosChanging = &LogCall;
  c.m_pCuePosChangingData = d;
  struct Step {
    const char* what;
    std::function<void()> op;
    std::vector<Call> want;
  } steps[] = {
      {"store", [&] { c.SaveCue(1, 5000, 1.0f); }, {{1, 5000, 0, d, 0}}},
      {"replace", [&] { c.SaveCue(1, 8000, 1.0f); }, {{1, 5000, 1, d, 1}, {1, 8000, 0, d, 0}}},
      {"clear", [&] { c.ClearCue(1); }, {{1, 8000, 1, d, 0}}},
      {"clear an empty cue", [&] { c.ClearCue(1); }, {}},
      {"store from cache", [&] { c.SaveCueFromCache(2, 9000, 0, 1.0f); }, {{2, 9000, 0, d, 0}}},
      {"replace from cache", [&] { c.SaveCueFromCache(2, 9500, 0, 1.0f); }, {{2, 9000, 1, d, 1}, {2, 9500, 0, d, 0}}},
      {"store at 0", [&] { c.SaveCue(0, 0, 1.0f); }, {{0, 0, 0, d, 0}}},
      {"replace a cue at 0", [&] { c.SaveCue(0, 100, 1.0f); }, {{0, 100, 0, d, 0}}},
      {"store at 0 again", [&] { c.SaveCue(0, 0, 1.0f); }, {{0, 100, 1, d, 1}, {0, 0, 0, d, 0}}},
      {"clear a cue at 0", [&] { c.ClearCue(0); }, {}},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.what);
    log.clear();
    s.op();
    EXPECT_EQ(log, s.want);
  }
}

TEST_F(CodecCachedCues, RatioConversions) {
  RampSettings::length = 40000000;
  ASSERT_EQ(c.Open("long.wav", 0), 1);
  c.SaveCue(0, 48000, 1.0884354f);
  EXPECT_EQ(c.GetCuePosition(0, 1.0f), 44100);
  EXPECT_EQ(c.GetCuePosition(0, 1.0884354f), 48000);
  EXPECT_EQ(c.IsSampleInCueCache(48000, 512, 1.0884354f), 0);
  // At ratio 1 positions stay exact beyond single precision.
  c.SaveCue(1, (int64_t{1} << 25) + 1, 1.0f);
  EXPECT_EQ(c.GetCuePosition(1, 1.0f), (int64_t{1} << 25) + 1);
  const int64_t big = (int64_t{1} << 25) + 4;  // float spacing is 4 here
  c.SaveCue(1, big, 1.0f);
  // A span starting one frame before the cue is not the cue's, even where float cannot tell.
  EXPECT_EQ(c.IsSampleInCueCache(big - 1, 512, 1.0f), -1);
  EXPECT_EQ(c.IsSampleInCueCache(big, 512, 1.0f), 1);
  c.ResetCache();
  HoldThread();
  EXPECT_TRUE(Exact(ReadAt(big, 512), big));
  EXPECT_TRUE(NotServed(ReadAt(big - 1, 512), big - 1));
  ReleaseThread();
  // Unusable ratios store nothing.
  c.SaveCue(2, 1000, 0.0f);
  EXPECT_EQ(c.IsCueEmpty(2), 1);
}

}  // namespace

}  // namespace codec_cached_cues_test
