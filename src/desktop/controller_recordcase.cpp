#include "src/desktop/controller_recordcase.h"

#include <algorithm>

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "recordcase/reader.h"
#include "recordcase/recordcase.h"
#include "src/desktop/app_seams.h"
#include "src/desktop/desktop_engine.h"
#include "src/desktop/ov_button.h"
#include "src/desktop/table_cell_delegate.h"
#include "src/desktop/table_scroll_bar.h"

using namespace Orvane::Recordcase;
using OrvaneSDK::CMD_NOTEON;

namespace {

constexpr int kNoteAutoPlay = 101;

// Numbers read from the library file index the 22-entry tables only within them.
int clampColumn(int32_t v) { return std::clamp<int32_t>(v, 0, ControllerRecordcase::kColumns - 1); }

}  // namespace

const std::array<const char*, ControllerRecordcase::kColumns> ControllerRecordcase::SaszDefaultColumnNames = {
    "Status",    "Album", "Artist",      "BPM",       "Bit Rate",   "Comments",   "Composer",  "Date Added",
    "Date Modified", "Disc #", "Genre",  "Grouping",  "Kind",       "Last Played", "My Rating", "Play Count",
    "Sample Rate", "Size", "Song Name",  "Time",      "Track #",    "Year"};

const std::array<int, ControllerRecordcase::kColumns> ControllerRecordcase::SaiDefaultColumnFormats = {
    2, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 0, 1, 1, 1};

// The table's rows as the track cache pages them; a section's logical index is the column it shows.
class RecordcaseModel : public QAbstractTableModel {
 public:
  explicit RecordcaseModel(ControllerRecordcase* owner) : QAbstractTableModel(owner), m_owner(owner) {}

  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : int(m_owner->ulTrackCount);
  }
  int columnCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : ControllerRecordcase::kColumns;
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid()) return {};
    if (role == Qt::DisplayRole) return m_owner->cellText(index.row(), index.column());
    if (role == Qt::TextAlignmentRole) return alignment(index.column());
    return {};
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || section < 0 || section >= ControllerRecordcase::kColumns) return {};
    if (role == Qt::DisplayRole) return QString::fromUtf8(ControllerRecordcase::SaszDefaultColumnNames[size_t(section)]);
    if (role == Qt::TextAlignmentRole) return alignment(section);
    return {};
  }
  // Cells are never edited.
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
  }

  void reset() {
    beginResetModel();
    endResetModel();
  }
  void refresh() {
    if (rowCount() > 0) emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1), {Qt::DisplayRole});
  }

 private:
  static QVariant alignment(int column) {
    switch (ControllerRecordcase::SaiDefaultColumnFormats[size_t(column)]) {
      case 1:
        return int(Qt::AlignRight | Qt::AlignVCenter);
      case 2:
        return int(Qt::AlignHCenter | Qt::AlignVCenter);
      default:
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    }
  }

  ControllerRecordcase* m_owner;
};

// ---- table ---------------------------------------------------------------------------------------

