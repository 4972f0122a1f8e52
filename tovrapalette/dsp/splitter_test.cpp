#include "tovrapalette/dsp/splitter.h"

#include <gtest/gtest.h>

#include <vector>

#include "tovrapalette/base/sample_utils.h"

using namespace OrvaneSDK;

namespace {

// Each block is filled with the block's number plus the channel index / 10, so a reader can tell
// which block it got.
class BlockCounter : public CtovraPCMStream {
 public:
  void SetFrameSize(uint32_t frames, uint32_t channels, uint32_t rate) override {
    m_frames = frames;
    m_channels = channels;
    m_rate = rate;
  }
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override {
    ++m_block;
    for (uint32_t f = 0; f < frames; ++f)
      for (uint32_t c = 0; c < channels; ++c) buffer[f * channels + c] = m_block + c / 10.0 + f / 1e6;
  }
  void Start() override { ++m_starts; }
  void Stop() override { ++m_stops; }
  uint32_t GetLatency() const override { return 33; }
  int m_block = 0, m_starts = 0, m_stops = 0;
  uint32_t m_frames = 0, m_channels = 0, m_rate = 0;
};

std::vector<double> Read(ItovraPCMStream* s, uint32_t frames, uint32_t channels) {
  std::vector<double> buf(static_cast<size_t>(frames) * channels, 99.0);
  s->ReadSamples(buf.data(), frames, channels);
  return buf;
}

TEST(Splitter, ReadersSeeTheSameBlock) {
  BlockCounter src;
  CtovraSplitter4 split;
  split.SetSource(&src);
  split.SetFrameSize(64, 2, 44100);
  EXPECT_EQ(src.m_frames, 64u);
  EXPECT_EQ(src.m_channels, 2u);
  EXPECT_EQ(src.m_rate, 44100u);
  for (int frame = 1; frame <= 3; ++frame) {
    const std::vector<double> main = Read(split.Source(0), 64, 2);
    EXPECT_EQ(main[0], frame);
    for (uint32_t i = 1; i < split.SourceCount(); ++i) EXPECT_EQ(Read(split.Source(i), 64, 2), main) << i;
  }
  EXPECT_EQ(src.m_block, 3);  // the source is read once per frame
}

TEST(Splitter, TapReadFirstGetsThePreviousBlock) {
  BlockCounter src;
  CtovraSplitter2 split;
  split.SetSource(&src);
  split.SetFrameSize(32, 2, 48000);
  // Before reader 0 has delivered anything the tap gives silence.
  for (double x : Read(split.Source(1), 32, 2)) ASSERT_EQ(x, kSilence);
  const std::vector<double> first = Read(&split, 32, 2);
  const std::vector<double> late = Read(split.Source(1), 32, 2);
  EXPECT_EQ(late, first);
  const std::vector<double> early = Read(split.Source(1), 32, 2);  // next frame, before reader 0
  EXPECT_EQ(early, first);
  const std::vector<double> second = Read(&split, 32, 2);
  EXPECT_EQ(second[0], 2.0);
  EXPECT_EQ(Read(split.Source(1), 32, 2), second);
}

TEST(Splitter, ChannelConversions) {
  {
    BlockCounter src;
    CtovraSplitter2 split;
    split.SetSource(&src);
    split.SetFrameSize(16, 1, 48000);
    const std::vector<double> mono = Read(&split, 16, 1);
    const std::vector<double> stereo = Read(split.Source(1), 16, 2);
    for (uint32_t f = 0; f < 16; ++f) {
      EXPECT_EQ(stereo[2 * f], mono[f]);
      EXPECT_EQ(stereo[2 * f + 1], mono[f]);
    }
  }
  {
    BlockCounter src;
    CtovraSplitter2 split;
    split.SetSource(&src);
    split.SetFrameSize(16, 2, 48000);
    const std::vector<double> stereo = Read(&split, 16, 2);
    const std::vector<double> mono = Read(split.Source(1), 16, 1);
    for (uint32_t f = 0; f < 16; ++f) EXPECT_DOUBLE_EQ(mono[f], (stereo[2 * f] + stereo[2 * f + 1]) / 2);
    // The copy is untouched by a tap's conversion.
    EXPECT_EQ(Read(split.Source(1), 16, 2), stereo);
  }
}

TEST(Splitter, ShorterAndLongerReads) {
  BlockCounter src;
  CtovraSplitter2 split;
  split.SetSource(&src);
  split.SetFrameSize(16, 2, 48000);
  const std::vector<double> main = Read(&split, 8, 2);
  const std::vector<double> tap = Read(split.Source(1), 16, 2);
  // The tap hands out the 8 frames there are, and silence after them.
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(tap[i], main[i]);
  for (uint32_t i = 16; i < 32; ++i) EXPECT_EQ(tap[i], kSilence);
  // A block larger than the copy is passed on by reader 0; the taps get what the copy holds.
  const std::vector<double> big = Read(&split, 40, 2);
  const std::vector<double> bigTap = Read(split.Source(1), 40, 2);
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(bigTap[i], big[i]);
  for (uint32_t i = 32; i < 80; ++i) EXPECT_EQ(bigTap[i], kSilence);
}

TEST(Splitter, ReadersAndForwarding) {
  BlockCounter src;
  CtovraSplitter2 two;
  CtovraSplitter4 four;
  EXPECT_EQ(two.SourceCount(), 2u);
  EXPECT_EQ(four.SourceCount(), 4u);
  EXPECT_EQ(two.Source(0), &two);
  EXPECT_NE(two.Source(1), nullptr);
  EXPECT_EQ(two.Source(2), nullptr);
  EXPECT_EQ(four.Source(4), nullptr);
  EXPECT_NE(four.Source(1), four.Source(3));
  two.SetSource(&src);
  two.Start();
  two.Stop();
  EXPECT_EQ(src.m_starts, 1);
  EXPECT_EQ(src.m_stops, 1);
  EXPECT_EQ(two.GetLatency(), 33u);
  EXPECT_EQ(two.Source(1)->GetLatency(), 0u);
  // A tap of a splitter never sized is silent.
  for (double x : Read(four.Source(2), 8, 2)) EXPECT_EQ(x, kSilence);
}

}  // namespace
