/*
 * Draws one player deck and carries its traffic both ways. The widgets are built once from a
 * static control table, and a single callback sends the pitch fader, the progress bar and every
 * button to their own handlers. These post commands to the engine with the MIDI channel in the
 * upper 16 bits of the first parameter. setMidiChannel has to run before the deck shows anything:
 * it subscribes to that channel's player events for the track details, loop state, cue point and
 * sync lock. onIdle then polls the channel's shared device values on every idle tick for the level
 * meters, the progress bar and both times. fBpm, fRatio, lLength, bInLoop and the tracking flag
 * carry state between the event handlers and the poll.
 */
#include "src/desktop/controller_player.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <utility>

#include <QPainter>
#include <QVariant>

#include "engine/event_bridge.h"
#include "player/player_codes.h"
#include "recordcase/track.h"
#include "src/desktop/desktop_engine.h"
#include "src/desktop/ov_button.h"
#include "src/desktop/ov_meter.h"
#include "src/desktop/ov_slider.h"
#include "src/desktop/ov_text_led.h"

using desktop::ControlKind;
using desktop::ControlSpec;
using namespace OrvaneSDK;

namespace {

constexpr int kAlignRight = Qt::AlignRight | Qt::AlignVCenter;
constexpr int kAlignCentre = Qt::AlignCenter;
// A sync lock waiting for its bar blinks the SYNC button at this many idle ticks per phase (0.5 s).
constexpr int kSyncBlinkTicks = 15;

// Two rows of note buttons; each sends its note with velocity 127, some a second note with Shift.
ControlSpec button(const char* name, int x, int y, int note, const char* caption, int shiftNote = 0) {
  // Every button is 44 by 28. notes holds pairs of note and velocity: the first pair is always
  // set, the second only when shiftNote is non-zero.
  ControlSpec s{ControlKind::Button, name, x, y, 44, 28};
  s.notes[0] = note;
  s.notes[1] = 127;
  if (shiftNote) {
    s.notes[2] = shiftNote;
    s.notes[3] = 127;
  }
  s.caption = caption;
  return s;
}

ControlSpec label(const char* name, int x, int y, int w, int h, const char* text, int pointSize = 0,
                  bool bold = false, int align = 0) {
  ControlSpec s{ControlKind::Label, name, x, y, w, h};
  s.caption = text;
  s.pointSize = pointSize;
  s.bold = bold;
  s.align = align;
  return s;
}

ControlSpec led(const char* name, int x, int y) { return ControlSpec{ControlKind::TextLed, name, x, y, 36, 24}; }

std::vector<ControlSpec> makeTable() {
  // step is a button's width of 44 plus a gap of 8; the two rows sit at y 170 and y 204, 34 apart.
  constexpr int bx = 12, by1 = 170, by2 = 204, step = 52;
  std::vector<ControlSpec> t = {
      label("deckName", 12, 8, 80, 14, ""),
      label("title", 12, 22, 394, 22, "", 13, true),
      label("artist", 12, 44, 394, 18, "", 10),
      label("kind", 12, 66, 60, 16, "", 9),
      label("bitRate", 72, 66, 70, 16, "", 9),
      label("sampleRate", 142, 66, 60, 16, "", 9),
      label("channels", 202, 66, 70, 16, "", 9),
      {ControlKind::Indicator, "bpmIndicator", 292, 67, 32, 14, 0, 0, 0, 0, {}, "BPM"},
      label("bpm", 326, 63, 80, 22, "", 13, true, kAlignRight),
      label("captionElapsed", 12, 90, 120, 12, "ELAPSED"),
      led("elapsedMinutes", 12, 104),
      label("colonElapsed", 48, 104, 10, 24, ":", 14, true, kAlignCentre),
      led("elapsedSeconds", 58, 104),
      label("dotElapsed", 94, 104, 10, 24, ".", 14, true, kAlignCentre),
      led("elapsedFrames", 104, 104),
      // Between the two times: where the cue point lies, and whether the deck loops.
      label("cuePoint", 146, 92, 126, 16, "", 10, false, kAlignCentre),
      {ControlKind::Indicator, "loopIndicator", 190, 112, 38, 14, 0, 0, 0, 0, {}, "LOOP"},
      label("captionRemaining", 286, 90, 120, 12, "REMAINING", 0, false, kAlignRight),
      led("remainingMinutes", 278, 104),
      label("colonRemaining", 314, 104, 10, 24, ":", 14, true, kAlignCentre),
      led("remainingSeconds", 324, 104),
      label("dotRemaining", 360, 104, 10, 24, ".", 14, true, kAlignCentre),
      led("remainingFrames", 370, 104),
      {ControlKind::Progress, "progress", 8, 144, 400, 12, 0, 0, 100, 0},
      button("buttonCue", bx, by1, NOTE_CUE, "CUE"),
      button("buttonPlay", bx + step, by1, NOTE_PLAY, "PLAY"),
      button("buttonStop", bx + 2 * step, by1, NOTE_STOP, "STOP"),
      button("buttonSearchBack", bx + 3 * step, by1, NOTE_SEARCHREV, "<<"),
      button("buttonSearchForward", bx + 4 * step, by1, NOTE_SEARCHFWD, ">>"),
      button("buttonNudgeBack", bx + 5 * step, by1, NOTE_NUDGEBACK, "-"),
      button("buttonNudgeForward", bx + 6 * step, by1, NOTE_NUDGEFWD, "+"),
      button("buttonLoad", bx, by2, 100, "LOAD", NOTE_UNLOAD),
      button("buttonStoreCue", bx + step, by2, NOTE_STORECUE, "SET", NOTE_CLEARCUE),
      button("buttonPrevCue", bx + 2 * step, by2, NOTE_PREVCUE, "|<"),
      button("buttonNextCue", bx + 3 * step, by2, NOTE_NEXTCUE, ">|"),
      button("buttonLoopIn", bx + 4 * step, by2, NOTE_LOOPIN, "IN", NOTE_RELOOP),
      button("buttonLoopOut", bx + 5 * step, by2, NOTE_LOOPOUT, "OUT"),
      button("buttonSync", bx + 6 * step, by2, NOTE_SYNCLOCK, "SYNC"),
      {ControlKind::Meter, "meterLeft", 420, 22, 9, 150, 0, 0, 127, 0},
      {ControlKind::Meter, "meterRight", 432, 22, 9, 150, 0, 0, 127, 0},
      label("captionLevel", 416, 176, 30, 12, "L  R", 0, false, kAlignCentre),
      // Tag 1 gives the fader the face with the marked centre.
      {ControlKind::Slider, "pitch", 448, 8, 40, 220, 1, -ControllerPlayer::kPitchRange,
       ControllerPlayer::kPitchRange, 0, {}, "PITCH"},
  };
  return t;
}

// What the track shows, read the way the track detail wrapper reads it.
QString text(const char* s) { return QString::fromUtf8(s ? s : ""); }

template <class F>
QString buffered(F read, unsigned size) {
  std::vector<char> buf(size, 0);
  const char* s = read(buf.data(), size);
  return text(s);
}

}  // namespace

