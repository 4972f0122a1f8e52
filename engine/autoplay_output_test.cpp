// Auto-play as heard: the engine plays on an ALSA file device whose frames the test reads back, and
// the test looks for silence where auto-play hands over to the next track.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "engine/testing/engine_rig.h"
#include "tovrapalette/testing/alsa_home.h"
#include "tovrapalette/testing/captured_audio.h"

using namespace engine_testing;

namespace {

constexpr int kChannels = 8;
constexpr int kOutRate = 48000;

tarn_testing::AlsaHome g_home(tarn_testing::FilePcm("tarndeck", "out.raw", kChannels, "TARN USB Controller"));

// Frames the device has written so far.
size_t FramesOut() {
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(g_home.dir.file("out.raw"), ec);
  return ec ? 0 : size_t(bytes) / (sizeof(float) * kChannels);
}

// Clicks at a tempo over a steady tone from the first frame, then silence for the last seconds.
bool WriteTrackWithTail(const std::string& path, double bpm, double hz, double seconds, double tail) {
  tarn_testing::BeatSpec spec;
  spec.bpm = bpm;
  spec.seconds = seconds;
  spec.rate = 44100;
  spec.leadSeconds = 0;
  const std::vector<float> beats = tarn_testing::MakeBeats(spec);
  const int64_t audible = int64_t((seconds - tail) * 44100);
  return WriteStereoWav(path, 44100, int64_t(beats.size()), [&](int64_t k, int) {
    if (k >= audible) return 0.0;
    return 0.6 * double(beats[size_t(k)]) + 0.1 * std::sin(2 * M_PI * hz * double(k) / 44100.0);
  });
}

// The longest run of the main pair below -53 dBFS from a frame on, in seconds.
double LongestQuiet(const std::vector<float>& pcm, size_t from) {
  return tarn_testing::LongestQuiet(pcm, from, kChannels, kOutRate);
}

}  // namespace

// Auto-play started while one deck plays past its mix point and the other stands near the end of
// its track: the idle deck takes the queued track at once instead of waiting for the playing deck's
// next auto-mix state, which comes only once its track has gone quiet.
TEST(AutoPlayOutput, StartedPastTheMixPointHandsOverWithoutSilence) {
  EngineRig rig;
  rig.Start();
  ASSERT_EQ(rig.engine->SampleRate(), uint32_t(kOutRate));
  rig.engine->Mixer()->Master().Sathuration(0);
  // Thirty-second tracks whose last six seconds are silent: the mix point lies where they go quiet.
  const std::vector<std::string> files = {rig.dir.file("a.wav"), rig.dir.file("b.wav"), rig.dir.file("next.wav")};
  ASSERT_TRUE(WriteTrackWithTail(files[0], 120, 440, 30, 6));
  ASSERT_TRUE(WriteTrackWithTail(files[1], 124, 550, 30, 6));
  ASSERT_TRUE(WriteTrackWithTail(files[2], 128, 660, 30, 6));
  ASSERT_TRUE(rig.AddAndAnalyse(files));
  rig.SelectLibrary(0);

  struct Case {
    uint32_t playing;  // the deck that plays when auto-play starts; the other stands
  } const cases[] = {{SRC_PLAYERA}, {SRC_PLAYERB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.playing == SRC_PLAYERA ? "deck A plays" : "deck B plays");
    const uint32_t idle = c.playing == SRC_PLAYERA ? SRC_PLAYERB : SRC_PLAYERA;
    CtovraPlayerLoop* playing = c.playing == SRC_PLAYERA ? rig.engine->PlayerA() : rig.engine->PlayerB();
    CtovraPlayerLoop* standing = c.playing == SRC_PLAYERA ? rig.engine->PlayerB() : rig.engine->PlayerA();
    for (uint32_t deck : {uint32_t(SRC_PLAYERA), uint32_t(SRC_PLAYERB)}) {
      rig.engine->Reader()->PostCommand(RDRCMD_SETCURRENTTRACK, IntToParam(rig.RowOf(files[deck - 1])), 0);
      const size_t at = rig.log.Size();
      rig.Note(deck, NOTE_LOADSELECTED);
      ASSERT_NE(rig.log.WaitFor(deck, PLYEVT_LOADED, at), 0u);
    }
    // Both near their ends: the standing deck two seconds before it, the playing one a little before
    // its mix point, which it passes before auto-play starts.
    standing->PostCommand(PLYCMD_SEEK, 28000, 0);
    const int64_t mixMs = playing->AutoMixPoint() * 1000 / kOutRate;
    ASSERT_GT(mixMs, 5000);
    playing->PostCommand(PLYCMD_SEEK, IntToParam(int32_t(mixMs - 3000)), 0);
    rig.Ticks(3);
    size_t at = rig.log.Size();
    rig.Press(c.playing, NOTE_PLAY);
    ASSERT_NE(rig.log.WaitFor(c.playing, PLYEVT_PLAYING, at), 0u);
    ASSERT_NE(rig.TickUntil(c.playing, PLYEVT_AUTOMIXSTATE2, at), 0u);

    rig.engine->Reader()->PostCommand(RDRCMD_SETCURRENTTRACK, IntToParam(rig.RowOf(files[2])), 0);
    at = rig.log.Size();
    const size_t from = FramesOut();
    rig.Note(0, NOTE_AUTOPLAY);
    const size_t started = rig.TickUntil(idle, PLYEVT_PLAYING, at);
    ASSERT_NE(started, 0u);
    rig.Ticks(15);
    rig.Note(0, NOTE_AUTOPLAY, false);
    std::vector<Event> loaded = rig.log.Of(idle, {PLYEVT_LOADED}, at);
    ASSERT_FALSE(loaded.empty());
    EXPECT_EQ(loaded[0].track, files[2]);
    // The hand-over leaves no more silence than a step and the start of a deck take: well under a
    // second, where waiting for the next auto-mix state leaves seconds of the quiet end.
    EXPECT_LT(LongestQuiet(g_home.ReadFloats("out.raw"), from), 0.5);

    rig.Press(SRC_PLAYERA, NOTE_STOP);
    rig.Press(SRC_PLAYERB, NOTE_STOP);
    rig.Ticks(3);
  }
  rig.Stop();
}
