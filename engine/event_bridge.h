#pragma once
// The bridge between the engine's threads and the desktop's main thread.
//
// Engine parts send their events on their own threads. The bridge, registered as an event handler
// with each of them, splits the traffic: fast-changing values (positions, meters, loop progress,
// master level) go into GPolledDeviceParams, which the desktop reads on its idle tick; every other
// event a view uses is copied into values and references that own what they hold, posted to the
// main thread, and there sent as a notification named "<source> <code>" whose userInfo holds the
// parameters under "Param1" and "Param2". Events no view uses are dropped.

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

#include <QEvent>
#include <QMetaObject>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include "recordcase/playlist.h"
#include "recordcase/track.h"
#include "tovrapalette/base/command_target.h"
#include "tovrapalette/base/object.h"
#include "tovrapalette/cd/cd_device.h"

// 4 sources (0 unused, 1 player A, 2 player B, 3 mixer) x 4 words; written whole by the senders'
// threads, read by the main thread without a lock. Players: 0 position ms, 1 peak pair, 2 gain
// pair, 3 loop progress (float bits). Mixer: 2 master level pair. Pairs are (left << 16) | right.
extern std::atomic<int32_t> GPolledDeviceParams[4][4];

// The notification name for an event: "%d %d" of source and code.
QString GetEventString(uint32_t source, uint32_t code);

extern const char* const StovraParam1;  // "Param1"
extern const char* const StovraParam2;  // "Param2"

// One reference to a reference-counted engine or library object, for as long as this value (or a
// copy of it) lives; null holds nothing.
template <class T>
class EngineRef {
 public:
  EngineRef() = default;
  // Takes one more reference to p (nothing for null).
  explicit EngineRef(T* p) : m_p(p) {
    if (m_p) m_p->Retain();
  }
  EngineRef(const EngineRef& o) : EngineRef(o.m_p) {}
  EngineRef(EngineRef&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
  EngineRef& operator=(EngineRef o) noexcept {
    std::swap(m_p, o.m_p);
    return *this;
  }
  ~EngineRef() {
    if (m_p) m_p->Release();
  }
  T* get() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  bool operator==(const EngineRef& o) const { return m_p == o.m_p; }

 private:
  T* m_p = nullptr;
};

using TrackRef = EngineRef<Orvane::Recordcase::OVTrack>;
using PlaylistRef = EngineRef<Orvane::Recordcase::OVPlaylist>;
// A list of candidate CD-metadata discs, held through its reference-counted base.
using DiscsRef = EngineRef<Orvane::OVObject>;
// A drive holding an audio CD, through the device's own reference count.
using CDDeviceRef = EngineRef<OrvaneSDK::CtovraCDDevice>;

// The progress of one analysis stage, copied out of the sender's record.
struct EngineScanInfo {
  int32_t done = 0;
  int32_t total = 0;
  bool operator==(const EngineScanInfo&) const = default;
};

Q_DECLARE_METATYPE(TrackRef)
Q_DECLARE_METATYPE(PlaylistRef)
Q_DECLARE_METATYPE(DiscsRef)
Q_DECLARE_METATYPE(CDDeviceRef)
Q_DECLARE_METATYPE(EngineScanInfo)

// The event posted to the main thread. What it carries is released with it, also when it is never
// delivered (the program ends first).
class EngineEvent : public QEvent {
 public:
  EngineEvent(uint32_t source, uint32_t code, QVariant data1, QVariant data2)
      : QEvent(eventType()), source(source), code(code), data1(std::move(data1)), data2(std::move(data2)) {}
  static QEvent::Type eventType();

  const uint32_t source;
  const uint32_t code;
  const QVariant data1;  // invalid when none
  const QVariant data2;
};

// The desktop's notification centre: observers subscribe by name, and a notification is delivered
// synchronously on the main thread to every observer of its name.
class NotificationHub : public QObject {
  Q_OBJECT

 public:
  using Observer = std::function<void(const QVariantMap& userInfo)>;

  // The one centre, living on the application's main thread.
  static NotificationHub* defaultCenter();

  // Calls observer for each notification of that name until context is destroyed or the returned
  // connection is disconnected.
  QMetaObject::Connection addObserver(const QString& name, const QObject* context, Observer observer);
  void postNotification(const QString& name, const QVariantMap& userInfo);

 signals:
  void notification(const QString& name, const QVariantMap& userInfo);

 protected:
  // An EngineEvent becomes its notification: Param1 when data1 is there, and Param2 too when both are.
  void customEvent(QEvent* event) override;

 private:
  NotificationHub() = default;
};

class CtovraEventHandlerHelper : public OrvaneSDK::ItovraEventHandler {
 public:
  static CtovraEventHandlerHelper GEventHandler;

  // Called by the senders on their threads; touches no desktop state.
  void OnEvent(uint32_t source, uint32_t code, uintptr_t p1, uintptr_t p2) override;

  // The polled step alone: true when the event was written into (or dropped by) the table.
  static bool Poll(uint32_t source, uint32_t code, uintptr_t p1);
  // The wrapping rules alone: false when the event is dropped, else the data to post.
  static bool Wrap(uint32_t source, uint32_t code, uintptr_t p1, uintptr_t p2, QVariant& data1,
                   QVariant& data2);
};