const std::vector<ControlSpec>& ControllerPlayer::controlTable() {
  // Built on the first call and shared by every player after that.
  static const std::vector<ControlSpec> table = makeTable();
  return table;
}

ControllerPlayer::ControllerPlayer(QWidget* parent) : QWidget(parent) {
  ovRegisterDigitalFont();
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, desktop::panelColour());
  setPalette(pal);
  // The lambda reads pitch and progress only when a control fires, and by then the lookups below
  // have set them.
  desktop::buildControls(this, controlTable(), [this](OVView* sender) {
    if (sender == static_cast<OVView*>(pitch))
      changePitch(sender);
    else if (sender == static_cast<OVView*>(progress))
      changeProgress(sender);
    else
      sendMidiNote(sender);
  });
  auto led = [this](const char* n) { return findChild<OVTextLed*>(QString::fromLatin1(n)); };
  auto lab = [this](const char* n) { return findChild<QLabel*>(QString::fromLatin1(n)); };
  elapsedMinutes = led("elapsedMinutes");
  elapsedSeconds = led("elapsedSeconds");
  elapsedFrames = led("elapsedFrames");
  remainingMinutes = led("remainingMinutes");
  remainingSeconds = led("remainingSeconds");
  remainingFrames = led("remainingFrames");
  artist = lab("artist");
  bitRate = lab("bitRate");
  bpm = lab("bpm");
  channels = lab("channels");
  kind = lab("kind");
  sampleRate = lab("sampleRate");
  title = lab("title");
  deckName = lab("deckName");
  bpmIndicator = lab("bpmIndicator");
  progress = findChild<OVProgress*>(QStringLiteral("progress"));
  meterLeft = findChild<OVMeter*>(QStringLiteral("meterLeft"));
  meterRight = findChild<OVMeter*>(QStringLiteral("meterRight"));
  pitch = findChild<OVSlider*>(QStringLiteral("pitch"));
  buttonSync = findChild<OVButton*>(QStringLiteral("buttonSync"));
  cuePoint = lab("cuePoint");
  loopIndicator = lab("loopIndicator");
  // Idle ticks drive onIdle from here on; the destructor removes the listener.
  OVIdleCenter::defaultCenter()->addListener(this);
}

