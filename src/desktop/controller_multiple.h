#pragma once
// The multi-track edit dialog ("multiple"): for each editable field the value that every selected
// track shares (empty where they differ), and a box that says whether the field is applied to all
// of them. Typing into a field or choosing a value ticks its box. OK writes the ticked fields into
// every track and has the library store the tracks; Cancel changes nothing.

#include <memory>

#include <QDialog>

#include "tovrapalette/base/command_target.h"
#include "tovrapalette/base/object.h"

namespace Ui {
class multiple;
}
class QCheckBox;
class QLineEdit;

class ControllerMultiple : public QDialog {
  Q_OBJECT

 public:
  // library: where the update of the tracks is posted (the record case).
  explicit ControllerMultiple(OrvaneSDK::ItovraCommandTarget* library, QWidget* parent = nullptr);
  ~ControllerMultiple() override;

  // The tracks to edit (an OVArray of OVTrack); the dialog holds a reference to the list until OK
  // hands it to the library or Cancel lets it go.
  void setTracks(Orvane::OVArray* tracks);

 public slots:
  void onOk();
  void onCancel();
  void changeCompilation();
  void changeGenre();
  void reject() override { onCancel(); }

 private:
  void copyTrackDataToDialog();
  void copyDialogDataToTracks();
  void releaseTracks();

  std::unique_ptr<Ui::multiple> m_ui;
  OrvaneSDK::ItovraCommandTarget* m_pLibrary;
  Orvane::OVArray* m_pTracks = nullptr;
};
