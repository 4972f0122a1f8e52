#pragma once
// Playlists: what the desktop and the TCU browse. A playlist hands out display rows page by page
// and full tracks by row index, keeps a sort column and direction, a filter and a layout of 22
// display columns, and forwards its edits to the library's task thread through its reader.

#include <sqlite3.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "recordcase/identity.h"

namespace Orvane::Recordcase {

class OVTrack;
enum SaveWhat : int;  // what a save writes (track.h)
class OVSource;
class OVSourceImpl;
class OVReaderImpl;

// The library object that writes tracks: behind it the record case queues a track update
// (RCCMD_UPDATETRACK, p1 the track, p2 what it writes) for its task thread.
class OVTrackSink {
 public:
  virtual ~OVTrackSink() = default;
  // Takes over one reference to the track, also when it fails. 0 when the write was queued (or,
  // for a synchronous sink, done); non-zero when it was not and will not be.
  virtual int UpdateTrack(OVTrack* track, SaveWhat what) = 0;
};

// The display columns, in the order of a display row's fields.
enum Columns : int32_t {
  COLUMN_STATE = 0,
  COLUMN_ALBUM,
  COLUMN_ARTIST,
  COLUMN_BPM,
  COLUMN_BITRATE,
  COLUMN_COMMENT,
  COLUMN_COMPOSER,
  COLUMN_DATEADDED,
  COLUMN_DATEMODIFIED,
  COLUMN_DISCNUMBER,
  COLUMN_GENRE,
  COLUMN_GROUPING,
  COLUMN_KIND,
  COLUMN_LASTPLAY,
  COLUMN_RATING,
  COLUMN_PLAYCOUNT,
  COLUMN_SAMPLERATE,
  COLUMN_SIZE,
  COLUMN_NAME,
  COLUMN_TIME,
  COLUMN_TRACKNUMBER,
  COLUMN_YEAR,
  COLUMN_COUNT
};

enum PlaylistType : int32_t { PLAYLIST_LIBRARY = 1, PLAYLIST_AUDIODISC = 2 };

extern const int32_t SaiDefaultColumnWidths[COLUMN_COUNT];
extern const int32_t SaiDefaultColumnPositions[COLUMN_COUNT];

// The ORDER BY term of a column; a value outside the columns sorts as the artist column does.
const char* SortTerm(int32_t column);
// A sort column as stored: values outside the columns become the artist column.
int32_t ValidSortColumn(int32_t column);

struct COLUMNHEADER {
  int32_t eColumn;
  char bHidden;  // 0 shown
  int32_t iPosition;
  int32_t iWidth;
};

inline constexpr size_t kTrackFieldSize = 254;  // 253 bytes of text and the NUL

struct TRACKHEADER {
  int64_t llKey;
  char aszFields[COLUMN_COUNT][kTrackFieldSize];
};

class OVPlaylist : public OVIdentity {
 public:
  explicit OVPlaylist(PlaylistType kind = PLAYLIST_LIBRARY);

  int IsEqual(const OVObject* other) const override;
  // The text stays readable as long as the playlist, whatever renames it meanwhile: a disc task
  // renames a disc's playlist on the task thread while a surface shows its name.
  const char* Name() override;
  void SetName(const char* name) override;

