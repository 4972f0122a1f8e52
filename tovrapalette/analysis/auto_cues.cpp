/*
 * Finds where a track's sound starts and ends. ResetCues reads the decoder in blocks of `frames`
 * frames, converts each block to 16-bit and passes it to BuildEnergy, whose envelope follower
 * returns the first threshold crossing. It searches forwards from frame 0 over at most 30 seconds
 * at a low threshold, then backwards over the last 15 seconds at a higher one, which it copies
 * into a scratch work file and reads back from the end. Reserve sizes both buffers first, and the
 * destructor frees them.
 */
#include "tovrapalette/analysis/auto_cues.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "tovrapalette/analysis/work_file.h"
#include "tovrapalette/base/sample_utils.h"

namespace OrvaneSDK {

namespace {
constexpr const char* kTailFile = "tvrAutoCue.tmp";
constexpr float kStartThreshold = 0.4f;
constexpr float kEndThreshold = 5.0f;
}  // namespace

CtovraAutoCues::~CtovraAutoCues() {
  delete[] m_pShort;
  delete[] m_pDouble;
}

// Keeps the buffers when they already hold `samples`; otherwise it allocates both anew without
// copying, and on failure keeps the old pair and returns false.
bool CtovraAutoCues::Reserve(unsigned long samples) {
  if (samples <= m_dwCapacity && m_pShort) return true;
  int16_t* s = new (std::nothrow) int16_t[samples];
  double* d = new (std::nothrow) double[samples];
  if (!s || !d) {
    delete[] s;
    delete[] d;
    return false;
  }
  delete[] m_pShort;
  delete[] m_pDouble;
  m_pShort = s;
  m_pDouble = d;
  m_dwCapacity = samples;
  return true;
}

int64_t CtovraAutoCues::BuildEnergy(int reverse, long long position, unsigned long samples, unsigned long frames,
                                    unsigned long channels, unsigned long rate, short& envelope, short& previous,
                                    short& current, float coefficient, float threshold) {
  if (!m_pShort || channels == 0) return -1;
  if (samples > m_dwCapacity) samples = m_dwCapacity;
  // The envelope is compared after scaling by 100, so the crossing needs an envelope above
  // threshold × 327.68: above 131 for 0.4 and above 1638 for 5.0.
  const float limit = threshold * 32768.0f;
  const long long margin = static_cast<long long>(rate / 20);
  for (unsigned long i = 0; i < samples; ++i) {
    int mag = std::abs(static_cast<int>(m_pShort[i]));
    // abs(−32768) is 32768, which a short cannot hold.
    current = static_cast<short>(mag > 32767 ? 32767 : mag);
    // The envelope moves towards the sample's magnitude by a fraction of the gap: going from 0
    // towards 1000 at coefficient 0.0026, it rises by 2.
    short delta = static_cast<short>(std::fabs(static_cast<float>(previous - current)) * coefficient);
    if (previous < current)
      envelope = static_cast<short>(envelope + delta);
    else
      envelope = static_cast<short>(envelope - delta);
    if (static_cast<float>(previous) * 100.0f > limit) {
      long long frame = static_cast<long long>(i / channels);
      // Forwards, `position` is the frame just past the block, so a crossing at frame 600 of the
      // block ending at 5000 gives 5000 − 1000 + 600 − 2205 = 2395 at 44.1 kHz. Backwards, the
      // result is position + frames − frame + margin.
      if (reverse) return position + static_cast<long long>(frames) - frame + margin;
      long long start = position - static_cast<long long>(frames) + frame - margin;
      // Sound within the first 50 ms would put the start before the file (and −1 reads as "none").
      return start < 0 ? 0 : start;
    }
    previous = envelope;
  }
  return -1;
}

void CtovraAutoCues::ResetCues(ItovraDecoder* decoder, unsigned long frames) {
  if (!decoder || frames == 0) return;
  const int64_t length = decoder->GetLength();
  if (length <= 0) return;
  const unsigned long channels = decoder->GetChannels() ? decoder->GetChannels() : 1;
  const unsigned long rate = decoder->GetSampleRate() ? decoder->GetSampleRate() : 44100;
  const unsigned long samples = frames * channels;
  if (!Reserve(samples)) return;

  m_llAudioStart = -1;
  for (unsigned long i = 0; i < samples; ++i) m_pDouble[i] = 0.0;
  decoder->SetPosition(0);
  // Scales the step per sample by 44100 / rate, so the follower moves at the same speed per second
  // at any rate.
  const float coefficient = static_cast<float>(44100.0f / static_cast<float>(rate) * 0.0026f);
  short envelope = 0, previous = 0, current = 0;
  const int64_t startLimit = static_cast<int64_t>(rate) * 30;
  int64_t position = 0;
  while (position < length && position < startLimit) {
    decoder->ReadSamples(m_pDouble, static_cast<uint32_t>(frames), static_cast<uint32_t>(channels));
    position += static_cast<int64_t>(frames);
    DoubleSamples2Short16Bit(m_pShort, m_pDouble, static_cast<uint32_t>(samples));
    int64_t r = BuildEnergy(0, position, samples, frames, channels, rate, envelope, previous, current, coefficient,
                            kStartThreshold);
    if (r >= 0) {
      m_llAudioStart = r;
      break;
    }
  }
  // If there is no crossing within the first 30 seconds, as with a silent track, the start is
  // frame 0.
  if (m_llAudioStart < 0) m_llAudioStart = 0;

  m_llAudioEnd = -1;
  for (unsigned long i = 0; i < samples; ++i) m_pDouble[i] = 0.0;
  envelope = previous = current = 0;
  if (FILE* f = CreateWorkFile(kTailFile)) {
    // The end search covers at most the last 15 seconds, or the whole track when it is shorter.
    int64_t tail = length - static_cast<int64_t>(rate) * 15;
    if (tail < 0) tail = 0;
    decoder->SetPosition(tail);
    bool ok = true;
    for (int64_t p = tail; p < length && ok; p += static_cast<int64_t>(frames)) {
      decoder->ReadSamples(m_pDouble, static_cast<uint32_t>(frames), static_cast<uint32_t>(channels));
      DoubleSamples2Short16Bit(m_pShort, m_pDouble, static_cast<uint32_t>(samples));
      // The last block writes only the frames before `length`, so the file holds exactly length −
      // tail frames.
      int64_t n = length - p < static_cast<int64_t>(frames) ? length - p : static_cast<int64_t>(frames);
      ok = std::fwrite(m_pShort, sizeof(int16_t) * channels, static_cast<size_t>(n), f) == static_cast<size_t>(n);
    }
    const long frameBytes = static_cast<long>(sizeof(int16_t) * channels);
    std::fflush(f);
    std::fseek(f, 0, SEEK_END);
    long filePos = std::ftell(f) / frameBytes;
    position = length;
    // Steps back one block at a time while more than one block remains before `filePos`;
    // `position` stays the track frame just past the block being read.
    while (ok && filePos > static_cast<long>(frames)) {
      if (std::fseek(f, (filePos - static_cast<long>(frames)) * frameBytes, SEEK_SET) != 0) break;
      if (std::fread(m_pShort, frameBytes, frames, f) != frames) break;
      Single16Bit2Reverse16Bit(m_pShort, static_cast<uint32_t>(frames), static_cast<uint32_t>(channels));
      int64_t r = BuildEnergy(1, position, samples, frames, channels, rate, envelope, previous, current, coefficient,
                              kEndThreshold);
      if (r >= 0) {
        m_llAudioEnd = r;
        break;
      }
      filePos -= static_cast<long>(frames);
      position -= static_cast<int64_t>(frames);
    }
    std::fclose(f);
    RemoveWorkFile(kTailFile);
  }
  // The end becomes the track's length when no end was found or the end lies before the start. No
  // end is found when the scratch file can't be created, a write or read comes up short, or
  // nothing crosses the threshold.
  if (m_llAudioEnd < m_llAudioStart) m_llAudioEnd = length;
}

}  // namespace OrvaneSDK
