#pragma once
// The TCU driver: keeps the TCU's LCD, LEDs and soft buttons current, lets the user browse and
// search the library on it, and turns its controls into commands for the controllers' command
// target. It learns what the decks, auto-play and the library do from that target's events, and
// reads the library through a reader of its own (source 7) whose display rows it keeps in a track
// cache. Everything runs on the main thread.

#include <cstdint>
#include <vector>

#include "engine/tcu/tcu_input.h"
#include "engine/tcu/tcu_output.h"
#include "recordcase/track_cache.h"
#include "tovrapalette/base/command_target.h"

namespace Orvane::Recordcase {
class OVReader;
class OVRecordcase;
class OVPlaylist;
class OVTrack;
}  // namespace Orvane::Recordcase

namespace OrvaneSDK {

// What the LCD shows.
enum TCUPAGE : int32_t {
  TCUPAGE_NONE = 0,
  TCUPAGE_RECORDCASE = 1,
  TCUPAGE_SEARCH = 2,
  TCUPAGE_GRAB = 3,
  TCUPAGE_CUE = 4,
  TCUPAGE_CONFIG = 5,
};

class CtovraControllerTcu : public ItovraEventHandler, public CtovraTcuOutput, public CtovraTcuInput {
 public:
  static constexpr int32_t kStartupTicks = -50;
  static constexpr int32_t kTickCycle = 105;
  static constexpr int32_t kRecordcaseRows = 19;
  static constexpr int32_t kSearchRows = 7;
  static constexpr int32_t kSlots = 4;  // playlists reachable with the next-playlist button
  static constexpr int32_t kNoticeTicks = 150;  // about five seconds of idle ticks
  // A scan saves a track every few tens of milliseconds and reading the rows again costs the
  // desktop's thread a few milliseconds at a large library: a saved track (and a scan's end)
  // reaches the list at the next tick, and at most every half second.
  static constexpr int32_t kTrackUpdateTicks = 15;

  struct Deck {
    int running = 0, paused = 0, analogSearch = 0;
    uint32_t beatMs = 0;  // the bits of a single-precision float
    int ledTimeout[3] = {};
    int redraw = 0;
    char artist[96] = "", title[96] = "", genre[32] = "";
    char bpm[24] = "", pitch[24] = "";
    int bpmChanged = 0, pitchChanged = 0;
    int remain = 0;  // 1 shows the remaining time, 0 the elapsed time
    int showPitch = 0;
    int quantize = 1;
    int32_t sampleRate = 0, channels = 0, kind = 0;
    int32_t digits[3] = {};  // minutes, seconds, hundredths as drawn; 99, 98 (minutes) and 255 force a drawing
    int blinkHidden = 0, nearEnd = 0;
    int32_t loopBeats = 0, loopLength = 0;  // loop length in hundredths of a beat
    int32_t lengthMs = 0, positionMs = 0;
    float lastProgress = 0;
    int32_t jogBrowse = 0;
  };

  static CtovraControllerTcu* Create();
  void Release();

  // 1 when a TCU was found and connected; 0 without one, or without a target or a record case.
  int Initialize(ItovraCommandTarget* commandTarget, Orvane::Recordcase::OVRecordcase* recordcase);
  void Uninitialize();

  static void RegisterUsbNotification(ItovraCommandTarget* target);
  static void UnregisterUsbNotification();

  int Connect();
  void Disconnect();

  void OnEvent(uint32_t source, uint32_t code, uintptr_t p1, uintptr_t p2) override;

  void DoSelectTrack(int32_t row);
  void DoUpdateTrackCount(int keep);
  void ReleaseAllPlaylists();

  void LedOrSwitch(uint8_t module, uint8_t led, int on);
  void ToggleLedIndicator(uint8_t module, uint8_t led);

  // ---- pages and deck areas ----
  void DoUpdateAllFields(int32_t d, int force);
  void UpdateTimes(int32_t d, int force);
  void UpdateProgress(int32_t d, float fraction, int force);
  void UpdateBpmPitch();
  void ShowRecordcase(int32_t row, int force);
  void WriteRecordcaseToCtrl(int32_t row, int force);
  void ShowCtrlSearch();
  void WriteSearchListToCtrl(int32_t row, int force);
  void ShowGrabPage();
  void ShowCuePage();
  void ShowConfigPage();
  void EnableLcdSortButtons(int on);
  void ShowPilot();

  // ---- what tests read ----
  int32_t Page() const { return m_lPage; }
  int32_t RefreshTick() const { return m_lRefreshTick; }
  int32_t CurrentRow() const { return m_lCurrentRow; }
  int32_t TrackCount() const { return m_lTrackCount; }
  int32_t PlaylistSlot() const { return m_lSlot; }
  size_t PlaylistCount() const { return m_playlists.size(); }
  Orvane::Recordcase::OVPlaylist* CurrentPlaylist() const { return m_pCurrentPlaylist; }
  int32_t SettingsDeck() const { return m_lSettingsDeck; }
  int32_t GrabLength() const { return m_lGrabLength; }
  int32_t RecordcaseHighlight() const { return m_lRecordcaseHighlight; }
  int32_t SearchHighlight() const { return m_lSearchHighlight; }
  const Deck& DeckState(int32_t d) const { return m_decks[d & 1]; }
  int Autopilot() const { return m_lAutopilot; }
  int Autocue() const { return m_lAutocue; }
  int Microphone() const { return m_lMicrophone; }
  Orvane::Recordcase::OVReader* Reader() const { return m_pReader; }

