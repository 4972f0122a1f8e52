#include "engine/tcu/tcu_model.h"

#include <algorithm>
#include <cstring>

#include "engine/tcu/png_writer.h"

namespace OrvaneSDK {

namespace {

// 5 × 7 character shapes for 0x20 to 0x7E, one byte per column, bit 0 the top row.
constexpr uint8_t kFont[95][5] = {
    {0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x5F, 0x00, 0x00}, {0x00, 0x07, 0x00, 0x07, 0x00},
    {0x14, 0x7F, 0x14, 0x7F, 0x14}, {0x24, 0x2A, 0x7F, 0x2A, 0x12}, {0x23, 0x13, 0x08, 0x64, 0x62},
    {0x36, 0x49, 0x55, 0x22, 0x50}, {0x00, 0x05, 0x03, 0x00, 0x00}, {0x00, 0x1C, 0x22, 0x41, 0x00},
    {0x00, 0x41, 0x22, 0x1C, 0x00}, {0x08, 0x2A, 0x1C, 0x2A, 0x08}, {0x08, 0x08, 0x3E, 0x08, 0x08},
    {0x00, 0x50, 0x30, 0x00, 0x00}, {0x08, 0x08, 0x08, 0x08, 0x08}, {0x00, 0x60, 0x60, 0x00, 0x00},
    {0x20, 0x10, 0x08, 0x04, 0x02}, {0x3E, 0x51, 0x49, 0x45, 0x3E}, {0x00, 0x42, 0x7F, 0x40, 0x00},
    {0x42, 0x61, 0x51, 0x49, 0x46}, {0x21, 0x41, 0x45, 0x4B, 0x31}, {0x18, 0x14, 0x12, 0x7F, 0x10},
    {0x27, 0x45, 0x45, 0x45, 0x39}, {0x3C, 0x4A, 0x49, 0x49, 0x30}, {0x01, 0x71, 0x09, 0x05, 0x03},
    {0x36, 0x49, 0x49, 0x49, 0x36}, {0x06, 0x49, 0x49, 0x29, 0x1E}, {0x00, 0x36, 0x36, 0x00, 0x00},
    {0x00, 0x56, 0x36, 0x00, 0x00}, {0x08, 0x14, 0x22, 0x41, 0x00}, {0x14, 0x14, 0x14, 0x14, 0x14},
    {0x00, 0x41, 0x22, 0x14, 0x08}, {0x02, 0x01, 0x51, 0x09, 0x06}, {0x32, 0x49, 0x79, 0x41, 0x3E},
    {0x7E, 0x11, 0x11, 0x11, 0x7E}, {0x7F, 0x49, 0x49, 0x49, 0x36}, {0x3E, 0x41, 0x41, 0x41, 0x22},
    {0x7F, 0x41, 0x41, 0x22, 0x1C}, {0x7F, 0x49, 0x49, 0x49, 0x41}, {0x7F, 0x09, 0x09, 0x09, 0x01},
    {0x3E, 0x41, 0x49, 0x49, 0x7A}, {0x7F, 0x08, 0x08, 0x08, 0x7F}, {0x00, 0x41, 0x7F, 0x41, 0x00},
    {0x20, 0x40, 0x41, 0x3F, 0x01}, {0x7F, 0x08, 0x14, 0x22, 0x41}, {0x7F, 0x40, 0x40, 0x40, 0x40},
    {0x7F, 0x02, 0x0C, 0x02, 0x7F}, {0x7F, 0x04, 0x08, 0x10, 0x7F}, {0x3E, 0x41, 0x41, 0x41, 0x3E},
    {0x7F, 0x09, 0x09, 0x09, 0x06}, {0x3E, 0x41, 0x51, 0x21, 0x5E}, {0x7F, 0x09, 0x19, 0x29, 0x46},
    {0x46, 0x49, 0x49, 0x49, 0x31}, {0x01, 0x01, 0x7F, 0x01, 0x01}, {0x3F, 0x40, 0x40, 0x40, 0x3F},
    {0x1F, 0x20, 0x40, 0x20, 0x1F}, {0x3F, 0x40, 0x38, 0x40, 0x3F}, {0x63, 0x14, 0x08, 0x14, 0x63},
    {0x07, 0x08, 0x70, 0x08, 0x07}, {0x61, 0x51, 0x49, 0x45, 0x43}, {0x00, 0x7F, 0x41, 0x41, 0x00},
    {0x02, 0x04, 0x08, 0x10, 0x20}, {0x00, 0x41, 0x41, 0x7F, 0x00}, {0x04, 0x02, 0x01, 0x02, 0x04},
    {0x40, 0x40, 0x40, 0x40, 0x40}, {0x00, 0x01, 0x02, 0x04, 0x00}, {0x20, 0x54, 0x54, 0x54, 0x78},
    {0x7F, 0x48, 0x44, 0x44, 0x38}, {0x38, 0x44, 0x44, 0x44, 0x20}, {0x38, 0x44, 0x44, 0x48, 0x7F},
    {0x38, 0x54, 0x54, 0x54, 0x18}, {0x08, 0x7E, 0x09, 0x01, 0x02}, {0x0C, 0x52, 0x52, 0x52, 0x3E},
    {0x7F, 0x08, 0x04, 0x04, 0x78}, {0x00, 0x44, 0x7D, 0x40, 0x00}, {0x20, 0x40, 0x44, 0x3D, 0x00},
    {0x7F, 0x10, 0x28, 0x44, 0x00}, {0x00, 0x41, 0x7F, 0x40, 0x00}, {0x7C, 0x04, 0x18, 0x04, 0x78},
    {0x7C, 0x08, 0x04, 0x04, 0x78}, {0x38, 0x44, 0x44, 0x44, 0x38}, {0x7C, 0x14, 0x14, 0x14, 0x08},
    {0x08, 0x14, 0x14, 0x18, 0x7C}, {0x7C, 0x08, 0x04, 0x04, 0x08}, {0x48, 0x54, 0x54, 0x54, 0x20},
    {0x04, 0x3F, 0x44, 0x40, 0x20}, {0x3C, 0x40, 0x40, 0x20, 0x7C}, {0x1C, 0x20, 0x40, 0x20, 0x1C},
    {0x3C, 0x40, 0x30, 0x40, 0x3C}, {0x44, 0x28, 0x10, 0x28, 0x44}, {0x0C, 0x50, 0x50, 0x50, 0x3C},
    {0x44, 0x64, 0x54, 0x4C, 0x44}, {0x00, 0x08, 0x36, 0x41, 0x00}, {0x00, 0x00, 0x7F, 0x00, 0x00},
    {0x00, 0x41, 0x36, 0x08, 0x00}, {0x08, 0x04, 0x08, 0x10, 0x08},
};

bool GlyphPixel(uint8_t c, int32_t x, int32_t y) {
  // A cell is 7 × 8: one blank column, five of shape, one blank; seven rows of shape, one blank.
  if (c < 0x20 || c > 0x7E || x < 1 || x > 5 || y > 6) return false;
  return (kFont[c - 0x20][x - 1] >> y) & 1;
}

uint16_t GetLE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint16_t GetBE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

}  // namespace

// The host's handle on the model: reports go to the model while it is open and plugged in.
class CtovraTcuModel::Connection final : public CtovraUsb {
 public:
  Connection(CtovraTcuModel* model, UsbDataCallback callback, void* user)
      : m_pModel(model), m_callback(callback), m_user(user) {}

