/*
 * Builds and runs the main window: two player panels on either side of the mixer, the library
 * browser below them, and a status row with the auto-play toggle and a one-line message. The
 * observers that the constructor registers with the notification hub record the tracks on decks A
 * and B and the next auto-play track, and they write progress, refusals and notices into the
 * message line. setStatus and setNotice share that line: an empty status falls back to
 * standingNotice(), and a cleared notice is removed only if the line still shows it. updateActions
 * sets which menu items are enabled and runs again whenever a menu opens, the selection changes or
 * a tracked track changes. Commands go to the engine through postToEngine, and the idle tick,
 * started last, posts CMD_IDLE and drives the browser.
 */
#include "src/desktop/delegate_main_window.h"

#include <algorithm>
#include <vector>

#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QUrl>
#include <QVBoxLayout>

#include "engine/engine.h"
#include "recordcase/cddb/cddb.h"
#include "recordcase/recordcase.h"
#include "src/desktop/app_seams.h"
#include "src/desktop/controller_disc_info.h"
#include "src/desktop/controller_info.h"
#include "src/desktop/controller_mixer.h"
#include "src/desktop/controller_multiple.h"
#include "src/desktop/controller_player.h"
#include "src/desktop/controller_recordcase.h"
#include "src/desktop/desktop_engine.h"
#include "src/desktop/ov_button.h"
#include "src/desktop/view_controls.h"

using namespace OrvaneSDK;
using Orvane::Recordcase::OVTrack;

namespace {

// Shown while a disc is being looked up, and also set at startup before any event has arrived.
constexpr const char* kCddbAccess = "Accessing Gracenote CDDB\u00a9";
// Velocity for every note-on this window sends itself; 127 is the top of the 7-bit MIDI range.
constexpr int kVelocity = 127;

// The auto-play button: a toggle sending the engine's auto-play note (target 0).
const std::vector<desktop::ControlSpec>& autoPlayTable() {
  // Built once, on the first call, by a lambda that runs immediately. It holds a single spec, so
  // buildControls makes exactly one control from it.
  static const std::vector<desktop::ControlSpec> table = [] {
    desktop::ControlSpec s{desktop::ControlKind::ButtonToggle, "buttonAutoPlay", 0, 0, 44, 28};
    // Five identical note/velocity pairs; std::copy requires s.notes to hold at least ten ints.
    const int notes[10] = {NOTE_AUTOPLAY, kVelocity, NOTE_AUTOPLAY, kVelocity, NOTE_AUTOPLAY,
                           kVelocity,     NOTE_AUTOPLAY, kVelocity, NOTE_AUTOPLAY, kVelocity};
    std::copy(std::begin(notes), std::end(notes), s.notes);
    return std::vector<desktop::ControlSpec>{s};
  }();
  return table;
}

// If the first parameter is missing or holds another type, QVariant::value returns a default
// TrackRef, which tests false.
TrackRef trackOf(const QVariantMap& info) { return info.value(StovraParam1).value<TrackRef>(); }

}  // namespace

