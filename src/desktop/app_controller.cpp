#include "src/desktop/app_controller.h"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>
#include <QTranslator>
#include <QUrl>
#include <QWidget>
#include <QWindow>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/controllers.h"
#include "engine/engine.h"
#include "engine/event_bridge.h"
#include "recordcase/cddb/cddb.h"
#include "recordcase/reader.h"
#include "recordcase/recordcase.h"
#include "src/desktop/app_seams.h"
#include "src/desktop/controller_fuzzy_match.h"
#include "src/desktop/delegate_main_window.h"
#include "src/desktop/delegate_preferences.h"
#include "src/desktop/delegate_progress.h"
#include "src/desktop/desktop_engine.h"
#include "src/desktop/ov_controllers_idle.h"
#include "src/desktop/recordcase_target.h"
#include "src/desktop/tcu_window.h"
#include "src/desktop/translations.h"

using namespace OrvaneSDK;
using namespace Orvane::Recordcase;

namespace {

constexpr const char* kNoTcu =
    "The TARN TCU Hardware cannot be found. Please connect the TCU to your computer and relaunch this application.";
// The question as the product has always asked it.
// Where the TCU model's window was (its frame's origin) and its size.
constexpr const char* kModelX = "tcuWindowX";
constexpr const char* kModelY = "tcuWindowY";
constexpr const char* kModelWidth = "tcuWindowWidth";
constexpr const char* kModelHeight = "tcuWindowHeight";
constexpr const char* kQuitWhilePlaying = "TARN cannot be closed while while playing.\nDo you want stop playback and exit?";

// Watches the mount table: the kernel marks /proc/self/mountinfo exceptional on every mount and unmount.
class VolumeMonitor : public QObject {
 public:
  VolumeMonitor(QObject* parent, std::function<void()> changed) : QObject(parent), m_changed(std::move(changed)) {
    m_fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) return;
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Exception, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
      char buf[4096];
      ::lseek(m_fd, 0, SEEK_SET);
      while (::read(m_fd, buf, sizeof buf) > 0) {
      }
      m_changed();
    });
  }
  ~VolumeMonitor() override {
    delete m_notifier;
    if (m_fd >= 0) ::close(m_fd);
  }

 private:
  std::function<void()> m_changed;
  int m_fd = -1;
  QSocketNotifier* m_notifier = nullptr;
};

// Why the library file could not be written, in words, for a cause of RCEVT_WRITEFAILED.
QString WriteCauseText(uint32_t cause) {
  switch (cause) {
    case RCWRITE_DISKFULL:
      return "the disk is full";
    case RCWRITE_READONLY:
      return "it cannot be written to (the file or its folder is read-only)";
    case RCWRITE_LOCKED:
      return "another program keeps it locked";
    case RCWRITE_IOERROR:
      return "the disk reported an error while reading or writing it";
    case RCWRITE_DAMAGED:
      return "the file is damaged";
    default:
      return "the cause is unknown";
  }
}

}  // namespace

AppController::AppController() {
  NotificationHub* hub = NotificationHub::defaultCenter();
  hub->addObserver(GetEventString(0, ENGEVT_ERROR), this, [this](const QVariantMap& i) { onError(i); });
  hub->addObserver(GetEventString(0, ENGEVT_AUTOPLAYSTATE), this,
                   [](const QVariantMap&) { desktop::postToEngine(ENGCMD_AUTOPLAYSTEP, 0, 0); });
  for (uint32_t code : {RCEVT_SCANSTAGE1, RCEVT_SCANSTAGE2})
    hub->addObserver(GetEventString(5, code), this, [this](const QVariantMap&) {
      m_bScanningTracks = true;
      updateScanTitle();
    });
  hub->addObserver(GetEventString(5, RCEVT_SCANFINISHED), this, [this](const QVariantMap&) {
    m_bScanningTracks = false;
    updateScanTitle();
  });
  hub->addObserver(GetEventString(0, ENGEVT_LIBRARYFAILED), this, [this](const QVariantMap& i) { onLibraryFailed(i); });
  hub->addObserver(GetEventString(5, RCEVT_WRITEFAILED), this, [this](const QVariantMap& i) { onWriteFailed(i); });
  hub->addObserver(GetEventString(5, RCEVT_WRITESWAITING), this, [this](const QVariantMap& i) { onWritesWaiting(i); });
}

