#pragma once
// CD images for tests: BIN/CUE files whose every frame names its own place on the disc (left
// sample: the sector, right sample: the frame inside it), opened through libcdio as drives, and
// drive wrappers that count reads, shift data by a byte jitter or fail.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tovrapalette/platform/linux/cd_device_linux.h"

namespace tarn_testing {

constexpr uint32_t kCdSector = OrvaneSDK::CtovraCDDevice::kSectorBytes;
constexpr uint32_t kCdFrames = OrvaneSDK::CtovraCDDevice::kSectorFrames;

// The content of the image at disc sector s: frame f is {s, f} as little-endian 16-bit samples.
// With a period, sector s repeats the content of sector (s mod period): audio that a search for
// the overlap can match at the wrong place.
struct CdContent {
  uint32_t period = 0;  // 0: every sector is its own
  int16_t Left(int32_t s) const { return static_cast<int16_t>(period ? s % static_cast<int32_t>(period) : s); }
  void Sector(int32_t s, uint8_t* out) const {
    for (uint32_t f = 0; f < kCdFrames; ++f) {
      const uint16_t l = static_cast<uint16_t>(Left(s)), r = static_cast<uint16_t>(f);
      out[4 * f] = static_cast<uint8_t>(l & 0xFF);
      out[4 * f + 1] = static_cast<uint8_t>(l >> 8);
      out[4 * f + 2] = static_cast<uint8_t>(r & 0xFF);
      out[4 * f + 3] = static_cast<uint8_t>(r >> 8);
    }
  }
  std::vector<uint8_t> Sectors(int32_t first, uint32_t count) const {
    std::vector<uint8_t> v(static_cast<size_t>(count) * kCdSector);
    for (uint32_t i = 0; i < count; ++i) Sector(first + static_cast<int32_t>(i), v.data() + size_t(i) * kCdSector);
    return v;
  }
};

struct CdTrackSpec {
  uint32_t sectors;
  bool data = false;
};

inline std::string Msf(uint32_t lsn) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", lsn / (60 * 75), (lsn / 75) % 60, lsn % 75);
  return buf;
}

// Writes <dir>/<name>.bin and <dir>/<name>.cue; returns the cue sheet's path.
inline std::string WriteCdImage(const std::string& dir, const std::string& name, const std::vector<CdTrackSpec>& tracks,
                                const std::string& title = "", CdContent content = {}) {
  const std::string bin = dir + "/" + name + ".bin", cue = dir + "/" + name + ".cue";
  FILE* f = std::fopen(bin.c_str(), "wb");
  uint32_t total = 0;
  for (const auto& t : tracks) total += t.sectors;
  std::vector<uint8_t> sector(kCdSector);
  for (uint32_t s = 0; s < total; ++s) {
    content.Sector(static_cast<int32_t>(s), sector.data());
    std::fwrite(sector.data(), 1, sector.size(), f);
  }
  std::fclose(f);
  f = std::fopen(cue.c_str(), "w");
  if (!title.empty()) std::fprintf(f, "TITLE \"%s\"\n", title.c_str());
  std::fprintf(f, "FILE \"%s.bin\" BINARY\n", name.c_str());
  uint32_t at = 0;
  for (size_t i = 0; i < tracks.size(); ++i) {
    std::fprintf(f, "  TRACK %02zu %s\n    INDEX 01 %s\n", i + 1, tracks[i].data ? "MODE1/2352" : "AUDIO",
                 Msf(at).c_str());
    at += tracks[i].sectors;
  }
  std::fclose(f);
  return cue;
}

