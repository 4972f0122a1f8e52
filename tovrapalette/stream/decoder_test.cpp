#include "tovrapalette/stream/decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tovrapalette/base/sample_utils.h"

// The file compiles in one unit with its neighbours: its names stay in a namespace of its own.
namespace decoder_test {

using namespace OrvaneSDK;

namespace {

// A track whose sample equals its frame index (channel 1 holds the negated index), logging every
// reposition the base asks for.
class RampDecoder : public CtovraDecoder {
 public:
  RampDecoder(int64_t length, uint32_t channels) : m_length(length), m_channels(channels) {}
  int64_t GetLength() const override { return m_length; }
  uint32_t GetSampleRate() const override { return 44100; }
  uint32_t GetChannels() const override { return m_channels; }
  std::vector<int64_t> positions;

 protected:
  void OnReadSamples(double* b, uint32_t frames, int64_t pos, uint32_t ch) override { Gen(b, frames, pos, ch); }
  void OnReadSamples(int16_t* b, uint32_t frames, int64_t pos, uint32_t ch) override { Gen(b, frames, pos, ch); }
  void OnPosition(int64_t p) override { positions.push_back(p); }

 private:
  template <typename T>
  void Gen(T* b, uint32_t frames, int64_t pos, uint32_t ch) {
    EXPECT_EQ(ch, m_channels);  // the base always asks in the file's own layout
    EXPECT_GE(pos, 0);
    EXPECT_LE(pos + frames, m_length);
    for (uint32_t i = 0; i < frames; ++i)
      for (uint32_t c = 0; c < ch; ++c) b[i * ch + c] = static_cast<T>(c == 0 ? pos + i : -(pos + i));
  }
  int64_t m_length;
  uint32_t m_channels;
};

constexpr double S = kSilence;

// Left channel of a stereo double block.
std::vector<double> Left(const std::vector<double>& b) {
  std::vector<double> l;
  for (size_t i = 0; i < b.size(); i += 2) l.push_back(b[i]);
  return l;
}

std::vector<double> Read(ItovraPCMStream& d, uint32_t n, uint32_t ch = 2) {
  std::vector<double> b(n * ch, -7.0);
  d.ReadSamples(b.data(), n, ch);
  return b;
}

}  // namespace

TEST(DecoderTest, ForwardReadsPadWithSilenceOutsideTheTrack) {
  struct Case {
    int64_t start;
    uint32_t n;
    std::vector<double> left;
    int64_t after;
  } cases[] = {
      {-3, 5, {S, S, S, 0, 1}, 2},
      {8, 4, {8, 9, S, S}, 12},
      {20, 2, {S, S}, 22},
      {4, 3, {4, 5, 6}, 7},
  };
  for (const auto& c : cases) {
    RampDecoder d(10, 2);
    d.SetFrameSize(16, 2, 44100);
    d.SetPosition(c.start);
    EXPECT_EQ(Left(Read(d, c.n)), c.left) << c.start;
    EXPECT_EQ(d.GetPosition(), c.after);
  }
}

TEST(DecoderTest, LongSilentLeadInMatchesTheTrackStart) {
  RampDecoder d(100000, 2);
  d.SetFrameSize(2048, 2, 44100);
  d.SetPosition(-1000);
  auto l = Left(Read(d, 2048));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(l[i], S);
  for (int i = 1000; i < 2048; ++i) ASSERT_EQ(l[i], i - 1000);
  EXPECT_EQ(d.GetPosition(), 1048);
}

TEST(DecoderTest, ReversedReadsEndAtThePosition) {
  struct Case {
    int64_t start;
    std::vector<double> left;
    int64_t after;
  } cases[] = {
      {10, {9, 8, 7, 6}, 6},
      {2, {1, 0, S, S}, -2},
      {12, {S, S, 9, 8}, 8},
      {-1, {S, S, S, S}, -5},
  };
  for (const auto& c : cases) {
    RampDecoder d(10, 2);
    d.SetFrameSize(16, 2, 44100);
    d.SetPosition(c.start);
    d.ChangeDirection();
    EXPECT_TRUE(d.IsReversed());
    auto b = Read(d, 4);
    EXPECT_EQ(Left(b), c.left) << c.start;
    // Channels of a frame keep their order when frames are reversed.
    for (size_t i = 0; i < b.size(); i += 2) {
      if (b[i] != S) {
        EXPECT_EQ(b[i + 1], -b[i]);
      }
    }
    EXPECT_EQ(d.GetPosition(), c.after);
  }
}

TEST(DecoderTest, RequestsWhileRunningWaitForTheNextRead) {
  RampDecoder d(1000, 2);
  d.SetFrameSize(8, 2, 44100);
  d.Start();
  d.SetPosition(500);
  EXPECT_EQ(d.GetPosition(), 500);  // reported at once
  EXPECT_TRUE(d.positions.empty());  // applied only by the next read
  d.ChangeDirection();
  d.ChangeDirection();
  EXPECT_FALSE(d.IsReversed());
  d.ChangeDirection();
  EXPECT_TRUE(d.IsReversed());
  auto l = Left(Read(d, 4));
  EXPECT_EQ(l, (std::vector<double>{499, 498, 497, 496}));
  EXPECT_EQ(d.GetPosition(), 496);
  d.Stop();
  d.SetPosition(2000);  // stopped: applied at once, moving the file to its end
  ASSERT_FALSE(d.positions.empty());
  EXPECT_EQ(d.positions.back(), 1000);
  d.SetPosition(-50);
  EXPECT_EQ(d.positions.back(), 0);
}

TEST(DecoderTest, ChannelConversion) {
  {
    RampDecoder mono(100, 1);
    mono.SetFrameSize(4, 2, 44100);
    mono.SetPosition(10);
    auto b = Read(mono, 10, 2);  // more than a frame size: converted in pieces
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(b[2 * i], 10 + i);
      EXPECT_EQ(b[2 * i + 1], 10 + i);
    }
  }
  {
    RampDecoder stereo(100, 2);
    stereo.SetFrameSize(4, 1, 44100);
    stereo.SetPosition(10);
    auto b = Read(stereo, 6, 1);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(b[i], 0.0);  // (n + −n) / 2
  }
  {
    // Stereo to mono before any SetFrameSize, and in 16 bits: (l + r) / 2 truncated.
    RampDecoder stereo(100, 2);
    stereo.SetPosition(3);
    std::vector<int16_t> b(5, -9);
    stereo.ReadSamples(b.data(), 5, 1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(b[i], 0);
  }
}

TEST(DecoderTest, ShortPathSilenceAndOpenClose) {
  RampDecoder d(10, 2);
  d.SetPosition(8);
  std::vector<int16_t> b(8, -9);
  d.ReadSamples(b.data(), 4, 2);
  EXPECT_EQ(b, (std::vector<int16_t>{8, -8, 9, -9, 1, 1, 1, 1}));

  EXPECT_EQ(d.Open("/music/a.wav", 0), 1);
  EXPECT_STREQ(d.GetTrackFileName(), "/music/a.wav");
  std::string longPath(CtovraDecoder::kMaxPath, 'x');
  EXPECT_EQ(d.Open(longPath.c_str(), 0), 0);
  EXPECT_STREQ(d.GetTrackFileName(), "/music/a.wav");
  d.Start();
  d.Close();
  EXPECT_STREQ(d.GetTrackFileName(), "");
  EXPECT_EQ(d.GetPosition(), 0);
  EXPECT_FALSE(d.IsRunning());
  EXPECT_FALSE(d.IsReversed());
}

namespace {
// A decoder that, like a file, reads from its own cursor: only OnPosition moves it, every read
// advances it. Any read the base asks for at a place other than the cursor would return wrong audio
// from a real file, so it is counted.
class CursorDecoder : public CtovraDecoder {
 public:
  CursorDecoder(int64_t length, uint32_t channels) : m_length(length), m_channels(channels) {}
  int64_t GetLength() const override { return m_length; }
  uint32_t GetSampleRate() const override { return 44100; }
  uint32_t GetChannels() const override { return m_channels; }
  int misplaced = 0;

