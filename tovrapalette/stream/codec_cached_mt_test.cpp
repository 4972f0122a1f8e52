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

// A ramp whose Idle takes a while under the cache lock, as an MP3 decoder's indexing step does: the
// deck's command thread calls it back to back until the track is indexed.
class SlowIdleRamp : public RampDecoder {
 public:
  int Idle() override {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (std::chrono::steady_clock::now() < end) {
    }
    return 1;
  }
};

std::unique_ptr<CtovraCacheSource> CreateSlowIdleRampSource() {
  return std::make_unique<CtovraCacheSourceOf<SlowIdleRamp>>();
}

bool SetOwnScheduling(int policy, int priority) {
  sched_param sp{};
  sp.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), policy, &sp) == 0;
}

// Puts the test thread's core set and scheduling back however the test ends.
class RestoreTestThread {
 public:
  RestoreTestThread() {
    sched_getaffinity(0, sizeof m_cpus, &m_cpus);
    pthread_getschedparam(pthread_self(), &m_policy, &m_param);
  }
  ~RestoreTestThread() {
    pthread_setschedparam(pthread_self(), m_policy, &m_param);
    sched_setaffinity(0, sizeof m_cpus, &m_cpus);
  }
  const cpu_set_t& Cpus() const { return m_cpus; }

 private:
  cpu_set_t m_cpus{};
  int m_policy = SCHED_OTHER;
  sched_param m_param{};
};

struct InversionCase {
  const char* name;
  // ".cda" opens as an audio-CD track, whose reader runs at the command threads' class.
  const char* path;
  CtovraThread::THREADPRIORITY readerClass;
  // The thread that holds the cache lock, below the reader.
  int holderPolicy;
  int holderPriority;
  // The thread that keeps the core busy, between the holder and the reader.
  int busyPriority;
};

void PrintTo(const InversionCase& c, std::ostream* os) { *os << c.name; }

class CodecCachedPriority : public ::testing::TestWithParam<InversionCase> {
 protected:
  void TearDown() override { RampSettings::Reset(); }
};

// One core. A thread below the reader indexes the track (Idle after Idle, each under the cache lock);
// a thread between the two keeps the core busy, as a long redraw on the main thread does, and moves
// the play position. The reader must decode the frames at the new position while the busy thread
// spins: a reader that waits for the holder to come back to the core decodes nothing until the busy
// thread lets go, and the deck plays whatever its ring held. The busy thread spins in a few short
// spells, each at a new position, so a failing run ends soon.
TEST_P(CodecCachedPriority, ReaderDecodesWhileALowerThreadHoldsTheLockAndAHigherOneKeepsTheCoreBusy) {
  const InversionCase cfg = GetParam();
  constexpr int kSpells = 3;
  constexpr auto kSpell = std::chrono::milliseconds(300);
  constexpr auto kHang = std::chrono::seconds(60);

  RestoreTestThread restore;
  // Above every thread of the test, so that it can start the busy thread while the holder runs; it
  // only sleeps and waits meanwhile.
  if (!SetOwnScheduling(SCHED_RR, kMainThreadRoundRobinPriority + 2))
    GTEST_SKIP() << "no right to real-time priorities here";
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &restore.Cpus())) ++cpu;
  ASSERT_LT(cpu, CPU_SETSIZE);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  // The cache's thread, the holder and the busy thread, all made from here, share this one core.
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);

  RampSettings::Reset();
  RampSettings::length = 3000000;
  CtovraCodecCached c(kRing, &CreateSlowIdleRampSource);
  c.SetFrameSize(kBlock, 2, 44100);
  ASSERT_EQ(c.Open(cfg.path, 0), 1);
  ASSERT_EQ(c.CachePriority(), cfg.readerClass);
  c.StartCache();
  const auto hang = std::chrono::steady_clock::now() + kHang;
  while (!c.IsSampleInCache(0, kBlock) && std::chrono::steady_clock::now() < hang)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(c.IsSampleInCache(0, kBlock), 1);

  std::atomic<bool> holderRefused{false}, busyRefused{false}, stop{false};
  std::atomic<int> idles{0};
  std::thread holder([&] {
    if (!SetOwnScheduling(cfg.holderPolicy, cfg.holderPriority)) holderRefused = true;
    while (!stop.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < hang) {
      c.Idle();
      idles.fetch_add(1, std::memory_order_release);
    }
  });
  while (idles.load(std::memory_order_acquire) < 3 && std::chrono::steady_clock::now() < hang)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::vector<int> decodedIn;
  std::thread busy([&] {
    if (!SetOwnScheduling(SCHED_RR, cfg.busyPriority)) {
      busyRefused = true;
    } else {
      for (int spell = 0; spell < kSpells; ++spell) {
        const int64_t far = 1000000 + spell * 600000;
        c.SetPosition(far);
        const auto end = std::chrono::steady_clock::now() + kSpell;
        bool decoded = false;
        while (!(decoded = c.IsSampleInCache(far, kBlock) != 0) && std::chrono::steady_clock::now() < end) {
        }
        if (decoded) decodedIn.push_back(spell);
        // The holder, and the rest of the machine, have the core between spells.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    stop.store(true, std::memory_order_release);
  });
  busy.join();
  holder.join();
  c.StopCache();
  ASSERT_FALSE(holderRefused.load() || busyRefused.load()) << "a test thread's priority was refused";
  ASSERT_GT(idles.load(), 0);
  EXPECT_EQ(decodedIn.size(), size_t(kSpells)) << "the reader decoded the new position in only "
                                                << decodedIn.size() << " of " << kSpells
                                                << " spells while the lock's holder was kept from the core";
}

INSTANTIATE_TEST_SUITE_P(
    Tracks, CodecCachedPriority,
    ::testing::Values(
        // The deck's command thread holds the lock; the main thread keeps the core busy.
        InversionCase{"FileTrack", "ramp.wav", CtovraThread::PRIORITY_HIGH, SCHED_RR, 32, kMainThreadRoundRobinPriority},
        // An audio-CD track's reader runs at the command threads' priority: an ordinary thread holds
        // the lock below it and a round-robin thread just under it keeps the core busy.
        InversionCase{"CdTrack", "ramp.cda", CtovraThread::PRIORITY_NORMAL, SCHED_OTHER, 0, 31}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Tracks, CodecCachedMt,
                         ::testing::Values(Config{"ShorterThanRing", 200000, true},
                                           Config{"LongerThanRing", 3000000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
