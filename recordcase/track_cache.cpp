/*
 * Keeps three windows of track headers for a playlist view: the first kWindow rows, the last
 * kWindow rows, and a middle window that slides to follow the rows asked for. Reset reads the row
 * count and calls Fill, which refetches every window; Get and Hint slide the middle window through
 * MoveWindow, while Held only looks at what is held. While the playlist's order is pending the
 * contents are marked provisional, and OrderArrived returns true once that order has arrived,
 * clearing both flags.
 */
#include "recordcase/track_cache.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace Orvane::Recordcase {

// Window arithmetic is done in signed 64 bits: near the ends of short playlists the unsigned
// differences would wrap into huge offsets.

OVTrackCache::OVTrackCache() {
  std::memset(m_aTop, 0, sizeof m_aTop);
  std::memset(m_aBottom, 0, sizeof m_aBottom);
  std::memset(m_aFirst, 0, sizeof m_aFirst);
  std::memset(&m_empty, 0, sizeof m_empty);
}

void OVTrackCache::Fetch(OVPlaylist* playlist, TRACKHEADER* rows, int64_t first, int64_t count) {
  // Nothing is fetched for a negative start or an empty count, so the target rows keep whatever
  // they held; the callers zero them first.
  if (!playlist || first < 0 || count <= 0) return;
  playlist->GetTracks(rows, static_cast<unsigned long>(first), static_cast<unsigned long>(count));
}

bool OVTrackCache::OrderArrived(OVPlaylist* playlist) {
  if (!m_bProvisional || !playlist || playlist->OrderPending()) return false;
  m_bProvisional = false;
  m_bCountProvisional = false;
  return true;
}

void OVTrackCache::Reset(OVPlaylist* playlist) {
  // A negative count is taken as no rows.
  int count = playlist ? playlist->TrackCount(0) : 0;
  m_dwTotal = count > 0 ? static_cast<uint32_t>(count) : 0;
  // A count read while the order is pending stays provisional until OrderArrived, even if a later
  // Fill sees the order settled.
  m_bCountProvisional = playlist && playlist->OrderPending();
  Fill(playlist);
}

void OVTrackCache::Refresh(OVPlaylist* playlist) { Fill(playlist); }

void OVTrackCache::Fill(OVPlaylist* playlist) {
  m_bProvisional = false;
  m_dwIndexFirst = 0;
  m_dwIndexBottom = 0;
  std::memset(m_aTop, 0, sizeof m_aTop);
  std::memset(m_aBottom, 0, sizeof m_aBottom);
  std::memset(m_aFirst, 0, sizeof m_aFirst);
  const int64_t total = m_dwTotal;
  // For 5W rows (W = kWindow) the top holds 0..W-1, the bottom starts at 4W, and the middle starts
  // at W with W rows; for 1.5W rows the bottom starts at 0.5W, overlapping the top, and no middle
  // is fetched.
  Fetch(playlist, m_aTop, 0, std::min<int64_t>(total, kWindow));
  if (total > kWindow) {
    m_dwIndexBottom = static_cast<uint32_t>(total - kWindow);
    Fetch(playlist, m_aBottom, m_dwIndexBottom, kWindow);
  }
  if (m_dwIndexBottom > kWindow) {
    m_dwIndexFirst = kWindow;
    // The middle window's length is cut so that it never reaches into the bottom window.
    Fetch(playlist, m_aFirst, kWindow, std::min<int64_t>(int64_t{m_dwIndexBottom} - kWindow, kWindow));
  }
  m_bProvisional = m_bCountProvisional || (playlist && playlist->OrderPending());
}

void OVTrackCache::MoveWindow(int64_t start, OVPlaylist* playlist) {
  if (start < 0) start = 0;
  m_dwIndexFirst = static_cast<uint32_t>(start);
  // A window whose fetch fails shows empty rows, never the rows of its previous place.
  std::memset(m_aFirst, 0, sizeof m_aFirst);
  // A start at or past the bottom window gives a count of zero or less, so the window stays
  // zeroed.
  Fetch(playlist, m_aFirst, start, std::min<int64_t>(int64_t{m_dwIndexBottom} - start, kWindow));
  if (playlist && playlist->OrderPending()) m_bProvisional = true;
}

void OVTrackCache::Hint(int first, int last, OVPlaylist* playlist) {
  // A range that ends inside the top window needs no middle window.
  if (last <= static_cast<int>(kWindow) - 1) return;
  if (first < 0 || static_cast<uint32_t>(first) >= m_dwIndexBottom) return;
  const int64_t current = m_dwIndexFirst;
  int64_t start;
  if (first < current) {
    // Going up moves back half a window but never before row kWindow; going down, only past the
    // window's end, moves forward half a window but never past where the bottom window begins.
    start = std::max<int64_t>(current - kWindow / 2, kWindow);
  } else {
    if (last < current + kWindow) return;
    start = std::min<int64_t>(current + kWindow / 2, int64_t{m_dwIndexBottom} - kWindow);
  }
  MoveWindow(start, playlist);
}

const TRACKHEADER* OVTrackCache::Get(int row, OVPlaylist* playlist) {
  // A view whose row count is ahead of the cache's asks for rows the windows do not hold.
  if (row < 0 || static_cast<uint32_t>(row) >= m_dwTotal) return &m_empty;
  const int64_t r = row;
  if (r < kWindow) return &m_aTop[r];
  if (r >= int64_t{m_dwTotal} - kWindow) return &m_aBottom[r - m_dwIndexBottom];
  // A row outside the middle window recentres it half a window before that row, not before row
  // kWindow.
  if (r < m_dwIndexFirst || r >= int64_t{m_dwIndexFirst} + kWindow)
    MoveWindow(std::max<int64_t>(r - kWindow / 2, kWindow), playlist);
  return &m_aFirst[r - m_dwIndexFirst];
}

const TRACKHEADER* OVTrackCache::Held(int row) const {
  if (row < 0 || static_cast<uint32_t>(row) >= m_dwTotal) return nullptr;
  const int64_t r = row;
  if (r < kWindow) return &m_aTop[r];
  if (r >= int64_t{m_dwTotal} - kWindow) return &m_aBottom[r - m_dwIndexBottom];
  // The middle window is 0 until it is first filled, and holds no more rows than the bottom one
  // leaves it.
  if (m_dwIndexFirst >= kWindow && r >= m_dwIndexFirst && r < int64_t{m_dwIndexFirst} + kWindow &&
      r < m_dwIndexBottom)
    return &m_aFirst[r - m_dwIndexFirst];
  // Never fetches: rows no window holds give null.
  return nullptr;
}

void OVTrackCache::ReadKeys(int64_t first, int64_t count, OVPlaylist* playlist, int64_t* keys) const {
  if (!keys || count <= 0) return;
  // Keys are zeroed first, so rows that are not fetched read 0.
  std::fill(keys, keys + count, int64_t{0});
  if (!playlist || first < 0) return;
  // Keys are read in pages of at most kWindow headers.
  std::vector<TRACKHEADER> page(static_cast<size_t>(std::min<int64_t>(count, kWindow)));
  for (int64_t done = 0; done < count;) {
    const int64_t n = std::min<int64_t>(count - done, kWindow);
    std::memset(static_cast<void*>(page.data()), 0, sizeof(TRACKHEADER) * static_cast<size_t>(n));
    Fetch(playlist, page.data(), first + done, n);
    for (int64_t i = 0; i < n; ++i) keys[done + i] = page[static_cast<size_t>(i)].llKey;
    done += n;
  }
}

}  // namespace Orvane::Recordcase
