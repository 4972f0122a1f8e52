#pragma once
// Rotary knob (equaliser, gain, filter): a pointer on the "knobback" face turns 270 degrees
// clockwise from the lower left (min) to the lower right (max). Vertical mouse travel changes the
// value, half a unit per pixel (a twentieth with Shift); Control restores the default value.

#include "src/desktop/ov_view.h"

class OVKnob : public OVView {
  Q_OBJECT
  Q_PROPERTY(float min READ min WRITE setMin)
  Q_PROPERTY(float max READ max WRITE setMax)
  Q_PROPERTY(float current READ current WRITE setCurrent)
  Q_PROPERTY(int tag READ tag WRITE setTag)
  Q_PROPERTY(float defaultValue READ defaultValue WRITE setDefaultValue)

 public:
  explicit OVKnob(QWidget* parent = nullptr);

  float min() const { return m_min; }
  void setMin(float v);
  float max() const { return m_max; }
  void setMax(float v);
  float current() const { return m_current; }
  void setCurrent(float v);
  float defaultValue() const { return m_defaultValue; }
  void setDefaultValue(float v) { m_defaultValue = v; }
  int tag() const { return m_tag; }
  void setTag(int tag) { m_tag = tag; }

  void calcDrawInfo(const QRectF& bounds);
  // The pointer's angle in degrees, counter-clockwise from the positive x axis with y upwards.
  double pointerAngle();
  QPointF centerPoint() const { return m_centerPoint; }
  float radius() const { return m_radius; }

  QSize sizeHint() const override;

 protected:
  bool startTrackingAt(QPointF point) override;
  bool continueTracking(QPointF last, QPointF current) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void ensureGeometry() {
    if (m_recalc) calcDrawInfo(QRectF(0, 0, width(), height()));
  }

  float m_min = 0, m_max = 100, m_current = 0, m_defaultValue = 50;
  int m_tag = 0;
  bool m_recalc = true;
  float m_positionsperdegree = 0;
  float m_radius = 0;
  QPointF m_centerPoint;
  QPixmap m_backImage;
  float m_changeratio = 0;
  float m_lastmousepos = 0;
};
