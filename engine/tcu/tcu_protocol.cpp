/*
 * Builds the TCU's 65-byte output reports as plain byte arrays. Each one starts zeroed, with the
 * command in byte 1, and then gets fixed fields filled in. LCD writes carry their address low byte
 * first, while soft-button coordinates are stored high byte first. An LED report comes from
 * TcuLedReport, and TcuSetLed and TcuLed then write and read it through the same byte mapping in
 * LedByte.
 */
#include "engine/tcu/tcu_protocol.h"

#include <algorithm>
#include <cstring>

namespace OrvaneSDK {

namespace {

TcuReport Blank(uint8_t command) {
  TcuReport r{};
  r[1] = command;
  return r;
}

void PutBE16(TcuReport& r, int at, uint16_t v) {
  r[at] = uint8_t(v >> 8);
  r[at + 1] = uint8_t(v);
}

// Byte of an LED in the LED report. Module 1's LEDs run backwards; 3 and 4 are shared.
int LedByte(uint8_t module, uint8_t led) {
  if (led == 3) return 11;
  if (led == 4) return 12;
  if (led > 2) return -1;
  // Module 0 puts LEDs 0-2 at bytes 5-7, and module 1 puts them at bytes 10-8. For example, module
  // 1, LED 2 gives byte 8.
  return module == 0 ? 5 + led : 10 - led;
}

}  // namespace

int32_t TcuAreaSize(uint16_t base) {
  switch (base) {
    case TARNADR_TEXTSEARCH:
    case TARNADR_TEXTMAIN:
      return TCU_TEXT_SIZE;
    case TARNADR_GRAPHICS:
      return TCU_GRAPHICS_SIZE;
    default:
      return 0;
  }
}

uint16_t TcuAreaOf(uint32_t address) {
  for (uint16_t base : {TARNADR_TEXTSEARCH, TARNADR_GRAPHICS, TARNADR_TEXTMAIN})
    if (address >= base && address < uint32_t(base) + uint32_t(TcuAreaSize(base))) return base;
  return 0;
}

std::vector<TcuReport> TcuLcdWrite(uint16_t address, const uint8_t* bytes, int32_t count, bool columnMode) {
  std::vector<TcuReport> reports;
  if (!bytes || count <= 0) return reports;
  uint32_t at = address;
  for (int32_t done = 0; done < count;) {
    const int32_t n = std::min(count - done, TCU_MAX_WRITE);
    TcuReport r = Blank(columnMode ? TCUCMD_LCDCOLUMN : TCUCMD_LCDROW);
    // The address goes in low byte first, then the high byte, then the chunk length.
    r[2] = uint8_t(at);
    r[3] = uint8_t(at >> 8);
    r[4] = uint8_t(n);
    std::memcpy(&r[5], bytes + done, size_t(n));
    reports.push_back(r);
    done += n;
    // Column mode steps down n rows of 46 bytes. So 58 bytes at 0x1000 continue at 0x1000 + 2668,
    // while row mode continues at 0x1000 + 58.
    at += uint32_t(columnMode ? n * TCU_LCD_STRIDE : n);
  }
  return reports;
}

TcuReport TcuScreenReport(uint8_t screen, const uint8_t* payload, int32_t length) {
  TcuReport r = Blank(TCUCMD_SCREEN);
  r[5] = screen;
  // The payload is cut to 59 bytes, the room after byte 6, and any extra bytes are dropped.
  if (payload && length > 0) std::memcpy(&r[6], payload, size_t(std::min<int32_t>(length, TCU_OUTREPORT_SIZE - 6)));
  return r;
}

TcuReport TcuLedReport() {
  TcuReport r = Blank(TCUCMD_LEDS);
  r[4] = 6;
  r[11] = 1;  // the shared LEDs are on at 0
  r[12] = 1;
  return r;
}

void TcuSetLed(TcuReport& report, uint8_t module, uint8_t led, bool on) {
  const int at = LedByte(module, led);
  if (at < 0) return;
  // The shared LEDs are inverted, so a stored 0 means on.
  report[at] = uint8_t(led >= 3 ? !on : on);
}

bool TcuLed(const TcuReport& report, uint8_t module, uint8_t led) {
  const int at = LedByte(module, led);
  if (at < 0) return false;
  return led >= 3 ? report[at] == 0 : report[at] != 0;
}

TcuReport TcuSoftButtonReport(uint8_t id, bool shown, uint16_t left, uint16_t top, uint16_t right, uint16_t bottom,
                              uint8_t screen) {
  TcuReport r = Blank(TCUCMD_SOFTBUTTON);
  r[4] = 12;
  r[8] = id;
  r[9] = shown ? 1 : 0;
  r[10] = 0;
  PutBE16(r, 11, left);
  PutBE16(r, 13, top);
  PutBE16(r, 15, right);
  PutBE16(r, 17, bottom);
  r[19] = screen;
  return r;
}

TcuReport TcuResetReport(bool enter) {
  TcuReport r = Blank(TCUCMD_RESET);
  r[2] = enter ? 1 : 0;
  return r;
}

}  // namespace OrvaneSDK
