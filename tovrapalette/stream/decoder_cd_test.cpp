/*
 * Tests the CD track decoder against disc images written to a temporary directory and registered
 * under a device path. In every image, a frame's left sample holds its sector number and its right
 * sample holds its frame within that sector, so FramesAre can tell exactly which disc frame landed
 * in each buffer slot. The cases cover opening by path, forward and backward reads in blocks of
 * any size, seeks, reads past either end of a track and unreadable sectors. They also cover the
 * master decoder's CD path, including its read-ahead on open, and a threaded track cache on top of
 * the decoder.
 */
#include "tovrapalette/stream/decoder_cd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tovrapalette/cd/testing/cd_image.h"
#include "tovrapalette/stream/codec_cached_cues.h"
#include "tovrapalette/stream/decoder_master.h"
#include "tovrapalette/testing/temp_dir.h"

using namespace OrvaneSDK;
using namespace tarn_testing;

namespace {

// 588 stereo frames make one CD sector, so track 2 starts at sector 32, right after the 32 sectors
// of track 1, and lasts 100 sectors.
constexpr int64_t kTrack2Start = 32 * 588;  // disc frame of track 2's first frame
constexpr int64_t kTrack2Length = 100 * 588;

class DecoderCdTest : public ::testing::Test {
 protected:
  // Three tracks of 32, 100 and 50 sectors on /dev/cd0; a test may add drives or set
  // source.prepare before it opens a track.
  void SetUp() override { source.Add("/dev/cd0", WriteCdImage(dir.path(), "disc", {{32}, {100}, {50}})); }

