#pragma once
// The main window: deck A left, deck B right, the mixer between them, the library browser below,
// and under it the status line and the auto-play button. It drives the engine's idle pump from the
// 30 Hz idle tick, keeps the status line current from the library's events, follows the tracks on
// the decks and auto-play's next track, and answers the menu commands that act on them.

#include <QAction>
#include <QLabel>
#include <QMainWindow>

#include "engine/event_bridge.h"
#include "src/desktop/ov_idle_center.h"

class ControllerMixer;
class ControllerPlayer;
class ControllerRecordcase;
class TableViewRecordcase;
class OVButton;
class OVView;

class DelegateMainWindow : public QMainWindow, public OVIdleListener {
  Q_OBJECT

 public:
  explicit DelegateMainWindow(QWidget* parent = nullptr);
  ~DelegateMainWindow() override;

  // Every tick: the engine's idle pump, once there is an engine.
  void onIdle(OVIdleCenter* center) override;

  // Menu actions.
  // The information dialog for the one selected track, or (after asking) the multi-track edit for
  // several; both modal.
  void fileGetInfo();
  // The disc information dialog for the current playlist when it is an audio CD; modal.
  void fileGetCDInfo();
  void fileShowSongFile();
  void fileShowSongPlayerA();
  void fileShowSongPlayerB();
  void fileShowSongNext();
  void advancedGetCDTrackNames();
  void advancedSubmitCDTrackNames();
  void controlsNextSong();
  void controlsPreviousSong();
  // Enables the actions by what they need (a selection, a loaded or queued track, a disc).
  void updateActions();

  // The application-wide actions live in the menus too; the application connects them.
  QAction* actionAddToLibrary() const { return m_addToLibrary; }
  QAction* actionStartTrackScan() const { return m_startTrackScan; }
  QAction* actionPreferences() const { return m_preferences; }
  QAction* actionQuit() const { return m_quit; }
  QAction* actionHelp() const { return m_help; }
  QAction* windowItem() const { return m_windowItem; }
  // An item of the Window menu, titled as `window` is, that shows and raises it (also after it was
  // closed).
  QAction* addWindowItem(QWidget* window);
  QAction* actionGetInfo() const { return m_getInfo; }
  QAction* actionGetCDInfo() const { return m_getCDInfo; }

  ControllerPlayer* controllerPlayer1 = nullptr;
  ControllerPlayer* controllerPlayer2 = nullptr;
  ControllerMixer* controllerMixer = nullptr;
  ControllerRecordcase* controllerRecordcase = nullptr;
  TableViewRecordcase* tableRecordcase = nullptr;
  QLabel* textMessage = nullptr;
  OVButton* buttonAutoPlay = nullptr;

  const TrackRef& trackA() const { return m_pTrackA; }
  const TrackRef& trackB() const { return m_pTrackB; }
  const TrackRef& trackNext() const { return m_pTrackNext; }

  // Says the text in the status line until something else is said there; an empty text leaves the
  // line to the standing notices, if any (auto-play's wait on a paused deck, the library held by
  // another program, the sound card's, the library's last refusal).
  void setStatus(const QString& text);
  // Says in the status line that the library refused a write. The line comes back to it whenever
  // it has nothing else to say (a scan's progress ends), until the library takes a change again.
  void setLibraryNotice(const QString& text);

  // The status line's text while no sound card plays.
  static constexpr const char* kNoSoundCard = "No sound card plays: choose one under File > Preferences...";
  // The status line's text while auto-play waits on a deck that holds a paused track (%1 the deck's
  // letter).
  static constexpr const char* kAutoPlayWaits =
      "Auto Play waits: deck %1 holds a paused track. Press STOP on deck %1 to go on.";
  // The status line's text when auto-play ends because no row of its list could be loaded.
  static constexpr const char* kAutoPlayNoLoad =
      "Auto Play stopped: no track of the list could be loaded.";
  // The status line's text for a track a deck could not load (%1 the deck's letter, %2 the track's
  // name, %3 why, from loadFailure).
  static constexpr const char* kLoadFailed = "Deck %1 could not load \"%2\": %3.";
  // Why a load failed, as the status line says it (LOADFAIL_...).
  static QString loadFailure(quint64 why);
  // The status line's text while the library's changes wait for another program that holds its file.
  static constexpr const char* kLibraryHeld =
      "Another program holds the music library: your changes are stored as soon as it lets go.";

  // Called for every close request of the window (the title bar's close button); the application
  // decides whether the program ends.
  std::function<bool()> onCloseRequest;

  // Where "Show Song File" reveals a file; by default the file manager shows its folder.
  std::function<void(const QString& path)> revealFile;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void onScanStage(const char* format, const QVariantMap& info);
  // Sets one of the standing notices below to text (empty: it has nothing to say).
  void setNotice(QString* notice, const QString& text);
  void onCddbFail();
  void sendAutoPlayNote(OVView* sender);
  bool currentPlaylistIsDisc() const;

  // Shown whenever the status line has nothing else to say, in the order standingNotice() gives;
  // each empty when it has nothing to say. The sound card's while none plays:
  QString m_soundCardNotice;
  // Shown while auto-play waits on a paused deck, before the sound card's notice.
  QString m_autoPlayNotice;
  // Shown after the sound card's: the last refused write, until a write is stored.
  QString m_libraryNotice;
  // Shown while another program holds the library and changes wait, before the sound card's notice.
  QString m_heldNotice;
  QString standingNotice() const {
    return !m_autoPlayNotice.isEmpty() ? m_autoPlayNotice
           : !m_heldNotice.isEmpty()   ? m_heldNotice
           : !m_soundCardNotice.isEmpty() ? m_soundCardNotice
                                          : m_libraryNotice;
  }
  TrackRef m_pTrackA;
  TrackRef m_pTrackB;
  TrackRef m_pTrackNext;

  QAction* m_addToLibrary = nullptr;
  QAction* m_startTrackScan = nullptr;
  QAction* m_preferences = nullptr;
  QAction* m_quit = nullptr;
  QAction* m_help = nullptr;
  QAction* m_getInfo = nullptr;
  QAction* m_getCDInfo = nullptr;
  QAction* m_showSongFile = nullptr;
  QAction* m_showSongA = nullptr;
  QAction* m_showSongB = nullptr;
  QAction* m_showSongNext = nullptr;
  QAction* m_getCDTrackNames = nullptr;
  QAction* m_submitCDTrackNames = nullptr;
  QAction* m_nextSong = nullptr;
  QAction* m_previousSong = nullptr;
  QAction* m_windowItem = nullptr;
  QMenu* m_windowMenu = nullptr;
};
