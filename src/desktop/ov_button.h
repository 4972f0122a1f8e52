#pragma once
// Note buttons of the decks. A press sends a note number and a velocity chosen by the modifier
// keys held at the press (Shift, then Control, then Option/Alt, then Command/Meta, else none);
// a note number of 0 sends nothing. Receivers read cmd() and velocity() from the sender during
// the action: velocity 0 is a note off.
//   OVButton        momentary: note on at the press, note off at the release.
//   OVButtonOnUp    fires on release inside the button: note on then note off at once.
//   OVButtonToggle  each click flips it: note on when it goes down, note off when it comes up.

#include "src/desktop/ov_view.h"

class OVButton : public OVView {
  Q_OBJECT
  Q_PROPERTY(int noteDown READ noteDown WRITE setNoteDown)
  Q_PROPERTY(int noteUp READ noteUp WRITE setNoteUp)
  Q_PROPERTY(int shiftNoteDown READ noteDownShift WRITE setNoteDownShift)
  Q_PROPERTY(int shiftNoteUp READ noteUpShift WRITE setNoteUpShift)
  Q_PROPERTY(int ctrlNoteDown READ noteDownCtrl WRITE setNoteDownCtrl)
  Q_PROPERTY(int ctrlNoteUp READ noteUpCtrl WRITE setNoteUpCtrl)
  Q_PROPERTY(int altNoteDown READ noteDownAlt WRITE setNoteDownAlt)
  Q_PROPERTY(int altNoteUp READ noteUpAlt WRITE setNoteUpAlt)
  Q_PROPERTY(int appleNoteDown READ noteDownApple WRITE setNoteDownApple)
  Q_PROPERTY(int appleNoteUp READ noteUpApple WRITE setNoteUpApple)
  Q_PROPERTY(QString imageUp READ imageUpName WRITE setImageUpName)
  Q_PROPERTY(QString imageDown READ imageDownName WRITE setImageDownName)

 public:
  explicit OVButton(QWidget* parent = nullptr);

  int noteDown() const { return m_noteDown; }
  void setNoteDown(int v) { m_noteDown = v; }
  int noteUp() const { return m_noteUp; }
  void setNoteUp(int v) { m_noteUp = v; }
  int noteDownShift() const { return m_shiftNoteDown; }
  void setNoteDownShift(int v) { m_shiftNoteDown = v; }
  int noteUpShift() const { return m_shiftNoteUp; }
  void setNoteUpShift(int v) { m_shiftNoteUp = v; }
  int noteDownCtrl() const { return m_ctrlNoteDown; }
  void setNoteDownCtrl(int v) { m_ctrlNoteDown = v; }
  int noteUpCtrl() const { return m_ctrlNoteUp; }
  void setNoteUpCtrl(int v) { m_ctrlNoteUp = v; }
  int noteDownAlt() const { return m_altNoteDown; }
  void setNoteDownAlt(int v) { m_altNoteDown = v; }
  int noteUpAlt() const { return m_altNoteUp; }
  void setNoteUpAlt(int v) { m_altNoteUp = v; }
  int noteDownApple() const { return m_appleNoteDown; }
  void setNoteDownApple(int v) { m_appleNoteDown = v; }
  int noteUpApple() const { return m_appleNoteUp; }
  void setNoteUpApple(int v) { m_appleNoteUp = v; }

  QPixmap imageUp() const { return m_imageUp; }
  void setImageUp(const QPixmap& image);
  QPixmap imageDown() const { return m_imageDown; }
  void setImageDown(const QPixmap& image);
  QString imageUpName() const { return m_imageUpName; }
  void setImageUpName(const QString& name);
  QString imageDownName() const { return m_imageDownName; }
  void setImageDownName(const QString& name);

  bool down() const { return m_down; }
  // Shows the pressed or released look; sends nothing.
  void setDown(bool down);

  int cmd() const { return m_cmd; }
  int velocity() const { return m_velocity; }

  QSize sizeHint() const override;

 protected:
  OVButton(const QString& upImage, const QString& downImage, QWidget* parent);

  // Sets cmd and velocity from the pair that the press's modifier keys choose.
  void choosePair();
  void showDown(bool down);

  bool startTrackingAt(QPointF point) override;
  bool continueTracking(QPointF last, QPointF current) override;
  void stopTracking(QPointF last, QPointF stop, bool mouseIsUp) override;
  void paintEvent(QPaintEvent* event) override;

  int m_cmd = 0;
  int m_velocity = 0;

 private:
  int m_noteDown = 0, m_noteUp = 0;
  int m_shiftNoteDown = 0, m_shiftNoteUp = 0;
  int m_ctrlNoteDown = 0, m_ctrlNoteUp = 0;
  int m_altNoteDown = 0, m_altNoteUp = 0;
  int m_appleNoteDown = 0, m_appleNoteUp = 0;
  QPixmap m_imageUp, m_imageDown;
  QString m_imageUpName, m_imageDownName;
  bool m_down = false;
};

class OVButtonOnUp : public OVButton {
  Q_OBJECT

 public:
  explicit OVButtonOnUp(QWidget* parent = nullptr);

 protected:
  bool startTrackingAt(QPointF point) override;
  bool continueTracking(QPointF last, QPointF current) override;
  void stopTracking(QPointF last, QPointF stop, bool mouseIsUp) override;

 private:
  bool inside(QPointF p) const { return p.x() >= 0 && p.y() >= 0 && p.x() < width() && p.y() < height(); }
};

class OVButtonToggle : public OVButton {
  Q_OBJECT

 public:
  explicit OVButtonToggle(QWidget* parent = nullptr);

 protected:
  bool startTrackingAt(QPointF point) override;
  void stopTracking(QPointF last, QPointF stop, bool mouseIsUp) override;
};