// Widgets come first, because the observers registered further down write to textMessage and
// buttonAutoPlay as soon as an event arrives.
DelegateMainWindow::DelegateMainWindow(QWidget* parent) : QMainWindow(parent) {
  setObjectName("mainWindow");
  setWindowTitle("TARN");

  auto* central = new QWidget(this);
  central->setObjectName("mainPanel");
  // Without auto-fill, the Window colour set below would never be painted behind the panels.
  central->setAutoFillBackground(true);
  QPalette pal = central->palette();
  pal.setColor(QPalette::Window, desktop::panelColour());
  central->setPalette(pal);

  controllerPlayer1 = new ControllerPlayer(central);
  controllerPlayer1->setObjectName("controllerPlayer1");
  controllerPlayer2 = new ControllerPlayer(central);
  controllerPlayer2->setObjectName("controllerPlayer2");
  controllerMixer = new ControllerMixer(central);
  controllerMixer->setObjectName("controllerMixer");
  controllerRecordcase = new ControllerRecordcase(central);
  controllerRecordcase->setObjectName("controllerRecordcase");
  // This may be null, so every later use of the table checks it first.
  tableRecordcase = controllerRecordcase->tableView();

  auto* decks = new QHBoxLayout;
  decks->setContentsMargins(0, 0, 0, 0);
  decks->setSpacing(8);
  decks->addWidget(controllerPlayer1, 0, Qt::AlignTop);
  decks->addWidget(controllerMixer, 0, Qt::AlignTop);
  decks->addWidget(controllerPlayer2, 0, Qt::AlignTop);

  auto* statusRow = new QWidget(central);
  statusRow->setObjectName("statusRow");
  statusRow->setFixedHeight(36);
  desktop::buildControls(statusRow, autoPlayTable(), [this](OVView* v) { sendAutoPlayNote(v); });
  // The name must match the spec's name, because buttonAutoPlay is dereferenced below without a
  // null check.
  buttonAutoPlay = statusRow->findChild<OVButton*>("buttonAutoPlay");
  auto* autoPlayCaption = new QLabel("Auto Play", statusRow);
  autoPlayCaption->setObjectName("captionAutoPlay");
  textMessage = new QLabel(statusRow);
  textMessage->setObjectName("textMessage");
  QPalette text = textMessage->palette();
  text.setColor(QPalette::WindowText, desktop::textColour());
  textMessage->setPalette(text);
  autoPlayCaption->setPalette(text);
  auto* statusLayout = new QHBoxLayout(statusRow);
  statusLayout->setContentsMargins(4, 2, 4, 2);
  // The button at the left, where the TCU model's window (placed at the lower right on small
  // screens) does not cover it.
  statusLayout->addWidget(buttonAutoPlay);
  statusLayout->addWidget(autoPlayCaption);
  statusLayout->addSpacing(16);
  statusLayout->addWidget(textMessage, 1);
  buttonAutoPlay->setFixedSize(44, 28);

  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(8, 8, 8, 4);
  column->setSpacing(6);
  column->addLayout(decks);
  column->addWidget(controllerRecordcase, 1);
  column->addWidget(statusRow);
  setCentralWidget(central);

  // Menus. Shortcuts fire without the menu's validation, so each action checks its own condition.
  QMenu* file = menuBar()->addMenu("&File");
  m_addToLibrary = file->addAction("Add to Library...");
  m_addToLibrary->setShortcut(QKeySequence::Open);
  file->addSeparator();
  m_getInfo = file->addAction("Get Info", this, &DelegateMainWindow::fileGetInfo);
  m_getInfo->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_I));
  m_getCDInfo = file->addAction("Get CD Info...", this, &DelegateMainWindow::fileGetCDInfo);
  m_showSongFile = file->addAction("Show Song File", this, &DelegateMainWindow::fileShowSongFile);
  m_showSongA = file->addAction("Show Song on Player A", this, &DelegateMainWindow::fileShowSongPlayerA);
  m_showSongB = file->addAction("Show Song on Player B", this, &DelegateMainWindow::fileShowSongPlayerB);
  m_showSongNext = file->addAction("Show Next Song", this, &DelegateMainWindow::fileShowSongNext);
  file->addSeparator();
  m_preferences = file->addAction("Preferences...");
  m_preferences->setShortcut(QKeySequence::Preferences);
  m_preferences->setMenuRole(QAction::PreferencesRole);
  file->addSeparator();
  m_quit = file->addAction("Quit TARN");
  m_quit->setShortcut(QKeySequence::Quit);
  m_quit->setMenuRole(QAction::QuitRole);

  // The browser's own items: their keys act while its table has the focus.
  QMenu* edit = menuBar()->addMenu("&Edit");
  // Adding the table's own action reuses its handler and its enabled state, which updateActions
  // refreshes through validateDelete.
  if (tableRecordcase) edit->addAction(tableRecordcase->deleteAction());

  QMenu* controls = menuBar()->addMenu("&Controls");
  if (tableRecordcase) {
    controls->addAction(tableRecordcase->playAction());
    controls->addSeparator();
  }
  m_nextSong = controls->addAction("Next Song", this, &DelegateMainWindow::controlsNextSong);
  m_nextSong->setShortcut(QKeySequence("Ctrl+Right"));
  m_previousSong = controls->addAction("Previous Song", this, &DelegateMainWindow::controlsPreviousSong);
  m_previousSong->setShortcut(QKeySequence("Ctrl+Left"));

  QMenu* advanced = menuBar()->addMenu("&Advanced");
  m_startTrackScan = advanced->addAction("Start Track Scan");
  advanced->addSeparator();
  m_getCDTrackNames = advanced->addAction("Get CD Track Names", this, &DelegateMainWindow::advancedGetCDTrackNames);
  m_submitCDTrackNames =
      advanced->addAction("Submit CD Track Names", this, &DelegateMainWindow::advancedSubmitCDTrackNames);

  QMenu* windows = menuBar()->addMenu("&Window");
  m_windowMenu = windows;
  m_windowItem = windows->addAction("TARN");
  m_windowItem->setCheckable(true);
  // Brings this window forward and ticks the item only if activation succeeded; changeEvent keeps
  // the tick in step afterwards.
  connect(m_windowItem, &QAction::triggered, this, [this] {
    showNormal();
    raise();
    activateWindow();
    m_windowItem->setChecked(isActiveWindow());
  });

  QMenu* help = menuBar()->addMenu("&Help");
  m_help = help->addAction("TARN Help");

  // Help is left out because its item never depends on state; every other menu recomputes its
  // items just before opening.
  for (QMenu* m : {file, edit, controls, advanced, windows})
    connect(m, &QMenu::aboutToShow, this, &DelegateMainWindow::updateActions);

  // Targets of the views: player A, player B, the mixer, the engine.
  controllerPlayer1->setMidiChannel(1);
  controllerPlayer2->setMidiChannel(2);
  controllerMixer->setMidiChannel(3);
  controllerRecordcase->setMidiChannel(0);

  NotificationHub* hub = NotificationHub::defaultCenter();
  hub->addObserver(GetEventString(0, ENGEVT_AUTOPLAY), this, [this](const QVariantMap& info) {
    // Only the low byte decides the pressed look: for example, 0x100 shows the button up and 0x101
    // shows it down.
    buttonAutoPlay->setDown((info.value(StovraParam1).toULongLong() & 0xff) != 0);
  });
  hub->addObserver(GetEventString(0, ENGEVT_NOSOUNDCARD), this, [this](const QVariantMap& info) {
    // A zero parameter passes an empty text, which withdraws the notice if it is still shown.
    setNotice(&m_soundCardNotice, info.value(StovraParam1).toULongLong() ? QString(kNoSoundCard) : QString());
  });
  hub->addObserver(GetEventString(0, ENGEVT_AUTOPLAYWAIT), this, [this](const QVariantMap& info) {
    // Only decks 1 and 2 produce a notice, with 1 giving 'A'; any other value, such as 0, clears
    // it.
    const quint64 deck = info.value(StovraParam1).toULongLong();
    setNotice(&m_autoPlayNotice,
              deck == 1 || deck == 2 ? QString(kAutoPlayWaits).arg(QChar(deck == 1 ? 'A' : 'B')) : QString());
  });
  hub->addObserver(GetEventString(5, Orvane::Recordcase::RCEVT_WRITESWAITING), this, [this](const QVariantMap& info) {
    setNotice(&m_heldNotice, info.value(StovraParam1).toULongLong() ? QString(kLibraryHeld) : QString());
  });
  hub->addObserver(GetEventString(5, Orvane::Recordcase::RCEVT_SCANSTAGE1), this,
                   [this](const QVariantMap& info) { onScanStage("Creating Cue Points %1 of %2: %3", info); });
  hub->addObserver(GetEventString(5, Orvane::Recordcase::RCEVT_SCANSTAGE2), this,
                   [this](const QVariantMap& info) { onScanStage("Analyzing Song Tempo %1 of %2: %3", info); });
  // An empty status makes the line fall back to whatever notice is still standing.
  for (uint32_t code : {Orvane::Recordcase::RCEVT_SCANFINISHED, Orvane::Recordcase::RCEVT_DISCSCANFINISHED,
                        Orvane::Recordcase::RCEVT_DISCDONE})
    hub->addObserver(GetEventString(5, code), this, [this](const QVariantMap&) { setStatus(QString()); });
  // A write stored: the library takes changes again, and its last refusal is old news.
  for (uint32_t code : {Orvane::Recordcase::RCEVT_TRACKADDED, Orvane::Recordcase::RCEVT_TRACKDELETED,
                        Orvane::Recordcase::RCEVT_TRACKSUPDATED, Orvane::Recordcase::RCEVT_PLAYLISTUPDATED})
    hub->addObserver(GetEventString(5, code), this, [this](const QVariantMap&) {
      // The line is cleared only if it still shows the refusal, so a newer message is left in
      // place.
      if (m_libraryNotice.isEmpty()) return;
      const bool showing = textMessage->text() == m_libraryNotice;
      m_libraryNotice.clear();
      if (showing) setStatus(QString());
    });
  hub->addObserver(GetEventString(5, Orvane::Recordcase::RCEVT_DISCSCANSTARTED), this,
                   [this](const QVariantMap&) { setStatus("Scanning CD Drives"); });
  hub->addObserver(GetEventString(5, Orvane::Recordcase::RCEVT_DISCLOOKUP), this,
                   [this](const QVariantMap&) { setStatus(kCddbAccess); });
  hub->addObserver(GetEventString(5, Orvane::Recordcase::RCEVT_DISCFAILED), this,
                   [this](const QVariantMap&) { onCddbFail(); });
  // A running deck refuses a load, which would otherwise go unseen; said until a track loads there.
  // The advice is what frees the deck as it is: PLAY pauses a playing deck, but resumes one in live
  // pause, which only STOP frees.
  for (const auto& [deck, name] : {std::pair{1u, "A"}, std::pair{2u, "B"}}) {
    // Both texts are built once per deck and captured, so PLYEVT_LOADED can tell its own deck's
    // advice apart by comparing strings exactly.
    const QString playing = QString("Deck %1 is playing and keeps its track: pause it to load another.").arg(name);
    const QString livePause =
        QString("Deck %1 is in live pause and keeps its track: press STOP to load another.").arg(name);
    hub->addObserver(GetEventString(deck, PLYEVT_LOADREFUSED), this,
                     [this, playing, livePause](const QVariantMap& info) {
                       // Any state other than kLivePause gets the advice for a playing deck.
                       const bool still = info.value(StovraParam1).toULongLong() == CtovraPlayerSimple::kLivePause;
                       setStatus(still ? livePause : playing);
                     });
    hub->addObserver(GetEventString(deck, PLYEVT_LOADED), this, [this, playing, livePause](const QVariantMap&) {
      if (textMessage->text() == playing || textMessage->text() == livePause) setStatus(QString());
    });
  }
  // A track that could not be loaded, whoever asked for it, named with why; the deck kept what it
  // held, which its own view shows.
  for (const auto& [deck, name] : {std::pair{1u, 'A'}, std::pair{2u, 'B'}}) {
    hub->addObserver(GetEventString(deck, PLYEVT_LOADFAILED), this, [this, name](const QVariantMap& info) {
      const TrackRef track = info.value(StovraParam2).value<TrackRef>();
      // An empty reference or a null name gives an empty title rather than dereferencing null.
      const char* title = track ? track.get()->Name() : nullptr;
      setStatus(QString(kLoadFailed)
                    .arg(QChar(name), QString::fromUtf8(title ? title : ""),
                         loadFailure(info.value(StovraParam1).toULongLong())));
    });
  }
  hub->addObserver(GetEventString(0, ENGEVT_AUTOPLAYNOLOAD), this,
                   [this](const QVariantMap&) { setStatus(kAutoPlayNoLoad); });
  // Each deck's reference is kept for the Show Song items; an unload empties it so those items
  // switch off.
  hub->addObserver(GetEventString(1, PLYEVT_LOADED), this, [this](const QVariantMap& info) {
    m_pTrackA = trackOf(info);
    updateActions();
  });
  hub->addObserver(GetEventString(1, PLYEVT_UNLOADED), this, [this](const QVariantMap&) {
    m_pTrackA = TrackRef();
    updateActions();
  });
  hub->addObserver(GetEventString(2, PLYEVT_LOADED), this, [this](const QVariantMap& info) {
    m_pTrackB = trackOf(info);
    updateActions();
  });
  hub->addObserver(GetEventString(2, PLYEVT_UNLOADED), this, [this](const QVariantMap&) {
    m_pTrackB = TrackRef();
    updateActions();
  });
  // The same reference controls Show Next Song, Next Song and Previous Song; it is scrolled into
  // view only when it is set.
  hub->addObserver(GetEventString(0, ENGEVT_AUTOPLAYNEXT), this, [this](const QVariantMap& info) {
    m_pTrackNext = trackOf(info);
    if (m_pTrackNext) controllerRecordcase->ensureVisible(m_pTrackNext.get());
    updateActions();
  });
  // Without a selection model there is no signal to connect, and the menus still update when they
  // open.
  if (tableRecordcase && tableRecordcase->selectionModel())
    connect(tableRecordcase->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &DelegateMainWindow::updateActions);

  // Kept as a replaceable callable; fileShowSongFile calls it only when it is set.
  revealFile = [](const QString& path) {
    // The folder that holds it, in the desktop's file manager; the path is never given to a shell.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
  };

  // The listener is added before startIdle so that the first tick reaches onIdle.
  OVIdleCenter::defaultCenter()->addListener(this);
  setStatus(kCddbAccess);
  updateActions();
  OVIdleCenter::defaultCenter()->startIdle();
}

