#include "tovrapalette/dsp/sample_events.h"

#include <gtest/gtest.h>

#include <vector>

#include "tovrapalette/dsp/transport_digital_fake_source.h"

namespace {

using OrvaneSDK::CtovraSampleEvents;
using OrvaneSDK::smplEventTrigg;
using OrvaneSDK::smplEventTriggBoth;
using OrvaneSDK::smplEventTriggForward;
using OrvaneSDK::smplEventTriggReverse;
using tarn_testing::RampDecoder;

constexpr int64_t kNoMove = -1;

struct Owner {
  CtovraSampleEvents* stage = nullptr;
  int64_t moveTo = kNoMove;  // SetPosition from the callback, or not
  int answer = 0;
  std::vector<unsigned short> fired;

  static int OnEvent(unsigned short index, void* data) {
    Owner* self = static_cast<Owner*>(data);
    self->fired.push_back(index);
    if (self->moveTo != kNoMove) self->stage->SetPosition(self->moveTo);
    return self->answer;
  }
};

class SampleEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stage.SetSource(&decoder);
    stage.SetFrameSize(256, 1, 48000);
    owner.stage = &stage;
    stage.SetOnEventCallback(&Owner::OnEvent, &owner);
  }

  // Starts at `from`, reversed when asked.
  void Begin(int64_t from, bool reversed) {
    stage.SetPosition(from);
    if (reversed) stage.ChangeDirection();
    stage.Start();
  }

  // Reads `total` frames in blocks of `block`, each into a buffer of exactly that size.
  std::vector<double> Play(uint32_t total, uint32_t block) {
    std::vector<double> all;
    while (all.size() < total) {
      std::vector<double> out(block);
      stage.ReadSamples(out.data(), block, 1);
      all.insert(all.end(), out.begin(), out.end());
    }
    all.resize(total);
    return all;
  }

  void Arm(uint16_t index, int64_t position, smplEventTrigg kind, int oneShot = 0, int reArm = 0) {
    stage.SetEvent(index, kind, oneShot, reArm);
    stage.EventPosition(index, position);
    stage.Enabled(index, 1);
  }

  RampDecoder decoder{1};
  CtovraSampleEvents stage;
  Owner owner;
};

// The frames a source gives from `from` on, in its direction.
std::vector<double> Frames(int64_t from, int step, uint32_t count) {
  std::vector<double> v;
  for (uint32_t k = 0; k < count; ++k) v.push_back(RampDecoder::Value(from + step * int64_t(k)));
  return v;
}

// Audio up to the trigger, 64 crossfaded frames of old and new, then the new audio from 64 frames on.
std::vector<double> Jumped(int64_t from, uint32_t upTo, int64_t to, int step, uint32_t total) {
  std::vector<double> v = Frames(from, step, upTo);
  // A reversed source reads the frames just below its position.
  const int64_t oldStart = from + step * int64_t(upTo);
  const int64_t newStart = step > 0 ? to : to - 1;
  for (uint32_t k = 0; k < 64; ++k) {
    const double x = double(k) / 64.0;
    v.push_back(RampDecoder::Value(oldStart + step * int64_t(k)) * (1.0 - x) +
                RampDecoder::Value(newStart + step * int64_t(k)) * x);
  }
  std::vector<double> rest = Frames(newStart + step * 64, step, total - uint32_t(v.size()));
  v.insert(v.end(), rest.begin(), rest.end());
  return v;
}

struct JumpCase {
  const char* name;
  bool reversed;
  smplEventTrigg kind;
  uint32_t block;
  int64_t triggerAt = 1000;
};

