/*
 * Converts a decoder's frames from the input rate to the graph's output rate. SetSource gives the
 * same source to the embedded CtovraPitch resampler and to the base filter. ApplyRates turns the
 * two rates into a resampler speed and a position scale. ReadSamples goes through the resampler,
 * or straight to the base filter when the speed is normal.
 */
#include "tovrapalette/dsp/sample_convertor.h"

#include <cmath>

#include "tovrapalette/base/sample_utils.h"

namespace OrvaneSDK {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
}

CtovraSampleConvertor::CtovraSampleConvertor() = default;
CtovraSampleConvertor::~CtovraSampleConvertor() = default;

// The resampler reads audio through this source, while the base filter's copy serves position,
// length and the equal-rate bypass.
void CtovraSampleConvertor::SetSource(ItovraDecoder* source) {
  m_resampler.SetSource(source);
  CtovraDecoderFilter::SetSource(source);
}

void CtovraSampleConvertor::SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) {
  // The resampler passes the call on to the source.
  m_resampler.SetFrameSize(frames, channels, sampleRate);
  // A rate of 0 is still forwarded but neither stored nor applied, so the previous ratio stays.
  if (sampleRate == 0) return;
  m_dwOutputRate.store(sampleRate, kRelaxed);
  // A graph restarted at another rate must not keep the old ratio until the next track loads.
  ApplyRates();
}

void CtovraSampleConvertor::InputSampleRate(unsigned long rate) {
  // Rates too large for 32 bits are refused like 0.
  if (rate == 0 || rate > UINT32_MAX) return;
  m_dwInputRate.store(static_cast<uint32_t>(rate), kRelaxed);
  ApplyRates();
}

void CtovraSampleConvertor::ApplyRates() {
  const uint32_t out = m_dwOutputRate.load(kRelaxed);
  const uint32_t in = m_dwInputRate.load(kRelaxed);
  // Before the graph has a rate there is nothing to convert to; SetFrameSize applies it later.
  if (out == 0 || in == 0) return;
  // For 44100 in and 48000 out: ratio 0.91875, speed 91875000, scale about 1.0884, so a
  // 441000-frame source reports 480000 frames.
  const float ratio = static_cast<float>(in) / static_cast<float>(out);
  const float speed = std::trunc(ratio * static_cast<float>(CtovraPitch::kNormalSpeed));
  m_resampler.Pitch(static_cast<long long>(speed));
  m_fScale.store(1.0f / ratio, kRelaxed);
}

void CtovraSampleConvertor::ReadSamples(double* buffer, uint32_t frames, uint32_t channels) {
  // Equal rates give exactly the normal speed, so the source is read directly without resampling.
  if (m_resampler.Pitch() == CtovraPitch::kNormalSpeed) {
    CtovraDecoderFilter::ReadSamples(buffer, frames, channels);
    return;
  }
  m_resampler.ReadSamples(buffer, frames, channels);
}

int64_t CtovraSampleConvertor::GetPosition() const {
  if (!m_pSource) return 0;
  const float p = static_cast<float>(m_pSource->GetPosition()) * m_fScale.load(kRelaxed);
  return static_cast<int64_t>(std::trunc(p));
}

void CtovraSampleConvertor::SetPosition(int64_t position) {
  if (!m_pSource) return;
  // Dividing by the scale maps output frames back to source frames: 48000 at scale 1.0884 seeks
  // the source to 44100.
  const float p = static_cast<float>(position) / m_fScale.load(kRelaxed);
  m_pSource->SetPosition(static_cast<int64_t>(std::trunc(p)));
}

int64_t CtovraSampleConvertor::GetLength() const {
  if (!m_pSource) return 0;
  const float l = static_cast<float>(m_pSource->GetLength()) * m_fScale.load(kRelaxed);
  return static_cast<int64_t>(std::trunc(l));
}

uint32_t CtovraSampleConvertor::GetSampleRate() const { return m_dwOutputRate.load(kRelaxed); }

}  // namespace OrvaneSDK
