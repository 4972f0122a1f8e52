// The short soak as a test: seconds of play (first argument, 30 by default) must tear no frame, and
// every gap in the sound must be a period the device itself counted as late (played as silence
// because the DSP thread had not finished it). Counts, not times: every frame that reached the
// device is checked. A loaded machine without real-time scheduling may make periods late; the
// audio path must still never lose or tear what it computed.
#include <cstdlib>

#include "player/testing/soak.h"

namespace {
tarn_testing::AlsaHome g_home(tarn_soak::SoakAlsaConfig());
}

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const tarn_soak::Figures f = tarn_soak::Run(g_home, seconds > 0 ? seconds : 30);
  tarn_soak::Print(f, seconds);
  if (!f.ok) return 2;
  return f.tornFrames == 0 && f.gaps <= f.latePeriods ? 0 : 1;
}
