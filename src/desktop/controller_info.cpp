/*
 * Runs the track information dialog. The constructor attaches input formatters to the tag fields
 * and wires up the buttons. setTrack copies a track's read-only details into the labels and its
 * tags into the edit fields. bpmChoices also fills the tempo list there. onOk reads the fields
 * back, turning numbers into integers and the tempo into a float, then saves the track. Both onOk
 * and onCancel drop the dialog's track reference before closing.
 */
#include "src/desktop/controller_info.h"

#include <algorithm>
#include <vector>

#include "src/desktop/ov_formatters.h"
#include "ui_info.h"

ControllerInfo::ControllerInfo(QWidget* parent) : QDialog(parent), m_ui(std::make_unique<Ui::info>()) {
  m_ui->setupUi(this);
  // The genre combo box is edited through its line edit, so that is where the text formatter goes.
  for (QLineEdit* f : {m_ui->editArtist, m_ui->editAlbum, m_ui->editTitle, m_ui->editComposer, m_ui->editGrouping,
                       m_ui->editComments, m_ui->editGenre->lineEdit()})
    (new OVTextFormatter(f))->attachTo(f);
  (new OVYearFormatter(m_ui->editYear))->attachTo(m_ui->editYear);
  for (QLineEdit* f : {m_ui->editTrackNumber, m_ui->editTotalTracks, m_ui->editDiscNumber, m_ui->editDiscTotal})
    (new OVTrackNumberFormatter(f))->attachTo(f);
  (new OVBpmFormatter(m_ui->editBpm))->attachTo(m_ui->editBpm->lineEdit());
  connect(m_ui->ok, &QPushButton::clicked, this, &ControllerInfo::onOk);
  connect(m_ui->cancel, &QPushButton::clicked, this, &ControllerInfo::onCancel);
  connect(m_ui->next, &QPushButton::clicked, this, &ControllerInfo::onNext);
  connect(m_ui->previous, &QPushButton::clicked, this, &ControllerInfo::onPrevious);
}

ControllerInfo::~ControllerInfo() = default;

// The test !(b > 1) also rejects NaN, zero and negative tempos, so they get an empty list.
QStringList ControllerInfo::bpmChoices(float b) {
  QStringList items;
  if (!(b > 1)) return items;
  std::vector<float> tempos;
  // Each factor gives the tempo and its double. For b = 120 and factor 1.75, that is 210 and 420.
  for (float f : {1.75f, 1.6f, 1.33f, 1.0f}) {
    tempos.push_back(b * f);
    tempos.push_back(b * f * 2);
  }
  // These factors are about 1/1.33, 1/1.6 and 1/1.75.
  for (float f : {0.7518797f, 0.625f, 0.5714286f}) {
    tempos.push_back(b * f);
    tempos.push_back(b * f * 2);
  }
  // Halved tempos. The smallest for b = 120 is 120 × 0.5714286 / 2 = 34.29.
  for (float f : {1.75f, 1.6f, 1.33f}) tempos.push_back(b * f / 2);
  for (float f : {0.7518797f, 0.625f, 0.5714286f, 1.0f}) tempos.push_back(b * f / 2);
  // After sorting, 21 values in all: 8 + 6 + 3 + 4.
  std::sort(tempos.begin(), tempos.end());
  for (float t : tempos) items.append(QString::asprintf("%0.2f", double(t)));
  return items;
}

void ControllerInfo::setTrack(const TrackDetail& t) {
  m_track = t;
  setWindowTitle(t.name());
  m_ui->artist->setText(t.artist());
  m_ui->album->setText(t.album());
  m_ui->title->setText(QStringLiteral("%1 (%2)").arg(t.name(), t.totalTime()));
  m_ui->kind->setText(t.kind());
  m_ui->format->setText(t.format());
  m_ui->size->setText(t.size());
  m_ui->bitRate->setText(t.bitRate());
  m_ui->id3tag->setText(t.id3Tag());
  m_ui->sampleRate->setText(t.sampleRate());
  m_ui->channels->setText(t.channels());
  m_ui->dateModified->setText(t.dateModified());
  m_ui->lastPlayed->setText(t.lastPlayed());
  m_ui->playCount->setText(t.playCount());
  m_ui->encodedwith->setText(t.encoder());
  m_ui->where->setText(t.path());

  m_ui->editArtist->setText(t.artist());
  m_ui->editAlbum->setText(t.album());
  m_ui->editTitle->setText(t.name());
  m_ui->editYear->setText(t.year());
  m_ui->editComposer->setText(t.composer());
  m_ui->editGrouping->setText(t.grouping());
  m_ui->editComments->setText(t.comment());
  m_ui->compilation->setChecked(t.compilation());
  // numberText shows 0 as an empty field, as the test checks.
  m_ui->editTrackNumber->setText(numberText(t.trackNumberAsInt()));
  m_ui->editTotalTracks->setText(numberText(t.totalTracksAsInt()));
  m_ui->editDiscNumber->setText(numberText(t.discNumberAsInt()));
  m_ui->editDiscTotal->setText(numberText(t.discTotalAsInt()));

  // The lists are cleared first, or a second setTrack would add its choices after the old ones.
  // The edit text is set after the items so the field shows the stored value rather than the first
  // item.
  m_ui->editBpm->clear();
  m_ui->editBpm->addItems(bpmChoices(t.bpmAsFloat()));
  m_ui->editBpm->setEditText(t.bpm());
  m_ui->editGenre->clear();
  m_ui->editGenre->addItems(cddbGenreNames());
  m_ui->editGenre->setEditText(t.genre());
  // Opens on the tags tab.
  m_ui->tabs->setCurrentIndex(1);
}

void ControllerInfo::onOk() {
  TrackDetail& t = m_track;
  t.setArtist(m_ui->editArtist->text());
  t.setName(m_ui->editTitle->text());
  t.setAlbum(m_ui->editAlbum->text());
  t.setGrouping(m_ui->editGrouping->text());
  t.setComposer(m_ui->editComposer->text());
  t.setComment(m_ui->editComments->text());
  t.setGenre(m_ui->editGenre->currentText());
  t.setYear(m_ui->editYear->text());
  t.setTrackNumber(leadingInt(m_ui->editTrackNumber->text()));
  t.setTotalTracks(leadingInt(m_ui->editTotalTracks->text()));
  t.setDiscNumber(leadingInt(m_ui->editDiscNumber->text()));
  t.setDiscTotal(leadingInt(m_ui->editDiscTotal->text()));
  // A tempo of 1 or less, such as typed "1", leaves the stored tempo as it was.
  const float bpm = static_cast<float>(leadingDouble(m_ui->editBpm->currentText()));
  if (bpm > 1) t.setBpm(bpm);
  t.setCompilation(m_ui->compilation->isChecked());
  t.save();
  // Drops the dialog's reference to the track once it is saved.
  m_track = TrackDetail();
  done(QDialog::Accepted);
}

void ControllerInfo::onCancel() {
  m_track = TrackDetail();
  done(QDialog::Rejected);
}
