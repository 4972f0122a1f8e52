#pragma once
// One deck: a threaded command target that owns the chain from a cached track reader to the output
// volume, loads and unloads library tracks, and runs the transport state machine. Every command runs
// on the deck's own thread; the DSP thread only reads the chain, and the two meet solely through the
// stages' own request fields.

#include <atomic>
#include <cstdint>

#include "tovrapalette/base/command_target.h"
#include "tovrapalette/dsp/pitch.h"
#include "tovrapalette/dsp/play_control.h"
#include "tovrapalette/dsp/sample_convertor.h"
#include "tovrapalette/dsp/transport_digital.h"
#include "tovrapalette/dsp/volume.h"
#include "player/player_codes.h"
#include "tovrapalette/stream/codec_cached_cues.h"

namespace Orvane::Recordcase {
class OVTrack;
}

namespace OrvaneSDK {

class CtovraPlayerSimple : public CtovraCommandTargetThreaded, public ItovraEventHandler {
 public:
  static constexpr long kRingFrames = 220500;
  static constexpr long kFramesPerCue = 15000;
  static constexpr int32_t kNormal = 100000000;
  // The pitch stage's reach each way: 8 times normal speed.
  static constexpr int32_t kPitchSpan = 800000000;

  CtovraPlayerSimple(unsigned int sourceId, unsigned short cueCount);
  ~CtovraPlayerSimple() override;

  void OnCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override;
  void OnEvent(uint32_t source, uint32_t code, uintptr_t p1, uintptr_t p2) override;

  virtual int IsPlaying();

  // What the transport does, for any thread to read. The deck's thread publishes it before each event
  // it sends and after each command, so a handler of the deck's events reads the state the event
  // tells of whatever the order of the handlers, and no reader sees a passing mix of two states.
  enum PlayStateValue : int32_t { kStopped = 0, kPlaying = 1, kPaused = 2, kLivePause = 3 };
  PlayStateValue PlayState() const { return PlayStateValue(m_aPlayState.load(std::memory_order_acquire)); }
  void SendEvent(uint32_t code, uintptr_t p1, uintptr_t p2) override;
  virtual int MidiNoteOn(unsigned short note);
  virtual int MidiNoteOff(unsigned short note);
  virtual int MidiController(unsigned short controller, unsigned long value);
  virtual void DoSetPosition(long frames);
  virtual void DoNoteCue();
  virtual void DoNoteStop();
  // Where a stop leaves the deck.
  virtual int64_t RestPosition() const { return 0; }

  void Load(Orvane::Recordcase::OVTrack* track);
  void Unload();
  // Why the file at the path cannot be played as a track (LOADFAIL_...), or 0 when it can.
  static uint32_t WhyNotPlayable(const char* path);

  static void procEndStep(void* deck);
  static void procCuePosChanging(uint16_t cue, int64_t position, int withdrawn, void* deck, int more);

  // The stream a mixer channel or an output reads.
  ItovraPCMStream* Output() { return &m_volume; }
  CtovraVolume& OutputVolume() { return m_volume; }
  CtovraPlayControl& PlayControl() { return m_playControl; }
  CtovraPitch& PitchStage() { return m_pitch; }
  CtovraTransportDigital& Transport() { return m_transport; }
  CtovraSampleConvertor& Convertor() { return m_convertor; }
  CtovraCodecCachedWCues& Reader() { return *m_pReader; }

  // State as the command thread sees it (for tests and the loop player).
  int32_t BasePitch() const { return m_lBasePitch; }
  int32_t BendOffset() const { return m_lBendOffset; }
  int Paused() const { return m_bPaused; }
  int TemporaryPlay() const { return m_bTemporaryPlay; }
  int Stepping() const { return m_bStepping; }
  unsigned short SelectedCue() const { return m_wSelectedCue; }
  double MsPerFrame() const { return m_dMsPerFrame; }
  Orvane::Recordcase::OVTrack* Track() const { return m_pTrack; }

 protected:
  void OnDropCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override;

