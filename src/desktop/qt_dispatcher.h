#pragma once
// The main-thread dispatcher on Qt's event loop: work posted from any thread runs on the thread of
// the object the dispatcher lives on (the application's main thread), in posting order.

#include <QObject>

#include "tovrapalette/base/main_thread_dispatcher.h"

namespace desktop {

class QtMainThreadDispatcher final : public QObject, public OrvaneSDK::ItovraMainThreadDispatcher {
 public:
  // Lives on the calling thread, which must be the main thread.
  QtMainThreadDispatcher() = default;
  void Post(std::function<void()> fn) override;
};

}  // namespace desktop
