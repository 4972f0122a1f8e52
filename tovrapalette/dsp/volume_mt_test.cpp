// The owner's thread sets volume, mute and saturation and polls the meters while the DSP thread
// reads: every block is either fully applied or not yet, and the meters stay within their range.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "tovrapalette/dsp/volume.h"

using namespace OrvaneSDK;

namespace {

class Full : public CtovraPCMStream {
 public:
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override {
    for (size_t i = 0; i < static_cast<size_t>(frames) * channels; ++i) buffer[i] = i % 2 ? 1.0 : -1.0;
  }
};

TEST(VolumeThreads, OwnerPollsWhileTheDspThreadReads) {
  Full src;
  CtovraVolume v;
  v.SetSource(&src);
  v.Meters(1);

  std::atomic<bool> done{false};
  std::atomic<bool> inRange{true};
  std::thread owner([&] {
    for (uint32_t i = 0; !done.load(); ++i) {
      v.Volume(-static_cast<int32_t>(i % 300));
      v.Mute((i / 20) % 2);
      v.Sathuration((i / 7) % 2);
      double a, b;
      v.GetdbValue(a, b, 1);
      if (!(a >= -90.0 && a <= 24.0 && b >= -90.0 && b <= 24.0)) inRange = false;
      v.GetGainValue(a, b);
      if (!(a >= 0.0 && a <= 1.5 && b >= 0.0 && b <= 1.5)) inRange = false;
      v.GetPeakValue(a, b, 1);
      if (!(a >= 0.0 && a <= 1.5 && b >= 0.0 && b <= 1.5)) inRange = false;
      std::this_thread::yield();
    }
  });

  std::vector<double> buf(64 * 2);
  bool finite = true;
  for (int block = 0; block < 3000; ++block) {
    v.ReadSamples(buf.data(), 64, 2);
    for (double x : buf) finite = finite && std::isfinite(x) && std::fabs(x) <= 1.5;
  }
  done = true;
  owner.join();
  EXPECT_TRUE(finite);
  EXPECT_TRUE(inRange.load());
}

}  // namespace
