// Input reports from the TCU model decoded into notes and controllers, and raw reports that no
// device should send.

#include "engine/tcu/tcu_input.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "engine/tcu/tcu_model.h"

namespace OrvaneSDK {
namespace {

using Cmd = std::tuple<uint32_t, uintptr_t, uintptr_t>;

class RecordingTarget final : public ItovraCommandTarget {
 public:
  void RegisterHandler(ItovraEventHandler*) override {}
  void UnregisterHandler(ItovraEventHandler*) override {}
  void PostCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override { commands.emplace_back(command, p1, p2); }
  std::vector<Cmd> commands;
};

// The driver's state as the decoding sees it, set by the test.
class TestInput final : public CtovraTcuInput {
 public:
  explicit TestInput(ItovraCommandTarget* t) : CtovraTcuInput(t) {}
  bool running[2] = {false, false};
  bool analog[2] = {false, false};
  int consumeNotes = 0, consumeControllers = 0;
  std::vector<std::pair<int32_t, int>> analogChanges;

 protected:
  int HandleTCUmidiNoteOverrides(uint32_t, uintptr_t, uint32_t) override { return consumeNotes; }
  int HandleTCUmidiCtrlOverrides(uintptr_t, int32_t) override { return consumeControllers; }
  bool IsRunning(int32_t deck) const override { return running[deck]; }
  bool IsAnalogSearch(int32_t deck) const override { return analog[deck]; }
  void SetAnalogSearch(int32_t deck, int on) override {
    analog[deck] = on != 0;
    analogChanges.emplace_back(deck, on);
  }
};

Cmd NoteOn(uint32_t module, uint32_t note) { return {CMD_NOTEON, MidiParam(module, note), 127}; }
Cmd NoteOff(uint32_t module, uint32_t note) { return {CMD_NOTEOFF, MidiParam(module, note), 0}; }
Cmd Ctl(uint32_t module, uint32_t number, int32_t value) {
  return {CMD_CONTROLLER, MidiParam(module, number), IntToParam(value)};
}

class TcuInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_usb = m_model.Connect(CtovraTcuInput::OnUsbData, &m_input, TCU_VENDORID, TCU_PRODUCTID);
    ASSERT_NE(m_usb, nullptr);
    // Both selectors at rest, as the decoding starts: the first report moves nothing.
    ASSERT_TRUE(m_model.SetButtons(0, 0));
    EXPECT_TRUE(m_target.commands.empty());
  }
  void TearDown() override { m_usb->Disconnect(); }

  std::vector<Cmd> Take() {
    std::vector<Cmd> c;
    c.swap(m_target.commands);
    return c;
  }
  void Raw(std::initializer_list<std::pair<int, uint8_t>> bytes, int32_t length = 25) {
    std::vector<uint8_t> r(size_t(std::max(length, 25)), 0);
    for (auto [at, v] : bytes) r[size_t(at)] = v;
    m_model.SendInput(r.data(), length);
  }

  CtovraTcuModel m_model;
  RecordingTarget m_target;
  TestInput m_input{&m_target};
  CtovraUsb* m_usb = nullptr;
};

