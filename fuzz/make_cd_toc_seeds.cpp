// Writes the CD fuzzer's seeds: tables of contents of the discs met in practice.

#include <cstdio>
#include <string>

#include "fuzz/cd_toc_input.h"

using tarn_fuzz::CdTocInput;

// Serialises one table of contents into a seed file; it returns false when the file cannot be
// opened or closing it fails.
static bool Write(const std::string& path, const CdTocInput& in) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const std::string s = in.Serialise();
  std::fwrite(s.data(), 1, s.size(), f);
  return std::fclose(f) == 0;
}

// The count is taken from the track list, so Serialise writes exactly one format and start record
// per track.
static CdTocInput Disc(int first, const std::vector<std::pair<uint8_t, int32_t>>& tracks, int32_t leadout) {
  CdTocInput in;
  in.first = first;
  in.count = static_cast<int>(tracks.size());
  in.leadout = leadout;
  for (const auto& [format, start] : tracks) {
    in.formats.push_back(format);
    in.starts.push_back(start);
  }
  return in;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string dir = argv[1];
  // Both codes stay below 8, so the drive's modulo leaves them unchanged.
  constexpr uint8_t A = 0, D = 3;  // audio, data
  bool ok = true;
  ok &= Write(dir + "/audio.toc", Disc(1, {{A, 0}, {A, 400}, {A, 1000}, {A, 1900}}, 2500));
  CdTocInput mixed = Disc(1, {{D, 0}, {A, 300}, {A, 800}}, 1400);
  mixed.shifts = {0, 4, -8, 400, -1200};
  ok &= Write(dir + "/mixed.toc", mixed);
  CdTocInput enhanced = Disc(1, {{A, 0}, {A, 500}, {D, 12400}}, 13000);
  enhanced.lastSession = 12400;
  ok &= Write(dir + "/enhanced.toc", enhanced);
  std::vector<std::pair<uint8_t, int32_t>> many;
  for (int i = 0; i < 99; ++i) many.push_back({A, i * 30});
  // The lead-out is 2970, 30 sectors after the last start of 2940, so each of the 99 tracks is 30
  // sectors long.
  ok &= Write(dir + "/99tracks.toc", Disc(1, many, 99 * 30));
  CdTocInput repeating = Disc(1, {{A, 0}, {A, 60}}, 200);
  repeating.flags = 2;
  repeating.shifts = {4, 8, -4};
  ok &= Write(dir + "/repeating.toc", repeating);
  CdTocInput failing = Disc(2, {{A, 0}, {A, 90}}, 300);
  // Reads past sector 150 fail and the drive reports a title; track numbers start at 2.
  failing.flags = 1 | 4;
  ok &= Write(dir + "/failing.toc", failing);
  return ok ? 0 : 1;
}
