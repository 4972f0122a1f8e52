#pragma once
// The track information dialog ("info"): one track's details, read-only, and its tags to edit.
// Filled by setTrack; OK writes the edits into the track and hands it to the library to store,
// Cancel changes nothing.

#include <memory>

#include <QDialog>
#include <QStringList>

#include "src/desktop/library_wrappers.h"

namespace Ui {
class info;
}

class ControllerInfo : public QDialog {
  Q_OBJECT

 public:
  explicit ControllerInfo(QWidget* parent = nullptr);
  ~ControllerInfo() override;

  // Shows the track; the dialog keeps its own reference while it is open.
  void setTrack(const TrackDetail& track);
  const TrackDetail& track() const { return m_track; }

  // The tempos offered for a track's BPM: related tempos of b > 1 in ascending order as "%0.2f",
  // none otherwise.
  static QStringList bpmChoices(float bpm);

 public slots:
  void onOk();
  void onCancel();
  void onNext() {}
  void onPrevious() {}
  // Escape and the window's close button cancel.
  void reject() override { onCancel(); }

 private:
  std::unique_ptr<Ui::info> m_ui;
  TrackDetail m_track;
};
