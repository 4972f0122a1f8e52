// The event bridge: which events become notifications and with what, what goes to the polled
// table, the references the posted events hold, and the order of events from several threads.
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include "engine/event_bridge.h"
#include "recordcase/playlist.h"
#include "recordcase/track.h"

using Orvane::Recordcase::OVPlaylist;
using Orvane::Recordcase::OVTrackImpl;
using OrvaneSDK::FloatToParam;
using OrvaneSDK::IntToParam;

namespace {

class QtApp : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "event_bridge_test";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QCoreApplication>(argc, argv);
  }
  void TearDown() override { app.reset(); }
  std::unique_ptr<QCoreApplication> app;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QtApp);

class FakePlaylist : public OVPlaylist {
 public:
  Orvane::Recordcase::OVTrackSink* TrackSink() override { return nullptr; }
};

class FakeTrack : public OVTrackImpl {
 public:
  int PutTo(sqlite3*) override { return 0; }
  int UpdateTo(sqlite3*, Orvane::Recordcase::SaveWhat) override { return 0; }
};

struct Received {
  QString name;
  QVariantMap info;
};

// Records every notification of the given names.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    QCoreApplication::sendPostedEvents();
    hub = NotificationHub::defaultCenter();
    conn = QObject::connect(hub, &NotificationHub::notification, &context,
                            [this](const QString& n, const QVariantMap& info) {
                              EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
                              got.push_back({n, info});
                            });
    for (auto& row : GPolledDeviceParams)
      for (auto& w : row) w.store(0);
  }
  std::vector<Received> deliver() {
    QCoreApplication::sendPostedEvents(hub);
    return std::exchange(got, {});
  }
  void send(uint32_t s, uint32_t c, uintptr_t p1 = 0, uintptr_t p2 = 0) {
    CtovraEventHandlerHelper::GEventHandler.OnEvent(s, c, p1, p2);
  }

  NotificationHub* hub = nullptr;
  QObject context;
  QMetaObject::Connection conn;
  std::vector<Received> got;
};

TEST_F(Bridge, NamesAreSourceBlankCode) {
  EXPECT_EQ(GetEventString(5, 1006), "5 1006");
  EXPECT_EQ(GetEventString(0, 1), "0 1");
  EXPECT_EQ(GetEventString(1, 1002), "1 1002");
}

TEST_F(Bridge, PolledValuesGoToTheTableOnly) {
  struct Case {
    uint32_t source, code;
    int32_t value;
    int word;  // -1: dropped without a write
  } cases[] = {
      {1, 999, 12345, 0}, {1, 1024, (-5 << 16) | 3, 1}, {1, 1022, 77, 2},
      {2, 1051, int32_t(std::bit_cast<uint32_t>(0.375f)), 3},
      {3, 999, (-92 << 16) | 35, 2}, {3, 1022, 8, 2}, {3, 1024, 9, 1}, {3, 1051, 10, 3},
      {1, 2, 5, -1}, {3, 2, 5, -1},
  };
  for (const Case& c : cases) {
    send(c.source, c.code, IntToParam(c.value));
    if (c.word >= 0) {
      EXPECT_EQ(GPolledDeviceParams[c.source][c.word].load(), c.value) << c.code;
    }
  }
  EXPECT_EQ(GPolledDeviceParams[2][3].load(), int32_t(std::bit_cast<uint32_t>(0.375f)));
  EXPECT_EQ(GPolledDeviceParams[1][0].load(), 12345);
  EXPECT_EQ(GPolledDeviceParams[0][0].load(), 0);
  EXPECT_TRUE(deliver().empty());
  // The engine's, reader's and record case's codes with the same numbers are not polled.
  send(0, 999);
  send(4, 999);
  send(5, 999);
  EXPECT_EQ(deliver().size(), 3u);
}

