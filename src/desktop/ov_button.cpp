/*
 * Implements the three note-button behaviours on top of OVView's press, move and release tracking
 * hooks, and each subclass decides at which hook sendAction fires. choosePair loads m_cmd and
 * m_velocity from the modifier pair, and receivers read them during sendAction. Before a note-off
 * send the code sets m_velocity to 0. Momentary and on-release buttons clear m_cmd when tracking
 * stops. A toggle keeps its last pair until the next click chooses again.
 */
#include "src/desktop/ov_button.h"

#include <QPaintEvent>
#include <QPainter>

OVButton::OVButton(QWidget* parent)
    : OVButton(QStringLiteral("demobtnup"), QStringLiteral("demobtndown"), parent) {}

OVButton::OVButton(const QString& upImage, const QString& downImage, QWidget* parent)
    : OVView(parent) {
  setImageUpName(upImage);
  setImageDownName(downImage);
}

// Sized by the up image in device-independent pixels, so a double-density 88×56 image still asks
// for 44×28; with no image it falls back to 44×28.
QSize OVButton::sizeHint() const {
  const QSize s = m_imageUp.deviceIndependentSize().toSize();
  return s.isEmpty() ? QSize(44, 28) : s;
}

void OVButton::setImageUp(const QPixmap& image) {
  m_imageUp = image;
  update();
}

void OVButton::setImageDown(const QPixmap& image) {
  m_imageDown = image;
  update();
}

void OVButton::setImageUpName(const QString& name) {
  m_imageUpName = name;
  setImageUp(imageNamed(name));
}

void OVButton::setImageDownName(const QString& name) {
  m_imageDownName = name;
  setImageDown(imageNamed(name));
}

void OVButton::setDown(bool down) { showDown(down); }

void OVButton::showDown(bool down) {
  m_down = down;
  update();
}

void OVButton::choosePair() {
  const int flags = mouseDownFlags();
  // Only the first held modifier in this order counts: Shift with Control held picks the Shift
  // pair, and Control with Option picks the Control pair.
  if (flags & kShift) {
    m_cmd = m_shiftNoteDown, m_velocity = m_shiftNoteUp;
  } else if (flags & kControl) {
    m_cmd = m_ctrlNoteDown, m_velocity = m_ctrlNoteUp;
  } else if (flags & kOption) {
    m_cmd = m_altNoteDown, m_velocity = m_altNoteUp;
  } else if (flags & kCommand) {
    m_cmd = m_appleNoteDown, m_velocity = m_appleNoteUp;
  } else {
    m_cmd = m_noteDown, m_velocity = m_noteUp;
  }
}

void OVButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  drawAtOrigin(p, m_down ? m_imageDown : m_imageUp);
}

bool OVButton::startTrackingAt(QPointF) {
  showDown(true);
  choosePair();
  // The pair chosen here stays in m_cmd until stopTracking, so letting go of the modifiers before
  // the release does not change which note is turned off.
  if (m_cmd != 0) sendAction();  // note on
  return true;
}

bool OVButton::continueTracking(QPointF, QPointF) { return true; }

void OVButton::stopTracking(QPointF, QPointF, bool) {
  showDown(false);
  // The same note is sent again at velocity 0, which receivers take as its note off.
  m_velocity = 0;
  if (m_cmd != 0) sendAction();  // note off
  m_cmd = 0;
}

OVButtonOnUp::OVButtonOnUp(QWidget* parent)
    : OVButton(QStringLiteral("demodelayup"), QStringLiteral("demodelaydown"), parent) {}

bool OVButtonOnUp::startTrackingAt(QPointF) {
  showDown(true);
  return true;
}

// Leaving the button returns false; the tests show that this ends the tracking with the button
// drawn up and nothing sent.
bool OVButtonOnUp::continueTracking(QPointF, QPointF point) { return inside(point); }

void OVButtonOnUp::stopTracking(QPointF, QPointF stop, bool mouseIsUp) {
  showDown(false);
  choosePair();
  // Fires only for a release inside the button, and both notes go out within this one call, with
  // the velocity zeroed between them.
  if (mouseIsUp && inside(stop) && m_cmd != 0) {
    sendAction();  // note on
    m_velocity = 0;
    sendAction();  // note off
  }
  m_cmd = 0;
}

OVButtonToggle::OVButtonToggle(QWidget* parent)
    : OVButton(QStringLiteral("demotoggleup"), QStringLiteral("demotoggledown"), parent) {}

bool OVButtonToggle::startTrackingAt(QPointF) {
  choosePair();
  // The look flips even when the chosen pair has no note, so the button can show down without
  // having sent anything.
  showDown(!down());
  if (m_cmd == 0) return false;
  // Going down sends the pair's velocity; going up sends the same note at velocity 0 without a
  // note on before it.
  if (!down()) m_velocity = 0;
  sendAction();
  return false;  // a click, not a drag
}

void OVButtonToggle::stopTracking(QPointF, QPointF, bool) {}
