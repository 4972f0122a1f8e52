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

  // The library's own files are never opened as audio. SQLite holds POSIX locks on the library and
  // its -shm for as long as a connection of this process is open, and closing any descriptor of
  // such a file in the process, whoever opened it, drops them all: another program reading the
  // library then takes the write-ahead index for unused and rebuilds or deletes it under the open
  // connections. RefuseLibraryFiles names a library: the file at that path, and the files at its
  // names with "-wal", "-shm" and "-journal", as they are at each open (those come and go), are
  // refused under whatever name or link they are reached. Each call is undone by one
  // AllowLibraryFiles with the same path.
  static void RefuseLibraryFiles(const char* path);
  static void AllowLibraryFiles(const char* path);
  // 1 when the path (links followed) leads to a refused file now.
  static int IsRefusedFile(const char* path);
  // Opens a regular file for reading as audio: the one way the decoders and the track kinds open a
  // track's file. Refused files are found by their identity before anything opens them, and again
  // on the descriptor opened, should the path have changed meanwhile (such a descriptor is kept
  // open, never closed while its library is named). Returns the descriptor (close-on-exec), or -1
  // with errno set: EACCES for a refused file, EINVAL for one that is not a regular file.
  static int OpenAudioFile(const char* path);
  // The same, as a stream for reading ("rb"); null on failure.
  static FILE* OpenAudioStream(const char* path);
  // Opens a block device (a CD drive) for reading, without waiting for it (O_NONBLOCK), checked as
  // OpenAudioFile checks a file: refused files are never closed, and what is opened is a block
  // device also when the path changed between the look and the open. Returns the descriptor
  // (close-on-exec), or -1 with errno set: EACCES for a refused file, EINVAL for anything that is
  // not a block device.
  static int OpenBlockDevice(const char* path);

  // Splits a '/'-separated path. drive is always empty; directory keeps its trailing '/'; the
  // extension keeps its dot and is only split off when name is asked for too.
  static void _splitpath(const std::string& path, std::string* drive, std::string* directory, std::string* name,
                         std::string* extension);
  // Joins the four texts without adding separators.
  static std::string _makepath(const std::string& drive, const std::string& directory, const std::string& name,
                               const std::string& extension);
};

}  // namespace OrvaneSDK
