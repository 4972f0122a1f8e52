/*
 * Draws a bar as an unlit image, then draws the lit image over it, clipped to the span from min to
 * the current value. The image pair is chosen from the control's shape. calcDrawInfo caches
 * orientation, images and pixel scale, and range changes and resizes mark that cache stale, so
 * setCurrent can repaint just the strip that changed. OVProgress uses the same scale to map the
 * mouse: a press jumps to the pointer, a drag steps from the last position, and the release sends
 * one more action.
 */
#include "src/desktop/ov_meter.h"

#include <cmath>

#include <QPaintEvent>
#include <QPainter>

OVMeter::OVMeter(QWidget* parent) : OVView(parent) { setAttribute(Qt::WA_OpaquePaintEvent); }

QSize OVMeter::sizeHint() const { return QSize(12, 200); }

void OVMeter::setMin(float v) {
  m_min = v;
  m_current = ovClamp(m_current, m_min, m_max);
  m_recalc = true;
  update();
}

void OVMeter::setMax(float v) {
  m_max = v;
  m_current = ovClamp(m_current, m_min, m_max);
  m_recalc = true;
  update();
}

void OVMeter::resizeEvent(QResizeEvent* event) {
  // Orientation, image choice and pixel scale all depend on the size, so a resize invalidates
  // them.
  m_recalc = true;
  OVView::resizeEvent(event);
}

void OVMeter::calcDrawInfo(const QRectF& b) {
  m_recalc = false;
  m_vertical = b.height() > b.width();
  // Orientation is height greater than width, so a square counts as horizontal. A vertical bar
  // exactly 9 wide gets the player images, and any other vertical bar gets the mixer ones.
  if (m_vertical && b.width() == 9) {
    m_unlitName = QStringLiteral("playervuoff");
    m_litName = QStringLiteral("playervuon");
  } else if (m_vertical) {
    m_unlitName = QStringLiteral("mixervuoff");
    m_litName = QStringLiteral("mixervuon");
  } else {
    m_unlitName = QStringLiteral("progressbaroff");
    m_litName = QStringLiteral("progressbaron");
  }
  m_imageBack = imageNamed(m_unlitName);
  m_imageKnob = imageNamed(m_litName);
  m_pixels = float(m_vertical ? b.height() : b.width());
  m_positions = std::fabs(m_max - m_min);
  // An empty range (min = max) lights nothing instead of dividing by zero.
  m_pixelsperposition = m_positions > 0 ? m_pixels / m_positions : 0;
  // For example, a 12×200 meter with range -60 to 0 has 60 positions, about 3.33 pixels per unit,
  // and 0.3 units per pixel.
  m_positionsperpixel = m_pixelsperposition != 0 ? 1 / m_pixelsperposition : 0;
}

QRectF OVMeter::knobRect(float a, float b) const {
  const QSizeF lit = m_imageKnob.deviceIndependentSize();
  if (m_vertical)
    return QRectF(0, (a - m_min) * m_pixelsperposition, lit.width(), (b - a) * m_pixelsperposition);
  return QRectF((a - m_min) * m_pixelsperposition, 0, (b - a) * m_pixelsperposition, lit.height());
}

void OVMeter::setCurrent(float v) {
  v = ovClamp(v, m_min, m_max);
  if (v == m_current) return;
  // With stale geometry, knobRect would use the old scale, so the whole control is repainted
  // instead.
  if (m_recalc) {
    update();
  } else {
    // A rising value repaints from the old value to the new one. A falling value repaints from the
    // new value to one unit past the old one.
    const QRectF changed = v > m_current ? knobRect(m_current, v) : knobRect(v, m_current + 1);
    update(toWidgetRect(changed).toAlignedRect());
  }
  m_current = v;
}

void OVMeter::paintEvent(QPaintEvent* event) {
  ensureGeometry();
  QPainter p(this);
  p.fillRect(event->rect(), Qt::black);  // where the images do not reach
  drawAtOrigin(p, m_imageBack);
  // In the example above, a value of -9 lights 51 units, about 170 pixels.
  const QRectF bar = toWidgetRect(knobRect(m_min, m_current));
  // At the minimum the bar is empty, and no lit image is drawn.
  if (bar.isEmpty()) return;
  p.setClipRect(bar, Qt::IntersectClip);
  drawAtOrigin(p, m_imageKnob);
}

OVProgress::OVProgress(QWidget* parent) : OVMeter(parent) {}

bool OVProgress::startTrackingAt(QPointF point) {
  ensureGeometry();
  m_lastmousepos = along(point);
  // Mouse travel maps onto the same units per pixel used for drawing.
  m_changeratio = m_positionsperpixel;
  if (mouseDownFlags() & kShift) {
    m_changeratio /= 10;  // fine adjustment, no jump
    return true;
  }
  // For example, on a 400-wide bar with range 0 to 100 (0.25 units per pixel), a press at x 160
  // jumps to 40.
  const float v = m_lastmousepos * m_positionsperpixel + m_min;
  // The value is compared after clamping, so a press that would not change the value sends no
  // action.
  if (ovClamp(v, m_min, m_max) != m_current) {
    setCurrent(v);
    sendAction();
  }
  return true;
}

bool OVProgress::continueTracking(QPointF, QPointF point) {
  const float v = ovDragStep(m_current, m_min, m_max, along(point), m_lastmousepos, m_changeratio);
  if (v != m_current) {
    setCurrent(v);
    sendAction();
  }
  return true;
}

// The release always sends an action, even when the value did not change during the drag.
void OVProgress::stopTracking(QPointF, QPointF, bool) { sendAction(); }
