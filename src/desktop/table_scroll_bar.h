#pragma once
// The library browser's scroll bars. In a library of many thousand rows a page moves the thumb by
// less than a pixel, yet the stock scroll bar repaints itself on every change of its value, which
// cost a tenth of a scrolling frame. This one repaints only when what it shows changes: the thumb's
// place and size, and whether it stands at either end (where the arrows change).
//
// The table's scroll area also repaints both its bars whenever it lays them out, which it does at
// every change of either bar's range: each change of the filter's or the library's rows. The style
// takes milliseconds for a bar as wide as the window, so the bar keeps its last drawing and shows
// it again while nothing it shows has changed. A bar under the pointer or held down is drawn
// afresh: the style marks the part hovered or pressed.

#include <QImage>
#include <QRect>
#include <QScrollBar>
#include <QStyle>

class QStyleOptionSlider;

class TableScrollBar : public QScrollBar {
  Q_OBJECT

 public:
  explicit TableScrollBar(Qt::Orientation orientation, QWidget* parent = nullptr);

 protected:
  void sliderChange(SliderChange change) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Look {
    QRect thumb;
    bool atMinimum = false;
    bool atMaximum = false;
    bool operator==(const Look&) const = default;
  };
  Look look() const;
  void draw(const QStyleOptionSlider& opt, qreal ratio);

  // Everything the style's drawing of a bar nobody points at depends on.
  struct Drawing {
    Look look;
    QSize size;
    QStyle::State state;
    qint64 palette = 0;
    qreal ratio = 0;
    const QStyle* style = nullptr;
    bool operator==(const Drawing&) const = default;
  };

  Look m_painted;
  bool m_hasPainted = false;
  Drawing m_drawn;
  QImage m_drawing;
  QImage m_band;
};