AppController::~AppController() {
  if (!m_shutDown) shutdown();
}

QString AppController::libraryPath() {
  QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
  if (music.isEmpty()) music = QDir::homePath() + "/Music";
  QDir().mkpath(music);
  return music + "/TARN Music Library.ovl";
}

bool AppController::startup() {
  // 1. The bundled fonts, for this process only.
  for (const QString& f : QDir(":/fonts").entryList(QDir::Files)) {
    const int id = QFontDatabase::addApplicationFont(":/fonts/" + f);
    if (id >= 0) m_fonts.append(id);
  }
  // The bundled strings, before anything can report an error.
  m_translator = desktop::installTranslations();

  // 2. The windows: the progress panel follows the library from now on; the main window starts the
  // idle tick, which pumps nothing until the engine exists.
  m_progress = new DelegateProgress;
  m_mainWindow = new DelegateMainWindow;
  // Closing the window or choosing Quit asks from the event loop, not from inside the window's own
  // handler, since a confirmed quit deletes the window.
  m_mainWindow->onCloseRequest = [this] {
    QMetaObject::invokeMethod(this, &AppController::quitFromUser, Qt::QueuedConnection);
    return false;
  };
  connect(m_mainWindow->actionAddToLibrary(), &QAction::triggered, this, &AppController::addToLibrary);
  connect(m_mainWindow->actionStartTrackScan(), &QAction::triggered, this, &AppController::startTrackScan);
  connect(m_mainWindow->actionPreferences(), &QAction::triggered, this, &AppController::showPreferences);
  connect(m_mainWindow->actionHelp(), &QAction::triggered, this, &AppController::showHelp);
  connect(m_mainWindow->actionQuit(), &QAction::triggered, this, &AppController::quitFromUser, Qt::QueuedConnection);
  showMainWindow();

  // 3. The CD-metadata binding; the CD menu items ask it whether it started.
  QSettings settings;
  Orvane::Cddb::OVCddbSettings cddb;
  cddb.server = settings.value("cddbServer").toString().toStdString();
  cddb.port = settings.value("cddbPort", 8880).toInt();
  cddb.email = settings.value("cddbEmail").toString().toStdString();
  cddb.clientName = "TARN";
  cddb.clientVersion = "1.0";
  Orvane::Cddb::OVCddb::Startup(cddb);

  // 4. The engine, with the bridge registered before it initialises so its start-up errors show.
  GpEngine = CtovraEngineTARN::Create();
  CtovraEventHandlerHelper* bridge = &CtovraEventHandlerHelper::GEventHandler;
  GpEngine->RegisterHandler(bridge);
  if (GpEngine->Reader()) GpEngine->Reader()->RegisterHandler(bridge);
  if (GpEngine->Recordcase()) GpEngine->Recordcase()->RegisterHandler(bridge);
  GpEngine->PlayerA()->RegisterHandler(bridge);
  GpEngine->PlayerB()->RegisterHandler(bridge);
  GpEngine->Mixer()->RegisterHandler(bridge);
  const QByteArray path = QFile::encodeName(libraryPath());
  GpEngine->Initialize(nullptr, path.constData());
  // The CD-match panel offers the library's disc matches from now on; its choice goes to the library.
  m_fuzzyMatch = new ControllerFuzzyMatch(GpEngine->Recordcase());
  m_fuzzyMatch->observeLibrary();
  // The browser's playlists; the library's drive scan lists them again whenever it ends.
  desktop::postToReader(RDRCMD_ENUMERATE, 0, 0);

  // 5. The TCU. The controllers' glue and its idle tick come first: the driver registers with the
  // glue's target and hears positions and its refresh tick through it. Without a TCU the program
  // cannot be played: say so and end.
  m_controllers = std::make_unique<Controllers>();
  m_controllersIdle = std::make_unique<OVControllersIdle>(*m_controllers);
  m_pControllerTcu = desktop::createTcuDriver();
  if (!m_pControllerTcu->Initialize(GpEngine->Recordcase())) {
    desktop::alerts().ask(desktop::AlertStyle::Critical, kNoTcu, QString(), {});
    shutdown();
    return false;
  }

  // 6. Mounts and unmounts make the library look at the drives again.
  m_volumeMonitor = new VolumeMonitor(this, [this] { onVolumesChanged(); });
  return true;
}

