// TCU input reports from arbitrary bytes: raw hidraw reports of any length go through the report
// mapping and the driver's decoding, with the deck state the decoding reads also taken from the
// input. Traps when a decoded event or the search text leaves its range.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/tcu/tcu_input.h"
#include "engine/tcu/tcu_protocol.h"
#include "tovrapalette/platform/linux/usb_linux.h"

namespace {

using namespace OrvaneSDK;

class CheckingTarget final : public ItovraCommandTarget {
 public:
  void RegisterHandler(ItovraEventHandler*) override {}
  void UnregisterHandler(ItovraEventHandler*) override {}
  void PostCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override {
    const uint32_t module = uint32_t(p1 >> 16);
    if (module != TCUMODULE_DECKA && module != TCUMODULE_DECKB && module != TCUMODULE_SOFTBUTTONS) __builtin_trap();
    if (command == CMD_NOTEON || command == CMD_NOTEOFF) {
      if (p2 != (command == CMD_NOTEON ? 127u : 0u) || (p1 & 0xFFFF) >= 127) __builtin_trap();
    } else if (command == CMD_CONTROLLER) {
      const int32_t v = ParamToInt(p2);
      if (v < -128 || v > 127 || (p2 >> 32) != 0) __builtin_trap();
    } else {
      __builtin_trap();
    }
  }
};

class FuzzInput final : public CtovraTcuInput {
 public:
  explicit FuzzInput(ItovraCommandTarget* t) : CtovraTcuInput(t) {}
  uint8_t flags = 0;

 protected:
  int HandleTCUmidiNoteOverrides(uint32_t, uintptr_t, uint32_t) override { return flags & 1; }
  int HandleTCUmidiCtrlOverrides(uintptr_t, int32_t) override { return (flags >> 1) & 1; }
  bool IsRunning(int32_t deck) const override { return Deck(deck, 2); }
  bool IsAnalogSearch(int32_t deck) const override { return Deck(deck, 4); }
  void SetAnalogSearch(int32_t deck, int on) override {
    if (deck != 0 && deck != 1) __builtin_trap();
    if (!on) flags = uint8_t(flags & ~(uint8_t(4) << (deck * 3)));
  }

 private:
  bool Deck(int32_t deck, int bit) const {
    if (deck != 0 && deck != 1) __builtin_trap();
    return (flags >> (bit + deck * 3)) & 1;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckingTarget target;
  FuzzInput input(&target);
  // Each record: a flags byte, a length byte, then that many raw report bytes.
  while (size >= 2) {
    input.flags = data[0];
    input.SetResetPending(data[0] & 0x80);
    size_t n = data[1] % 41;
    data += 2;
    size -= 2;
    if (n > size) n = size;
    uint8_t report[TCU_INREPORT_SIZE];
    if (CtovraUsbLinux::MapReport(CtovraUsbLinux::Direction::kInput, data, int32_t(n), report, sizeof report))
      CtovraTcuInput::OnUsbData(report, TCU_INREPORT_SIZE, &input);
    // Also as the driver's buffer directly, with any length.
    CtovraTcuInput::OnUsbData(data, int32_t(n), &input);
    if (std::strlen(input.SearchText()) > size_t(CtovraTcuInput::kSearchTextMax)) __builtin_trap();
    data += n;
    size -= n;
  }
  return 0;
}
