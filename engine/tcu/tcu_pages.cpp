// What the TCU driver shows: the two deck areas at the top of the main screen, the record-case list,
// the search page and the grab, cue and configuration pages with their soft buttons.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/tcu/tcu_driver.h"
#include "recordcase/playlist.h"
#include "player/player_codes.h"
#include "recordcase/recordcase.h"
#include "recordcase/track.h"

namespace OrvaneSDK {

namespace rc = Orvane::Recordcase;

namespace {

// Every pixel drawn in this file goes to the graphics area; text goes through Text with a screen.
constexpr uint16_t G = TARNADR_GRAPHICS;
constexpr int32_t kTimeBase = 553;   // + 23 × deck: minutes; seconds at +5, hundredths at +10
constexpr int32_t kFieldBase = 507;  // c of a deck area

// Deck d's field base: 507 for deck 0 and 530 for deck 1, the same 23-byte step used by the other
// per-deck offsets here.
int32_t AreaBase(int32_t d) { return kFieldBase + 23 * d; }

// A soft button's id and rectangle, as passed to SoftButton.
struct Geometry {
  uint8_t id;
  uint16_t left, top, right, bottom;
};

// Shown or hidden together on the main screen by EnableLcdSortButtons.
constexpr Geometry kSortButtons[] = {{5, 0, 65, 38, 145},    {6, 40, 65, 170, 145},  {7, 175, 65, 260, 145},
                                     {8, 265, 65, 315, 145}, {9, 0, 175, 90, 239},   {10, 155, 185, 315, 239}};
// Indexed [deck][button]. A full redraw in DoUpdateAllFields shows a deck's pair on
// TARNSCREEN_DECKS.
constexpr Geometry kDeckButtons[2][2] = {{{1, 5, 10, 105, 35}, {3, 110, 10, 155, 35}},
                                         {{2, 165, 10, 265, 35}, {4, 271, 10, 316, 35}}};
// SettingsButtons reads exactly four entries from each of these three tables. The grab and cue
// pages share ids 11 to 14 but place 12 and 13 differently.
constexpr Geometry kGrabButtons[] = {{11, 150, 104, 227, 124}, {13, 235, 104, 312, 124},
                                     {12, 150, 154, 227, 174}, {14, 235, 154, 312, 174}};
constexpr Geometry kCueButtons[] = {{11, 150, 104, 227, 124}, {12, 235, 104, 312, 124},
                                    {13, 150, 129, 227, 149}, {14, 235, 129, 312, 149}};
constexpr Geometry kConfigButtons[] = {{11, 107, 104, 227, 124}, {12, 107, 129, 227, 149},
                                       {14, 107, 154, 227, 174}, {13, 107, 179, 227, 199}};

// Written at column 1, Title lands at column 6, Artist at 25 and Comment at 38. These are the
// positions that ListRow's 5, 18, 12 and 8 cell fields, with single spaces between them, give a
// list row written from column 0.
const char kHeader[] = "Bpm  Title              Artist       Comment";

// What a refused library write lost, short enough for the row and in the LCD's own letters.
const char* RefusedWrite(uintptr_t command) {
  // Returns string literals, so the pointer that ShowNotice keeps stays valid; any command not
  // listed gets the generic text.
  switch (command) {
    case rc::RCCMD_ADDFILES:
      return "Library: files not added";
    case rc::RCCMD_DELETETRACKS:
      return "Library: tracks not removed";
    case rc::RCCMD_UPDATETRACK:
    case rc::RCCMD_UPDATETRACKS:
      return "Library: track changes not stored";
    case rc::RCCMD_UPDATEPLAYLIST:
      return "Library: playlist not stored";
    case rc::RCCMD_SCANTRACKS:
      return "Library: analysis not stored";
    case rc::RCCMD_RESCANVOLUMES:
    case rc::RCCMD_MOUNTDISC:
    case rc::RCCMD_UPDATEDISC:
      return "Library: audio CD not stored";
    default:
      return "Library: change not stored";
  }
}

}  // namespace

// ---- drawing helpers ------------------------------------------------------------------------------

void CtovraControllerTcu::BlankTextRows(uint8_t screen, int32_t first, int32_t last) {
  // Rows first to last inclusive, each overwritten with TCU_TEXT_COLUMNS blanks.
  const std::string blanks(TCU_TEXT_COLUMNS, ' ');
  for (int32_t row = first; row <= last; ++row) Text(screen, 0, row, blanks.c_str());
}

void CtovraControllerTcu::Band(int32_t firstRow, int32_t rows, int32_t x, int32_t width, int clear) {
  for (int32_t y = firstRow; y < firstRow + rows; ++y) LcdHorzLine(G, x, y, width, clear);
}

// Record-case row r is highlighted over the nine pixel rows 8r + 71 to 8r + 79, so row 2 covers 87
// to 95. The value −1 means no highlight, so a second call clears nothing.
void CtovraControllerTcu::EraseRecordcaseHighlight() {
  if (m_lRecordcaseHighlight >= 0) Band(8 * m_lRecordcaseHighlight + 71, 9, 0, TCU_LCD_WIDTH, 1);
  m_lRecordcaseHighlight = -1;
}

// Search row r uses the eight pixel rows from 8r, so row 3 covers 24 to 31.
void CtovraControllerTcu::EraseSearchHighlight() {
  if (m_lSearchHighlight >= 0) Band(8 * m_lSearchHighlight, 8, 0, TCU_LCD_WIDTH, 1);
  m_lSearchHighlight = -1;
}

// Row 29 holds Find: and 15 cells from column 1 to column 20, and List: and 15 cells from column
// 22. While a notice is live it replaces both.
void CtovraControllerTcu::WriteFindLine() {
  if (m_lNoticeTicks > 0) {
    // Over both fields, so that nothing of either is left beside a shorter notice.
    char line[TCU_TEXT_COLUMNS + 1];
    // Padded to TCU_TEXT_COLUMNS − 1 cells from column 1, so the row is covered to its last cell.
    std::snprintf(line, sizeof line, "%-*s", int(TCU_TEXT_COLUMNS - 1), m_pszNotice);
    Text(TARNSCREEN_MAIN, 1, 29, line);
    return;
  }
  Text(TARNSCREEN_MAIN, 1, 29, ("Find:" + TcuFitText(SearchText(), 15)).c_str());
}

void CtovraControllerTcu::WriteListLine() {
  // Writing the list field during a notice would overwrite the right half of the notice.
  if (m_lNoticeTicks > 0) return;
  const char* name = m_pCurrentPlaylist ? m_pCurrentPlaylist->Name() : "";
  Text(TARNSCREEN_MAIN, 22, 29, ("List:" + TcuFitText(name, 15)).c_str());
}

void CtovraControllerTcu::ShowWriteFailed(uintptr_t command) {
  // A scan refused once is refused for every track it goes on to: one notice per scan, so that the
  // search text and the list's name are not hidden for the whole scan.
  if (command == rc::RCCMD_SCANTRACKS) {
    if (m_lScanRefusalShown) return;
    m_lScanRefusalShown = 1;
  }
  ShowNotice(RefusedWrite(command));
}

// Keeps only the pointer, so the text must outlive the notice, as RefusedWrite's literals and
// m_szNotice do. The notice reaches the LCD at once only on the record-case page; elsewhere it
// waits for the next WriteFindLine while the counter is above 0.
void CtovraControllerTcu::ShowNotice(const char* text) {
  m_pszNotice = text;
  m_lNoticeTicks = kNoticeTicks;
  if (m_lPage == TCUPAGE_RECORDCASE) WriteFindLine();
}

// A why other than the three listed codes is reported as library file, and a null track or name
// gives an empty title.
void CtovraControllerTcu::ShowLoadFailed(int32_t deck, uintptr_t why, Orvane::Recordcase::OVTrack* track) {
  const char* cause = why == LOADFAIL_MISSING      ? "file missing"
                      : why == LOADFAIL_UNREADABLE ? "file unreadable"
                      : why == LOADFAIL_NOTAUDIO   ? "not audio"
                                                   : "library file";
  // The title gets what the deck and the cause leave of the row.
  const int room = int(TCU_TEXT_COLUMNS - 1) - 8 - 2 - int(std::strlen(cause));
  const char* title = track ? track->Name() : nullptr;
  // The room is TCU_TEXT_COLUMNS − 1 cells, less 8 for "Deck A: ", less 2 for the second colon and
  // space, less the cause. With not audio (9 cells) the title gets TCU_TEXT_COLUMNS − 20 cells,
  // and a room of 0 or less still allows one cell.
  const std::string fitted = TcuFoldText(title ? title : "", size_t(std::max(room, 1)));
  // Any deck other than 0 is named B.
  std::snprintf(m_szNotice, sizeof m_szNotice, "Deck %c: %s: %s", deck == 0 ? 'A' : 'B', fitted.c_str(), cause);
  ShowNotice(m_szNotice);
}

void CtovraControllerTcu::EnableLcdSortButtons(int on) {
  for (const Geometry& b : kSortButtons) SoftButton(b.id, on != 0, b.left, b.top, b.right, b.bottom, TARNSCREEN_MAIN);
}

void CtovraControllerTcu::ShowPilot() {
  // Skipped on the search page. The same image, PILOT or a three-column blank, goes to offsets 111
  // and 134, which are 23 bytes apart like the two deck areas.
  if (m_lPage == TCUPAGE_SEARCH) return;
  const uint32_t word = m_lAutopilot ? LCDTEXT_PILOT : LCDTEXT_BLANK3;
  LcdConstTextOut(G, 111, word);
  LcdConstTextOut(G, 134, word);
}

// ---- deck areas -----------------------------------------------------------------------------------

void CtovraControllerTcu::DoUpdateAllFields(int32_t d, int force) {
  if (d != 0 && d != 1) return;
  Deck& k = m_decks[d];
  const int32_t c = AreaBase(d);
  // The frame, progress bar and deck buttons are redrawn only when forced or when digits[0] is 99.
  // UpdateTimes wraps minutes below 99 and otherwise stores 1000 and up or 255, so a 99 here is
  // never a time it drew.
  if (force || k.digits[0] == 99) {
    // A 159 × 62 frame at x = 161d whose bottom edge is pixel row 62. Row 57 separates off the
    // progress bar in rows 58 to 61.
    LcdFrame(G, 161 * d, 0, 159, 62, 0);
    LcdHorzLine(G, 161 * d, 57, 159, 0);
    if (!k.bpm[0]) std::snprintf(k.bpm, sizeof k.bpm, " 000.00");
    if (!k.pitch[0]) std::snprintf(k.pitch, sizeof k.pitch, " 000.00");
    // Only the marker path resets the position; a forced redraw keeps it.
    if (!force) k.positionMs = 0;
    // Forced, so the bar is drawn again from the last fraction even though it has not changed.
    UpdateProgress(d, k.lastProgress, 1);
    for (const Geometry& b : kDeckButtons[d]) SoftButton(b.id, true, b.left, b.top, b.right, b.bottom, TARNSCREEN_DECKS);
  }
  k.redraw = 0;
  // These separators are drawn on every call, since ShowCtrlSearch blanks them.
  LcdNumberOut(G, c + 4, LCDNUM_COLON, 0);
  LcdNumberOut(G, c + 9, LCDNUM_POINT, 0);
  LcdConstTextOut(G, 93 + 23 * d, k.remain ? LCDTEXT_REMAIN : LCDTEXT_ELAPSED);
  Text(TARNSCREEN_MAIN, 23 * d + 1, 5, k.artist);
  Text(TARNSCREEN_MAIN, 23 * d + 1, 6, k.title);
  // The field shows either the pitch or the bpm text, and the label image at c + 107 follows the
  // same flag.
  Text(TARNSCREEN_MAIN, 23 * d + 15, 3, k.showPitch ? k.pitch : k.bpm);
  LcdConstTextOut(G, c + 107, k.showPitch ? LCDTEXT_PITCH : LCDTEXT_BPM);
  LcdConstTextOut(G, c + 111, k.quantize ? LCDTEXT_Q : LCDTEXT_BLANK2);
  Text(TARNSCREEN_MAIN, 23 * d + 16, 4, k.genre);
  // Only these five rates have an image; any other rate blanks the image's place at c − 409.
  switch (k.sampleRate) {
    case 22050:
      LcdConstTextOut(G, c - 409, LCDTEXT_220K);
      break;
    case 32000:
      LcdConstTextOut(G, c - 409, LCDTEXT_320K);
      break;
    case 44100:
      LcdConstTextOut(G, c - 409, LCDTEXT_441K);
      break;
    case 48000:
      LcdConstTextOut(G, c - 409, LCDTEXT_480K);
      break;
    case 96000:
      LcdConstTextOut(G, c - 409, LCDTEXT_960K);
      break;
    default:
      // Three blank images over the four columns of a rate.
      for (int32_t i = 0; i < 3; ++i) LcdConstTextOut(G, c - 409 + i, LCDTEXT_BLANK2);
      break;
  }
  // Any other channel count blanks two 2-column images covering offsets c − 405 to c − 402.
  if (k.channels == 1 || k.channels == 2) {
    LcdConstTextOut(G, c - 405, k.channels == 1 ? LCDTEXT_MONO : LCDTEXT_STEREO);
  } else {
    LcdConstTextOut(G, c - 405, LCDTEXT_BLANK2);
    LcdConstTextOut(G, c - 403, LCDTEXT_BLANK2);
  }
  // Entry 0 is never read, because kinds outside 1 to 3 go straight to the blank. Kind 1 is WAV, 2
  // is MP3 and 3 is CDA.
  const uint32_t kinds[4] = {LCDTEXT_BLANK3, LCDTEXT_WAV, LCDTEXT_MP3, LCDTEXT_CDA};
  LcdConstTextOut(G, c - 400, k.kind >= 1 && k.kind <= 3 ? kinds[k.kind] : LCDTEXT_BLANK3);
}

void CtovraControllerTcu::UpdateTimes(int32_t d, int force) {
  if (d != 0 && d != 1) return;
  Deck& k = m_decks[d];
  const int32_t base = kTimeBase + 23 * d;
  // Each field is blanked once and marked 255, a value no field can hold. Later hidden calls
  // therefore send nothing, and the first visible call redraws all three fields.
  if (k.blinkHidden) {
    for (int32_t f = 0; f < 3; ++f)
      if (k.digits[f] != 255) {
        LcdNumberOut(G, base + 5 * f, LCDNUM_BLANK, 0);
        k.digits[f] = 255;
      }
    return;
  }
  // In remaining mode, a position past the length gives a negative time, which is shown with a
  // minus.
  const int64_t t = k.remain ? int64_t(k.lengthMs) - int64_t(k.positionMs) : int64_t(k.positionMs);
  const bool negative = t < 0;
  const int64_t ms = negative ? -t : t;
  // For 125,370 ms this gives minutes 2, seconds 5 and hundredths 37. Minutes wrap modulo 99, so
  // 99 minutes show as 0.
  const int32_t minutes = int32_t(ms / 60000 % 99);
  const int32_t seconds = int32_t(ms / 1000 % 60);
  const int32_t hundredths = int32_t(ms % 1000 / 10);
  // Adding 1000 for negative times makes a change of sign alone redraw the minutes field.
  // LcdNumberOut with minus set draws the minus and only the units digit, so −12 minutes shows as
  // minus 2.
  const int32_t minutesKey = minutes + (negative ? 1000 : 0);
  // Each field is sent only when its cached value changes, unless forced.
  if (force || k.digits[0] != minutesKey) {
    LcdNumberOut(G, base, minutes, negative ? 1 : 0);
    k.digits[0] = minutesKey;
  }
  if (force || k.digits[1] != seconds) {
    LcdNumberOut(G, base + 5, seconds, 0);
    k.digits[1] = seconds;
  }
  if (force || k.digits[2] != hundredths) {
    LcdNumberOut(G, base + 10, hundredths, 0);
    k.digits[2] = hundredths;
  }
}

// The bar is 159 pixels wide, packed into 23 bytes and written identically into rows 58 to 61,
// starting at byte 23d of each row.
void CtovraControllerTcu::UpdateProgress(int32_t d, float fraction, int force) {
  if (d != 0 && d != 1) return;
  Deck& k = m_decks[d];
  if (!(fraction >= 0)) fraction = 0;  // also what is not a number
  if (fraction > 1) fraction = 1;
  // Unforced calls draw only when the whole percent changes: 0.503 and 0.509 both give 50, so the
  // second is skipped.
  if (!force && int32_t(fraction * 100) == int32_t(k.lastProgress * 100)) return;
  k.lastProgress = fraction;
  constexpr int32_t kWidth = 159;
  uint8_t image[23] = {};
  auto set = [&](int32_t p) { image[p / TCU_PIXELS_PER_BYTE] |= uint8_t(0x80 >> (p % TCU_PIXELS_PER_BYTE)); };
  set(0);
  set(kWidth - 1);
  // The filled part is dotted: fraction 0.5 gives filled 79 and sets pixels 0, 2, … 78. Pixels 0
  // and 158 always mark the ends.
  const int32_t filled = int32_t(fraction * kWidth);
  for (int32_t p = 0; p < filled; p += 2) set(p);
  const int32_t e = k.loopBeats;
  if (e >= 1 && e <= 32) {
    // Loop ticks are two pixels wide, one every step pixels. Four beats give step 39 and ticks at
    // 0–1, 39–40, 78–79, 117–118 and 156–157. Above 7 beats the step is one less (8 beats give
    // 18), and 32 beats still give 3, so the step is never 0.
    const int32_t step = e > 7 ? kWidth / e - 1 : kWidth / e;
    for (int32_t n = 0; n < kWidth; ++n)
      if (n % step <= 1) set(n);
  }
  for (int32_t row = 58; row <= 61; ++row) LcdDataOut(G, row * TCU_LCD_STRIDE + 23 * d, image, 23, 0);
}

// A change flag is cleared only when its value is the one on show. A bpm change made while the
// pitch is shown stays pending until showPitch is off and this runs again.
void CtovraControllerTcu::UpdateBpmPitch() {
  for (int32_t d = 0; d < 2; ++d) {
    Deck& k = m_decks[d];
    const int32_t c = AreaBase(d);
    if (k.bpmChanged && !k.showPitch) {
      Text(TARNSCREEN_MAIN, 23 * d + 15, 3, k.bpm);
      LcdConstTextOut(G, c + 107, LCDTEXT_BPM);
      k.bpmChanged = 0;
    }
    if (k.pitchChanged && k.showPitch) {
      Text(TARNSCREEN_MAIN, 23 * d + 15, 3, k.pitch);
      LcdConstTextOut(G, c + 107, LCDTEXT_PITCH);
      k.pitchChanged = 0;
    }
  }
}

// ---- record case ----------------------------------------------------------------------------------

void CtovraControllerTcu::ShowRecordcase(int32_t row, int force) {
  // The list is written when the page is unknown or force is set. Otherwise the highlight is
  // erased and the page marked unknown, so the next WriteRecordcaseToCtrl fills the just-blanked
  // rows with a whole page.
  const uint8_t payload[2] = {1, 240};
  LcdScreen(TARNSCREEN_MAIN, payload, 2);
  BlankTextRows(TARNSCREEN_MAIN, 8, 29);
  Text(TARNSCREEN_MAIN, 1, 8, kHeader);
  WriteFindLine();
  LcdHorzLine(G, 0, 226, TCU_LCD_WIDTH, 0);
  LcdHorzLine(G, 0, 227, TCU_LCD_WIDTH, 0);
  if (m_lRecordcasePage < 0 || force) {
    WriteRecordcaseToCtrl(row, 1);
  } else {
    EraseRecordcaseHighlight();
    m_lRecordcasePage = -1;
  }
}

// One list row of 5 + 18 + 12 + 8 cells plus three spaces, 46 cells in all, which fits the
// callers' 64-byte lines.
void CtovraControllerTcu::ListRow(char* out, size_t size, int32_t index) {
  const rc::TRACKHEADER* h = m_cache.Get(index, m_pCurrentPlaylist);
  std::snprintf(out, size, "%s %s %s %s", TcuFitText(h->aszFields[rc::COLUMN_BPM], 5).c_str(),
                TcuFitText(h->aszFields[rc::COLUMN_NAME], 18).c_str(),
                TcuFitText(h->aszFields[rc::COLUMN_ARTIST], 12).c_str(),
                TcuFitText(h->aszFields[rc::COLUMN_COMMENT], 8).c_str());
}

void CtovraControllerTcu::WriteRecordcaseToCtrl(int32_t row, int force) {
  // Nothing happens while m_lRefreshTick is below −1, off the record-case page, or for a negative
  // row.
  if (m_lRefreshTick < -1 || m_lPage != TCUPAGE_RECORDCASE || row < 0) return;
  // row is an absolute track index: with kRecordcaseRows R, row 2R + 3 is row 3 of page 2 and is
  // highlighted over pixel rows 95 to 103.
  const int32_t page = row / kRecordcaseRows;
  const int32_t r = row - kRecordcaseRows * page;
  const int32_t old = m_lRecordcaseHighlight;
  if (!force && r == old) return;
  // The old highlight is cleared unless it is the row that is about to be drawn again.
  if (old >= 0 && !(force && old == r)) Band(8 * old + 71, 9, 0, TCU_LCD_WIDTH, 1);
  Band(8 * r + 71, 9, 0, TCU_LCD_WIDTH, 0);
  // Text is rewritten only for a new page or a forced call. The cache is first given the page's
  // range, clipped to the track count, and rows past the last track, or every row when there is no
  // playlist, are filled with blanks.
  if (force || page != m_lRecordcasePage) {
    const int32_t first = page * kRecordcaseRows;
    if (m_pCurrentPlaylist && m_lTrackCount > 0)
      m_cache.Hint(first, std::min(first + kRecordcaseRows, m_lTrackCount) - 1, m_pCurrentPlaylist);
    const std::string blanks(TCU_TEXT_COLUMNS, ' ');
    for (int32_t i = 0; i < kRecordcaseRows; ++i) {
      char line[64];
      if (m_pCurrentPlaylist && first + i < m_lTrackCount)
        ListRow(line, sizeof line, first + i);
      else
        std::snprintf(line, sizeof line, "%s", blanks.c_str());
      Text(TARNSCREEN_MAIN, 0, 9 + i, line);
    }
  }
  // These two values decide whether the next call must clear a highlight or rewrite the page.
  m_lRecordcaseHighlight = r;
  m_lRecordcasePage = page;
  WriteListLine();
}

// ---- search ---------------------------------------------------------------------------------------

void CtovraControllerTcu::ShowCtrlSearch() {
  static constexpr uint8_t kBlankColumn[CtovraTcuOutput::kDigitRows] = {};
  // Each deck's time fields are marked 255 so the next UpdateTimes redraws them. Every highlight
  // and page marker goes to −1, so the first WriteSearchListToCtrl rewrites a whole page.
  for (int32_t d = 0; d < 2; ++d) {
    Deck& k = m_decks[d];
    const int32_t c = AreaBase(d);
    for (int32_t f = 0; f < 3; ++f) {
      LcdNumberOut(G, kTimeBase + 23 * d + 5 * f, LCDNUM_BLANK, 0);
      k.digits[f] = 255;
    }
    LcdConstTextOut(G, c + 111, LCDTEXT_BLANK2);
    LcdConstTextOut(G, c + 107, LCDTEXT_BLANK3);
    LcdDataOut(G, c + 4, kBlankColumn, kDigitRows, 1);
    LcdDataOut(G, c + 9, kBlankColumn, kDigitRows, 1);
  }
  BlankTextRows(TARNSCREEN_SEARCH, 0, 6);
  for (int32_t y = 0; y <= 10; ++y) LcdHorzLine(G, 0, y, TCU_LCD_WIDTH, 1);
  LcdHorzLine(G, 0, 226, TCU_LCD_WIDTH, 1);
  LcdHorzLine(G, 0, 227, TCU_LCD_WIDTH, 1);
  LcdFrame(G, 0, 0, 159, 62, 1);
  LcdFrame(G, 161, 0, 159, 62, 1);
  for (int32_t y = 57; y <= 61; ++y) LcdHorzLine(G, 0, y, TCU_LCD_WIDTH, 1);
  EraseRecordcaseHighlight();
  m_lRecordcasePage = -1;
  m_lSearchHighlight = -1;
  m_lSearchPage = -1;
  // The first byte is 1, then comes the folded search text with zeros after it. The copy fits only
  // while kSearchTextMax is at most 42.
  uint8_t payload[43] = {1};
  const std::string text = TcuFoldText(SearchText(), kSearchTextMax);
  std::memcpy(payload + 1, text.data(), text.size());
  LcdScreen(TARNSCREEN_SEARCH, payload, int32_t(sizeof payload));
}

// Pages the same way as WriteRecordcaseToCtrl, but with kSearchRows rows, an 8-pixel highlight
// from pixel row 0 and text from row 0 of the search screen. It does not write the list line.
void CtovraControllerTcu::WriteSearchListToCtrl(int32_t row, int force) {
  if (m_lPage != TCUPAGE_SEARCH || m_lRefreshTick < -1 || row < 0) return;
  // With an empty search text, the same 42-cell field that Connect clears is blanked.
  if (SearchText()[0] == 0) Text(TARNSCREEN_SEARCH, 2, 8, std::string(42, ' ').c_str());
  const int32_t page = row / kSearchRows;
  const int32_t r = row - kSearchRows * page;
  const int32_t old = m_lSearchHighlight;
  if (!force && r == old) return;
  if (old >= 0 && !(force && old == r)) Band(8 * old, 8, 0, TCU_LCD_WIDTH, 1);
  Band(8 * r, 8, 0, TCU_LCD_WIDTH, 0);
  if (force || page != m_lSearchPage) {
    const int32_t first = page * kSearchRows;
    if (m_pCurrentPlaylist && m_lTrackCount > 0)
      m_cache.Hint(first, std::min(first + kSearchRows, m_lTrackCount) - 1, m_pCurrentPlaylist);
    const std::string blanks(TCU_TEXT_COLUMNS, ' ');
    for (int32_t i = 0; i < kSearchRows; ++i) {
      char line[64];
      if (m_pCurrentPlaylist && first + i < m_lTrackCount)
        ListRow(line, sizeof line, first + i);
      else
        std::snprintf(line, sizeof line, "%s", blanks.c_str());
      Text(TARNSCREEN_SEARCH, 0, i, line);
    }
  }
  m_lSearchHighlight = r;
  m_lSearchPage = page;
}

// ---- settings pages -------------------------------------------------------------------------------

void CtovraControllerTcu::SettingsFrame(const char* title, int clearListRows) {
  // Marking the page as −1 means a return to the record case rewrites the list. The title goes at
  // column 16, row 10, and row 11 underlines it with one 254 byte per byte of the title.
  EraseRecordcaseHighlight();
  m_lRecordcasePage = -1;
  const uint8_t payload[1] = {0};
  LcdScreen(TARNSCREEN_MAIN, payload, 1);
  BlankTextRows(TARNSCREEN_MAIN, 8, 29);
  LcdHorzLine(G, 0, 226, TCU_LCD_WIDTH, 1);
  LcdHorzLine(G, 0, 227, TCU_LCD_WIDTH, 1);
  if (clearListRows)
    for (int32_t y = 72; y <= 79; ++y) LcdHorzLine(G, 0, y, TCU_LCD_WIDTH, 1);
  Text(TARNSCREEN_MAIN, 16, 10, title);
  Text(TARNSCREEN_MAIN, 16, 11, std::string(std::strlen(title), char(254)).c_str());
}

void CtovraControllerTcu::Box(int32_t firstColumn, int32_t lastColumn, int32_t row) {
  // Draws a box in font codes: 137, 138 and 139 on row − 1; 140 and 142 at the ends of row; and
  // 143, 144 and 145 on row + 1. Box(21, 32, 14) spans columns 21 to 32 and leaves the inner cells
  // of row for a label. lastColumn must exceed firstColumn.
  const size_t inner = size_t(lastColumn - firstColumn - 1);
  Text(TARNSCREEN_MAIN, firstColumn, row - 1, (char(137) + std::string(inner, char(138)) + char(139)).c_str());
  const char left[2] = {char(140), 0}, right[2] = {char(142), 0};
  Text(TARNSCREEN_MAIN, firstColumn, row, left);
  Text(TARNSCREEN_MAIN, lastColumn, row, right);
  Text(TARNSCREEN_MAIN, firstColumn, row + 1, (char(143) + std::string(inner, char(144)) + char(145)).c_str());
}

void CtovraControllerTcu::DeckMark(int32_t column, int32_t row) {
  // Any settings deck other than 1, including −1 for none, is labelled Player A.
  Text(TARNSCREEN_MAIN, column, row, m_lSettingsDeck == 1 ? "Player B->" : "Player A->");
}

void CtovraControllerTcu::SettingsButtons(int shown) {
  const Geometry* buttons = nullptr;
  // Only the grab, cue and configuration pages have buttons, and any other page sends nothing.
  // Hiding a button sends a zero rectangle.
  switch (m_lPage) {
    case TCUPAGE_GRAB:
      buttons = kGrabButtons;
      break;
    case TCUPAGE_CUE:
      buttons = kCueButtons;
      break;
    case TCUPAGE_CONFIG:
      buttons = kConfigButtons;
      break;
    default:
      return;
  }
  for (int i = 0; i < 4; ++i) {
    const Geometry& b = buttons[i];
    if (shown)
      SoftButton(b.id, true, b.left, b.top, b.right, b.bottom, TARNSCREEN_MAIN);
    else
      SoftButton(b.id, false, 0, 0, 0, 0, TARNSCREEN_MAIN);
  }
}

// Clears by page the marks that ShowCuePage and ShowConfigPage draw: the cue page's single band or
// the configuration page's four bands.
void CtovraControllerTcu::EraseSettingsMarks() {
  if (m_lPage == TCUPAGE_CUE) Band(110, 11, 237, 72, 1);
  if (m_lPage == TCUPAGE_CONFIG)
    for (int32_t top : {110, 134, 158, 182}) Band(top, 11, 111, 114, 1);
}

void CtovraControllerTcu::ShowGrabPage() {
  SettingsFrame("Grab settings", 0);
  Box(21, 32, 14);
  Box(33, 44, 14);
  Box(21, 32, 20);
  Box(33, 44, 20);
  Text(TARNSCREEN_MAIN, 23, 14, "Decrease");
  Text(TARNSCREEN_MAIN, 35, 14, "Increase");
  Text(TARNSCREEN_MAIN, 23, 20, "  Cut   ");
  Text(TARNSCREEN_MAIN, 35, 20, " Expand ");
  Text(TARNSCREEN_MAIN, 21, 17, "(Use rotary to move grab)");
  DeckMark(0, 17);
  DeckMark(0, 20);
  char text[48];
  std::snprintf(text, sizeof text, "Initial length:%2d", int(m_lGrabLength));
  Text(TARNSCREEN_MAIN, 2, 14, text);
  // m_lGrabMoved counts half steps, so 3 shows as +1.5.
  std::snprintf(text, sizeof text, "Moved :%+-1.1f", double(m_lGrabMoved) * 0.5);
  Text(TARNSCREEN_MAIN, 10, 17, text);
  // loopLength is in hundredths: 400 shows as 4.0 and 50 as 0.50. With no settings deck the length
  // is 0.00.
  const double beats = m_lSettingsDeck >= 0 ? double(m_decks[m_lSettingsDeck].loopLength) / 100.0 : 0.0;
  std::snprintf(text, sizeof text, beats >= 1 ? "Length:%-2.1f" : "Length:%-1.2f", beats);
  Text(TARNSCREEN_MAIN, 10, 20, text);
}

void CtovraControllerTcu::ShowCuePage() {
  SettingsFrame("Cue settings", 1);
  // The Vinylmode box appears only while the settings deck is running, and the band at x 237 is
  // drawn only if that deck is also in analog search.
  const bool running = m_lSettingsDeck >= 0 && m_decks[m_lSettingsDeck].running;
  const bool analog = running && m_decks[m_lSettingsDeck].analogSearch;
  Box(21, 32, 14);
  Text(TARNSCREEN_MAIN, 24, 14, " Clear  ");
  Box(21, 32, 17);
  Box(33, 44, 17);
  Text(TARNSCREEN_MAIN, 23, 17, "  Back  ");
  Text(TARNSCREEN_MAIN, 35, 17, "Forward ");
  if (running) {
    Box(33, 44, 14);
    Text(TARNSCREEN_MAIN, 35, 14, "Vinylmode");
  }
  DeckMark(10, 14);
  DeckMark(1, 17);
  Text(TARNSCREEN_MAIN, 4, 19, "CUE,PLAY,ROTARY & JOG combo commands");
  Text(TARNSCREEN_MAIN, 4, 20, "====================================");
  Text(TARNSCREEN_MAIN, 1, 21, "Hit CUE to store at current playing position");
  Text(TARNSCREEN_MAIN, 1, 23, "Hit PLAY for instant jump to cue position");
  Text(TARNSCREEN_MAIN, 1, 25, "Move jogwheel to edit stored cue position");
  Text(TARNSCREEN_MAIN, 1, 27, "Rotate rotary to fine tune pitch");
  char text[32];
  std::snprintf(text, sizeof text, "Moved :%+-1d", int(m_lCueMoved));
  Text(TARNSCREEN_MAIN, 11, 17, text);
  // The band goes when analog search ends, so it is cleared whenever it is not shown.
  Band(110, 11, 237, 72, analog ? 0 : 1);
}

void CtovraControllerTcu::ShowConfigPage() {
  SettingsFrame("Configuration", 1);
  const int32_t rows[4] = {14, 17, 20, 23};
  const char* labels[4] = {"   Autopilot   ", "   Microphone  ", "    Autocue    ", "    Quantize   "};
  const int quantize = m_lSettingsDeck >= 0 ? m_decks[m_lSettingsDeck].quantize : 0;
  const int on[4] = {m_lAutopilot, m_lMicrophone, m_lAutocue, quantize};
  // The four bands are 24 pixel rows apart, one beside each boxed setting on text rows 14, 17, 20
  // and 23. A band is drawn for a setting that is on and cleared for one that is off, and Quantize
  // is 0 when there is no settings deck.
  const int32_t bands[4] = {110, 134, 158, 182};
  for (int i = 0; i < 4; ++i) {
    Box(15, 32, rows[i]);
    Text(TARNSCREEN_MAIN, 16, rows[i], labels[i]);
  }
  DeckMark(5, 23);
  for (int i = 0; i < 4; ++i) Band(bands[i], 11, 111, 114, on[i] ? 0 : 1);
}

}  // namespace OrvaneSDK
