#include "player/player_simple.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>

#include "recordcase/track.h"
#include "tovrapalette/base/sample_utils.h"
#include "tovrapalette/base/thread.h"
#include "tovrapalette/file/file.h"
#include "tovrapalette/stream/decoder_master.h"

using Orvane::Recordcase::OVTrack;

namespace OrvaneSDK {

namespace {

// Transport speeds of the search notes: forward 9..16, reverse 17..24. Not paused the factor is
// whole multiples of normal speed; paused, the slow speeds that let a DJ hear a spot frame by frame.
constexpr int32_t kSearchSpeed[2][16] = {
    {100000000, 200000000, 300000000, 400000000, 500000000, 600000000, 700000000, 800000000, 0, -100000000,
     -200000000, -300000000, -400000000, -500000000, -600000000, -700000000},
    {0, 1000000, 6000000, 16000001, 30000002, 50000000, 70000008, 100000000, 0, -1000000, -6000000, -16000001,
     -30000002, -50000000, -70000008, -100000000},
};

constexpr int32_t kBend[4] = {4999999, 2499999, 1000000, 500000};

// A float parameter as a whole number within [-limit, limit]; false for NaN, which has no value
// to stand for.
bool TruncToRange(float v, float limit, int32_t& out) {
  if (std::isnan(v)) return false;
  if (v > limit) v = limit;
  if (v < -limit) v = -limit;
  out = static_cast<int32_t>(v);
  return true;
}

uint32_t PackMeter(double l, double r) {
  uint32_t a = static_cast<uint32_t>(l * 127.0) & 0xFFFF;
  uint32_t b = static_cast<uint32_t>(r * 127.0) & 0xFFFF;
  return (a << 16) | b;
}

}  // namespace

CtovraPlayerSimple::CtovraPlayerSimple(unsigned int sourceId, unsigned short cueCount)
    : CtovraCommandTargetThreaded(sourceId),
      m_pReader(new CtovraCodecCachedWCues(kRingFrames, cueCount, kFramesPerCue)),
      m_wCueCount(cueCount),
      m_dwLastTick(GetSysReferenceTime()) {
  m_pReader->m_pfnCuePosChanging = &CtovraPlayerSimple::procCuePosChanging;
  m_pReader->m_pCuePosChangingData = this;
  m_convertor.SetSource(m_pReader);
  m_pitch.SetSource(&m_convertor);
  m_pitch.SetPitchSpan(kPitchSpan);
  m_transport.SetSource(&m_pitch);
  m_playControl.SetSource(&m_transport);
  m_playControl.SetStream(&m_transport);
  m_volume.SetSource(&m_playControl);
  m_volume.Meters(1);
}

CtovraPlayerSimple::~CtovraPlayerSimple() {
  Stop();
  WaitForWorker();
  DiscardWaiting();  // a load still queued owns a track reference
  if (m_pTrack) m_pTrack->Release();
  m_pTrack = nullptr;
  m_convertor.SetSource(nullptr);
  delete m_pReader;
}

void CtovraPlayerSimple::OnDropCommand(uint32_t command, uintptr_t p1, uintptr_t) {
  // A load that never ran still owns the reference its sender gave up.
  if ((command == PLYCMD_LOAD || command == PLYCMD_AUTOLOAD) && p1) reinterpret_cast<OVTrack*>(p1)->Release();
}

void CtovraPlayerSimple::OnEvent(uint32_t, uint32_t, uintptr_t, uintptr_t) {}

uint32_t CtovraPlayerSimple::ToMs(int64_t frames) const {
  if (frames < 0) frames = 0;  // a lead-in before the track start reports as 0 ms
  double ms = static_cast<double>(static_cast<float>(frames)) * m_dMsPerFrame;
  if (!(ms > 0)) return 0;
  if (ms >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(ms);
}

void CtovraPlayerSimple::SendPosition() { SendEvent(PLYEVT_POSITION, ToMs(m_playControl.GetPosition()), 0); }

void CtovraPlayerSimple::SetPlayPosition(int64_t frames) {
  // A jump is not play: counting starts again from where it lands.
  m_llCountedTo = -1;
  m_playControl.SetPosition(frames);
}

void CtovraPlayerSimple::StartChain() {
  // The stages below the play control hear first that the DSP thread is about to read them, so
  // that from here on they leave position and direction changes to its next read instead of doing
  // them on this thread while it reads.
  m_transport.Start();
  m_playControl.Start();
}

void CtovraPlayerSimple::StopChain() {
  // Once the play control has faded out, the DSP thread no longer reads the chain: this thread may
  // position it directly again.
  m_playControl.Stop();
  m_transport.Stop();
}

int CtovraPlayerSimple::IsPlaying() {
  return !m_bPaused && Running() && ChainLength() != 0 && Speed() != 0 && m_transport.RequestedSpeed() != 0;
}

// ---- commands -----------------------------------------------------------------------------------

void CtovraPlayerSimple::OnCommand(uint32_t command, uintptr_t p1, uintptr_t p2) {
  switch (command) {
    case CMD_IDLE:
      IdleTick();
      break;
    case CMD_NOTEON:
      MidiNoteOn(static_cast<unsigned short>(p1 & 0xFFFF));
      break;
    case CMD_NOTEOFF:
      MidiNoteOff(static_cast<unsigned short>(p1 & 0xFFFF));
      break;
    case CMD_CONTROLLER:
      MidiController(static_cast<unsigned short>(p1 & 0xFFFF), static_cast<unsigned long>(p2));
      break;
    case PLYCMD_LOAD:
      if (!p1) break;
      LoadOffered(reinterpret_cast<OVTrack*>(p1), p2 == LOAD_REPLACE);
      SendPosition();
      break;
    case PLYCMD_AUTOLOAD:
      AutoLoad(reinterpret_cast<OVTrack*>(p1), p2 != 0);
      break;
    case PLYCMD_AUTOSTART:
      AutoStart();
      break;
    case PLYCMD_REPORTPOSITION:
      SendPosition();
      break;
    case PLYCMD_STEP: {
      if (ChainLength() == 0) break;
      int32_t ms = ParamToInt(p1);
      if (InLivePause() && m_transport.RequestedSpeed() == 0)
        m_transport.DigitalStep(ms);
      else if (Running() && !m_bPaused)
        m_pitch.AnalogStep(ms);
      break;
    }
    case PLYCMD_PITCH: {
      float ratio = ParamToFloat(p1);
      // The pitch stage cannot go beyond its span; a ratio past it must not wrap the base pitch.
      if (!TruncToRange(ratio * 100000000.0f, float(kPitchSpan), m_lBasePitch)) break;
      if (!InLivePause()) SetSpeed(int64_t(m_lBasePitch) + m_lBendOffset);
      SendEvent(PLYEVT_PITCH, p1, 0);
      break;
    }
    case PLYCMD_VOLUME: {
      // Gains beyond ±1000 dB mean nothing audible and would overflow the stage's tenths.
      int32_t db = 0;
      if (!TruncToRange(ParamToFloat(p1), 1000.0f, db)) break;
      m_volume.Volume(db * 10);
      break;
    }
    case PLYCMD_SATURATION:
      m_volume.Sathuration(static_cast<int>(p1));
      break;
    case PLYCMD_SEEK: {
      float frames = static_cast<float>(static_cast<uint32_t>(p1)) / 1000.0f *
                     static_cast<float>(m_playControl.GetSampleRate());
      DoSetPosition(static_cast<long>(frames));
      break;
    }
    case PLYCMD_CHECKCACHE:
      CheckCache();
      break;
    case PLYCMD_SELECTCUE:
      // Only the slots the cue buttons can reach are selectable.
      if (p1 >= uintptr_t(m_wCueCount / 2) || p1 == m_wSelectedCue) break;
      m_wSelectedCue = static_cast<unsigned short>(p1);
      SendEvent(PLYEVT_CUESELECTED, p1, 0);
      break;
    case PLYCMD_PLAYCUE:
      CmdPlayCue(static_cast<uint32_t>(p1));
      break;
    case PLYCMD_CUE:
      CmdCue(static_cast<uint32_t>(p1));
      break;
    case PLYCMD_INPUTRATE:
      if (ChainLength() == 0) break;
      m_convertor.InputSampleRate(m_pReader->GetSampleRate());
      if (m_convertor.GetSampleRate()) m_dMsPerFrame = 1000.0 / m_convertor.GetSampleRate();
      break;
    case PLYCMD_PITCHBEND:
      CmdPitchBend(ParamToInt(p1));
      break;
    case PLYCMD_CUESTORED:
      SendEvent(PLYEVT_CUESTORED, p1, p2);
      break;
    case PLYCMD_LOOPINFO:
      SendEvent(PLYEVT_LOOPINFO, p1, p2);
      break;
    case PLYCMD_CUEENDSTORED:
      SendEvent(PLYEVT_CUEENDSTORED, p1, p2);
      break;
    case PLYCMD_CUESDONE:
      SendEvent(PLYEVT_CUESDONE, p1, p2);
      break;
    default:
      break;
  }
  PublishForDsp();
  PublishPlayState();
}

void CtovraPlayerSimple::PublishPlayState() {
  const bool paused = m_bPaused != 0;
  m_aPlayState.store(Running() ? (paused ? kLivePause : kPlaying) : (paused ? kPaused : kStopped),
                     std::memory_order_release);
}

void CtovraPlayerSimple::SendEvent(uint32_t code, uintptr_t p1, uintptr_t p2) {
  PublishPlayState();
  CtovraCommandTargetThreaded::SendEvent(code, p1, p2);
}

void CtovraPlayerSimple::PublishForDsp() {
  // A step may run out long after the note that ended it: the callback then restores the pitch
  // chosen since, and posts the cue only if the deck still plays just because of the step.
  m_aBasePitch.store(m_lBasePitch, std::memory_order_relaxed);
  m_aTemporaryPlay.store(m_bTemporaryPlay, std::memory_order_relaxed);
}

// ---- loading ------------------------------------------------------------------------------------

void CtovraPlayerSimple::Load(OVTrack* track) {
  m_lPlayedCountdown = 60000;
  m_bPlayed = 0;
  m_llNormalPlayFrames = 0;
  m_llCountedTo = -1;
  m_pTrack = track;
  char path[1024] = {};
  track->Path(path, sizeof(path));
  if (!m_pReader->Open(path, 0)) {
    m_pTrack = nullptr;
    const uint32_t why = WhyNotPlayable(path);
    // It opened for the check and not a moment later: whatever went wrong lies in the reading.
    LoadFailed(track, why ? why : LOADFAIL_UNREADABLE);
    return;
  }
  m_pTrack->SetPosition(0, SourceId() == SRC_PLAYERA ? TRACKMARK_PLAYERA : TRACKMARK_PLAYERB);
  m_pTrack->Save(Orvane::Recordcase::SAVE_PLAYDATA);
  m_convertor.InputSampleRate(m_pReader->GetSampleRate());
  uint32_t rate = m_convertor.GetSampleRate();
  m_dMsPerFrame = rate ? 1.0 / (rate / 1000.0) : 0.0;
  m_transport.Speed(kNormal);
  m_pReader->StartCache();
  SetSpeed(m_lBasePitch);
  SetPlayPosition(0);

  SendEvent(PLYEVT_LENGTH, ToMs(ChainLength()), 0);
  SendPosition();
  SendPitch(static_cast<float>(Speed() / 100000000.0));
  SendEvent(PLYEVT_LOADED, reinterpret_cast<uintptr_t>(m_pTrack), 0);

  m_bFullyCached = m_pReader->GetLength() <= m_pReader->AvailableLength();
  if (m_bFullyCached) {
    SetPlayedCountdownFromAvailable();
  } else {
    SendEvent(PLYEVT_CACHED, 1, 0);
    m_bCaching = 1;
    PostCommand(PLYCMD_CHECKCACHE, 0, 0);
  }
}

uint32_t CtovraPlayerSimple::WhyNotPlayable(const char* path) {
  // The library's own files first: they are there and readable, yet never opened.
  if (CtovraFile::IsRefusedFile(path)) return LOADFAIL_REFUSED;
  struct stat st {};
  if (::stat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? LOADFAIL_MISSING : LOADFAIL_UNREADABLE;
  if (!S_ISREG(st.st_mode)) return LOADFAIL_NOTAUDIO;
  const int fd = CtovraFile::OpenAudioFile(path);
  if (fd < 0) {
    if (errno == ENOENT) return LOADFAIL_MISSING;
    return errno == EACCES && CtovraFile::IsRefusedFile(path) ? LOADFAIL_REFUSED : LOADFAIL_UNREADABLE;
  }
  ::close(fd);  // not one of the library's files: closing it drops no lock of the library
  auto decoder = std::make_unique<CtovraDecoderMaster>();
  if (!decoder->Open(path, 0)) return LOADFAIL_NOTAUDIO;
  decoder->Close();
  return 0;
}

void CtovraPlayerSimple::LoadOffered(OVTrack* track, bool replace) {
  // A track whose file is gone or spoilt leaves the DJ the one the deck holds, ready to play again,
  // rather than an empty deck. A CD track is not tried first: its drive would spin up twice.
  if (!replace) {
    char path[1024] = {};
    track->Path(path, sizeof(path));
    if (CtovraFile::GetCodecType(path) != kCodecCd) {
      if (const uint32_t why = WhyNotPlayable(path)) {
        LoadFailed(track, why);
        return;
      }
    }
  }
  Unload();
  Load(track);
}

void CtovraPlayerSimple::LoadFailed(OVTrack* track, uint32_t why) {
  ++m_dwLoadsFailed;
  SendEvent(PLYEVT_LOADFAILED, why, reinterpret_cast<uintptr_t>(track));
  track->Release();
}

void CtovraPlayerSimple::SetPlayedCountdownFromAvailable() {
  int64_t length = m_pReader->GetLength();
  if (length <= 0) return;
  float availableMs = static_cast<float>(m_pReader->AvailableLength()) / static_cast<float>(length) *
                      static_cast<float>(ChainLength()) * static_cast<float>(m_dMsPerFrame);
  if (availableMs < 60000.0f) m_lPlayedCountdown = static_cast<int32_t>(availableMs * 0.9f);
}

void CtovraPlayerSimple::CheckCache() {
  if (!m_bCaching) return;  // unloaded since this check was queued
  m_pReader->Idle();
  m_bFullyCached = m_pReader->GetLength() <= m_pReader->AvailableLength();
  if (m_bFullyCached) {
    SendEvent(PLYEVT_CACHED, 0, 0);
    m_bCaching = 0;
    SendEvent(PLYEVT_LENGTH, ToMs(ChainLength()), 0);
    SendPosition();
    SetPlayedCountdownFromAvailable();
  } else {
    PostCommand(PLYCMD_CHECKCACHE, 0, 0);
  }
}

void CtovraPlayerSimple::Unload() {
  if (m_bCaching) SendEvent(PLYEVT_CACHED, 0, 0);
  m_bCaching = 0;
  StopChain();
  m_pReader->StopCache();
  m_bCueHeld = 0;
  m_bPaused = 0;
  // Stopping the chain ended any analog step and the play it started: the next track starts from
  // a plain STOPPED deck, where jog, the step end and the played rule work as usual.
  if (m_bStepping) m_pitch.EndAnalogStep(nullptr, nullptr);
  m_bStepping = 0;
  m_bTemporaryPlay = 0;
  if (m_pReader->GetSampleRate() != 0) {
    m_pReader->Close();
    SendEvent(PLYEVT_LENGTH, 0, 0);
    SendEvent(PLYEVT_POSITION, 0, 0);
    SendEvent(PLYEVT_UNLOADED, 0, 0);
  }
  if (m_pTrack) {
    m_pTrack->SetPosition(SourceId() == SRC_PLAYERA ? TRACKMARK_PLAYERA : TRACKMARK_PLAYERB, 0);
    m_pTrack->Save(Orvane::Recordcase::SAVE_PLAYDATA);
    m_pTrack->Release();
    m_pTrack = nullptr;
  }
}

// ---- auto-play ----------------------------------------------------------------------------------

// Auto-play chose these from what the deck had published; a press of the DJ's that has run since may
// have started, paused or emptied the deck. Whatever the DJ left running or paused stays as it is.

void CtovraPlayerSimple::AutoLoad(OVTrack* track, bool start) {
  bool done = false;
  if (track && !Running() && !m_bPaused) {
    // The deck's own load, with whatever this kind of deck adds to it; a file that cannot be loaded
    // is told with its cause, and the deck keeps what it held (auto-play starts only a load it took).
    const uint32_t failed = m_dwLoadsFailed;
    OnCommand(PLYCMD_LOAD, reinterpret_cast<uintptr_t>(track), LOAD_KEEP);
    done = m_dwLoadsFailed == failed && m_pTrack != nullptr;
    if (done && start) MidiNoteOn(NOTE_PLAY);
  } else if (track) {
    track->Release();
  }
  // Answered whatever happened: auto-play sends the deck nothing more until it hears.
  SendEvent(PLYEVT_AUTOPLAYDONE, done ? 1 : 0, PLYCMD_AUTOLOAD);
}

void CtovraPlayerSimple::AutoStart() {
  // From a stopped deck the play button only ever starts it.
  const bool done = !Running() && !m_bPaused && ChainLength() != 0;
  if (done) MidiNoteOn(NOTE_PLAY);
  SendEvent(PLYEVT_AUTOPLAYDONE, done ? 1 : 0, PLYCMD_AUTOSTART);
}

// ---- idle reports -------------------------------------------------------------------------------

void CtovraPlayerSimple::IdleTick() {
  double l = 0, r = 0;
  // A one-channel chain meters only its first slot; both halves of a packed value show it.
  const bool mono = m_playControl.GetChannels() == 1;
  m_volume.GetPeakValue(l, r, 0);
  if (mono) r = l;
  uint32_t peak = PackMeter(l, r);
  if (peak != m_dwLastPeak) SendEvent(PLYEVT_PEAK, peak, 0);
  m_dwLastPeak = peak;
  m_volume.GetGainValue(l, r);
  if (mono) r = l;
  uint32_t gain = PackMeter(l, r);
  if (gain != m_dwLastGain) SendEvent(PLYEVT_GAIN, gain, 0);
  m_dwLastGain = gain;

  if (m_dMsPerFrame != 0 && Running()) {
    uint32_t ms = ToMs(m_playControl.GetPosition());
    if (ms != static_cast<uint32_t>(m_fLastPosition)) {
      m_fLastPosition = static_cast<float>(ms);
      SendEvent(PLYEVT_POSITION, ms, 0);
    }
  }
  if (m_pReader->GetLength() != 0 && m_bCaching) {
    int64_t length = m_pReader->GetLength();
    float ms = static_cast<float>(m_pReader->AvailableLength()) / static_cast<float>(length) *
               static_cast<float>(ChainLength()) * static_cast<float>(m_dMsPerFrame);
    SendEvent(PLYEVT_CACHEPROGRESS, static_cast<uint32_t>(ms), 0);
  }

  uint32_t now = GetSysReferenceTime();
  if (InNormalPlay() && m_playControl.GetPosition() >= ChainLength())
    EndReached();
  else
    CountNormalPlay();
  // Only normal forward play counts: steps, searches, temporary play and reverse do not.
  if (!m_bPlayed && InNormalPlay()) {
    int32_t elapsed = static_cast<int32_t>(now - m_dwLastTick);
    if (m_lPlayedCountdown - elapsed < 0) {
      m_bPlayed = 1;
      SendEvent(PLYEVT_PLAYED, reinterpret_cast<uintptr_t>(m_pTrack), 0);
    }
    m_lPlayedCountdown -= elapsed;
  }
  m_dwLastTick = now;
  SendEvent(EVT_IDLEDONE, 0, 0);
}

bool CtovraPlayerSimple::InNormalPlay() {
  return m_pTrack && Running() && !m_bPaused && !m_bTemporaryPlay && !m_bStepping &&
         m_transport.RequestedSpeed() == kNormal && m_lBasePitch > 0 && Speed() > 0;
}

void CtovraPlayerSimple::CountNormalPlay() {
  // What lies past the end is silence, not the track. Read outside normal play too, so that play
  // started between two readings counts from where it started.
  const int64_t at = std::min(m_playControl.GetPosition(), ChainLength());
  if (InNormalPlay() && m_llCountedTo >= 0 && at > m_llCountedTo) m_llNormalPlayFrames += at - m_llCountedTo;
  m_llCountedTo = at;
}

void CtovraPlayerSimple::EndReached() {
  CountNormalPlay();
  if (m_bPlayed || !InNormalPlay() || ChainLength() <= 0) return;
  if (m_llNormalPlayFrames * 10 < ChainLength() * 9) return;
  m_bPlayed = 1;
  SendEvent(PLYEVT_PLAYED, reinterpret_cast<uintptr_t>(m_pTrack), 0);
}

// ---- notes --------------------------------------------------------------------------------------

int CtovraPlayerSimple::MidiNoteOn(unsigned short note) {
  if (note == 0 || note == 34 || note > 48) return 0;
  switch (note) {
    case NOTE_UNLOAD:
      Unload();
      break;
    case NOTE_PLAY:
      NotePlay();
      break;
    case NOTE_CUE:
      DoNoteCue();
      m_bCueHeld = 1;
      break;
    case NOTE_STOP:
      DoNoteStop();
      break;
    case NOTE_STORECUE:
      NoteStoreCue();
      break;
    case NOTE_PLAYCUE:
      OnCommand(PLYCMD_PLAYCUE, m_wSelectedCue, 0);
      break;
    case NOTE_NUDGEFWD:
    case NOTE_NUDGEBACK:
      NoteNudge(note);
      break;
    case NOTE_SEARCHOFF:
      NoteSearchOff();
      break;
    case NOTE_NEXTCUE:
      if (m_wSelectedCue + 1 < m_wCueCount / 2) {
        ++m_wSelectedCue;
        SendEvent(PLYEVT_CUESELECTED, m_wSelectedCue, 0);
      }
      break;
    case NOTE_PREVCUE:
      if (m_wSelectedCue > 0) {
        --m_wSelectedCue;
        SendEvent(PLYEVT_CUESELECTED, m_wSelectedCue, 0);
      }
      break;
    case NOTE_CLEARCUE:
      if (m_pReader->IsCueEmpty(m_wSelectedCue)) break;
      m_pReader->ClearCue(m_wSelectedCue);
      if (!Running() && !m_bPaused) MidiNoteOn(NOTE_STOP);
      break;
    case NOTE_FINEUP:
    case NOTE_FINEDOWN:
    case NOTE_COARSEUP:
    case NOTE_COARSEDOWN:
      NoteFinePitch(note);
      break;
    case NOTE_LIVEPAUSE:
      NoteLivePause();
      break;
    case NOTE_LASTCUE:
      // Cue and play-cue reach every slot, but only the lower half is selectable (the upper half
      // holds the loop ends of the lower one).
      if (m_wSelectedCue != m_wLastCue && m_wLastCue < m_wCueCount / 2) {
        m_wSelectedCue = m_wLastCue;
        SendEvent(PLYEVT_CUESELECTED, m_wSelectedCue, 0);
      }
      break;
    case NOTE_REVERSE:
      if (Running() && !m_bPaused) {
        m_lBasePitch = -m_lBasePitch;
        SetSpeed(int64_t(m_lBasePitch) + m_lBendOffset);
        SendPitch(static_cast<float>(Speed() / 100000000.0));
      }
      break;
    case NOTE_VOLUP:
    case NOTE_VOLDOWN:
      NoteVolume(note == NOTE_VOLUP);
      break;
    case NOTE_STEPSTART:
      NoteStepStart();
      break;
    case NOTE_STEPEND:
      NoteStepEnd();
      break;
    default:
      if (note >= NOTE_SEARCHFWD && note < NOTE_SEARCHOFF)
        NoteSearch(note);
      else if (note >= NOTE_BENDUP && note <= 33)
        NoteBend(note);
      break;
  }
  return 1;
}

int CtovraPlayerSimple::MidiNoteOff(unsigned short note) {
  if (note == NOTE_PLAY) {
    if (ChainLength() != 0 && Running() && m_bCueHeld) DoNoteCue();
    return 1;
  }
  if (note == NOTE_CUE) {
    m_bCueHeld = 0;
    return 1;
  }
  if (note >= NOTE_BENDUP && note <= 34) {
    m_lBendOffset = 0;
    if (!InLivePause()) SetSpeed(m_lBasePitch);
    SendPitch(static_cast<float>(Speed() / 100000000.0));
    return 1;
  }
  return 0;
}

int32_t CtovraPlayerSimple::FaderPitch(unsigned short controller, unsigned long value) const {
  // The value is the fader's travel from the middle, full travel at 127 on each side; it is signed,
  // as the controller's hardware sends signed bytes, and may go beyond 127, as the desktop's fader
  // does. Whatever it is, the pitch stays within what the pitch stage can play.
  const double travel = ParamToInt(value);
  const double f = controller == CTRL_PITCHUP ? travel : -travel;
  const double pitch = f / 127.0 / m_wPitchRange * 100000000.0 + 100000000.0;
  return static_cast<int32_t>(std::clamp(pitch, double(-kPitchSpan), double(kPitchSpan)));
}

int CtovraPlayerSimple::MidiController(unsigned short controller, unsigned long value) {
  // Each controller takes the value as what it means to that controller. A value that it cannot
  // mean does nothing: moved into its range it would become some other, unintended setting.
  switch (controller) {
    case CTRL_POSITION:
      // A percentage of the track.
      if (value > 100) return 1;
      DoSetPosition(static_cast<long>(ChainLength() * static_cast<int64_t>(value) / 100));
      return 1;
    case CTRL_PITCHUP:
    case CTRL_PITCHDOWN:
      m_lBasePitch = FaderPitch(controller, value);
      if (!InLivePause()) SetSpeed(int64_t(m_lBasePitch) + m_lBendOffset);
      SendPitch(static_cast<float>(m_lBasePitch / 100000000.0));
      return 1;
    case CTRL_VOLUME:
      // A 7-bit level.
      if (value > 127) return 1;
      m_volume.Volume(MidiCtrlToDbValue(static_cast<int8_t>(value)));
      return 1;
    case CTRL_SEARCHFWD:
      if (value <= 7) MidiNoteOn(static_cast<unsigned short>(value + NOTE_SEARCHFWD));
      return 1;
    case CTRL_SEARCHREV:
      if (value <= 7) MidiNoteOn(static_cast<unsigned short>(value + NOTE_SEARCHREV));
      return 1;
    case CTRL_JOG:
      if (value == 64) return 1;
      if (!m_bStepping) {
        MidiNoteOn(NOTE_LIVEPAUSE);
        MidiNoteOn(value < 41 ? NOTE_NUDGEFWD : NOTE_NUDGEBACK);
      } else {
        OnCommand(PLYCMD_STEP, IntToParam(value < 41 ? 7 : -7), 0);
      }
      return 1;
    case CTRL_FINEPITCH:
      if (value == 64) return 1;
      MidiNoteOn(value < 41 ? NOTE_FINEUP : NOTE_FINEDOWN);
      return 1;
    default:
      return 0;
  }
}

// ---- transport ----------------------------------------------------------------------------------

void CtovraPlayerSimple::NotePlay() {
  if (ChainLength() == 0) return;
  int running = Running();
  if (!running) {  // STOPPED or PAUSED
    SetSpeed(m_lBasePitch);
    StartChain();
    m_bPaused = 0;
    // The play button runs the deck now, not a step that started it earlier and was paused since:
    // its end must not stop the deck, and the play counts as normal play.
    m_bTemporaryPlay = 0;
    SendEvent(PLYEVT_PLAYING, 0, 0);
  } else if (!m_bPaused) {  // PLAYING
    StopChain();
    m_bPaused = 1;
    SendEvent(PLYEVT_PAUSED, 0, 0);
  } else {  // LIVE PAUSE
    SetSpeed(m_lBasePitch);
    m_transport.Speed(kNormal);
    m_bPaused = 0;
    m_bTemporaryPlay = 0;
    SendEvent(PLYEVT_PLAYING, 0, 0);
  }
  SendPosition();
}

void CtovraPlayerSimple::NoteLivePause() {
  if (Running() || m_bPaused || m_dMsPerFrame == 0) return;
  StopChain();
  m_bPaused = 1;
  SetSpeed(kNormal);
  m_transport.Speed(0);
  StartChain();
  SendEvent(PLYEVT_PLAYING, 0, 0);
  SendEvent(PLYEVT_PAUSED, 0, 0);
}

void CtovraPlayerSimple::NoteNudge(unsigned short note) {
  if (!Running() && !m_bPaused) return;  // STOPPED
  if (!Running() && m_bPaused) {         // PAUSED: hear the nudge in live pause
    SetSpeed(kNormal);
    m_transport.Speed(0);
    StartChain();
  }
  m_transport.Nudge(note == NOTE_NUDGEBACK);
}

void CtovraPlayerSimple::NoteSearch(unsigned short note) {
  int index = note - NOTE_SEARCHFWD;  // 0..15
  m_transport.Speed(kSearchSpeed[m_bPaused ? 1 : 0][index]);
  if (m_bPaused && !Running()) {
    SetSpeed(kNormal);
    StartChain();
  }
}

void CtovraPlayerSimple::NoteSearchOff() {
  if (!m_bPaused) {
    // While the DSP thread reads the chain the transport takes the speed at its next read; stopping
    // it from here would change its state under that read.
    if (Running()) {
      m_transport.Speed(kNormal);
      // The transport's Stop would have reached the pitch stage and ended the hold of a step.
      m_pitch.ReleaseAnalogStep();
    } else {
      m_transport.Stop();
      m_transport.Speed(kNormal);
    }
    // Reading direction follows the sign of the pitch again.
    int64_t speed = Speed();
    // Told to whatever feeds the pitch stage: a deck may put a stage of its own in front of it.
    ItovraDecoder* source = m_pitch.GetSource();
    if (source && ((speed < 0 && m_playControl.IsPlayingReversed(1) == 0) ||
                   (speed >= 0 && m_playControl.IsPlayingReversed(0) != 0)))
      source->ChangeDirection();
  } else {
    m_transport.Speed(0);
  }
}

void CtovraPlayerSimple::NoteBend(unsigned short note) {
  int32_t offset = note < NOTE_BENDDOWN ? kBend[note - NOTE_BENDUP] : -kBend[note - NOTE_BENDDOWN];
  if (Speed() < 0) offset = -offset;
  m_lBendOffset = offset;
  if (!InLivePause()) SetSpeed(int64_t(m_lBasePitch) + m_lBendOffset);
  SendPitch(static_cast<float>(Speed() / 100000000.0));
}

void CtovraPlayerSimple::NoteFinePitch(unsigned short note) {
  static constexpr int32_t kDelta[4] = {10000, -10000, 100000, -100000};
  // In live pause nothing clamps the base pitch below: keep it within the stage's span here.
  m_lBasePitch = static_cast<int32_t>(
      std::clamp<int64_t>(int64_t(m_lBasePitch) + kDelta[note - NOTE_FINEUP], -kPitchSpan, kPitchSpan));
  if (!InLivePause()) {
    SetSpeed(int64_t(m_lBasePitch) + m_lBendOffset);
    // The stage clamps its speed: keep the base pitch inside that range.
    m_lBasePitch = static_cast<int32_t>(Speed() - m_lBendOffset);
  }
  SendPitch(static_cast<float>(Speed() / 100000000.0));
}

void CtovraPlayerSimple::CmdPitchBend(int32_t steps) {
  if (!Running() && m_bPaused) return;  // PAUSED
  const int64_t step = int64_t(steps) * 10000;
  if (m_lBasePitch == kNormal) return;
  // Large or negative steps must not carry the base pitch past what the stage can play.
  const int64_t base = m_lBasePitch < kNormal ? m_lBasePitch + step : m_lBasePitch - step;
  m_lBasePitch = static_cast<int32_t>(std::clamp<int64_t>(base, -kPitchSpan, kPitchSpan));
  if (m_lBasePitch >= 99990000 && m_lBasePitch <= 100010000) {
    m_lBasePitch = kNormal;
    SendEvent(PLYEVT_PITCHRESET, 0, 0);
  }
  SetSpeed(int64_t(m_lBasePitch) + m_lBendOffset);
  SendPitch(static_cast<float>(m_lBasePitch / 100000000.0));
}

void CtovraPlayerSimple::NoteVolume(bool up) {
  int v = DbValueToMidiCtrl(static_cast<int32_t>(m_volume.Volume()));
  v += up ? 1 : -1;
  if (v > 127 || v < 0) return;
  m_volume.Volume(MidiCtrlToDbValue(static_cast<int8_t>(v)));
  SendEvent(PLYEVT_VOLUME, IntToParam(static_cast<int32_t>(m_volume.Volume())), 0);
}

// ---- cues ---------------------------------------------------------------------------------------

void CtovraPlayerSimple::DoNoteCue() {
  m_transport.Speed(kNormal);
  const float scale = m_convertor.Scale();
  const unsigned short sel = m_wSelectedCue;
  if (Running() && (m_bPaused || m_bTemporaryPlay)) {
    StopChain();
    m_bPaused = 0;  // before the report, which tells of a stopped deck
    int64_t pos = m_playControl.GetPosition();
    m_pReader->SaveCue(sel, pos, scale);
    SendEvent(PLYEVT_CUED, ToMs(pos), 0);
    if (m_bTemporaryPlay) SendEvent(PLYEVT_STEPCUED, ToMs(pos), 0);
    SetPlayPosition(m_pReader->GetCuePosition(sel, scale));
  } else if (!Running() && !m_bPaused) {
    int64_t cuePos = m_pReader->GetCuePosition(sel, scale);
    if (m_playControl.GetPosition() != cuePos) {
      SetPlayPosition(cuePos);
      if (m_pReader->IsCueEmpty(sel))
        SendEvent(PLYEVT_STOPPED, 0, 0);
      else
        SendEvent(PLYEVT_CUED, 0, 0);
    } else {
      SetPlayPosition(0);
      SendEvent(PLYEVT_STOPPED, 0, 0);
    }
  } else {
    StopChain();
    m_bPaused = 0;
    SetPlayPosition(m_pReader->GetCuePosition(sel, scale));
    if (m_pReader->IsCueEmpty(sel))
      SendEvent(PLYEVT_STOPPED, 0, 0);
    else
      SendEvent(PLYEVT_CUED, 0, 0);
  }
  m_bTemporaryPlay = 0;
  m_bPaused = 0;
  SendPosition();
}

void CtovraPlayerSimple::DoNoteStop() {
  if (m_bStepping) {
    m_pitch.EndAnalogStep(nullptr, nullptr);
    SetSpeed(m_lBasePitch);
    m_bStepping = 0;
    SendEvent(PLYEVT_STEPEND, 0, 0);
  }
  m_transport.Speed(kNormal);
  StopChain();
  // Stopped before the report: a handler of it that reads the deck's state finds it stopped.
  m_bPaused = 0;
  SetPlayPosition(RestPosition());
  SendEvent(PLYEVT_STOPPED, 0, 0);
  m_bTemporaryPlay = 0;
  SendPosition();
}

void CtovraPlayerSimple::NoteStoreCue() {
  if (InLivePause()) {
    MidiNoteOn(NOTE_CUE);
    return;
  }
  if (!Running() || m_bPaused) return;
  int64_t frames = 2 * int64_t(m_playControl.FrameSize());
  int64_t p = m_playControl.GetPosition() + (m_transport.IsReversed() ? frames : -frames);
  if (p < 0) p = 0;
  m_pReader->SaveCueFromCache(m_wSelectedCue, p, 0, m_convertor.Scale());
}

void CtovraPlayerSimple::CmdPlayCue(uint32_t slot) {
  if (slot >= m_wCueCount || m_dMsPerFrame == 0) return;
  const float scale = m_convertor.Scale();
  const unsigned short cue = static_cast<unsigned short>(slot);
  if (Running() && Speed() != 0 && m_transport.RequestedSpeed() != 0) {
    SetPlayPosition(m_pReader->IsCueEmpty(cue) ? 0 : m_pReader->GetCuePosition(cue, scale));
  } else {
    int64_t p = m_pReader->GetCuePosition(cue, scale);
    // The cache holds reader frames; the cue position is in output frames.
    int64_t readerFrame = scale > 0 ? static_cast<int64_t>(p / scale) : p;
    if (!m_pReader->IsSampleInCache(readerFrame, 1000)) m_pReader->ResetCache();
    SetPlayPosition(p);
    SetSpeed(int64_t(m_lBasePitch) + m_lBendOffset);
    m_transport.Speed(kNormal);
    m_bPaused = 0;
    m_bTemporaryPlay = 0;  // as with the play button: this is normal play now
    StartChain();
  }
  m_wLastCue = cue;
  SendEvent(PLYEVT_PLAYING, 0, 0);
}

void CtovraPlayerSimple::CmdCue(uint32_t slot) {
  if (slot >= m_wCueCount || m_dMsPerFrame == 0) return;
  const float scale = m_convertor.Scale();
  const unsigned short cue = static_cast<unsigned short>(slot);
  m_transport.Speed(kNormal);
  if (Running() && (m_bPaused || m_bTemporaryPlay)) {
    // LIVE PAUSE or temporary play: nothing beyond the speed; the report and last cue still follow.
  } else if (!Running() && !m_bPaused) {
    int64_t p = m_pReader->GetCuePosition(cue, scale);
    SetPlayPosition(p);
    SendEvent(PLYEVT_CUED, ToMs(p), 0);
  } else {
    StopChain();
    SetPlayPosition(m_pReader->GetCuePosition(cue, scale));
    if (m_pReader->IsCueEmpty(cue))
      SendEvent(PLYEVT_STOPPED, 0, 0);
    else
      SendEvent(PLYEVT_CUED, 0, 0);
    m_bTemporaryPlay = 0;
  }
  SendPosition();
  m_wLastCue = cue;
}

void CtovraPlayerSimple::procCuePosChanging(uint16_t cue, int64_t position, int withdrawn, void* deck, int more) {
  auto* self = static_cast<CtovraPlayerSimple*>(deck);
  uint32_t rate = self->m_pReader->GetSampleRate();
  int64_t ms = rate && position > 0 ? position * 1000 / rate : 0;
  self->PostCommand(withdrawn ? PLYCMD_CUEENDSTORED : PLYCMD_CUESTORED, cue, static_cast<uintptr_t>(ms));
  if (!more) self->PostCommand(PLYCMD_CUESDONE, cue, 0);
}

// ---- steps --------------------------------------------------------------------------------------

void CtovraPlayerSimple::NoteStepStart() {
  if (ChainLength() == 0 || (m_bPaused && m_transport.RequestedSpeed() == 0)) return;
  m_bStepping = 1;
  m_pitch.StartAnalogStep();
  if (!Running() || m_bPaused) {
    StartChain();
    m_bPaused = 0;
    m_bTemporaryPlay = 1;
    m_aTemporaryPlay.store(1, std::memory_order_relaxed);
  }
  SendEvent(PLYEVT_STEPSTART, 0, 0);
}

void CtovraPlayerSimple::NoteStepEnd() {
  if (ChainLength() == 0 || m_playControl.GetPosition() == 0 || (m_bPaused && m_transport.RequestedSpeed() == 0)) return;
  m_aBasePitch.store(m_lBasePitch, std::memory_order_relaxed);
  m_aTemporaryPlay.store(m_bTemporaryPlay, std::memory_order_relaxed);
  m_pitch.EndAnalogStep(&CtovraPlayerSimple::procEndStep, this);
  m_bStepping = 0;
  SendEvent(PLYEVT_STEPEND, 0, 0);
}

void CtovraPlayerSimple::procEndStep(void* deck) {
  // Runs on the DSP thread: only posts, or restores the speed the deck published for it.
  auto* self = static_cast<CtovraPlayerSimple*>(deck);
  if (self->m_aTemporaryPlay.load(std::memory_order_relaxed))
    self->PostCommand(CMD_NOTEON, MidiParam(self->SourceId(), NOTE_CUE), 127);
  else
    self->m_pitch.Pitch(self->m_aBasePitch.load(std::memory_order_relaxed));
}

// ---- position -----------------------------------------------------------------------------------

void CtovraPlayerSimple::DoSetPosition(long frames) {
  // At speed 0 the transport repeats the first chunk it reads after the jump, and the reader's
  // thread would only refill around the new position once that read has copied what the ring held
  // there before. So the reader decodes the stretch around the target first: half a ring before
  // it, half after.
  if (InLivePause() && m_transport.RequestedSpeed() == 0) {
    const int64_t target = CtovraCodecCachedWCues::SourceFrame(frames, m_convertor.Scale());
    m_pReader->Preload(target - kRingFrames / 2, kRingFrames, target);
  }
  SetPlayPosition(frames);
  SendPosition();
}

}  // namespace OrvaneSDK
