// Deck A plays, started from the main window, while the TCU model's window is worked: a key or a
// button that does not itself act on deck A's transport leaves deck A playing, its position
// advancing and its sound without a gap in what the sound card played. Each control is tried from a
// fresh start of the TCU (a new model, its window and a new driver, as when TARN starts with the
// model), since what went wrong was the first report after a connection.

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/controllers.h"
#include "engine/engine.h"
#include "engine/event_bridge.h"
#include "engine/tcu/tcu_driver.h"
#include "engine/tcu/tcu_model.h"
#include "engine/testing/engine_rig.h"
#include "recordcase/reader.h"
#include "src/desktop/app_controller.h"
#include "src/desktop/controller_player.h"
#include "src/desktop/controller_recordcase.h"
#include "src/desktop/delegate_main_window.h"
#include "src/desktop/qt_dispatcher.h"
#include "src/desktop/tcu_link.h"
#include "src/desktop/tcu_window.h"
#include "src/desktop/testing/app_fakes.h"
#include "src/desktop/testing/control_harness.h"
#include "src/desktop/testing/test_output.h"
#include "tovrapalette/testing/alsa_home.h"
#include "tovrapalette/testing/captured_audio.h"
#include "tovrapalette/usb/usb.h"

using namespace OrvaneSDK;
using namespace desktop_testing;

namespace {

constexpr int kChannels = 8;
constexpr int kOutRate = 48000;
// The controller's sound card: a PCM that writes what it plays into a file.
const std::string kPcms = tarn_testing::FilePcm("tarndeck", "capture.raw", kChannels, "TARN USB Controller");

// The TCU side of the program, which the test starts afresh: a new model as the USB backend and a
// new driver on it. Start-up's driver hands its work to it.
struct TcuSide {
  std::unique_ptr<CtovraTcuModel> model = std::make_unique<CtovraTcuModel>();
  CtovraControllerTcu* driver = nullptr;
  Orvane::Recordcase::OVRecordcase* recordcase = nullptr;

  TcuSide() { CtovraUsb::SetBackend(model.get()); }
  ~TcuSide() {
    Stop();
    CtovraUsb::SetBackend(nullptr);
  }
  int Start() {
    Stop();
    auto next = std::make_unique<CtovraTcuModel>();
    CtovraUsb::SetBackend(next.get());
    model = std::move(next);
    driver = CtovraControllerTcu::Create();
    return driver->Initialize(&CtovraCommandHelper::GControllers, recordcase);
  }
  void Stop() {
    if (!driver) return;
    driver->Uninitialize();
    driver->Release();
    driver = nullptr;
  }
};

class SidesDriver final : public desktop::ITcuDriver {
 public:
  explicit SidesDriver(TcuSide* side) : m_side(side) {}
  int Initialize(Orvane::Recordcase::OVRecordcase* recordcase) override {
    m_side->recordcase = recordcase;
    return m_side->Start();
  }
  void Uninitialize() override { m_side->Stop(); }

