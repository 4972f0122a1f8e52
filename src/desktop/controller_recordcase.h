#pragma once
// The library browser: a combo box of the playlists (the library and the audio discs), a filter
// field, and the table of the current playlist's tracks in 22 columns. It follows the desktop
// reader (source 4) through its events and never queries the database itself: rows come from its
// own track cache, which pages the current playlist; column layout and sort order are written
// back into the playlist, which stores them. Selecting a row makes it the reader's current track
// (what a deck loads on its load note); a double-click starts auto-play from it.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QAbstractTableModel>
#include <QAction>
#include <QComboBox>
#include <QElapsedTimer>
#include <QItemSelection>
#include <QLineEdit>
#include <QTableView>
#include <QWidget>

#include "engine/event_bridge.h"
#include "recordcase/playlist.h"
#include "recordcase/track_cache.h"

class ControllerRecordcase;

// The track table: deleting the selected tracks (forward-delete, after a question) and starting
// auto-play from the selection (Return), from the keyboard and from the menu.
class TableViewRecordcase : public QTableView {
  Q_OBJECT

 public:
  // Answers of the question: the first button, and the second ("Yes" of the delete question).
  static constexpr int kFirstButton = 1000;
  static constexpr int kSecondButton = 1001;

  explicit TableViewRecordcase(ControllerRecordcase* owner, QWidget* parent = nullptr);

  // The row the reader treats as the current track: the current row when it is selected, else the
  // last selected one; -1 when nothing is selected.
  int selectedRow() const;

  // Asks, then removes the tracks selected when it was called from the playlist then current,
  // whatever the rows show by the time the question is answered. When a selected row's track is not
  // known (it showed none while the list was still being sorted), nothing is asked or removed and
  // the DJ is told.
  void deleteSelected();
  // Starts auto-play from the selection.
  void play();
  // Whether delete can run (a row is selected).
  bool validateDelete() const { return selectedRow() != -1; }
  // The same as the forward-delete key: asks and deletes when a row is selected, else beeps.
  void deleteKey();

  // The menu's items for playing and deleting the selection. Their keys (Return, forward-delete)
  // act only while the table has the focus, so the filter field keeps its own.
  QAction* playAction() const { return m_playAction; }
  QAction* deleteAction() const { return m_deleteAction; }

  // Seams for the question and the beep; by default a message box and the system beep.
  std::function<int(const QString& informative)> ask;
  std::function<void()> beep;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  ControllerRecordcase* m_owner;
  QAction* m_playAction;
  QAction* m_deleteAction;
};

