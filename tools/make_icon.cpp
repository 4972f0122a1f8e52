// Draws TARN's icon (resources/icons/tarn.png), the same drawing as resources/icons/tarn.svg: two
// platters and a crossfader. Run by hand when the drawing changes: tarn_make_icon <output.png>.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

int main(int argc, char** argv) {
  // Returns 2 when no output path is given, 1 when the PNG cannot be written, and 0 otherwise.
  if (argc < 2) return 2;
  QGuiApplication app(argc, argv);
  QImage image(256, 256, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor("#1c2230"));
  p.drawRoundedRect(QRectF(8, 8, 240, 240), 40, 40);
  // Each platter is a 56-pixel disc ringed in its colour, with a round-capped pointer from its
  // centre to `tip` and a 10-pixel hub. The lambda ends with no pen set, so the fader shapes below
  // draw without an outline.
  auto platter = [&p](QPointF c, QColor ring, QPointF tip) {
    p.setPen(QPen(ring, 6));
    p.setBrush(QColor("#2d3548"));
    p.drawEllipse(c, 56, 56);
    p.setPen(QPen(ring, 6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(c, tip);
    p.setPen(Qt::NoPen);
    p.setBrush(ring);
    p.drawEllipse(c, 10, 10);
  };
  platter(QPointF(84, 112), QColor("#8fb4ff"), QPointF(84, 62));
  platter(QPointF(172, 112), QColor("#ffb45a"), QPointF(212, 82));
  p.setBrush(QColor("#59627a"));
  p.drawRoundedRect(QRectF(48, 194, 160, 12), 6, 6);
  p.setBrush(QColor("#e8ecf4"));
  // The 32-pixel cap is centred at x = 128, the middle of the track that runs from 48 to 208.
  p.drawRoundedRect(QRectF(112, 184, 32, 32), 6, 6);
  p.end();
  return image.save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
