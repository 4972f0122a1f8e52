/*
 * Drives the TCU's output side: connecting and disconnecting, the LED report, and LCD drawing that
 * turns lines, frames, seven-segment digits and word images into byte writes to LCD memory areas.
 * Every drawing call ends in LcdDataOut, which clips the write to the area's size and hands it to
 * TcuLcdWrite to split into reports, each sent through Send. Send only reaches the device while
 * m_pUsb is held, so nothing is drawn before Connect succeeds. m_leds keeps the LED state across
 * connections, and m_screen records the chosen screen even with no device. The destructor runs
 * Disconnect.
 */
#include "engine/tcu/tcu_output.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/tcu/tcu_bitmaps.h"

namespace OrvaneSDK {

using namespace tcu_bitmaps;

namespace {

// Bit s of a segment set selects kSegments[s], so these values must keep that table's order of
// Top, Left, Right, Bottom, Middle; kAll sets all five bits.
enum : uint8_t { kTop = 1, kLeft = 2, kRight = 4, kBottom = 8, kMiddle = 16, kAll = 31 };
// Segments of each digit in rows 0-10 and in rows 11-22.
constexpr uint8_t kUpper[10] = {kTop | kLeft | kRight | kBottom, kRight, kTop | kRight | kMiddle,
                                kTop | kRight | kMiddle | kBottom, kLeft | kRight | kMiddle,
                                kTop | kLeft | kMiddle | kBottom, kTop | kLeft | kMiddle | kBottom, kTop | kRight,
                                kAll, kAll};
constexpr uint8_t kLower[10] = {kTop | kLeft | kRight | kBottom, kRight, kLeft | kMiddle | kBottom,
                                kTop | kRight | kMiddle | kBottom, kRight | kMiddle, kTop | kRight | kMiddle | kBottom,
                                kAll, kTop | kRight, kAll, kTop | kRight | kMiddle | kBottom};
// Each segment image is read at row and at kDigitRows + row, so it holds the left column's 23
// bytes followed by the right column's 23 bytes.
constexpr const uint8_t* kSegments[5] = {CSegTop, CSegLeft, CSegRight, CSegBottom, CSegMiddle};

// A word image stored column by column, 9 bytes per column, drawn downwards in column mode by
// LcdConstTextOut.
struct Word {
  const uint8_t* bytes;  // null: blank
  int32_t columns;
};
template <size_t N>
constexpr Word Image(const std::array<uint8_t, N>& bytes) {
  // Whole columns only: a 36-byte image gives 4 columns, and bytes past the last full multiple of
  // 9 are never drawn.
  return {bytes.data(), int32_t(N / 9)};
}
// Indexed by the LCDTEXT values, so the order must match that enum; the last two entries are
// blanks 2 and 3 columns wide.
constexpr Word kWords[20] = {
    Image(CRemainText), Image(CElapsedText), Image(CMp3Text),  Image(CWavText),  Image(CCdaText),
    Image(CStereoText), Image(CMonoText),    Image(CBpmText),  Image(CPitchText), Image(CLoopText),
    Image(CAutoText),   Image(CPilotText),   Image(C220KText), Image(C320KText), Image(C441KText),
    Image(C480KText),   Image(C960KText),    Image(CQletter),  {nullptr, 2},     {nullptr, 3},
};

// Pixels are packed most significant bit first: the first pixel of a byte is 0x80, the next 0x40,
// and so on.
uint8_t PixelBit(int32_t x) { return uint8_t(0x80 >> (x % TCU_PIXELS_PER_BYTE)); }

}  // namespace

// The padding count n − s.size() relies on TcuFoldText never returning more than n cells.
std::string TcuFitText(const char* text, size_t n) {
  std::string s = TcuFoldText(text, n);
  s.append(n - s.size(), ' ');
  return s;
}

// The persistent LED report starts with every LED byte 0, which lights the two shared LEDs (they
// are on at 0): LED 4 goes out in the connection sequence, LED 3 stays lit while the TCU is in use.
CtovraTcuOutput::CtovraTcuOutput() : m_leds(TcuLedReport()) {
  TcuSetLed(m_leds, 0, USBSWITCH_3, true);
  TcuSetLed(m_leds, 0, USBSWITCH_4, true);
}

CtovraTcuOutput::~CtovraTcuOutput() { Disconnect(); }

// A call while already connected returns 1 without repeating the sequence. Otherwise the order is:
// LED 4 off and the whole LED report sent, a reset report with true then false, a blank screen,
// every main text row and the search field overwritten with blanks, and every graphics pixel row
// zeroed.
int CtovraTcuOutput::Connect(UsbDataCallback callback, void* user) {
  if (m_pUsb) return 1;
  m_pUsb = CtovraUsb::Connect(callback, user, TCU_VENDORID, TCU_PRODUCTID, 0);
  if (!m_pUsb) return 0;
  SetLed(0, USBSWITCH_4, false);
  SendLeds();
  Send(TcuResetReport(true));
  Send(TcuResetReport(false));
  LcdScreen(TARNSCREEN_BLANK, nullptr, 0);
  char blanks[TCU_TEXT_COLUMNS + 1];
  std::memset(blanks, ' ', TCU_TEXT_COLUMNS);
  blanks[TCU_TEXT_COLUMNS] = 0;
  for (int32_t row = 0; row < TCU_TEXT_ROWS; ++row) LcdTextOut(TARNSCREEN_MAIN, 0, row, blanks);
  // The tail of the blank buffer, exactly 42 spaces and the terminator, which is the width of the
  // search field at column 2, row 8.
  LcdTextOut(TARNSCREEN_SEARCH, 2, 8, blanks + (TCU_TEXT_COLUMNS - 42));
  for (int32_t row = 0; row < TCU_LCD_HEIGHT; ++row) LcdHorzLine(TARNADR_GRAPHICS, 0, row, TCU_LCD_WIDTH, 1);
  return 1;
}

// Does nothing unless connected. This LED report is built from zeros rather than from m_leds, so
// the stored LED state survives for a later Connect.
void CtovraTcuOutput::Disconnect() {
  if (!m_pUsb) return;
  LcdScreen(TARNSCREEN_BLANK, nullptr, 0);
  TcuReport leds{};
  leds[1] = TCUCMD_LEDS;
  leds[4] = 6;
  leds[12] = 1;
  Send(leds);
  // Send needs m_pUsb, so the blank screen and the LED report go out before the handle is dropped.
  m_pUsb->Disconnect();
  m_pUsb = nullptr;
}

// Returns 0 when no device is connected.
int CtovraTcuOutput::Send(const TcuReport& report) {
  return m_pUsb ? m_pUsb->SendCmd(report.data(), TCU_OUTREPORT_SIZE) : 0;
}

void CtovraTcuOutput::LcdDataOut(uint16_t area, int32_t offset, const uint8_t* bytes, int32_t count, int columnMode) {
  const int32_t size = TcuAreaSize(area);
  // A null or empty buffer, an area of size 0, an offset outside [0, size) or a missing device
  // writes nothing.
  if (!m_pUsb || !bytes || count <= 0 || size == 0 || offset < 0 || offset >= size) return;
  // Row mode fits size − offset bytes. Column mode advances TCU_LCD_STRIDE per byte, so with size
  // 100, stride 40 and offset 30 the fit is (99 − 30) / 40 + 1 = 2, at addresses 30 and 70.
  const int32_t fits = columnMode ? (size - 1 - offset) / TCU_LCD_STRIDE + 1 : size - offset;
  for (const TcuReport& r : TcuLcdWrite(uint16_t(area + offset), bytes, std::min(count, fits), columnMode != 0))
    Send(r);
}

void CtovraTcuOutput::LcdScreen(uint8_t screen, const uint8_t* payload, int32_t length) {
  // Set before the connection check, so CurrentScreen reports the selection even offline.
  m_screen = screen;
  if (m_pUsb) Send(TcuScreenReport(screen, payload, length));
}

void CtovraTcuOutput::LcdTextOut(uint8_t screen, int32_t column, int32_t row, const char* text) {
  if (!text || column < 0 || column >= TCU_TEXT_COLUMNS || row < 0 || row >= TCU_TEXT_ROWS) return;
  // strnlen stops after TCU_TEXT_COLUMNS + 1 bytes, which is enough to tell that a text overflows
  // even from column 0.
  size_t n = strnlen(text, TCU_TEXT_COLUMNS + 1);
  const size_t room = size_t(TCU_TEXT_COLUMNS - column);
  // Only an overlong text is cut. With room 3 and the bytes a, b, 0xC3, 0xA9, text[3] is a
  // continuation byte, so n drops to 2 and the two-byte character is left out whole.
  if (n > room) {
    n = room;
    // Never leave half a UTF-8 character at the end of the row.
    while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) --n;
  }
  // Text cells are one byte each, so cell (column, row) sits at row × TCU_TEXT_COLUMNS + column in
  // the screen's text area.
  LcdDataOut(TcuTextBase(screen), row * TCU_TEXT_COLUMNS + column, reinterpret_cast<const uint8_t*>(text),
             int32_t(n), 0);
}

