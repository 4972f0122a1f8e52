#pragma once
// Display rows of one playlist kept in memory for a list view that draws any visible row: the
// first 50 rows, the last 50 rows and a window of 50 rows in between that follows the view.
// Plain data, used on its owner's thread.

#include <cstdint>

#include "recordcase/playlist.h"

namespace Orvane::Recordcase {

class OVTrackCache {
 public:
  static constexpr uint32_t kWindow = 50;

  OVTrackCache();
  virtual ~OVTrackCache() = default;

  // Reads the filtered row count again and refills every window.
  void Reset(OVPlaylist* playlist);
  // Refills every window, keeping the count of the last Reset.
  void Refresh(OVPlaylist* playlist);
  // The rows first … last are visible: the middle window moves toward them when needed.
  void Hint(int first, int last, OVPlaylist* playlist);
  // The cached row (never null): an empty row for a row at or past the count of the last Reset,
  // whose view has not caught up with the playlist yet.
  const TRACKHEADER* Get(int row, OVPlaylist* playlist);
  // The row as a window holds it now, read from nothing: null when no window holds it. Its key is 0
  // while it shows no track (its order was still being read when it was fetched).
  const TRACKHEADER* Held(int row) const;
  // The keys of rows first … first + count - 1 as the playlist answers them now, read in pages
  // beside the windows, which keep what they show; 0 for a row it did not answer.
  void ReadKeys(int64_t first, int64_t count, OVPlaylist* playlist, int64_t* keys) const;

  // True once the playlist has read the order that it was still reading when rows were fetched
  // (those came from its paging statement, and deep rows were left empty): the owner resets the
  // cache and its view then, as after a change of sort.
  bool OrderArrived(OVPlaylist* playlist);

  // Rows were fetched while the playlist was still reading its order, and it has not been told
  // since that the order arrived: rows outside the windows may now read otherwise than those shown.
  bool Provisional() const { return m_bProvisional; }
  uint32_t Total() const { return m_dwTotal; }
  uint32_t IndexFirst() const { return m_dwIndexFirst; }
  uint32_t IndexBottom() const { return m_dwIndexBottom; }

 private:
  void Fill(OVPlaylist* playlist);
  // Moves the middle window to start and fetches its rows.
  void MoveWindow(int64_t start, OVPlaylist* playlist);
  static void Fetch(OVPlaylist* playlist, TRACKHEADER* rows, int64_t first, int64_t count);

  TRACKHEADER m_aTop[kWindow];
  uint32_t m_dwIndexBottom = 0;
  TRACKHEADER m_aBottom[kWindow];
  uint32_t m_dwIndexFirst = 0;
  TRACKHEADER m_aFirst[kWindow];
  uint32_t m_dwTotal = 0;
  bool m_bProvisional = false;
  // The count of the last Reset came while the order was still being read: it is read anew once
  // the order arrives, also when a fetch of the windows took the order before they were full.
  bool m_bCountProvisional = false;
  TRACKHEADER m_empty;
};

}  // namespace Orvane::Recordcase