  virtual int Save() { return 3; }
  virtual int Delete() { return 3; }
  // kFilterTooLong: a filter longer than a LIKE pattern may be, refused; the filter stays as it was.
  static constexpr int kFilterTooLong = 6;
  virtual int SetFilter(const char* text) {
    (void)text;
    return 3;
  }
  virtual const char* Filter() { return nullptr; }
  virtual int Sort(Columns column, int descending) {
    (void)column;
    (void)descending;
    return 3;
  }
  // Display rows first … first + count - 1 into rows[0], rows[1], …
  virtual int GetTracks(TRACKHEADER* rows, unsigned long first, unsigned long count) {
    (void)rows;
    (void)first;
    (void)count;
    return 3;
  }
  virtual int GetTrack(OVTrack** out, unsigned long index) {
    (void)out;
    (void)index;
    return 3;
  }
  // The track of that key, read as the file holds it now, whatever row shows it: for a surface
  // that took its selection's keys before a question, during which the rows may have moved.
  virtual int GetTrackOfKey(OVTrack** out, int64_t key) {
    (void)out;
    (void)key;
    return 3;
  }
  virtual int GetTrackIndex(OVTrack* track) {
    (void)track;
    return -1;
  }
  // The row at which the rows last read show the track of that key, from the order they were read
  // in: it reads nothing and waits for nothing, so that a surface can keep its selection on its
  // tracks after every read of its rows. -1 when the rows hold no such track; kRowNotKnown when
  // they were not read from an order of the current sort and filter (it is still being read, or
  // not asked for since the change).
  static constexpr int64_t kRowNotKnown = -2;
  virtual int64_t RowOfKey(int64_t key) {
    (void)key;
    return kRowNotKnown;
  }
  virtual int GetColumn(int index, COLUMNHEADER* out);
  virtual int SetColumn(int index, COLUMNHEADER* in);
  // Takes over the vector, also when it fails.
  virtual int DeleteTracks(std::vector<int64_t>* keys) {
    delete keys;
    return 3;
  }
  virtual int AddFile(const char*) { return 3; }
  virtual int AddFiles(OVArray*) { return 3; }
  virtual int AddURL(const char*) { return 3; }
  virtual int AddTrack() { return 3; }
  virtual int Kind() { return m_eKind; }
  virtual int TrackCount(int unfiltered) {
    (void)unfiltered;
    return 0;
  }
  virtual int Source(OVSource** out) {
    (void)out;
    return 3;
  }
  virtual int Duration() { return 0; }
  virtual int Shuffle() { return 0; }
  virtual int SongRepeat() { return 0; }
  virtual int Visible() { return 0; }
  virtual void SetShuffle(int) {}
  virtual void SetSongRepeat(int) {}
  virtual int64_t Size() { return 0; }
  virtual int ColumnCount() { return COLUMN_COUNT; }
  virtual int SortColumn();
  virtual int SortDescending();
  // Copies: a disc's album texts change on the task thread when its data is stored.
  virtual std::string Artist() { return std::string(); }
  virtual void SetArtist(const char*) {}
  virtual std::string Genre() { return std::string(); }
  virtual void SetGenre(const char*) {}
  virtual std::string Composer() { return std::string(); }
  virtual void SetComposer(const char*) {}
  virtual int32_t Compilation() { return 0; }
  virtual void SetCompilation(int32_t) {}
  virtual int32_t DiscNumber() { return 0; }
  virtual void SetDiscNumber(int32_t) {}
  virtual int32_t DiscTotal() { return 0; }
  virtual void SetDiscTotal(int32_t) {}
  virtual int32_t Year() { return 0; }
  virtual void SetYear(int32_t) {}
  virtual char* DiscNumber(char* buffer, unsigned length);
  virtual char* Year(char* buffer, unsigned length);
  virtual void GetTrackNamesFromCDDB() {}
  virtual void SubmitTrackNamesToCDDB() {}

  // The sink of the library that this playlist's source was read from (source, then its reader,
  // then the reader's record case); null when there is none. It tells one library's tracks from
  // another's; a track is written through WriteTrack.
  virtual OVTrackSink* TrackSink() { return nullptr; }
  // Hands the track to that sink to be written (one reference, taken over also on failure): 0 when
  // the write was queued, non-zero when there is no sink or it refused the track.
  virtual int WriteTrack(OVTrack* track, SaveWhat what);

  // 1 while the playlist is still reading its row order for the current sort and filter on a thread
  // of its own, and answers pages from the paging statement itself, and from a change of sort or
  // filter after such a reading began until the rows are next asked for; also once after a count or
  // rows answered so meanwhile, when the order came before this question (read by then, or taken
  // by another read): a surface that asks right after its reads learns that they are to be read
  // again, and reads them at the order's arrival. 0 otherwise.
  virtual int OrderPending() { return 0; }
  // A filter whose search the library refused for the work it would take (its pattern would read
  // each track's texts many times over), found only as its rows were read: the filter went back to
  // the one before, whose rows the playlist shows. kFilterTooComplex until the filter is next set,
  // else 0. SetFilter answers kFilterTooComplex at once for a filter refused so before.
  static constexpr int kFilterTooComplex = 7;
  virtual int FilterRefused() { return 0; }

 protected:
  // Guards what the task thread reads while it writes the playlist (name, sort, columns, album
  // data) against the owner's thread changing it.
  mutable std::mutex m_mutex;
  COLUMNHEADER m_aColumns[COLUMN_COUNT];
  int32_t m_lSortColumn = COLUMN_ARTIST;
  bool m_bSortDescending = false;
  PlaylistType m_eKind;

  // SetName for a caller that holds m_mutex.
  void SetNameLocked(const char* name);

 private:
  // Every name the playlist has had, each text once (renames are few: the user's and the disc
  // service's), so that a text Name handed out is never freed before the playlist.
  std::deque<std::string> m_aNames;
  const char* m_pszName = "";
};

}  // namespace Orvane::Recordcase
