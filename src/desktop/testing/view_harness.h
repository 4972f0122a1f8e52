#pragma once
// Scaffolding of the view tests: recording targets that stand in for the engine and its reader,
// engine events injected through the event bridge (so they arrive as the views' notifications, on
// the polled table or not at all, as in the program), and screenshots of a view.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QWidget>

#include "engine/event_bridge.h"
#include "src/desktop/desktop_engine.h"
#include "src/desktop/testing/test_output.h"
#include "tovrapalette/base/command_target.h"

namespace tarn_testing {

struct Posted {
  uint32_t command;
  uintptr_t p1, p2;
  bool operator==(const Posted&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Posted& p) {
  return os << "(" << p.command << ", " << p.p1 << ", " << intptr_t(p.p2) << ")";
}

// Keeps every command posted to it, in order; optionally passes them on to a real target.
class RecordingTarget : public OrvaneSDK::ItovraCommandTarget {
 public:
  explicit RecordingTarget(OrvaneSDK::ItovraCommandTarget* forward = nullptr) : m_forward(forward) {}
  void RegisterHandler(OrvaneSDK::ItovraEventHandler*) override {}
  void UnregisterHandler(OrvaneSDK::ItovraEventHandler*) override {}
  void PostCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override {
    posted.push_back({command, p1, p2});
    if (m_forward) m_forward->PostCommand(command, p1, p2);
  }
  std::vector<Posted> take() { return std::exchange(posted, {}); }
  std::vector<Posted> posted;

 private:
  OrvaneSDK::ItovraCommandTarget* m_forward;
};

// Stands the targets in for the engine and its reader while it lives.
struct EngineStandIn {
  RecordingTarget engine;
  RecordingTarget* reader;
  explicit EngineStandIn(RecordingTarget* readerTarget = nullptr) : reader(readerTarget) {
    desktop::setEngineTargets(&engine, readerTarget);
  }
  ~EngineStandIn() { desktop::setEngineTargets(nullptr, nullptr); }
};

// An engine event as a sender's thread sends it; the posted notification is delivered at once.
inline void inject(uint32_t source, uint32_t code, uintptr_t p1 = 0, uintptr_t p2 = 0) {
  CtovraEventHandlerHelper::GEventHandler.OnEvent(source, code, p1, p2);
  QCoreApplication::sendPostedEvents(NotificationHub::defaultCenter(), EngineEvent::eventType());
}

// Saves the view as it draws itself into the test's output folder, and into $TARN_SHOTS_DIR when
// set, for a person to look at; returns the image.
inline QImage saveShot(QWidget& view, const QString& name) {
  const QImage image = view.grab().toImage();
  const QString file = testOutputDir() + QLatin1Char('/') + name + QStringLiteral(".png");
  image.save(file);
  const QByteArray shots = qgetenv("TARN_SHOTS_DIR");
  if (!shots.isEmpty()) {
    QDir().mkpath(QString::fromLocal8Bit(shots));
    image.save(QString::fromLocal8Bit(shots) + QLatin1Char('/') + name + QStringLiteral(".png"));
  }
  return image;
}

}  // namespace tarn_testing