DelegateMainWindow::~DelegateMainWindow() {
  // Undoes the constructor's registration in reverse order: the idle stops before the listener is
  // removed.
  OVIdleCenter::defaultCenter()->stopIdle();
  OVIdleCenter::defaultCenter()->removeListener(this);
}

void DelegateMainWindow::onIdle(OVIdleCenter*) {
  // The post is skipped while no engine exists; the browser ticks either way if it was built.
  if (desktop::engineExists()) desktop::postToEngine(CMD_IDLE, 0, 0);
  if (controllerRecordcase) controllerRecordcase->onTick();
}

// Any code other than the three named ones falls to the last text.
QString DelegateMainWindow::loadFailure(quint64 why) {
  switch (why) {
    case LOADFAIL_MISSING:
      return "its file is missing";
    case LOADFAIL_UNREADABLE:
      return "its file cannot be read";
    case LOADFAIL_NOTAUDIO:
      return "its file is not audio TARN can play";
    default:
      return "its file is one of the music library's own files";
  }
}

void DelegateMainWindow::setStatus(const QString& text) {
  // An empty text never blanks the line while a notice stands; standingNotice() takes its place.
  textMessage->setText(text.isEmpty() ? standingNotice() : text);
}

void DelegateMainWindow::setNotice(QString* notice, const QString& text) {
  // This is computed before the overwrite: if the old notice was showing and the new one is empty,
  // the line falls back.
  const bool showing = !notice->isEmpty() && textMessage->text() == *notice;
  *notice = text;
  // Told at once, over whatever the line said; taken away only where it still shows.
  if (!notice->isEmpty())
    textMessage->setText(*notice);
  else if (showing)
    textMessage->setText(standingNotice());
}