 protected:
  void OnReadSamples(double* b, uint32_t frames, int64_t pos, uint32_t ch) override {
    if (pos != m_cursor || m_cursor < 0 || m_cursor + frames > m_length) ++misplaced;
    for (uint32_t i = 0; i < frames; ++i)
      for (uint32_t c = 0; c < ch; ++c) b[i * ch + c] = double(m_cursor + i) * (c == 0 ? 1 : 3);
    m_cursor += frames;
  }
  void OnPosition(int64_t p) override { m_cursor = p; }

 private:
  int64_t m_length;
  uint32_t m_channels;
  int64_t m_cursor = 0;
};
}  // namespace

TEST(DecoderTest, RandomSeeksReadsAndTurnsFollowTheFileCursor) {
  // Layouts: file channels, requested channels (both conversions and the straight path).
  const uint32_t layouts[][2] = {{2, 2}, {1, 1}, {1, 2}, {2, 1}};
  std::mt19937 rng(12345);
  for (const auto& layout : layouts) {
    const uint32_t fileCh = layout[0], ch = layout[1];
    const int64_t length = 37;
    CursorDecoder d(length, fileCh);
    d.SetFrameSize(8, ch, 44100);
    // The model: a read of n frames at p gives frames p .. p+n-1 forwards, p-1 .. p-n reversed,
    // each outside [0, length) silent, and moves p by n.
    int64_t pos = 0;
    bool reversed = false, running = false;
    for (int step = 0; step < 3000; ++step) {
      int op = std::uniform_int_distribution<int>(0, 9)(rng);
      if (op == 0) {
        pos = std::uniform_int_distribution<int64_t>(-60, 100)(rng);
        d.SetPosition(pos);
      } else if (op == 1) {
        reversed = !reversed;
        d.ChangeDirection();
      } else if (op == 2) {
        running = !running;
        running ? d.Start() : d.Stop();
      } else {
        uint32_t n = std::uniform_int_distribution<uint32_t>(1, 50)(rng);
        std::vector<double> b(size_t(n) * ch, -7.0);
        d.ReadSamples(b.data(), n, ch);
        for (uint32_t i = 0; i < n; ++i) {
          int64_t frame = reversed ? pos - 1 - i : pos + i;
          bool inside = frame >= 0 && frame < length;
          // Left is the frame index, right three times it; a mono request of a stereo file mixes.
          double left = double(frame);
          double expect0 = !inside ? S : (fileCh == 2 && ch == 1) ? (left + 3 * left) * 0.5 : left;
          ASSERT_EQ(b[size_t(i) * ch], expect0) << "step " << step << " frame " << frame;
          if (ch == 2) {
            double expect1 = !inside ? S : fileCh == 1 ? left : 3 * left;
            ASSERT_EQ(b[size_t(i) * ch + 1], expect1) << "step " << step << " frame " << frame;
          }
        }
        pos = reversed ? pos - n : pos + n;
      }
      ASSERT_EQ(d.GetPosition(), pos) << "step " << step;
      ASSERT_EQ(d.IsReversed(), reversed ? 1 : 0) << "step " << step;
    }
    EXPECT_EQ(d.misplaced, 0) << fileCh << " to " << ch;
  }
}

TEST(StreamFilterTest, FiltersWithoutSourceAreSilentAndEmpty) {
  CtovraPCMStreamFilter f;
  std::vector<double> b(6, 0.0);
  f.ReadSamples(b.data(), 3, 2);
  for (double v : b) EXPECT_EQ(v, S);
  f.SetSource(nullptr);
  EXPECT_EQ(f.GetSource(), &CtovraPCMStream::GNullStream);

  CtovraDecoderFilter df;
  EXPECT_EQ(df.GetLength(), 0);
  EXPECT_EQ(df.GetPosition(), 0);
  EXPECT_EQ(df.IsPlayingReversed(1), 1);
  EXPECT_EQ(df.GetLatency(), 0u);
  df.Stop();

  RampDecoder src(10, 2);
  df.SetSource(&src);
  df.SetPosition(3);
  EXPECT_EQ(df.GetPosition(), 3);
  EXPECT_EQ(df.GetLength(), 10);
  EXPECT_EQ(Left(Read(df, 2)), (std::vector<double>{3, 4}));
}

}  // namespace decoder_test
