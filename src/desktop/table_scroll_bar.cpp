#include "src/desktop/table_scroll_bar.h"

#include <QStyle>
#include <QStyleOptionSlider>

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

void TableScrollBar::paintEvent(QPaintEvent* event) {
  QScrollBar::paintEvent(event);
  m_painted = look();
  m_hasPainted = true;
}
