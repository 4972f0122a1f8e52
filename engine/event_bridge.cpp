#include "engine/event_bridge.h"

#include <QCoreApplication>
#include <QThread>

#include "recordcase/playlist.h"
#include "recordcase/track.h"

std::atomic<int32_t> GPolledDeviceParams[4][4] = {};

const char* const StovraParam1 = "Param1";
const char* const StovraParam2 = "Param2";

CtovraEventHandlerHelper CtovraEventHandlerHelper::GEventHandler;

QString GetEventString(uint32_t source, uint32_t code) {
  return QString::asprintf("%d %d", int(source), int(code));
}

QEvent::Type EngineEvent::eventType() {
  static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
  return type;
}

NotificationHub* NotificationHub::defaultCenter() {
  static NotificationHub* const hub = [] {
    auto* h = new NotificationHub;
    // Whichever thread asks first, the centre delivers on the application's thread.
    if (QCoreApplication* app = QCoreApplication::instance()) h->moveToThread(app->thread());
    return h;
  }();
  return hub;
}

QMetaObject::Connection NotificationHub::addObserver(const QString& name, const QObject* context,
                                                     Observer observer) {
  return connect(this, &NotificationHub::notification, context,
                 [name, observer = std::move(observer)](const QString& n, const QVariantMap& info) {
                   if (n == name) observer(info);
                 },
                 Qt::DirectConnection);
}

void NotificationHub::postNotification(const QString& name, const QVariantMap& userInfo) {
  emit notification(name, userInfo);
}

void NotificationHub::customEvent(QEvent* event) {
  if (event->type() != EngineEvent::eventType()) {
    QObject::customEvent(event);
    return;
  }
  auto* e = static_cast<EngineEvent*>(event);
  QVariantMap userInfo;
  if (e->data1.isValid()) {
    userInfo.insert(QString::fromLatin1(StovraParam1), e->data1);
    if (e->data2.isValid()) userInfo.insert(QString::fromLatin1(StovraParam2), e->data2);
  }
  postNotification(GetEventString(e->source, e->code), userInfo);
  // Qt deletes the event after this, releasing what it carried.
}

