#include "src/desktop/ov_text_led.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>

namespace {
constexpr int kCellWidth = 18;
constexpr int kCellHeight = 24;
}  // namespace

bool ovRegisterDigitalFont() {
  static const bool ok = [] {
    const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/DSEG7Classic-Bold.ttf"));
    if (id < 0) return false;
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty()) return false;
    QFont::insertSubstitution(QStringLiteral("Digital"), families.first());
    return true;
  }();
  return ok;
}

OVTextLed::OVTextLed(QWidget* parent) : QWidget(parent) {
  ovRegisterDigitalFont();
  // Each digit has a cell of 18 x 24 pixels. The seven-segment face's digits are wider than tall
  // ones of that cell at the nominal 36 points, so the face is sized to the cell's height and
  // narrowed to keep every digit inside its cell.
  m_font = QFont(QStringLiteral("Digital"));
  m_font.setPixelSize(kCellHeight - 2);
  m_font.setStretch(70);
  m_font.setStyleStrategy(QFont::NoAntialias);
  m_color = QColor::fromRgbF(0.706f, 0.906f, 1.0f, 1.0f);
  setDigits(0);
}

QRect OVTextLed::cellRect(int i) const {
  return QRect(kCellWidth * i, height() - kCellHeight, kCellWidth, kCellHeight);
}

void OVTextLed::setDigits(int n) {
  if (n < 0) n = 0;
  if (n == m_lastDigits) return;
  m_lastDigits = n;
  const char ones = char('0' + n % 10);
  if (ones != m_szDigits[1]) {
    update(cellRect(1));
    m_szDigits[1] = ones;
  }
  const char tens = char('0' + (n / 10) % 10);
  if (tens != m_szDigits[0]) {
    update(cellRect(0));
    m_szDigits[0] = tens;
  }
}

void OVTextLed::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing, false);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setFont(m_font);
  p.setPen(m_color);
  const QFontMetricsF fm(m_font, this);
  for (int i = 0; i < 2; ++i) {
    const QRect cell = cellRect(i);
    if (!event->region().intersects(cell)) continue;
    const QString glyph(QChar::fromLatin1(m_szDigits[i]));
    // Centre the glyph's ink in its cell.
    const QRectF ink = fm.tightBoundingRect(QStringLiteral("8"));
    const double x = cell.x() + (cell.width() - ink.width()) / 2 - ink.left();
    const double baseline = cell.bottom() + 1 - (cell.height() - ink.height()) / 2 - ink.bottom();
    p.drawText(QPointF(x, baseline), glyph);
  }
}
