/*
 * Fans one pulled block out to several readers. ReadSamples on the splitter pulls the source into
 * the caller's buffer and keeps as many frames as fit in a copy. Each SplitSource tap, linked back
 * by SetFrameSize, serves that copy and converts between mono and stereo through a shared scratch.
 * Taps see only silence until SetFrameSize has run, and the splitter must be read before its taps
 * in each frame.
 */
#include "tovrapalette/dsp/splitter.h"

#include <algorithm>
#include <cstring>

#include "tovrapalette/base/sample_utils.h"

namespace OrvaneSDK {

CtovraSplitter::CtovraSplitter(SplitSource* taps, uint32_t tapCount) : m_taps(taps), m_tapCount(tapCount) {}

void CtovraSplitter::SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) {
  // Silence until reader 0 has delivered a block, never whatever the allocator left.
  m_copy.assign(static_cast<size_t>(frames) * channels, kSilence);
  m_scratch.assign(static_cast<size_t>(frames) * 2, kSilence);
  m_copyFrames = frames;
  m_copyChannels = channels;
  // Links the taps here. A tap whose splitter was never sized keeps a null link and fills its
  // buffer with silence.
  for (uint32_t i = 0; i < m_tapCount; ++i) m_taps[i].m_splitter = this;
  m_pSource->SetFrameSize(frames, channels, sampleRate);
}

void CtovraSplitter::ReadSamples(double* buffer, uint32_t frames, uint32_t channels) {
  m_pSource->ReadSamples(buffer, frames, channels);
  // Zero channels would divide by zero below, so the copy is left as it was; the source has still
  // been read.
  if (channels == 0) return;
  // A block larger than the frame size given keeps what fits.
  const uint32_t kept = static_cast<uint32_t>(std::min<size_t>(frames, m_copy.size() / channels));
  std::memcpy(m_copy.data(), buffer, static_cast<size_t>(kept) * channels * sizeof(double));
  m_copyFrames = kept;
  m_copyChannels = channels;
}

ItovraPCMStream* CtovraSplitter::Source(uint32_t index) {
  if (index == 0) return this;
  if (index <= m_tapCount) return &m_taps[index - 1];
  return nullptr;
}

void CtovraSplitter::SplitSource::ReadSamples(double* buffer, uint32_t frames, uint32_t channels) {
  const size_t total = static_cast<size_t>(frames) * channels;
  uint32_t n = 0;
  if (m_splitter) {
    const CtovraSplitter& s = *m_splitter;
    const double* copy = s.m_copy.data();
    const uint32_t copyChannels = s.m_copyChannels;
    n = std::min(frames, s.m_copyFrames);
    if (copyChannels == channels) {
      std::memcpy(buffer, copy, static_cast<size_t>(n) * channels * sizeof(double));
    } else if (copyChannels == 1 && channels == 2) {
      std::memcpy(buffer, copy, static_cast<size_t>(n) * sizeof(double));
      MonoDouble2StereoDouble(buffer, n);
    } else if (copyChannels == 2 && channels == 1) {
      double* scratch = s.m_scratch.data();
      // The scratch holds only the sized frame count in stereo, which can be fewer frames than the
      // copy holds if it was sized with more channels.
      n = static_cast<uint32_t>(std::min<size_t>(n, s.m_scratch.size() / 2));
      // Converting in the scratch leaves the copy intact for the other taps.
      std::memcpy(scratch, copy, static_cast<size_t>(n) * 2 * sizeof(double));
      StereoDouble2MonoDouble(scratch, n);
      std::memcpy(buffer, scratch, static_cast<size_t>(n) * sizeof(double));
    } else {
      n = 0;  // no sensible mapping between these layouts
    }
  }
  // Frames past what the copy holds are silence: with 8 frames held and 16 stereo frames
  // requested, samples 16 to 31 are silent.
  std::fill(buffer + static_cast<size_t>(n) * channels, buffer + total, kSilence);
}

}  // namespace OrvaneSDK
