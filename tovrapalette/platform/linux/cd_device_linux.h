#pragma once
// Audio CDs on Linux through libcdio: the drives that hold audio CDs, their tables of contents
// (track start sectors and lead-out, all in one origin: libcdio's logical sector numbers), raw
// 2352-byte audio sectors and the disc's name from CD-TEXT.
//
// libcdio is reached through a small seam (a drive source that lists and opens drives) so that
// tests can point Create and Enumerate at CD images and at drives that misbehave.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tovrapalette/cd/cd_device.h"

namespace OrvaneSDK {

// One opened drive, answering as libcdio does (track numbers are 1..99; 0xAA is the lead-out).
class ItovraCdDrive {
 public:
  static constexpr int kInvalidTrack = 0xFF;
  static constexpr int kLeadoutTrack = 0xAA;
  static constexpr int32_t kInvalidSector = -45301;  // libcdio's invalid sector number
  // Track formats, as libcdio numbers them.
  static constexpr int kFormatAudio = 0;

  virtual ~ItovraCdDrive() = default;
  virtual int FirstTrack() = 0;  // kInvalidTrack when unknown
  virtual int TrackCount() = 0;  // kInvalidTrack when unknown
  virtual int TrackFormat(int track) = 0;
  virtual int32_t TrackStart(int track) = 0;  // kLeadoutTrack gives the lead-out
  // The first sector of the disc's last session, 0 for a single session or when unknown.
  virtual int32_t LastSessionStart() = 0;
  // All or nothing, as libcdio reads: true when count sectors were read.
  virtual bool ReadAudioSectors(uint8_t* buffer, int32_t sector, uint32_t count) = 0;
  // The disc's CD-TEXT title, empty when there is none.
  virtual std::string Title() = 0;
};

class ItovraCdDriveSource {
 public:
  virtual ~ItovraCdDriveSource() = default;
  // Device paths of the drives that may hold an audio CD.
  virtual std::vector<std::string> ListAudioDrives() = 0;
  // Null when the drive cannot be opened.
  virtual std::unique_ptr<ItovraCdDrive> Open(const std::string& devicePath) = 0;
};

// A libcdio handle as a drive.
class CtovraCdioDrive : public ItovraCdDrive {
 public:
  // A hardware drive, or a CD image file (BIN/CUE, TOC, NRG) for an image.
  static std::unique_ptr<ItovraCdDrive> OpenDevice(const std::string& devicePath);
  static std::unique_ptr<ItovraCdDrive> OpenImage(const std::string& imagePath);

  ~CtovraCdioDrive() override;
  int FirstTrack() override;
  int TrackCount() override;
  int TrackFormat(int track) override;
  int32_t TrackStart(int track) override;
  int32_t LastSessionStart() override;
  bool ReadAudioSectors(uint8_t* buffer, int32_t sector, uint32_t count) override;
  std::string Title() override;

 private:
  // fd: the device's descriptor that the handle was opened through, closed after it; -1 for none.
  explicit CtovraCdioDrive(void* cdio, int fd = -1) : m_pCdio(cdio), m_fd(fd) {}
  void* m_pCdio;  // CdIo_t*
  int m_fd;
};

// Replaces the drive source (not owned; it must outlive every device made from it); null gives
// the machine's drives through libcdio back.
void SetCdDriveSource(ItovraCdDriveSource* source);

class CtovraCDDeviceLinux : public CtovraCDDevice {
 public:
  // Discs with a data session after the audio: the last audio track ends this many sectors
  // before the data track (lead-out and lead-in of the first session, pregap of the second).
  static constexpr int32_t kSessionGap = 11400;

  CtovraCDDeviceLinux();
  ~CtovraCDDeviceLinux() override;

  // Opens the drive and reads its table of contents; 0 when either fails.
  int Init(const char* devicePath, ItovraCdDriveSource* source);
  void Close();

  int ContainsAudioCD() override { return m_bAudio; }
  int GetToc(std::string& text) override;
  int GetTrackCount() override { return m_byTrackCount; }
  int32_t GetTrackStart(int index) override;
  int32_t GetTrackLength(int index) override;
  const char* GetVolume() override { return m_szDevicePath.c_str(); }
  uint32_t RawReadFromSector(uint8_t* buffer, int32_t sector, uint32_t count) override;

  // The disc's name: its CD-TEXT title, else "Audio CD".
  std::string GetVolumeName();
  // The first sector after the disc's last readable sector.
  int32_t GetLeadout() const { return m_lLeadout; }
  // The start sectors of every track of the disc, data tracks included, as the CD-metadata service
  // counts them.
  const std::vector<int32_t>& GetDiscTrackStarts() const { return m_vDiscStarts; }

 private:
  int ReadToc();

  std::string m_szDevicePath;
  std::unique_ptr<ItovraCdDrive> m_pDrive;
  int m_bAudio = 0;
  uint8_t m_byTrackCount = 0;
  int32_t m_alStart[kMaxTracks] = {};
  int32_t m_alLength[kMaxTracks] = {};
  int32_t m_lLeadout = 0;
  std::vector<int32_t> m_vDiscStarts;
};

}  // namespace OrvaneSDK