QRect AppController::restoredFrame(const QRect& own, QSize least, const QMargins& border, const QVariant& x,
                                   const QVariant& y, const QVariant& height, const QList<QRect>& screens) {
  // A text that does not parse counts as absent; one that parses to NaN, an infinity or a place
  // no screen could be near is damage, and the window starts at its own place.
  constexpr double kFar = 1 << 20;
  bool damaged = false;
  auto read = [&damaged](const QVariant& v, double fallback) {
    bool ok = false;
    const double d = v.toString().toDouble(&ok);
    if (!ok) return fallback;
    if (!std::isfinite(d) || std::abs(d) > kFar) damaged = true;
    return d;
  };
  const double left = read(x, own.left());
  const double top = read(y, own.top());
  double tall = read(height, own.height());
  if (tall < 1) tall = own.height();
  if (damaged) return fittedFrame(own, least, border, screens);
  return fittedFrame(QRect(int(left), int(top), own.width(), int(tall)), least, border, screens);
}

QRect AppController::fittedFrame(const QRect& frame, QSize least, const QMargins& border, const QList<QRect>& screens) {
  if (screens.isEmpty()) return frame;
  const QSize edges(border.left() + border.right(), border.top() + border.bottom());
  const QRect outer(frame.topLeft(), frame.size() + edges);
  // The screen it is on: the one that holds most of it, else the nearest.
  const QRect* on = nullptr;
  qint64 most = 0;
  for (const QRect& s : screens) {
    const QRect common = outer & s;
    const qint64 area = common.isEmpty() ? 0 : qint64(common.width()) * common.height();
    if (area > most) {
      most = area;
      on = &s;
    }
  }
  if (!on) {
    qint64 nearest = 0;
    for (const QRect& s : screens) {
      const qint64 dx = std::max({qint64(s.left()) - outer.right(), qint64(outer.left()) - s.right(), qint64(0)});
      const qint64 dy = std::max({qint64(s.top()) - outer.bottom(), qint64(outer.top()) - s.bottom(), qint64(0)});
      if (!on || dx * dx + dy * dy < nearest) {
        nearest = dx * dx + dy * dy;
        on = &s;
      }
    }
  }
  const QRect& s = *on;
  QSize inside = frame.size();
  if (inside.width() + edges.width() > s.width())
    inside.setWidth(std::max(least.width(), s.width() - edges.width()));
  if (inside.height() + edges.height() > s.height())
    inside.setHeight(std::max(least.height(), s.height() - edges.height()));
  const QSize whole = inside + edges;
  // Past the right or bottom edge it comes in; what still does not fit keeps its left end and its
  // title bar on the screen, where it can be taken and moved.
  const int left = std::max(s.left(), std::min(frame.left(), s.left() + s.width() - whole.width()));
  const int top = std::max(s.top(), std::min(frame.top(), s.top() + s.height() - whole.height()));
  return QRect(QPoint(left, top), inside);
}

