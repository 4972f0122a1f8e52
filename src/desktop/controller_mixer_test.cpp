// The mixer view: controls send their tags as mixer controllers, the crossfader folds into the two
// players' volumes, the master meters follow the polled level.
#include "src/desktop/controller_mixer.h"

#include <QLabel>
#include <gtest/gtest.h>

#include "src/desktop/ov_button.h"
#include "src/desktop/ov_knob.h"
#include "src/desktop/ov_meter.h"
#include "src/desktop/ov_slider.h"
#include "src/desktop/testing/control_harness.h"
#include "src/desktop/testing/view_harness.h"

using namespace tarn_testing;
using namespace OrvaneSDK;

namespace {

struct Mixer : ::testing::Test {
  EngineStandIn standIn;
  ControllerMixer view;

  void SetUp() override {
    GPolledDeviceParams[3][2].store(0);
    view.setMidiChannel(3);
    showAt(view, view.sizeHint().width(), view.sizeHint().height());
  }
  template <class T>
  T* child(const char* name) {
    T* c = view.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(c, nullptr) << name;
    return c;
  }
  Posted controller(int tag, int32_t v) { return {CMD_CONTROLLER, (3u << 16) + uintptr_t(tag), IntToParam(v)}; }
};

TEST_F(Mixer, ControlsCarryTheMixersControllerNumbers) {
  EXPECT_EQ(child<OVSlider>("sliderCrossFader")->tag(), 0);
  EXPECT_EQ(child<OVKnob>("volumePlayerA")->tag(), 1);
  EXPECT_EQ(child<OVKnob>("volumePlayerB")->tag(), 2);
  EXPECT_EQ(child<OVKnob>("master")->tag(), 5);
  EXPECT_EQ(child<OVKnob>("monitor")->tag(), 6);
}

TEST_F(Mixer, TheCrossfaderScalesThePlayersVolumes) {
  auto* xf = child<OVSlider>("sliderCrossFader");
  auto* a = child<OVKnob>("volumePlayerA");
  auto* b = child<OVKnob>("volumePlayerB");
  struct Case {
    float xf, a, b;
    int32_t sentA, sentB;
  } cases[] = {
      {50, 100, 100, 50, 100},   {-50, 100, 100, 100, 50}, {100, 127, 90, 0, 90},
      {-100, 80, 127, 80, 0},    {0, 64, 33, 64, 33},      {25, 127, 127, 95, 127},
  };
  for (const Case& c : cases) {
    a->setCurrent(c.a);
    b->setCurrent(c.b);
    xf->setCurrent(c.xf);
    view.sendMidiController(xf);
    // Two controllers, A then B, and none for the crossfader itself.
    EXPECT_EQ(standIn.engine.take(), (std::vector<Posted>{controller(1, c.sentA), controller(2, c.sentB)})) << c.xf;
    // Each volume alone is sent with the same scaling.
    view.sendMidiController(a);
    view.sendMidiController(b);
    EXPECT_EQ(standIn.engine.take(), (std::vector<Posted>{controller(1, c.sentA), controller(2, c.sentB)})) << c.xf;
  }
}

TEST_F(Mixer, DraggingTheCrossfaderResendsBothVolumesEveryStep) {
  auto* xf = child<OVSlider>("sliderCrossFader");
  child<OVKnob>("volumePlayerA")->setCurrent(100);
  child<OVKnob>("volumePlayerB")->setCurrent(100);
  // Press beside the knob (towards B), drag further, release.
  press(xf, QPoint(170, 20));
  drag(xf, QPoint(200, 20));
  release(xf, QPoint(200, 20));
  const auto sent = standIn.engine.take();
  ASSERT_GE(sent.size(), 4u);
  ASSERT_EQ(sent.size() % 2, 0u);
  for (size_t i = 0; i < sent.size(); i += 2) {
    EXPECT_EQ(sent[i].p1, (3u << 16) + 1);
    EXPECT_EQ(sent[i + 1].p1, (3u << 16) + 2);
    EXPECT_EQ(sent[i + 1].p2, 100u);  // towards B: B stays as set
  }
  EXPECT_GT(xf->current(), 0);
  EXPECT_EQ(sent.back().p1, (3u << 16) + 2);
  EXPECT_EQ(sent[sent.size() - 2].p2, uintptr_t(int32_t(100 - double(100 * xf->current()) * 0.01)));
}

TEST_F(Mixer, KnobsSendTheirValueAndButtonsTheirNotes) {
  auto* master = child<OVKnob>("master");
  // Vertical travel turns the knob: upwards raises it.
  master->setCurrent(60);
  press(master, QPoint(17, 22));
  drag(master, QPoint(17, 2));
  release(master, QPoint(17, 2));
  const auto sent = standIn.engine.take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), controller(5, int32_t(master->current())));
  EXPECT_GT(master->current(), 60);

  // A value outside a byte's positive half is sent as its signed byte.
  auto* monitor = child<OVKnob>("monitor");
  monitor->setMax(200);
  monitor->setCurrent(200);
  view.sendMidiController(monitor);
  EXPECT_EQ(standIn.engine.take(), (std::vector<Posted>{controller(6, -56)}));

  // Pre-listen of player A: a toggle, note 1 on, then off.
  auto* cue = child<OVButton>("cuePlayerA");
  click(cue, QPoint(20, 14));
  click(cue, QPoint(20, 14));
  EXPECT_EQ(standIn.engine.take(), (std::vector<Posted>{{CMD_NOTEON, (3u << 16) + 1, 127u << 16},
                                                        {CMD_NOTEOFF, (3u << 16) + 1, 0}}));
}

