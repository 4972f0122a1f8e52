// The tempo passes and the beat grid on generated signals fed straight to the analysis.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tovrapalette/analysis/testing/beat_signals.h"
#include "tovrapalette/analysis/testing/fake_input.h"
#include "tovrapalette/testing/temp_dir.h"

using namespace tarn_testing;
using OrvaneSDK::CtovraBPMExtract;

namespace {

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

int64_t BigEndian(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return static_cast<int64_t>(v);
}

TEST(BpmCore, FindsTheTempoOfClickTracks) {
  for (double bpm : {70.0, 95.0, 120.0, 128.0, 140.0, 174.0}) {
    FakeInputExtract x;
    BeatSpec spec;
    spec.bpm = bpm;
    spec.seconds = 60;
    x.SetSignal(MakeBeats(spec));
    EXPECT_TRUE(x.Extract(1, nullptr, "clicks", 0, 0, 1, 0, 0, nullptr)) << bpm << " status " << x.Status();
    EXPECT_NEAR(FoldTempo(bpm), x.FoundBpm(), 0.25) << bpm;
  }
}

}  // namespace
