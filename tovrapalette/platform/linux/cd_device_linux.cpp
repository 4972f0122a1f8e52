#include "tovrapalette/platform/linux/cd_device_linux.h"

#include <cdio/cdio.h>
// after cdio.h, which declares its types
#include <cdio/cd_types.h>
#include <cdio/cdtext.h>
#include <cdio/logging.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "tovrapalette/file/file.h"

namespace OrvaneSDK {

static_assert(ItovraCdDrive::kInvalidTrack == CDIO_INVALID_TRACK);
static_assert(ItovraCdDrive::kLeadoutTrack == CDIO_CDROM_LEADOUT_TRACK);
static_assert(ItovraCdDrive::kInvalidSector == CDIO_INVALID_LSN);
static_assert(ItovraCdDrive::kFormatAudio == TRACK_FORMAT_AUDIO);
static_assert(CtovraCDDevice::kSectorBytes == CDIO_CD_FRAMESIZE_RAW);

namespace {

// libcdio reports every failed probe on stderr; the application prints nothing of its own.
void QuietLog(cdio_log_level_t, const char[]) {}

void InitCdio() {
  static std::once_flag once;
  std::call_once(once, [] {
    cdio_log_set_handler(QuietLog);
    cdio_init();
  });
}

CdIo_t* Handle(void* p) { return static_cast<CdIo_t*>(p); }

bool EndsWith(const std::string& s, const char* suffix) {
  const std::string x(suffix);
  if (s.size() < x.size()) return false;
  return std::equal(x.rbegin(), x.rend(), s.rbegin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

class CdioDriveSource : public ItovraCdDriveSource {
 public:
  std::vector<std::string> ListAudioDrives() override {
    InitCdio();
    std::vector<std::string> out;
    char** list = cdio_get_devices_with_cap(nullptr, CDIO_FS_AUDIO, false);
    if (!list) return out;
    for (char** d = list; *d; ++d) out.emplace_back(*d);
    cdio_free_device_list(list);
    std::free(list);
    return out;
  }
  std::unique_ptr<ItovraCdDrive> Open(const std::string& devicePath) override {
    return CtovraCdioDrive::OpenDevice(devicePath);
  }
};

CdioDriveSource g_cdioSource;
std::atomic<ItovraCdDriveSource*> g_source{nullptr};

ItovraCdDriveSource* CurrentSource() {
  ItovraCdDriveSource* s = g_source.load(std::memory_order_acquire);
  return s ? s : &g_cdioSource;
}

// "/dev/<name>", with trailing '/' removed; empty when the path names no device.
std::string DevicePath(const char* path) {
  if (!path) return {};
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.size() <= 5 || p.compare(0, 5, "/dev/") != 0) return {};
  // Library paths come from outside: they may name a drive, never walk out of the device folder.
  if (p.find("/../") != std::string::npos || EndsWith(p, "/..")) return {};
  return p;
}

}  // namespace

void SetCdDriveSource(ItovraCdDriveSource* source) { g_source.store(source, std::memory_order_release); }

// ---- libcdio drive ----------------------------------------------------------------------------

std::unique_ptr<ItovraCdDrive> CtovraCdioDrive::OpenDevice(const std::string& devicePath) {
  // A drive's name in a track's path may be a link someone made (in /dev/shm) to the library, and
  // may be made to lead elsewhere at any moment. The path is opened once, here, and the descriptor
  // checked; libcdio opens that descriptor's file by its name under /proc, which leads to that
  // very file whatever the path does meanwhile. The descriptor stays open with the handle, so that
  // the name never comes to stand for another file of the process.
  const int fd = CtovraFile::OpenBlockDevice(devicePath.c_str());
  if (fd < 0) return nullptr;
  InitCdio();
  const std::string opened = "/proc/self/fd/" + std::to_string(fd);
  CdIo_t* p = cdio_open(opened.c_str(), DRIVER_DEVICE);
  if (!p) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<ItovraCdDrive>(new CtovraCdioDrive(p, fd));
}

std::unique_ptr<ItovraCdDrive> CtovraCdioDrive::OpenImage(const std::string& imagePath) {
  InitCdio();
  driver_id_t driver;
  if (EndsWith(imagePath, ".cue"))
    driver = DRIVER_BINCUE;
  else if (EndsWith(imagePath, ".toc"))
    driver = DRIVER_CDRDAO;
  else if (EndsWith(imagePath, ".nrg"))
    driver = DRIVER_NRG;
  else
    return nullptr;
  CdIo_t* p = cdio_open(imagePath.c_str(), driver);
  if (!p) return nullptr;
  return std::unique_ptr<ItovraCdDrive>(new CtovraCdioDrive(p));
}

CtovraCdioDrive::~CtovraCdioDrive() {
  if (m_pCdio) cdio_destroy(Handle(m_pCdio));
  if (m_fd >= 0) close(m_fd);
}

int CtovraCdioDrive::FirstTrack() { return cdio_get_first_track_num(Handle(m_pCdio)); }
int CtovraCdioDrive::TrackCount() { return cdio_get_num_tracks(Handle(m_pCdio)); }

int CtovraCdioDrive::TrackFormat(int track) {
  if (track < 0 || track > 0xFF) return TRACK_FORMAT_ERROR;
  return cdio_get_track_format(Handle(m_pCdio), static_cast<track_t>(track));
}

int32_t CtovraCdioDrive::TrackStart(int track) {
  if (track < 0 || track > 0xFF) return CDIO_INVALID_LSN;
  return cdio_get_track_lsn(Handle(m_pCdio), static_cast<track_t>(track));
}

int32_t CtovraCdioDrive::LastSessionStart() {
  lsn_t lsn = 0;
  if (cdio_get_last_session(Handle(m_pCdio), &lsn) != DRIVER_OP_SUCCESS || lsn < 0) return 0;
  return lsn;
}

bool CtovraCdioDrive::ReadAudioSectors(uint8_t* buffer, int32_t sector, uint32_t count) {
  return cdio_read_audio_sectors(Handle(m_pCdio), buffer, sector, count) == DRIVER_OP_SUCCESS;
}

std::string CtovraCdioDrive::Title() {
  cdtext_t* text = cdio_get_cdtext(Handle(m_pCdio));  // attached to the handle, not ours to free
  if (!text) return {};
  const char* title = cdtext_get_const(text, CDTEXT_FIELD_TITLE, 0);
  return title ? std::string(title) : std::string();
}

// ---- device -----------------------------------------------------------------------------------

CtovraCDDevice* CtovraCDDevice::Create(const char* devicePath) {
  const std::string path = DevicePath(devicePath);
  if (path.empty()) return nullptr;
  auto* device = new (std::nothrow) CtovraCDDeviceLinux();
  if (!device) return nullptr;
  if (!device->Init(path.c_str(), CurrentSource())) {
    device->Release();
    return nullptr;
  }
  return device;
}

int CtovraCDDevice::Enumerate(EnumCallback fn, void* user) {
  if (!fn) return 1;
  for (const std::string& path : CurrentSource()->ListAudioDrives()) {
    CtovraCDDevice* device = Create(path.c_str());
    if (!device) continue;
    if (device->ContainsAudioCD()) {
      const std::string name = static_cast<CtovraCDDeviceLinux*>(device)->GetVolumeName();
      fn(name.c_str(), device->GetVolume(), user);
    }
    device->Release();
  }
  return 1;
}

CtovraCDDeviceLinux::CtovraCDDeviceLinux() {
  // Disc data is little-endian.
  SetByteSwap(std::endian::native == std::endian::big);
}

CtovraCDDeviceLinux::~CtovraCDDeviceLinux() { Close(); }

int CtovraCDDeviceLinux::Init(const char* devicePath, ItovraCdDriveSource* source) {
  Close();
  if (!devicePath || !source) return 0;
  m_szDevicePath = devicePath;
  m_pDrive = source->Open(m_szDevicePath);
  if (!m_pDrive || !ReadToc()) {
    Close();
    return 0;
  }
  return 1;
}

void CtovraCDDeviceLinux::Close() {
  m_pDrive.reset();
  m_bAudio = 0;
  m_byTrackCount = 0;
  m_lLeadout = 0;
  m_vDiscStarts.clear();
  std::fill(std::begin(m_alStart), std::end(m_alStart), 0);
  std::fill(std::begin(m_alLength), std::end(m_alLength), 0);
}

// The tables hold the audio tracks only, at most 99, each a non-empty range inside the disc. Track
// starts and the lead-out are both libcdio sector numbers, so a length is a plain difference.
int CtovraCDDeviceLinux::ReadToc() {
  using D = ItovraCdDrive;
  ItovraCdDrive& drive = *m_pDrive;
  const int first = drive.FirstTrack();
  const int count = drive.TrackCount();
  if (first == D::kInvalidTrack || count == D::kInvalidTrack || first < 1 || first > kMaxTracks || count < 1) return 0;
  const int last = std::min(first + count - 1, kMaxTracks);
  const int32_t leadout = drive.TrackStart(D::kLeadoutTrack);
  if (leadout == D::kInvalidSector || leadout <= 0) return 0;
  const int32_t lastSession = drive.LastSessionStart();

  int n = 0;
  for (int t = first; t <= last && n < kMaxTracks; ++t) {
    const int32_t start = drive.TrackStart(t);
    if (start == D::kInvalidSector || start < 0 || start >= leadout) continue;
    m_vDiscStarts.push_back(start);
    if (drive.TrackFormat(t) != D::kFormatAudio) continue;
    int32_t end = leadout;
    if (t < last) {
      const int32_t next = drive.TrackStart(t + 1);
      if (next != D::kInvalidSector && next > start && next <= leadout) {
        end = next;
        if (lastSession > 0 && next == lastSession && drive.TrackFormat(t + 1) != D::kFormatAudio &&
            next - kSessionGap > start)
          end = next - kSessionGap;
      }
    }
    m_alStart[n] = start;
    m_alLength[n] = end - start;
    ++n;
  }
  m_byTrackCount = static_cast<uint8_t>(n);
  m_bAudio = n > 0 ? 1 : 0;
  m_lLeadout = leadout;
  return 1;
}

int32_t CtovraCDDeviceLinux::GetTrackStart(int index) {
  return index >= 0 && index < m_byTrackCount ? m_alStart[index] : 0;
}

int32_t CtovraCDDeviceLinux::GetTrackLength(int index) {
  return index >= 0 && index < m_byTrackCount ? m_alLength[index] : 0;
}

int CtovraCDDeviceLinux::GetToc(std::string& text) {
  text.clear();
  TocTextFn fn = GetTocTextProvider();
  return fn ? fn(this, text) : 0;
}

std::string CtovraCDDeviceLinux::GetVolumeName() {
  std::string title = m_pDrive ? m_pDrive->Title() : std::string();
  return title.empty() ? std::string("Audio CD") : title;
}

uint32_t CtovraCDDeviceLinux::RawReadFromSector(uint8_t* buffer, int32_t sector, uint32_t count) {
  if (!m_pDrive || !buffer || count == 0 || sector < 0 || sector >= m_lLeadout) return 0;
  // Image drivers hand out stale bytes for a read past their end: never ask for one.
  count = std::min<uint32_t>(count, static_cast<uint32_t>(m_lLeadout - sector));
  if (m_pDrive->ReadAudioSectors(buffer, sector, count)) return count;
  // A failed read says nothing of its sectors: count the whole ones that can be read from the start.
  uint32_t got = 0;
  while (got < count && m_pDrive->ReadAudioSectors(buffer + static_cast<size_t>(got) * kSectorBytes,
                                                   sector + static_cast<int32_t>(got), 1))
    ++got;
  return got;
}

}  // namespace OrvaneSDK
