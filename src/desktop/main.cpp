// TARN: the two-deck DJ program. `tarn --virtual-tcu` stands the TCU model in for the controller and
// shows it in a window of its own, for playing without the hardware.
#include <clocale>
#include <cstring>
#include <memory>

#include <QApplication>
#include <QIcon>
#include <QScreen>

#include "engine/tcu/tcu_model.h"
#include "src/desktop/app_controller.h"
#include "src/desktop/delegate_main_window.h"
#include "src/desktop/qt_dispatcher.h"
#include "src/desktop/tcu_window.h"
#include "tovrapalette/usb/usb.h"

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

  desktop::QtMainThreadDispatcher dispatcher;
  OrvaneSDK::SetMainThreadDispatcher(&dispatcher);
  std::unique_ptr<OrvaneSDK::CtovraTcuModel> model;
  if (virtualTcu) {
    model = std::make_unique<OrvaneSDK::CtovraTcuModel>();
    OrvaneSDK::CtovraUsb::SetBackend(model.get());
  }

  int result = 0;
  {
    AppController controller;
    if (controller.startup()) {
      std::unique_ptr<TcuWindow> tcu;
      if (model) {
        tcu = std::make_unique<TcuWindow>(model.get());
        tcu->adjustSize();
        // Beside the main window where the screen has room, else over its lower part.
        const QRect main = controller.mainWindow()->frameGeometry();
        const QRect screen = QApplication::primaryScreen()->availableGeometry();
        QPoint at(main.right() + 8, main.top());
        if (at.x() + tcu->width() > screen.right()) at = QPoint(screen.right() - tcu->width(), screen.bottom() - tcu->height());
        tcu->move(at.x() < 0 ? 0 : at.x(), at.y() < 0 ? 0 : at.y());
        tcu->show();
      }
      result = app.exec();
      controller.requestQuit();  // a quit from elsewhere (the session ending) still shuts down in order
      tcu.reset();
    }
  }
  OrvaneSDK::CtovraUsb::SetBackend(nullptr);
  OrvaneSDK::SetMainThreadDispatcher(nullptr);
  return result;
}
