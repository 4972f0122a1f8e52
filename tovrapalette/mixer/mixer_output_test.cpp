// The mixer at its loudest through a real ALSA device: every channel, MASTER and MONITOR at their
// tops, each channel fed a full-scale sine. What the device wrote must stay at full scale on both
// outputs (the clippers hold their peak), not the hundreds of times full scale the drawn curve gives
// when driven that far.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "tovrapalette/base/sample_utils.h"
#include "tovrapalette/device/sample_clock.h"
#include "tovrapalette/device/soundcard.h"
#include "tovrapalette/mixer/mixer_dj.h"
#include "tovrapalette/testing/alsa_home.h"
#include "tovrapalette/testing/captured_audio.h"
#include "tovrapalette/testing/mixer_output.h"

using namespace OrvaneSDK;

namespace mixer_output {

constexpr int kChannels = 6;  // Main on 1-2, Monitor on 5-6
constexpr uint32_t kRate = 48000;
constexpr uint32_t kPeriod = 1024;

tarn_testing::AlsaHome g_home(tarn_testing::FilePcm("tarnmix", "out.raw", kChannels));

struct FullScaleSine : CtovraPCMStream {
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override {
    for (uint32_t i = 0; i < frames; ++i, ++n)
      for (uint32_t c = 0; c < channels; ++c) buffer[i * channels + c] = std::sin(2.0 * M_PI * 440.0 * double(n) / kRate);
    pulled.fetch_add(frames);
  }
  uint64_t n = 0;
  std::atomic<uint64_t> pulled{0};
};

TEST(MixerOutputTest, EveryVolumeAtItsTopStaysAtFullScaleOnBothOutputs) {
  tarn_testing::CountErrors err;
  CtovraSampleClockMux4 mux;
  CtovraSoundcard card{&mux, &err};
  CtovraMixerDJ mixer{SRC_MIXER};
  FullScaleSine decks[4];
  for (uint32_t c = 0; c < 4; ++c) {
    mixer.Channel(c).SetSource(&decks[c]);
    mixer.PostCommand(CMD_CONTROLLER, MidiParam(0, 1 + c), 127);
    mixer.PostCommand(CMD_NOTEON, MidiParam(0, 1 + c), 127);  // cue on: the monitor carries it too
  }
  mixer.PostCommand(CMD_CONTROLLER, MidiParam(0, 5), 127);
  mixer.PostCommand(CMD_CONTROLLER, MidiParam(0, 6), 127);
  ASSERT_EQ(mixer.Master().Sathuration(), 1);
  ASSERT_EQ(mixer.Monitor().Sathuration(), 1);

  ASSERT_EQ(card.Initialize("[dev]:64;[id]:tarnmix;", nullptr), 1);
  ASSERT_EQ(card.OpenOutput(1, 2, &mixer.Master()), 1);
  ASSERT_EQ(card.OpenOutput(5, 2, &mixer.Monitor()), 1);
  ASSERT_EQ(card.Start(kPeriod, kRate, &mux), 1);
  ASSERT_TRUE(tarn_testing::WaitForDevice([&] { return decks[0].pulled.load() >= kRate / 2; }));
  card.Stop();
  card.Uninitialize();
  EXPECT_EQ(err.errors.load(), 0);

  const std::vector<float> pcm = g_home.ReadFloats("out.raw");
  const size_t frames = pcm.size() / kChannels;
  ASSERT_GT(frames, kRate / 4);
  double peakMain = 0.0, peakMonitor = 0.0;
  for (size_t k = 0; k < frames; ++k) {
    const float* f = &pcm[k * kChannels];
    peakMain = std::max({peakMain, std::fabs(double(f[0])), std::fabs(double(f[1]))});
    peakMonitor = std::max({peakMonitor, std::fabs(double(f[4])), std::fabs(double(f[5]))});
  }
  EXPECT_LE(peakMain, 1.05);
  EXPECT_LE(peakMonitor, 1.05);
  EXPECT_GT(peakMain, 1.0);  // held at the clipper's peak, not silenced
  EXPECT_GT(peakMonitor, 1.0);
  std::printf("captured peaks: main %.4f, monitor %.4f\n", peakMain, peakMonitor);
}

}  // namespace mixer_output
