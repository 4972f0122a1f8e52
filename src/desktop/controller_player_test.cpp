// The deck view driven as in the program: the player's events through the bridge, positions and
// levels through the polled table on idle ticks, the user's mouse on its controls; the commands it
// posts are recorded in place of the engine.
#include "src/desktop/controller_player.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

#include "player/player_codes.h"
#include "recordcase/testing/playlists.h"
#include "src/desktop/ov_button.h"
#include "src/desktop/ov_meter.h"
#include "src/desktop/ov_slider.h"
#include "src/desktop/ov_text_led.h"
#include "src/desktop/testing/control_harness.h"
#include "src/desktop/testing/view_harness.h"

using namespace tarn_testing;
using namespace OrvaneSDK;
using Orvane::Recordcase::OVTrack;

namespace {

struct Deck : ::testing::Test {
  EngineStandIn standIn;
  ControllerPlayer view;

  void SetUp() override {
    for (auto& entry : GPolledDeviceParams)
      for (auto& w : entry) w.store(0);
    showAt(view, view.sizeHint().width(), view.sizeHint().height());
  }
  template <class T>
  T* child(const char* name) {
    T* c = view.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(c, nullptr) << name;
    return c;
  }
  QString text(const char* name) { return child<QLabel>(name)->text(); }
  QString digits(const char* m, const char* s, const char* f) {
    return child<OVTextLed>(m)->digits() + ":" + child<OVTextLed>(s)->digits() + "." + child<OVTextLed>(f)->digits();
  }
  void tick() { OVIdleCenter::defaultCenter()->onTimer(); }
  void poll(int source, int word, int32_t v) { GPolledDeviceParams[source][word].store(v); }
};

// A track of a library file as the library reads it: 44.1 kHz, 192 kbit/s, with or without BPM.
struct LibraryTrack {
  ReaderLibrary lib;
  OVTrack* track = nullptr;
  explicit LibraryTrack(double bpm) {
    {
      RowWriter w(lib.db, "libtracks");
      Row r;
      r.name = "Night Drive";
      r.artist = "The Examples";
      r.bpm = bpm;
      r.bitRate = 192000;
      r.path = "file://localhost/music/night%20drive.mp3";
      w.Insert(r);
    }
    lib.reader->EnumeratePlaylists();
    lib.reader->PostCommand(Orvane::Recordcase::RDRCMD_SETCURRENTTRACK, 0, 0);
    EXPECT_EQ(lib.reader->CurrentTrack(&track), 0);
  }
  ~LibraryTrack() {
    if (track) track->Release();
  }
};

TEST_F(Deck, ButtonsSendTheirNotesToTheirPlayer) {
  struct Case {
    int channel;
    const char* button;
    Qt::KeyboardModifiers modifiers;
    int note;
  } cases[] = {
      {2, "buttonCue", Qt::NoModifier, NOTE_CUE},
      {1, "buttonPlay", Qt::NoModifier, NOTE_PLAY},
      {1, "buttonLoad", Qt::NoModifier, 100},            // the engine loads the library's current track
      {2, "buttonLoad", Qt::ShiftModifier, NOTE_UNLOAD},  // Shift ejects
      {1, "buttonStoreCue", Qt::ShiftModifier, NOTE_CLEARCUE},
  };
  for (const Case& c : cases) {
    view.setMidiChannel(c.channel);
    auto* b = child<OVButton>(c.button);
    press(b, QPoint(20, 14), c.modifiers);
    release(b, QPoint(20, 14), c.modifiers);
    const uintptr_t p1 = (uintptr_t(c.channel) << 16) + uintptr_t(c.note);
    EXPECT_EQ(standIn.engine.take(), (std::vector<Posted>{{CMD_NOTEON, p1, 127u << 16}, {CMD_NOTEOFF, p1, 0}}))
        << c.button;
  }
  view.setMidiChannel(2);
  press(child<OVButton>("buttonCue"), QPoint(5, 5));
  EXPECT_EQ(standIn.engine.posted.at(0), (Posted{CMD_NOTEON, 0x20003, 8323072}));
  release(child<OVButton>("buttonCue"), QPoint(5, 5));
}

TEST_F(Deck, PitchFaderSendsTheMagnitudeOnControllerTwoOrThree) {
  view.setMidiChannel(1);
  auto* pitch = child<OVSlider>("pitch");
  EXPECT_EQ(pitch->min(), -254);
  EXPECT_EQ(pitch->max(), 254);
  struct Case {
    float v;
    Posted sent;
  } cases[] = {{-10.7f, {CMD_CONTROLLER, 65538, 10}}, {-0.5f, {CMD_CONTROLLER, 65539, 0}},
               {37.9f, {CMD_CONTROLLER, 65539, 37}},  {-254, {CMD_CONTROLLER, 65538, 254}},
               {254, {CMD_CONTROLLER, 65539, 254}}};
  for (const Case& c : cases) {
    pitch->setCurrent(c.v);
    view.changePitch(pitch);
    EXPECT_EQ(standIn.engine.take(), std::vector<Posted>{c.sent}) << c.v;
  }
  // By mouse: a drag upwards from the centre raises the value, so controller 3 carries it.
  pitch->setCurrent(0);
  const QPoint knob(20, 110);  // the knob's place at 0 on the 220-pixel fader
  press(pitch, knob);
  drag(pitch, knob + QPoint(0, -40));
  release(pitch, knob + QPoint(0, -40));
  const auto sent = standIn.engine.take();
  ASSERT_FALSE(sent.empty());
  for (const Posted& p : sent) {
    EXPECT_EQ(p.command, CMD_CONTROLLER);
    EXPECT_EQ(p.p1, 65539u);
  }
  EXPECT_EQ(sent.back().p2, uintptr_t(int32_t(pitch->current())));
  EXPECT_GT(pitch->current(), 0);
}

TEST_F(Deck, PitchEventsMoveTheFaderAndTheBpmUnlessTheFaderIsHeld) {
  view.setMidiChannel(2);
  LibraryTrack t(120.0);
  inject(2, PLYEVT_LOADED, reinterpret_cast<uintptr_t>(t.track));
  EXPECT_EQ(text("bpm"), "120.00");
  EXPECT_FLOAT_EQ(view.bpmValue(), 120.0f);
  auto* pitch = child<OVSlider>("pitch");
  struct Case {
    float r;
    float fader;
    const char* bpm;
  } cases[] = {{1.25f, -254, "150.00"}, {0.75f, 254, "90.00"}, {0.9f, 101, "108.00"}, {1.0f, 0, "120.00"}};
  for (const Case& c : cases) {
    inject(2, PLYEVT_PITCH, FloatToParam(c.r));
    EXPECT_EQ(pitch->current(), c.fader) << c.r;
    EXPECT_EQ(text("bpm"), c.bpm) << c.r;
  }
  // Held: the text follows, the fader stays under the hand.
  press(pitch, QPoint(20, 110));
  const float held = pitch->current();
  inject(2, PLYEVT_PITCH, FloatToParam(1.25f));
  EXPECT_EQ(pitch->current(), held);
  EXPECT_EQ(text("bpm"), "150.00");
  release(pitch, QPoint(20, 110));
  EXPECT_TRUE(standIn.engine.posted.size() >= 1u);
  // Events of the other player do nothing here.
  inject(1, PLYEVT_PITCH, FloatToParam(0.75f));
  EXPECT_EQ(text("bpm"), "150.00");
}

// The player keeps its pitch when a track is loaded, so the BPM shown is the one played, from the
// load on, as the fader moves afterwards, and back to the track's own once the pitch is reset.
TEST_F(Deck, BpmShownIsTheBpmAsPlayedWhateverTheOrderOfLoadAndPitch) {
  view.setMidiChannel(1);
  LibraryTrack t(89.40);
  struct Step {
    int code;  // PLYEVT_PITCH, PLYEVT_LOADED or PLYEVT_UNLOADED
    float r;
    const char* bpm;
  } steps[] = {
      {PLYEVT_PITCH, 1.048f, ""},         // nothing loaded: nothing shown
      {PLYEVT_LOADED, 0, "93.69"},        // loaded with the pitch already up
      {PLYEVT_PITCH, 0.95f, "84.93"},     // moved after the load
      {PLYEVT_UNLOADED, 0, ""},
      {PLYEVT_LOADED, 0, "84.93"},        // the pitch stayed through the unload
      {PLYEVT_PITCH, 1.0f, "89.40"},
      {PLYEVT_LOADED, 0, "89.40"},
  };
  for (const Step& s : steps) {
    const uintptr_t p1 = s.code == PLYEVT_PITCH    ? FloatToParam(s.r)
                         : s.code == PLYEVT_LOADED ? reinterpret_cast<uintptr_t>(t.track)
                                                   : 0;
    inject(1, uint32_t(s.code), p1);
    EXPECT_EQ(text("bpm").toStdString(), s.bpm) << s.code << " " << s.r;
  }
  EXPECT_FLOAT_EQ(view.bpmValue(), 89.40f);
}

TEST_F(Deck, LoadShowsTheTrackAndUnloadEmptiesIt) {
  view.setMidiChannel(1);
  LibraryTrack t(128.5);
  inject(1, PLYEVT_LOADED, reinterpret_cast<uintptr_t>(t.track));
  EXPECT_EQ(text("title"), "Night Drive");
  EXPECT_EQ(text("artist"), "The Examples");
  EXPECT_EQ(text("sampleRate"), "44.1k");
  EXPECT_EQ(text("bitRate"), "192 k");
  EXPECT_EQ(text("kind"), "MP3");
  EXPECT_EQ(text("bpm"), "128.50");
  EXPECT_TRUE(child<QLabel>("bpmIndicator")->isVisible());
  saveShot(view, "deck_loaded");

  inject(1, PLYEVT_UNLOADED);
  for (const char* f : {"title", "artist", "sampleRate", "bitRate", "kind", "bpm", "channels"})
    EXPECT_EQ(text(f), "") << f;
  EXPECT_FALSE(child<QLabel>("bpmIndicator")->isVisible());
  EXPECT_EQ(view.bpmValue(), 0);

  // A track without BPM leaves the field and the indicator as the unload left them.
  LibraryTrack none(0);
  inject(1, PLYEVT_LOADED, reinterpret_cast<uintptr_t>(none.track));
  EXPECT_EQ(text("title"), "Night Drive");
  EXPECT_EQ(text("bpm"), "");
  EXPECT_FALSE(child<QLabel>("bpmIndicator")->isVisible());
  EXPECT_EQ(view.bpmValue(), 0);
  // A name longer than its field ends in an ellipsis inside it.
  {
    LibraryTrack longName(0);
    longName.track->SetName(std::string(120, 'W').c_str());
    inject(1, PLYEVT_LOADED, reinterpret_cast<uintptr_t>(longName.track));
    auto* title = child<QLabel>("title");
    EXPECT_TRUE(title->text().endsWith(QChar(0x2026)));
    EXPECT_LE(title->fontMetrics().horizontalAdvance(title->text()), title->width());
    EXPECT_EQ(title->toolTip(), QString(120, 'W'));
    inject(1, PLYEVT_LOADED, reinterpret_cast<uintptr_t>(none.track));
  }
  // A load that failed carries no track and changes nothing.
  inject(1, PLYEVT_LOADED, 0);
  EXPECT_EQ(text("title"), "Night Drive");
}

TEST_F(Deck, IdleTicksShowPositionTimesProgressAndLevels) {
  view.setMidiChannel(1);
  tick();
  // Nothing loaded: progress and both times at zero.
  EXPECT_EQ(child<OVProgress>("progress")->current(), 0);
  EXPECT_EQ(digits("remainingMinutes", "remainingSeconds", "remainingFrames"), "00:00.00");

  inject(1, PLYEVT_LENGTH, 200000);
  inject(1, PLYEVT_POSITION, 83456);  // through the bridge into word 0
  poll(1, 2, int32_t(uint32_t(100) << 16 | 3));
  tick();
  EXPECT_EQ(child<OVProgress>("progress")->current(), 41);
  EXPECT_EQ(digits("elapsedMinutes", "elapsedSeconds", "elapsedFrames"), "01:23.45");
  EXPECT_EQ(digits("remainingMinutes", "remainingSeconds", "remainingFrames"), "01:56.54");
  EXPECT_EQ(child<OVMeter>("meterLeft")->current(), 100);
  EXPECT_EQ(child<OVMeter>("meterRight")->current(), 3);

  // In a loop the bar shows the loop's progress; leaving it returns to the track's.
  inject(1, PLYEVT_LOOPCREATED, 0, 0);
  poll(1, 3, std::bit_cast<int32_t>(0.375f));
  tick();
  EXPECT_EQ(child<OVProgress>("progress")->current(), 37);
  inject(1, PLYEVT_LOOPEXIT, 0);
  tick();
  EXPECT_EQ(child<OVProgress>("progress")->current(), 41);

  // Long positions: the progress is worked out without overflow, the minutes by the display's
  // product (60 at the end of the first hour).
  struct Case {
    int32_t length;
    uint32_t pos;
    float progress;
    const char* elapsed;
  } cases[] = {{72000000, 60000000, 83, "00:00.00"}, {4000000, 3599950, 89, "60:59.95"}};
  for (const Case& c : cases) {
    inject(1, PLYEVT_LENGTH, uintptr_t(c.length));
    poll(1, 0, int32_t(c.pos));
    tick();
    EXPECT_EQ(child<OVProgress>("progress")->current(), c.progress) << c.pos;
    if (std::strcmp(c.elapsed, "00:00.00") != 0) {
      EXPECT_EQ(digits("elapsedMinutes", "elapsedSeconds", "elapsedFrames"), c.elapsed);
    }
  }
  // A position past the length shows no remaining time.
  inject(1, PLYEVT_LENGTH, 1000);
  poll(1, 0, 1500);
  tick();
  EXPECT_EQ(digits("remainingMinutes", "remainingSeconds", "remainingFrames"), "00:00.00");
}

TEST_F(Deck, DraggingTheProgressBarShowsTheTimeAndSeeksOnRelease) {
  view.setMidiChannel(1);
  inject(1, PLYEVT_LENGTH, 200000);
  poll(1, 0, 10000);
  tick();
  auto* bar = child<OVProgress>("progress");
  // A press at the middle of the 400-pixel bar jumps there; the drag is held until the release.
  press(bar, QPoint(200, 6));
  ASSERT_TRUE(view.trackingProgress());
  const float p = bar->current();
  EXPECT_NEAR(p, 50, 1);
  tick();
  const uint32_t shown = uint32_t(p * 200000.0f) / 100;
  char expect[16];
  std::snprintf(expect, sizeof expect, "%02u:%02u.%02u", unsigned(uint32_t(shown * 1.6667e-05) % 100),
                unsigned(uint32_t(float(shown) * 0.001f) % 60), unsigned((shown % 1000) / 10));
  EXPECT_EQ(digits("elapsedMinutes", "elapsedSeconds", "elapsedFrames"), expect);
  EXPECT_EQ(bar->current(), p);  // not pulled back to the playing position
  EXPECT_TRUE(standIn.engine.posted.empty());
  release(bar, QPoint(200, 6));
  EXPECT_FALSE(view.trackingProgress());
  EXPECT_EQ(standIn.engine.take(), (std::vector<Posted>{{CMD_CONTROLLER, 65537, uintptr_t(int(p))}}));
}

TEST_F(Deck, WithoutAPlayerItDoesNothing) {
  poll(1, 0, 5000);
  tick();
  EXPECT_EQ(child<OVTextLed>("elapsedSeconds")->digits(), "00");
  inject(1, PLYEVT_LENGTH, 200000);
  EXPECT_EQ(view.length(), 0);
  EXPECT_EQ(text("deckName"), "");
  // Without an engine, nothing is posted (and nothing fails).
  desktop::setEngineTargets(nullptr, nullptr);
  view.setMidiChannel(1);
  click(child<OVButton>("buttonPlay"), QPoint(5, 5));
  EXPECT_TRUE(standIn.engine.posted.empty());
}

// The SYNC button shows the deck's lock as the deck reports it: blinking while it waits for the
// next bar, lit while it holds, dark when off; whatever the other player does.
TEST_F(Deck, SyncButtonShowsTheLockTheDeckReports) {
  view.setMidiChannel(2);
  auto* sync = child<OVButton>("buttonSync");
  using S = ControllerPlayer::SyncState;
  auto looks = [&](int ticks) {
    std::vector<bool> down;
    for (int i = 0; i < ticks; ++i) {
      tick();
      down.push_back(sync->down());
    }
    return down;
  };
  EXPECT_EQ(view.syncState(), S::Off);

  // Pressed on a playing deck: the note goes out, the deck arms the lock for the next bar.
  click(sync, QPoint(20, 14));
  const uintptr_t note = 0x20000u + NOTE_SYNCLOCK;
  EXPECT_EQ(standIn.engine.take(), (std::vector<Posted>{{CMD_NOTEON, note, 127u << 16}, {CMD_NOTEOFF, note, 0}}));
  inject(2, PLYEVT_SYNCPENDING);
  EXPECT_EQ(view.syncState(), S::Pending);
  const std::vector<bool> blink = looks(60);
  EXPECT_EQ(std::count(blink.begin(), blink.end(), true), 30);
  EXPECT_NE(std::find(blink.begin(), blink.end(), false), blink.end());
  saveShot(view, "deck_sync_pending");

  inject(2, PLYEVT_SYNCLOCK, 1, FloatToParam(117.9f));
  EXPECT_EQ(view.syncState(), S::Locked);
  EXPECT_EQ(looks(40), std::vector<bool>(40, true));
  saveShot(view, "deck_sync_locked");
  // The other player's lock is not this one's.
  inject(1, PLYEVT_SYNCLOCK, 0, 0);
  EXPECT_EQ(view.syncState(), S::Locked);
  // A press lights the face while held; released, it keeps showing the lock until the deck answers.
  click(sync, QPoint(20, 14));
  EXPECT_TRUE(sync->down());
  inject(2, PLYEVT_SYNCLOCK, 0, FloatToParam(117.9f));
  EXPECT_EQ(view.syncState(), S::Off);
  EXPECT_EQ(looks(40), std::vector<bool>(40, false));

  // A deck without a beat grid refuses the lock with an "off".
  inject(2, PLYEVT_SYNCPENDING);
  inject(2, PLYEVT_SYNCLOCK, 0, 0);
  EXPECT_FALSE(sync->down());
  // Unloading drops a lock still waiting for its bar.
  inject(2, PLYEVT_SYNCPENDING);
  inject(2, PLYEVT_UNLOADED);
  EXPECT_EQ(view.syncState(), S::Off);
  EXPECT_EQ(looks(40), std::vector<bool>(40, false));
}

// Between the times the deck shows its cue point as stored and, while it loops, LOOP.
TEST_F(Deck, CuePointAndLoopShowWhatTheDeckReports) {
  view.setMidiChannel(1);
  auto* cue = child<QLabel>("cuePoint");
  auto* loop = child<QLabel>("loopIndicator");
  EXPECT_EQ(cue->text(), "");
  EXPECT_FALSE(loop->isVisible());
  struct Step {
    uint32_t source, code;
    uintptr_t p1, p2;
    const char* cue;
    bool loop;
  } steps[] = {
      {1, PLYEVT_CUESTORED, 0, 83456, "CUE 01:23.45", false},
      {1, PLYEVT_CUEENDSTORED, 0, 83456, "", false},  // withdrawn before it is stored anew
      {1, PLYEVT_CUESTORED, 0, 95500, "CUE 01:35.50", false},
      {1, PLYEVT_CUESTORED, 1, 97500, "CUE 01:35.50", false},  // a loop end's slot, not the cue point
      {2, PLYEVT_CUESTORED, 0, 1000, "CUE 01:35.50", false},   // the other player's
      {1, PLYEVT_LOOPCREATED, 0, 88200, "CUE 01:35.50", true},
      {2, PLYEVT_LOOPEXIT, 0, 0, "CUE 01:35.50", true},
      {1, PLYEVT_LOOPEXIT, 0, 0, "CUE 01:35.50", false},
      {1, PLYEVT_CUESTORED, 0, 3723990, "CUE 62:03.99", false},
      {1, PLYEVT_CUEENDSTORED, 0, 3723990, "", false},  // cleared (SET with Shift)
      {1, PLYEVT_CUESTORED, 0, 4000, "CUE 00:04.00", false},
      {1, PLYEVT_UNLOADED, 0, 0, "", false},
  };
  for (const Step& s : steps) {
    inject(s.source, s.code, s.p1, s.p2);
    EXPECT_EQ(cue->text().toStdString(), s.cue) << s.source << " " << s.code << " " << s.p2;
    EXPECT_EQ(loop->isVisible(), s.loop) << s.source << " " << s.code;
    EXPECT_EQ(view.inLoop(), s.loop) << s.source << " " << s.code;
  }
  inject(1, PLYEVT_CUESTORED, 0, 83456);
  inject(1, PLYEVT_LOOPCREATED, 0, 88200);
  saveShot(view, "deck_cue_loop");
}

TEST_F(Deck, LooksRightAtItsNaturalSize) {
  view.setMidiChannel(1);
  LibraryTrack t(126.0);
  inject(1, PLYEVT_LOADED, reinterpret_cast<uintptr_t>(t.track));
  inject(1, PLYEVT_LENGTH, 312000);
  inject(1, PLYEVT_PITCH, FloatToParam(1.02f));
  poll(1, 0, 83456);
  poll(1, 2, int32_t(uint32_t(96) << 16 | 88));
  tick();
  const QImage img = saveShot(view, "deck_a");
  EXPECT_EQ(img.size(), view.size() * img.devicePixelRatio());
  // Every control lies inside the view, and no two overlap.
  const auto kids = view.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  for (QWidget* a : kids) {
    EXPECT_TRUE(view.rect().contains(a->geometry()))
        << a->objectName().toStdString() << " " << a->property("text").toString().toStdString();
    for (QWidget* b : kids)
      if (a < b && !a->objectName().isEmpty() && !b->objectName().isEmpty()) {
        EXPECT_FALSE(a->geometry().intersects(b->geometry()))
            << a->objectName().toStdString() << " / " << b->objectName().toStdString();
      }
  }
  // The title fits its field at the deck's font.
  auto* title = child<QLabel>("title");
  EXPECT_LE(title->fontMetrics().horizontalAdvance(title->text()), title->width());
}

}  // namespace
