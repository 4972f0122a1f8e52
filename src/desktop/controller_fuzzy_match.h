#pragma once
// The disc-match window ("fuzzymatch"): the candidate discs of a CD look-up that found several, for
// the user to pick one or decline. It serves a newly inserted CD (the candidates come with the
// drive: the choice mounts the CD, declining stores it as a blank disc) and a disc already in the
// library looked up again (the candidates come with its playlist: the choice updates it, declining
// changes nothing).
//
// The window stays up without blocking the rest of the program, and the library keeps scanning
// other drives meanwhile. Matches that arrive while it is in use wait their turn and are shown,
// in order, once the current use ends, so that every CD gets its answer.

#include <deque>
#include <memory>

#include <QDialog>
#include <QStringList>

#include "src/desktop/library_wrappers.h"
#include "tovrapalette/base/command_target.h"

namespace Ui {
class fuzzymatch;
}

class ControllerFuzzyMatch : public QDialog {
  Q_OBJECT

 public:
  // library: where the choice is posted (the record case).
  explicit ControllerFuzzyMatch(OrvaneSDK::ItovraCommandTarget* library, QWidget* parent = nullptr);
  ~ControllerFuzzyMatch() override;

  // Shows the matches now, or once the window's current use has ended. Exactly one of device and
  // playlist is set.
  void offer(const CddbDiscs& discs, const CDDevice& device, const Playlist& playlist);
  // Offers the matches of the library's disc-match notifications ("5 1013" with the drive,
  // "5 1015" with the disc playlist) as they arrive.
  void observeLibrary();
  // Matches waiting for the window.
  size_t pending() const { return m_waiting.size(); }

  // The window's current use.
  void setDiscs(const CddbDiscs& discs);
  void setDevice(const CDDevice& device) { m_device = device; }
  void setPlaylist(const Playlist& playlist) { m_playlist = playlist; }
  const CddbDiscs& discs() const { return m_discs; }

  // The table: one row per candidate, "Title\Artist\Genre".
  int numberOfRows() const;
  QString rowText(int row) const;

 public slots:
  void onOk();
  void onCancel();
  void reject() override { onCancel(); }

 private:
  struct Use {
    CddbDiscs discs;
    CDDevice device;
    Playlist playlist;
  };
  void begin(const Use& use);
  // Lets go of the wrappers, hides the window and starts the next waiting use.
  void finish();
  // Posts the mount of the new CD with the disc (null: blank) and a reference to the drive.
  void postMount(Orvane::Cddb::OVCddbDisc* disc);

  std::unique_ptr<Ui::fuzzymatch> m_ui;
  OrvaneSDK::ItovraCommandTarget* m_pLibrary;
  CddbDiscs m_discs;
  CDDevice m_device;
  Playlist m_playlist;
  bool m_inUse = false;
  // The rows' texts, read once when the list arrives: reading them through the binding at every
  // paint could wait on the binding's lock while the library's thread looks a disc up.
  QStringList m_rows;
  std::deque<Use> m_waiting;
};
