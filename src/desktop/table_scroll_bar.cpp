#include "src/desktop/table_scroll_bar.h"

#include <QApplication>
#include <QPainter>
#include <QStyleOptionSlider>

#include <algorithm>
#include <cstring>

namespace {
constexpr int kLinesPerBand = 64;
}

TableScrollBar::TableScrollBar(Qt::Orientation orientation, QWidget* parent) : QScrollBar(orientation, parent) {}

TableScrollBar::Look TableScrollBar::look() const {
  QStyleOptionSlider opt;
  initStyleOption(&opt);
  Look l;
  l.thumb = style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSlider, this);
  l.atMinimum = value() == minimum();
  l.atMaximum = value() == maximum();
  return l;
}

void TableScrollBar::sliderChange(SliderChange change) {
  // Only a new value can leave the drawing as it is; a style whose scroll bars appear on scrolling
  // is told of every change.
  if (change == SliderValueChange && m_hasPainted && !isSliderDown() &&
      !style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, this) && look() == m_painted)
    return;
  QScrollBar::sliderChange(change);
}

void TableScrollBar::draw(const QStyleOptionSlider& opt, qreal ratio) {
  // Qt's raster engine hands a fill of more than 96 lines to its thread pool and waits for it: a
  // wait of many milliseconds while the library's analysis keeps the cores busy. The style draws
  // into bands of 64 lines instead, each an image of its own (the style sets clips of its own, so
  // a clip would not hold it), and every fill stays on this thread.
  const int scale = qRound(ratio);
  if (scale < 1 || !qFuzzyCompare(ratio, qreal(scale)) || m_drawing.height() <= kLinesPerBand) {
    m_drawing.fill(Qt::transparent);
    QPainter p(&m_drawing);
    style()->drawComplexControl(QStyle::CC_ScrollBar, &opt, &p, this);
    return;
  }
  const int band = kLinesPerBand / scale;
  if (m_band.size() != QSize(m_drawing.width(), band * scale))
    m_band = QImage(m_drawing.width(), band * scale, QImage::Format_ARGB32_Premultiplied);
  m_band.setDevicePixelRatio(ratio);
  for (int y = 0; y < height(); y += band) {
    m_band.fill(Qt::transparent);
    {
      QPainter p(&m_band);
      p.translate(0, -y);
      style()->drawComplexControl(QStyle::CC_ScrollBar, &opt, &p, this);
    }
    const int top = y * scale, lines = std::min(m_band.height(), m_drawing.height() - top);
    for (int l = 0; l < lines; ++l)
      std::memcpy(m_drawing.scanLine(top + l), m_band.constScanLine(l), size_t(m_drawing.bytesPerLine()));
  }
}

void TableScrollBar::paintEvent(QPaintEvent* event) {
  m_painted = look();
  m_hasPainted = true;
  if (underMouse() || isSliderDown() || QApplication::mouseButtons() != Qt::NoButton ||
      style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, this)) {
    QScrollBar::paintEvent(event);
    return;
  }
  QStyleOptionSlider opt;
  initStyleOption(&opt);
  // What the stock bar draws when no part of it is hovered or pressed.
  opt.subControls = QStyle::SC_All;
  opt.activeSubControls = QStyle::SC_None;
  const qreal ratio = devicePixelRatioF();
  const Drawing now{m_painted, size(), opt.state, palette().cacheKey(), ratio, style()};
  if (m_drawing.isNull() || !(now == m_drawn)) {
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    if (m_drawing.size() != pixels) m_drawing = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    m_drawing.setDevicePixelRatio(ratio);
    draw(opt, ratio);
    m_drawn = now;
  }
  QPainter p(this);
  p.drawImage(QPointF(0, 0), m_drawing);
}
