#pragma once
// Auto-play: plays the reader's current playlist by itself across both decks. One track is kept
// queued (and marked in the library); it goes to the idle deck when the playing deck reaches its
// auto-mix states, and the next one is queued, wrapping to the start of the playlist.
//
// Start, Stop, Next, Prev and ChangePlayerState run on the engine's (main) thread; OnEvent runs on
// the decks' command threads and only writes the per-deck state words. Those words say what auto-play
// has done on a deck and what it means to do; whether a deck plays or holds a paused track is read
// from the deck itself when auto-play decides, because auto-play is the decks' last handler and
// others (the engine, the views, the controller) may act on a deck's event before it has heard it.
// What the deck publishes still lags the presses waiting in its queue, so auto-play's load and start
// are settled by the deck when it runs them, and the queue moves on only once a deck took its load.

#include <atomic>
#include <cstdint>
#include <functional>

#include "tovrapalette/base/command_target.h"

namespace Orvane::Recordcase {
class OVPlaylist;
class OVReader;
class OVTrack;
}  // namespace Orvane::Recordcase

namespace OrvaneSDK {

class CtovraEngineTARN;

class CtovraAutoPlay : public ItovraEventHandler {
 public:
  // Bit of a track's Position that marks it as queued by auto-play.
  static constexpr int32_t kQueuedMark = 1;

  explicit CtovraAutoPlay(CtovraEngineTARN* engine) : m_pEngine(engine) {}
  ~CtovraAutoPlay() override;
  CtovraAutoPlay(const CtovraAutoPlay&) = delete;
  CtovraAutoPlay& operator=(const CtovraAutoPlay&) = delete;

  void Initialize();
  void Uninitialize();
  void Start(Orvane::Recordcase::OVReader* reader);
  void Stop();
  void Next();
  void Prev();
  void ChangePlayerState(int deck, int slot);
  void OnEvent(uint32_t source, uint32_t code, uintptr_t p1, uintptr_t p2) override;

  // Auto-play runs while it holds a playlist.
  bool Running() const { return m_bRunning.load(std::memory_order_acquire); }
  int32_t Index() const { return m_lIndex; }
  Orvane::Recordcase::OVTrack* Queued() const { return m_pQueued; }
  int32_t State(int slot) const { return m_alState[slot].load(std::memory_order_relaxed); }
  int32_t Target(int slot) const { return m_alTarget[slot].load(std::memory_order_relaxed); }

  // Called on the deck's thread as a deck's event reaches auto-play, before auto-play reads it: a
  // test holds it back there while the rest of the system reacts to the same event. Set it before
  // the decks' threads start.
  std::function<void(uint32_t source, uint32_t code)> beforeEvent;

 private:
  // Takes the track at the index; 0, else the playlist's status.
  int Queue(int32_t index);
  void Unqueue();
  void Advance(int32_t step);
  void Mark(Orvane::Recordcase::OVTrack* track, bool on);
  // Tells the views once when auto-play starts or stops waiting on the deck.
  void Wait(int deck, bool waits);
  // The deck of the slot could not open the row auto-play gave it: the row is left behind and the
  // deck is free for the next one. False when no row of the list has loaded since a whole list's
  // worth of tries: auto-play then ends, and says why.
  bool SkipFailedRow(int slot);

  CtovraEngineTARN* m_pEngine;
  std::atomic<int32_t> m_alState[2] = {};
  std::atomic<int32_t> m_alTarget[2] = {};
  Orvane::Recordcase::OVPlaylist* m_pPlaylist = nullptr;
  std::atomic<bool> m_bRunning{false};
  int32_t m_lIndex = -1;
  Orvane::Recordcase::OVTrack* m_pQueued = nullptr;
  // The deck auto-play waits on because it holds a paused track (1 A, 2 B), or 0.
  int32_t m_lWaiting = 0;
  // Per deck: 1 while a load or start of auto-play's waits for the deck's answer (nothing more is sent
  // to that deck meanwhile); 1 once the deck took auto-play's load, until the next step moves the queue.
  std::atomic<int32_t> m_alAsked[2] = {};
  std::atomic<int32_t> m_alTook[2] = {};
  // Counts the tracks queued; what it was when each deck's load was sent. A queue moved since (Next,
  // Prev, a restart) already left that row: the deck's taking it does not move the queue again.
  uint32_t m_dwQueued = 0;
  uint32_t m_adwSentAt[2] = {};
  // The track of auto-play's load on each deck until the deck answers it: a failure the deck tells of
  // for another track (a DJ's load) is none of auto-play's. The deck's thread notes in m_alFailing
  // that the load failed, and hands it on in m_alLoadFailed with its answer, for the engine's thread,
  // which leaves the row. A load the deck left undone because it runs fails nothing: its row stays.
  std::atomic<uintptr_t> m_aPosted[2] = {};
  std::atomic<int32_t> m_alFailing[2] = {};
  std::atomic<int32_t> m_alLoadFailed[2] = {};
  // Auto-play's loads that failed since a deck last took one (the engine's thread only).
  int32_t m_lFailedInARow = 0;
};

}  // namespace OrvaneSDK
