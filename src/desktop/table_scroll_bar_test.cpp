// The browser's scroll bar skips a repaint, or the style's drawing, only where the drawing would come
// out the same.
#include <QApplication>
#include <QImage>
#include <QPaintEvent>
#include <QCursor>
#include <QProxyStyle>
#include <QStyleFactory>
#include <gtest/gtest.h>

#include <functional>

#include "src/desktop/table_scroll_bar.h"

// The file compiles in one unit with its neighbours: its names stay in a namespace of its own.
namespace table_scroll_bar_test {

namespace {

// The style the bars draw with, counting its drawings of a scroll bar.
class CountingStyle : public QProxyStyle {
 public:
  CountingStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                          const QWidget* widget = nullptr) const override {
    if (control == CC_ScrollBar) ++draws;
    QProxyStyle::drawComplexControl(control, option, painter, widget);
  }
  mutable int draws = 0;
};

class CountingScrollBar : public TableScrollBar {
 public:
  // Away from the pointer, which would mark a part hovered.
  explicit CountingScrollBar(Qt::Orientation orientation) : TableScrollBar(orientation) { move(400, 300); }
  // What the stock scroll bar draws for the same state: what this one must show.
  QImage stock() const {
    QScrollBar bar(orientation());
    bar.setStyle(style());
    bar.setRange(minimum(), maximum());
    bar.setPageStep(pageStep());
    bar.setValue(value());
    bar.setEnabled(isEnabled());
    bar.setPalette(palette());
    bar.resize(size());
    return bar.grab().toImage();
  }
  // What this one shows now; not counted as a repaint.
  QImage shown() {
    grabbing = true;
    const QImage image = grab().toImage();
    grabbing = false;
    return image;
  }
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent* event) override {
    if (!grabbing) ++paints;
    TableScrollBar::paintEvent(event);
  }

 private:
  bool grabbing = false;
};

TEST(TableScrollBar, RepaintsWhenTheThumbMovesAndOnlyThen) {
  struct Case {
    const char* name;
    int maximum;
    int pageStep;
    int step;
  };
  const Case cases[] = {
      {"a long library, paged", 100000, 20, 20},
      {"a long library near its end", 100000, 20, 7},
      {"a short list, every step visible", 60, 20, 1},
  };
  CountingStyle style;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingScrollBar bar(Qt::Vertical);
    bar.setStyle(&style);
    bar.setRange(0, c.maximum);
    bar.setPageStep(c.pageStep);
    bar.resize(16, 300);
    bar.show();
    QApplication::processEvents();
    const int start = c.maximum > 1000 && c.step == 7 ? c.maximum - 400 : 0;
    bar.setValue(start);
    QApplication::processEvents();
    QImage shown = bar.shown();
    int changes = 0, paints = bar.paints;
    for (int v = start + c.step; v <= c.maximum && changes < 300; v += c.step) {
      bar.setValue(v);
      ++changes;
      QApplication::processEvents();
      if (bar.paints != paints) {
        paints = bar.paints;
        shown = bar.shown();
      }
      // Skipped or not, the bar on the screen is what the stock bar draws now.
      ASSERT_EQ(shown, bar.stock()) << "value " << v;
    }
    // Back to the start, and to the very end, where the arrows change.
    for (int v : {0, c.maximum}) {
      bar.setValue(v);
      QApplication::processEvents();
      EXPECT_NE(bar.paints, paints) << "value " << v;
      paints = bar.paints;
    }
    if (c.maximum > 1000)
      EXPECT_LT(paints, changes / 2);
    else
      EXPECT_GE(paints, changes);
  }
}

// The table's scroll area repaints both bars each time it lays them out, whatever changed: the bar
// shows its last drawing again unless what it shows has changed, and always what the stock bar draws.
TEST(TableScrollBar, ARepaintAsksTheStyleOnlyWhenTheDrawingChanged) {
  struct Case {
    const char* name;
    std::function<void(QScrollBar&)> change;
    bool drawsAgain;
  };
  const Case cases[] = {
      {"a repaint and nothing else", [](QScrollBar&) {}, false},
      {"the same range again", [](QScrollBar& b) { b.setRange(0, b.maximum()); }, false},
      {"a row more in a long library", [](QScrollBar& b) { b.setMaximum(b.maximum() + 1); }, false},
      {"the thumb moved", [](QScrollBar& b) { b.setValue(b.maximum() / 2); }, true},
      {"at the end", [](QScrollBar& b) { b.setValue(b.maximum()); }, true},
      {"a short list", [](QScrollBar& b) { b.setMaximum(10); }, true},
      {"no rows", [](QScrollBar& b) { b.setMaximum(0); }, true},
      {"disabled", [](QScrollBar& b) { b.setEnabled(false); }, true},
      {"another palette",
       [](QScrollBar& b) {
         QPalette p = b.palette();
         p.setColor(QPalette::Button, Qt::darkRed);
         p.setColor(QPalette::Window, Qt::darkGreen);
         b.setPalette(p);
       },
       true},
      {"resized", [](QScrollBar& b) { b.resize(b.size() + QSize(b.width() > b.height() ? 40 : 0, 40)); }, true},
  };
  CountingStyle style;
  // The pointer where no bar is: an earlier test of the program may have left it over their place,
  // and a hovered part is drawn anew.
  QCursor::setPos(0, 0);
  for (Qt::Orientation orientation : {Qt::Vertical, Qt::Horizontal}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (orientation == Qt::Vertical ? ", vertical" : ", horizontal"));
      CountingScrollBar bar(orientation);
      bar.setStyle(&style);
      bar.setRange(0, 100000);
      bar.setPageStep(20);
      bar.setValue(100000 / 3);
      bar.resize(orientation == Qt::Vertical ? QSize(16, 300) : QSize(300, 16));
      bar.show();
      // Shown and painted before the change.
      for (int i = 0; i < 2; ++i) QApplication::processEvents();
      ASSERT_GT(bar.paints, 0);
      const int draws = style.draws, paints = bar.paints;
      c.change(bar);
      bar.update();
      QApplication::processEvents();
      ASSERT_GT(bar.paints, paints);
      EXPECT_EQ(style.draws != draws, c.drawsAgain) << style.draws - draws << " drawings";
      EXPECT_EQ(bar.shown(), bar.stock());
    }
  }
}

}  // namespace

}  // namespace table_scroll_bar_test
