#include "src/desktop/qt_dispatcher.h"

#include <QMetaObject>

namespace desktop {

void QtMainThreadDispatcher::Post(std::function<void()> fn) {
  // Queued onto this object's thread; dropped unrun if the object is gone by then.
  QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

}  // namespace desktop
