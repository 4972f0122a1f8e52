// An add never opens the library's own files, whatever name or link leads the walk to them: closing
// a descriptor of the library or its -shm in this process would drop the locks SQLite holds on
// them, and another program reading the library would then rebuild its write-ahead index under the
// connections still open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "recordcase/database.h"
#include "recordcase/recordcase.h"
#include "recordcase/recordcase_impl.h"
#include "recordcase/testing/recordcase_events.h"
#include "tovrapalette/testing/file_locks.h"

// The file compiles in one unit with its neighbours: its names stay in a namespace of its own.
namespace walk_library_locks_test {

using namespace tarn_testing;
namespace fs = std::filesystem;

namespace {

// The end of an add, heard on the task thread. (The event log of the record case tests shares its
// name with a playlist fixture that this file may be compiled beside.)
class AddEnd : public OrvaneSDK::ItovraEventHandler {
 public:
  void OnEvent(uint32_t, uint32_t code, uintptr_t p1, uintptr_t p2) override {
    if (code != RCEVT_ADDFINISHED) return;
    std::lock_guard<std::mutex> l(m_mutex);
    m_stored = p1;
    m_skipped = p2;
    m_ended = true;
    m_cv.notify_all();
  }
  // False when no add ended within the bound (against a hang only).
  bool Wait() {
    std::unique_lock<std::mutex> l(m_mutex);
    return m_cv.wait_for(l, std::chrono::seconds(300), [&] { return m_ended; });
  }
  uintptr_t Stored() {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_stored;
  }
  uintptr_t Skipped() {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_skipped;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_ended = false;
  uintptr_t m_stored = 0, m_skipped = 0;
};

struct LibraryEntry {
  const char* what;
  // Made in the library's folder: a name the walk would take for audio, leading to one of its files.
  std::function<void(const std::string& library, const std::string& folder)> make;
};

const LibraryEntry kEntries[] = {
    {"the library's files under their own names", [](const std::string&, const std::string&) {}},
    {"a link with an audio name to the library",
     [](const std::string& library, const std::string& folder) { fs::create_symlink(library, folder + "/Library.wav"); }},
    {"a link with an audio name to its -shm",
     [](const std::string& library, const std::string& folder) {
       fs::create_symlink(library + "-shm", folder + "/Index.mp3");
     }},
    {"a second name of the library itself",
     [](const std::string& library, const std::string& folder) {
       fs::create_hard_link(library, folder + "/Backup.aiff");
     }},
};

}  // namespace

TEST(AddWalkLibraryLocks, AddingTheLibrarysOwnFolderLeavesItsLocksAndStoresOnlyTheAudio) {
  for (const LibraryEntry& entry : kEntries) {
    SCOPED_TRACE(entry.what);
    ASSERT_EQ(0, OVTrack::Initialize());
    TempDir dir;
    const std::string folder = dir.file("Music");
    fs::create_directories(folder);
    const std::string library = folder + "/TARN Music Library.ovl";
    ASSERT_TRUE(MakeWav(folder + "/Song.wav"));
    OVRecordcase* base = nullptr;
    ASSERT_EQ(0, OVRecordcase::Create(OrvaneSDK::SRC_RECORDCASE, &base));
    auto* rc = static_cast<OVRecordcaseImpl*>(base);
    rc->SetAutoScan(0);
    AddEnd end;
    rc->RegisterHandler(&end);
    ASSERT_EQ(0, rc->Initialize(library.c_str()));
    // The process's own reading connection, as the desktop's browser keeps one open from start to quit.
    sqlite3* reading = OpenConnection(library.c_str());
    ASSERT_NE(reading, nullptr);
    ASSERT_EQ(sqlite3_exec(reading, "SELECT count(*) FROM libtracks;", nullptr, nullptr, nullptr), SQLITE_OK);
    entry.make(library, folder);
    ASSERT_TRUE(HoldsLibraryLocks(library));

    const auto entries = std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    rc->PostCommand(RCCMD_ADDFILES, reinterpret_cast<uintptr_t>(PathArray({folder})), 0);
    ASSERT_TRUE(end.Wait());
    EXPECT_TRUE(HoldsLibraryLocks(library));
    EXPECT_EQ(end.Stored(), 1u);
    // Passed over: the library, its -wal and -shm under their own names, and the entry made.
    EXPECT_EQ(end.Skipped(), static_cast<uintptr_t>(entries - 1));
    EXPECT_EQ(Column(library, "SELECT Name FROM libtracks"), std::vector<std::string>{"Song"});

    sqlite3_close(reading);
    rc->Uninitialize();
    rc->UnregisterHandler(&end);
    rc->Release();
    OVTrack::Uninitialize();
  }
}

}  // namespace walk_library_locks_test
