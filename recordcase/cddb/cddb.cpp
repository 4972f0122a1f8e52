/*
 * Connects the program to a CD-metadata service and writes the discs it finds into the SQLite
 * library. One process-wide Binding, guarded by a single mutex, holds the service backend, the
 * online flag from the start-up probe and the candidates of the last lookup together with their
 * TOC. Startup opens the backend, probes it once with the network allowed and leaves it
 * cache-only. LookupMediaByToc fills the candidates, which GetMatchedDisc and GetMatchedDiscs then
 * hand out as disc objects, so a lookup must come first. A disc object writes itself as a playlist
 * with tracks (PutTo), links that row to the drive's volume (Mount) or rewrites its names
 * (UpdateTo).
 */
#include "recordcase/cddb/cddb.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "recordcase/cddb/cddb_libcddb.h"
#include "recordcase/database.h"
#include "recordcase/playlist_impl.h"
#include "recordcase/track_kinds.h"
#include "tovrapalette/platform/linux/cd_device_linux.h"

namespace Orvane::Cddb {

using Orvane::Recordcase::ExecFormatted;
using Orvane::Recordcase::PrepareFormatted;
using Orvane::Recordcase::StepSql;

namespace {

// matches and matchToc are written only by LookupMediaByToc and read by GetMatchedDisc(s); every
// lookup clears both first, even one that then fails.
struct Binding {
  std::mutex lock;  // around every call into the service library
  CddbLibBackend library;
  ICddbBackend* injected = nullptr;
  // Atomic so that IsStarted can read it without taking the lock; the release stores in Startup
  // and Shutdown pair with the acquire load there.
  std::atomic<int> started{0};
  bool online = false;  // the service answered at start-up
  std::vector<CddbDiscData> matches;
  std::string matchToc;

