#pragma once
// One deck's view (player A or B): the loaded track's title, artist and format, its BPM following
// the pitch, elapsed and remaining time on LED digits, the cue point and whether the deck loops,
// level meters, the progress bar (or the loop's progress), the pitch fader and the note buttons,
// whose SYNC button shows the deck's sync lock. Buttons, fader and progress bar post
// MIDI-like commands to the engine for this deck; the player's slow events arrive as
// notifications, the fast values (position, levels, loop progress) are read from the polled table
// on every idle tick.

#include <cstdint>
#include <vector>

#include <QLabel>
#include <QWidget>

#include "src/desktop/ov_idle_center.h"
#include "src/desktop/view_controls.h"

class OVButton;
class OVMeter;
class OVProgress;
class OVSlider;
class OVTextLed;
class OVView;

class ControllerPlayer : public QWidget, public OVIdleListener {
  Q_OBJECT

 public:
  // The pitch fader's travel: a ratio of 1 -/+ 0.25 stands at -/+254.
  static constexpr float kPitchRange = 254;

  explicit ControllerPlayer(QWidget* parent = nullptr);
  ~ControllerPlayer() override;

  // The view's controls, where they stand and what they send.
  static const std::vector<desktop::ControlSpec>& controlTable();

  int midiChannel() const { return iMidiChannel; }
  // Names the deck (1 player A, 2 player B): observes that player's events from now on.
  void setMidiChannel(int channel);

  void onIdle(OVIdleCenter* center) override;

  // Actions of the view's controls.
  void sendMidiNote(OVView* sender);
  void changePitch(OVView* sender);
  void changeProgress(OVView* sender);

  // The deck's sync lock as its events tell it: armed for the next bar, holding, or off.
  enum class SyncState { Off, Pending, Locked };
  SyncState syncState() const { return eSync; }

  int32_t length() const { return lLength; }
  float bpmValue() const { return fBpm; }
  bool inLoop() const { return bInLoop; }
  bool trackingProgress() const { return bTrackingProgress; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void onLoad(const QVariantMap& info);
  void onUnload();
  void onPlayLength(const QVariantMap& info);
  void onPitch(const QVariantMap& info);
  void showBpm();
  void onSyncLock(SyncState state);
  // Shows the SYNC button's face for the lock's state; a pending lock blinks on idle ticks.
  void showSync();
  void onCueStored(const QVariantMap& info, bool withdrawn);
  static void showTime(uint32_t ms, OVTextLed* minutes, OVTextLed* seconds, OVTextLed* frames);

  int iMidiChannel = 0;
  int32_t lLength = 0;
  float fBpm = 0;
  // The player keeps its pitch across loads, so a new track's BPM is shown as it will play.
  float fRatio = 1.0f;
  bool bTrackingProgress = false;
  uint32_t trackingPosition = 0;
  OVTextLed *elapsedMinutes, *elapsedSeconds, *elapsedFrames;
  OVTextLed *remainingMinutes, *remainingSeconds, *remainingFrames;
  QLabel *artist, *bitRate, *bpm, *channels, *kind, *sampleRate, *title, *deckName;
  QWidget* bpmIndicator;
  OVProgress* progress;
  OVMeter *meterLeft, *meterRight;
  OVSlider* pitch;
  bool bInLoop = false;
  SyncState eSync = SyncState::Off;
  int iSyncBlink = 0;
  OVButton* buttonSync;
  QLabel* cuePoint;
  QWidget* loopIndicator;
  std::vector<QMetaObject::Connection> m_observed;
};
