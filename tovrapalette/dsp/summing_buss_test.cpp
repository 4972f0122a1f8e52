/*
 * Tests the summing bus with constant sources whose per-channel values reveal which slots were
 * read. A parameterised table covers combinations of empty and disabled slots over two blocks,
 * checking sums, read counts and that every present source was sized. Separate tests cover
 * out-of-range indices, the eight-slot variant with re-enabling and emptying a slot, reads before
 * sizing and reads larger than the sized block, and that start, stop and latency are not passed on
 * to sources.
 */
#include "tovrapalette/dsp/summing_buss.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "tovrapalette/base/sample_utils.h"

using namespace OrvaneSDK;

namespace {

// A constant source that counts its reads and remembers the frame size it was given.
class CountingSource : public CtovraPCMStream {
 public:
  explicit CountingSource(double value) : m_value(value) {}
  void SetFrameSize(uint32_t frames, uint32_t channels, uint32_t) override {
    m_frames = frames;
    m_channels = channels;
  }
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override {
    ++m_reads;
    // i % channels is the channel of interleaved sample i, so channel c gets m_value + c: with
    // value 4 in stereo, 4 on the left and 5 on the right.
    for (size_t i = 0; i < static_cast<size_t>(frames) * channels; ++i) buffer[i] = m_value + i % channels;
  }
  double m_value;
  int m_reads = 0;
  uint32_t m_frames = 0, m_channels = 0;
};

struct BussCase {
  const char* name;
  std::vector<int> filled;    // slots holding a source
  std::vector<int> disabled;  // slots switched off
  double sum;                 // expected sum of the channel-0 values, 0 for silence
};

// Source in slot i gives 2^i on channel 0 (2^i + 1 on channel 1), so the sum shows which were read.
const BussCase kCases[] = {
    {"Empty", {}, {}, 0},
    {"AllFour", {0, 1, 2, 3}, {}, 1 + 2 + 4 + 8},
    {"SlotsZeroAndTwo", {0, 2}, {}, 1 + 4},
    {"FirstSlotEmpty", {1, 3}, {}, 2 + 8},
    {"FirstSlotDisabled", {0, 1, 2}, {0}, 2 + 4},
    {"AllDisabled", {0, 1, 2, 3}, {0, 1, 2, 3}, 0},
    {"DisabledInTheMiddle", {0, 1, 2, 3}, {1, 2}, 1 + 8},
};

class BussSums : public testing::TestWithParam<BussCase> {};

TEST_P(BussSums, SumsTheEnabledSources) {
  const BussCase& tc = GetParam();
  CtovraSummingBuss4 bus;
  std::vector<std::unique_ptr<CountingSource>> sources;
  for (int i = 0; i < 4; ++i) sources.push_back(std::make_unique<CountingSource>(1 << i));
  for (int i : tc.filled) bus.SetSource(i, sources[i].get());
  for (int i : tc.disabled) bus.Disabled(i, 1);
  for (int i : tc.disabled) EXPECT_EQ(bus.Disabled(i), 1);
  bus.SetFrameSize(64, 2, 48000);
  // This count is valid only because each case's disabled slots are a subset of its filled ones.
  const int readable = static_cast<int>(tc.filled.size()) - static_cast<int>(tc.disabled.size());
  for (int block = 0; block < 2; ++block) {
    // The caller's buffer holds garbage: nothing of it may survive into the sum.
    std::vector<double> out(64 * 2, 99.0);
    bus.ReadSamples(out.data(), 64, 2);
    for (uint32_t f = 0; f < 64; ++f) {
      if (readable <= 0) {
        ASSERT_EQ(out[2 * f], kSilence);
        ASSERT_EQ(out[2 * f + 1], kSilence);
      } else {
        ASSERT_EQ(out[2 * f], tc.sum);
        // Each source read puts 1 more on channel 1 than on channel 0, so channel 1 sums to tc.sum
        // + readable: for DisabledInTheMiddle, 9 + 2 = 11.
        ASSERT_EQ(out[2 * f + 1], tc.sum + readable);
      }
    }
  }
  for (int i = 0; i < 4; ++i) {
    const bool filled = std::find(tc.filled.begin(), tc.filled.end(), i) != tc.filled.end();
    const bool off = std::find(tc.disabled.begin(), tc.disabled.end(), i) != tc.disabled.end();
    // Two blocks were read, so each present, enabled source was read twice.
    EXPECT_EQ(sources[i]->m_reads, filled && !off ? 2 : 0) << i;
    // Every source present is sized, switched off or not.
    EXPECT_EQ(sources[i]->m_frames, filled ? 64u : 0u) << i;
  }
}

// Each case's name becomes its test name suffix.
INSTANTIATE_TEST_SUITE_P(Slots, BussSums, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<BussCase>& info) { return info.param.name; });

