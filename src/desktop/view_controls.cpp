/*
 * Builds a view's controls from a table, one child widget per row: buttons, faders, knobs, meters,
 * a text display or a plain label, each placed at its rectangle and given its name. Buttons,
 * faders, knobs and progress bars have their action connected to one callback. Captions become
 * labels drawn on a button's face or under a fader or knob. Labels and indicators are finished
 * inside their own case and skip the shared steps, and leastViewSize works out how large a view
 * must be to show every child it holds.
 */
#include "src/desktop/view_controls.h"

#include <functional>

#include <QLabel>
#include <QPalette>

#include "src/desktop/ov_button.h"
#include "src/desktop/ov_knob.h"
#include "src/desktop/ov_meter.h"
#include "src/desktop/ov_slider.h"
#include "src/desktop/ov_text_led.h"

namespace desktop {

QColor panelColour() { return QColor(0x2e, 0x30, 0x36); }
QColor captionColour() { return QColor(0xa8, 0xb0, 0xbc); }
QColor textColour() { return QColor(0xee, 0xf0, 0xf4); }

QFont captionFont() {
  QFont f;
  f.setPointSizeF(7.5);
  f.setBold(true);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
  return f;
}

namespace {

// Labels let mouse events through, so a caption laid over a button's face leaves its clicks to the
// button.
QLabel* makeLabel(QWidget* parent, const QString& text, const QRect& r, QColor colour, const QFont& font,
                  Qt::Alignment align) {
  auto* l = new QLabel(text, parent);
  l->setGeometry(r);
  l->setFont(font);
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, colour);
  l->setPalette(pal);
  l->setAlignment(align);
  l->setAttribute(Qt::WA_TransparentForMouseEvents);
  return l;
}

// The ten entries go in pairs, down then up, in the order plain, Shift, Ctrl, Alt, and last the
// Apple setters.
void setNotes(OVButton* b, const int (&n)[10]) {
  b->setNoteDown(n[0]);
  b->setNoteUp(n[1]);
  b->setNoteDownShift(n[2]);
  b->setNoteUpShift(n[3]);
  b->setNoteDownCtrl(n[4]);
  b->setNoteUpCtrl(n[5]);
  b->setNoteDownAlt(n[6]);
  b->setNoteUpAlt(n[7]);
  b->setNoteDownApple(n[8]);
  b->setNoteUpApple(n[9]);
}

}  // namespace

void buildControls(QWidget* parent, const std::vector<ControlSpec>& table,
                   const std::function<void(OVView*)>& onAction) {
  for (const ControlSpec& s : table) {
    const QRect r(s.x, s.y, s.w, s.h);
    QWidget* w = nullptr;
    OVView* view = nullptr;
    bool captionBelow = false;
    switch (s.kind) {
      case ControlKind::Button:
      case ControlKind::ButtonOnUp:
      case ControlKind::ButtonToggle: {
        // The cast gives the inner conditional's arms one type, OVButton*, so the three button
        // kinds can share one pointer.
        OVButton* b = s.kind == ControlKind::Button       ? new OVButton(parent)
                      : s.kind == ControlKind::ButtonOnUp ? static_cast<OVButton*>(new OVButtonOnUp(parent))
                                                          : new OVButtonToggle(parent);
        setNotes(b, s.notes);
        w = view = b;
        break;
      }
      case ControlKind::Slider: {
        auto* c = new OVSlider(parent);
        c->setTag(s.tag);
        c->setMin(s.min);
        c->setMax(s.max);
        c->setDefaultValue(s.value);
        c->setCurrent(s.value);
        w = view = c;
        captionBelow = true;
        break;
      }
      case ControlKind::Knob: {
        auto* c = new OVKnob(parent);
        c->setTag(s.tag);
        c->setMin(s.min);
        c->setMax(s.max);
        c->setDefaultValue(s.value);
        c->setCurrent(s.value);
        w = view = c;
        captionBelow = true;
        break;
      }
      case ControlKind::Meter:
      case ControlKind::Progress: {
        OVMeter* c = s.kind == ControlKind::Meter ? new OVMeter(parent) : new OVProgress(parent);
        c->setMin(s.min);
        c->setMax(s.max);
        c->setCurrent(s.value);
        w = c;
        // A meter only shows a value, so view stays null and it is never connected to onAction; a
        // progress bar is.
        if (s.kind == ControlKind::Progress) view = c;
        break;
      }
      case ControlKind::TextLed: {
        auto* c = new OVTextLed(parent);
        c->setDigits(0);
        w = c;
        break;
      }
      case ControlKind::Label: {
        // A pointSize of 0 keeps the small caption font and caption colour; any other size takes
        // the default font at that size, the row's boldness and the brighter text colour.
        QFont f = s.pointSize > 0 ? QFont() : captionFont();
        if (s.pointSize > 0) {
          f.setPointSize(s.pointSize);
          f.setBold(s.bold);
        }
        const Qt::Alignment align = s.align ? Qt::Alignment(s.align) : (Qt::AlignLeft | Qt::AlignVCenter);
        QLabel* l = makeLabel(parent, QString::fromUtf8(s.caption ? s.caption : ""), r,
                              s.pointSize > 0 ? textColour() : captionColour(), f, align);
        l->setObjectName(QString::fromLatin1(s.name));
        // Skips the shared naming, geometry and wiring below, which makeLabel and the line above
        // have already done for the label.
        continue;
      }
      case ControlKind::Indicator: {
        QLabel* l = makeLabel(parent, QString::fromUtf8(s.caption), r, QColor(0x16, 0x18, 0x1c), captionFont(),
                              Qt::AlignCenter);
        l->setAutoFillBackground(true);
        QPalette pal = l->palette();
        pal.setColor(QPalette::Window, QColor(0x7c, 0xe0, 0x7c));
        l->setPalette(pal);
        l->setObjectName(QString::fromLatin1(s.name));
        l->hide();
        continue;
      }
    }
    // Every case that reaches this line has set w; a new kind that does not would dereference null
    // here.
    w->setObjectName(QString::fromLatin1(s.name));
    w->setGeometry(r);
    // A direct connection runs onAction at once in the emitting thread, and parent as context
    // drops the connection when parent is destroyed.
    if (view && onAction) QObject::connect(view, &OVView::action, parent, onAction, Qt::DirectConnection);
    if (!s.caption) continue;
    // Centred under the control, 1 pixel below it and 12 pixels wider on each side: a fader at
    // (100, 50), 20 by 80, gets its caption at (88, 131), 44 by 14.
    if (captionBelow) {
      makeLabel(parent, QString::fromUtf8(s.caption), QRect(s.x - 12, s.y + s.h + 1, s.w + 24, 14), captionColour(),
                captionFont(), Qt::AlignHCenter | Qt::AlignTop);
    } else {
      // On the button's face: dark on the light faces of the pressed and toggle images.
      QLabel* l = makeLabel(w, QString::fromUtf8(s.caption), QRect(0, 0, s.w, s.h), textColour(), captionFont(),
                            Qt::AlignCenter);
      l->setObjectName(QString::fromLatin1(s.name) + QStringLiteral("Caption"));
    }
  }
}

// Hidden children count too. With natural 300 by 200 and a child at (280, 10), 40 by 30, the
// child's right edge is 319, so the result is 320 by 200.
QSize leastViewSize(const QWidget* view, QSize natural) {
  QRect extent(QPoint(0, 0), natural);
  for (const QWidget* c : view->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) extent |= c->geometry();
  return QSize(extent.right() + 1, extent.bottom() + 1);
}

}  // namespace desktop
