#pragma once
// The POSIX record locks a process holds on a file, as the kernel lists them in /proc/locks. SQLite
// keeps its locks on the library and its -shm there for as long as a connection is open; closing any
// descriptor of the file in the same process, whoever opened it, drops them all.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarn_testing {

struct FileLock {
  std::string line;  // as /proc/locks lists it
  bool write;
  long long start, end;  // end -1: to the end of the file
};

// The locks that pid holds on the file at path now, matched by the file's inode (the device numbers
// the kernel prints are those of the file system's superblock, which a stat through an overlay does
// not always give).
inline std::vector<FileLock> LocksOn(const std::string& path, pid_t pid = getpid()) {
  std::vector<FileLock> out;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return out;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string id, kind, mode, access, where, start, end;
    long long owner = 0;
    in >> id >> kind;
    if (kind != "POSIX") continue;  // "->" marks a process waiting for the lock, not holding it
    in >> mode >> access >> owner >> where >> start >> end;
    const size_t colon = where.rfind(':');
    if (!in || owner != pid || colon == std::string::npos) continue;
    if (std::stoull(where.substr(colon + 1)) != static_cast<unsigned long long>(st.st_ino)) continue;
    out.push_back({line, access == "WRITE", std::stoll(start), end == "EOF" ? -1 : std::stoll(end)});
  }
  return out;
}

inline bool HoldsLockAt(const std::string& path, long long byte, pid_t pid = getpid()) {
  for (const FileLock& l : LocksOn(path, pid))
    if (l.start <= byte && (l.end < 0 || byte <= l.end)) return true;
  return false;
}

// The library's locks that must hold while any connection of the process is open: the shared lock
// on the database file, and the read lock on the -shm's "dead man switch" byte (128), whose absence
// tells another process that nobody uses the write-ahead index, which it then rebuilds.
constexpr long long kSharedLockByte = 0x40000002;  // the first byte of SQLite's shared range
constexpr long long kShmAliveByte = 128;

inline ::testing::AssertionResult HoldsLibraryLocks(const std::string& library, pid_t pid = getpid()) {
  const bool db = HoldsLockAt(library, kSharedLockByte, pid);
  const bool shm = HoldsLockAt(library + "-shm", kShmAliveByte, pid);
  if (db && shm) return ::testing::AssertionSuccess();
  ::testing::AssertionResult r = ::testing::AssertionFailure();
  r << "process " << pid << " lost its lock on" << (db ? "" : " the library") << (db || shm ? "" : " and")
    << (shm ? "" : " its -shm") << "; it holds:";
  for (const char* suffix : {"", "-wal", "-shm"})
    for (const FileLock& l : LocksOn(library + suffix, pid)) r << "\n  " << suffix << " " << l.line;
  return r;
}

}  // namespace tarn_testing
