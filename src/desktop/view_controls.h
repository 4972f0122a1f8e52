#pragma once
// The deck and mixer views are laid out in code from one table of control data each: where every
// control stands, what it is called (its outlet name, which tests find it by), its tag, its range
// and the note numbers of a button. A caption, when given, is drawn on a button or under a control.

#include <functional>
#include <vector>

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

class OVView;

namespace desktop {

enum class ControlKind { Button, ButtonOnUp, ButtonToggle, Slider, Knob, Meter, Progress, TextLed, Label, Indicator };

struct ControlSpec {
  ControlKind kind;
  const char* name;  // objectName
  int x, y, w, h;
  int tag = 0;
  float min = 0, max = 0, value = 0;
  // Buttons: note and velocity plainly, with Shift, Control, Option (Alt) and Command (Meta).
  int notes[10] = {};
  const char* caption = nullptr;  // on a button; under a knob or fader; a label's initial text
  int align = 0;                  // labels: Qt alignment flags, 0 for left and vertically centred
  int pointSize = 0;              // labels: 0 for the view's small font
  bool bold = false;
};

// The views' colours and faces.
QColor panelColour();
QColor captionColour();
QColor textColour();
QFont captionFont();

// Creates the controls of the table as children of parent, each at its place and named; an
// action of a value control or button is connected to onAction. Captions of knobs and faders
// become labels under them.
void buildControls(QWidget* parent, const std::vector<ControlSpec>& table,
                   const std::function<void(OVView*)>& onAction);

// The least size at which every control of a view shows whole: its own size for them, or more
// where a control (shown or not) reaches further. The controls stand at fixed places, so a view
// made smaller cuts off those at its right or bottom.
QSize leastViewSize(const QWidget* view, QSize natural);

}  // namespace desktop
