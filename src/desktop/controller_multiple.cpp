/*
 * Edits a set of tracks at once and stores the result through the library. setTracks takes a
 * reference to the list and fills the dialog: a field shows the value that every track shares, or
 * is left empty where the tracks differ, and every box is unticked. A user edit in a field, or a
 * choice from either combo box, ticks that field's box. onOk writes only the ticked fields into
 * every track. It then posts the list, with its reference, to the library; onCancel, which
 * reject() also reaches, releases the list instead. m_pTracks is the one shared piece of state and
 * is null whenever no list is held.
 */
#include "src/desktop/controller_multiple.h"

#include <cstring>
#include <string>

#include "recordcase/recordcase.h"
#include "recordcase/track.h"
#include "src/desktop/library_wrappers.h"
#include "src/desktop/ov_formatters.h"
#include "ui_multiple.h"

using Orvane::OVObject;
using Orvane::Recordcase::OVTrack;

namespace {

// The thirteen fields in the order OK writes them.
enum FieldId { Bpm, Year, Album, Artist, Comments, Composer, Grouping, Genre, DiscNumber, DiscTotal,
               TrackNumber, TrackTotal, Compilation, kFieldCount };

// Zero becomes the empty text and any other value its decimal digits, e.g. 7 gives "7" and 0 gives
// "", which is how a zero later counts as mixed.
std::string number(int32_t v) { return v ? std::to_string(v) : std::string(); }

// What a track shows in each field, as the C strings that the tracks are compared by.
void displayValues(OVTrack* t, std::string (&v)[kFieldCount]) {
  // A null C string counts as the empty text, so a track without a value compares equal to one
  // whose value is empty.
  auto s = [](const char* p) { return std::string(p ? p : ""); };
  char buf[254];
  // BPM and Year share buf, so each result is copied into its std::string before the next call
  // reuses the buffer; the size passed leaves one of its 254 bytes spare.
  v[Bpm] = s(t->BPM(buf, 253));
  v[Year] = s(t->Year(buf, 253));
  v[Album] = s(t->Album());
  v[Artist] = s(t->Artist());
  v[Comments] = s(t->Comment());
  v[Composer] = s(t->Composer());
  v[Grouping] = s(t->Grouping());
  v[Genre] = s(t->Genre());
  v[DiscNumber] = number(t->DiscNumber());
  v[DiscTotal] = number(t->DiscTotal());
  v[TrackNumber] = number(t->TrackNumber());
  v[TrackTotal] = number(t->TrackTotal());
  // These two texts are what findText looks up in the compilation combo box when the dialog is
  // filled.
  v[Compilation] = t->Compilation() ? "Yes" : "No";
}

// The track of entry i of the list, with a reference of its own (null for anything else).
OVTrack* trackAt(Orvane::OVArray* list, uint32_t i) {
  OVObject* o = nullptr;
  list->At(i, &o);
  auto* t = dynamic_cast<OVTrack*>(o);
  if (!t && o) o->Release();
  return t;
}

}  // namespace

