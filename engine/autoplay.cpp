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
  ++m_dwQueued;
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
  // A failure an earlier run heard of is not this run's to count or to skip.
  for (std::atomic<int32_t>& failed : m_alLoadFailed) failed.store(0, std::memory_order_relaxed);
  m_lFailedInARow = 0;
  m_bRunning.store(true, std::memory_order_release);
  // A track an earlier run loaded and never started is not this run's: the decks start afresh from
  // the chosen row.
  for (std::atomic<int32_t>& state : m_alState) {
    int32_t loaded = 1;
    state.compare_exchange_strong(loaded, 0, std::memory_order_relaxed);
  }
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
  // Once the deck has answered, what it did settles the queue: a row it took is left behind (unless
  // the queue moved meanwhile), and so is one whose file it could not open, so that the next row goes
  // to the same deck at once.
  if (!m_alAsked[slot].load(std::memory_order_acquire)) {
    if (m_alTook[slot].exchange(0, std::memory_order_relaxed)) {
      m_lFailedInARow = 0;
      if (m_pQueued && m_adwSentAt[slot] == m_dwQueued) Advance(1);
    }
    if (m_alLoadFailed[slot].exchange(0, std::memory_order_relaxed) && m_pQueued && !SkipFailedRow(slot)) return;
  }
  if (!m_pQueued) return;
  const int32_t target = m_alTarget[slot].load(std::memory_order_relaxed);
  const CtovraPlayerSimple::PlayStateValue now = player->PlayState();
  // A track the DJ paused (live pause too) stays where it is: auto-play waits for the deck to be
  // stopped or to play again, and says so while it has a track for the deck.
  Wait(deck, target > 0 && (now == CtovraPlayerSimple::kPaused || now == CtovraPlayerSimple::kLivePause));
  // A deck that runs, or has yet to answer what auto-play sent it, brings the next step with its own
  // events. A deck read as stopped may not be by the time it runs what is sent here: it decides.
  if (now != CtovraPlayerSimple::kStopped || m_alAsked[slot].load(std::memory_order_acquire)) return;
  const int32_t state = m_alState[slot].load(std::memory_order_relaxed);
  if (state >= target) return;
  m_alAsked[slot].store(1, std::memory_order_release);
  if (state == 0) {
    m_pQueued->Retain();  // the deck's reference
    m_adwSentAt[slot] = m_dwQueued;
    m_aPosted[slot].store(reinterpret_cast<uintptr_t>(m_pQueued), std::memory_order_relaxed);
    player->PostCommand(PLYCMD_AUTOLOAD, reinterpret_cast<uintptr_t>(m_pQueued), target >= 2 ? 1 : 0);
  } else {
    player->PostCommand(PLYCMD_AUTOSTART, 0, 0);
  }
}

bool CtovraAutoPlay::SkipFailedRow(int slot) {
  const int32_t rows = m_pPlaylist ? m_pPlaylist->TrackCount(0) : 0;
  if (++m_lFailedInARow >= (rows > 0 ? rows : 1)) {
    Unqueue();
    m_pEngine->SendEvent(ENGEVT_AUTOPLAYNOLOAD, 0, 0);
    m_pEngine->PostCommand(CMD_NOTEOFF, NOTE_AUTOPLAY, 0);
    return false;
  }
  // A queue the DJ moved since the load was sent has left that row already.
  if (m_adwSentAt[slot] == m_dwQueued) Advance(1);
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
      // A track auto-play loaded and has not started yet is still there to start.
      if (m_alState[own].load(std::memory_order_relaxed) != 1) m_alState[own].store(0, std::memory_order_relaxed);
      break;
    case PLYEVT_UNLOADED:
      // Ejected (or about to take another track): nothing of auto-play's is left on the deck, and no
      // paused track holds it up.
      m_alState[own].store(0, std::memory_order_relaxed);
      break;
    case PLYEVT_LOADFAILED:
      // Only auto-play's own load, which the deck answers next: a DJ's that failed left the deck as
      // it was, and auto-play's queue too.
      if (p2 && p2 == m_aPosted[own].load(std::memory_order_relaxed))
        m_alFailing[own].store(1, std::memory_order_relaxed);
      return;
    case PLYEVT_AUTOPLAYDONE: {
      bool failed = false;
      if (p2 == PLYCMD_AUTOLOAD) {
        m_aPosted[own].store(0, std::memory_order_relaxed);
        failed = m_alFailing[own].exchange(0, std::memory_order_relaxed) != 0 && !p1;
        // Its row is on the deck now, started already if it was sent to start.
        if (p1 && m_alState[own].load(std::memory_order_relaxed) == 0) m_alState[own].store(1, std::memory_order_relaxed);
        if (p1) m_alTook[own].store(1, std::memory_order_relaxed);
        if (failed) m_alLoadFailed[own].store(1, std::memory_order_relaxed);
      }
      // Released last: the engine's thread, once it reads the deck as answered, reads what it did.
      m_alAsked[own].store(0, std::memory_order_release);
      // A load left undone by a deck the DJ runs keeps its row, and that deck's own events bring the
      // next step; a row whose file did not load is left at once for the next.
      if (p2 == PLYCMD_AUTOLOAD && !p1 && !failed) return;
      break;
    }
    case PLYEVT_AUTOMIXSTATE:
      m_alTarget[other].store(1, std::memory_order_relaxed);
      break;
    case PLYEVT_AUTOMIXSTATE2:
      m_alTarget[other].store(2, std::memory_order_relaxed);
      break;
    case PLYEVT_AUTOMIXSTATE3:
      break;
    default:
      return;
  }
  if (Running()) m_pEngine->SendEvent(ENGEVT_AUTOPLAYSTATE, 0, 0);
}

}  // namespace OrvaneSDK
