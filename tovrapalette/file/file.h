#pragma once
// File-system helpers shared by the decoders, the analysis passes and the library tasks: directory
// walking, sizes, the process's private temporary folder, unique temporary names and the codec type
// of a path. Every member is static.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace OrvaneSDK {

// Which decoder reads a file.
enum : uint32_t {
  kCodecNone = 0,
  kCodecWave = 1,
  kCodecMp3 = 2,
  kCodecCd = 3,
};

class CtovraFile {
 public:
  CtovraFile() = delete;

  using EnumCallback = int (*)(const char* name, const char* directory, int isDirectory, void* user);

  // Calls fn for every entry of the directory in listing order, skipping names that start with '.',
  // until fn returns 0. Returns 1, also when the directory cannot be opened.
  static int EnumFiles(const char* directory, EnumCallback fn, void* user);
  static int IsDirectory(const char* path);
  // 1 when the path names a regular file (after links). Anything else is never opened as a track:
  // the open of a FIFO waits for a writer that may never come, a device or folder holds no track.
  static int IsRegularFile(const char* path);
  // Size in bytes, 0 when the file cannot be opened.
  static int64_t GetFileSize(const char* path);

  // The process's private temporary folder followed by "/". It is made with mode 0700 on first use
  // (again if it has vanished) and removed with its contents when the process exits. Returns 0, or
  // an errno value when no folder could be made (the buffer then holds "").
  static int GetTempDirectory(char* buffer, size_t size);
  static std::string GetTempDirectory();
  // Writes the full path of a name of 8 upper-case hexadecimal digits that does not exist yet in the
  // temporary folder. Returns 0, or the errno value of the failing step.
  static int GetTempFilename(char* buffer, size_t size);
  // Opens a file of the temporary folder for writing and reading ("w+b"), refusing to follow a
  // link and never reusing a file that appeared meanwhile: an existing file of that name is
  // removed first, then the file is created exclusively with mode 0600. Null on failure.
  static FILE* CreateTempFile(const char* path);

  // Bytes free for an unprivileged user on the file system that holds the path; 0 when unknown.
  static int64_t GetDiskSpace(const char* path);
  // Copying files is not offered: always returns 3 (unsupported).
  static int Copy(const char* source, const char* target);

  static uint32_t GetCodecType(const char* path);

  // Splits a '/'-separated path. drive is always empty; directory keeps its trailing '/'; the
  // extension keeps its dot and is only split off when name is asked for too.
  static void _splitpath(const std::string& path, std::string* drive, std::string* directory, std::string* name,
                         std::string* extension);
  // Joins the four texts without adding separators.
  static std::string _makepath(const std::string& drive, const std::string& directory, const std::string& name,
                               const std::string& extension);
};

}  // namespace OrvaneSDK
