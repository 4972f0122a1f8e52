// A deck playing a 44.1 kHz file through a mixer channel to a real ALSA device at 48 kHz. The device
// is a file PCM over the null sink that the test's own ALSA configuration describes, so every frame
// the deck puts out lands in a raw file that the test reads back. No sound card is needed.

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "player/player_test_support.h"
#include "tovrapalette/testing/alsa_home.h"
#include "tovrapalette/testing/captured_audio.h"
#include "tovrapalette/testing/mixer_output.h"

using namespace OrvaneSDK;
using namespace player_testing;

namespace {

constexpr int kChannels = 6;  // the test PCM: Main on 1-2, Monitor on 5-6

tarn_testing::AlsaHome g_home(tarn_testing::FilePcm("tarndeck", "out.raw", kChannels, "TARN USB Controller"));

// The track: left a 1 kHz sine with one click at 1.0 s; right a slow ramp that encodes the track
// position, so the capture shows which track frame played when.
constexpr int kRate = 44100;
constexpr int64_t kFrames = kRate * 4;
constexpr int64_t kClick = kRate;
double Left(int64_t k) { return 0.3 * std::sin(2 * M_PI * 1000.0 * double(k) / kRate) + (k == kClick ? 0.6 : 0.0); }
double Right(int64_t k) { return 0.1 + 0.4 * double(k) / double(kFrames); }
double TrackFrameOf(double right) { return (right - 0.1) / 0.4 * double(kFrames); }

void Note(CtovraPlayerSimple& deck, uint16_t note) { deck.PostCommand(CMD_NOTEON, MidiParam(1, note), 127); }

}  // namespace

TEST(PlayerOutputTest, DeckThroughMixerToAlsaAt48k) {
  DeckRig rig(48000);
  std::string path = rig.Wav("track.wav", kRate, 2, kFrames, [](int64_t k, int c) { return c ? Right(k) : Left(k); });

  Counting counting;
  counting.SetSource(rig.deck.Output());
  tarn_testing::MixerOutput out;
  ASSERT_TRUE(out.Start("tarndeck", &counting, 1024, 48000));

  ASSERT_TRUE(rig.deck.Start(CtovraThread::PRIORITY_NORMAL));
  OVTrack* t = MakeTrack(path);
  ASSERT_NE(t, nullptr);
  rig.deck.PostCommand(PLYCMD_LOAD, reinterpret_cast<uintptr_t>(t), 0);
  ASSERT_TRUE(rig.events.WaitFor(PLYEVT_LOADED));
  ASSERT_TRUE(rig.WaitCached(0, 44100));
  Note(rig.deck, NOTE_PLAY);
  ASSERT_TRUE(tarn_testing::WaitForDevice([&] { return counting.heard.load() >= 48000 * 13 / 10; }));
  Note(rig.deck, NOTE_PLAY);  // pause, until the deck has been silent for 0.3 s of output
  uint64_t lastHeard = counting.heard.load(), since = counting.pulled.load();
  ASSERT_TRUE(tarn_testing::WaitForDevice([&] {
    const uint64_t heard = counting.heard.load(), pulled = counting.pulled.load();
    if (heard != lastHeard) {
      lastHeard = heard;
      since = pulled;
    }
    return pulled >= since + 48000 * 3 / 10;
  }));
  Note(rig.deck, NOTE_PLAY);  // and play on
  ASSERT_TRUE(tarn_testing::WaitForDevice([&] { return counting.heard.load() >= lastHeard + 48000; }));
  rig.deck.Stop();
  out.Stop();
  EXPECT_EQ(out.err.errors.load(), 0);

  const std::vector<float> pcm = tarn_testing::WithoutSilentPeriods(g_home.ReadFloats("out.raw"), 1024 * kChannels);
  const size_t frames = pcm.size() / kChannels;
  auto L = [&](size_t k) { return double(pcm[k * kChannels]); };
  auto R = [&](size_t k) { return double(pcm[k * kChannels + 1]); };

  // Playback starts with the 64-frame fade-in: the position ramp rises from silence to its level.
  size_t start = 0;
  while (start < frames && std::fabs(R(start)) < 1e-6) ++start;
  ASSERT_LT(start + 48000 * 2, frames);
  const double level = R(start + 200);
  ASSERT_GT(level, 0.05);
  // (The track itself steps from silence to its level at frame 0, which the resampler rounds off
  // with a little ringing; the fade holds all of it under a line from 0 to full over 64 frames.)
  for (size_t k = start; k < start + 64; ++k)
    EXPECT_LE(std::fabs(R(k)), 1.1 * level * double(k - start + 1) / 64.0 + 1e-3) << k - start;
  EXPECT_NEAR(R(start + 80), level, level * 0.02);

  // Output frame n after the start plays track frame n × 44100 / 48000: every position sample
  // before the pause says so, so no block was skipped or played twice.
  const double gain = level / Right(int64_t(200 * 44100.0 / 48000.0));
  size_t pauseAt = start + 200;
  while (pauseAt < frames && std::fabs(R(pauseAt)) > 1e-3) ++pauseAt;
  ASSERT_GT(pauseAt, start + 48000 + 4800);
  for (size_t k = start + 100; k + 200 < pauseAt; k += 997) {
    double expected = double(k - start) * 44100.0 / 48000.0;
    ASSERT_NEAR(TrackFrameOf(R(k) / gain), expected, 40.0) << "output frame " << k - start;
  }

  // The sine keeps its pitch, and the click lands 1 s of output after the start.
  size_t crossings = 0;
  for (size_t k = start + 1000; k < start + 1000 + 48000 / 2; ++k)
    if ((L(k - 1) < 0) != (L(k) < 0)) ++crossings;
  EXPECT_NEAR(double(crossings), 1000.0, 4.0);  // half a second of 1 kHz
  // Track frame 44100 is 48000 output frames after track frame 0, which the sample-rate convertor
  // delays by its 12-frame kernel behind the start of the fade-in.
  size_t peak = start;
  for (size_t k = start + 100; k < pauseAt; ++k)
    if (std::fabs(L(k)) > std::fabs(L(peak))) peak = k;
  EXPECT_NEAR(double(peak - start), 48000.0 + 12.0, 3.0);

  // After the pause the deck plays on from where it stopped.
  size_t resume = pauseAt;
  while (resume < frames && std::fabs(R(resume)) < 1e-6) ++resume;
  ASSERT_LT(resume + 2000, frames);
  double before = TrackFrameOf(R(pauseAt - 200) / gain);
  double after = TrackFrameOf(R(resume + 200) / gain);
  EXPECT_GT(after, before);
  EXPECT_LT(after - before, 800.0);  // the fades and a few hundred frames, not the pause's 0.3 s
}