  TempDir dir;
  CdImageSource source;
};

// Frame i of the buffer should be disc frame first + i * step: {sector, frame in sector}.
::testing::AssertionResult FramesAre(const int16_t* buf, uint32_t n, int64_t first, int step = 1) {
  // With step -1 the buffer is checked in reverse disc order, as backward reads hand it out. For
  // example, disc frame 19816 must read {33, 412}, because 33 * 588 = 19404.
  for (uint32_t i = 0; i < n; ++i) {
    const int64_t b = first + static_cast<int64_t>(i) * step;
    const int16_t l = static_cast<int16_t>(b / 588), r = static_cast<int16_t>(b % 588);
    if (buf[2 * i] != l || buf[2 * i + 1] != r)
      return ::testing::AssertionFailure() << "frame " << i << " is {" << buf[2 * i] << ", " << buf[2 * i + 1]
                                           << "}, disc frame " << b << " is {" << l << ", " << r << "}";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult AllSilent(const int16_t* buf, uint32_t n) {
  // Silence as this decoder writes it is the sample value 1, not 0, so a zeroed buffer fails here.
  for (uint32_t i = 0; i < 2 * n; ++i)
    if (buf[i] != 1) return ::testing::AssertionFailure() << "sample " << i << " is " << buf[i];
  return ::testing::AssertionSuccess();
}

}  // namespace

// 258 % 256 gives track 2. "0" and "x" both give track 0, which is below 1. "4" is past the three
// tracks. /dev/other and /tmp name no drive. A refused decoder reports length 0 because Close
// clears its range, while the rate, channel count and read size are fixed values.
TEST_F(DecoderCdTest, OpenTakesTheDriveAndTrackFromThePath) {
  struct Case {
    const char* path;
    int opened;
    int64_t length;
  };
  for (const Case& c : {Case{"/dev/cd0/2.cda", 1, kTrack2Length}, Case{"/dev/cd0/3.cda", 1, 50 * 588},
                        Case{"/dev/cd0/258.cda", 1, kTrack2Length},  // track numbers are taken modulo 256
                        Case{"/dev/cd0/0.cda", 0, 0}, Case{"/dev/cd0/4.cda", 0, 0}, Case{"/dev/cd0/x.cda", 0, 0},
                        Case{"/dev/other/1.cda", 0, 0}, Case{"/tmp/1.cda", 0, 0}}) {
    SCOPED_TRACE(c.path);
    CtovraDecoderCd d;
    EXPECT_EQ(d.Open(c.path, 0), c.opened);
    EXPECT_EQ(d.GetLength(), c.length);
    EXPECT_EQ(d.GetSampleRate(), 44100u);
    EXPECT_EQ(d.GetChannels(), 2u);
    EXPECT_EQ(d.GetOptimalReadSize(), 9408u);
  }
}

TEST_F(DecoderCdTest, ForwardReadsTheTrackThenSilence) {
  CtovraDecoderCd d;
  d.SetFrameSize(4096, 2, 44100);
  ASSERT_EQ(d.Open("/dev/cd0/2.cda", 0), 1);
  std::vector<int16_t> buf(2 * 1000);
  int64_t at = 0;
  // 58 reads of 1000 frames cover 58000 of the 58800 frames; the last read holds 800 track frames,
  // then 200 frames of silence.
  while (at + 1000 <= kTrack2Length) {
    d.ReadSamples(buf.data(), 1000, 2);
    ASSERT_TRUE(FramesAre(buf.data(), 1000, kTrack2Start + at)) << "at " << at;
    at += 1000;
  }
  d.ReadSamples(buf.data(), 1000, 2);
  const uint32_t inside = static_cast<uint32_t>(kTrack2Length - at);
  EXPECT_TRUE(FramesAre(buf.data(), inside, kTrack2Start + at));
  EXPECT_TRUE(AllSilent(buf.data() + 2 * inside, 1000 - inside));
}

TEST_F(DecoderCdTest, SeekingReadsTheSectorThatHoldsTheFrame) {
  CtovraDecoderCd d;
  d.SetFrameSize(512, 2, 44100);
  ASSERT_EQ(d.Open("/dev/cd0/2.cda", 0), 1);
  // Track frame 1000 is disc frame 19816 = 33 * 588 + 412. That is not on a sector boundary, so
  // the seek loads sector 33 at once, before any read.
  d.SetPosition(1000);
  ASSERT_FALSE(source.last->reads.empty());
  EXPECT_EQ(source.last->reads.front().sector, 33);
  std::vector<int16_t> buf(2 * 10);
  d.ReadSamples(buf.data(), 10, 2);
  EXPECT_EQ(buf[0], 33);
  EXPECT_EQ(buf[1], 412);
  EXPECT_TRUE(FramesAre(buf.data(), 10, kTrack2Start + 1000));
}

TEST_F(DecoderCdTest, BackwardBlocksOfTheFrameSize) {
  CtovraDecoderCd d;
  d.SetFrameSize(2048, 2, 44100);
  ASSERT_EQ(d.Open("/dev/cd0/2.cda", 0), 1);
  d.Start();
  d.SetPosition(5000);
  d.ChangeDirection();
  std::vector<int16_t> buf(2 * 2048);
  // Backward blocks end at the position: 4999 down to 2952, then 2951 down to 904, then 903 down
  // to 0 followed by 1144 silent frames, which leaves the position at -1144.
  d.ReadSamples(buf.data(), 2048, 2);
  EXPECT_TRUE(FramesAre(buf.data(), 2048, kTrack2Start + 4999, -1));
  d.ReadSamples(buf.data(), 2048, 2);
  EXPECT_TRUE(FramesAre(buf.data(), 2048, kTrack2Start + 2951, -1));
  // Across the start of the track: frames 903 to 0, then silence.
  d.ReadSamples(buf.data(), 2048, 2);
  EXPECT_TRUE(FramesAre(buf.data(), 904, kTrack2Start + 903, -1));
  EXPECT_TRUE(AllSilent(buf.data() + 2 * 904, 2048 - 904));
  EXPECT_EQ(d.GetPosition(), 904 - 2048);
}

// The track cache reads its decoder in blocks of its own size, not the frame size.
TEST_F(DecoderCdTest, BackwardBlocksOfAnySize) {
  CtovraDecoderCd d;
  d.SetFrameSize(512, 2, 44100);
  ASSERT_EQ(d.Open("/dev/cd0/2.cda", 0), 1);
  d.SetPosition(kTrack2Length);
  d.ChangeDirection();
  std::vector<int16_t> buf(2 * 9408);
  int64_t end = kTrack2Length;
  // The sizes sit around one sector (588) and 9408 = 16 sectors, the optimal read size, so blocks
  // start and end both inside sectors and on their edges. Together they take 30289 frames, so
  // forward reading resumes at 28511.
  for (uint32_t n : {9408u, 300u, 587u, 588u, 589u, 9408u, 1u, 9408u}) {
    d.ReadSamples(buf.data(), n, 2);
    ASSERT_TRUE(FramesAre(buf.data(), n, kTrack2Start + end - 1, -1)) << "block ending at " << end;
    end -= n;
  }
  // And forwards again from where backward reading stopped.
  d.ChangeDirection();
  d.ReadSamples(buf.data(), 2000, 2);
  EXPECT_TRUE(FramesAre(buf.data(), 2000, kTrack2Start + end));
}

TEST_F(DecoderCdTest, DoubleSamplesAreTheSameFramesScaled) {
  CtovraDecoderCd d;
  d.SetFrameSize(1024, 2, 44100);
  ASSERT_EQ(d.Open("/dev/cd0/3.cda", 0), 1);  // sectors 132 to 181
  const int64_t length = d.GetLength();
  for (int reverse = 0; reverse < 2; ++reverse) {
    SCOPED_TRACE(reverse);
    // Track 3 has 29400 frames. Forwards the block starts 600 frames before the end, backwards it
    // ends at 600, so in either case 600 frames come from the disc and 1400 are silence, which is
    // 1e-200 as a double.
    if (reverse) d.ChangeDirection();
    // A block that reaches 700 frames past the end (forwards) or before the start (backwards).
    d.SetPosition(reverse ? 1300 - 700 : length - 1300 + 700);
    std::vector<double> buf(2 * 2000);
    d.ReadSamples(buf.data(), 2000, 2);
    for (uint32_t i = 0; i < 2000; ++i) {
      const int64_t t = reverse ? 600 - 1 - static_cast<int64_t>(i) : length - 600 + i;
      if (t < 0 || t >= length) {
        ASSERT_EQ(buf[2 * i], 1e-200) << i;
        ASSERT_EQ(buf[2 * i + 1], 1e-200) << i;
      } else {
        const int64_t b = 132 * 588 + t;
        // Disc samples reach the double buffer divided by 32767.
        ASSERT_EQ(buf[2 * i], static_cast<double>(b / 588) / 32767.0) << i;
        ASSERT_EQ(buf[2 * i + 1], static_cast<double>(b % 588) / 32767.0) << i;
      }
    }
  }
}

TEST_F(DecoderCdTest, FramesTheDiscCannotGiveAreSilenceNotZero) {
  // Every sector from 50 on fails to read.
  source.prepare = [](CdDriveWrapper& w) { w.failFrom = 50; };
  CtovraDecoderCd d;
  d.SetFrameSize(4096, 2, 44100);
  ASSERT_EQ(d.Open("/dev/cd0/2.cda", 0), 1);
  std::vector<int16_t> buf(2 * 20 * 588);
  d.ReadSamples(buf.data(), 20 * 588, 2);  // sectors 32 to 51: 50 and 51 cannot be read
  EXPECT_TRUE(FramesAre(buf.data(), 18 * 588, kTrack2Start));
  EXPECT_TRUE(AllSilent(buf.data() + 2 * 18 * 588, 2 * 588));
  // 22 * 588 is the start of sector 54. The backward block before it lies wholly in sector 53,
  // which cannot be read, so all of it is silence.
  d.SetPosition(22 * 588);
  d.ChangeDirection();
  d.ReadSamples(buf.data(), 588, 2);
  EXPECT_TRUE(AllSilent(buf.data(), 588));
}

TEST_F(DecoderCdTest, MasterPlaysACdTrackForwardsAndBackwards) {
  CtovraDecoderMaster m;
  m.SetFrameSize(2048, 2, 44100);
  ASSERT_EQ(m.Open("/dev/cd0/2.cda", 0), 1);
  // The test expects kCodecCd to be 3, and after Close the master reports 0 for no codec.
  EXPECT_EQ(m.GetCodecType(), 3u);
  EXPECT_EQ(m.GetLength(), kTrack2Length);
  EXPECT_EQ(m.GetPosition(), 0);
  std::vector<int16_t> buf(2 * 2048);
  m.Start();
  m.ReadSamples(buf.data(), 2048, 2);
  EXPECT_TRUE(FramesAre(buf.data(), 2048, kTrack2Start));
  m.ReadSamples(buf.data(), 2048, 2);
  EXPECT_TRUE(FramesAre(buf.data(), 2048, kTrack2Start + 2048));
  // After turning, the next block ends at the position 4096 that the two forward reads reached.
  m.ChangeDirection();
  m.ReadSamples(buf.data(), 2048, 2);
  EXPECT_TRUE(FramesAre(buf.data(), 2048, kTrack2Start + 4095, -1));
  std::vector<double> dbuf(2 * 2048);
  m.ReadSamples(dbuf.data(), 2048, 2);
  const int64_t b = kTrack2Start + 2047;  // the frame just before the position, first when reversed
  EXPECT_EQ(dbuf[0], static_cast<double>(b / 588) / 32767.0);
  EXPECT_EQ(dbuf[1], static_cast<double>(b % 588) / 32767.0);
  m.Close();
  EXPECT_EQ(m.GetCodecType(), 0u);
}

TEST_F(DecoderCdTest, MasterOpenWithoutAFrameSizeReadsAheadAndReturns) {
  CtovraDecoderMaster m;
  ASSERT_EQ(m.Open("/dev/cd0/2.cda", 0), 1);  // no SetFrameSize before it
  EXPECT_EQ(m.GetPosition(), 0);
  // A mode 0 Open reads 500 frames to wake the drive; they fit in sector 32, and the
  // SetPosition(0) that follows falls on a sector boundary and reads nothing.
  ASSERT_EQ(source.last->reads.size(), 1u);  // the read ahead: one block at the track's start
  EXPECT_EQ(source.last->reads[0].sector, 32);
  std::vector<int16_t> buf(2 * 700);
  m.ReadSamples(buf.data(), 700, 2);
  EXPECT_TRUE(FramesAre(buf.data(), 700, kTrack2Start));
  m.Close();
  // Reading the properties only opens the track.
  ASSERT_EQ(m.Open("/dev/cd0/3.cda", 1), 1);
  EXPECT_TRUE(source.last->reads.empty());
  m.Close();
  // A refused track leaves the CD decoder selected until Close.
  EXPECT_EQ(m.Open("/dev/cd0/9.cda", 0), 0);
  EXPECT_EQ(m.GetCodecType(), 3u);
  EXPECT_EQ(m.Open("/dev/cd0/1.cda", 0), 0);
  m.Close();
  EXPECT_EQ(m.Open("/dev/cd0/1.cda", 0), 1);
}

// A deck's track reader over a CD track: its own thread fills the ring from the disc ahead of the
// play position and, playing backwards, behind it.
TEST_F(DecoderCdTest, TheDecksTrackReaderPlaysACdTrackBothWays) {
  source.Add("/dev/cd1", WriteCdImage(dir.path(), "long", {{20}, {700}}));
  const int64_t start = 20 * 588;
  CtovraCodecCachedWCues c(220500, 3, 15000);
  c.SetFrameSize(512, 2, 44100);
  ASSERT_EQ(c.Open("/dev/cd1/2.cda", 0), 1);
  ASSERT_EQ(c.GetLength(), 700 * 588);
  c.StartCache();
  auto wait = [&](int64_t p) {
    // Polls for up to 5000 * 2 ms, that is 10 seconds, before giving up on a block.
    for (int i = 0; i < 5000; ++i) {
      if (c.IsSampleInCache(p, 512)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  };
  std::vector<int16_t> buf(2 * 512);
  int64_t p = 220500 - 20000;
  c.SetPosition(p);
  for (int i = 0; i < 100; ++i, p += 512) {
    ASSERT_TRUE(wait(p)) << p;
    c.ReadSamples(buf.data(), 512, 2);
    ASSERT_TRUE(FramesAre(buf.data(), 512, start + p)) << p;
  }
  c.ChangeDirection();
  // Backward blocks end at p, so each wait asks for the 512 frames just before it.
  for (int i = 0; i < 200; ++i, p -= 512) {
    ASSERT_TRUE(wait(p - 512)) << p;
    c.ReadSamples(buf.data(), 512, 2);
    ASSERT_TRUE(FramesAre(buf.data(), 512, start + p - 1, -1)) << p;
  }
  c.StopCache();
  c.Close();
}
