// One thread plays a cached deck source (blocks of 256 frames, jumps to cues and positions, both
// directions) while another stores, replaces and clears cues and seeks; the cache's own thread
// decodes meanwhile. Every frame that comes back must be silence or the frame that belongs at its
// position (or, on a track longer than the ring, an older frame of the same ring slot): never a torn
// frame and never the audio of a cue that was cleared or replaced.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "tovrapalette/base/thread.h"

#include "tovrapalette/stream/codec_cached_cues.h"
#include "tovrapalette/stream/codec_cached_fake.h"

using namespace OrvaneSDK;
using namespace tarn_testing;

namespace {

constexpr int32_t kRing = 220500;
constexpr int32_t kPerCue = 15000;
constexpr uint32_t kBlock = 256;
constexpr int kReads = 12000;
constexpr int kMaxSeeks = 1 << 16;

struct Config {
  const char* name;
  int64_t length;
  // A track no longer than the ring gives each frame a slot of its own: a slot then holds its own
  // frame or silence, so every non-silent frame must be exactly the right one.
  bool ownSlots;
};

class CodecCachedMt : public ::testing::TestWithParam<Config> {
 protected:
  void TearDown() override { RampSettings::Reset(); }
};

TEST_P(CodecCachedMt, PlayerAndCueEditorRunTogether) {
  const Config cfg = GetParam();
  RampSettings::Reset();
  RampSettings::length = cfg.length;
  CtovraCodecCachedWCues c(kRing, 3, kPerCue, &CreateRampSource);
  c.SetFrameSize(kBlock, 2, 44100);
  ASSERT_EQ(c.Open("ramp.wav", 0), 1);
  c.StartCache();
  c.Start();  // position and direction changes now wait for the next read, as in a running graph

  std::vector<std::atomic<int64_t>> seekLog(kMaxSeeks);
  std::atomic<int> seekCount{0};
  std::atomic<bool> done{false};

  std::thread editor([&] {
    std::mt19937_64 rng(7);
    while (!done.load(std::memory_order_acquire)) {
      const uint16_t cue = static_cast<uint16_t>(rng() % 3);
      const int64_t pos = 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(cfg.length - 2 * kPerCue));
      switch (rng() % 6) {
        case 0:
        case 1:
          c.SaveCue(cue, pos, 1.0f);
          break;
        case 2:
          c.SaveCueFromCache(cue, std::max<int64_t>(1, c.PlayPosition() - static_cast<int64_t>(rng() % 4000)), 0, 1.0f);
          break;
        case 3:
          c.ClearCue(cue);
          break;
        default: {
          const int n = seekCount.load(std::memory_order_relaxed);
          if (n < kMaxSeeks) {
            seekLog[n].store(pos, std::memory_order_relaxed);
            seekCount.store(n + 1, std::memory_order_release);
            c.SetPosition(pos);
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100 + rng() % 300));
    }
  });

  std::mt19937_64 rng(11);
  std::vector<int16_t> buf(kBlock * 2);
  std::vector<double> dbuf(kBlock * 2);
  int64_t exact = 0, stale = 0, silent = 0;
  std::vector<int64_t> candidates;
  for (int it = 0; it < kReads; ++it) {
    const unsigned r = static_cast<unsigned>(rng() % 100);
    if (r < 3) {
      const uint16_t cue = static_cast<uint16_t>(rng() % 3);
      if (!c.IsCueEmpty(cue)) c.SetPosition(c.GetCuePosition(cue, 1.0f) + static_cast<int64_t>(rng() % 2000));
    } else if (r < 5) {
      c.SetPosition(static_cast<int64_t>(rng() % static_cast<uint64_t>(cfg.length)));
    } else if (r < 7) {
      c.ChangeDirection();
    }
    const int seeksBefore = seekCount.load(std::memory_order_acquire);
    const bool reversed = c.IsReversed() != 0;
    const int64_t s0 = c.GetPosition();
    const bool viaDouble = it % 8 == 0;
    if (viaDouble) {
      c.ReadSamples(dbuf.data(), kBlock, 2);
      for (size_t i = 0; i < dbuf.size(); ++i) buf[i] = static_cast<int16_t>(std::lround(dbuf[i] * 32767.0));
    } else {
      c.ReadSamples(buf.data(), kBlock, 2);
    }
    const int seeksAfter = seekCount.load(std::memory_order_acquire);

    // The block started at our own position, or at a seek the editor made meanwhile.
    candidates.assign(1, s0);
    for (int k = std::max(0, seeksBefore - 1); k < seeksAfter; ++k)
      candidates.push_back(seekLog[k].load(std::memory_order_relaxed));
    bool matched = false;
    int64_t e = 0, st = 0, si = 0;
    for (int64_t start : candidates) {
      e = st = si = 0;
      bool ok = true;
      for (uint32_t i = 0; i < kBlock && ok; ++i) {
        const int64_t want = reversed ? start - 1 - i : start + i;
        const int64_t got = RampIndex(buf[2 * i], buf[2 * i + 1]);
        if (got == -1) {
          ++si;
        } else if (got == want) {
          ++e;
        } else {
          ok = !cfg.ownSlots && got >= 0 && want >= 0 && want < cfg.length && (want - got) % kRing == 0;
          ++st;
        }
      }
      if (ok) {
        matched = true;
        break;
      }
    }
    if (!matched) {
      std::string frames;
      for (uint32_t i = 0; i < kBlock; i += 16)
        frames.append(" ").append(std::to_string(RampIndex(buf[2 * i], buf[2 * i + 1])));
      std::string cands;
      for (int64_t s : candidates) cands.append(" ").append(std::to_string(s));
      ADD_FAILURE() << "read " << it << " from " << s0 << (reversed ? " backwards" : " forwards")
                    << " holds frames that belong nowhere near:" << frames << "; candidates" << cands;
      break;
    }
    exact += e;
    stale += st;
    silent += si;
  }
  done.store(true, std::memory_order_release);
  editor.join();

  // How much of the run came back exact depends on how fast the cache thread decoded beside the
  // reads (a sanitizer slows it down); that it still delivers real audio does not: once the cache
  // has caught up with a position, a block read there is exact, frame for frame.
  for (uint16_t cue = 0; cue < 3; ++cue) c.ClearCue(cue);
  if (c.IsReversed()) c.ChangeDirection();
  const int64_t p = cfg.length / 2;
  c.SetPosition(p);
  c.ReadSamples(buf.data(), kBlock, 2);  // takes the position and direction
  ASSERT_EQ(c.IsReversed(), 0);
  // The limit only ends a failing run.
  for (int i = 0; i < 20000 && !c.IsSampleInCache(p + kBlock, kBlock); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(c.IsSampleInCache(p + kBlock, kBlock), 1) << "exact " << exact << ", stale " << stale << ", silent " << silent;
  c.ReadSamples(buf.data(), kBlock, 2);
  int64_t wrong = 0;
  for (uint32_t i = 0; i < kBlock; ++i) wrong += RampIndex(buf[2 * i], buf[2 * i + 1]) != p + kBlock + i;
  EXPECT_EQ(wrong, 0);
  c.StopCache();
}

// A thread at the main thread's real-time priority keeps the only core the cache may use busy (as a
// long redraw or list read on the main thread does, beside another program's such thread on the
// other core) while the deck has jumped: the cache's reader still decodes the frames at the new
// position. A reader below that priority decodes nothing until the busy thread lets go, and the deck
// plays whatever its ring held.
TEST(CodecCachedPriority, ReaderDecodesWhileAThreadAtTheMainThreadsPriorityKeepsTheCoreBusy) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &saved)) ++cpu;
  ASSERT_LT(cpu, CPU_SETSIZE);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  // The cache's thread and the busy thread, both made from here, share this one core.
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);

  RampSettings::Reset();
  RampSettings::length = 3000000;
  bool refused = false, decoded = false;
  {
    CtovraCodecCached c(kRing, &CreateRampSource);
    c.SetFrameSize(kBlock, 2, 44100);
    ASSERT_EQ(c.Open("ramp.wav", 0), 1);
    c.StartCache();
    const auto hang = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!c.IsSampleInCache(0, kBlock) && std::chrono::steady_clock::now() < hang)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(c.IsSampleInCache(0, kBlock), 1);

    const int64_t far = 2000000;
    std::thread busy([&] {
      sched_param sp{};
      sp.sched_priority = kMainThreadRoundRobinPriority;
      if (pthread_setschedparam(pthread_self(), SCHED_RR, &sp) != 0) {
        refused = true;
        return;
      }
      c.SetPosition(far);
      // Busy until the frames are there; the bound only ends a failing run.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!(decoded = c.IsSampleInCache(far, kBlock) != 0) && std::chrono::steady_clock::now() < end) {
      }
    });
    busy.join();
    c.StopCache();
  }
  RampSettings::Reset();
  sched_setaffinity(0, sizeof saved, &saved);
  if (refused) GTEST_SKIP() << "no right to real-time priorities here";
  EXPECT_TRUE(decoded) << "the reader decoded nothing while the core was busy";
}

INSTANTIATE_TEST_SUITE_P(Tracks, CodecCachedMt,
                         ::testing::Values(Config{"ShorterThanRing", 200000, true},
                                           Config{"LongerThanRing", 3000000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
