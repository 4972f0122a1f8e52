#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "recordcase/cddb/cddb_backend.h"

namespace Orvane::Cddb {

namespace {

constexpr int32_t kLeadIn = 150;
constexpr int32_t kFramesPerSecond = 75;
constexpr const char* kCategories[kCddbCategoryCount] = {"data",    "folk",  "jazz",   "misc",      "rock",      "country",
                                                          "blues",   "newage", "reggae", "classical", "soundtrack"};

}  // namespace

const char* CddbCategoryName(int category) {
  return category >= 0 && category < kCddbCategoryCount ? kCategories[category] : nullptr;
}

std::string MakeTocText(const std::vector<int32_t>& starts, int32_t leadout) {
  std::string s = std::to_string(starts.size());
  for (int32_t start : starts) s += " " + std::to_string(static_cast<int64_t>(start) + kLeadIn);
  s += " " + std::to_string(static_cast<int64_t>(leadout) + kLeadIn);
  return s;
}

bool ParseTocText(const std::string& toc, CddbDiscData& disc) {
  std::vector<long long> v;
  const char* p = toc.c_str();
  while (*p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    if (*p < '0' || *p > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long long x = std::strtoll(p, &end, 10);
    if (errno || end == p || x > 0x7FFFFFFF || (*end && *end != ' ')) return false;
    v.push_back(x);
    p = end;
  }
  if (v.size() < 3 || v[0] < 1 || v[0] > 99 || v.size() != static_cast<size_t>(v[0]) + 2) return false;
  disc = CddbDiscData{};
  long long previous = 0;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] < kLeadIn || v[i] < previous) return false;
    previous = v[i];
    CddbTrackData t;
    t.offset = static_cast<int32_t>(v[i]);
    disc.tracks.push_back(t);
  }
  if (v.back() <= previous) return false;
  disc.length = static_cast<uint32_t>(v.back() / kFramesPerSecond);
  disc.discid = CddbDiscId(disc);
  return true;
}

// The CDDB disc id: the digit sums of the tracks' start seconds, the playing time and the track count.
uint32_t CddbDiscId(const CddbDiscData& disc) {
  if (disc.tracks.empty()) return 0;
  uint32_t n = 0;
  for (const CddbTrackData& t : disc.tracks)
    for (uint32_t s = static_cast<uint32_t>(t.offset / kFramesPerSecond); s > 0; s /= 10) n += s % 10;
  const uint32_t t = disc.length - static_cast<uint32_t>(disc.tracks.front().offset / kFramesPerSecond);
  return ((n % 0xFF) << 24) | ((t & 0xFFFF) << 8) | static_cast<uint32_t>(disc.tracks.size());
}

}  // namespace Orvane::Cddb
