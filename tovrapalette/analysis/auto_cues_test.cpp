/*
 * Runs ResetCues over generated audio and checks the cues against the known edges of the sound.
 * FakeDecoder serves the interleaved samples that Build makes from sine segments, so each case
 * knows in frames where its sound lies. Every ResetCues call here uses 1000-frame blocks. Further
 * tests cover silent, immediate and empty tracks, the removal of the scratch file, and
 * BuildEnergy's state between blocks.
 */
#include "tovrapalette/analysis/auto_cues.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "tovrapalette/analysis/work_file.h"
#include "tovrapalette/base/sample_utils.h"

using namespace OrvaneSDK;

namespace {

// A decoder over generated interleaved samples; silence past the end, as a file decoder gives.
class FakeDecoder : public ItovraDecoder {
 public:
  FakeDecoder(std::vector<double> samples, uint32_t rate, uint32_t channels)
      : m_data(std::move(samples)), m_rate(rate), m_channels(channels) {}
  void SetFrameSize(uint32_t, uint32_t, uint32_t) override {}
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override {
    for (uint32_t f = 0; f < frames; ++f, ++m_pos)
      for (uint32_t c = 0; c < channels; ++c) {
        // A channel the track lacks reads channel 0; reads past the last frame give kSilence but
        // still advance the position.
        int64_t at = m_pos * m_channels + (c < m_channels ? c : 0);
        buffer[f * channels + c] = m_pos < GetLength() ? m_data[static_cast<size_t>(at)] : kSilence;
      }
  }
  void Start() override {}
  void Stop() override {}
  uint32_t GetLatency() const override { return 0; }
  void ChangeDirection() override {}
  int IsReversed() const override { return 0; }
  int IsPlayingReversed(int) const override { return 0; }
  int64_t GetLength() const override { return static_cast<int64_t>(m_data.size() / m_channels); }
  int64_t AvailableLength() const override { return GetLength(); }
  int64_t GetPosition() const override { return m_pos; }
  void SetPosition(int64_t p) override { m_pos = p < 0 ? 0 : p; }
  uint32_t GetSampleRate() const override { return m_rate; }
  uint32_t GetChannels() const override { return m_channels; }
  uint32_t GetOptimalReadSize() const override { return 4096; }

 private:
  std::vector<double> m_data;
  uint32_t m_rate, m_channels;
  int64_t m_pos = 0;
};

struct Segment {
  double seconds;
  double amplitude;  // of a 1 kHz sine; 0 = digital silence
};

std::vector<double> Build(const std::vector<Segment>& segs, uint32_t rate, uint32_t channels) {
  std::vector<double> v;
  int64_t n = 0;
  for (const Segment& s : segs) {
    // `n` runs on across segments, so the sine keeps its phase at each boundary; every channel
    // gets the same value.
    int64_t frames = static_cast<int64_t>(std::llround(s.seconds * rate));
    for (int64_t i = 0; i < frames; ++i, ++n)
      for (uint32_t c = 0; c < channels; ++c) v.push_back(s.amplitude * std::sin(2 * M_PI * 1000.0 * n / rate));
  }
  return v;
}

TEST(AutoCues, FindsStartAndEndWithinTheirMarginsOfTheTrueEdges) {
  struct Case {
    const char* name;
    uint32_t rate, channels;
    std::vector<Segment> segs;
    double soundStart, soundEnd;  // seconds
  };
  // In "short track read whole", the 5 seconds fit inside the 15-second tail, so the whole track
  // goes through the scratch file. In the last case, the tail of the 42.5-second track starts at
  // 27.5 s, and the sound ends inside it at 40.5 s.
  const std::vector<Case> cases = {
      {"silent intro 44.1k", 44100, 2, {{2, 0}, {8, 1.0}}, 2, 10},
      {"tone then silence 48k", 48000, 1, {{6, 0.8}, {4, 0}}, 0, 6},
      {"quiet intro below the follower's reach", 44100, 1, {{5, 0.01}, {5, 0.9}, {3, 0}}, 5, 10},
      {"short track read whole", 22050, 1, {{1, 0}, {3, 0.7}, {1, 0}}, 1, 4},
      {"end well inside a long tail", 11025, 1, {{0.5, 0}, {40, 0.5}, {2, 0}}, 0.5, 40.5},
  };
  const unsigned long block = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDecoder dec(Build(c.segs, c.rate, c.channels), c.rate, c.channels);
    CtovraAutoCues cues;
    cues.ResetCues(&dec, block);
    // 50 ms in frames, as ResetCues uses: 2205 at 44.1 kHz.
    const int64_t margin = c.rate / 20;
    const int64_t edgeStart = static_cast<int64_t>(std::llround(c.soundStart * c.rate));
    const int64_t edgeEnd = static_cast<int64_t>(std::llround(c.soundEnd * c.rate));
    int64_t expectStart = edgeStart - margin < 0 ? 0 : edgeStart - margin;
    // The follower needs a few milliseconds to cross the start threshold.
    EXPECT_GE(cues.AudioStartPosition(), expectStart);
    // The allowance is 10 ms, which is 441 frames at 44.1 kHz.
    EXPECT_LE(cues.AudioStartPosition(), expectStart + c.rate / 100);
    // Backwards the crossing lies 50 ms after the true end, plus up to one block of the walk.
    EXPECT_GE(cues.AudioEndPosition(), edgeEnd + margin - static_cast<int64_t>(c.rate / 100));
    // For the 44.1 kHz silent intro the true end is frame 441000, so the end must lie between
    // 442764 and 444205.
    EXPECT_LE(cues.AudioEndPosition(), edgeEnd + margin + static_cast<int64_t>(block));
  }
}

