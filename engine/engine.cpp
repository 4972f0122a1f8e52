// Construction, start-up and shut-down of the engine, and the device enumeration.

#include "engine/engine.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "recordcase/reader.h"
#include "recordcase/recordcase.h"
#include "recordcase/track.h"
#include "tovrapalette/base/thread.h"

OrvaneSDK::CtovraEngineTARN* GpEngine = nullptr;

namespace OrvaneSDK {

using Orvane::Recordcase::OVReader;
using Orvane::Recordcase::OVRecordcase;
using Orvane::Recordcase::OVTrack;

namespace {
// The silent device plus every real device kind.
constexpr uint32_t kAllDeviceTypes = 71;
}  // namespace

CtovraEngineTARN* CtovraEngineTARN::Create() { return new (std::nothrow) CtovraEngineTARN(); }

void CtovraEngineTARN::Release(CtovraEngineTARN* engine) { delete engine; }

CtovraEngineTARN::CtovraEngineTARN()
    : CtovraCommandTargetDefault(SRC_ENGINE), m_autoPlay(this), m_deviceIds(20), m_deviceNames(20) {
  m_connections[0] = CtovraSoundcardConnection(-1, 0, 0);
  m_connections[1] = CtovraSoundcardConnection(-1, 0, 0);

  m_pPlayerA = new CtovraPlayerLoop(SRC_PLAYERA, 3);
  m_pPlayerB = new CtovraPlayerLoop(SRC_PLAYERB, 3);
  m_pMixer = new CtovraMixerDJ(SRC_MIXER);

  OVRecordcase::Create(SRC_RECORDCASE, &m_pRecordcase);
  OVReader::Create(SRC_READER, &m_pReader);

  m_apMidiTargets[1] = m_pPlayerA;
  m_apMidiTargets[2] = m_pPlayerB;
  m_apMidiTargets[3] = m_pMixer;
  m_apMidiTargets[4] = m_pReader;
  m_apMidiTargets[5] = m_pRecordcase;

  m_apSoundcards[0] = new CtovraSoundcard(&m_mux, this);
  std::snprintf(m_szDeviceId, sizeof m_szDeviceId, "%s", kNoSoundDeviceId);

  m_connections[0] = CtovraSoundcardConnection(0, 1, 2);

  m_pMixer->Channel(0).SetSource(m_pPlayerA->Output());
  m_pMixer->Channel(1).SetSource(m_pPlayerB->Output());
}

CtovraEngineTARN::~CtovraEngineTARN() {
  delete m_apSoundcards[0];
  m_apSoundcards[0] = nullptr;
  if (m_pReader) m_pReader->Release();
  m_pReader = nullptr;
  if (m_pRecordcase) m_pRecordcase->Release();
  m_pRecordcase = nullptr;
  delete m_pMixer;
  delete m_pPlayerA;
  delete m_pPlayerB;
  m_pMixer = nullptr;
  m_pPlayerA = m_pPlayerB = nullptr;
}

int CtovraEngineTARN::Initialize(void* context, const char* libraryPath) {
  // Where the system refuses it, the main thread runs on at its normal priority.
  SetCallingThreadRoundRobin(kMainThreadRoundRobinPriority);
  OVTrack::Initialize();
  m_pContext = context;

  if (m_pReader) m_pReader->RegisterHandler(this);
  if (m_pRecordcase) m_pRecordcase->RegisterHandler(this);
  m_pPlayerA->RegisterHandler(this);
  m_pPlayerB->RegisterHandler(this);
  m_pMixer->RegisterHandler(this);

  m_deviceIds.clear();
  m_deviceNames.clear();
  m_szDefaultDeviceId[0] = 0;
  CtovraSoundcard::Enumerate(&EnumDevices, this, kAllDeviceTypes);

  LoadSettings();
  m_autoPlay.Initialize();

  // A library file that cannot be opened is left as it is: the program runs without a library,
  // and the person learns where the file is and what is wrong with it. So does the person whose
  // library another program keeps locked, which opens once that program lets go.
  if (m_pRecordcase && (m_pRecordcase->Initialize(libraryPath) != 0 || m_pRecordcase->OpenLocked()))
    SendEvent(ENGEVT_LIBRARYFAILED, reinterpret_cast<uintptr_t>(libraryPath),
              reinterpret_cast<uintptr_t>(m_pRecordcase->OpenFailure()));
  if (m_pReader) m_pReader->Initialize(m_pRecordcase);

  // A program without a working device runs silent.
  OpenSoundcard();
  m_lInitialised = 1;

  // A deck drops what was posted before its thread ran: an idle command it never answered must not
  // keep the pump away from it for good.
  for (auto& busy : m_alBusy) busy.store(0, std::memory_order_relaxed);

  m_pPlayerA->Start(CtovraThread::PRIORITY_NORMAL);
  m_pPlayerB->Start(CtovraThread::PRIORITY_NORMAL);
  return 1;
}

int CtovraEngineTARN::EnumDevices(const char* name, const char* identifier, void* engine) {
  auto* self = static_cast<CtovraEngineTARN*>(engine);
  if (!self || !name || !identifier) return 1;
  self->m_deviceIds.emplace_back(identifier);
  self->m_deviceNames.emplace_back(name);
  // Whole names only: "TARN USB Controller 2" is another device.
  if (std::strcmp(name, kDefaultDeviceName) == 0)
    std::snprintf(self->m_szDefaultDeviceId, sizeof self->m_szDefaultDeviceId, "%s", identifier);
  return 1;
}

int CtovraEngineTARN::Uninitialize() {
  SaveSettings();
  m_pPlayerA->Stop();
  m_pPlayerB->Stop();
  UninitializeSoundcards();
  m_lInitialised = 0;
  m_deviceIds.clear();
  m_deviceNames.clear();
  m_autoPlay.Uninitialize();
  if (m_pReader) m_pReader->Uninitialize();
  if (m_pRecordcase) m_pRecordcase->Uninitialize();

  m_pMixer->UnregisterHandler(this);
  m_pPlayerA->UnregisterHandler(this);
  m_pPlayerB->UnregisterHandler(this);
  if (m_pReader) m_pReader->UnregisterHandler(this);
  if (m_pRecordcase) m_pRecordcase->UnregisterHandler(this);
  return OVTrack::Uninitialize();
}

}  // namespace OrvaneSDK