TableViewRecordcase::TableViewRecordcase(ControllerRecordcase* owner, QWidget* parent)
    : QTableView(parent), m_owner(owner) {
  ask = [this](const QString& informative) {
    QMessageBox box(QMessageBox::Information, QString(), QString(), QMessageBox::NoButton, this);
    box.setInformativeText(informative);
    QPushButton* no = box.addButton(QStringLiteral("No"), QMessageBox::RejectRole);
    QPushButton* yes = box.addButton(QStringLiteral("Yes"), QMessageBox::AcceptRole);
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes ? kSecondButton : kFirstButton;
  };
  beep = [] { QApplication::beep(); };

  m_playAction = new QAction(QStringLiteral("Play"), this);
  m_playAction->setShortcuts({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
  m_playAction->setShortcutContext(Qt::WidgetShortcut);
  connect(m_playAction, &QAction::triggered, this, [this] { play(); });
  m_deleteAction = new QAction(QStringLiteral("Delete"), this);
  m_deleteAction->setShortcut(QKeySequence(Qt::Key_Delete));
  m_deleteAction->setShortcutContext(Qt::WidgetShortcut);
  connect(m_deleteAction, &QAction::triggered, this, [this] { deleteKey(); });
  addActions({m_playAction, m_deleteAction});
}

int TableViewRecordcase::selectedRow() const {
  const QItemSelectionModel* sel = selectionModel();
  if (!sel) return -1;
  const QModelIndex current = sel->currentIndex();
  if (current.isValid() && sel->isRowSelected(current.row(), QModelIndex())) return current.row();
  const QModelIndexList rows = sel->selectedRows();
  if (rows.isEmpty()) return -1;
  int last = -1;
  for (const QModelIndex& i : rows) last = std::max(last, i.row());
  return last;
}

void TableViewRecordcase::keyPressEvent(QKeyEvent* event) {
  // Reached when the delete item is disabled, which its shortcut then is too.
  if (event->key() == Qt::Key_Delete) {
    deleteKey();
    event->accept();
    return;
  }
  QTableView::keyPressEvent(event);
}

void TableViewRecordcase::deleteKey() {
  if (validateDelete())
    deleteSelected();
  else if (beep)
    beep();
}

void TableViewRecordcase::deleteSelected() {
  // The tracks are taken as the key is pressed: the question runs the event loop and the idle tick,
  // and a write that re-sorts the list meanwhile (a play counted, a BPM stored) puts other tracks
  // in the selected rows.
  const QModelIndexList rows = selectionModel() ? selectionModel()->selectedRows() : QModelIndexList();
  const PlaylistRef playlist(m_owner->currentPlaylist());
  if (rows.isEmpty() || !playlist) return;
  std::vector<int> ordered;
  for (const QModelIndex& i : rows) ordered.push_back(i.row());
  std::sort(ordered.begin(), ordered.end());
  // A key 0 removes nothing: a row selected while it showed no track is not asked about.
  auto keys = std::make_unique<std::vector<int64_t>>();
  if (!m_owner->keysSelected(ordered, keys.get())) {
    desktop::alerts().ask(desktop::AlertStyle::Informational, QStringLiteral("The selected tracks were not removed."),
                          QStringLiteral("Some of the selected rows showed no track while the list was being sorted, "
                                         "so which tracks they hold is not known. Nothing was removed. Select the "
                                         "tracks again once the list shows them."),
                          {});
    return;
  }
  if (!ask || ask(QStringLiteral("Are you sure you want to remove the selected items from the list?")) != kSecondButton)
    return;
  playlist.get()->DeleteTracks(keys.release());  // takes the list, also when it fails
}

void TableViewRecordcase::play() {
  if (selectedRow() != -1) desktop::postToEngine(CMD_NOTEON, kNoteAutoPlay, 127);
}

// ---- controller -----------------------------------------------------------------------------------

ControllerRecordcase::ControllerRecordcase(QWidget* parent)
    : QWidget(parent), m_pTrackCache(std::make_unique<OVTrackCache>()) {
  abSortOrders.fill(1);
  pPlaylists.reserve(10);

  mComboPlaylists = new QComboBox(this);
  mComboPlaylists->setObjectName(QStringLiteral("mComboPlaylists"));
  mComboPlaylists->setEditable(false);
  mComboPlaylists->setMinimumWidth(220);
  mComboPlaylists->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  mEditFilter = new QLineEdit(this);
  mEditFilter->setObjectName(QStringLiteral("mEditFilter"));
  mEditFilter->setPlaceholderText(QStringLiteral("Filter"));
  mEditFilter->setClearButtonEnabled(true);
  mEditFilter->setMinimumWidth(240);

  mTableView = new TableViewRecordcase(this, this);
  mTableView->setObjectName(QStringLiteral("mTableView"));
  m_model = new RecordcaseModel(this);
  mTableView->setModel(m_model);
  // Scrolling repaints whole pages of cells: drawn with one text layout each.
  mTableView->setItemDelegate(new TableCellDelegate(mTableView));
  mTableView->setVerticalScrollBar(new TableScrollBar(Qt::Vertical, mTableView));
  mTableView->setHorizontalScrollBar(new TableScrollBar(Qt::Horizontal, mTableView));
  mTableView->setSelectionBehavior(QAbstractItemView::SelectRows);
  mTableView->setSelectionMode(QAbstractItemView::ExtendedSelection);
  mTableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  mTableView->setAlternatingRowColors(true);
  mTableView->setShowGrid(false);
  mTableView->setWordWrap(false);
  mTableView->setSortingEnabled(false);
  mTableView->verticalHeader()->hide();
  mTableView->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  QFont small = font();
  small.setPointSizeF(small.pointSizeF() - 1);
  mTableView->setFont(small);
  mTableView->horizontalHeader()->setFont(small);
  mTableView->verticalHeader()->setDefaultSectionSize(QFontMetrics(small).height() + 4);
  QHeaderView* header = mTableView->horizontalHeader();
  header->setSectionsMovable(true);
  header->setSectionsClickable(true);
  header->setSortIndicatorShown(true);
  header->setSortIndicator(-1, Qt::AscendingOrder);
  header->setStretchLastSection(false);
  header->setHighlightSections(false);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);

  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(0, 0, 0, 0);
  auto* caption = new QLabel(QStringLiteral("Playlist:"), this);
  bar->addWidget(caption);
  bar->addWidget(mComboPlaylists);
  bar->addStretch(1);
  bar->addWidget(mEditFilter);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->setSpacing(6);
  layout->addLayout(bar);
  layout->addWidget(mTableView, 1);

  // User actions only: what the program sets sends nothing.
  connect(mComboPlaylists, &QComboBox::activated, this, &ControllerRecordcase::changePlaylist);
  connect(mEditFilter, &QLineEdit::textEdited, this, &ControllerRecordcase::setFilter);
  connect(header, &QHeaderView::sectionClicked, this, &ControllerRecordcase::didClickTableColumn);
  connect(header, &QHeaderView::sectionMoved, this, [this](int, int, int) { columnDidMove(); });
  connect(header, &QHeaderView::sectionResized, this,
          [this](int logical, int, int size) { columnDidResize(logical, size); });
  connect(mTableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this](const QItemSelection& selected, const QItemSelection& deselected) {
            if (m_followingSelection) return;  // followSelection keeps the keys and tells the reader
            noteSelection(selected, deselected);
            selectionDidChange();
          });
  // A reset of the rows drops the selection without telling what it held.
  connect(m_model, &QAbstractItemModel::modelReset, this, [this] { m_selectedKeys.clear(); });

  NotificationHub* hub = NotificationHub::defaultCenter();
  auto observe = [&](uint32_t source, uint32_t code, NotificationHub::Observer o) {
    hub->addObserver(GetEventString(source, code), this, std::move(o));
  };
  using namespace OrvaneSDK;
  observe(SRC_READER, RDREVT_PLAYLISTSCLEARED, [this](const QVariantMap&) { evtPlaylistsClear(); });
  observe(SRC_READER, RDREVT_PLAYLISTADDED, [this](const QVariantMap& i) { evtPlaylistAdd(i); });
  observe(SRC_READER, RDREVT_PLAYLISTSELECTED, [this](const QVariantMap& i) { evtPlaylistSelect(i); });
  observe(SRC_READER, RDREVT_SORTCHANGED, [this](const QVariantMap& i) {
    changeSortIndicator(int(i.value(QString::fromLatin1(StovraParam1)).toLongLong()),
                        int(i.value(QString::fromLatin1(StovraParam2)).toLongLong()));
    refreshList();
  });
  observe(SRC_READER, RDREVT_FILTERCHANGED, [this](const QVariantMap&) { updateTrackCount(); });
  observe(SRC_RECORDCASE, RCEVT_ADDFINISHED, [this](const QVariantMap&) { updateTrackCount(); });
  observe(SRC_RECORDCASE, RCEVT_DELETEFINISHED, [this](const QVariantMap&) { updateTrackCount(); });
  observe(SRC_RECORDCASE, RCEVT_TRACKSUPDATED, [this](const QVariantMap&) { m_rowsChanged = true; });
  // A track's save that the file refused still moves the marks shown, which a library that takes
  // no changes keeps in memory.
  observe(SRC_RECORDCASE, RCEVT_WRITEFAILED, [this](const QVariantMap& i) {
    if (i.value(QString::fromLatin1(StovraParam1)).toULongLong() == RCCMD_UPDATETRACK) m_rowsChanged = true;
  });
  observe(SRC_RECORDCASE, RCEVT_SCANFINISHED, [this](const QVariantMap&) { m_rowsChanged = true; });
  observe(SRC_RECORDCASE, RCEVT_DISCSCANFINISHED,
          [](const QVariantMap&) { desktop::postToReader(RDRCMD_ENUMERATE, 0, 0); });
  observe(SRC_RECORDCASE, RCEVT_PLAYLISTUPDATED, [this](const QVariantMap& i) { evtUpdatePlaylist(i); });
}