ControllerPlayer::~ControllerPlayer() {
  // The observers capture this, so they are disconnected before the widget goes away.
  for (auto& c : m_observed) QObject::disconnect(c);
  OVIdleCenter::defaultCenter()->removeListener(this);
}

// Fits the table: the pitch fader ends at x 488, and the lower row of buttons at y 232.
QSize ControllerPlayer::sizeHint() const { return QSize(500, 246); }

QSize ControllerPlayer::minimumSizeHint() const { return desktop::leastViewSize(this, sizeHint()); }

void ControllerPlayer::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  // A hairline around the time block, as on a hardware deck's display.
  QPainter p(this);
  p.setPen(QColor(0x48, 0x4c, 0x55));
  // The half-pixel offsets put the one-pixel pen on pixel centres; the rectangle spans y 86.5 to
  // 134.5 around the LEDs at y 104.
  p.drawRoundedRect(QRectF(6.5, 86.5, 404, 48), 4, 4);
}

void ControllerPlayer::setMidiChannel(int channel) {
  iMidiChannel = channel;
  // The previous channel's subscriptions are dropped first, so a deck never hears two channels.
  for (auto& c : m_observed) QObject::disconnect(c);
  m_observed.clear();
  // What another player reported is not this one's.
  cuePoint->clear();
  onSyncLock(SyncState::Off);
  // Only channels 1 and 2 have a deck name; any other channel leaves the label empty.
  deckName->setText(channel == 1 ? QStringLiteral("DECK A") : channel == 2 ? QStringLiteral("DECK B") : QString());
  NotificationHub* hub = NotificationHub::defaultCenter();
  auto observe = [&](uint32_t code, NotificationHub::Observer o) {
    m_observed.push_back(hub->addObserver(GetEventString(uint32_t(channel), code), this, std::move(o)));
  };
  observe(PLYEVT_LOADED, [this](const QVariantMap& info) { onLoad(info); });
  observe(PLYEVT_UNLOADED, [this](const QVariantMap&) { onUnload(); });
  observe(PLYEVT_LENGTH, [this](const QVariantMap& info) { onPlayLength(info); });
  observe(PLYEVT_PITCH, [this](const QVariantMap& info) { onPitch(info); });
  observe(PLYEVT_LOOPCREATED, [this](const QVariantMap&) {
    bInLoop = true;
    loopIndicator->show();
  });
  observe(PLYEVT_LOOPEXIT, [this](const QVariantMap&) {
    bInLoop = false;
    loopIndicator->hide();
  });
  observe(PLYEVT_CUESTORED, [this](const QVariantMap& info) { onCueStored(info, false); });
  observe(PLYEVT_CUEENDSTORED, [this](const QVariantMap& info) { onCueStored(info, true); });
  observe(PLYEVT_SYNCPENDING, [this](const QVariantMap&) { onSyncLock(SyncState::Pending); });
  observe(PLYEVT_SYNCLOCK, [this](const QVariantMap& info) {
    // A non-zero first parameter means locked; zero turns the lock off.
    const bool on = info.value(QString::fromLatin1(StovraParam1)).toULongLong() != 0;
    onSyncLock(on ? SyncState::Locked : SyncState::Off);
  });
}

void ControllerPlayer::onSyncLock(SyncState state) {
  eSync = state;
  // Resetting the counter makes a new pending phase start with the button down.
  iSyncBlink = 0;
  showSync();
}

void ControllerPlayer::showSync() {
  // Under the user's hand the button keeps its pressed look.
  if (buttonSync->isTracking()) return;
  if (eSync == SyncState::Pending)
    buttonSync->setDown(iSyncBlink / kSyncBlinkTicks % 2 == 0);
  else
    buttonSync->setDown(eSync == SyncState::Locked);
}

