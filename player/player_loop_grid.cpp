// The loop deck's beat grid, tempo and auto-mix points: set up from the track when it loads, kept
// while it plays, all on the deck's command thread inside the deck's reactions to its own events.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "player/player_loop.h"
#include "recordcase/cue.h"
#include "recordcase/track.h"

using Orvane::Recordcase::OVCue;
using Orvane::Recordcase::OVTrack;

namespace OrvaneSDK {

namespace {
// Sets up and keeps the deck's grid state, which starts from a clean slate on each load or unload.
// LoadSetup derives the start and auto-mix points from the cues, lets ReadGrid fill m_loaded from
// the track's beat blob, then moves the rest position onto a nearby bar. Grid entries are
// half-beat positions in chain samples, and a negative entry marks a bar start. FindHalfBeat snaps
// positions to whichever grid m_pGrid points at: either m_loaded, or m_own after DoStepBpm
// re-spaces it. Every grid rewrite holds m_gridLock, so the audio thread's snap can only try the
// lock and keep the position when it fails.
constexpr auto kRelaxed = std::memory_order_relaxed;

// The number after "key" in the grid text, read as atoi/atof would but always in the C locale:
// leading blanks, an optional sign, digits. 0 when the key is missing or no number follows.
template <typename T>
T FieldOf(std::string_view text, std::string_view key) {
  // Only the first occurrence of the key is read.
  const size_t at = text.find(key);
  if (at == std::string_view::npos) return T{};
  const char* p = text.data() + at + key.size();
  const char* end = text.data() + text.size();
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  // from_chars accepts a minus but not a plus, so the plus is stepped over to match atoi; negative
  // values come through and are refused by the caller.
  if (p < end && *p == '+') ++p;
  T value{};
  // A parse that finds no digits, or a value out of range for T, gives 0; parsing stops at the
  // first character that cannot continue the number.
  if (std::from_chars(p, end, value).ec != std::errc()) return T{};
  return value;
}

// Saturating float-to-int32 conversion. NaN, the only value unequal to itself, gives 0, and values
// beyond either limit clamp to it, because a plain cast of those is undefined.
int32_t ToInt32(float v) {
  if (!(v == v)) return 0;
  if (v >= 2147483520.0f) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Gives 0 for a null array, an index past the end, a failed At or an item that is not an OVCue.
// The item fetched by At is released whether or not it was a cue.
int64_t CuePositionOf(Orvane::OVArray* cues, uint32_t index) {
  Orvane::OVObject* item = nullptr;
  if (!cues || index >= cues->Count() || cues->At(index, &item) != 0 || !item) return 0;
  int64_t position = 0;
  if (auto* cue = dynamic_cast<OVCue*>(item)) position = cue->Position();
  item->Release();
  return position;
}
}  // namespace

// ---- own events ---------------------------------------------------------------------------------

void CtovraPlayerLoop::OnEvent(uint32_t source, uint32_t code, uintptr_t p1, uintptr_t) {
  // Only this deck's own events change its grid and loop state.
  if (source != SourceId()) return;
  switch (code) {
    case PLYEVT_LENGTH:
      OnLength();
      break;
    case PLYEVT_LOADED:
      LoadSetup(reinterpret_cast<OVTrack*>(p1));
      break;
    case PLYEVT_UNLOADED:
      OnUnloaded();
      break;
    case PLYEVT_AUTOMIXPOINT:
    case PLYEVT_STOPPED:
      // Auto-mix and stop first leave any loop, then reset loop progress like a cue, then end the
      // wait loop and script like a pause.
      DoTurnOffLoopState();
      [[fallthrough]];
    case PLYEVT_CUED:
      SendEvent(PLYEVT_LOOPPROGRESS, 0, 0);
      [[fallthrough]];
    case PLYEVT_PAUSED:
      DoWaitLoop(0);
      ClearScript();
      break;
    case PLYEVT_PITCH:
      // p1 carries the pitch factor as a float, and the BPM sent is the deck's tempo scaled by it.
      SendEvent(PLYEVT_BPM, FloatToParam(ParamToFloat(p1) * DeckBpm()), IntToParam(HalfBeatLength()));
      break;
    default:
      break;
  }
}

void CtovraPlayerLoop::OnLength() {
  const int64_t length = ChainLength();
  // A zero length leaves the auto-mix events and the end event untouched.
  if (length == 0) return;
  const int64_t rate = ChainRate();
  // A point from cues or load that lies past the real length is pulled back. For example, rate
  // 44100 and length 1,000,000 give 1,000,000 - 220,500 = 779,500.
  if (length <= m_llAutoMixPoint) {
    // A track shorter than the lead-out has its point at its end, never before its start.
    m_llAutoMixPoint = length > 5 * rate ? length - 5 * rate : length;
    DoSetupAutoMix(m_llAutoMixPoint);
  }
  // Event 7 fires once in forward play at the track's length, armed in the same four steps
  // DoSetupAutoMix uses.
  m_events.UserWord(7, 0);
  m_events.EventPosition(7, length);
  m_events.SetEvent(7, smplEventTriggForward, 1, 1);
  m_events.Enabled(7, 1);
}

void CtovraPlayerLoop::OnUnloaded() {
  // The loop is left before ClearAll, so DoTurnOffLoopState still sees it running and sends its
  // exit.
  DoWaitLoop(0);
  DoTurnOffLoopState();
  m_events.ClearAll();
  ClearScript();
  m_aExitRequest.store(0, kRelaxed);
  m_aHalvePending.store(0, kRelaxed);
  m_aCounterStarted.store(0, kRelaxed);
  m_aDeckBpm.store(0.0f, kRelaxed);
  m_fTrackBpm = 0;
  SendEvent(PLYEVT_BEATMS, 0, 0);
  // Sync-lock off is announced only when it was on.
  if (m_aSyncLock.load(kRelaxed)) SendEvent(PLYEVT_SYNCLOCK, 0, 0);
  m_aSyncLock.store(0, kRelaxed);
  ClearGrid();
}

void CtovraPlayerLoop::ClearGrid() {
  // The audio thread's snap only try-locks this, so it never reads a half-cleared grid.
  Hold hold(m_gridLock);
  std::fill(m_loaded.begin(), m_loaded.end(), 0);
  std::fill(m_own.begin(), m_own.end(), 0);
  // Points back at the loaded grid, dropping any grid built by DoStepBpm.
  m_pGrid = &m_loaded;
  m_lGridCount = 0;
  m_lLoadedCount = 0;
  m_lGridShift = 0;
  m_aGridOffset.store(0, kRelaxed);
  // A track without a grid must not inherit the previous track's beat spacing.
  m_aHalfBeat.store(0, kRelaxed);
  m_lLoadedHalfBeat = 0;
}

// ---- load set-up --------------------------------------------------------------------------------

int CtovraPlayerLoop::ReadGrid(OVTrack* track, bool* stop) {
  // Returns 1 when a grid was read and 0 otherwise. It sets *stop when the text has a zero list
  // size, sample rate or sync length, and LoadSetup then ends all further set-up.
  const char* data = track ? track->BeatData() : nullptr;
  const uint32_t records = track ? track->BeatDataLength() : 0;
  if (!data || records == 0) return 0;
  // The blob comes from a library file: nothing in it is trusted. The text block must lie inside it,
  // and the text is read no further than its 256 bytes: one that fills them has no terminator. The
  // records it announces must lie before the text.
  const size_t bytes = size_t(records) * 8;
  // BeatDataLength counts 8-byte records, and the text is the last kGridTextBytes bytes of them.
  if (bytes < kGridTextBytes) return 0;
  const char* text = data + bytes - kGridTextBytes;
  const char* nul = static_cast<const char*>(std::memchr(text, 0, kGridTextBytes));
  const std::string_view fields(text, nul ? static_cast<size_t>(nul - text) : kGridTextBytes);
  if (fields.empty()) return 0;

  // Tempo and half beat are zeroed first, so no return below leaves the previous track's values.
  m_fTrackBpm = 0;
  {
    Hold hold(m_gridLock);
    m_aHalfBeat.store(0, kRelaxed);
    m_lLoadedHalfBeat = 0;
  }
  const int64_t n = FieldOf<int64_t>(fields, "listsize:");
  const int64_t r = FieldOf<int64_t>(fields, "smplrate:");
  const int64_t s = FieldOf<int64_t>(fields, "synclength:");
  double bpm = FieldOf<double>(fields, "bpm:");
  // A NaN, infinite or negative tempo counts as none.
  if (!std::isfinite(bpm) || bpm < 0) bpm = 0;
  m_fTrackBpm = static_cast<float>(bpm);
  // Stored before the zero checks, so a load stopped by them keeps the text's tempo as the deck's.
  m_aDeckBpm.store(m_fTrackBpm, kRelaxed);
  if (r == 0 || n == 0 || s == 0) {
    *stop = true;
    return 0;
  }
  // held counts the records before the text; the list must fit there and within kMaxGridEntries,
  // and rate and sync length must fit int32.
  const int64_t held = int64_t(records) - kGridTextBytes / 8;
  if (n < 0 || r < 0 || s < 0 || n > held || n > kMaxGridEntries || r > std::numeric_limits<int32_t>::max() ||
      s > std::numeric_limits<int32_t>::max())
    return 0;

  // Rescales blob positions to the chain's rate. For example, 48000 in the text and 44100 in the
  // chain give 0.91875, so a sync length of 24000 becomes a half beat of 22050.
  const float ratio = static_cast<float>(ChainRate()) / static_cast<float>(r);
  const int32_t hb = ToInt32(static_cast<float>(s) * ratio);
  {
    Hold hold(m_gridLock);
    // Holds n + 1 entries with the last left at 0. The grid event below passes only the pointer
    // and the rate.
    m_loaded.assign(static_cast<size_t>(n) + 1, 0);
    for (int64_t i = 0; i < n; ++i) {
      // Each big-endian record passes through float before scaling, so large positions keep only
      // float precision.
      const float record = static_cast<float>(Orvane::Recordcase::GetBigEndian64(data + i * 8));
      m_loaded[static_cast<size_t>(i)] = ToInt32(record * ratio);
    }
    m_pGrid = &m_loaded;
    m_lGridCount = static_cast<int32_t>(n);
    m_lLoadedCount = static_cast<int32_t>(n);
    m_aHalfBeat.store(hb, kRelaxed);
    m_lLoadedHalfBeat = hb;
  }
  // Sent outside the lock, carrying a pointer into m_loaded's storage that the next assign may
  // replace.
  SendEvent(PLYEVT_BEATGRID, reinterpret_cast<uintptr_t>(m_pGrid->data()), ChainRate());
  return 1;
}

void CtovraPlayerLoop::LoadSetup(OVTrack* track) {
  // Every load resets the points, cue array and grid, even when the track is null.
  m_llStartPoint = 0;
  m_llAutoMixPoint = 0;
  m_llStoredPosition = 0;
  if (m_pCueArray) m_pCueArray->Release();
  m_pCueArray = nullptr;
  ClearGrid();
  if (!track) return;

  const int64_t length = ChainLength();
  const int64_t rate = ChainRate();
  const float scale = m_convertor.Scale();
  Orvane::OVArray* cues = nullptr;
  // The array is kept only when Cues succeeds, and its reference is released on the next load.
  if (track->Cues(&cues) == 0) m_pCueArray = cues;
  // Cue positions are scaled by the convertor and clamped into 0..length.
  auto scaled = [&](int64_t p) {
    int64_t v = static_cast<int64_t>(static_cast<float>(p) * scale);
    return std::clamp<int64_t>(v, 0, std::max<int64_t>(length, 0));
  };
  // With at least four cues, cue 1 is the start point and cue 2 the auto-mix point. Otherwise the
  // start is 0 and auto-mix lies 5 * rate samples before the end, or at the end of a shorter
  // track.
  if (m_pCueArray && m_pCueArray->Count() >= 4) {
    m_llStartPoint = scaled(CuePositionOf(m_pCueArray, 1));
    m_llAutoMixPoint = scaled(CuePositionOf(m_pCueArray, 2));
  } else {
    m_llStartPoint = 0;
    m_llAutoMixPoint = length > 5 * rate ? length - 5 * rate : std::max<int64_t>(length, 0);
  }
  m_llStoredPosition = m_llStartPoint;

  bool stop = false;
  const int haveGrid = ReadGrid(track, &stop);
  // A grid text with a zero field ends set-up here, and no BPM, position or auto-mix events
  // follow.
  if (stop) return;
  // Without a grid, receivers get a null grid pointer.
  if (!haveGrid) SendEvent(PLYEVT_BEATGRID, 0, ChainRate());
  SendEvent(PLYEVT_GRIDOFFSET, IntToParam(GridOffset()), ChainRate());

  // The track's own BPM replaces the one read from the grid text.
  double bpm = track->BPM();
  if (!std::isfinite(bpm) || bpm < 0) bpm = 0;
  m_fTrackBpm = static_cast<float>(bpm);
  // The deck's BPM is the track's tempo at normal speed, as every other use of it (matching, sync,
  // loop lengths, BPM steps) takes it; the pitch the deck stands at is applied where it is needed.
  m_aDeckBpm.store(m_fTrackBpm, kRelaxed);
  // A zero half beat turns snapping off, because FindHalfBeat then returns positions unchanged.
  if (m_fTrackBpm == 0) {
    Hold hold(m_gridLock);
    m_aHalfBeat.store(0, kRelaxed);
  }
  // A Speed of 100000000 reports the track's tempo unchanged.
  SendEvent(PLYEVT_BPM, FloatToParam(static_cast<float>(m_fTrackBpm * (Speed() / 100000000.0))),
            IntToParam(HalfBeatLength()));
  // Milliseconds per beat: 120 BPM gives 500.
  SendEvent(PLYEVT_BEATMS, m_fTrackBpm != 0 ? FloatToParam(60000.0f / m_fTrackBpm) : 0, 0);

  // Without a grid, the rest position and auto-mix point come straight from the cues.
  if (m_lGridCount == 0) {
    DoSetupAutoMix(m_llAutoMixPoint);
    SetPlayPosition(RestPosition());
    return;
  }

  const std::vector<int32_t>& grid = *m_pGrid;
  const int32_t count = m_lGridCount;
  const int64_t hb = HalfBeatLength();
  if (count > 4) {
    // A bar start at or after the start point, moved back onto a whole beat near the start point.
    const int64_t near = rate / 20;
    for (int32_t i = 0; i < count; ++i) {
      const int64_t e = grid[static_cast<size_t>(i)];
      // Only bar starts, which are negative entries, at or after the start point are considered,
      // and the first one found wins.
      if (e > 0 || std::llabs(e) < m_llStartPoint) continue;
      int64_t at = std::llabs(e);
      // A bar more than near past the start point is walked back, one entry at a time, until an
      // entry lies within near of the start point or at or before it.
      if (at - m_llStartPoint > near && i > 0) {
        int steps = 0;
        int32_t j = i;
        while (j > 0) {
          --j;
          ++steps;
          at = std::llabs(int64_t(grid[static_cast<size_t>(j)]));
          if (std::llabs(at - m_llStartPoint) <= near || at <= m_llStartPoint) break;
        }
        // An odd step count ends on an off beat, so one more half beat is taken off. For example,
        // a bar at 100000 walked back 3 steps to 70000 with hb 10000 stores 60000.
        m_llStoredPosition = std::max<int64_t>(0, at - (steps % 2 ? hb : 0));
      } else {
        m_llStoredPosition = at;
      }
      break;
    }
  }
  SetPlayPosition(RestPosition());

  int64_t point = m_llAutoMixPoint;
  // With beat snap on, the auto-mix point moves to the last bar start before it, searching down
  // from the end no lower than entry 2; if none is found it stays.
  if (BeatSnap() && count - 1 > 1) {
    for (int32_t i = count - 1; i >= 2; --i) {
      const int64_t e = grid[static_cast<size_t>(i)];
      if (e < 0 && -e < point) {
        point = -e;
        break;
      }
    }
  }
  DoSetupAutoMix(point);
}

// Arms three forward events: event 4 at 15 * rate before the point, event 5 at the point and event
// 6 at 5 * rate after it. Event 4 goes to the track's end when the point lies within 15 * rate of
// the start. For example, rate 44100 and point 1,000,000 give 338,500, 1,000,000 and 1,220,500.
void CtovraPlayerLoop::DoSetupAutoMix(int64_t point) {
  const int64_t rate = ChainRate();
  if (point < 0) point = 0;
  auto arm = [&](uint16_t index, int64_t at) {
    m_events.UserWord(index, 0);
    m_events.EventPosition(index, at);
    m_events.SetEvent(index, smplEventTriggForward, 1, 1);
    m_events.Enabled(index, 1);
  };
  arm(4, point > 15 * rate ? point - 15 * rate : ChainLength());
  arm(5, point);
  arm(6, point + 5 * rate);
}

// ---- grid operations ----------------------------------------------------------------------------

int64_t CtovraPlayerLoop::FindHalfBeat(int64_t position, int* isBarStart) const {
  const int64_t hb = m_aHalfBeat.load(kRelaxed);
  // No half beat means there is no grid to snap to.
  if (hb == 0) return position;
  const double index = static_cast<double>(position) / static_cast<double>(hb);
  if (isBarStart) *isBarStart = 0;
  // The index is truncated toward zero: a position less than one half beat before the grid's origin
  // belongs to its first half beat, and only one a whole half beat or more before it lies outside.
  if (!(index > -1.0) || index >= static_cast<double>(m_lGridCount)) return position;
  int64_t i = static_cast<int64_t>(index);
  // Snaps only with beat snap on and below the last entry, which keeps the window i-1..i+1 inside
  // the list.
  if (!m_aBeatSnap.load(kRelaxed) || i >= int64_t(m_lGridCount) - 1) return position;
  // Index 0 is raised to 1, so the window starts at entry 0.
  if (i == 0) i = 1;
  const std::vector<int32_t>& grid = *m_pGrid;
  const int64_t offset = m_aGridOffset.load(kRelaxed);
  // Only an entry nearer than 10000 samples wins; otherwise the position comes back unchanged.
  int64_t best = -1, bestDistance = 10000;
  for (int64_t j = i - 1; j <= i + 1; ++j) {
    // Distances include the grid offset set by DoShiftBpm.
    const int64_t d = std::llabs(std::llabs(int64_t(grid[static_cast<size_t>(j)])) + offset - position);
    if (d < bestDistance) {
      bestDistance = d;
      best = j;
    }
  }
  if (best < 0) return position;
  const int32_t e = grid[static_cast<size_t>(best)];
  if (isBarStart && e < 0) *isBarStart = 1;
  return std::llabs(int64_t(e)) + offset;
}

int64_t CtovraPlayerLoop::FindHalfBeatPosition(int64_t position, int* isBarStart) {
  return FindHalfBeat(position, isBarStart);
}

int64_t CtovraPlayerLoop::SnapOnAudioThread(int64_t position) {
  // The command thread may be rebuilding the grid: then the position stays as it is.
  if (!m_gridLock.TryLock()) return position;
  const int64_t snapped = FindHalfBeat(position, nullptr);
  m_gridLock.Unlock();
  return snapped;
}

// Each step moves the grid by HalfBeatLength()/60 samples, and steps of 0 reset the shift. When
// the shift leaves 0..119, every mark is cleared and every 8th entry is marked again from a new
// start. For example, a first bar at entry 3 moves to entry 5 going up and to entry 1 going down.
void CtovraPlayerLoop::DoShiftBpm(int steps) {
  if (m_lGridCount == 0) return;
  {
    Hold hold(m_gridLock);
    std::vector<int32_t>& grid = *m_pGrid;
    const int32_t count = m_lGridCount;
    int64_t shift = steps == 0 ? 0 : int64_t(m_lGridShift) + steps;
    if (shift >= 120 || shift < 0) {
      int32_t b = -1;
      for (int32_t i = 0; i < count; ++i)
        if (grid[static_cast<size_t>(i)] < 0) {
          b = i;
          break;
        }
      const int32_t start = b < 0 ? 0 : (b + (shift >= 120 ? 2 : 6)) % 8;
      for (int32_t i = 0; i < count; ++i) grid[static_cast<size_t>(i)] = std::abs(grid[static_cast<size_t>(i)]);
      for (int32_t i = start; i < count; i += 8) grid[static_cast<size_t>(i)] = -grid[static_cast<size_t>(i)];
    }
    // Normalised into 0..119, so 121 gives 1 and -1 gives 119.
    m_lGridShift = static_cast<int32_t>(((shift % 120) + 120) % 120);
    // For example, a half beat of 22050 and a shift of 30 give (22050/60)*30 = 367*30 = 11010.
    m_aGridOffset.store((HalfBeatLength() / 60) * m_lGridShift, kRelaxed);
  }
  SendEvent(PLYEVT_GRIDOFFSET, IntToParam(GridOffset()), ChainRate());
  SendEvent(PLYEVT_BEATGRID, reinterpret_cast<uintptr_t>(m_pGrid->data()), ChainRate());
}

void CtovraPlayerLoop::DoStepBpm(int up) {
  const float deck = DeckBpm();
  // The shift is dropped even when no step follows below.
  if (deck == 0.0f) return;
  {
    Hold hold(m_gridLock);
    m_lGridShift = 0;
    m_aGridOffset.store(0, kRelaxed);
  }
  const float track = m_fTrackBpm;
  if (track <= 0.0f) return;
  static constexpr float kRatio[21] = {0.5714286f * 0.5f, 0.625f * 0.5f, 0.7518797f * 0.5f, 0.5f, 0.5714286f,
                                       0.625f,           1.33f * 0.5f,  0.7518797f,         1.6f * 0.5f,
                                       1.75f * 0.5f,     1.0f,          0.5714286f * 2,     0.625f * 2,
                                       1.33f,            0.7518797f * 2, 1.6f,              1.75f,
                                       2.0f,             1.33f * 2,     1.6f * 2,           1.75f * 2};
  float chosen = 0;
  // kRatio rises from index 0 to 20, with 1.0 at index 10. Going up picks the first tempo more
  // than 5 BPM above the deck, or else the top one; going down picks the last tempo more than 5
  // BPM below, or else the lowest. For example, track 120 and deck 120 going up give 120 *
  // kRatio[11], about 137.14.
  if (up) {
    chosen = track * kRatio[20];
    for (int k = 0; k <= 20; ++k)
      if (deck < track * kRatio[k] - 5.0f) {
        chosen = track * kRatio[k];
        break;
      }
  } else {
    chosen = track * kRatio[0];
    for (int k = 20; k >= 0; --k)
      if (track * kRatio[k] + 5.0f < deck) {
        chosen = track * kRatio[k];
        break;
      }
  }
  // Tempos outside 50..270 leave the grid and deck tempo as they were.
  if (chosen < 50.0f || chosen > 270.0f) return;

  // The grid as loaded, re-spaced; the loaded count is what holds entries (the allocation may be
  // larger after a longer track).
  const float entries = static_cast<float>(m_lLoadedCount) * chosen / track;
  if (!(entries >= 0.0f) || entries > static_cast<float>(kMaxGridEntries)) return;
  const uint32_t n = static_cast<uint32_t>(entries);
  {
    Hold hold(m_gridLock);
    m_own.assign(size_t(n) + 1, 0);
    m_pGrid = &m_own;
    m_lGridCount = static_cast<int32_t>(n);
    // The half beat shrinks as the tempo rises: 22050 * 120 / 137.14 gives 19293.
    const int32_t hb = ToInt32(static_cast<float>(m_lLoadedHalfBeat) * track / chosen);
    m_aHalfBeat.store(hb, kRelaxed);
    m_aDeckBpm.store(chosen, kRelaxed);
    if (m_lLoadedCount > 0) {
      // x follows the matching loaded index. A computed entry within 100 samples of loaded entry x
      // takes that entry and restarts the spacing from it, which re-locks the grid to loaded
      // beats. Once x reaches the loaded count, the remaining entries stay 0.
      const float step = track / chosen;
      float x = 0.0f;
      int64_t anchor = std::llabs(int64_t(m_loaded[0]));
      int64_t j = 0;
      for (uint32_t i = 0; i < n; ++i) {
        int64_t entry = anchor + int64_t(hb) * j;
        const int64_t o = std::llabs(int64_t(m_loaded[static_cast<size_t>(x)]));
        if (std::llabs(entry - o) < 100) {
          entry = o;
          anchor = o;
          j = 0;
        }
        m_own[i] = static_cast<int32_t>(std::clamp<int64_t>(entry, 0, std::numeric_limits<int32_t>::max()));
        x += step;
        ++j;
        if (x >= static_cast<float>(m_lLoadedCount)) break;
      }
    }
    // Loaded bar marks are not carried over, because entries are built from absolute values;
    // instead every 8th entry from 0 becomes a bar start.
    for (uint32_t i = 0; i < n; i += 8) m_own[i] = -m_own[i];
  }
  SendEvent(PLYEVT_BPM, FloatToParam(static_cast<float>(chosen * (Speed() / 100000000.0))),
            IntToParam(HalfBeatLength()));
  SendEvent(PLYEVT_GRIDOFFSET, 0, ChainRate());
  SendEvent(PLYEVT_BEATGRID, reinterpret_cast<uintptr_t>(m_pGrid->data()), ChainRate());
}

}  // namespace OrvaneSDK
