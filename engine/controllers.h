#pragma once
// Hardware controllers reach the rest of the system through one process-wide command target,
// GControllers: it forwards their MIDI-like notes and controllers to the engine, loads tracks into
// the decks, echoes soft-button presses and turns USB plug notifications into events. Its events
// (what the decks, auto-play and the library do) are produced by Controllers, which listens to the
// event bridge's notifications and to the desktop's idle tick and sends them on, on the main thread.

#include <QMetaObject>
#include <QObject>
#include <QVariantMap>

#include <cstdint>
#include <vector>

#include "engine/engine.h"  // GpEngine
#include "tovrapalette/base/command_target.h"
#include "tovrapalette/usb/usb.h"

namespace OrvaneSDK {

enum CONTROLLERCOMMAND : uint32_t {
  CTLCMD_LOADTRACK = 999,  // p1 OVTrack* (one reference passes on), p2 deck (0 A, otherwise B)
  CTLCMD_LCDBUTTON = 1000,
  // CTLCMD_USBARRIVED 29000 and CTLCMD_USBREMOVED 29001 come with the USB access.
};

enum CONTROLLEREVENT : uint32_t {
  CTLEVT_POSITION = 999,
  CTLEVT_PLAYLENGTH = 1000,
  CTLEVT_PITCH = 1001,
  CTLEVT_BPM = 1002,
  CTLEVT_BEATMS = 1003,
  CTLEVT_PLAY = 1004,
  CTLEVT_STOP = 1005,
  CTLEVT_PAUSE = 1006,
  CTLEVT_CUED = 1007,
  CTLEVT_CUESAVED = 1008,
  CTLEVT_RELOOP = 1009,
  CTLEVT_LOOPCREATED = 1010,  // p1 the loop's length in ms (0 when not known), p2 the deck
  CTLEVT_LOOPEXIT = 1011,
  CTLEVT_LOADED = 1012,
  CTLEVT_LOOPMOVED = 1013,
  CTLEVT_LOOPHALFA = 1014,
  CTLEVT_LOOPHALFB = 1015,
  CTLEVT_LOOPDOUBLEA = 1016,
  CTLEVT_LOOPDOUBLEB = 1017,
  CTLEVT_LOOPPROGRESS = 1018,
  CTLEVT_LCDBUTTON = 1019,
  CTLEVT_ADDDONE = 1020,
  CTLEVT_DELETEDONE = 1021,
  CTLEVT_DISCSCANDONE = 1022,
  CTLEVT_SCANDONE = 1023,
  CTLEVT_PLAYLISTUPDATED = 1024,
  CTLEVT_AUTOPLAY = 1025,
  CTLEVT_BPMSMATCH = 1026,
  CTLEVT_CONNECTED = 1027,
  CTLEVT_DISCONNECTED = 1028,
  CTLEVT_TRACKUPDATED = 1029,
  CTLEVT_WRITEFAILED = 1030,  // p1 the library command whose writes were refused (RCCMD_...)
  // A deck could not load a track: p1 why (LOADFAIL_...), p2 the track (valid during the call).
  CTLEVT_LOADFAILEDA = 1031,
  CTLEVT_LOADFAILEDB = 1032,
  CTLEVT_AUTOPLAYNOLOAD = 1033,  // auto-play ended: no row of its list could be loaded
};

class CtovraCommandHelper : public CtovraCommandTargetDefault {
 public:
  // The one instance, source 0; its only listener is the TCU driver.
  static CtovraCommandHelper GControllers;

  CtovraCommandHelper() : CtovraCommandTargetDefault(SRC_CONTROLLERS) {}

  void OnCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override;

  // Where the forwarded commands go: GpEngine and its decks unless a test stands targets in (all
  // three null returns to GpEngine).
  static void SetTargetsForTesting(ItovraCommandTarget* engine, ItovraCommandTarget* playerA,
                                   ItovraCommandTarget* playerB);
};

// The notification glue. One instance lives from before the TCU driver is created until after it
// is released. The desktop calls OnIdle on each tick of its idle timer.
class Controllers : public QObject {
  Q_OBJECT

 public:
  Controllers();
  ~Controllers() override;

  ItovraCommandTarget* commandTarget() { return &CtovraCommandHelper::GControllers; }

  // Loop progress (while the deck is in a loop) and position of A, then of B, then EVT_IDLEDONE.
  void OnIdle();

  int InLoop(int deck) const { return deck == 0 || deck == 1 ? m_bInLoop[deck] : 0; }

 private:
  void Observe(uint32_t source, uint32_t code, void (Controllers::*handler)(uint32_t, uint32_t, const QVariantMap&));
  void OnPlayer(uint32_t source, uint32_t code, const QVariantMap& info);
  void OnLibrary(uint32_t source, uint32_t code, const QVariantMap& info);
  void OnEngine(uint32_t source, uint32_t code, const QVariantMap& info);

  int32_t m_bInLoop[2] = {0, 0};
  std::vector<QMetaObject::Connection> m_connections;
};

}  // namespace OrvaneSDK