void DelegateMainWindow::setLibraryNotice(const QString& text) {
  // Remembered so that the write observers can withdraw it once a write is stored.
  m_libraryNotice = text;
  setStatus(text);
}

void DelegateMainWindow::onScanStage(const char* format, const QVariantMap& info) {
  const EngineScanInfo scan = info.value(StovraParam1).value<EngineScanInfo>();
  // For example, with done 3 and total 10, the first format gives "Creating Cue Points 3 of 10:"
  // followed by the second parameter's text.
  setStatus(QString(format).arg(scan.done).arg(scan.total).arg(info.value(StovraParam2).toString()));
}

void DelegateMainWindow::onCddbFail() {
  // The lookup message is cleared before the modal alert, which would otherwise leave it showing
  // behind the alert.
  setStatus(QString());
  desktop::alerts().ask(desktop::AlertStyle::Critical,
                        "Unable to connect to the CDDB server. The host cannot be reached.\n\nMake sure your "
                        "Internet connection is active and your network settings are correct, then try again.",
                        QString(), {});
}

void DelegateMainWindow::sendAutoPlayNote(OVView* sender) {
  // This cast relies on this callback being wired only to the auto-play OVButton built from the
  // table above.
  auto* b = static_cast<OVButton*>(sender);
  // Velocity goes in bits 16 and up of the second word, so 127 is sent as 0x7F0000; a zero
  // velocity sends note-off instead.
  if (b->velocity() != 0)
    desktop::postToEngine(CMD_NOTEON, uintptr_t(b->cmd()), uintptr_t(b->velocity()) << 16);
  else
    desktop::postToEngine(CMD_NOTEOFF, uintptr_t(b->cmd()), 0);
}

