// The LED counter and the image view, and a panel of every control drawn with the bundled images,
// saved as a PNG for a person to look at.
#include <QFontDatabase>
#include <QFontInfo>
#include <QGridLayout>
#include <QLabel>
#include <QPaintEvent>
#include <QPixmapCache>
#include <gtest/gtest.h>

#include "src/desktop/ov_button.h"
#include "src/desktop/ov_image_view.h"
#include "src/desktop/ov_knob.h"
#include "src/desktop/ov_meter.h"
#include "src/desktop/ov_slider.h"
#include "src/desktop/ov_text_led.h"
#include "src/desktop/testing/control_harness.h"
#include "src/desktop/testing/test_output.h"

using namespace tarn_testing;

namespace {

// Records the region of every paint event, so a test can see exactly which digit cells a change
// repainted.
class RecordingLed : public OVTextLed {
 public:
  std::vector<QRegion> painted;

 protected:
  void paintEvent(QPaintEvent* e) override {
    painted.push_back(e->region());
    OVTextLed::paintEvent(e);
  }
};

TEST(TextLed, UsesTheSevenSegmentFaceAsDigital) {
  // The seven-segment face has to be registered before a new LED can pick it up as its font.
  ASSERT_TRUE(ovRegisterDigitalFont());
  OVTextLed led;
  EXPECT_EQ(QFontInfo(led.font()).family(), "DSEG7 Classic");
  EXPECT_EQ(led.color(), QColor::fromRgbF(0.706f, 0.906f, 1.0f, 1.0f));
}

TEST(TextLed, DigitsAndTheCellsTheyRedraw) {
  RecordingLed led;
  showAt(led, 36, 24);
  EXPECT_EQ(led.digits(), "00");
  // Each step gives the number set, the two-digit text expected, and the cells expected to be
  // repainted.
  struct Step {
    int n;
    const char* shown;
    std::vector<int> cells;  // redrawn cells
  } steps[] = {{-5, "00", {}}, {7, "07", {1}}, {7, "07", {}}, {17, "17", {0}},
               {18, "18", {1}}, {20, "20", {0, 1}}, {0, "00", {0}}};
  // -5 shows "00" as before and paints nothing. 7 changes only the second cell, and a repeated 7
  // changes nothing. 17 changes only the first cell. 20 after 18 changes both cells, and 0 after
  // 20 changes only the first, because the second is already 0.
  for (const Step& s : steps) {
    led.painted.clear();
    led.setDigits(s.n);
    // Delivers the pending paint, so painted holds only what this setDigits scheduled.
    QApplication::processEvents();
    EXPECT_EQ(led.digits(), s.shown) << s.n;
    QRegion expected;
    for (int c : s.cells) expected += led.cellRect(c);
    if (s.cells.empty()) {
      EXPECT_TRUE(led.painted.empty()) << s.n;
    } else {
      // Repaints of both cells must reach the LED together as one paint event whose region is
      // their union.
      ASSERT_EQ(led.painted.size(), 1u) << s.n;
      EXPECT_EQ(led.painted[0], expected) << s.n;
    }
  }
}

// Lit pixels (the LED colour) inside a cell of a grabbed LED.
int litPixels(const QImage& img, const QRect& cell) {
  int n = 0;
  for (int y = cell.top(); y <= cell.bottom(); ++y)
    for (int x = cell.left(); x <= cell.right(); ++x)
      if (img.pixelColor(x, y).blue() > 200 && img.pixelColor(x, y).green() > 150) ++n;
  return n;
}

TEST(TextLed, EachDigitStaysInsideItsCell) {
  QWidget back;
  back.setAutoFillBackground(true);
  back.setPalette(QPalette(Qt::black));
  OVTextLed led(&back);
  led.setGeometry(2, 2, 36, 24);
  showAt(back, 40, 28);
  led.setDigits(88);
  const QImage img = back.grab().toImage();
  // All lit pixels of "88" lie within the two cells; both cells light up about equally.
  const QRect cells(2, 2, 36, 24);
  // The count over the whole grab equals the count inside the LED, so no digit draws outside its
  // cells.
  EXPECT_EQ(litPixels(img, img.rect()), litPixels(img, cells));
  const int left = litPixels(img, QRect(2, 2, 18, 24)), right = litPixels(img, QRect(20, 2, 18, 24));
  EXPECT_GT(left, 40);
  // Both cells hold the same digit, so they must light the same number of pixels.
  EXPECT_EQ(left, right);
  led.setDigits(1);
  const QImage one = back.grab().toImage();
  // "01" lights fewer pixels in the right cell than "88" did, which shows that the cell was
  // redrawn.
  EXPECT_LT(litPixels(one, QRect(20, 2, 18, 24)), right);
}

TEST(ImageView, DrawsItsImageUnscaledFromTheBottomLeft) {
  OVImageView v;
  v.setImage(solid(10, 5, QColor(0, 0, 255)));
  showAt(v, 20, 20);
  const QImage img = v.grab().toImage();
  // A 10×5 blue image in a 20×20 view covers columns 0 to 9 and rows 15 to 19. These checks probe
  // its two corners and the column and row just outside it.
  EXPECT_TRUE(isColour(img, 0, 19, QColor(0, 0, 255)));
  EXPECT_TRUE(isColour(img, 9, 15, QColor(0, 0, 255)));
  EXPECT_FALSE(isColour(img, 10, 19, QColor(0, 0, 255)));
  EXPECT_FALSE(isColour(img, 5, 14, QColor(0, 0, 255)));
  v.setImageName("knobback");
  // A name is resolved to a bundled image through OVView::imageNamed.
  EXPECT_FALSE(v.image().isNull());
}

TEST(Panel, EveryControlDrawnWithTheBundledImages) {
  // Empties Qt's global pixmap cache before any control loads its images.
  QPixmapCache::clear();
  QWidget panel;
  panel.setAutoFillBackground(true);
  panel.setPalette(QPalette(QColor(48, 50, 56)));
  QGridLayout grid(&panel);
  int column = 0;
  // Fixes the control's size, puts it in row 0 with its caption under it in row 1, and moves to
  // the next column. Controls and captions are children of the panel and go with it.
  auto add = [&](QWidget* w, QSize size, const char* caption) {
    w->setFixedSize(size);
    auto* label = new QLabel(QString::fromLatin1(caption), &panel);
    label->setStyleSheet("color: white");
    grid.addWidget(w, 0, column, Qt::AlignCenter);
    grid.addWidget(label, 1, column++, Qt::AlignHCenter | Qt::AlignTop);
  };
  auto* pitch = new OVSlider(&panel);
  // Tag 1 gives the vertical slider its alternate background.
  pitch->setTag(1);
  pitch->setMin(-254), pitch->setMax(254), pitch->setCurrent(80);
  add(pitch, {40, 220}, "pitch");
  auto* volume = new OVSlider(&panel);
  volume->setCurrent(75);
  add(volume, {40, 220}, "volume");
  auto* fader = new OVSlider(&panel);
  fader->setMin(-100), fader->setCurrent(-40);
  add(fader, {220, 40}, "crossfader");
  for (float v : {0.f, 50.f, 100.f}) {
    auto* k = new OVKnob(&panel);
    k->setCurrent(v);
    add(k, {35, 44}, v == 0 ? "knob min" : v == 50 ? "mid" : "max");
  }
  auto* player = new OVMeter(&panel);
  player->setCurrent(70);
  // A width of exactly 9 makes the meter use the player images.
  add(player, {9, 150}, "deck");
  auto* mixer = new OVMeter(&panel);
  mixer->setMin(-60), mixer->setMax(0), mixer->setCurrent(-9);
  add(mixer, {12, 200}, "master");
  auto* progress = new OVProgress(&panel);
  progress->setCurrent(40);
  add(progress, {400, 12}, "position");
  auto* b1 = new OVButton(&panel);
  add(b1, {44, 28}, "note");
  auto* b2 = new OVButtonOnUp(&panel);
  b2->setDown(true);
  add(b2, {44, 28}, "on up");
  auto* b3 = new OVButtonToggle(&panel);
  b3->setDown(true);
  add(b3, {44, 28}, "toggle");
  auto* led = new OVTextLed(&panel);
  led->setDigits(42);
  add(led, {36, 24}, "LED");
  auto* image = new OVImageView(&panel);
  image->setImageName("knobback");
  add(image, {35, 44}, "image");
  panel.show();
  // Waits up to 60 seconds for the window to be shown before grabbing it.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel, 60000));

  const QImage shot = panel.grab().toImage();
  // Run once as is and once with QT_SCALE_FACTOR=2 (a double-density screen).
  const qreal dpr = shot.devicePixelRatio();
  const QString path = testOutputDir() + (dpr > 1 ? "/controls_panel@2x.png" : "/controls_panel.png");
  ASSERT_TRUE(shot.save(path));
  // Each control shows its own drawing, not the panel's background, at its centre.
  const QColor backdrop(48, 50, 56);
  for (QWidget* w : std::initializer_list<QWidget*>{pitch, volume, fader, player, mixer, progress, b1, b2, b3, image}) {
    // The centre is mapped into panel coordinates, then scaled into the grab's pixels.
    const QPoint c = w->mapTo(&panel, w->rect().center()) * dpr;
    EXPECT_NE(shot.pixelColor(c).rgb(), backdrop.rgb()) << w->metaObject()->className();
    // Each control must lie wholly inside the panel.
    EXPECT_TRUE(panel.rect().contains(w->geometry())) << w->metaObject()->className();
  }
}

}  // namespace
