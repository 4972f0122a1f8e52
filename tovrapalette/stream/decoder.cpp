/*
 * Implements the base decoder: it stores the track path, queues position and direction changes,
 * and turns each block request into reads of the subclass's frames. Read applies any pending
 * position, then any pending direction, and picks the block's first frame. Fill then pads frames
 * before 0 or past the length with silence, converts mono to stereo or stereo to mono around
 * OnReadSamples, and reverses the block when playing backwards. While running, SetPosition and
 * ChangeDirection only store requests for the next read; otherwise they apply at once.
 */
#include "tovrapalette/stream/decoder.h"

#include <algorithm>
#include <cstring>

#include "tovrapalette/base/sample_utils.h"

namespace OrvaneSDK {

CtovraDecoder::CtovraDecoder() = default;
CtovraDecoder::~CtovraDecoder() { delete[] m_pConversion; }

int CtovraDecoder::Open(const char* path, int mode) {
  (void)mode;
  if (!path) return 0;
  size_t len = std::strlen(path);
  // The copy with its terminator must fit kMaxPath bytes: 1023 characters plus the terminator is
  // the longest path accepted.
  if (len >= kMaxPath) return 0;
  std::memcpy(m_szTrackFileName, path, len + 1);
  m_iReadFailure.store(0, std::memory_order_relaxed);
  return 1;
}

void CtovraDecoder::Close() {
  m_szTrackFileName[0] = '\0';
  m_llPosition.store(0, std::memory_order_relaxed);
  m_llPendingPosition.store(0, std::memory_order_relaxed);
  m_bReversed.store(0, std::memory_order_relaxed);
  m_bRequestedDirection.store(0, std::memory_order_relaxed);
  m_bDirectionPending.store(0, std::memory_order_relaxed);
  m_bPositionPending.store(0, std::memory_order_relaxed);
  m_bRunning.store(0, std::memory_order_release);
}

void CtovraDecoder::SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) {
  (void)channels;
  (void)sampleRate;
  m_dwFrameSize = frames;
  // The buffer only grows, so m_dwConversionFrames may exceed m_dwFrameSize. The new buffer is
  // allocated before the old one is freed, so a failed allocation leaves the old one in place.
  if (frames > m_dwConversionFrames) {
    // 16 bytes per frame: room for a stereo frame of doubles (or of shorts).
    double* buf = new double[static_cast<size_t>(frames) * 2]();
    delete[] m_pConversion;
    m_pConversion = buf;
    m_dwConversionFrames = frames;
  }
}

void CtovraDecoder::SetPosition(int64_t position) {
  m_llPendingPosition.store(position, std::memory_order_relaxed);
  // The value is stored before the flag with release order, so a reader that sees the flag also
  // sees the value.
  m_bPositionPending.store(1, std::memory_order_release);
  if (!IsRunning()) ApplyPendingPosition();
}

int64_t CtovraDecoder::GetPosition() const {
  if (m_bPositionPending.load(std::memory_order_acquire)) return m_llPendingPosition.load(std::memory_order_relaxed);
  return m_llPosition.load(std::memory_order_relaxed);
}

void CtovraDecoder::ChangeDirection() {
  // Toggling lets two calls before a read cancel out, though the flag stays set and
  // OnDirectionChange still runs.
  m_bRequestedDirection.fetch_xor(1, std::memory_order_relaxed);
  m_bDirectionPending.store(1, std::memory_order_release);
  if (!IsRunning()) ApplyPendingDirection();
}

int CtovraDecoder::IsReversed() const {
  if (m_bDirectionPending.load(std::memory_order_acquire)) return m_bRequestedDirection.load(std::memory_order_relaxed);
  return m_bReversed.load(std::memory_order_relaxed);
}

void CtovraDecoder::ApplyPendingPosition() {
  // The exchange clears the flag atomically, so each request is applied once.
  if (!m_bPositionPending.exchange(0, std::memory_order_acq_rel)) return;
  int64_t p = m_llPendingPosition.load(std::memory_order_relaxed);
  m_llPosition.store(p, std::memory_order_relaxed);
  int64_t length = GetLength();
  // With no track (length 0) the position is kept but the subclass is not told.
  if (length == 0) return;
  // Only the subclass's seek is clamped. With length 1000, p = -5 seeks to 0 and p = 1200 seeks to
  // 1000, while m_llPosition keeps p so Fill pads with silence.
  if (p >= 0 && p < length)
    OnPosition(p);
  else if (p >= length)
    OnPosition(length);
  else
    OnPosition(0);
}

void CtovraDecoder::ApplyPendingDirection() {
  if (!m_bDirectionPending.exchange(0, std::memory_order_acq_rel)) return;
  m_bReversed.store(m_bRequestedDirection.load(std::memory_order_relaxed), std::memory_order_relaxed);
  OnDirectionChange();
  int64_t p = m_llPosition.load(std::memory_order_relaxed);
  if (p >= 0 && p < GetLength()) OnPosition(p);
}

