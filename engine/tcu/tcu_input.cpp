#include "engine/tcu/tcu_input.h"

#include <bit>
#include <cstring>

#include "engine/tcu/tcu_protocol.h"

namespace OrvaneSDK {

namespace {

// The buttons that make notes; changes of the other bits are not looked at.
constexpr uint16_t kNoteButtons = TCUBTN_LOAD | TCUBTN_0004 | TCUBTN_0008 | TCUBTN_0100 | TCUBTN_0200 | TCUBTN_0400 |
                                  TCUBTN_0800 | TCUBTN_1000 | TCUBTN_2000 | TCUBTN_SHIFT;

// Selector position to speed code: below 10 forward (controller 5), from 10 reverse (controller 6).
constexpr uint8_t kSelector[14] = {15, 5, 16, 6, 14, 4, 17, 7, 12, 2, 11, 1, 13, 3};

uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// A counter's step: the wrapped difference, negative when above 128.
int32_t CounterStep(uint8_t now, uint8_t before) {
  int32_t d = (int32_t(now) - int32_t(before) + 256) % 256;
  return d > 128 ? d - 256 : d;
}

uint32_t NoteFor(uint16_t bit, uint16_t mask) {
  const bool shift = mask & TCUBTN_SHIFT;
  switch (bit) {
    case TCUBTN_LOAD:
      return (mask & (TCUBTN_0004 | TCUBTN_0008 | TCUBTN_0200 | TCUBTN_SHIFT)) ? 127 : 100;
    case TCUBTN_0004:
      return 82;
    case TCUBTN_0008:
      return shift && !(mask & TCUBTN_0400) ? 6 : 2;
    case TCUBTN_0100:
      return 32;
    case TCUBTN_0200:
      return 84;
    case TCUBTN_0400:
      return shift && !(mask & TCUBTN_0008) ? 5 : 3;
    case TCUBTN_0800:
      return shift && !(mask & TCUBTN_0008) ? 127 : 86;
    case TCUBTN_1000:
      return 28;
    case TCUBTN_2000:
      return 85;
    case TCUBTN_SHIFT:
      return 83;
    default:
      return 127;
  }
}

bool IsDeckModule(uint32_t module) { return module == TCUMODULE_DECKA || module == TCUMODULE_DECKB; }

}  // namespace

void CtovraTcuInput::OnUsbData(const uint8_t* report, int32_t length, void* driver) {
  if (driver) static_cast<CtovraTcuInput*>(driver)->Decode(report, length);
}

void CtovraTcuInput::Decode(const uint8_t* report, int32_t length) {
  if (report && length >= TCU_INREPORT_SIZE) {
    switch (report[TCUIN_TYPE]) {
      case TCUIN_DECKSTATE:
        DecodeDeckState(report);
        break;
      case TCUIN_SOFTBUTTON:
        OnTcuController(TCUMODULE_SOFTBUTTONS, report[TCUIN_BUTTONUP] == 0 ? 15 : 14,
                        int8_t(report[TCUIN_BUTTONID]));
        break;
      case TCUIN_SEARCHTEXT:
        DecodeSearchText(report);
        break;
      default:
        break;
    }
  }
  m_resetPending = 0;
}

void CtovraTcuInput::DecodeDeckState(const uint8_t* r) {
  DecodeModule(0, r);
  DecodeModule(1, r);
}

void CtovraTcuInput::DecodeModule(int32_t m, const uint8_t* r) {
  const uint32_t module = uint32_t(m + 1);

  // Buttons: one note when exactly one of the note buttons changed.
  const uint16_t mask = LE16(r + TCUIN_BUTTONS + 2 * m);
  const uint16_t changed = uint16_t(mask ^ m_prevButtons[m]);
  if (changed) {
    m_prevButtons[m] = mask;
    // Kept from every report, so that a load press changing together with another button cannot
    // leave the deck believing its load button is still down.
    m_loadHeld[m] = (mask & TCUBTN_LOAD) ? 1 : 0;
    const uint16_t noteBits = changed & kNoteButtons;
    if (std::popcount(noteBits) == 1) OnTcuNote(module, NoteFor(noteBits, mask), 0, (mask & noteBits) ? 1 : 0);
  }

  // Pitch fader: which half of the fader the word speaks of decides the controller.
  const uint16_t fader = LE16(r + TCUIN_FADER + 2 * m);
  if (fader != m_prevFader[m]) {
    m_prevFader[m] = fader;
    if (fader < 256)
      OnTcuController(module, 2, int8_t(uint8_t(fader)));
    else
      OnTcuController(module, 3, int8_t(uint8_t(fader >> 8)));
  }

  // Encoder: one controller every second change. The counter of the first report after connecting
  // only sets where the counting starts.
  const uint8_t encoder = r[TCUIN_ENCODER + m];
  if (m_resetPending) {
    m_prevEncoder[m] = encoder;
    m_encoderHalf[m] = 0;
  } else if (encoder != m_prevEncoder[m]) {
    const int32_t d = CounterStep(encoder, m_prevEncoder[m]);
    m_prevEncoder[m] = encoder;
    m_encoderHalf[m] = (m_encoderHalf[m] + 1) % 2;
    if (m_encoderHalf[m] == 0) {
      const uint32_t number = (mask & TCUBTN_SHIFT) ? 8 : (mask & TCUBTN_0004) ? 11 : 9;
      OnTcuController(module, number, d > 0 ? 1 : 127);
    }
  }

  // Jog: one controller per step; a running deck that is not browsing or searching takes one step.
  const uint8_t jog = r[TCUIN_JOG + m];
  if (jog != m_prevJog[m]) {
    int32_t d = CounterStep(jog, m_prevJog[m]);
    m_prevJog[m] = jog;
    if (d > 16) d = 0;
    if (!m_resetPending) {
      int32_t steps = d < 0 ? -d : d;
      if (steps > 0 && IsRunning(m) && !m_loadHeld[m] && !IsAnalogSearch(m)) steps = 1;
      for (int32_t i = 0; i < steps; ++i) OnTcuController(module, 7, d > 0 ? 1 : 127);
    }
  }

  // Selector: 14 positions; anything else, the rest position among them, is no speed.
  const uint8_t position = r[TCUIN_SELECTOR + m];
  if (position != m_prevSelector[m]) {
    m_prevSelector[m] = position;
    const int32_t w = position < sizeof kSelector ? kSelector[position] : 0;
    if (w < 10)
      OnTcuController(module, 5, w);
    else
      OnTcuController(module, 6, w - 10);
  }
}

uint8_t CtovraTcuInput::SelectorPosition(int32_t speed) {
  const int32_t w = speed > 0 ? speed : 10 - speed;
  if (speed != 0 && speed >= -7 && speed <= 7)
    for (uint8_t p = 0; p < sizeof kSelector; ++p)
      if (kSelector[p] == w) return p;
  return TCUIN_SELECTOR_REST;
}

void CtovraTcuInput::DecodeSearchText(const uint8_t* r) {
  // The characters end at the first zero or at the last text byte, whichever comes first.
  const char* chars = reinterpret_cast<const char*>(r + TCUIN_TEXT);
  const size_t n = strnlen(chars, size_t(TCUIN_TEXTEND - TCUIN_TEXT));
  const bool append = r[TCUIN_APPEND] != 0;
  size_t have = append ? std::strlen(m_searchText.data()) : 0;
  size_t take = n;
  if (have + take > size_t(kSearchTextMax)) {
    take = size_t(kSearchTextMax) - have;
    // Never keep half of a UTF-8 character.
    while (take > 0 && (uint8_t(chars[take]) & 0xC0) == 0x80) --take;
  }
  std::memcpy(m_searchText.data() + have, chars, take);
  m_searchText[have + take] = 0;
  if (append) {
    if (char* cr = std::strchr(m_searchText.data(), '\r')) *cr = 0;
    m_searchCountdown = kSearchCountdown;
  }
}

void CtovraTcuInput::OnTcuNote(uint32_t module, uint32_t note, int32_t spare, int32_t pressed) {
  (void)spare;
  if (note == 127) return;
  const uint32_t type = pressed ? CMD_NOTEON : CMD_NOTEOFF;
  const uint32_t velocity = pressed ? 127 : 0;
  const uintptr_t p1 = MidiParam(module, note);
  const bool deck = IsDeckModule(module);
  const int32_t d = int32_t(module) - 1;
  if (deck && IsAnalogSearch(d) && note == 3) return;
  if (HandleTCUmidiNoteOverrides(type, p1, velocity)) return;
  if (deck && IsAnalogSearch(d) && note != 47) SetAnalogSearch(d, 0);
  if (m_pControllers) m_pControllers->PostCommand(type, p1, velocity);
}

void CtovraTcuInput::OnTcuController(uint32_t module, uint32_t number, int32_t value) {
  if (number == 127) return;
  const uintptr_t p1 = MidiParam(module, number);
  if (HandleTCUmidiCtrlOverrides(p1, value)) return;
  if (IsDeckModule(module)) {
    const int32_t d = int32_t(module) - 1;
    if (IsAnalogSearch(d)) {
      if (number != 5 && number != 6 && number != 7)
        SetAnalogSearch(d, 0);
      else if (number != 7 && IsAnalogSearch(d))
        return;
    }
  }
  if (m_pControllers) m_pControllers->PostCommand(CMD_CONTROLLER, p1, IntToParam(value));
}

}  // namespace OrvaneSDK
