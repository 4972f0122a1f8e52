// Draws the images of the desktop's deck and mixer controls and writes them as PNG files.
// Usage: tarn_make_images <folder>   (the folder is resources/images of the source tree)
//
// Sizes that the controls rely on: the knob's face is centred 17 pixels from the left and 27 from
// the bottom of "knobback" with room for a 13-pixel pointer; the player meters are 9 pixels wide.
#include <cmath>
#include <cstdio>

#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QString>

namespace {

QString g_dir;
int g_scale = 1;  // 2 for the double-density copies; drawing stays in the 1x coordinates

QImage blank(int w, int h, QColor fill = Qt::transparent) {
  QImage img(w * g_scale, h * g_scale, QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(g_scale);
  img.fill(fill);
  return img;
}

bool save(const QImage& img, const char* name) {
  QString path = g_dir + "/" + name + (g_scale == 2 ? "@2x" : "") + ".png";
  if (!img.save(path, "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
  }
  return true;
}

// A slider's track: a dark panel with a groove along its middle and scale marks.
QImage sliderBack(int w, int h, bool vertical, bool centreMark) {
  QImage img = blank(w, h, QColor(34, 36, 40));
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  int len = vertical ? h : w;
  int across = vertical ? w : h;
  for (int i = 0; i <= 10; ++i) {
    int at = 8 + (len - 16) * i / 10;
    p.setPen(QColor(90, 96, 104));
    if (vertical) p.drawLine(2, at, 7, at), p.drawLine(w - 8, at, w - 3, at);
    else p.drawLine(at, 2, at, 7), p.drawLine(at, h - 8, at, h - 3);
  }
  if (centreMark) {
    p.setPen(QPen(QColor(120, 200, 255), 2));
    if (vertical) p.drawLine(1, h / 2, w - 1, h / 2);
    else p.drawLine(w / 2, 1, w / 2, h - 1);
  }
  QRectF groove = vertical ? QRectF(across / 2.0 - 2.5, 6, 5, len - 12)
                           : QRectF(6, across / 2.0 - 2.5, len - 12, 5);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(8, 8, 10));
  p.drawRoundedRect(groove, 2, 2);
  return img;
}

// A fader cap: light grey with a bright index line across its middle.
QImage sliderKnob(int w, int h, bool vertical) {
  QImage img = blank(w, h);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, vertical ? 0 : w, vertical ? h : 0);
  g.setColorAt(0, QColor(200, 204, 210));
  g.setColorAt(0.5, QColor(150, 154, 160));
  g.setColorAt(1, QColor(90, 94, 100));
  p.setPen(QColor(40, 40, 44));
  p.setBrush(g);
  p.drawRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), 2, 2);
  p.setPen(QPen(Qt::white, 2));
  if (vertical) p.drawLine(QPointF(2, h / 2.0), QPointF(w - 2, h / 2.0));
  else p.drawLine(QPointF(w / 2.0, 2), QPointF(w / 2.0, h - 2));
  return img;
}

// The rotary knob's face; the control draws the pointer itself.
QImage knobBack() {
  const int w = 35, h = 44;
  QImage img = blank(w, h);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QPointF c(17, h - 27);  // the control's centre, counted from the bottom
  QRadialGradient g(c - QPointF(4, 4), 18);
  g.setColorAt(0, QColor(235, 238, 242));
  g.setColorAt(1, QColor(140, 146, 154));
  p.setPen(QPen(QColor(50, 52, 56), 1.2));
  p.setBrush(g);
  p.drawEllipse(c, 15.5, 15.5);
  // Marks at the two ends of the travel (lower left and lower right) and at the middle (top).
  p.setPen(QPen(QColor(220, 230, 240), 1.5));
  for (double deg : {-135.0, 90.0, -45.0}) {
    double a = deg * M_PI / 180.0;
    QPointF dir(std::cos(a), -std::sin(a));
    p.drawLine(c + dir * 16.5, c + dir * 19.0);
  }
  return img;
}

// A segmented bar meter: the unlit bar is dark; the lit one runs green, yellow, red towards its end.
QImage meter(int w, int h, bool vertical, bool lit) {
  QImage img = blank(w, h, QColor(12, 14, 12));
  QPainter p(&img);
  int len = vertical ? h : w;
  int across = vertical ? w : h;
  for (int at = 0; at + 2 <= len; at += 3) {
    double f = double(at) / len;
    QColor c;
    if (!lit) c = f < 0.7 ? QColor(22, 58, 26) : f < 0.88 ? QColor(66, 62, 18) : QColor(70, 22, 20);
    else c = f < 0.7 ? QColor(60, 230, 80) : f < 0.88 ? QColor(245, 220, 40) : QColor(250, 60, 45);
    QRect seg = vertical ? QRect(1, h - at - 2, across - 2, 2) : QRect(at, 1, 2, across - 2);
    p.fillRect(seg, c);
  }
  return img;
}

// The play-position bar: a continuous bar with an edge, unlit grey-blue or lit light blue.
QImage progress(int w, int h, bool lit) {
  QImage img = blank(w, h, QColor(20, 22, 28));
  QPainter p(&img);
  QLinearGradient g(0, 0, 0, h);
  g.setColorAt(0, lit ? QColor(150, 215, 255) : QColor(52, 58, 70));
  g.setColorAt(1, lit ? QColor(40, 120, 200) : QColor(30, 34, 42));
  p.fillRect(QRect(1, 1, w - 2, h - 2), g);
  return img;
}

// A note button: a rounded pad, dim when up, lit in its colour when down.
QImage button(int w, int h, QColor colour, bool down) {
  QImage img = blank(w, h);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QColor face = down ? colour : colour.darker(330);
  p.setPen(QPen(down ? colour.lighter(150) : QColor(70, 72, 78), 1.5));
  p.setBrush(face);
  p.drawRoundedRect(QRectF(1, 1, w - 2, h - 2), 5, 5);
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  g_dir = QString::fromLocal8Bit(argv[1]);
  bool ok = true;
  for (g_scale = 1; g_scale <= 2; ++g_scale) {
    ok &= save(sliderBack(40, 220, true, false), "sliderbackvert");
    ok &= save(sliderBack(40, 220, true, true), "sliderbackvertalt");
    ok &= save(sliderBack(220, 40, false, false), "sliderbackhorz");
    ok &= save(sliderKnob(34, 16, true), "sliderknobvert");
    ok &= save(sliderKnob(16, 34, false), "sliderknobhorz");
    ok &= save(knobBack(), "knobback");
    ok &= save(meter(9, 150, true, false), "playervuoff");
    ok &= save(meter(9, 150, true, true), "playervuon");
    ok &= save(meter(12, 200, true, false), "mixervuoff");
    ok &= save(meter(12, 200, true, true), "mixervuon");
    ok &= save(progress(400, 12, false), "progressbaroff");
    ok &= save(progress(400, 12, true), "progressbaron");
    ok &= save(button(44, 28, QColor(80, 200, 255), false), "demobtnup");
    ok &= save(button(44, 28, QColor(80, 200, 255), true), "demobtndown");
    ok &= save(button(44, 28, QColor(255, 170, 60), false), "demodelayup");
    ok &= save(button(44, 28, QColor(255, 170, 60), true), "demodelaydown");
    ok &= save(button(44, 28, QColor(120, 240, 120), false), "demotoggleup");
    ok &= save(button(44, 28, QColor(120, 240, 120), true), "demotoggledown");
  }
  return ok ? 0 : 1;
}
