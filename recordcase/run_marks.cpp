/*
 * Keeps a process-wide table that maps a file's device and inode, taken with stat, to one shared
 * RunMarks, guarded by a single mutex. Keep either starts a fresh, empty entry or drops it, then
 * publishes the entry count to an atomic. While that count is zero, ForFile and ForConnection
 * return null without calling stat or taking the lock. Each RunMarks holds its own mutex-guarded
 * map from table and key to a mark mask. Apply merges masks into it and erases any row that falls
 * to zero.
 */
#include "recordcase/run_marks.h"

#include <sys/stat.h>

#include <atomic>

namespace Orvane::Recordcase {

namespace {

using FileId = std::pair<uint64_t, uint64_t>;  // device, inode

struct MarkFiles {
  std::mutex mutex;
  std::map<FileId, std::shared_ptr<RunMarks>> files;
};

MarkFiles& Files() {
  static MarkFiles* files = new MarkFiles();  // never destroyed: readers may look late
  return *files;
}

// How many files' marks are kept: while none, a reader's look costs no system call.
std::atomic<int> g_markFiles{0};

// Fails on a null or empty path or when stat fails, so a missing file has no marks and Keep
// ignores it.
bool IdOf(const char* path, FileId* id) {
  struct stat st;
  if (!path || !*path || stat(path, &st) != 0) return false;
  *id = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
  return true;
}

}  // namespace

std::shared_ptr<RunMarks> RunMarks::ForConnection(sqlite3* db) {
  if (!db || g_markFiles.load(std::memory_order_acquire) == 0) return nullptr;
  return ForFile(sqlite3_db_filename(db, "main"));
}

std::shared_ptr<RunMarks> RunMarks::ForFile(const char* path) {
  if (g_markFiles.load(std::memory_order_acquire) == 0) return nullptr;
  FileId id;
  if (!IdOf(path, &id)) return nullptr;
  MarkFiles& f = Files();
  std::lock_guard<std::mutex> l(f.mutex);
  auto it = f.files.find(id);
  return it == f.files.end() ? nullptr : it->second;
}

void RunMarks::Keep(const char* path, bool keep) {
  FileId id;
  if (!IdOf(path, &id)) return;
  MarkFiles& f = Files();
  std::lock_guard<std::mutex> l(f.mutex);
  if (keep)
    f.files[id] = std::make_shared<RunMarks>();
  else
    f.files.erase(id);
  // Written under the lock after each change, so the count follows the map: Keep(a, true) then
  // Keep(a, false) leaves 0. Keeping an already kept file swaps in an empty set, and holders of
  // the old pointer keep the old object.
  g_markFiles.store(int(f.files.size()), std::memory_order_release);
}

int32_t RunMarks::Of(const char* table, int64_t key) const {
  std::lock_guard<std::mutex> l(m_mutex);
  // A null table is looked up as the empty name, matching how Apply stores it.
  auto it = m_marks.find({table ? table : "", key});
  return it == m_marks.end() ? 0 : it->second;
}

int32_t RunMarks::Apply(const char* table, int64_t key, int32_t clearMask, int32_t setMask) {
  std::lock_guard<std::mutex> l(m_mutex);
  auto it = m_marks.try_emplace({table ? table : "", key}, 0).first;
  // Set bits go in before clear bits come out, so a bit in both masks ends cleared: marks 0b0001,
  // set 0b0110, clear 0b0010 gives 0b0101.
  it->second = (it->second | setMask) & ~clearMask;
  const int32_t marks = it->second;
  // Zero rows are erased, so All lists only rows that hold a mark.
  if (marks == 0) m_marks.erase(it);
  return marks;
}

std::vector<RunMarks::Mark> RunMarks::All() const {
  std::lock_guard<std::mutex> l(m_mutex);
  std::vector<Mark> all;
  all.reserve(m_marks.size());
  for (const auto& [row, marks] : m_marks) all.push_back({row.first, row.second, marks});
  return all;
}

}  // namespace Orvane::Recordcase
