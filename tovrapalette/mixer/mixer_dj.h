#pragma once
// The four-channel DJ mixer between the decks and the sound card. Each channel runs its input
// through a three-band equaliser and splits it into a main path and a cue path with their own
// volumes; the main paths sum into the master volume (Main output), the cue paths into the monitor
// volume (Monitor output, for pre-listening on headphones). Notes switch paths, controllers set
// volumes and equaliser gains, the idle tick reports the master level.

#include <cstdint>

#include "tovrapalette/base/command_target.h"
#include "tovrapalette/dsp/filter_iir.h"
#include "tovrapalette/dsp/splitter.h"
#include "tovrapalette/dsp/summing_buss.h"
#include "tovrapalette/dsp/volume.h"

namespace OrvaneSDK {

enum : uint32_t { MIXEVT_LEVEL = 999 };

// Controller values are MIDI-like: 0 .. 127 with 64 as centre; frequencies in Hz; gains in tenths
// of a dB.
class CtovraMixerDJChannel {
 public:
  CtovraMixerDJChannel();
  virtual ~CtovraMixerDJChannel() = default;
  CtovraMixerDJChannel(const CtovraMixerDJChannel&) = delete;
  CtovraMixerDJChannel& operator=(const CtovraMixerDJChannel&) = delete;

  // An unfed channel (null) is only silence: the mixer's buses leave it out instead of running its
  // equaliser and volumes on nothing.
  virtual void SetSource(ItovraPCMStream* stream);

  void Volume(char v);
  char Volume() const;
  void LowFrequency(char v);
  void MidFrequency(char v);
  void HighFrequency(char v);
  char LowFrequency() const;
  char MidFrequency() const;
  char HighFrequency() const;
  void LowAmplitude(char v);
  void MidAmplitude(char v);
  char HighAmplitude(char v);
  char LowAmplitude() const;
  char MidAmplitude() const;
  char HighAmplitude() const;
  void LowDbRange(char r);
  void MidDbRange(char r);
  void HighDbRange(char r);
  char LowDbRange() const;
  char MidDbRange() const;
  char HighDbRange() const;

  CtovraVolume& MainVolume() { return m_main; }
  CtovraVolume& CueVolume() { return m_cue; }
  CtovraFilterIIR& LowBand() { return m_low; }
  CtovraFilterIIR& MidBand() { return m_mid; }
  CtovraFilterIIR& HighBand() { return m_high; }

 private:
  CtovraFilterLowShelf m_low;
  CtovraFilterEqBand m_mid;
  CtovraFilterHighShelf m_high;
  CtovraVolume m_main;
  CtovraVolume m_cue;
  CtovraSplitter2 m_splitter;
  double m_highStep;
  double m_midStep;
  double m_lowStep;

  friend class CtovraMixerDJ;
  // The buses of the mixer that read this channel, and its slot in them.
  CtovraSummingBuss* m_pMainBus = nullptr;
  CtovraSummingBuss* m_pCueBus = nullptr;
  uint32_t m_dwSlot = 0;
};

class CtovraMixerDJ : public CtovraCommandTargetDefault {
 public:
  static constexpr int kChannels = 4;

  explicit CtovraMixerDJ(uint32_t sourceId);
  ~CtovraMixerDJ() override = default;

  void OnCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override;

  // Channel n is Channel(n - 1).
  CtovraMixerDJChannel& Channel(int index) { return *m_apChannels[index]; }
  // The two outputs the sound card reads.
  CtovraVolume& Master() { return m_master; }
  CtovraVolume& Monitor() { return m_monitor; }

 private:
  void ReportLevel();

  CtovraMixerDJChannel m_channels[kChannels];
  CtovraMixerDJChannel* m_apChannels[kChannels];
  CtovraSummingBuss4 m_cueBus;
  CtovraSummingBuss4 m_mainBus;
  CtovraVolume m_master;
  CtovraVolume m_monitor;
  int32_t m_lastLevel = 0;
};

}  // namespace OrvaneSDK