TEST_F(SampleEventsTest, CallbackThatMovesJumpsExactlyAtTheTriggerWithACrossfade) {
  const JumpCase cases[] = {
      {"forward, one block", false, smplEventTriggBoth, 256},
      {"forward, crossfade across blocks", false, smplEventTriggForward, 120},
      {"forward, trigger at a block end", false, smplEventTriggBoth, 50},
      {"reverse", true, smplEventTriggReverse, 256},
      {"reverse, crossfade across blocks", true, smplEventTriggBoth, 70},
      // The test is "at or before the end of this block": a trigger behind the head jumps at once.
      {"forward, trigger already passed", false, smplEventTriggBoth, 256, 500},
      {"reverse, trigger already passed", true, smplEventTriggBoth, 256, 1500},
  };
  for (const JumpCase& c : cases) {
    SCOPED_TRACE(c.name);
    RampDecoder source{1};
    CtovraSampleEvents events;
    events.SetSource(&source);
    events.SetFrameSize(256, 1, 48000);
    Owner o{&events, c.reversed ? 5000 : 0, 1, {}};
    events.SetOnEventCallback(&Owner::OnEvent, &o);
    events.SetEvent(0, c.kind, 0, 0);
    events.EventPosition(0, c.triggerAt);
    events.Enabled(0, 1);
    events.SetPosition(c.reversed ? 1100 : 900);
    if (c.reversed) events.ChangeDirection();
    events.Start();

    std::vector<double> heard;
    while (heard.size() < 400) {
      std::vector<double> out(c.block);
      events.ReadSamples(out.data(), c.block, 1);
      heard.insert(heard.end(), out.begin(), out.end());
    }
    heard.resize(400);
    const uint32_t upTo = c.triggerAt == 1000 ? 100 : 0;
    const std::vector<double> expected =
        c.reversed ? Jumped(1099, upTo, 5000, -1, 400) : Jumped(900, upTo, 0, 1, 400);
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_DOUBLE_EQ(heard[i], expected[i]) << i;
    ASSERT_FALSE(o.fired.empty());
    EXPECT_EQ(o.fired.front(), 0);
  }
}

TEST_F(SampleEventsTest, AnswersThatDoNotPairWithAPositionMakeNoCrossfade) {
  Arm(0, 1000, smplEventTriggBoth, 1);
  Begin(900, false);

  // Non-zero without a position: nothing pending, so the audio simply continues.
  owner.answer = 1;
  std::vector<double> out = Play(256, 256);
  EXPECT_EQ(out, Frames(900, 1, 256));

  // A position with answer 0: a plain jump at the start of the block.
  Arm(0, 1200, smplEventTriggBoth, 1);
  owner.answer = 0;
  owner.moveTo = 0;
  out = Play(256, 256);
  EXPECT_EQ(out, Frames(0, 1, 256));
  EXPECT_EQ(owner.fired.size(), 2u);
}

TEST_F(SampleEventsTest, OneShotWithReArmFiresOnceUntilThePlayHeadIsBeforeItAgain) {
  Arm(0, 1000, smplEventTriggBoth, 1, 1);
  Begin(900, false);
  Play(256 * 4, 256);
  EXPECT_EQ(owner.fired.size(), 1u);
  EXPECT_EQ(stage.Enabled(0), 0);

  // Just before it: the trigger lies inside the next block, so it is not re-armed and stays silent.
  stage.SetPosition(900);
  Play(256 * 3, 256);
  EXPECT_EQ(owner.fired.size(), 1u);

  // Far enough before it to lie beyond a whole block: armed again, and fires once more.
  stage.SetPosition(200);
  Play(256 * 2, 256);
  EXPECT_EQ(stage.Enabled(0), 1);
  EXPECT_EQ(owner.fired.size(), 1u);
  Play(256 * 4, 256);
  EXPECT_EQ(owner.fired.size(), 2u);
}

TEST_F(SampleEventsTest, KindsFireOnlyInTheirDirection) {
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "forward");
    RampDecoder source{1};
    CtovraSampleEvents events;
    events.SetSource(&source);
    events.SetFrameSize(256, 1, 48000);
    Owner o{&events, kNoMove, 0, {}};
    events.SetOnEventCallback(&Owner::OnEvent, &o);
    const smplEventTrigg kinds[] = {smplEventTriggBoth, smplEventTriggReverse, smplEventTriggForward};
    for (uint16_t i = 0; i < 3; ++i) {
      events.SetEvent(i, kinds[i], 1, 0);
      events.EventPosition(i, 1000);
      events.Enabled(i, 1);
    }
    events.SetPosition(reversed ? 1100 : 900);
    if (reversed) events.ChangeDirection();
    events.Start();
    std::vector<double> out(256);
    for (int k = 0; k < 3; ++k) events.ReadSamples(out.data(), 256, 1);
    const std::vector<unsigned short> expected = reversed ? std::vector<unsigned short>{0, 1}
                                                          : std::vector<unsigned short>{0, 2};
    EXPECT_EQ(o.fired, expected);
  }
}

