/*
 * Supplies the null stream's silence and CtovraDecoderFilter's forwarding. Each filter call passes
 * through to m_pSource when one is set. Without a source it falls back to silence, zero, n, or a
 * 4096-frame read size. Unlike CtovraPCMStreamFilter, whose source defaults to GNullStream, the
 * decoder filter keeps a null source, so every method checks it first.
 */
#include "tovrapalette/stream/pcm_stream.h"

#include "tovrapalette/base/sample_utils.h"

namespace OrvaneSDK {

// The single shared instance that CtovraPCMStreamFilter points at when it has no source.
CtovraPCMStream CtovraPCMStream::GNullStream;

void CtovraPCMStream::ReadSamples(double* buffer, uint32_t frames, uint32_t channels) {
  FillSilence(buffer, frames * channels);
}

void CtovraDecoderFilter::SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) {
  if (m_pSource) m_pSource->SetFrameSize(frames, channels, sampleRate);
}
void CtovraDecoderFilter::ReadSamples(double* buffer, uint32_t frames, uint32_t channels) {
  if (m_pSource)
    m_pSource->ReadSamples(buffer, frames, channels);
  else
    FillSilence(buffer, frames * channels);
}
void CtovraDecoderFilter::Start() {
  if (m_pSource) m_pSource->Start();
}
void CtovraDecoderFilter::Stop() {
  if (m_pSource) m_pSource->Stop();
}
void CtovraDecoderFilter::ChangeDirection() {
  if (m_pSource) m_pSource->ChangeDirection();
}
int CtovraDecoderFilter::IsReversed() const { return m_pSource ? m_pSource->IsReversed() : 0; }
// Each stage adds the source's answer and takes the result mod 2: for n = 1 and a source that
// returns 1, the result is 0; for n = 0 and the same source, it is 1.
int CtovraDecoderFilter::IsPlayingReversed(int n) const {
  if (!m_pSource) return n;
  return (n + m_pSource->IsPlayingReversed(n)) % 2;
}
int64_t CtovraDecoderFilter::GetLength() const { return m_pSource ? m_pSource->GetLength() : 0; }
int64_t CtovraDecoderFilter::AvailableLength() const { return m_pSource ? m_pSource->AvailableLength() : 0; }
int64_t CtovraDecoderFilter::GetPosition() const { return m_pSource ? m_pSource->GetPosition() : 0; }
void CtovraDecoderFilter::SetPosition(int64_t position) {
  if (m_pSource) m_pSource->SetPosition(position);
}
uint32_t CtovraDecoderFilter::GetSampleRate() const { return m_pSource ? m_pSource->GetSampleRate() : 0; }
uint32_t CtovraDecoderFilter::GetChannels() const { return m_pSource ? m_pSource->GetChannels() : 0; }
uint32_t CtovraDecoderFilter::GetOptimalReadSize() const {
  return m_pSource ? m_pSource->GetOptimalReadSize() : 4096;
}

}  // namespace OrvaneSDK