namespace {

using Orvane::Recordcase::OVPlaylist;
using Orvane::Recordcase::OVTrack;

enum Kind { None, Number, Int, Float, Text, Track, Playlist, Scan, Discs, Device, TrackName };

QVariant make(Kind kind, uintptr_t p) {
  switch (kind) {
    case None:
      return {};
    case Number:
      return QVariant::fromValue<quint64>(p);
    case Int:
      return QVariant::fromValue<qint32>(OrvaneSDK::ParamToInt(p));
    case Float:
      return QVariant::fromValue<float>(OrvaneSDK::ParamToFloat(p));
    case Text:
      // Copied now: the sender's text is valid only during the call.
      if (!p) return {};
      return QString::fromUtf8(reinterpret_cast<const char*>(p));
    case Track:
      if (!p) return {};  // an unload, or a failed load, carries no track
      return QVariant::fromValue(TrackRef(reinterpret_cast<OVTrack*>(p)));
    case Playlist:
      if (!p) return {};
      return QVariant::fromValue(PlaylistRef(reinterpret_cast<OVPlaylist*>(p)));
    case Scan: {
      if (!p) return {};
      const auto* record = reinterpret_cast<const int32_t*>(p);  // {done, total}
      return QVariant::fromValue(EngineScanInfo{record[0], record[1]});
    }
    case Discs:
      if (!p) return {};
      return QVariant::fromValue(DiscsRef(reinterpret_cast<Orvane::OVObject*>(p)));
    case Device:
      if (!p) return {};
      return QVariant::fromValue(CDDeviceRef(reinterpret_cast<OrvaneSDK::CtovraCDDevice*>(p)));
    case TrackName: {
      if (!p) return {};
      const char* name = reinterpret_cast<OVTrack*>(p)->Name();
      return QString::fromUtf8(name ? name : "");
    }
  }
  return {};
}

struct Rule {
  uint32_t code;
  Kind data1, data2;
};

// Engine (source 0).
constexpr Rule kEngineRules[] = {
    {1, Number, None},       {999, None, None},       {1007, None, None},     {1011, None, None},
    {1017, None, None},      {1000, Text, Number},    {1012, Text, Number},   {1001, Number, None},
    {1003, Number, None},    {1004, Number, None},    {1005, Number, None},   {1006, Number, None},
    {1008, Number, None},    {1009, Number, None},    {1010, Number, None},   {1013, Number, None},
    {1014, Number, None},    {1015, Number, None},    {1016, Number, None},   {1018, Track, None},
    {1019, Text, Text},      {1020, Number, None},    {1021, Number, None},   {1022, None, None},
};

// Players (sources 1 and 2). The deck view also shows the sync lock (pending, on, off) and the cue
// point, so the lock's two events and the withdrawal of a stored cue reach it too; the status line
// tells of a refused load (1063) with what frees the deck in its state, and of one that failed, with
// why and the track (1065).
constexpr Rule kPlayerRules[] = {
    {1002, Number, None},    {1046, Number, None},    {1049, Number, None},   {1003, Track, None},
    {1004, None, None},      {1006, None, None},      {1007, None, None},     {1008, None, None},
    {1009, None, None},      {1011, Number, Number},  {1040, Number, Number}, {1045, Number, Number},
    {1047, Number, Number},  {1048, Number, Number},  {1016, Float, None},    {1037, Float, Int},
    {1038, Int, None},       {1013, Number, Number},  {1054, Number, Float},  {1055, None, None},
    {1063, Number, None},    {1065, Number, Track},
};

// The desktop's reader (source 4).
constexpr Rule kReaderRules[] = {
    {999, None, None}, {1000, Playlist, None}, {1001, Playlist, None}, {1002, Number, Number},
    {1003, Playlist, Text},
};

// The record case (source 5). The matches for a new disc (1013) also carry the drive.
constexpr Rule kRecordcaseRules[] = {
    {999, None, None},       {1000, None, None},      {1003, None, None},      {1004, None, None},
    {1008, None, None},      {1009, None, None},      {1010, None, None},      {1011, None, None},
    {1012, None, None},      {1016, None, None},      {1017, None, None},      {1001, TrackName, None},
    {1002, Number, None},    {1005, Number, Number},  {1006, Scan, TrackName}, {1007, Scan, TrackName},
    {1014, Playlist, None},  {1013, Discs, Device},   {1015, Discs, Playlist}, {1018, Number, Number},
    {1019, Number, None},
};

template <std::size_t N>
const Rule* find(const Rule (&rules)[N], uint32_t code) {
  for (const Rule& r : rules)
    if (r.code == code) return &r;
  return nullptr;
}

}  // namespace

bool CtovraEventHandlerHelper::Poll(uint32_t source, uint32_t code, uintptr_t p1) {
  if (source < 1 || source > 3) return false;
  const int32_t v = OrvaneSDK::ParamToInt(p1);
  int word;
  switch (code) {
    case 2:  // the senders' idle pulse
      return true;
    case 999:  // a player's position, the mixer's master level
      word = source == 3 ? 2 : 0;
      break;
    case 1022:
      word = 2;
      break;
    case 1024:
      word = 1;
      break;
    case 1051:
      word = 3;
      break;
    default:
      return false;
  }
  GPolledDeviceParams[source][word].store(v, std::memory_order_relaxed);
  return true;
}

bool CtovraEventHandlerHelper::Wrap(uint32_t source, uint32_t code, uintptr_t p1, uintptr_t p2,
                                    QVariant& data1, QVariant& data2) {
  const Rule* rule = nullptr;
  switch (source) {
    case 0:
      rule = find(kEngineRules, code);
      break;
    case 1:
    case 2:
      rule = find(kPlayerRules, code);
      break;
    case 4:
      rule = find(kReaderRules, code);
      break;
    case 5:
      rule = find(kRecordcaseRules, code);
      break;
    default:
      break;
  }
  if (!rule) return false;
  data1 = make(rule->data1, p1);
  data2 = make(rule->data2, p2);
  return true;
}

void CtovraEventHandlerHelper::OnEvent(uint32_t source, uint32_t code, uintptr_t p1, uintptr_t p2) {
  if (Poll(source, code, p1)) return;
  QVariant data1, data2;
  if (!Wrap(source, code, p1, p2, data1, data2)) return;
  // Appended to the main thread's queue: one sender's events arrive in the order sent.
  QCoreApplication::postEvent(NotificationHub::defaultCenter(),
                              new EngineEvent(source, code, std::move(data1), std::move(data2)));
}
