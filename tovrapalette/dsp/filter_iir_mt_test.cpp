// A control thread turns every knob of the filters while the DSP thread reads: the requests are
// taken at block starts, and the output stays finite whatever the interleaving.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "tovrapalette/dsp/filter_dual_shelf.h"
#include "tovrapalette/dsp/filter_iir.h"
#include "tovrapalette/dsp/filter_test_support.h"

using namespace OrvaneSDK;

namespace {

TEST(FilterIIRThreads, ControlChangesDuringReads) {
  tarn_testing::NoiseSource noise;
  CtovraFilterEqBand band;
  CtovraFilterDualLowHighShelf width;
  band.SetSource(&noise);
  width.SetSource(&band);
  width.SetFrameSize(64, 2, 48000);

  std::atomic<bool> done{false};
  std::atomic<int> responses{0};
  std::atomic<uint32_t> changes{0};
  std::thread control([&] {
    for (uint32_t i = 0; !done.load(); ++i, ++changes) {
      band.Frequency(100 + (i * 37) % 15000);
      band.Amplitude(static_cast<int32_t>(i % 241) - 120);
      band.QValue(1 + i % 60);
      band.Kill((i / 50) % 2);
      band.Blend((i % 11) / 10.0f);
      width.FreqWidth(((i * 13) % 201) / 100.0f - 1.0f);
      width.Frequency(200 + (i * 91) % 8000);
      if (std::abs(width.GetResponse(1000)) < 100000 && std::abs(band.GetResponse(500)) < 100000) ++responses;
      std::this_thread::yield();
    }
  });

  std::vector<double> buf(64 * 2);
  bool finite = true;
  // Read on until the control thread has really run alongside, however the machine schedules it.
  for (int block = 0; block < 3000 || (changes.load() < 200 && block < 3000000); ++block) {
    width.ReadSamples(buf.data(), 64, 2);
    for (double v : buf) finite = finite && std::isfinite(v);
  }
  done = true;
  control.join();
  EXPECT_TRUE(finite);
  EXPECT_GT(responses.load(), 0);
}

}  // namespace
