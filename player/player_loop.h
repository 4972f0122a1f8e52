#pragma once
// The deck the engine creates: the simple deck with a sample-event stage for seamless loops and timed
// actions (before the pitch stage) and the one-knob width filter (after the play control); a beat
// grid with BPM handling, loops kept in the cue slots, sync and quantise switches, scripted transport
// effects and the auto-mix position events.
//
// Threads: everything runs on the deck's command thread except OnSampleEvent and OnFilterChange,
// which run on the audio thread. Those only touch atomics (the sample-event triggers, the loop
// counters, the sync flag, the script), try to pre-read cue blocks, and post commands to the deck's
// own queue, so every event they cause goes out on the deck's thread.

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "player/player_simple.h"
#include "tovrapalette/dsp/filter_dual_shelf.h"
#include "tovrapalette/dsp/sample_events.h"

#include "tovrapalette/base/object.h"

namespace OrvaneSDK {

class CtovraPlayerLoop : public CtovraPlayerSimple {
 public:
  // The grid text at the end of a track's beat data.
  static constexpr uint32_t kGridTextBytes = 256;
  // Far more half beats than any track holds (a day at 270 BPM has under 800000): a grid larger than
  // this is not a grid.
  static constexpr int64_t kMaxGridEntries = 1 << 24;
  static constexpr int kScriptSteps = 10;

  CtovraPlayerLoop(unsigned int sourceId, unsigned short cueCount);
  ~CtovraPlayerLoop() override;

  void OnCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override;
  int Start(CtovraThread::THREADPRIORITY priority) override;
  void Stop() override;
  void OnEvent(uint32_t source, uint32_t code, uintptr_t p1, uintptr_t p2) override;
  // The deck's own reactions run before any other handler sees the event.
  void SendEvent(uint32_t code, uintptr_t p1, uintptr_t p2) override;
  int MidiNoteOn(unsigned short note) override;
  int MidiNoteOff(unsigned short note) override;
  int MidiController(unsigned short controller, unsigned long value) override;
  void DoSetPosition(long frames) override;
  void DoNoteCue() override;

  void DoOnCommand(uint32_t command, uintptr_t p1, uintptr_t p2);
  static int OnSampleEvent(unsigned short index, void* deck);
  static void OnFilterChange(void* deck);

  // Beat grid and tempo.
  int64_t FindHalfBeatPosition(int64_t position, int* isBarStart);
  void DoShiftBpm(int steps);
  void DoStepBpm(int up);
  void DoSetupAutoMix(int64_t point);

  // Loops and cue slots.
  void DoCreateLoop(int units);
  void DoLoopIn();
  void DoLoopOut();
  void DoReLoop();
  void DoLoopCutExpand(int cut);
  void DoWaitLoop(int on);
  void DoLoopMove(int halfBeats);
  void DoMoveCue(int slot, int steps);
  void DoRefreshLoop(unsigned short slot);
  void DoSendLoopInfo();
  void DoTurnOffLoopState();

  CtovraSampleEvents& SampleEvents() { return m_events; }
  CtovraFilterDualLowHighShelf& Filter() { return m_filter; }

  // State as the command thread sees it.
  float DeckBpm() const { return m_aDeckBpm.load(std::memory_order_relaxed); }
  float TrackBpm() const { return m_fTrackBpm; }
  int32_t HalfBeatLength() const { return m_aHalfBeat.load(std::memory_order_relaxed); }
  int32_t GridOffset() const { return m_aGridOffset.load(std::memory_order_relaxed); }
  int32_t GridShift() const { return m_lGridShift; }
  const std::vector<int32_t>& Grid() const { return *m_pGrid; }
  int32_t GridCount() const { return m_lGridCount; }
  int64_t StartPoint() const { return m_llStartPoint; }
  int64_t StoredPosition() const { return m_llStoredPosition; }
  int64_t AutoMixPoint() const { return m_llAutoMixPoint; }
  int64_t RestPosition() const override { return m_bRestAtZero ? 0 : m_llStartPoint; }
  int SyncLock() const { return m_aSyncLock.load(std::memory_order_relaxed); }
  int Quantise() const { return m_bQuantise; }
  int SyncHold() const { return m_bSyncHold; }
  int BeatSnap() const { return m_aBeatSnap.load(std::memory_order_relaxed); }
  int WaitLoopArmed() const { return m_aWaitLoop.load(std::memory_order_relaxed); }
  int ExitRequested() const { return m_aExitRequest.load(std::memory_order_relaxed); }
  int HalvePending() const { return m_aHalvePending.load(std::memory_order_relaxed); }
  int64_t LoopStart() const { return m_events.EventPosition(0); }
  int64_t LoopEnd() const { return m_events.EventPosition(1); }
  int LoopRunning() const;
  int32_t ResponsePoints() const { return m_lResponsePoints; }

 protected:
  // Starts or ends the deck's handling of its own events and of its sample events (Start and Stop do
  // this around the command thread).
  void HandleOwnEvents(int on);

 private:
  struct ScriptStep {
    std::atomic<int64_t> delay{0};
    std::atomic<uint32_t> command{0};
    std::atomic<uintptr_t> p1{0};
    std::atomic<uintptr_t> p2{0};
  };

