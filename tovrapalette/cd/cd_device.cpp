#include "tovrapalette/cd/cd_device.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "tovrapalette/base/thread.h"

namespace OrvaneSDK {

namespace {

std::atomic<CtovraCDDevice::TocTextFn> g_tocText{nullptr};

constexpr uint32_t kS = CtovraCDDevice::kSectorBytes;
// Backward blocks: 25 sectors ending 2 sectors after the read position; 2 sectors at each end are
// overlap only. The delivered data begin at the block's third sector.
constexpr int32_t kBackwardTail = 2;
constexpr uint32_t kDataStart = 2 * kS;           // 4704
constexpr uint32_t kLastInOverlap = 3 * kS;       // 7056: where the block's last sector sits in the overlap
constexpr uint32_t kAlignProbe = 128;

}  // namespace

void CtovraCDDevice::SetTocTextProvider(TocTextFn fn) { g_tocText.store(fn, std::memory_order_release); }
CtovraCDDevice::TocTextFn CtovraCDDevice::GetTocTextProvider() { return g_tocText.load(std::memory_order_acquire); }

// The TOC has just been read when a device is made, so the drive counts as spinning.
CtovraCDDevice::CtovraCDDevice() : m_dwLastRead(GetSysReferenceTime()) {
  std::memset(m_aBlock, 0, sizeof m_aBlock);
  std::memset(m_aScratch, 0, sizeof m_aScratch);
  std::memset(m_aOverlap, 0, sizeof m_aOverlap);
}

CtovraCDDevice::~CtovraCDDevice() = default;

int32_t CtovraCDDevice::Retain() { return m_lRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }

int32_t CtovraCDDevice::Release() {
  const int32_t left = m_lRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

void CtovraCDDevice::SetSectorPosition(int32_t sector) {
  m_lDevicePosition = sector;
  m_dwAvailable = 0;
  m_bFirstBlock = 1;
}

int32_t CtovraCDDevice::GetSectorPosition() {
  if (m_lDevicePosition < 0) return 0;
  const int32_t available = static_cast<int32_t>(m_dwAvailable);
  return m_bReverse ? m_lDevicePosition + available : m_lDevicePosition - available;
}

void CtovraCDDevice::ReverseReadDirection(int reverse) {
  m_bFirstBlock = 1;
  const int32_t available = static_cast<int32_t>(m_dwAvailable);
  m_lDevicePosition = reverse ? m_lDevicePosition - available : m_lDevicePosition + available;
  m_bReverse = reverse ? 1 : 0;
  m_dwAvailable = 0;
}

int CtovraCDDevice::ReverseReadDirection() { return m_bReverse; }

void CtovraCDDevice::ReadSectors(uint8_t* buffer, uint32_t count, uint32_t* delivered) {
  uint32_t done = 0;
  if (delivered) *delivered = 0;
  if (!buffer) return;
  // Backwards, the start of the disc has been reached.
  if (m_bReverse && static_cast<int64_t>(m_lDevicePosition) + m_dwAvailable <= 0) return;
  uint32_t remaining = count;
  while (remaining > 0) {
    if (m_dwAvailable == 0) {
      const uint32_t n = ReadBlock(m_lDevicePosition);
      if (n == 0) break;
      m_dwAvailable = n;
      m_dwBlockDelivered = n;
    }
    const uint32_t k = std::min(remaining, m_dwAvailable);
    const uint8_t* data = m_aBlock + m_dwDataOffset;
    if (!m_bReverse) {
      std::memcpy(buffer + static_cast<size_t>(count - remaining) * kS,
                  data + static_cast<size_t>(m_dwBlockDelivered - m_dwAvailable) * kS, static_cast<size_t>(k) * kS);
    } else {
      // The latest sectors still available go just before those already handed out.
      std::memcpy(buffer + static_cast<size_t>(remaining - k) * kS, data + static_cast<size_t>(m_dwAvailable - k) * kS,
                  static_cast<size_t>(k) * kS);
    }
    m_dwAvailable -= k;
    remaining -= k;
    done += k;
    if (delivered) *delivered = done;
  }
}

uint32_t CtovraCDDevice::ReadBlock(int32_t a) {
  if (GetSysReferenceTime() - m_dwLastRead > kSpinUpIdleMs) {
    // A drive that has spun down answers its first read late or wrongly: wake it and drop that read.
    RawReadFromSector(m_aScratch, a, kBlockSectors);
    std::this_thread::yield();
  }
  m_dwLastRead = GetSysReferenceTime();
  const uint32_t n = m_bReverse ? ReadBlockBackwards(a) : ReadBlockForwards(a);
  if (n == 0) std::memset(m_aBlock, 0, sizeof m_aBlock);
  m_bFirstBlock = 0;
  if (m_bByteSwap && n > 0) {
    uint8_t* p = m_aBlock + m_dwDataOffset;
    for (size_t i = 0; i + 1 < static_cast<size_t>(n) * kS; i += 2) std::swap(p[i], p[i + 1]);
  }
  return n;
}

uint32_t CtovraCDDevice::ReadBlockForwards(int32_t a) {
  const uint32_t n = std::min(RawReadFromSector(m_aBlock, a, kBlockSectors), kBlockSectors);
  m_lDevicePosition += static_cast<int32_t>(n);
  m_dwDataOffset = 0;
  return n;
}

uint32_t CtovraCDDevice::ReadBlockBackwards(int32_t a) {
  int32_t start = a - static_cast<int32_t>(kBlockSectors) + kBackwardTail;
  int32_t want = static_cast<int32_t>(kBlockSectors);
  if (start < 0) {
    start = 0;
    want = a + kBackwardTail;
  }
  if (want <= 0) return 0;
  uint32_t n = std::min(RawReadFromSector(m_aBlock, start, static_cast<uint32_t>(want)), kBlockSectors);
  if (n < static_cast<uint32_t>(want)) {
    // The end of the disc may cut off the overlap-only sectors after a; the sectors before a must
    // all be there, or the block would land at the wrong place.
    if (n == 0 || start + static_cast<int32_t>(n) < a) return 0;
    std::memset(m_aBlock + static_cast<size_t>(n) * kS, 0, static_cast<size_t>(want - n) * kS);
    n = static_cast<uint32_t>(want);
  }

  int32_t shift = 0;
  const bool shifted = !m_bFirstBlock && n > kOverlapSectors && FindBackwardShift(n, &shift);
  if (shifted) {
    m_dwDataOffset = static_cast<uint32_t>(static_cast<int32_t>(kDataStart) + shift);
    if (shift >= 0) {
      std::memcpy(m_aOverlap, m_aBlock + shift, kOverlapBytes);
    } else {
      // The block starts late: the bytes before its start are not known; the old ones stay.
      std::memmove(m_aOverlap + (-shift), m_aBlock, kOverlapBytes + shift);
    }
  } else {
    if (n >= kOverlapSectors) std::memcpy(m_aOverlap, m_aBlock, kOverlapBytes);
    m_dwDataOffset = kDataStart;
  }

  if (m_bFirstBlock)
    m_lDevicePosition = start + kBackwardTail;
  else
    m_lDevicePosition -= static_cast<int32_t>(n) - static_cast<int32_t>(kOverlapSectors);
  return n > kOverlapSectors ? n - kOverlapSectors : 0;
}

bool CtovraCDDevice::FindBackwardShift(uint32_t sectors, int32_t* shift) const {
  const uint8_t* secondLast = m_aBlock + static_cast<size_t>(sectors - 2) * kS;
  const uint8_t* last = m_aBlock + static_cast<size_t>(sectors - 1) * kS;
  if (std::memcmp(m_aOverlap + kDataStart, secondLast, kAlignProbe) == 0) return false;  // aligned
  // Search the overlap for the block's last sector. A match is confirmed over twice the length;
  // each false match doubles the length again, until the comparison would leave the sector.
  // Offsets below one sector would put the data start past the block's end: not considered.
  uint32_t length = kAlignProbe;
  for (uint32_t o = kLastInOverlap - kDataStart; o + length <= kOverlapBytes; o += 4) {
    if (std::memcmp(m_aOverlap + o, last, length) != 0) continue;
    length *= 2;
    if (length > kS) return false;
    if (o + length <= kOverlapBytes && std::memcmp(m_aOverlap + o, last, length) == 0) {
      *shift = static_cast<int32_t>(kLastInOverlap) - static_cast<int32_t>(o);
      return true;
    }
  }
  return false;
}

}  // namespace OrvaneSDK
