#pragma once
// What the stage benches feed a stage with when it is timed alone: a block made once and handed out
// by a copy, so that the source costs a memcpy only; and the thread's own CPU clock, which a loaded
// machine taking the core away does not advance.

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tovrapalette/stream/pcm_stream.h"

namespace bench_audio {

// Hands out its block (white noise until a caller writes another block into Data()); a read longer
// than the block gets the block's length only.
class BlockSource : public OrvaneSDK::CtovraPCMStream {
 public:
  explicit BlockSource(uint32_t frames = 2048, uint32_t channels = 2) : m_block(size_t(frames) * channels) {
    uint64_t s = 1;
    for (double& x : m_block) {
      s = s * 6364136223846793005ULL + 1442695040888963407ULL;
      x = static_cast<double>(static_cast<int64_t>(s >> 11) - (int64_t{1} << 52)) / (1LL << 53);
    }
  }
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override {
    const size_t n = std::min(m_block.size(), static_cast<size_t>(frames) * channels);
    std::memcpy(buffer, m_block.data(), n * sizeof(double));
  }
  double* Data() { return m_block.data(); }

 private:
  std::vector<double> m_block;
};

inline double ThisThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

}  // namespace bench_audio
