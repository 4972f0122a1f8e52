// The speed operations of the command thread meet the reads of the audio thread without a lock.
// Every operation posted while the stage is being read must arrive whole and in order.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tovrapalette/base/thread.h"
#include "tovrapalette/dsp/pitch.h"
#include "tovrapalette/dsp/pitch_test_source.h"

using OrvaneSDK::CtovraPitch;
using pitch_testing::FakeSource;

namespace {

std::atomic<double> g_nowMs{1000.0};
double FakeClock() { return g_nowMs.load(std::memory_order_relaxed); }

constexpr int64_t kNormal = CtovraPitch::kNormalSpeed;

class PitchMtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_nowMs = 1000.0;
    OrvaneSDK::SetReferenceClock(FakeClock);
  }
  void TearDown() override { OrvaneSDK::SetReferenceClock(nullptr); }
};

struct Reader {
  explicit Reader(CtovraPitch& p) : pitch(p) {
    thread = std::thread([this] {
      id = std::this_thread::get_id();
      std::vector<double> buf(64);
      while (!stop.load(std::memory_order_acquire)) pitch.ReadSamples(buf.data(), 64, 1);
    });
  }
  void Join() {
    stop.store(true, std::memory_order_release);
    thread.join();
  }
  CtovraPitch& pitch;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::thread::id id;
};

// A fixed, varied sequence of speed operations, mostly nudges. Pitch, which returns the jog to idle,
// is rare so that the accumulators carry the history of many operations. Spinn is left out: it
// consults the source's direction, which the two stages reach after different numbers of reads.
struct Script {
  void Run(CtovraPitch& pitch, int count) {
    for (int i = 0; i < count; ++i) {
      x = x * 1103515245u + 12345u;
      const uint32_t r = (x >> 16) % 200;
      if (r < 80)
        pitch.Nudge(0);
      else if (r < 140)
        pitch.Nudge(1);
      else if (r < 170)
        pitch.Fade((x & 1) ? 2000 : -2000, (x >> 4) % 3 == 0 ? 0 : kNormal);
      else if (r < 185)
        pitch.AbortFade();
      else if (r < 186)
        pitch.Pitch(50000000 + int64_t((x >> 4) % 1000) * 100000);
      else {
        (void)pitch.Pitch();
        (void)pitch.IsFading();
        (void)pitch.GetPosition();
      }
      if (i % 64 == 0) std::this_thread::yield();
    }
  }
  uint32_t x = 12345;
};

TEST_F(PitchMtTest, OperationsPostedDuringReadsMatchTheSameOperationsAppliedDirectly) {
  // A is read by its own thread while the operations arrive; B is stopped, so they apply at once.
  // The clock stands still during a round, so no jog update runs until the checkpoint.
  FakeSource srcA(1 << 30, 1, 44100);
  srcA.logReads = false;
  CtovraPitch a;
  a.SetSource(&srcA);
  a.SetFrameSize(64, 1, 44100);
  a.SetPosition(1000);
  a.Start();

  FakeSource srcB(1 << 30, 1, 44100);
  srcB.logReads = false;
  CtovraPitch b;
  b.SetSource(&srcB);
  b.SetFrameSize(64, 1, 44100);
  b.SetPosition(1000);

  Script scriptA;
  Script scriptB;
  std::vector<double> buf(64);
  for (int round = 0; round < 30; ++round) {
    {
      Reader reader(a);
      scriptA.Run(a, 400);
      a.SetPosition(1000 + round);
      reader.Join();
    }
    scriptB.Run(b, 400);
    a.ReadSamples(buf.data(), 64, 1);  // takes what was posted after the reader's last block
    g_nowMs = g_nowMs + 26.0;
    a.ReadSamples(buf.data(), 64, 1);
    b.ReadSamples(buf.data(), 64, 1);
    ASSERT_EQ(a.Pitch(), b.Pitch()) << "round " << round;
    ASSERT_EQ(a.IsFading(), b.IsFading()) << "round " << round;
  }
}

struct StepEnd {
  std::atomic<int> calls{0};
  std::thread::id thread;
  static void Callback(void* p) {
    auto* self = static_cast<StepEnd*>(p);
    self->thread = std::this_thread::get_id();
    self->calls.fetch_add(1);
  }
};

TEST_F(PitchMtTest, AnalogStepFramesAddedDuringReadsAreAllPlayed) {
  FakeSource src(1 << 30, 1, 44100);
  src.logReads = false;
  CtovraPitch pitch;
  pitch.SetSource(&src);
  pitch.SetFrameSize(64, 1, 44100);
  pitch.Pitch(0);
  pitch.SetPosition(1000);
  const int64_t start = src.GetPosition();
  pitch.Start();

  Reader reader(pitch);
  pitch.StartAnalogStep();
  const int steps = 3000;
  for (int i = 0; i < steps; ++i) {
    pitch.AnalogStep(1);  // 44 frames
    if (i % 16 == 0) std::this_thread::yield();
  }
  StepEnd end;
  pitch.EndAnalogStep(&StepEnd::Callback, &end);
  for (int wait = 0; wait < 20000 && end.calls.load() == 0; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  reader.Join();

  EXPECT_EQ(end.calls.load(), 1);
  EXPECT_EQ(end.thread, reader.id);
  EXPECT_EQ(src.GetPosition() - start, int64_t(steps) * 44);
}

}  // namespace
