// A track of an audio CD (a BIN/CUE image standing in for the drive) played by a deck through a
// mixer channel to a real ALSA device, forwards and then backwards. Every sample of the image names
// its own sector (left), so the capture shows which part of the disc was heard when.

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "player/player_test_support.h"
#include "recordcase/track_kinds.h"
#include "tovrapalette/cd/testing/cd_image.h"
#include "tovrapalette/testing/alsa_home.h"
#include "tovrapalette/testing/captured_audio.h"
#include "tovrapalette/testing/mixer_output.h"

using namespace OrvaneSDK;
using namespace player_testing;

namespace {

constexpr int kChannels = 2;

tarn_testing::AlsaHome g_home(tarn_testing::FilePcm("tarncd", "out.raw", 0, "TARN USB Controller"));

void Note(CtovraPlayerSimple& deck, uint16_t note) { deck.PostCommand(CMD_NOTEON, MidiParam(1, note), 127); }

}  // namespace

TEST(PlayerCdOutputTest, ACdTrackFromAnImageIsHeardForwardsThenBackwards) {
  DeckRig rig(48000);
  tarn_testing::CdImageSource images;
  // Track 2 begins at sector 750 and lasts 40 s.
  images.Add("/dev/cd-deck", tarn_testing::WriteCdImage(rig.dir.path(), "deck", {{750}, {3000}}));
  auto* track = new Orvane::Recordcase::OVTrackImplCda();
  track->SetLocation("file://localhost/2.cda");
  track->Mount("/dev/cd-deck");

  Counting counting;
  counting.SetSource(rig.deck.Output());
  tarn_testing::MixerOutput out;
  ASSERT_TRUE(out.Start("tarncd", &counting, 1024, 48000));

  ASSERT_TRUE(rig.deck.Start(CtovraThread::PRIORITY_NORMAL));
  rig.deck.PostCommand(PLYCMD_LOAD, reinterpret_cast<uintptr_t>(static_cast<OVTrack*>(track)), 0);
  ASSERT_TRUE(rig.events.WaitFor(PLYEVT_LOADED));
  ASSERT_TRUE(rig.WaitCached(0, 44100));
  // A second and a half of the disc forwards, then one backwards, counted in frames the device
  // took from the deck, whatever the machine's schedule.
  Note(rig.deck, NOTE_PLAY);
  ASSERT_TRUE(tarn_testing::WaitForDevice([&] { return counting.heard.load() >= 48000 * 3 / 2; }));
  const uint64_t forwards = counting.heard.load();
  Note(rig.deck, NOTE_REVERSE);
  ASSERT_TRUE(tarn_testing::WaitForDevice([&] { return counting.heard.load() >= forwards + 48000; }));
  rig.deck.Stop();
  out.Stop();
  EXPECT_EQ(out.err.errors.load(), 0);

  const std::vector<float> pcm = tarn_testing::WithoutSilentPeriods(g_home.ReadFloats("out.raw"), 1024 * kChannels);
  const size_t frames = pcm.size() / kChannels;
  auto L = [&](size_t k) { return double(pcm[k * kChannels]); };
  size_t start = 0;
  while (start < frames && std::fabs(L(start)) < 1e-6) ++start;
  size_t end = frames;
  while (end > start && std::fabs(L(end - 1)) < 1e-6) --end;
  ASSERT_GT(end, start + 48000);

  // The sector heard rises while the deck plays forwards and falls once it plays backwards.
  size_t peak = start;
  for (size_t k = start; k < end; ++k)
    if (L(k) > L(peak)) peak = k;
  const double first = L(start + 2000), top = L(peak), last = L(end - 2000);
  EXPECT_GT(peak, start + 48000);     // at least a second forwards
  EXPECT_LT(peak + 24000, end);       // and half a second back
  EXPECT_GT(top, first * 1.05);       // from sector ~750 to ~860 and more
  EXPECT_LT(last, top - (top - first) * 0.3);
  // Step by step (a tenth of a second) the sector rises forwards and falls backwards. A reader left
  // behind by a starved decoding thread plays older frames or silence rather than wait, so a loaded
  // machine may spoil a step or two: most steps must go the right way.
  int rising = 0, steps = 0;
  for (size_t k = start + 2000; k + 4800 < peak; k += 4800, ++steps) rising += L(k + 4800) > L(k);
  EXPECT_GE(rising * 4, steps * 3) << rising << " of " << steps;
  int falling = 0, back = 0;
  for (size_t k = peak + 9600; k + 4800 < end - 2000; k += 4800, ++back) falling += L(k + 4800) < L(k);
  EXPECT_GE(falling * 4, back * 3) << falling << " of " << back;
  EXPECT_GE(back, 3);
}
