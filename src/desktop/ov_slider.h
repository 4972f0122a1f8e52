#pragma once
// Image-drawn fader (pitch, volume, crossfader): vertical when taller than wide. A press beside the
// knob centres it on the pointer, a drag moves the value relative to the pointer's travel, Shift
// makes the drag ten times finer and Control restores the default value. Every change sends the
// action at once, and the release sends it once more.

#include "src/desktop/ov_view.h"

class OVSlider : public OVView {
  Q_OBJECT
  Q_PROPERTY(float min READ min WRITE setMin)
  Q_PROPERTY(float max READ max WRITE setMax)
  Q_PROPERTY(float current READ current WRITE setCurrent)
  Q_PROPERTY(int tag READ tag WRITE setTag)
  Q_PROPERTY(float defaultValue READ defaultValue WRITE setDefaultValue)

 public:
  explicit OVSlider(QWidget* parent = nullptr);

  float min() const { return m_min; }
  void setMin(float v);
  float max() const { return m_max; }
  void setMax(float v);
  float current() const { return m_current; }
  void setCurrent(float v);
  float defaultValue() const { return m_defaultValue; }
  void setDefaultValue(float v) { m_defaultValue = v; }
  int tag() const { return m_tag; }
  void setTag(int tag);

  // Geometry for these bounds (y-up); done before the next draw whenever marked.
  void calcDrawInfo(const QRectF& bounds);
  // Where the knob stands for value v.
  QRectF knobRect(const QRectF& bounds, float v) const;
  QRectF lastKnobRect() const { return m_lastKnobRect; }
  bool isVertical() const { return m_vertical; }
  QString backgroundName() const { return m_backName; }

  QSize sizeHint() const override;

 protected:
  bool startTrackingAt(QPointF point) override;
  bool continueTracking(QPointF last, QPointF current) override;
  void stopTracking(QPointF last, QPointF stop, bool mouseIsUp) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QRectF bounds() const { return QRectF(0, 0, width(), height()); }
  void ensureGeometry() {
    if (m_recalc) calcDrawInfo(bounds());
  }
  float along(QPointF p) const { return m_vertical ? float(p.y()) : float(p.x()); }

  float m_min = 0, m_max = 100, m_current = 50, m_defaultValue = 50;
  int m_tag = 0;
  QRectF m_lastKnobRect;
  bool m_vertical = false;
  float m_positionsperpixel = 0, m_pixelsperposition = 0, m_pixels = 0, m_positions = 0;
  float m_halfknob = 0;
  float m_changeratio = 0;
  QPixmap m_imageBack, m_imageKnob;
  QString m_backName;
  float m_lastmousepos = 0;
  bool m_recalc = true;
};