TEST(SummingBuss, SlotCountsAndBounds) {
  CtovraSummingBuss2 two;
  CtovraSummingBuss4 four;
  CtovraSummingBuss8 eight;
  EXPECT_EQ(two.SourceCount(), 2u);
  EXPECT_EQ(four.SourceCount(), 4u);
  EXPECT_EQ(eight.SourceCount(), 8u);
  CountingSource s(1.0);
  two.SetSource(2, &s);  // no such slot
  two.Disabled(5, 1);
  // Slot 5 does not exist on a two-slot bus, so it reports 0.
  EXPECT_EQ(two.Disabled(5), 0);
  two.SetFrameSize(16, 1, 48000);
  std::vector<double> out(16);
  two.ReadSamples(out.data(), 16, 1);
  // The stream given to slot 2 was ignored, so nothing is read and the output stays silent.
  EXPECT_EQ(s.m_reads, 0);
  EXPECT_EQ(out[0], kSilence);
}

TEST(SummingBuss, EightSlotsAndReenabling) {
  CtovraSummingBuss8 bus;
  std::vector<std::unique_ptr<CountingSource>> sources;
  for (int i = 0; i < 8; ++i) {
    sources.push_back(std::make_unique<CountingSource>(1 << i));
    bus.SetSource(i, sources.back().get());
  }
  bus.SetFrameSize(32, 1, 48000);
  std::vector<double> out(32);
  bus.ReadSamples(out.data(), 32, 1);
  // The slots hold 1, 2, …, 128, which sum to 255. Disabling slot 7 drops 128 to give 127, and
  // re-enabling it while emptying slot 0 gives 255 − 1 = 254.
  EXPECT_EQ(out[31], 255.0);
  bus.Disabled(7, 1);
  bus.ReadSamples(out.data(), 32, 1);
  EXPECT_EQ(out[31], 127.0);
  bus.Disabled(7, 0);
  bus.SetSource(0, nullptr);
  bus.ReadSamples(out.data(), 32, 1);
  EXPECT_EQ(out[31], 254.0);
}

TEST(SummingBuss, UnsizedOrOversizedReads) {
  CtovraSummingBuss2 bus;
  CountingSource a(1.0), b(2.0);
  bus.SetSource(0, &a);
  bus.SetSource(1, &b);
  std::vector<double> out(100 * 2, 99.0);
  bus.ReadSamples(out.data(), 100, 2);  // never sized: nothing to sum into
  for (double x : out) ASSERT_EQ(x, kSilence);
  bus.SetFrameSize(32, 2, 48000);
  bus.ReadSamples(out.data(), 100, 2);  // larger than sized: summed piece by piece
  for (uint32_t f = 0; f < 100; ++f) {
    // Every piece sums a (1, 2) and b (2, 3), giving 3 on channel 0 and 5 on channel 1.
    ASSERT_EQ(out[2 * f], 3.0);
    ASSERT_EQ(out[2 * f + 1], 5.0);
  }
}

TEST(SummingBuss, StartStopAndLatencyDoNotReachTheSources) {
  struct Tracking : CountingSource {
    Tracking() : CountingSource(1.0) {}
    void Start() override { ++starts; }
    void Stop() override { ++stops; }
    uint32_t GetLatency() const override { return 50; }
    int starts = 0, stops = 0;
  } s;
  CtovraSummingBuss2 bus;
  bus.SetSource(0, &s);
  bus.Start();
  bus.Stop();
  EXPECT_EQ(s.starts, 0);
  EXPECT_EQ(s.stops, 0);
  // The bus's own latency of 0 is expected, not the source's 50.
  EXPECT_EQ(bus.GetLatency(), 0u);
}

}  // namespace