void AppController::showMainWindow() {
  QSettings settings;
  QRect frame = m_mainWindow->geometry();
  frame.setSize(m_mainWindow->sizeHint().expandedTo(m_mainWindow->minimumSizeHint()));
  const QSize least = m_mainWindow->minimumSizeHint().expandedTo(m_mainWindow->minimumSize());
  auto screens = [] {
    QList<QRect> areas;
    for (const QScreen* screen : QGuiApplication::screens()) areas.append(screen->availableGeometry());
    return areas;
  };
  auto border = [this] {
    const QRect outer = m_mainWindow->frameGeometry(), inner = m_mainWindow->geometry();
    return QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                    outer.bottom() - inner.bottom());
  };
  // Placed by its frame's origin, as stored: the window manager puts the title bar there. The
  // frame's size is not known before the window manager has framed the window, so it is fitted
  // once more then.
  frame = restoredFrame(frame, least, border(), settings.value("x"), settings.value("y"), settings.value("height"),
                        screens());
  m_mainWindow->resize(frame.size());
  m_mainWindow->move(frame.topLeft());
  m_mainWindow->show();
  // Polled, as the window is not told when its frame becomes known; given up after five seconds (a
  // screen without a window manager has no frames, a busy machine can take seconds to frame it).
  // A window that was moved or resized meanwhile (by the person or the window manager) is left
  // where it is.
  auto* poll = new QTimer(m_mainWindow);
  poll->setInterval(20);
  connect(poll, &QTimer::timeout, m_mainWindow, [this, poll, frame, least, screens, border, tries = 0]() mutable {
    const bool framed = m_mainWindow->windowHandle() && m_mainWindow->windowHandle()->isExposed() &&
                        m_mainWindow->frameGeometry() != m_mainWindow->geometry();
    if (!framed && ++tries < 250) return;
    poll->deleteLater();
    const QRect now(m_mainWindow->frameGeometry().topLeft(), m_mainWindow->size());
    if (!framed || now != frame) return;
    const QRect fitted = fittedFrame(now, least, border(), screens());
    if (fitted.size() != now.size()) m_mainWindow->resize(fitted.size());
    if (fitted.topLeft() != now.topLeft()) m_mainWindow->move(fitted.topLeft());
  });
  poll->start();
}

std::optional<QRect> AppController::restoredModelFrame(QSize own, const QVariant& x, const QVariant& y,
                                                      const QVariant& width, const QVariant& height,
                                                      const QList<QRect>& screens) {
  auto read = [](const QVariant& v) -> std::optional<double> {
    bool ok = false;
    const double d = v.toString().toDouble(&ok);
    if (!ok || !std::isfinite(d)) return std::nullopt;
    return d;
  };
  const std::optional<double> left = read(x), top = read(y);
  if (!left || !top) return std::nullopt;
  auto extent = [](std::optional<double> d, int fallback) {
    return d && *d > 0 && *d <= QWIDGETSIZE_MAX ? int(*d) : fallback;
  };
  const QSize size(extent(read(width), own.width()), extent(read(height), own.height()));
  // Far beyond any screen is as off the screens as just beside them, and stays within int.
  constexpr double kFar = 1 << 20;
  QRect frame(QPoint(int(std::clamp(*left, -kFar, kFar)), int(std::clamp(*top, -kFar, kFar))), size);
  if (screens.isEmpty()) return frame;
  const QRect* nearest = nullptr;
  qint64 nearestDistance = 0;
  for (const QRect& s : screens) {
    const bool rowOnScreen = frame.top() >= s.top() && frame.top() <= s.bottom();
    const bool across = frame.left() <= s.right() && frame.right() >= s.left();
    if (rowOnScreen && across) return frame;
    const QPoint d = frame.center() - s.center();
    const qint64 distance = qint64(d.x()) * d.x() + qint64(d.y()) * d.y();
    if (!nearest || distance < nearestDistance) {
      nearest = &s;
      nearestDistance = distance;
    }
  }
  frame.moveLeft(std::max(nearest->left(), std::min(frame.left(), nearest->right() + 1 - frame.width())));
  frame.moveTop(std::max(nearest->top(), std::min(frame.top(), nearest->bottom() + 1 - frame.height())));
  return frame;
}

