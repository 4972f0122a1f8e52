#include "src/desktop/table_cell_delegate.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>

void TableCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  const QWidget* widget = opt.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();

  // Only a plain text cell takes the short way; its text rectangle is then the whole cell.
  const auto plainFeatures = QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::Alternate;
  const bool plain = !(opt.features & ~plainFeatures) &&
                     !(opt.state & (QStyle::State_HasFocus | QStyle::State_Editing)) &&
                     opt.direction == Qt::LeftToRight && opt.showDecorationSelected;
  if (!plain) {
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
    return;
  }

  const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
  const QRect textRect = opt.rect.adjusted(margin, 0, -margin, 0);
  // An empty cell (a library leaves many columns blank) is its background alone.
  const QTextLayout* text = nullptr;
  if (!opt.text.isEmpty()) {
    text = layout(opt, textRect.width());
    // Several lines: as the style draws them.
    if (!text) {
      style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
      return;
    }
  }

  // The background (selection, alternating rows) from the style: all the style's item drawing draws
  // of a cell without icon, check box or focus, besides the text.
  painter->save();
  painter->setClipRect(opt.rect);
  style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);
  if (text) {
    const QTextLine line = text->lineAt(0);
    QPalette::ColorGroup group = (opt.state & QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
    if (group == QPalette::Normal && !(opt.state & QStyle::State_Active)) group = QPalette::Inactive;
    const QRect placed = QStyle::alignedRect(opt.direction, opt.displayAlignment,
                                             QSize(textRect.width(), int(line.height())), textRect);
    painter->setPen(opt.palette.color(group, (opt.state & QStyle::State_Selected) ? QPalette::HighlightedText
                                                                                  : QPalette::Text));
    text->draw(painter, placed.topLeft());
  }
  painter->restore();
}

const QTextLayout* TableCellDelegate::layout(const QStyleOptionViewItem& opt, int width) const {
  if (opt.font != m_font) {
    m_layouts.clear();
    m_font = opt.font;
  }
  LayoutKey key{opt.text, width, int(opt.displayAlignment), int(opt.textElideMode)};
  if (QTextLayout* kept = m_layouts.object(key)) return kept->lineCount() == 1 ? kept : nullptr;

  auto lay = [&](const QString& text, int* lines) {
    auto* layout = new QTextLayout(text, opt.font);
    // Without it the layout drops its shaped glyphs at endLayout and shapes the text again at every
    // draw, which would make keeping it worth little.
    layout->setCacheEnabled(true);
    QTextOption textOption;
    textOption.setWrapMode(QTextOption::ManualWrap);
    textOption.setTextDirection(opt.direction);
    textOption.setAlignment(QStyle::visualAlignment(opt.direction, opt.displayAlignment));
    layout->setTextOption(textOption);
    layout->beginLayout();
    QTextLine line = layout->createLine();
    *lines = 0;
    if (line.isValid()) {
      line.setLineWidth(width);
      line.setPosition(QPointF(0, 0));
      *lines = layout->createLine().isValid() ? 2 : 1;
    }
    layout->endLayout();
    return layout;
  };
  int lines = 0;
  QTextLayout* layout = lay(opt.text, &lines);
  // A text too wide is cut short as the style cuts it, and that text is laid out.
  if (lines == 1 && layout->lineAt(0).naturalTextWidth() > width) {
    delete layout;
    layout = lay(QFontMetrics(opt.font).elidedText(opt.text, opt.textElideMode, width), &lines);
    if (lines == 1 && layout->lineAt(0).naturalTextWidth() > width) lines = 0;
  }
  const bool usable = lines == 1;
  if (!usable) {
    // Remembered as an empty layout, which has no line: the style draws it.
    delete layout;
    layout = new QTextLayout;
  }
  m_layouts.insert(key, layout);
  return usable ? layout : nullptr;
}