ControllerRecordcase::~ControllerRecordcase() {
  // The hub's connections end with this object; the table goes before the cache it reads.
  QObject::disconnect(NotificationHub::defaultCenter(), nullptr, this, nullptr);
  delete mTableView;
  mTableView = nullptr;
}

void ControllerRecordcase::setMidiChannel(int channel) {
  iMidiChannel = channel;
  if (!m_doubleClick)
    m_doubleClick = connect(mTableView, &QAbstractItemView::doubleClicked, this, [this] { activateTrack(); });
}

const TRACKHEADER* ControllerRecordcase::trackHeader(int row) { return m_pTrackCache->Get(row, currentPlaylist()); }

void ControllerRecordcase::keysOfRows(const std::vector<int>& rows, std::vector<int64_t>* keys) {
  keys->assign(rows.size(), 0);
  OVPlaylist* p = currentPlaylist();
  // Rows no window holds, in runs of consecutive rows, are read beside the windows, which keep
  // showing what they show; not while the windows show rows of an order that was still being read,
  // whose reading may have ended since, so that a row read would not be the one shown.
  const bool readable = !m_pTrackCache->Provisional();
  std::vector<int64_t> read;
  for (size_t i = 0; i < rows.size();) {
    const TRACKHEADER* h = m_pTrackCache->Held(rows[i]);
    if (h || !readable) {
      (*keys)[i++] = h ? h->llKey : 0;
      continue;
    }
    size_t end = i + 1;
    while (end < rows.size() && rows[end] == rows[end - 1] + 1 && !m_pTrackCache->Held(rows[end])) ++end;
    read.resize(end - i);
    m_pTrackCache->ReadKeys(rows[i], int64_t(end - i), p, read.data());
    std::copy(read.begin(), read.end(), keys->begin() + std::ptrdiff_t(i));
    i = end;
  }
}