  int Running() { return m_playControl.IsRunning(); }
  bool InLivePause() { return Running() && m_bPaused; }
  int64_t ChainLength() { return m_playControl.GetLength(); }
  uint32_t ToMs(int64_t frames) const;
  void SendPosition();
  void SendPitch(float ratio) { SendEvent(PLYEVT_PITCH, FloatToParam(ratio), 0); }
  void SetSpeed(int64_t speed) { m_pitch.Pitch(speed); }
  int64_t Speed() const { return m_pitch.Pitch(); }
  void SetPlayPosition(int64_t frames);
  // The base pitch the pitch fader's controller 2 or 3 asks for with the given value.
  int32_t FaderPitch(unsigned short controller, unsigned long value) const;
  void StartChain();
  void StopChain();
  void NotePlay();
  void NoteLivePause();
  void NoteNudge(unsigned short note);
  void NoteSearch(unsigned short note);
  void NoteSearchOff();
  void NoteBend(unsigned short note);
  void NoteFinePitch(unsigned short note);
  void NoteStoreCue();
  void NoteVolume(bool up);
  void NoteStepStart();
  void NoteStepEnd();
  void CmdPlayCue(uint32_t slot);
  void CmdCue(uint32_t slot);
  void CmdPitchBend(int32_t steps);
  void CheckCache();
  // Auto-play's load (started at once when `start`) and start, on a stopped deck only.
  void AutoLoad(Orvane::Recordcase::OVTrack* track, bool start);
  void AutoStart();
  void IdleTick();
  void SetPlayedCountdownFromAvailable();
  // PLYCMD_LOAD: the offered track takes the deck's place, or the deck says why it cannot.
  void LoadOffered(Orvane::Recordcase::OVTrack* track, bool replace);
  // Tells why the track could not be loaded and lets go of it.
  void LoadFailed(Orvane::Recordcase::OVTrack* track, uint32_t why);
  // Play that counts towards the played rule: forward at the deck's own pitch, not a search, step,
  // temporary play, transport effect or reverse.
  bool InNormalPlay();
  // Adds what normal play moved through since the last reading.
  void CountNormalPlay();
  // The end of the track reached: a load played that way over at least 90 % of its length has been
  // played, however short the time it took.
  void EndReached();
  // Hands the end-of-step callback the state it decides on, as the last command left it.
  void PublishForDsp();
  void PublishPlayState();

  CtovraCodecCachedWCues* m_pReader;
  CtovraSampleConvertor m_convertor;
  CtovraPitch m_pitch;
  CtovraTransportDigital m_transport;
  CtovraPlayControl m_playControl;
  CtovraVolume m_volume;

  // Written on the deck's thread, read by others (the engine asks IsPlaying when auto-play starts).
  std::atomic<int> m_bPaused{0};
  int m_bTemporaryPlay = 0;
  int m_bStepping = 0;
  int m_bCueHeld = 0;
  double m_dMsPerFrame = 0.0;
  unsigned short m_wPitchRange = 8;
  int32_t m_lBasePitch = kNormal;
  int32_t m_lBendOffset = 0;
  unsigned short m_wCueCount;
  unsigned short m_wSelectedCue = 0;
  unsigned short m_wLastCue = 0;
  int m_bFullyCached = 0;
  int m_bCaching = 0;
  float m_fLastPosition = 0;
  uint32_t m_dwLastPeak = 0;
  uint32_t m_dwLastGain = 0;
  Orvane::Recordcase::OVTrack* m_pTrack = nullptr;
  // Loads that failed, counted so that auto-play's load can tell its own failure from a deck that
  // kept the track it held.
  uint32_t m_dwLoadsFailed = 0;
  int m_bPlayed = 0;
  int32_t m_lPlayedCountdown = 0;
  // Chain frames of this load passed in normal play, and the position of the last reading (-1 after
  // a jump: the next reading only sets it).
  int64_t m_llNormalPlayFrames = 0;
  int64_t m_llCountedTo = -1;
  uint32_t m_dwLastTick;
  // What the end-of-step callback needs on the DSP thread, published before the step ends.
  std::atomic<int32_t> m_aBasePitch{kNormal};
  std::atomic<int> m_aTemporaryPlay{0};
  std::atomic<int32_t> m_aPlayState{kStopped};
};

}  // namespace OrvaneSDK