// Clips the span to the screen width, and the 64-bit sum keeps x + length from overflowing. Only
// bytes b0 to b1 are sent, and in both modes any pixel of those bytes that lies outside the span
// is written as 0.
void CtovraTcuOutput::LcdHorzLine(uint16_t area, int32_t x, int32_t row, int32_t length, int clear) {
  int32_t first = std::max(x, 0);
  const int32_t last = std::min(int64_t(x) + length - 1, int64_t(TCU_LCD_WIDTH - 1));
  if (length <= 0 || first > last) return;
  uint8_t image[TCU_LCD_STRIDE] = {};
  if (!clear)
    for (int32_t p = first; p <= last; ++p) image[p / TCU_PIXELS_PER_BYTE] |= PixelBit(p);
  // If TCU_PIXELS_PER_BYTE is 8, then x = 5 with length 10 covers pixels 5 to 14, so b0 = 0 and b1
  // = 1.
  const int32_t b0 = first / TCU_PIXELS_PER_BYTE, b1 = last / TCU_PIXELS_PER_BYTE;
  LcdDataOut(area, row * TCU_LCD_STRIDE + b0, image + b0, b1 - b0 + 1, 0);
}

// The bottom edge is at y + height, so the outline spans height + 1 pixel rows. The side edges
// fill rows y + 1 to y + height − 1 with one column-mode byte per row holding only the edge pixel,
// so other pixels in those bytes are zeroed. An off-screen side is skipped, and LcdHorzLine clips
// the horizontal edges.
void CtovraTcuOutput::LcdFrame(uint16_t area, int32_t x, int32_t y, int32_t width, int32_t height, int clear) {
  if (width <= 0 || height <= 0) return;
  LcdHorzLine(area, x, y, width, clear);
  LcdHorzLine(area, x, y + height, width, clear);
  if (height < 2) return;
  std::vector<uint8_t> edge(size_t(height - 1));
  for (int32_t px : {x, x + width - 1}) {
    if (px < 0 || px >= TCU_LCD_WIDTH) continue;
    std::fill(edge.begin(), edge.end(), clear ? uint8_t(0) : PixelBit(px));
    LcdDataOut(area, (y + 1) * TCU_LCD_STRIDE + px / TCU_PIXELS_PER_BYTE, edge.data(), height - 1, 1);
  }
}