void ControllerPlayer::onCueStored(const QVariantMap& info, bool withdrawn) {
  // Slot 0 is the deck's cue point (and a loop's start); the slots above it hold loop ends.
  if (info.value(QString::fromLatin1(StovraParam1)).toULongLong() != 0) return;
  if (withdrawn) {
    cuePoint->clear();
    return;
  }
  // For 125430 ms the text is "CUE 02:05.43": 2 minutes, 125 % 60 = 5 seconds, 430 / 10 = 43
  // hundredths.
  const uint64_t ms = info.value(QString::fromLatin1(StovraParam2)).toULongLong();
  char buf[32];
  std::snprintf(buf, sizeof buf, "CUE %02u:%02u.%02u", unsigned(ms / 60000 % 100), unsigned(ms / 1000 % 60),
                unsigned(ms % 1000 / 10));
  cuePoint->setText(QString::fromLatin1(buf));
}

void ControllerPlayer::onLoad(const QVariantMap& info) {
  const TrackRef ref = info.value(QString::fromLatin1(StovraParam1)).value<TrackRef>();
  Orvane::Recordcase::OVTrack* t = ref.get();
  // A load event without a track leaves every label as it was.
  if (!t) return;
  // A long name is cut with an ellipsis at its field's end; the whole of it is the tool tip.
  for (auto [field, value] : {std::pair{artist, text(t->Artist())}, std::pair{title, text(t->Name())}}) {
    field->setText(field->fontMetrics().elidedText(value, Qt::ElideRight, field->width()));
    field->setToolTip(value);
  }
  char buf[64];
  // For example, 44100 gives "44.1k", and a bit rate of 320000 gives "320 k".
  std::snprintf(buf, sizeof buf, "%0.1fk", t->SampleRate() / 1000.0);
  sampleRate->setText(QString::fromLatin1(buf));
  channels->setText(buffered([t](char* b, unsigned n) { return t->Channels(b, n); }, 40));
  std::snprintf(buf, sizeof buf, "%d k", int(t->BitRate() / 1000));
  bitRate->setText(QString::fromLatin1(buf));
  kind->setText(buffered([t](char* b, unsigned n) { return t->FormatShort(b, n); }, 20));
  const QString bpmText = buffered([t](char* b, unsigned n) { return t->BPM(b, n); }, 40);
  // Without a BPM text the BPM label and its indicator stay as onUnload left them.
  if (!bpmText.isEmpty()) {
    fBpm = float(t->BPM());
    if (fRatio == 1.0f)
      bpm->setText(bpmText);
    else
      showBpm();
    bpmIndicator->show();
  }
}

void ControllerPlayer::showBpm() {
  char buf[32];
  // The track's tempo scaled by the pitch ratio, e.g. 120 at 1.02 shows "122.40".
  std::snprintf(buf, sizeof buf, "%0.2f", double(fBpm * fRatio));
  bpm->setText(QString::fromLatin1(buf));
}

void ControllerPlayer::onUnload() {
  fBpm = 0;
  lLength = 0;
  // The deck's cue slots empty with the track, and a lock still waiting for its bar is dropped.
  cuePoint->clear();
  // Only a lock that is on or pending is reset, so the button is not redrawn needlessly.
  if (eSync != SyncState::Off) onSyncLock(SyncState::Off);
  for (QLabel* l : {artist, title, bpm, sampleRate, channels, bitRate, kind}) {
    l->clear();
    l->setToolTip(QString());
  }
  bpmIndicator->hide();
}

void ControllerPlayer::onPlayLength(const QVariantMap& info) {
  // The length in ms; the bar is reset to the 0 to 100 range used by onIdle.
  lLength = int32_t(info.value(QString::fromLatin1(StovraParam1)).toULongLong());
  progress->setMax(100);
  progress->setMin(0);
  progress->setCurrent(0);
}

void ControllerPlayer::onPitch(const QVariantMap& info) {
  const float r = info.value(QString::fromLatin1(StovraParam1)).toFloat();
  fRatio = r;
  if (fBpm > 0) showBpm();
  if (!pitch->isTracking()) {
    // A ratio above 1 gives a negative fader value, e.g. 1.02 gives -2 × 254 / 25 = -20.32, cut to
    // -20. This is skipped while the fader is being dragged, so it does not move under the user's
    // hand.
    const float v = ((r - 1.0f) * -100.0f) * 254.0f / 25.0f;
    pitch->setCurrent(float(int32_t(v)));
  }
}

