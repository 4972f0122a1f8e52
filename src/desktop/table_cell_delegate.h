#pragma once
// The library browser's cells: a plain one-line text on the style's item background, drawn with a
// single text layout. The style's own item drawing lays every cell's text out five times over (three
// times only to learn that the cell has text), which made repainting a page of the browser the
// largest cost of a frame while scrolling. Cells that need more than that (an icon, a check box,
// wrapping, eliding, the focus frame, right-to-left text) are drawn by the style as before, so every
// cell looks exactly as the style draws it.

#include <QStyledItemDelegate>

class TableCellDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