TEST_F(SampleEventsTest, TimedTriggerJumpsNoFurtherThanTheBlock) {
  // A timed hit's position has nothing to do with the play head: the audio up to the jump is cut
  // to the block instead of running past the caller's buffer.
  stage.SetEvent(3, smplEventTriggBoth, 1, 0);
  stage.EventPosition(3, 100000);
  stage.Timed(3, 1, 300);
  owner.answer = 1;
  owner.moveTo = 0;
  Begin(900, false);
  stage.FrameCounter(0);

  Play(256, 256);
  EXPECT_TRUE(owner.fired.empty());  // counter 256, not past 300
  std::vector<double> out = Play(256 + 200, 256);
  ASSERT_EQ(owner.fired.size(), 1u);
  EXPECT_EQ(owner.fired[0], 3);
  EXPECT_EQ(stage.Timed(3), 0);
  const std::vector<double> expected = Jumped(1156, 256, 0, 1, 256 + 200);
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_DOUBLE_EQ(out[i], expected[i]) << i;
}

TEST_F(SampleEventsTest, DirectionChangeDropsACrossfadeStillPlaying) {
  Arm(0, 1000, smplEventTriggBoth, 1);
  owner.answer = 1;
  owner.moveTo = 0;
  Begin(900, false);
  Play(120, 120);  // 100 frames up to the trigger, 20 of the 64 crossfade frames
  stage.ChangeDirection();
  // The source went on 64 frames past the new position; reversed, it plays back down from there.
  EXPECT_EQ(Play(60, 60), Frames(63, -1, 60));
}

TEST_F(SampleEventsTest, FrameCounterRestartsAfterTwoHours) {
  Begin(0, false);
  const int64_t limit = 7200LL * 48000;
  stage.FrameCounter(limit - 256);
  Play(256, 256);
  EXPECT_EQ(stage.FrameCounter(), limit);
  Play(256, 256);
  EXPECT_EQ(stage.FrameCounter(), 0);
}

TEST_F(SampleEventsTest, PositionIsDeferredOnlyWhileRunning) {
  stage.SetPosition(700);
  EXPECT_EQ(decoder.GetPosition(), 700);
  stage.Start();
  stage.SetPosition(5000);
  EXPECT_EQ(decoder.GetPosition(), 700);
  EXPECT_EQ(Play(4, 4), Frames(5000, 1, 4));
  stage.Stop();
  stage.SetPosition(42);
  EXPECT_EQ(decoder.GetPosition(), 42);
}

TEST_F(SampleEventsTest, RecordOperations) {
  stage.SetEvent(4, smplEventTriggForward, 1, 1);
  stage.EventPosition(4, 77);
  stage.UserWord(4, 9);
  stage.Enabled(4, 1);
  smplEventTrigg kind = smplEventTriggBoth;
  int oneShot = 0;
  stage.GetEvent(4, &kind, &oneShot);
  EXPECT_EQ(kind, smplEventTriggForward);
  EXPECT_EQ(oneShot, 1);
  stage.GetEvent(4, nullptr, nullptr);
  // SetEvent leaves position and enabled alone.
  stage.SetEvent(4, smplEventTriggReverse, 0, 0);
  EXPECT_EQ(stage.EventPosition(4), 77);
  EXPECT_EQ(stage.Enabled(4), 1);
  stage.Clear(4);
  EXPECT_EQ(stage.EventPosition(4), 0);
  EXPECT_EQ(stage.UserWord(4), 0);
  EXPECT_EQ(stage.Enabled(4), 0);
  // Out-of-range indices touch nothing.
  stage.Enabled(10, 1);
  EXPECT_EQ(stage.Enabled(10), 0);
  stage.Enabled(9, 1);
  stage.ClearAll();
  EXPECT_EQ(stage.Enabled(9), 0);
}

}  // namespace
