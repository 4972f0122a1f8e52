/*
 * Shows a pixmap at its own unscaled size with its bottom edge on the control's bottom edge, over
 * black. The image can be set directly or by name through OVView::imageNamed, and each change
 * schedules a repaint.
 */
#include "src/desktop/ov_image_view.h"

#include <QPaintEvent>
#include <QPainter>

#include "src/desktop/ov_view.h"

OVImageView::OVImageView(QWidget* parent) : QWidget(parent) {
  // paintEvent fills the whole event rect itself, so Qt need not clear the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

QSize OVImageView::sizeHint() const {
  const QSize s = m_image.deviceIndependentSize().toSize();
  // A null or empty image still asks for a small visible area instead of a zero size.
  return s.isEmpty() ? QSize(16, 16) : s;
}

void OVImageView::setImage(const QPixmap& image) {
  m_image = image;
  update();
}

void OVImageView::setImageName(const QString& name) {
  m_imageName = name;
  setImage(OVView::imageNamed(name));
}

void OVImageView::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  p.fillRect(event->rect(), Qt::black);  // where the image does not reach
  if (m_image.isNull()) return;
  // For example, a 10×5 image in a 20-high view is drawn at y 15, covering rows 15 to 19.
  p.drawPixmap(QPointF(0, height() - m_image.deviceIndependentSize().height()), m_image);
}
