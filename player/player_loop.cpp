/*
 * Runs a loop deck on top of the simple player: loops and the cues they belong to, a beat grid
 * with sync lock, a sweepable filter with response reports, and timed transport effects. The
 * constructor wires two chains of stages: the convertor into the sample-event stage into the pitch
 * stage, and the play control into the filter into the volume stage. Commands run on the deck's
 * own thread through OnCommand and DoOnCommand, which the note and controller handlers also call
 * directly, and every command ends by publishing its state into atomics the audio thread reads.
 * The audio-thread callback shown here sends no event itself: it posts commands, so their events
 * go out from the command thread. Start turns the sample events on before the thread runs, and
 * Stop turns them off before the thread ends.
 */
#include "player/player_loop.h"

#include <algorithm>
#include <cmath>

#include "recordcase/track.h"

using Orvane::Recordcase::OVTrack;

namespace OrvaneSDK {

namespace {
// Every atomic this file touches is stored and loaded with relaxed order; each carries a single
// value between the command thread and the audio thread.
constexpr auto kRelaxed = std::memory_order_relaxed;

// The internal "send event" commands and the event each sends.
uint32_t InternalEvent(uint32_t command) {
  // Indexed by the command's distance from PLYCMD_SENDRELOOP, following the send commands 1050 to
  // 1063 in order: PLYCMD_SENDLOOPLISTBEGIN (1056) gives index 6, PLYEVT_LOOPLISTBEGIN. Only the
  // caller's range check keeps the index within the 14 entries.
  static constexpr uint32_t kMap[14] = {
      PLYEVT_RELOOP,         PLYEVT_LOOPEXIT,      PLYEVT_LOOPCREATED,   PLYEVT_LOOPHALF,    PLYEVT_WAITLOOP,
      PLYEVT_SYNCLOCK,       PLYEVT_LOOPLISTBEGIN, PLYEVT_STOREDLOOP,    PLYEVT_CURRENTLOOP, PLYEVT_LOOPLISTEND,
      PLYEVT_AUTOMIXPOINT,   PLYEVT_AUTOMIXSTATE,  PLYEVT_AUTOMIXSTATE2, PLYEVT_AUTOMIXSTATE3};
  return kMap[command - PLYCMD_SENDRELOOP];
}

// Filter frequency step for notes 66 and 67, finer at the low end where the ear is.
uint32_t FrequencyStep(uint32_t f) {
  // Steps grow with the frequency: at 300 a press moves 20, at 1000 it moves 250, and above 6999
  // it moves 2000.
  if (f <= 49) return 2;
  if (f <= 149) return 5;
  if (f <= 249) return 10;
  if (f <= 499) return 20;
  if (f <= 999) return 150;
  if (f <= 2999) return 250;
  if (f <= 4999) return 500;
  if (f <= 6999) return 1000;
  return 2000;
}

// Pitches here are fixed-point, with 100000000 as a ratio of 1.0; the clamp keeps the value within
// ±kPitchSpan before the cast truncates it toward zero.
int32_t ClampToPitch(double pitch) {
  const double span = CtovraPlayerSimple::kPitchSpan;
  return static_cast<int32_t>(std::clamp(pitch, -span, span));
}
}  // namespace

// m_filter reports each change to OnFilterChange, with this deck as the argument. Sample events
// start off; only Start turns them on.
CtovraPlayerLoop::CtovraPlayerLoop(unsigned int sourceId, unsigned short cueCount)
    : CtovraPlayerSimple(sourceId, cueCount), m_filter(&CtovraPlayerLoop::OnFilterChange, this) {
  m_events.EventsOn(0);
  m_events.SetOnEventCallback(&CtovraPlayerLoop::OnSampleEvent, this);
  m_events.SetSource(&m_convertor);
  m_pitch.SetSource(&m_events);
  m_filter.SetSource(&m_playControl);
  m_volume.SetSource(&m_filter);
}

CtovraPlayerLoop::~CtovraPlayerLoop() {
  // The command thread uses the stages this class owns: it ends before they go, however long its
  // command takes.
  Stop();
  WaitForWorker();
  DiscardWaiting();
  // m_volume and m_pitch go back to reading m_playControl and m_convertor directly, so neither
  // still reads from m_filter or m_events once this class's members are gone.
  m_volume.SetSource(&m_playControl);
  m_pitch.SetSource(&m_convertor);
  // The cue array's reference is dropped and the pointer nulled, so nothing later in destruction
  // sees it.
  if (m_pCueArray) m_pCueArray->Release();
  m_pCueArray = nullptr;
}

// Own-event handling and the sample events go on before the command thread starts, so the deck
// handles its own events from the first command on.
int CtovraPlayerLoop::Start(CtovraThread::THREADPRIORITY priority) {
  HandleOwnEvents(1);
  return CtovraCommandTargetThreaded::Start(priority);
}

// Sample events go off first, so the audio thread posts no more commands while the thread stops;
// own-event handling goes off only after the thread has stopped.
void CtovraPlayerLoop::Stop() {
  m_events.EventsOn(0);
  CtovraCommandTargetThreaded::Stop();
  HandleOwnEvents(0);
}

void CtovraPlayerLoop::HandleOwnEvents(int on) {
  m_bOwnEvents = on;
  m_events.EventsOn(on);
}

// While own events are on, the deck's own OnEvent sees each event before the simple player sends
// it on.
void CtovraPlayerLoop::SendEvent(uint32_t code, uintptr_t p1, uintptr_t p2) {
  if (m_bOwnEvents) OnEvent(SourceId(), code, p1, p2);
  CtovraPlayerSimple::SendEvent(code, p1, p2);
}

// Converts with the ms-per-frame value Publish last stored. Zero or negative counts, and results
// that are not positive (NaN included), give 0; results at or beyond the 32-bit range saturate.
// The count passes through float, so above 16777216 frames it is rounded first. At 1000/44100 ms
// per frame, 44100 frames give 1000 ms.
uint32_t CtovraPlayerLoop::MsOf(int64_t frames) const {
  if (frames <= 0) return 0;
  const double ms = static_cast<double>(static_cast<float>(frames)) * m_aMsPerFrame.load(kRelaxed);
  if (!(ms > 0)) return 0;
  if (ms >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(ms);
}

// The deck's tempo scaled by the base pitch, without the bend: a deck of 120 BPM at a base pitch
// of 105000000 plays at 126 BPM.
float CtovraPlayerLoop::PlayedBpm() const {
  return static_cast<float>(DeckBpm() * (static_cast<double>(m_lBasePitch) / 100000000.0));
}

// After the simple player's own publishing, copies the selected cue and the ms per frame into
// atomics; the audio thread and MsOf read only these copies.
void CtovraPlayerLoop::Publish() {
  PublishForDsp();
  m_aSelected.store(m_wSelectedCue, kRelaxed);
  m_aMsPerFrame.store(m_dMsPerFrame, kRelaxed);
}

// ---- commands -----------------------------------------------------------------------------------

void CtovraPlayerLoop::OnCommand(uint32_t command, uintptr_t p1, uintptr_t p2) {
  // Commands above PLYCMD_AUTOSTART, the highest deck command, are dropped without a trace.
  if (command > PLYCMD_AUTOSTART) return;
  DoOnCommand(command, p1, p2);
}

// Note and controller handlers call this directly for their nested commands, which then run at
// once instead of waiting in the queue. Every case falls through to the publishing at the end,
// refused and ignored commands included.
void CtovraPlayerLoop::DoOnCommand(uint32_t command, uintptr_t p1, uintptr_t p2) {
  switch (command) {
    case CMD_IDLE:
      IdleAdditions();
      CtovraPlayerSimple::OnCommand(command, p1, p2);
      break;
    case PLYCMD_LOAD:
      // A running deck refuses the load. The sender handed over a reference with p1, so it is
      // released here; a null p1 is refused without an event. m_bPaused picks which play state the
      // event reports.
      if (Running()) {
        // A playing deck keeps its track; the offered one goes back, and whoever offered it hears so,
        // with what the deck does: what frees it to load differs between play and live pause.
        if (p1) {
          reinterpret_cast<OVTrack*>(p1)->Release();
          SendEvent(PLYEVT_LOADREFUSED, m_bPaused ? kLivePause : kPlaying, 0);
        }
        break;
      }
      CtovraPlayerSimple::OnCommand(command, p1, p2);
      break;
    case PLYCMD_SELECTCUE:
      // Only the first half of the cue slots can be selected: with 8 slots that is 0 to 3, and
      // with the 3 slots of a deck made with cueCount 3 only cue 0. Selecting the current cue
      // again changes nothing and sends nothing.
      if (p1 >= uintptr_t(m_wCueCount / 2) || p1 == m_wSelectedCue) break;
      m_wSelectedCue = static_cast<unsigned short>(p1);
      Publish();
      DoRefreshLoop(m_wSelectedCue);
      SendEvent(PLYEVT_CUESELECTED, p1, 0);
      break;
    case PLYCMD_FILTERFREQ:
      // The value is taken as given; FilterNote keeps its own presses within 20 to 20000 before
      // they get here.
      m_filter.Frequency(static_cast<uint32_t>(p1));
      SendEvent(PLYEVT_FILTERFREQ, static_cast<uint32_t>(p1), 0);
      break;
    case PLYCMD_FILTERWIDTH: {
      // A width beyond what the knob reaches, or one that is no number, would leave the sections
      // without a frequency.
      const float w = ParamToFloat(p1);
      if (!std::isfinite(w)) break;
      m_filter.FreqWidth(std::clamp(w, -1.05f, 1.05f));
      SendEvent(PLYEVT_FILTERWIDTH, static_cast<uint32_t>(p1), 0);
      break;
    }
    // Presets only set the targets and start both glides; IdleAdditions moves the filter there
    // step by step. An unknown preset keeps the old targets, and a glide already at its target
    // ends on the next idle.
    case PLYCMD_FILTERPRESET:
      if (p1 == 0) {
        m_dwFreqTarget = 100;
        m_fWidthTarget = 1.0f;
      } else if (p1 == 1) {
        m_dwFreqTarget = 2000;
        m_fWidthTarget = 0.85f;
      } else if (p1 == 2) {
        m_dwFreqTarget = 11500;
        m_fWidthTarget = 0.85f;
      }
      m_bFreqGlide = 1;
      m_bWidthGlide = 1;
      break;
    case PLYCMD_FILTERBLEND: {
      const float b = ParamToFloat(p1);
      if (!std::isfinite(b)) break;
      // Blend stays within −0.05 to 1.05, the range at which FilterNote stops.
      m_filter.Blend(std::clamp(b, -0.05f, 1.05f));
      SendEvent(PLYEVT_FILTERBLEND, static_cast<uint32_t>(p1), 0);
      break;
    }
    case PLYCMD_RESPONSEPOINTS:
      CmdResponsePoints(ParamToInt(p1));
      break;
    case PLYCMD_RESPONSEBUFFER:
      CmdResponseBuffer(p1);
      break;
    case PLYCMD_RESPONSEFILL:
      CmdResponseFill();
      break;
    case PLYCMD_GRIDFINE:
      // Fine grid adjustment stays within ±100; the grid notes move it by 5, so 20 presses from 0
      // reach either end.
      m_lGridFine = std::clamp(ParamToInt(p1), -100, 100);
      SendEvent(PLYEVT_GRIDFINE, IntToParam(m_lGridFine), 0);
      break;
    case PLYCMD_SYNCHOLD:
      // Turning hold on queues a pitch command back to the base pitch, which runs only after this
      // command has published.
      m_bSyncHold = p1 ? 1 : 0;
      if (p1) {
        PostCommand(PLYCMD_PITCH, FloatToParam(static_cast<float>(m_lBasePitch / 100000000.0)), 0);
        SendEvent(PLYEVT_PITCHRESTORED, 0, 0);
      }
      SendEvent(PLYEVT_SYNCHOLD, m_bSyncHold, 0);
      break;
    case PLYCMD_SYNCLOCK:
      CmdSyncLock(p1, p2);
      break;
    case PLYCMD_QUANTISE:
      m_bQuantise = p1 ? 1 : 0;
      SendEvent(PLYEVT_QUANTISE, m_bQuantise, 0);
      break;
    // A tempo that is not finite counts as 0, which PitchFader reads as no other deck to land on.
    case PLYCMD_OTHERBPM:
      m_fOtherBpm = ParamToFloat(p1);
      if (!std::isfinite(m_fOtherBpm)) m_fOtherBpm = 0;
      break;
    case PLYCMD_MATCHBPM: {
      const float bpm = ParamToFloat(p1);
      // Without a tempo of its own the deck has nothing to match with.
      if (bpm == 0.0f || !std::isfinite(bpm) || DeckBpm() <= 0.0f) break;
      // The base pitch becomes the ratio of the asked tempo to the deck's: 126 against 120 gives
      // 1.05, stored as 105000000. In live pause the speed is left alone; otherwise the bend
      // offset stays on top.
      m_lBasePitch = ClampToPitch(static_cast<double>(bpm) / DeckBpm() * 100000000.0);
      if (!InLivePause()) SetSpeed(int64_t(m_lBasePitch) + m_lBendOffset);
      SendPitch(static_cast<float>(m_lBasePitch / 100000000.0));
      break;
    }
    case PLYCMD_CREATELOOP:
      // Lengths of 1 to 64 are passed on multiplied by 100 (4 becomes 400); any other value is
      // ignored.
      if (p1 >= 1 && p1 <= 64) DoCreateLoop(static_cast<int>(p1) * 100);
      break;
    case PLYCMD_WAITLOOP:
      DoWaitLoop(p1 ? 1 : 0);
      break;
    case PLYCMD_MOVELOOP:
      DoLoopMove(ParamToInt(p1));
      break;
    case PLYCMD_MOVECUE:
      DoMoveCue(ParamToInt(p1), ParamToInt(p2));
      break;
    case PLYCMD_SHIFTGRID:
      DoShiftBpm(ParamToInt(p1));
      break;
    case PLYCMD_BPMUP:
    case PLYCMD_BPMDOWN:
      DoStepBpm(command == PLYCMD_BPMUP);
      break;
    case PLYCMD_SPIN:
      m_pitch.Spinn(p1 == 1);
      break;
    case PLYCMD_JUMPBEATS: {
      // A beat is two half beats, so the jump is 2·hb frames per beat, and a track without a grid
      // (hb 0) does not move. With hb 11025 at frame 100000, p1 −4 goes to 100000 − 88200 = 11800;
      // the target is kept between 0 and the chain's length.
      const int64_t hb = HalfBeatLength();
      if (hb == 0) break;
      int64_t to = m_playControl.GetPosition() + 2 * hb * int64_t(ParamToInt(p1));
      to = std::clamp<int64_t>(to, 0, std::max<int64_t>(ChainLength(), 0));
      SetPlayPosition(to);
      break;
    }
    case PLYCMD_GOTOSTORED:
      SetPlayPosition(m_llStoredPosition);
      break;
    case PLYCMD_TRANSPORTFX:
      // A transport effect starts only while the deck plays.
      if (InPlaying()) CmdTransportEffect(static_cast<uint32_t>(p1));
      break;
    default:
      // Commands the deck posted to itself, most of them from the audio thread: each sends its
      // event with p1 and p2 unchanged.
      if (command >= PLYCMD_SENDRELOOP && command <= PLYCMD_SENDAUTOMIXSTATE3) {
        // Told before the event, which makes the engine stop the deck.
        if (command == PLYCMD_SENDAUTOMIXPOINT) EndReached();
        SendEvent(InternalEvent(command), p1, p2);
        break;
      }
      CtovraPlayerSimple::OnCommand(command, p1, p2);
      break;
  }
  // Whatever the command did, the audio thread's copies and the play state are published
  // afterwards.
  Publish();
  PublishPlayState();
}

// ---- idle: loop progress and filter glides ------------------------------------------------------

void CtovraPlayerLoop::IdleAdditions() {
  // Loop progress is reported only while both loop events are enabled and the position is strictly
  // inside the loop. m_fLoopProgress holds the whole millisecond last reported, so an idle in the
  // same millisecond sends nothing; the event itself carries the fraction, 0.5 at frame 66150 of a
  // loop from 44100 to 88200.
  if (m_events.Enabled(0) && m_events.Enabled(1)) {
    const int64_t start = LoopStart(), end = LoopEnd(), pos = m_playControl.GetPosition();
    if (start < pos && pos < end) {
      const uint32_t ms = MsOf(pos);
      if (ms != static_cast<uint32_t>(m_fLoopProgress)) {
        m_fLoopProgress = static_cast<float>(ms);
        SendEvent(PLYEVT_LOOPPROGRESS, FloatToParam(static_cast<float>(pos - start) / static_cast<float>(end - start)),
                  0);
      }
    }
  }
  // Each idle moves the frequency toward its target in steps that shrink near it: 1000 when more
  // than 2000 away, 500 beyond 1000, 50 beyond 100, else 5. From 100 toward 2000 the steps give
  // 600, 1100, 1150 and so on. Within 9 the glide lands on the target exactly and ends.
  if (m_bFreqGlide) {
    const int64_t f = m_filter.Frequency(), t = m_dwFreqTarget;
    if (f == t) {
      m_bFreqGlide = 0;
    } else {
      const int64_t d = std::llabs(f - t);
      const int64_t step = d > 2000 ? 1000 : d > 1000 ? 500 : d > 100 ? 50 : 5;
      int64_t r = f < t ? f + step : f - step;
      if (std::llabs(r - t) <= 9) {
        SendEvent(PLYEVT_FILTERFREQ, static_cast<uint32_t>(t), 0);
        m_bFreqGlide = 0;
        r = t;
      }
      m_filter.Frequency(static_cast<uint32_t>(r));
      SendEvent(PLYEVT_FILTERFREQ, static_cast<uint32_t>(r), 0);
    }
  }
  // The width glide compares magnitudes: it steps by 0.01 when they lie within 0.3 of each other
  // and by 0.1 otherwise, and lands once they lie within 0.02. A flip from 0.85 to −0.85 lands at
  // the first step, since 0.84 is already within 0.02 in magnitude. Only the landing is reported.
  if (m_bWidthGlide) {
    float w = m_filter.FreqWidth();
    const float t = m_fWidthTarget;
    if (w == t) {
      m_bWidthGlide = 0;
    } else {
      const float step = std::fabs(std::fabs(w) - std::fabs(t)) <= 0.3f ? 0.01f : 0.1f;
      w = w < t ? w + step : w - step;
      if (std::fabs(std::fabs(w) - std::fabs(t)) < 0.02f) {
        SendEvent(PLYEVT_FILTERWIDTH, FloatToParam(t), 0);
        m_bWidthGlide = 0;
        w = t;
      }
      m_filter.FreqWidth(w);
    }
  }
}

// ---- filter response ----------------------------------------------------------------------------

void CtovraPlayerLoop::CmdResponsePoints(int32_t n) {
  // A count of zero or less switches the report off and drops the buffer. k is the count divided
  // by 8 and rounded, 64 points giving 8, and each of the eight frequency steps is divided by k:
  // with 64 points they are 6, 8, 17, 54, 99, 262, 549 and 1499. When k comes out 0, the earlier
  // count and buffer stay as they were.
  if (n <= 0) {
    m_lResponsePoints = 0;
    m_lResponseK = 0;
    m_pResponseBuffer = nullptr;
    m_aResponseArmed.store(0, kRelaxed);
    return;
  }
  const int32_t k = static_cast<int32_t>(n * 0.125 + 0.5);
  // Fewer than 4 points give no sweep steps at all.
  if (k <= 0) return;
  static constexpr int32_t kSteps[8] = {50, 69, 139, 439, 799, 2099, 4399, 11999};
  // A buffer was handed over for the previous count: it may be too small for this one.
  if (n != m_lResponsePoints) {
    m_pResponseBuffer = nullptr;
    m_aResponseArmed.store(0, kRelaxed);
  }
  m_lResponsePoints = n;
  m_lResponseK = k;
  for (int i = 0; i < 8; ++i) m_awResponseSteps[i] = static_cast<unsigned short>(kSteps[i] / k);
}

// Arming lets every filter change queue a fresh fill. A null address, or a buffer offered before
// any count, clears count and buffer alike.
void CtovraPlayerLoop::CmdResponseBuffer(uintptr_t address) {
  // The buffer belongs to the count given before it: both are set, and cleared, together.
  if (address == 0 || m_lResponsePoints == 0) {
    m_pResponseBuffer = nullptr;
    m_lResponsePoints = 0;
    m_lResponseK = 0;
    m_aResponseArmed.store(0, kRelaxed);
    return;
  }
  m_pResponseBuffer = reinterpret_cast<int32_t*>(address);
  m_aResponseArmed.store(1, kRelaxed);
}

// Writes the count into the buffer's first word, then one word per point from 20 upward: the
// frequency in the upper 16 bits, and the response, clamped to ±360 and offset by 2000, in the
// lower 16 (1640 to 2360). The step index is i / k, so with k 8 the points run 20, 26, 32 … 62,
// then rise by 8. It stops after n points or once the frequency reaches 20000, so the buffer must
// hold n + 1 words.
void CtovraPlayerLoop::CmdResponseFill() {
  if (m_lResponsePoints <= 0 || !m_pResponseBuffer || m_lResponseK <= 0) return;
  const int32_t n = m_lResponsePoints, k = m_lResponseK;
  int32_t* buf = m_pResponseBuffer;
  buf[0] = n;
  uint32_t f = 20;
  for (int32_t i = 1;; ++i) {
    if (i - 1 >= n || (i - 1) / k > 8) break;
    const int32_t r = std::clamp<int32_t>(m_filter.GetResponse(f), -360, 360);
    buf[i] = static_cast<int32_t>((f << 16) | (static_cast<uint32_t>(r + 2000) & 0xFFFF));
    const int32_t step = i / k;
    f += step <= 7 ? m_awResponseSteps[step] : 0;
    if (f >= 20000) break;
  }
  SendEvent(PLYEVT_FILTERRESPONSE, 0, 0);
}

// Posts a fill instead of writing the buffer here, so the fill runs on the deck's command thread
// whichever thread reports the change; nothing is posted until a buffer is armed.
void CtovraPlayerLoop::OnFilterChange(void* deck) {
  auto* self = static_cast<CtovraPlayerLoop*>(deck);
  if (self->m_aResponseArmed.load(kRelaxed)) self->PostCommand(PLYCMD_RESPONSEFILL, 0, 0);
}

// ---- sync ---------------------------------------------------------------------------------------

void CtovraPlayerLoop::CmdSyncLock(uintptr_t p1, uintptr_t p2) {
  // Without a grid there is nothing to lock to: the lock is reported off, with p2 passed back
  // unchanged.
  if (HalfBeatLength() == 0) {
    SendEvent(PLYEVT_SYNCLOCK, 0, p2);
    return;
  }
  const float bpm = std::fabs(PlayedBpm());
  // Asked while playing, the lock is only armed: sample event 2 is placed on the first grid entry
  // after the current half beat that is not positive, and the lock takes hold when the audio
  // thread passes it or when ArmedSyncToLock settles it early. The event is disabled while its
  // settings change and enabled last, so the audio thread never meets it half set. With no such
  // entry it sits at the grid offset alone.
  if (p1 && InPlaying()) {
    SendEvent(PLYEVT_SYNCPENDING, 0, 0);
    const int64_t hb = HalfBeatLength();
    const int64_t g = FindHalfBeatPosition(m_playControl.GetPosition(), nullptr);
    int64_t i = g / hb + 1;
    const std::vector<int32_t>& grid = *m_pGrid;
    while (i >= 0 && i < m_lGridCount && grid[static_cast<size_t>(i)] > 0) ++i;
    const int64_t entry = (i >= 0 && i < m_lGridCount) ? std::llabs(int64_t(grid[static_cast<size_t>(i)])) : 0;
    m_events.Enabled(2, 0);
    m_events.UserWord(2, 0);
    m_events.SetEvent(2, smplEventTriggBoth, 1, 0);
    m_events.EventPosition(2, entry + GridOffset());
    m_events.Enabled(2, 1);
  } else if (p1) {
    // Asked while not playing, the lock holds at once.
    m_aSyncLock.store(1, kRelaxed);
    SendEvent(PLYEVT_SYNCLOCK, 1, FloatToParam(bpm));
  } else {
    // Turning the lock off also drops a pending arm and queues the base pitch back.
    m_events.Enabled(2, 0);
    m_aSyncLock.store(0, kRelaxed);
    SendEvent(PLYEVT_SYNCLOCK, 0, FloatToParam(bpm));
    PostCommand(PLYCMD_PITCH, FloatToParam(static_cast<float>(m_lBasePitch / 100000000.0)), 0);
    SendEvent(PLYEVT_PITCHRESTORED, 0, 0);
  }
}

// Settles a pending lock when the deck jumps or cues, since the armed position may then never be
// passed; with nothing armed it does nothing.
void CtovraPlayerLoop::ArmedSyncToLock() {
  if (!m_events.Enabled(2)) return;
  m_events.Enabled(2, 0);
  m_aSyncLock.store(1, kRelaxed);
  // Whoever saw the lock pending learns that it holds now.
  SendEvent(PLYEVT_SYNCLOCK, 1, FloatToParam(std::fabs(PlayedBpm())));
}

// ---- transport effects --------------------------------------------------------------------------

void CtovraPlayerLoop::ClearScript() {
  // The timer is stopped and the event disabled before the steps are zeroed, and the step index
  // goes back to 0, so a new script starts from its first step.
  m_events.Timed(3, 0, 0);
  m_events.Enabled(3, 0);
  for (ScriptStep& s : m_aScript) {
    s.delay.store(0, kRelaxed);
    s.command.store(0, kRelaxed);
    s.p1.store(0, kRelaxed);
    s.p2.store(0, kRelaxed);
  }
  m_aScriptStep.store(0, kRelaxed);
}

// Every effect but 3 needs a grid. Effect 3 fades the pitch, with 0 as the second argument when no
// fade runs and the deck moves or is stopped, and with the base pitch otherwise; the first
// argument changes sign when the deck plays reversed. The other effects are scripts of timed
// commands that the audio thread posts one by one.
void CtovraPlayerLoop::CmdTransportEffect(uint32_t effect) {
  const int64_t hb = HalfBeatLength();
  if (hb == 0 && effect != 3) return;
  ClearScript();
  const bool reversed = Reversed();
  if (effect == 3) {
    if (!m_pitch.IsFading() && (Speed() != 0 || !Running()))
      m_pitch.Fade(reversed ? 2000 : -2000, 0);
    else
      m_pitch.Fade(reversed ? -2000 : 2000, m_lBasePitch);
    return;
  }
  int n = 0;
  // Each step's delay counts from the step before it, in the units HalfBeatLength uses.
  auto add = [&](int64_t delay, uint32_t command, uintptr_t p1) {
    m_aScript[n].delay.store(delay, kRelaxed);
    m_aScript[n].command.store(command, kRelaxed);
    m_aScript[n].p1.store(p1, kRelaxed);
    m_aScript[n].p2.store(0, kRelaxed);
    ++n;
  };
  switch (effect) {
    case 0:
      // Effect 0 sets a loop of 4, halves it after 5 half beats and three more times 9 half beats
      // apart, and leaves it one half beat after the last halving.
      add(1, PLYCMD_CREATELOOP, 4);
      add(5 * hb, CMD_NOTEON, NOTE_LOOPHALF);
      add(9 * hb, CMD_NOTEON, NOTE_LOOPHALF);
      add(9 * hb, CMD_NOTEON, NOTE_LOOPHALF);
      add(9 * hb, CMD_NOTEON, NOTE_LOOPHALF);
      add(1 * hb, CMD_NOTEON, NOTE_LOOPOUT);
      break;
    case 1:
      // Effect 1 sets the loop and halves it at once, halves it again 7 half beats later and then
      // leaves it.
      add(1, PLYCMD_CREATELOOP, 4);
      add(1, CMD_NOTEON, NOTE_LOOPHALF);
      add(7 * hb, CMD_NOTEON, NOTE_LOOPHALF);
      add(1, CMD_NOTEON, NOTE_LOOPOUT);
      break;
    case 2:
      add(1, PLYCMD_SPIN, 1);
      break;
    case 4:
    case 5: {
      // Effects 4 and 5 wait until the half-beat position FindHalfBeatPosition gives, g − p ahead,
      // then jump one beat forward or two back.
      const int64_t p = m_playControl.GetPosition();
      const int64_t g = FindHalfBeatPosition(p, nullptr);
      add(g - p, PLYCMD_JUMPBEATS, IntToParam(effect == 4 ? 1 : -2));
      break;
    }
    // Any other effect leaves the script cleared and nothing armed.
    default:
      return;
  }
  // Slot 3 is tagged with the effect, the frame counter restarts, and the timer is set to the
  // first step's delay; ScriptEvent arms each step after it.
  m_events.UserWord(3, static_cast<int32_t>(effect));
  m_events.SetEvent(3, smplEventTriggBoth, 1, 0);
  m_events.FrameCounter(0);
  m_events.Timed(3, 1, m_aScript[0].delay.load(kRelaxed));
}

// Runs on the audio thread each time the script timer fires. The counter restarts and the timer is
// set to the next step's delay; a zero delay, as every step after the script's last has, leaves it
// unset and the script ends. The step's command is posted, not run, so it runs on the command
// thread.
int CtovraPlayerLoop::ScriptEvent() {
  m_events.FrameCounter(0);
  const int step = m_aScriptStep.load(kRelaxed);
  if (step < 0 || step >= kScriptSteps) return 0;
  if (step < kScriptSteps - 1) {
    const int64_t next = m_aScript[step + 1].delay.load(kRelaxed);
    if (next != 0) m_events.Timed(3, 1, next);
  }
  const uint32_t command = m_aScript[step].command.load(kRelaxed);
  // A step with no command is the end of a script cleared meanwhile.
  if (command != 0) PostCommand(command, m_aScript[step].p1.load(kRelaxed), m_aScript[step].p2.load(kRelaxed));
  m_aScriptStep.store(step + 1, kRelaxed);
  return 0;
}

// ---- audio-thread callback ----------------------------------------------------------------------

int CtovraPlayerLoop::OnSampleEvent(unsigned short index, void* deck) {
  // Called on the audio thread with the slot that fired: 0 and 1 belong to the loop, 2 is the
  // armed sync lock, 3 the effect script, and 4 to 7 post the automix sends.
  auto* self = static_cast<CtovraPlayerLoop*>(deck);
  switch (index) {
    case 0:
    case 1:
      return self->LoopWrap(index);
    case 2: {
      self->m_aSyncLock.store(1, kRelaxed);
      // The audio thread reads the atomic copy of the base pitch, not m_lBasePitch, which the
      // command thread writes.
      const float bpm = static_cast<float>(self->DeckBpm() *
                                           (static_cast<double>(self->m_aBasePitch.load(kRelaxed)) / 100000000.0));
      self->PostCommand(PLYCMD_SENDSYNCLOCK, 1, FloatToParam(bpm));
      return 1;
    }
    case 3:
      return self->ScriptEvent();
    case 4:
      self->PostCommand(PLYCMD_SENDAUTOMIXSTATE, 0, 0);
      return 1;
    case 5:
      self->PostCommand(PLYCMD_SENDAUTOMIXSTATE2, 0, 0);
      return 1;
    case 6:
      self->PostCommand(PLYCMD_SENDAUTOMIXSTATE3, 0, 0);
      return 1;
    case 7:
      self->PostCommand(PLYCMD_SENDAUTOMIXPOINT, 0, 0);
      return 1;
    default:
      return 1;
  }
}

// ---- notes --------------------------------------------------------------------------------------

int CtovraPlayerLoop::MidiNoteOn(unsigned short note) {
  switch (note) {
    case NOTE_PLAY:
      // A deck braked to speed 0, with m_bPaused clear and a base pitch that is not 0, restarts
      // its chain at the base pitch and has m_bPaused set before the simple player handles the
      // press.
      if (Speed() == 0 && !m_bPaused && m_lBasePitch != 0) {
        // Braked to a standstill: the play button starts the deck again at its pitch.
        StopChain();
        SetSpeed(m_lBasePitch);
        StartChain();
        m_bPaused = 1;
      }
      // Under sync lock the press also snaps a stopped deck to a half beat when quantise is on,
      // and drops any bend so the deck plays at its base pitch.
      if (m_aSyncLock.load(kRelaxed)) {
        if (m_bQuantise && !Running() && !m_bPaused)
          SetPlayPosition(FindHalfBeatPosition(m_playControl.GetPosition(), nullptr));
        if (Speed() != m_lBasePitch) {
          SetSpeed(m_lBasePitch);
          SendPitch(static_cast<float>(m_lBasePitch / 100000000.0));
        }
      }
      return CtovraPlayerSimple::MidiNoteOn(note);
    case NOTE_STORECUE:
      NoteLoopStoreCue();
      return 1;
    case NOTE_NEXTCUE:
    case NOTE_PREVCUE:
      // The selection moves one cue and stays between 0 and the last selectable cue; at either end
      // the press does nothing, and it never reaches the simple player.
      if (note == NOTE_NEXTCUE ? m_wSelectedCue + 1 < m_wCueCount / 2 : m_wSelectedCue > 0) {
        m_wSelectedCue = static_cast<unsigned short>(m_wSelectedCue + (note == NOTE_NEXTCUE ? 1 : -1));
        Publish();
        DoRefreshLoop(m_wSelectedCue);
        SendEvent(PLYEVT_CUESELECTED, m_wSelectedCue, 0);
      }
      return 1;
    case NOTE_CLEARCUE: {
      // The simple player's clear runs while m_cueWriter is held, as every cue write in this file
      // does.
      Hold hold(m_cueWriter);
      return CtovraPlayerSimple::MidiNoteOn(note);
    }
    case NOTE_FINEUP:
    case NOTE_FINEDOWN:
    case NOTE_COARSEUP:
    case NOTE_COARSEDOWN:
      // Under sync lock the pitch buttons are ignored; otherwise beat snap goes on and is reported
      // before the simple player changes the pitch.
      if (m_aSyncLock.load(kRelaxed)) return 1;
      m_aBeatSnap.store(1, kRelaxed);
      SendEvent(PLYEVT_NOTE79STATE, 1, 0);
      return CtovraPlayerSimple::MidiNoteOn(note);
    case NOTE_LASTCUE:
      // Goes back to the previously selected cue when it differs and can be selected; otherwise
      // the simple player handles the note.
      if (m_wLastCue != m_wSelectedCue && m_wLastCue < m_wCueCount / 2) {
        m_wSelectedCue = m_wLastCue;
        Publish();
        DoRefreshLoop(m_wSelectedCue);
        SendEvent(PLYEVT_CUESELECTED, m_wSelectedCue, 0);
        return 1;
      }
      return CtovraPlayerSimple::MidiNoteOn(note);
    case NOTE_REVERSE:
      if (m_aSyncLock.load(kRelaxed)) return 1;
      return CtovraPlayerSimple::MidiNoteOn(note);
    // Notes 49 to 52 set loops of 4, 8, 16 and 32 (4 shifted left by 0 to 3), or end the running
    // loop instead.
    case 49:
    case 50:
    case 51:
    case 52:
      if (LoopRunning())
        MidiNoteOn(NOTE_LOOPOUT);
      else
        DoOnCommand(PLYCMD_CREATELOOP, uintptr_t(4) << (note - 49), 0);
      break;
    case NOTE_LOOPIN:
      DoLoopIn();
      break;
    case NOTE_LOOPOUT:
      DoLoopOut();
      m_fLastPosition = 0;
      break;
    case NOTE_RELOOP:
      DoReLoop();
      break;
    case NOTE_WAITLOOP:
      // Each toggle asks for the opposite of the current state through its command, which also
      // reports the new state.
      DoOnCommand(PLYCMD_WAITLOOP, m_aWaitLoop.load(kRelaxed) == 0, 0);
      break;
    case NOTE_LOOPDOUBLE:
    case NOTE_LOOPHALF:
      DoLoopCutExpand(note == NOTE_LOOPHALF);
      break;
    case NOTE_SYNCLOCK:
      DoOnCommand(PLYCMD_SYNCLOCK, m_aSyncLock.load(kRelaxed) == 0, 0);
      break;
    case NOTE_SYNCHOLD:
      DoOnCommand(PLYCMD_SYNCHOLD, m_bSyncHold == 0, 0);
      break;
    case NOTE_QUANTISE:
      DoOnCommand(PLYCMD_QUANTISE, m_bQuantise == 0, 0);
      break;
    case NOTE_GRIDFINEUP:
    case NOTE_GRIDFINEDOWN:
      // Grid notes move the fine adjustment by 5; the command clamps it to ±100.
      DoOnCommand(PLYCMD_GRIDFINE, IntToParam(m_lGridFine + (note == NOTE_GRIDFINEUP ? 5 : -5)), 0);
      break;
    case NOTE_FILTERDOWN:
    case NOTE_FILTERUP:
    case NOTE_WIDTHDOWN:
    case NOTE_WIDTHUP:
    case NOTE_BLENDUP:
    case NOTE_BLENDDOWN:
      FilterNote(note);
      break;
    case 72:
    case 73:
    case 74:
    case 75:
    case 76:
    case 77: {
      static constexpr int32_t kShift[6] = {1, -1, 12, -12, 30, -30};
      // Notes 72 to 77 index the shift table from NOTE_SHIFTGRID: note 74 shifts by 12.
      DoOnCommand(PLYCMD_SHIFTGRID, IntToParam(kShift[note - NOTE_SHIFTGRID]), 0);
      break;
    }
    case NOTE_WIDTHFLIP: {
      // A flip glides to the negated width; at width 0 there is nothing to flip.
      const float w = -m_filter.FreqWidth();
      if (w != 0.0f) {
        m_fWidthTarget = w;
        m_bWidthGlide = 1;
      }
      break;
    }
    case NOTE_BEATSNAP:
      m_aBeatSnap.store(1, kRelaxed);
      SendEvent(PLYEVT_NOTE79STATE, 1, 0);
      break;
    case NOTE_RESTATSTART:
      // m_bRestAtZero stays clear while the note is held; its note-off sets it again.
      m_bRestAtZero = 0;
      break;
    default:
      break;
  }
  // Notes handled above with break still reach the simple player here; only those that return stop
  // above.
  return CtovraPlayerSimple::MidiNoteOn(note);
}

int CtovraPlayerLoop::MidiNoteOff(unsigned short note) {
  // Beat snap lasts only while note 79 is held.
  if (note == NOTE_BEATSNAP) {
    m_aBeatSnap.store(0, kRelaxed);
    SendEvent(PLYEVT_NOTE79STATE, 0, 0);
  } else if (note == NOTE_RESTATSTART) {
    m_bRestAtZero = 1;
  }
  return CtovraPlayerSimple::MidiNoteOff(note);
}

// Frequency presses step by FrequencyStep and stay within 20 to 20000: from 1000 downward the step
// of 250 gives 750. Width presses of 0.01 and blend presses of 0.05 that would leave ±1.05 or
// −0.05 to 1.05 are ignored rather than clamped. All three go through DoOnCommand, so the change
// is also reported.
void CtovraPlayerLoop::FilterNote(unsigned short note) {
  if (note == NOTE_FILTERDOWN || note == NOTE_FILTERUP) {
    const int64_t f = m_filter.Frequency();
    const int64_t step = FrequencyStep(static_cast<uint32_t>(f));
    int64_t r = note == NOTE_FILTERUP ? f + step : f - step;
    if (r <= 19) r = 20;
    if (r > 20000) r = 20000;
    DoOnCommand(PLYCMD_FILTERFREQ, static_cast<uintptr_t>(r), 0);
  } else if (note == NOTE_WIDTHDOWN || note == NOTE_WIDTHUP) {
    const float w = m_filter.FreqWidth() + (note == NOTE_WIDTHUP ? 0.01f : -0.01f);
    if (w < -1.05f || w > 1.05f) return;
    DoOnCommand(PLYCMD_FILTERWIDTH, FloatToParam(w), 0);
  } else {
    const float b = m_filter.Blend() + (note == NOTE_BLENDUP ? 0.05f : -0.05f);
    if (b < -0.05f || b > 1.05f) return;
    DoOnCommand(PLYCMD_FILTERBLEND, FloatToParam(b), 0);
  }
}

// ---- controllers --------------------------------------------------------------------------------

int CtovraPlayerLoop::MidiController(unsigned short controller, unsigned long value) {
  // Each controller takes the value as what it means to that controller (see the simple player).
  switch (controller) {
    // Pitch faders are handled here and never reach the simple player.
    case CTRL_PITCHUP:
    case CTRL_PITCHDOWN:
      PitchFader(controller, value);
      return 1;
    case CTRL_LOOPSIZE:
      // A relative code: 64 at rest, below 41 one way, anything else the other.
      if (value != 64) MidiNoteOn(value < 41 ? NOTE_LOOPDOUBLE : NOTE_LOOPHALF);
      break;
    case CTRL_MOVECUE:
      // Signed eighths of a beat: the controller's cue page moves back with -4.
      DoOnCommand(PLYCMD_MOVECUE, m_wSelectedCue, IntToParam(ParamToInt(value)));
      break;
    case CTRL_MOVELOOP:
      // 127 (a relative code's one step back) moves back; any other value moves forward.
      DoOnCommand(PLYCMD_MOVELOOP, IntToParam(value == 127 ? -1 : 1), 0);
      break;
    case CTRL_LOOP:
      // A length in beats; the command refuses lengths it has no loop for.
      if (LoopRunning())
        MidiNoteOn(NOTE_LOOPOUT);
      else
        DoOnCommand(PLYCMD_CREATELOOP, value, 0);
      break;
    default:
      break;
  }
  // Every other controller, those handled above included, then reaches the simple player.
  return CtovraPlayerSimple::MidiController(controller, value);
}

// The fader sets the base pitch; when the tempo with bend lands within 0.3 BPM of the other
// deck's, the base pitch is set to match it exactly. Without bend, a deck at 120 BPM with a fader
// giving 104990000 plays 125.988, 0.012 from the other deck's 126, so the base pitch becomes 126 /
// 120 = 1.05, or 105000000. In live pause only the base pitch changes.
void CtovraPlayerLoop::PitchFader(unsigned short controller, unsigned long value) {
  m_lBasePitch = FaderPitch(controller, value);
  const double deck = DeckBpm();
  // Close enough to the other deck's tempo: land on it exactly.
  if (m_fOtherBpm > 0 && deck > 0 &&
      std::fabs(deck * (double(m_lBasePitch) + m_lBendOffset) / 100000000.0 - m_fOtherBpm) < 0.3)
    m_lBasePitch = ClampToPitch(double(m_fOtherBpm) / deck * 100000000.0);
  if (!InLivePause()) SetSpeed(int64_t(m_lBasePitch) + m_lBendOffset);
  SendPitch(static_cast<float>(m_lBasePitch / 100000000.0));
}

// ---- transport buttons --------------------------------------------------------------------------

void CtovraPlayerLoop::DropLoopOfSelected() {
  // Only the selected cue's loop is dropped, and only when the loop events belong to it and a loop
  // is set. A running loop is reported as left, its end slot is cleared under m_cueWriter, both
  // loop events go, pending exit and halving requests are cancelled, and the loop info is sent
  // again.
  const unsigned short sel = m_wSelectedCue;
  if (m_events.UserWord(0) != sel || (LoopStart() == 0 && LoopEnd() == 0)) return;
  if (LoopRunning()) SendEvent(PLYEVT_LOOPEXIT, sel, 0);
  {
    Hold hold(m_cueWriter);
    m_pReader->ClearCue(EndSlot(sel));
  }
  m_events.Clear(0);
  m_events.Clear(1);
  m_aExitRequest.store(0, kRelaxed);
  m_aHalvePending.store(0, kRelaxed);
  DoSendLoopInfo();
}

// Sets the transport back to normal speed and any waiting loop off first. When the chain runs with
// m_bPaused or m_bTemporaryPlay set, the current position is saved as the selected cue and the
// deck stops there. Otherwise a stopped deck goes from the cue to the rest position, or to the cue
// when it is filled or m_bRestAtZero is set, or to the start point; a running deck stops on the
// cue or the rest position. Both flags are cleared and the position reported at the end.
void CtovraPlayerLoop::DoNoteCue() {
  m_transport.Speed(kNormal);
  DoWaitLoop(0);
  const float scale = m_convertor.Scale();
  const unsigned short sel = m_wSelectedCue;
  if (Running() && (m_bPaused || m_bTemporaryPlay)) {
    StopChain();
    m_bPaused = 0;  // before the report, which tells of a stopped deck
    DropLoopOfSelected();
    const int64_t pos = m_playControl.GetPosition();
    {
      Hold hold(m_cueWriter);
      m_pReader->SaveCue(sel, pos, scale);
    }
    SendEvent(PLYEVT_CUED, ToMs(pos), 0);
    if (m_bTemporaryPlay) SendEvent(PLYEVT_STEPCUED, ToMs(pos), 0);
    SetPlayPosition(m_pReader->GetCuePosition(sel, scale));
  } else {
    const int64_t cuePos = m_pReader->GetCuePosition(sel, scale);
    const bool filled = !m_pReader->IsCueEmpty(sel);
    if (!Running() && !m_bPaused) {
      if (m_playControl.GetPosition() == cuePos) {
        SetPlayPosition(RestPosition());
        SendEvent(PLYEVT_STOPPED, ToMs(RestPosition()), 0);
      } else if (filled || m_bRestAtZero) {
        SetPlayPosition(cuePos);
        SendEvent(filled ? PLYEVT_CUED : PLYEVT_STOPPED, 0, 0);
      } else {
        SetPlayPosition(m_llStartPoint);
        SendEvent(PLYEVT_STOPPED, 0, 0);
      }
    } else {
      StopChain();
      m_bPaused = 0;
      const int64_t to = filled ? cuePos : RestPosition();
      SetPlayPosition(to);
      SendEvent(filled ? PLYEVT_CUED : PLYEVT_STOPPED, ToMs(to), 0);
    }
    ArmedSyncToLock();
  }
  m_bTemporaryPlay = 0;
  m_bPaused = 0;
  SendPosition();
}

// Every position change that comes through here also settles an armed sync lock.
void CtovraPlayerLoop::DoSetPosition(long frames) {
  CtovraPlayerSimple::DoSetPosition(frames);
  ArmedSyncToLock();
}

// Drops the selected cue's loop first. In live pause the press acts as a cue press, and a deck
// that is not running or has m_bPaused set stores nothing. Otherwise the cue goes to the half-beat
// position found from a point two blocks behind the playhead in the direction of play (512 frames
// with blocks of 256), no earlier than frame 0, and is saved from the cache under m_cueWriter.
void CtovraPlayerLoop::NoteLoopStoreCue() {
  DropLoopOfSelected();
  if (InLivePause()) {
    MidiNoteOn(NOTE_CUE);
    return;
  }
  if (!Running() || m_bPaused) return;
  const int64_t frames = 2 * int64_t(m_playControl.FrameSize());
  const bool reversed = Reversed();
  int64_t p = FindHalfBeatPosition(m_playControl.GetPosition() + (reversed ? frames : -frames), nullptr);
  if (p < 0) p = 0;
  Hold hold(m_cueWriter);
  m_pReader->SaveCueFromCache(m_wSelectedCue, p, 0, m_convertor.Scale());
}

}  // namespace OrvaneSDK
