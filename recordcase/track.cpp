#include "recordcase/track.h"

#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ctime>
#include <filesystem>
#include <unordered_set>

#include "recordcase/cue.h"
#include "recordcase/database.h"
#include "recordcase/run_marks.h"

namespace Orvane::Recordcase {

namespace {

using Lock = std::lock_guard<std::mutex>;

bool IsUrlLiteral(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr && c != '\0';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Display texts are data, not prose: numbers are written in the C locale whatever the user's is.
locale_t CLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// Writes text into buffer, cut to length (NUL included) on a UTF-8 character boundary.
char* CopyOut(char* buffer, unsigned length, const std::string& text) {
  if (!buffer || length == 0) return buffer;
  const size_t n = CutLength(text.c_str(), length - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return buffer;
}

std::string Printf(const char* format, ...) {
  locale_t previous = uselocale(CLocale());
  char tmp[128];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(tmp, sizeof tmp, format, ap);
  va_end(ap);
  uselocale(previous);
  return tmp;
}

void BindBlob(sqlite3_stmt* stmt, int index, const std::vector<char>& data,
              sqlite3_destructor_type lifetime = SQLITE_STATIC) {
  // An empty value is stored as a zero-length blob ("none"), never as NULL.
  if (data.empty())
    sqlite3_bind_zeroblob(stmt, index, 0);
  else
    sqlite3_bind_blob(stmt, index, data.data(), static_cast<int>(data.size()), lifetime);
}

// Every track object alive, so that a play written for one of them reaches all that hold its row
// (both decks, auto-play's queue, the TCU's list, a dialog). Never destroyed: objects may outlive
// the statics of this file.
struct LiveTracks {
  std::mutex mutex;  // taken before any track's own lock, never after one
  std::unordered_set<OVTrackImpl*> tracks;
};
LiveTracks& Live() {
  static LiveTracks* live = new LiveTracks;
  return *live;
}

std::vector<char> ColumnBlob(sqlite3_stmt* row, int column, size_t multiple) {
  const void* p = sqlite3_column_blob(row, column);
  const int n = sqlite3_column_bytes(row, column);
  if (!p || n <= 0) return {};
  size_t bytes = static_cast<size_t>(n) / multiple * multiple;
  const char* c = static_cast<const char*>(p);
  return std::vector<char>(c, c + bytes);
}

}  // namespace

const char* DateText(int64_t seconds, char* buf) {
  buf[0] = '\0';
  if (seconds == 0) return buf;
  if (seconds < std::numeric_limits<time_t>::min() || seconds > std::numeric_limits<time_t>::max()) return buf;
  time_t t = static_cast<time_t>(seconds);
  if (!ctime_r(&t, buf)) {
    buf[0] = '\0';
    return buf;
  }
  const size_t n = std::strlen(buf);
  if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
  return buf;
}

std::string CutText(const char* text, size_t max) {
  if (!text) return std::string();
  return std::string(text, CutLength(text, max));
}

size_t CutLength(const char* text, size_t max) {
  if (!text) return 0;
  size_t n = strnlen(text, max + 1);
  if (n <= max) return n;
  n = max;
  // Step back over continuation bytes so that no character is cut in half.
  size_t back = 0;
  while (n > 0 && back < 4 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
    --n;
    ++back;
  }
  if (back == 4) n = max;  // not UTF-8 at all: cut where the limit falls
  return n;
}

std::string PathToFileUrl(const char* path) {
  std::string url = "file://localhost";
  if (!path) return url + "/";
  if (path[0] != '/') url += '/';
  static const char kHex[] = "0123456789ABCDEF";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p) {
    if (IsUrlLiteral(*p)) {
      url += static_cast<char>(*p);
    } else {
      url += '%';
      url += kHex[*p >> 4];
      url += kHex[*p & 15];
    }
  }
  return url;
}

std::string FileUrlToPath(const char* url) {
  if (!url) return std::string();
  const char* p = url;
  if (std::strncmp(p, "file://localhost", 16) == 0)
    p += 16;
  else if (std::strncmp(p, "file://", 7) == 0)
    p += 7;
  std::string path;
  for (; *p; ++p) {
    int hi, lo;
    if (*p == '%' && (hi = HexValue(p[1])) >= 0 && (lo = HexValue(p[2])) >= 0) {
      char c = static_cast<char>(hi * 16 + lo);
      // A NUL would end the path early: keep it escaped instead.
      if (c == '\0') {
        path += *p;
        continue;
      }
      path += c;
      p += 2;
    } else {
      path += *p;
    }
  }
  return path;
}

OVTrackImpl::OVTrackImpl(OVPlaylist* playlist) : m_pPlaylist(playlist) {
  if (m_pPlaylist) m_pPlaylist->Retain();
  OVArray::Create(&m_pCues);
  std::lock_guard<std::mutex> l(Live().mutex);
  Live().tracks.insert(this);
}

OVTrackImpl::~OVTrackImpl() {
  {
    // First of all: FollowStoredPlay may be reading this object until it is out of the set.
    std::lock_guard<std::mutex> l(Live().mutex);
    Live().tracks.erase(this);
  }
  if (m_pPlaylist) m_pPlaylist->Release();
  if (m_pCues) m_pCues->Release();
}

int OVTrackImpl::CreateTracksTable(sqlite3* db, const char* table) { return CreateTracksTableWithIndexes(db, table); }

const char* OVTrackImpl::Name() {
  Lock l(m_mutex);
  return m_strName.c_str();
}

void OVTrackImpl::SetName(const char* name) {
  Lock l(m_mutex);
  m_strName = CutText(name, kTextMax);
}

int OVTrackImpl::Save(SaveWhat what) {
  OVPlaylist* playlist;
  {
    Lock l(m_mutex);
    playlist = m_pPlaylist;
    if (what == SAVE_PLAYED) {
      // The object shows the play at once; the row is raised on the task thread, and then this
      // object and every other one of the row show what the row holds.
      if (m_lPlayCount < std::numeric_limits<int32_t>::max()) ++m_lPlayCount;
      m_llLastPlayed = static_cast<int64_t>(std::time(nullptr));
    }
  }
  if (!playlist || !playlist->TrackSink()) return 1;
  {
    Lock l(m_mutex);
    m_llDateModified = static_cast<int64_t>(std::time(nullptr));
  }
  Retain();  // travels with the update; the writer releases it
  return playlist->WriteTrack(this, what) == 0 ? 0 : 1;
}

void OVTrackImpl::MarkIn(RunMarks& marks) {
  const char* table = RowTable();
  if (!table) return;
  Lock l(m_mutex);
  marks.Apply(table, m_llKey, m_lClearMask, m_lSetMask);
}

void OVTrackImpl::SetPosition(int32_t clearMask, int32_t setMask) {
  Lock l(m_mutex);
  if (clearMask) m_lClearMask = clearMask;
  if (setMask) m_lSetMask = setMask;
}

char* OVTrackImpl::Path(char* buffer, unsigned length) {
  std::string path;
  {
    Lock l(m_mutex);
    path = m_strMount + FileUrlToPath(m_strLocation.c_str());
  }
  return CopyOut(buffer, length, path);
}

const char* OVTrackImpl::Location() {
  Lock l(m_mutex);
  return m_strLocation.c_str();
}

void OVTrackImpl::Mount(const char* prefix) {
  Lock l(m_mutex);
  m_strMount = CutText(prefix, kLocationMax);
}

void OVTrackImpl::SetLocation(const char* url) {
  Lock l(m_mutex);
  m_strLocation = CutText(url, kLocationMax);
}

int OVTrackImpl::SetLocationFromPath(const char* path) {
  if (!path) return 1;
  std::string absolute = path;
  if (path[0] != '/') {
    std::error_code ec;
    absolute = std::filesystem::absolute(path, ec).string();
    if (ec) return 1;
  }
  std::string url = PathToFileUrl(absolute.c_str());
  // A cut URL would name another file (and collide as a duplicate key): refuse instead.
  if (url.size() > kLocationMax) return 1;
  Lock l(m_mutex);
  m_strLocation = std::move(url);
  return 0;
}

#define OV_TEXT_FIELD(Getter, Setter, member, limit) \
  const char* OVTrackImpl::Getter() {                 \
    Lock l(m_mutex);                                  \
    return member.c_str();                            \
  }                                                   \
  void OVTrackImpl::Setter(const char* text) {        \
    Lock l(m_mutex);                                  \
    member = CutText(text, limit);                    \
  }

OV_TEXT_FIELD(Album, SetAlbum, m_strAlbum, kTextMax)
OV_TEXT_FIELD(Artist, SetArtist, m_strArtist, kTextMax)
OV_TEXT_FIELD(Genre, SetGenre, m_strGenre, kTextMax)
OV_TEXT_FIELD(Comment, SetComment, m_strComment, kTextMax)
OV_TEXT_FIELD(Composer, SetComposer, m_strComposer, kTextMax)
OV_TEXT_FIELD(Grouping, SetGrouping, m_strGrouping, kTextMax)
OV_TEXT_FIELD(Kind, SetKind, m_strKind, kShortTextMax)
OV_TEXT_FIELD(Format, SetFormat, m_strFormat, kShortTextMax)
OV_TEXT_FIELD(Encoder, SetEncoder, m_strEncoder, kShortTextMax)
OV_TEXT_FIELD(ID3Tag, SetID3Tag, m_strID3Tag, kShortTextMax)
#undef OV_TEXT_FIELD

#define OV_NUMBER_GET(Type, Getter, member) \
  Type OVTrackImpl::Getter() {              \
    Lock l(m_mutex);                        \
    return member;                          \
  }
#define OV_NUMBER_SET(Type, Setter, member) \
  void OVTrackImpl::Setter(Type value) {    \
    Lock l(m_mutex);                        \
    member = value;                         \
  }

OV_NUMBER_GET(int64_t, Time, m_llTime)
OV_NUMBER_GET(int32_t, Rating, m_lRating)
OV_NUMBER_SET(int32_t, SetRating, m_lRating)
OV_NUMBER_GET(int32_t, PlayCount, m_lPlayCount)
void OVTrackImpl::SetPlayCount(int32_t value) {
  Lock l(m_mutex);
  m_lPlayCount = value;
  m_bPlayCountSet = true;
}
OV_NUMBER_GET(int32_t, TrackNumber, m_lTrackNumber)
OV_NUMBER_SET(int32_t, SetTrackNumber, m_lTrackNumber)
OV_NUMBER_GET(int32_t, TrackTotal, m_lTrackTotal)
OV_NUMBER_SET(int32_t, SetTrackTotal, m_lTrackTotal)
OV_NUMBER_GET(int32_t, DiscNumber, m_lDiscNumber)
OV_NUMBER_SET(int32_t, SetDiscNumber, m_lDiscNumber)
OV_NUMBER_GET(int32_t, DiscTotal, m_lDiscTotal)
OV_NUMBER_SET(int32_t, SetDiscTotal, m_lDiscTotal)
OV_NUMBER_GET(int64_t, DateAdded, m_llDateAdded)
OV_NUMBER_GET(int64_t, DateModified, m_llDateModified)
OV_NUMBER_GET(int64_t, LastPlayed, m_llLastPlayed)
void OVTrackImpl::SetLastPlayed(int64_t seconds) {
  Lock l(m_mutex);
  m_llLastPlayed = seconds;
  m_bLastPlayedSet = true;
}
OV_NUMBER_GET(int32_t, Year, m_lYear)
OV_NUMBER_SET(int32_t, SetYear, m_lYear)
OV_NUMBER_GET(int32_t, SampleRate, m_lSampleRate)
OV_NUMBER_GET(double, BPM, m_dBpm)
OV_NUMBER_GET(int32_t, BitRate, m_lBitRate)
OV_NUMBER_GET(int64_t, Size, m_llSize)
OV_NUMBER_GET(int32_t, Channels, m_lChannels)
OV_NUMBER_GET(int32_t, Compilation, m_lCompilation)
OV_NUMBER_SET(int32_t, SetCompilation, m_lCompilation)
OV_NUMBER_GET(int64_t, Key, m_llKey)
OV_NUMBER_GET(int32_t, State, m_lStatus)
OV_NUMBER_SET(int32_t, SetStatus, m_lStatus)
#undef OV_NUMBER_GET
#undef OV_NUMBER_SET

void OVTrackImpl::SetBPM(double bpm) {
  Lock l(m_mutex);
  // Only a finite tempo above 1 is a tempo; anything else reads as "not analysed".
  m_dBpm = (std::isfinite(bpm) && bpm > 1.0) ? bpm : 0.0;
}

char* OVTrackImpl::Time(char* buffer, unsigned length) {
  int64_t time, rate;
  {
    Lock l(m_mutex);
    time = m_llTime;
    rate = m_lSampleRate;
  }
  // Without a measured length or rate there is no time to show.
  if (rate <= 0 || time < 0) return CopyOut(buffer, length, std::string());
  long long seconds = time / rate;
  return CopyOut(buffer, length, Printf("%lld:%2.2lld", seconds / 60, seconds % 60));
}

char* OVTrackImpl::PlayCount(char* buffer, unsigned length) {
  return CopyOut(buffer, length, Printf("%d", PlayCount()));
}

char* OVTrackImpl::TrackNumber(char* buffer, unsigned length) {
  int32_t n, total;
  {
    Lock l(m_mutex);
    n = m_lTrackNumber;
    total = m_lTrackTotal;
  }
  return CopyOut(buffer, length, Printf("%d of %d", n, total));
}

char* OVTrackImpl::DiscNumber(char* buffer, unsigned length) {
  int32_t n, total;
  {
    Lock l(m_mutex);
    n = m_lDiscNumber;
    total = m_lDiscTotal;
  }
  return CopyOut(buffer, length, Printf("%d of %d", n, total));
}

char* OVTrackImpl::DateAdded(char* buffer, unsigned length) {
  char date[kDateTextSize];
  return CopyOut(buffer, length, DateText(DateAdded(), date));
}

char* OVTrackImpl::DateModified(char* buffer, unsigned length) {
  char date[kDateTextSize];
  return CopyOut(buffer, length, DateText(DateModified(), date));
}

char* OVTrackImpl::LastPlayed(char* buffer, unsigned length) {
  char date[kDateTextSize];
  return CopyOut(buffer, length, DateText(LastPlayed(), date));
}

char* OVTrackImpl::FormatShort(char* buffer, unsigned length) {
  char path[kLocationMax * 2 + 2];
  Path(path, sizeof path);
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  const char* dot = std::strrchr(name, '.');
  std::string ext;
  if (dot && dot != name) {
    ext = CutText(dot + 1, 3);
    for (char& c : ext)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return CopyOut(buffer, length, ext);
}

char* OVTrackImpl::Year(char* buffer, unsigned length) {
  int32_t y = Year();
  return CopyOut(buffer, length, y > 0 ? Printf("%d", y) : std::string());
}

char* OVTrackImpl::SampleRate(char* buffer, unsigned length) {
  return CopyOut(buffer, length, Printf("%0.3f kHz", SampleRate() / 1000.0));
}

char* OVTrackImpl::BPM(char* buffer, unsigned length) {
  double b = BPM();
  return CopyOut(buffer, length, b > 0 ? Printf("%0.2f", b) : std::string());
}

char* OVTrackImpl::BitRate(char* buffer, unsigned length) {
  return CopyOut(buffer, length, Printf("%d kbps", BitRate() / 1000));
}

char* OVTrackImpl::Size(char* buffer, unsigned length) {
  double mb = static_cast<double>(Size()) / 1048576.0;
  // Two significant digits read well for small files; from what rounds to 100 MB on they would turn
  // into an exponent ("1e+02 MB" already for 99.5), so whole megabytes are shown instead.
  return CopyOut(buffer, length, mb >= 99.5 ? Printf("%.0f MB", mb) : Printf("%1.2g MB", mb));
}

char* OVTrackImpl::Channels(char* buffer, unsigned length) {
  int32_t c = Channels();
  return CopyOut(buffer, length, c == 1 ? std::string("Mono") : c == 2 ? std::string("Stereo") : Printf("%d", c));
}

uint32_t OVTrackImpl::PeakDataLength() {
  Lock l(m_mutex);
  return static_cast<uint32_t>(m_aPeakData.size());
}

const char* OVTrackImpl::PeakData() {
  Lock l(m_mutex);
  return m_aPeakData.empty() ? nullptr : m_aPeakData.data();
}

uint32_t OVTrackImpl::BeatDataLength() {
  Lock l(m_mutex);
  return static_cast<uint32_t>(m_aBeatData.size() / 8);
}

const char* OVTrackImpl::BeatData() {
  Lock l(m_mutex);
  return m_aBeatData.empty() ? nullptr : m_aBeatData.data();
}

int OVTrackImpl::Cues(OVArray** out) {
  if (!m_pCues) return 1;
  if (!out) return 4;
  m_pCues->Retain();
  *out = m_pCues;
  return 0;
}

void OVTrackImpl::ClearLocked() {
  m_strName.clear();
  m_strLocation.clear();
  m_strMount.clear();
  m_strAlbum.clear();
  m_strArtist.clear();
  m_strGenre.clear();
  m_strComment.clear();
  m_strComposer.clear();
  m_strGrouping.clear();
  m_strKind.clear();
  m_strFormat.clear();
  m_strEncoder.clear();
  m_strID3Tag = "None";
  m_lStatus = m_lSetMask = m_lClearMask = 0;
  m_lSampleRate = m_lBitRate = m_lRating = m_lPlayCount = 0;
  m_lTrackNumber = m_lTrackTotal = m_lDiscNumber = m_lDiscTotal = 0;
  m_lChannels = 2;
  m_lYear = 0;
  m_llTime = -1;
  m_llSize = 0;
  m_dBpm = 0.0;
  m_llDateAdded = m_llDateModified = m_llLastPlayed = 0;
  m_lCompilation = 0;
  m_bPlayCountSet = m_bLastPlayedSet = false;
  m_bStoredPlayRead = false;
  m_lStoredPlayCount = 0;
  m_llStoredLastPlayed = 0;
  if (m_pCues) m_pCues->RemoveAll();
  std::vector<char>().swap(m_aPeakData);
  std::vector<char>().swap(m_aBeatData);
  m_llKey = 0;
}

void OVTrackImpl::Clear() {
  Lock l(m_mutex);
  ClearLocked();
}

int OVTrackImpl::RestoreFrom(const char*) { return 3; }

int OVTrackImpl::RestoreFrom(sqlite3_stmt* row) {
  if (!row) return 4;
  Lock l(m_mutex);
  ClearLocked();
  m_strLocation = CutText(ColumnText(row, kColPath), kLocationMax);
  m_llKey = sqlite3_column_int64(row, kColKey);
  m_strAlbum = CutText(ColumnText(row, kColAlbum), kTextMax);
  m_strArtist = CutText(ColumnText(row, kColArtist), kTextMax);
  m_strComment = CutText(ColumnText(row, kColComment), kTextMax);
  m_strComposer = CutText(ColumnText(row, kColComposer), kTextMax);
  m_strGenre = CutText(ColumnText(row, kColGenre), kTextMax);
  m_strGrouping = CutText(ColumnText(row, kColGrouping), kTextMax);
  m_strID3Tag = CutText(ColumnText(row, kColID3Tag), kShortTextMax);
  m_strName = CutText(ColumnText(row, kColName), kTextMax);
  m_strEncoder = CutText(ColumnText(row, kColEncoder), kShortTextMax);
  m_strFormat = CutText(ColumnText(row, kColFormat), kShortTextMax);
  m_strKind = CutText(ColumnText(row, kColKind), kShortTextMax);

  m_lBitRate = sqlite3_column_int(row, kColBitRate);
  m_dBpm = sqlite3_column_double(row, kColBpm);
  m_lChannels = sqlite3_column_int(row, kColChannels);
  m_llDateAdded = sqlite3_column_int64(row, kColDateAdded);
  m_llDateModified = sqlite3_column_int64(row, kColDateModified);
  m_lDiscNumber = sqlite3_column_int(row, kColDiscNumber);
  m_lDiscTotal = sqlite3_column_int(row, kColDiscTotal);
  m_llLastPlayed = sqlite3_column_int64(row, kColLastPlay);
  m_lPlayCount = sqlite3_column_int(row, kColPlayCount);
  m_lRating = sqlite3_column_int(row, kColRating);
  m_lSampleRate = sqlite3_column_int(row, kColSampleRate);
  m_llSize = sqlite3_column_int64(row, kColSize);
  m_lStatus = sqlite3_column_int(row, kColStatus);
  m_llTime = sqlite3_column_int64(row, kColTime);
  m_lTrackNumber = sqlite3_column_int(row, kColTrackNumber);
  m_lTrackTotal = sqlite3_column_int(row, kColTrackTotal);
  m_lYear = sqlite3_column_int(row, kColYear);
  m_lCompilation = sqlite3_column_int(row, kColCompilation);

  if (m_pCues) {
    const void* blob = sqlite3_column_blob(row, kColCues);
    const int bytes = sqlite3_column_bytes(row, kColCues);
    // A blob that does not hold what its count claims is left unread rather than half-read.
    if (DecodeCues(blob, bytes > 0 ? static_cast<size_t>(bytes) : 0, m_pCues) != 0) m_pCues->RemoveAll();
  }
  m_aPeakData = ColumnBlob(row, kColPeakFile, 1);
  m_aBeatData = ColumnBlob(row, kColBeatGrid, 8);
  return 0;
}

int OVTrackImpl::PutTo(sqlite3* db, const char* table) {
  if (!db || !table) return 4;
  // Without a transaction each statement would commit by itself, and another connection could
  // insert the same path between our look-up and our insert.
  const bool own = sqlite3_get_autocommit(db) != 0;
  if (own && ExecSql(db, "BEGIN IMMEDIATE;") != SQLITE_OK) return 1;
  bool inserted = false;
  int64_t key = 0;
  int r = InsertRow(db, table, &inserted, &key);
  if (own) {
    if (r == 0 && ExecSql(db, "COMMIT;") != SQLITE_OK) r = 1;
    if (r != 0 && !sqlite3_get_autocommit(db)) ExecSql(db, "ROLLBACK;");
  }
  if (r == 0 && inserted) {
    Lock l(m_mutex);
    m_llKey = key;
    // The row now holds what the object holds: later saves need not write them again.
    m_bPlayCountSet = m_bLastPlayedSet = false;
  }
  return r;
}

int OVTrackImpl::InsertRow(sqlite3* db, const char* table, bool* inserted, int64_t* key) {
  // Both statements are the same for every row of a table, so an import compiles them once per
  // connection (CachedStatement). The row's values are bound, never formatted into the SQL.
  std::string location;
  {
    Lock l(m_mutex);
    location = m_strLocation;  // the path looked up is the path written
  }
  {
    char* text = sqlite3_mprintf("SELECT Key FROM %q WHERE Path = ?1;", table);
    if (!text) return 1;
    CachedStatement look(db, text);
    sqlite3_free(text);
    if (!look.get()) return 1;
    sqlite3_bind_text(look.get(), 1, location.c_str(), -1, SQLITE_STATIC);
    const int rc = StepSql(look.get());
    if (rc == SQLITE_ROW) return 0;  // already in the table: the first row of that file stays
    if (rc != SQLITE_DONE) return 1;
  }

  // ?N is the value of column N (1 Album ... 33 Year); Key is chosen by SQLite, Position starts at 0.
  static const std::string values = [] {
    std::string v = " VALUES( NULL";
    for (int c = kColAlbum; c <= kColYear; ++c) v += ", ?" + std::to_string(c);
    return v + ", 0 );";
  }();
  char* text = sqlite3_mprintf("INSERT INTO %q", table);
  if (!text) return 1;
  std::string sql = text + values;
  sqlite3_free(text);
  CachedStatement ins(db, std::move(sql));
  sqlite3_stmt* w = ins.get();
  if (!w) return 1;
  {
    // One moment of the track: no field is a mix of an old and a new value. SQLite copies texts
    // and blobs as they are bound, so the lock is not held while the row is written.
    Lock l(m_mutex);
    // The Bpm has always been stored as its %g text read by SQLite (six significant digits);
    // binding that text to the NUMERIC column stores the very same value. A value that is not a
    // number has no such text, and such a row has never been stored.
    if (!std::isfinite(m_dBpm)) return 1;
    char bpm[64];
    sqlite3_snprintf(sizeof bpm, bpm, "%g", m_dBpm);
    const std::vector<char> cues = EncodeCues(m_pCues);
    auto bindText = [w](int column, const std::string& value) {
      sqlite3_bind_text(w, column, value.c_str(), -1, SQLITE_TRANSIENT);
    };
    auto bindBlob = [w](int column, const std::vector<char>& data) { BindBlob(w, column, data, SQLITE_TRANSIENT); };
    bindText(kColAlbum, m_strAlbum);
    bindText(kColArtist, m_strArtist);
    bindBlob(kColBeatGrid, m_aBeatData);
    sqlite3_bind_int(w, kColBitRate, m_lBitRate);
    sqlite3_bind_text(w, kColBpm, bpm, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(w, kColChannels, m_lChannels);
    bindText(kColComment, m_strComment);
    sqlite3_bind_int(w, kColCompilation, m_lCompilation);
    bindText(kColComposer, m_strComposer);
    bindBlob(kColCues, cues);
    sqlite3_bind_int64(w, kColDateAdded, m_llDateAdded);
    sqlite3_bind_int64(w, kColDateModified, m_llDateModified);
    sqlite3_bind_int(w, kColDiscNumber, m_lDiscNumber);
    sqlite3_bind_int(w, kColDiscTotal, m_lDiscTotal);
    bindText(kColEncoder, m_strEncoder);
    bindText(kColFormat, m_strFormat);
    bindText(kColGenre, m_strGenre);
    bindText(kColGrouping, m_strGrouping);
    bindText(kColID3Tag, m_strID3Tag);
    bindText(kColKind, m_strKind);
    sqlite3_bind_int64(w, kColLastPlay, m_llLastPlayed);
    bindText(kColName, m_strName);
    sqlite3_bind_text(w, kColPath, location.c_str(), -1, SQLITE_STATIC);
    bindBlob(kColPeakFile, m_aPeakData);
    sqlite3_bind_int(w, kColPlayCount, m_lPlayCount);
    sqlite3_bind_int(w, kColRating, m_lRating);
    sqlite3_bind_int(w, kColSampleRate, m_lSampleRate);
    sqlite3_bind_int64(w, kColSize, m_llSize);
    sqlite3_bind_int(w, kColStatus, m_lStatus);
    sqlite3_bind_int64(w, kColTime, m_llTime);
    sqlite3_bind_int(w, kColTrackNumber, m_lTrackNumber);
    sqlite3_bind_int(w, kColTrackTotal, m_lTrackTotal);
    sqlite3_bind_int(w, kColYear, m_lYear);
  }
  if (StepSql(w) != SQLITE_DONE) return 1;
  *inserted = true;
  *key = sqlite3_last_insert_rowid(db);
  return 0;
}

int OVTrackImpl::UpdateTo(sqlite3* db, const char* table, SaveWhat what) {
  if (!db || !table) return 4;

  int64_t key;
  int32_t setMask, clearMask;
  {
    Lock l(m_mutex);
    key = m_llKey;
    setMask = m_lSetMask;
    clearMask = m_lClearMask;
  }
  sqlite3_stmt* q =
      PrepareFormatted(db, "SELECT Position FROM %q WHERE (Key = %lld);", table, static_cast<long long>(key));
  if (!q) return 1;
  int rc = StepSql(q);
  int32_t stored = rc == SQLITE_ROW ? sqlite3_column_int(q, 0) : 0;
  sqlite3_finalize(q);
  if (rc == SQLITE_DONE) return 5;  // the row is gone: nothing to write to
  if (rc != SQLITE_ROW) return 1;
  // Where the file could not clear the last run's marks, they are not written back with this run's.
  const auto runMarks = RunMarks::ForConnection(db);
  const int32_t position = runMarks ? runMarks->Apply(table, key, clearMask, setMask) : (stored | setMask) & ~clearMask;

  std::vector<char> cues, beat, peak;
  char* sql;
  {
    Lock l(m_mutex);
    // Another object of the row (the other deck's, a dialog's) may have counted plays since this
    // one read the row: a count or time this object only read is left as the row has it, and a play
    // is added to the row's own count.
    std::string playData;
    if (what == SAVE_PLAYED) {
      playData = Printf("LastPlay=%lld, PlayCount=MIN(IFNULL(PlayCount, 0) + 1, %d), ",
                        static_cast<long long>(m_llLastPlayed), std::numeric_limits<int32_t>::max());
    } else {
      if (m_bLastPlayedSet) playData += Printf("LastPlay=%lld, ", static_cast<long long>(m_llLastPlayed));
      if (m_bPlayCountSet) playData += Printf("PlayCount=%d, ", m_lPlayCount);
    }
    if (what != SAVE_ALL) {
      sql = sqlite3_mprintf("UPDATE %q SET DateModified=%lld, %sPosition=%d WHERE (Key = %lld);", table,
                            static_cast<long long>(m_llDateModified), playData.c_str(), position,
                            static_cast<long long>(key));
    } else {
      cues = EncodeCues(m_pCues);
      beat = m_aBeatData;
      peak = m_aPeakData;
      sql = sqlite3_mprintf(
          "UPDATE %q SET Album='%q', Artist='%q', BeatGrid=?, Bpm=%g, BitRate=%d, Channels=%d, Comment='%q', "
          "Compilation=%d, Composer='%q', Cues=?, DateModified=%lld, DiscNumber=%d, DiscTotal=%d, Encoder='%q', "
          "Format='%q', Genre='%q', Grouping='%q', ID3Tag='%q', Kind='%q', %sRating=%d, "
          "PeakFile=?, SampleRate=%d, Size=%lld, Name='%q', Status=%d, Time=%lld, "
          "TrackNumber=%d, TrackTotal=%d, Year=%d, Position=%d WHERE (Key = %lld);",
          table, m_strAlbum.c_str(), m_strArtist.c_str(), m_dBpm, m_lBitRate, m_lChannels, m_strComment.c_str(),
          m_lCompilation, m_strComposer.c_str(), static_cast<long long>(m_llDateModified), m_lDiscNumber,
          m_lDiscTotal, m_strEncoder.c_str(), m_strFormat.c_str(), m_strGenre.c_str(), m_strGrouping.c_str(),
          m_strID3Tag.c_str(), m_strKind.c_str(), playData.c_str(), m_lRating, m_lSampleRate,
          static_cast<long long>(m_llSize), m_strName.c_str(), m_lStatus, static_cast<long long>(m_llTime),
          m_lTrackNumber, m_lTrackTotal, m_lYear, position, static_cast<long long>(key));
    }
  }
  if (!sql) return 1;
  // Prepared as every write is, so that a refusal (a damaged schema, a lock) is known by its cause.
  sqlite3_stmt* up = PrepareFormatted(db, "%s", sql);
  sqlite3_free(sql);
  if (!up) return 1;
  if (what == SAVE_ALL) {
    BindBlob(up, 1, beat);
    BindBlob(up, 2, cues);
    BindBlob(up, 3, peak);
  }
  rc = StepSql(up);
  sqlite3_finalize(up);
  if (rc != SQLITE_DONE) return 1;
  if (sqlite3_changes(db) <= 0) return 5;
  if (what != SAVE_PLAYED) return 0;

  // What the row holds now, plays of other objects included: the objects of the row show it once
  // the write is committed (FollowStoredPlay).
  q = PrepareFormatted(db, "SELECT PlayCount, LastPlay FROM %q WHERE (Key = %lld);", table,
                       static_cast<long long>(key));
  if (!q) return 1;
  rc = StepSql(q);
  if (rc == SQLITE_ROW) {
    const int64_t count = sqlite3_column_int64(q, 0);
    Lock l(m_mutex);
    m_lStoredPlayCount = static_cast<int32_t>(std::clamp<int64_t>(count, 0, std::numeric_limits<int32_t>::max()));
    m_llStoredLastPlayed = sqlite3_column_int64(q, 1);
    m_bStoredPlayRead = true;
  }
  sqlite3_finalize(q);
  return rc == SQLITE_ROW ? 0 : 1;
}

void OVTrackImpl::FollowStoredPlay() {
  int64_t key;
  std::string location;
  int32_t count;
  int64_t lastPlayed;
  {
    Lock l(m_mutex);
    if (!m_bStoredPlayRead) return;
    m_bStoredPlayRead = false;
    key = m_llKey;
    location = m_strLocation;
    count = m_lStoredPlayCount;
    lastPlayed = m_llStoredLastPlayed;
  }
  // The same key and location in another library file is another row: the objects of one library
  // share their playlists' sink.
  OVTrackSink* sink = m_pPlaylist ? m_pPlaylist->TrackSink() : nullptr;
  std::lock_guard<std::mutex> live(Live().mutex);
  for (OVTrackImpl* t : Live().tracks) {
    {
      Lock l(t->m_mutex);
      if (t->m_llKey != key || t->m_strLocation != location) continue;
    }
    if ((t->m_pPlaylist ? t->m_pPlaylist->TrackSink() : nullptr) != sink) continue;
    Lock l(t->m_mutex);
    t->m_lPlayCount = count;
    t->m_llLastPlayed = lastPlayed;
    // A count set on it before is out of date now: its saves leave the row's alone again.
    t->m_bPlayCountSet = t->m_bLastPlayedSet = false;
  }
}

}  // namespace Orvane::Recordcase
