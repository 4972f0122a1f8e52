// The track cache's read path as the audio thread uses it: with the cache thread running and while
// caching is off (a load, an unload or a cue pre-read has stopped it), a read copies from the ring
// and never decodes, locks or touches the file on the reading thread.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tovrapalette/stream/codec_cached_cues.h"
#include "tovrapalette/stream/decoder_mp3_fixtures.h"
#include "tovrapalette/testing/rt_checker.h"
#include "tovrapalette/testing/temp_dir.h"

using namespace OrvaneSDK;
using tarn_testing::RtAudioScope;
using tarn_testing::RtChecker;

namespace {

bool WaitForCache(const CtovraCodecCached& c, int64_t pos, uint32_t n) {
  for (int i = 0; i < 5000; ++i) {
    if (c.IsSampleInCache(pos, n)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(CodecCachedAudioThread, ReadsNeverDecodeOnTheReadingThread) {
  tarn_testing::TempDir dir;
  const std::string wav = dir.file("t.wav");
  const std::string mp3 = dir.file("t.mp3");
  auto pcm = tarn_fixtures::MakeSignal(44100 * 8, 2, 44100);
  ASSERT_TRUE(tarn_fixtures::WriteSoundFile(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, pcm));
  ASSERT_TRUE(tarn_fixtures::MakeMp3(mp3, 8.0, 2, 44100, {"-b", "128"}));

  for (const std::string& path : {wav, mp3}) {
    SCOPED_TRACE(path);
    CtovraCodecCachedWCues c(220500, 3, 15000);
    c.SetFrameSize(256, 2, 44100);
    ASSERT_EQ(c.Open(path.c_str(), 0), 1);
    c.StartCache();
    ASSERT_TRUE(WaitForCache(c, 0, 44100));
    std::vector<double> block(512);
    RtChecker checker;
    // Caching on: plain reads and a jump.
    for (int i = 0; i < 50; ++i) {
      RtAudioScope audio;
      c.ReadSamples(block.data(), 256, 2);
    }
    // Caching off, as while a load, an unload or a cue pre-read runs, with frames not yet decoded.
    c.StopCache();
    c.SetPosition(44100 * 4);
    for (int i = 0; i < 50; ++i) {
      RtAudioScope audio;
      c.ReadSamples(block.data(), 256, 2);
    }
    EXPECT_EQ(checker.Frames(), 100u);
    EXPECT_EQ(checker.Total(), 0u) << checker.Report();
    c.Close();
  }
}

}  // namespace
