#pragma once
// An audio CD in a drive: its table of contents and a stream of raw audio sectors read forwards
// or backwards. Backward blocks overlap the previous block by 4 sectors and are re-aligned against
// it to the byte, because drives do not land on the exact sample when they seek.
//
// The stream is common code; a platform class reaches the drive (table of contents, raw sectors).

#include <atomic>
#include <cstdint>
#include <string>

namespace OrvaneSDK {

class CtovraCDDevice {
 public:
  // A sector is 2352 bytes of CD audio: 588 stereo frames of two signed 16-bit little-endian
  // samples, left first.
  static constexpr uint32_t kSectorBytes = 2352;
  static constexpr uint32_t kSectorFrames = 588;
  static constexpr uint32_t kBlockSectors = 25;
  static constexpr uint32_t kOverlapSectors = 4;
  static constexpr uint32_t kOverlapBytes = kOverlapSectors * kSectorBytes;  // 9408
  static constexpr uint32_t kBlockBytes = kBlockSectors * kSectorBytes + 400;
  // A drive left alone this long has spun down; the next block read wakes it first.
  static constexpr uint32_t kSpinUpIdleMs = 30000;
  static constexpr int kMaxTracks = 99;

  // A device for "/dev/<name>" (a trailing '/' is allowed) with one reference, or null when the
  // drive cannot be opened or its table of contents cannot be read.
  static CtovraCDDevice* Create(const char* devicePath);
  // Calls fn once for each drive that holds an audio CD, with the disc's name and the drive's
  // device path. Returns 1.
  using EnumCallback = void (*)(const char* volumeName, const char* devicePath, void* user);
  static int Enumerate(EnumCallback fn, void* user);

  // The disc's table-of-contents text is the CDDB binding's to compute; it registers itself here.
  // Without one, GetToc answers 0 with an empty text.
  using TocTextFn = int (*)(CtovraCDDevice* device, std::string& toc);
  static void SetTocTextProvider(TocTextFn fn);
  static TocTextFn GetTocTextProvider();

  virtual int32_t Release();
  virtual int32_t Retain();
  virtual int ContainsAudioCD() = 0;
  virtual int GetToc(std::string& text) = 0;
  // Audio tracks only, indexed from 0 for the first audio track.
  virtual int GetTrackCount() = 0;
  virtual int32_t GetTrackStart(int index) = 0;
  virtual int32_t GetTrackLength(int index) = 0;
  virtual void SetSectorPosition(int32_t sector);
  // The sector at which the next handed-out data begins (forwards) or ends (backwards).
  virtual int32_t GetSectorPosition();
  // Fills count sectors. Forwards from the buffer's start; backwards the buffer ends up holding,
  // in disc order, the sectors that precede the current position, placed at its end. delivered
  // tells how many sectors were provided; the caller deals with the rest.
  virtual void ReadSectors(uint8_t* buffer, uint32_t count, uint32_t* delivered);
  // Callers call it only when the direction changes.
  virtual void ReverseReadDirection(int reverse);
  virtual int ReverseReadDirection();
  // The device path the device was created with.
  virtual const char* GetVolume() = 0;
  // Reads count whole sectors starting at the sector; returns how many were read (0 on failure).
  virtual uint32_t RawReadFromSector(uint8_t* buffer, int32_t sector, uint32_t count) = 0;
  virtual ~CtovraCDDevice();

  CtovraCDDevice(const CtovraCDDevice&) = delete;
  CtovraCDDevice& operator=(const CtovraCDDevice&) = delete;

 protected:
  CtovraCDDevice();
  void SetByteSwap(int swap) { m_bByteSwap = swap; }

 private:
  // Reads the next block at sector a and returns the sectors it makes available.
  uint32_t ReadBlock(int32_t a);
  uint32_t ReadBlockForwards(int32_t a);
  uint32_t ReadBlockBackwards(int32_t a);
  // Where the new block lies against the overlap kept from the previous one: the byte shift of
  // the block's data, or false when the overlap was not found.
  bool FindBackwardShift(uint32_t sectors, int32_t* shift) const;

  std::atomic<int32_t> m_lRefCount{1};
  int m_bByteSwap = 0;
  int m_bFirstBlock = 1;
  int32_t m_lDevicePosition = 0;
  uint32_t m_dwAvailable = 0;
  int m_bReverse = 0;
  uint32_t m_dwLastRead = 0;
  bool m_bEverRead = false;
  // The sectors a block made available begin this many bytes into the block buffer.
  uint32_t m_dwDataOffset = 0;
  uint32_t m_dwBlockDelivered = 0;
  uint8_t m_aBlock[kBlockBytes];
  uint8_t m_aScratch[kBlockSectors * kSectorBytes];
  uint8_t m_aOverlap[kOverlapBytes];
};

}  // namespace OrvaneSDK