  // A tiny try-lock: the command thread spins (briefly) for it, the audio thread only tries.
  class SpinFlag {
   public:
    void Lock() {
      while (m_flag.exchange(1, std::memory_order_acquire)) sched_yield();
    }
    bool TryLock() { return m_flag.exchange(1, std::memory_order_acquire) == 0; }
    void Unlock() { m_flag.store(0, std::memory_order_release); }

   private:
    std::atomic<int> m_flag{0};
  };
  struct Hold {
    explicit Hold(SpinFlag& f) : flag(f) { flag.Lock(); }
    ~Hold() { flag.Unlock(); }
    SpinFlag& flag;
  };

  // player_loop.cpp
  void Publish();
  void IdleAdditions();
  bool InPlaying() { return Running() && !m_bPaused; }
  bool Reversed() const { return m_events.IsReversed() != 0; }
  uint32_t ChainRate() const { return m_playControl.GetSampleRate(); }
  uint32_t MsOf(int64_t frames) const;
  float PlayedBpm() const;
  void NoteLoopStoreCue();
  void DropLoopOfSelected();
  void FilterNote(unsigned short note);
  void PitchFader(unsigned short controller, unsigned long value);
  void CmdSyncLock(uintptr_t p1, uintptr_t p2);
  void ArmedSyncToLock();
  void CmdResponsePoints(int32_t n);
  void CmdResponseBuffer(uintptr_t address);
  void CmdResponseFill();
  void CmdTransportEffect(uint32_t effect);
  void ClearScript();
  int ScriptEvent();

  // player_loop_grid.cpp
  void LoadSetup(Orvane::Recordcase::OVTrack* track);
  // Reads the grid text and records; false when there is no usable grid text.
  int ReadGrid(Orvane::Recordcase::OVTrack* track, bool* stop);
  void OnLength();
  void OnUnloaded();
  void ClearGrid();
  int64_t SnapOnAudioThread(int64_t position);
  int64_t FindHalfBeat(int64_t position, int* isBarStart) const;

  // player_loop_loops.cpp
  void SetLoopEvent(uint16_t index, int64_t position, uint16_t slot);
  void PreRead(uint16_t slot, int64_t position);
  void TryPreRead(uint16_t slot, int64_t position);
  int64_t CuePos(uint16_t slot) const;
  uint16_t EndSlot(uint16_t slot) const { return static_cast<uint16_t>(slot + m_wCueCount / 2); }
  int LoopWrap(unsigned short index);
  void PostLoopInfo();

  CtovraSampleEvents m_events;
  CtovraFilterDualLowHighShelf m_filter;

  int m_bOwnEvents = 0;

  // Switches.
  std::atomic<int> m_aSyncLock{0};
  int m_bQuantise = 0;
  int m_bSyncHold = 0;
  std::atomic<int> m_aBeatSnap{1};
  int m_bRestAtZero = 0;
  float m_fOtherBpm = 0;
  int32_t m_lGridFine = 0;

  // Filter glides and the response sweep.
  int m_bFreqGlide = 0;
  int m_bWidthGlide = 0;
  uint32_t m_dwFreqTarget = 0;
  float m_fWidthTarget = 0;
  int32_t m_lResponsePoints = 0;
  int32_t m_lResponseK = 0;
  int32_t* m_pResponseBuffer = nullptr;
  std::atomic<int> m_aResponseArmed{0};
  unsigned short m_awResponseSteps[8] = {};
  float m_fLoopProgress = 0;

  // Transport script, read by the audio thread.
  ScriptStep m_aScript[kScriptSteps];
  std::atomic<int> m_aScriptStep{0};

  // Beat grid.
  float m_fTrackBpm = 0;
  std::atomic<float> m_aDeckBpm{0.0f};
  std::atomic<int32_t> m_aHalfBeat{0};
  int32_t m_lLoadedHalfBeat = 0;
  std::vector<int32_t> m_loaded;
  int32_t m_lLoadedCount = 0;
  std::vector<int32_t> m_own;
  // The grid in use: the loaded list or the deck's own (after a BPM step).
  std::vector<int32_t>* m_pGrid = &m_loaded;
  int32_t m_lGridCount = 0;
  int32_t m_lGridShift = 0;
  std::atomic<int32_t> m_aGridOffset{0};
  // Held by the command thread while it changes the grid; tried by the audio thread to read it.
  SpinFlag m_gridLock;
  Orvane::OVArray* m_pCueArray = nullptr;
  int64_t m_llStartPoint = 0;
  int64_t m_llStoredPosition = 0;
  int64_t m_llAutoMixPoint = 0;

  // Loops. Positions and slots live in sample events 0 (start) and 1 (end).
  int m_bManualLoopIn = 0;
  std::atomic<int> m_aExitRequest{0};
  std::atomic<int> m_aCounterStarted{0};
  std::atomic<int64_t> m_aBarCounter{0};
  std::atomic<int> m_aHalvePending{0};
  std::atomic<int> m_aWaitLoop{0};
  // One writer at a time for the reader's cue blocks: the command thread waits, the audio thread
  // skips a pre-read it cannot take at once.
  SpinFlag m_cueWriter;

  // What the audio thread needs of the command thread's state, published after each command.
  std::atomic<unsigned short> m_aSelected{0};
  std::atomic<double> m_aMsPerFrame{0.0};
};

}  // namespace OrvaneSDK
