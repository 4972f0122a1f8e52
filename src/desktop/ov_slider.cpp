/*
 * Moves a knob image along a background image in proportion to a value within min and max. The
 * control is vertical or horizontal by its shape, and it takes the mouse. calcDrawInfo caches
 * images, orientation and scale. setMin, setMax, setTag and resizes mark that cache stale, and
 * painting or a press rebuilds it. m_lastKnobRect remembers where the knob was last drawn, so
 * setCurrent repaints only the old and new knob areas. A press jumps, resets (Control) or goes
 * fine (Shift), a drag steps from the last position, and the release sends a final action.
 */
#include "src/desktop/ov_slider.h"

#include <cmath>

#include <QPaintEvent>
#include <QPainter>

OVSlider::OVSlider(QWidget* parent) : OVView(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

QSize OVSlider::sizeHint() const { return QSize(40, 220); }

void OVSlider::setMin(float v) {
  m_min = v;
  m_current = ovClamp(m_current, m_min, m_max);
  m_recalc = true;
  update();
}

void OVSlider::setMax(float v) {
  m_max = v;
  m_current = ovClamp(m_current, m_min, m_max);
  m_recalc = true;
  update();
}

void OVSlider::setTag(int tag) {
  if (tag == m_tag) return;
  m_tag = tag;
  // The background image is chosen in calcDrawInfo, so a tag change has to rebuild it.
  m_recalc = true;  // tag 1 draws on another background
  update();
}

void OVSlider::resizeEvent(QResizeEvent* event) {
  // Orientation, images and scale depend on the size, so a resize invalidates them.
  m_recalc = true;
  OVView::resizeEvent(event);
}

void OVSlider::calcDrawInfo(const QRectF& b) {
  m_recalc = false;
  m_vertical = b.height() > b.width();
  if (m_vertical) {
    m_backName = m_tag == 1 ? QStringLiteral("sliderbackvertalt") : QStringLiteral("sliderbackvert");
    m_imageKnob = imageNamed(QStringLiteral("sliderknobvert"));
  } else {
    m_backName = QStringLiteral("sliderbackhorz");
    m_imageKnob = imageNamed(QStringLiteral("sliderknobhorz"));
  }
  m_imageBack = imageNamed(m_backName);
  const QSizeF knob = m_imageKnob.deviceIndependentSize();
  const float length = float(m_vertical ? b.height() : b.width());
  const float knobLength = float(m_vertical ? knob.height() : knob.width());
  m_halfknob = knobLength * 0.5f;
  // The knob travels the length less its own length, so it stays inside at both ends.
  m_pixels = length - knobLength;
  m_positions = std::fabs(m_max - m_min);
  // An empty range (min = max) keeps the knob at its start instead of dividing by zero.
  m_pixelsperposition = m_positions > 0 ? m_pixels / m_positions : 0;
  // For example, 220 pixels long with a 20-pixel knob and range 0 to 100 gives 200 pixels, 2
  // pixels per unit and 0.5 units per pixel.
  m_positionsperpixel = m_pixelsperposition != 0 ? 1 / m_pixelsperposition : 0;
  // Resets the remembered knob area to the rebuilt geometry, so the next setCurrent repaints the
  // right old area.
  m_lastKnobRect = knobRect(b, m_current);
}

QRectF OVSlider::knobRect(const QRectF& b, float v) const {
  const QSizeF knob = m_imageKnob.deviceIndependentSize();
  const double start = (v - m_min) * m_pixelsperposition;
  if (m_vertical)
    return QRectF(b.x() + (b.width() - knob.width()) / 2, b.y() + start, knob.width(), knob.height());
  return QRectF(b.x() + start, b.y() + (b.height() - knob.height()) / 2, knob.width(), knob.height());
}

void OVSlider::setCurrent(float v) {
  v = ovClamp(v, m_min, m_max);
  if (v == m_current) return;
  if (m_recalc) {
    update();
  } else {
    // Repainting the area the knob was last drawn in erases it, and repainting the new area draws
    // it there.
    update(toWidgetRect(m_lastKnobRect).toAlignedRect());
    update(toWidgetRect(knobRect(bounds(), v)).toAlignedRect());
  }
  m_current = v;
}

void OVSlider::paintEvent(QPaintEvent* event) {
  ensureGeometry();
  QPainter p(this);
  p.fillRect(event->rect(), Qt::black);  // where the background image does not reach
  drawAtOrigin(p, m_imageBack);
  const QRectF knob = knobRect(bounds(), m_current);
  const QRectF onScreen = toWidgetRect(knob);
  // m_lastKnobRect moves only when this paint really covered the knob, so it always names where
  // the knob is on screen.
  if (event->region().intersects(onScreen.toAlignedRect())) {
    m_lastKnobRect = knob;
    p.drawPixmap(onScreen.topLeft(), m_imageKnob);
  }
}

bool OVSlider::startTrackingAt(QPointF point) {
  ensureGeometry();
  m_lastmousepos = along(point);
  m_changeratio = m_positionsperpixel;
  float v = m_current;
  const int flags = mouseDownFlags();
  if (flags & kShift) {
    m_changeratio /= 10;  // fine adjustment, no jump
  } else if (flags & kControl) {
    v = m_defaultValue;
  } else if (!m_lastKnobRect.contains(point)) {
    // In the example above, with a half-knob of 10, a press at 110 gives (110 - 10) × 0.5 = 50.
    v = (m_lastmousepos - m_halfknob) * m_positionsperpixel + m_min;  // centre the knob on the pointer
  }
  // The value is compared after clamping, so a press that changes nothing sends no action.
  if (ovClamp(v, m_min, m_max) != m_current) {
    setCurrent(v);
    sendAction();
  }
  return true;
}

bool OVSlider::continueTracking(QPointF, QPointF point) {
  // The step is computed by ovDragStep from the position along the track, the last position and
  // the ratio set at the press.
  const float v = ovDragStep(m_current, m_min, m_max, along(point), m_lastmousepos, m_changeratio);
  if (v != m_current) {
    setCurrent(v);
    sendAction();
  }
  return true;
}

// The release sends one more action, even when the drag did not change the value.
void OVSlider::stopTracking(QPointF, QPointF, bool) { sendAction(); }
