// The value controls (slider, knob, meter, progress bar) driven by the mouse as a user would, with
// the actions they send recorded; their drawing checked on solid-colour images.
#include <cmath>

#include <QPaintEvent>
#include <QPixmapCache>
#include <gtest/gtest.h>

#include "src/desktop/ov_knob.h"
#include "src/desktop/ov_meter.h"
#include "src/desktop/ov_slider.h"
#include "src/desktop/testing/control_harness.h"

using namespace tarn_testing;

namespace {

const QColor kBack(200, 0, 0), kKnob(0, 0, 200), kLit(0, 200, 0), kFace(255, 255, 255);

class ValueControls : public ::testing::Test {
 protected:
  void SetUp() override {
    QPixmapCache::clear();
    // A vertical track of 110 with a knob 10 long leaves 100 pixels for 0..100: one unit per pixel.
    injectImage("sliderbackvert", 20, 110, kBack);
    injectImage("sliderbackvertalt", 20, 110, kBack);
    injectImage("sliderknobvert", 20, 10, kKnob);
    injectImage("sliderbackhorz", 110, 20, kBack);
    injectImage("sliderknobhorz", 10, 20, kKnob);
    injectImage("knobback", 35, 44, kFace);
    injectImage("mixervuoff", 10, 100, kBack);
    injectImage("mixervuon", 10, 100, kLit);
    injectImage("playervuoff", 9, 100, kBack);
    injectImage("playervuon", 9, 100, kLit);
    injectImage("progressbaroff", 100, 10, kBack);
    injectImage("progressbaron", 100, 10, kLit);
  }
  void TearDown() override { QPixmapCache::clear(); }
};

// Widget y of a value on the vertical test slider: its knob spans y-up [v, v+10].
int knobCentreY(float v) { return 110 - int(v) - 5; }

TEST_F(ValueControls, SliderClickOnKnobKeepsValueClickBesideCentresKnob) {
  OVSlider s;
  showAt(s, 20, 110);
  ActionLog log(&s);
  ASSERT_FLOAT_EQ(s.current(), 50);

  click(&s, QPoint(10, knobCentreY(50)));
  // Only the release's final report; the press on the knob moved nothing.
  EXPECT_EQ(log.sent, (std::vector<Sent>{{50}}));
  EXPECT_EQ(log.senders, (std::vector<OVView*>{&s}));

  log.sent.clear();
  click(&s, QPoint(10, 90));  // y-up 20: the knob's centre goes there, value 20 - 5
  EXPECT_EQ(log.sent, (std::vector<Sent>{{15}, {15}}));
  EXPECT_FLOAT_EQ(s.current(), 15);

  log.sent.clear();
  click(&s, QPoint(10, 0));  // beyond the top: held at max
  EXPECT_EQ(log.sent, (std::vector<Sent>{{100}, {100}}));
}

TEST_F(ValueControls, SliderDragIsRelativeAndLeavesAnEndAtOnce) {
  OVSlider s;
  showAt(s, 20, 110);
  ActionLog log(&s);
  const int y0 = knobCentreY(50);
  press(&s, QPoint(10, y0 + 3));  // on the knob, off its centre: no jump
  drag(&s, QPoint(10, y0 - 7));   // 10 pixels up
  EXPECT_FLOAT_EQ(s.current(), 60);
  drag(&s, QPoint(10, y0 - 200));  // far past the top
  EXPECT_FLOAT_EQ(s.current(), 100);
  drag(&s, QPoint(10, y0 - 195));  // turning back moves at once
  EXPECT_FLOAT_EQ(s.current(), 95);
  drag(&s, QPoint(10, y0 - 195));  // no travel, no report
  release(&s, QPoint(10, y0 - 195));
  EXPECT_EQ(log.sent, (std::vector<Sent>{{60}, {100}, {95}, {95}}));
  EXPECT_FALSE(s.isTracking());
  EXPECT_EQ(s.mouseDownFlags(), 0);
}

TEST_F(ValueControls, SliderShiftDragIsTenTimesFinerAndControlClickRestoresDefault) {
  OVSlider s;
  showAt(s, 20, 110);
  ActionLog log(&s);
  s.setDefaultValue(30);

  press(&s, QPoint(10, 10), Qt::ShiftModifier);  // off the knob, but Shift never jumps
  EXPECT_EQ(s.mouseDownFlags(), OVView::kShift);
  drag(&s, QPoint(10, 0));  // 10 pixels up: one unit
  release(&s, QPoint(10, 0));
  EXPECT_FLOAT_EQ(s.current(), 51);
  EXPECT_EQ(log.sent, (std::vector<Sent>{{51}, {51}}));

  log.sent.clear();
  click(&s, QPoint(10, 100), Qt::ControlModifier);
  EXPECT_EQ(log.sent, (std::vector<Sent>{{30}, {30}}));
  log.sent.clear();
  click(&s, QPoint(10, 100), Qt::ControlModifier);  // already at the default: only the release
  EXPECT_EQ(log.sent, (std::vector<Sent>{{30}}));
}

TEST_F(ValueControls, HorizontalSliderUsesXAndItsOwnImages) {
  OVSlider s;
  showAt(s, 110, 20);
  ActionLog log(&s);
  click(&s, QPoint(25, 10));  // knob centred at x 25: value 20
  EXPECT_FLOAT_EQ(s.current(), 20);
  EXPECT_FALSE(s.isVertical());
  EXPECT_EQ(s.backgroundName(), "sliderbackhorz");
  const QImage img = s.grab().toImage();
  EXPECT_TRUE(isColour(img, 22, 10, kKnob));
  EXPECT_TRUE(isColour(img, 35, 10, kBack));
}

TEST_F(ValueControls, VerticalSliderBackgroundFollowsTag) {
  OVSlider a, b;
  b.setTag(1);
  showAt(a, 20, 110);
  showAt(b, 20, 110);
  EXPECT_EQ(a.backgroundName(), "sliderbackvert");
  EXPECT_EQ(b.backgroundName(), "sliderbackvertalt");
}

TEST_F(ValueControls, SliderDrawsKnobAtValueAndEmptyRangeAtMinimum) {
  OVSlider s;
  showAt(s, 20, 110);
  s.setCurrent(0);
  QImage img = s.grab().toImage();
  EXPECT_TRUE(isColour(img, 10, 105, kKnob));  // bottom 10 rows
  EXPECT_TRUE(isColour(img, 10, 95, kBack));
  s.setCurrent(100);
  img = s.grab().toImage();
  EXPECT_TRUE(isColour(img, 10, 4, kKnob));
  EXPECT_TRUE(isColour(img, 10, 15, kBack));

  s.setMin(5);
  s.setMax(5);
  EXPECT_FLOAT_EQ(s.current(), 5);
  img = s.grab().toImage();
  EXPECT_TRUE(isColour(img, 10, 105, kKnob));
  ActionLog log(&s);
  click(&s, QPoint(10, 20));
  drag(&s, QPoint(10, 10));
  EXPECT_FLOAT_EQ(s.current(), 5);
}

// Records the areas that each paint was asked to cover.
template <class Control>
class Recording : public Control {
 public:
  std::vector<QRegion> painted;

