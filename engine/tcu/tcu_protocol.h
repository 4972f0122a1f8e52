#pragma once
// The TCU's reports: the 65-byte output reports the driver sends (LCD memory writes, screen
// selection, LEDs, soft buttons, reset) and the layout of the 25-byte input reports it receives.
// Plain functions over byte arrays, shared by the driver and by the TCU model.

#include <array>
#include <cstdint>
#include <vector>

namespace OrvaneSDK {

constexpr uint16_t TCU_VENDORID = 0x2E5B;
constexpr uint16_t TCU_PRODUCTID = 0x4C39;

constexpr int32_t TCU_OUTREPORT_SIZE = 65;
constexpr int32_t TCU_INREPORT_SIZE = 25;
using TcuReport = std::array<uint8_t, TCU_OUTREPORT_SIZE>;

// Output commands (byte 1).
enum TCUCOMMAND : uint8_t {
  TCUCMD_LCDROW = 2,
  TCUCMD_LCDCOLUMN = 4,
  TCUCMD_SCREEN = 6,
  TCUCMD_LEDS = 7,
  TCUCMD_SOFTBUTTON = 9,
  TCUCMD_RESET = 10,
};

// Input report types (byte 1).
enum TCUINPUT : uint8_t {
  TCUIN_DECKSTATE = 1,
  TCUIN_SOFTBUTTON = 2,
  TCUIN_SEARCHTEXT = 3,
};

// Areas of the LCD memory.
enum TARNSCREENADRESS : uint16_t {
  TARNADR_TEXTSEARCH = 0x0800,  // text layer of the search screen (1)
  TARNADR_GRAPHICS = 0x1000,
  TARNADR_TEXTMAIN = 0x4800,    // text layer of every other screen
};

enum TARNUSBSCREEN : uint8_t {
  TARNSCREEN_BLANK = 0,
  TARNSCREEN_SEARCH = 1,
  TARNSCREEN_MAIN = 5,
  TARNSCREEN_DECKS = 6,  // only as the screen of the deck areas' soft buttons
};

enum TARNUSBMODULE : uint8_t { TARNMODULE_A = 0, TARNMODULE_B = 1 };

// LEDs 0-2 exist on each deck module, 3 and 4 once for both.
enum USBSWITCH : uint8_t { USBSWITCH_0 = 0, USBSWITCH_1 = 1, USBSWITCH_2 = 2, USBSWITCH_3 = 3, USBSWITCH_4 = 4 };

constexpr int32_t TCU_LCD_WIDTH = 320;
constexpr int32_t TCU_LCD_HEIGHT = 240;
constexpr int32_t TCU_LCD_STRIDE = 46;      // bytes per pixel row and characters per text row
constexpr int32_t TCU_PIXELS_PER_BYTE = 7;  // bits 7 to 1; bit 0 carries no pixel
constexpr int32_t TCU_TEXT_COLUMNS = 46;
constexpr int32_t TCU_TEXT_ROWS = 30;
constexpr int32_t TCU_MAX_WRITE = 58;       // data bytes per LCD write report
constexpr int32_t TCU_GRAPHICS_SIZE = TCU_LCD_STRIDE * TCU_LCD_HEIGHT;
constexpr int32_t TCU_TEXT_SIZE = TCU_TEXT_COLUMNS * TCU_TEXT_ROWS;

// The text layer that belongs to a screen.
constexpr uint16_t TcuTextBase(uint8_t screen) { return screen == TARNSCREEN_SEARCH ? TARNADR_TEXTSEARCH : TARNADR_TEXTMAIN; }

// Size of the LCD area that starts at base, or 0 for an address that starts no area.
int32_t TcuAreaSize(uint16_t base);
// The area holding address, or 0 when the address lies in none.
uint16_t TcuAreaOf(uint32_t address);

// count bytes written at address, row mode (consecutive addresses) or column mode (46 apart), as
// reports of at most 58 bytes, each continuing where the previous one ended.
std::vector<TcuReport> TcuLcdWrite(uint16_t address, const uint8_t* bytes, int32_t count, bool columnMode);

// Selects a screen with up to 59 payload bytes.
TcuReport TcuScreenReport(uint8_t screen, const uint8_t* payload, int32_t length);

// The LED report with every LED off.
TcuReport TcuLedReport();
// Sets one LED in an LED report: module 0 or 1 for LEDs 0-2; LEDs 3 and 4 are shared (module ignored).
void TcuSetLed(TcuReport& report, uint8_t module, uint8_t led, bool on);
// Reads an LED back from an LED report.
bool TcuLed(const TcuReport& report, uint8_t module, uint8_t led);

// Shows (or removes) a soft button: pixels, inclusive, on screen 5 or 6.
TcuReport TcuSoftButtonReport(uint8_t id, bool shown, uint16_t left, uint16_t top, uint16_t right, uint16_t bottom,
                              uint8_t screen);

// The two halves of the reset.
TcuReport TcuResetReport(bool enter);

// ---- input report fields ------------------------------------------------------------------------

constexpr int32_t TCUIN_TYPE = 1;
constexpr int32_t TCUIN_BUTTONS = 2;     // + 2 × module, 16-bit LE
constexpr int32_t TCUIN_JOG = 6;         // + module
constexpr int32_t TCUIN_ENCODER = 8;     // + module
constexpr int32_t TCUIN_FADER = 10;      // + 2 × module, 16-bit LE
constexpr int32_t TCUIN_SELECTOR = 14;   // + module, 0 to 13
constexpr uint8_t TCUIN_SELECTOR_REST = 15;  // the selector let go: no search
constexpr int32_t TCUIN_BUTTONID = 2;    // soft button report
constexpr int32_t TCUIN_BUTTONUP = 8;    // soft button report: 0 = press
constexpr int32_t TCUIN_TEXT = 2;        // search text: bytes 2 to 23
constexpr int32_t TCUIN_TEXTEND = 24;    // one past the last text byte
constexpr int32_t TCUIN_APPEND = 24;     // search text: 0 replace, otherwise append

}  // namespace OrvaneSDK
