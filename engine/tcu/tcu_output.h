#pragma once
// The TCU driver's output side: the connection and disconnection sequences, the LED report, the soft
// buttons and every LCD drawing operation (text rows, lines, frames, seven-segment digits, word
// images), all as LCD memory writes of at most 58 bytes. While no device is connected every
// operation only updates the driver's own state.

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/tcu/tcu_protocol.h"
#include "tovrapalette/usb/usb.h"

namespace OrvaneSDK {

// Word images of the LCD.
enum LCDTEXT : uint32_t {
  LCDTEXT_REMAIN = 0,
  LCDTEXT_ELAPSED = 1,
  LCDTEXT_MP3 = 2,
  LCDTEXT_WAV = 3,
  LCDTEXT_CDA = 4,
  LCDTEXT_STEREO = 5,
  LCDTEXT_MONO = 6,
  LCDTEXT_BPM = 7,
  LCDTEXT_PITCH = 8,
  LCDTEXT_LOOP = 9,
  LCDTEXT_AUTO = 10,
  LCDTEXT_PILOT = 11,
  LCDTEXT_220K = 12,
  LCDTEXT_320K = 13,
  LCDTEXT_441K = 14,
  LCDTEXT_480K = 15,
  LCDTEXT_960K = 16,
  LCDTEXT_Q = 17,
  LCDTEXT_BLANK2 = 18,
  LCDTEXT_BLANK3 = 19,
};

// Special values of LcdNumberOut.
enum : int32_t {
  LCDNUM_COLON = -1000,
  LCDNUM_POINT = -1001,
  LCDNUM_BLANK = -1002,
  LCDNUM_MINUS = -1003,
};

// UTF-8 text in the characters the LCD's font has (printable ASCII, one cell per byte): accents
// stripped, other scripts written in Latin letters, a '?' for a character that has no such form;
// at most n cells, not padded.
std::string TcuFoldText(const char* text, size_t n);

// The folded text padded with blanks to n cells, so a field always covers the same cells.
std::string TcuFitText(const char* text, size_t n);

class CtovraTcuOutput {
 public:
  static constexpr int32_t kDigitRows = 23;

  CtovraTcuOutput();
  virtual ~CtovraTcuOutput();
  CtovraTcuOutput(const CtovraTcuOutput&) = delete;
  CtovraTcuOutput& operator=(const CtovraTcuOutput&) = delete;

  // Opens the TCU and brings it to a known state: LEDs (LED 4 off), reset, blank screen, cleared
  // text layers and graphics. 1 when connected (also when it already was), 0 without a TCU.
  int Connect(UsbDataCallback callback, void* user);
  // Blank screen and LEDs off, then the device is closed and forgotten.
  void Disconnect();
  bool IsConnected() const { return m_pUsb != nullptr; }

  // Sends one report while connected; 1 when the device took it.
  int Send(const TcuReport& report);

  // The driver's LED state: SetLed changes it, SendLeds shows it.
  void SetLed(uint8_t module, uint8_t led, bool on) { TcuSetLed(m_leds, module, led, on); }
  bool GetLed(uint8_t module, uint8_t led) const { return TcuLed(m_leds, module, led); }
  void SendLeds() { Send(m_leds); }

  void SoftButton(uint8_t id, bool shown, uint16_t left, uint16_t top, uint16_t right, uint16_t bottom, uint8_t screen) {
    Send(TcuSoftButtonReport(id, shown, left, top, right, bottom, screen));
  }

  // ---- LCD drawing ----
  // count bytes at area + offset, row mode (consecutive addresses) or column mode (one per pixel row
  // downwards). What would fall outside the area is not written.
  void LcdDataOut(uint16_t area, int32_t offset, const uint8_t* bytes, int32_t count, int columnMode);
  // Selects a screen (up to 59 payload bytes); the screen is remembered even without a device.
  void LcdScreen(uint8_t screen, const uint8_t* payload, int32_t length);
  uint8_t CurrentScreen() const { return m_screen; }
  // One row of text in the text layer of that screen, cut at the end of the row (on a character
  // boundary); a null text writes nothing.
  void LcdTextOut(uint8_t screen, int32_t column, int32_t row, const char* text);
  // Draws or clears pixels x to x + length - 1 of a pixel row; clearing zeroes whole bytes.
  void LcdHorzLine(uint16_t area, int32_t x, int32_t row, int32_t length, int clear);
  // Draws or clears the outline of a rectangle.
  void LcdFrame(uint16_t area, int32_t x, int32_t y, int32_t width, int32_t height, int clear);
  // The two 23-byte columns of a digit 0 to 9; other values leave the buffers as they are.
  static void BuildLcdNum(int32_t digit, uint8_t* left, uint8_t* right);
  // A number (magnitude up to 999, at least two digits) or a special sign as 14 × 23 pixel cells
  // from the byte offset on; with minus set, a minus sign and the units digit only.
  void LcdNumberOut(uint16_t area, int32_t offset, int32_t value, int minus);
  // A word image at offset, offset + 1, ... (column mode); a value above 19 draws nothing.
  void LcdConstTextOut(uint16_t area, int32_t offset, uint32_t text);

 protected:
  CtovraUsb* Usb() const { return m_pUsb; }

 private:
  void DigitCell(uint16_t area, int32_t offset, const uint8_t* left, const uint8_t* right);

  CtovraUsb* m_pUsb = nullptr;
  TcuReport m_leds;
  uint8_t m_screen = TARNSCREEN_BLANK;
};

}  // namespace OrvaneSDK
