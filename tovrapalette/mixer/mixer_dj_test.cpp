#include "tovrapalette/mixer/mixer_dj.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

#include "tovrapalette/base/sample_utils.h"

namespace OrvaneSDK {
namespace {

constexpr uint32_t kFrames = 512;
constexpr uint32_t kRate = 48000;

struct Events : ItovraEventHandler {
  void OnEvent(uint32_t source, uint32_t code, uintptr_t p1, uintptr_t p2) override {
    seen.emplace_back(source, code, p1, p2);
  }
  std::vector<std::tuple<uint32_t, uint32_t, uintptr_t, uintptr_t>> seen;
};

struct Sine : CtovraPCMStream {
  Sine(double f, double a) : freq(f), amp(a) {}
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override {
    for (uint32_t i = 0; i < frames; ++i, ++n)
      for (uint32_t c = 0; c < channels; ++c) buffer[i * channels + c] = amp * std::sin(2.0 * M_PI * freq * n / kRate);
  }
  double freq, amp;
  uint64_t n = 0;
};

// The mixer as the sound card sees it: Main read before Monitor in every frame.
struct Rig {
  Rig() {
    mixer.Master().SetFrameSize(kFrames, 2, kRate);
    mixer.Monitor().SetFrameSize(kFrames, 2, kRate);
  }
  void Pull(int blocks = 1) {
    for (int i = 0; i < blocks; ++i) {
      mixer.Master().ReadSamples(main.data(), kFrames, 2);
      mixer.Monitor().ReadSamples(monitor.data(), kFrames, 2);
    }
  }
  void Cmd(uint32_t command, uint32_t n, uintptr_t p2 = 0) { mixer.PostCommand(command, MidiParam(0, n), p2); }
  static double Rms(const std::vector<double>& b) {
    double s = 0.0;
    for (double x : b) s += x * x;
    return std::sqrt(s / double(b.size()));
  }
  CtovraMixerDJ mixer{SRC_MIXER};
  std::vector<double> main = std::vector<double>(kFrames * 2);
  std::vector<double> monitor = std::vector<double>(kFrames * 2);
};

TEST(MixerDJ, ControllersSetVolumesAndEqualiserGains) {
  struct Case {
    uint32_t controller;
    uintptr_t value;
    int channel;  // 0-based; −1 for master, −2 for monitor
    enum { VOLUME, HIGH, MID, LOW } what;
    int32_t expected;    // tenths of a dB
    int readback;        // the controller value read back, −1 to skip
  };
  const Case cases[] = {
      {1, 127, 0, Case::VOLUME, MidiCtrlToDbValue(127), 127},
      {1, 0, 0, Case::VOLUME, MidiCtrlToDbValue(0), 0},
      {4, 100, 3, Case::VOLUME, 0, 100},
      {12, 0, 1, Case::MID, -120, 0},
      {12, 64, 1, Case::MID, 0, 64},
      {12, 127, 1, Case::MID, 118, 127},
      {7, 0, 0, Case::HIGH, -120, 0},
      {10, 127, 3, Case::HIGH, 118, 127},
      {15, 0, 0, Case::LOW, -120, 0},
      {18, 96, 3, Case::LOW, 60, 96},
      {5, 100, -1, Case::VOLUME, 0, -1},
      {5, 127, -1, Case::VOLUME, MidiCtrlToDbValue(127), -1},
      {6, 0, -2, Case::VOLUME, MidiCtrlToDbValue(0), -1},
      // Bytes above 127 arrive negative as a signed char; they hold at the bottom of the range.
      {2, 0xFF, 1, Case::VOLUME, MidiCtrlToDbValue(0), 0},
      {13, 0xC0, 2, Case::MID, -120, 0},
      {6, 0x80, -2, Case::VOLUME, MidiCtrlToDbValue(0), -1},
      // Only the low byte of p2 is the value.
      {3, 0x140, 2, Case::VOLUME, MidiCtrlToDbValue(64), 64},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.Cmd(CMD_CONTROLLER, c.controller, c.value);
    int32_t got = 0;
    int back = -1;
    if (c.channel == -1) {
      got = rig.mixer.Master().Volume();
    } else if (c.channel == -2) {
      got = rig.mixer.Monitor().Volume();
    } else {
      CtovraMixerDJChannel& ch = rig.mixer.Channel(c.channel);
      switch (c.what) {
        case Case::VOLUME:
          got = ch.MainVolume().Volume();
          back = ch.Volume();
          break;
        case Case::HIGH:
          got = ch.HighBand().Amplitude();
          back = ch.HighAmplitude();
          break;
        case Case::MID:
          got = ch.MidBand().Amplitude();
          back = ch.MidAmplitude();
          break;
        case Case::LOW:
          got = ch.LowBand().Amplitude();
          back = ch.LowAmplitude();
          break;
      }
    }
    EXPECT_EQ(got, c.expected) << "controller " << c.controller << " value " << c.value;
    if (c.readback >= 0) {
      EXPECT_EQ(back, c.readback) << "controller " << c.controller << " value " << c.value;
    }
  }
}

TEST(MixerDJ, ChannelRangesAndFrequencies) {
  CtovraMixerDJChannel ch;
  EXPECT_EQ(ch.LowDbRange(), 12);
  EXPECT_EQ(ch.HighAmplitude(char(127)), 127);  // answers the readback
  ch.MidDbRange(6);  // ±6 dB over the controller's range
  ch.MidAmplitude(0);
  EXPECT_EQ(ch.MidBand().Amplitude(), -60);
  EXPECT_EQ(ch.MidAmplitude(), 0);
  EXPECT_EQ(ch.MidDbRange(), 6);
  // Frequencies are only taken once a frame size gives the rate.
  ch.MidBand().SetFrameSize(kFrames, 2, kRate);
  ch.MidFrequency(64);
  EXPECT_EQ(ch.MidBand().Frequency(), unsigned(20 + 141.57 * 64));
  EXPECT_EQ(ch.MidFrequency(), 64);
}

TEST(MixerDJ, OutOfRangeCommandsChangeNothing) {
  Rig rig;
  auto snapshot = [&] {
    std::vector<int> s{int(rig.mixer.Master().Volume()), int(rig.mixer.Monitor().Volume())};
    for (int i = 0; i < 4; ++i) {
      CtovraMixerDJChannel& ch = rig.mixer.Channel(i);
      for (int x : {int(ch.MainVolume().Volume()), ch.LowBand().Amplitude(), ch.MidBand().Amplitude(),
                    ch.HighBand().Amplitude(), ch.MainVolume().Mute(), ch.CueVolume().Mute()})
        s.push_back(x);
    }
    return s;
  };
  rig.Pull(2);
  auto before = snapshot();
  rig.Cmd(CMD_CONTROLLER, 19, 0);
  rig.Cmd(CMD_CONTROLLER, 0, 0);
  rig.Cmd(CMD_CONTROLLER, 0xFFFF, 0);
  rig.Cmd(CMD_NOTEON, 0, 0);
  rig.Cmd(CMD_NOTEON, 9, 0);
  rig.Cmd(CMD_NOTEOFF, 9, 0);
  rig.Cmd(3, 1, 0);
  rig.Cmd(1000, 5, 0);
  rig.Pull(2);
  EXPECT_EQ(snapshot(), before);
}

TEST(MixerDJ, CuePathCarriesAChannelOnlyWhileCueIsOn) {
  Rig rig;
  Sine deckB(1000.0, 0.25);
  rig.mixer.Channel(1).SetSource(&deckB);
  rig.Pull(3);
  EXPECT_GT(Rig::Rms(rig.main), 0.1);
  EXPECT_LT(Rig::Rms(rig.monitor), 1e-100);  // cue paths start muted
  rig.Cmd(CMD_NOTEON, 2);
  rig.Pull(2);  // one block of silence after un-muting
  // The same block as Main, read through the cue path after Main pulled it (the other channels
  // add their silence values, which is all that may differ).
  double worst = 0.0;
  for (size_t i = 0; i < rig.main.size(); ++i) worst = std::max(worst, std::fabs(rig.main[i] - rig.monitor[i]));
  EXPECT_LT(worst, 1e-150);
  EXPECT_GT(Rig::Rms(rig.monitor), 0.1);
  rig.Cmd(CMD_NOTEOFF, 2);
  rig.Pull(2);
  EXPECT_LT(Rig::Rms(rig.monitor), 1e-100);
  EXPECT_GT(Rig::Rms(rig.main), 0.1);
}

// An unfed channel is left out of the buses; feeding it again brings it back on both paths.
TEST(MixerDJ, ChannelUnfedAndFedAgainComesBackOnMainAndCue) {
  Rig rig;
  Sine deck(1000.0, 0.25);
  rig.Cmd(CMD_NOTEON, 3);  // cue on for channel 3
  rig.mixer.Channel(2).SetSource(&deck);
  rig.Pull(3);
  EXPECT_GT(Rig::Rms(rig.main), 0.1);
  EXPECT_GT(Rig::Rms(rig.monitor), 0.1);
  rig.mixer.Channel(2).SetSource(nullptr);
  rig.Pull(3);
  EXPECT_LT(Rig::Rms(rig.main), 1e-100);
  EXPECT_LT(Rig::Rms(rig.monitor), 1e-100);
  rig.mixer.Channel(2).SetSource(&deck);
  rig.Pull(3);
  EXPECT_GT(Rig::Rms(rig.main), 0.1);
  EXPECT_GT(Rig::Rms(rig.monitor), 0.1);
}

TEST(MixerDJ, MainMuteSilencesTheChannelOnMainOnly) {
  Rig rig;
  Sine deckB(1000.0, 0.25);
  rig.mixer.Channel(1).SetSource(&deckB);
  rig.Cmd(CMD_NOTEON, 2);  // cue on, to see that the monitor keeps it
  rig.Pull(3);
  rig.Cmd(CMD_NOTEON, 6);
  rig.Pull(2);
  EXPECT_LT(Rig::Rms(rig.main), 1e-100);
  EXPECT_GT(Rig::Rms(rig.monitor), 0.1);
  rig.Cmd(CMD_NOTEOFF, 6);
  rig.Pull(2);
  EXPECT_GT(Rig::Rms(rig.main), 0.1);
}

TEST(MixerDJ, MidBandAtControllerZeroTakesTwelveDecibelsOffAOneKilohertzSine) {
  Rig rig;
  Sine deckA(1000.0, 0.25);
  rig.mixer.Channel(0).SetSource(&deckA);
  rig.mixer.Master().Sathuration(0);  // the clipper would bend the level it measures
  auto level = [&] {
    rig.Pull(20);  // glides and the filter's transient are over well before this
    double sum = 0.0;
    for (int i = 0; i < 10; ++i) {
      rig.Pull();
      sum += Rig::Rms(rig.main);
    }
    return sum / 10.0;
  };
  double flat = level();
  EXPECT_NEAR(flat, 0.25 / std::sqrt(2.0), 0.002);
  rig.Cmd(CMD_CONTROLLER, 11, 0);
  double cut = level();
  EXPECT_NEAR(20.0 * std::log10(cut / flat), -12.0, 0.2);
}

// Every channel at its top (+13.5 dB) into a master and monitor at their tops drives the clippers
// far past the curve's peak: the output stays at full scale and keeps the signal's sign.
TEST(MixerDJ, EveryVolumeAtItsTopStaysAtFullScaleWithItsSign) {
  Rig rig;
  Sine decks[4] = {{1000.0, 1.0}, {1000.0, 1.0}, {1000.0, 1.0}, {1000.0, 1.0}};
  for (uint32_t c = 0; c < 4; ++c) {
    rig.mixer.Channel(c).SetSource(&decks[c]);
    rig.Cmd(CMD_CONTROLLER, 1 + c, 127);
    rig.Cmd(CMD_NOTEON, 1 + c);  // cue on, so the monitor carries every channel too
  }
  rig.Cmd(CMD_CONTROLLER, 5, 127);
  rig.Cmd(CMD_CONTROLLER, 6, 127);
  rig.Pull(4);  // the glides up are over
  Sine reference(1000.0, 1.0);
  std::vector<double> ref(kFrames * 2);
  reference.n = decks[0].n;
  double peakMain = 0.0, peakMonitor = 0.0;
  int flips = 0;
  for (int block = 0; block < 40; ++block) {
    reference.ReadSamples(ref.data(), kFrames, 2);
    rig.Pull();
    for (size_t i = 0; i < ref.size(); ++i) {
      peakMain = std::max(peakMain, std::fabs(rig.main[i]));
      peakMonitor = std::max(peakMonitor, std::fabs(rig.monitor[i]));
      // Where the sine is clearly away from zero (the equalisers shift its phase a little), the
      // output has its sign.
      if (std::fabs(ref[i]) > 0.2 && (rig.main[i] * ref[i] < 0.0 || rig.monitor[i] * ref[i] < 0.0)) ++flips;
    }
  }
  EXPECT_LE(peakMain, 1.05);
  EXPECT_LE(peakMonitor, 1.05);
  EXPECT_GT(peakMain, 1.0);  // driven hard into the held peak, not silenced
  EXPECT_GT(peakMonitor, 1.0);
  EXPECT_EQ(flips, 0);
}

TEST(MixerDJ, LevelEventOnChangeThenOnlyIdleReplies) {
  Rig rig;
  Events ev;
  rig.mixer.RegisterHandler(&ev);
  rig.Cmd(CMD_IDLE, 0);
  using E = std::tuple<uint32_t, uint32_t, uintptr_t, uintptr_t>;
  // Silence is held at −9.2 dB: −92 tenths in both halves.
  ASSERT_EQ(ev.seen, (std::vector<E>{E{SRC_MIXER, MIXEVT_LEVEL, 0xFFA4FFA4u, 0}, E{SRC_MIXER, EVT_IDLEDONE, 0, 0}}));
  ev.seen.clear();
  rig.Cmd(CMD_IDLE, 0);
  rig.Cmd(CMD_IDLE, 0);
  EXPECT_EQ(ev.seen, (std::vector<E>{E{SRC_MIXER, EVT_IDLEDONE, 0, 0}, E{SRC_MIXER, EVT_IDLEDONE, 0, 0}}));

  Sine deckA(1000.0, 0.9);
  rig.mixer.Channel(0).SetSource(&deckA);
  rig.Pull(10);
  ev.seen.clear();
  rig.Cmd(CMD_IDLE, 0);
  ASSERT_EQ(ev.seen.size(), 2u);
  EXPECT_EQ(std::get<1>(ev.seen[0]), MIXEVT_LEVEL);
  auto word = static_cast<uint32_t>(std::get<2>(ev.seen[0]));
  int16_t a = static_cast<int16_t>(word >> 16), b = static_cast<int16_t>(word & 0xFFFF);
  // A loud sine reads near full scale on both meters, within the reported span.
  EXPECT_GT(a, -20);
  EXPECT_GT(b, -20);
  EXPECT_LE(a, 35);
  EXPECT_LE(b, 35);
  rig.mixer.UnregisterHandler(&ev);
}

}  // namespace
}  // namespace OrvaneSDK