ControllerMultiple::ControllerMultiple(OrvaneSDK::ItovraCommandTarget* library, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::multiple>()), m_pLibrary(library) {
  m_ui->setupUi(this);
  // Each line edit is paired with its box; genre uses the combo box's own line edit, and
  // compilation has no line edit, so the activated signal below covers it.
  const std::pair<QLineEdit*, QCheckBox*> typed[] = {
      {m_ui->editAlbum, m_ui->checkAlbum},       {m_ui->editArtist, m_ui->checkArtist},
      {m_ui->editBpm, m_ui->checkBpm},           {m_ui->editComments, m_ui->checkComments},
      {m_ui->editComposer, m_ui->checkComposer}, {m_ui->editDiscNumber, m_ui->checkDiscNumber},
      {m_ui->editDiscTotal, m_ui->checkDiscTotal}, {m_ui->editGenre->lineEdit(), m_ui->checkGenre},
      {m_ui->editGrouping, m_ui->checkGrouping}, {m_ui->editTrackNumber, m_ui->checkTrackNumber},
      {m_ui->editTrackTotal, m_ui->checkTrackTotal}, {m_ui->editYear, m_ui->checkYear},
  };
  // The user's typing ticks the field's box; the dialog's own filling does not.
  for (auto [field, box] : typed)
    connect(field, &QLineEdit::textEdited, box, [box = box] { box->setChecked(true); });
  for (QLineEdit* f : {m_ui->editAlbum, m_ui->editArtist, m_ui->editComments, m_ui->editComposer,
                       m_ui->editGrouping, m_ui->editGenre->lineEdit()})
    (new OVTextFormatter(f))->attachTo(f);
  (new OVYearFormatter(m_ui->editYear))->attachTo(m_ui->editYear);
  for (QLineEdit* f : {m_ui->editTrackNumber, m_ui->editTrackTotal, m_ui->editDiscNumber, m_ui->editDiscTotal})
    (new OVTrackNumberFormatter(f))->attachTo(f);
  (new OVBpmFormatter(m_ui->editBpm))->attachTo(m_ui->editBpm);
  // activated fires only on a user's choice, not on setCurrentIndex, so filling the dialog never
  // ticks these boxes.
  connect(m_ui->editCompilation, &QComboBox::activated, this, &ControllerMultiple::changeCompilation);
  connect(m_ui->editGenre, &QComboBox::activated, this, &ControllerMultiple::changeGenre);
  connect(m_ui->ok, &QPushButton::clicked, this, &ControllerMultiple::onOk);
  connect(m_ui->cancel, &QPushButton::clicked, this, &ControllerMultiple::onCancel);
}

// A list still held when the dialog is destroyed without OK or Cancel is released here.
ControllerMultiple::~ControllerMultiple() { releaseTracks(); }

void ControllerMultiple::releaseTracks() {
  if (m_pTracks) m_pTracks->Release();
  m_pTracks = nullptr;
}

// The retain comes before the release, so passing the list already held cannot drop its count to
// zero in between. A null list just empties the dialog's hold and leaves the fields as they were.
void ControllerMultiple::setTracks(Orvane::OVArray* tracks) {
  if (tracks) tracks->Retain();
  releaseTracks();
  m_pTracks = tracks;
  m_ui->editGenre->clear();
  // The list is cleared before it is refilled, so calling setTracks more than once does not
  // duplicate the genre names.
  m_ui->editGenre->addItems(cddbGenreNames());
  copyTrackDataToDialog();
}

void ControllerMultiple::copyTrackDataToDialog() {
  // With no list or an empty list the fields and boxes are left untouched.
  if (!m_pTracks || m_pTracks->Count() == 0) return;
  std::string first[kFieldCount];
  bool mixed[kFieldCount] = {};
  bool haveFirst = false;
  for (uint32_t i = 0; i < m_pTracks->Count(); ++i) {
    OVTrack* t = trackAt(m_pTracks, i);
    // Entries that are not tracks take no part, so "first" is the first track, not necessarily
    // entry 0.
    if (!t) continue;
    std::string v[kFieldCount];
    displayValues(t, v);
    t->Release();
    if (!haveFirst) {
      for (int f = 0; f < kFieldCount; ++f) first[f] = v[f];
      haveFirst = true;
    }
    for (int f = 0; f < kFieldCount; ++f) {
      if (mixed[f]) continue;
      // A number that is 0 shows as the empty text and counts as mixed, even in the first track.
      const bool numeric = f == DiscNumber || f == DiscTotal || f == TrackNumber || f == TrackTotal;
      // With track numbers 1, 2, 3 the field turns mixed at the second track. With DiscNumber 0
      // everywhere it is mixed at the first, because "" is empty. BPM is not in the numeric set,
      // so an empty BPM shared by all tracks is simply shown as empty.
      if (v[f] != first[f] || (numeric && v[f].empty())) mixed[f] = true;
    }
  }
  auto shown = [&](int f) { return mixed[f] ? QString() : QString::fromStdString(first[f]); };
  m_ui->editBpm->setText(shown(Bpm));
  m_ui->editYear->setText(shown(Year));
  m_ui->editAlbum->setText(shown(Album));
  m_ui->editArtist->setText(shown(Artist));
  m_ui->editComments->setText(shown(Comments));
  m_ui->editComposer->setText(shown(Composer));
  m_ui->editGrouping->setText(shown(Grouping));
  m_ui->editGenre->setEditText(shown(Genre));
  m_ui->editDiscNumber->setText(shown(DiscNumber));
  m_ui->editDiscTotal->setText(shown(DiscTotal));
  m_ui->editTrackNumber->setText(shown(TrackNumber));
  m_ui->editTrackTotal->setText(shown(TrackTotal));
  // A mixed value is the empty text; when no item has that text, findText gives -1, and
  // setCurrentIndex(-1) leaves no item selected.
  m_ui->editCompilation->setCurrentIndex(m_ui->editCompilation->findText(shown(Compilation)));
  // Every box starts unticked, so pressing OK without touching anything writes no field.
  for (QCheckBox* b : {m_ui->checkAlbum, m_ui->checkArtist, m_ui->checkBpm, m_ui->checkComments,
                       m_ui->checkCompilation, m_ui->checkComposer, m_ui->checkDiscNumber, m_ui->checkDiscTotal,
                       m_ui->checkGenre, m_ui->checkGrouping, m_ui->checkTrackNumber, m_ui->checkTrackTotal,
                       m_ui->checkYear})
    b->setChecked(false);
}

