#pragma once
// The library track that the whole system passes around, and its implementation that holds every
// field in memory and reads and writes one row of a track table.

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "recordcase/identity.h"
#include "recordcase/playlist.h"

namespace OrvaneSDK {
class CtovraBPMExtract;
}

namespace Orvane::Recordcase {

class RunMarks;

// Bits of a track row's Position: marks that live for one run.
enum : int32_t { POSITION_AUTOPLAY = 1, POSITION_PLAYERA = 2, POSITION_PLAYERB = 4 };
// Bits of a track row's Status: analysis still to do.
enum : int32_t { STATUS_FIRSTSCAN = 1, STATUS_SECONDSCAN = 2 };
// What a save writes (Save's and UpdateTo's what): every column; the play data and marks alone; or
// one play more. SAVE_PLAYED counts one play: the track's object and its row each go one up, whatever
// count other objects of the same row hold, and after the write every object of that row shows the
// count and time the row has then. Its values travel as p2 of RCCMD_UPDATETRACK.
enum SaveWhat : int { SAVE_ALL = 0, SAVE_PLAYDATA = 1, SAVE_PLAYED = 2 };

// The text-form getters write into the caller's buffer, cut to its length (NUL included, on a
// UTF-8 character boundary), and return the buffer.
class OVTrack : public OVIdentity {
 public:
  // Create and delete the one tempo extractor that all analysis shares.
  static int Initialize();
  static int Uninitialize();

  // Hands the track to the library's task thread, which writes the values its fields hold then
  // (SAVE_ALL every column, SAVE_PLAYDATA the play data and marks, SAVE_PLAYED one more play).
  // PlayCount and LastPlay are written only as this object last set them: an object that merely
  // read them leaves the stored ones alone, so that it never undoes a play it did not see.
  // 0 queued, 1 when the track was read through no playlist or there is nowhere to send it.
  virtual int Save(SaveWhat what) = 0;
  // Non-zero masks replace the stored ones; they are merged into the row's Position at every save.
  virtual void SetPosition(int32_t clearMask, int32_t setMask) = 0;
  virtual char* Path(char* buffer, unsigned length) = 0;
  virtual const char* Location() = 0;
  virtual void Mount(const char* prefix) = 0;
  virtual const char* Album() = 0;
  virtual void SetAlbum(const char* text) = 0;
  virtual char* Time(char* buffer, unsigned length) = 0;
  virtual int64_t Time() = 0;
  virtual int32_t Rating() = 0;
  virtual void SetRating(int32_t value) = 0;
  virtual int32_t PlayCount() = 0;
  virtual char* PlayCount(char* buffer, unsigned length) = 0;
  virtual void SetPlayCount(int32_t value) = 0;
  virtual int32_t TrackNumber() = 0;
  virtual char* TrackNumber(char* buffer, unsigned length) = 0;
  virtual void SetTrackNumber(int32_t value) = 0;
  virtual int32_t TrackTotal() = 0;
  virtual void SetTrackTotal(int32_t value) = 0;
  virtual int32_t DiscNumber() = 0;
  virtual char* DiscNumber(char* buffer, unsigned length) = 0;
  virtual void SetDiscNumber(int32_t value) = 0;
  virtual int32_t DiscTotal() = 0;
  virtual void SetDiscTotal(int32_t value) = 0;
  virtual char* DateAdded(char* buffer, unsigned length) = 0;
  virtual int64_t DateAdded() = 0;
  virtual char* DateModified(char* buffer, unsigned length) = 0;
  virtual int64_t DateModified() = 0;
  virtual char* LastPlayed(char* buffer, unsigned length) = 0;
  virtual int64_t LastPlayed() = 0;
  virtual void SetLastPlayed(int64_t seconds) = 0;
  virtual const char* Genre() = 0;
  virtual void SetGenre(const char* text) = 0;
  virtual const char* Artist() = 0;
  virtual void SetArtist(const char* text) = 0;
  virtual const char* Comment() = 0;
  virtual void SetComment(const char* text) = 0;
  virtual const char* Composer() = 0;
  virtual void SetComposer(const char* text) = 0;
  virtual const char* Grouping() = 0;
  virtual void SetGrouping(const char* text) = 0;
  virtual const char* Kind() = 0;
  virtual const char* Format() = 0;
  virtual char* FormatShort(char* buffer, unsigned length) = 0;
  virtual const char* Encoder() = 0;
  virtual const char* ID3Tag() = 0;
  virtual int32_t Year() = 0;
  virtual char* Year(char* buffer, unsigned length) = 0;
  virtual void SetYear(int32_t value) = 0;
  virtual int32_t SampleRate() = 0;
  virtual char* SampleRate(char* buffer, unsigned length) = 0;
  virtual char* BPM(char* buffer, unsigned length) = 0;
  virtual double BPM() = 0;
  virtual void SetBPM(double bpm) = 0;
  virtual char* BitRate(char* buffer, unsigned length) = 0;
  virtual int32_t BitRate() = 0;
  virtual char* Size(char* buffer, unsigned length) = 0;
  virtual int64_t Size() = 0;
  virtual int32_t Channels() = 0;
  virtual char* Channels(char* buffer, unsigned length) = 0;
  virtual int32_t Compilation() = 0;
  virtual void SetCompilation(int32_t value) = 0;
  virtual uint32_t PeakDataLength() = 0;
  virtual const char* PeakData() = 0;
  virtual uint32_t BeatDataLength() = 0;  // records of 8 bytes
  virtual const char* BeatData() = 0;
  virtual int Cues(OVArray** out) = 0;
  virtual void Clear() = 0;
};

class OVTrackImpl : public OVTrack {
 public:
  // Text limits in bytes.
  static constexpr size_t kLocationMax = 1024;
  static constexpr size_t kTextMax = 128;
  static constexpr size_t kShortTextMax = 40;

