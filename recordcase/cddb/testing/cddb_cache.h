#pragma once
// Seeds the service library's local cache, so that a disc is found without a server.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "recordcase/cddb/cddb_backend.h"

namespace tarn_testing {

// The cache entry of a disc, in the layout and record format libcddb reads.
inline void SeedCddbCache(const std::string& cacheDir, const char* category, const std::string& toc,
                          const std::string& body) {
  Orvane::Cddb::CddbDiscData disc;
  ASSERT_TRUE(Orvane::Cddb::ParseTocText(toc, disc)) << toc;
  std::filesystem::create_directories(cacheDir + "/" + category);
  char id[16];
  std::snprintf(id, sizeof id, "%08x", disc.discid);
  FILE* f = std::fopen((cacheDir + "/" + category + "/" + id).c_str(), "w");
  ASSERT_TRUE(f);
  std::fprintf(f, "# xmcd\n#\n# Track frame offsets:\n");
  for (const auto& t : disc.tracks) std::fprintf(f, "#\t%d\n", t.offset);
  std::fprintf(f, "#\n# Disc length: %u seconds\n#\n# Revision: 0\n# Submitted via: tarn-test 1.0\n#\nDISCID=%s\n%sPLAYORDER=\n",
               disc.length, id, body.c_str());
  std::fclose(f);
}

}  // namespace tarn_testing
