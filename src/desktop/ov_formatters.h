#pragma once
// Input filters of the track, multi-track and disc dialogs' fields: they keep what is typed within
// what the library stores. A refused keystroke leaves the field as it was, beeps once and leaves
// its reason in lastError(). The value of a field stays its text; the dialogs read numbers from it.
//
// The beep answers the user's keystrokes in the focused field: a field that the program fills
// (setText) is checked too, but refusing that makes no sound.

#include <functional>

#include <QString>
#include <QValidator>

class QLineEdit;

class OVFormatter : public QValidator {
  Q_OBJECT

 public:
  using QValidator::QValidator;

  State validate(QString& input, int& pos) const override;
  // Makes this the field's validator, beeping at each keystroke it refuses.
  void attachTo(QLineEdit* field);
  // The reason for the last refusal.
  QString lastError() const { return m_lastError; }

  // Makes the refusal sound; the default is the application's beep. Tests count it instead.
  static void setBeeper(std::function<void()> beeper);

 protected:
  // Empty when the text is acceptable, else the error text.
  virtual QString check(const QString& text) const = 0;

 private:
  mutable QString m_lastError;
};

// Texts of at most 253 bytes of UTF-8, the size of the library's text fields.
class OVTextFormatter : public OVFormatter {
  Q_OBJECT
 public:
  using OVFormatter::OVFormatter;
  static constexpr int kMaxBytes = 253;

 protected:
  QString check(const QString& text) const override;
};

// Up to four digits.
class OVYearFormatter : public OVFormatter {
  Q_OBJECT
 public:
  using OVFormatter::OVFormatter;

 protected:
  QString check(const QString& text) const override;
};

// Up to three digits.
class OVTrackNumberFormatter : public OVFormatter {
  Q_OBJECT
 public:
  using OVFormatter::OVFormatter;

 protected:
  QString check(const QString& text) const override;
};

// Up to six digits and points whose value (read as the C library's atof reads it, in the C locale)
// lies from 0 to just under 1000: 999.98 is taken, 999.99 is not.
class OVBpmFormatter : public OVFormatter {
  Q_OBJECT
 public:
  using OVFormatter::OVFormatter;

 protected:
  QString check(const QString& text) const override;
};
