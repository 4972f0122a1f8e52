// The engine's commands, its notes and forwarding, its reactions to the decks' events, the error
// sink and the recovery from a lost sound device.

#include <cmath>
#include <cstring>

#include "engine/engine.h"
#include "player/player_codes.h"
#include "recordcase/reader.h"
#include "recordcase/recordcase.h"
#include "recordcase/track.h"

namespace OrvaneSDK {

using Orvane::Recordcase::OVTrack;
using Orvane::Recordcase::SAVE_PLAYED;

// Counts idle ticks while a lost device is being recovered. Being static, it is shared by every
// engine instance. IdlePump resets it to zero each time it fires, so attempts come every
// kRecoveryTicks + 1 ticks.
std::atomic<int32_t> CtovraEngineTARN::s_lRecoveryDelay{0};

namespace {
// Auto-play bends the matched deck's pitch one step every this many idle answers.
constexpr int32_t kBendTicks = 75;
// Tempos closer than this are matched when auto-play loads a deck.
constexpr float kMatchRange = 10.0f;
}  // namespace

// Linear search that returns the first index whose identifier equals the given string. Returns -1
// when the identifier is not listed, and callers treat that as no device.
int32_t CtovraEngineTARN::IndexOfDevice(const char* identifier) const {
  for (size_t i = 0; i < m_deviceIds.size(); ++i)
    if (m_deviceIds[i] == identifier) return int32_t(i);
  return -1;
}

void CtovraEngineTARN::OnCommand(uint32_t command, uintptr_t p1, uintptr_t p2) {
  switch (command) {
    case CMD_IDLE:
      IdlePump();
      break;
    // Command codes 1 through 7 are MIDI messages; OnMidi unpacks their target and number from p1.
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
      OnMidi(command, p1, p2);
      break;
    case ENGCMD_FILLPREFERENCES: {
      SendEvent(ENGEVT_SOUNDCARDSCLEAR, 0, 0);
      for (size_t i = 0; i < m_deviceNames.size(); ++i)
        SendEvent(ENGEVT_SOUNDCARDADD, reinterpret_cast<uintptr_t>(m_deviceNames[i].c_str()), i);
      // When the current identifier is not listed, the index reported is one past the last device
      // rather than -1.
      int32_t index = IndexOfDevice(m_szDeviceId);
      ReportDevice(index < 0 ? int32_t(m_deviceIds.size()) : index);
      break;
    }
    case ENGCMD_SETSOUNDCARD:
      // A card chosen by hand ends any recovery first. Otherwise the idle pump would keep
      // switching back to the remembered device, and Error would keep swallowing errors.
      m_lRecovering.store(0, std::memory_order_relaxed);
      ChooseSoundcard(uint32_t(p1));
      break;
    case ENGCMD_SETFRAMESIZE:
      // The cards are stopped before the size changes and restarted after it. The event is sent
      // even when the value is unchanged, so views always get an answer.
      if (uint32_t(p1) != m_dwFrameSize) {
        StopSoundcards();
        m_dwFrameSize = uint32_t(p1);
        StartSoundcards();
      }
      SendEvent(ENGEVT_FRAMESIZE, m_dwFrameSize, 0);
      break;
    case ENGCMD_SETSAMPLERATE:
      if (uint32_t(p1) != m_dwSampleRate) {
        StopSoundcards();
        m_dwSampleRate = uint32_t(p1);
        StartSoundcards();
      }
      SendEvent(ENGEVT_RATE, m_dwSampleRate, 0);
      break;
    case ENGCMD_OPENCONTROLPANEL:
      if (m_apSoundcards[0]->Device()) m_apSoundcards[0]->OpenControlPanel();
      break;
    case ENGCMD_FILLOUTPUTS:
      SendEvent(ENGEVT_EXTERNALMIXER, uintptr_t(m_lExternalMixer), 0);
      EnumOutputs();
      // These are posted rather than handled here, so they run after this command. Their values
      // equal the current ones, so those cases only resend both output events.
      PostCommand(ENGCMD_SETMAINOUTPUT, IntToParam(m_connections[0].Packed()), 0);
      PostCommand(ENGCMD_SETMONITOROUTPUT, IntToParam(m_connections[1].Packed()), 0);
      break;
    case ENGCMD_SETMAINOUTPUT:
    case ENGCMD_SETMONITOROUTPUT: {
      const int which = command == ENGCMD_SETMAINOUTPUT ? 0 : 1;
      const int32_t packed = ParamToInt(p1);
      if (packed != m_connections[which].Packed()) SetOutputConnection(which, packed);
      SendEvent(ENGEVT_MAINOUTPUT, IntToParam(m_connections[0].Packed()), 0);
      SendEvent(ENGEVT_MONITOROUTPUT, IntToParam(m_connections[1].Packed()), 0);
      break;
    }
    case ENGCMD_SETEXTERNALMIXER:
      StopSoundcards();
      m_lExternalMixer = p1 ? 1 : 0;
      StartSoundcards();
      SendEvent(ENGEVT_EXTERNALMIXER, uintptr_t(m_lExternalMixer), 0);
      break;
    case ENGCMD_SUSPENDDEVICE: {
      // The device and frame size are remembered before switching to the silent device.
      // RestoreDevice reopens from these copies.
      std::memcpy(m_szRememberedDevice, m_szDeviceId, sizeof m_szRememberedDevice);
      m_dwRememberedFrameSize = m_dwFrameSize;
      ChangeSoundcard(0);  // the silent device
      // The status line tells that the music no longer reaches a card, until the card is back.
      if (!m_deviceIds.empty() && m_deviceIds[0] == m_szDeviceId) SendEvent(ENGEVT_NOSOUNDCARD, 1, 0);
      break;
    }
    case ENGCMD_RESTOREDEVICE:
      // Ignored if recovery ended before this queued command ran, for example when a card was
      // chosen meanwhile.
      if (m_lRecovering.load(std::memory_order_relaxed)) RestoreDevice();
      break;
    case ENGCMD_AUTOPLAYSTEP:
      m_autoPlay.ChangePlayerState(1, 0);
      m_autoPlay.ChangePlayerState(2, 1);
      break;
    default:
      break;
  }
}

void CtovraEngineTARN::IdlePump() {
  if (m_lRecovering.load(std::memory_order_relaxed)) {
    // Example with a kRecoveryTicks of 40: ticks 1 to 40 leave the count at or below 40, and the
    // 41st makes it 41 and fires. The first firing after a loss suspends, because Error set the
    // pending flag; each later firing tries a restore.
    if (s_lRecoveryDelay.fetch_add(1, std::memory_order_relaxed) + 1 > kRecoveryTicks) {
      s_lRecoveryDelay.store(0, std::memory_order_relaxed);
      if (m_lSuspendPending.exchange(0, std::memory_order_relaxed))
        PostCommand(ENGCMD_SUSPENDDEVICE, 0, 0);
      else
        PostCommand(ENGCMD_RESTOREDEVICE, 0, 0);
    }
  }
  for (uint32_t target = SRC_PLAYERA; target <= SRC_MIXER; ++target) {
    int32_t idle = 0;
    // At most one CMD_IDLE is outstanding per target. The flag is set here and cleared only when
    // that source answers with EVT_IDLEDONE, so a target that never answers gets no more idles.
    if (!m_alBusy[target].compare_exchange_strong(idle, 1, std::memory_order_relaxed)) continue;
    m_apMidiTargets[target]->PostCommand(CMD_IDLE, 0, 0);
  }
}

void CtovraEngineTARN::RestoreDevice() {
  const int32_t index = IndexOfDevice(m_szRememberedDevice);
  // The remembered frame size is put back before the device is opened, so the device reopens with
  // the size it had.
  m_dwFrameSize = m_dwRememberedFrameSize;
  if (index >= 0) ChangeSoundcard(uint32_t(index));
  // Success is judged by the current identifier, not by ChangeSoundcard's result. If the device is
  // unlisted or still cannot be opened, recovery stays on and the next firing of the idle pump
  // tries again.
  if (std::strcmp(m_szDeviceId, m_szRememberedDevice) == 0) {
    m_lRecovering.store(0, std::memory_order_relaxed);
    SendEvent(ENGEVT_NOSOUNDCARD, 0, 0);
  }
}

void CtovraEngineTARN::OnMidi(uint32_t command, uintptr_t p1, uintptr_t p2) {
  // The low 16 bits of p1 hold the note or controller number and the next 16 hold the target. For
  // example, 0x00020005 gives target 2 and number 5.
  const uint32_t number = uint32_t(p1 & 0xFFFF);
  const uint32_t target = uint32_t((p1 >> 16) & 0xFFFF);
  if (command == CMD_NOTEON) {
    switch (number) {
      case NOTE_LOADSELECTED:
        if ((target == 1 || target == 2) && m_pReader) {
          OVTrack* track = nullptr;
          // The deck takes over the reference the reader hands out.
          if (m_pReader->CurrentTrack(&track) == 0 && track)
            Deck(int(target))->PostCommand(PLYCMD_LOAD, reinterpret_cast<uintptr_t>(track), 0);
        }
        return;
      case NOTE_AUTOPLAY:
        // Marks deck A as the deck to be filled next, so the PLYEVT_LOADED handling for it goes
        // through tempo matching.
        if (!m_pPlayerA->IsPlaying()) m_alNextDeck[0].store(1, std::memory_order_relaxed);
        m_autoPlay.Start(m_pReader);
        // Without a playlist or a track to play auto-play stays stopped, and the views must not
        // show it on.
        SendEvent(ENGEVT_AUTOPLAY, m_autoPlay.Running() ? 1 : 0, 0);
        return;
      case NOTE_AUTOPLAYPREV:
        m_autoPlay.Prev();
        m_autoPlay.Next();
        return;
      case NOTE_AUTOPLAYNEXT:
        m_autoPlay.Next();
        return;
      default:
        break;
    }
  } else if (command == CMD_NOTEOFF) {
    switch (number) {
      case NOTE_AUTOPLAY:
        m_autoPlay.Stop();
        SendEvent(ENGEVT_AUTOPLAY, 0, 0);
        // Clearing the matched flags stops the periodic pitch bends that OnEvent sends.
        m_alMatched[0].store(0, std::memory_order_relaxed);
        m_alMatched[1].store(0, std::memory_order_relaxed);
        return;
      case NOTE_AUTOPLAYPREV:
      // Note-offs of these buttons are swallowed so that no target receives them.
      case NOTE_AUTOPLAYNEXT:
        return;
      default:
        break;
    }
  }
  // Targets above 7 and empty slots are dropped silently.
  if (target > 7 || !m_apMidiTargets[target]) return;
  m_apMidiTargets[target]->PostCommand(command, p1, p2);
}

// Called on the decks' own threads, so all state shared with the command thread is held in
// atomics.
void CtovraEngineTARN::OnEvent(uint32_t source, uint32_t code, uintptr_t p1, uintptr_t) {
  if (code == EVT_IDLEDONE) {
    if (source < 8) m_alBusy[source].store(0, std::memory_order_relaxed);
    if (!m_autoPlay.Running()) return;
    int32_t tick = m_lAutoPlayTick.load(std::memory_order_relaxed);
    // Counts idle answers from every source together, not per deck. For example, a count of 74
    // becomes 0 here and triggers a bend.
    tick = (tick + 1) % kBendTicks;
    m_lAutoPlayTick.store(tick, std::memory_order_relaxed);
    if (tick != 0) return;
    for (int d = 0; d < 2; ++d)
      if (m_alMixIn[d].load(std::memory_order_relaxed) && m_alMatchPermission[d].load(std::memory_order_relaxed) &&
          m_alMatched[d].load(std::memory_order_relaxed))
        Deck(d + 1)->PostCommand(PLYCMD_PITCHBEND, 1, 0);
    return;
  }
  if (source != SRC_PLAYERA && source != SRC_PLAYERB) return;
  const int s = int(source) - 1;  // 0 deck A, 1 deck B
  const int o = 1 - s;
  switch (code) {
    case PLYEVT_LOADED: {
      auto* track = reinterpret_cast<OVTrack*>(p1);
      const float bpm = track ? float(track->BPM()) : 0.0f;
      // The tempo is kept as the float's bits in an integer atomic. A null track stores 0, which
      // never counts as close.
      m_afDeckBpm[s].store(std::bit_cast<uint32_t>(bpm), std::memory_order_relaxed);
      m_alMatched[s].store(0, std::memory_order_relaxed);
      // A load not asked for by auto-play only clears the flag.
      if (!m_autoPlay.Running() || !m_alNextDeck[s].load(std::memory_order_relaxed)) {
        m_alNextDeck[s].store(0, std::memory_order_relaxed);
        break;
      }
      const float a = std::bit_cast<float>(m_afDeckBpm[0].load(std::memory_order_relaxed));
      const float b = std::bit_cast<float>(m_afDeckBpm[1].load(std::memory_order_relaxed));
      // For example, 120 and 126 BPM differ by 6, under 10, and are matched; 120 and 131 are not.
      const bool close = a != 0.0f && b != 0.0f && std::fabs(a - b) < kMatchRange;
      if (m_alMatchPermission[s].load(std::memory_order_relaxed) && close) {
        if (Deck(o + 1)->IsPlaying()) {
          SendEvent(ENGEVT_BPMSMATCH, uintptr_t(s), 0);
          m_alMatched[s].store(1, std::memory_order_relaxed);
          // Passes the other deck's tempo as its raw float bits.
          Deck(s + 1)->PostCommand(PLYCMD_MATCHBPM, m_afDeckBpm[o].load(std::memory_order_relaxed), 0);
          Deck(s + 1)->PostCommand(PLYCMD_GOTOSTORED, 0, 0);
        }
        m_alNextDeck[s].store(0, std::memory_order_relaxed);
      } else {
        // When a match is not allowed or the tempos are not close, the pitch goes back to 1.0 and
        // the deck stays marked as next.
        Deck(s + 1)->PostCommand(PLYCMD_PITCH, FloatToParam(1.0f), 0);
      }
      break;
    }
    case PLYEVT_AUTOMIXPOINT:
      // The deck is stopped with a press and release of the stop note, as a controller would send.
      Deck(s + 1)->PostCommand(CMD_NOTEON, NOTE_STOP, 127);
      Deck(s + 1)->PostCommand(CMD_NOTEOFF, NOTE_STOP, 0);
      if (m_autoPlay.Running()) m_alMixIn[o].store(1, std::memory_order_relaxed);
      break;
    case PLYEVT_STOPPED:
    case PLYEVT_CUED:
    case PLYEVT_PITCHRESET:
      m_alMixIn[s].store(0, std::memory_order_relaxed);
      break;
    case PLYEVT_PLAYED:
      // The play is added to the row's own count, not written as this deck's object's count + 1:
      // the other deck (or auto-play's queue) may hold an object of the same row that counted a
      // play since this one was read.
      if (auto* track = reinterpret_cast<OVTrack*>(p1)) track->Save(SAVE_PLAYED);
      break;
    case PLYEVT_BPM:
      // Here p1 already holds the float's bits, so it is stored and forwarded unchanged.
      m_afDeckBpm[s].store(uint32_t(p1), std::memory_order_relaxed);
      Deck(o + 1)->PostCommand(PLYCMD_OTHERBPM, p1, 0);
      break;
    case PLYEVT_NOTE79STATE:
      m_alMatchPermission[s].store(int32_t(p1), std::memory_order_relaxed);
      // Revoking permission also ends this deck's mix-in, which stops its bends.
      if (!p1) m_alMixIn[s].store(0, std::memory_order_relaxed);
      break;
    case PLYEVT_AUTOMIXSTATE:
      m_alMixIn[0].store(0, std::memory_order_relaxed);
      m_alMixIn[1].store(0, std::memory_order_relaxed);
      if (m_autoPlay.Running()) m_alNextDeck[o].store(1, std::memory_order_relaxed);
      break;
    default:
      break;
  }
}

void CtovraEngineTARN::Error(unsigned long code) {
  // Errors stay quiet during recovery, including a second device loss. After recovery ends they
  // are reported again.
  if (m_lRecovering.load(std::memory_order_relaxed) || m_lHoldErrors.load(std::memory_order_relaxed)) return;
  if (code == ERR_DEVICELOST) {
    // Recovery starts without an event. The idle pump later does the switch to the silent device
    // and the restores.
    m_lSuspendPending.store(1, std::memory_order_relaxed);
    m_lRecovering.store(1, std::memory_order_relaxed);
    return;
  }
  SendEvent(ENGEVT_ERROR, code, 0);
}

}  // namespace OrvaneSDK
