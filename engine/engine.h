#pragma once
// The engine: the one object that builds, owns and wires the running system below the user
// interfaces (mixer, decks A and B, the clock multiplexer, the sound card, the library and the
// desktop's reader, auto-play). It is a synchronous command target (source 0): every command from
// the desktop, the controllers and auto-play runs at once on the caller's thread. It is the error
// sink of the audio objects and a handler of the events of everything it owns.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/autoplay.h"
#include "player/player_loop.h"
#include "tovrapalette/base/command_target.h"
#include "tovrapalette/device/sample_clock.h"
#include "tovrapalette/device/soundcard.h"
#include "tovrapalette/mixer/mixer_dj.h"

namespace Orvane::Recordcase {
class OVRecordcase;
class OVReader;
}  // namespace Orvane::Recordcase

namespace OrvaneSDK {

enum ENGINECOMMAND : uint32_t {
  ENGCMD_FILLPREFERENCES = 999,
  ENGCMD_SETSOUNDCARD = 1000,
  ENGCMD_SETFRAMESIZE = 1001,
  ENGCMD_SETSAMPLERATE = 1002,
  ENGCMD_OPENCONTROLPANEL = 1003,
  ENGCMD_FILLOUTPUTS = 1004,
  ENGCMD_SETMAINOUTPUT = 1005,
  ENGCMD_SETMONITOROUTPUT = 1006,
  ENGCMD_SETEXTERNALMIXER = 1007,
  ENGCMD_SUSPENDDEVICE = 1008,
  ENGCMD_RESTOREDEVICE = 1009,
  ENGCMD_AUTOPLAYSTEP = 1010,
};

enum ENGINEEVENT : uint32_t {
  ENGEVT_ERROR = 1,
  ENGEVT_SOUNDCARDSCLEAR = 999,
  ENGEVT_SOUNDCARDADD = 1000,
  ENGEVT_SOUNDCARDSELECT = 1001,
  ENGEVT_DRIVERTYPE = 1002,
  ENGEVT_FRAMEMIN = 1003,
  ENGEVT_FRAMEMAX = 1004,
  ENGEVT_FRAMESTEP = 1005,
  ENGEVT_FRAMESIZE = 1006,
  ENGEVT_RATESCLEAR = 1007,
  ENGEVT_RATEADD = 1008,
  ENGEVT_RATE = 1009,
  ENGEVT_EXTERNALMIXER = 1010,
  ENGEVT_OUTPUTSCLEAR = 1011,
  ENGEVT_OUTPUTADD = 1012,
  ENGEVT_MAINOUTPUT = 1013,
  ENGEVT_MONITOROUTPUT = 1014,
  ENGEVT_AUTOPLAY = 1015,
  ENGEVT_BPMSMATCH = 1016,
  ENGEVT_AUTOPLAYSTATE = 1017,
  ENGEVT_AUTOPLAYNEXT = 1018,
  // Initialize could not open the library file, which is left as it is; the library runs without
  // one, or, where another program only keeps the file locked, opens it once that program lets go
  // (the record case's OpenLocked, RCEVT_WRITESWAITING). p1 the file's path, p2 why, in words
  // (texts valid while the event is delivered).
  ENGEVT_LIBRARYFAILED = 1019,
  // Whether a sound card plays: p1 1 when, without the controller's card, no card opened at start
  // and the engine runs the silent device; 0 once a card chosen in the preferences plays.
  ENGEVT_NOSOUNDCARD = 1020,
  // Auto-play has a track for a deck that holds a track the DJ paused, and leaves that deck alone
  // until it is stopped or plays again: p1 the deck it waits on (1 A, 2 B); 0 once it no longer waits.
  ENGEVT_AUTOPLAYWAIT = 1021,
  // Auto-play ends: not one row of its list could be loaded (p1, p2 0). Sent before auto-play's end
  // (ENGEVT_AUTOPLAY 0).
  ENGEVT_AUTOPLAYNOLOAD = 1022,
};

// Engine notes (MIDI-like commands; target 0 for 101 to 103).
enum : uint16_t {
  NOTE_LOADSELECTED = 100,
  NOTE_AUTOPLAY = 101,
  NOTE_AUTOPLAYPREV = 102,
  NOTE_AUTOPLAYNEXT = 103,
};

class CtovraEngineTARN : public CtovraCommandTargetDefault, public CtovraErrorHandler, public ItovraEventHandler {
 public:
  static constexpr size_t kIdSize = CtovraSoundcard::kIdLength + 1;
  static constexpr const char* kDefaultDeviceName = "TARN USB Controller";
  // The system's default output (which PipeWire and PulseAudio serve), played when the controller's
  // card is absent and the card chosen in the preferences does not open.
  static constexpr const char* kNoSoundDeviceId = "[dev]:0;[id]:No Sound;";
  static constexpr const char* kSystemDefaultDeviceId = "[dev]:64;[id]:default;";
  static constexpr const char* kSystemDefaultDeviceName = "default";
  // Idle ticks between the steps of the recovery from a lost device.
  static constexpr int32_t kRecoveryTicks = 40;

  static CtovraEngineTARN* Create();
  static void Release(CtovraEngineTARN* engine);

  int Initialize(void* context, const char* libraryPath);
  int Uninitialize();