TEST_F(TcuInputTest, ButtonsMakeNotesThatDependOnTheFunctionKeys) {
  struct Step {
    uint8_t module;
    uint16_t mask;
    std::vector<Cmd> expect;
  };
  const Step steps[] = {
      {0, 0x4000, {NoteOn(1, 83)}},
      {0, 0x4008, {NoteOn(1, 6)}},                 // play with shift
      {0, 0x4000, {NoteOff(1, 6)}},
      {0, 0x4400, {NoteOn(1, 5)}},
      {0, 0x4408, {NoteOn(1, 2)}},                 // 0x0400 held: plain play
      {0, 0x0000, {}},                             // three bits at once: nothing
      {0, 0x0800, {NoteOn(1, 86)}},
      {0, 0x4800, {NoteOn(1, 83)}},
      {0, 0x4000, {}},                             // 0x0800 released under shift: no action
      {0, 0x0000, {NoteOff(1, 83)}},
      {1, 0x0002, {NoteOn(2, 100)}},               // load
      {1, 0x0000, {NoteOff(2, 100)}},
      {1, 0x0004, {NoteOn(2, 82)}},
      {1, 0x0006, {}},                             // load with a function key: no action
      {1, 0x0000, {}},
      {1, 0x1000, {NoteOn(2, 28)}},
      {1, 0x1001, {}},                             // a bit that carries nothing
      {1, 0x2100, {}},                             // two note bits at once (and 0x0001)
      {1, 0x2000, {NoteOff(2, 32)}},
      {1, 0x2200, {NoteOn(2, 84)}},
      {1, 0x0200, {NoteOff(2, 85)}},
      {1, 0x8000 | 0x0010 | 0x0001, {NoteOff(2, 84)}},  // 0x0200 went up beside unused bits
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    m_model.SetButtons(s.module, s.mask);
    EXPECT_EQ(Take(), s.expect);
  }
}

TEST_F(TcuInputTest, LoadHeldFollowsTheButtonEvenWhenNoNoteIsMade) {
  m_model.SetButtons(0, 0x0002);
  EXPECT_EQ(m_input.LoadHeld(0), 1);
  m_model.SetButtons(0, 0x0008);  // load up and play down together: no note
  EXPECT_EQ(m_input.LoadHeld(0), 0);
  EXPECT_EQ(m_input.LoadHeld(1), 0);
  EXPECT_EQ(m_input.LoadHeld(5), 0);
}

TEST_F(TcuInputTest, JogSteps) {
  m_model.TurnJog(0, -6);  // 0 -> 250 is -6
  EXPECT_EQ(Take(), std::vector<Cmd>(6, Ctl(1, 7, 127)));
  m_model.TurnJog(0, 10);  // 250 -> 4 wraps: +10
  EXPECT_EQ(Take(), std::vector<Cmd>(10, Ctl(1, 7, 1)));

  m_input.running[0] = true;
  m_model.TurnJog(0, 10);
  EXPECT_EQ(Take(), std::vector<Cmd>{Ctl(1, 7, 1)}) << "a running deck takes one step";
  m_model.SetButtons(0, 0x0002);
  Take();
  m_model.TurnJog(0, 3);
  EXPECT_EQ(Take(), std::vector<Cmd>(3, Ctl(1, 7, 1))) << "load held: browsing takes every step";
  m_model.SetButtons(0, 0);
  Take();
  m_input.analog[0] = true;
  m_model.TurnJog(0, -2);
  EXPECT_EQ(Take(), std::vector<Cmd>(2, Ctl(1, 7, 127))) << "analog search takes every step";
  m_input.analog[0] = false;
  m_input.running[0] = false;

  m_model.TurnJog(1, 40);
  EXPECT_TRUE(Take().empty()) << "a jump of more than 16 is no step";
  m_model.TurnJog(1, -40);
  EXPECT_EQ(Take().size(), 40u) << "backwards is not limited";

  m_input.SetResetPending(1);
  m_model.TurnJog(1, 2);
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(m_input.ResetPending(), 0);
  m_model.TurnJog(1, 2);
  EXPECT_EQ(Take().size(), 2u) << "the counter moved on while the reset was pending";
}

