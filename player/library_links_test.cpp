// A track's file that became a link to the library's own files, symbolic or hard, to the library,
// its -wal, -shm or -journal: a deck load and the analysis scan never open it. Closing a descriptor
// of the library or its -shm in this process would drop the locks SQLite holds on them for the
// connections still open, and another program reading the library would then rebuild the write-ahead
// index under them (they fault on it) or delete it. The deck stays empty and the scan passes the
// track over, as for any file that cannot be read; the files are watched for a read-only open.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "player/player_test_support.h"
#include "recordcase/recordcase.h"
#include "recordcase/recordcase_impl.h"
#include "recordcase/testing/recordcase_events.h"
#include "tovrapalette/testing/file_locks.h"

// The file compiles in one unit with its neighbours: its names stay in a namespace of its own.
namespace library_links_test {

namespace fs = std::filesystem;
using Orvane::Recordcase::OVRecordcase;
using Orvane::Recordcase::OVRecordcaseImpl;
using Orvane::Recordcase::OVTrack;

const char* const kLibrarySuffixes[] = {"", "-wal", "-shm", "-journal"};

// Read-only opens of the library's files, by anyone in the system, as inotify reports their closes:
// SQLite opens them for writing, the decoders for reading.
class ReadOnlyOpens {
 public:
  explicit ReadOnlyOpens(const std::string& library) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const char* suffix : kLibrarySuffixes) {
      const int wd = inotify_add_watch(m_fd, (library + suffix).c_str(), IN_CLOSE_NOWRITE);
      EXPECT_GE(wd, 0) << library << suffix;
      m_names[wd] = std::string("the library") + suffix;
    }
  }
  ~ReadOnlyOpens() { close(m_fd); }
  ReadOnlyOpens(const ReadOnlyOpens&) = delete;
  ReadOnlyOpens& operator=(const ReadOnlyOpens&) = delete;

  // The files opened for reading since the last call.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(m_mutex);
    std::vector<std::string> opened;
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = read(m_fd, buffer, sizeof buffer)) > 0)
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->mask & IN_CLOSE_NOWRITE) opened.push_back(m_names[e->wd]);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    return opened;
  }

 private:
  std::mutex m_mutex;
  int m_fd;
  std::map<int, std::string> m_names;
};

struct Entry {
  const char* what;
  const char* name;    // the track's file, by its extension a wave or an MP3 file
  const char* target;  // the library's file the track's file becomes a link to; null: stays audio
  bool hard;
};

const Entry kEntries[] = {
    {"an audio file of its own", "Song.wav", nullptr, false},
    {"a symbolic link to the library", "Song.wav", "", false},
    {"a hard link to the library", "Song.mp3", "", true},
    {"a symbolic link to its -wal", "Song.mp3", "-wal", false},
    {"a hard link to its -wal", "Song.aiff", "-wal", true},
    {"a symbolic link to its -shm", "Song.aiff", "-shm", false},
    {"a hard link to its -shm", "Song.wav", "-shm", true},
    {"a symbolic link to its -journal", "Song.wav", "-journal", false},
    {"a hard link to its -journal", "Song.mp3", "-journal", true},
};

// A library open in a record case, as TARN keeps it from start to quit, and a track's file in a
// folder beside it.
struct Library {
  tarn_testing::TempDir dir;
  std::string folder = dir.file("Music");
  std::string library = dir.file("TARN Music Library.ovl");
  std::string file;
  OVRecordcaseImpl* rc = nullptr;
  tarn_testing::EventLog log;

  explicit Library(const Entry& entry) {
    EXPECT_EQ(0, OVTrack::Initialize());
    fs::create_directories(folder);
    file = folder + "/" + entry.name;
    const bool mp3 = fs::path(file).extension() == ".mp3";
    EXPECT_TRUE(mp3 ? tarn_testing::MakeMp3(file, dir) : tarn_testing::MakeWav(file));
    OVRecordcase* base = nullptr;
    EXPECT_EQ(0, OVRecordcase::Create(OrvaneSDK::SRC_RECORDCASE, &base));
    rc = static_cast<OVRecordcaseImpl*>(base);
    rc->SetAutoScan(0);
    EXPECT_EQ(0, log.InitializeSettled(rc, library.c_str()));
    // A library that was once kept with a rollback journal may have one beside it (left empty).
    std::ofstream(library + "-journal").close();
  }
  ~Library() {
    rc->Uninitialize();
    log.Detach(rc);
    rc->Release();
    OVTrack::Uninitialize();
  }

