/*
 * Builds the mixer panel from a static control table and sends every control change to the engine.
 * buildControls creates the widgets with a callback: buttons go to sendMidiNote and the others to
 * sendMidiController. The constructor then caches widget pointers by object name, and
 * sendMidiController and onIdle depend on them. The crossfader slider scales the two player
 * volumes. onIdle turns the polled master level into the two meters on each idle tick, but only
 * for channels 1 to 3.
 */
#include "src/desktop/controller_mixer.h"

#include <cstdint>

#include "engine/event_bridge.h"
#include "src/desktop/desktop_engine.h"
#include "src/desktop/ov_button.h"
#include "src/desktop/ov_knob.h"
#include "src/desktop/ov_meter.h"
#include "src/desktop/ov_slider.h"

using desktop::ControlKind;
using desktop::ControlSpec;
using namespace OrvaneSDK;

namespace {

// The fields are kind, name, x, y, width, height, tag, minimum, maximum and starting value.
ControlSpec knob(const char* name, int x, int y, int tag, const char* caption) {
  // 0 .. 127 as the mixer takes them; 100 is 0 dB.
  ControlSpec s{ControlKind::Knob, name, x, y, 35, 44, tag, 0, 127, 100};
  s.caption = caption;
  return s;
}

// Pre-listen of a player's channel on the monitor output: mixer notes 1 and 2, on while down.
ControlSpec cue(const char* name, int x, int y, int note) {
  // notes[1] is the velocity that sendMidiNote sends while the button is down.
  ControlSpec s{ControlKind::ButtonToggle, name, x, y, 44, 28};
  s.notes[0] = note;
  s.notes[1] = 127;
  s.caption = "CUE";
  return s;
}

ControlSpec label(const char* name, int x, int y, int w, const char* text) {
  ControlSpec s{ControlKind::Label, name, x, y, w, 14};
  s.caption = text;
  s.align = Qt::AlignCenter;
  return s;
}

// The object names given here are the ones the constructor's findChild calls look up.
std::vector<ControlSpec> makeTable() {
  return {
      label("captionMixer", 72, 6, 100, "MIXER"),
      label("captionA", 18, 6, 44, "A"),
      label("captionB", 182, 6, 44, "B"),
      knob("volumePlayerA", 22, 24, ControllerMixer::kTagVolumeA, "VOLUME"),
      cue("cuePlayerA", 18, 92, 1),
      knob("volumePlayerB", 187, 24, ControllerMixer::kTagVolumeB, "VOLUME"),
      cue("cuePlayerB", 182, 92, 2),
      knob("master", 22, 150, ControllerMixer::kTagMaster, "MASTER"),
      knob("monitor", 187, 150, ControllerMixer::kTagMonitor, "MONITOR"),
      // 0 .. 5: the floor of the master level (-9.2 dB) at 0, its ceiling (+3.5 dB) at 5.
      {ControlKind::Meter, "meterLeft", 104, 24, 12, 200, 0, 0, 5, 0},
      {ControlKind::Meter, "meterRight", 128, 24, 12, 200, 0, 0, 5, 0},
      label("captionLevel", 98, 226, 48, "L    R"),
      {ControlKind::Slider, "sliderCrossFader", 12, 250, 220, 40, ControllerMixer::kTagCrossfader, -100, 100, 0,
       {}, "CROSSFADER"},
  };
}

// Truncated toward zero and cut to a signed byte, the width of a controller value.
int32_t controllerByte(double v) { return int32_t(int8_t(uint8_t(int32_t(v) & 0xFF))); }

}  // namespace

// Built once on first use and shared by every mixer.
const std::vector<ControlSpec>& ControllerMixer::controlTable() {
  static const std::vector<ControlSpec> table = makeTable();
  return table;
}

