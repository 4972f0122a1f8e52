#include "src/desktop/table_cell_delegate.h"

#include <QApplication>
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
  const bool plain = !opt.text.isEmpty() && !(opt.features & ~plainFeatures) &&
                     !(opt.state & (QStyle::State_HasFocus | QStyle::State_Editing)) &&
                     opt.direction == Qt::LeftToRight && opt.showDecorationSelected;
  if (!plain) {
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
    return;
  }

  const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
  const QRect textRect = opt.rect.adjusted(margin, 0, -margin, 0);
  QTextOption textOption;
  textOption.setWrapMode(QTextOption::ManualWrap);
  textOption.setTextDirection(opt.direction);
  textOption.setAlignment(QStyle::visualAlignment(opt.direction, opt.displayAlignment));
  QTextLayout layout(opt.text, opt.font);
  layout.setTextOption(textOption);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  bool oneLine = line.isValid();
  if (oneLine) {
    line.setLineWidth(textRect.width());
    line.setPosition(QPointF(0, 0));
    oneLine = !layout.createLine().isValid();
  }
  layout.endLayout();
  // Several lines, or a text to be cut short: as the style draws it.
  if (!oneLine || line.naturalTextWidth() > textRect.width()) {
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
    return;
  }

  // The background (selection, alternating rows) from the style, without the text.
  QStyleOptionViewItem background = opt;
  background.text.clear();
  background.features &= ~QStyleOptionViewItem::HasDisplay;
  style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);

  QPalette::ColorGroup group = (opt.state & QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
  if (group == QPalette::Normal && !(opt.state & QStyle::State_Active)) group = QPalette::Inactive;
  const QRect placed = QStyle::alignedRect(opt.direction, opt.displayAlignment,
                                           QSize(textRect.width(), int(line.height())), textRect);
  painter->save();
  painter->setClipRect(opt.rect);
  painter->setPen(opt.palette.color(group, (opt.state & QStyle::State_Selected) ? QPalette::HighlightedText
                                                                                : QPalette::Text));
  layout.draw(painter, placed.topLeft());
  painter->restore();
}
