/*
 * Sums the blocks of the streams held in externally owned atomic slots into the caller's buffer,
 * skipping empty and disabled slots. SetFrameSize sizes a scratch block, and each source is read
 * into it in turn. The first source read is copied into the output and later ones are added to it.
 * Blocks longer than the scratch are processed in scratch-sized pieces.
 */
#include "tovrapalette/dsp/summing_buss.h"

#include <algorithm>

#include "tovrapalette/base/sample_utils.h"

namespace OrvaneSDK {

namespace {
// Each slot and flag is read and written on its own, with no ordering against other memory.
constexpr auto kRelaxed = std::memory_order_relaxed;
}

CtovraSummingBuss::CtovraSummingBuss(std::atomic<ItovraPCMStream*>* sources, std::atomic<int>* disabled,
                                     uint32_t count)
    : m_sources(sources), m_disabled(disabled), m_count(count) {}

void CtovraSummingBuss::SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) {
  for (uint32_t i = 0; i < m_count; ++i)
    if (ItovraPCMStream* s = m_sources[i].load(kRelaxed)) s->SetFrameSize(frames, channels, sampleRate);
  m_scratch.assign(static_cast<size_t>(frames) * channels, kSilence);
}

void CtovraSummingBuss::ReadSamples(double* buffer, uint32_t frames, uint32_t channels) {
  const size_t total = static_cast<size_t>(frames) * channels;
  // A block larger than the frame size given is summed in pieces rather than overrunning the
  // scratch; without any scratch the bus can only be silent.
  const size_t chunkFrames = channels ? m_scratch.size() / channels : 0;
  // Unsized (empty scratch), zero-channel or zero-frame reads give silence without reading any
  // source.
  if (chunkFrames == 0 || total == 0) {
    std::fill(buffer, buffer + total, kSilence);
    return;
  }
  bool anyRead = false;
  // Example: with the scratch sized 32 × 2, a 100-frame stereo read runs pieces of 32, 32, 32 and
  // 4 frames, each with its own read of every enabled source.
  for (size_t pos = 0; pos < frames; pos += chunkFrames) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(chunkFrames, frames - pos));
    const size_t count = static_cast<size_t>(n) * channels;
    double* out = buffer + pos * channels;
    bool first = true;
    for (uint32_t i = 0; i < m_count; ++i) {
      ItovraPCMStream* s = m_sources[i].load(kRelaxed);
      if (!s || m_disabled[i].load(kRelaxed)) continue;
      double* scratch = m_scratch.data();
      s->ReadSamples(scratch, n, channels);
      // Copying rather than adding for the first source keeps the caller's old buffer contents out
      // of the sum.
      if (first) {
        for (size_t j = 0; j < count; ++j) {
          out[j] = scratch[j];
          // The scratch is reset after use, so a source that writes less than its block leaves
          // silence rather than the previous source's samples.
          scratch[j] = kSilence;
        }
        first = false;
      } else {
        for (size_t j = 0; j < count; ++j) {
          out[j] += scratch[j];
          scratch[j] = kSilence;
        }
      }
    }
    // No source was read for this piece.
    if (first) {
      std::fill(out, out + count, kSilence);
    } else {
      anyRead = true;
    }
  }
  if (!anyRead) std::fill(m_scratch.begin(), m_scratch.end(), kSilence);
}

void CtovraSummingBuss::SetSource(uint32_t index, ItovraPCMStream* stream) {
  if (index < m_count) m_sources[index].store(stream, kRelaxed);
}

void CtovraSummingBuss::Disabled(uint32_t index, int disabled) {
  // Any nonzero value is stored as 1.
  if (index < m_count) m_disabled[index].store(disabled ? 1 : 0, kRelaxed);
}

// Out-of-range indices read as enabled (0).
int CtovraSummingBuss::Disabled(uint32_t index) const {
  return index < m_count ? m_disabled[index].load(kRelaxed) : 0;
}

}  // namespace OrvaneSDK