ControllerMixer::ControllerMixer(QWidget* parent) : QWidget(parent) {
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, desktop::panelColour());
  setPalette(pal);
  // A control is told apart by its type alone: any OVButton sends a note, and everything else
  // sends a controller for its tag.
  desktop::buildControls(this, controlTable(), [this](OVView* sender) {
    if (qobject_cast<OVButton*>(sender))
      sendMidiNote(sender);
    else
      sendMidiController(sender);
  });
  // These lookups must find their widgets, since the slider and meters are later used without a
  // null check.
  master = findChild<OVKnob*>(QStringLiteral("master"));
  monitor = findChild<OVKnob*>(QStringLiteral("monitor"));
  volumePlayerA = findChild<OVKnob*>(QStringLiteral("volumePlayerA"));
  volumePlayerB = findChild<OVKnob*>(QStringLiteral("volumePlayerB"));
  sliderCrossFader = findChild<OVSlider*>(QStringLiteral("sliderCrossFader"));
  meterLeft = findChild<OVMeter*>(QStringLiteral("meterLeft"));
  meterRight = findChild<OVMeter*>(QStringLiteral("meterRight"));
  // Registered for idle ticks here and removed in the destructor, so a destroyed mixer gets no
  // more ticks.
  OVIdleCenter::defaultCenter()->addListener(this);
}

ControllerMixer::~ControllerMixer() { OVIdleCenter::defaultCenter()->removeListener(this); }

QSize ControllerMixer::sizeHint() const { return QSize(244, 306); }

QSize ControllerMixer::minimumSizeHint() const { return desktop::leastViewSize(this, sizeHint()); }

void ControllerMixer::sendMidiNote(OVView* sender) {
  auto* b = static_cast<OVButton*>(sender);
  // The channel goes in the upper 16 bits and the button's command in the lower ones. For channel
  // 3, cue A gives (3 << 16) + 1.
  const uintptr_t p1 = (uintptr_t(iMidiChannel) << 16) + uintptr_t(b->cmd());
  // The velocity goes in the upper half of the parameter. For example, 127 is sent as 127 << 16,
  // and a velocity of 0 sends note-off instead.
  if (b->velocity() != 0)
    desktop::postToEngine(CMD_NOTEON, p1, IntToParam(int32_t(int8_t(uint8_t(b->velocity() & 0xFF))) * 65536));
  else
    desktop::postToEngine(CMD_NOTEOFF, p1, 0);
}

void ControllerMixer::sendMidiController(OVView* sender) {
  const int t = sender->property("tag").toInt();
  // The crossfader has no controller of its own. It resends A and then B so that both pick up the
  // new scaling.
  if (t == kTagCrossfader) {
    sendMidiController(volumePlayerA);
    sendMidiController(volumePlayerB);
    return;
  }
  const float cur = sender->property("current").toFloat();
  const float xf = sliderCrossFader->current();
  int32_t v = controllerByte(cur);
  if (t == kTagVolumeA) {
    // Moving toward B lowers A by xf percent. With cur = 127 and xf = 25, 127 − 31.75 = 95.25 is
    // sent as 95. At xf = 100, A drops to 0.
    if (xf > 0) v = controllerByte(double(cur) - double(cur * xf) * 0.01);
    // For a volume, a negative byte is clamped to 0. This covers values of 128 and above, which
    // wrap negative.
    if (v < 0) v = 0;
  } else if (t == kTagVolumeB) {
    // Moving toward A lowers B the same way. With cur = 100 and xf = −50, B is sent as 50.
    if (xf < 0) v = controllerByte(double(cur) + double(cur * xf) * 0.01);
    if (v < 0) v = 0;
  }
  // A negative value of another control is sent as its signed byte; the mixer reads the low byte.
  desktop::postToEngine(CMD_CONTROLLER, (uintptr_t(iMidiChannel) << 16) + uintptr_t(t), IntToParam(v));
}

void ControllerMixer::onIdle(OVIdleCenter*) {
  // Channel 0, before the main window sets one, and any channel beyond 3 leave the meters alone.
  if (iMidiChannel < 1 || iMidiChannel > 3) return;
  // The upper 16 bits hold the signed left level and the lower 16 bits the right. The shift on a
  // signed int keeps the left level's sign.
  const int32_t w = GPolledDeviceParams[iMidiChannel][2].load(std::memory_order_relaxed);
  constexpr double kFactor = 0.04724409448818898;  // 6 / 127
  // The level is scaled by 6/127, cut toward zero and moved up by 4. For example, −92 gives −4 + 4
  // = 0, 35 gives 1 + 4 = 5, and 0 gives 4.
  meterLeft->setCurrent(float(int16_t(int32_t((w >> 16) * kFactor) + 4)));
  meterRight->setCurrent(float(int16_t(int32_t(int16_t(w & 0xFFFF) * kFactor) + 4)));
}