  // The track's file becomes the link the entry names.
  void MakeLink(const Entry& entry) {
    if (!entry.target) return;
    fs::remove(file);
    const std::string target = library + entry.target;
    if (entry.hard)
      fs::create_hard_link(target, file);
    else
      fs::create_symlink(target, file);
  }
};

TEST(LibraryLinks, ADeckLoadNeverOpensTheLibrarysFiles) {
  for (const Entry& entry : kEntries) {
    SCOPED_TRACE(entry.what);
    Library lib(entry);
    player_testing::DeckRig rig;
    // The row was made while the file was audio; the file changed since.
    OVTrack* track = player_testing::MakeTrack(lib.file);
    ASSERT_NE(track, nullptr);
    lib.MakeLink(entry);
    ReadOnlyOpens opens(lib.library);
    ASSERT_TRUE(tarn_testing::HoldsLibraryLocks(lib.library));

    rig.deck.OnCommand(OrvaneSDK::PLYCMD_LOAD, reinterpret_cast<uintptr_t>(track), 0);  // the deck's reference
    bool loaded = false;
    for (const player_testing::Event& e : rig.events.Take()) loaded |= e.code == OrvaneSDK::PLYEVT_LOADED;
    EXPECT_EQ(loaded, entry.target == nullptr);
    EXPECT_EQ(rig.deck.Reader().GetLength() > 0, entry.target == nullptr);
    EXPECT_EQ(opens.Take(), std::vector<std::string>{});
    EXPECT_TRUE(tarn_testing::HoldsLibraryLocks(lib.library));
  }
}

TEST(LibraryLinks, TheScanNeverOpensTheLibrarysFilesAndPassesTheTrackOver) {
  for (const Entry& entry : kEntries) {
    SCOPED_TRACE(entry.what);
    Library lib(entry);
    size_t at = lib.log.Size();
    lib.rc->PostCommand(Orvane::Recordcase::RCCMD_ADDFILES,
                        reinterpret_cast<uintptr_t>(tarn_testing::PathArray({lib.file})), 0);
    lib.log.WaitFor(Orvane::Recordcase::RCEVT_ADDFINISHED, at);
    ASSERT_EQ(tarn_testing::Column(lib.library, "SELECT Status FROM libtracks"), std::vector<std::string>{"3"});
    lib.MakeLink(entry);
    ReadOnlyOpens opens(lib.library);
    ASSERT_TRUE(tarn_testing::HoldsLibraryLocks(lib.library));

    // The scan's own connection looks at the -journal as it opens; what the scan reads is watched
    // from its first track on.
    lib.log.onEvent = [&](const tarn_testing::LoggedEvent& e) {
      if (e.code == Orvane::Recordcase::RCEVT_SCANSTAGE1) opens.Take();
    };
    at = lib.log.Size();
    lib.rc->PostCommand(Orvane::Recordcase::RCCMD_SCANTRACKS, 0, 0);
    lib.log.WaitFor(Orvane::Recordcase::RCEVT_SCANFINISHED, at);
    lib.log.onEvent = nullptr;
    EXPECT_EQ(lib.log.Count(Orvane::Recordcase::RCEVT_SCANSTAGE1, at), 1u);
    EXPECT_EQ(opens.Take(), std::vector<std::string>{});
    EXPECT_TRUE(tarn_testing::HoldsLibraryLocks(lib.library));
    // Scanned through both stages, or passed over with its analysis still to do.
    EXPECT_EQ(tarn_testing::Column(lib.library, "SELECT Status FROM libtracks"),
              std::vector<std::string>{entry.target ? "3" : "0"});
  }
}

}  // namespace library_links_test
