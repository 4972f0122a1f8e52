// The driver's reports applied to the TCU model and read back: the report layouts, writes split at
// 58 bytes, the connection and disconnection sequences, LEDs, soft buttons, plug and unplug, the
// model's input reports, its refusal of malformed reports and its PNG image.

#include "engine/tcu/tcu_model.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/tcu/tcu_output.h"
#include "tovrapalette/testing/temp_dir.h"

// The file compiles in one unit with its neighbours: its names stay in a namespace of its own.
namespace tcu_model_test {

namespace OrvaneSDK {
namespace {

// Records the id of each posted command and ignores handler registration, so a test can check
// which plug notifications the model posts and in what order.
class RecordingTarget final : public ItovraCommandTarget {
 public:
  void RegisterHandler(ItovraEventHandler*) override {}
  void UnregisterHandler(ItovraEventHandler*) override {}
  void PostCommand(uint32_t command, uintptr_t, uintptr_t) override { commands.push_back(command); }
  std::vector<uint32_t> commands;
};

// Copies the half-open range [from, to) of a report so it compares against a vector literal;
// Bytes(r, 0, 6) gives bytes 0 to 5.
std::vector<uint8_t> Bytes(const TcuReport& r, int from, int to) { return {r.begin() + from, r.begin() + to}; }

// The layout checked here: byte 0 zero, byte 1 the command (2 for rows, 4 for columns), bytes 2
// and 3 the address low byte first, byte 4 the count, data from byte 5.
TEST(TcuProtocol, LcdWritesAreSplitAt58BytesAndContinue) {
  std::vector<uint8_t> data(100);
  for (int i = 0; i < 100; ++i) data[i] = uint8_t(i + 1);
  auto rows = TcuLcdWrite(0x1000, data.data(), 100, false);
  ASSERT_EQ(rows.size(), 2u);
  // 0x1000 goes out as 0x00, 0x10; the first report takes 58 bytes, whose first value is 1.
  EXPECT_EQ(Bytes(rows[0], 0, 6), (std::vector<uint8_t>{0, 2, 0x00, 0x10, 58, 1}));
  // The second report starts where the first stopped: 0x1000 + 58 = 0x103A, carrying the remaining
  // 42 bytes, values 59 to 100.
  EXPECT_EQ(Bytes(rows[1], 0, 6), (std::vector<uint8_t>{0, 2, 0x3A, 0x10, 42, 59}));
  // Byte 5 + 41 holds the 42nd data byte (value 100); the byte after it is zero padding.
  EXPECT_EQ(rows[1][5 + 41], 100);
  EXPECT_EQ(rows[1][5 + 42], 0);

  // A column write steps one LCD row (46 bytes) per data byte, so its second report starts 58 rows
  // down.
  auto columns = TcuLcdWrite(0x1000, data.data(), 60, true);
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(Bytes(columns[0], 1, 5), (std::vector<uint8_t>{4, 0x00, 0x10, 58}));
  const uint16_t second = 0x1000 + 58 * 46;
  // 0x1000 + 58 * 46 = 0x1A6C, sent as 0x6C, 0x1A, with the 2 bytes left of the 60.
  EXPECT_EQ(Bytes(columns[1], 1, 5), (std::vector<uint8_t>{4, uint8_t(second), uint8_t(second >> 8), 2}));

  // 23 bytes fit one report; zero bytes produce no report at all.
  EXPECT_EQ(TcuLcdWrite(0x1000, data.data(), 23, true).size(), 1u);
  EXPECT_TRUE(TcuLcdWrite(0x1000, data.data(), 0, false).empty());
}

TEST(TcuProtocol, FixedReportLayouts) {
  // Arguments are id, shown, left, top, right, bottom and screen; the expected bytes show each
  // coordinate high byte first (0x0041 becomes 0x00, 0x41), unlike the LCD addresses.
  TcuReport b = TcuSoftButtonReport(5, true, 0x0000, 0x0041, 0x0026, 0x0091, 5);
  EXPECT_EQ(Bytes(b, 0, 20), (std::vector<uint8_t>{0, 9, 0, 0, 12, 0, 0, 0, 5, 1, 0, 0x00, 0x00, 0x00, 0x41, 0x00,
                                                   0x26, 0x00, 0x91, 5}));
  // The default LED report has count 6 in byte 4, module LEDs at 0, and bytes 11 and 12 at 1,
  // which puts both shared LEDs out.
  TcuReport leds = TcuLedReport();
  EXPECT_EQ(Bytes(leds, 0, 13), (std::vector<uint8_t>{0, 7, 0, 0, 6, 0, 0, 0, 0, 0, 0, 1, 1}));
  // Module 0's LEDs 0 to 2 sit at bytes 5 to 7; module 1's run backwards from byte 10, so its LED
  // 0 lands at byte 10.
  TcuSetLed(leds, 1, 0, true);
  EXPECT_EQ(leds[10], 1) << "module 1 counts its LEDs backwards";
  TcuSetLed(leds, 0, 2, true);
  EXPECT_EQ(leds[7], 1);
  // Shared LED 3 is byte 11 and is lit by writing 0; TcuLed reads it for either module.
  TcuSetLed(leds, 0, 3, true);
  EXPECT_EQ(leds[11], 0) << "shared LEDs are on at 0";
  EXPECT_TRUE(TcuLed(leds, 1, 3));
  EXPECT_FALSE(TcuLed(leds, 0, 4));
  // The screen number goes in byte 5 and the payload follows from byte 6.
  const uint8_t payload[2] = {1, 240};
  EXPECT_EQ(Bytes(TcuScreenReport(5, payload, 2), 0, 9), (std::vector<uint8_t>{0, 6, 0, 0, 0, 5, 1, 240, 0}));
  // Byte 2 is the reset flag: 1 starts a reset, 0 ends it.
  EXPECT_EQ(Bytes(TcuResetReport(true), 0, 4), (std::vector<uint8_t>{0, 10, 1, 0}));
}

// The driver's output side on the model.
class TcuModelTest : public ::testing::Test {
 protected:
  // Installs the model as the USB backend, keeping the previous one for TearDown, and registers
  // the target so plug notifications land in m_target.commands.
  void SetUp() override {
    m_previous = CtovraUsb::SetBackend(&m_model);
    CtovraUsb::RegisterUsbNotification(&m_target, TCU_VENDORID, TCU_PRODUCTID);
  }
  // Disconnects first so the driver's closing reports still reach the model, then restores the
  // backend. Every test must end with exactly m_expectedRefusals refused reports; on a mismatch
  // the last reason is printed.
  void TearDown() override {
    m_out.Disconnect();
    CtovraUsb::UnregisterUsbNotification();
    CtovraUsb::SetBackend(m_previous);
    EXPECT_EQ(m_model.Refused(), m_expectedRefusals) << m_model.LastRefusal();
  }
  // Copies each input report; user is the fixture, as passed to the driver's Connect.
  static void OnInput(const uint8_t* report, int32_t length, void* user) {
    static_cast<TcuModelTest*>(user)->m_inputs.emplace_back(report, report + length);
  }
  // An ASSERT in a helper only returns from the helper, so callers carry on after a failed
  // connection.
  void Connect() { ASSERT_EQ(m_out.Connect(OnInput, this), 1); }

