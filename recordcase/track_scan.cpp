// The analysis scans of a track: the length and automatic cue points (first scan), the tempo, beat
// grid and peaks (second scan), and the one tempo extractor they share.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "recordcase/cue.h"
#include "recordcase/track.h"
#include "tovrapalette/analysis/auto_cues.h"
#include "tovrapalette/analysis/bpm_extract.h"
#include "tovrapalette/file/file.h"
#include "tovrapalette/stream/decoder_master.h"

namespace Orvane::Recordcase {

OrvaneSDK::CtovraBPMExtract* OVTrackImpl::m_pBpmExtract = nullptr;

namespace {

// The shared extractor's slot belongs to the track implementation; the statics of OVTrack reach it
// through a derived scope.
struct ExtractorSlot : OVTrackImpl {
  static OrvaneSDK::CtovraBPMExtract*& Get() { return m_pBpmExtract; }
};

std::vector<char> ReadWhole(const char* path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  return std::vector<char>(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

int OVTrack::Initialize() {
  OrvaneSDK::CtovraBPMExtract*& extract = ExtractorSlot::Get();
  if (!extract) extract = new (std::nothrow) OrvaneSDK::CtovraBPMExtract(0);
  return 0;
}

int OVTrack::Uninitialize() {
  OrvaneSDK::CtovraBPMExtract*& extract = ExtractorSlot::Get();
  delete extract;
  extract = nullptr;
  return 0;
}

int OVTrackImpl::FirstScan() {
  char path[kLocationMax + 256];
  Path(path, sizeof(path));
  auto decoder = std::make_unique<OrvaneSDK::CtovraDecoderMaster>();
  decoder->SetFrameSize(2048, 2, 44100);
  if (!decoder->Open(path, UseStreamingModeForScan())) {
    decoder->Close();
    return 1;
  }
  // Index or decode the whole file first, so that the length of a variable-bit-rate file is exact.
  while (decoder->AvailableLength() < decoder->GetLength() && decoder->Idle()) {
  }
  const int64_t length = decoder->GetLength();
  OrvaneSDK::CtovraAutoCues cues;
  cues.ResetCues(decoder.get(), 1000);

  const struct {
    int64_t position;
    CueType type;
  } made[5] = {{0, 2}, {cues.AudioStartPosition(), 2}, {cues.AudioEndPosition(), 1}, {length, 1}, {length, 1}};
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_llTime = length;
    if (m_pCues) {
      m_pCues->RemoveAll();
      for (const auto& m : made) {
        OVCue* cue = nullptr;
        if (OVCue::Create(&cue) != 0) continue;
        cue->SetPosition(m.position);
        cue->SetType(m.type);
        cue->SetEnd(0);
        m_pCues->Add(cue);
        cue->Release();
      }
    }
    m_lStatus &= ~STATUS_FIRSTSCAN;
  }
  decoder->Close();
  return 0;
}

int OVTrackImpl::SecondScan(std::atomic<int32_t>* abort) {
  char peakFile[1024] = {}, beatFile[1024] = {};
  if (OrvaneSDK::CtovraFile::GetTempFilename(peakFile, sizeof(peakFile)) != 0 ||
      OrvaneSDK::CtovraFile::GetTempFilename(beatFile, sizeof(beatFile)) != 0)
    return 0;
  char path[kLocationMax + 256];
  Path(path, sizeof(path));
  // The audio start is cue 1; a track without it (never first-scanned) starts at 0.
  int64_t audioStart = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pCues && m_pCues->Count() >= 2) {
      OVObject* item = nullptr;
      if (m_pCues->At(1, &item) == 0 && item) {
        if (auto* cue = dynamic_cast<OVCue*>(item)) audioStart = cue->Position();
        item->Release();
      }
    }
  }
  OrvaneSDK::CtovraBPMExtract* extract = m_pBpmExtract;
  if (!extract) return 0;
  extract->BpmScanWithSyncFile(abort, path, beatFile, peakFile, audioStart);
  if (extract->Status() == OrvaneSDK::CtovraBPMExtract::kStatusCancelled) {
    std::remove(peakFile);
    std::remove(beatFile);
    return 0;
  }
  std::vector<char> peaks = ReadWhole(peakFile);
  std::remove(peakFile);
  std::vector<char> beats = ReadWhole(beatFile);
  std::remove(beatFile);
  beats.resize(beats.size() / 8 * 8);
  const double bpm = extract->FoundBpm();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!peaks.empty()) m_aPeakData = std::move(peaks);
    if (!beats.empty()) m_aBeatData = std::move(beats);
    m_lStatus &= ~STATUS_SECONDSCAN;
  }
  if (bpm > 0) SetBPM(bpm);
  return 0;
}

}  // namespace Orvane::Recordcase
