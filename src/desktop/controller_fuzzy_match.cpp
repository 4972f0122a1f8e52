/*
 * Shows the candidate discs of a CD look-up and turns the user's pick into a command posted to the
 * library. offer either starts a use at once or queues it while m_inUse is set. begin loads the
 * drive or playlist wrapper and the disc list, then raises the window. setDiscs copies each
 * candidate's text into m_rows once, so the table never reads the discs again. onOk and onCancel
 * post the answer, a mount for a new CD or an update for a known disc, and finish clears the use
 * and starts the next queued one.
 */
#include "src/desktop/controller_fuzzy_match.h"

#include <algorithm>

#include <QTableWidgetItem>

#include "recordcase/recordcase.h"
#include "ui_fuzzymatch.h"

using Orvane::Cddb::OVCddbDisc;
using Orvane::Recordcase::RCCMD_MOUNTDISC;
using Orvane::Recordcase::RCCMD_UPDATEDISC;

// The window is not modal and stays on top. A double-click on a cell runs onOk with the selection
// that the click has just made.
ControllerFuzzyMatch::ControllerFuzzyMatch(OrvaneSDK::ItovraCommandTarget* library, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::fuzzymatch>()), m_pLibrary(library) {
  m_ui->setupUi(this);
  setModal(false);
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  connect(m_ui->ok, &QPushButton::clicked, this, &ControllerFuzzyMatch::onOk);
  connect(m_ui->cancel, &QPushButton::clicked, this, &ControllerFuzzyMatch::onCancel);
  connect(m_ui->mTableView, &QTableWidget::cellDoubleClicked, this, &ControllerFuzzyMatch::onOk);
}

ControllerFuzzyMatch::~ControllerFuzzyMatch() = default;

// In both events the first parameter carries the disc list. The second carries the drive for a new
// CD or the playlist for a known disc, and offerFrom's flag picks which wrapper is built, leaving
// the other empty.
void ControllerFuzzyMatch::observeLibrary() {
  NotificationHub* hub = NotificationHub::defaultCenter();
  auto offerFrom = [this](const QVariantMap& info, bool newDisc) {
    const CddbDiscs discs(info.value(QString::fromLatin1(StovraParam1)).value<DiscsRef>());
    const QVariant p2 = info.value(QString::fromLatin1(StovraParam2));
    if (newDisc)
      offer(discs, CDDevice(p2.value<CDDeviceRef>()), Playlist());
    else
      offer(discs, CDDevice(), Playlist(p2.value<PlaylistRef>()));
  };
  hub->addObserver(GetEventString(5, Orvane::Recordcase::RCEVT_DISCMATCHESNEW), this,
                   [offerFrom](const QVariantMap& info) { offerFrom(info, true); });
  hub->addObserver(GetEventString(5, Orvane::Recordcase::RCEVT_DISCMATCHESKNOWN), this,
                   [offerFrom](const QVariantMap& info) { offerFrom(info, false); });
}

void ControllerFuzzyMatch::offer(const CddbDiscs& discs, const CDDevice& device, const Playlist& playlist) {
  const Use use{discs, device, playlist};
  // While a use is open, later matches queue in arrival order, and finish starts them one by one
  // from the front.
  if (m_inUse) {
    m_waiting.push_back(use);
    return;
  }
  begin(use);
}

void ControllerFuzzyMatch::begin(const Use& use) {
  m_inUse = true;
  setDevice(use.device);
  setPlaylist(use.playlist);
  setDiscs(use.discs);
  show();
  raise();
  activateWindow();
}