 protected:
  CtovraControllerTcu();
  ~CtovraControllerTcu() override;

  int HandleTCUmidiNoteOverrides(uint32_t type, uintptr_t p1, uint32_t velocity) override;
  int HandleTCUmidiCtrlOverrides(uintptr_t p1, int32_t value) override;
  bool IsRunning(int32_t deck) const override { return (deck == 0 || deck == 1) && m_decks[deck].running; }
  bool IsAnalogSearch(int32_t deck) const override { return (deck == 0 || deck == 1) && m_decks[deck].analogSearch; }
  void SetAnalogSearch(int32_t deck, int on) override;

 private:
  void OnControllerEvent(uint32_t code, uintptr_t p1, uintptr_t p2);
  void OnReaderEvent(uint32_t code, uintptr_t p1);
  void OnLcdButton(uintptr_t p1, uintptr_t p2);
  void OnSoftButton(int32_t button);
  void OnSettingsButton(int32_t button);
  void OnPageKey(int32_t note, int press);
  void OnRefreshTick();
  void Loaded(int32_t d, Orvane::Recordcase::OVTrack* track);
  void LedTimeout(int32_t d, uint8_t led, int ticks);
  // Loop length and beats from a loop length in ms and the deck's beat length; false without one.
  bool SetLoopMs(Deck& k, int32_t ms);
  void SortBy(int32_t column);
  void SelectNextPlaylist();
  void MoveSelection(int32_t rows);
  bool Browsing(int32_t d) const;
  int32_t RememberedRowFor(Orvane::Recordcase::OVPlaylist* playlist) const;
  void SendNote(uint32_t module, uint32_t note, int on);

  // Drawing helpers.
  void Text(uint8_t screen, int32_t column, int32_t row, const char* text) { LcdTextOut(screen, column, row, text); }
  void BlankTextRows(uint8_t screen, int32_t first, int32_t last);
  void Band(int32_t firstRow, int32_t rows, int32_t x, int32_t width, int clear);
  void EraseRecordcaseHighlight();
  void EraseSearchHighlight();
  // Row 29 of the record-case page: the search text and the playlist's name, or a notice in their
  // place while one lasts.
  void WriteFindLine();
  void WriteListLine();
  void ShowWriteFailed(uintptr_t command);
  // A deck could not load a track: which, and why, over the Find/List row for a while.
  void ShowLoadFailed(int32_t deck, uintptr_t why, Orvane::Recordcase::OVTrack* track);
  void ShowNotice(const char* text);
  void SettingsFrame(const char* title, int clearListRows);
  void Box(int32_t firstColumn, int32_t lastColumn, int32_t row);
  void DeckMark(int32_t column, int32_t row);
  void SettingsButtons(int shown);
  // The inverted bands of the cue page (vinyl mode) or the configuration page (options).
  void EraseSettingsMarks();
  void ListRow(char* out, size_t size, int32_t index);

  ItovraCommandTarget* m_pTarget = nullptr;
  Orvane::Recordcase::OVReader* m_pReader = nullptr;
  Orvane::Recordcase::OVTrackCache m_cache;
  int32_t m_lTrackCount = 0;
  bool m_bTracksUpdated = false;     // since the rows were last read
  int32_t m_lTicksSinceRows = kTrackUpdateTicks;
  std::vector<Orvane::Recordcase::OVPlaylist*> m_playlists;
  Orvane::Recordcase::OVPlaylist* m_pCurrentPlaylist = nullptr;
  int32_t m_lSlot = 0;
  int32_t m_lPage = TCUPAGE_NONE;
  int32_t m_lSettingsDeck = -1;
  int32_t m_lRefreshTick = kStartupTicks;
  int32_t m_lCueMoved = 0;
  int32_t m_lRecordcaseHighlight = -1;
  int32_t m_lSearchHighlight = -1;
  Deck m_decks[2];
  int32_t m_alRememberedRows[kSlots] = {};
  int32_t m_lCurrentRow = 0;
  int32_t m_lRecordcasePage = -1;
  int32_t m_lSearchPage = -1;
  int32_t m_lGrabMoved = 0;
  int32_t m_lGrabLength = 4;
  int m_lCueSaved = 0;
  int m_lAutopilot = 0;
  int m_lAutocue = 1;
  int m_lMicrophone = 0;
  const char* m_pszNotice = nullptr;
  char m_szNotice[TCU_TEXT_COLUMNS + 1] = {};  // a notice made up when it came
  int32_t m_lNoticeTicks = 0;
  int m_lScanRefusalShown = 0;
};

}  // namespace OrvaneSDK
