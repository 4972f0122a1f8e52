// A file added to the library, read as each file kind reads a new track: the stream measured and
// its tags (ID3v1, ID3v2, RIFF and AIFF chunks) read. The bytes become a file of each extension.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "recordcase/track_kinds.h"
#include "tovrapalette/file/file.h"

using namespace Orvane::Recordcase;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const char* ext : {"mp3", "wav", "aiff"}) {
    const std::string path = OrvaneSDK::CtovraFile::GetTempDirectory() + "fuzz-track-" + std::to_string(getpid()) + "." + ext;
    FILE* f = OrvaneSDK::CtovraFile::CreateTempFile(path.c_str());
    if (!f) return 0;
    if (size) fwrite(data, 1, size, f);
    fclose(f);
    OVTrackImplKind* track = nullptr;
    if (ext[0] == 'm')
      track = new OVTrackImplMp3();
    else
      track = new OVTrackImplWav();
    track->RestoreFrom(path.c_str());
    char text[256];
    track->Path(text, sizeof text);
    track->Release();
    unlink(path.c_str());
  }
  return 0;
}
