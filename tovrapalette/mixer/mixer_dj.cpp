/*
 * Runs the four-channel DJ mixer: each channel passes its input through a low shelf, a mid band
 * and a high shelf into a two-way splitter that feeds a main and a cue volume. The mixer sums the
 * main volumes into the master and the cue volumes into the monitor. Controller bytes map linearly
 * to volumes, frequencies and equaliser gains, and each can be read back as a controller value.
 * OnCommand turns notes into mutes and controllers into levels. The idle tick reports the master
 * meter as one packed word.
 */
#include "tovrapalette/mixer/mixer_dj.h"

#include "tovrapalette/base/sample_utils.h"

namespace OrvaneSDK {

namespace {

// A controller byte arrives as a signed char; anything outside 0 .. 127 means no valid position
// and is held to the range before it reaches a level table.
int Ctrl(char v) {
  int x = static_cast<signed char>(v);
  // Byte 0xC0 reads as −64 and becomes 0; 0 .. 127 pass unchanged.
  return x < 0 ? 0 : x;
}

char AmplitudeToCtrl(int32_t a, double step) {
  // Rounds half away from zero, then recentres at 64; with step 1.875, −120 gives −64 → 0 and 118
  // gives 62.9 → 63 → 127.
  if (a < 0) return static_cast<char>(static_cast<int>(a / step - 0.5) + 64);
  return static_cast<char>(static_cast<int>(a / step + 0.5) + 64);
}

}  // namespace

// ---- channel -----------------------------------------------------------------------------------

CtovraMixerDJChannel::CtovraMixerDJChannel() {
  // The low shelf gets its input in SetSource; every later stage reads the one before it.
  m_mid.SetSource(&m_low);
  m_high.SetSource(&m_mid);
  m_splitter.SetSource(&m_high);
  m_main.SetSource(m_splitter.Source(0));
  m_cue.SetSource(m_splitter.Source(1));
  // Cue starts muted; note-on 1 .. 4 unmutes it.
  m_cue.Mute(1);
  // 12 dB either way across the controller's range.
  m_highStep = m_midStep = m_lowStep = 120.0 / 64.0;
}

void CtovraMixerDJChannel::SetSource(ItovraPCMStream* stream) {
  m_low.SetSource(stream);
  // Before the mixer sets the bus pointers this only rewires the filter; afterwards a null stream
  // takes the slot out of both buses.
  const int unfed = stream ? 0 : 1;
  if (m_pMainBus) m_pMainBus->Disabled(m_dwSlot, unfed);
  if (m_pCueBus) m_pCueBus->Disabled(m_dwSlot, unfed);
}

void CtovraMixerDJChannel::Volume(char v) { m_main.Volume(MidiCtrlToDbValue(static_cast<int8_t>(Ctrl(v)))); }

char CtovraMixerDJChannel::Volume() const {
  // Inverse of the stored tenths of a dB: 0 gives 2 × 50 = 100, the controller value the test maps
  // to 0 dB; negative results hold at 0.
  int c = static_cast<int>(2.0 * (m_main.Volume() / 10.0 + 50.0) + 0.5);
  return static_cast<char>(c < 0 ? 0 : c);
}

// At controller 127: low 9009 Hz, mid and high 17999 Hz.
void CtovraMixerDJChannel::LowFrequency(char v) { m_low.Frequency(static_cast<unsigned>(20 + 70.785 * Ctrl(v))); }
void CtovraMixerDJChannel::MidFrequency(char v) { m_mid.Frequency(static_cast<unsigned>(20 + 141.57 * Ctrl(v))); }
void CtovraMixerDJChannel::HighFrequency(char v) { m_high.Frequency(static_cast<unsigned>(20 + 141.57 * Ctrl(v))); }

char CtovraMixerDJChannel::LowFrequency() const {
  return static_cast<char>(static_cast<int>((double(m_low.Frequency()) - 20) / 70.785 + 0.5));
}
char CtovraMixerDJChannel::MidFrequency() const {
  return static_cast<char>(static_cast<int>((double(m_mid.Frequency()) - 20) / 141.57 + 0.5));
}
char CtovraMixerDJChannel::HighFrequency() const {
  return static_cast<char>(static_cast<int>((double(m_high.Frequency()) - 20) / 141.57 + 0.5));
}

// Truncates toward zero; with the default step 1.875, 0 → −120, 96 → 60, 127 → 118.
void CtovraMixerDJChannel::LowAmplitude(char v) { m_low.Amplitude(static_cast<int32_t>(m_lowStep * (Ctrl(v) - 64))); }
void CtovraMixerDJChannel::MidAmplitude(char v) { m_mid.Amplitude(static_cast<int32_t>(m_midStep * (Ctrl(v) - 64))); }
char CtovraMixerDJChannel::HighAmplitude(char v) {
  m_high.Amplitude(static_cast<int32_t>(m_highStep * (Ctrl(v) - 64)));
  // Returns the readback so the caller sees the rounded controller value.
  return HighAmplitude();
}

char CtovraMixerDJChannel::LowAmplitude() const { return AmplitudeToCtrl(m_low.Amplitude(), m_lowStep); }
char CtovraMixerDJChannel::MidAmplitude() const { return AmplitudeToCtrl(m_mid.Amplitude(), m_midStep); }
char CtovraMixerDJChannel::HighAmplitude() const { return AmplitudeToCtrl(m_high.Amplitude(), m_highStep); }

// Range r gives ±r dB across the controller: r = 6 makes step 0.9375, so controller 0 → −60
// tenths.
void CtovraMixerDJChannel::LowDbRange(char r) { m_lowStep = Ctrl(r) * 10.0 / 64.0; }
void CtovraMixerDJChannel::MidDbRange(char r) { m_midStep = Ctrl(r) * 10.0 / 64.0; }
void CtovraMixerDJChannel::HighDbRange(char r) { m_highStep = Ctrl(r) * 10.0 / 64.0; }

// Truncates: the default step gives 1.875 × 64 / 10 = 12.
char CtovraMixerDJChannel::LowDbRange() const { return static_cast<char>(static_cast<int>(m_lowStep * 64 / 10)); }
char CtovraMixerDJChannel::MidDbRange() const { return static_cast<char>(static_cast<int>(m_midStep * 64 / 10)); }
char CtovraMixerDJChannel::HighDbRange() const { return static_cast<char>(static_cast<int>(m_highStep * 64 / 10)); }

// ---- mixer -------------------------------------------------------------------------------------

CtovraMixerDJ::CtovraMixerDJ(uint32_t sourceId) : CtovraCommandTargetDefault(sourceId) {
  for (int i = 0; i < kChannels; ++i) {
    m_apChannels[i] = &m_channels[i];
    m_cueBus.SetSource(static_cast<uint32_t>(i), &m_channels[i].CueVolume());
    m_mainBus.SetSource(static_cast<uint32_t>(i), &m_channels[i].MainVolume());
    m_channels[i].m_pMainBus = &m_mainBus;
    m_channels[i].m_pCueBus = &m_cueBus;
    m_channels[i].m_dwSlot = static_cast<uint32_t>(i);
    // Starts every slot unfed, so the buses skip it until a deck is attached.
    m_channels[i].SetSource(nullptr);
  }
  m_master.SetSource(&m_mainBus);
  m_monitor.SetSource(&m_cueBus);
  m_master.Sathuration(1);
  m_master.Meters(1);
  m_monitor.Sathuration(1);
  m_monitor.Meters(1);
}

void CtovraMixerDJ::ReportLevel() {
  double a = 0.0, b = 0.0;
  m_master.GetdbValue(a, b, 1);
  // Holds both meters to −9.2 .. 3.5 dB, which fits a signed 16-bit half in tenths.
  auto limit = [](double x) { return x < -9.2 ? -9.2 : (x > 3.5 ? 3.5 : x); };
  a = limit(a);
  b = limit(b);
  // Two signed 16-bit halves in tenths of a dB; receivers sign-extend each.
  uint32_t hi = static_cast<uint32_t>(static_cast<int32_t>(a * 10)) << 16;
  // The mask keeps the low half's sign bits out of the high half: −92 becomes 0xFFA4, so silence
  // packs as 0xFFA4FFA4.
  uint32_t lo = static_cast<uint32_t>(static_cast<int32_t>(b * 10)) & 0xFFFFu;
  auto word = static_cast<int32_t>(hi | lo);
  // m_lastLevel starts at 0, so a first packed level of exactly 0 sends no event.
  if (word != m_lastLevel) SendEvent(MIXEVT_LEVEL, IntToParam(word), 0);
  m_lastLevel = word;
}

void CtovraMixerDJ::OnCommand(uint32_t command, uintptr_t p1, uintptr_t p2) {
  const uint32_t n = static_cast<uint32_t>(p1 & 0xFFFF);
  // Only the low byte of p2 counts: 0x140 gives 0x40, which is 64.
  const char v = static_cast<char>(static_cast<signed char>(p2 & 0xFF));
  switch (command) {
    case CMD_IDLE:
      ReportLevel();
      SendEvent(EVT_IDLEDONE, 0, 0);
      break;
    case CMD_NOTEON:
    case CMD_NOTEOFF: {
      const int on = command == CMD_NOTEON;
      // Notes 1 .. 4 switch cue (on unmutes), 5 .. 8 switch main (on mutes); any other note
      // changes nothing.
      if (n >= 1 && n <= 4)
        m_apChannels[n - 1]->CueVolume().Mute(on ? 0 : 1);
      else if (n >= 5 && n <= 8)
        m_apChannels[n - 5]->MainVolume().Mute(on ? 1 : 0);
      break;
    }
    case CMD_CONTROLLER:
      // Controllers 1–4 set channel volume, 5 master, 6 monitor, 7–10 high, 11–14 mid, 15–18 low
      // gain; others are ignored.
      if (n >= 1 && n <= 4)
        m_apChannels[n - 1]->Volume(v);
      else if (n == 5)
        m_master.Volume(MidiCtrlToDbValue(static_cast<int8_t>(Ctrl(v))));
      else if (n == 6)
        m_monitor.Volume(MidiCtrlToDbValue(static_cast<int8_t>(Ctrl(v))));
      else if (n >= 7 && n <= 10)
        m_apChannels[n - 7]->HighAmplitude(v);
      else if (n >= 11 && n <= 14)
        m_apChannels[n - 11]->MidAmplitude(v);
      else if (n >= 15 && n <= 18)
        m_apChannels[n - 15]->LowAmplitude(v);
      break;
    default:
      break;
  }
}

}  // namespace OrvaneSDK
