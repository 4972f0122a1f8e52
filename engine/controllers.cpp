/*
 * Connects hardware controllers with the engine, the decks and the library in both directions.
 * CtovraCommandHelper::OnCommand takes controller commands. It posts note and controller input to
 * the engine and load requests to a deck, and turns button and USB commands into outgoing events.
 * Controllers subscribes on construction to engine, library and per-deck player notifications. It
 * turns each one into a controller event with integer parameters through Param and sends it from
 * the shared GControllers instance. OnIdle adds polled position and loop progress, gated by
 * m_bInLoop, which only OnPlayer sets and clears.
 */
#include "engine/controllers.h"

#include <QString>
#include <QVariant>

#include "engine/engine.h"
#include "engine/event_bridge.h"
#include "engine/tcu/tcu_driver.h"
#include "player/player_codes.h"
#include "recordcase/recordcase.h"
#include "recordcase/track.h"

namespace OrvaneSDK {

// The single helper instance: commands arrive here, and every controller event in this file is
// sent from it.
CtovraCommandHelper CtovraCommandHelper::GControllers;

namespace {

// Set by SetTargetsForTesting; while any of the three is non-null, forwarding uses these and
// ignores GpEngine.
ItovraCommandTarget* g_testEngine = nullptr;
ItovraCommandTarget* g_testDecks[2] = {nullptr, nullptr};

ItovraCommandTarget* EngineTarget() {
  // Once any of the three is set, the engine target is g_testEngine even when that one is null, so
  // such commands are dropped rather than reaching GpEngine.
  if (g_testEngine || g_testDecks[0] || g_testDecks[1]) return g_testEngine;
  return GpEngine;
}

ItovraCommandTarget* DeckTarget(int deck) {
  // Callers pass only 0 or 1, since OnCommand maps p2 onto that range.
  if (g_testEngine || g_testDecks[0] || g_testDecks[1]) return g_testDecks[deck];
  // Without an engine there is no deck, and OnCommand then releases the track itself.
  if (!GpEngine) return nullptr;
  return deck == 0 ? static_cast<ItovraCommandTarget*>(GpEngine->PlayerA())
                   : static_cast<ItovraCommandTarget*>(GpEngine->PlayerB());
}

// A userInfo value as an event parameter: numbers as they are, floats as their bits, tracks and
// playlists as their addresses (valid while the notification is delivered).
uintptr_t Param(const QVariantMap& info, const char* key) {
  const auto it = info.find(QString::fromLatin1(key));
  // A missing key gives 0, so handlers always have a value to send.
  if (it == info.end()) return 0;
  const QVariant& v = it.value();
  if (v.metaType() == QMetaType::fromType<TrackRef>())
    return reinterpret_cast<uintptr_t>(v.value<TrackRef>().get());
  if (v.metaType() == QMetaType::fromType<PlaylistRef>())
    return reinterpret_cast<uintptr_t>(v.value<PlaylistRef>().get());
  // Floats are tested before the fallback because toULongLong would convert the value to an
  // integer instead of keeping its bits.
  if (v.metaType() == QMetaType::fromType<float>()) return FloatToParam(v.value<float>());
  // Signed 32-bit values use IntToParam, the same encoding OnIdle uses for its polled integers.
  if (v.metaType() == QMetaType::fromType<qint32>()) return IntToParam(v.value<qint32>());
  // Everything else goes through toULongLong, which gives 0 for a type it cannot convert.
  return uintptr_t(v.toULongLong());
}

// A new loop's length in frames at the output rate as whole milliseconds, the unit in which halved
// and doubled loops report theirs; 0 while no engine gives the rate.
uintptr_t LoopMs(uintptr_t frames) {
  const uint32_t rate = GpEngine ? GpEngine->SampleRate() : 0;
  // The check avoids dividing by zero, and the 64-bit product keeps large frame counts from
  // overflowing. Example: 96000 frames at 48000 Hz gives 96000*1000/48000 = 2000 ms.
  return rate ? uintptr_t(uint64_t(frames) * 1000u / rate) : 0;
}

}  // namespace

void CtovraCommandHelper::SetTargetsForTesting(ItovraCommandTarget* engine, ItovraCommandTarget* playerA,
                                               ItovraCommandTarget* playerB) {
  // Passing three nulls restores routing to GpEngine, since EngineTarget and DeckTarget test all
  // three.
  g_testEngine = engine;
  g_testDecks[0] = playerA;
  g_testDecks[1] = playerB;
}

void CtovraCommandHelper::OnCommand(uint32_t command, uintptr_t p1, uintptr_t p2) {
  switch (command) {
    case CMD_NOTEON:
    case CMD_NOTEOFF:
    case CMD_CONTROLLER:
      if (ItovraCommandTarget* engine = EngineTarget()) engine->PostCommand(command, p1, p2);
      break;
    case CTLCMD_LOADTRACK: {
      // p2 of 0 selects deck A, and any other value selects B.
      ItovraCommandTarget* deck = DeckTarget(p2 == 0 ? 0 : 1);
      // When a deck exists, the reference carried in p1 passes on with PLYCMD_LOAD.
      if (deck)
        deck->PostCommand(PLYCMD_LOAD, p1, 0);
      else if (p1)
        // Nobody takes the reference that came with the command.
        reinterpret_cast<Orvane::Recordcase::OVTrack*>(p1)->Release();
      break;
    }
    case CTLCMD_LCDBUTTON:
      // Button presses go straight back out with the same parameters.
      SendEvent(CTLEVT_LCDBUTTON, p1, p2);
      break;
    case CTLCMD_USBARRIVED:
      SendEvent(CTLEVT_CONNECTED, 0, 0);
      break;
    case CTLCMD_USBREMOVED:
      SendEvent(CTLEVT_DISCONNECTED, 0, 0);
      break;
    // Any other command is ignored.
    default:
      break;
  }
}

// ---- Controllers ------------------------------------------------------------------------------

namespace {

// The player codes subscribed for each deck; OnPlayer's switch has a case for each of them.
constexpr uint32_t kPlayerCodes[] = {
    PLYEVT_LENGTH,    PLYEVT_PITCH,       PLYEVT_BPM,        PLYEVT_BEATMS,   PLYEVT_PLAYING,  PLYEVT_STOPPED,
    PLYEVT_PAUSED,    PLYEVT_CUED,        PLYEVT_CUESTORED,  PLYEVT_RELOOP,   PLYEVT_LOOPCREATED,
    PLYEVT_LOOPMOVED, PLYEVT_LOOPHALF,    PLYEVT_LOOPDOUBLE, PLYEVT_LOOPEXIT, PLYEVT_LOADED,
    PLYEVT_LOADFAILED,
};

// The library codes subscribed once; OnLibrary's switch has a case for each of them.
constexpr uint32_t kLibraryCodes[] = {
    Orvane::Recordcase::RCEVT_ADDFINISHED,      Orvane::Recordcase::RCEVT_DELETEFINISHED,
    Orvane::Recordcase::RCEVT_DISCSCANFINISHED, Orvane::Recordcase::RCEVT_SCANFINISHED,
    Orvane::Recordcase::RCEVT_TRACKSUPDATED,    Orvane::Recordcase::RCEVT_PLAYLISTUPDATED,
    Orvane::Recordcase::RCEVT_WRITEFAILED,
};

}  // namespace

Controllers::Controllers() {
  // Lets USB plug changes reach GControllers' OnCommand.
  CtovraControllerTcu::RegisterUsbNotification(&CtovraCommandHelper::GControllers);
  Observe(SRC_ENGINE, ENGEVT_AUTOPLAY, &Controllers::OnEngine);
  Observe(SRC_ENGINE, ENGEVT_BPMSMATCH, &Controllers::OnEngine);
  Observe(SRC_ENGINE, ENGEVT_AUTOPLAYNOLOAD, &Controllers::OnEngine);
  for (uint32_t code : kLibraryCodes) Observe(SRC_RECORDCASE, code, &Controllers::OnLibrary);
  // Each player code is subscribed once per deck, and the source is kept so OnPlayer can tell A
  // from B.
  for (uint32_t source : {uint32_t(SRC_PLAYERB), uint32_t(SRC_PLAYERA)})
    for (uint32_t code : kPlayerCodes) Observe(source, code, &Controllers::OnPlayer);
}

Controllers::~Controllers() {
  CtovraControllerTcu::UnregisterUsbNotification();
  // Disconnecting every stored connection stops the lambdas, which hold this, from being called
  // after destruction.
  for (const QMetaObject::Connection& c : m_connections) QObject::disconnect(c);
}

void Controllers::Observe(uint32_t source, uint32_t code,
                          void (Controllers::*handler)(uint32_t, uint32_t, const QVariantMap&)) {
  // The connection is stored so the destructor can disconnect it.
  m_connections.push_back(NotificationHub::defaultCenter()->addObserver(
      GetEventString(source, code), this,
      [this, source, code, handler](const QVariantMap& info) { (this->*handler)(source, code, info); }));
}

void Controllers::OnIdle() {
  CtovraCommandHelper& c = CtovraCommandHelper::GControllers;
  for (int deck = 0; deck < 2; ++deck) {
    // Rows 1 and 2 belong to decks A and B; word 0 is sent as position and word 3 as loop
    // progress.
    const std::atomic<int32_t>* words = GPolledDeviceParams[deck + 1];
    if (m_bInLoop[deck])
      c.SendEvent(CTLEVT_LOOPPROGRESS, IntToParam(words[3].load(std::memory_order_relaxed)), uintptr_t(deck));
    c.SendEvent(CTLEVT_POSITION, IntToParam(words[0].load(std::memory_order_relaxed)), uintptr_t(deck));
  }
  // Sent on every tick, after both decks' events.
  c.SendEvent(EVT_IDLEDONE, 0, 0);
}

void Controllers::OnPlayer(uint32_t source, uint32_t code, const QVariantMap& info) {
  // Any source other than SRC_PLAYERA counts as deck B.
  const int deck = source == SRC_PLAYERA ? 0 : 1;
  const uintptr_t d = uintptr_t(deck);
  const uintptr_t p1 = Param(info, StovraParam1);
  CtovraCommandHelper& c = CtovraCommandHelper::GControllers;
  switch (code) {
    case PLYEVT_LENGTH:
      c.SendEvent(CTLEVT_PLAYLENGTH, p1, d);
      break;
    case PLYEVT_PITCH:
      c.SendEvent(CTLEVT_PITCH, p1, d);
      break;
    case PLYEVT_BPM:
      c.SendEvent(CTLEVT_BPM, p1, d);
      break;
    case PLYEVT_BEATMS:
      c.SendEvent(CTLEVT_BEATMS, p1, d);
      break;
    case PLYEVT_PLAYING:
      c.SendEvent(CTLEVT_PLAY, 0, d);
      break;
    case PLYEVT_STOPPED:
      c.SendEvent(CTLEVT_STOP, 0, d);
      break;
    case PLYEVT_PAUSED:
      c.SendEvent(CTLEVT_PAUSE, 0, d);
      break;
    case PLYEVT_CUED:
      c.SendEvent(CTLEVT_CUED, 0, d);
      break;
    case PLYEVT_CUESTORED:
      c.SendEvent(CTLEVT_CUESAVED, p1, d);
      break;
    case PLYEVT_RELOOP:
      c.SendEvent(CTLEVT_RELOOP, p1, d);
      break;
    case PLYEVT_LOOPCREATED:
      // The loop length arrives in frames as the second parameter.
      c.SendEvent(CTLEVT_LOOPCREATED, LoopMs(Param(info, StovraParam2)), d);
      // Turns on OnIdle's loop-progress events for this deck until PLYEVT_LOOPEXIT.
      m_bInLoop[deck] = 1;
      break;
    case PLYEVT_LOOPEXIT:
      c.SendEvent(CTLEVT_LOOPEXIT, p1, d);
      m_bInLoop[deck] = 0;
      break;
    case PLYEVT_LOADED:
      c.SendEvent(CTLEVT_LOADED, p1, d);
      break;
    case PLYEVT_LOADFAILED:
      // Load failure, halving and doubling use a separate event code per deck, which frees p2 to
      // carry the notification's second parameter instead of the deck.
      c.SendEvent(deck == 0 ? CTLEVT_LOADFAILEDA : CTLEVT_LOADFAILEDB, p1, Param(info, StovraParam2));
      break;
    case PLYEVT_LOOPMOVED:
      // Only the second notification parameter is sent, not p1.
      c.SendEvent(CTLEVT_LOOPMOVED, Param(info, StovraParam2), d);
      break;
    case PLYEVT_LOOPHALF:
      c.SendEvent(deck == 0 ? CTLEVT_LOOPHALFA : CTLEVT_LOOPHALFB, p1, Param(info, StovraParam2));
      break;
    case PLYEVT_LOOPDOUBLE:
      c.SendEvent(deck == 0 ? CTLEVT_LOOPDOUBLEA : CTLEVT_LOOPDOUBLEB, p1, Param(info, StovraParam2));
      break;
    default:
      break;
  }
}

// The source is ignored, and every library event is sent with p2 of 0.
void Controllers::OnLibrary(uint32_t, uint32_t code, const QVariantMap& info) {
  using namespace Orvane::Recordcase;
  CtovraCommandHelper& c = CtovraCommandHelper::GControllers;
  switch (code) {
    case RCEVT_ADDFINISHED:
      c.SendEvent(CTLEVT_ADDDONE, 0, 0);
      break;
    case RCEVT_DELETEFINISHED:
      c.SendEvent(CTLEVT_DELETEDONE, 0, 0);
      break;
    case RCEVT_DISCSCANFINISHED:
      c.SendEvent(CTLEVT_DISCSCANDONE, 0, 0);
      break;
    case RCEVT_SCANFINISHED:
      c.SendEvent(CTLEVT_SCANDONE, 0, 0);
      break;
    case RCEVT_TRACKSUPDATED:
      c.SendEvent(CTLEVT_TRACKUPDATED, 0, 0);
      break;
    case RCEVT_PLAYLISTUPDATED:
      c.SendEvent(CTLEVT_PLAYLISTUPDATED, Param(info, StovraParam1), 0);
      break;
    case RCEVT_WRITEFAILED:
      c.SendEvent(CTLEVT_WRITEFAILED, Param(info, StovraParam1), 0);
      break;
    default:
      break;
  }
}

void Controllers::OnEngine(uint32_t, uint32_t code, const QVariantMap& info) {
  CtovraCommandHelper& c = CtovraCommandHelper::GControllers;
  // BPMs-match carries its value in p2 rather than p1.
  if (code == ENGEVT_AUTOPLAY)
    c.SendEvent(CTLEVT_AUTOPLAY, Param(info, StovraParam1), 0);
  else if (code == ENGEVT_BPMSMATCH)
    c.SendEvent(CTLEVT_BPMSMATCH, 0, Param(info, StovraParam1));
  else if (code == ENGEVT_AUTOPLAYNOLOAD)
    c.SendEvent(CTLEVT_AUTOPLAYNOLOAD, 0, 0);
}

}  // namespace OrvaneSDK