class ControllerRecordcase : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kColumns = Orvane::Recordcase::COLUMN_COUNT;
  // Header titles and cell alignments (0 left, 1 right, 2 centre), indexed by column.
  static const std::array<const char*, kColumns> SaszDefaultColumnNames;
  static const std::array<int, kColumns> SaiDefaultColumnFormats;

  explicit ControllerRecordcase(QWidget* parent = nullptr);
  ~ControllerRecordcase() override;

  int midiChannel() const { return iMidiChannel; }
  // Stores the target and makes the table's double-click start auto-play.
  void setMidiChannel(int channel);

  // The cached row of the current playlist.
  const Orvane::Recordcase::TRACKHEADER* trackHeader(int row);
  // The keys of the tracks selected at the rows (ascending): the track the selection holds there,
  // else, for a row selected while it showed no track, what the track cache holds for it, else what
  // the playlist answers for it (unless the cache shows rows of an order that was still being read).
  // False, keys incomplete, when a row's track is not known by any of these.
  bool keysSelected(const std::vector<int>& rows, std::vector<int64_t>* keys);
  // The current playlist (null when none).
  Orvane::Recordcase::OVPlaylist* currentPlaylist() const { return m_currentPlaylist.get(); }

  // What a cell shows: the empty text without an engine, "No Match" for a column past the table's.
  QString cellText(int row, int column);

  uint32_t trackCount() const { return ulTrackCount; }
  int sortDirectionNext(int column) const { return abSortOrders[size_t(column)]; }
  int playlistCount() const { return int(pPlaylists.size()); }

  QComboBox* comboPlaylists() const { return mComboPlaylists; }
  QLineEdit* editFilter() const { return mEditFilter; }
  TableViewRecordcase* tableView() const { return mTableView; }

  // Actions.
  void changePlaylist(int index);
  void setFilter(const QString& text);
  void activateTrack();
  // A note button of the browser: engine notes (target 0), the button's note number unchanged.
  void sendMidiNote(class OVView* sender);
  // Selects that track alone and scrolls it near the top of the visible rows.
  void highlightTrack(Orvane::Recordcase::OVTrack* track);
  // Scrolls that track into view, selecting nothing.
  void ensureVisible(Orvane::Recordcase::OVTrack* track);

  // Table delegate operations.
  void didClickTableColumn(int column);
  void columnDidMove();
  void columnDidResize(int column, int width);
  void selectionDidChange();
  // The keys of the rows (ascending) as the track cache holds them, else as the playlist answers
  // them unless the cache shows rows of an order that was still being read; 0 where neither tells.
  void keysOfRows(const std::vector<int>& rows, std::vector<int64_t>* keys);
  // Keeps, for each selected row, the track it shows.
  void noteSelection(const QItemSelection& selected, const QItemSelection& deselected);

  // On the tick: the rows shown while the playlist was still reading a new order (the first and
  // last pages, from its paging statement) are read again once it has the order, and rows the
  // library's tasks changed are read again.
  void onTick();
  // A scan saves a track every few tens of milliseconds, and reading the rows again costs a few
  // milliseconds of the desktop's thread at a large library: such changes reach the rows at the
  // next tick, and at most this often.
  static constexpr int kTaskUpdatesEveryMs = 500;

  QSize sizeHint() const override { return QSize(1000, 320); }

 private:
  void evtPlaylistsClear();
  void evtPlaylistAdd(const QVariantMap& info);
  void evtPlaylistSelect(const QVariantMap& info);
  void evtUpdatePlaylist(const QVariantMap& info);
  bool buildColumns(Orvane::Recordcase::OVPlaylist* playlist);
  void changeSortIndicator(int column, int descending);
  void updateTrackCount();
  // After the rows were read: a filter typed whose search the library refused for its work is told
  // once, as a filter too long is, and the list shows what the filter before it found.
  void noteFilterOutcome(Orvane::Recordcase::OVPlaylist* p);
  // Tells once that the filter typed is refused (reason: OVPlaylist::kFilterTooLong or
  // kFilterTooComplex); typing on past it says nothing more.
  void tellFilterRefused(int reason);
  void refreshList();
  // After the rows were read again in place: moves the selection (and the current row) to the rows
  // that now show its tracks, drops the tracks the list no longer holds, and tells the reader the
  // current track's new row.
  void followSelection();
  void takeArrivedOrder();
  void rowsRead();
  int indexOfPlaylist(const PlaylistRef& playlist) const;

  QComboBox* mComboPlaylists;
  QLineEdit* mEditFilter;
  TableViewRecordcase* mTableView;
  int iMidiChannel = 0;
  uint32_t ulTrackCount = 0;
  std::unique_ptr<Orvane::Recordcase::OVTrackCache> m_pTrackCache;
  std::array<uint8_t, kColumns> abSortOrders;
  bool bChangingPlaylist = false;
  PlaylistRef m_currentPlaylist;
  int columnSort = -1;
  std::vector<PlaylistRef> pPlaylists;
  QAbstractTableModel* m_model;
  QMetaObject::Connection m_doubleClick;
  bool m_filterRefused = false;  // the filter text last typed was too long to search, or refused for its search's work
  bool m_filterSearched = false;  // the filter text last typed was taken: whether its search is refused is told by its rows
  bool m_rowsChanged = false;  // by the library's tasks since the rows were last read
  // The selected rows, each with the key of the track selected there (0: the row showed none when
  // selected, and takes the first it shows). The selection follows its tracks, not its row numbers,
  // when the rows are read again in another order.
  std::map<int, int64_t> m_selectedKeys;
  bool m_followingSelection = false;  // the selection is being moved to its tracks' rows
  QElapsedTimer m_sinceRowsRead;

  friend class RecordcaseModel;
};