  CtovraTcuModel m_model;
  CtovraTcuOutput m_out;
  RecordingTarget m_target;
  std::vector<std::vector<uint8_t>> m_inputs;
  ItovraUsbBackend* m_previous = nullptr;
  int m_expectedRefusals = 0;
};

TEST_F(TcuModelTest, ConnectionSequenceBringsTheDeviceToAKnownState) {
  Connect();
  // Leave marks, then connect afresh: the sequence must remove them.
  m_out.LcdHorzLine(TARNADR_GRAPHICS, 0, 100, 320, 0);
  m_out.LcdTextOut(TARNSCREEN_MAIN, 0, 29, "left over");
  m_out.SoftButton(3, true, 10, 10, 50, 30, TARNSCREEN_MAIN);
  m_out.Disconnect();
  // Clearing here makes log[0] the first report of the second connection.
  m_model.ClearLog();
  Connect();

  const auto& log = m_model.Log();
  ASSERT_GE(log.size(), 4u);
  // The expected order: LED report, reset start, reset end, then the blank screen selected.
  EXPECT_EQ(log[0][1], TCUCMD_LEDS);
  EXPECT_EQ(log[0][12], 1) << "LED 4 off";
  EXPECT_EQ(Bytes(log[1], 1, 3), (std::vector<uint8_t>{TCUCMD_RESET, 1}));
  EXPECT_EQ(Bytes(log[2], 1, 3), (std::vector<uint8_t>{TCUCMD_RESET, 0}));
  EXPECT_EQ(log[3][1], TCUCMD_SCREEN);
  EXPECT_EQ(log[3][5], TARNSCREEN_BLANK);
  EXPECT_EQ(m_model.Resets(), 2);
  EXPECT_FALSE(m_model.InReset());
  EXPECT_TRUE(m_model.SoftButtons().empty());
  EXPECT_FALSE(m_model.Led(0, 4));

  const std::string blank(46, ' ');
  for (int row = 0; row < TCU_TEXT_ROWS; ++row) {
    EXPECT_EQ(m_model.TextRow(TARNADR_TEXTMAIN, row), blank) << row;
    // The text layer holds real spaces, so a blank row is told apart from untouched zero memory.
    EXPECT_EQ(m_model.Memory(TARNADR_TEXTMAIN + row * 46), ' ') << "written, not merely empty";
  }
  // Row 8 of the search text is written with spaces from column 2 to 43 and zeros at columns 1 and
  // 44.
  const uint32_t row8 = TARNADR_TEXTSEARCH + 8 * 46;
  EXPECT_EQ(m_model.Memory(row8 + 1), 0);
  for (int c = 2; c < 44; ++c) EXPECT_EQ(m_model.Memory(row8 + c), ' ') << c;
  EXPECT_EQ(m_model.Memory(row8 + 44), 0);
  int lit = 0;
  for (int y = 0; y < TCU_LCD_HEIGHT; ++y)
    for (int x = 0; x < TCU_LCD_WIDTH; ++x) lit += m_model.Pixel(x, y);
  EXPECT_EQ(lit, 0);

  // 240 graphics rows of 46 bytes, 30 text rows, the search row: every write within 58 bytes.
  int graphicsRows = 0;
  // Counts 46-byte row writes whose little-endian address lies in the graphics area, below
  // TARNADR_TEXTMAIN: one per LCD row, 240 in all.
  for (const auto& r : log)
    if (r[1] == TCUCMD_LCDROW && (r[2] | r[3] << 8) >= TARNADR_GRAPHICS && (r[2] | r[3] << 8) < TARNADR_TEXTMAIN &&
        r[4] == 46)
      ++graphicsRows;
  EXPECT_EQ(graphicsRows, 240);
}

// The first LED report has byte 11 at 0 and byte 12 at 1, lighting shared LED 3 and putting LED 4
// out.
TEST_F(TcuModelTest, TheFirstLedReportLightsSharedLedThreeAndPutsLedFourOut) {
  Connect();
  ASSERT_FALSE(m_model.Log().empty());
  TcuReport expected{};
  expected[1] = TCUCMD_LEDS;
  expected[4] = 6;
  expected[12] = 1;
  EXPECT_EQ(m_model.Log()[0], expected);
  EXPECT_TRUE(m_model.Led(0, 3));
  EXPECT_FALSE(m_model.Led(0, 4));
  // A deck's LED changing later leaves the shared LEDs as they were.
  m_out.SetLed(1, 0, true);
  m_out.SendLeds();
  EXPECT_TRUE(m_model.Led(1, 0));
  EXPECT_TRUE(m_model.Led(0, 3));
  EXPECT_FALSE(m_model.Led(0, 4));
}

TEST_F(TcuModelTest, DisconnectionBlanksTheScreenAndLedsAndClosesTheDevice) {
  Connect();
  m_out.SetLed(0, 1, true);
  m_out.SetLed(1, 2, true);
  m_out.SendLeds();
  EXPECT_TRUE(m_model.Led(0, 1));
  EXPECT_TRUE(m_model.Led(1, 2));
  const uint8_t list[2] = {1, 240};
  m_out.LcdScreen(TARNSCREEN_MAIN, list, 2);
  EXPECT_EQ(m_model.Screen(), TARNSCREEN_MAIN);
  EXPECT_EQ(m_model.ScreenPayload(), (std::vector<uint8_t>{1, 240}));
  m_model.ClearLog();

  m_out.Disconnect();
  EXPECT_FALSE(m_out.IsConnected());
  EXPECT_FALSE(m_model.IsOpen());
  // Disconnection sends exactly two reports; the second is an LED report with every module LED
  // out, byte 11 at 0 (LED 3 lit) and byte 12 at 1 (LED 4 out).
  ASSERT_EQ(m_model.Log().size(), 2u);
  EXPECT_EQ(m_model.Screen(), TARNSCREEN_BLANK);
  const TcuReport& leds = m_model.Log()[1];
  EXPECT_EQ(Bytes(leds, 0, 13), (std::vector<uint8_t>{0, 7, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_FALSE(m_model.Led(0, 1));
  EXPECT_FALSE(m_model.Led(1, 2));
  EXPECT_TRUE(m_model.Led(0, 3));
  EXPECT_FALSE(m_model.Led(0, 4));
  // The driver's own LED state is kept for the next connection.
  EXPECT_TRUE(m_out.GetLed(0, 1));
}

TEST_F(TcuModelTest, WithoutADeviceNothingIsSentButTheScreenIsRemembered) {
  m_model.Unplug();
  // Connect returns 0 while the model is unplugged; the calls after it must send nothing.
  EXPECT_EQ(m_out.Connect(OnInput, this), 0);
  m_out.LcdScreen(TARNSCREEN_SEARCH, nullptr, 0);
  m_out.LcdTextOut(TARNSCREEN_MAIN, 0, 0, "x");
  m_out.SendLeds();
  // The screen selected without a device is still recorded by the driver.
  EXPECT_EQ(m_out.CurrentScreen(), TARNSCREEN_SEARCH);
  EXPECT_EQ(m_model.Applied(), 0);
}

TEST_F(TcuModelTest, SplitWritesLandWhereTheyBelong) {
  Connect();
  std::vector<uint8_t> data(100);
  for (int i = 0; i < 100; ++i) data[i] = uint8_t(2 * i + 2);
  // The arguments are area, offset, data, length and a column flag; 100 bytes row-wise at offset
  // 460 go out as 58 + 42.
  m_out.LcdDataOut(TARNADR_GRAPHICS, 46 * 10, data.data(), 100, 0);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(m_model.Memory(TARNADR_GRAPHICS + 460 + i), data[i]) << i;
  // 60 bytes column-wise from offset 4605 land at byte 5 of rows 100 to 159.
  m_out.LcdDataOut(TARNADR_GRAPHICS, 46 * 100 + 5, data.data(), 60, 1);
  for (int k = 0; k < 60; ++k) EXPECT_EQ(m_model.Memory(TARNADR_GRAPHICS + 46 * (100 + k) + 5), data[k]) << k;
  // Row 160 stays zero: nothing is written past the 60th byte.
  EXPECT_EQ(m_model.Memory(TARNADR_GRAPHICS + 46 * 160 + 5), 0);

  // A write running past the end of its area is cut there rather than refused by the device.
  m_out.LcdDataOut(TARNADR_GRAPHICS, TCU_GRAPHICS_SIZE - 3, data.data(), 10, 0);
  EXPECT_EQ(m_model.Memory(TARNADR_GRAPHICS + TCU_GRAPHICS_SIZE - 1), data[2]);
  // Rows 238 and 239 are the last two, so only data[0] and data[1] land.
  m_out.LcdDataOut(TARNADR_GRAPHICS, 46 * 238, data.data(), 10, 1);
  EXPECT_EQ(m_model.Memory(TARNADR_GRAPHICS + 46 * 239), data[1]);
  // A negative offset and an address in no area must be dropped by the driver: a refusal here
  // would fail TearDown's count of zero.
  m_out.LcdDataOut(TARNADR_GRAPHICS, -1, data.data(), 10, 0);
  m_out.LcdDataOut(0x2000, 0, data.data(), 10, 0);  // not an area
}

TEST_F(TcuModelTest, TextRowsReadBack) {
  Connect();
  m_out.LcdTextOut(TARNSCREEN_MAIN, 3, 2, "Track one");
  m_out.LcdTextOut(TARNSCREEN_SEARCH, 0, 29, "search");
  // Column 3 of row 2: three blanks, the nine characters, then blanks.
  EXPECT_EQ(m_model.TextRow(TARNADR_TEXTMAIN, 2).substr(0, 14), "   Track one  ");
  EXPECT_EQ(m_model.TextRow(TARNADR_TEXTSEARCH, 29).substr(0, 7), "search ");
  // Cut at the row's end, and not inside a character: "é" is two bytes.
  m_out.LcdTextOut(TARNSCREEN_MAIN, 40, 3, "abcde\xC3\xA9xyz");
  EXPECT_EQ(m_model.TextRow(TARNADR_TEXTMAIN, 3).substr(40), "abcde ");
  EXPECT_EQ(m_model.Memory(TARNADR_TEXTMAIN + 4 * 46), ' ') << "the next row is untouched";
  // Row 30 lies past the last text row and a null string has nothing to draw; neither may cause a
  // refusal.
  m_out.LcdTextOut(TARNSCREEN_MAIN, 0, 30, "off the screen");
  m_out.LcdTextOut(TARNSCREEN_MAIN, 0, 5, nullptr);
}

TEST_F(TcuModelTest, LinesAndFrames) {
  Connect();
  m_model.ClearLog();
  // The arguments are area, x, y, length and a clear flag; each byte holds 7 pixels from bit 7
  // down, so pixels 3 and 4 give 0x10 | 0x08 = 0x18 in one 1-byte report.
  m_out.LcdHorzLine(TARNADR_GRAPHICS, 3, 0, 2, 0);
  ASSERT_EQ(m_model.Log().size(), 1u);
  EXPECT_EQ(Bytes(m_model.Log()[0], 4, 6), (std::vector<uint8_t>{1, 0x18}));
  EXPECT_FALSE(m_model.Pixel(2, 0));
  EXPECT_TRUE(m_model.Pixel(3, 0));
  EXPECT_TRUE(m_model.Pixel(4, 0));
  EXPECT_FALSE(m_model.Pixel(5, 0));

  m_out.LcdHorzLine(TARNADR_GRAPHICS, 0, 1, 7, 0);
  // Clearing pixels 3 and 4 writes a zero byte, so pixels 0 to 6 drawn by the line above all go
  // out.
  m_out.LcdHorzLine(TARNADR_GRAPHICS, 3, 1, 2, 1);  // clearing zeroes the whole byte
  for (int x = 0; x < 7; ++x) EXPECT_FALSE(m_model.Pixel(x, 1)) << x;

  // The line is clipped at x 319; x 309 is left unlit.
  m_out.LcdHorzLine(TARNADR_GRAPHICS, 310, 2, 50, 0);  // runs off the right edge
  EXPECT_TRUE(m_model.Pixel(319, 2));
  EXPECT_FALSE(m_model.Pixel(309, 2));

  // Width 100 from x 20 puts the right edge at 119, while height 80 from y 50 puts the bottom edge
  // at 130, as the checks below show.
  m_out.LcdFrame(TARNADR_GRAPHICS, 20, 50, 100, 80, 0);
  for (int x = 20; x < 120; ++x) {
    EXPECT_TRUE(m_model.Pixel(x, 50)) << x;
    EXPECT_TRUE(m_model.Pixel(x, 130)) << x;
  }
  for (int y = 51; y < 130; ++y) {
    EXPECT_TRUE(m_model.Pixel(20, y)) << y;
    EXPECT_TRUE(m_model.Pixel(119, y)) << y;
    EXPECT_FALSE(m_model.Pixel(21, y));
    EXPECT_FALSE(m_model.Pixel(118, y));
  }
  EXPECT_FALSE(m_model.Pixel(20, 131));
  // Drawing the same frame with the clear flag leaves the whole area around it unlit.
  m_out.LcdFrame(TARNADR_GRAPHICS, 20, 50, 100, 80, 1);
  int lit = 0;
  for (int y = 40; y < 140; ++y)
    for (int x = 10; x < 130; ++x) lit += m_model.Pixel(x, y);
  EXPECT_EQ(lit, 0);
}

TEST_F(TcuModelTest, DigitsAreBuiltFromTheSegments) {
  uint8_t l8[23], r8[23];
  // BuildLcdNum fills 23 rows of a left and a right byte column for one digit.
  CtovraTcuOutput::BuildLcdNum(8, l8, r8);
  uint8_t l1[23], r1[23];
  CtovraTcuOutput::BuildLcdNum(1, l1, r1);
  uint8_t untouched[23];
  std::fill(std::begin(untouched), std::end(untouched), 0xAA);
  uint8_t r10[23];
  // For 10 the left buffer keeps its first byte as it was, as checked below.
  CtovraTcuOutput::BuildLcdNum(10, untouched, r10);
  EXPECT_EQ(untouched[0], 0xAA);
  for (int row = 0; row < 23; ++row) {
    EXPECT_EQ(l1[row], 0) << "a 1 has only right segments";
    EXPECT_EQ(r1[row] & ~r8[row], 0) << "every segment of 1 is in 8";
  }
  // The 8 has its middle bar at rows 10 to 12 and the upper and lower left segments either side.
  EXPECT_EQ(l8[11], 0x3E);
  EXPECT_EQ(l8[5], 0x70);
  EXPECT_EQ(l8[15], 0x70);
  EXPECT_EQ(r8[5], 0x38);

  Connect();
  struct Case {
    int32_t value;
    // The minus flag draws a sign cell before the digits.
    int minus;
    std::vector<int> cells;  // digits drawn, -1 for a minus sign
  };
  // 7 gets a leading 0; a negative value is drawn without a sign; 1000 draws nothing.
  const Case cases[] = {
      {7, 0, {0, 7}}, {123, 0, {1, 2, 3}}, {300, 0, {3, 0, 0}}, {7, 1, {-1, 7}}, {-45, 0, {4, 5}}, {1000, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    m_model.ClearLog();
    // Each cell is two column reports of 23 bytes, left then right, at byte offset 4 + 2i on rows
    // 30 to 52.
    m_out.LcdNumberOut(TARNADR_GRAPHICS, 46 * 30 + 4, c.value, c.minus);
    ASSERT_EQ(m_model.Log().size(), 2 * c.cells.size());
    for (size_t i = 0; i < c.cells.size(); ++i) {
      uint8_t l[23], r[23];
      if (c.cells[i] < 0) {
        std::fill(std::begin(l), std::end(l), 0);
        std::fill(std::begin(r), std::end(r), 0);
        // The minus cell built by hand: rows 10 to 12 only.
        l[10] = 0x1E, l[11] = 0x3E, l[12] = 0x1E, r[10] = 0xE0, r[11] = 0xF0, r[12] = 0xE0;
      } else {
        CtovraTcuOutput::BuildLcdNum(c.cells[i], l, r);
      }
      for (int side = 0; side < 2; ++side) {
        const TcuReport& rep = m_model.Log()[2 * i + side];
        EXPECT_EQ(rep[1], TCUCMD_LCDCOLUMN);
        EXPECT_EQ(rep[4], 23);
        for (int row = 0; row < 23; ++row)
          EXPECT_EQ(m_model.Memory(TARNADR_GRAPHICS + 46 * (30 + row) + 4 + 2 * i + side), side ? r[row] : l[row]);
      }
    }
  }
  m_model.ClearLog();
  // Colon, point and blank each take two reports, six in all.
  m_out.LcdNumberOut(TARNADR_GRAPHICS, 0, LCDNUM_COLON, 0);
  m_out.LcdNumberOut(TARNADR_GRAPHICS, 1, LCDNUM_POINT, 0);
  m_out.LcdNumberOut(TARNADR_GRAPHICS, 2, LCDNUM_BLANK, 0);
  ASSERT_EQ(m_model.Log().size(), 6u);
  EXPECT_EQ(m_model.Log()[0][4], 23);
  EXPECT_EQ(m_model.Log()[1][4], 24);
  // The colon in byte 0 (x 0 to 6) is lit at rows 6 and 18 but not 9; the point in byte 1 (x 7 to
  // 13) is lit at rows 19 to 21 but not 22.
  EXPECT_TRUE(m_model.Pixel(2, 6) && m_model.Pixel(3, 18) && !m_model.Pixel(2, 9));
  EXPECT_TRUE(m_model.Pixel(9, 19) && m_model.Pixel(10, 21) && !m_model.Pixel(9, 22));
}

TEST_F(TcuModelTest, WordImages) {
  Connect();
  m_model.ClearLog();
  // The arguments are area, offset and image id; this image is three columns, one 9-byte column
  // report each.
  m_out.LcdConstTextOut(TARNADR_GRAPHICS, 46 * 200 + 10, LCDTEXT_LOOP);
  // Expected bytes column by column, 9 rows per column.
  const uint8_t loop[27] = {0x80, 0x80, 0x82, 0x84, 0x84, 0x84, 0xf2, 0x00, 0x00, 0x00, 0x00, 0xc6, 0x28, 0x28,
                            0x28, 0xc6, 0x00, 0x00, 0x00, 0x00, 0x9c, 0x52, 0x52, 0x52, 0x9c, 0x10, 0x10};
  for (int c = 0; c < 3; ++c)
    for (int row = 0; row < 9; ++row)
      EXPECT_EQ(m_model.Memory(TARNADR_GRAPHICS + 46 * (200 + row) + 10 + c), loop[9 * c + row]);
  EXPECT_EQ(m_model.Log().size(), 3u);

  // Every image fills its width with letters and keeps to its 9 rows; the blanks clear.
  const int widths[20] = {5, 5, 3, 3, 3, 4, 4, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 2, 2, 3};
  for (uint32_t t = 0; t < 20; ++t) {
    SCOPED_TRACE(t);
    m_model.ClearLog();
    m_out.LcdConstTextOut(TARNADR_GRAPHICS, 46 * 100, t);
    ASSERT_EQ(int(m_model.Log().size()), widths[t]);
    int lit = 0;
    for (int y = 100; y < 109; ++y)
      for (int x = 0; x < 7 * widths[t]; ++x) lit += m_model.Pixel(x, y);
    // A real image lights more than 8 pixels; a blank lights none.
    if (t < 18) EXPECT_GT(lit, 8);
    else EXPECT_EQ(lit, 0);
    for (int c = 0; c < widths[t]; ++c)
      for (int row = 0; row < 9; ++row)
        EXPECT_EQ(m_model.Memory(TARNADR_GRAPHICS + 46 * (100 + row) + c) & 1, 0) << "bit 0 carries no pixel";
  }
  m_model.ClearLog();
  m_out.LcdConstTextOut(TARNADR_GRAPHICS, 0, 20);
  EXPECT_TRUE(m_model.Log().empty());
}

// Each word image as drawn, 9 rows by its columns, hashed (FNV-1a) row after row: the figures were
// taken from the hand-made tables before the images were generated from a font, so any pixel the
// generator moves shows here.
TEST_F(TcuModelTest, WordImagePixelsAreUnchanged) {
  Connect();
  const int widths[18] = {5, 5, 3, 3, 3, 4, 4, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 2};
  const uint32_t expected[18] = {0xd38cd0d7, 0x43f11281, 0x0407ab4b, 0x52e736d1, 0x82375597, 0xaccfb241,
                                 0x105b5829, 0x55f32bfd, 0x7a5b4df7, 0x3d738719, 0xb3c78e95, 0x313b5b75,
                                 0xa9092f27, 0x992c50b7, 0xed808fed, 0x6d189103, 0x0f447637, 0x0c3cd9d5};
  for (uint32_t t = 0; t < 18; ++t) {
    SCOPED_TRACE(t);
    m_out.LcdConstTextOut(TARNADR_GRAPHICS, 46 * 100, t);
    // FNV-1a 32-bit, taken row by row across the columns, so moving a byte between rows or columns
    // changes the hash.
    uint32_t hash = 2166136261u;
    for (int row = 0; row < 9; ++row)
      for (int c = 0; c < widths[t]; ++c) hash = (hash ^ m_model.Memory(TARNADR_GRAPHICS + 46 * (100 + row) + c)) * 16777619u;
    EXPECT_EQ(hash, expected[t]);
  }
}

// The program's model takes the driver's drawing for as long as it runs, tens of reports a second:
// its log keeps the latest reports, in order, and no more than it says.
TEST_F(TcuModelTest, TheLogKeepsTheLatestReportsInOrderAndStaysBounded) {
  Connect();
  m_model.ClearLog();
  // 5 × 4096 + 7 = 20487 one-byte row writes, enough to trim the log several times.
  const size_t sent = 5 * CtovraTcuModel::kLogMost + 7;
  const int32_t cells = TCU_GRAPHICS_SIZE;
  size_t most = 0, capacity = 0;
  for (size_t i = 0; i < sent; ++i) {
    const uint8_t byte = uint8_t(i);
    // The offset wraps at the area's size so every write is applied, and the low byte of i marks
    // each report.
    m_out.LcdDataOut(TARNADR_GRAPHICS, int32_t(i % cells), &byte, 1, 0);
    // The peak size and capacity are taken after every report, so the bound holds throughout and
    // not just at the end.
    most = std::max(most, m_model.Log().size());
    capacity = std::max(capacity, m_model.Log().capacity());
  }
  const auto& log = m_model.Log();
  EXPECT_LE(most, 2 * CtovraTcuModel::kLogMost);
  EXPECT_LE(capacity, 2 * CtovraTcuModel::kLogMost);
  ASSERT_GE(log.size(), CtovraTcuModel::kLogMost);
  // The kept reports are the last ones sent, oldest first.
  for (size_t k = 0; k < log.size(); ++k) {
    // The k-th kept report is sent report sent - size + k; with 4096 kept, log[0] is report 16391.
    const size_t i = sent - log.size() + k;
    ASSERT_EQ(log[k][1], TCUCMD_LCDROW);
    ASSERT_EQ(log[k][2] | (log[k][3] << 8), TARNADR_GRAPHICS + int(i % cells)) << "kept report " << k;
    ASSERT_EQ(log[k][5], uint8_t(i)) << "kept report " << k;
  }
  m_model.ClearLog();
  EXPECT_TRUE(m_model.Log().empty());
}

TEST_F(TcuModelTest, SoftButtonsAndReset) {
  Connect();
  m_out.SoftButton(1, true, 0, 200, 63, 239, TARNSCREEN_MAIN);
  m_out.SoftButton(2, true, 64, 200, 127, 239, TARNSCREEN_DECKS);
  // Hiding button 1 removes it from the map, leaving only button 2.
  m_out.SoftButton(1, false, 0, 200, 63, 239, TARNSCREEN_MAIN);
  ASSERT_EQ(m_model.SoftButtons().size(), 1u);
  const auto& b = m_model.SoftButtons().at(2);
  EXPECT_EQ(b.left, 64);
  EXPECT_EQ(b.top, 200);
  EXPECT_EQ(b.right, 127);
  EXPECT_EQ(b.bottom, 239);
  EXPECT_EQ(b.screen, TARNSCREEN_DECKS);
  // The start of a reset clears every soft button.
  m_out.Send(TcuResetReport(true));
  EXPECT_TRUE(m_model.SoftButtons().empty());
  EXPECT_TRUE(m_model.InReset());
  EXPECT_EQ(m_out.Send(TcuLedReport()), 0) << "only the end of the reset is taken during a reset";
  // The LED report refused just above is the one refusal TearDown must find.
  m_expectedRefusals = 1;
  m_out.Send(TcuResetReport(false));
  EXPECT_EQ(m_out.Send(TcuLedReport()), 1);
}

TEST_F(TcuModelTest, MalformedReportsAreRefusedAndChangeNothing) {
  Connect();
  // Builds a row write of count n with up to 58 data bytes of 0xFE, so any that land show in the
  // memory scan at the end.
  auto row = [](uint16_t address, int n) {
    TcuReport r{};
    r[1] = TCUCMD_LCDROW;
    r[2] = uint8_t(address);
    r[3] = uint8_t(address >> 8);
    r[4] = uint8_t(n);
    for (int i = 0; i < n && i < 58; ++i) r[5 + i] = 0xFE;
    return r;
  };
  auto column = [&](uint16_t address, int n) {
    TcuReport r = row(address, n);
    r[1] = TCUCMD_LCDCOLUMN;
    return r;
  };
  // Takes the report by value and returns a copy with one byte changed.
  auto with = [](TcuReport r, int at, uint8_t v) {
    r[at] = v;
    return r;
  };
  struct Case {
    const char* name;
    TcuReport report;
  };
  const uint8_t search[1] = {0};
  // Each case breaks one rule; "bytes after the data" sets byte 9 after four data bytes in 5 to 8,
  // and "row write past the graphics" starts 2 bytes before the end with 3 bytes.
  const Case cases[] = {
      {"byte 0 not 0", with(row(0x1000, 4), 0, 1)},
      {"count 0", row(0x1000, 0)},
      {"count 59", with(row(0x1000, 58), 4, 59)},
      {"row write past the graphics", row(0x1000 + TCU_GRAPHICS_SIZE - 2, 3)},
      {"row write past a text layer", row(TARNADR_TEXTMAIN + TCU_TEXT_SIZE - 1, 2)},
      {"column write past the graphics", column(0x1000 + 46 * 239, 2)},
      {"address in no area", row(0x0F00, 1)},
      {"address below every area", row(0x0000, 1)},
      {"bytes after the data", with(row(0x1000, 4), 9, 1)},
      {"unknown command", with(TcuReport{}, 1, 3)},
      {"LED count byte", with(TcuLedReport(), 4, 5)},
      {"LED value 2", with(TcuLedReport(), 6, 2)},
      {"LED trailing byte", with(TcuLedReport(), 13, 1)},
      {"soft button past the right edge", TcuSoftButtonReport(1, true, 300, 0, 320, 10, 5)},
      {"soft button upside down", TcuSoftButtonReport(1, true, 0, 50, 10, 40, 5)},
      {"soft button on screen 1", TcuSoftButtonReport(1, true, 0, 0, 10, 10, 1)},
      {"soft button shown flag 2", with(TcuSoftButtonReport(1, true, 0, 0, 10, 10, 5), 9, 2)},
      {"screen 6 selected", TcuScreenReport(6, nullptr, 0)},
      {"search screen without its flag", TcuScreenReport(1, search, 1)},
      {"main screen payload 2", with(TcuScreenReport(5, nullptr, 0), 6, 2)},
      {"reset flag 2", with(TcuResetReport(true), 2, 2)},
  };
  // Snapshots taken before the cases to show afterwards that nothing was applied.
  const int applied = m_model.Applied();
  const uint8_t screen = m_model.Screen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int refused = m_model.Refused();
    // The driver's Send returns 0 when the model refuses.
    EXPECT_EQ(m_out.Send(c.report), 0);
    EXPECT_EQ(m_model.Refused(), refused + 1);
  }
  const TcuReport ok = row(0x1000, 4);
  // 64 bytes is shorter than a whole TcuReport, so it is refused too.
  EXPECT_EQ(m_model.Receive(ok.data(), 64), 0) << "a short report";
  // One refusal per case plus the short report.
  m_expectedRefusals = int(std::size(cases)) + 1;
  EXPECT_EQ(m_model.Applied(), applied);
  EXPECT_EQ(m_model.Screen(), screen);
  EXPECT_TRUE(m_model.SoftButtons().empty());
  // Scans every 16-bit address; Memory returns 0 beyond the model's memory.
  for (uint32_t a = 0; a < 0x10000; ++a)
    if (m_model.Memory(a) == 0xFE) ADD_FAILURE() << "refused data landed at " << a;
}

TEST_F(TcuModelTest, UnplugAndReplug) {
  Connect();
  m_model.Unplug();
  // Unplugging while a connection is open posts CTLCMD_USBREMOVED.
  EXPECT_EQ(m_target.commands, std::vector<uint32_t>{CTLCMD_USBREMOVED});
  // The closed device side takes nothing, and this counts as no refusal: TearDown still expects
  // zero.
  EXPECT_EQ(m_out.Send(TcuLedReport()), 0);
  EXPECT_FALSE(m_model.SetButtons(0, 0x0008)) << "no input from an unplugged device";
  m_out.Disconnect();  // the driver's answer to the removal
  // Connecting fails while unplugged.
  EXPECT_EQ(m_out.Connect(OnInput, this), 0);
  // Plugged in again the device starts blank: an image of what it showed before is out of date.
  const uint64_t frame = m_model.FrameCount();
  // Plugging in moves the frame count because the device comes back blank.
  m_model.Plug();
  EXPECT_GT(m_model.FrameCount(), frame);
  EXPECT_EQ(m_target.commands, (std::vector<uint32_t>{CTLCMD_USBREMOVED, CTLCMD_USBARRIVED}));
  m_model.ClearLog();
  const int resets = m_model.Resets();
  Connect();
  // Each connection's sequence sends one reset.
  EXPECT_EQ(m_model.Resets(), resets + 1);
  EXPECT_EQ(m_model.Log()[0][1], TCUCMD_LEDS);

  // Unplugging a closed device, or one nobody registered for, tells nobody.
  m_out.Disconnect();
  CtovraUsb::UnregisterUsbNotification();
  m_model.Unplug();
  m_model.Plug();
  // Only the two commands posted earlier remain: neither a closed device nor an unregistered
  // target gets notified.
  EXPECT_EQ(m_target.commands.size(), 2u);
}

TEST_F(TcuModelTest, InputReportsCarryTheWholeDeckState) {
  Connect();
  // Module 1's mask 0x4008 appears as 0x08, 0x40 at bytes 4 and 5.
  ASSERT_TRUE(m_model.SetButtons(1, 0x4008));
  // The jog counter starts at 0; -3 wraps it to 253 at byte 6.
  ASSERT_TRUE(m_model.TurnJog(0, -3));
  // The fader word 0x1280 goes out low byte first, 0x80 at byte 10 and 0x12 at byte 11.
  ASSERT_TRUE(m_model.SetFader(0, 0x1280));
  ASSERT_TRUE(m_model.SetSelector(1, 12));
  // Two encoder changes make two reports, counter 1 then 2 at byte 9, so six reports in all.
  ASSERT_TRUE(m_model.TurnEncoder(1, 2));
  ASSERT_EQ(m_inputs.size(), 6u);
  // Selectors nobody has turned report their rest.
  EXPECT_EQ(m_inputs[0][14], TCUIN_SELECTOR_REST);
  EXPECT_EQ(m_inputs[0][15], TCUIN_SELECTOR_REST);
  const auto& last = m_inputs.back();
  ASSERT_EQ(last.size(), 25u);
  EXPECT_EQ(last[0], 0);
  EXPECT_EQ(last[1], TCUIN_DECKSTATE);
  EXPECT_EQ(last[4], 0x08);
  EXPECT_EQ(last[5], 0x40);
  EXPECT_EQ(last[6], 253);
  EXPECT_EQ(last[9], 2);
  EXPECT_EQ(m_inputs[4][9], 1) << "one report per encoder change";
  EXPECT_EQ(last[10], 0x80);
  EXPECT_EQ(last[11], 0x12);
  EXPECT_EQ(last[15], 12);

  m_inputs.clear();
  // Byte 2 carries the id; the press leaves byte 8 at 0 and the release sets it.
  ASSERT_TRUE(m_model.TouchSoftButton(7, true));
  ASSERT_TRUE(m_model.TouchSoftButton(7, false));
  // 26 characters make two reports: 22 characters at bytes 2 to 23, byte 24 at 0 on the first
  // (replace) and 1 on the second (append), which holds "wxyz" ended by a zero byte.
  ASSERT_TRUE(m_model.TypeText("abcdefghijklmnopqrstuvwxyz", false));
  ASSERT_EQ(m_inputs.size(), 4u);
  EXPECT_EQ(m_inputs[0][1], TCUIN_SOFTBUTTON);
  EXPECT_EQ(m_inputs[0][2], 7);
  EXPECT_EQ(m_inputs[0][8], 0);
  EXPECT_NE(m_inputs[1][8], 0);
  EXPECT_EQ(m_inputs[2][1], TCUIN_SEARCHTEXT);
  EXPECT_EQ(std::string(m_inputs[2].begin() + 2, m_inputs[2].begin() + 24), "abcdefghijklmnopqrstuv");
  EXPECT_EQ(m_inputs[2][24], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m_inputs[3][2])), "wxyz");
  EXPECT_EQ(m_inputs[3][24], 1);
}

// Every pixel of the image against the model's own pixels: graphics set in every bit of a byte
// (bit 0 carries none), the last cell of a line cut at the panel's edge, text over clear and over
// set pixels, at several scales.
TEST_F(TcuModelTest, RenderShowsEveryPixelOfBothLayers) {
  Connect();
  std::vector<uint8_t> pattern(TCU_LCD_STRIDE * 40);
  uint32_t seed = 12345;
  // A linear congruential sequence fills 40 rows, so every bit of a byte is set somewhere, bit 0
  // included.
  for (uint8_t& b : pattern) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
  m_out.LcdDataOut(TARNADR_GRAPHICS, 0, pattern.data(), int32_t(pattern.size()), 0);
  m_out.LcdTextOut(TARNSCREEN_MAIN, 0, 1, "Az09~!");
  m_out.LcdTextOut(TARNSCREEN_MAIN, 40, 6, "qwerty");
  ASSERT_EQ(m_model.Pixel(0, 0), bool(pattern[0] & 0x80)) << "the pattern reached the model";
  // Where a text cell holds a character, its shape inverts the graphics beneath it; elsewhere the
  // image is the graphics alone.
  auto textCell = [&](int x, int y) { return m_model.TextRow(TARNADR_TEXTMAIN, y / 8)[size_t(x / 7)] != ' '; };
  const std::vector<uint8_t> one = m_model.Render(1);
  ASSERT_EQ(one.size(), size_t(TCU_LCD_WIDTH * TCU_LCD_HEIGHT));
  int inverted = 0;
  for (int y = 0; y < TCU_LCD_HEIGHT; ++y)
    for (int x = 0; x < TCU_LCD_WIDTH; ++x) {
      const bool dark = one[size_t(y * TCU_LCD_WIDTH + x)] == 0;
      // Outside a character cell the image must match the pixel exactly; inside, differences count
      // as the character's shape.
      if (!textCell(x, y))
        ASSERT_EQ(dark, m_model.Pixel(x, y)) << x << "," << y;
      else if (dark != m_model.Pixel(x, y))
        ++inverted;
    }
  // Twelve characters, so on average more than 10 inverted pixels each.
  EXPECT_GT(inverted, 12 * 10) << "the characters' shapes show";
  for (int scale : {2, 3}) {
    const std::vector<uint8_t> img = m_model.Render(scale);
    const int w = TCU_LCD_WIDTH * scale;
    ASSERT_EQ(img.size(), size_t(w * TCU_LCD_HEIGHT * scale));
    for (int y = 0; y < TCU_LCD_HEIGHT * scale; ++y)
      for (int x = 0; x < w; ++x)
        ASSERT_EQ(img[size_t(y * w + x)], one[size_t(y / scale * TCU_LCD_WIDTH + x / scale)]) << scale << ": " << x << "," << y;
  }
}

TEST_F(TcuModelTest, RendersTheLcdToAPng) {
  Connect();
  // Height 239 from y 0 puts the bottom edge at row 239, the panel's last.
  m_out.LcdFrame(TARNADR_GRAPHICS, 0, 0, 320, 239, 0);
  m_out.LcdTextOut(TARNSCREEN_MAIN, 1, 1, "A");
  m_out.LcdNumberOut(TARNADR_GRAPHICS, 46 * 40 + 2, 128, 0);
  m_out.LcdConstTextOut(TARNADR_GRAPHICS, 46 * 70 + 2, LCDTEXT_ELAPSED);
  const std::vector<uint8_t> img = m_model.Render(2);
  ASSERT_EQ(img.size(), 640u * 480u);
  EXPECT_EQ(img[0], 0) << "frame corner";
  // Index 6410 is row 10, column 10 of the 640-wide image, pixel (5, 5) at scale 2: inside the
  // frame and blank.
  EXPECT_EQ(img[641 * 2 * 5], 255);
  // The "A" of the text layer sits in the cell at pixel (7, 8): its apex is at column 2 of the shape.
  EXPECT_TRUE(img[(8 * 2) * 640 + (7 + 3) * 2] == 0);
  EXPECT_TRUE(img[(8 * 2) * 640 + (7 + 1) * 2] == 255);

  tarn_testing::TempDir dir;
  const std::string path = dir.file("lcd.png");
  ASSERT_TRUE(m_model.WritePng(path, 2));
  std::ifstream f(path, std::ios::binary);
  const std::vector<uint8_t> png((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Signature 8, IHDR 25, and IDAT and IEND 12 each with no data add up to 57, so anything longer
  // has image data.
  ASSERT_GT(png.size(), 57u);
  EXPECT_EQ(std::vector<uint8_t>(png.begin(), png.begin() + 8),
            (std::vector<uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
  // PNG stores chunk lengths and fields most significant byte first.
  auto be32 = [&](size_t at) { return uint32_t(png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3]); };
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  EXPECT_EQ(be32(16), 640u);
  EXPECT_EQ(be32(20), 480u);
  // Bit depth 8 and colour type 0: 8-bit greyscale.
  EXPECT_EQ(png[24], 8);
  EXPECT_EQ(png[25], 0);
  // The IHDR CRC covers its type and 13 data bytes, 17 bytes from offset 12, and sits at 16 + 13 =
  // 29.
  EXPECT_EQ(be32(29), crc32(0, png.data() + 12, 17));
  // The image data inflates to the rendered rows, each behind its filter byte.
  const uint32_t idatLength = be32(33);
  ASSERT_EQ(std::string(png.begin() + 37, png.begin() + 41), "IDAT");
  // Each of the 480 rows is a filter byte and 640 pixels, 641 bytes.
  std::vector<uint8_t> raw(641 * 480);
  uLongf rawLength = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &rawLength, png.data() + 41, idatLength), Z_OK);
  ASSERT_EQ(rawLength, raw.size());
  for (int y = 0; y < 480; ++y) {
    // Filter type 0 leaves the row's bytes as rendered.
    ASSERT_EQ(raw[y * 641], 0);
    ASSERT_TRUE(std::equal(img.begin() + y * 640, img.begin() + (y + 1) * 640, raw.begin() + y * 641 + 1)) << y;
  }
  // IEND's type sits 8 bytes from the end, before its CRC.
  EXPECT_EQ(std::string(png.end() - 8, png.end() - 4), "IEND");
  // When TARN_TCU_PNG_DIR is set, a copy is written there to look at.
  if (const char* keep = getenv("TARN_TCU_PNG_DIR")) m_model.WritePng(std::string(keep) + "/tcu_drawing.png", 2);
}

}  // namespace
}  // namespace OrvaneSDK

}  // namespace tcu_model_test