  void Disconnect() override {
    if (m_pModel && m_pModel->m_pConnection == this) m_pModel->m_pConnection = nullptr;
    delete this;
  }
  int SendCmd(const uint8_t* bytes, int32_t length) override {
    if (!IsConnected()) return 0;
    return m_pModel->Receive(bytes, length);
  }
  int IsConnected() override { return m_pModel && m_pModel->m_plugged && !m_removed ? 1 : 0; }
  const char* Manufacurer() override { return "TARN"; }
  const char* Get255IdxStr() override { return ""; }
  const char* Product() override { return "TCU model"; }
  const char* SerialNumber() override { return "0"; }
  int DeviceIndex() override { return 0; }

  bool Deliver(const uint8_t* report, int32_t length) {
    if (!IsConnected() || !m_callback) return false;
    m_callback(report, length, m_user);
    return true;
  }

  CtovraTcuModel* m_pModel;
  bool m_removed = false;  // unplugged while open: stays dead even if plugged in again

 private:
  ~Connection() override = default;
  UsbDataCallback m_callback;
  void* m_user;
};

CtovraTcuModel::CtovraTcuModel() : m_memory(0x10000, 0) {
  m_leds[6] = m_leds[7] = 1;  // the shared LEDs are off at 1
}

CtovraTcuModel::~CtovraTcuModel() {
  if (m_pConnection) m_pConnection->m_pModel = nullptr;
}

CtovraUsb* CtovraTcuModel::Connect(UsbDataCallback callback, void* user, uint16_t vendorId, uint16_t productId) {
  if (!m_plugged || m_pConnection || !callback || vendorId != TCU_VENDORID || productId != TCU_PRODUCTID)
    return nullptr;
  m_pConnection = new Connection(this, callback, user);
  return m_pConnection;
}

void CtovraTcuModel::RegisterUsbNotification(ItovraCommandTarget* target, uint16_t vendorId, uint16_t productId) {
  m_pTarget = vendorId == TCU_VENDORID && productId == TCU_PRODUCTID ? target : nullptr;
}

void CtovraTcuModel::UnregisterUsbNotification() { m_pTarget = nullptr; }

void CtovraTcuModel::Plug() {
  if (m_plugged) return;
  m_plugged = true;
  // Power-up state: what the LCD and LEDs held is gone.
  std::fill(m_memory.begin(), m_memory.end(), 0);
  m_screen = 0;
  m_screenPayload.clear();
  m_leds = {};
  m_leds[6] = m_leds[7] = 1;
  m_softButtons.clear();
  m_inReset = false;
  ++m_frameCount;
  if (m_pTarget) m_pTarget->PostCommand(CTLCMD_USBARRIVED, 0, 0);
}

void CtovraTcuModel::Unplug() {
  if (!m_plugged) return;
  m_plugged = false;
  const bool wasOpen = m_pConnection != nullptr;
  if (m_pConnection) {
    m_pConnection->m_removed = true;
    m_pConnection->m_pModel = nullptr;
    m_pConnection = nullptr;
  }
  if (wasOpen && m_pTarget) m_pTarget->PostCommand(CTLCMD_USBREMOVED, 0, 0);
}

// ---- output reports ----

bool CtovraTcuModel::Refuse(const char* why) {
  ++m_refused;
  m_lastRefusal = why;
  return false;
}

bool CtovraTcuModel::CheckZero(const uint8_t* r, int32_t from, int32_t to, const char* why) {
  for (int32_t i = from; i < to; ++i)
    if (r[i] != 0) return Refuse(why);
  return true;
}

int CtovraTcuModel::Receive(const uint8_t* bytes, int32_t length) {
  if (!bytes || length != TCU_OUTREPORT_SIZE) return Refuse("report is not 65 bytes");
  if (bytes[0] != 0) return Refuse("byte 0 is not 0");
  if (m_inReset && bytes[1] != TCUCMD_RESET) return Refuse("report during reset");
  int ok = 0;
  switch (bytes[1]) {
    case TCUCMD_LCDROW:
    case TCUCMD_LCDCOLUMN:
      ok = ApplyLcdWrite(bytes);
      break;
    case TCUCMD_SCREEN:
      ok = ApplyScreen(bytes);
      break;
    case TCUCMD_LEDS:
      ok = ApplyLeds(bytes);
      break;
    case TCUCMD_SOFTBUTTON:
      ok = ApplySoftButton(bytes);
      break;
    case TCUCMD_RESET:
      ok = ApplyReset(bytes);
      break;
    default:
      return Refuse("unknown command");
  }
  if (ok) {
    ++m_applied;
    // Half the kept reports go at once, so that keeping the log bounded costs little per report.
    if (m_log.size() >= 2 * kLogMost) m_log.erase(m_log.begin(), m_log.end() - kLogMost);
    TcuReport copy;
    std::memcpy(copy.data(), bytes, copy.size());
    m_log.push_back(copy);
  }
  return ok;
}

int CtovraTcuModel::ApplyLcdWrite(const uint8_t* r) {
  const uint32_t address = GetLE16(r + 2);
  const int32_t n = r[4];
  if (n < 1 || n > TCU_MAX_WRITE) return Refuse("LCD write count outside 1 to 58");
  const uint32_t step = r[1] == TCUCMD_LCDCOLUMN ? TCU_LCD_STRIDE : 1;
  const uint32_t last = address + step * uint32_t(n - 1);
  const uint16_t area = TcuAreaOf(address);
  if (!area || TcuAreaOf(last) != area) return Refuse("LCD write outside an area");
  if (!CheckZero(r, 5 + n, TCU_OUTREPORT_SIZE, "LCD write: bytes after the data are not 0")) return 0;
  bool changed = false;
  for (int32_t k = 0; k < n; ++k) {
    uint8_t& at = m_memory[address + step * uint32_t(k)];
    changed |= at != r[5 + k];
    at = r[5 + k];
  }
  if (changed) ++m_frameCount;
  return 1;
}

int CtovraTcuModel::ApplyScreen(const uint8_t* r) {
  if (!CheckZero(r, 2, 5, "screen: bytes 2-4 are not 0")) return 0;
  const uint8_t screen = r[5];
  int32_t payload = 0;
  switch (screen) {
    case TARNSCREEN_BLANK:
      break;
    case TARNSCREEN_SEARCH:
      if (r[6] != 1) return Refuse("search screen without its payload");
      payload = 43;
      break;
    case TARNSCREEN_MAIN:
      if (r[6] > 1) return Refuse("main screen payload is not 0 or 1");
      payload = r[6] == 1 ? 2 : 1;
      break;
    default:
      return Refuse("no such screen");
  }
  if (!CheckZero(r, 6 + payload, TCU_OUTREPORT_SIZE, "screen: bytes after the payload are not 0")) return 0;
  // The payload does not show on the LCD; only the text layer the screen selects does.
  if (screen != m_screen) ++m_frameCount;
  m_screen = screen;
  m_screenPayload.assign(r + 6, r + 6 + payload);
  return 1;
}

int CtovraTcuModel::ApplyLeds(const uint8_t* r) {
  if (r[4] != 6) return Refuse("LED report without 6 in byte 4");
  if (!CheckZero(r, 2, 4, "LED report: bytes 2-3 are not 0")) return 0;
  for (int i = 5; i <= 12; ++i)
    if (r[i] > 1) return Refuse("LED byte is not 0 or 1");
  if (!CheckZero(r, 13, TCU_OUTREPORT_SIZE, "LED report: bytes after 12 are not 0")) return 0;
  if (std::memcmp(m_leds.data(), r + 5, m_leds.size()) != 0) ++m_frameCount;
  std::memcpy(m_leds.data(), r + 5, m_leds.size());
  return 1;
}

int CtovraTcuModel::ApplySoftButton(const uint8_t* r) {
  if (r[4] != 12) return Refuse("soft button without 12 in byte 4");
  if (!CheckZero(r, 2, 4, "soft button: bytes 2-3 are not 0") ||
      !CheckZero(r, 5, 8, "soft button: bytes 5-7 are not 0") ||
      !CheckZero(r, 10, 11, "soft button: byte 10 is not 0") ||
      !CheckZero(r, 20, TCU_OUTREPORT_SIZE, "soft button: bytes after 19 are not 0"))
    return 0;
  if (r[9] > 1) return Refuse("soft button shown flag is not 0 or 1");
  if (r[19] != TARNSCREEN_MAIN && r[19] != TARNSCREEN_DECKS) return Refuse("soft button on a screen other than 5 or 6");
  const SoftButton b{GetBE16(r + 11), GetBE16(r + 13), GetBE16(r + 15), GetBE16(r + 17), r[19]};
  if (r[9] == 1) {
    if (b.left > b.right || b.right >= TCU_LCD_WIDTH || b.top > b.bottom || b.bottom >= TCU_LCD_HEIGHT)
      return Refuse("soft button outside the LCD");
    m_softButtons[r[8]] = b;
  } else {
    m_softButtons.erase(r[8]);
  }
  return 1;
}

int CtovraTcuModel::ApplyReset(const uint8_t* r) {
  if (r[2] > 1) return Refuse("reset flag is not 0 or 1");
  if (!CheckZero(r, 3, TCU_OUTREPORT_SIZE, "reset: bytes after 2 are not 0")) return 0;
  if (r[2] == 1) {
    ++m_resets;
    m_inReset = true;
    m_softButtons.clear();
    if (m_screen != 0) ++m_frameCount;
    m_screen = 0;
    m_screenPayload.clear();
  } else {
    m_inReset = false;
  }
  return 1;
}

// ---- state ----

bool CtovraTcuModel::Pixel(int32_t x, int32_t y) const {
  if (x < 0 || x >= TCU_LCD_WIDTH || y < 0 || y >= TCU_LCD_HEIGHT) return false;
  const uint8_t b = m_memory[TARNADR_GRAPHICS + y * TCU_LCD_STRIDE + x / TCU_PIXELS_PER_BYTE];
  return (b >> (7 - x % TCU_PIXELS_PER_BYTE)) & 1;
}

std::string CtovraTcuModel::TextRow(uint16_t textBase, int32_t row) const {
  if (TcuAreaSize(textBase) != TCU_TEXT_SIZE || row < 0 || row >= TCU_TEXT_ROWS) return {};
  std::string s;
  for (int32_t c = 0; c < TCU_TEXT_COLUMNS; ++c) {
    const uint8_t ch = m_memory[textBase + row * TCU_TEXT_COLUMNS + c];
    s += ch ? char(ch) : ' ';
  }
  return s;
}

bool CtovraTcuModel::Led(uint8_t module, uint8_t led) const {
  if (led == 3 || led == 4) return m_leds[led + 3] == 0;
  if (led > 2 || module > 1) return false;
  return m_leds[module == 0 ? led : 5 - led] != 0;
}

// ---- input ----

bool CtovraTcuModel::SendInput(const uint8_t* report, int32_t length) {
  return m_pConnection && m_pConnection->Deliver(report, length);
}

bool CtovraTcuModel::SendDeckState() {
  uint8_t r[TCU_INREPORT_SIZE] = {};
  r[TCUIN_TYPE] = TCUIN_DECKSTATE;
  for (int m = 0; m < 2; ++m) {
    r[TCUIN_BUTTONS + 2 * m] = uint8_t(m_buttons[m]);
    r[TCUIN_BUTTONS + 2 * m + 1] = uint8_t(m_buttons[m] >> 8);
    r[TCUIN_JOG + m] = m_jog[m];
    r[TCUIN_ENCODER + m] = m_encoder[m];
    r[TCUIN_FADER + 2 * m] = uint8_t(m_fader[m]);
    r[TCUIN_FADER + 2 * m + 1] = uint8_t(m_fader[m] >> 8);
    r[TCUIN_SELECTOR + m] = m_selector[m];
  }
  return SendInput(r, TCU_INREPORT_SIZE);
}

bool CtovraTcuModel::SetButtons(uint8_t module, uint16_t mask) {
  m_buttons[module & 1] = mask;
  return SendDeckState();
}

bool CtovraTcuModel::TurnJog(uint8_t module, int32_t steps) {
  m_jog[module & 1] = uint8_t(m_jog[module & 1] + steps);
  return SendDeckState();
}

uint16_t CtovraTcuModel::FaderWord(int32_t position) {
  position = std::clamp(position, -kFaderTravel, kFaderTravel);
  // Each half reports its own distance from the centre, as a signed byte that never turns negative.
  return position > 0 ? uint16_t(position << 8) : uint16_t(-position);
}

bool CtovraTcuModel::SetFader(uint8_t module, uint16_t word) {
  m_fader[module & 1] = word;
  return SendDeckState();
}

bool CtovraTcuModel::SetSelector(uint8_t module, uint8_t position) {
  m_selector[module & 1] = position;
  return SendDeckState();
}

bool CtovraTcuModel::TurnEncoder(uint8_t module, int32_t changes) {
  bool sent = true;
  for (int32_t i = 0; i < std::abs(changes); ++i) {
    m_encoder[module & 1] = uint8_t(m_encoder[module & 1] + (changes > 0 ? 1 : -1));
    sent = SendDeckState() && sent;
  }
  return sent;
}

bool CtovraTcuModel::TouchSoftButton(uint8_t id, bool press) {
  uint8_t r[TCU_INREPORT_SIZE] = {};
  r[TCUIN_TYPE] = TCUIN_SOFTBUTTON;
  r[TCUIN_BUTTONID] = id;
  r[TCUIN_BUTTONUP] = press ? 0 : 1;
  return SendInput(r, TCU_INREPORT_SIZE);
}

bool CtovraTcuModel::TypeText(const std::string& text, bool append) {
  constexpr size_t kChunk = TCUIN_TEXTEND - TCUIN_TEXT;
  bool sent = true;
  size_t at = 0;
  do {
    uint8_t r[TCU_INREPORT_SIZE] = {};
    r[TCUIN_TYPE] = TCUIN_SEARCHTEXT;
    const size_t n = std::min(kChunk, text.size() - at);
    std::memcpy(r + TCUIN_TEXT, text.data() + at, n);
    r[TCUIN_APPEND] = (append || at > 0) ? 1 : 0;
    sent = SendInput(r, TCU_INREPORT_SIZE) && sent;
    at += n;
  } while (at < text.size());
  return sent;
}

// ---- image ----

std::vector<uint8_t> CtovraTcuModel::Render(int32_t scale) const {
  scale = std::clamp(scale, 1, 8);
  const int32_t w = TCU_LCD_WIDTH * scale;
  std::vector<uint8_t> img(size_t(w) * size_t(TCU_LCD_HEIGHT * scale), 255);
  const uint16_t text = TcuTextBase(m_screen);
  // A text cell is as wide as the seven pixels of a graphics byte, so each cell's line is one byte of
  // each layer: the window draws a changed frame at every tick while a deck plays, and a call per
  // pixel cost more than the rest of its tick.
  for (int32_t y = 0; y < TCU_LCD_HEIGHT; ++y) {
    const uint8_t* graphics = m_memory.data() + TARNADR_GRAPHICS + y * TCU_LCD_STRIDE;
    const uint8_t* chars = m_memory.data() + text + (y / 8) * TCU_TEXT_COLUMNS;
    uint8_t* line = img.data() + ptrdiff_t(y * scale) * w;
    for (int32_t col = 0; col * 7 < TCU_LCD_WIDTH; ++col) {
      // Bit 6 is the cell's leftmost pixel. Text shows inverted over set pixels, as on a highlighted row.
      uint8_t glyph = 0;
      for (int32_t gx = 1; gx <= 5; ++gx) glyph |= uint8_t(GlyphPixel(chars[col], gx, y % 8) << (6 - gx));
      const uint8_t on = uint8_t((graphics[col] >> 1) ^ glyph);
      if (!on) continue;
      for (int32_t i = 0; i < 7 && col * 7 + i < TCU_LCD_WIDTH; ++i)
        if ((on >> (6 - i)) & 1) std::fill_n(line + (col * 7 + i) * scale, scale, uint8_t(0));
    }
    for (int32_t dy = 1; dy < scale; ++dy) std::copy_n(line, w, line + ptrdiff_t(dy) * w);
  }
  return img;
}

bool CtovraTcuModel::WritePng(const std::string& path, int32_t scale) const {
  scale = std::clamp(scale, 1, 8);
  return WritePngGray8(path, TCU_LCD_WIDTH * scale, TCU_LCD_HEIGHT * scale, Render(scale));
}

}  // namespace OrvaneSDK
