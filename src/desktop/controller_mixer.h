#pragma once
// The mixer between the decks: channel volumes of players A and B, master and monitor volume,
// the crossfader, the master level meters and the pre-listen (cue) buttons. Each control sends its
// value to the DJ mixer as the controller its tag names; the crossfader is not a mixer control of
// its own but this view's scaling of the two players' volumes, which it sends again on every move.

#include <vector>

#include <QWidget>

#include "src/desktop/ov_idle_center.h"
#include "src/desktop/view_controls.h"

class OVKnob;
class OVMeter;
class OVSlider;
class OVView;

class ControllerMixer : public QWidget, public OVIdleListener {
  Q_OBJECT

 public:
  // Controller numbers (tags): the crossfader, the players' channels, master and monitor.
  enum : int { kTagCrossfader = 0, kTagVolumeA = 1, kTagVolumeB = 2, kTagMaster = 5, kTagMonitor = 6 };

  explicit ControllerMixer(QWidget* parent = nullptr);
  ~ControllerMixer() override;

  static const std::vector<desktop::ControlSpec>& controlTable();

  int midiChannel() const { return iMidiChannel; }
  void setMidiChannel(int channel) { iMidiChannel = channel; }

  void sendMidiNote(OVView* sender);
  void sendMidiController(OVView* sender);
  void onIdle(OVIdleCenter* center) override;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 private:
  int iMidiChannel = 0;
  OVKnob* master;
  OVMeter *meterLeft, *meterRight;
  OVKnob* monitor;
  OVKnob* volumePlayerA;
  OVSlider* sliderCrossFader;
  OVKnob* volumePlayerB;
};
