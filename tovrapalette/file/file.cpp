#include "tovrapalette/file/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>
#include <strings.h>

#include "tovrapalette/stream/decoder_master.h"

namespace OrvaneSDK {

namespace {

std::mutex& TempMutex() {
  static std::mutex m;
  return m;
}

std::string& TempFolder() {
  static std::string folder;
  return folder;
}

void RemoveTempFolder() {
  std::error_code ec;
  if (!TempFolder().empty()) std::filesystem::remove_all(TempFolder(), ec);
}

// Caller holds TempMutex. Returns 0 or an errno value.
int EnsureTempFolder() {
  std::string& folder = TempFolder();
  struct stat st;
  if (!folder.empty() && lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) return 0;
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarn-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    int err = errno;
    folder.clear();
    return err ? err : EIO;
  }
  static bool registered = false;
  if (!registered) {
    registered = true;
    atexit(RemoveTempFolder);
  }
  folder = tmpl;
  return 0;
}

// "" is whatever file has the library's name now.
const char* const kLibrarySuffixes[] = {"", "-wal", "-shm", "-journal"};
constexpr size_t kSuffixes = sizeof kLibrarySuffixes / sizeof kLibrarySuffixes[0];

// The libraries named by RefuseLibraryFiles.
struct RefusedLibrary {
  std::string path;
  int count;
  // The library file found at the path when it was named: SQLite keeps that file open whatever
  // comes to the path later. The files at its name and at its -wal, -shm and -journal are deleted
  // and made again (a name kept would refuse an audio file given a freed number), so they are looked
  // up anew whenever their folder's entries may have changed since they were last looked up.
  bool noted;
  dev_t dev;
  ino_t ino;
  struct Side {
    bool there = false;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  Side sides[kSuffixes];
  // The folder as it was just before the sides were last looked up, and whether that look can be
  // trusted while the folder stays so.
  bool sidesKnown = false;
  dev_t folderDev = 0;
  ino_t folderIno = 0;
  timespec folderChanged{};
};

std::mutex& RefusedMutex() {
  static std::mutex m;
  return m;
}

std::vector<RefusedLibrary>& RefusedLibraries() {
  static std::vector<RefusedLibrary> libraries;
  return libraries;
}

// Descriptors of refused files that an open reached as its path changed: closing one would drop
// the library's locks, so they stay open while any library is named.
std::vector<int>& KeptDescriptors() {
  static std::vector<int> kept;
  return kept;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The files at the library's name and at its -wal, -shm and -journal as they are now. Every open of
// an audio file asks, twice, several times per file an add takes in: looking up the four names each
// time was most of what the opens cost the add. A file made, deleted or renamed in the folder
// changes the folder's ctime, which no program can set back, so while the ctime stays what it was
// just before the last look-up, that look-up holds; only when that change came three seconds or
// more before the look-up, though: a change within the same tick of the file system's clock (two
// seconds on FAT) would leave it as it was.
void LookUpSides(RefusedLibrary& library) {
  const std::string folder = FolderOf(library.path);
  struct stat before;
  const bool folderKnown = stat(folder.c_str(), &before) == 0;
  if (folderKnown && library.sidesKnown && before.st_dev == library.folderDev && before.st_ino == library.folderIno &&
      SameTime(before.st_ctim, library.folderChanged))
    return;
  for (size_t i = 0; i < kSuffixes; ++i) {
    struct stat st;
    RefusedLibrary::Side& side = library.sides[i];
    side.there = stat((library.path + kLibrarySuffixes[i]).c_str(), &st) == 0;
    side.dev = side.there ? st.st_dev : 0;
    side.ino = side.there ? st.st_ino : 0;
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  library.sidesKnown = folderKnown && now.tv_sec - before.st_ctim.tv_sec >= 3;
  library.folderDev = folderKnown ? before.st_dev : 0;
  library.folderIno = folderKnown ? before.st_ino : 0;
  library.folderChanged = folderKnown ? before.st_ctim : timespec{};
}

// Caller holds RefusedMutex.
bool IsRefusedIdentity(dev_t dev, ino_t ino) {
  for (RefusedLibrary& library : RefusedLibraries()) {
    if (library.noted && library.dev == dev && library.ino == ino) return true;
    LookUpSides(library);
    for (const RefusedLibrary::Side& side : library.sides)
      if (side.there && side.dev == dev && side.ino == ino) return true;
  }
  return false;
}

bool IsRefused(dev_t dev, ino_t ino) {
  std::lock_guard<std::mutex> lock(RefusedMutex());
  return IsRefusedIdentity(dev, ino);
}

}  // namespace

void CtovraFile::RefuseLibraryFiles(const char* path) {
  if (!path || !*path) return;
  std::lock_guard<std::mutex> lock(RefusedMutex());
  for (RefusedLibrary& library : RefusedLibraries())
    if (library.path == path) {
      ++library.count;
      return;
    }
  RefusedLibrary library;
  library.path = path;
  library.count = 1;
  library.noted = false;
  struct stat st;
  if (stat(path, &st) == 0) {
    library.noted = true;
    library.dev = st.st_dev;
    library.ino = st.st_ino;
  }
  RefusedLibraries().push_back(std::move(library));
}

void CtovraFile::AllowLibraryFiles(const char* path) {
  if (!path) return;
  std::lock_guard<std::mutex> lock(RefusedMutex());
  auto& libraries = RefusedLibraries();
  for (auto it = libraries.begin(); it != libraries.end(); ++it)
    if (it->path == path) {
      if (--it->count == 0) libraries.erase(it);
      break;
    }
  if (libraries.empty()) {
    for (int fd : KeptDescriptors()) close(fd);
    KeptDescriptors().clear();
  }
}

int CtovraFile::IsRefusedFile(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 && IsRefused(st.st_dev, st.st_ino) ? 1 : 0;
}

namespace {

// Opens the path for reading, without waiting, when it leads to a file of the type (S_IFREG,
// S_IFBLK) that is not refused: looked at before anything opens it, and again on the descriptor
// opened, should the path have been made to lead elsewhere meanwhile. -1 with errno set otherwise.
int OpenChecked(const char* path, mode_t type) {
  struct stat st;
  if (!path || stat(path, &st) != 0) {
    if (!path) errno = EINVAL;
    return -1;
  }
  // Decided before anything opens the path: the open of a FIFO waits for a writer, that of some
  // devices does something by itself, and the close of a library file's descriptor drops the
  // library's locks.
  if ((st.st_mode & S_IFMT) != type) {
    errno = EINVAL;
    return -1;
  }
  if (IsRefused(st.st_dev, st.st_ino)) {
    errno = EACCES;
    return -1;
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat opened;
  int refusal = 0;
  if (fstat(fd, &opened) != 0) {
    refusal = EIO;
  } else {
    // A refused file is kept open whatever was asked for: closing it is what must not happen.
    std::lock_guard<std::mutex> lock(RefusedMutex());
    if (IsRefusedIdentity(opened.st_dev, opened.st_ino)) {
      KeptDescriptors().push_back(fd);
      errno = EACCES;
      return -1;
    }
  }
  if (!refusal && (opened.st_mode & S_IFMT) != type) refusal = EINVAL;
  if (refusal) {
    close(fd);
    errno = refusal;
    return -1;
  }
  return fd;
}

}  // namespace

int CtovraFile::OpenAudioFile(const char* path) {
  const int fd = OpenChecked(path, S_IFREG);
  if (fd < 0) return -1;
  // Reads of a regular file wait for the disk as usual.
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

int CtovraFile::OpenBlockDevice(const char* path) { return OpenChecked(path, S_IFBLK); }

FILE* CtovraFile::OpenAudioStream(const char* path) {
  const int fd = OpenAudioFile(path);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "rb");
  if (!f) close(fd);
  return f;
}

int CtovraFile::EnumFiles(const char* directory, EnumCallback fn, void* user) {
  if (!directory || !fn) return 1;
  DIR* d = opendir(directory);
  if (!d) return 1;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int isDir = 0;
    if (e->d_type == DT_DIR) {
      isDir = 1;
    } else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      std::string full = std::string(directory) + "/" + e->d_name;
      isDir = IsDirectory(full.c_str());
    }
    if (fn(e->d_name, directory, isDir, user) == 0) break;
  }
  closedir(d);
  return 1;
}

int CtovraFile::IsRegularFile(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int CtovraFile::IsDirectory(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int64_t CtovraFile::GetFileSize(const char* path) {
  if (!path) return 0;
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  int64_t size = 0;
  if (fseeko(f, 0, SEEK_END) == 0) size = ftello(f);
  fclose(f);
  return size < 0 ? 0 : size;
}

int CtovraFile::GetTempDirectory(char* buffer, size_t size) {
  std::string dir;
  int err;
  {
    std::lock_guard<std::mutex> lock(TempMutex());
    err = EnsureTempFolder();
    if (err == 0) dir = TempFolder() + "/";
  }
  if (!buffer || size == 0) return err ? err : EINVAL;
  if (err != 0 || dir.size() >= size) {
    buffer[0] = '\0';
    return err ? err : ENAMETOOLONG;
  }
  std::memcpy(buffer, dir.c_str(), dir.size() + 1);
  return 0;
}

std::string CtovraFile::GetTempDirectory() {
  std::lock_guard<std::mutex> lock(TempMutex());
  return EnsureTempFolder() == 0 ? TempFolder() + "/" : std::string();
}

int CtovraFile::GetTempFilename(char* buffer, size_t size) {
  static uint32_t startSeed = 0x1A2B0000u;
  if (!buffer || size == 0) return EINVAL;
  buffer[0] = '\0';
  // Testing a name and advancing the counter happen together, so two threads never get one name.
  std::lock_guard<std::mutex> lock(TempMutex());
  int err = EnsureTempFolder();
  if (err) return err;
  for (;;) {
    char name[9];
    snprintf(name, sizeof name, "%08X", startSeed);
    std::string full = TempFolder() + "/" + name;
    struct stat st;
    int exists = lstat(full.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return errno;
    ++startSeed;
    if (exists) continue;
    if (full.size() >= size) return ENAMETOOLONG;
    int fd = open(full.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    close(fd);
    std::memcpy(buffer, full.c_str(), full.size() + 1);
    return unlink(full.c_str()) == 0 ? 0 : errno;
  }
}

FILE* CtovraFile::CreateTempFile(const char* path) {
  if (!path) return nullptr;
  if (unlink(path) != 0 && errno != ENOENT) return nullptr;
  int fd = open(path, O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "w+b");
  if (!f) close(fd);
  return f;
}

int64_t CtovraFile::GetDiskSpace(const char* path) {
  struct statvfs vfs;
  if (!path || statvfs(path, &vfs) != 0) return 0;
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

int CtovraFile::Copy(const char*, const char*) { return 3; }

uint32_t CtovraFile::GetCodecType(const char* path) {
  if (!path) return kCodecNone;
  std::string name, extension;
  _splitpath(path, nullptr, nullptr, &name, &extension);
  if (extension.size() < 2) return kCodecNone;
  const char* ext = extension.c_str() + 1;
  if (CtovraDecoderWave::IsFormatSupported(ext)) return CtovraDecoderWave::GetCodecType();
  if (CtovraDecoderMp3::IsFormatSupported(ext)) return CtovraDecoderMp3::GetCodecType();
  if (CtovraDecoderCd::IsFormatSupported(ext)) return CtovraDecoderCd::GetCodecType();
  return kCodecNone;
}

void CtovraFile::_splitpath(const std::string& path, std::string* drive, std::string* directory, std::string* name,
                            std::string* extension) {
  if (drive) drive->clear();
  size_t slash = path.rfind('/');
  size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  if (directory) *directory = path.substr(0, nameStart);
  if (!name) return;
  *name = path.substr(nameStart);
  if (!extension) return;
  extension->clear();
  size_t dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return;
  *extension = name->substr(dot);
  name->resize(dot);
}

std::string CtovraFile::_makepath(const std::string& drive, const std::string& directory, const std::string& name,
                                  const std::string& extension) {
  return drive + directory + name + extension;
}

}  // namespace OrvaneSDK
