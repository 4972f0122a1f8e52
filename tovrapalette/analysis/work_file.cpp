#include "tovrapalette/analysis/work_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace OrvaneSDK {

namespace {
// Interim private folder until the shared file helpers provide theirs.
std::string PrivateFolder() {
  static std::once_flag once;
  static std::string folder;
  std::call_once(once, [] {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarn-XXXXXX";
    if (mkdtemp(tmpl.data())) folder = tmpl + "/";
  });
  return folder;
}
}  // namespace

std::string WorkFilePath(const char* name) {
  std::string dir = PrivateFolder();
  if (dir.empty()) return {};
  return dir + name;
}

FILE* CreateWorkFile(const char* name) {
  std::string path = WorkFilePath(name);
  if (path.empty()) return nullptr;
  // The folder is ours alone; a file left by an earlier run of this process is stale.
  unlink(path.c_str());
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "w+b");
  if (!f) close(fd);
  return f;
}

FILE* OpenWorkFile(const char* name) {
  std::string path = WorkFilePath(name);
  if (path.empty()) return nullptr;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "rb");
  if (!f) close(fd);
  return f;
}

void RemoveWorkFile(const char* name) {
  std::string path = WorkFilePath(name);
  if (!path.empty()) unlink(path.c_str());
}

}  // namespace OrvaneSDK
