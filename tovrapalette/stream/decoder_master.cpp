#include "tovrapalette/stream/decoder_master.h"

#include <cstring>
#include <strings.h>

#include "tovrapalette/file/file.h"

namespace OrvaneSDK {

const char CtovraDecoderCdFormats::m_szFormat[1][6] = {"cda"};
const char CtovraDecoderCdFormats::m_szExtension[1][50] = {"CD Audio (*.cda)"};

uint32_t CtovraDecoderCdFormats::GetCodecType() { return kCodecCd; }

int CtovraDecoderCdFormats::GetFormats(int index, const char** extension, const char** description) {
  if (index != 0) return 0;
  if (extension) *extension = m_szFormat[0];
  if (description) *description = m_szExtension[0];
  return 1;
}

int CtovraDecoderCdFormats::IsFormatSupported(const char* extension) {
  return extension && strcasecmp(extension, m_szFormat[0]) == 0 ? 1 : 0;
}

CtovraDecoderMaster::CtovraDecoderMaster() : m_pMp3(std::make_unique<CtovraDecoderMp3>()) {}

CtovraDecoderMaster::~CtovraDecoderMaster() { Close(); }

int CtovraDecoderMaster::Open(const char* path, int mode) {
  if (m_pSelected || !path || std::strlen(path) < 4) return 0;
  switch (CtovraFile::GetCodecType(path)) {
    case kCodecWave:
      m_pSelected = &m_wave;
      break;
    case kCodecMp3:
      m_pSelected = m_pMp3.get();
      break;
    default:
      // Audio-CD tracks included: their decoder is not available here.
      return 0;
  }
  // Refused before anything opens it: the open of a FIFO waits for a writer that may never come.
  if (!CtovraFile::IsRegularFile(path) || !m_pSelected->Open(path, mode)) return 0;
  const uint32_t rate = m_pSelected->GetSampleRate();
  if (rate < CtovraDecoder::kMinSampleRate || rate > CtovraDecoder::kMaxSampleRate) {
    m_pSelected->Close();
    return 0;
  }
  return 1;
}

void CtovraDecoderMaster::Close() {
  if (!m_pSelected) return;
  m_pSelected->Close();
  m_pSelected = nullptr;
}

uint32_t CtovraDecoderMaster::GetCodecType() const {
  if (m_pSelected == &m_wave) return kCodecWave;
  if (m_pSelected && m_pSelected == m_pMp3.get()) return kCodecMp3;
  return kCodecNone;
}

void CtovraDecoderMaster::SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) {
  m_wave.SetFrameSize(frames, channels, sampleRate);
  m_pMp3->SetFrameSize(frames, channels, sampleRate);
}

int CtovraDecoderMaster::IsMp3Pro() const { return GetCodecType() == kCodecMp3 ? m_pMp3->IsMp3Pro() : 0; }
int CtovraDecoderMaster::Mp3Vbr() const { return GetCodecType() == kCodecMp3 ? m_pMp3->IsVbr() : 0; }
int CtovraDecoderMaster::Mp3BitRate() const { return GetCodecType() == kCodecMp3 ? m_pMp3->BitRate() : 0; }

void CtovraDecoderMaster::ReadSamples(double* buffer, uint32_t frames, uint32_t channels) {
  if (m_pSelected) m_pSelected->ReadSamples(buffer, frames, channels);
}
void CtovraDecoderMaster::ReadSamples(int16_t* buffer, uint32_t frames, uint32_t channels) {
  if (m_pSelected) m_pSelected->ReadSamples(buffer, frames, channels);
}
int CtovraDecoderMaster::Idle() { return m_pSelected ? m_pSelected->Idle() : 0; }
void CtovraDecoderMaster::Start() {
  if (m_pSelected) m_pSelected->Start();
}
void CtovraDecoderMaster::Stop() {
  if (m_pSelected) m_pSelected->Stop();
}
uint32_t CtovraDecoderMaster::GetLatency() const { return m_pSelected ? m_pSelected->GetLatency() : 0; }
void CtovraDecoderMaster::ChangeDirection() {
  if (m_pSelected) m_pSelected->ChangeDirection();
}
int CtovraDecoderMaster::IsReversed() const { return m_pSelected ? m_pSelected->IsReversed() : 0; }
int CtovraDecoderMaster::IsPlayingReversed(int n) const { return m_pSelected ? m_pSelected->IsPlayingReversed(n) : 0; }
int64_t CtovraDecoderMaster::GetLength() const { return m_pSelected ? m_pSelected->GetLength() : 0; }
int64_t CtovraDecoderMaster::AvailableLength() const { return m_pSelected ? m_pSelected->AvailableLength() : 0; }
int64_t CtovraDecoderMaster::GetPosition() const { return m_pSelected ? m_pSelected->GetPosition() : 0; }
void CtovraDecoderMaster::SetPosition(int64_t position) {
  if (m_pSelected) m_pSelected->SetPosition(position);
}
uint32_t CtovraDecoderMaster::GetSampleRate() const { return m_pSelected ? m_pSelected->GetSampleRate() : 0; }
uint32_t CtovraDecoderMaster::GetChannels() const { return m_pSelected ? m_pSelected->GetChannels() : 0; }
uint32_t CtovraDecoderMaster::GetOptimalReadSize() const {
  return m_pSelected ? m_pSelected->GetOptimalReadSize() : 0;
}

int CtovraDecoderMaster::GetFormats(int index, const char** extension, const char** description) {
  if (index < 0) return 0;
  if (index < 4) return CtovraDecoderWave::GetFormats(index, extension, description);
  if (index == 4) return CtovraDecoderMp3::GetFormats(0, extension, description);
  if (index == 5) return CtovraDecoderCdFormats::GetFormats(0, extension, description);
  return 0;
}

int CtovraDecoderMaster::IsFormatSupported(const char* extension) {
  return CtovraDecoderWave::IsFormatSupported(extension) || CtovraDecoderMp3::IsFormatSupported(extension) ||
         CtovraDecoderCdFormats::IsFormatSupported(extension);
}

}  // namespace OrvaneSDK
