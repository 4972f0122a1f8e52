// The beat-grid blob of a library track as the loop deck reads it when the track loads: the records,
// the text block's fields (list size, sample rate, beat length, tempo) are all outside bytes. After
// the load the grid is used the ways the deck uses it: half-beat lookups, loops, jumps and shifts.

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "player/player_loop_test_support.h"
#include "tovrapalette/file/file.h"

using namespace OrvaneSDK;
using namespace player_testing;

namespace {

const std::string& TrackFile() {
  static const std::string path = [] {
    std::string p = CtovraFile::GetTempDirectory() + "fuzz-grid-" + std::to_string(getpid()) + ".wav";
    WriteWav(p, 44100, 2, 44100 * 4, [](int64_t k, int) { return (k % 100) / 200.0; });
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static LoopRig* rig = new LoopRig();
  auto* track = new GridTrack();
  track->SetLocationFromPath(TrackFile().c_str());
  track->SetBeatData(std::vector<char>(data, data + size));
  rig->Load(track);
  for (int64_t p : {int64_t(0), int64_t(1000), int64_t(44100), int64_t(44100 * 3), int64_t(-5), int64_t(1) << 40}) {
    int bar = 0;
    rig->deck.FindHalfBeatPosition(p, &bar);
  }
  rig->deck.OnCommand(PLYCMD_CREATELOOP, 4, 0);
  rig->deck.OnCommand(PLYCMD_JUMPBEATS, IntToParam(-3), 0);
  rig->deck.OnCommand(PLYCMD_SHIFTGRID, IntToParam(7), 0);
  rig->deck.OnCommand(PLYCMD_BPMUP, 0, 0);
  rig->deck.OnCommand(CMD_NOTEON, MidiParam(1, NOTE_UNLOAD), 127);
  rig->deck.RunPosted();
  track->Release();
  return 0;
}
