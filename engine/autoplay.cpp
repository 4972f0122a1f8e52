#include "engine/autoplay.h"

#include "engine/engine.h"
#include "player/player_codes.h"
#include "recordcase/playlist.h"
#include "recordcase/reader.h"
#include "recordcase/track.h"

namespace OrvaneSDK {

using Orvane::Recordcase::OVPlaylist;
using Orvane::Recordcase::OVTrack;

CtovraAutoPlay::~CtovraAutoPlay() {
  if (m_pPlaylist) m_pPlaylist->Release();
  if (m_pQueued) m_pQueued->Release();
}

void CtovraAutoPlay::Initialize() {
  m_pEngine->PlayerA()->RegisterHandler(this);
  m_pEngine->PlayerB()->RegisterHandler(this);
}

void CtovraAutoPlay::Uninitialize() {
  m_pEngine->PlayerA()->UnregisterHandler(this);
  m_pEngine->PlayerB()->UnregisterHandler(this);
}

void CtovraAutoPlay::Mark(OVTrack* track, bool on) {
  if (on)
    track->SetPosition(0, kQueuedMark);
  else
    track->SetPosition(kQueuedMark, 0);
  track->Save(Orvane::Recordcase::SAVE_PLAYDATA);
}

int CtovraAutoPlay::Queue(int32_t index) {
  OVTrack* track = nullptr;
  // A negative index is out of range as an unsigned one.
  int status = index < 0 ? 5 : m_pPlaylist->GetTrack(&track, static_cast<unsigned long>(index));
  if (status != 0 || !track) {
    if (track) track->Release();
    return status ? status : 5;
  }
  m_pQueued = track;
  Mark(track, true);
  m_pEngine->SendEvent(ENGEVT_AUTOPLAYNEXT, reinterpret_cast<uintptr_t>(track), 0);
  return 0;
}

void CtovraAutoPlay::Unqueue() {
  if (!m_pQueued) return;
  Mark(m_pQueued, false);
  m_pQueued->Release();
  m_pQueued = nullptr;
  m_pEngine->SendEvent(ENGEVT_AUTOPLAYNEXT, 0, 0);
}

void CtovraAutoPlay::Advance(int32_t step) {
  Unqueue();
  m_lIndex += step;
  if (Queue(m_lIndex) == 0) return;
  m_lIndex = 0;
  if (Queue(0) == 0) return;
  // Not even the first track: auto-play ends through the engine, which also announces it.
  m_pEngine->PostCommand(CMD_NOTEOFF, NOTE_AUTOPLAY, 0);
}

void CtovraAutoPlay::Start(Orvane::Recordcase::OVReader* reader) {
  if (Running()) Stop();
  if (!reader) return;
  OVPlaylist* playlist = nullptr;
  if (reader->CurrentPlaylist(&playlist) != 0 || !playlist) return;
  m_pPlaylist = playlist;
  int32_t index = reader->CurrentTrack();
  m_lIndex = index < 0 ? 0 : index;
  if (Queue(m_lIndex) != 0) {
    // Nothing to play: stay stopped.
    m_pPlaylist->Release();
    m_pPlaylist = nullptr;
    m_lIndex = -1;
    return;
  }
  for (int slot = 0; slot < 2; ++slot) {
    m_aPosted[slot].store(0, std::memory_order_relaxed);
    m_alLoadFailed[slot].store(0, std::memory_order_relaxed);
  }
  m_lFailedInARow.store(0, std::memory_order_relaxed);
  m_bRunning.store(true, std::memory_order_release);
  // Whether a deck plays is the decks' own word: the one who started auto-play may have answered a
  // deck's play before auto-play's handler heard of it. A deck in live pause stands still and never
  // comes to its mix point, so it does not count.
  const bool deckPlays = m_pEngine->PlayerA()->PlayState() == CtovraPlayerSimple::kPlaying ||
                         m_pEngine->PlayerB()->PlayState() == CtovraPlayerSimple::kPlaying;
  if (!deckPlays) {
    m_alTarget[0].store(2, std::memory_order_relaxed);
    // Left over from earlier play, B's target means nothing now.
    m_alTarget[1].store(0, std::memory_order_relaxed);
  }
  ChangePlayerState(1, 0);
  // A playing deck may have passed its auto-mix states before auto-play started: the idle deck's
  // target already says so, and no further state of that deck may come before its track has gone
  // quiet.
  if (deckPlays) ChangePlayerState(2, 1);
}

void CtovraAutoPlay::Stop() {
  m_bRunning.store(false, std::memory_order_release);
  Wait(m_lWaiting, false);
  if (m_pPlaylist) m_pPlaylist->Release();
  m_pPlaylist = nullptr;
  m_lIndex = -1;
  if (m_pQueued) {
    Mark(m_pQueued, false);
    m_pQueued->Release();
    m_pQueued = nullptr;
    m_pEngine->SendEvent(ENGEVT_AUTOPLAYNEXT, 0, 0);
  }
}

void CtovraAutoPlay::Next() {
  if (m_pQueued) Advance(1);
}

void CtovraAutoPlay::Prev() {
  if (m_pQueued) Advance(-2);
}

void CtovraAutoPlay::Wait(int deck, bool waits) {
  if (deck == 0 || waits == (m_lWaiting == deck)) return;
  m_lWaiting = waits ? deck : 0;
  m_pEngine->SendEvent(ENGEVT_AUTOPLAYWAIT, uintptr_t(m_lWaiting), 0);
}

void CtovraAutoPlay::ChangePlayerState(int deck, int slot) {
  CtovraPlayerLoop* player = deck == 1 ? m_pEngine->PlayerA() : m_pEngine->PlayerB();
  for (;;) {
    if (!m_pQueued) return;
    if (m_alLoadFailed[slot].exchange(0, std::memory_order_relaxed) && !SkipFailedRow(slot)) return;
    const int32_t target = m_alTarget[slot].load(std::memory_order_relaxed);
    const CtovraPlayerSimple::PlayStateValue now = player->PlayState();
    // A track the DJ paused (live pause too) stays where it is: auto-play waits for the deck to be
    // stopped or to play again, and says so while it has a track for the deck.
    Wait(deck, target > 0 && (now == CtovraPlayerSimple::kPaused || now == CtovraPlayerSimple::kLivePause));
    // Whatever auto-play last heard, a deck that runs is neither loaded (it would refuse) nor pressed
    // (the press would pause it); its own events bring the next step.
    if (now != CtovraPlayerSimple::kStopped) return;
    const int32_t state = m_alState[slot].load(std::memory_order_relaxed);
    if (state >= target) return;
    if (state == 0) {
      m_pQueued->Retain();  // the deck's reference
      m_aPosted[slot].store(reinterpret_cast<uintptr_t>(m_pQueued), std::memory_order_relaxed);
      m_alPostedRow[slot] = m_lIndex;
      // Its PLAY may follow at once: a deck that kept its old track would start that one instead.
      player->PostCommand(PLYCMD_LOAD, reinterpret_cast<uintptr_t>(m_pQueued), LOAD_REPLACE);
      m_alState[slot].store(1, std::memory_order_relaxed);
    } else if (state == 1) {
      m_pEngine->PostCommand(CMD_NOTEON, MidiParam(uint32_t(deck), NOTE_PLAY), 127);
      m_pEngine->PostCommand(CMD_NOTEOFF, MidiParam(uint32_t(deck), NOTE_PLAY), 0);
      m_alState[slot].store(2, std::memory_order_relaxed);
      Advance(1);
    } else {
      return;
    }
  }
}

bool CtovraAutoPlay::SkipFailedRow(int slot) {
  m_alState[slot].store(0, std::memory_order_relaxed);
  const int32_t rows = m_pPlaylist ? m_pPlaylist->TrackCount(0) : 0;
  if (m_lFailedInARow.fetch_add(1, std::memory_order_relaxed) + 1 >= (rows > 0 ? rows : 1)) {
    Unqueue();
    m_pEngine->SendEvent(ENGEVT_AUTOPLAYNOLOAD, 0, 0);
    m_pEngine->PostCommand(CMD_NOTEOFF, NOTE_AUTOPLAY, 0);
    return false;
  }
  // Unless the DJ has moved the queue since, it still holds the row that failed; its PLAY, if it was
  // pressed, has already moved the queue on.
  if (m_lIndex == m_alPostedRow[slot]) Advance(1);
  return true;
}

void CtovraAutoPlay::OnEvent(uint32_t source, uint32_t code, uintptr_t p1, uintptr_t p2) {
  if (source != SRC_PLAYERA && source != SRC_PLAYERB) return;
  if (beforeEvent) beforeEvent(source, code);
  const int own = source == SRC_PLAYERA ? 0 : 1;
  const int other = 1 - own;
  switch (code) {
    case PLYEVT_PLAYING:
      m_alTarget[own].store(0, std::memory_order_relaxed);
      m_alState[own].store(2, std::memory_order_relaxed);
      m_alTarget[other].store(0, std::memory_order_relaxed);
      break;
    case PLYEVT_STOPPED:
    case PLYEVT_CUED:
      m_alState[own].store(0, std::memory_order_relaxed);
      break;
    case PLYEVT_AUTOMIXSTATE:
      m_alTarget[other].store(1, std::memory_order_relaxed);
      break;
    case PLYEVT_AUTOMIXSTATE2:
      m_alTarget[other].store(2, std::memory_order_relaxed);
      break;
    case PLYEVT_AUTOMIXSTATE3:
      break;
    case PLYEVT_LOADED:
      if (p1 && m_aPosted[own].compare_exchange_strong(p1, 0, std::memory_order_relaxed))
        m_lFailedInARow.store(0, std::memory_order_relaxed);
      return;
    case PLYEVT_LOADFAILED:
      // Only auto-play's own load: a DJ's that failed left the deck as it was.
      if (!p2 || !m_aPosted[own].compare_exchange_strong(p2, 0, std::memory_order_relaxed)) return;
      m_alLoadFailed[own].store(1, std::memory_order_relaxed);
      break;
    default:
      return;
  }
  if (Running()) m_pEngine->SendEvent(ENGEVT_AUTOPLAYSTATE, 0, 0);
}

}  // namespace OrvaneSDK
