#include "src/desktop/ov_view.h"

#include <QGuiApplication>
#include <QHideEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmapCache>

namespace {
QString cacheKey(const QString& name) { return QStringLiteral("ovimage:") + name; }
}  // namespace

OVView::OVView(QWidget* parent) : QWidget(parent) {
  // These controls take only the mouse: no keyboard focus, and wheel events pass on to the
  // parent (QWidget ignores them).
  setFocusPolicy(Qt::NoFocus);
}

OVView::~OVView() = default;

QPixmap OVView::imageNamed(const QString& name) {
  return imageNamed(name, qGuiApp ? qGuiApp->devicePixelRatio() : 1.0);
}

QPixmap OVView::imageNamed(const QString& name, qreal devicePixelRatio) {
  if (name.isEmpty()) return {};
  QPixmap image;
  // On a double-density screen the drawing made at twice the size, if there is one.
  if (devicePixelRatio > 1) {
    const QString sharp = name + QStringLiteral("@2x");
    if (QPixmapCache::find(cacheKey(sharp), &image)) return image;
    if (image.load(QStringLiteral(":/images/") + sharp + QStringLiteral(".png"))) {
      image.setDevicePixelRatio(2);
      QPixmapCache::insert(cacheKey(sharp), image);
      return image;
    }
  }
  if (QPixmapCache::find(cacheKey(name), &image)) return image;
  if (!image.load(QStringLiteral(":/images/") + name + QStringLiteral(".png"))) return {};
  QPixmapCache::insert(cacheKey(name), image);
  return image;
}

void OVView::setNamedImage(const QString& name, const QPixmap& image) {
  QPixmapCache::insert(cacheKey(name), image);
  QPixmapCache::insert(cacheKey(name + QStringLiteral("@2x")), image);
}

int OVView::modifierFlags(Qt::KeyboardModifiers m) {
  int flags = 0;
  if (m & Qt::ShiftModifier) flags |= kShift;
  if (m & Qt::ControlModifier) flags |= kControl;
  if (m & Qt::AltModifier) flags |= kOption;
  if (m & Qt::MetaModifier) flags |= kCommand;
  return flags;
}

bool OVView::startTrackingAt(QPointF) { return false; }
bool OVView::continueTracking(QPointF, QPointF) { return false; }
void OVView::stopTracking(QPointF, QPointF, bool) {}

void OVView::drawAtOrigin(QPainter& painter, const QPixmap& image) const {
  if (image.isNull()) return;
  const QSizeF size = image.deviceIndependentSize();
  painter.drawPixmap(QPointF(0, height() - size.height()), image);
}

void OVView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || m_tracking) {
    event->ignore();
    return;
  }
  event->accept();
  const QPointF p = toViewPoint(event->position());
  m_tracking = true;
  m_mouseFlags = modifierFlags(event->modifiers()) & kModifierMask;
  m_last = p;
  if (startTrackingAt(p)) {
    m_loopRunning = true;
    return;  // the moves and the release continue it
  }
  endTracking(p, false);
}

void OVView::mouseMoveEvent(QMouseEvent* event) {
  if (!m_loopRunning) {
    event->ignore();
    return;
  }
  event->accept();
  const QPointF p = toViewPoint(event->position());
  const QPointF last = m_last;
  m_last = p;
  if (!continueTracking(last, p)) {
    m_loopRunning = false;
    // The control ended the tracking: stop with the point before this one and this one.
    m_tracking = false;
    stopTracking(last, p, false);
    m_mouseFlags = 0;
  }
}

void OVView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !m_loopRunning) {
    event->ignore();
    return;
  }
  event->accept();
  endTracking(toViewPoint(event->position()), true);
}

void OVView::mouseDoubleClickEvent(QMouseEvent* event) {
  // Qt hands the second press of a double click to a widget only as this event: it is a press like
  // any other, or a quick double tap would send one note instead of two and leave a toggle on.
  mousePressEvent(event);
}

void OVView::hideEvent(QHideEvent* event) {
  // A control that goes away in the middle of a drag gets no release: end its tracking here.
  if (m_loopRunning) endTracking(m_last, false);
  QWidget::hideEvent(event);
}

void OVView::endTracking(QPointF stop, bool mouseIsUp) {
  const QPointF last = m_last;
  m_loopRunning = false;
  m_tracking = false;
  stopTracking(last, stop, mouseIsUp);
  m_mouseFlags = 0;
  m_last = stop;
}

float ovDragStep(float current, float min, float max, float pointer, float& lastmousepos,
                 float changeratio) {
  const float v = current + (pointer - lastmousepos) * changeratio;
  lastmousepos = pointer;
  return ovClamp(v, min, max);
}
