// The loop deck's loops and cue slots. A loop is sample event 0 at its start (fires in reverse play)
// and sample event 1 at its end (fires in forward play); the audio after each boundary waits in the
// reader's cue blocks, slot s for the start and slot s + cue count / 2 for the end.

#include <algorithm>
#include <cmath>

#include "player/player_loop.h"

namespace OrvaneSDK {

namespace {
// Handles loops and their cue slots from two threads. Command-thread methods set and move the two
// loop events, and they pre-read the audio after each boundary under m_cueWriter. LoopWrap runs on
// the audio thread when a boundary fires: it jumps to the other boundary and counts bar length in
// m_aBarCounter. It uses only atomics, try-locks and posted commands. Exit and halving requests
// that cannot act at once are left in atomics for the next wrap. A boundary or cue position of 0
// means unset throughout.
constexpr auto kRelaxed = std::memory_order_relaxed;
}

int CtovraPlayerLoop::LoopRunning() const {
  // A loop runs only when both events are enabled and both boundaries are nonzero.
  return m_events.Enabled(0) && m_events.Enabled(1) && LoopStart() != 0 && LoopEnd() != 0;
}

int64_t CtovraPlayerLoop::CuePos(uint16_t slot) const {
  // Gives 0 for a slot out of range or an empty slot, so 0 doubles as no cue.
  if (slot >= m_wCueCount || m_pReader->IsCueEmpty(slot)) return 0;
  return m_pReader->GetCuePosition(slot, m_convertor.Scale());
}

void CtovraPlayerLoop::SetLoopEvent(uint16_t index, int64_t position, uint16_t slot) {
  // Event 0, the start, triggers in reverse play and event 1, the end, in forward play. The user
  // word records the cue slot holding the audio after that boundary.
  m_events.SetEvent(index, index == 0 ? smplEventTriggReverse : smplEventTriggForward, 0, 0);
  m_events.UserWord(index, slot);
  m_events.EventPosition(index, position);
}

void CtovraPlayerLoop::PreRead(uint16_t slot, int64_t position) {
  // Positions of 0 or below are never boundaries, so nothing is read for them.
  if (slot >= m_wCueCount || position <= 0) return;
  Hold hold(m_cueWriter);
  m_pReader->SaveCueFromCache(slot, position, 0, m_convertor.Scale());
}

void CtovraPlayerLoop::TryPreRead(uint16_t slot, int64_t position) {
  // The audio thread never waits: while the command thread writes a cue block, this pre-read is
  // skipped and the jump plays from the ring.
  if (slot >= m_wCueCount || position <= 0 || !m_cueWriter.TryLock()) return;
  m_pReader->SaveCueFromCache(slot, position, 0, m_convertor.Scale());
  m_cueWriter.Unlock();
}

// ---- the loop list ------------------------------------------------------------------------------

void CtovraPlayerLoop::DoSendLoopInfo() { PostLoopInfo(); }

void CtovraPlayerLoop::PostLoopInfo() {
  // Posted, so the list may be sent from the audio thread too; it goes out in order on the deck's.
  const unsigned short sel = m_aSelected.load(kRelaxed);
  const uint16_t half = static_cast<uint16_t>(m_wCueCount / 2);
  PostCommand(PLYCMD_SENDLOOPLISTBEGIN, 0, 0);
  for (uint16_t s = 0; s < half; ++s) {
    const int64_t cue = CuePos(s);
    // Each start slot with a stored cue is listed, except the selected one.
    if (s != sel && cue != 0) PostCommand(PLYCMD_LOOPINFO, s, MsOf(cue));
    // The selected slot whose start is in event 0 reports the live loop bounds; any other slot
    // reports its stored start and end pair.
    if (s == sel && m_events.UserWord(0) == s) {
      const int64_t start = LoopStart(), end = LoopEnd();
      if (start != 0 && end != 0) PostCommand(PLYCMD_SENDCURRENTLOOP, MsOf(start), MsOf(end));
    } else {
      const int64_t end = CuePos(EndSlot(s));
      if (cue != 0 && end != 0) PostCommand(PLYCMD_SENDSTOREDLOOP, MsOf(cue), MsOf(end));
    }
  }
  PostCommand(PLYCMD_SENDLOOPLISTEND, 0, 0);
}

// ---- making and leaving loops -------------------------------------------------------------------

void CtovraPlayerLoop::DoCreateLoop(int units) {
  // units are hundredths of a beat. For example, rate 44100, 120 BPM and units 400 give 22050 /
  // 100 * 400 = 88200 samples.
  const float bpm = DeckBpm();
  if (bpm <= 0.0f) return;
  m_bManualLoopIn = 0;
  const uint16_t sel = m_wSelectedCue, end = EndSlot(sel);
  const int64_t length =
      static_cast<uint32_t>(static_cast<float>(ChainRate()) * 60.0f / bpm / 100.0f * static_cast<float>(units));
  // The new boundary is taken two frames behind the play position in the direction of play, then
  // snapped to the grid.
  const int64_t frames = 2 * int64_t(m_playControl.FrameSize());
  const int64_t pos = m_playControl.GetPosition();
  m_aExitRequest.store(0, kRelaxed);
  m_aHalvePending.store(0, kRelaxed);
  m_events.Enabled(0, 0);
  m_events.Enabled(1, 0);
  // In forward play the start snaps here and the end lies one length after it. A start snapped to
  // 0 leaves the end at 0 too, so no loop is enabled.
  if (!Reversed()) {
    m_events.EventPosition(1, 0);
    const int64_t start = std::max<int64_t>(0, FindHalfBeatPosition(pos - frames, nullptr));
    SetLoopEvent(0, start, sel);
    PreRead(sel, start);
    SetLoopEvent(1, start != 0 ? start + length : 0, end);
  } else {
    m_events.EventPosition(0, 0);
    const int64_t e = std::max<int64_t>(0, FindHalfBeatPosition(pos + frames, nullptr));
    SetLoopEvent(1, e, end);
    PreRead(end, e);
    SetLoopEvent(0, e - length > 0 ? e - length : 0, sel);
  }
  // The events are enabled only when both boundaries are set.
  if (LoopStart() != 0 && LoopEnd() != 0) {
    m_aCounterStarted.store(0, kRelaxed);
    m_events.Enabled(0, 1);
    m_events.Enabled(1, 1);
    SendEvent(PLYEVT_LOOPCREATED, sel, static_cast<uintptr_t>(length));
  }
  DoSendLoopInfo();
}

void CtovraPlayerLoop::DoLoopIn() {
  // Marks the loop as set by hand, so DoLoopOut leaves it at once instead of waiting for a bar.
  m_bManualLoopIn = 1;
  const uint16_t sel = m_wSelectedCue;
  const int64_t frames = 2 * int64_t(m_playControl.FrameSize());
  const int64_t pos = m_playControl.GetPosition();
  if (!Reversed()) {
    m_events.Enabled(0, 0);
    const int64_t start = std::max<int64_t>(0, FindHalfBeatPosition(pos - frames, nullptr));
    PreRead(sel, start);
    SetLoopEvent(0, start, sel);
  } else {
    m_events.Enabled(1, 0);
    const int64_t e = std::max<int64_t>(0, FindHalfBeatPosition(pos + frames, nullptr));
    PreRead(EndSlot(sel), e);
    SetLoopEvent(1, e, EndSlot(sel));
  }
  DoSendLoopInfo();
}

void CtovraPlayerLoop::DoLoopOut() {
  const bool reversed = Reversed();
  const int64_t start = LoopStart(), end = LoopEnd();
  // There is nothing to close without the boundary that loop-in sets for the current direction.
  if ((!reversed && start == 0) || (reversed && end == 0)) return;
  const int64_t pos = m_playControl.GetPosition();
  // Inside a running loop, loop-out means leaving it.
  if (LoopRunning() && start < pos && pos < end) {
    const int64_t hb = HalfBeatLength();
    // Grid loops shorter than 8 half beats less 400 samples are left by LoopWrap at the next bar;
    // for example, with hb 11025 that means under 87800 samples.
    if (hb != 0 && !m_bManualLoopIn && end - start < 8 * hb - 400) {
      m_aExitRequest.store(1, kRelaxed);  // leave at the next whole bar
      return;
    }
    DoTurnOffLoopState();
    return;
  }
  const uint16_t sel = m_wSelectedCue;
  const int64_t frames = 2 * int64_t(m_playControl.FrameSize());
  if (!reversed) {
    const int64_t e = FindHalfBeatPosition(pos - frames, nullptr);
    // A closing boundary at or before the start cancels the pending end instead of making an empty
    // loop.
    if (e <= start) {
      m_events.Enabled(1, 0);
      m_events.EventPosition(1, 0);
      return;
    }
    PreRead(EndSlot(sel), e);
    SetLoopEvent(1, e, EndSlot(sel));
  } else {
    const int64_t s = std::max<int64_t>(0, FindHalfBeatPosition(pos + frames, nullptr));
    if (s >= end) {
      m_events.Enabled(0, 0);
      m_events.EventPosition(0, 0);
      return;
    }
    PreRead(sel, s);
    SetLoopEvent(0, s, sel);
  }
  if (LoopStart() != 0 && LoopEnd() != 0) {
    m_aCounterStarted.store(0, kRelaxed);
    m_aExitRequest.store(0, kRelaxed);
    m_events.Enabled(0, 1);
    m_events.Enabled(1, 1);
    // Play jumps to the boundary it would reach first.
    SetPlayPosition(reversed ? LoopEnd() : LoopStart());
    SendEvent(PLYEVT_LOOPCREATED, sel, static_cast<uintptr_t>(LoopEnd() - LoopStart()));
    DoSendLoopInfo();
  }
}

void CtovraPlayerLoop::DoTurnOffLoopState() {
  // Whatever was asked of the loop ends with it: a later re-loop starts clean.
  m_aExitRequest.store(0, kRelaxed);
  m_aHalvePending.store(0, kRelaxed);
  if (!LoopRunning()) return;
  m_events.Enabled(0, 0);
  m_events.Enabled(1, 0);
  // The loop exit is sent and, when stopped, so is the position.
  SendEvent(PLYEVT_LOOPEXIT, m_wSelectedCue, 0);
  if (!Running()) SendPosition();
}

void CtovraPlayerLoop::DoReLoop() {
  const uint16_t sel = m_wSelectedCue, endSlot = EndSlot(sel);
  const bool reversed = Reversed();
  // Events still pointing at another slot are reloaded from the selected slot's stored cues.
  if (m_events.UserWord(0) != sel) SetLoopEvent(0, CuePos(sel), sel);
  // In forward play a missing start disables event 0, and in reverse play a missing end disables
  // event 1; otherwise the event is enabled.
  if (!reversed && LoopStart() == 0) {
    m_events.Enabled(0, 0);
    m_events.EventPosition(0, 0);
  } else {
    m_events.Enabled(0, 1);
  }
  if (m_events.UserWord(1) != endSlot) SetLoopEvent(1, CuePos(endSlot), endSlot);
  if (reversed && LoopEnd() == 0) {
    m_events.Enabled(1, 0);
    m_events.EventPosition(1, 0);
  } else {
    m_events.Enabled(1, 1);
  }
  const int64_t start = LoopStart(), end = LoopEnd();
  if (m_events.Enabled(0) && m_events.Enabled(1) && start != 0 && start < end) {
    m_aCounterStarted.store(0, kRelaxed);
    m_aExitRequest.store(0, kRelaxed);
    // While running, play restarts one frame before the start (or after the end in reverse).
    const int64_t o = Running() ? int64_t(m_playControl.FrameSize()) : 0;
    SetPlayPosition(reversed ? end + o : std::max<int64_t>(0, start - o));
    // The re-loop restores base pitch, normal transport speed and unpauses, starting the chain
    // when stopped.
    SetSpeed(m_lBasePitch);
    m_transport.Speed(kNormal);
    m_bPaused = 0;
    if (!Running()) StartChain();
    SendEvent(PLYEVT_LOOPCREATED, sel, static_cast<uintptr_t>(end - start));
  } else {
    m_events.Enabled(0, 0);
    m_events.Enabled(1, 0);
  }
}

void CtovraPlayerLoop::DoLoopCutExpand(int cut) {
  if (!LoopRunning()) return;
  const uint16_t sel = m_wSelectedCue;
  const bool reversed = Reversed();
  const int64_t start = LoopStart(), end = LoopEnd(), pos = m_playControl.GetPosition();
  const int64_t length = end - start, half = length / 2;
  if (cut) {
    // Loops of 500 samples or fewer are not cut.
    if (length < 501) return;
    if (!reversed) {
      // When play is already past the new end, the halving waits for LoopWrap. For example, start
      // 100000, end 188200 and position 150000 lie beyond 144100.
      if (start + half < pos) {
        m_aHalvePending.store(1, kRelaxed);
        return;
      }
      m_events.EventPosition(1, start + half);
      PreRead(EndSlot(sel), start + half);
    } else {
      if (pos < start + half) {
        m_aHalvePending.store(1, kRelaxed);
        return;
      }
      m_events.EventPosition(0, end - half);
      PreRead(sel, end - half);
    }
    SendEvent(PLYEVT_LOOPHALF, sel, MsOf(LoopEnd() - LoopStart()));
  } else {
    // Without a tempo there is no 33-beat limit to measure against.
    const float bpm = DeckBpm();
    if (bpm <= 0.0f) return;
    // This is one beat / 100, truncated, times 3300, which is 33 beats. At 44100 and 120 BPM it
    // gives 220 * 3300 = 726000.
    const int64_t max = int64_t(static_cast<int32_t>(static_cast<float>(ChainRate()) * 60.0f / bpm / 100.0f)) * 3300;
    if (2 * length >= max) return;
    if (!reversed) {
      // A doubled loop that would pass the track's end is refused.
      if (start + 2 * length > ChainLength()) return;
      m_events.EventPosition(1, start + 2 * length);
      PreRead(EndSlot(sel), start + 2 * length);
    } else {
      // In reverse play the doubled loop must keep its start above 0.
      if (end - 2 * length <= 0) return;
      m_events.EventPosition(0, end - 2 * length);
      PreRead(sel, end - 2 * length);
    }
    SendEvent(PLYEVT_LOOPDOUBLE, sel, MsOf(LoopEnd() - LoopStart()));
  }
  DoSendLoopInfo();
}

void CtovraPlayerLoop::DoWaitLoop(int on) {
  if (!on) {
    const int64_t pos = m_playControl.GetPosition();
    const int64_t start = LoopStart(), end = LoopEnd();
    // Turning the wait off disables the loop events when play lies outside the loop.
    if ((start != 0 && pos < start) || pos > end) {
      m_events.Enabled(0, 0);
      m_events.Enabled(1, 0);
    }
    if (m_aWaitLoop.load(kRelaxed)) SendEvent(PLYEVT_WAITLOOP, 0, 0);
    m_aWaitLoop.store(0, kRelaxed);
    return;
  }
  // Not playing, at zero speed or with zero requested speed, the wait is refused and announced as
  // off.
  if (!InPlaying() || Speed() == 0 || m_transport.RequestedSpeed() == 0) {
    m_aWaitLoop.store(0, kRelaxed);
    SendEvent(PLYEVT_WAITLOOP, 0, 0);
    return;
  }
  const bool reversed = Reversed();
  const float scale = m_convertor.Scale();
  // Candidates are measured from a half beat and two frames before the play position.
  const int64_t p = m_playControl.GetPosition() - HalfBeatLength() - 2 * int64_t(m_playControl.FrameSize());
  int64_t best = reversed ? 0 : ChainLength();
  int found = -1;
  for (uint16_t s = 0; s < m_wCueCount / 2; ++s) {
    const int64_t cs = CuePos(s), ce = CuePos(EndSlot(s));
    if (cs == 0 || ce == 0) continue;
    // Forward play takes the nearest stored start after p whose audio is cached; reverse play
    // takes the nearest stored end before p.
    if (!reversed && cs > p && cs < best && m_pReader->IsSampleInCueCache(cs, 1000, scale) != -1) {
      best = cs;
      found = s;
    } else if (reversed && ce < p && ce > best && m_pReader->IsSampleInCueCache(ce, 1000, scale) != -1) {
      best = ce;
      found = s;
    }
  }
  if (found < 0) {
    m_aWaitLoop.store(0, kRelaxed);
    SendEvent(PLYEVT_WAITLOOP, 0, 0);
    return;
  }
  const uint16_t s = static_cast<uint16_t>(found);
  // Both events are disabled while their positions and slots are rewritten, and enabled again
  // after.
  m_events.Enabled(0, 0);
  m_events.Enabled(1, 0);
  SetLoopEvent(1, CuePos(EndSlot(s)), EndSlot(s));
  SetLoopEvent(0, CuePos(s), s);
  m_aCounterStarted.store(0, kRelaxed);
  m_aExitRequest.store(0, kRelaxed);
  m_aWaitLoop.store(1, kRelaxed);
  m_events.Enabled(0, 1);
  m_events.Enabled(1, 1);
  SendEvent(PLYEVT_WAITLOOP, 1, 0);
}

void CtovraPlayerLoop::DoLoopMove(int halfBeats) {
  const int64_t hb = HalfBeatLength();
  if (hb == 0 || !LoopRunning()) return;
  // For example, halfBeats -2 with hb 11025 moves both boundaries 22050 samples earlier.
  const int64_t d = hb * halfBeats;
  const int64_t start = LoopStart(), end = LoopEnd();
  // The moved loop stays inside the track (a start of 0 would mean no loop at all).
  if (start + d <= 0 || end + d > ChainLength()) return;
  const uint16_t sel = m_wSelectedCue;
  PreRead(sel, start + d);
  PreRead(EndSlot(sel), end + d);
  m_events.EventPosition(0, start + d);
  m_events.EventPosition(1, end + d);
  SendEvent(PLYEVT_LOOPMOVED, sel, IntToParam(halfBeats));
  DoSendLoopInfo();
}

void CtovraPlayerLoop::DoMoveCue(int slot, int steps) {
  // -1 means the selected cue.
  if (slot == -1) slot = m_wSelectedCue;
  if (slot < 0 || slot >= m_wCueCount) return;
  const int64_t hb = HalfBeatLength();
  // Steps are quarter half beats, so a half beat under 4 samples disables moving.
  const int64_t q = hb / 4;
  if (hb == 0 || q == 0) return;
  const uint16_t cue = static_cast<uint16_t>(slot);
  const float scale = m_convertor.Scale();
  const int64_t t = CuePos(cue) + q * steps;
  int64_t to = t;
  const int64_t g = FindHalfBeatPosition(t, nullptr);
  // The target snaps to the grid when it lies within q of a grid point, then tries again from q
  // earlier; otherwise the unsnapped target stays.
  if (std::llabs(std::llabs(t) - std::llabs(g)) < q) {
    to = g;
  } else {
    const int64_t g2 = FindHalfBeatPosition(t - q, nullptr);
    if (std::llabs(std::llabs(t) - std::llabs(g2)) < q) to = g2;
  }
  to = std::clamp<int64_t>(to, 0, std::max<int64_t>(ChainLength(), 0));
  // When not paused, the cue is saved and a stopped deck is cued to it. When paused, it is saved
  // from the cache only if the half block before it is cached; otherwise nothing changes.
  if (!m_bPaused) {
    {
      Hold hold(m_cueWriter);
      m_pReader->SaveCue(cue, to, scale);
    }
    if (!Running()) {
      SetPlayPosition(to);
      SendEvent(PLYEVT_CUED, ToMs(to), 0);
      SendPosition();
    }
  } else {
    const int64_t h = m_pReader->StoredSamplesPerCue() / 2;
    if (!m_pReader->IsSampleInCache(CtovraCodecCachedWCues::SourceFrame(to - h, scale), static_cast<uint32_t>(h)))
      return;
    Hold hold(m_cueWriter);
    m_pReader->SaveCueFromCache(cue, to, 0, scale);
  }
  SendEvent(PLYEVT_CUEMOVED, IntToParam(slot), IntToParam(steps));
}

void CtovraPlayerLoop::DoRefreshLoop(unsigned short slot) {
  // Nothing is done while m_dMsPerFrame is 0.
  if (m_dMsPerFrame == 0) return;
  const uint16_t partner = EndSlot(slot);
  // The slot and its end partner must both hold cues; otherwise both loop events are cleared.
  if (slot < m_wCueCount && partner < m_wCueCount && !m_pReader->IsCueEmpty(slot) && !m_pReader->IsCueEmpty(partner)) {
    SetLoopEvent(0, CuePos(slot), slot);
    SetLoopEvent(1, CuePos(partner), partner);
  } else {
    m_events.Clear(0);
    m_events.Clear(1);
  }
  DoSendLoopInfo();
}

// ---- the wrap, on the audio thread --------------------------------------------------------------

int CtovraPlayerLoop::LoopWrap(unsigned short index) {
  // Described for the end (forward play); the start in reverse play is its mirror.
  const bool atEnd = index == 1;
  const int64_t start = LoopStart(), end = LoopEnd();
  const uint16_t startSlot = static_cast<uint16_t>(m_events.UserWord(0));
  const uint16_t endSlot = static_cast<uint16_t>(m_events.UserWord(1));
  const uint16_t sel = m_aSelected.load(kRelaxed);
  const uint32_t frameSize = m_playControl.FrameSize();
  const float scale = m_convertor.Scale();
  const int64_t here = atEnd ? end : start, there = atEnd ? start : end;
  const uint16_t hereSlot = atEnd ? endSlot : startSlot, thereSlot = atEnd ? startSlot : endSlot;
  // A loop with an unset or inverted boundary is not wrapped; like every path here, this returns
  // 1.
  if (start == 0 || end == 0 || end <= start) return 1;

  // Audio missing at the boundary just reached is pre-read, if the cue lock is free.
  if (m_pReader->IsSampleInCueCache(here, frameSize, scale) == -1) TryPreRead(hereSlot, here);

  const int64_t hb = HalfBeatLength();
  int64_t counter;
  // The first wrap starts the counter at a full bar of 8 half beats, and each later wrap adds one
  // loop length.
  if (!m_aCounterStarted.load(kRelaxed)) {
    m_aCounterStarted.store(1, kRelaxed);
    counter = 8 * hb;
  } else {
    counter = m_aBarCounter.load(kRelaxed) + (end - start);
  }
  // Without a grid there is no bar to wait for: an exit asked for is due at once.
  const bool exitDue = m_aExitRequest.load(kRelaxed) && (hb <= 0 || (counter + 250) / hb >= 8);
  if (!exitDue) {
    // Play jumps to the other boundary, the command thread is told, and that side's missing audio
    // is pre-read.
    m_events.SetPosition(there);
    PostCommand(PLYCMD_SENDRELOOP, sel, 0);
    if (m_pReader->IsSampleInCueCache(there, frameSize, scale) == -1) TryPreRead(thereSlot, there);
  } else {
    m_events.Enabled(0, 0);
    m_events.Enabled(1, 0);
    m_aExitRequest.store(0, kRelaxed);
    if (end - start < 2 * hb + 400) m_events.SetPosition(there);  // one last pass
    PostCommand(PLYCMD_SENDLOOPEXIT, sel, 0);
  }
  // The counter resets at each full bar. For example, a loop of 4 half beats counts 88200, then 0,
  // then 44100, then 88200.
  if (counter >= 8 * hb) counter = 0;
  m_aBarCounter.store(counter, kRelaxed);

  // A waiting loop becomes live at its first wrap: the wait is ended and the loop announced.
  if (m_aWaitLoop.exchange(0, kRelaxed)) {
    PostCommand(PLYCMD_SENDWAITLOOP, 0, 0);
    PostCommand(PLYCMD_SENDLOOPCREATED, sel, static_cast<uintptr_t>(end - start));
  }

  if (m_aHalvePending.exchange(0, kRelaxed) && hb != 0) {
    const int64_t half = (end - start) / 2;
    // Snapping applies only to halves over 3 half beats whose remainder modulo 2 half beats lies
    // within 200 samples below 2 half beats.
    const bool snap = half > 3 * hb && std::llabs(2 * hb - (half % (2 * hb))) < 200;
    if (atEnd) {
      int64_t e = start + half;
      // The snap only try-locks the grid; while the grid is being rebuilt, the unsnapped point
      // stays.
      if (snap) e = SnapOnAudioThread(e);
      m_events.EventPosition(1, e);
      TryPreRead(endSlot, e);
      PostCommand(PLYCMD_SENDLOOPHALF, sel, MsOf(e - start));
    } else {
      int64_t s = end - half;
      if (snap) s = SnapOnAudioThread(s);
      m_events.EventPosition(0, s);
      TryPreRead(startSlot, s);
      PostCommand(PLYCMD_SENDLOOPHALF, sel, MsOf(end - s));
    }
    // The list is posted, because this runs on the audio thread.
    PostLoopInfo();
  }
  return 1;
}

}  // namespace OrvaneSDK