TEST_F(TcuInputTest, EncoderFaderAndSelector) {
  m_model.TurnEncoder(0, 1);
  EXPECT_TRUE(Take().empty());
  m_model.TurnEncoder(0, 1);
  EXPECT_EQ(Take(), std::vector<Cmd>{Ctl(1, 9, 1)});
  m_model.TurnEncoder(0, -2);
  EXPECT_EQ(Take(), std::vector<Cmd>{Ctl(1, 9, 127)});
  m_model.SetButtons(1, 0x4000);
  Take();
  m_model.TurnEncoder(1, 2);
  EXPECT_EQ(Take(), std::vector<Cmd>{Ctl(2, 8, 1)});
  m_model.SetButtons(1, 0x0004);
  Take();
  m_model.TurnEncoder(1, 2);
  EXPECT_EQ(Take(), std::vector<Cmd>{Ctl(2, 11, 1)});

  m_model.SetFader(0, 0x0080);
  EXPECT_EQ(Take(), std::vector<Cmd>{Ctl(1, 2, -128)});
  m_model.SetFader(0, 0x1234);
  EXPECT_EQ(Take(), std::vector<Cmd>{Ctl(1, 3, 0x12)});
  m_model.SetFader(0, 0x1234);
  EXPECT_TRUE(Take().empty());

  const int32_t w[14] = {15, 5, 16, 6, 14, 4, 17, 7, 12, 2, 11, 1, 13, 3};
  for (uint8_t p = 0; p < 14; ++p) {
    m_model.SetSelector(1, p);
    EXPECT_EQ(Take(), std::vector<Cmd>{w[p] < 10 ? Ctl(2, 5, w[p]) : Ctl(2, 6, w[p] - 10)}) << int(p);
  }
  m_model.SetSelector(1, TCUIN_SELECTOR_REST);  // let go: no search
  EXPECT_EQ(Take(), std::vector<Cmd>{Ctl(2, 5, 0)});
  m_model.SetSelector(1, 200);  // no such position
  EXPECT_EQ(Take(), std::vector<Cmd>{Ctl(2, 5, 0)});
}