void CtovraDecoder::OnReadSamples(double* buffer, uint32_t frames, int64_t, uint32_t channels) {
  std::fill(buffer, buffer + static_cast<size_t>(frames) * channels, 0.0);
}

void CtovraDecoder::OnReadSamples(int16_t* buffer, uint32_t frames, int64_t, uint32_t channels) {
  std::fill(buffer, buffer + static_cast<size_t>(frames) * channels, int16_t(0));
}

void CtovraDecoder::ReadSamples(double* buffer, uint32_t frames, uint32_t channels) { Read(buffer, frames, channels); }
void CtovraDecoder::ReadSamples(int16_t* buffer, uint32_t frames, uint32_t channels) {
  Read(buffer, frames, channels);
}

template <typename T>
T* CtovraDecoder::ConversionBuffer() {
  return reinterpret_cast<T*>(m_pConversion ? m_pConversion : m_aInline);
}

template <typename T>
void CtovraDecoder::Read(T* buffer, uint32_t n, uint32_t channels) {
  ApplyPendingPosition();
  ApplyPendingDirection();
  const int64_t position = m_llPosition.load(std::memory_order_relaxed);
  const bool reversed = m_bReversed.load(std::memory_order_relaxed) != 0;
  const int64_t length = GetLength();
  int64_t s = position;
  if (reversed) {
    // Backwards, the block covers [position - n, position). Position 1000 with n 512 reads
    // 488..999, which Fill reverses to 999 down to 488.
    s = position - n;
    // Position 300 with n 512 gives s = -212: 212 frames of silence, then frames 0..299, which
    // reversal turns into 299..0 followed by silence.
    if (s < 0 && position >= 0)
      OnPosition(0);
    else if (s >= 0 && s < length)
      OnPosition(s);
  }
  Fill(buffer, s, n, channels);
  if (reversed && s < 0 && position >= 0) OnPosition(0);
  // The position moves by n even where the block was padded, so it may go below 0 or past the
  // length, and later blocks are silence.
  m_llPosition.store(reversed ? position - n : position + n, std::memory_order_relaxed);
}

template <typename T>
void CtovraDecoder::Fill(T* buffer, int64_t s, uint32_t n, uint32_t channels) {
  const int64_t length = GetLength();
  const uint32_t fileChannels = GetChannels();
  uint32_t f = 0;
  auto silence = [&](uint32_t count) {
    FillSilence(buffer + static_cast<size_t>(f) * channels, count * channels);
    f += count;
  };
  if (s < 0) silence(static_cast<uint32_t>(std::min<int64_t>(n, -s)));
  int64_t p = s + f;
  if (f < n && p < length) {
    uint32_t inside = static_cast<uint32_t>(std::min<int64_t>(n - f, length - p));
    // The block passes straight through when the channel counts match or the file has neither 1
    // nor 2 channels.
    if (fileChannels == channels || (fileChannels != 1 && fileChannels != 2)) {
      OnReadSamples(buffer + static_cast<size_t>(f) * channels, inside, p, channels);
      f += inside;
    } else {
      // Pieces are capped by the conversion room; before any SetFrameSize the 256-frame inline
      // buffer is used.
      uint32_t piece = m_dwFrameSize ? std::min(m_dwFrameSize, m_dwConversionFrames) : 0;
      if (piece == 0) piece = m_pConversion ? m_dwConversionFrames : kInlineFrames;
      while (inside > 0) {
        uint32_t k = std::min(inside, piece);
        T* out = buffer + static_cast<size_t>(f) * channels;
        if (fileChannels == 1) {
          // mono file, stereo request: read in place and spread from the end backwards
          OnReadSamples(out, k, p, 1);
          // Spreading from the end writes out[2i] and out[2i+1] only after the mono samples at
          // those indices have been consumed.
          for (uint32_t i = k; i-- > 0;) {
            T v = out[i];
            out[2 * i] = v;
            out[2 * i + 1] = v;
          }
        } else {
          T* conv = ConversionBuffer<T>();
          OnReadSamples(conv, k, p, 2);
          for (uint32_t i = 0; i < k; ++i) {
            if constexpr (sizeof(T) == sizeof(double))
              out[i] = (conv[2 * i] + conv[2 * i + 1]) * 0.5;
            else
              out[i] = static_cast<T>((static_cast<int32_t>(conv[2 * i]) + conv[2 * i + 1]) * 0.5);
          }
        }
        f += k;
        p += k;
        inside -= k;
      }
    }
  }
  if (f < n) silence(n - f);
  // Reversal covers all f frames, which equals n here, silence included.
  if (m_bReversed.load(std::memory_order_relaxed)) {
    if constexpr (sizeof(T) == sizeof(double))
      DoubleSamples2ReverseDoubleSamples(reinterpret_cast<double*>(buffer), f, channels);
    else
      Single16Bit2Reverse16Bit(reinterpret_cast<int16_t*>(buffer), f, channels);
  }
}

}  // namespace OrvaneSDK
