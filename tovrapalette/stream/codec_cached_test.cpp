#include "tovrapalette/stream/codec_cached.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "tovrapalette/stream/codec_cached_fake.h"

// The file compiles in one unit with its neighbours: its names stay in a namespace of its own.
namespace codec_cached_test {

using namespace OrvaneSDK;
using namespace tarn_testing;

namespace {

constexpr int32_t kRing = 220500;
constexpr int64_t kQuarter = kRing / 4;

class TestCache : public CtovraCodecCached {
 public:
  explicit TestCache(int32_t frames = kRing) : CtovraCodecCached(frames, &CreateRampSource) {}
  using CtovraCodecCached::LockCache;
  using CtovraCodecCached::Ring;
  using CtovraCodecCached::UnlockCache;
  std::vector<int> priorityCalls;

 protected:
  void ChangeCachePriority(CtovraThread::THREADPRIORITY p) override {
    priorityCalls.push_back(p);
    CtovraCodecCached::ChangeCachePriority(p);
  }
};

class CodecCached : public ::testing::Test {
 protected:
  void SetUp() override { RampSettings::Reset(); }
  void TearDown() override { RampSettings::Reset(); }
};

std::vector<int16_t> Read16(CtovraDecoder& d, uint32_t n) {
  std::vector<int16_t> b(static_cast<size_t>(n) * 2, -7);
  d.ReadSamples(b.data(), n, 2);
  return b;
}

int64_t FrameAt(const std::vector<int16_t>& b, size_t i) { return RampIndex(b[2 * i], b[2 * i + 1]); }

// Frames i of the block must be first + step × i, or silence where that lies outside [0, length).
::testing::AssertionResult HasFrames(const std::vector<int16_t>& b, int64_t first, int step, int64_t length) {
  for (size_t i = 0; i < b.size() / 2; ++i) {
    const int64_t want = first + step * static_cast<int64_t>(i);
    const int64_t got = FrameAt(b, i);
    const bool inside = want >= 0 && want < length;
    if ((inside && got != want) || (!inside && got != -1))
      return ::testing::AssertionFailure() << "frame " << i << ": got " << got << ", want " << want;
  }
  return ::testing::AssertionSuccess();
}

// Waits (bounded) until the cache thread has decoded [pos, pos + n).
bool WaitForCache(const CtovraCodecCached& c, int64_t pos, uint32_t n) {
  for (int i = 0; i < 2000; ++i) {
    if (c.IsSampleInCache(pos, n)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST_F(CodecCached, SynchronousReadsReturnTheRequestedFrames) {
  TestCache c;
  c.SetFrameSize(512, 2, 44100);
  ASSERT_EQ(c.Open("ramp.wav", 0), 1);
  const int64_t length = c.GetLength();
  ASSERT_EQ(length, 1000000);
  struct Case {
    int64_t pos;
    uint32_t n;
  } cases[] = {{0, 512}, {1000, 1024}, {220000, 1024}, {kRing - 1, 4096}, {440900, 2048}, {5, 4096}, {length - 100, 512}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.pos);
    c.SetPosition(k.pos);
    EXPECT_TRUE(HasFrames(Read16(c, k.n), k.pos, 1, length));
    // The next block follows on, and the double path carries the same frames.
    EXPECT_TRUE(HasFrames(Read16(c, k.n), k.pos + k.n, 1, length));
    std::vector<double> d(static_cast<size_t>(k.n) * 2);
    c.ReadSamples(d.data(), k.n, 2);
    for (uint32_t i = 0; i < k.n; ++i) {
      const int64_t want = k.pos + 2 * k.n + i;
      if (want >= length) continue;
      ASSERT_EQ(std::lround(d[2 * i] * 32767.0), RampLeft(want)) << i;
      ASSERT_EQ(std::lround(d[2 * i + 1] * 32767.0), RampRight(want)) << i;
    }
  }
}

TEST_F(CodecCached, SynchronousBackwardReadsAcrossTheRingEnd) {
  TestCache c;
  c.SetFrameSize(512, 2, 44100);
  ASSERT_EQ(c.Open("ramp.wav", 0), 1);
  c.SetPosition(kRing + 40000);
  c.ChangeDirection();
  int64_t p = kRing + 40000;
  // Down past the ring's end and well beyond one window.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(HasFrames(Read16(c, 512), p - 1, -1, c.GetLength())) << p;
    p -= 512;
  }
  // Across the track's start: the frames, then silence.
  c.SetPosition(1000);
  EXPECT_TRUE(HasFrames(Read16(c, 2048), 999, -1, c.GetLength()));
}

// The cache thread takes the lock now and then even while caching is off; a synchronous read that
// meets it then must still return its own frames, not what the ring held before.
TEST_F(CodecCached, SynchronousReadsWaitForTheCacheLock) {
  TestCache c;
  c.SetFrameSize(512, 2, 44100);
  ASSERT_EQ(c.Open("ramp.wav", 0), 1);
  c.SetPosition(kRing + 1000);
  ASSERT_TRUE(HasFrames(Read16(c, 512), kRing + 1000, 1, c.GetLength()));
  std::atomic<bool> held{false};
  std::thread locker([&] {
    c.LockCache();
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.UnlockCache();
  });
  while (!held) std::this_thread::yield();
  // The slots of frames 1000.. still hold kRing + 1000..
  c.SetPosition(1000);
  const auto got = Read16(c, 512);
  locker.join();
  EXPECT_TRUE(HasFrames(got, 1000, 1, c.GetLength()));
}

// The retained range and the window only ever name frames that the ring holds, whatever the play
// position did before (jumps, a new track, reversals).
TEST_F(CodecCached, RetainedRangeOnlyNamesFramesTheRingHolds) {
  TestCache c;
  c.SetFrameSize(512, 2, 44100);
  ASSERT_EQ(c.Open("ramp.wav", 0), 1);
  auto check = [&](const char* where) {
    SCOPED_TRACE(where);
    const int64_t rs = c.RetainedStart(), re = c.RetainedEnd();
    ASSERT_LE(rs, c.CacheStart());
    ASSERT_GE(re, c.CacheEnd());
    ASSERT_LE(re - rs, kRing);
    const int16_t* ring = c.Ring();
    for (int64_t f = rs; f < re; f += 97) {
      const int64_t slot = ((f % kRing) + kRing) % kRing;
      const int64_t got = RampIndex(ring[2 * slot], ring[2 * slot + 1]);
      const bool inside = f >= 0 && f < c.GetLength();
      // Outside the track the ring holds silence or zeros.
      ASSERT_TRUE(inside ? got == f : got == -1) << "frame " << f << " slot holds " << got;
    }
  };
  auto play = [&](int blocks) {
    for (int i = 0; i < blocks; ++i) Read16(c, 512);
  };
  play(400);  // steady forward play: start has moved on at least once
  check("forward");
  EXPECT_TRUE(c.IsSampleInCache(c.PlayPosition(), static_cast<uint32_t>(kQuarter)));
  c.SetPosition(kRing + 40000);  // overwrites the slots of the frames just played
  play(20);
  check("after a far jump");
  c.ChangeDirection();
  play(300);
  check("backwards");
  c.SetPosition(0);
  play(3);
  check("backwards at the start");
  ASSERT_EQ(c.Open("other.wav", 0), 1);
  check("new track");
  c.ChangeDirection();
  c.SetPosition(600000);
  play(250);
  check("forward again");
  c.ResetCache();
  check("reset");
  EXPECT_EQ(c.RetainedStart(), c.RetainedEnd());
}

TEST_F(CodecCached, ThreadedReadsAreStaleUntilTheThreadCatchesUp) {
  TestCache c;
  c.SetFrameSize(512, 2, 44100);
  ASSERT_EQ(c.Open("ramp.wav", 0), 1);
  c.StartCache();
  ASSERT_TRUE(WaitForCache(c, 0, 40000));
  EXPECT_TRUE(HasFrames(Read16(c, 512), 0, 1, c.GetLength()));

  // With the thread kept out, a far seek reads what the ring held at those slots.
  c.LockCache();
  const int64_t far = 700000;
  c.SetPosition(far);
  auto stale = Read16(c, 512);
  int64_t staleFrames = 0;
  for (size_t i = 0; i < 512; ++i) {
    const int64_t got = FrameAt(stale, i);
    const int64_t want = far + static_cast<int64_t>(i);
    ASSERT_NE(got, -2) << i;
    if (got >= 0) {
      ASSERT_NE(got, want) << "not decoded yet";
      ASSERT_EQ((want - got) % kRing, 0) << i;
      ++staleFrames;
    }
  }
  EXPECT_GT(staleFrames, 0);
  c.UnlockCache();

  ASSERT_TRUE(WaitForCache(c, far, 512));
  c.SetPosition(far);
  EXPECT_TRUE(HasFrames(Read16(c, 512), far, 1, c.GetLength()));
  c.StopCache();
}

TEST_F(CodecCached, ThreadedReadsForwardsAndBackwardsAcrossTheRingEnd) {
  TestCache c;
  c.SetFrameSize(512, 2, 44100);
  ASSERT_EQ(c.Open("ramp.wav", 0), 1);
  c.StartCache();
  int64_t p = kRing - 30000;
  c.SetPosition(p);
  for (int i = 0; i < 200; ++i, p += 512) {
    ASSERT_TRUE(WaitForCache(c, p, 512)) << p;
    ASSERT_TRUE(HasFrames(Read16(c, 512), p, 1, c.GetLength())) << p;
  }
  c.ChangeDirection();
  for (int i = 0; i < 300; ++i, p -= 512) {
    ASSERT_TRUE(WaitForCache(c, p - 512, 512)) << p;
    ASSERT_TRUE(HasFrames(Read16(c, 512), p - 1, -1, c.GetLength())) << p;
  }
  c.StopCache();
}

TEST_F(CodecCached, ChannelsAreThoseOfTheFrameSize) {
  RampSettings::channels = 1;
  TestCache c;
  c.SetFrameSize(2048, 2, 48000);
  ASSERT_EQ(c.Open("mono.wav", 0), 1);
  EXPECT_EQ(c.GetChannels(), 2u);
  c.SetPosition(3000);
  auto b = Read16(c, 2048);
  for (size_t i = 0; i < 2048; ++i) {
    ASSERT_EQ(b[2 * i], RampLeft(3000 + static_cast<int64_t>(i)));
    ASSERT_EQ(b[2 * i + 1], b[2 * i]);
  }
}

TEST_F(CodecCached, FailedOpenLeavesTheCacheUsable) {
  TestCache c;
  c.SetFrameSize(512, 2, 44100);
  EXPECT_EQ(c.Open("x.nosuch", 0), 0);
  EXPECT_EQ(c.GetLength(), 0);
  auto b = Read16(c, 512);
  for (size_t i = 0; i < 512; ++i) ASSERT_EQ(FrameAt(b, i), -1);
  // The lock was given back: the next open succeeds and plays.
  EXPECT_EQ(c.Open("ramp.wav", 0), 1);
  c.SetPosition(100);
  EXPECT_TRUE(HasFrames(Read16(c, 512), 100, 1, c.GetLength()));
  c.Close();
  EXPECT_EQ(c.GetLength(), 0);
  b = Read16(c, 512);
  for (size_t i = 0; i < 512; ++i) ASSERT_EQ(FrameAt(b, i), -1);
}

TEST_F(CodecCached, CdTracksLowerTheThreadPriorityOnce) {
  TestCache c;
  c.SetFrameSize(512, 2, 44100);
  EXPECT_EQ(c.CachePriority(), CtovraThread::PRIORITY_HIGH);
  ASSERT_EQ(c.Open("/dev/sr0/3.cda", 0), 1);
  EXPECT_EQ(c.CachePriority(), CtovraThread::PRIORITY_NORMAL);
  ASSERT_EQ(c.Open("a.wav", 0), 1);
  ASSERT_EQ(c.Open("b.wav", 0), 1);
  EXPECT_EQ(c.CachePriority(), CtovraThread::PRIORITY_HIGH);
  EXPECT_EQ(c.priorityCalls, (std::vector<int>{CtovraThread::PRIORITY_NORMAL, CtovraThread::PRIORITY_HIGH}));
}

TEST_F(CodecCached, ReadSizeFollowsTheDecoderAndTheFrameSize) {
  struct Case {
    uint32_t optimal, frameSize, want;
  } cases[] = {{4096, 512, 4096}, {1000, 4096, 8000}, {0, 512, 512}, {0, 0, 4096}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.optimal);
    RampSettings::optimalReadSize = k.optimal;
    TestCache c;
    if (k.frameSize) c.SetFrameSize(k.frameSize, 2, 44100);
    ASSERT_EQ(c.Open("ramp.wav", 0), 1);
    EXPECT_EQ(c.GetOptimalReadSize(), k.want);
    c.SetPosition(5000);
    EXPECT_TRUE(HasFrames(Read16(c, 256), 5000, 1, c.GetLength()));
  }
}

// A ring smaller than the decoder's block: blocks are cut to the ring, and reads stay exact.
TEST_F(CodecCached, RingSmallerThanABlock) {
  RampSettings::optimalReadSize = 20480;
  TestCache c(10000);
  c.SetFrameSize(256, 2, 44100);
  ASSERT_EQ(c.Open("ramp.wav", 0), 1);
  c.SetPosition(123456);
  for (int64_t p = 123456; p < 123456 + 40000; p += 256) ASSERT_TRUE(HasFrames(Read16(c, 256), p, 1, c.GetLength())) << p;
}

}  // namespace

}  // namespace codec_cached_test