bool ControllerRecordcase::keysSelected(const std::vector<int>& rows, std::vector<int64_t>* keys) {
  keys->assign(rows.size(), 0);
  std::vector<int> unknown;
  std::vector<size_t> at;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto selected = m_selectedKeys.find(rows[i]);
    if (selected != m_selectedKeys.end() && selected->second != 0) {
      (*keys)[i] = selected->second;
    } else {
      unknown.push_back(rows[i]);
      at.push_back(i);
    }
  }
  if (unknown.empty()) return true;
  std::vector<int64_t> shown;
  keysOfRows(unknown, &shown);
  for (size_t j = 0; j < unknown.size(); ++j) {
    if (shown[j] == 0) return false;
    (*keys)[at[j]] = shown[j];
  }
  return true;
}

QString ControllerRecordcase::cellText(int row, int column) {
  if (!desktop::engineExists()) return QString();
  const TRACKHEADER* h = trackHeader(row);
  // A row selected while it showed no track holds the first track it shows; a track known stays
  // the selection's whatever comes to its row.
  if (h->llKey != 0 && !m_selectedKeys.empty()) {
    const auto selected = m_selectedKeys.find(row);
    if (selected != m_selectedKeys.end() && selected->second == 0) selected->second = h->llKey;
  }
  if (column < 0 || column > kColumns - 1) return QStringLiteral("No Match");
  const char* field = h->aszFields[column];
  return QString::fromUtf8(field, int(strnlen(field, sizeof h->aszFields[column])));
}

