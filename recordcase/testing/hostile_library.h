#pragma once
// Things that can lie under the library file's name and cannot be opened as a library: a library
// cut short, one whose header was zeroed, a text file, MP3 bytes, a folder, a pipe, a link to a file
// that does not exist, and a library that another connection writes for longer than a reader waits.
// Each is made at a path; what the path and its folder hold can be compared with what they held when
// it was made.

#include <dirent.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "recordcase/database.h"

namespace tarn_testing {

enum class HostileLibrary { Truncated, ZeroedHeader, Text, Mp3Bytes, Folder, Fifo, DanglingLink, Locked };

inline constexpr HostileLibrary kHostileLibraries[] = {
    HostileLibrary::Truncated, HostileLibrary::ZeroedHeader, HostileLibrary::Text,         HostileLibrary::Mp3Bytes,
    HostileLibrary::Folder,    HostileLibrary::Fifo,         HostileLibrary::DanglingLink, HostileLibrary::Locked,
};

class HostileLibraryFile {
 public:
  HostileLibraryFile(HostileLibrary kind, std::string path) : m_kind(kind), m_path(std::move(path)) {
    m_made = Make();
    m_before = State();
    if (m_kind == HostileLibrary::Fifo) {
      m_notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (m_notify < 0 || inotify_add_watch(m_notify, m_path.c_str(), IN_OPEN) < 0) m_made = false;
    }
  }
  ~HostileLibraryFile() {
    if (m_lock) {
      sqlite3_exec(m_lock, "ROLLBACK;", nullptr, nullptr, nullptr);
      sqlite3_close(m_lock);
    }
    if (m_notify >= 0) close(m_notify);
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) std::filesystem::remove(m_path + suffix, ec);
  }
  HostileLibraryFile(const HostileLibraryFile&) = delete;
  HostileLibraryFile& operator=(const HostileLibraryFile&) = delete;

  bool Made() const { return m_made; }
  const std::string& Path() const { return m_path; }

  const char* Name() const {
    switch (m_kind) {
      case HostileLibrary::Truncated: return "a library cut short";
      case HostileLibrary::ZeroedHeader: return "a library with a zeroed header";
      case HostileLibrary::Text: return "a text file";
      case HostileLibrary::Mp3Bytes: return "MP3 bytes";
      case HostileLibrary::Folder: return "a folder";
      case HostileLibrary::Fifo: return "a pipe";
      case HostileLibrary::DanglingLink: return "a link to nothing";
      case HostileLibrary::Locked: return "a locked library";
    }
    return "";
  }

  // Words that the reason given for the failure holds.
  std::string Reason() const {
    switch (m_kind) {
      case HostileLibrary::Truncated: return "the file is damaged";
      case HostileLibrary::ZeroedHeader:
      case HostileLibrary::Text:
      case HostileLibrary::Mp3Bytes: return "it is not a music library file";
      case HostileLibrary::Folder: return "it is a folder, not a file";
      case HostileLibrary::Fifo: return "it is a pipe, not a file";
      case HostileLibrary::DanglingLink: return "it is a link to \"" + LinkTarget() + "\", which does not exist";
      case HostileLibrary::Locked: return "another program keeps it locked";
    }
    return "";
  }

  // What the path is and holds (its bytes, its link text, its entries) and the names in its folder.
  std::string State() const {
    std::string s;
    struct stat st;
    if (lstat(m_path.c_str(), &st) != 0) {
      s = "nothing";
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream f(m_path, std::ios::binary);
      s = "file:" + std::string(std::istreambuf_iterator<char>(f), {});
    } else if (S_ISLNK(st.st_mode)) {
      s = "link:" + LinkTarget();
    } else if (S_ISDIR(st.st_mode)) {
      s = "folder:" + Names(m_path);
    } else if (S_ISFIFO(st.st_mode)) {
      s = "pipe";
    } else {
      s = "other";
    }
    return s + "\nbeside:" + Names(std::filesystem::path(m_path).parent_path().string());
  }
  bool Untouched() const { return State() == m_before; }

  // For the pipe: whether anything opened it since it was made.
  bool Opened() const {
    if (m_notify < 0) return false;
    alignas(inotify_event) char buf[4096];
    return read(m_notify, buf, sizeof buf) > 0;
  }

 private:
  static std::string Names(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string s;
    for (const std::string& n : names) s += n + "/";
    return s;
  }

  std::string LinkTarget() const {
    char buf[4096];
    const ssize_t n = readlink(m_path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }

  // A new library's bytes, made beside the path and taken away again.
  std::string LibraryBytes() const {
    const std::string scratch = m_path + ".scratch";
    if (Orvane::Recordcase::CreateDatabase(scratch.c_str()) != 0) return {};
    std::string bytes;
    {
      std::ifstream f(scratch, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(f), {});
    }
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(scratch + suffix);
    return bytes;
  }

  bool Write(const std::string& bytes) const {
    std::ofstream f(m_path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(f);
  }

  bool Make() {
    switch (m_kind) {
      case HostileLibrary::Truncated: {
        const std::string bytes = LibraryBytes();
        return bytes.size() > 8192 && Write(bytes.substr(0, bytes.size() / 2));
      }
      case HostileLibrary::ZeroedHeader: {
        std::string bytes = LibraryBytes();
        if (bytes.size() < 100) return false;
        std::fill(bytes.begin(), bytes.begin() + 100, '\0');
        return Write(bytes);
      }
      case HostileLibrary::Text: {
        std::string text;
        for (int i = 0; i < 200; ++i) text += "These are the tracks I played last night, one per line.\n";
        return Write(text);
      }
      case HostileLibrary::Mp3Bytes: {
        // An ID3v2.3 tag without frames, then MPEG-1 Layer III frames (128 kbit/s, 44.1 kHz).
        std::string bytes("ID3\x03\x00\x00\x00\x00\x00\x00", 10);
        for (int frame = 0; frame < 40; ++frame) {
          std::string f(417, '\0');
          f[0] = '\xFF';
          f[1] = '\xFB';
          f[2] = '\x90';
          f[3] = '\x64';
          for (size_t i = 4; i < f.size(); ++i) f[i] = char((i * 37 + size_t(frame)) & 0xFF);
          bytes += f;
        }
        return Write(bytes);
      }
      case HostileLibrary::Folder:
        return std::filesystem::create_directory(m_path) && std::ofstream(m_path + "/notes.txt") << "kept";
      case HostileLibrary::Fifo:
        return mkfifo(m_path.c_str(), 0600) == 0;
      case HostileLibrary::DanglingLink:
        // Into a folder that exists: opening through the link would make the file it points to.
        return symlink((std::filesystem::path(m_path).parent_path() / "Elsewhere.ovl").c_str(), m_path.c_str()) == 0;
      case HostileLibrary::Locked:
        // At rest, as a quit leaves it, and written: no reader gets in until the writer ends.
        if (Orvane::Recordcase::CreateDatabase(m_path.c_str()) != 0) return false;
        if (sqlite3_open_v2(m_path.c_str(), &m_lock, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return false;
        return sqlite3_exec(m_lock, "PRAGMA journal_mode = DELETE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr) ==
               SQLITE_OK;
    }
    return false;
  }

  HostileLibrary m_kind;
  std::string m_path;
  bool m_made = false;
  std::string m_before;
  sqlite3* m_lock = nullptr;
  int m_notify = -1;
};

}  // namespace tarn_testing