void AppController::showModelWindow(TcuWindow* window) {
  m_modelWindow = window;
  if (m_mainWindow) m_mainWindow->addWindowItem(window);
  window->adjustSize();
  QSettings settings;
  QList<QRect> screens;
  for (const QScreen* screen : QGuiApplication::screens()) screens.append(screen->availableGeometry());
  const std::optional<QRect> frame =
      restoredModelFrame(window->size(), settings.value(kModelX), settings.value(kModelY), settings.value(kModelWidth),
                         settings.value(kModelHeight), screens);
  if (frame) {
    // As the main window's: placed by its frame's origin. Left smaller than its full size, it is
    // drawn small.
    window->resizeTo(frame->size());
    window->move(frame->topLeft());
    window->show();
    return;
  }
  window->show();
  if (m_mainWindow) window->placeBesideWhenShown(m_mainWindow);
}

void AppController::showPreferences() {
  if (!m_preferences) {
    m_preferences = new DelegatePreferences;
    m_preferences->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  }
  m_preferences->setRecordcase(GpEngine ? GpEngine->Recordcase() : nullptr);
  m_preferences->adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen())
    m_preferences->move(screen->availableGeometry().center() - m_preferences->rect().center());
  desktop::postToEngine(ENGCMD_FILLPREFERENCES, 0, 0);
  desktop::postToEngine(ENGCMD_FILLOUTPUTS, 0, 0);
  m_preferences->refreshAutoScan();
  m_preferences->show();
  m_preferences->raise();
}

void AppController::addToLibrary() {
  // The panel starts in the music folder, where the library itself lives.
  bool opened = false;
  const QStringList paths =
      desktop::fileChooser().chooseTracks(m_mainWindow, QFileInfo(libraryPath()).absolutePath(), opened);
  if (paths.isEmpty()) {
    // Open on nothing that exists ("*", a mistyped name) closes the panel as a choice would: said, so
    // that the add is not taken for one that runs.
    if (opened && m_mainWindow) m_mainWindow->setStatus(kNothingChosen);
    return;
  }
  Orvane::OVArray* array = nullptr;
  Orvane::OVArray::Create(&array);
  if (!array) return;
  for (const QString& p : paths) {
    Orvane::OVString* s = nullptr;
    Orvane::OVString::Create(QFile::encodeName(p).constData(), &s);
    if (!s) continue;
    array->Add(s);
    s->Release();
  }
  // The library owns the list from here on.
  desktop::postToRecordcase(RCCMD_ADDFILES, reinterpret_cast<uintptr_t>(array), 0);
}

void AppController::startTrackScan() {
  desktop::postToRecordcase(m_bScanningTracks ? RCCMD_PAUSESCAN : RCCMD_SCANTRACKS, 0, 0);
}

void AppController::updateScanTitle() {
  if (m_mainWindow)
    m_mainWindow->actionStartTrackScan()->setText(m_bScanningTracks ? "Pause Track Scan" : "Start Track Scan");
}

void AppController::showHelp() {
  desktop::openManual(QCoreApplication::applicationDirPath() + "/tcumanual.pdf");
}

void AppController::onError(const QVariantMap& info) {
  const QString key = QString("Error %1").arg(int(info.value(StovraParam1).toLongLong()));
  desktop::alerts().ask(desktop::AlertStyle::Critical, QCoreApplication::translate("TARN", key.toUtf8().constData()),
                        QString(), {});
}