int ControllerRecordcase::indexOfPlaylist(const PlaylistRef& playlist) const {
  if (!playlist) return -1;
  for (size_t i = 0; i < pPlaylists.size(); ++i)
    if (pPlaylists[i].get() == playlist.get() || pPlaylists[i].get()->IsEqual(playlist.get())) return int(i);
  return -1;
}

// ---- actions ----------------------------------------------------------------------------------

void ControllerRecordcase::changePlaylist(int index) {
  // The combo box reports -1 when nothing is chosen.
  if (index < 0 || size_t(index) >= pPlaylists.size()) return;
  OVPlaylist* p = pPlaylists[size_t(index)].get();
  if (!desktop::engineExists()) return;
  p->Retain();  // the reader owns this reference
  desktop::postToReader(RDRCMD_SELECTPLAYLIST, reinterpret_cast<uintptr_t>(p), 0);
}

void ControllerRecordcase::setFilter(const QString& text) {
  OVPlaylist* p = currentPlaylist();
  if (!p) return;
  const int answer = p->SetFilter(text.toUtf8().constData());
  if (answer == OVPlaylist::kFilterTooLong || answer == OVPlaylist::kFilterTooComplex) {
    tellFilterRefused(answer);
    m_filterSearched = false;
    return;
  }
  // Whether its search is refused for its work shows only as its rows are read: at its event for a
  // small library, when its order arrives for a large one (noteFilterOutcome).
  m_filterSearched = answer == 0;
  if (!m_filterSearched) m_filterRefused = false;
}

void ControllerRecordcase::tellFilterRefused(int reason) {
  // Said once when the text grows past what can be searched (a paste), not again at each key typed
  // past it.
  if (!m_filterRefused)
    desktop::alerts().ask(
        desktop::AlertStyle::Informational, QStringLiteral("This filter is too long to search."),
        reason == OVPlaylist::kFilterTooComplex
            ? QStringLiteral("Searching for it would read the text of every track many times over. The list still "
                             "shows what the filter before it found.")
            : QStringLiteral("A filter holds at most 49,998 bytes of text (fewer letters in scripts beyond Latin). The "
                             "list still shows what the filter before it found."),
        {});
  m_filterRefused = true;
}

void ControllerRecordcase::noteFilterOutcome(OVPlaylist* p) {
  if (!m_filterSearched || !p || p->OrderPending()) return;
  // Its reading has ended: a read takes what it found, a refusal with it.
  p->TrackCount(0);
  if (p->FilterRefused() != 0) {
    m_filterSearched = false;
    tellFilterRefused(p->FilterRefused());
    // Found by whichever read met it (the count, a page): the playlist went back to the filter
    // before, whose count and rows are read anew.
    updateTrackCount();
  } else if (!p->OrderPending()) {
    m_filterRefused = false;
    m_filterSearched = false;
  }
}

void ControllerRecordcase::activateTrack() {
  if (mTableView && mTableView->selectedRow() != -1) desktop::postToEngine(CMD_NOTEON, kNoteAutoPlay, 127);
}

void ControllerRecordcase::sendMidiNote(OVView* sender) {
  auto* b = qobject_cast<OVButton*>(sender);
  if (!b) return;
  if (b->velocity() != 0)
    desktop::postToEngine(CMD_NOTEON, uintptr_t(b->cmd()), OrvaneSDK::IntToParam(b->velocity() << 16));
  else
    desktop::postToEngine(OrvaneSDK::CMD_NOTEOFF, uintptr_t(b->cmd()), 0);
}

void ControllerRecordcase::highlightTrack(OVTrack* track) {
  OVPlaylist* p = currentPlaylist();
  if (!p || !track) return;
  const int r = p->GetTrackIndex(track);
  if (r < 0) return;
  mTableView->clearSelection();
  mTableView->selectRow(r);
  const int f = mTableView->rowAt(0);
  const int last = mTableView->rowAt(mTableView->viewport()->height() - 1);
  const int n = f < 0 ? 0 : (last < 0 ? int(ulTrackCount) : last + 1) - f;
  int target = r;
  if (uint32_t(f) < uint32_t(r)) {
    target = r + n - 2;
    if (target > int(ulTrackCount) - 2) target = int(ulTrackCount) - 2;
  }
  if (target < 0) target = 0;
  mTableView->scrollTo(m_model->index(target, 0));
}

