#pragma once
// A test's own ALSA configuration, so real ALSA output runs without a sound card: an .asoundrc in a
// private HOME holding the PCM definitions the test passes in. "$DIR" in that text stands for the
// private folder, where file PCMs put what they played for the test to read back.
//
// ALSA reads its configuration once per process, so a test makes its AlsaHome a global that is in
// place before main.

#include <alsa/asoundlib.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tovrapalette/testing/temp_dir.h"

namespace tarn_testing {

class AlsaHome {
 public:
  explicit AlsaHome(std::string pcms) {
    const std::string placeholder = "$DIR";
    for (size_t at = pcms.find(placeholder); at != std::string::npos;
         at = pcms.find(placeholder, at + dir.path().size()))
      pcms.replace(at, placeholder.size(), dir.path());
    std::ofstream rc(dir.file(".asoundrc"));
    rc << pcms;
    rc.close();
    setenv("HOME", dir.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    snd_config_update_free_global();
  }

  // The bytes of a file in the private folder.
  std::vector<char> Read(const char* name) const {
    std::ifstream f(dir.file(name), std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  TempDir dir;
};

}  // namespace tarn_testing