 private:
  TcuSide* m_side;
};

// Deck A's position in ms, as the desktop reads it.
int32_t PositionA() { return GPolledDeviceParams[1][0].load(std::memory_order_relaxed); }

// The longest run of the main pair below -53 dBFS from a frame on, in seconds.
double LongestQuiet(const std::vector<float>& pcm, size_t from) {
  return tarn_testing::LongestQuiet(pcm, from, kChannels, kOutRate);
}

// A control of the model's window, worked once.
struct Control {
  std::string what;
  std::function<void(TcuWindow&)> use;
};

Control Key(const char* what, Qt::Key key) {
  return {std::string("key ") + what, [key](TcuWindow& w) { QTest::keyClick(&w, key); }};
}
Control Button(int module, const char* title) {
  return {std::string(module == 0 ? "deck A's " : "deck B's ") + title + " button", [module, title](TcuWindow& w) {
            auto* b = w.findChild<QPushButton*>(QString("button%1_%2").arg(module).arg(title));
            ASSERT_NE(b, nullptr) << title;
            QTest::mouseClick(b, Qt::LeftButton);
          }};
}

class DeckAPlays : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMainThreadDispatcher(&dispatcher);
    QApplication::setApplicationName("TARN");
    QApplication::setOrganizationName("TARN");
    QSettings().clear();
    desktop::setTcuDriverFactory([this] { return std::make_unique<SidesDriver>(&tcu); });
  }
  void TearDown() override {
    desktop::setTcuDriverFactory(nullptr);
    SetMainThreadDispatcher(nullptr);
  }

  size_t FramesOut() const {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(home.dir.file("capture.raw"), ec);
    return ec ? 0 : size_t(bytes) / (sizeof(float) * kChannels);
  }
  void Note(int deck, uint32_t note) { GpEngine->PostCommand(CMD_NOTEON, MidiParam(uint32_t(deck), note), 127 << 16); }

  // The application started, a 40 s tone in its library and loaded on deck A: deck A's play button.
  void StartWithDeckALoaded(AppController& app, tarn_testing::TempDir& music, OVButton** play) {
    ASSERT_TRUE(app.startup());
    ASSERT_EQ(GpEngine->SampleRate(), uint32_t(kOutRate));
    DelegateMainWindow* window = app.mainWindow();
    ASSERT_TRUE(engine_testing::WriteStereoWav(music.file("Tone.wav"), 44100, 44100 * 40, [](int64_t k, int) {
      return 0.3 * std::sin(2 * M_PI * 440.0 * double(k) / 44100.0);
    }));
    chooser.paths = {QString::fromStdString(music.path())};
    app.addToLibrary();
    ASSERT_TRUE(waitFor([&] { return window->controllerRecordcase->trackCount() == 1; }));
    // The start's scans of the drives each make the reader list its playlists anew, which deselects
    // every row, and on a busy machine they end after the add: the row is selected again until the
    // reader holds it when the load is asked for (both on this thread, nothing between them).
    ASSERT_TRUE(waitFor([&] {
      if (GpEngine->Reader()->CurrentTrack() == 0) return true;
      window->tableRecordcase->selectRow(0);
      return false;
    }));
    Note(1, NOTE_LOADSELECTED);
    ASSERT_TRUE(waitFor([&] { return bool(window->trackA()); }));
    *play = window->controllerPlayer1->findChild<OVButton*>("buttonPlay");
    ASSERT_NE(*play, nullptr);
  }

  // Each control from a fresh start of the TCU, deck A playing from its start: afterwards deck A
  // still plays, its position went on and its sound has no gap.
  void Check(const std::vector<Control>& controls) {
    AppController app;
    tarn_testing::TempDir music;
    OVButton* play = nullptr;
    StartWithDeckALoaded(app, music, &play);
    if (HasFatalFailure()) return;

    for (const Control& c : controls) {
      SCOPED_TRACE(c.what);
      Note(1, NOTE_STOP);
      Note(2, NOTE_STOP);
      Note(2, NOTE_UNLOAD);
      ASSERT_TRUE(waitFor([&] {
        return !GpEngine->PlayerA()->IsPlaying() && !GpEngine->PlayerB()->IsPlaying() && PositionA() < 100;
      }));
      ASSERT_EQ(tcu.Start(), 1);
      TcuWindow model(tcu.model.get());
      model.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&model));
      tarn_testing::click(play, QPoint(5, 5));
      // The TCU's list is up (the driver's start-up is over) and deck A is well into its track.
      ASSERT_TRUE(waitFor([&] {
        return tcu.model->TextRow(TARNADR_TEXTMAIN, 9).find("Tone") != std::string::npos &&
               tcu.driver->RefreshTick() >= 0;
      }));
      ASSERT_TRUE(waitFor([&] { return GpEngine->PlayerA()->IsPlaying() && PositionA() > 500; }));
      const size_t from = FramesOut();
      const int32_t before = PositionA();

      c.use(model);
      if (HasFatalFailure()) return;
      // Half a second of sound after it: a report that stops the deck acts within milliseconds.
      ASSERT_TRUE(waitFor([&] { return FramesOut() >= from + kOutRate / 2; }));
      // Just that half second is judged. The capture goes on growing (1.5 MB a second): read whole,
      // late in the run on a loaded machine, it took longer than what was left of the track, and
      // the silence after the track's end, written meanwhile, came into the judgement.
      const std::vector<float> heard = home.ReadFloats("capture.raw", from * kChannels, kOutRate / 2 * kChannels);

      EXPECT_TRUE(GpEngine->PlayerA()->IsPlaying());
      // The position as the desktop reads it follows on the deck's idle tick, whenever that comes.
      EXPECT_TRUE(waitFor([&] { return PositionA() > before + 200; })) << "from " << before << " to " << PositionA();
      EXPECT_EQ(heard.size(), size_t(kOutRate / 2 * kChannels));
      EXPECT_LT(LongestQuiet(heard, 0), 0.1);
      EXPECT_EQ(tcu.model->Refused(), 0) << tcu.model->LastRefusal();
    }
    Note(1, NOTE_STOP);
    Note(2, NOTE_STOP);
    ASSERT_TRUE(waitFor([&] { return !GpEngine->PlayerA()->IsPlaying() && !GpEngine->PlayerB()->IsPlaying(); }));
    EXPECT_TRUE(app.requestQuit());
  }

  tarn_testing::AlsaHome home{kPcms};
  desktop::QtMainThreadDispatcher dispatcher;
  ScriptedAlerts alerts;
  ChosenFiles chooser;
  TcuSide tcu;
};

}  // namespace