void ControllerPlayer::sendMidiNote(OVView* sender) {
  auto* b = static_cast<OVButton*>(sender);
  // The channel sits in the upper 16 bits, e.g. channel 2 with note 5 gives 0x20005. A non-zero
  // velocity sends a note-on with the velocity shifted into the upper 16 bits; zero sends a
  // note-off.
  const uintptr_t p1 = (uintptr_t(iMidiChannel) << 16) + uintptr_t(b->cmd());
  if (b->velocity() != 0) {
    desktop::postToEngine(CMD_NOTEON, p1, IntToParam(b->velocity() << 16));
  } else {
    desktop::postToEngine(CMD_NOTEOFF, p1, 0);
    // Released, the SYNC button shows the lock as last reported until the deck answers the press.
    if (b == buttonSync) showSync();
  }
}

void ControllerPlayer::changePitch(OVView* sender) {
  const float v = static_cast<OVSlider*>(sender)->current();
  const uintptr_t base = uintptr_t(iMidiChannel) << 16;
  // The mirror of onPitch: a negative fader value asks for pitch up by its size; zero and positive
  // values ask for pitch down.
  if (int32_t(v) < 0)
    desktop::postToEngine(CMD_CONTROLLER, base + CTRL_PITCHUP, IntToParam(int32_t(-v)));
  else
    desktop::postToEngine(CMD_CONTROLLER, base + CTRL_PITCHDOWN, IntToParam(int32_t(v)));
}

void ControllerPlayer::changeProgress(OVView* sender) {
  const float p = static_cast<OVProgress*>(sender)->current();
  // While the bar is being dragged, only the position in ms is kept, e.g. 50 % of 200000 gives
  // 100000, and onIdle shows it in place of the deck's. The release posts the percentage to the
  // engine.
  if (sender->isTracking()) {
    bTrackingProgress = true;
    trackingPosition = uint32_t(p * float(lLength)) / 100u;
    return;
  }
  bTrackingProgress = false;
  desktop::postToEngine(CMD_CONTROLLER, (uintptr_t(iMidiChannel) << 16) + CTRL_POSITION, IntToParam(int32_t(p)));
}

void ControllerPlayer::showTime(uint32_t ms, OVTextLed* minutes, OVTextLed* seconds, OVTextLed* frames) {
  // For 125430 ms this shows 43 hundredths, 125 % 60 = 5 seconds and 2 minutes.
  frames->setDigits(int(double(ms % 1000) * 0.1));
  seconds->setDigits(int(uint32_t(float(ms) * 0.001f) % 60));
  // The minutes come from the product the display has always used, not ms / 60000.
  minutes->setDigits(int(uint32_t(double(ms) * 1.6667e-05) % 100));
}

void ControllerPlayer::onIdle(OVIdleCenter*) {
  // Only channels 1 to 3 are polled, so a deck with no channel set stays still.
  if (iMidiChannel < 1 || iMidiChannel > 3) return;
  if (eSync == SyncState::Pending) {
    ++iSyncBlink;
    showSync();
  }
  const auto& entry = GPolledDeviceParams[iMidiChannel];
  // The left level is in the upper 16 bits and the right in the lower 16, read as signed, e.g.
  // 0x00500020 gives 80 and 32.
  const int32_t w = entry[2].load(std::memory_order_relaxed);
  meterLeft->setCurrent(float(w >> 16));
  meterRight->setCurrent(float(int16_t(w & 0xFFFF)));

  uint32_t pos;
  if (bTrackingProgress) {
    pos = trackingPosition;
  } else {
    pos = uint32_t(entry[0].load(std::memory_order_relaxed));
    int value;
    if (bInLoop)
      value = int(std::bit_cast<float>(entry[3].load(std::memory_order_relaxed)) * 100.0f);
    else
      // In 64 bits: a position of some hours times 100 overflows 32.
      value = lLength != 0 ? int(int64_t(pos) * 100 / lLength) : 0;
    progress->setCurrent(float(value));
  }
  showTime(pos, elapsedMinutes, elapsedSeconds, elapsedFrames);
  // Past the end (a position one update ahead of a shorter length) the remaining time stays at 0.
  const uint32_t rem = lLength > 0 && pos < uint32_t(lLength) ? uint32_t(lLength) - pos : 0;
  showTime(rem, remainingMinutes, remainingSeconds, remainingFrames);
}