TEST_F(Bridge, RulesWrapOrDrop) {
  struct Case {
    uint32_t source, code;
    uintptr_t p1, p2;
    QVariantMap expected;
    bool dropped = false;
  };
  const QString p1 = "Param1", p2 = "Param2";
  const Case cases[] = {
      {0, 1, 103, 0, {{p1, QVariant::fromValue<quint64>(103)}}},
      {0, 999, 4, 5, {}},
      {0, 1015, 0x101, 9, {{p1, QVariant::fromValue<quint64>(0x101)}}},
      {0, 1018, 0, 0, {}},  // auto-play's next track, none
      {0, 1020, 1, 0, {{p1, QVariant::fromValue<quint64>(1)}}},  // no sound card plays
      {0, 1021, 2, 0, {{p1, QVariant::fromValue<quint64>(2)}}},  // auto-play waits on deck B
      {0, 1022, 0, 0, {}},  // auto-play ends: no row of its list could be loaded
      {0, 1002, 1, 1, {}, true},
      {0, 2, 0, 0, {}, true},
      {1, 1002, 200000, 0, {{p1, QVariant::fromValue<quint64>(200000)}}},
      {2, 1007, 1, 2, {}},
      {1, 1011, 3, 4, {{p1, QVariant::fromValue<quint64>(3)}, {p2, QVariant::fromValue<quint64>(4)}}},
      {1, 1016, FloatToParam(1.25f), 0, {{p1, QVariant::fromValue(1.25f)}}},
      {2, 1037, FloatToParam(128.0f), 3, {{p1, QVariant::fromValue(128.0f)}, {p2, QVariant::fromValue<qint32>(3)}}},
      {1, 1038, FloatToParam(468.75f), 0,
       {{p1, QVariant::fromValue<qint32>(int32_t(std::bit_cast<uint32_t>(468.75f)))}}},
      {1, 1003, 0, 0, {}},  // a load with no track carries none
      {2, 1054, 1, FloatToParam(117.9f), {{p1, QVariant::fromValue<quint64>(1)}, {p2, QVariant::fromValue(117.9f)}}},
      {1, 1055, 0, 0, {}},  // the sync lock waits for the next bar
      // A load refused by a running deck, with its state (here live pause), which the advice follows.
      {2, 1063, 3, 0, {{p1, QVariant::fromValue<quint64>(3)}}},
      {1, 1064, 1, 1064, {}, true},  // a deck's answer to auto-play stays below the views
      {1, 1013, 0, 83456, {{p1, QVariant::fromValue<quint64>(0)}, {p2, QVariant::fromValue<quint64>(83456)}}},
      {1, 1012, 1, 1, {}, true},
      {1, 1000, 1, 1, {}, true},
      {1, 1025, 1, 1, {}, true},
      {4, 999, 0, 0, {}},
      {4, 1002, 3, 1, {{p1, QVariant::fromValue<quint64>(3)}, {p2, QVariant::fromValue<quint64>(1)}}},
      {4, 1004, 7, 0, {}, true},
      {5, 1002, 3, 0, {{p1, QVariant::fromValue<quint64>(3)}}},
      {5, 1005, 6, 7, {{p1, QVariant::fromValue<quint64>(6)}, {p2, QVariant::fromValue<quint64>(7)}}},
      {5, 1016, 1, 1, {}},
      // A refused write: the command, and why the file refused it (here the disk is full).
      {5, 1018, 999, 1, {{p1, QVariant::fromValue<quint64>(999)}, {p2, QVariant::fromValue<quint64>(1)}}},
      {5, 1019, 1, 0, {{p1, QVariant::fromValue<quint64>(1)}}},  // changes wait for another program
      {3, 1023, 1, 1, {}, true},  // the mixer's unpolled codes
      {6, 1000, 1, 1, {}, true},
  };
  for (const Case& c : cases) {
    send(c.source, c.code, c.p1, c.p2);
    const auto r = deliver();
    if (c.dropped) {
      EXPECT_TRUE(r.empty()) << c.source << " " << c.code;
      continue;
    }
    ASSERT_EQ(r.size(), 1u) << c.source << " " << c.code;
    EXPECT_EQ(r[0].name, GetEventString(c.source, c.code));
    EXPECT_EQ(r[0].info, c.expected) << c.source << " " << c.code;
  }
}

TEST_F(Bridge, TextsAreCopiedAtTheCall) {
  char name[32] = "Out 1-2";
  send(0, 1000, reinterpret_cast<uintptr_t>(name), 258);
  std::strcpy(name, "overwritten");
  FakePlaylist* list = new FakePlaylist;
  char filter[] = "Bowie ♫";
  send(4, 1003, reinterpret_cast<uintptr_t>(list), reinterpret_cast<uintptr_t>(filter));
  filter[0] = 'X';
  send(0, 1012, 0, 1);  // a null text carries none, so the userInfo is empty
  char library[] = "/home/dj/Music/TARN Music Library.ovl";
  char why[] = "it is a folder, not a file";
  send(0, 1019, reinterpret_cast<uintptr_t>(library), reinterpret_cast<uintptr_t>(why));
  library[0] = why[0] = 'X';
  const auto r = deliver();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[3].info.value("Param1").toString(), "/home/dj/Music/TARN Music Library.ovl");
  EXPECT_EQ(r[3].info.value("Param2").toString(), "it is a folder, not a file");
  EXPECT_EQ(r[0].info.value("Param1").toString(), "Out 1-2");
  EXPECT_EQ(r[0].info.value("Param2").value<quint64>(), 258u);
  EXPECT_EQ(r[1].info.value("Param1").value<PlaylistRef>().get(), list);
  EXPECT_EQ(r[1].info.value("Param2").toString(), QString::fromUtf8("Bowie ♫"));
  EXPECT_TRUE(r[2].info.isEmpty());
  list->Release();
}