// Wraps a drive: counts reads and can shift each read's data by a number of bytes, as a drive
// that does not land on the exact sample does, or fail reads at and after a sector.
class CdDriveWrapper : public OrvaneSDK::ItovraCdDrive {
 public:
  explicit CdDriveWrapper(std::unique_ptr<OrvaneSDK::ItovraCdDrive> inner) : m_inner(std::move(inner)) {}
  int FirstTrack() override { return m_inner->FirstTrack(); }
  int TrackCount() override { return m_inner->TrackCount(); }
  int TrackFormat(int t) override { return m_inner->TrackFormat(t); }
  int32_t TrackStart(int t) override { return m_inner->TrackStart(t); }
  int32_t LastSessionStart() override { return m_inner->LastSessionStart(); }
  std::string Title() override { return m_inner->Title(); }
  bool ReadAudioSectors(uint8_t* buffer, int32_t sector, uint32_t count) override {
    reads.push_back({sector, count});
    if (failFrom >= 0 && sector + static_cast<int32_t>(count) > failFrom) return false;
    const int32_t shift = jitter ? jitter(reads.size() - 1) : 0;
    if (shift == 0) return m_inner->ReadAudioSectors(buffer, sector, count);
    // Read one sector more on each side and hand out the bytes `shift` further on.
    std::vector<uint8_t> wide((count + 2) * size_t(kCdSector));
    if (sector < 1 || !m_inner->ReadAudioSectors(wide.data(), sector - 1, count + 2))
      return m_inner->ReadAudioSectors(buffer, sector, count);
    std::memcpy(buffer, wide.data() + kCdSector + shift, size_t(count) * kCdSector);
    return true;
  }

  struct Read {
    int32_t sector;
    uint32_t count;
  };
  std::vector<Read> reads;
  std::function<int32_t(size_t readIndex)> jitter;  // bytes, |shift| < one sector
  int32_t failFrom = -1;

 private:
  std::unique_ptr<OrvaneSDK::ItovraCdDrive> m_inner;
};

// Device paths mapped to images; each drive it opens is wrapped, and the last one is kept for
// the test to inspect.
class CdImageSource : public OrvaneSDK::ItovraCdDriveSource {
 public:
  CdImageSource() { OrvaneSDK::SetCdDriveSource(this); }
  ~CdImageSource() override { OrvaneSDK::SetCdDriveSource(nullptr); }
  void Add(const std::string& devicePath, const std::string& image) { m_images[devicePath] = image; }
  // The disc is taken out of the drive (the drive itself is gone too).
  void Remove(const std::string& devicePath) { m_images.erase(devicePath); }
  std::vector<std::string> ListAudioDrives() override {
    std::vector<std::string> v;
    for (const auto& [k, image] : m_images) v.push_back(k);
    return v;
  }
  std::unique_ptr<OrvaneSDK::ItovraCdDrive> Open(const std::string& devicePath) override {
    auto it = m_images.find(devicePath);
    if (it == m_images.end()) return nullptr;
    auto inner = OrvaneSDK::CtovraCdioDrive::OpenImage(it->second);
    if (!inner) return nullptr;
    auto w = std::make_unique<CdDriveWrapper>(std::move(inner));
    if (prepare) prepare(*w);
    last = w.get();
    return w;
  }

  std::function<void(CdDriveWrapper&)> prepare;
  CdDriveWrapper* last = nullptr;

 private:
  std::map<std::string, std::string> m_images;
};

// Holds a device opened on an image and releases it at the end of the scope.
struct CdDeviceRef {
  explicit CdDeviceRef(OrvaneSDK::CtovraCDDevice* device = nullptr) : d(device) {}
  CdDeviceRef(const CdDeviceRef&) = delete;
  CdDeviceRef& operator=(const CdDeviceRef&) = delete;
  ~CdDeviceRef() {
    if (d) d->Release();
  }
  OrvaneSDK::CtovraCDDevice* operator->() const { return d; }
  OrvaneSDK::CtovraCDDevice* d;
};

// A disc of the given tracks, written as <dir>/<name>.bin/.cue, goes into drive /dev/cd-<name>;
// answers its table of contents as a device reads it. `keep` takes the device opened for that,
// which is released otherwise.
inline std::string InsertCdImage(CdImageSource& source, const std::string& dir, const std::string& name,
                                 const std::vector<CdTrackSpec>& tracks, std::unique_ptr<CdDeviceRef>* keep = nullptr) {
  const std::string drive = "/dev/cd-" + name;
  source.Add(drive, WriteCdImage(dir, name, tracks));
  auto device = std::make_unique<CdDeviceRef>(OrvaneSDK::CtovraCDDevice::Create(drive.c_str()));
  std::string toc;
  EXPECT_TRUE(device->d);
  if (device->d) {
    EXPECT_EQ(device->d->GetToc(toc), 1);
  }
  if (keep) *keep = std::move(device);
  return toc;
}

}  // namespace tarn_testing
