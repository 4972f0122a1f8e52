#pragma once
// The disc-information dialog ("cdinfo"): the album fields of an audio-disc playlist (title,
// artist, genre, composer, compilation, year, disc number and total). OK writes them into the
// playlist and has the library store it; Cancel changes nothing.

#include <memory>

#include <QDialog>

#include "src/desktop/library_wrappers.h"

namespace Ui {
class cdinfo;
}

class ControllerDiscInfo : public QDialog {
  Q_OBJECT

 public:
  explicit ControllerDiscInfo(QWidget* parent = nullptr);
  ~ControllerDiscInfo() override;

  // Fills the dialog from the playlist. The dialog holds a reference to it while it is open: the
  // library's events that arrive during the modal run may make the views let go of theirs.
  void setPlaylist(Orvane::Recordcase::OVPlaylist* playlist);
  Orvane::Recordcase::OVPlaylist* playlist() const { return m_playlist.playlist(); }

 public slots:
  void onOk();
  void onCancel();
  void reject() override { onCancel(); }

 private:
  std::unique_ptr<Ui::cdinfo> m_ui;
  Playlist m_playlist;
};
