// The note buttons driven by the mouse with modifier keys, with the notes they send recorded.
#include <QPixmapCache>
#include <QPushButton>
#include <gtest/gtest.h>

#include "src/desktop/ov_button.h"
#include "src/desktop/testing/control_harness.h"

using namespace tarn_testing;

namespace {

// Gives every modifier a distinct note and velocity, notes 5 to 9 and velocities 127 down to 70,
// so the log shows which pair a press chose.
void setNotes(OVButton& b) {
  b.setNoteDown(5), b.setNoteUp(127);
  b.setNoteDownShift(6), b.setNoteUpShift(100);
  b.setNoteDownCtrl(7), b.setNoteUpCtrl(90);
  b.setNoteDownAlt(8), b.setNoteUpAlt(80);
  b.setNoteDownApple(9), b.setNoteUpApple(70);
}

// (10, 10) lies inside the 44×28 buttons these tests show.
const QPoint kInside(10, 10);

TEST(Buttons, MomentaryPairFollowsModifiersOfThePress) {
  OVButton b;
  setNotes(b);
  showAt(b, 44, 28);
  ActionLog log(&b);
  // The mixed cases check the order of choice: Shift beats Control, Control beats Alt and Meta,
  // and Alt beats Meta.
  struct Case {
    Qt::KeyboardModifiers mods;
    int note, velocity;
  } cases[] = {
      {Qt::NoModifier, 5, 127},
      {Qt::ShiftModifier, 6, 100},
      {Qt::ControlModifier, 7, 90},
      {Qt::AltModifier, 8, 80},
      {Qt::MetaModifier, 9, 70},
      {Qt::ShiftModifier | Qt::ControlModifier, 6, 100},
      {Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier, 7, 90},
      {Qt::AltModifier | Qt::MetaModifier, 8, 80},
  };
  for (const Case& c : cases) {
    log.sent.clear();
    press(&b, kInside, c.mods);
    EXPECT_TRUE(b.down());
    // The modifiers are let go before the release: the pair of the press still holds.
    release(&b, kInside, Qt::NoModifier);
    EXPECT_FALSE(b.down());
    // A momentary press is a note on at the pair's velocity, then the same note at velocity 0, and
    // cmd is back to 0 afterwards.
    EXPECT_EQ(log.sent, (std::vector<Sent>{{0, c.note, c.velocity}, {0, c.note, 0}})) << c.note;
    EXPECT_EQ(b.cmd(), 0);
  }
}

TEST(Buttons, MomentaryReleaseOutsideStillSendsNoteOffAndDragSendsNothing) {
  OVButton b;
  setNotes(b);
  showAt(b, 44, 28);
  ActionLog log(&b);
  press(&b, kInside);
  // Moves, even far outside the button, keep the tracking and send nothing; the release outside
  // still turns the note off.
  drag(&b, QPoint(20, 12));
  drag(&b, QPoint(300, 300));
  release(&b, QPoint(300, 300));
  EXPECT_EQ(log.sent, (std::vector<Sent>{{0, 5, 127}, {0, 5, 0}}));
}

TEST(Buttons, NoteZeroShowsPressedButSendsNothing) {
  OVButton b;
  b.setNoteDown(0);
  b.setNoteUp(127);
  // Only the Shift pair has a note and no Shift is held, so cmd is 0: the look changes but neither
  // press nor release sends.
  b.setNoteDownShift(4);
  showAt(b, 44, 28);
  ActionLog log(&b);
  press(&b, kInside);
  EXPECT_TRUE(b.down());
  release(&b, kInside);
  EXPECT_FALSE(b.down());
  EXPECT_TRUE(log.sent.empty());
}

TEST(Buttons, OnUpFiresOnlyOnReleaseInside) {
  OVButtonOnUp b;
  setNotes(b);
  showAt(b, 44, 28);
  ActionLog log(&b);
  // Shift at the press picks note 6; the drag stays inside the button, so the release fires both
  // notes even though it carries no modifier.
  press(&b, kInside, Qt::ShiftModifier);
  EXPECT_TRUE(b.down());
  EXPECT_TRUE(log.sent.empty());
  drag(&b, QPoint(30, 20));
  release(&b, QPoint(30, 20));
  EXPECT_FALSE(b.down());
  EXPECT_EQ(log.sent, (std::vector<Sent>{{0, 6, 100}, {0, 6, 0}}));
  EXPECT_EQ(b.cmd(), 0);

  log.sent.clear();
  press(&b, kInside);
  drag(&b, QPoint(60, 10));  // leaving the button ends the tracking
  EXPECT_FALSE(b.down());
  EXPECT_FALSE(b.isTracking());
  drag(&b, kInside);  // coming back changes nothing
  release(&b, kInside);
  EXPECT_TRUE(log.sent.empty());

  press(&b, kInside);
  release(&b, QPoint(-5, 10));  // released outside without a move first
  EXPECT_TRUE(log.sent.empty());
}

TEST(Buttons, ToggleSendsOnThenOffAndSetDownChangesWhichComesNext) {
  OVButtonToggle b;
  setNotes(b);
  showAt(b, 44, 28);
  ActionLog log(&b);
  // A toggle's press returns false from startTrackingAt, so a click never leaves it tracking; each
  // click flips its state.
  click(&b, kInside);
  EXPECT_TRUE(b.down());
  EXPECT_FALSE(b.isTracking());
  click(&b, kInside);
  EXPECT_FALSE(b.down());
  EXPECT_EQ(log.sent, (std::vector<Sent>{{0, 5, 127}, {0, 5, 0}}));

  log.sent.clear();
  b.setDown(true);  // mirrored from outside: sends nothing
  EXPECT_TRUE(log.sent.empty());
  // Alt picks note 8, and going up sends only its note off at velocity 0.
  click(&b, kInside, Qt::AltModifier);
  EXPECT_FALSE(b.down());
  EXPECT_EQ(log.sent, (std::vector<Sent>{{0, 8, 0}}));

  // No note for the chosen pair: the look flips, nothing is sent.
  b.setNoteDownCtrl(0);
  log.sent.clear();
  click(&b, kInside, Qt::ControlModifier);
  EXPECT_TRUE(b.down());
  EXPECT_TRUE(log.sent.empty());
}

// Counts the double-click events Qt delivers to a widget.
class DoubleClicks : public QObject {
 public:
  explicit DoubleClicks(QWidget* w) { w->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* e) override {
    // Returns false so the event still reaches the widget; the filter only counts.
    if (e->type() == QEvent::MouseButtonDblClick) ++count;
    return false;
  }
  int count = 0;
};

// A plain push button sets the yardstick: one double-click gives one double-click event and two
// clicks, and the note buttons must act on both presses alike.
TEST(Buttons, DoubleClickIsTwoClicksAsOnAPushButton) {
  QWidget window;
  auto* push = new QPushButton("Push", &window);
  auto* momentary = new OVButton(&window);
  auto* onUp = new OVButtonOnUp(&window);
  auto* toggle = new OVButtonToggle(&window);
  int x = 0;
  for (QWidget* w : std::initializer_list<QWidget*>{push, momentary, onUp, toggle}) {
    w->setGeometry(x, 0, 44, 28);
    x += 50;
  }
  for (OVButton* b : std::initializer_list<OVButton*>{momentary, onUp, toggle}) setNotes(*b);
  showAt(window, x, 28);

  int pushClicks = 0;
  QObject::connect(push, &QPushButton::clicked, [&] { ++pushClicks; });
  DoubleClicks pushDouble(push);
  doubleClickThroughWindow(push, kInside);
  ASSERT_EQ(pushDouble.count, 1);  // Qt saw a double click
  EXPECT_EQ(pushClicks, 2);

  // The momentary and on-release buttons send a full on/off pair per click; the toggle's two
  // clicks make one on and one off, ending up.
  const std::vector<Sent> twoPairs = {{0, 5, 127}, {0, 5, 0}, {0, 5, 127}, {0, 5, 0}};
  struct Case {
    const char* name;
    OVButton* button;
    std::vector<Sent> sent;
  } cases[] = {
      {"momentary", momentary, twoPairs},
      {"on release", onUp, twoPairs},
      {"toggle", toggle, {{0, 5, 127}, {0, 5, 0}}},  // on, then off again
  };
  for (const Case& c : cases) {
    // Each case gets its own log and counter, so earlier cases' sends are not counted.
    ActionLog<OVButton> log(c.button);
    DoubleClicks seen(c.button);
    doubleClickThroughWindow(c.button, kInside);
    ASSERT_EQ(seen.count, 1) << c.name;
    EXPECT_EQ(log.sent, c.sent) << c.name;
    EXPECT_FALSE(c.button->down()) << c.name;
    EXPECT_FALSE(c.button->isTracking()) << c.name;
  }
}

TEST(Buttons, OtherButtonsWheelAndKeysSendNothing) {
  OVButton m;
  OVButtonToggle t;
  setNotes(m);
  setNotes(t);
  showAt(m, 44, 28);
  showAt(t, 44, 28);
  ActionLog lm(&m);
  ActionLog lt(&t);
  // Right and middle clicks, the wheel and keys must neither send nor flip the toggle.
  for (QWidget* w : std::initializer_list<QWidget*>{&m, &t}) {
    QTest::mouseClick(w, Qt::RightButton, Qt::NoModifier, kInside);
    QTest::mouseClick(w, Qt::MiddleButton, Qt::NoModifier, kInside);
    wheel(w, kInside, 120);
    keys(w);
  }
  EXPECT_TRUE(lm.sent.empty());
  EXPECT_TRUE(lt.sent.empty());
  EXPECT_FALSE(t.down());
}

// The pixel at (20, 14), the middle of the 44×28 button, shows which image is drawn: up, down
// while pressed, then a pixmap set directly.
TEST(Buttons, DrawThePressedOrReleasedImage) {
  QPixmapCache::clear();
  injectImage("demobtnup", 44, 28, QColor(10, 10, 10));
  injectImage("demobtndown", 44, 28, QColor(250, 250, 250));
  OVButton b;
  setNotes(b);
  showAt(b, 44, 28);
  EXPECT_EQ(b.imageUpName(), "demobtnup");
  EXPECT_TRUE(isColour(b.grab().toImage(), 20, 14, QColor(10, 10, 10)));
  press(&b, kInside);
  EXPECT_TRUE(isColour(b.grab().toImage(), 20, 14, QColor(250, 250, 250)));
  release(&b, kInside);
  b.setImageUp(solid(44, 28, QColor(0, 90, 0)));
  EXPECT_TRUE(isColour(b.grab().toImage(), 20, 14, QColor(0, 90, 0)));
  QPixmapCache::clear();
}

TEST(Buttons, DefaultImagesComeFromTheBundle) {
  QPixmapCache::clear();
  OVButton a;
  OVButtonOnUp b;
  OVButtonToggle c;
  EXPECT_EQ(b.imageDownName(), "demodelaydown");
  EXPECT_EQ(c.imageUpName(), "demotoggleup");
  for (OVButton* x : {&a, static_cast<OVButton*>(&b), static_cast<OVButton*>(&c)}) {
    EXPECT_FALSE(x->imageUp().isNull());
    EXPECT_FALSE(x->imageDown().isNull());
  }
  // Each image has a drawing at twice the size for double-density screens, of the same logical size.
  for (const char* name : {"sliderbackvert", "sliderbackvertalt", "sliderbackhorz", "sliderknobvert",
                           "sliderknobhorz", "knobback", "playervuoff", "playervuon", "mixervuoff",
                           "mixervuon", "progressbaroff", "progressbaron", "demobtnup", "demobtndown",
                           "demodelayup", "demodelaydown", "demotoggleup", "demotoggledown"}) {
    // Each named image must exist at scale 1 and 2, with equal logical size and twice the pixels
    // at 2; an empty or unknown name gives a null pixmap.
    const QPixmap one = OVView::imageNamed(name, 1), two = OVView::imageNamed(name, 2);
    ASSERT_FALSE(one.isNull()) << name;
    ASSERT_FALSE(two.isNull()) << name;
    EXPECT_EQ(one.devicePixelRatio(), 1) << name;
    EXPECT_EQ(two.devicePixelRatio(), 2) << name;
    EXPECT_EQ(two.deviceIndependentSize(), one.deviceIndependentSize()) << name;
    EXPECT_EQ(two.size(), one.size() * 2) << name;
  }
  EXPECT_EQ(OVView::imageNamed("playervuon", 1).width(), 9);
  EXPECT_TRUE(OVView::imageNamed("").isNull());
  EXPECT_TRUE(OVView::imageNamed("nosuchimage").isNull());
}

}  // namespace
