#pragma once
// Two-digit seven-segment display (the decks' time counters), in the "Digital" face.

#include <QColor>
#include <QFont>
#include <QWidget>

class OVTextLed : public QWidget {
  Q_OBJECT

 public:
  explicit OVTextLed(QWidget* parent = nullptr);

  // Shows n (0 to 99; below 0 shows 00). Only the digit cells that change are redrawn.
  void setDigits(int n);
  QString digits() const { return QString::fromLatin1(m_szDigits, 2); }

  QFont font() const { return m_font; }
  QColor color() const { return m_color; }
  // The cell of digit i (0 tens, 1 ones) in widget coordinates.
  QRect cellRect(int i) const;

  QSize sizeHint() const override { return QSize(36, 24); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont m_font;
  QColor m_color;
  char m_szDigits[3] = {'9', '9', 0};
  int m_lastDigits = 1;
};

// Registers the bundled seven-segment font under the family name "Digital" (once per process);
// answers false when the font could not be loaded.
bool ovRegisterDigitalFont();
