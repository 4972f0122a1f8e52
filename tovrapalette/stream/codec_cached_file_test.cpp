// The track cache over real files opened through the decoder master: a ramp WAV whose frames name
// their own index, and an MP3 made with lame whose frames must match the bare decoder's.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tovrapalette/stream/codec_cached_cues.h"
#include "tovrapalette/stream/codec_cached_fake.h"
#include "tovrapalette/stream/decoder_master.h"
#include "tovrapalette/stream/decoder_mp3_fixtures.h"
#include "tovrapalette/testing/temp_dir.h"

// The file compiles in one unit with its neighbours: its names stay in a namespace of its own.
namespace codec_cached_file_test {

using namespace OrvaneSDK;
using namespace tarn_testing;

namespace {

// Five seconds of ring at 44100 Hz, and 15000 frames stored per cue block.
constexpr int32_t kRing = 220500;
constexpr int32_t kPerCue = 15000;

// Takes the default source factory, so files open through the decoder master; the lock calls are
// exposed so a test can keep the cache thread from decoding.
class DeckCache : public CtovraCodecCachedWCues {
 public:
  DeckCache() : CtovraCodecCachedWCues(kRing, 3, kPerCue) {}
  using CtovraCodecCached::LockCache;
  using CtovraCodecCached::UnlockCache;
};

// Polls every 2 ms up to 5000 times, about ten seconds, and reports false if the span never
// arrives.
bool WaitForCache(const CtovraCodecCached& c, int64_t pos, uint32_t n) {
  for (int i = 0; i < 5000; ++i) {
    if (c.IsSampleInCache(pos, n)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The −7 fill decodes through RampIndex as −2, so any sample the read leaves unwritten fails the
// ramp checks.
std::vector<int16_t> ReadBlock(CtovraDecoder& d, uint32_t n) {
  std::vector<int16_t> b(static_cast<size_t>(n) * 2, -7);
  d.ReadSamples(b.data(), n, 2);
  return b;
}

::testing::AssertionResult RampFrames(const std::vector<int16_t>& b, int64_t first, int step) {
  // With step −1 a backward block is checked as first, first − 1, and so on.
  for (size_t i = 0; i < b.size() / 2; ++i) {
    const int64_t want = first + step * static_cast<int64_t>(i);
    const int64_t got = RampIndex(b[2 * i], b[2 * i + 1]);
    if (got != want) return ::testing::AssertionFailure() << "frame " << i << ": got " << got << ", want " << want;
  }
  return ::testing::AssertionSuccess();
}

// 600000 frames is longer than the ring, so a far position reuses the slots of nearer ones.
TEST(CodecCachedFiles, RampWaveForwardsBackwardsAndFromACue) {
  TempDir dir;
  const std::string path = dir.file("ramp.wav");
  const int frames = 600000;
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    pcm[2 * i] = RampLeft(i);
    pcm[2 * i + 1] = RampRight(i);
  }
  ASSERT_TRUE(tarn_fixtures::WriteSoundFile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, pcm));

  DeckCache c;
  c.SetFrameSize(512, 2, 44100);
  ASSERT_EQ(c.Open(path.c_str(), 0), 1);
  ASSERT_EQ(c.GetLength(), frames);
  EXPECT_EQ(c.GetOptimalReadSize(), 20480u);
  // Stored before the cache thread starts, so the block is decoded straight from the file.
  c.SaveCue(0, 500000, 1.0f);
  c.StartCache();
  // Starts at 200500: 120 blocks of 512 end at 261940, past 220500, so reads cross the point where
  // ring slots wrap.
  int64_t p = kRing - 20000;
  c.SetPosition(p);
  for (int i = 0; i < 120; ++i, p += 512) {
    ASSERT_TRUE(WaitForCache(c, p, 512)) << p;
    ASSERT_TRUE(RampFrames(ReadBlock(c, 512), p, 1)) << p;
  }
  // A backward read from p yields frames p − 1 down to p − 512, hence the wait for [p − 512, p).
  c.ChangeDirection();
  for (int i = 0; i < 120; ++i, p -= 512) {
    ASSERT_TRUE(WaitForCache(c, p - 512, 512)) << p;
    ASSERT_TRUE(RampFrames(ReadBlock(c, 512), p - 1, -1)) << p;
  }
  c.ChangeDirection();
  // A far jump to the cue plays at once, before the thread has been near it.
  c.LockCache();
  c.SetPosition(500000);
  EXPECT_TRUE(RampFrames(ReadBlock(c, 512), 500000, 1));
  c.UnlockCache();
  c.StopCache();
  c.Close();
}

TEST(CodecCachedFiles, Mp3ThroughTheCacheMatchesTheBareDecoder) {
  TempDir dir;
  const std::string path = dir.file("signal.mp3");
  if (!tarn_fixtures::MakeMp3(path, 6.0, 2, 44100, {"-b", "128"})) GTEST_SKIP() << "lame is not available";

  CtovraDecoderMaster bare;
  bare.SetFrameSize(512, 2, 44100);
  ASSERT_EQ(bare.Open(path.c_str(), 0), 1);
  // Idle is called until it returns zero before the length is read.
  while (bare.Idle()) {
  }
  const int64_t length = bare.GetLength();
  ASSERT_GT(length, 44100 * 5);
  std::vector<int16_t> ref(static_cast<size_t>(length) * 2);
  bare.SetPosition(0);
  // The final chunk is cut to the frames left in the track.
  for (int64_t f = 0; f < length; f += 4096)
    bare.ReadSamples(ref.data() + 2 * f, static_cast<uint32_t>(std::min<int64_t>(4096, length - f)), 2);

  DeckCache c;
  c.SetFrameSize(512, 2, 44100);
  ASSERT_EQ(c.Open(path.c_str(), 0), 1);
  while (c.Idle()) {
  }
  ASSERT_EQ(c.GetLength(), length);
  c.StartCache();
  // Blocks at either end of the track run past it; frames outside [0, length) are not compared.
  auto compare = [&](int64_t first, int step, const std::vector<int16_t>& b) -> ::testing::AssertionResult {
    for (size_t i = 0; i < b.size() / 2; ++i) {
      const int64_t f = first + step * static_cast<int64_t>(i);
      if (f < 0 || f >= length) continue;
      if (b[2 * i] != ref[2 * f] || b[2 * i + 1] != ref[2 * f + 1])
        return ::testing::AssertionFailure() << "frame " << f << " differs";
    }
    return ::testing::AssertionSuccess();
  };
  // Through the whole track, then from a seek, then backwards.
  for (int64_t p = 0; p < length; p += 512) {
    // The last block may be short, so only frames that exist are awaited.
    ASSERT_TRUE(WaitForCache(c, p, static_cast<uint32_t>(std::min<int64_t>(512, length - p)))) << p;
    ASSERT_TRUE(compare(p, 1, ReadBlock(c, 512))) << p;
  }
  // 132317 is not a multiple of 512, so blocks start off the earlier grid.
  int64_t p = 3 * 44100 + 17;
  c.SetPosition(p);
  for (int i = 0; i < 100; ++i, p += 512) {
    ASSERT_TRUE(WaitForCache(c, p, 512)) << p;
    ASSERT_TRUE(compare(p, 1, ReadBlock(c, 512))) << p;
  }
  c.ChangeDirection();
  // From 183517, 200 backward blocks reach 81117, still inside the track.
  for (int i = 0; i < 200; ++i, p -= 512) {
    ASSERT_TRUE(WaitForCache(c, p - 512, 512)) << p;
    ASSERT_TRUE(compare(p - 1, -1, ReadBlock(c, 512))) << p;
  }
  // A cue read straight from the decoder holds the same frames.
  c.SaveCue(1, 2 * 44100, 1.0f);
  // The lock is taken before turning forward again, so 89200 sits in cue 1's block [88200, 103200)
  // and is served from it.
  c.LockCache();
  c.ChangeDirection();
  c.SetPosition(2 * 44100 + 1000);
  EXPECT_TRUE(compare(2 * 44100 + 1000, 1, ReadBlock(c, 512)));
  c.UnlockCache();
  c.StopCache();
}

}  // namespace

}  // namespace codec_cached_file_test