void ControllerMultiple::copyDialogDataToTracks() {
  if (!m_pTracks) return;
  // The texts are converted to UTF-8 once, outside the loop; the byte arrays live until the
  // function ends, so the constData pointers stay valid for every track.
  const QByteArray album = m_ui->editAlbum->text().toUtf8(), artist = m_ui->editArtist->text().toUtf8(),
                   comments = m_ui->editComments->text().toUtf8(), composer = m_ui->editComposer->text().toUtf8(),
                   grouping = m_ui->editGrouping->text().toUtf8(), genre = m_ui->editGenre->currentText().toUtf8();
  for (uint32_t i = 0; i < m_pTracks->Count(); ++i) {
    OVTrack* t = trackAt(m_pTracks, i);
    if (!t) continue;
    if (m_ui->checkBpm->isChecked()) t->SetBPM(leadingDouble(m_ui->editBpm->text()));
    if (m_ui->checkYear->isChecked()) t->SetYear(leadingInt(m_ui->editYear->text()));
    if (m_ui->checkAlbum->isChecked()) t->SetAlbum(album.constData());
    if (m_ui->checkArtist->isChecked()) t->SetArtist(artist.constData());
    if (m_ui->checkComments->isChecked()) t->SetComment(comments.constData());
    if (m_ui->checkComposer->isChecked()) t->SetComposer(composer.constData());
    if (m_ui->checkGrouping->isChecked()) t->SetGrouping(grouping.constData());
    if (m_ui->checkGenre->isChecked()) t->SetGenre(genre.constData());
    if (m_ui->checkDiscNumber->isChecked()) t->SetDiscNumber(leadingInt(m_ui->editDiscNumber->text()));
    if (m_ui->checkDiscTotal->isChecked()) t->SetDiscTotal(leadingInt(m_ui->editDiscTotal->text()));
    if (m_ui->checkTrackNumber->isChecked()) t->SetTrackNumber(leadingInt(m_ui->editTrackNumber->text()));
    if (m_ui->checkTrackTotal->isChecked()) t->SetTrackTotal(leadingInt(m_ui->editTrackTotal->text()));
    // Any text other than "Yes", including no selection, clears the flag.
    if (m_ui->checkCompilation->isChecked())
      t->SetCompilation(m_ui->editCompilation->currentText() == QLatin1String("Yes") ? 1 : 0);
    t->Release();
  }
}

// The ticked fields are written into the tracks before the list is handed to the library.
void ControllerMultiple::onOk() {
  copyDialogDataToTracks();
  if (m_pTracks) {
    // The list's reference goes with the command.
    Orvane::OVArray* list = std::exchange(m_pTracks, nullptr);
    if (m_pLibrary)
      m_pLibrary->PostCommand(Orvane::Recordcase::RCCMD_UPDATETRACKS, reinterpret_cast<uintptr_t>(list), 0);
    else
      list->Release();
  }
  done(QDialog::Accepted);
}

// The tracks are never written on this path, because only onOk calls copyDialogDataToTracks.
void ControllerMultiple::onCancel() {
  releaseTracks();
  done(QDialog::Rejected);
}

// Connected to the combo box's activated signal, so only a user's choice ticks the box.
void ControllerMultiple::changeCompilation() { m_ui->checkCompilation->setChecked(true); }
void ControllerMultiple::changeGenre() { m_ui->checkGenre->setChecked(true); }