  // A track from a file: the kind by the path's codec type (1 WAV/AIFF, 2 MP3, 3 CD track, other
  // types 1), then its RestoreFrom(path). 4 for null arguments; RestoreFrom's failure.
  static int Create(const char* path, OVTrackImpl** out);
  // A track from a "SELECT *" row of a track table, read through the playlist (retained; may be
  // null); the kind by the extension of the row's Path.
  static int Create(sqlite3_stmt* row, OVPlaylist* playlist, OVTrackImpl** out);
  static int Create(sqlite3_stmt* row, OVPlaylist* playlist, OVTrack** out);
  // A track table with its indexes.
  static int CreateTracksTable(sqlite3* db, const char* table);

  explicit OVTrackImpl(OVPlaylist* playlist = nullptr);
  ~OVTrackImpl() override;

  // OVIdentity: the title, at most 128 bytes.
  const char* Name() override;
  void SetName(const char* name) override;

  int Save(SaveWhat what) override;
  void SetPosition(int32_t clearMask, int32_t setMask) override;
  char* Path(char* buffer, unsigned length) override;
  const char* Location() override;
  void Mount(const char* prefix) override;
  const char* Album() override;
  void SetAlbum(const char* text) override;
  char* Time(char* buffer, unsigned length) override;
  int64_t Time() override;
  int32_t Rating() override;
  void SetRating(int32_t value) override;
  int32_t PlayCount() override;
  char* PlayCount(char* buffer, unsigned length) override;
  void SetPlayCount(int32_t value) override;
  int32_t TrackNumber() override;
  char* TrackNumber(char* buffer, unsigned length) override;
  void SetTrackNumber(int32_t value) override;
  int32_t TrackTotal() override;
  void SetTrackTotal(int32_t value) override;
  int32_t DiscNumber() override;
  char* DiscNumber(char* buffer, unsigned length) override;
  void SetDiscNumber(int32_t value) override;
  int32_t DiscTotal() override;
  void SetDiscTotal(int32_t value) override;
  char* DateAdded(char* buffer, unsigned length) override;
  int64_t DateAdded() override;
  char* DateModified(char* buffer, unsigned length) override;
  int64_t DateModified() override;
  char* LastPlayed(char* buffer, unsigned length) override;
  int64_t LastPlayed() override;
  void SetLastPlayed(int64_t seconds) override;
  const char* Genre() override;
  void SetGenre(const char* text) override;
  const char* Artist() override;
  void SetArtist(const char* text) override;
  const char* Comment() override;
  void SetComment(const char* text) override;
  const char* Composer() override;
  void SetComposer(const char* text) override;
  const char* Grouping() override;
  void SetGrouping(const char* text) override;
  const char* Kind() override;
  const char* Format() override;
  char* FormatShort(char* buffer, unsigned length) override;
  const char* Encoder() override;
  const char* ID3Tag() override;
  int32_t Year() override;
  char* Year(char* buffer, unsigned length) override;
  void SetYear(int32_t value) override;
  int32_t SampleRate() override;
  char* SampleRate(char* buffer, unsigned length) override;
  char* BPM(char* buffer, unsigned length) override;
  double BPM() override;
  void SetBPM(double bpm) override;
  char* BitRate(char* buffer, unsigned length) override;
  int32_t BitRate() override;
  char* Size(char* buffer, unsigned length) override;
  int64_t Size() override;
  int32_t Channels() override;
  char* Channels(char* buffer, unsigned length) override;
  int32_t Compilation() override;
  void SetCompilation(int32_t value) override;
  uint32_t PeakDataLength() override;
  const char* PeakData() override;
  uint32_t BeatDataLength() override;
  const char* BeatData() override;
  int Cues(OVArray** out) override;
  void Clear() override;

