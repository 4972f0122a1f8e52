#include "recordcase/cddb/cddb_libcddb.h"

#include <cddb/cddb.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace Orvane::Cddb {

namespace {

cddb_conn_t* Conn(void* p) { return static_cast<cddb_conn_t*>(p); }

std::string Str(const char* s) { return s ? std::string(s) : std::string(); }

// A libcddb disc with the offsets and length of the data; the caller destroys it.
cddb_disc_t* ToDisc(const CddbDiscData& d) {
  cddb_disc_t* disc = cddb_disc_new();
  if (!disc) return nullptr;
  for (const CddbTrackData& t : d.tracks) {
    cddb_track_t* track = cddb_track_new();
    if (!track) {
      cddb_disc_destroy(disc);
      return nullptr;
    }
    cddb_track_set_frame_offset(track, t.offset);
    if (!t.title.empty()) cddb_track_set_title(track, t.title.c_str());
    if (!t.artist.empty()) cddb_track_set_artist(track, t.artist.c_str());
    if (!t.notes.empty()) cddb_track_set_ext_data(track, t.notes.c_str());
    cddb_disc_add_track(disc, track);
  }
  cddb_disc_set_length(disc, d.length);
  if (d.category >= 0 && d.category < CDDB_CAT_INVALID) cddb_disc_set_category(disc, static_cast<cddb_cat_t>(d.category));
  if (d.discid) cddb_disc_set_discid(disc, d.discid);
  else cddb_disc_calc_discid(disc);
  if (!d.title.empty()) cddb_disc_set_title(disc, d.title.c_str());
  if (!d.artist.empty()) cddb_disc_set_artist(disc, d.artist.c_str());
  if (!d.genre.empty()) cddb_disc_set_genre(disc, d.genre.c_str());
  if (!d.notes.empty()) cddb_disc_set_ext_data(disc, d.notes.c_str());
  cddb_disc_set_year(disc, d.year);
  return disc;
}

void FromDisc(cddb_disc_t* disc, CddbDiscData& d, bool withTracks) {
  d.discid = cddb_disc_get_discid(disc);
  const cddb_cat_t cat = cddb_disc_get_category(disc);
  d.category = cat < CDDB_CAT_INVALID ? static_cast<int>(cat) : -1;
  d.title = Str(cddb_disc_get_title(disc));
  d.artist = Str(cddb_disc_get_artist(disc));
  if (!withTracks) return;
  d.length = cddb_disc_get_length(disc);
  d.genre = Str(cddb_disc_get_genre(disc));
  d.year = cddb_disc_get_year(disc);
  d.notes = Str(cddb_disc_get_ext_data(disc));
  d.tracks.clear();
  for (cddb_track_t* t = cddb_disc_get_track_first(disc); t; t = cddb_disc_get_track_next(disc)) {
    CddbTrackData td;
    td.offset = cddb_track_get_frame_offset(t);
    td.title = Str(cddb_track_get_title(t));
    // libcddb answers the disc's artist for a track without one; the binding falls back itself.
    const char* artist = cddb_track_get_artist(t);
    td.artist = artist && Str(artist) != d.artist ? Str(artist) : std::string();
    td.notes = Str(cddb_track_get_ext_data(t));
    d.tracks.push_back(std::move(td));
  }
}

}  // namespace

CddbLibBackend::~CddbLibBackend() { Close(); }

bool CddbLibBackend::Open(const OVCddbSettings& s) {
  Close();
  static std::once_flag quiet;
  std::call_once(quiet, [] { cddb_log_set_level(CDDB_LOG_NONE); });
  cddb_conn_t* c = cddb_new();
  if (!c) return false;
  std::error_code ec;
  std::filesystem::create_directories(s.cacheDir, ec);
  if (s.cacheDir.empty() || !cddb_cache_set_dir(c, s.cacheDir.c_str())) {
    cddb_destroy(c);
    return false;
  }
  m_bHasServer = !s.server.empty();
  if (m_bHasServer) {
    cddb_set_server_name(c, s.server.c_str());
    cddb_set_server_port(c, s.port);
  }
  cddb_set_timeout(c, 10);
  if (!s.clientName.empty())
    cddb_set_client(c, s.clientName.c_str(), s.clientVersion.empty() ? "1.0" : s.clientVersion.c_str());
  m_bHasEmail = !s.email.empty() && cddb_set_email_address(c, s.email.c_str()) != 0;
  cddb_cache_only(c);
  m_pConn = c;
  return true;
}

