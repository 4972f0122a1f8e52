// The engine's audio settings from arbitrary values: the input is split at its first five newlines
// into the texts of "sampleRate", "frameSize", "externalMixer", "output1", "output2" and
// "autoScan" (the last takes the rest, newlines and all), written through QSettings into a settings
// file in a private folder as a user's hand-edited file would hold them (a field that begins with
// byte 0x01 is stored as a byte array, the rest as text), then read by the engine. Traps when a value
// read leaves the set the engine can run with, or when saving the values and reading them again
// changes any of them.

#include <QByteArray>
#include <QSettings>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/engine.h"
#include "recordcase/recordcase.h"

namespace {

using namespace OrvaneSDK;

const char* const kKeys[] = {"sampleRate", "frameSize", "externalMixer", "output1", "output2", "autoScan"};
constexpr int kKeyCount = 6;

CtovraEngineTARN* g_engine = nullptr;
std::string g_home;

QSettings Settings() { return QSettings(QSettings::NativeFormat, QSettings::UserScope, "TARN", "TARN"); }

// A connection the engine may open: nothing, or its one card on channels 1 to 32, mono or stereo.
bool Allowed(const CtovraSoundcardConnection& c) {
  if (c.device == -1) return true;
  return c.device == 0 && c.first >= 1 && (c.count == 1 || c.count == 2) && c.first + c.count - 1 <= 32;
}

struct Values {
  uint32_t rate, frames;
  int32_t externalMixer, main, monitor, autoScan;
  bool operator==(const Values&) const = default;
};

Values Read() {
  return {g_engine->SampleRate(),           g_engine->FrameSize(),
          g_engine->ExternalMixer(),        g_engine->MainOutput().Packed(),
          g_engine->MonitorOutput().Packed(), g_engine->Recordcase() ? g_engine->Recordcase()->AutoScan() : 1};
}

void Check(const Values& v) {
  // Whether the device runs at this rate and frame size is asked of the device when it starts; the
  // settings only must not hand it a rate of zero or a size out of the 32-bit signed range.
  if (v.rate == 0 || v.rate > uint32_t(INT32_MAX)) __builtin_trap();
  if (v.frames > uint32_t(INT32_MAX)) __builtin_trap();
  if (v.externalMixer != 0 && v.externalMixer != 1) __builtin_trap();
  if (!Allowed(CtovraSoundcardConnection(v.main)) || !Allowed(CtovraSoundcardConnection(v.monitor))) __builtin_trap();
  if (v.autoScan != 0 && v.autoScan != 1) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The settings file goes to a private folder, never to the user's own preferences.
  char pattern[] = "/tmp/tarn-settings-fuzz-XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  g_home = pattern;
  setenv("XDG_CONFIG_HOME", g_home.c_str(), 1);
  setenv("HOME", g_home.c_str(), 1);
  g_engine = CtovraEngineTARN::Create();
  if (!g_engine) std::abort();
  std::atexit([] {
    CtovraEngineTARN::Release(g_engine);
    std::system(("rm -rf '" + g_home + "'").c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
  {
    QSettings settings = Settings();
    settings.clear();
    qsizetype at = 0;
    for (int k = 0; k < kKeyCount && at <= input.size(); ++k) {
      qsizetype end = k + 1 < kKeyCount ? input.indexOf('\n', at) : -1;
      if (end < 0) end = input.size();
      const QByteArray field = input.mid(at, end - at);
      if (field.startsWith('\x01'))
        settings.setValue(kKeys[k], field.mid(1));
      else
        settings.setValue(kKeys[k], QString::fromUtf8(field));
      at = end + 1;
    }
    settings.sync();
  }
  g_engine->LoadSettings();
  const Values first = Read();
  Check(first);
  // What is saved reads back as the same values.
  g_engine->SaveSettings();
  g_engine->LoadSettings();
  if (!(Read() == first)) __builtin_trap();
  return 0;
}
