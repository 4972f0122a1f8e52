/*
 * Drives the TCU controller by turning engine controller events and track-reader playlist events
 * into deck state, LED changes and LCD pages, and by turning the unit's own notes and controller
 * messages into browsing, loading and settings commands. Initialize registers with the command
 * target and creates the reader, then Connect opens the USB output and marks every deck area for a
 * full redraw. Display work is paced by OnRefreshTick, which runs on EVT_IDLEDONE: m_lRefreshTick
 * starts at kStartupTicks and counts up through negative values, draws the recordcase page and
 * enumerates playlists at -1, and from 0 on cycles modulo kTickCycle. Event handlers mostly store
 * values in the Deck entries and raise changed or redraw flags, and the tick draws them. Playlists
 * are reference-counted: each one held in m_playlists or m_pCurrentPlaylist carries a Retain that
 * ReleaseAllPlaylists gives back.
 */
#include "engine/tcu/tcu_driver.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "engine/controllers.h"
#include "recordcase/playlist.h"
#include "recordcase/reader.h"
#include "recordcase/recordcase.h"
#include "recordcase/track.h"

namespace OrvaneSDK {

using Orvane::Recordcase::OVPlaylist;
using Orvane::Recordcase::OVReader;
using Orvane::Recordcase::OVRecordcase;
using Orvane::Recordcase::OVTrack;
namespace rc = Orvane::Recordcase;

namespace {

// A track must report exactly this format string for Loaded to set the deck's kind to 2; any other
// format, or none, gives 0.
constexpr char kMp3Format[] = "MPEG-1, Layer 3";

// Copies the text, as TcuFitText fits it to `bytes`, into a fixed array. snprintf also cuts it to
// N - 1 characters and terminates it, so the array bound wins when it is the smaller of the two.
template <size_t N>
void Render(char (&out)[N], const char* text, size_t bytes) {
  std::snprintf(out, N, "%s", TcuFitText(text, bytes).c_str());
}

}  // namespace

// The object is allocated on the heap and destroyed by Release.
CtovraControllerTcu* CtovraControllerTcu::Create() { return new CtovraControllerTcu(); }

void CtovraControllerTcu::Release() { delete this; }

// Room for kSlots playlist pointers is reserved up front. More can still be pushed, but only the
// first kSlots take part in slot tracking.
CtovraControllerTcu::CtovraControllerTcu() : CtovraTcuInput(nullptr) { m_playlists.reserve(kSlots); }

CtovraControllerTcu::~CtovraControllerTcu() { Uninitialize(); }

// Returns 0 without changing anything when either pointer is null, and otherwise returns the
// result of Connect. A failed reader creation does not fail Initialize, because every reader use
// below is guarded by a null test.
int CtovraControllerTcu::Initialize(ItovraCommandTarget* commandTarget, OVRecordcase* recordcase) {
  if (!commandTarget || !recordcase) return 0;
  m_pTarget = commandTarget;
  m_pControllers = commandTarget;
  // The start-up countdown restarts, so nothing is drawn and the unit's notes are not overridden
  // until the tick reaches -1.
  m_lRefreshTick = kStartupTicks;
  m_pTarget->RegisterHandler(this);
  if (OVReader::Create(SRC_TCUREADER, &m_pReader) == 0 && m_pReader) {
    m_pReader->Initialize(recordcase);
    m_pReader->RegisterHandler(this);
  }
  return Connect();
}

// Tears down in this order: connection, playlist references, reader, then the target registration.
// Nulling the pointers lets the destructor's own call skip the reader and target steps after an
// explicit Uninitialize.
void CtovraControllerTcu::Uninitialize() {
  Disconnect();
  ReleaseAllPlaylists();
  if (m_pReader) {
    m_pReader->Uninitialize();
    m_pReader->UnregisterHandler(this);
    m_pReader->Release();
    m_pReader = nullptr;
  }
  if (m_pTarget) m_pTarget->UnregisterHandler(this);
  m_pTarget = nullptr;
  m_pControllers = nullptr;
}

void CtovraControllerTcu::RegisterUsbNotification(ItovraCommandTarget* target) {
  CtovraUsb::RegisterUsbNotification(target, TCU_VENDORID, TCU_PRODUCTID);
}

void CtovraControllerTcu::UnregisterUsbNotification() { CtovraUsb::UnregisterUsbNotification(); }

int CtovraControllerTcu::Connect() {
  // An existing connection returns 1 at once, without any of the resets below.
  if (IsConnected()) return 1;
  // The first input report brings a jog counter the driver has never seen.
  SetResetPending(1);
  ForgetButtons();
  // The USB data callback is the input base's OnUsbData, bound to this object's CtovraTcuInput
  // part. On failure the page and deck state stay as they were.
  if (!CtovraTcuOutput::Connect(&CtovraTcuInput::OnUsbData, static_cast<CtovraTcuInput*>(this))) return 0;
  m_lPage = TCUPAGE_NONE;
  // -1 marks the recordcase and search highlights and page positions as unknown.
  m_lRecordcaseHighlight = m_lSearchHighlight = -1;
  m_lRecordcasePage = m_lSearchPage = -1;
  // 99 in the minutes asks for the deck areas in full. The seconds and hundredths are marked as not
  // shown: a hundredths value can itself be 98 or 99, and would then never be drawn.
  for (Deck& k : m_decks) {
    k.digits[0] = 99;
    k.digits[1] = k.digits[2] = 255;
  }
  return 1;
}

void CtovraControllerTcu::Disconnect() {
  CtovraTcuOutput::Disconnect();
  m_lPage = TCUPAGE_NONE;
  m_lSettingsDeck = -1;
}

// ---- events ---------------------------------------------------------------------------------------

void CtovraControllerTcu::OnEvent(uint32_t source, uint32_t code, uintptr_t p1, uintptr_t p2) {
  // Events from any other source are ignored.
  if (source == SRC_TCUREADER)
    OnReaderEvent(code, p1);
  else if (source == SRC_CONTROLLERS)
    OnControllerEvent(code, p1, p2);
}

void CtovraControllerTcu::LedTimeout(int32_t d, uint8_t led, int ticks) {
  // The LED is lit now. OnRefreshTick decrements the count on each even tick and turns the LED off
  // when it reaches zero, so 2 keeps it lit for two even ticks and 300 for three hundred.
  m_decks[d].ledTimeout[led] = ticks;
  LedOrSwitch(uint8_t(d), led, 1);
}

void CtovraControllerTcu::OnControllerEvent(uint32_t code, uintptr_t p1, uintptr_t p2) {
  // Any nonzero p2 selects deck 1. For events whose p2 carries something else (LCD buttons, loop
  // halving and doubling), this d is not used to pick the deck.
  const int32_t d = p2 == 0 ? 0 : 1;
  Deck& k = m_decks[d];
  // Scratch buffer the size of the bpm field, used for both the bpm text and the pitch text.
  char text[sizeof k.bpm];
  switch (code) {
    case EVT_IDLEDONE:
      OnRefreshTick();
      break;
    case CTLEVT_POSITION:
      k.positionMs = ParamToInt(p1);
      // Flags the last 20 seconds, using the length from the last PLAYLENGTH event. For example,
      // lengthMs 180000 with positionMs 165000 leaves 15000, so nearEnd is set and the deck can
      // blink on the 21-tick step.
      k.nearEnd = (k.lengthMs - k.positionMs) < 20000;
      break;
    case CTLEVT_PLAYLENGTH:
      k.lengthMs = ParamToInt(p1);
      break;
    case CTLEVT_PITCH:
      // The pitch ratio becomes a signed percentage, zero-padded to six characters after a space:
      // 1.025 gives " 002.50". pitchChanged is raised only when the text differs from the stored
      // one.
      std::snprintf(text, sizeof text, " %06.2f", (double(ParamToFloat(p1)) - 1.0) * 100.0);
      if (std::strcmp(text, k.pitch) != 0) {
        std::snprintf(k.pitch, sizeof k.pitch, "%s", text);
        k.pitchChanged = 1;
      }
      break;
    case CTLEVT_BPM:
      std::snprintf(text, sizeof text, " %06.2f", double(ParamToFloat(p1)));
      if (std::strcmp(text, k.bpm) != 0) {
        std::snprintf(k.bpm, sizeof k.bpm, "%s", text);
        k.bpmChanged = 1;
      }
      break;
    case CTLEVT_BEATMS:
      // The parameter carries the bits of a float beat length, which SetLoopMs reinterprets with
      // bit_cast.
      k.beatMs = uint32_t(p1);
      break;
    case CTLEVT_PLAY:
      k.running = 1, k.paused = 0;
      // Play lights switch 0 and clears switch 1. Stop clears both, and cued lights only switch 1.
      LedOrSwitch(uint8_t(d), USBSWITCH_0, 1);
      LedOrSwitch(uint8_t(d), USBSWITCH_1, 0);
      break;
    case CTLEVT_STOP:
      k.running = 0, k.paused = 0;
      LedOrSwitch(uint8_t(d), USBSWITCH_0, 0);
      LedOrSwitch(uint8_t(d), USBSWITCH_1, 0);
      break;
    case CTLEVT_PAUSE:
      // Pause leaves the LEDs alone; while paused, the refresh tick toggles switch 0 every 15
      // ticks, so it blinks.
      k.running = 1, k.paused = 1;
      break;
    case CTLEVT_CUED:
      k.running = 0, k.paused = 0;
      LedOrSwitch(uint8_t(d), USBSWITCH_0, 0);
      LedOrSwitch(uint8_t(d), USBSWITCH_1, 1);
      break;
    case CTLEVT_CUESAVED:
      // Lights switch 2 for two even ticks. m_lCueSaved is cleared when the cue page opens and on
      // every cue move. The first save after either only sets the flag; a later save also zeroes
      // the move count and redraws the cue page.
      LedTimeout(d, USBSWITCH_2, 2);
      if (m_lCueSaved) {
        m_lCueMoved = 0;
        if (m_lPage == TCUPAGE_CUE) ShowCuePage();
      }
      m_lCueSaved = 1;
      break;
    case CTLEVT_RELOOP:
      LedTimeout(d, USBSWITCH_2, 1);
      break;
    case CTLEVT_LOOPCREATED:
      // Shown as long as it is, made by the grab key or by hand (in and out); the grab length stands
      // in only while the loop's length or the beat length is not known.
      if (ParamToInt(p1) <= 0 || !SetLoopMs(k, ParamToInt(p1))) {
        k.loopLength = m_lGrabLength * 100;
        k.loopBeats = m_lGrabLength;
      }
      if (m_lPage == TCUPAGE_GRAB) ShowGrabPage();
      break;
    case CTLEVT_LOOPEXIT:
      // With loopBeats zero, the 3-tick refresh goes back to drawing track position as progress.
      k.loopLength = 0, k.loopBeats = 0;
      k.lastProgress = -1;
      if (m_lPage == TCUPAGE_GRAB) ShowGrabPage();
      break;
    case CTLEVT_LOADED:
      Loaded(d, reinterpret_cast<OVTrack*>(p1));
      break;
    case CTLEVT_LOOPMOVED:
      // Moves accumulate until the grab page is closed with its key.
      m_lGrabMoved += ParamToInt(p1);
      if (m_lPage == TCUPAGE_GRAB) ShowGrabPage();
      break;
    case CTLEVT_LOOPHALFA:
    case CTLEVT_LOOPHALFB:
    case CTLEVT_LOOPDOUBLEA:
    case CTLEVT_LOOPDOUBLEB: {
      // The deck comes from the event code, and p2 holds the new loop length in ms. The grab page
      // is redrawn only when that length could be converted.
      Deck& l = m_decks[(code == CTLEVT_LOOPHALFA || code == CTLEVT_LOOPDOUBLEA) ? 0 : 1];
      if (SetLoopMs(l, ParamToInt(p2)) && m_lPage == TCUPAGE_GRAB) ShowGrabPage();
      break;
    }
    case CTLEVT_LOOPPROGRESS:
      // Loop progress is drawn only after start-up and off the search page.
      if (m_lPage != TCUPAGE_SEARCH && m_lRefreshTick >= 0) UpdateProgress(d, ParamToFloat(p1), 0);
      break;
    case CTLEVT_LCDBUTTON:
      OnLcdButton(p1, p2);
      break;
    case CTLEVT_ADDDONE:
    case CTLEVT_DELETEDONE:
      DoUpdateTrackCount(1);
      break;
    case CTLEVT_SCANDONE:
      // A finished scan also counts as a track update (it falls through to the next case), which
      // the throttled check in OnRefreshTick picks up.
      m_lScanRefusalShown = 0;
      [[fallthrough]];
    case CTLEVT_TRACKUPDATED:
      m_bTracksUpdated = true;
      break;
    case CTLEVT_WRITEFAILED:
      ShowWriteFailed(p1);
      break;
    case CTLEVT_LOADFAILEDA:
    case CTLEVT_LOADFAILEDB:
      ShowLoadFailed(code == CTLEVT_LOADFAILEDA ? 0 : 1, p1, reinterpret_cast<OVTrack*>(p2));
      break;
    case CTLEVT_AUTOPLAYNOLOAD:
      ShowNotice("Auto play stopped: no track could be loaded");
      break;
    case CTLEVT_DISCSCANDONE:
      // During start-up, enumeration is left to the tick that reaches -1.
      if (m_lRefreshTick >= 0 && m_pReader) m_pReader->PostCommand(rc::RDRCMD_ENUMERATE, 0, 0);
      break;
    case CTLEVT_PLAYLISTUPDATED:
      if (m_pReader) m_pReader->PostCommand(rc::RDRCMD_ENUMERATE, 0, 0);
      break;
    case CTLEVT_AUTOPLAY:
      // Turning autopilot off also turns off switch 2 on both decks, which BPMSMATCH keeps lit for
      // 300 under autopilot.
      m_lAutopilot = p1 != 0;
      ShowPilot();
      if (!p1) {
        LedOrSwitch(0, USBSWITCH_2, 0);
        LedOrSwitch(1, USBSWITCH_2, 0);
      }
      if (m_lPage == TCUPAGE_CONFIG) ShowConfigPage();
      break;
    case CTLEVT_BPMSMATCH:
      if (m_lAutopilot) LedTimeout(d, USBSWITCH_2, 300);
      break;
    case CTLEVT_CONNECTED:
      // A reconnect repeats the start-up countdown before anything is drawn.
      m_lRefreshTick = kStartupTicks;
      Connect();
      break;
    case CTLEVT_DISCONNECTED:
      Disconnect();
      break;
    default:
      break;
  }
}

bool CtovraControllerTcu::SetLoopMs(Deck& k, int32_t ms) {
  const float beat = std::bit_cast<float>(k.beatMs);
  // A zero beat length returns false without touching the deck.
  if (beat == 0) return false;
  // The length is in hundredths of a beat, rounded to the nearest hundredth. For example, 2000 ms
  // at 500 ms per beat gives (4 + 0.005) * 100 = 400.5, stored as 400, with loopBeats 4.
  k.loopLength = int32_t((double(ms) / double(beat) + 0.005) * 100.0);
  k.loopBeats = k.loopLength / 100;
  return true;
}

void CtovraControllerTcu::Loaded(int32_t d, OVTrack* track) {
  Deck& k = m_decks[d];
  k.running = 0, k.paused = 0;
  LedOrSwitch(uint8_t(d), USBSWITCH_0, 0);
  LedOrSwitch(uint8_t(d), USBSWITCH_1, 0);
  // Artist and title are fitted to 21 bytes and genre to 6. A null track blanks them and zeroes
  // the sample rate and channels.
  Render(k.artist, track ? track->Artist() : "", 21);
  Render(k.title, track ? track->Name() : "", 21);
  Render(k.genre, track ? track->Genre() : "", 6);
  k.sampleRate = track ? track->SampleRate() : 0;
  k.channels = track ? track->Channels() : 0;
  const char* format = track ? track->Format() : nullptr;
  k.kind = format && std::strcmp(format, kMp3Format) == 0 ? 2 : 0;
  // The deck fields are drawn on the next even tick that sees redraw set, unless the search page
  // is open.
  k.redraw = 1;
}

void CtovraControllerTcu::OnReaderEvent(uint32_t code, uintptr_t p1) {
  // For the events that carry one, p1 is a playlist pointer; null is checked where it is used.
  auto* playlist = reinterpret_cast<OVPlaylist*>(p1);
  switch (code) {
    case rc::RDREVT_PLAYLISTSCLEARED:
      ReleaseAllPlaylists();
      break;
    case rc::RDREVT_PLAYLISTADDED:
      if (!playlist) break;
      // The vector holds its own reference, which ReleaseAllPlaylists returns.
      playlist->Retain();
      m_playlists.push_back(playlist);
      break;
    case rc::RDREVT_PLAYLISTSELECTED: {
      if (!playlist) break;
      // Retaining before releasing the old one keeps a re-selected playlist alive when it is the
      // same object.
      playlist->Retain();
      if (m_pCurrentPlaylist) m_pCurrentPlaylist->Release();
      m_pCurrentPlaylist = playlist;
      // The reader selects the first playlist after listing them, or the one the next-playlist
      // button asked for: the slot follows it.
      for (size_t i = 0; i < m_playlists.size() && i < size_t(kSlots); ++i)
        if (m_playlists[i] == playlist || m_playlists[i]->IsEqual(playlist)) {
          m_lSlot = int32_t(i);
          break;
        }
      // If the playlist is not among the first kSlots, m_lSlot keeps its previous value and that
      // slot's remembered row is used. The count is then re-read keeping that row, and the reader
      // is told to select it.
      m_lCurrentRow = RememberedRowFor(playlist);
      DoUpdateTrackCount(1);
      DoSelectTrack(m_lCurrentRow);
      break;
    }
    case rc::RDREVT_SORTCHANGED:
      DoUpdateTrackCount(0);
      break;
    case rc::RDREVT_FILTERCHANGED:
      // Filter changes on other playlists are ignored. With the search cleared, the remembered row
      // comes back; with a search active, the list starts at its first row.
      if (!playlist || playlist != m_pCurrentPlaylist) break;
      if (SearchText()[0] == 0) {
        m_lCurrentRow = RememberedRowFor(playlist);
        DoUpdateTrackCount(1);
      } else {
        DoUpdateTrackCount(0);
      }
      break;
    default:
      break;
  }
}

int32_t CtovraControllerTcu::RememberedRowFor(OVPlaylist* playlist) const {
  // An empty playlist gives last = -1; min then yields -1 and max lifts it to 0. The row is read
  // by the current slot, so m_lSlot must already be set.
  const int32_t last = playlist->TrackCount(0) - 1;
  return std::max(0, std::min(m_alRememberedRows[m_lSlot], last));
}

// ---- browsing -------------------------------------------------------------------------------------

void CtovraControllerTcu::DoSelectTrack(int32_t row) {
  // Nothing is selected in an empty list. Out-of-range rows are clamped, so MoveSelection can step
  // past either end: row 0 moved by -1 stays 0.
  if (m_lTrackCount <= 0) return;
  row = std::clamp(row, 0, m_lTrackCount - 1);
  m_lCurrentRow = row;
  // Rows picked while a search is active are not remembered, so clearing the search returns to the
  // row chosen in the full list.
  if (SearchText()[0] == 0) m_alRememberedRows[m_lSlot] = row;
  if (m_pReader) m_pReader->PostCommand(rc::RDRCMD_SETCURRENTTRACK, IntToParam(row), 0);
}

void CtovraControllerTcu::DoUpdateTrackCount(int keep) {
  // Clearing the flag and the tick counter restarts the kTrackUpdateTicks wait. Further
  // TRACKUPDATED events then cause at most one re-read per that many ticks.
  m_bTracksUpdated = false;
  m_lTicksSinceRows = 0;
  // Without a current playlist, the count and the row are left unchanged.
  if (!m_pCurrentPlaylist) return;
  m_cache.Reset(m_pCurrentPlaylist);
  m_lTrackCount = int32_t(m_cache.Total());
  if (keep)
    m_lCurrentRow = std::max(0, std::min(m_lCurrentRow, m_lTrackCount - 1));
  else
    m_lCurrentRow = 0;
  // The list of whichever page is open is rewritten, then the clamped row is posted to the reader.
  if (m_lPage == TCUPAGE_SEARCH)
    WriteSearchListToCtrl(m_lCurrentRow, 1);
  else
    WriteRecordcaseToCtrl(m_lCurrentRow, 1);
  DoSelectTrack(m_lCurrentRow);
}

void CtovraControllerTcu::ReleaseAllPlaylists() {
  if (m_pCurrentPlaylist) m_pCurrentPlaylist->Release();
  m_pCurrentPlaylist = nullptr;
  // Drops one reference per entry plus the current playlist's, matching the Retain calls in
  // OnReaderEvent.
  for (OVPlaylist* p : m_playlists) p->Release();
  m_playlists.clear();
}

void CtovraControllerTcu::MoveSelection(int32_t rows) { DoSelectTrack(m_lCurrentRow + rows); }

void CtovraControllerTcu::SortBy(int32_t column) {
  if (!m_pCurrentPlaylist) return;
  // Sorting again by the same column reverses the direction; a new column starts with 0 for
  // descending.
  if (m_pCurrentPlaylist->SortColumn() == column)
    m_pCurrentPlaylist->Sort(rc::Columns(column), !m_pCurrentPlaylist->SortDescending());
  else
    m_pCurrentPlaylist->Sort(rc::Columns(column), 0);
}

void CtovraControllerTcu::SelectNextPlaylist() {
  // Needs at least two playlists and a reader. The slot wraps to 0 past the end of the list and
  // past kSlots - 1: with 3 playlists, slot 2 goes to 0.
  if (m_playlists.size() < 2 || !m_pReader) return;
  int32_t slot = (m_lSlot + 1) % int32_t(m_playlists.size());
  if (slot > kSlots - 1) slot = 0;
  m_lSlot = slot;
  OVPlaylist* p = m_playlists[size_t(slot)];
  // A reference is taken for the playlist pointer passed with the command.
  p->Retain();
  m_pReader->PostCommand(rc::RDRCMD_SELECTPLAYLIST, reinterpret_cast<uintptr_t>(p), 0);
}

// ---- LEDs -----------------------------------------------------------------------------------------

void CtovraControllerTcu::LedOrSwitch(uint8_t module, uint8_t led, int on) {
  // LEDs above USBSWITCH_4 are not set, but the LED state is sent either way.
  if (led <= USBSWITCH_4) SetLed(module, led, on != 0);
  SendLeds();
}

void CtovraControllerTcu::ToggleLedIndicator(uint8_t module, uint8_t led) {
  // Only switches up to USBSWITCH_2 can be toggled.
  if (led > USBSWITCH_2) return;
  SetLed(module, led, !GetLed(module, led));
  SendLeds();
}

// ---- soft buttons and page keys -------------------------------------------------------------------

void CtovraControllerTcu::OnLcdButton(uintptr_t p1, uintptr_t p2) {
  // p1 holds the module in its high 16 bits and the button or note number in the low 16. p2 is 1
  // for a page-key press and 2 for its release, as HandleTCUmidiNoteOverrides posts them.
  const uint32_t module = uint32_t(p1 >> 16) & 0xFFFF;
  const int32_t number = int32_t(p1 & 0xFFFF);
  if (module == TCUMODULE_SOFTBUTTONS) {
    if (number >= 1 && number <= 10)
      OnSoftButton(number);
    else if (number >= 11 && number <= 14)
      OnSettingsButton(number);
  } else if (number >= 82 && number <= 85 && (p2 == 1 || p2 == 2)) {
    OnPageKey(number, p2 == 1);
  }
}

void CtovraControllerTcu::OnSoftButton(int32_t button) {
  switch (button) {
    case 1:
    case 2: {
      Deck& k = m_decks[button - 1];
      // Switches the deck between remain and elapsed time. Setting seconds and hundredths to 255
      // marks them as not shown, so they are drawn again.
      k.remain = !k.remain;
      k.digits[0] = 98;
      k.digits[1] = k.digits[2] = 255;
      if (m_lPage != TCUPAGE_SEARCH) DoUpdateAllFields(button - 1, 0);
      break;
    }
    case 3:
    case 4: {
      Deck& k = m_decks[button - 3];
      k.showPitch = !k.showPitch;
      // Both flags are raised so the next bpm/pitch update, every fifth tick, rewrites the line in
      // its new mode.
      k.bpmChanged = k.pitchChanged = 1;
      break;
    }
    case 5:
      SortBy(rc::COLUMN_BPM);
      break;
    case 6:
      SortBy(rc::COLUMN_NAME);
      break;
    case 7:
      SortBy(rc::COLUMN_ARTIST);
      break;
    case 8:
      SortBy(rc::COLUMN_COMMENT);
      break;
    case 9:
      // Acts only when a search is active, and rewrites the find line only on the recordcase page.
      if (SearchText()[0] != 0) {
        ClearSearchText();
        if (m_pCurrentPlaylist) m_pCurrentPlaylist->SetFilter("");
        if (m_lPage == TCUPAGE_RECORDCASE) WriteFindLine();
      }
      break;
    case 10:
      SelectNextPlaylist();
      break;
    default:
      break;
  }
}

void CtovraControllerTcu::OnPageKey(int32_t note, int press) {
  // Pages are held: pressing a page key opens its page and releasing the key closes it.
  if (press) {
    switch (note) {
      case 82:
      case 83:
        // The grab and cue pages need the deck whose key was pressed, which
        // HandleTCUmidiNoteOverrides stores before posting; config opens without one.
        if (m_lSettingsDeck < 0) return;
        EnableLcdSortButtons(0);
        m_lPage = note == 82 ? TCUPAGE_GRAB : TCUPAGE_CUE;
        if (note == 83) m_lCueSaved = 0;
        if (note == 82)
          ShowGrabPage();
        else
          ShowCuePage();
        SettingsButtons(1);
        break;
      case 84:
        EnableLcdSortButtons(0);
        m_lPage = TCUPAGE_CONFIG;
        ShowConfigPage();
        SettingsButtons(1);
        break;
      case 85:
        EnableLcdSortButtons(0);
        m_lPage = TCUPAGE_SEARCH;
        ShowCtrlSearch();
        WriteSearchListToCtrl(m_lCurrentRow, 1);
        break;
      default:
        break;
    }
    return;
  }
  if (note == 85) {
    // Releasing the search key restores the whole recordcase page: both deck areas, the list, the
    // times, the sort buttons and the pilot mark.
    if (m_lPage != TCUPAGE_SEARCH) return;
    EraseSearchHighlight();
    m_lPage = TCUPAGE_RECORDCASE;
    m_lSettingsDeck = -1;
    DoUpdateAllFields(0, 1);
    DoUpdateAllFields(1, 1);
    ShowRecordcase(m_lCurrentRow, 1);
    UpdateTimes(0, 1);
    UpdateTimes(1, 1);
    EnableLcdSortButtons(1);
    ShowPilot();
    return;
  }
  // Releasing a grab, cue or config key closes the page only if that page is the open one;
  // otherwise it just forgets the settings deck.
  const int32_t open = note == 82 ? TCUPAGE_GRAB : note == 83 ? TCUPAGE_CUE : TCUPAGE_CONFIG;
  if (m_lPage != open) {
    m_lSettingsDeck = -1;
    return;
  }
  SettingsButtons(0);
  EraseSettingsMarks();
  m_lPage = TCUPAGE_RECORDCASE;
  m_lSettingsDeck = -1;
  // Closing the grab page zeroes the loop move count.
  if (note == 82) m_lGrabMoved = 0;
  ShowRecordcase(m_lCurrentRow, 1);
  EnableLcdSortButtons(1);
}

void CtovraControllerTcu::SendNote(uint32_t module, uint32_t note, int on) {
  // Notes go out as note-on with velocity 127 or as note-off with 0.
  if (m_pTarget) m_pTarget->PostCommand(on ? CMD_NOTEON : CMD_NOTEOFF, MidiParam(module, note), on ? 127 : 0);
}

void CtovraControllerTcu::SetAnalogSearch(int32_t deck, int on) {
  if (deck != 0 && deck != 1) return;
  m_decks[deck].analogSearch = on ? 1 : 0;
  // On and off are two different notes, 47 and 48, each sent as a note-on.
  SendNote(uint32_t(deck + 1), on ? 47 : 48, 1);
  if (m_lPage == TCUPAGE_CUE) ShowCuePage();
}

void CtovraControllerTcu::OnSettingsButton(int32_t button) {
  const int32_t d = m_lSettingsDeck;
  switch (m_lPage) {
    case TCUPAGE_GRAB:
      if (d < 0) return;
      if (button == 11) {
        // The grab length halves down to 4 and doubles up to 32: 8 → 4 → 4, and 16 → 32 → 32.
        // Buttons 12 and 14 send controller 9 with 127 or 1.
        m_lGrabLength = std::max(4, m_lGrabLength / 2);
        ShowGrabPage();
      } else if (button == 13) {
        m_lGrabLength = std::min(32, m_lGrabLength * 2);
        ShowGrabPage();
      } else if (m_pTarget) {
        m_pTarget->PostCommand(CMD_CONTROLLER, MidiParam(uint32_t(d + 1), 9), IntToParam(button == 12 ? 127 : 1));
      }
      break;
    case TCUPAGE_CUE:
      if (d < 0) return;
      if (button == 11) {
        SendNote(uint32_t(d + 1), 37, 1);
        LedTimeout(d, USBSWITCH_2, 2);
      } else if (button == 12) {
        // Analog search toggles only while the deck is running.
        if (m_decks[d].running) SetAnalogSearch(d, !m_decks[d].analogSearch);
      } else {
        // Buttons 13 and 14 move the cue back or forward through controller 10 at -4 or 4.
        // m_lCueMoved counts the steps, and a move clears m_lCueSaved.
        const int back = button == 13;
        m_lCueSaved = 0;
        if (m_pTarget) m_pTarget->PostCommand(CMD_CONTROLLER, MidiParam(uint32_t(d + 1), 10), IntToParam(back ? -4 : 4));
        m_lCueMoved += back ? -1 : 1;
        LedTimeout(d, USBSWITCH_2, 2);
        ShowCuePage();
      }
      break;
    case TCUPAGE_CONFIG:
      if (button == 11) {
        m_lAutopilot = !m_lAutopilot;
        ShowConfigPage();
        ShowPilot();
        SendNote(TCUMODULE_ENGINE, 101, m_lAutopilot);
      } else if (button == 12) {
        m_lMicrophone = !m_lMicrophone;
        // The microphone state is shown on switch 4 of module 0.
        LedOrSwitch(0, USBSWITCH_4, m_lMicrophone);
        ShowConfigPage();
      } else if (button == 13) {
        if (d < 0) return;
        Deck& k = m_decks[d];
        k.quantize = !k.quantize;
        SendNote(uint32_t(d + 1), 79, k.quantize);
        ShowConfigPage();
        // The Q mark sits at graphics address 507 + 23 * d + 111: 618 for deck 0 and 641 for deck
        // 1.
        LcdConstTextOut(TARNADR_GRAPHICS, 507 + 23 * d + 111, k.quantize ? LCDTEXT_Q : LCDTEXT_BLANK2);
      } else if (button == 14) {
        m_lAutocue = !m_lAutocue;
        ShowConfigPage();
        SendNote(TCUMODULE_DECKA, 80, m_lAutocue);
        SendNote(TCUMODULE_DECKB, 80, m_lAutocue);
      }
      break;
    default:
      break;
  }
}

// ---- input overrides ------------------------------------------------------------------------------

bool CtovraControllerTcu::Browsing(int32_t d) const {
  // A deck's controls browse the list when the deck is stopped, when the search page is open, or
  // while its load key is held. Otherwise the overrides return 0 and leave them unhandled.
  return !m_decks[d].running || m_lPage == TCUPAGE_SEARCH || LoadHeld(d);
}

// Returns 1 when the message is consumed here and 0 when it is not handled.
int CtovraControllerTcu::HandleTCUmidiNoteOverrides(uint32_t type, uintptr_t p1, uint32_t) {
  // None through the start-up delay; from the tick that draws the list on, so that a load pressed as
  // soon as the list appears loads.
  if (m_lRefreshTick < -1) return 0;
  const uint32_t module = uint32_t(p1 >> 16) & 0xFFFF;
  const uint32_t note = uint32_t(p1 & 0xFFFF);
  const bool deck = module == TCUMODULE_DECKA || module == TCUMODULE_DECKB;
  // The deck index is the module number less one, the inverse of the d + 1 used when sending.
  const int32_t d = int32_t(module) - 1;
  if (type == CMD_NOTEON) {
    // Notes 28 and 32 step one row down or up.
    if ((note == 28 || note == 32) && deck) {
      if (!Browsing(d)) return 0;
      MoveSelection(note == 28 ? 1 : -1);
      return 1;
    }
    if (note >= 82 && note <= 85 && deck) {
      // A page key records which deck pressed it, then goes through the command queue as an LCD
      // button press (1); its release below posts 2.
      m_lSettingsDeck = d;
      if (m_pTarget) m_pTarget->PostCommand(CTLCMD_LCDBUTTON, p1, 1);
      return 1;
    }
    if (note == 86) {
      // Note 86 from any module sends the grab length as controller 12.
      if (m_pTarget) m_pTarget->PostCommand(CMD_CONTROLLER, MidiParam(module, 12), IntToParam(m_lGrabLength));
      return 1;
    }
    if (note == 100 && deck) {
      OVTrack* track = nullptr;
      // The track from CurrentTrack is handed on with the load command, or released when there is
      // no target to take it.
      if (m_pReader && m_pReader->CurrentTrack(&track) == 0 && track) {
        if (m_pTarget)
          m_pTarget->PostCommand(CTLCMD_LOADTRACK, reinterpret_cast<uintptr_t>(track), uintptr_t(d));
        else
          track->Release();
      }
      return 1;
    }
    return 0;
  }
  if (type == CMD_NOTEOFF) {
    if (note >= 82 && note <= 85) {
      if (m_pTarget) m_pTarget->PostCommand(CTLCMD_LCDBUTTON, p1, 2);
      return 1;
    }
    // Releases of the grab and load notes are swallowed on decks to match their presses.
    if (deck && (note == 86 || note == 100)) return 1;
  }
  return 0;
}

int CtovraControllerTcu::HandleTCUmidiCtrlOverrides(uintptr_t p1, int32_t value) {
  if (m_lRefreshTick < -1) return 0;
  const uint32_t module = uint32_t(p1 >> 16) & 0xFFFF;
  const uint32_t number = uint32_t(p1 & 0xFFFF);
  if (module == TCUMODULE_SOFTBUTTONS) {
    // The soft-button module reports a button as controller 15, with the button number as the
    // value. Settings buttons 11 to 14 pass only while a settings page is open, and every other
    // controller of this module is consumed without action.
    if (number == 15) {
      const bool settingsPage = m_lPage == TCUPAGE_GRAB || m_lPage == TCUPAGE_CUE || m_lPage == TCUPAGE_CONFIG;
      if ((value >= 1 && value <= 10) || (value >= 11 && value <= 14 && settingsPage))
        if (m_pTarget) m_pTarget->PostCommand(CTLCMD_LCDBUTTON, MidiParam(TCUMODULE_SOFTBUTTONS, uint32_t(value)), 15);
    }
    return 1;
  }
  if (module != TCUMODULE_DECKA && module != TCUMODULE_DECKB) return 0;
  const int32_t d = int32_t(module) - 1;
  if (number == 7) {
    // On the cue page, the jog of the deck that owns the page is left unhandled.
    if (!Browsing(d) || (m_lPage == TCUPAGE_CUE && m_lSettingsDeck == d)) return 0;
    Deck& k = m_decks[d];
    // Only every fourth jog message moves the list, by one row: a value below 65 moves down, above
    // 64 moves up, and exactly 64 does nothing.
    k.jogBrowse = (k.jogBrowse + 1) % 4;
    if (k.jogBrowse == 0 && value != 64) MoveSelection(value < 65 ? 1 : -1);
    return 1;
  }
  if (number == 5 || number == 6) {
    if (!Browsing(d)) return 0;
    if (value == 7) {
      // Controller 5 pages down and 6 pages up when the value is 7, by one less than the open
      // page's row count.
      const int32_t page = m_lPage == TCUPAGE_SEARCH ? kSearchRows - 1 : kRecordcaseRows - 1;
      MoveSelection(number == 5 ? page : -page);
    }
    return 1;
  }
  return 0;
}

// ---- the refresh tick -----------------------------------------------------------------------------

void CtovraControllerTcu::OnRefreshTick() {
  // A negative search countdown delays applying the typed text. It counts up each tick, the filter
  // is set once when it reaches -1, and then it rests at 0.
  int32_t& countdown = SearchCountdown();
  if (countdown < 0) {
    ++countdown;
    if (countdown == -1 && m_pCurrentPlaylist) m_pCurrentPlaylist->SetFilter(SearchText());
  }
  if (m_lTicksSinceRows < kTrackUpdateTicks) ++m_lTicksSinceRows;
  // Track updates are applied at most once per kTrackUpdateTicks, and they run even while
  // disconnected.
  if (m_bTracksUpdated && m_lTicksSinceRows >= kTrackUpdateTicks) DoUpdateTrackCount(1);
  if (!IsConnected()) return;
  // Rows shown while the playlist was still reading a new order are read again once it has it.
  if (m_pCurrentPlaylist && m_cache.OrderArrived(m_pCurrentPlaylist)) DoUpdateTrackCount(1);
  // A negative tick counts up to 0 (the remainder keeps its sign), and the tick that reaches 0 is
  // the first refresh.
  m_lRefreshTick = (m_lRefreshTick + 1) % kTickCycle;
  // -1 is the start-up tick: it opens the recordcase page, draws both decks and asks the reader
  // for playlists.
  if (m_lRefreshTick == -1) {
    m_lPage = TCUPAGE_RECORDCASE;
    ShowRecordcase(0, 0);
    DoUpdateAllFields(0, 0);
    DoUpdateAllFields(1, 0);
    if (m_pReader) m_pReader->PostCommand(rc::RDRCMD_ENUMERATE, 0, 0);
    EnableLcdSortButtons(1);
  }
  if (m_lRefreshTick < 0) return;
  const int32_t t = m_lRefreshTick;
  // Cycle work is spread over divisors. Times and track progress run every 3rd tick, with progress
  // only when there is no loop, since loop progress comes from LOOPPROGRESS. Bpm and pitch run
  // every 5th, the paused blink every 15th, and list rows, deck redraws and LED timeouts every
  // 2nd.
  if (t % 3 == 0 && m_lPage != TCUPAGE_SEARCH)
    for (int32_t d = 0; d < 2; ++d) {
      UpdateTimes(d, 0);
      const Deck& k = m_decks[d];
      if (k.loopBeats == 0 && k.lengthMs != 0) UpdateProgress(d, float(k.positionMs) / float(k.lengthMs), 0);
    }
  if (t % 5 == 0 && m_lPage != TCUPAGE_SEARCH) UpdateBpmPitch();
  if (t % 15 == 0)
    for (int32_t d = 0; d < 2; ++d)
      if (m_decks[d].paused) ToggleLedIndicator(uint8_t(d), USBSWITCH_0);
  if (t % 2 == 0) {
    if (m_lPage == TCUPAGE_SEARCH)
      WriteSearchListToCtrl(m_lCurrentRow, 0);
    else
      WriteRecordcaseToCtrl(m_lCurrentRow, 0);
    if (m_lPage != TCUPAGE_SEARCH)
      for (int32_t d = 0; d < 2; ++d)
        if (m_decks[d].redraw) DoUpdateAllFields(d, 0);
    // LED timeouts are counted only for switches 0 to 2.
    for (int32_t d = 0; d < 2; ++d)
      for (uint8_t led = 0; led < 3; ++led) {
        int& left = m_decks[d].ledTimeout[led];
        if (left > 0 && --left == 0) LedOrSwitch(uint8_t(d), led, 0);
      }
  }
  // When a notice expires on the recordcase page, the find and list lines are rewritten.
  if (m_lNoticeTicks > 0 && --m_lNoticeTicks == 0 && m_lPage == TCUPAGE_RECORDCASE) {
    BlankTextRows(TARNSCREEN_MAIN, 29, 29);  // the notice also covered the gaps between the fields
    WriteFindLine();
    WriteListLine();
  }
  // Every 21st tick, a deck that is near its end, running and not paused flips blinkHidden, so it
  // blinks; any other deck has the flag cleared.
  if (t % 21 == 0)
    for (Deck& k : m_decks) k.blinkHidden = k.nearEnd && k.running && !k.paused && !k.blinkHidden;
}

}  // namespace OrvaneSDK