TEST_F(Bridge, PostedEventsHoldAReferenceUntilDeliveredOrDiscarded) {
  auto* track = new FakeTrack;
  track->SetName("Intro");
  auto* list = new FakePlaylist;
  int32_t scan[2] = {3, 10};

  send(1, 1003, reinterpret_cast<uintptr_t>(track));
  send(5, 1014, reinterpret_cast<uintptr_t>(list));
  send(5, 1006, reinterpret_cast<uintptr_t>(scan), reinterpret_cast<uintptr_t>(track));
  send(5, 1015, reinterpret_cast<uintptr_t>(list), reinterpret_cast<uintptr_t>(list));
  send(2, 1065, 1, reinterpret_cast<uintptr_t>(track));  // a load that failed: why, and the track
  scan[0] = 99;
  EXPECT_EQ(track->RetainCount(), 3);  // the sender's and the queued events'
  EXPECT_EQ(list->RetainCount(), 4);

  TrackRef kept;
  QObject observer;
  hub->addObserver(GetEventString(1, 1003), &observer, [&](const QVariantMap& info) {
    kept = info.value("Param1").value<TrackRef>();  // a view that keeps the track
  });
  auto r = deliver();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].info.value("Param1").value<TrackRef>().get(), track);
  EXPECT_EQ(r[4].info.value("Param1").value<quint64>(), 1u);
  EXPECT_EQ(r[4].info.value("Param2").value<TrackRef>().get(), track);
  EXPECT_EQ(r[1].info.value("Param1").value<PlaylistRef>().get(), list);
  EXPECT_EQ(r[2].info.value("Param1").value<EngineScanInfo>(), (EngineScanInfo{3, 10}));
  EXPECT_EQ(r[2].info.value("Param2").toString(), "Intro");
  EXPECT_EQ(r[3].info.value("Param1").value<DiscsRef>().get(), list);
  r.clear();
  EXPECT_EQ(track->RetainCount(), 2);  // the sender's and the one the view kept
  EXPECT_EQ(list->RetainCount(), 1);
  kept = TrackRef();
  EXPECT_EQ(track->RetainCount(), 1);

  // Events still queued when the program ends are discarded undelivered: they release too.
  send(1, 1003, reinterpret_cast<uintptr_t>(track));
  send(5, 1014, reinterpret_cast<uintptr_t>(list));
  EXPECT_EQ(track->RetainCount(), 2);
  QCoreApplication::removePostedEvents(hub);
  EXPECT_EQ(track->RetainCount(), 1);
  EXPECT_EQ(list->RetainCount(), 1);
  EXPECT_TRUE(deliver().empty());
  track->Release();
  list->Release();
}

TEST_F(Bridge, ObserversByNameUntilTheirContextGoes) {
  auto observer = std::make_unique<QObject>();
  std::vector<QVariantMap> seen;
  hub->addObserver("0 1", observer.get(), [&](const QVariantMap& info) { seen.push_back(info); });
  send(0, 1, 103);
  send(0, 1001, 5);
  deliver();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].value("Param1").value<quint64>(), 103u);
  observer.reset();
  send(0, 1, 104);
  deliver();
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(Bridge, EventsFromSeveralThreadsArriveOnTheMainThreadInOrder) {
  constexpr int kEach = 300;
  struct Sender {
    uint32_t source, code;
  } senders[] = {{1, 1002}, {2, 1002}, {5, 1002}, {0, 1001}};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (const Sender& s : senders) {
    threads.emplace_back([s, &finished] {
      for (int i = 0; i < kEach; ++i) {
        CtovraEventHandlerHelper::GEventHandler.OnEvent(s.source, s.code, uintptr_t(i), 0);
        CtovraEventHandlerHelper::GEventHandler.OnEvent(s.source, 999, uintptr_t(i), 0);  // polled or posted
      }
      ++finished;
    });
  }
  std::vector<Received> all;
  while (finished.load() < int(std::size(senders))) {
    const auto r = deliver();  // delivering while the senders still post
    all.insert(all.end(), r.begin(), r.end());
    QThread::yieldCurrentThread();
  }
  for (auto& t : threads) t.join();
  const auto rest = deliver();
  all.insert(all.end(), rest.begin(), rest.end());
  // Each sender's own code, plus the engine's and the record case's 999, which are not polled.
  EXPECT_EQ(all.size(), std::size(senders) * kEach + 2 * kEach);
  for (const Sender& s : senders) {
    std::vector<quint64> order;
    for (const Received& r : all)
      if (r.name == GetEventString(s.source, s.code)) order.push_back(r.info.value("Param1").value<quint64>());
    ASSERT_EQ(order.size(), size_t(kEach)) << s.source;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(order[i], quint64(i)) << s.source;
  }
  EXPECT_EQ(GPolledDeviceParams[1][0].load(), kEach - 1);
  EXPECT_EQ(GPolledDeviceParams[2][0].load(), kEach - 1);
}

}  // namespace
