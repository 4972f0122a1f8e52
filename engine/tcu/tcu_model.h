#pragma once
// The TCU model: a stand-in for the controller that behaves as the device does. It checks every
// output report and applies it to the 320×240 LCD memory, the selected screen, the LEDs and the soft
// buttons; it sends input reports for buttons, faders, encoders, jog wheels, selectors, soft buttons
// and typed text; and it renders the LCD to an image. Installed with CtovraUsb::SetBackend it takes
// the place of the platform's devices, so the driver runs unchanged without hardware.
//
// Everything runs on the main thread: reports are applied as they are sent, input reaches the
// driver's callback during the call that makes it, plug notifications reach the target likewise.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/tcu/tcu_protocol.h"
#include "tovrapalette/usb/usb.h"

namespace OrvaneSDK {

class CtovraTcuModel final : public ItovraUsbBackend {
 public:
  struct SoftButton {
    uint16_t left, top, right, bottom;
    uint8_t screen;
  };

  CtovraTcuModel();
  ~CtovraTcuModel() override;
  CtovraTcuModel(const CtovraTcuModel&) = delete;
  CtovraTcuModel& operator=(const CtovraTcuModel&) = delete;

  // ---- the host side (ItovraUsbBackend) ----
  // A connection when the model is plugged in, the ids are the TCU's and no connection is open.
  CtovraUsb* Connect(UsbDataCallback callback, void* user, uint16_t vendorId, uint16_t productId) override;
  void RegisterUsbNotification(ItovraCommandTarget* target, uint16_t vendorId, uint16_t productId) override;
  void UnregisterUsbNotification() override;

  // ---- plugging ----
  // Plugging in posts CTLCMD_USBARRIVED to a registered target; unplugging closes the device side of
  // an open connection (it takes no more reports) and posts CTLCMD_USBREMOVED. The model starts
  // plugged in.
  void Plug();
  void Unplug();
  bool IsPlugged() const { return m_plugged; }
  bool IsOpen() const { return m_pConnection != nullptr; }

  // ---- output reports, as the device receives them ----
  // Checks the report and applies it; 1 when applied, 0 when refused (nothing changes then).
  int Receive(const uint8_t* bytes, int32_t length);
  int Applied() const { return m_applied; }
  int Refused() const { return m_refused; }
  const std::string& LastRefusal() const { return m_lastRefusal; }
  // The applied reports, oldest first, cleared by ClearLog: the last kLogMost at least, never more
  // than twice that. The program runs the model for hours and redraws the LCD many times a second,
  // so the log keeps only what a check of the latest drawing needs.
  static constexpr size_t kLogMost = 4096;
  const std::vector<TcuReport>& Log() const { return m_log; }
  void ClearLog() { m_log.clear(); }

  // ---- device state ----
  uint8_t Memory(uint32_t address) const { return address < m_memory.size() ? m_memory[address] : 0; }
  bool Pixel(int32_t x, int32_t y) const;
  // One row of a text layer (TARNADR_TEXTSEARCH or TARNADR_TEXTMAIN), 46 characters, zero bytes
  // shown as blanks.
  std::string TextRow(uint16_t textBase, int32_t row) const;
  uint8_t Screen() const { return m_screen; }
  const std::vector<uint8_t>& ScreenPayload() const { return m_screenPayload; }
  // LEDs 0-2 of module 0 or 1; LEDs 3 and 4 are shared (module ignored).
  bool Led(uint8_t module, uint8_t led) const;
  const std::map<uint8_t, SoftButton>& SoftButtons() const { return m_softButtons; }
  int Resets() const { return m_resets; }
  bool InReset() const { return m_inReset; }

  // ---- input ----
  // Each sends one deck-state report with the whole state of both modules; false when no connection
  // takes input.
  bool SetButtons(uint8_t module, uint16_t mask);
  bool Press(uint8_t module, uint16_t bit) { return SetButtons(module, uint16_t(m_buttons[module & 1] | bit)); }
  bool Release(uint8_t module, uint16_t bit) { return SetButtons(module, uint16_t(m_buttons[module & 1] & ~bit)); }
  bool TurnJog(uint8_t module, int32_t steps);  // one report, the counter moved by steps (wrapping)
  bool SetFader(uint8_t module, uint16_t word);
  // The pitch fader's travel from its centre, as the device reports it: 0 at the centre; 1 to 127
  // up towards its top end, which slows the deck, in the word's high byte; -1 to -127 down towards
  // its bottom end, which speeds the deck up, in the low byte. A position past an end is that end.
  static constexpr int32_t kFaderTravel = 127;
  static uint16_t FaderWord(int32_t position);
  bool SetFaderPosition(uint8_t module, int32_t position) { return SetFader(module, FaderWord(position)); }
  // A position 0 to 13 while the selector is turned; TCUIN_SELECTOR_REST, where it starts, once it
  // is let go.
  bool SetSelector(uint8_t module, uint8_t position);
  // One report per change of the encoder counter (a notch is two changes).
  bool TurnEncoder(uint8_t module, int32_t changes);
  bool TouchSoftButton(uint8_t id, bool press);
  // Text in reports of 22 characters; the first replaces the search text unless append is set, the
  // others append.
  bool TypeText(const std::string& text, bool append);
  // Any 25-byte input report, as the device would send it.
  bool SendInput(const uint8_t* report, int32_t length);

  // ---- image ----
  // The LCD as 8-bit grey (dark pixels 0, background 255), each pixel scale × scale; the graphics
  // layer with the text layer of the selected screen over it (7 × 8 pixel character cells).
  std::vector<uint8_t> Render(int32_t scale) const;
  // Counts the output reports that changed what the LCD and the LEDs show (memory, screen, LEDs, a
  // reset): an image rendered at one count stays right until it moves.
  uint64_t FrameCount() const { return m_frameCount; }
  bool WritePng(const std::string& path, int32_t scale) const;

 private:
  class Connection;
  friend class Connection;

  bool Refuse(const char* why);
  bool CheckZero(const uint8_t* r, int32_t from, int32_t to, const char* why);
  int ApplyLcdWrite(const uint8_t* r);
  int ApplyScreen(const uint8_t* r);
  int ApplyLeds(const uint8_t* r);
  int ApplySoftButton(const uint8_t* r);
  int ApplyReset(const uint8_t* r);
  bool SendDeckState();

  std::vector<uint8_t> m_memory;
  uint8_t m_screen = 0;
  std::vector<uint8_t> m_screenPayload;
  std::array<uint8_t, 8> m_leds{};  // report bytes 5 to 12
  std::map<uint8_t, SoftButton> m_softButtons;
  bool m_inReset = false;
  int m_resets = 0;
  int m_applied = 0;
  int m_refused = 0;
  std::string m_lastRefusal;
  std::vector<TcuReport> m_log;
  uint64_t m_frameCount = 0;

  std::array<uint16_t, 2> m_buttons{};
  std::array<uint8_t, 2> m_jog{};
  std::array<uint8_t, 2> m_encoder{};
  std::array<uint16_t, 2> m_fader{};
  std::array<uint8_t, 2> m_selector{TCUIN_SELECTOR_REST, TCUIN_SELECTOR_REST};

  bool m_plugged = true;
  Connection* m_pConnection = nullptr;
  ItovraCommandTarget* m_pTarget = nullptr;
};

}  // namespace OrvaneSDK
