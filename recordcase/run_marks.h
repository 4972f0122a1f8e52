#pragma once
// The player and auto-play marks of this run, for a library file whose own Position column cannot
// hold them.

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Orvane::Recordcase {

// The marks of this run for a file that cannot hold them itself: it takes no changes (read-only
// media, a full disk), or the marks of a previous run are still in it (they could not be cleared as
// it opened, or their clearing waits for another program's lock). The marks shown and the marks
// written then come from here, whatever the file's rows hold. The opening starts them (empty) for
// such a file and drops them for any other; they are one per file (told apart by device and inode),
// for the process.
class RunMarks {
 public:
  // The marks of the file the connection reads, or of the file at path; null when the file's own
  // rows hold its marks. Costs nothing while no file's marks are kept here.
  static std::shared_ptr<RunMarks> ForConnection(sqlite3* db);
  static std::shared_ptr<RunMarks> ForFile(const char* path);
  // Starts the file's marks afresh (none set), or stops keeping them.
  static void Keep(const char* path, bool keep);

  // The marks of the row of the key in the table (kTableLibTracks or kTableAdsTracks).
  int32_t Of(const char* table, int64_t key) const;
  // Merges a track's masks into the row's marks, as a save merges them into the file's row, and
  // answers the marks.
  int32_t Apply(const char* table, int64_t key, int32_t clearMask, int32_t setMask);

  struct Mark {
    std::string table;
    int64_t key;
    int32_t marks;
  };
  // Every row that holds a mark, with its marks.
  std::vector<Mark> All() const;

 private:
  mutable std::mutex m_mutex;
  std::map<std::pair<std::string, int64_t>, int32_t> m_marks;
};

}  // namespace Orvane::Recordcase
