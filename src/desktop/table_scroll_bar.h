#pragma once
// The library browser's scroll bar. In a library of many thousand rows a page moves the thumb by
// less than a pixel, yet the stock scroll bar repaints itself on every change of its value, which
// cost a tenth of a scrolling frame. This one repaints only when what it shows changes: the thumb's
// place and size, and whether it stands at either end (where the arrows change).

#include <QRect>
#include <QScrollBar>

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

  Look m_painted;
  bool m_hasPainted = false;
};
