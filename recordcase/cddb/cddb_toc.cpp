/*
 * Converts drive sector offsets into CDDB TOC text "<count> <offsets>… <leadout>" and back, and
 * derives the CDDB disc id. Every offset carries the 150-frame lead-in, and a data track has a "d"
 * suffix. ParseTocText checks the text and fills CddbDiscData with tracks, a whole-second length
 * and the disc id. AudioTrackIndexes and the id both rest on that parse.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "recordcase/cddb/cddb_backend.h"

namespace Orvane::Cddb {

namespace {

constexpr int32_t kLeadIn = 150;
constexpr int32_t kFramesPerSecond = 75;
// Indexed by category number; CddbCategoryName returns null outside this range.
constexpr const char* kCategories[kCddbCategoryCount] = {"data",    "folk",  "jazz",   "misc",      "rock",      "country",
                                                          "blues",   "newage", "reggae", "classical", "soundtrack"};

}  // namespace

const char* CddbCategoryName(int category) {
  return category >= 0 && category < kCddbCategoryCount ? kCategories[category] : nullptr;
}

std::string MakeTocText(const std::vector<int32_t>& starts, int32_t leadout, const std::vector<bool>& dataTracks) {
  std::string s = std::to_string(starts.size());
  for (size_t i = 0; i < starts.size(); ++i) {
    // Widened to 64 bits, so adding 150 to INT32_MAX cannot overflow.
    s += " " + std::to_string(static_cast<int64_t>(starts[i]) + kLeadIn);
    if (i < dataTracks.size() && dataTracks[i]) s += "d";
  }
  s += " " + std::to_string(static_cast<int64_t>(leadout) + kLeadIn);
  return s;
}

bool ParseTocText(const std::string& toc, CddbDiscData& disc) {
  std::vector<long long> v;
  std::vector<bool> data;
  const char* p = toc.c_str();
  while (*p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    if (*p < '0' || *p > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long long x = std::strtoll(p, &end, 10);
    // The 32-bit cap keeps later int32_t casts exact, and ERANGE catches values strtoll cannot
    // hold.
    if (errno || end == p || x > 0x7FFFFFFF) return false;
    const bool mark = *end == 'd';
    if (mark) ++end;
    if (*end && *end != ' ') return false;
    v.push_back(x);
    data.push_back(mark);
    p = end;
  }
  // A count n needs n offsets plus the count and the leadout: "3 150 450 900 1500" has 5 values.
  if (v.size() < 3 || v[0] < 1 || v[0] > 99 || v.size() != static_cast<size_t>(v[0]) + 2) return false;
  // Only track offsets may be marked as data.
  if (data.front() || data.back()) return false;
  disc = CddbDiscData{};
  long long previous = 0;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    // Equal neighbours pass, but an offset inside the lead-in or going backwards fails.
    if (v[i] < kLeadIn || v[i] < previous) return false;
    previous = v[i];
    CddbTrackData t;
    t.offset = static_cast<int32_t>(v[i]);
    t.data = data[i];
    disc.tracks.push_back(t);
  }
  if (v.back() <= previous) return false;
  disc.length = static_cast<uint32_t>(v.back() / kFramesPerSecond);
  disc.discid = CddbDiscId(disc);
  return true;
}

std::vector<int> AudioTrackIndexes(const std::string& toc) {
  CddbDiscData disc;
  std::vector<int> audio;
  if (!ParseTocText(toc, disc)) return audio;
  for (size_t i = 0; i < disc.tracks.size(); ++i)
    if (!disc.tracks[i].data) audio.push_back(static_cast<int>(i));
  return audio;
}

// The CDDB disc id: the digit sums of the tracks' start seconds, the playing time and the track count.
uint32_t CddbDiscId(const CddbDiscData& disc) {
  if (disc.tracks.empty()) return 0;
  uint32_t n = 0;
  for (const CddbTrackData& t : disc.tracks)
    for (uint32_t s = static_cast<uint32_t>(t.offset / kFramesPerSecond); s > 0; s /= 10) n += s % 10;
  // Playing time excludes the lead-in before the first track: 20 − 2 = 18.
  const uint32_t t = disc.length - static_cast<uint32_t>(disc.tracks.front().offset / kFramesPerSecond);
  return ((n % 0xFF) << 24) | ((t & 0xFFFF) << 8) | static_cast<uint32_t>(disc.tracks.size());
}

}  // namespace Orvane::Cddb
