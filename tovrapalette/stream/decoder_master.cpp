/*
 * Chooses one of three owned decoders by the codec type CtovraFile::GetCodecType reports for a
 * path, and passes every stream and decoder call to it through m_pSelected. While nothing is
 * selected, the calls answer with 0 or do nothing. Open checks the file kind and the sample rate
 * and, for a CD track opened in mode 0, reads a little and rewinds; Close closes the chosen
 * decoder and clears the choice, and it must come before another Open. Frame sizes go to all three
 * decoders, so whichever is picked later already has them.
 */
#include "tovrapalette/stream/decoder_master.h"

#include <cstring>
#include <strings.h>

#include "tovrapalette/file/file.h"

namespace OrvaneSDK {

CtovraDecoderMaster::CtovraDecoderMaster() : m_pMp3(std::make_unique<CtovraDecoderMp3>()) {}

// Closing here releases the chosen decoder's file or drive before the members are destroyed.
CtovraDecoderMaster::~CtovraDecoderMaster() { Close(); }

int CtovraDecoderMaster::Open(const char* path, int mode) {
  // A decoder stays selected after a failed Open, so Open returns 0 until Close is called.
  if (m_pSelected || !path || std::strlen(path) < 4) return 0;
  switch (CtovraFile::GetCodecType(path)) {
    case kCodecWave:
      m_pSelected = &m_wave;
      break;
    case kCodecMp3:
      m_pSelected = m_pMp3.get();
      break;
    case kCodecCd:
      m_pSelected = &m_cd;
      break;
    default:
      return 0;
  }
  // Files are refused before anything opens them: the open of a FIFO waits for a writer that may
  // never come. A CD track's path names a track on a drive, not a file.
  if (m_pSelected != &m_cd && !CtovraFile::IsRegularFile(path)) return 0;
  // From here on m_pSelected stays set even when this returns 0.
  if (!m_pSelected->Open(path, mode)) return 0;
  const uint32_t rate = m_pSelected->GetSampleRate();
  // On a rate outside the base limits the decoder is closed but stays selected.
  if (rate < CtovraDecoder::kMinSampleRate || rate > CtovraDecoder::kMaxSampleRate) {
    m_pSelected->Close();
    return 0;
  }
  if (m_pSelected == &m_cd && mode == 0) {
    // Wake the drive and fill its read-ahead before playback asks for the first block.
    int16_t scratch[500 * 2];
    // The CD decoder always gives two channels, hence the 500 * 2 scratch samples.
    m_cd.ReadSamples(scratch, 500, 2);
    // Rewinding undoes the warm-up read, so playback begins at frame 0. Any other mode skips both
    // steps and touches no sector.
    m_cd.SetPosition(0);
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
  if (m_pSelected == &m_cd) return kCodecCd;
  return kCodecNone;
}

// All three get the size, since the decoder that Open picks is not known yet.
void CtovraDecoderMaster::SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) {
  m_wave.SetFrameSize(frames, channels, sampleRate);
  m_pMp3->SetFrameSize(frames, channels, sampleRate);
  m_cd.SetFrameSize(frames, channels, sampleRate);
}

// The MP3 queries answer 0 unless the MP3 decoder is the one selected.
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

// Indexes 0 to 3 are the wave decoder's own entries; 4 and 5 are the first entry of the MP3 and CD
// tables.
int CtovraDecoderMaster::GetFormats(int index, const char** extension, const char** description) {
  if (index < 0) return 0;
  if (index < 4) return CtovraDecoderWave::GetFormats(index, extension, description);
  if (index == 4) return CtovraDecoderMp3::GetFormats(0, extension, description);
  if (index == 5) return CtovraDecoderCd::GetFormats(0, extension, description);
  return 0;
}

// True when any of the three decoders takes the extension.
int CtovraDecoderMaster::IsFormatSupported(const char* extension) {
  return CtovraDecoderWave::IsFormatSupported(extension) || CtovraDecoderMp3::IsFormatSupported(extension) ||
         CtovraDecoderCd::IsFormatSupported(extension);
}

}  // namespace OrvaneSDK
