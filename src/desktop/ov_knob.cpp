/*
 * Keeps a value within min and max, turns it into a pointer angle on a fixed face, and changes it
 * from vertical mouse drags. The face geometry and scale are computed lazily: setMin and setMax
 * set m_recalc, and ensureGeometry runs calcDrawInfo before painting, before an angle query and
 * before a press.
 */
#include "src/desktop/ov_knob.h"

#include <cmath>

#include <QPaintEvent>
#include <QPainter>

OVKnob::OVKnob(QWidget* parent) : OVView(parent) {}

QSize OVKnob::sizeHint() const { return QSize(35, 44); }

void OVKnob::setMin(float v) {
  m_min = v;
  // The current value is brought into the new range at once, and the scale is rebuilt on next use
  // because the degrees per unit depend on the range.
  m_current = ovClamp(m_current, m_min, m_max);
  m_recalc = true;
  update();
}

void OVKnob::setMax(float v) {
  m_max = v;
  m_current = ovClamp(m_current, m_min, m_max);
  m_recalc = true;
  update();
}

void OVKnob::calcDrawInfo(const QRectF&) {
  m_recalc = false;
  m_backImage = imageNamed(QStringLiteral("knobback"));
  // Fixed pixel values of the knob's face.
  m_centerPoint = QPointF(17, 27);
  m_radius = 13;
  const float range = std::fabs(m_max - m_min);
  // Degrees per unit are negative so that a larger value turns the pointer clockwise.
  m_positionsperdegree = range > 0 ? -270 / range : 0;  // an empty range points at the minimum
}

double OVKnob::pointerAngle() {
  ensureGeometry();
  // With min 0 and max 100 the scale is -2.7. A value of 0 gives -135 (lower left), 50 gives -270
  // (straight up), and 100 gives -405 (lower right).
  return std::fabs(m_current - m_min) * m_positionsperdegree - 135;
}

void OVKnob::setCurrent(float v) {
  v = ovClamp(v, m_min, m_max);
  if (v == m_current) return;
  m_current = v;
  update();
}

void OVKnob::paintEvent(QPaintEvent*) {
  ensureGeometry();
  QPainter p(this);
  drawAtOrigin(p, m_backImage);
  const double theta = pointerAngle() * M_PI / 180.0;
  // m_centerPoint counts y from the bottom, so it is flipped into widget coordinates. The sine is
  // negated for the same reason, because the angle is measured with y upwards.
  const QPointF centre(m_centerPoint.x(), height() - m_centerPoint.y());
  const QPointF tip = centre + QPointF(m_radius * std::cos(theta), -m_radius * std::sin(theta));
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::black, 2, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(centre, tip);
}

bool OVKnob::startTrackingAt(QPointF point) {
  ensureGeometry();
  m_changeratio = 0.5f;
  m_lastmousepos = float(point.y());
  const int flags = mouseDownFlags();
  if (flags & kShift) {
    m_changeratio = 0.05f;
  } else if ((flags & kControl) && ovClamp(m_defaultValue, m_min, m_max) != m_current) {
    setCurrent(m_defaultValue);
    sendAction();
  }
  return true;
}

bool OVKnob::continueTracking(QPointF, QPointF point) {
  // ovDragStep works from the pointer's y, the y remembered at the press and the ratio chosen
  // there. An action is sent only when the value actually moved.
  const float v = ovDragStep(m_current, m_min, m_max, float(point.y()), m_lastmousepos, m_changeratio);
  if (v != m_current) {
    setCurrent(v);
    sendAction();
  }
  return true;
}