  // An injected backend wins whenever it is set; SetBackend(nullptr) falls back to the libcddb
  // one.
  ICddbBackend& Backend() { return injected ? *injected : library; }
};

// Function-local static, built on first use; its initialisation is thread-safe under C++11.
Binding& B() {
  static Binding b;
  return b;
}

// Cuts on a UTF-8 character boundary; text that is not UTF-8 is cut where it must be.
char* CopyText(const std::string& text, char* buf, unsigned int len) {
  // With no buffer or no room, nothing is written and buf comes back as given.
  if (!buf || len == 0) return buf;
  const size_t cut = std::min<size_t>(text.size(), len - 1);
  // Steps back over at most three continuation bytes (10xxxxxx) so that no multi-byte character is
  // split. For example, "aé" is bytes 61 C3 A9; with len 3, cut is 2, byte 2 is a continuation
  // byte, so n falls to 1 and only "a" is copied.
  size_t n = cut;
  auto inside = [&](size_t i) { return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  while (n > 0 && cut - n < 3 && inside(n)) --n;
  // Still inside a character after three steps, or at byte 0, means the text is not UTF-8: it is
  // cut at the byte limit instead.
  if (inside(n)) n = cut;
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  return buf;
}

// Reads the disc's full record from the cache, else once from the service while it is online.
bool ReadFull(Binding& b, CddbDiscData& data) {
  // Between operations the backend is cache-only, so this first read asks the local cache.
  if (b.Backend().Read(data)) return true;
  if (!b.online) return false;
  // The network is allowed only for this one read and cache-only comes straight back; the caller's
  // lock keeps other threads from seeing the switch.
  b.Backend().SetCacheOnly(false);
  const bool ok = b.Backend().Read(data);
  b.Backend().SetCacheOnly(true);
  return ok;
}

// Registered with the CD device class at Startup and unregistered at Shutdown; it only forwards to
// GetToc.
int TocOfDevice(OrvaneSDK::CtovraCDDevice* device, std::string& toc) { return OVCddb::GetToc(device, toc); }

std::string GenreName(int category) {
  std::string name;
  // Categories count from 0 and genre ids from 1, so category 2 becomes id text "3". A category
  // with no name gives "Unknown".
  OVCddb::GetGenreString(std::to_string(category + 1).c_str(), name);
  return name;
}

// One row of a single-column query, or -1.
long long SelectKey(sqlite3_stmt* q) {
  // A failed prepare (null) gives -1 without a step; the statement is finalized otherwise, so
  // callers hand it over.
  if (!q) return -1;
  const long long key = StepSql(q) == SQLITE_ROW ? sqlite3_column_int64(q, 0) : -1;
  sqlite3_finalize(q);
  return key;
}

const char* kDiscs = Orvane::Recordcase::kTableAdsPlaylists;
const char* kTracks = Orvane::Recordcase::kTableAdsTracks;
const char* kContainer = Orvane::Recordcase::kTableAdsContainer;
const char* kSources = Orvane::Recordcase::kTableSources;

}  // namespace

// ---- binding ----------------------------------------------------------------------------------

std::string OVCddb::DefaultCacheDir() {
  // Only an absolute XDG_CACHE_HOME is used; an empty or relative one falls back to HOME, and
  // without HOME to /tmp.
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg == '/') return std::string(xdg) + "/TARN/cddb";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.cache/TARN/cddb";
}

void OVCddb::SetBackend(ICddbBackend* backend) {
  Binding& b = B();
  std::lock_guard<std::mutex> g(b.lock);
  b.injected = backend;
}

int OVCddb::Startup(const OVCddbSettings& settings) {
  Binding& b = B();
  std::lock_guard<std::mutex> g(b.lock);
  // A copy, so that the default folder can be filled in without changing the caller's settings.
  OVCddbSettings s = settings;
  if (s.cacheDir.empty()) s.cacheDir = DefaultCacheDir();
  // When Open fails, started stays 0 and no TOC provider is registered.
  if (!b.Backend().Open(s)) return 0;
  b.Backend().SetCacheOnly(false);
  // The probe result is kept for the whole session: it decides whether lookups and full reads may
  // fall back to the network.
  b.online = b.Backend().Probe();
  b.Backend().SetCacheOnly(true);
  // Set only after the backend is open, so IsStarted reads 1 only when the backend can be called.
  b.started.store(1, std::memory_order_release);
  OrvaneSDK::CtovraCDDevice::SetTocTextProvider(&TocOfDevice);
  return 1;
}

int OVCddb::IsStarted() { return B().started.load(std::memory_order_acquire); }

int OVCddb::Shutdown() {
  Binding& b = B();
  std::lock_guard<std::mutex> g(b.lock);
  OrvaneSDK::CtovraCDDevice::SetTocTextProvider(nullptr);
  b.Backend().Close();
  // With the candidates gone, GetMatchedDisc and GetMatchedDiscs answer 2 until the next lookup.
  b.matches.clear();
  b.online = false;
  // Nothing may call a closed service library: the disc tasks skip their work from now on.
  b.started.store(0, std::memory_order_release);
  return 0;
}

int OVCddbLinux::CddbOnline(int online) {
  Binding& b = B();
  std::lock_guard<std::mutex> g(b.lock);
  // Lasts only until the next operation: LookupMediaByToc sets cache-only at its start, and
  // ReadFull and SubmitDisc set it again after their calls.
  b.Backend().SetCacheOnly(!online);
  return 1;
}

long OVCddb::GenreCount() { return kCddbCategoryCount; }

char* OVCddb::GetGenreString(long id, char* buf, unsigned int len) {
  // Genre id 1 is category 0; an id outside 1..11 has no name and fills buf with an empty string.
  const char* name = CddbCategoryName(static_cast<int>(id - 1));
  return CopyText(name ? name : "", buf, len);
}

int OVCddb::GetGenreString(const char* idText, std::string& name) {
  name = "Unknown";
  // atol gives 0 for text that is not a number, so the category is -1, which has no name, and
  // "Unknown" stays. "3" names category 2.
  const char* found = idText ? CddbCategoryName(static_cast<int>(std::atol(idText) - 1)) : nullptr;
  if (found) name = found;
  return 1;
}

// Every entry of the list is searched, the last one too.
long OVCddb::GetGenreID(const char* name) {
  if (!name) return 0;
  for (int i = 0; i < kCddbCategoryCount; ++i)
    if (strcasecmp(name, CddbCategoryName(i)) == 0) return i + 1;
  return 0;
}

long OVCddb::LookupMediaByToc(const char* toc) {
  Binding& b = B();
  std::lock_guard<std::mutex> g(b.lock);
  // Cleared before anything can fail, so a failed lookup never leaves the previous disc's
  // candidates behind.
  b.matches.clear();
  b.matchToc.clear();
  CddbDiscData disc;
  // An unreadable TOC counts as nothing matched.
  if (!toc || !ParseTocText(toc, disc)) return 1;
  std::vector<CddbDiscData> found;
  b.Backend().SetCacheOnly(true);
  bool ok = b.Backend().Query(disc, found);
  // The network is tried only when the cache failed or found nothing and the start-up probe
  // succeeded, and then only once.
  if ((!ok || found.empty()) && b.online) {
    b.Backend().SetCacheOnly(false);
    ok = b.Backend().Query(disc, found);
    b.Backend().SetCacheOnly(true);
  }
  if (!ok || found.empty()) return 1;
  b.matches = std::move(found);
  b.matchToc = toc;
  // Any single candidate, from the cache or the service, counts as the exact match; two or more
  // give 2.
  return b.matches.size() == 1 ? 3 : 2;
}

int OVCddb::GetToc(OrvaneSDK::CtovraCDDevice* device, std::string& toc) {
  // Cleared first, so that every failure returns with toc empty.
  toc.clear();
  if (!device) return 0;
  std::vector<int32_t> starts;
  std::vector<bool> data;
  int32_t leadout = 0;
  // A Linux device gives every track of the disc; a start that is not among the audio track starts
  // marks a data track. Starts {0, 20000, 40000} with audio starts {0, 20000} give data flags
  // {false, false, true}.
  if (auto* platform = dynamic_cast<OrvaneSDK::CtovraCDDeviceLinux*>(device)) {
    starts = platform->GetDiscTrackStarts();
    leadout = platform->GetLeadout();
    std::vector<int32_t> audio;
    for (int i = 0; i < device->GetTrackCount(); ++i) audio.push_back(device->GetTrackStart(i));
    for (int32_t s : starts) data.push_back(std::find(audio.begin(), audio.end(), s) == audio.end());
  } else {
    for (int i = 0; i < device->GetTrackCount(); ++i) starts.push_back(device->GetTrackStart(i));
    // Other devices give audio tracks only and no data flags; the lead-out is the last start plus
    // the last track's length.
    if (!starts.empty()) leadout = starts.back() + device->GetTrackLength(device->GetTrackCount() - 1);
  }
  if (starts.empty()) return 0;
  std::string text = MakeTocText(starts, leadout, data);
  CddbDiscData check;
  // Parsed back before it is handed out, so callers only ever receive text that ParseTocText
  // accepts.
  if (!ParseTocText(text, check)) return 0;
  toc = std::move(text);
  return 1;
}

uint32_t OVCddb::GetMatchedDisc(OVCddbDisc** out) {
  if (!out) return OV_INVALIDARG;
  Binding& b = B();
  std::lock_guard<std::mutex> g(b.lock);
  // Exactly one candidate is needed; with several, the caller takes the list from GetMatchedDiscs.
  if (b.matches.size() != 1) return 2;
  // A copy, so the stored candidate keeps only the fields the query filled.
  CddbDiscData data = b.matches.front();
  if (!ReadFull(b, data)) return OV_FAILURE;
  auto* disc = new (std::nothrow) OVCddbDiscLinux(data, b.matchToc);
  if (!disc) return OV_FAILURE;
  *out = disc;
  return OV_OK;
}

uint32_t OVCddb::GetMatchedDiscs(OVCddbDiscs** out) {
  if (!out) return OV_INVALIDARG;
  Binding& b = B();
  std::lock_guard<std::mutex> g(b.lock);
  if (b.matches.empty()) return 2;
  // The list gets its own copy of the candidates and the TOC; each GetDisc builds a disc from
  // them.
  auto* discs = new (std::nothrow) OVCddbDiscsLinux(b.matches, b.matchToc);
  if (!discs) return OV_FAILURE;
  *out = discs;
  return OV_OK;
}

uint32_t OVCddb::GetNewDisc(const std::string& toc, OVCddbDisc** out) {
  if (!out) return OV_INVALIDARG;
  CddbDiscData data;
  // Built from the TOC alone; the category stays -1 unless ParseTocText sets it, so MediaId and
  // MuId are empty and PutTo stores the disc as blank.
  if (!ParseTocText(toc, data)) return 2;
  auto* disc = new (std::nothrow) OVCddbDiscLinux(data, toc);
  if (!disc) return OV_FAILURE;
  *out = disc;
  return OV_OK;
}

uint32_t OVCddb::GetSubmitDisc(Orvane::Recordcase::OVPlaylistImplAudioDisc* playlist, OVCddbDisc** out) {
  if (!out || !playlist) return OV_INVALIDARG;
  const std::string toc = playlist->Toc();
  CddbDiscData data;
  if (!ParseTocText(toc, data)) return 2;
  // A disc the service knows keeps its category and id; a blank one is sent as a new entry.
  const std::string category = playlist->MuId(), id = playlist->MediaId();
  // MuId must equal a category name exactly, case included; with no match the category stays as
  // parsed.
  for (int c = 0; c < kCddbCategoryCount; ++c)
    if (category == CddbCategoryName(c)) data.category = c;
  // The disc id is taken only with a known category and exactly eight characters: "0a1b2c3d" gives
  // 0x0a1b2c3d, while "0a1b2c3z" stops at 'z' and leaves the parsed id.
  if (data.category >= 0 && id.size() == 8) {
    char* end = nullptr;
    const unsigned long discid = std::strtoul(id.c_str(), &end, 16);
    if (end && *end == '\0') data.discid = static_cast<uint32_t>(discid);
  }
  auto* disc = new (std::nothrow) OVCddbDiscLinux(data, toc);
  if (!disc) return OV_FAILURE;
  // A disc that cannot be filled is released rather than returned.
  if (disc->UpdateFrom(playlist) != OV_OK) {
    disc->Release();
    return OV_FAILURE;
  }
  *out = disc;
  return OV_OK;
}

// Submission always goes to the service, whether or not it answered at start-up.
uint32_t OVCddb::SubmitDisc(OVCddbDisc* disc) {
  // Only this binding's disc type carries the data a submission needs.
  auto* d = dynamic_cast<OVCddbDiscLinux*>(disc);
  if (!d) return OV_INVALIDARG;
  Binding& b = B();
  std::lock_guard<std::mutex> g(b.lock);
  // The network is forced on even when the start-up probe failed; the libcddb backend still
  // refuses without a server or an email address.
  b.Backend().SetCacheOnly(false);
  const bool ok = b.Backend().Submit(d->Data());
  b.Backend().SetCacheOnly(true);
  return ok ? OV_OK : OV_FAILURE;
}

// ---- discs ------------------------------------------------------------------------------------

int OVCddbDiscsLinux::GetDisc(long index, OVCddbDisc** out) {
  // An out-of-range index fails and leaves out untouched.
  if (!out || index < 0 || index >= Count()) return OV_FAILURE;
  auto* disc = new (std::nothrow) OVCddbDiscLinux(m_discs[static_cast<size_t>(index)], m_toc);
  if (!disc) return OV_FAILURE;
  *out = disc;
  return OV_OK;
}

std::string OVCddbDiscLinux::MediaId() const {
  // A blank disc has no MediaId; a known one shows its id as eight lowercase hex digits, so 0x1a2b
  // becomes "00001a2b".
  if (m_data.category < 0) return {};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08" PRIx32, m_data.discid);
  return buf;
}

std::string OVCddbDiscLinux::MuId() const {
  // Category -1 has no name and gives an empty MuId, so a blank disc has both ids empty; PutTo and
  // Mount look rows up by exactly that.
  const char* name = CddbCategoryName(m_data.category);
  return name ? name : "";
}

char* OVCddbDiscLinux::Title(char* buf, unsigned int len) { return CopyText(m_data.title, buf, len); }
char* OVCddbDiscLinux::Artist(char* buf, unsigned int len) { return CopyText(m_data.artist, buf, len); }
char* OVCddbDiscLinux::Genre(char* buf, unsigned int len) {
  return CopyText(m_data.category >= 0 ? GenreName(m_data.category) : std::string("Unknown"), buf, len);
}

int OVCddbDiscLinux::UpdateFrom(Orvane::Recordcase::OVPlaylistImplAudioDisc* playlist) {
  if (!playlist) return OV_FAILURE;
  m_data.title = playlist->Name() ? playlist->Name() : "";
  m_data.artist = playlist->Artist();
  const std::string genre = playlist->Genre();
  m_data.genre = genre;
  // The service files a disc under one of its categories: the genre's, when it names one.
  if (const long id = OVCddb::GetGenreID(genre.c_str()); id > 0) m_data.category = static_cast<int>(id - 1);
  // A year of 0 or less is stored as 0.
  m_data.year = playlist->Year() > 0 ? static_cast<uint32_t>(playlist->Year()) : 0;
  // Each track of the playlist, in its current order, names its disc track by its file name.
  const int n = static_cast<int>(m_data.tracks.size());
  for (int i = 0; i < n; ++i) {
    Orvane::Recordcase::OVTrack* track = nullptr;
    if (playlist->GetTrack(&track, static_cast<unsigned long>(i)) != 0 || !track) continue;
    char path[1024];
    track->Path(path, sizeof path);
    const std::string name = Orvane::Recordcase::FileNamePart(path);
    char* end = nullptr;
    // Only a file name that is wholly a decimal number picks a disc track; an empty name leaves
    // end null, and anything else also leaves t null, so the track is left as it was.
    const long number = name.empty() ? 0 : std::strtol(name.c_str(), &end, 10);
    CddbTrackData* t = end && *end == '\0' ? MutableTrackOf(static_cast<int>(number)) : nullptr;
    if (t) {
      t->title = track->Name() ? track->Name() : "";
      // The disc's artist was filled into each track on the way in: only another artist is the track's own.
      t->artist = track->Artist() ? track->Artist() : "";
      if (t->artist == m_data.artist) t->artist.clear();
      t->notes = track->Comment() ? track->Comment() : "";
    }
    // Each fetched track is released, whether or not it matched.
    track->Release();
  }
  return OV_OK;
}

int OVCddbDiscLinux::GetFullDiscInfo() {
  Binding& b = B();
  std::lock_guard<std::mutex> g(b.lock);
  // Works on a copy, so a failed read leaves the disc unchanged.
  CddbDiscData full = m_data;
  if (!ReadFull(b, full)) return OV_FAILURE;
  m_data = std::move(full);
  return OV_OK;
}

int OVCddbDiscLinux::PutTo(sqlite3* db, OrvaneSDK::CtovraCDDevice* device) {
  if (!db || !device) return OV_INVALIDARG;
  const std::string mediaId = MediaId(), muId = MuId();
  const std::string genre = m_data.category >= 0 ? GenreName(m_data.category) : "Unknown";
  const std::string composer;  // the service keeps no credits
  const int numberInSet = 0, totalInSet = 0;
  const int year = static_cast<int>(m_data.year);

  // A row with this TOC and both ids means the disc is already in the library, and nothing is
  // written.
  if (SelectKey(PrepareFormatted(db, "SELECT Key FROM %q WHERE ( Toc = '%q' AND MediaId = '%q' AND MuId = '%q' );",
                                     kDiscs, m_toc.c_str(), mediaId.c_str(), muId.c_str())) >= 0)
    return OV_OK;  // known already
  // Matches only the row of a blank disc with the same TOC.
  if (SelectKey(PrepareFormatted(db, "SELECT Key FROM %q WHERE ( Toc = '%q' AND MediaId = '' AND MuId = '' );",
                                     kDiscs, m_toc.c_str())) >= 0) {
    // Stored blank before and recognised now: only the ids change, the names the user gave stay.
    const int rc = ExecFormatted(db,
                                 "UPDATE %q SET MediaId = '%q', MuId = '%q' WHERE ( Toc = '%q' AND MediaId = '' "
                                 "AND MuId = '' );",
                                 kDiscs, mediaId.c_str(), muId.c_str(), m_toc.c_str());
    return rc == SQLITE_OK ? OV_OK : OV_FAILURE;
  }

  // The playlist row, every track row and every container row are written together or rolled back
  // together.
  if (ExecFormatted(db, "BEGIN;") != SQLITE_OK) return OV_FAILURE;
  auto fail = [&] {
    ExecFormatted(db, "ROLLBACK;");
    return static_cast<int>(OV_FAILURE);
  };
  if (ExecFormatted(db,
                    "INSERT INTO %q VALUES( NULL, '%q', %d, 0, '', '%q', 0, '%q', '%q', '%q', '%q', %d, %d, '%q', %d );",
                    kDiscs, m_data.title.c_str(), 20, m_data.artist.c_str(), composer.c_str(), genre.c_str(),
                    mediaId.c_str(), muId.c_str(), numberInSet, totalInSet, m_toc.c_str(), year) != SQLITE_OK)
    return fail();
  // The new playlist's key, which links each track through a container row.
  const long long playlist = sqlite3_last_insert_rowid(db);
  const std::vector<int> audio = AudioTracks();
  const int n = static_cast<int>(audio.size());
  // i is the ".cda" number counted from 1; the device's track i − 1 is the i-th audio track, and
  // TrackOf gives empty data when the service has no such track.
  for (int i = 1; i <= n; ++i) {
    const CddbTrackData& t = TrackOf(audio, i);
    const std::string& artist = t.artist.empty() ? m_data.artist : t.artist;
    const long long sectors = device->GetTrackLength(i - 1);
    char path[48];
    std::snprintf(path, sizeof path, "file://localhost/%d.cda", i);
    const long long added = static_cast<long long>(std::time(nullptr));
    const long long modified = static_cast<long long>(std::time(nullptr));
    if (ExecFormatted(db,
                      "INSERT INTO '%q' VALUES( NULL, '%q', '%q', NULL, 1411200, 0.00, 2, '%q', 0, '%q', NULL, %lld, "
                      "%lld, %d, %d, 'Encoder', 'CD Audio', '%q', '', 'None', 'CD Audio File', 0, '%q', '%q', NULL, 0, "
                      "0, 44100, %lld, %d, %lld, %d, %d, %d, 0 );",
                      kTracks, m_data.title.c_str(), artist.c_str(), t.notes.c_str(), composer.c_str(), added,
                      modified, numberInSet, totalInSet, genre.c_str(), t.title.c_str(), path, sectors * 2352, 3,
                      sectors * 588, i, n, year) != SQLITE_OK)
      return fail();
    const long long track = sqlite3_last_insert_rowid(db);
    if (ExecFormatted(db, "INSERT INTO '%q' VALUES( NULL, %lld, %lld);", kContainer, playlist, track) != SQLITE_OK)
      return fail();
  }
  // A failed COMMIT is rolled back as well.
  if (ExecFormatted(db, "COMMIT;") != SQLITE_OK) return fail();
  return OV_OK;
}

// A drive holds one disc: whatever was mounted from it before (an overlapping rescan, a late choice
// in the disc dialog) gives way, so that the disc is never listed twice.
int OVCddbDiscLinux::Mount(sqlite3* db, OrvaneSDK::CtovraCDDevice* device) {
  if (!db || !device) return OV_INVALIDARG;
  // Needs the row that PutTo wrote or updated, with the same TOC and both ids.
  const long long key =
      SelectKey(PrepareFormatted(db, "SELECT Key FROM %q WHERE ( Toc = '%q' AND MediaId = '%q' AND MuId = '%q' );",
                                     kDiscs, m_toc.c_str(), MediaId().c_str(), MuId().c_str()));
  if (key < 0) return OV_FAILURE;
  // Any earlier source row for this volume is removed before the insert, so the volume leads to
  // one playlist only.
  if (ExecFormatted(db, "DELETE FROM %q WHERE ( Kind = %d AND Path = '%q' );", kSources, 3, device->GetVolume()) !=
      SQLITE_OK)
    return OV_FAILURE;
  return ExecFormatted(db, "INSERT INTO %q VALUES( NULL, '%lld', %d, '%q' );", kSources, key, 3, device->GetVolume()) ==
                 SQLITE_OK
             ? OV_OK
             : OV_FAILURE;
}

std::vector<int> OVCddbDiscLinux::AudioTracks() const {
  // The TOC's audio indexes; when the TOC cannot be read, every service track counts, in order.
  std::vector<int> audio = AudioTrackIndexes(m_toc);
  if (audio.empty())
    for (size_t i = 0; i < m_data.tracks.size(); ++i) audio.push_back(static_cast<int>(i));
  return audio;
}

const CddbTrackData& OVCddbDiscLinux::TrackOf(const std::vector<int>& audio, int n) const {
  static const CddbTrackData kNone;
  // An out-of-range number returns the shared empty track.
  if (n < 1 || n > static_cast<int>(audio.size())) return kNone;
  const size_t at = static_cast<size_t>(audio[static_cast<size_t>(n - 1)]);
  // Guards against a TOC that lists more tracks than the service's record holds.
  return at < m_data.tracks.size() ? m_data.tracks[at] : kNone;
}

CddbTrackData* OVCddbDiscLinux::MutableTrackOf(int n) {
  // Recomputed on each call from the TOC and the tracks.
  const std::vector<int> audio = AudioTracks();
  if (n < 1 || n > static_cast<int>(audio.size())) return nullptr;
  const size_t at = static_cast<size_t>(audio[static_cast<size_t>(n - 1)]);
  return at < m_data.tracks.size() ? &m_data.tracks[at] : nullptr;
}

int OVCddbDiscLinux::UpdateTo(sqlite3* db, long long key) {
  if (!db) return OV_INVALIDARG;
  const std::string genre = m_data.category >= 0 ? GenreName(m_data.category) : "Unknown";
  const int year = static_cast<int>(m_data.year);
  if (ExecFormatted(db, "BEGIN;") != SQLITE_OK) return OV_FAILURE;
  auto fail = [&] {
    ExecFormatted(db, "ROLLBACK;");
    return static_cast<int>(OV_FAILURE);
  };
  // Rewrites the playlist row with the given key; the ids are rewritten too, from the disc's
  // current category.
  if (ExecFormatted(db,
                    "UPDATE %q SET Name='%q', Sort=%d, Artist='%q', Composer='%q', Genre='%q', DiscNumber=%d, "
                    "DiscTotal=%d, Year=%d, MediaId = '%q', MuId = '%q' WHERE ( Key =%lld );",
                    kDiscs, m_data.title.c_str(), 20, m_data.artist.c_str(), "", genre.c_str(), 0, 0, year,
                    MediaId().c_str(), MuId().c_str(), key) != SQLITE_OK)
    return fail();
  const std::vector<int> audio = AudioTracks();
  // Each track row is found by its ".cda" path within the playlist of this key only; a path with
  // no row changes nothing and is still SQLITE_OK.
  for (int i = 1; i <= static_cast<int>(audio.size()); ++i) {
    const CddbTrackData& t = TrackOf(audio, i);
    const std::string& artist = t.artist.empty() ? m_data.artist : t.artist;
    char path[48];
    std::snprintf(path, sizeof path, "file://localhost/%d.cda", i);
    if (ExecFormatted(db,
                      "UPDATE '%q' SET Album='%q', Artist='%q', Comment='%q', Composer='%q', DateModified=%lld, "
                      "DiscNumber=%d, DiscTotal=%d, Genre='%q', Name='%q', Year=%d WHERE adstracks.Path='%q' AND "
                      "(adstracks.Key IN (SELECT adscontainer.track FROM adscontainer WHERE adscontainer.playlist IN "
                      "(SELECT Key FROM adsplaylists WHERE (Key = %lld))));",
                      kTracks, m_data.title.c_str(), artist.c_str(), t.notes.c_str(), "",
                      static_cast<long long>(std::time(nullptr)), 0, 0, genre.c_str(), t.title.c_str(), year, path,
                      key) != SQLITE_OK)
      return fail();
  }
  // A failed COMMIT is rolled back, as in PutTo.
  if (ExecFormatted(db, "COMMIT;") != SQLITE_OK) return fail();
  return OV_OK;
}

}  // namespace Orvane::Cddb
