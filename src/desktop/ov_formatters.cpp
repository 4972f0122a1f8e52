#include "src/desktop/ov_formatters.h"

#include <locale.h>
#include <stdlib.h>

#include <QApplication>
#include <QLineEdit>

namespace {

const QString kTooLong = QStringLiteral("Exceeded maximum length");
const QString kIllegal = QStringLiteral("Illegal Character");

std::function<void()>& beeper() {
  static std::function<void()> b = [] { QApplication::beep(); };
  return b;
}

bool isControl(QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; }
bool isDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

// The length test comes first, then the characters from the first on.
QString checkDigits(const QString& text, int maxLength, bool allowPoint) {
  if (text.size() > maxLength) return kTooLong;
  for (QChar c : text) {
    if (!isDigit(c) && !isControl(c) && !(allowPoint && c == QLatin1Char('.'))) return kIllegal;
  }
  return {};
}

// atof in the C locale, whatever the user's locale is.
double cAtof(const QString& text) {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const QByteArray bytes = text.toUtf8();
  return strtod_l(bytes.constData(), nullptr, c);
}

}  // namespace

void OVFormatter::setBeeper(std::function<void()> b) { beeper() = std::move(b); }

QValidator::State OVFormatter::validate(QString& input, int&) const {
  const QString error = check(input);
  if (error.isEmpty()) return Acceptable;
  m_lastError = error;
  return Invalid;
}

void OVFormatter::attachTo(QLineEdit* field) {
  field->setValidator(this);
  // The field also reports a refused setText; only the user, typing into the focused field,
  // hears about it.
  connect(field, &QLineEdit::inputRejected, this, [field] {
    if (field->hasFocus() && beeper()) beeper()();
  });
}

QString OVTextFormatter::check(const QString& text) const {
  // The library keeps 253 bytes; counting bytes keeps text in other scripts whole instead of
  // having the library cut it.
  if (text.toUtf8().size() > kMaxBytes) return QStringLiteral("String cannot exceed 253 characters");
  return {};
}

QString OVYearFormatter::check(const QString& text) const { return checkDigits(text, 4, false); }

QString OVTrackNumberFormatter::check(const QString& text) const { return checkDigits(text, 3, false); }

QString OVBpmFormatter::check(const QString& text) const {
  QString error = checkDigits(text, 6, true);
  if (!error.isEmpty()) return error;
  const double value = cAtof(text);
  // The single-precision 999.99 widened, as the tempo is kept in single precision.
  if (!(value >= 0 && value <= double(999.99f))) return kIllegal;
  return {};
}