bool DelegateMainWindow::currentPlaylistIsDisc() const {
  Orvane::Recordcase::OVPlaylist* p = controllerRecordcase->currentPlaylist();
  // A null current playlist counts as not a disc.
  return p && p->Kind() == 2;
}

void DelegateMainWindow::updateActions() {
  // selectedRow() returns -1 when nothing is selected; the same test gates Show Song File and Get
  // Info.
  const bool selection = tableRecordcase && tableRecordcase->selectedRow() != -1;
  m_showSongFile->setEnabled(selection);
  m_getInfo->setEnabled(selection);
  if (tableRecordcase) tableRecordcase->deleteAction()->setEnabled(tableRecordcase->validateDelete());
  m_showSongA->setEnabled(bool(m_pTrackA));
  m_showSongB->setEnabled(bool(m_pTrackB));
  m_showSongNext->setEnabled(bool(m_pTrackNext));
  m_nextSong->setEnabled(bool(m_pTrackNext));
  // Previous Song is gated on the next track as well, so both skip items have the same condition.
  m_previousSong->setEnabled(bool(m_pTrackNext));
  // The CD items need the CDDB service started and a disc playlist showing.
  const bool cd = Orvane::Cddb::OVCddb::IsStarted() && currentPlaylistIsDisc();
  m_getCDTrackNames->setEnabled(cd);
  m_submitCDTrackNames->setEnabled(cd);
  m_getCDInfo->setEnabled(cd);
}

