// The field formatters: what they take and refuse, the refusal texts, the beep, and typing into a
// field that uses them.
#include <memory>
#include <string>

#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

#include "src/desktop/ov_formatters.h"

namespace {

class Formatters : public ::testing::Test {
 protected:
  int beeps = 0;
  void SetUp() override {
    OVFormatter::setBeeper([this] { ++beeps; });
  }
  void TearDown() override { OVFormatter::setBeeper(nullptr); }
};

enum Kind { Text, Year, Track, Bpm };

std::unique_ptr<OVFormatter> make(Kind k) {
  switch (k) {
    case Text: return std::make_unique<OVTextFormatter>();
    case Year: return std::make_unique<OVYearFormatter>();
    case Track: return std::make_unique<OVTrackNumberFormatter>();
    case Bpm: return std::make_unique<OVBpmFormatter>();
  }
  return nullptr;
}

const char* const kOk = "";
const char* const kLong = "Exceeded maximum length";
const char* const kIllegal = "Illegal Character";
const char* const kText = "String cannot exceed 253 characters";

TEST_F(Formatters, AcceptOrRefuseWithTheirTexts) {
  struct Case {
    Kind kind;
    QString text;
    const char* error;
  } cases[] = {
      {Text, "", kOk},
      {Text, QString(253, 'x'), kOk},
      {Text, QString(254, 'x'), kText},
      {Text, QString::fromUtf8("Café – 東京 ♫"), kOk},
      // The library keeps bytes: 126 two-byte letters fit, 127 do not.
      {Text, QString(126, QChar(0xE9)), kOk},
      {Text, QString(127, QChar(0xE9)), kText},
      {Year, "", kOk},
      {Year, "2024", kOk},
      {Year, "20245", kLong},
      {Year, "19a", kIllegal},
      {Year, "19a45", kLong},  // length before characters
      {Year, "-1", kIllegal},
      {Year, QString::fromUtf8("١٩"), kIllegal},  // digits of other scripts are not decimal digits here
      {Year, "20\t1", kOk},                      // control characters pass
      {Track, "7", kOk},
      {Track, "12", kOk},
      {Track, "123", kOk},
      {Track, "1234", kLong},
      {Track, "1 ", kIllegal},
      {Bpm, "", kOk},
      {Bpm, "128.5", kOk},
      {Bpm, "0", kOk},
      {Bpm, "999.98", kOk},
      {Bpm, "999.99", kIllegal},  // out of range is reported as a character
      {Bpm, "1000", kIllegal},
      {Bpm, "12,5", kIllegal},
      {Bpm, "1.2.3", kOk},  // read up to the second point
      {Bpm, "999.9.", kOk},
      {Bpm, ".", kOk},
      {Bpm, "1000.00", kLong},
      {Bpm, "-1", kIllegal},
      {Bpm, "1e3", kIllegal},
  };
  for (const Case& c : cases) {
    auto f = make(c.kind);
    QString text = c.text;
    int pos = text.size();
    const bool ok = *c.error == 0;
    EXPECT_EQ(f->validate(text, pos), ok ? QValidator::Acceptable : QValidator::Invalid)
        << c.kind << " " << c.text.toStdString();
    EXPECT_EQ(text, c.text);
    if (!ok) {
      EXPECT_EQ(f->lastError(), c.error) << c.text.toStdString();
    }
  }
}

void focus(QLineEdit& field) {
  field.show();
  field.activateWindow();
  field.setFocus();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&field, 60000));
  ASSERT_TRUE(field.hasFocus());
}

TEST_F(Formatters, TypingIntoAFieldKeepsItsLastGoodText) {
  QLineEdit year;
  OVYearFormatter yf;
  yf.attachTo(&year);
  focus(year);
  QTest::keyClicks(&year, "20245");
  EXPECT_EQ(year.text(), "2024");
  EXPECT_EQ(beeps, 1);
  EXPECT_EQ(yf.lastError(), kLong);
  QTest::keyClick(&year, Qt::Key_Backspace);
  QTest::keyClicks(&year, "x");
  EXPECT_EQ(year.text(), "202");
  EXPECT_EQ(yf.lastError(), kIllegal);
  EXPECT_EQ(beeps, 2);

  QLineEdit bpm;
  OVBpmFormatter bf;
  bf.attachTo(&bpm);
  focus(bpm);
  QTest::keyClicks(&bpm, "128,5");  // the comma is refused, then 1285 is out of range
  EXPECT_EQ(bpm.text(), "128");
  bpm.clear();
  QTest::keyClicks(&bpm, "999.999");
  EXPECT_EQ(bpm.text(), "999.9");

  QLineEdit name;
  OVTextFormatter tf;
  tf.attachTo(&name);
  beeps = 0;
  name.setText(QString(300, 'a'));  // the program's fill, before the user works in the field
  EXPECT_EQ(beeps, 0);
  name.setText(QString(252, 'a'));
  focus(name);
  QTest::keyClicks(&name, "bc");
  EXPECT_EQ(name.text(), QString(252, 'a') + "b");
  EXPECT_EQ(beeps, 1);
  EXPECT_EQ(tf.lastError(), kText);
}

}  // namespace