TEST_F(Mixer, MetersShowTheMasterLevel) {
  auto level = [](int16_t l, int16_t r) { return int32_t(uint32_t(uint16_t(l)) << 16 | uint16_t(r)); };
  struct Case {
    int16_t l, r;
    float meterL, meterR;
  } cases[] = {{-92, -92, 0, 0}, {35, 35, 5, 5}, {0, -50, 4, 2}, {21, 22, 4, 5}};
  for (const Case& c : cases) {
    inject(3, 999, IntToParam(level(c.l, c.r)));  // the mixer's level event, polled
    OVIdleCenter::defaultCenter()->onTimer();
    EXPECT_EQ(child<OVMeter>("meterLeft")->current(), c.meterL) << c.l;
    EXPECT_EQ(child<OVMeter>("meterRight")->current(), c.meterR) << c.r;
  }
  // Before the main window names the mixer, ticks leave the meters alone.
  ControllerMixer fresh;
  inject(3, 999, IntToParam(level(35, 35)));
  OVIdleCenter::defaultCenter()->onTimer();
  EXPECT_EQ(fresh.findChild<OVMeter*>("meterLeft")->current(), 0);
}

TEST_F(Mixer, LooksRightAtItsNaturalSize) {
  inject(3, 999, IntToParam(int32_t(uint32_t(uint16_t(int16_t(5))) << 16 | uint16_t(int16_t(-20)))));
  OVIdleCenter::defaultCenter()->onTimer();
  child<OVButton>("cuePlayerB")->setDown(true);
  const QImage img = saveShot(view, "mixer");
  EXPECT_FALSE(img.isNull());
  const auto kids = view.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  for (QWidget* a : kids) {
    EXPECT_TRUE(view.rect().contains(a->geometry())) << a->objectName().toStdString();
    for (QWidget* b : kids)
      if (a < b && !a->objectName().isEmpty() && !b->objectName().isEmpty()) {
        EXPECT_FALSE(a->geometry().intersects(b->geometry()))
            << a->objectName().toStdString() << " / " << b->objectName().toStdString();
      }
  }
}

}  // namespace