  // Reads a new track from its file; 3 (not supported) here.
  virtual int RestoreFrom(const char* path);
  // Reads a "SELECT *" row of a track table. 0; 4 for a null row. A Cues blob that does not hold
  // what its count says is not read: the track then has no cues.
  virtual int RestoreFrom(sqlite3_stmt* row);
  // Inserts into the kind's table / updates the kind's row.
  virtual int PutTo(sqlite3* db) = 0;
  virtual int UpdateTo(sqlite3* db, SaveWhat what) = 0;
  // The analysis scans; their code lives apart (track_scan.cpp).
  virtual int FirstScan();
  virtual int SecondScan(std::atomic<int32_t>* abort);
  virtual int32_t State();
  virtual int UseStreamingModeForScan() { return 1; }

  // New row: 0 inserted (the key is the new row's) or already there (same Path: nothing written,
  // key unchanged); 1 when the insert failed: nothing stored, the key stays as it was; 4 for null
  // arguments. The look-up of the path and the insert run in one write transaction: the caller's,
  // or one of their own (BEGIN IMMEDIATE) when the caller has none open, so that two writers never
  // both find a path missing and both insert it.
  int PutTo(sqlite3* db, const char* table);
  // Rewrites the row of the track's key (all columns but DateAdded, Path and Key, or only the play
  // data and Position, or one more play). 0 written; 1 failed (nothing changed); 5 no row has the
  // key; 4 null args. A play also reads back the row's count and time, for FollowStoredPlay.
  int UpdateTo(sqlite3* db, const char* table, SaveWhat what);
  // Once the play that UpdateTo wrote is committed: every object of the same row in this library
  // (same key, location and sink) takes the count and time read back with it. Nothing without one.
  void FollowStoredPlay();
  // The table its kind's rows live in; null for a track of no kind.
  virtual const char* RowTable() const { return nullptr; }
  // Merges the track's masks into the marks of this run kept for a file whose rows cannot hold
  // them (RunMarks), as a save merges them into its row, whether the save is stored or not.
  void MarkIn(RunMarks& marks);

