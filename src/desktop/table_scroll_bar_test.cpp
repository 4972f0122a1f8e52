// The browser's scroll bar skips a repaint only where the drawing would come out the same.
#include <QApplication>
#include <QImage>
#include <QPaintEvent>
#include <gtest/gtest.h>

#include "src/desktop/table_scroll_bar.h"

namespace {

class CountingScrollBar : public TableScrollBar {
 public:
  using TableScrollBar::TableScrollBar;
  // What a fresh drawing of the scroll bar looks like now; not counted as a repaint.
  QImage fresh() {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingScrollBar bar(Qt::Vertical);
    bar.setRange(0, c.maximum);
    bar.setPageStep(c.pageStep);
    bar.resize(16, 300);
    bar.show();
    QApplication::processEvents();
    const int start = c.maximum > 1000 && c.step == 7 ? c.maximum - 400 : 0;
    bar.setValue(start);
    QApplication::processEvents();
    QImage shown = bar.fresh();
    int changes = 0, paints = bar.paints;
    for (int v = start + c.step; v <= c.maximum && changes < 300; v += c.step) {
      bar.setValue(v);
      ++changes;
      QApplication::processEvents();
      if (bar.paints != paints) {
        paints = bar.paints;
        shown = bar.fresh();
      } else {
        // Skipped: the bar on the screen is still what it would draw now.
        ASSERT_EQ(bar.fresh(), shown) << "value " << v;
      }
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

}  // namespace
