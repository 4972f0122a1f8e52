#pragma once
// The binding to the CD-metadata service: start-up and shut-down, look-ups by table of contents
// (local cache first, the service at most once), discs as reference-counted objects that write
// themselves into the library as audio-disc playlists with their tracks, and submissions.
//
// Between operations the service library answers from its local cache only; every call into it
// runs under one binding-wide lock, since the desktop's dialogs and the library's task thread may
// call at the same time.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "recordcase/cddb/cddb_backend.h"
#include "tovrapalette/base/object.h"
#include "tovrapalette/cd/cd_device.h"

namespace Orvane::Recordcase {
class OVPlaylistImplAudioDisc;
}

namespace Orvane::Cddb {

class OVCddbDisc : public Orvane::OVObject {
 public:
  // 0 written (or already known), 1 failure, 4 a null argument.
  virtual int PutTo(sqlite3* db, OrvaneSDK::CtovraCDDevice* device) = 0;
  // 0, 1 failure, 4 a null connection.
  virtual int UpdateTo(sqlite3* db, long long key) = 0;
  // 0 mounted, 1 no row for the disc or failure, 4 a null argument.
  virtual int Mount(sqlite3* db, OrvaneSDK::CtovraCDDevice* device) = 0;
  // 0 when the disc now holds the service's full information, 1 otherwise (the disc is unchanged).
  virtual int GetFullDiscInfo() = 0;
  // The text into buf, cut to len − 1 bytes on a UTF-8 boundary and terminated.
  virtual char* Title(char* buf, unsigned int len) = 0;
  virtual char* Artist(char* buf, unsigned int len) = 0;
  virtual char* Genre(char* buf, unsigned int len) = 0;
};

class OVCddbDiscs : public Orvane::OVObject {
 public:
  // index from 0; 0 and a new disc with one reference, 1 failure.
  virtual int GetDisc(long index, OVCddbDisc** out) = 0;
  virtual long Count() = 0;
};

class OVCddb {
 public:
  OVCddb() = delete;

  // 1 started, 0 not. Registers the CD device's table-of-contents text.
  static int Startup(const OVCddbSettings& settings);
  static int IsStarted();
  static int Shutdown();

  // The genre list: ids 1 to GenreCount().
  static long GenreCount();
  static char* GetGenreString(long id, char* buf, unsigned int len);
  // name = the genre of the decimal id text, "Unknown" when there is none. Returns 1.
  static int GetGenreString(const char* idText, std::string& name);
  // The id of the genre with that name (case ignored), 0 when none.
  static long GetGenreID(const char* name);

  // 1 nothing matched, 2 several candidates, 3 one exact match.
  static long LookupMediaByToc(const char* toc);
  // The table-of-contents text of the disc in the device: 1, or 0 with toc empty.
  static int GetToc(OrvaneSDK::CtovraCDDevice* device, std::string& toc);
  // 0 and a new object, 2 none, 1 failure, 4 out null.
  static uint32_t GetMatchedDisc(OVCddbDisc** out);
  static uint32_t GetMatchedDiscs(OVCddbDiscs** out);
  static uint32_t GetNewDisc(const std::string& toc, OVCddbDisc** out);
  // A disc for submitting the playlist's data: the service's disc of the playlist's TOC and ids,
  // filled from the playlist and its tracks. 0 and a new object, 2 when the playlist's TOC cannot
  // be read, 1 failure, 4 out or playlist null.
  static uint32_t GetSubmitDisc(Orvane::Recordcase::OVPlaylistImplAudioDisc* playlist, OVCddbDisc** out);
  // 0 the service took the disc, 1 failure, 4 disc null.
  static uint32_t SubmitDisc(OVCddbDisc* disc);

  // The service library behind the binding (not owned); null gives libcddb back. Only while
  // the binding is not started.
  static void SetBackend(ICddbBackend* backend);
  // $XDG_CACHE_HOME/TARN/cddb, else $HOME/.cache/TARN/cddb.
  static std::string DefaultCacheDir();
};

// The binding's process-wide state: the online switch.
class OVCddbLinux {
 public:
  // 1 done, 0 failed: the service library asks the network (non-zero) or its cache only (0).
  static int CddbOnline(int online);
};

class OVCddbDiscLinux : public OVCddbDisc {
 public:
  // toc: the table-of-contents text the disc was looked up with.
  OVCddbDiscLinux(const CddbDiscData& data, const std::string& toc) : m_data(data), m_toc(toc) {}
  int PutTo(sqlite3* db, OrvaneSDK::CtovraCDDevice* device) override;
  int UpdateTo(sqlite3* db, long long key) override;
  int Mount(sqlite3* db, OrvaneSDK::CtovraCDDevice* device) override;
  int GetFullDiscInfo() override;
  char* Title(char* buf, unsigned int len) override;
  char* Artist(char* buf, unsigned int len) override;
  char* Genre(char* buf, unsigned int len) override;

  const CddbDiscData& Data() const { return m_data; }
  const std::string& Toc() const { return m_toc; }
  // The ids that tell a recognised disc from a blank one: both empty for a blank disc.
  std::string MediaId() const;
  std::string MuId() const;

  // Copies the playlist's album data and its tracks' names into the disc for a submission. 0, 1
  // without a playlist.
  int UpdateFrom(Orvane::Recordcase::OVPlaylistImplAudioDisc* playlist);

  // The service's track indexes of the disc's audio tracks, in the order of their ".cda" numbers.
  std::vector<int> AudioTracks() const;

 private:
  // The service's track of "<n>.cda" (an empty one when there is none).
  const CddbTrackData& TrackOf(const std::vector<int>& audio, int n) const;
  CddbTrackData* MutableTrackOf(int n);

  CddbDiscData m_data;
  std::string m_toc;
};

class OVCddbDiscsLinux : public OVCddbDiscs {
 public:
  OVCddbDiscsLinux(std::vector<CddbDiscData> discs, const std::string& toc) : m_discs(std::move(discs)), m_toc(toc) {}
  int GetDisc(long index, OVCddbDisc** out) override;
  long Count() override { return static_cast<long>(m_discs.size()); }

 private:
  std::vector<CddbDiscData> m_discs;
  std::string m_toc;
};

}  // namespace Orvane::Cddb
