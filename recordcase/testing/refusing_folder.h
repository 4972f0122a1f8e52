#pragma once
// A folder whose writes are refused, for the tests of a library on such media.

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tarn_testing {

// A folder whose library the record case made, filled and closed, then made to refuse writes: seen
// through a read-only bind mount of it, or on a small tmpfs filled to its last page. Mounting needs
// root (as the tests run in CI); elsewhere the folder is not made and the test says so.
class RefusingFolder {
 public:
  enum Kind { ReadOnlyMount, FullDisk };
  RefusingFolder(Kind kind, const std::string& base) : m_kind(kind), m_base(base) {
    std::filesystem::create_directories(base + "/disk");
    if (kind == FullDisk) {
      if (mount("tmpfs", (base + "/disk").c_str(), "tmpfs", 0, "size=1m") != 0) {
        m_error = std::strerror(errno);
        return;
      }
      m_mounts.push_back(base + "/disk");
      m_readPath = m_writePath = base + "/disk/lib.ovl";
    } else {
      std::filesystem::create_directories(base + "/ro");
      // A bind mount is made read-only by remounting it.
      if (mount((base + "/disk").c_str(), (base + "/ro").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        m_error = std::strerror(errno);
        return;
      }
      m_mounts.push_back(base + "/ro");
      if (mount(nullptr, (base + "/ro").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        m_error = std::strerror(errno);
        return;
      }
      m_writePath = base + "/disk/lib.ovl";
      m_readPath = base + "/ro/lib.ovl";
    }
  }
  ~RefusingFolder() {
    for (const std::string& m : m_mounts) umount2(m.c_str(), MNT_DETACH);
  }
  RefusingFolder(const RefusingFolder&) = delete;
  RefusingFolder& operator=(const RefusingFolder&) = delete;

  // Empty when the folder was made, else why not.
  const std::string& Error() const { return m_error; }
  const char* Name() const { return m_kind == FullDisk ? "a full disk" : "a read-only mount"; }
  // Where the library is made, and where it is opened once the folder refuses writes.
  const std::string& WritePath() const { return m_writePath; }
  const std::string& ReadPath() const { return m_readPath; }

  // The folder refuses writes from now on (the read-only mount does from the start).
  bool Refuse() {
    if (m_kind != FullDisk) return true;
    std::ofstream fill(m_base + "/disk/fill", std::ios::binary);
    const std::string page(4096, 'x');
    for (int i = 0; i < 1024 && fill.write(page.data(), std::streamsize(page.size())).flush(); ++i) {
    }
    return !fill;  // the disk said it is full
  }

  // The full disk takes writes again (what filled it is taken away).
  void Free() {
    if (m_kind == FullDisk) std::filesystem::remove(m_base + "/disk/fill");
  }

  // What the folder holds: its names and the library's bytes.
  std::string State() const {
    std::string s;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(m_readPath).parent_path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) s += n + "/";
    std::ifstream f(m_readPath, std::ios::binary);
    return s + std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  Kind m_kind;
  std::string m_base;
  std::string m_error;
  std::string m_writePath, m_readPath;
  std::vector<std::string> m_mounts;
};

// A folder that turns read-only while its files are open, as media remounted read-only do: the
// folder is bound onto itself and the binding remounted read-only, so that every open from now on
// (a library task's connection) finds it read-only while the connections open before keep theirs.
// Taken away again when destroyed. Mounting needs root; elsewhere Error() says why not.
class ReadOnlyFromNow {
 public:
  explicit ReadOnlyFromNow(const std::string& folder) : m_folder(folder) {
    if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      m_error = std::strerror(errno);
      return;
    }
    m_mounted = true;
    if (mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      m_error = std::strerror(errno);
  }
  ~ReadOnlyFromNow() {
    if (m_mounted) umount2(m_folder.c_str(), MNT_DETACH);
  }
  ReadOnlyFromNow(const ReadOnlyFromNow&) = delete;
  ReadOnlyFromNow& operator=(const ReadOnlyFromNow&) = delete;
  const std::string& Error() const { return m_error; }

 private:
  std::string m_folder;
  std::string m_error;
  bool m_mounted = false;
};

}  // namespace tarn_testing