void AppController::onLibraryFailed(const QVariantMap& info) {
  const QString path = info.value(StovraParam1).toString();
  const QString why = info.value(StovraParam2).toString();
  // A file that another program only keeps locked is whole: nothing to move away or restore.
  OVRecordcase* recordcase = GpEngine ? GpEngine->Recordcase() : nullptr;
  const bool locked = recordcase && recordcase->OpenLocked();
  if (recordcase && *recordcase->Path()) {
    // The library runs with the file, and opens it once the other program lets go; it may have
    // done so since it told this, and is then told as open.
    if (!locked) {
      desktop::postToReader(RDRCMD_ENUMERATE, 0, 0);
      return;
    }
    m_bLibraryOpening = true;
    desktop::alerts().ask(desktop::AlertStyle::Critical,
                          QString("The music library \"%1\" is not open yet: %2.").arg(path, why),
                          "Nothing is wrong with the file, but another program keeps it to itself for longer than "
                          "TARN waits. TARN opens it as soon as that program lets go: its tracks are shown then, "
                          "and what you add or change meanwhile is stored then.",
                          {});
    return;
  }
  m_bNoLibrary = true;
  // Where no file is, there is nothing to move away or restore: the library could not be made.
  const bool made = QFileInfo(path).exists() || QFileInfo(path).isSymLink();
  desktop::alerts().ask(desktop::AlertStyle::Critical,
                        QString("The music library \"%1\" could not be opened: %2.").arg(path, why),
                        locked ? "Nothing is wrong with the file, but another program kept it to itself for longer "
                                 "than TARN waits. TARN runs without a library: nothing can be added to it or "
                                 "changed in it. Quit the program that keeps it locked, then start TARN again."
                        : made ? "TARN runs without a library: nothing can be added to it or changed in it. Move the "
                                 "file away or restore it from a backup, then start TARN again."
                               : "TARN runs without a library: nothing can be added to it. Start TARN again once a "
                                 "file can be made in that folder.",
                        {});
}

void AppController::onWritesWaiting(const QVariantMap& info) {
  if (info.value(StovraParam1).toULongLong() != 0 || !m_bLibraryOpening) return;
  m_bLibraryOpening = false;
  // The browser found no file to read until now.
  desktop::postToReader(RDRCMD_ENUMERATE, 0, 0);
  // Told from the event loop: an alert runs it, and the other observers of this event (the status
  // line's notice of the wait) have their turn first.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (m_shutDown) return;
        desktop::alerts().ask(desktop::AlertStyle::Informational, "The music library is open.",
                              "The program that kept it locked has let go of it: its tracks are shown, and what "
                              "you add or change is stored.",
                              {});
      },
      Qt::QueuedConnection);
}

void AppController::onWriteFailed(const QVariantMap& info) {
  const auto command = uint32_t(info.value(StovraParam1).toULongLong());
  const auto cause = uint32_t(info.value(StovraParam2).toULongLong());
  if (command == RCCMD_SCANTRACKS) {
    if (m_scanFailureCausesTold.contains(cause)) return;
    m_scanFailureCausesTold.insert(cause);
  }
  const QPair<uint32_t, uint32_t> failure(command, cause);
  if (m_writeFailuresWaiting.contains(failure)) return;
  m_writeFailuresWaiting.append(failure);
  if (m_bTellingWriteFailure) return;
  m_bTellingWriteFailure = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // An alert runs the event loop: what is refused while it shows waits its turn.
        while (!m_shutDown && !m_writeFailuresWaiting.isEmpty()) {
          const QPair<uint32_t, uint32_t> next = m_writeFailuresWaiting.takeFirst();
          tellWriteFailure(next.first, next.second);
        }
        m_writeFailuresWaiting.clear();
        m_bTellingWriteFailure = false;
      },
      Qt::QueuedConnection);
}

