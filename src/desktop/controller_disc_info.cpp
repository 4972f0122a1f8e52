/*
 * Builds the disc-information form, attaches input formatters to its text fields and wires OK and
 * Cancel. setPlaylist takes a reference to the playlist through the Playlist wrapper and copies
 * its album fields into the form. onOk closes the dialog, writes every field back into the held
 * playlist and saves it. Both onOk and onCancel then reset the wrapper, so the dialog holds the
 * playlist only while it is open.
 */
#include "src/desktop/controller_disc_info.h"

#include "src/desktop/ov_formatters.h"
#include "ui_cdinfo.h"

using Orvane::Recordcase::OVPlaylist;

ControllerDiscInfo::ControllerDiscInfo(QWidget* parent) : QDialog(parent), m_ui(std::make_unique<Ui::cdinfo>()) {
  m_ui->setupUi(this);
  // The genre combo box is editable, so its own line edit gets the same text formatter as the
  // plain fields.
  for (QLineEdit* f : {m_ui->editAlbum, m_ui->editArtist, m_ui->editComposer, m_ui->editGenre->lineEdit()})
    (new OVTextFormatter(f))->attachTo(f);
  (new OVYearFormatter(m_ui->editYear))->attachTo(m_ui->editYear);
  for (QLineEdit* f : {m_ui->editDiscNumber, m_ui->editDiscTotal}) (new OVTrackNumberFormatter(f))->attachTo(f);
  connect(m_ui->ok, &QPushButton::clicked, this, &ControllerDiscInfo::onOk);
  connect(m_ui->cancel, &QPushButton::clicked, this, &ControllerDiscInfo::onCancel);
}

ControllerDiscInfo::~ControllerDiscInfo() = default;

void ControllerDiscInfo::setPlaylist(OVPlaylist* p) {
  m_playlist = Playlist(p);
  if (!p) return;
  auto text = [](const char* s) { return QString::fromUtf8(s ? s : ""); };
  m_ui->editArtist->setText(QString::fromStdString(p->Artist()));
  m_ui->editAlbum->setText(text(p->Name()));
  // Year writes into the caller's buffer; passing 253 of its 254 bytes leaves room for the
  // terminating zero.
  char year[254] = {};
  m_ui->editYear->setText(text(p->Year(year, 253)));
  m_ui->editComposer->setText(QString::fromStdString(p->Composer()));
  m_ui->checkCompilation->setChecked(p->Compilation() != 0);
  m_ui->editDiscNumber->setText(numberText(p->DiscNumber()));
  m_ui->editDiscTotal->setText(numberText(p->DiscTotal()));
  m_ui->editGenre->clear();
  m_ui->editGenre->addItems(cddbGenreNames());
  m_ui->editGenre->setEditText(QString::fromStdString(p->Genre()));
}

void ControllerDiscInfo::onOk() {
  done(QDialog::Accepted);
  // The held reference keeps the playlist alive here even if the views released theirs while the
  // dialog ran.
  if (OVPlaylist* p = m_playlist.playlist()) {
    p->SetName(m_ui->editAlbum->text().toUtf8().constData());
    p->SetArtist(m_ui->editArtist->text().toUtf8().constData());
    p->SetGenre(m_ui->editGenre->currentText().toUtf8().constData());
    p->SetComposer(m_ui->editComposer->text().toUtf8().constData());
    p->SetCompilation(m_ui->checkCompilation->isChecked() ? 1 : 0);
    p->SetYear(leadingInt(m_ui->editYear->text()));
    p->SetDiscNumber(leadingInt(m_ui->editDiscNumber->text()));
    p->SetDiscTotal(leadingInt(m_ui->editDiscTotal->text()));
    p->Save();
  }
  // The reference is dropped only after the fields are written and saved.
  m_playlist = Playlist();
}

void ControllerDiscInfo::onCancel() {
  done(QDialog::Rejected);
  m_playlist = Playlist();
}