void DelegateMainWindow::fileShowSongFile() {
  Orvane::Recordcase::OVPlaylist* playlist = controllerRecordcase->currentPlaylist();
  const int row = tableRecordcase ? tableRecordcase->selectedRow() : -1;
  if (!playlist || row < 0) return;
  OVTrack* track = nullptr;
  if (playlist->GetTrack(&track, static_cast<unsigned long>(row)) != 0 || !track) return;
  // The buffer is zero-filled, so if Path writes nothing the text converts to an empty path and
  // nothing is revealed.
  char path[1024] = {};
  track->Path(path, sizeof path);
  const QString file = QString::fromUtf8(path);
  // Released only after the path has been copied into the QString; the track is not touched
  // afterwards.
  track->Release();
  if (!file.isEmpty() && revealFile) revealFile(file);
}

void DelegateMainWindow::fileGetInfo() {
  Orvane::Recordcase::OVPlaylist* playlist = controllerRecordcase->currentPlaylist();
  if (!playlist || !tableRecordcase || tableRecordcase->selectedRow() < 0 || !tableRecordcase->selectionModel()) return;
  const QModelIndexList rows = tableRecordcase->selectionModel()->selectedRows();
  if (rows.isEmpty()) return;
  // The tracks are those selected now, taken by key: the question below runs the event loop and the
  // idle tick, and a write that re-sorts the list meanwhile (a BPM stored, a play counted) puts
  // other tracks in the selected rows; a row of an order still being read is not the row shown.
  std::vector<int> ordered;
  for (const QModelIndex& i : rows) ordered.push_back(i.row());
  // Sorted ascending before keysSelected maps the rows to track keys.
  std::sort(ordered.begin(), ordered.end());
  std::vector<int64_t> keys;
  if (!controllerRecordcase->keysSelected(ordered, &keys)) {
    desktop::alerts().ask(desktop::AlertStyle::Informational, QStringLiteral("The information was not opened."),
                          QStringLiteral("Some of the selected rows showed no track while the list was being sorted, "
                                         "so which tracks they hold is not known. Select the tracks again once the "
                                         "list shows them."),
                          {});
    return;
  }
  // Holds the playlist for the rest of the call, across the dialogs' event loops.
  const PlaylistRef held(playlist);
  if (keys.size() == 1) {
    OVTrack* fetched = nullptr;
    if (playlist->GetTrackOfKey(&fetched, keys[0]) != 0 || !fetched) return;
    const TrackDetail track(fetched);  // takes its own reference
    fetched->Release();
    ControllerInfo dialog(this);
    dialog.setWindowTitle(track.name());
    dialog.setTrack(track);
    dialog.exec();
    return;
  }
  // Escape is "No": changing many tracks at once is what must be chosen on purpose.
  if (desktop::alerts().ask(desktop::AlertStyle::Informational, QString(),
                            "Are you sure you want to edit information for multiple items?", {"Yes", "No"},
                            0, 1) != desktop::kAlertFirstButton)
    return;
  Orvane::OVArray* tracks = nullptr;
  Orvane::OVArray::Create(&tracks);
  // If Create fails and leaves no array, nothing opens.
  if (!tracks) return;
  // Read after the answer, so that the edit starts from what the file holds now; a track deleted
  // meanwhile is left out.
  for (int64_t key : keys) {
    OVTrack* fetched = nullptr;
    if (held.get()->GetTrackOfKey(&fetched, key) != 0 || !fetched) continue;
    tracks->Add(fetched);  // the array holds its own reference
    fetched->Release();
  }
  {
    // The inner scope destroys the dialog before the array is released. A null GpEngine passes a
    // null recordcase.
    ControllerMultiple dialog(GpEngine ? GpEngine->Recordcase() : nullptr, this);
    dialog.setTracks(tracks);
    dialog.exec();
  }
  tracks->Release();
}

