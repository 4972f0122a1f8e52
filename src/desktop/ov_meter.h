#pragma once
// Bar meter (levels): the lit image is revealed from the bar's start up to the value. OVProgress
// is the same bar that also takes the mouse, for the play position: a press jumps to the
// pointer, a drag moves relative to it (finer with Shift), the release sends once more.

#include "src/desktop/ov_view.h"

class OVMeter : public OVView {
  Q_OBJECT
  Q_PROPERTY(float min READ min WRITE setMin)
  Q_PROPERTY(float max READ max WRITE setMax)
  Q_PROPERTY(float current READ current WRITE setCurrent)

 public:
  explicit OVMeter(QWidget* parent = nullptr);

  float min() const { return m_min; }
  void setMin(float v);
  float max() const { return m_max; }
  void setMax(float v);
  float current() const { return m_current; }
  void setCurrent(float v);
  // A meter has no default value.
  float defaultValue() const { return 0; }
  void setDefaultValue(float) {}

  void calcDrawInfo(const QRectF& bounds);
  // The bar from value a to value b (y-up).
  QRectF knobRect(float a, float b) const;
  bool isVertical() const { return m_vertical; }
  QString unlitName() const { return m_unlitName; }
  QString litName() const { return m_litName; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void ensureGeometry() {
    if (m_recalc) calcDrawInfo(QRectF(0, 0, width(), height()));
  }
  float along(QPointF p) const { return m_vertical ? float(p.y()) : float(p.x()); }

  float m_min = 0, m_max = 100, m_current = 0;
  bool m_vertical = false;
  QPixmap m_imageBack, m_imageKnob;
  QString m_unlitName, m_litName;
  bool m_recalc = true;
  float m_positionsperpixel = 0, m_pixelsperposition = 0, m_pixels = 0, m_positions = 0;
};

class OVProgress : public OVMeter {
  Q_OBJECT

 public:
  explicit OVProgress(QWidget* parent = nullptr);

 protected:
  bool startTrackingAt(QPointF point) override;
  bool continueTracking(QPointF last, QPointF current) override;
  void stopTracking(QPointF last, QPointF stop, bool mouseIsUp) override;

 private:
  float m_changeratio = 0;
  float m_lastmousepos = 0;
};
