// The library file survives its writer being killed: a child process stores generated tracks one by
// one, reporting each stored key on a pipe, and is killed (SIGKILL) at a random moment. The file
// always passes SQLite's integrity check and holds every track the child reported as stored. Two
// writers at once lose nothing either.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "recordcase/database.h"
#include "recordcase/testing/library.h"

using namespace Orvane::Recordcase;
using tarn_testing::LibraryTrack;

namespace {

struct Stored {
  int64_t key;
  int32_t index;
};

// In the child: stores count tracks named <prefix><i>.wav, writing {key, i} for each stored one.
[[noreturn]] void Writer(const std::string& path, const std::string& prefix, int count, int fd) {
  sqlite3* db = OpenConnection(path.c_str());
  for (int i = 0; db && i < count; ++i) {
    auto* t = new LibraryTrack();
    t->SetLocationFromPath((prefix + std::to_string(i) + ".wav").c_str());
    t->SetAlbum("generated");
    if (t->PutTo(db) == 0) {
      Stored s{t->Key(), i};
      if (write(fd, &s, sizeof s) != sizeof s) _exit(3);
    }
    t->Release();
  }
  sqlite3_close(db);
  _exit(0);
}

pid_t Spawn(const std::string& path, const std::string& prefix, int count, int* readFd) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Writer(path, prefix, count, fds[1]);
  }
  close(fds[1]);
  *readFd = fds[0];
  return pid;
}

std::vector<Stored> ReadAll(int fd) {
  std::vector<Stored> v;
  Stored s;
  while (read(fd, &s, sizeof s) == sizeof s) v.push_back(s);
  close(fd);
  return v;
}

std::string IntegrityCheck(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &st, nullptr);
  std::string r = sqlite3_step(st) == SQLITE_ROW ? ColumnText(st, 0) : "no answer";
  sqlite3_finalize(st);
  return r;
}

// The stored path of a key, or "" when the row is missing.
std::string PathOf(sqlite3* db, int64_t key) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT Path FROM libtracks WHERE Key = ?;", -1, &st, nullptr);
  sqlite3_bind_int64(st, 1, key);
  std::string r = sqlite3_step(st) == SQLITE_ROW ? ColumnText(st, 0) : "";
  sqlite3_finalize(st);
  return r;
}

::testing::AssertionResult AllPresent(sqlite3* db, const std::string& prefix, const std::vector<Stored>& stored) {
  for (const Stored& s : stored) {
    const std::string want = "file://localhost" + prefix + std::to_string(s.index) + ".wav";
    const std::string got = PathOf(db, s.key);
    if (got != want) return ::testing::AssertionFailure() << "key " << s.key << " holds '" << got << "', want " << want;
  }
  return ::testing::AssertionSuccess();
}

TEST(LibraryCrashSafety, AWriterKilledAtRandomMomentsLosesNothingItReported) {
  tarn_testing::TempDir dir;
  const std::string path = dir.file("lib.ovl");
  ASSERT_EQ(CreateDatabase(path.c_str()), 0);
  std::mt19937 rng(2026);
  std::vector<std::pair<std::string, std::vector<Stored>>> rounds;
  for (int round = 0; round < 20; ++round) {
    const std::string prefix = "/gen/r" + std::to_string(round) + "_";
    int fd = -1;
    const pid_t pid = Spawn(path, prefix, 250, &fd);
    ASSERT_GT(pid, 0);
    // Killed after a random number of reports, and a random moment after that: in the middle of a
    // write more often than not.
    const int reportsBefore = int(rng() % 12);
    std::vector<Stored> stored;
    Stored s;
    while (int(stored.size()) < reportsBefore && read(fd, &s, sizeof s) == sizeof s) stored.push_back(s);
    usleep(rng() % 2000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    for (const Stored& more : ReadAll(fd)) stored.push_back(more);
    rounds.emplace_back(prefix, std::move(stored));

    sqlite3* db = OpenConnection(path.c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(IntegrityCheck(db), "ok") << "round " << round;
    for (const auto& [p, st] : rounds) EXPECT_TRUE(AllPresent(db, p, st)) << "round " << round;
    sqlite3_close(db);
  }
  size_t total = 0;
  for (const auto& r : rounds) total += r.second.size();
  EXPECT_GT(total, 0u);
}

TEST(LibraryCrashSafety, TwoWritersAtOnceLoseNothingReported) {
  tarn_testing::TempDir dir;
  const std::string path = dir.file("lib.ovl");
  ASSERT_EQ(CreateDatabase(path.c_str()), 0);
  int fa = -1, fb = -1;
  const pid_t a = Spawn(path, "/gen/a", 80, &fa);
  const pid_t b = Spawn(path, "/gen/b", 80, &fb);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  const std::vector<Stored> storedA = ReadAll(fa), storedB = ReadAll(fb);
  int sa = 0, sb = 0;
  waitpid(a, &sa, 0);
  waitpid(b, &sb, 0);
  EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
  EXPECT_GT(storedA.size(), 0u);
  EXPECT_GT(storedB.size(), 0u);

  sqlite3* db = OpenConnection(path.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(IntegrityCheck(db), "ok");
  EXPECT_TRUE(AllPresent(db, "/gen/a", storedA));
  EXPECT_TRUE(AllPresent(db, "/gen/b", storedB));
  // No key was handed to both writers.
  std::set<int64_t> keys;
  for (const Stored& s : storedA) keys.insert(s.key);
  for (const Stored& s : storedB) EXPECT_EQ(keys.count(s.key), 0u) << s.key;
  sqlite3_close(db);
}

}  // namespace
