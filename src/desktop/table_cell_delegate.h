#pragma once
// The library browser's cells: a plain one-line text on the style's item background, drawn with a
// single text layout. The style's own item drawing lays every cell's text out five times over (three
// times only to learn that the cell has text), which made repainting a page of the browser the
// largest cost of a frame while scrolling. A text too wide for its column is cut short with an
// ellipsis as the style cuts it. Cells that need more than that (an icon, a check box, wrapping,
// several lines, the focus frame, right-to-left text) are drawn by the style as before, so every cell
// looks exactly as the style draws it.
//
// Laid-out texts are kept for the next time the same text is drawn in a column of the same width
// (a library repeats its kinds, rates, genres, years, artists and albums over many rows), so most
// cells of a newly scrolled page are not laid out at all.

#include <QCache>
#include <QFont>
#include <QHashFunctions>
#include <QStyledItemDelegate>
#include <QTextLayout>

class TableCellDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // Layouts kept at most (the least recently drawn go first).
  static constexpr int kKeptLayouts = 3000;

 private:
  // The text laid out in one line of that width (cut short when too wide); null when it needs more
  // than one line.
  const QTextLayout* layout(const QStyleOptionViewItem& opt, int width) const;

  // A text as laid out in one column: the same text in another width or alignment is another layout.
  struct LayoutKey {
    QString text;
    int width = 0;
    int alignment = 0;
    int elideMode = 0;
    bool operator==(const LayoutKey& o) const {
      return width == o.width && alignment == o.alignment && elideMode == o.elideMode && text == o.text;
    }
    friend size_t qHash(const LayoutKey& k, size_t seed = 0) {
      return qHashMulti(seed, k.text, k.width, k.alignment, k.elideMode);
    }
  };

  mutable QCache<LayoutKey, QTextLayout> m_layouts{kKeptLayouts};
  mutable QFont m_font;
};
