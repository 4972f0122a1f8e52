#pragma once
// Base of the desktop's image-drawn controls: runs the mouse tracking of a press, records the
// modifier keys held at the press, and reports changes through its action signal.
//
// The controls' geometry is worked out with the origin at the bottom left and y growing upwards,
// so that vertical sliders and meters grow from the bottom and the knob's pointer turns the usual
// way; toViewPoint and toWidgetRect convert between that and Qt's top-left widget coordinates.

#include <QPixmap>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>

class QPainter;

class OVView : public QWidget {
  Q_OBJECT

 public:
  // Modifier bits of mouseDownFlags().
  static constexpr int kShift = 0x20000;
  static constexpr int kControl = 0x40000;
  static constexpr int kOption = 0x80000;
  static constexpr int kCommand = 0x100000;
  static constexpr int kModifierMask = 0x1E0000;

  explicit OVView(QWidget* parent = nullptr);
  ~OVView() override;

  bool isTracking() const { return m_tracking; }
  // The modifier bits of the press that started the current tracking; 0 outside tracking.
  int mouseDownFlags() const { return m_mouseFlags; }

  // The image of that name: from the named-image cache, else the bundled ":/images/<name>.png",
  // which is then cached under the name. On a screen of more than one device pixel per pixel the
  // bundled "<name>@2x.png" comes first, at the same logical size. An empty or unknown name gives
  // a null pixmap.
  static QPixmap imageNamed(const QString& name);
  static QPixmap imageNamed(const QString& name, qreal devicePixelRatio);
  // Puts an image into the named-image cache (the images a test draws, or replacements).
  static void setNamedImage(const QString& name, const QPixmap& image);

  static int modifierFlags(Qt::KeyboardModifiers modifiers);

 signals:
  // Sent on every change a user makes; receivers read the sender's values during the call, so
  // connect it directly.
  void action(OVView* sender);

 protected:
  // Tracking steps, with points in the control's y-up coordinates. The base ignores the mouse.
  virtual bool startTrackingAt(QPointF point);
  virtual bool continueTracking(QPointF last, QPointF current);
  virtual void stopTracking(QPointF last, QPointF stop, bool mouseIsUp);

  void sendAction() { emit action(this); }

  QPointF toViewPoint(QPointF widgetPoint) const { return {widgetPoint.x(), height() - widgetPoint.y()}; }
  QRectF toWidgetRect(const QRectF& r) const {
    return {r.x(), height() - r.y() - r.height(), r.width(), r.height()};
  }
  // The image drawn with its bottom-left corner on the control's origin, clipped by the painter.
  void drawAtOrigin(QPainter& painter, const QPixmap& image) const;

  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void endTracking(QPointF stop, bool mouseIsUp);

  int m_mouseFlags = 0;
  bool m_tracking = false;
  bool m_loopRunning = false;  // between a press that asked to track and its release or end
  QPointF m_last;
};

// One relative drag step shared by the slider, the knob and the progress bar: moves value by the
// pointer's travel along the track times changeratio, held within [min, max]. At an end the
// overshoot is forgotten, so the value leaves the end as soon as the pointer turns back.
float ovDragStep(float current, float min, float max, float pointer, float& lastmousepos,
                 float changeratio);

// Clamps v to [min, max] (min wins when the range is reversed).
inline float ovClamp(float v, float min, float max) {
  if (v > max) v = max;
  if (v < min) v = min;
  return v;
}
