// Writes the seed inputs of the library-blob fuzzers: Cues blobs and beat-grid blobs as the library
// stores them. Usage: make_record_seeds <cue corpus> <grid corpus>
#include <cstdio>
#include <string>
#include <vector>

#include "recordcase/cue.h"

using namespace Orvane::Recordcase;

namespace {

bool Write(const std::string& path, const std::vector<char>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// Builds a 4-byte big-endian count followed by 20-byte records; for i = 1 the record holds 2,
// 44100 and 66150, and even records end in 0.
std::vector<char> Cues(int n) {
  std::vector<char> b(4 + 20 * size_t(n));
  PutBigEndian32(b.data(), n);
  for (int i = 0; i < n; ++i) {
    PutBigEndian32(b.data() + 4 + 20 * i, 1 + i % 3);
    PutBigEndian64(b.data() + 8 + 20 * i, 44100LL * i);
    PutBigEndian64(b.data() + 16 + 20 * i, i % 2 ? 44100LL * i + 22050 : 0);
  }
  return b;
}

// Lays out n big-endian 8-byte entries, then a 256-byte zeroed text area; entry i is 4410 + hb *
// i, negated when i is a multiple of 8.
std::vector<char> Grid(int n, int rate, int hb, const char* bpm) {
  std::vector<char> b(size_t(n) * 8 + 256, 0);
  for (int i = 0; i < n; ++i) PutBigEndian64(b.data() + 8 * i, (i % 8 == 0 ? -1 : 1) * (4410LL + int64_t(hb) * i));
  std::string text = "audiostart:0 synclength:" + std::to_string(hb) + " smplrate:" + std::to_string(rate) +
                     " bpm:" + bpm + " listsize:" + std::to_string(n) + " numtrig:0 ";
  // At most 255 bytes are copied, so the text area's last byte stays zero.
  text.copy(b.data() + size_t(n) * 8, std::min<size_t>(text.size(), 255));
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly two corpus folders are required, otherwise the exit code is 2.
  if (argc != 3) return 2;
  const std::string cues = argv[1], grid = argv[2];
  // With &&, the first failed write skips all later seeds.
  bool ok = Write(cues + "/none", Cues(0)) && Write(cues + "/one", Cues(1)) && Write(cues + "/five", Cues(5));
  ok = ok && Write(grid + "/regular", Grid(14, 44100, 11025, "120.0")) &&
       Write(grid + "/fast48k", Grid(40, 48000, 8000, "180.5")) && Write(grid + "/empty", Grid(0, 44100, 0, "0"));
  return ok ? 0 : 1;
}