void DelegateMainWindow::fileGetCDInfo() {
  // A shortcut or a direct call bypasses the menu's check.
  if (!currentPlaylistIsDisc()) return;
  ControllerDiscInfo dialog(this);
  dialog.setPlaylist(controllerRecordcase->currentPlaylist());
  dialog.exec();
}

void DelegateMainWindow::fileShowSongPlayerA() {
  if (m_pTrackA) controllerRecordcase->highlightTrack(m_pTrackA.get());
}

void DelegateMainWindow::fileShowSongPlayerB() {
  if (m_pTrackB) controllerRecordcase->highlightTrack(m_pTrackB.get());
}

void DelegateMainWindow::fileShowSongNext() {
  if (m_pTrackNext) controllerRecordcase->highlightTrack(m_pTrackNext.get());
}

void DelegateMainWindow::advancedGetCDTrackNames() {
  // Checked again here because a shortcut runs without the menu's validation.
  if (currentPlaylistIsDisc()) controllerRecordcase->currentPlaylist()->GetTrackNamesFromCDDB();
}

void DelegateMainWindow::advancedSubmitCDTrackNames() {
  if (currentPlaylistIsDisc()) controllerRecordcase->currentPlaylist()->SubmitTrackNamesToCDDB();
}

void DelegateMainWindow::controlsNextSong() {
  if (!m_pTrackNext) return;
  // A note-on followed at once by a note-off makes one press and release of the next-song note.
  desktop::postToEngine(CMD_NOTEON, NOTE_AUTOPLAYNEXT, kVelocity);
  desktop::postToEngine(CMD_NOTEOFF, NOTE_AUTOPLAYNEXT, 0);
}

void DelegateMainWindow::controlsPreviousSong() {
  if (!m_pTrackNext) return;
  desktop::postToEngine(CMD_NOTEON, NOTE_AUTOPLAYPREV, kVelocity);
  desktop::postToEngine(CMD_NOTEOFF, NOTE_AUTOPLAYPREV, 0);
}

void DelegateMainWindow::closeEvent(QCloseEvent* event) {
  // With no handler set, the close is always accepted; a handler that returns false keeps the
  // window open.
  if (onCloseRequest && !onCloseRequest())
    event->ignore();
  else
    event->accept();
}

QAction* DelegateMainWindow::addWindowItem(QWidget* window) {
  QAction* item = m_windowMenu->addAction(window->windowTitle());
  // With the target window as context, Qt drops the connection when that window is destroyed; the
  // menu item itself stays.
  connect(item, &QAction::triggered, window, [window] {
    window->showNormal();
    window->raise();
    window->activateWindow();
  });
  return item;
}

void DelegateMainWindow::changeEvent(QEvent* event) {
  // The base handler still runs, so Qt's own handling of the event is kept.
  if (event->type() == QEvent::ActivationChange) m_windowItem->setChecked(isActiveWindow());
  QMainWindow::changeEvent(event);
}
