#pragma once
// A test's own ALSA configuration, so real ALSA output runs without a sound card: an .asoundrc in a
// private HOME holding the PCM definitions the test passes in. "$DIR" in that text stands for the
// private folder, where file PCMs put what they played for the test to read back.
//
// ALSA reads its configuration once per process, so a test makes its AlsaHome a global that is in
// place before main.

#include <alsa/asoundlib.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tovrapalette/testing/temp_dir.h"

namespace tarn_testing {

class AlsaHome {
 public:
  explicit AlsaHome(std::string pcms) : m_home(Get("HOME")), m_configHome(Get("XDG_CONFIG_HOME")) {
    Write(std::move(pcms));
    setenv("HOME", dir.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    snd_config_update_free_global();
  }
  // A test's own AlsaHome hands the process back as it found it: the folders it had, and ALSA
  // reading their configuration again, not the PCMs of a folder that is gone.
  ~AlsaHome() {
    Restore("HOME", m_home);
    Restore("XDG_CONFIG_HOME", m_configHome);
    snd_config_update_free_global();
  }
  AlsaHome(const AlsaHome&) = delete;
  AlsaHome& operator=(const AlsaHome&) = delete;

  // Other PCMs from now on (cards plugged in or taken out between two starts), the settings kept.
  void Replace(std::string pcms) {
    Write(std::move(pcms));
    snd_config_update_free_global();
  }

  // The bytes of a file in the private folder.
  std::vector<char> Read(const char* name) const {
    std::ifstream f(dir.file(name), std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  // The same bytes as the float samples a file PCM wrote (a partial sample at the end is dropped).
  std::vector<float> ReadFloats(const char* name) const {
    const std::vector<char> raw = Read(name);
    std::vector<float> pcm(raw.size() / sizeof(float));
    std::memcpy(pcm.data(), raw.data(), pcm.size() * sizeof(float));
    return pcm;
  }

  // At most `count` float samples from sample `first` on (fewer where the file ends before). A
  // capture that keeps growing while a test runs is read only as far as the test looks at it.
  std::vector<float> ReadFloats(const char* name, size_t first, size_t count) const {
    std::ifstream f(dir.file(name), std::ios::binary);
    std::vector<float> pcm(count);
    f.seekg(std::streamoff(first * sizeof(float)));
    f.read(reinterpret_cast<char*>(pcm.data()), std::streamsize(count * sizeof(float)));
    pcm.resize(f ? count : size_t(std::max<std::streamsize>(f.gcount(), 0)) / sizeof(float));
    return pcm;
  }

  TempDir dir;

 private:
  struct Saved {
    bool set = false;
    std::string value;
  };
  static Saved Get(const char* name) {
    const char* v = getenv(name);
    return v ? Saved{true, v} : Saved{};
  }
  static void Restore(const char* name, const Saved& saved) {
    if (saved.set)
      setenv(name, saved.value.c_str(), 1);
    else
      unsetenv(name);
  }

  Saved m_home, m_configHome;

  void Write(std::string pcms) {
    const std::string placeholder = "$DIR";
    for (size_t at = pcms.find(placeholder); at != std::string::npos;
         at = pcms.find(placeholder, at + dir.path().size()))
      pcms.replace(at, placeholder.size(), dir.path());
    // The machine's own default output (a sound server, speakers) is no test's: unless the test
    // gives one, "default" names a card that does not exist, does not open and is not listed.
    if (pcms.find("pcm.!default") == std::string::npos && pcms.find("pcm.default") == std::string::npos)
      pcms += "pcm.!default {\n  type hw\n  card \"TarnNoSuchCard\"\n  hint.show off\n}\n";
    std::ofstream rc(dir.file(".asoundrc"));
    rc << pcms;
  }
};

// The configuration of a PCM that writes what it plays, as raw frames, into $DIR/<file>: over a
// null sink of `channels` channels (0: whatever count it is opened with). A description shows it in
// the device list under that name (the engine takes the controller's sound card by it).
inline std::string FilePcm(const std::string& name, const std::string& file, int channels,
                           const std::string& description = "") {
  std::string pcm = "pcm." + name + " {\n  type file\n";
  if (channels > 0) {
    pcm += "  slave.pcm {\n    type multi\n    slaves.a.pcm null\n    slaves.a.channels " +
           std::to_string(channels) + "\n    bindings {";
    for (int c = 0; c < channels; ++c) pcm += " " + std::to_string(c) + " { slave a channel " + std::to_string(c) + " }";
    pcm += " }\n  }\n";
  } else {
    pcm += "  slave.pcm null\n";
  }
  pcm += "  file \"$DIR/" + file + "\"\n  format raw\n";
  if (!description.empty()) pcm += "  hint { show on description \"" + description + "\" }\n";
  return pcm + "}\n";
}

}  // namespace tarn_testing