void CddbLibBackend::Close() {
  if (m_pConn) cddb_destroy(Conn(m_pConn));
  m_pConn = nullptr;
}

void CddbLibBackend::SetCacheOnly(bool cacheOnly) {
  if (!m_pConn) return;
  if (cacheOnly || !m_bHasServer)
    cddb_cache_only(Conn(m_pConn));
  else
    cddb_cache_enable(Conn(m_pConn));
}

bool CddbLibBackend::Probe() {
  if (!m_pConn || !m_bHasServer || cddb_cache_mode(Conn(m_pConn)) == CACHE_ONLY) return false;
  return cddb_sites(Conn(m_pConn)) != 0;
}

// libcddb answers a query from the cache out of a table it keeps for the whole process, by disc id
// only: a disc found once under a category is found there again after its entry moved or went, and
// in another cache folder altogether. The folder itself is asked instead, as libcddb would ask it:
// the first category holding a file of the disc id.
int CddbLibBackend::QueryCacheFolder(void* p) {
  cddb_disc_t* disc = static_cast<cddb_disc_t*>(p);
  const char* dir = cddb_cache_get_dir(Conn(m_pConn));
  if (!dir) return 0;
  char id[16];
  std::snprintf(id, sizeof id, "%08x", cddb_disc_get_discid(disc));
  for (int cat = 0; cat < CDDB_CAT_INVALID; ++cat) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::path(dir) / CDDB_CATEGORY[cat] / id, ec)) {
      cddb_disc_set_category(disc, static_cast<cddb_cat_t>(cat));
      return 1;
    }
  }
  return 0;
}

bool CddbLibBackend::Query(const CddbDiscData& d, std::vector<CddbDiscData>& matches) {
  matches.clear();
  if (!m_pConn) return false;
  cddb_disc_t* disc = ToDisc(d);
  if (!disc) return false;
  cddb_conn_t* c = Conn(m_pConn);
  // The id the service is asked for is the one the offsets and length make.
  cddb_disc_calc_discid(disc);
  const cddb_cache_mode_t mode = cddb_cache_mode(c);
  int n = mode == CACHE_OFF ? 0 : QueryCacheFolder(disc);
  if (n == 0 && mode != CACHE_ONLY) {
    // Only the server is asked: libcddb's table is bypassed for the query and its cache is
    // switched on again for the reads that follow.
    cddb_cache_disable(c);
    n = cddb_query(c, disc);
    if (mode == CACHE_ON) cddb_cache_enable(c);
  }
  if (n < 0) {
    cddb_disc_destroy(disc);
    return false;
  }
  for (int i = 0; i < n; ++i) {
    if (i > 0 && !cddb_query_next(c, disc)) break;
    CddbDiscData m = d;
    FromDisc(disc, m, false);
    matches.push_back(std::move(m));
  }
  cddb_disc_destroy(disc);
  return true;
}

bool CddbLibBackend::Read(CddbDiscData& d) {
  if (!m_pConn || d.category < 0 || d.category >= CDDB_CAT_INVALID || d.discid == 0) return false;
  cddb_disc_t* disc = cddb_disc_new();
  if (!disc) return false;
  cddb_disc_set_category(disc, static_cast<cddb_cat_t>(d.category));
  cddb_disc_set_discid(disc, d.discid);
  const bool ok = cddb_read(Conn(m_pConn), disc) != 0;
  if (ok) FromDisc(disc, d, true);
  cddb_disc_destroy(disc);
  return ok;
}

bool CddbLibBackend::Submit(const CddbDiscData& d) {
  if (!m_pConn || !m_bHasServer || !m_bHasEmail) return false;
  cddb_disc_t* disc = ToDisc(d);
  if (!disc) return false;
  const bool ok = cddb_write(Conn(m_pConn), disc) != 0;
  cddb_disc_destroy(disc);
  return ok;
}

}  // namespace Orvane::Cddb
