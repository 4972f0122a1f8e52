// The TCU model's window: every control of both deck modules can be worked from the keyboard, and
// the window finds a place beside the main window that leaves the library browser free where the
// screen has room.
#include "src/desktop/tcu_window.h"

#include <QSlider>
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "engine/tcu/tcu_input.h"
#include "engine/tcu/tcu_model.h"
#include "engine/tcu/tcu_protocol.h"
#include "player/player_loop.h"
#include "src/desktop/controller_player.h"
#include "src/desktop/ov_slider.h"
#include "src/desktop/testing/control_harness.h"
#include "src/desktop/testing/view_harness.h"

using namespace OrvaneSDK;

namespace {

// The last deck-state report the model sent.
struct DeckState {
  std::array<uint8_t, TCU_INREPORT_SIZE> report{};
  static void OnInput(const uint8_t* r, int32_t length, void* user) {
    auto* self = static_cast<DeckState*>(user);
    if (length >= TCU_INREPORT_SIZE && r[TCUIN_TYPE] == TCUIN_DECKSTATE) std::memcpy(self->report.data(), r, TCU_INREPORT_SIZE);
  }
  uint16_t buttons(int m) const { return uint16_t(report[TCUIN_BUTTONS + 2 * m] | report[TCUIN_BUTTONS + 2 * m + 1] << 8); }
  uint16_t fader(int m) const { return uint16_t(report[TCUIN_FADER + 2 * m] | report[TCUIN_FADER + 2 * m + 1] << 8); }
  // The fader's travel up from its centre that its word reports: the upper half in the high byte,
  // the lower half in the low byte.
  int faderUp(int m) const { return fader(m) >= 256 ? fader(m) >> 8 : -int(fader(m)); }
  uint8_t jog(int m) const { return report[TCUIN_JOG + m]; }
  uint8_t encoder(int m) const { return report[TCUIN_ENCODER + m]; }
  uint8_t selector(int m) const { return report[TCUIN_SELECTOR + m]; }
  // The search speed the selector's position stands for: forward above 0, reverse below, 0 at rest.
  int speed(int m) const {
    for (int s = -7; s <= 7; ++s)
      if (s != 0 && CtovraTcuInput::SelectorPosition(s) == selector(m)) return s;
    return 0;
  }
};

// What a key moved, by comparing the reports before and after: "A:button 0x0004", "B:jog +" ...
// A connection to the model, the caller's until it disconnects.
struct ModelConnection {
  ModelConnection(CtovraTcuModel& model, UsbDataCallback callback, void* user)
      : usb(model.Connect(callback, user, TCU_VENDORID, TCU_PRODUCTID)) {}
  ~ModelConnection() {
    if (usb) usb->Disconnect();
  }
  CtovraUsb* usb;
};

std::set<std::string> moved(const DeckState& before, const DeckState& after) {
  std::set<std::string> what;
  auto sign = [](int d) { return d > 0 ? std::string("+") : std::string("-"); };
  for (int m = 0; m < 2; ++m) {
    const std::string deck = m == 0 ? "A:" : "B:";
    const uint16_t pressed = uint16_t(after.buttons(m) & ~before.buttons(m));
    for (int bit = 0; bit < 16; ++bit)
      if (pressed & (1 << bit)) what.insert(deck + "button " + std::to_string(1 << bit));
    if (int8_t d = int8_t(after.jog(m) - before.jog(m))) what.insert(deck + "jog " + sign(d));
    if (int8_t d = int8_t(after.encoder(m) - before.encoder(m))) what.insert(deck + "encoder " + sign(d));
    if (after.faderUp(m) != before.faderUp(m)) what.insert(deck + "fader " + sign(after.faderUp(m) - before.faderUp(m)));
    if (after.speed(m) != before.speed(m)) what.insert(deck + "selector " + sign(after.speed(m) - before.speed(m)));
  }
  return what;
}

TEST(TcuModelWindow, EveryControlOfBothDecksHasAKeyAndAButtonKeyHoldsItsButton) {
  CtovraTcuModel model;
  DeckState state;
  ModelConnection connection(model, &DeckState::OnInput, &state);
  ASSERT_NE(connection.usb, nullptr);
  TcuWindow window(&model);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  // The fader at its centre and the selector at rest, so that either direction shows.
  auto centre = [&] {
    for (int m = 0; m < 2; ++m) {
      window.findChild<QSlider*>(QString("fader%1").arg(m))->setValue(0);
      window.findChild<QSlider*>(QString("selector%1").arg(m))->setValue(0);
    }
  };

  // A first report of the state the window shows, which the first key's report is compared with.
  ASSERT_TRUE(model.SetButtons(0, 0));
  std::set<std::string> reached;
  std::vector<int> keys = {Qt::Key_Comma, Qt::Key_Period, Qt::Key_Semicolon, Qt::Key_Slash, Qt::Key_Minus,
                           Qt::Key_Equal, Qt::Key_BracketLeft, Qt::Key_BracketRight, Qt::Key_Apostrophe, Qt::Key_Space};
  for (int k = Qt::Key_0; k <= Qt::Key_9; ++k) keys.push_back(k);
  for (int k = Qt::Key_A; k <= Qt::Key_Z; ++k) keys.push_back(k);
  for (int key : keys) {
    centre();
    const DeckState before = state;
    QTest::keyPress(&window, Qt::Key(key));
    const DeckState held = state;
    QTest::keyRelease(&window, Qt::Key(key));
    const std::set<std::string> what = moved(before, held);
    EXPECT_LE(what.size(), 1u) << "key " << QKeySequence(key).toString().toStdString();
    reached.insert(what.begin(), what.end());
    // A button is held while its key is, and let go with it; so is the selector, which comes back to
    // its rest.
    for (int m = 0; m < 2; ++m) {
      EXPECT_EQ(state.buttons(m), before.buttons(m)) << "after key " << key;
      EXPECT_EQ(state.selector(m), TCUIN_SELECTOR_REST) << "after key " << key;
    }
  }

  const uint16_t buttons[] = {TCUBTN_LOAD, TCUBTN_0004, TCUBTN_0008, TCUBTN_0100, TCUBTN_0200,
                              TCUBTN_0400, TCUBTN_0800, TCUBTN_1000, TCUBTN_2000, TCUBTN_SHIFT};
  for (const std::string deck : {"A:", "B:"}) {
    for (uint16_t bit : buttons) EXPECT_TRUE(reached.count(deck + "button " + std::to_string(bit))) << deck << bit;
    for (const char* control : {"jog", "encoder", "fader", "selector"})
      for (const char* way : {" +", " -"})
        EXPECT_TRUE(reached.count(deck + control + way)) << deck << control << way;
  }
  // The keys move the controls shown, too.
  centre();
  for (int m = 0; m < 2; ++m) EXPECT_EQ(state.fader(m), 0);
}

// The model's pitch fader, worked from its bottom end to its top end, through the driver to a deck:
// the deck's pitch falls all the way (no turn at the centre), is the track's own at the centre and
// the pitch range's ends at the fader's ends; and the main window's fader goes the same way.
TEST(TcuModelWindow, ThePitchFaderSlowsTheDeckFromEndToEndWithTheTracksOwnSpeedAtItsCentre) {
  // What the engine does with a deck module's controllers: they go to that deck.
  struct ToDeckA : ItovraCommandTarget {
    CtovraPlayerLoop deck{SRC_PLAYERA, 3};
    void RegisterHandler(ItovraEventHandler*) override {}
    void UnregisterHandler(ItovraEventHandler*) override {}
    void PostCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override {
      if (((p1 >> 16) & 0xFFFF) == 1) deck.OnCommand(command, p1, p2);
    }
    double percent() const { return (deck.BasePitch() - 100000000) / 1000000.0; }
  } engine;
  tarn_testing::RecordingTarget reader;
  desktop::setEngineTargets(&engine, &reader);
  struct Targets {
    ~Targets() { desktop::setEngineTargets(nullptr, nullptr); }
  } targets;

  CtovraTcuInput driver(&engine);
  CtovraTcuModel model;
  ModelConnection connection(model, &CtovraTcuInput::OnUsbData, &driver);
  ASSERT_NE(connection.usb, nullptr);
  TcuWindow window(&model);
  auto* fader = window.findChild<QSlider*>("fader0");
  ASSERT_NE(fader, nullptr);
  EXPECT_EQ(fader->orientation(), Qt::Vertical);

  // Every position, bottom to top.
  std::vector<std::pair<int, double>> table;
  for (int v = fader->minimum(); v <= fader->maximum(); ++v) {
    fader->setValue(v);
    table.push_back({v, engine.percent()});
  }
  std::printf("model fader position (bottom -127 .. top 127) -> deck A pitch\n");
  for (const auto& [position, percent] : table)
    if (position % 16 == 0 || std::abs(position) == CtovraTcuModel::kFaderTravel)
      std::printf("  %5d  %+7.3f %%\n", position, percent);
  ASSERT_EQ(table.size(), 2u * CtovraTcuModel::kFaderTravel + 1);
  for (size_t i = 1; i < table.size(); ++i)
    EXPECT_LT(table[i].second, table[i - 1].second) << "from " << table[i - 1].first << " to " << table[i].first;
  EXPECT_EQ(table.front().second, 12.5);
  EXPECT_EQ(table[CtovraTcuModel::kFaderTravel].first, 0);
  EXPECT_EQ(table[CtovraTcuModel::kFaderTravel].second, 0.0);
  EXPECT_EQ(table.back().second, -12.5);

  // Its keys step along the same way, through the centre, to both ends: down from the top end, then
  // up from the bottom end.
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  for (const auto& [key, end] : {std::pair{Qt::Key_2, 12.5}, std::pair{Qt::Key_3, -12.5}}) {
    std::vector<double> steps;
    for (int i = 0; i < 17; ++i) {
      QTest::keyClick(&window, key);
      steps.push_back(engine.percent());
    }
    EXPECT_EQ(steps[7], 0.0) << key;
    EXPECT_EQ(steps[15], end) << key;
    EXPECT_EQ(steps[16], end) << key;  // an end goes no further
    for (size_t i = 1; i < 16; ++i) EXPECT_EQ(steps[i] > steps[i - 1], end > 0) << key << " step " << i;
  }

  // The main window's fader: its bottom end speeds the deck up, its top end slows it down.
  ControllerPlayer deckView;
  deckView.setMidiChannel(1);
  auto* pitch = deckView.findChild<OVSlider*>("pitch");
  ASSERT_NE(pitch, nullptr);
  pitch->setCurrent(pitch->min());
  deckView.changePitch(pitch);
  EXPECT_GT(engine.percent(), 0);
  pitch->setCurrent(pitch->max());
  deckView.changePitch(pitch);
  EXPECT_LT(engine.percent(), 0);
}

// The selector is a spring-loaded shuttle: it starts at its rest, shown as such, and comes back there
// whenever it is let go, by the mouse or by its key; held, its key turns it further at each repeat.
TEST(TcuModelWindow, TheSelectorRestsUntilTurnedAndComesBackWhenLetGo) {
  CtovraTcuModel model;
  DeckState state;
  ModelConnection connection(model, &DeckState::OnInput, &state);
  ASSERT_NE(connection.usb, nullptr);
  TcuWindow window(&model);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  auto mouse = [](QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
    QMouseEvent e(type, QPointF(at), w->mapToGlobal(QPointF(at)), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
  };
  auto key = [&](QEvent::Type type, int k, bool repeat) {
    QKeyEvent e(type, k, Qt::NoModifier, QString(), repeat);
    QApplication::sendEvent(&window, &e);
  };
  struct Case {
    const char* what;
    int module;
    std::function<void(QSlider*)> turn, letGo;
    int speed;  // while turned
  } const cases[] = {
      {"dragged to the right end", 0,
       [&](QSlider* s) {
         const QPoint at = tarn_testing::sliderHandle(s).center();
         mouse(s, QEvent::MouseButtonPress, at, Qt::LeftButton);
         mouse(s, QEvent::MouseMove, QPoint(s->width() + 50, at.y()), Qt::LeftButton);
       },
       [&](QSlider* s) { mouse(s, QEvent::MouseButtonRelease, QPoint(s->width() + 50, s->height() / 2), {}); }, 7},
      {"dragged to the left end", 1,
       [&](QSlider* s) {
         const QPoint at = tarn_testing::sliderHandle(s).center();
         mouse(s, QEvent::MouseButtonPress, at, Qt::LeftButton);
         mouse(s, QEvent::MouseMove, QPoint(-50, at.y()), Qt::LeftButton);
       },
       [&](QSlider* s) { mouse(s, QEvent::MouseButtonRelease, QPoint(-50, s->height() / 2), {}); }, -7},
      {"deck A's forward key held through two repeats", 0,
       [&](QSlider*) {
         key(QEvent::KeyPress, Qt::Key_5, false);
         for (int i = 0; i < 2; ++i) key(QEvent::KeyRelease, Qt::Key_5, true), key(QEvent::KeyPress, Qt::Key_5, true);
       },
       [&](QSlider*) { key(QEvent::KeyRelease, Qt::Key_5, false); }, 3},
      {"deck B's reverse key tapped", 1, [&](QSlider*) { key(QEvent::KeyPress, Qt::Key_6, false); },
       [&](QSlider*) { key(QEvent::KeyRelease, Qt::Key_6, false); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* selector = window.findChild<QSlider*>(QString("selector%1").arg(c.module));
    auto* shown = window.findChild<QLabel*>(QString("selectorState%1").arg(c.module));
    ASSERT_NE(selector, nullptr);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->text(), "Rest");
    c.turn(selector);
    EXPECT_EQ(state.speed(c.module), c.speed);
    EXPECT_EQ(shown->text(), c.speed == 0 ? "Rest"
                                          : QString("%1 %2").arg(c.speed > 0 ? "Forward" : "Reverse").arg(std::abs(c.speed)));
    c.letGo(selector);
    EXPECT_EQ(shown->text(), "Rest");
    for (int m = 0; m < 2; ++m) EXPECT_EQ(state.selector(m), TCUIN_SELECTOR_REST) << m;
  }
}

TEST(TcuModelWindow, PlacedBesideOrBelowOrOverTheLibraryLeavingTheDecksTheMixerAndTheMenuBarFree) {
  // Frames as a window manager with a title bar draws them: the main window 1278 × 730 with its
  // library browser from 359 px below its top to 51 px above its bottom, everything above it (title
  // bar, menu bar, decks, mixer) what the DJ plays with; the model 1084 × 581, small 818 × 371.
  const QSize mainSize(1278, 730), modelSize(1084, 581), smallSize(818, 371);
  const QRect libraryAtOrigin(9, 359, 1260, 320);
  const QRect controlsAtOrigin(0, 0, 1278, 359);
  // The status line's text, right of the auto-play button, below the browser: where waits,
  // refusals and failed loads are told.
  const QRect messageAtOrigin(142, 685, 1128, 32);
  struct Case {
    const char* what;
    QRect room;
    QPoint mainAt;  // where the main window was put
    QPoint main, model;  // where they go
    bool small;
    bool controlsFree, libraryFree;
  } const cases[] = {
      {"wide: beside", QRect(0, 0, 2560, 1440), {0, 0}, {0, 0}, {1278, 0}, false, true, true},
      {"beside, kept down at the screen's foot", QRect(0, 0, 2560, 1080), {0, 500}, {0, 350}, {1278, 350}, false, true, true},
      {"tall: below", QRect(0, 0, 1440, 2560), {0, 0}, {0, 0}, {0, 730}, false, true, true},
      {"1920 × 1080: over the browser, lower right", QRect(0, 0, 1920, 1080), {0, 0}, {0, 0}, {836, 499}, false, true, false},
      {"1600 × 1000: over the browser, lower right", QRect(0, 0, 1600, 1000), {0, 0}, {0, 0}, {516, 419}, false, true, false},
      {"a panel at the top", QRect(0, 30, 1920, 1050), {0, 30}, {0, 30}, {836, 499}, false, true, false},
      {"placed lower: raised to the top", QRect(0, 0, 1920, 1080), {100, 300}, {100, 0}, {836, 499}, false, true, false},
      {"1366 × 768: small, lower right", QRect(0, 0, 1366, 768), {0, 0}, {0, 0}, {548, 397}, true, true, false},
      {"off the screen: brought back", QRect(0, 0, 1366, 768), {-400, 900}, {0, 38}, {548, 397}, true, true, false},
      {"a second screen to the right", QRect(1920, 0, 1920, 1080), {1920, 0}, {1920, 0}, {2756, 499}, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QRect main(c.mainAt, mainSize);
    const TcuWindow::Placement p = TcuWindow::arrange(c.room, main, libraryAtOrigin.translated(c.mainAt), modelSize,
                                                     smallSize, messageAtOrigin.translated(c.mainAt));
    EXPECT_EQ(p.main, c.main);
    EXPECT_EQ(p.model, c.model);
    EXPECT_EQ(p.small, c.small);
    const QRect mainThen(p.main, mainSize), modelThen(p.model, p.small ? smallSize : modelSize);
    EXPECT_TRUE(c.room.contains(mainThen));
    EXPECT_TRUE(c.room.contains(modelThen));
    EXPECT_EQ(!modelThen.intersects(controlsAtOrigin.translated(p.main)), c.controlsFree);
    EXPECT_EQ(!modelThen.intersects(libraryAtOrigin.translated(p.main)), c.libraryFree);
    // The status line's text is told where the model leaves it to be seen: all of it where the
    // model lies clear of it, else the part left of the model (the text wraps there).
    const QRect message = messageAtOrigin.translated(p.main);
    if (modelThen.intersects(message)) {
      ASSERT_GT(p.messageWidth, 0);
      EXPECT_FALSE(modelThen.intersects(QRect(message.topLeft(), QSize(p.messageWidth, message.height()))));
      EXPECT_GE(p.messageWidth, modelThen.left() - message.left() - 16);
    } else {
      EXPECT_EQ(p.messageWidth, TcuWindow::kWholeWidth);
    }
  }
  // A screen too small for even the small window: small, wholly on the screen at its lower right.
  const TcuWindow::Placement p =
      TcuWindow::arrange(QRect(0, 0, 1024, 600), QRect(QPoint(0, 0), mainSize), libraryAtOrigin, modelSize, smallSize);
  EXPECT_TRUE(p.small);
  EXPECT_EQ(p.model, QPoint(206, 229));
}

}  // namespace

TEST(TcuModelWindow, TheLcdAndTheLedsAreDrawnAgainOnlyWhenWhatTheyShowChanged) {
  CtovraTcuModel model;
  TcuWindow window(&model);
  QLabel* led0 = window.findChild<QLabel*>("led0");
  ASSERT_NE(led0, nullptr);
  auto apply = [&](const std::vector<TcuReport>& reports) {
    for (const TcuReport& r : reports) ASSERT_EQ(model.Receive(r.data(), int32_t(r.size())), 1) << model.LastRefusal();
  };
  const uint8_t corner = 0x80;  // the top left pixel
  TcuReport ledA0 = TcuLedReport();
  TcuSetLed(ledA0, 0, 0, true);
  const uint8_t search[] = {1};
  struct Step {
    const char* what;
    std::vector<TcuReport> reports;
    bool changes;
  } const steps[] = {
      {"idle ticks with nothing sent", {}, false},
      {"a pixel set", TcuLcdWrite(TARNADR_GRAPHICS, &corner, 1, false), true},
      {"the same pixel written again", TcuLcdWrite(TARNADR_GRAPHICS, &corner, 1, false), false},
      {"an LED lit", {ledA0}, true},
      {"the same LEDs again", {ledA0}, false},
      {"another screen", {TcuScreenReport(TARNSCREEN_SEARCH, search, 1)}, true},
      {"the same screen again", {TcuScreenReport(TARNSCREEN_SEARCH, search, 1)}, false},
  };
  window.refresh();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const qint64 lcdBefore = window.lcd()->pixmap().cacheKey();
    const QString ledBefore = led0->styleSheet();
    apply(s.reports);
    // A few ticks: the first shows a change, the others have nothing new to show.
    for (int tick = 0; tick < 3; ++tick) window.onIdle(nullptr);
    EXPECT_EQ(window.lcd()->pixmap().cacheKey() != lcdBefore, s.changes);
    const qint64 lcdAfter = window.lcd()->pixmap().cacheKey();
    window.onIdle(nullptr);
    EXPECT_EQ(window.lcd()->pixmap().cacheKey(), lcdAfter);
  }
  // What changed is what shows.
  const QImage lcd = window.lcd()->pixmap().toImage();
  EXPECT_LT(qGray(lcd.pixel(0, 0)), 128);
  EXPECT_LT(qGray(lcd.pixel(TcuWindow::kScale - 1, TcuWindow::kScale - 1)), 128);
  EXPECT_GT(qGray(lcd.pixel(TcuWindow::kScale, 0)), 128);
  EXPECT_TRUE(model.Led(0, 0));
  EXPECT_TRUE(led0->styleSheet().contains("#f04030")) << led0->styleSheet().toStdString();
}

// Plugged in again, the controller's LCD and LEDs start blank, and so does what the window shows.
TEST(TcuModelWindow, AReplugBlanksTheLcdAndTheLedsShown) {
  CtovraTcuModel model;
  TcuWindow window(&model);
  QLabel* led0 = window.findChild<QLabel*>("led0");
  ASSERT_NE(led0, nullptr);
  const uint8_t corner = 0x80;  // the top left pixel
  TcuReport ledA0 = TcuLedReport();
  TcuSetLed(ledA0, 0, 0, true);
  std::vector<TcuReport> reports = TcuLcdWrite(TARNADR_GRAPHICS, &corner, 1, false);
  reports.push_back(ledA0);
  for (const TcuReport& r : reports) ASSERT_EQ(model.Receive(r.data(), int32_t(r.size())), 1) << model.LastRefusal();
  window.onIdle(nullptr);
  auto cornerDark = [&] { return qGray(window.lcd()->pixmap().toImage().pixel(0, 0)) < 128; };
  ASSERT_TRUE(cornerDark());
  ASSERT_TRUE(led0->styleSheet().contains("#f04030"));

  model.Unplug();
  model.Plug();
  window.onIdle(nullptr);
  EXPECT_FALSE(cornerDark());
  EXPECT_FALSE(model.Led(0, 0));
  EXPECT_FALSE(led0->styleSheet().contains("#f04030")) << led0->styleSheet().toStdString();
}