// Rows 0 to 10 use kUpper and rows 11 to 22 use kLower. Each output byte ORs that row's byte from
// every segment in the set, taking the left column from the first half of each segment image and
// the right column from the second half.
void CtovraTcuOutput::BuildLcdNum(int32_t digit, uint8_t* left, uint8_t* right) {
  if (digit < 0 || digit > 9 || !left || !right) return;
  for (int32_t row = 0; row < kDigitRows; ++row) {
    const uint8_t set = row <= 10 ? kUpper[digit] : kLower[digit];
    uint8_t l = 0, r = 0;
    for (int s = 0; s < 5; ++s) {
      if (!(set & (1 << s))) continue;
      l |= kSegments[s][row];
      r |= kSegments[s][kDigitRows + row];
    }
    left[row] = l;
    right[row] = r;
  }
}

// A digit cell is two byte columns wide: the left column at offset and the right at offset + 1,
// each kDigitRows bytes downwards.
void CtovraTcuOutput::DigitCell(uint16_t area, int32_t offset, const uint8_t* left, const uint8_t* right) {
  LcdDataOut(area, offset, left, kDigitRows, 1);
  LcdDataOut(area, offset + 1, right, kDigitRows, 1);
}

// Cells are 2 bytes apart. With minus set, a minus cell goes first and everything after it shifts
// by 2; this also happens before a special value, or before a magnitude above 999, which then
// draws nothing more.
void CtovraTcuOutput::LcdNumberOut(uint16_t area, int32_t offset, int32_t value, int minus) {
  if (minus) {
    DigitCell(area, offset, CSegMiddle, CSegMiddle + kDigitRows);
    offset += 2;
  }
  static constexpr uint8_t kBlank[kDigitRows] = {};
  switch (value) {
    case LCDNUM_BLANK:
      DigitCell(area, offset, kBlank, kBlank);
      DigitCell(area, offset + 2, kBlank, kBlank);
      return;
    case LCDNUM_POINT:
      LcdDataOut(area, offset, CSegPoint, int32_t(sizeof CSegPoint), 1);
      return;
    case LCDNUM_COLON:
      LcdDataOut(area, offset, CSegColon, int32_t(sizeof CSegColon), 1);
      return;
    case LCDNUM_MINUS:
      DigitCell(area, offset, CSegMiddle, CSegMiddle + kDigitRows);
      return;
    default:
      break;
  }
  const int64_t m = std::llabs(int64_t(value));
  if (m > 999) return;
  uint8_t left[kDigitRows], right[kDigitRows];
  auto cell = [&](int32_t digit) {
    BuildLcdNum(digit, left, right);
    DigitCell(area, offset, left, right);
    offset += 2;
  };
  // Hundreds appear only above 99 and tens always, so 7 shows as 07 and 123 as three cells. With
  // minus set only the units remain, so 12 shows as a minus and 2. A negative value without minus
  // shows its magnitude and no sign.
  if (m > 99 && !minus) cell(int32_t(m / 100));
  if (!minus) cell(int32_t(m / 10 % 10));
  cell(int32_t(m % 10));
}

void CtovraTcuOutput::LcdConstTextOut(uint16_t area, int32_t offset, uint32_t text) {
  // Each column's 9 bytes go downwards at offset + c, and a blank entry writes zeros over the same
  // columns.
  if (text >= std::size(kWords)) return;
  static constexpr uint8_t kBlank[9] = {};
  const Word& w = kWords[text];
  for (int32_t c = 0; c < w.columns; ++c) LcdDataOut(area, offset + c, w.bytes ? w.bytes + 9 * c : kBlank, 9, 1);
}

}  // namespace OrvaneSDK