void ControllerRecordcase::ensureVisible(OVTrack* track) {
  OVPlaylist* p = currentPlaylist();
  if (!p || !track) return;
  const int r = p->GetTrackIndex(track);
  if (r < 0) return;
  mTableView->clearSelection();
  mTableView->scrollTo(m_model->index(r, 0));
}

// ---- table delegate ------------------------------------------------------------------------------

void ControllerRecordcase::didClickTableColumn(int column) {
  // The header flips its own indicator on a click; it shows the playlist's order until the reader
  // reports the new one.
  {
    QHeaderView* h = mTableView->horizontalHeader();
    QSignalBlocker block(h);
    if (columnSort >= 0)
      h->setSortIndicator(columnSort, abSortOrders[size_t(columnSort)] ? Qt::DescendingOrder : Qt::AscendingOrder);
    else
      h->setSortIndicator(-1, Qt::AscendingOrder);
  }
  if (column < 0 || column >= kColumns) return;
  OVPlaylist* p = currentPlaylist();
  if (!p) return;
  uint8_t& next = abSortOrders[size_t(column)];
  next = next ? 0 : 1;
  p->Sort(Columns(column), next);
  p->Save();
}

void ControllerRecordcase::columnDidMove() {
  OVPlaylist* p = currentPlaylist();
  if (bChangingPlaylist || !p) return;
  QHeaderView* h = mTableView->horizontalHeader();
  for (int i = 0; i < kColumns; ++i) {
    const int id = h->logicalIndex(i);
    COLUMNHEADER c{};
    if (p->GetColumn(id, &c) != 0) continue;
    c.iPosition = i;
    p->SetColumn(id, &c);
  }
  p->Save();
}

void ControllerRecordcase::columnDidResize(int column, int width) {
  OVPlaylist* p = currentPlaylist();
  if (bChangingPlaylist || !p) return;
  COLUMNHEADER c{};
  if (p->GetColumn(column, &c) != 0) return;
  c.iWidth = width;
  p->SetColumn(column, &c);
  p->Save();
}

void ControllerRecordcase::noteSelection(const QItemSelection& selected, const QItemSelection& deselected) {
  const QItemSelectionModel* model = mTableView->selectionModel();
  for (const QItemSelectionRange& range : deselected)
    for (int r = range.top(); r <= range.bottom(); ++r)
      if (!model->isRowSelected(r, QModelIndex())) m_selectedKeys.erase(r);
  std::vector<int> rows;
  for (const QItemSelectionRange& range : selected)
    for (int r = range.top(); r <= range.bottom(); ++r) rows.push_back(r);
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  std::vector<int64_t> keys;
  keysOfRows(rows, &keys);
  for (size_t i = 0; i < rows.size(); ++i) {
    int64_t& key = m_selectedKeys[rows[i]];
    if (keys[i] != 0) key = keys[i];
  }
}

void ControllerRecordcase::selectionDidChange() {
  desktop::postToReader(RDRCMD_SETCURRENTTRACK, OrvaneSDK::IntToParam(mTableView->selectedRow()), 0);
}

// ---- reader's events ----------------------------------------------------------------------------

void ControllerRecordcase::evtPlaylistsClear() {
  pPlaylists.clear();
  QSignalBlocker block(mComboPlaylists);
  mComboPlaylists->clear();
}

void ControllerRecordcase::evtPlaylistAdd(const QVariantMap& info) {
  const PlaylistRef p = info.value(QString::fromLatin1(StovraParam1)).value<PlaylistRef>();
  if (!p) return;
  pPlaylists.push_back(p);
  QSignalBlocker block(mComboPlaylists);
  mComboPlaylists->addItem(QString::fromUtf8(p.get()->Name()));
}