 protected:
  void paintEvent(QPaintEvent* e) override {
    painted.push_back(e->region());
    Control::paintEvent(e);
  }
};

TEST_F(ValueControls, SetCurrentClampsAndRedrawsOnlyOnChange) {
  Recording<OVSlider> s;
  showAt(s, 20, 110);
  s.painted.clear();
  s.setCurrent(500);
  EXPECT_FLOAT_EQ(s.current(), 100);
  QApplication::processEvents();
  ASSERT_EQ(s.painted.size(), 1u);
  // The old knob (y-up 50..60) and the new one (100..110).
  EXPECT_TRUE(s.painted[0].contains(QRect(0, 50, 20, 10)));
  EXPECT_TRUE(s.painted[0].contains(QRect(0, 0, 20, 10)));
  EXPECT_FALSE(s.painted[0].contains(QPoint(10, 30)));
  s.painted.clear();
  s.setCurrent(100);
  s.setCurrent(-7);
  s.setCurrent(0);  // -7 was stored as 0 already
  QApplication::processEvents();
  EXPECT_EQ(s.painted.size(), 1u);
  EXPECT_FLOAT_EQ(s.current(), 0);
}

TEST_F(ValueControls, WheelAndKeysLeaveValueControlsAlone) {
  OVSlider s;
  OVKnob k;
  OVProgress p;
  showAt(s, 20, 110);
  showAt(k, 35, 44);
  showAt(p, 100, 10);
  ActionLog ls(&s);
  ActionLog lk(&k);
  ActionLog lp(&p);
  for (QWidget* w : std::initializer_list<QWidget*>{&s, &k, &p}) {
    wheel(w, QPoint(5, 5), 120);
    wheel(w, QPoint(5, 5), -240);
    keys(w);
  }
  EXPECT_TRUE(ls.sent.empty());
  EXPECT_TRUE(lk.sent.empty());
  EXPECT_TRUE(lp.sent.empty());
  EXPECT_FLOAT_EQ(s.current(), 50);
  EXPECT_FLOAT_EQ(k.current(), 0);
  EXPECT_FLOAT_EQ(p.current(), 0);
}

// Knob pointer: dark pixels 9 pixels out from the centre (17, 44 - 27) in the given direction.
bool pointsAt(const QImage& img, double degrees, double scale = 1) {
  const double a = degrees * M_PI / 180;
  const int x = int(std::lround((17 + 9 * std::cos(a)) * scale));
  const int y = int(std::lround((17 - 9 * std::sin(a)) * scale));
  return img.pixelColor(x, y).lightness() < 80;
}

TEST_F(ValueControls, KnobPointsLowerLeftUpLowerRight) {
  OVKnob k;
  showAt(k, 35, 44);
  struct Case {
    float value;
    double angle;
  } cases[] = {{0, -135}, {50, 90}, {100, -45}};
  for (const Case& c : cases) {
    k.setCurrent(c.value);
    const QImage img = k.grab().toImage();
    for (double other : {-135.0, 90.0, -45.0, 180.0, 0.0})
      EXPECT_EQ(pointsAt(img, other), other == c.angle) << c.value << " at " << other;
  }
  // An empty range points at the minimum.
  k.setMin(20);
  k.setMax(20);
  EXPECT_TRUE(std::isfinite(k.pointerAngle()));
  EXPECT_TRUE(pointsAt(k.grab().toImage(), -135));
}

TEST_F(ValueControls, KnobDrawsSharplyAtDoubleDensity) {
  OVKnob k;
  k.setFixedSize(35, 44);
  k.setCurrent(100);
  QImage img(70, 88, QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(2);
  img.fill(Qt::transparent);
  k.render(&img);
  EXPECT_TRUE(pointsAt(img, -45, 2));
  EXPECT_FALSE(pointsAt(img, -135, 2));
  EXPECT_TRUE(isColour(img, 4, 60, kFace));
}

TEST_F(ValueControls, KnobFollowsVerticalTravelOnly) {
  OVKnob k;
  showAt(k, 35, 44);
  ActionLog log(&k);
  press(&k, QPoint(17, 20));
  EXPECT_TRUE(log.sent.empty());  // no jump
  drag(&k, QPoint(30, 10));        // 10 up (the sideways travel counts for nothing)
  drag(&k, QPoint(30, 10));
  drag(&k, QPoint(30, 14));        // 4 down
  release(&k, QPoint(30, 14));     // no report at release
  EXPECT_EQ(log.sent, (std::vector<Sent>{{5}, {3}}));

  log.sent.clear();
  press(&k, QPoint(17, 20), Qt::ShiftModifier);
  drag(&k, QPoint(17, 0));  // 20 up at a twentieth
  release(&k, QPoint(17, 0));
  EXPECT_EQ(log.sent, (std::vector<Sent>{{4}}));

  log.sent.clear();
  click(&k, QPoint(17, 20), Qt::ControlModifier);
  click(&k, QPoint(17, 20), Qt::ControlModifier);  // already at the default: nothing
  EXPECT_EQ(log.sent, (std::vector<Sent>{{50}}));
  press(&k, QPoint(17, 20));
  drag(&k, QPoint(17, -500));
  drag(&k, QPoint(17, -498));  // back from beyond max at once
  release(&k, QPoint(17, -498));
  EXPECT_EQ(log.sent, (std::vector<Sent>{{50}, {100}, {99}}));
}

TEST_F(ValueControls, MeterLightsExactlyUpToValue) {
  struct Case {
    float min, max, value;
  } cases[] = {{0, 100, 50}, {-60, 0, -30}};
  for (const Case& c : cases) {
    OVMeter m;
    m.setMin(c.min);
    m.setMax(c.max);
    m.setCurrent(c.value);
    showAt(m, 10, 100);
    const QImage img = m.grab().toImage();
    EXPECT_TRUE(isColour(img, 5, 99, kLit)) << c.min;
    EXPECT_TRUE(isColour(img, 5, 50, kLit)) << c.min;
    EXPECT_TRUE(isColour(img, 5, 49, kBack)) << c.min;
    EXPECT_TRUE(isColour(img, 5, 0, kBack)) << c.min;
  }
  OVProgress p;
  p.setCurrent(25);
  showAt(p, 100, 10);
  const QImage img = p.grab().toImage();
  EXPECT_TRUE(isColour(img, 24, 5, kLit));
  EXPECT_TRUE(isColour(img, 25, 5, kBack));
}

TEST_F(ValueControls, MeterImagesFollowShape) {
  struct Case {
    int w, h;
    const char* unlit;
    const char* lit;
  } cases[] = {{9, 100, "playervuoff", "playervuon"},
               {10, 100, "mixervuoff", "mixervuon"},
               {100, 10, "progressbaroff", "progressbaron"}};
  for (const Case& c : cases) {
    OVMeter m;
    showAt(m, c.w, c.h);
    EXPECT_EQ(m.unlitName(), c.unlit);
    EXPECT_EQ(m.litName(), c.lit);
  }
}

TEST_F(ValueControls, MeterRedrawsOnlyTheChangedStretch) {
  Recording<OVMeter> m;
  showAt(m, 10, 100);
  m.painted.clear();
  m.setCurrent(20);
  QApplication::processEvents();
  m.setCurrent(30);  // rising: 20..30
  QApplication::processEvents();
  m.setCurrent(10);  // falling: 10..31
  QApplication::processEvents();
  m.setCurrent(10);
  QApplication::processEvents();
  ASSERT_EQ(m.painted.size(), 3u);
  EXPECT_EQ(m.painted[1].boundingRect(), QRect(0, 70, 10, 10));
  EXPECT_EQ(m.painted[2].boundingRect(), QRect(0, 69, 10, 21));
}

TEST_F(ValueControls, MeterIgnoresMouseAndEmptyRangeLightsNothing) {
  OVMeter m;
  showAt(m, 10, 100);
  ActionLog log(&m);
  press(&m, QPoint(5, 10));
  drag(&m, QPoint(5, 0));
  release(&m, QPoint(5, 0));
  EXPECT_TRUE(log.sent.empty());
  EXPECT_FLOAT_EQ(m.current(), 0);
  EXPECT_FLOAT_EQ(m.defaultValue(), 0);
  m.setDefaultValue(7);
  EXPECT_FLOAT_EQ(m.defaultValue(), 0);

  m.setMax(0);
  m.setCurrent(3);
  EXPECT_FLOAT_EQ(m.current(), 0);
  const QImage img = m.grab().toImage();
  EXPECT_TRUE(isColour(img, 5, 99, kBack));
}

TEST_F(ValueControls, ProgressJumpsDragsAndReportsAtRelease) {
  OVProgress p;
  showAt(p, 100, 10);
  ActionLog log(&p);
  press(&p, QPoint(30, 5));
  drag(&p, QPoint(40, 5));
  release(&p, QPoint(40, 5));
  EXPECT_EQ(log.sent, (std::vector<Sent>{{30}, {40}, {40}}));

  log.sent.clear();
  press(&p, QPoint(90, 5), Qt::ShiftModifier);  // no jump; a tenth per pixel
  drag(&p, QPoint(70, 5));
  release(&p, QPoint(70, 5));
  EXPECT_EQ(log.sent, (std::vector<Sent>{{38}, {38}}));

  p.setMax(0);  // empty range: no division by zero, the value stays at min
  log.sent.clear();
  click(&p, QPoint(50, 5));
  EXPECT_EQ(log.sent, (std::vector<Sent>{{0}}));
}

TEST_F(ValueControls, HidingDuringDragEndsTracking) {
  OVSlider s;
  showAt(s, 20, 110);
  ActionLog log(&s);
  press(&s, QPoint(10, knobCentreY(50)));
  EXPECT_TRUE(s.isTracking());
  s.hide();
  EXPECT_FALSE(s.isTracking());
  EXPECT_EQ(log.sent, (std::vector<Sent>{{50}}));  // the end-of-tracking report
  // The button goes up again: the simulated mouse keeps it held for the whole program otherwise,
  // and the tests after this one would press and draw with it down. The hidden slider takes no
  // notice.
  release(&s, QPoint(10, knobCentreY(50)));
  EXPECT_EQ(log.sent, (std::vector<Sent>{{50}}));
}

}  // namespace