// Row r of the table always stands for disc r of the list, so onOk can call GetDisc with the
// selected row directly.
void ControllerFuzzyMatch::setDiscs(const CddbDiscs& discs) {
  m_discs = discs;
  m_rows.clear();
  if (auto* list = m_discs.cddbDiscs()) {
    const long n = list->Count();
    for (long r = 0; r < n; ++r) {
      OVCddbDisc* disc = nullptr;
      // A disc that cannot be read still gets an empty row, so the rows after it keep the same
      // index as their discs.
      if (list->GetDisc(r, &disc) != 0 || !disc) {
        m_rows.append(QString());
        continue;
      }
      // Each buffer has one byte more than the length passed and starts zeroed, so the text always
      // ends with a terminating zero.
      char title[254] = {}, artist[254] = {}, genre[254] = {};
      m_rows.append(QString::fromUtf8(disc->Title(title, 253)) + QLatin1Char('\\') +
                    QString::fromUtf8(disc->Artist(artist, 253)) + QLatin1Char('\\') +
                    QString::fromUtf8(disc->Genre(genre, 253)));
      // Releases the reference that GetDisc handed out. Only the text is kept.
      disc->Release();
    }
  }
  QTableWidget* table = m_ui->mTableView;
  table->clearContents();
  table->setRowCount(int(m_rows.size()));
  for (int r = 0; r < m_rows.size(); ++r)
    for (int c = 0; c < table->columnCount(); ++c) table->setItem(r, c, new QTableWidgetItem(m_rows[r]));
  // With nothing selected, OK finds no ranges and goes on with a null disc.
  table->clearSelection();
}

int ControllerFuzzyMatch::numberOfRows() const { return int(m_rows.size()); }

QString ControllerFuzzyMatch::rowText(int row) const {
  return row >= 0 && row < m_rows.size() ? m_rows[row] : QString();
}

// Must only be called while m_device is set, since the drive is used without a check. The retained
// drive and the disc reference travel with the command; with no library both are released here.
void ControllerFuzzyMatch::postMount(OVCddbDisc* disc) {
  OrvaneSDK::CtovraCDDevice* device = m_device.cdDevice();
  device->Retain();
  const auto p1 = reinterpret_cast<uintptr_t>(static_cast<Orvane::OVObject*>(disc));
  if (m_pLibrary) {
    m_pLibrary->PostCommand(RCCMD_MOUNTDISC, p1, reinterpret_cast<uintptr_t>(device));
    return;
  }
  if (disc) disc->Release();
  device->Release();
}

void ControllerFuzzyMatch::onOk() {
  // Guards against a late click or double-click after finish has already ended the use.
  if (!m_inUse) return;
  const QList<QTableWidgetSelectionRange> ranges = m_ui->mTableView->selectedRanges();
  OVCddbDisc* disc = nullptr;
  if (!ranges.isEmpty() && m_discs.cddbDiscs()) {
    // With several selected ranges, the lowest top row wins. For example, ranges starting at rows
    // 4 and 2 pick disc 2.
    int row = ranges.first().topRow();
    for (const auto& range : ranges) row = std::min(row, range.topRow());
    if (m_discs.cddbDiscs()->GetDisc(row, &disc) != 0) disc = nullptr;
  }
  if (disc) disc->GetFullDiscInfo();  // what it answers does not matter: the disc keeps what it has
  if (m_device) {
    // Without a chosen disc the new CD is still stored, as a blank disc, as declining does.
    postMount(disc);
  } else if (m_playlist && disc) {
    Orvane::Recordcase::OVPlaylist* playlist = m_playlist.playlist();
    playlist->Retain();
    const auto p1 = reinterpret_cast<uintptr_t>(static_cast<Orvane::OVObject*>(disc));
    if (m_pLibrary) {
      m_pLibrary->PostCommand(RCCMD_UPDATEDISC, p1, reinterpret_cast<uintptr_t>(playlist));
    } else {
      disc->Release();
      playlist->Release();
    }
  } else if (disc) {
    disc->Release();
  }
  finish();
}

void ControllerFuzzyMatch::onCancel() {
  // With no use open, the window is only hidden and nothing is posted.
  if (!m_inUse) {
    hide();
    return;
  }
  // A new CD is still mounted as a blank disc. A known disc's playlist gets no command, so it
  // stays unchanged.
  if (m_device) postMount(nullptr);
  finish();
}

void ControllerFuzzyMatch::finish() {
  m_discs = CddbDiscs();
  m_device = CDDevice();
  m_playlist = Playlist();
  m_rows.clear();
  m_ui->mTableView->setRowCount(0);
  // m_inUse is cleared before the next queued use starts, because begin sets it again.
  m_inUse = false;
  hide();
  if (!m_waiting.empty()) {
    const Use next = m_waiting.front();
    m_waiting.pop_front();
    begin(next);
  }
}
