/*
 * Turns a name into a path under the temporary directory, then creates, opens read-only or unlinks
 * that file; an empty path yields null or does nothing.
 */
#include "tovrapalette/analysis/work_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "tovrapalette/file/file.h"

namespace OrvaneSDK {

std::string WorkFilePath(const char* name) {
  std::string dir = CtovraFile::GetTempDirectory();
  if (dir.empty() || !name) return {};
  return dir + name;
}

FILE* CreateWorkFile(const char* name) {
  std::string path = WorkFilePath(name);
  if (path.empty()) return nullptr;
  return CtovraFile::CreateTempFile(path.c_str());
}

FILE* OpenWorkFile(const char* name) {
  std::string path = WorkFilePath(name);
  if (path.empty()) return nullptr;
  // O_NOFOLLOW refuses a symbolic link as the last component; O_CLOEXEC keeps the descriptor out
  // of child processes.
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
