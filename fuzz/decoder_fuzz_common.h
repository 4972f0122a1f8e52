#pragma once
// Shared by the decoder fuzzers: the input bytes become a file of the temporary folder, which the
// decoder master opens and reads through in every way the players use.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tovrapalette/file/file.h"
#include "tovrapalette/stream/decoder_master.h"

namespace tarn_fuzz {

inline void DecodeBytes(const uint8_t* data, size_t size, const char* extension) {
  static const std::string path = OrvaneSDK::CtovraFile::GetTempDirectory() + "fuzz-input." + extension;
  FILE* f = OrvaneSDK::CtovraFile::CreateTempFile(path.c_str());
  if (!f) return;
  if (size) fwrite(data, 1, size, f);
  fclose(f);

  constexpr uint32_t kBlock = 2048;
  constexpr int64_t kMaxFrames = 10 * 48000;  // bounded work per input
  std::vector<double> d(kBlock * 2);
  std::vector<int16_t> s(kBlock * 2);
  for (int mode : {0, 1}) {
    OrvaneSDK::CtovraDecoderMaster m;
    m.SetFrameSize(kBlock, 2, 44100);
    if (!m.Open(path.c_str(), mode)) continue;
    for (int i = 0; i < 100000 && m.Idle(); ++i) {
    }
    const int64_t length = std::min(m.GetLength(), kMaxFrames);
    for (int64_t p = 0; p < length + kBlock; p += kBlock) m.ReadSamples(d.data(), kBlock, 2);
    for (int64_t p : {length / 3, length - 1, int64_t(0), length / 2}) {
      m.SetPosition(p);
      m.ReadSamples(s.data(), kBlock, 2);
      m.ReadSamples(d.data(), kBlock, 1);
    }
    m.ChangeDirection();
    for (int i = 0; i < 4; ++i) m.ReadSamples(d.data(), kBlock, 2);
    m.Close();
  }
  unlink(path.c_str());
}

}  // namespace tarn_fuzz
