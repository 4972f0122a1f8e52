// The audio settings in the per-user preferences and the configuration of the sound card from them.

#include <QSettings>
#include <QString>
#include <QVariant>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "engine/engine.h"
#include "recordcase/recordcase.h"
#include "tovrapalette/stream/decoder.h"

namespace OrvaneSDK {

namespace {

constexpr uint32_t kDefaultRate = 48000;
constexpr uint32_t kDefaultFrameSize = 2048;
const CtovraSoundcardConnection kDefaultMain(0, 1, 2);
const CtovraSoundcardConnection kDefaultMonitor(0, 5, 2);
const CtovraSoundcardConnection kNotConnected(-1, 0, 0);
// Device types that always run at their own frame size.
constexpr int kFixedFrameType = 16;
// The highest channel an output may use.
constexpr int kMaxChannel = 32;
// The card last chosen in the preferences, by its identifier: the one played when the controller's
// own card is absent.
constexpr const char* kChosenCardKey = "soundCard";

QSettings OpenSettings() { return QSettings(QSettings::NativeFormat, QSettings::UserScope, "TARN", "TARN"); }

// A stored decimal number; nothing when the key is absent or its text is not a whole number in the
// 32-bit range, so that the caller keeps its default.
std::optional<int32_t> ReadNumber(QSettings& settings, const char* key) {
  const QVariant v = settings.value(key);
  if (!v.isValid()) return std::nullopt;
  const QByteArray text = v.toString().trimmed().toLatin1();
  if (text.isEmpty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(text.constData(), &end, 10);
  if (errno != 0 || !end || *end != 0 || n < INT32_MIN || n > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(n);
}

void WriteNumber(QSettings& settings, const char* key, long value, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  settings.setValue(key, QString::fromLatin1(text));
}

// A connection as it can be opened: the engine's only card (or none), channels 1 to 32, mono or
// stereo.
bool Plausible(const CtovraSoundcardConnection& c) {
  if (c.device == -1) return true;
  if (c.device != 0) return false;
  return c.first >= 1 && (c.count == 1 || c.count == 2) && c.first + c.count - 1 <= kMaxChannel;
}

}  // namespace

void CtovraEngineTARN::LoadSettings() {
  m_dwSampleRate = kDefaultRate;
  m_dwFrameSize = kDefaultFrameSize;
  m_lExternalMixer = 0;
  std::snprintf(m_szDeviceId, sizeof m_szDeviceId, "%s", m_szDefaultDeviceId);
  m_connections[0] = kDefaultMain;
  if (m_pRecordcase) m_pRecordcase->SetAutoScan(1);
  m_connections[1] = kDefaultMonitor;

  QSettings settings = OpenSettings();
  // A value that does not parse, or could never run, keeps its default.
  // A rate no device serves would pace the silent device by a period of hours or of nanoseconds.
  if (auto v = ReadNumber(settings, "sampleRate");
      v && *v >= int32_t(CtovraDecoder::kMinSampleRate) && *v <= int32_t(CtovraDecoder::kMaxSampleRate))
    m_dwSampleRate = uint32_t(*v);
  if (auto v = ReadNumber(settings, "frameSize"); v && *v >= 0) m_dwFrameSize = uint32_t(*v);
  if (auto v = ReadNumber(settings, "externalMixer")) m_lExternalMixer = *v == 1 ? 1 : 0;
  if (auto v = ReadNumber(settings, "output1"); v && Plausible(CtovraSoundcardConnection(*v)))
    m_connections[0] = CtovraSoundcardConnection(*v);
  if (auto v = ReadNumber(settings, "output2"); v && Plausible(CtovraSoundcardConnection(*v)))
    m_connections[1] = CtovraSoundcardConnection(*v);
  if (auto v = ReadNumber(settings, "autoScan"); v && m_pRecordcase) m_pRecordcase->SetAutoScan(*v);
  // An identifier too long to be one is no card.
  m_szChosenDeviceId[0] = 0;
  const QByteArray chosen = settings.value(kChosenCardKey).toString().toUtf8();
  if (size_t(chosen.size()) < sizeof m_szChosenDeviceId)
    std::snprintf(m_szChosenDeviceId, sizeof m_szChosenDeviceId, "%s", chosen.constData());
}

void CtovraEngineTARN::SaveSettings() {
  QSettings settings = OpenSettings();
  WriteNumber(settings, "sampleRate", long(m_dwSampleRate), "%ld");
  WriteNumber(settings, "frameSize", long(m_dwFrameSize), "%ld");
  WriteNumber(settings, "externalMixer", long(m_lExternalMixer), "%ld");
  // Signed 32-bit: a connection to nothing is stored as -65536.
  WriteNumber(settings, "output1", long(m_connections[0].Packed()), "%ld");
  WriteNumber(settings, "output2", long(m_connections[1].Packed()), "%ld");
  WriteNumber(settings, "autoScan", long(m_pRecordcase ? m_pRecordcase->AutoScan() : 1), "%ld");
  if (m_szChosenDeviceId[0]) settings.setValue(kChosenCardKey, QString::fromUtf8(m_szChosenDeviceId));
  settings.sync();
}

void CtovraEngineTARN::OpenSoundcard() {
  if (m_szDefaultDeviceId[0]) {
    InitializeSoundcards();
    return;
  }
  // Without the controller's card: the card last chosen, else the system's default output, else
  // silence. What failed on the way is told once, by the event below, not as one alert per attempt.
  m_lHoldErrors.store(1, std::memory_order_relaxed);
  bool playing = m_szChosenDeviceId[0] && IndexOfDevice(m_szChosenDeviceId) >= 0 && TrySoundcard(m_szChosenDeviceId);
  if (!playing) playing = TrySoundcard(kSystemDefaultDeviceId);
  if (!playing) {
    std::snprintf(m_szDeviceId, sizeof m_szDeviceId, "%s", kNoSoundDeviceId);
    InitializeSoundcards();
  }
  m_lHoldErrors.store(0, std::memory_order_relaxed);
  // A default the configuration does not describe is missing from the list; the preferences show
  // the card that plays.
  if (playing && IndexOfDevice(m_szDeviceId) < 0) {
    m_deviceIds.emplace_back(m_szDeviceId);
    m_deviceNames.emplace_back(kSystemDefaultDeviceName);
  }
  if (!playing) SendEvent(ENGEVT_NOSOUNDCARD, 1, 0);
}

bool CtovraEngineTARN::TrySoundcard(const char* identifier) {
  // A card that does not open leaves the settings as they were for the next one.
  const uint32_t rate = m_dwSampleRate, frames = m_dwFrameSize;
  const CtovraSoundcardConnection main = m_connections[0], monitor = m_connections[1];
  std::snprintf(m_szDeviceId, sizeof m_szDeviceId, "%s", identifier);
  if (InitializeSoundcards()) return true;
  UninitializeSoundcards();
  m_dwSampleRate = rate;
  m_dwFrameSize = frames;
  m_connections[0] = main;
  m_connections[1] = monitor;
  return false;
}

void CtovraEngineTARN::DropMissingOutputs() {
  uint32_t mono = 0;
  m_apSoundcards[0]->EnumerateOutputs(&CountChannels, &mono);
  for (CtovraSoundcardConnection& c : m_connections)
    if (c.device == 0 && int(c.first) + int(c.count) - 1 > int(mono)) c = kNotConnected;
}

int CtovraEngineTARN::InitializeSoundcards() {
  CtovraSoundcard* card = m_apSoundcards[0];
  if (!card->Initialize(m_szDeviceId, m_pContext)) return 0;
  // The stored outputs fit the controller's card (the monitor on channels 5-6): on a real card of
  // another kind, one beyond its channels is not connected instead of refused at every start. The
  // silent device takes any channel, and the outputs must survive its stand-in for a lost card.
  if (CtovraSoundcard::GetTypeFromId(m_szDeviceId) != CtovraSoundcard::TYPE_NULL &&
      std::strcmp(m_szDeviceId, m_szDefaultDeviceId) != 0)
    DropMissingOutputs();
  if (!card->SampleRateSupported(m_dwSampleRate)) {
    m_dwSampleRate = 44100;
    if (!card->SampleRateSupported(m_dwSampleRate)) {
      m_dwSampleRate = 48000;
      if (!card->SampleRateSupported(m_dwSampleRate)) {
        Error(ERR_SAMPLERATE);
        return 0;
      }
    }
  }
  return StartSoundcards();
}

int CtovraEngineTARN::StartSoundcards() {
  CtovraSoundcard* card = m_apSoundcards[0];
  if (!card->Device()) return 0;
  uint32_t def = 0;
  card->FrameSizeRange(m_dwFrameMin, m_dwFrameMax, def, m_dwFrameStep);
  if (m_dwFrameSize == 0) m_dwFrameSize = def;
  if (m_dwFrameSize < m_dwFrameMin) m_dwFrameSize = m_dwFrameMin;
  if (m_dwFrameSize > m_dwFrameMax) m_dwFrameSize = m_dwFrameMax;
  if (CtovraSoundcard::GetTypeFromId(m_szDeviceId) == kFixedFrameType) m_dwFrameSize = def;
  if (!MakeConnections()) return 0;
  if (!card->Start(m_dwFrameSize, m_dwSampleRate, &m_mux)) {
    StopSoundcards();
    return 0;
  }
  m_dwFrameSize = card->FrameSize();
  return 1;
}

void CtovraEngineTARN::StopSoundcards() {
  CtovraSoundcard* card = m_apSoundcards[0];
  if (!card->Device()) return;
  card->Stop();
  CloseConnections();
}

void CtovraEngineTARN::UninitializeSoundcards() {
  StopSoundcards();
  if (m_apSoundcards[0]->Device()) m_apSoundcards[0]->Uninitialize();
}

ItovraPCMStream* CtovraEngineTARN::StreamFor(int which) {
  if (m_lExternalMixer) return which == 0 ? m_pPlayerA->Output() : m_pPlayerB->Output();
  return which == 0 ? static_cast<ItovraPCMStream*>(&m_pMixer->Master()) : &m_pMixer->Monitor();
}

int CtovraEngineTARN::MakeConnections() {
  for (int which = 0; which < 2; ++which) {
    const CtovraSoundcardConnection& c = m_connections[which];
    if (c.device != 0) continue;  // not connected, or no such card
    if (m_apSoundcards[0]->OpenOutput(c.first, c.count, StreamFor(which))) continue;
    // The main output decides; a monitor the device cannot carry (a stereo device and the monitor
    // on channels 5-6) must not silence the main output as well.
    if (which == 0) return 0;
  }
  return 1;
}

void CtovraEngineTARN::CloseConnections() {
  for (const CtovraSoundcardConnection& c : m_connections)
    if (c.device == 0) m_apSoundcards[0]->CloseOutput(c.first);
}

void CtovraEngineTARN::SetOutputConnection(int which, int32_t packed) {
  const CtovraSoundcardConnection wanted(packed);
  StopSoundcards();
  for (CtovraSoundcardConnection& c : m_connections)
    if (c.ConflictsWith(wanted)) c = kNotConnected;
  m_connections[which ? 1 : 0] = wanted;
  StartSoundcards();
}

void CtovraEngineTARN::ChooseSoundcard(uint32_t index) {
  if (index >= m_deviceIds.size() || m_deviceIds[index] == m_szDeviceId) return;
  ChangeSoundcard(index);
  if (m_deviceIds[index] == m_szDeviceId) {
    std::snprintf(m_szChosenDeviceId, sizeof m_szChosenDeviceId, "%s", m_szDeviceId);
    SendEvent(ENGEVT_NOSOUNDCARD, 0, 0);
  } else {
    // The card before is back: the preferences must not keep showing the one that failed.
    const int32_t now = IndexOfDevice(m_szDeviceId);
    ReportDevice(now < 0 ? int32_t(m_deviceIds.size()) : now);
  }
  // The outputs of the card in use and its connections, which the switch may have changed.
  EnumOutputs();
  SendEvent(ENGEVT_MAINOUTPUT, IntToParam(m_connections[0].Packed()), 0);
  SendEvent(ENGEVT_MONITOROUTPUT, IntToParam(m_connections[1].Packed()), 0);
}

void CtovraEngineTARN::ChangeSoundcard(uint32_t index) {
  if (index >= m_deviceIds.size()) return;
  if (m_deviceIds[index] == m_szDeviceId) return;
  UninitializeSoundcards();
  char saved[kIdSize];
  std::snprintf(saved, sizeof saved, "%s", m_szDeviceId);
  // The new card may have dropped outputs it lacks before it failed; the old one gets its own back.
  const CtovraSoundcardConnection main = m_connections[0], monitor = m_connections[1];
  std::snprintf(m_szDeviceId, sizeof m_szDeviceId, "%s", m_deviceIds[index].c_str());
  if (InitializeSoundcards()) {
    ReportDevice(int32_t(index));
    return;
  }
  UninitializeSoundcards();
  std::snprintf(m_szDeviceId, sizeof m_szDeviceId, "%s", saved);
  m_connections[0] = main;
  m_connections[1] = monitor;
  InitializeSoundcards();
}

void CtovraEngineTARN::ReportDevice(int32_t index) {
  CtovraSoundcard* card = m_apSoundcards[0];
  SendEvent(ENGEVT_SOUNDCARDSELECT, IntToParam(index), 0);
  SendEvent(ENGEVT_DRIVERTYPE, CtovraSoundcard::GetTypeFromId(m_szDeviceId) == kFixedFrameType ? 1 : 0, 0);
  SendEvent(ENGEVT_FRAMEMIN, m_dwFrameMin, 0);
  SendEvent(ENGEVT_FRAMEMAX, m_dwFrameMax, 0);
  SendEvent(ENGEVT_FRAMESTEP, m_dwFrameStep, 0);
  SendEvent(ENGEVT_FRAMESIZE, m_dwFrameSize, 0);
  SendEvent(ENGEVT_RATESCLEAR, 0, 0);
  if (card->Device() && card->SampleRateSupported(44100)) SendEvent(ENGEVT_RATEADD, 44100, 0);
  if (card->Device() && card->SampleRateSupported(48000)) SendEvent(ENGEVT_RATEADD, 48000, 0);
  SendEvent(ENGEVT_RATE, m_dwSampleRate, 0);
}

int CtovraEngineTARN::CountChannels(const char*, unsigned short, unsigned short count, void* counter) {
  if (count == 1 && counter) ++*static_cast<uint32_t*>(counter);
  return 1;
}

void CtovraEngineTARN::EnumOutputs() {
  SendEvent(ENGEVT_OUTPUTSCLEAR, 0, 0);
  SendEvent(ENGEVT_OUTPUTADD, reinterpret_cast<uintptr_t>("No Connection"), IntToParam(kNotConnected.Packed()));
  uint32_t mono = 0;
  if (m_apSoundcards[0]->Device()) m_apSoundcards[0]->EnumerateOutputs(&CountChannels, &mono);
  const int n = int(mono % 256);
  char text[64];
  for (int c = 1; c <= n; c += 2) {
    std::snprintf(text, sizeof text, "Master Channels %d and %d (Stereo)", c, c + 1);
    SendEvent(ENGEVT_OUTPUTADD, reinterpret_cast<uintptr_t>(text),
              IntToParam(CtovraSoundcardConnection(0, uint8_t(c), 2).Packed()));
    std::snprintf(text, sizeof text, "Master Channel %d (Mono)", c);
    SendEvent(ENGEVT_OUTPUTADD, reinterpret_cast<uintptr_t>(text),
              IntToParam(CtovraSoundcardConnection(0, uint8_t(c), 1).Packed()));
    std::snprintf(text, sizeof text, "Master Channel %d (Mono)", c + 1);
    SendEvent(ENGEVT_OUTPUTADD, reinterpret_cast<uintptr_t>(text),
              IntToParam(CtovraSoundcardConnection(0, uint8_t(c + 1), 1).Packed()));
  }
}

}  // namespace OrvaneSDK
