#pragma once
// The binding's seam to the CD-metadata service: what it needs from the service library (libcddb
// in the application, a fake in tests), with discs handed over as plain data rather than handles.

#include <cstdint>
#include <string>
#include <vector>

namespace Orvane::Cddb {

// Where the service is and who asks. None of these has a built-in value: the application's settings
// give them. Without a server the binding works from the local cache alone.
struct OVCddbSettings {
  std::string server;
  int port = 8880;
  std::string clientName;
  std::string clientVersion;
  std::string email;     // the submitter's address; submissions are refused without one
  std::string cacheDir;  // empty: the user's cache folder, "TARN/cddb" in it
};

struct CddbTrackData {
  int32_t offset = 0;  // frames from the start of the disc, lead-in included (sector + 150)
  bool data = false;   // a data track: counted by the service, never played
  std::string title;
  std::string artist;  // empty: the disc's
  std::string notes;
};

struct CddbDiscData {
  uint32_t discid = 0;
  int category = -1;  // index into the service's categories; -1 for a disc the service does not know
  uint32_t length = 0;  // seconds
  std::string title;
  std::string artist;
  std::string genre;
  uint32_t year = 0;
  std::string notes;
  std::vector<CddbTrackData> tracks;
};

class ICddbBackend {
 public:
  virtual ~ICddbBackend() = default;
  virtual bool Open(const OVCddbSettings& settings) = 0;
  virtual void Close() = 0;
  // Cache only: answers come from the local cache and nothing goes over the network.
  virtual void SetCacheOnly(bool cacheOnly) = 0;
  // True when the service answers.
  virtual bool Probe() = 0;
  // The candidates for the disc's track offsets and length (category, id, title and artist filled),
  // or false when the query failed.
  virtual bool Query(const CddbDiscData& disc, std::vector<CddbDiscData>& matches) = 0;
  // The full record of the disc's category and id.
  virtual bool Read(CddbDiscData& disc) = 0;
  virtual bool Submit(const CddbDiscData& disc) = 0;
};

// The service's categories, which serve as the genre list (ids 1 to 11).
inline constexpr int kCddbCategoryCount = 11;
const char* CddbCategoryName(int category);  // null outside 0..10

// A TOC text: "<n> <offset 1> ... <offset n> <lead-out>", all in frames with the lead-in (sector +
// 150), every track of the disc counted. A data track's offset carries a trailing 'd': the service
// numbers tracks across all of them, while the library's ".cda" paths count the audio tracks only.
// Parsing refuses anything else (false).
std::string MakeTocText(const std::vector<int32_t>& trackStartSectors, int32_t leadoutSector,
                        const std::vector<bool>& dataTracks = {});
bool ParseTocText(const std::string& toc, CddbDiscData& disc);
// The service's track indexes (from 0) of the audio tracks of a TOC, in disc order: entry n − 1 is
// the track of "<n>.cda". Empty for a TOC that cannot be read.
std::vector<int> AudioTrackIndexes(const std::string& toc);
uint32_t CddbDiscId(const CddbDiscData& disc);

}  // namespace Orvane::Cddb
