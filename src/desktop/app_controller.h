#pragma once
// The application: builds the whole system at start-up and takes it down at quit, in an order the
// engine, the TCU driver and the CDDB binding rely on. Between the two it owns the windows, the TCU
// driver, and the application-wide actions (add to library, the analysis scan, preferences, the
// engine's error alerts, the alerts of a library file that cannot be opened or written). Every quit
// request goes through requestQuit().

#include <functional>
#include <memory>
#include <optional>

#include <QList>
#include <QMargins>
#include <QPair>
#include <QObject>
#include <QSet>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QVariant>

#include "src/desktop/tcu_link.h"

namespace OrvaneSDK {
class Controllers;
}
class OVControllersIdle;
class QTranslator;
class TcuWindow;
class ControllerFuzzyMatch;

class DelegateMainWindow;
class DelegatePreferences;
class DelegateProgress;

class AppController : public QObject {
  Q_OBJECT

 public:
  AppController();
  ~AppController() override;

  // The library file: "TARN Music Library.ovl" in the user's music folder (made when missing).
  static QString libraryPath();

  // Start-up. False when the program cannot run (no TCU): the person has been told, everything is
  // shut down again and the caller ends the program.
  bool startup();
  // A quit request: asks first while a deck plays. While changes wait for another program that
  // holds the library, says so and waits for them to be stored, unless the person quits anyway
  // (told what is then not stored) or stays. True when everything has been shut down (the program
  // may end), false when the person chose to keep playing or to stay.
  bool requestQuit();
  bool isShutDown() const { return m_shutDown; }
  // Shuts down without asking (the program is being ended from outside). Changes that wait for
  // another program that holds the library are stored first, once it lets go; the wait is told on
  // the standard error and in the status line, and ends without them once giveUp() holds.
  void shutdownNow(const std::function<bool()>& giveUp = {});
  // The changes that wait to be stored, in words ("1 file to add, 1 play to count"); empty for none.
  static QString waitingChangesText(int files, int folders, int plays, int tracks, int deletes, int others);
  // The Quit command and the window's close button: the quit request, then the event loop ends.
  void quitFromUser();

  // The main window's place at a start, as the origin of its frame (title bar and borders
  // included, as move() takes it) and the size of its inside (as resize() takes it): its own place
  // with the stored origin and height (texts; an absent or unreadable one keeps the own value, a
  // height of 0 or less too; values that are not finite or lie far beyond any screen keep the own
  // place), then fitted onto a screen (fittedFrame). The width is always the own one.
  static QRect restoredFrame(const QRect& own, QSize least, const QMargins& border, const QVariant& x,
                             const QVariant& y, const QVariant& height, const QList<QRect>& screens);
  // A window's place (as above) moved wholly onto the screen that holds most of its frame, else
  // the nearest one (`screens` are their available areas; `border` is the frame around the
  // inside). Only where the frame is taller or wider than the screen is the inside made smaller,
  // never below `least`; a window wider than the screen even so keeps its left end, and one
  // taller its title bar, on the screen.
  static QRect fittedFrame(const QRect& frame, QSize least, const QMargins& border, const QList<QRect>& screens);

  // The TCU model's window at a start, from its stored origin and size (texts; the size falls back
  // to `own` where absent or unusable): nothing when no origin is stored or it is unreadable; a
  // frame whose top row lies on none of the screens is moved wholly onto the nearest, as far as it
  // fits (by the window's size: its border is unknown before it is shown).
  static std::optional<QRect> restoredModelFrame(QSize own, const QVariant& x, const QVariant& y, const QVariant& width,
                                                 const QVariant& height, const QList<QRect>& screens);

  // Application-wide actions.
  void showMainWindow();
  // Shows the TCU model's window where it was when the program last ended, else beside the main
  // window; the Window menu shows it again once closed. Its frame is stored with the main window's.
  void showModelWindow(TcuWindow* window);
  void showPreferences();
  void addToLibrary();
  // The status line's word when the add panel was ended with Open on nothing that exists.
  static constexpr const char* kNothingChosen = "Nothing was chosen: no file or folder was added to the library.";
  void startTrackScan();
  void showHelp();
  void onError(const QVariantMap& info);
  // The library file could not be opened at start-up: where it is, why, and what to do. A file that
  // another program keeps locked opens once it lets go (onLibraryOpened).
  void onLibraryFailed(const QVariantMap& info);
  // The changes that waited for another program are stored from now on; where the library itself
  // waited for it, its rows are read and the DJ is told that it is open.
  void onWritesWaiting(const QVariantMap& info);
  // The library refused a write: what was not stored, and why. Told after the events already
  // waiting, so that the progress panel of the failed task has ended; one alert at a time, and the
  // refusals that come meanwhile after it. Each cause is told in a window once a session, then in
  // the status line.
  void onWriteFailed(const QVariantMap& info);

  // A volume was mounted or unmounted: the library looks at the drives again.
  void onVolumesChanged();

  bool scanningTracks() const { return m_bScanningTracks; }
  DelegateMainWindow* mainWindow() const { return m_mainWindow; }
  DelegatePreferences* preferences() const { return m_preferences; }
  DelegateProgress* progress() const { return m_progress; }
  ControllerFuzzyMatch* fuzzyMatch() const { return m_fuzzyMatch; }

 private:
  void shutdown();
  void saveFrame();
  void updateScanTitle();
  void tellWriteFailure(uint32_t command, uint32_t cause);

  DelegateMainWindow* m_mainWindow = nullptr;
  QPointer<QWidget> m_modelWindow;
  DelegatePreferences* m_preferences = nullptr;
  DelegateProgress* m_progress = nullptr;
  ControllerFuzzyMatch* m_fuzzyMatch = nullptr;
  // The controllers' glue hands the engine's events and the idle tick to the TCU driver.
  std::unique_ptr<OrvaneSDK::Controllers> m_controllers;
  std::unique_ptr<OVControllersIdle> m_controllersIdle;
  std::unique_ptr<desktop::ITcuDriver> m_pControllerTcu;
  QList<int> m_fonts;
  std::unique_ptr<QTranslator> m_translator;
  QObject* m_volumeMonitor = nullptr;
  bool m_bScanningTracks = false;
  bool m_shutDown = false;
  // The program runs without a library (its file could not be opened at start-up).
  bool m_bNoLibrary = false;
  // The library waits for another program that keeps its file locked, and opens once it lets go.
  bool m_bLibraryOpening = false;
  // Refused writes are being told; those that come meanwhile wait here (command, cause), each
  // once: the same refusal again is the same news.
  bool m_bTellingWriteFailure = false;
  QList<QPair<uint32_t, uint32_t>> m_writeFailuresWaiting;
  // The causes of refused writes that have been told in a window this session: a refusal for the
  // same cause again is told in the status line, so that a set goes on (on read-only media every
  // deck load's mark is refused).
  QSet<uint32_t> m_toldWriteCauses;
  // The causes for which the analysis scan's refusal has been told this session. The scan goes on
  // with the next track and starts again after every other task, failing again for each: told
  // again, it would take the status line from the news of the write the person asked for.
  QSet<uint32_t> m_scanFailureCausesTold;
};
