#pragma once
// A label that shows its text in the bold system font, at the size its font had.

#include <QLabel>

class BoldTextField : public QLabel {
  Q_OBJECT

 public:
  explicit BoldTextField(QWidget* parent = nullptr) : QLabel(parent) {
    QFont f = font();
    f.setBold(true);
    setFont(f);
  }
};
