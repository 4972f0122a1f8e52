#pragma once
// The TCU driver's input side: turns the 25-byte input reports into MIDI-like notes and controllers.
// A deck-state report is compared with the previous one, field by field: a note for a button that
// went down or up, a controller for a moved fader, encoder, jog wheel or selector; soft-button
// presses become controllers of module 6; typed text builds the search text. Before a note or
// controller is posted to the controllers' command target, the driver's overrides may consume it.
//
// Input reports are outside bytes: every field is range-checked before it selects anything, and the
// search text is read from the report's own bytes only.

#include <array>
#include <cstdint>

#include "engine/tcu/tcu_protocol.h"
#include "tovrapalette/base/command_target.h"

namespace OrvaneSDK {

// Modules, the high half of a note's or controller's p1.
enum : uint32_t {
  TCUMODULE_ENGINE = 0,
  TCUMODULE_DECKA = 1,
  TCUMODULE_DECKB = 2,
  TCUMODULE_SOFTBUTTONS = 6,
};

// Button bits of a deck module's mask.
enum : uint16_t {
  TCUBTN_LOAD = 0x0002,
  TCUBTN_0004 = 0x0004,
  TCUBTN_0008 = 0x0008,
  TCUBTN_0100 = 0x0100,
  TCUBTN_0200 = 0x0200,
  TCUBTN_0400 = 0x0400,
  TCUBTN_0800 = 0x0800,
  TCUBTN_1000 = 0x1000,
  TCUBTN_2000 = 0x2000,
  TCUBTN_SHIFT = 0x4000,
};

class CtovraTcuInput {
 public:
  static constexpr int32_t kSearchTextMax = 41;   // characters the search text holds at most
  static constexpr int32_t kSearchCountdown = -25;

  // Notes and controllers that no override consumes go to controllers (not owned; may be null).
  explicit CtovraTcuInput(ItovraCommandTarget* controllers) : m_pControllers(controllers) {}
  virtual ~CtovraTcuInput() = default;

  // The input callback registered with CtovraUsb::Connect; driver is the CtovraTcuInput.
  static void OnUsbData(const uint8_t* report, int32_t length, void* driver);
  void Decode(const uint8_t* report, int32_t length);

  // One button event (pressed 1 down, 0 up); spare is not read.
  void OnTcuNote(uint32_t module, uint32_t note, int32_t spare, int32_t pressed);
  // One controller event, value a signed 8-bit number.
  void OnTcuController(uint32_t module, uint32_t number, int32_t value);

  // 1 while the deck's (0 A, 1 B) load button is down.
  int LoadHeld(int32_t deck) const { return deck == 0 || deck == 1 ? m_loadHeld[deck] : 0; }
  // Set while the connection's reset reports go out: jog and encoder input is ignored then, so that
  // the first report after connecting, whose counters the driver has never seen, moves nothing.
  // Cleared after every input report.
  void SetResetPending(int pending) { m_resetPending = pending; }
  int ResetPending() const { return m_resetPending; }
  // A new connection starts from no button down. The masks of the last one would turn the first
  // press into one of several changed bits, which makes no note: a button held when the cable came
  // out and let go while it was out would swallow that press.
  void ForgetButtons() {
    m_prevButtons = {};
    m_loadHeld = {};
  }
  // The selector position that reports a search speed: 1 to 7 forward, -1 to -7 reverse; any other
  // speed is the rest position.
  static uint8_t SelectorPosition(int32_t speed);
  // The search text, zero-terminated, at most 41 bytes.
  const char* SearchText() const { return m_searchText.data(); }
  void ClearSearchText() { m_searchText[0] = 0; }
  // -25 when a search text was completed; the driver counts it up.
  int32_t& SearchCountdown() { return m_searchCountdown; }

 protected:
  // The driver's part: overrides that consume an event (non-zero), and the deck state they and the
  // decoding read. Deck 0 is player A, 1 player B.
  virtual int HandleTCUmidiNoteOverrides(uint32_t type, uintptr_t p1, uint32_t velocity) {
    (void)type, (void)p1, (void)velocity;
    return 0;
  }
  virtual int HandleTCUmidiCtrlOverrides(uintptr_t p1, int32_t value) {
    (void)p1, (void)value;
    return 0;
  }
  virtual bool IsRunning(int32_t deck) const {
    (void)deck;
    return false;
  }
  virtual bool IsAnalogSearch(int32_t deck) const {
    (void)deck;
    return false;
  }
  virtual void SetAnalogSearch(int32_t deck, int on) { (void)deck, (void)on; }

  ItovraCommandTarget* m_pControllers;

 private:
  void DecodeDeckState(const uint8_t* r);
  void DecodeModule(int32_t m, const uint8_t* r);
  void DecodeSearchText(const uint8_t* r);

  std::array<uint16_t, 2> m_prevButtons{};
  std::array<uint16_t, 2> m_prevFader{};
  std::array<uint8_t, 2> m_prevJog{};
  std::array<uint8_t, 2> m_prevEncoder{};
  std::array<int32_t, 2> m_encoderHalf{};
  // At rest until a report says otherwise: a selector that is let go reports no search.
  std::array<uint8_t, 2> m_prevSelector{TCUIN_SELECTOR_REST, TCUIN_SELECTOR_REST};
  std::array<int, 2> m_loadHeld{};
  int m_resetPending = 0;
  std::array<char, kSearchTextMax + 1> m_searchText{};
  int32_t m_searchCountdown = 0;
};

}  // namespace OrvaneSDK
