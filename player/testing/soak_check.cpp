// The short soak as a test: seconds of play (first argument, 30 by default) must lose no period to
// silence and tear no frame. Counts, not times: every frame that reached the device is checked.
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
  return f.tornFrames == 0 && f.gaps == 0 && f.latePeriods == 0 ? 0 : 1;
}