void AppController::tellWriteFailure(uint32_t command, uint32_t cause) {
  QString what;
  switch (command) {
    case RCCMD_ADDFILES:
      what = "The files could not be added to the music library.";
      break;
    case RCCMD_DELETETRACKS:
      what = "The tracks could not be removed from the music library.";
      break;
    case RCCMD_UPDATETRACK:
    case RCCMD_UPDATETRACKS:
      what = "The changes to the tracks could not be stored in the music library.";
      break;
    case RCCMD_UPDATEPLAYLIST:
      what = "The changes to the playlist could not be stored in the music library.";
      break;
    case RCCMD_SCANTRACKS:
      what = "The analysis of the tracks (tempo, beats, volume) could not be stored in the music library.";
      break;
    case RCCMD_RESCANVOLUMES:
    case RCCMD_MOUNTDISC:
    case RCCMD_UPDATEDISC:
      what = "The audio CD could not be stored in the music library.";
      break;
    default:
      what = "A change could not be stored in the music library.";
      break;
  }
  QString informative;
  // What is told in the status line once the window has told the cause.
  QString why;
  if (m_bNoLibrary || cause == RCWRITE_NOLIBRARY) {
    cause = RCWRITE_NOLIBRARY;
    informative = "TARN runs without a library, as its file could not be opened when TARN started. Start TARN "
                  "again once the file is mended or moved away.";
    why = "TARN runs without a library";
  } else {
    OVRecordcase* recordcase = GpEngine ? GpEngine->Recordcase() : nullptr;
    const char* path = recordcase ? recordcase->Path() : "";
    why = WriteCauseText(cause);
    informative = QString("The library file \"%1\" could not be written: %2. Nothing of this change was stored; what "
                          "the library held before is kept.")
                      .arg(QFile::decodeName(path), why);
  }
  if (m_toldWriteCauses.contains(cause)) {
    if (m_mainWindow) m_mainWindow->setLibraryNotice(QString("%1: %2.").arg(what.chopped(1), why));
    return;
  }
  m_toldWriteCauses.insert(cause);
  desktop::alerts().ask(desktop::AlertStyle::Critical, what, informative, {});
}

void AppController::onVolumesChanged() { desktop::postToRecordcase(RCCMD_RESCANVOLUMES, 0, 0); }

void AppController::quitFromUser() {
  if (requestQuit()) QCoreApplication::quit();
}

void AppController::saveFrame() {
  // The window's place and height (never its width) for the next start.
  if (!m_mainWindow) return;
  QSettings settings;
  const QPoint origin = m_mainWindow->frameGeometry().topLeft();
  settings.setValue("x", QString::asprintf("%f", double(origin.x())));
  settings.setValue("y", QString::asprintf("%f", double(origin.y())));
  settings.setValue("height", QString::asprintf("%f", double(m_mainWindow->geometry().height())));
  if (m_modelWindow) {
    const QPoint at = m_modelWindow->frameGeometry().topLeft();
    settings.setValue(kModelX, QString::asprintf("%f", double(at.x())));
    settings.setValue(kModelY, QString::asprintf("%f", double(at.y())));
    settings.setValue(kModelWidth, QString::asprintf("%f", double(m_modelWindow->width())));
    settings.setValue(kModelHeight, QString::asprintf("%f", double(m_modelWindow->height())));
  }
  settings.sync();
}

QString AppController::waitingChangesText(int files, int folders, int plays, int tracks, int deletes, int others) {
  QStringList parts;
  auto add = [&parts](int n, const char* one, const char* many) {
    if (n > 0) parts.append(QString(n == 1 ? one : many).arg(n));
  };
  add(files, "%1 file to add", "%1 files to add");
  add(folders, "%1 folder to add", "%1 folders to add");
  add(plays, "%1 play to count", "%1 plays to count");
  add(tracks, "the changes to %1 track", "the changes to %1 tracks");
  add(deletes, "%1 track to remove", "%1 tracks to remove");
  add(others, "%1 change to a playlist or an audio CD", "%1 changes to playlists or audio CDs");
  return parts.join(", ");
}

namespace {

QString WaitingText(const WaitingChanges& w) {
  return AppController::waitingChangesText(w.files, w.folders, w.plays, w.tracks, w.deletes, w.others);
}

}  // namespace

