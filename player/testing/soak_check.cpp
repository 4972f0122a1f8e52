// The short soak as a test: seconds of play (first argument, 30 by default) while the analysis scan
// works through generated tracks (second argument, 20 by default) and the reader pages through a
// library of generated rows (third argument, 100,000 by default). It must tear no frame, every gap in
// the sound must be a period the device itself counted as late (played as silence because the DSP
// thread had not finished it), the audio thread must make no allocation, lock, wait, sleep or file
// I/O, and the scan and the page views must have done their work. Counts, not times: every frame
// that reached the device is checked. A loaded machine may make periods late; the audio path must
// still never lose or tear what it computed.
#include <cstdlib>

#include "player/testing/soak.h"

namespace {
tarn_testing::AlsaHome g_home(tarn_soak::SoakAlsaConfig());
}

int main(int argc, char** argv) {
  const int seconds = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 30;
  tarn_soak::LibraryLoad load;
  load.scanTracks = argc > 2 ? std::atoi(argv[2]) : 20;
  load.libraryRows = argc > 3 ? std::atoi(argv[3]) : 100000;
  const tarn_soak::Figures f = tarn_soak::Run(g_home, seconds, load);
  tarn_soak::Print(f, seconds);
  if (!f.ok) return 2;
  const tarn_soak::LibraryFigures& l = f.library;
  const bool libraryWorked = (load.scanTracks <= 0 || l.measured + l.scanned > 0) &&
                             (load.libraryRows <= 0 || (l.pages > 0 && l.rowsSeen >= uint64_t(load.libraryRows) && l.emptyRows == 0));
  const bool watched = f.rtFrames > 0 || !tarn_testing::RtChecker::Watches(tarn_testing::RtChecker::kAlloc);
  return f.tornFrames == 0 && f.gaps <= f.latePeriods && f.rtCalls == 0 && watched && libraryWorked ? 0 : 1;
}
