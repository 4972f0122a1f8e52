// The browser's cell delegate draws every cell pixel for pixel as the style's own item drawing does,
// also from the layouts it keeps, and leaves to the style only the cells that need more than one
// line.
#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QProxyStyle>
#include <QStandardItemModel>
#include <QStyleFactory>
#include <QStyleOptionViewItem>
#include <QStyledItemDelegate>
#include <QTableView>
#include <gtest/gtest.h>

#include "src/desktop/table_cell_delegate.h"

namespace {

// The application's style, counting the item drawings that were asked to draw a text.
class CountingStyle : public QProxyStyle {
 public:
  CountingStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    if (element == CE_ItemViewItem) {
      const auto* item = qstyleoption_cast<const QStyleOptionViewItem*>(option);
      if (item && !item->text.isEmpty()) ++textDrawings;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
  }
  mutable int textDrawings = 0;
};

struct Column {
  Qt::Alignment alignment;
  int width;
};

// Rows of texts met in a library: short and long titles, numbers, accents, an empty cell, a text
// of two lines, one far too long for its column, and a right-to-left name whose letters join.
const QStringList kTexts = {
    "Midnight Groove (Extended Mix)", "128.00", "", "Éclair Über Ñandú", "Line one\nLine two", "7:04",
    "An exceedingly long title that no column of this table is wide enough to show", "Deep House", "44.1k",
    "Ω", "Anna Varga & Marco Lindqvist", "2019", QString::fromUtf8("مايا حداد")};

const std::vector<Column> kColumns = {{Qt::AlignLeft | Qt::AlignVCenter, 200},
                                      {Qt::AlignRight | Qt::AlignVCenter, 70},
                                      {Qt::AlignHCenter | Qt::AlignVCenter, 90},
                                      {Qt::AlignLeft | Qt::AlignVCenter, 40}};

struct Table {
  QStandardItemModel model{int(kTexts.size()), int(kColumns.size())};
  QTableView view;
  CountingStyle* style = new CountingStyle;

  explicit Table(double pointSizeChange) {
    for (int r = 0; r < model.rowCount(); ++r)
      for (int c = 0; c < model.columnCount(); ++c) {
        auto* item = new QStandardItem(kTexts[(r + c * 5) % kTexts.size()]);
        item->setData(int(kColumns[size_t(c)].alignment), Qt::TextAlignmentRole);
        item->setEditable(false);
        model.setItem(r, c, item);
      }
    view.setStyle(style);
    view.setModel(&model);
    view.setAlternatingRowColors(true);
    view.setShowGrid(false);
    view.setWordWrap(false);
    view.setSelectionBehavior(QAbstractItemView::SelectRows);
    view.setSelectionMode(QAbstractItemView::ExtendedSelection);
    view.verticalHeader()->hide();
    QFont font = view.font();
    font.setPointSizeF(font.pointSizeF() + pointSizeChange);
    view.setFont(font);
    view.verticalHeader()->setDefaultSectionSize(QFontMetrics(font).height() + 4);
    for (int c = 0; c < int(kColumns.size()); ++c) view.setColumnWidth(c, kColumns[size_t(c)].width);
    view.resize(460, 320);
  }
  ~Table() {
    view.setStyle(nullptr);
    delete style;
  }

  QImage draw(QAbstractItemDelegate* delegate, int* textDrawings) {
    view.setItemDelegate(delegate);
    style->textDrawings = 0;
    const QImage image = view.grab().toImage();
    *textDrawings = style->textDrawings;
    return image;
  }
};

int differingPixels(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return -1;
  int n = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) n += a.pixel(x, y) != b.pixel(x, y);
  return n;
}

TEST(TableCellDelegate, DrawsEveryCellAsTheStyleDoes) {
  struct Case {
    const char* name;
    double pointSizeChange;
    std::vector<int> selectedRows;
    int currentRow;  // -1: none
    bool disabled;
  };
  const Case cases[] = {
      {"plain", 0, {}, -1, false},
      {"the browser's smaller face", -1, {}, -1, false},
      {"selected rows", -1, {1, 2, 7}, -1, false},
      {"a current row with its focus frame", -1, {3}, 3, false},
      {"a disabled table", 0, {2}, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table(c.pointSizeChange);
    for (int row : c.selectedRows)
      table.view.selectionModel()->select(table.model.index(row, 0),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    if (c.currentRow >= 0) {
      table.view.selectionModel()->setCurrentIndex(table.model.index(c.currentRow, 1), QItemSelectionModel::NoUpdate);
      table.view.setFocus();
    }
    table.view.setEnabled(!c.disabled);

    QStyledItemDelegate styled;
    TableCellDelegate fast;
    int styledTexts = 0, fastTexts = 0;
    const QImage expected = table.draw(&styled, &styledTexts);
    const QImage drawn = table.draw(&fast, &fastTexts);
    EXPECT_EQ(differingPixels(expected, drawn), 0);
    // Drawn again from the layouts it kept.
    int againTexts = 0;
    EXPECT_EQ(differingPixels(expected, table.draw(&fast, &againTexts)), 0);
    EXPECT_EQ(againTexts, fastTexts);
    // Most cells, those cut short too, took the short way; the style still drew the texts of two
    // lines.
    EXPECT_GT(styledTexts, 20);
    EXPECT_LT(fastTexts, styledTexts / 2);
    EXPECT_GE(fastTexts, 2);
  }
}

}  // namespace