TEST_F(DeckAPlays, ThroughEveryButtonOfDeckBInTheModelWindow) {
  std::vector<Control> controls;
  for (const char* title : {"Load", "Grab page", "Play", "Bend -", "Config", "Cue", "Grab", "Bend +", "Search", "Shift"})
    controls.push_back(Button(1, title));
  Check(controls);
}

TEST_F(DeckAPlays, ThroughEveryKeyOfDeckBInTheModelWindow) {
  Check({
      Key("0 (load)", Qt::Key_0), Key("U (grab page)", Qt::Key_U), Key("I (play)", Qt::Key_I),
      Key("O (bend -)", Qt::Key_O), Key("P (config)", Qt::Key_P), Key("H (cue)", Qt::Key_H),
      Key("J (grab)", Qt::Key_J), Key("K (bend +)", Qt::Key_K), Key("L (search)", Qt::Key_L),
      Key("; (shift)", Qt::Key_Semicolon), Key("N (jog back)", Qt::Key_N), Key("M (jog on)", Qt::Key_M),
      Key(", (encoder down)", Qt::Key_Comma), Key(". (encoder up)", Qt::Key_Period),
      Key("8 (fader down)", Qt::Key_8), Key("9 (fader up)", Qt::Key_9), Key("6 (selector reverse)", Qt::Key_6),
      Key("7 (selector forward)", Qt::Key_7),
  });
}

TEST_F(DeckAPlays, ThroughDeckAsControlsThatLeaveItsTransportAlone) {
  std::vector<Control> controls;
  for (const char* title : {"Shift", "Config", "Grab page", "Search"}) controls.push_back(Button(0, title));
  for (auto [what, key] : {std::pair{"G (shift)", Qt::Key_G}, {"R (config)", Qt::Key_R}, {"Q (grab page)", Qt::Key_Q},
                           {"F (search)", Qt::Key_F}, {"C (encoder down)", Qt::Key_C}, {"V (encoder up)", Qt::Key_V}})
    controls.push_back(Key(what, key));
  // The selector taken by its handle at the rest and let go there.
  controls.push_back({"deck A's selector at its rest", [](TcuWindow& w) {
                        auto* selector = w.findChild<QSlider*>("selector0");
                        ASSERT_NE(selector, nullptr);
                        ASSERT_EQ(selector->value(), 0);
                        QTest::mouseClick(selector, Qt::LeftButton, {}, tarn_testing::sliderHandle(selector).center());
                        w.grab().save(tarn_testing::testOutputDir() + "/tcu-window-selector-rest.png");
                      }});
  Check(controls);
}

