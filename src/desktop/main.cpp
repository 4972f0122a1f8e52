// TARN: the two-deck DJ program. `tarn --virtual-tcu` stands the TCU model in for the controller and
// shows it in a window of its own, for playing without the hardware.
#include <clocale>
#include <cstring>
#include <memory>

#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "engine/tcu/tcu_model.h"
#include "recordcase/database.h"
#include "src/desktop/app_controller.h"
#include "src/desktop/delegate_main_window.h"
#include "src/desktop/qt_dispatcher.h"
#include "src/desktop/tcu_window.h"
#include "tovrapalette/usb/usb.h"

namespace {

int g_signalPipe[2] = {-1, -1};
volatile sig_atomic_t g_stopRequested = 0;
// Signals received: a second one ends the wait for another program that holds the library.
volatile sig_atomic_t g_signals = 0;

void onSignal(int) {
  // During the start no event loop runs yet: the library's wait for another program's lock ends at
  // once, and the event loop is not entered.
  g_stopRequested = 1;
  if (g_signals < 2) g_signals = g_signals + 1;
  Orvane::Recordcase::AbortOpenWaits();
  const char c = 1;
  [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
  bool virtualTcu = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--virtual-tcu") == 0) virtualTcu = true;

  QApplication app(argc, argv);
  // Qt sets the whole locale from the environment; numbers in files and texts stay in C form.
  setlocale(LC_NUMERIC, "C");
  QApplication::setApplicationName("TARN");
  QApplication::setOrganizationName("TARN");
  QApplication::setDesktopFileName("tarn");
  QApplication::setWindowIcon(QIcon(":/icons/tarn.png"));
  QApplication::setQuitOnLastWindowClosed(false);

  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }

  desktop::QtMainThreadDispatcher dispatcher;
  OrvaneSDK::SetMainThreadDispatcher(&dispatcher);
  std::unique_ptr<OrvaneSDK::CtovraTcuModel> model;
  if (virtualTcu) {
    model = std::make_unique<OrvaneSDK::CtovraTcuModel>();
    OrvaneSDK::CtovraUsb::SetBackend(model.get());
  }

  // Ctrl+C in the terminal and the session's end stop the event loops (also an alert's); the
  // shut-down still runs in order.
  QSocketNotifier stop(g_signalPipe[0], QSocketNotifier::Read);
  stop.setEnabled(g_signalPipe[0] >= 0);
  QObject::connect(&stop, &QSocketNotifier::activated, &app, [] {
    char c;
    while (::read(g_signalPipe[0], &c, 1) > 0) {
    }
    g_stopRequested = 1;
    // An alert or dialog open before the main loop runs is answered as if cancelled.
    if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    // exit, not quit: quit would first ask every window to close, and the main window answers that
    // with the quit questions, which nobody may be there to answer. The shut-down tells instead.
    QCoreApplication::exit(0);
  });

  int result = 0;
  {
    AppController controller;
    if (controller.startup()) {
      std::unique_ptr<TcuWindow> tcu;
      if (model) {
        tcu = std::make_unique<TcuWindow>(model.get());
        controller.showModelWindow(tcu.get());
      }
      if (!g_stopRequested) result = app.exec();
      controller.shutdownNow([] { return g_signals >= 2; });
      tcu.reset();
    }
  }
  OrvaneSDK::CtovraUsb::SetBackend(nullptr);
  OrvaneSDK::SetMainThreadDispatcher(nullptr);
  return result;
}