TEST(AutoCues, SilenceAndSoundFromTheFirstFrame) {
  {
    FakeDecoder dec(Build({{3, 0}}, 44100, 2), 44100, 2);
    CtovraAutoCues cues;
    cues.ResetCues(&dec, 1000);
    EXPECT_EQ(0, cues.AudioStartPosition());
    // With no crossing in either direction, the end falls back to the length.
    EXPECT_EQ(dec.GetLength(), cues.AudioEndPosition());
  }
  {
    // Sound at once: the 50 ms margin would reach before the file; the start is clamped to 0.
    FakeDecoder dec(Build({{3, 1.0}}, 44100, 1), 44100, 1);
    CtovraAutoCues cues;
    cues.ResetCues(&dec, 1000);
    EXPECT_EQ(0, cues.AudioStartPosition());
    // When the crossing falls in the block that ends the track, the end is length + frames − frame
    // + margin, which is past the length.
    EXPECT_GT(cues.AudioEndPosition(), dec.GetLength());  // sound to the last frame
  }
  {
    FakeDecoder dec({}, 44100, 2);
    CtovraAutoCues cues;
    cues.ResetCues(&dec, 1000);  // an empty track changes nothing
    // ResetCues returns at once on a zero length, so the cues keep their initial −1.
    EXPECT_EQ(-1, cues.AudioStartPosition());
    EXPECT_EQ(-1, cues.AudioEndPosition());
  }
}

TEST(AutoCues, LeavesNoScratchFileBehind) {
  FakeDecoder dec(Build({{1, 0}, {2, 0.5}, {1, 0}}, 44100, 2), 44100, 2);
  CtovraAutoCues cues;
  cues.ResetCues(&dec, 1000);
  std::string path = WorkFilePath("tvrAutoCue.tmp");
  ASSERT_FALSE(path.empty());
  // access fails when the file does not exist, which means ResetCues removed it.
  EXPECT_NE(0, access(path.c_str(), F_OK));
}

TEST(AutoCues, BuildEnergyCarriesItsStateAcrossBlocks) {
  CtovraAutoCues cues;
  ASSERT_TRUE(cues.Reserve(100));
  short env = 0, prev = 0, cur = 0;
  for (int i = 0; i < 100; ++i) cues.SampleBuffer()[i] = 1000;
  // 1000 moves the envelope by at most 2 per sample at coefficient 0.0026: 40 samples stay below 131.
  EXPECT_EQ(-1, cues.BuildEnergy(0, 40, 40, 40, 1, 44100, env, prev, cur, 0.0026f, 0.4f));
  // `prev` keeps the envelope reached at the end of the block, ready for the next call.
  EXPECT_GT(prev, 0);
  EXPECT_LE(prev * 100, 0.4f * 32768);
  for (int i = 0; i < 100; ++i) cues.SampleBuffer()[i] = 30000;
  // The crossing frame f lies between 0 and 99, so r = 200000 − 100 + f − 2205, which is between
  // 197695 and 197794.
  int64_t r = cues.BuildEnergy(0, 200000, 100, 100, 1, 44100, env, prev, cur, 0.0026f, 0.4f);
  ASSERT_GE(r, 0);
  EXPECT_GE(r, 200000 - 100 - 2205);
  EXPECT_LT(r, 200000 - 2205);
}

}  // namespace