void AppController::shutdownNow(const std::function<bool()>& giveUp) {
  if (m_shutDown) return;
  saveFrame();
  OVRecordcase* recordcase = GpEngine ? GpEngine->Recordcase() : nullptr;
  WaitingChanges waiting;
  if (recordcase && recordcase->ChangesWaiting(&waiting) > 0) {
    // Nobody may be there to answer: the promise of the status line is kept, and said where it can
    // be read.
    const QString what = WaitingText(waiting);
    std::fprintf(stderr,
                 "TARN: another program holds the music library. TARN ends once it lets go and these changes are "
                 "stored: %s.%s\n",
                 qPrintable(what), giveUp ? " Send the signal again to end TARN at once without storing them." : "");
    if (m_mainWindow)
      m_mainWindow->setStatus(QString("TARN ends once the other program lets go of the music library and your "
                                      "changes are stored: %1.")
                                  .arg(what));
    // The events go on meanwhile: the window shows what it waits for. A signal's quit ends a loop at
    // once, so the wait is made of short ones.
    while (recordcase->ChangesWaiting(nullptr) > 0) {
      if (giveUp && giveUp()) {
        WaitingChanges left;
        recordcase->ChangesWaiting(&left);
        recordcase->DropWaitingChanges();
        std::fprintf(stderr, "TARN: ended without storing: %s.\n", qPrintable(WaitingText(left)));
        break;
      }
      QEventLoop loop;
      QTimer::singleShot(50, &loop, &QEventLoop::quit);
      loop.exec();
    }
  }
  shutdown();
}

bool AppController::requestQuit() {
  if (m_shutDown) return true;
  saveFrame();
  if (GpEngine && (GpEngine->PlayerA()->IsPlaying() || GpEngine->PlayerB()->IsPlaying())) {
    const int answer =
        desktop::alerts().ask(desktop::AlertStyle::Informational, QString(), kQuitWhilePlaying, {"No", "Yes"}, 0);
    if (answer != desktop::kAlertSecondButton) return false;
  }
  OVRecordcase* recordcase = GpEngine ? GpEngine->Recordcase() : nullptr;
  WaitingChanges waiting;
  if (recordcase && recordcase->ChangesWaiting(&waiting) > 0) {
    const QString what = WaitingText(waiting);
    const int answer = desktop::alerts().askUntil(
        desktop::AlertStyle::Informational, "TARN quits as soon as your changes are stored.",
        QString("Another program holds the music library, and these changes wait to be stored: %1. TARN stores them "
                "and quits once it lets go.\n\nQuit Anyway ends TARN now, and then %1 will not be stored.")
            .arg(what),
        {"Don't Quit", "Quit Anyway"}, [recordcase] { return recordcase->ChangesWaiting(nullptr) == 0; });
    if (answer == desktop::kAlertSecondButton)
      recordcase->DropWaitingChanges();
    else if (answer != desktop::kAlertEnded)
      return false;
  }
  shutdown();
  return true;
}

void AppController::shutdown() {
  if (m_shutDown) return;
  m_shutDown = true;
  delete m_volumeMonitor;
  m_volumeMonitor = nullptr;

  // The windows first: they stop the idle tick and let go of the tracks they show.
  delete m_fuzzyMatch;
  m_fuzzyMatch = nullptr;
  delete m_progress;
  m_progress = nullptr;
  delete m_mainWindow;
  m_mainWindow = nullptr;
  delete m_preferences;
  m_preferences = nullptr;

  if (m_pControllerTcu) {
    m_pControllerTcu->Uninitialize();
    m_pControllerTcu.reset();
  }
  m_controllersIdle.reset();
  m_controllers.reset();

  for (int id : m_fonts) QFontDatabase::removeApplicationFont(id);
  m_fonts.clear();
  m_translator.reset();

  if (GpEngine) {
    GpEngine->Uninitialize();
    CtovraEventHandlerHelper* bridge = &CtovraEventHandlerHelper::GEventHandler;
    GpEngine->Mixer()->UnregisterHandler(bridge);
    GpEngine->PlayerB()->UnregisterHandler(bridge);
    GpEngine->PlayerA()->UnregisterHandler(bridge);
    if (GpEngine->Recordcase()) GpEngine->Recordcase()->UnregisterHandler(bridge);
    if (GpEngine->Reader()) GpEngine->Reader()->UnregisterHandler(bridge);
    GpEngine->UnregisterHandler(bridge);
    CtovraEngineTARN::Release(GpEngine);
    GpEngine = nullptr;
  }

  Orvane::Cddb::OVCddb::Shutdown();
  // Events the engine posted before it stopped are dropped with what they carry.
  QCoreApplication::removePostedEvents(NotificationHub::defaultCenter());
}