// A control of deck A held in the model's window goes back when its release goes elsewhere: another
// window takes the focus (an alert, the main window) or the model's window is hidden or closed
// while the key or the mouse button is down. Deck A searches back (or plays bent) while the control
// is held and plays forward at its own speed once the release went astray.
TEST_F(DeckAPlays, ForwardAgainWhenTheReleaseOfAHeldControlGoesElsewhere) {
  AppController app;
  tarn_testing::TempDir music;
  OVButton* play = nullptr;
  StartWithDeckALoaded(app, music, &play);
  if (HasFatalFailure()) return;
  DelegateMainWindow* main = app.mainWindow();
  ASSERT_EQ(tcu.Start(), 1);
  tarn_testing::click(play, QPoint(5, 5));
  ASSERT_TRUE(waitFor([&] { return GpEngine->PlayerA()->IsPlaying(); }));

  auto selector = [](TcuWindow& w) { return w.findChild<QSlider*>("selector0"); };
  auto bendUp = [](TcuWindow& w) { return w.findChild<QPushButton*>("button0_Bend +"); };
  // The selector taken by its handle and turned a little to the left.
  auto turnByMouse = [&](TcuWindow& w) {
    QSlider* s = selector(w);
    const QPoint at = tarn_testing::sliderHandle(s).center();
    QTest::mousePress(s, Qt::LeftButton, {}, at);
    tarn_testing::drag(s, at - QPoint(s->width() / 8, 0));
  };
  auto turnByKey = [](TcuWindow& w) { QTest::keyPress(&w, Qt::Key_4); };
  auto pressBendByMouse = [&](TcuWindow& w) { QTest::mousePress(bendUp(w), Qt::LeftButton); };
  // Another window takes the focus; the key or the mouse button is let go over it.
  auto activate = [](QWidget* other) {
    other->activateWindow();
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == other; }, 30));
  };
  auto toMain = [&](TcuWindow&, bool mouse) {
    activate(main);
    if (mouse)
      QTest::mouseRelease(main, Qt::LeftButton, {}, QPoint(20, 20));
    else
      QTest::keyRelease(main, Qt::Key_4);
  };
  auto toAlert = [&](TcuWindow&, bool mouse) {
    QMessageBox alert(QMessageBox::Warning, "TARN", "An alert", QMessageBox::Ok, main);
    alert.setWindowModality(Qt::ApplicationModal);
    alert.show();
    activate(&alert);
    if (mouse)
      QTest::mouseRelease(&alert, Qt::LeftButton, {}, QPoint(5, 5));
    else
      QTest::keyRelease(&alert, Qt::Key_4);
    alert.close();
  };
  auto hidden = [](TcuWindow& w, bool) { w.hide(); };
  auto closed = [](TcuWindow& w, bool) { w.close(); };
  // Let go beside the selector, over the main window, while the model's window keeps the focus.
  auto outside = [&](TcuWindow&, bool) { QTest::mouseRelease(main, Qt::LeftButton, {}, QPoint(20, 20)); };

  struct Case {
    const char* what;
    std::function<void(TcuWindow&)> hold;
    bool mouse;
    std::function<void(TcuWindow&, bool)> astray;
    bool bends;  // the held control bends deck A's speed; otherwise it searches back
  } const cases[] = {
      {"selector held by its key, the main window takes the focus", turnByKey, false, toMain, false},
      {"selector held by its key, an alert takes the focus", turnByKey, false, toAlert, false},
      {"selector held by its key, the window hidden", turnByKey, false, hidden, false},
      {"selector held by its key, the window closed", turnByKey, false, closed, false},
      {"selector held by the mouse, an alert takes the focus", turnByMouse, true, toAlert, false},
      {"selector held by the mouse, the main window takes the focus", turnByMouse, true, toMain, false},
      {"selector held by the mouse, the window closed", turnByMouse, true, closed, false},
      {"selector held by the mouse, let go outside the window", turnByMouse, true, outside, false},
      {"Bend + held by the mouse, an alert takes the focus", pressBendByMouse, true, toAlert, true},
      {"Bend + held by the mouse, the window hidden", pressBendByMouse, true, hidden, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TcuWindow model(tcu.model.get());
    model.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&model));
    model.activateWindow();
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == &model; }, 30));
    // Far enough into the track for a search back to show.
    ASSERT_TRUE(waitFor([&] { return GpEngine->PlayerA()->IsPlaying() && PositionA() > 2000; }));

    const int32_t held = PositionA();
    c.hold(model);
    if (c.bends) {
      EXPECT_TRUE(waitFor([&] { return GpEngine->PlayerA()->PitchStage().Pitch() > CtovraPlayerLoop::kNormal; }, 30))
          << "deck A bent while the button is held";
    } else {
      EXPECT_TRUE(waitFor([&] { return PositionA() < held - 200; }, 30)) << "deck A searching back from " << held;
    }
    c.astray(model, c.mouse);
    if (HasFatalFailure()) return;

    // Half a second of sound later deck A plays forward, at its own speed.
    QTest::qWait(50);
    const int32_t from = PositionA();
    const size_t frames = FramesOut();
    ASSERT_TRUE(waitFor([&] { return FramesOut() >= frames + kOutRate / 2; }));
    QTest::qWait(100);
    EXPECT_TRUE(GpEngine->PlayerA()->IsPlaying());
    EXPECT_GT(PositionA(), from + 200) << "from " << from;
    EXPECT_EQ(GpEngine->PlayerA()->PitchStage().Pitch(), CtovraPlayerLoop::kNormal);
    EXPECT_EQ(selector(model)->value(), 0);
    EXPECT_FALSE(bendUp(model)->isDown());
    EXPECT_EQ(tcu.model->Refused(), 0) << tcu.model->LastRefusal();
    // Whatever was left held is let go here, so that each case starts from the rest.
    tcu.model->SetSelector(0, TCUIN_SELECTOR_REST);
    tcu.model->SetButtons(0, 0);
  }
  Note(1, NOTE_STOP);
  ASSERT_TRUE(waitFor([&] { return !GpEngine->PlayerA()->IsPlaying(); }));
  EXPECT_TRUE(app.requestQuit());
}