  Orvane::Recordcase::OVReader* Reader() { return m_pReader; }
  Orvane::Recordcase::OVRecordcase* Recordcase() { return m_pRecordcase; }
  CtovraPlayerLoop* PlayerA() { return m_pPlayerA; }
  CtovraPlayerLoop* PlayerB() { return m_pPlayerB; }
  CtovraMixerDJ* Mixer() { return m_pMixer; }
  CtovraAutoPlay& AutoPlay() { return m_autoPlay; }
  CtovraSoundcard* Soundcard() { return m_apSoundcards[0]; }

  static int EnumDevices(const char* name, const char* identifier, void* engine);

  void OnCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override;
  void Error(unsigned long code) override;
  void OnEvent(uint32_t source, uint32_t code, uintptr_t p1, uintptr_t p2) override;

  // Settings and sound-card configuration.
  void LoadSettings();
  void SaveSettings();
  int InitializeSoundcards();
  int StartSoundcards();
  void StopSoundcards();
  void UninitializeSoundcards();
  void ChangeSoundcard(uint32_t index);
  void SetOutputConnection(int which, int32_t packed);
  int MakeConnections();
  void CloseConnections();
  void EnumOutputs();
  static int CountChannels(const char* name, unsigned short first, unsigned short count, void* counter);

  // What tests and the preferences read back.
  uint32_t SampleRate() const { return m_dwSampleRate; }
  uint32_t FrameSize() const { return m_dwFrameSize; }
  int32_t ExternalMixer() const { return m_lExternalMixer; }
  CtovraSoundcardConnection MainOutput() const { return m_connections[0]; }
  CtovraSoundcardConnection MonitorOutput() const { return m_connections[1]; }
  const char* DeviceIdentifier() const { return m_szDeviceId; }
  // The card last chosen in the preferences; empty when none was.
  const char* ChosenDeviceIdentifier() const { return m_szChosenDeviceId; }
  const std::vector<std::string>& DeviceIdentifiers() const { return m_deviceIds; }
  const std::vector<std::string>& DeviceNames() const { return m_deviceNames; }
  int Recovering() const { return m_lRecovering.load(std::memory_order_relaxed); }
  int Initialised() const { return m_lInitialised; }

  // The process-wide count of idle ticks of a recovery, kept between recoveries.
  static std::atomic<int32_t> s_lRecoveryDelay;

 protected:
  CtovraEngineTARN();
  ~CtovraEngineTARN() override;

 private:
  void OnMidi(uint32_t command, uintptr_t p1, uintptr_t p2);
  void IdlePump();
  void ReportDevice(int32_t index);
  void OpenSoundcard();
  bool TrySoundcard(const char* identifier);
  void DropMissingOutputs();
  void ChooseSoundcard(uint32_t index);
  void RestoreDevice();
  int32_t IndexOfDevice(const char* identifier) const;
  CtovraPlayerLoop* Deck(int s) { return s == 1 ? m_pPlayerA : m_pPlayerB; }
  ItovraPCMStream* StreamFor(int which);

  std::atomic<int32_t> m_alBusy[8] = {};
  std::atomic<uint32_t> m_afDeckBpm[2] = {};  // float bits
  std::atomic<int32_t> m_alMatchPermission[2] = {1, 1};
  std::atomic<int32_t> m_lAutoPlayTick{0};
  std::atomic<int32_t> m_alMixIn[2] = {};
  std::atomic<int32_t> m_alMatched[2] = {};
  std::atomic<int32_t> m_alNextDeck[2] = {};

  CtovraAutoPlay m_autoPlay;
  CtovraMixerDJ* m_pMixer = nullptr;
  CtovraPlayerLoop* m_pPlayerA = nullptr;
  CtovraPlayerLoop* m_pPlayerB = nullptr;
  Orvane::Recordcase::OVRecordcase* m_pRecordcase = nullptr;
  Orvane::Recordcase::OVReader* m_pReader = nullptr;
  void* m_pContext = nullptr;
  CtovraSampleClockMux4 m_mux;
  CtovraSoundcard* m_apSoundcards[1] = {};
  uint32_t m_dwFrameMin = 0, m_dwFrameMax = 0, m_dwFrameStep = 0;
  uint32_t m_dwSampleRate = 44100;
  uint32_t m_dwFrameSize = 2048;
  int32_t m_lExternalMixer = 0;
  int32_t m_lInitialised = 0;
  char m_szDeviceId[kIdSize] = {};
  char m_szDefaultDeviceId[kIdSize] = {};
  char m_szChosenDeviceId[kIdSize] = {};
  // Set while the start-up tries cards one after another: their failures are not the person's errors.
  std::atomic<int32_t> m_lHoldErrors{0};
  std::atomic<int32_t> m_lRecovering{0};
  std::atomic<int32_t> m_lSuspendPending{0};
  char m_szRememberedDevice[kIdSize] = {};
  uint32_t m_dwRememberedFrameSize = 0;
  std::vector<std::string> m_deviceIds;
  std::vector<std::string> m_deviceNames;
  CtovraSoundcardConnection m_connections[2];
  ItovraCommandTarget* m_apMidiTargets[8] = {};
};

}  // namespace OrvaneSDK

// The engine, null before the application creates it and after it destroys it. The desktop and the
// controllers reach it through this one pointer.
extern OrvaneSDK::CtovraEngineTARN* GpEngine;