// The position that reports each search speed, as the model's window turns the selector by speed.
TEST_F(TcuInputTest, EverySearchSpeedHasItsSelectorPositionAndAnyOtherIsTheRest) {
  struct Case {
    int32_t speed;
    std::vector<Cmd> expect;
  };
  std::vector<Case> cases;
  for (int32_t s = 1; s <= 7; ++s) {
    cases.push_back({s, {Ctl(1, 5, s)}});
    cases.push_back({-s, {Ctl(1, 6, s)}});
  }
  for (int32_t s : {0, 8, -8, 100, -100}) cases.push_back({s, {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed);
    const uint8_t p = CtovraTcuInput::SelectorPosition(c.speed);
    EXPECT_TRUE(p < 14 || p == TCUIN_SELECTOR_REST) << int(p);
    m_model.SetSelector(0, p);
    EXPECT_EQ(Take(), c.expect);
    // Let go again; the rest is no speed.
    m_model.SetSelector(0, TCUIN_SELECTOR_REST);
    EXPECT_EQ(Take(), c.expect.empty() ? std::vector<Cmd>{} : std::vector<Cmd>{Ctl(1, 5, 0)});
  }
}

// The first report after connecting brings counters the decoding has never seen: they only set where
// the counting starts, whatever they are, and the next change counts from there.
TEST_F(TcuInputTest, TheFirstReportAfterConnectingMovesNoCounter) {
  struct Case {
    const char* what;
    int jog, encoder;  // moved while nothing was connected
  } const cases[] = {
      {"jog", 5, 0},
      {"encoder by one change", 0, 1},
      {"encoder by a notch", 0, 2},
      {"encoder far", 0, 77},
      {"both", -3, -9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counters move where the decoding does not hear them.
    m_usb->Disconnect();
    m_model.TurnJog(0, c.jog);
    m_model.TurnEncoder(0, c.encoder);
    m_usb = m_model.Connect(CtovraTcuInput::OnUsbData, &m_input, TCU_VENDORID, TCU_PRODUCTID);
    ASSERT_NE(m_usb, nullptr);
    m_input.SetResetPending(1);
    m_model.SetButtons(1, 0);
    EXPECT_EQ(Take(), std::vector<Cmd>{});
    m_model.TurnEncoder(0, 1);
    EXPECT_EQ(Take(), std::vector<Cmd>{}) << "half a notch";
    m_model.TurnEncoder(0, 1);
    EXPECT_EQ(Take(), std::vector<Cmd>{Ctl(1, 9, 1)});
    m_model.TurnJog(0, 1);
    EXPECT_EQ(Take(), std::vector<Cmd>{Ctl(1, 7, 1)});
  }
}

TEST_F(TcuInputTest, AnalogSearchAndOverrides) {
  m_input.analog[0] = true;
  m_model.SetButtons(0, 0x0400);  // note 3 does nothing in analog search
  EXPECT_TRUE(Take().empty());
  EXPECT_TRUE(m_input.analog[0]);
  m_model.SetSelector(0, 1);  // selector speeds are dropped while searching
  EXPECT_TRUE(Take().empty());
  m_model.SetButtons(0, 0x0408);  // play leaves analog search, then goes out
  EXPECT_EQ(Take(), std::vector<Cmd>{NoteOn(1, 2)});
  EXPECT_EQ(m_input.analogChanges, (std::vector<std::pair<int32_t, int>>{{0, 0}}));
  m_input.analog[0] = true;
  m_model.TurnEncoder(0, 2);
  EXPECT_EQ(Take(), std::vector<Cmd>{Ctl(1, 9, 1)});
  EXPECT_FALSE(m_input.analog[0]);

  m_input.consumeNotes = 1;
  m_input.consumeControllers = 1;
  m_model.SetButtons(1, 0x1000);
  m_model.TurnJog(1, 1);
  m_model.TouchSoftButton(3, true);
  EXPECT_TRUE(Take().empty());
}

TEST_F(TcuInputTest, SoftButtons) {
  m_model.TouchSoftButton(3, true);
  m_model.TouchSoftButton(3, false);
  EXPECT_EQ(Take(), (std::vector<Cmd>{Ctl(6, 15, 3), Ctl(6, 14, 3)}));
}

TEST_F(TcuInputTest, SearchText) {
  m_model.TypeText("abc", false);
  EXPECT_STREQ(m_input.SearchText(), "abc");
  EXPECT_EQ(m_input.SearchCountdown(), 0);
  m_model.TypeText("de\rfg", true);
  EXPECT_STREQ(m_input.SearchText(), "abcde");
  EXPECT_EQ(m_input.SearchCountdown(), -25);

  // 50 characters: the text stops at 41.
  m_model.TypeText(std::string(50, 'x'), false);
  EXPECT_EQ(std::string(m_input.SearchText()), std::string(41, 'x'));
  // Cut before a character that would not fit whole: 40 + "é".
  m_model.TypeText(std::string(40, 'y'), false);
  m_model.TypeText("\xC3\xA9", true);
  EXPECT_EQ(std::string(m_input.SearchText()), std::string(40, 'y'));

  // A report without a terminating zero: the text is bytes 2 to 23, the flag byte is not text.
  std::vector<uint8_t> r(25, 0);
  r[1] = TCUIN_SEARCHTEXT;
  for (int i = 2; i < 24; ++i) r[size_t(i)] = uint8_t('a' + i - 2);
  m_model.SendInput(r.data(), 25);
  EXPECT_EQ(std::string(m_input.SearchText()), "abcdefghijklmnopqrstuv");
  EXPECT_TRUE(Take().empty());
}

TEST_F(TcuInputTest, ReportsThatAreNotInputAreIgnored) {
  Raw({{1, 1}, {2, 0x08}}, 24);  // too short
  Raw({{1, 4}, {2, 0x08}});      // no such type
  Raw({{1, 0}, {2, 0x08}});
  EXPECT_TRUE(Take().empty());
  m_input.SetResetPending(1);
  Raw({{1, 9}});
  EXPECT_EQ(m_input.ResetPending(), 0) << "cleared after every report";
  CtovraTcuInput::OnUsbData(nullptr, 25, &m_input);
  CtovraTcuInput::OnUsbData(nullptr, 25, nullptr);
  EXPECT_TRUE(Take().empty());
}

}  // namespace
}  // namespace OrvaneSDK