void ControllerRecordcase::evtPlaylistSelect(const QVariantMap& info) {
  bChangingPlaylist = true;
  m_currentPlaylist = info.value(QString::fromLatin1(StovraParam1)).value<PlaylistRef>();
  {
    QSignalBlocker block(mComboPlaylists);
    mComboPlaylists->setCurrentIndex(indexOfPlaylist(m_currentPlaylist));
  }
  OVPlaylist* p = currentPlaylist();
  buildColumns(p);
  if (p) changeSortIndicator(p->SortColumn(), p->SortDescending());
  // The reader lists its playlists anew after each scan of the drives, and the library then comes
  // back unfiltered while the field still shows its text: the field's text goes on applying, so the
  // rows are always the ones the field names.
  const QByteArray text = mEditFilter->text().toUtf8();
  if (p && text != QByteArray(p->Filter() ? p->Filter() : "")) setFilter(mEditFilter->text());
  updateTrackCount();
  bChangingPlaylist = false;
}

bool ControllerRecordcase::buildColumns(OVPlaylist* playlist) {
  if (!playlist) return true;
  QHeaderView* h = mTableView->horizontalHeader();
  const int count = std::min(playlist->ColumnCount(), int(kColumns));
  std::vector<COLUMNHEADER> headers;
  for (int i = 0; i < count; ++i) {
    COLUMNHEADER c{};
    if (playlist->GetColumn(i, &c) == 0) headers.push_back(c);
  }
  // Widths first, then the order: each column placed at its position, from the left.
  for (const COLUMNHEADER& c : headers) h->resizeSection(clampColumn(c.eColumn), std::max(c.iWidth, 16));
  std::stable_sort(headers.begin(), headers.end(),
                   [](const COLUMNHEADER& a, const COLUMNHEADER& b) { return clampColumn(a.iPosition) < clampColumn(b.iPosition); });
  for (const COLUMNHEADER& c : headers) {
    const int id = clampColumn(c.eColumn);
    const int to = clampColumn(c.iPosition);
    const int from = h->visualIndex(id);
    if (from != to) h->moveSection(from, to);
  }
  return true;
}

void ControllerRecordcase::changeSortIndicator(int column, int descending) {
  if (column < 0 || column >= kColumns) column = clampColumn(column);
  abSortOrders[size_t(column)] = descending ? 1 : 0;
  columnSort = column;
  QHeaderView* h = mTableView->horizontalHeader();
  {
    QSignalBlocker block(h);
    h->setSortIndicator(column, descending ? Qt::DescendingOrder : Qt::AscendingOrder);
  }
  m_model->headerDataChanged(Qt::Horizontal, 0, kColumns - 1);
  mTableView->viewport()->update();
}

void ControllerRecordcase::updateTrackCount() {
  OVPlaylist* p = currentPlaylist();
  ulTrackCount = p ? uint32_t(std::max(p->TrackCount(0), 0)) : 0;
  rowsRead();
  m_pTrackCache->Reset(p);
  mTableView->clearSelection();
  static_cast<RecordcaseModel*>(m_model)->reset();
  noteFilterOutcome(p);
}

void ControllerRecordcase::rowsRead() {
  m_rowsChanged = false;
  m_sinceRowsRead.start();
}

void ControllerRecordcase::onTick() {
  takeArrivedOrder();
  noteFilterOutcome(currentPlaylist());
  if (m_rowsChanged && (!m_sinceRowsRead.isValid() || m_sinceRowsRead.elapsed() >= kTaskUpdatesEveryMs))
    refreshList();
}

void ControllerRecordcase::takeArrivedOrder() {
  OVPlaylist* p = currentPlaylist();
  if (!p || !m_pTrackCache->OrderArrived(p)) return;
  // The rows in view are the same rows in the same places; only a new filter's count grows from
  // the few rows seen at first to all of them.
  const uint32_t count = uint32_t(std::max(p->TrackCount(0), 0));
  if (count == ulTrackCount) {
    refreshList();
  } else {
    ulTrackCount = count;
    rowsRead();
    m_pTrackCache->Reset(p);
    static_cast<RecordcaseModel*>(m_model)->reset();
  }
  noteFilterOutcome(p);
}

