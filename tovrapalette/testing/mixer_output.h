#pragma once
// The output end of a playback test: a DJ mixer whose Main plays through a real device (an ALSA PCM
// of the test's own configuration, see alsa_home.h) on outputs 1-2, with saturation off so that
// what arrives compares linearly with what went in, and a count of the errors the device reported.

#include <atomic>
#include <cstdint>
#include <string>

#include "tovrapalette/device/sample_clock.h"
#include "tovrapalette/device/soundcard.h"
#include "tovrapalette/mixer/mixer_dj.h"

namespace tarn_testing {

struct CountErrors : OrvaneSDK::CtovraErrorHandler {
  void Error(unsigned long code) override { errors.fetch_add(code ? 1 : 0); }
  std::atomic<int> errors{0};
};

struct MixerOutput {
  // Plays `channel0` through the mixer's first channel to the PCM `pcm`; false when the device did
  // not open or start.
  bool Start(const std::string& pcm, OrvaneSDK::ItovraPCMStream* channel0, uint32_t frames, uint32_t rate) {
    if (card.Initialize(("[dev]:64;[id]:" + pcm + ";").c_str(), nullptr) != 1) return false;
    mixer.Master().Sathuration(0);
    mixer.Channel(0).SetSource(channel0);
    return card.OpenOutput(1, 2, &mixer.Master()) == 1 && card.Start(frames, rate, &mux) == 1;
  }
  // Once the device is closed its file is complete.
  void Stop() {
    card.Stop();
    card.Uninitialize();
  }

  CountErrors err;
  OrvaneSDK::CtovraSampleClockMux4 mux;
  OrvaneSDK::CtovraSoundcard card{&mux, &err};
  OrvaneSDK::CtovraMixerDJ mixer{OrvaneSDK::SRC_MIXER};
};

}  // namespace tarn_testing
