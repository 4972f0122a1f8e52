#pragma once
// Helpers for driving the custom controls in tests: solid-colour images injected under the names
// the controls look up, the user's mouse through Qt Test, and a log of the actions sent.

#include <vector>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QPixmapCache>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

#include "src/desktop/ov_button.h"
#include "src/desktop/ov_view.h"

namespace tarn_testing {

inline QPixmap solid(int w, int h, QColor colour) {
  QPixmap p(w, h);
  p.fill(colour);
  return p;
}

inline void injectImage(const char* name, int w, int h, QColor colour) {
  OVView::setNamedImage(QString::fromLatin1(name), solid(w, h, colour));
}

// Shows a control as a window of its own, sized exactly, ready for input.
inline void showAt(QWidget& w, int width, int height) {
  w.setFixedSize(width, height);
  w.show();
  (void)QTest::qWaitForWindowExposed(&w);
  QApplication::processEvents();
}

// What one action carried, read from the sender during the call.
struct Sent {
  float value = 0;  // current of a value control
  int cmd = 0;      // note number of a button
  int velocity = 0;
  bool operator==(const Sent&) const = default;
};

template <class Control>
class ActionLog {
 public:
  explicit ActionLog(Control* c) {
    QObject::connect(c, &OVView::action, c, [this, c](OVView* sender) {
      Sent s;
      if constexpr (std::is_base_of_v<OVButton, Control>) {
        s.cmd = c->cmd();
        s.velocity = c->velocity();
      } else {
        s.value = c->current();
      }
      senders.push_back(sender);
      sent.push_back(s);
    }, Qt::DirectConnection);
  }
  std::vector<Sent> sent;
  std::vector<OVView*> senders;
};

inline void press(QWidget* w, QPoint p, Qt::KeyboardModifiers m = Qt::NoModifier) {
  QTest::mousePress(w, Qt::LeftButton, m, p);
}
inline void release(QWidget* w, QPoint p, Qt::KeyboardModifiers m = Qt::NoModifier) {
  QTest::mouseRelease(w, Qt::LeftButton, m, p);
}
// A move with the left button held, as during a drag.
inline void drag(QWidget* w, QPoint p, Qt::KeyboardModifiers m = Qt::NoModifier) {
  QMouseEvent ev(QEvent::MouseMove, QPointF(p), QPointF(w->mapToGlobal(p)), Qt::NoButton,
                 Qt::LeftButton, m);
  QApplication::sendEvent(w, &ev);
}
inline void click(QWidget* w, QPoint p, Qt::KeyboardModifiers m = Qt::NoModifier) {
  press(w, p, m);
  release(w, p, m);
}
// A quick double click as the window system delivers it: press, release, press, release a few
// milliseconds apart into the widget's window, so that Qt's own detection turns the second press
// into a double click (Qt Test's widget double click sends a made-up event instead).
inline void doubleClickThroughWindow(QWidget* w, QPoint p) {
  QWindow* window = w->window()->windowHandle();
  const QPointF global = w->mapToGlobal(QPointF(p));
  const QPointF local = window->mapFromGlobal(global);
  int time = QTest::lastMouseTimestamp;
  for (int i = 0; i < 4; ++i) {
    const bool pressing = i % 2 == 0;
    time += 20;
    qt_handleMouseEvent(window, local, global, pressing ? Qt::LeftButton : Qt::NoButton, Qt::LeftButton,
                        pressing ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease, Qt::NoModifier, time);
  }
  QApplication::processEvents();
  // The clicks after this one are single ones.
  QTest::lastMouseTimestamp = time + QTest::mouseDoubleClickInterval;
}
inline void wheel(QWidget* w, QPoint p, int deltaY) {
  QWheelEvent ev(QPointF(p), QPointF(w->mapToGlobal(p)), QPoint(), QPoint(0, deltaY), Qt::NoButton,
                 Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(w, &ev);
}
// Where a Qt slider's handle is drawn now, as its style places it.
inline QRect sliderHandle(const QSlider* s) {
  QStyleOptionSlider opt;
  opt.initFrom(s);
  opt.orientation = s->orientation();
  if (s->orientation() == Qt::Horizontal) opt.state |= QStyle::State_Horizontal;
  opt.minimum = s->minimum();
  opt.maximum = s->maximum();
  opt.sliderPosition = s->sliderPosition();
  opt.sliderValue = s->value();
  opt.singleStep = s->singleStep();
  opt.pageStep = s->pageStep();
  opt.tickPosition = s->tickPosition();
  opt.tickInterval = s->tickInterval();
  opt.upsideDown = s->orientation() == Qt::Horizontal ? s->invertedAppearance() != (s->layoutDirection() == Qt::RightToLeft)
                                                      : !s->invertedAppearance();
  opt.subControls = QStyle::SC_All;
  return s->style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, s);
}

// Keys that a focusable slider or button would take.
inline void keys(QWidget* w) {
  for (int key : {Qt::Key_Up, Qt::Key_Down, Qt::Key_Left, Qt::Key_Right, Qt::Key_PageUp,
                  Qt::Key_Home, Qt::Key_End, Qt::Key_Space, Qt::Key_Return})
    QTest::keyClick(w, Qt::Key(key));
}

inline bool isColour(const QImage& img, int x, int y, QColor c) {
  return img.pixelColor(x, y).rgb() == c.rgb();
}

}  // namespace tarn_testing