void ControllerRecordcase::refreshList() {
  rowsRead();
  OVPlaylist* p = currentPlaylist();
  if (!p) return;
  m_pTrackCache->Reset(p);
  static_cast<RecordcaseModel*>(m_model)->refresh();
  followSelection();
}

void ControllerRecordcase::followSelection() {
  OVPlaylist* p = currentPlaylist();
  if (m_selectedKeys.empty() || !p) return;
  QItemSelectionModel* model = mTableView->selectionModel();
  const QModelIndex current = model->currentIndex();
  const auto currentSelected = current.isValid() ? m_selectedKeys.find(current.row()) : m_selectedKeys.end();
  const int64_t currentKey = currentSelected != m_selectedKeys.end() ? currentSelected->second : 0;
  int currentRow = current.isValid() ? current.row() : -1;
  const int count = m_model->rowCount();
  // One look-up in the playlist's order for each selected track: nothing read, however long the list.
  std::map<int, int64_t> moved;
  for (const auto& [row, key] : m_selectedKeys) {
    if (key == 0) continue;
    const int64_t to = p->RowOfKey(key);
    // Rows shown while the new order is read are not where its tracks will be: the selection
    // keeps its tracks until the order arrives, when the rows are read again.
    if (to == OVPlaylist::kRowNotKnown) return;
    // A track the list no longer holds (or not yet among the table's rows) leaves the selection.
    if (to < 0 || to >= count) continue;
    moved[int(to)] = key;
    if (key == currentKey) currentRow = int(to);
  }
  // A row that showed no track when selected stays where it is, unless a known track came to it.
  for (const auto& [row, key] : m_selectedKeys)
    if (key == 0) moved.emplace(row, 0);
  const bool sameRows = moved.size() == m_selectedKeys.size() &&
                        std::equal(moved.begin(), moved.end(), m_selectedKeys.begin(),
                                   [](const auto& a, const auto& b) { return a.first == b.first; });
  const int before = mTableView->selectedRow();
  m_selectedKeys = std::move(moved);
  {
    QScopedValueRollback<bool> following(m_followingSelection, true);
    // The rows stay in view where they are: the selection moves, the list does not scroll after it.
    const bool scrolls = mTableView->hasAutoScroll();
    mTableView->setAutoScroll(false);
    if (current.isValid() && currentRow != current.row())
      model->setCurrentIndex(m_model->index(currentRow, current.column()), QItemSelectionModel::NoUpdate);
    if (!sameRows) {
      QItemSelection selection;
      for (auto run = m_selectedKeys.begin(); run != m_selectedKeys.end();) {
        auto last = run;
        for (auto next = std::next(last); next != m_selectedKeys.end() && next->first == last->first + 1; ++next)
          last = next;
        selection.append(QItemSelectionRange(m_model->index(run->first, 0), m_model->index(last->first, kColumns - 1)));
        run = std::next(last);
      }
      model->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    mTableView->setAutoScroll(scrolls);
  }
  // The reader names its current track by row.
  if (mTableView->selectedRow() != before) selectionDidChange();
}

void ControllerRecordcase::evtUpdatePlaylist(const QVariantMap& info) {
  const PlaylistRef p = info.value(QString::fromLatin1(StovraParam1)).value<PlaylistRef>();
  const int i = indexOfPlaylist(p);
  // A playlist the combo box does not list (the list was rebuilt meanwhile) changes no entry.
  if (i >= 0) {
    QSignalBlocker block(mComboPlaylists);
    const bool selected = mComboPlaylists->currentIndex() == i;
    mComboPlaylists->removeItem(i);
    mComboPlaylists->insertItem(i, QString::fromUtf8(p.get()->Name()));
    if (selected) mComboPlaylists->setCurrentIndex(i);
  }
  if (p && m_currentPlaylist && (p.get() == currentPlaylist() || currentPlaylist()->IsEqual(p.get()))) {
    if (i >= 0) {
      QSignalBlocker block(mComboPlaylists);
      mComboPlaylists->setCurrentIndex(i);
    }
    updateTrackCount();
  }
}