  void SetLocation(const char* url);
  // The file URL of a POSIX path ("file://localhost" + the percent-encoded path). 0, or 1 when the
  // URL would not fit the location (nothing changed then).
  int SetLocationFromPath(const char* path);
  void SetKind(const char* text);
  void SetFormat(const char* text);
  void SetEncoder(const char* text);
  void SetID3Tag(const char* text);

  int64_t Key();
  OVPlaylist* Playlist() { return m_pPlaylist; }

 private:
  // The look-up and the insert of PutTo; *inserted tells whether a row was written, *key its key.
  int InsertRow(sqlite3* db, const char* table, bool* inserted, int64_t* key);

 protected:
  // Guards every field against the threads that share a track (players, engine, desktop, task
  // thread); never taken on the audio path. Text getters hand out pointers that stay valid until
  // that field is set again.
  std::mutex m_mutex;

  std::string m_strLocation;
  std::string m_strMount;
  std::string m_strAlbum, m_strArtist, m_strGenre, m_strComment, m_strComposer, m_strGrouping;
  std::string m_strKind, m_strFormat, m_strID3Tag, m_strEncoder;
  int32_t m_lStatus = 0;
  int32_t m_lSetMask = 0;
  int32_t m_lClearMask = 0;
  int32_t m_lSampleRate = 0;
  int32_t m_lBitRate = 0;
  int32_t m_lRating = 0;
  int32_t m_lPlayCount = 0;
  int32_t m_lTrackNumber = 0;
  int32_t m_lTrackTotal = 0;
  int32_t m_lDiscNumber = 0;
  int32_t m_lDiscTotal = 0;
  int32_t m_lChannels = 2;
  int32_t m_lYear = 0;
  int64_t m_llTime = -1;
  int64_t m_llSize = 0;
  double m_dBpm = 0.0;
  // Seconds since 1970, kept in 64 bits so that they do not run out in 2038.
  int64_t m_llDateAdded = 0;
  int64_t m_llDateModified = 0;
  int64_t m_llLastPlayed = 0;
  int32_t m_lCompilation = 0;
  // The play count and last-played time were set on this object (not merely read): only then do
  // its saves write them.
  bool m_bPlayCountSet = false;
  bool m_bLastPlayedSet = false;
  // What the row held after a play written by UpdateTo, until FollowStoredPlay hands it on.
  bool m_bStoredPlayRead = false;
  int32_t m_lStoredPlayCount = 0;
  int64_t m_llStoredLastPlayed = 0;
  OVArray* m_pCues = nullptr;
  std::vector<char> m_aPeakData;
  std::vector<char> m_aBeatData;  // whole 8-byte records only
  int64_t m_llKey = 0;
  OVPlaylist* m_pPlaylist = nullptr;

  static OrvaneSDK::CtovraBPMExtract* m_pBpmExtract;

  void ClearLocked();
  void SetStatus(int32_t status);
};

// A POSIX path as a "file://localhost/..." URL: every byte outside the unreserved characters, the
// sub-delimiters, ':', '@' and '/' is written as %XX (upper-case hex) of its UTF-8 byte. The escape
// set is fixed, since the URL text is the library's duplicate key.
std::string PathToFileUrl(const char* path);
// The POSIX path of a file URL: the part after "file://localhost" (or "file://"), %XX decoded.
std::string FileUrlToPath(const char* url);
// Copies at most max bytes of text, cut back to a UTF-8 character boundary.
std::string CutText(const char* text, size_t max);
// How many bytes of text CutText keeps: the same cut, for a caller that copies the bytes itself.
size_t CutLength(const char* text, size_t max);
// A time as the C library writes it (ctime, without the newline) into buf of kDateTextSize bytes;
// empty for 0 and for a time the C library cannot show.
inline constexpr size_t kDateTextSize = 64;
const char* DateText(int64_t seconds, char* buf);

}  // namespace Orvane::Recordcase
