// Writes that meet another connection's lock: they wait, are tried again, and when the lock stays
// they are reported as failed, and nothing reported as stored is missing from the file.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "recordcase/database.h"
#include "recordcase/task.h"
#include "recordcase/track.h"
#include "recordcase/testing/library.h"

// The file compiles in one unit with its neighbours: its names stay in a namespace of its own.
namespace lost_writes_test {

using namespace Orvane::Recordcase;

namespace {

using LibTrack = tarn_testing::LibraryTrack;

struct TestTask : OVTaskSql {
  using OVTaskSql::OVTaskSql;
  void Run(OVProcessor*) override {}
};

LibTrack* NewTrack(const std::string& path) {
  auto* t = new LibTrack();
  t->SetLocationFromPath(path.c_str());
  t->SetAlbum("album");
  return t;
}

class LostWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    EXPECT_EQ(BusyTimeoutMs(), kDefaultBusyTimeoutMs);
    EXPECT_EQ(kDefaultBusyTimeoutMs, 5000);
    SetBusyTimeoutMs(150);
    ASSERT_EQ(CreateDatabase(path.c_str()), 0);
    other = OpenConnection(path.c_str());
    ASSERT_NE(other, nullptr);
  }
  void TearDown() override {
    sqlite3_close(other);
    SetBusyTimeoutMs(kDefaultBusyTimeoutMs);
  }

  std::vector<std::string> StoredPaths() {
    std::vector<std::string> v;
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT Path FROM libtracks ORDER BY Key", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) v.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
  }

  tarn_testing::TempDir dir;
  std::string path = dir.file("lib.ovl");
  sqlite3* other = nullptr;
};

TEST_F(LostWrites, AWriteLockThatStaysMakesEveryWriteFailAndStoresNothing) {
  TestTask task(nullptr, path.c_str());
  ASSERT_EQ(task.Open(), 0);
  LibTrack* before = NewTrack("/m/before.wav");
  ASSERT_EQ(before->PutTo(task.Connection()), 0);

  ASSERT_EQ(ExecSql(other, "BEGIN IMMEDIATE;"), SQLITE_OK);
  const uint64_t retries = BusyRetryCount();

  LibTrack* blocked = NewTrack("/m/blocked.wav");
  EXPECT_EQ(blocked->PutTo(task.Connection()), 1);
  EXPECT_EQ(blocked->Key(), 0);
  EXPECT_GT(BusyRetryCount(), retries);

  before->SetAlbum("changed");
  EXPECT_EQ(before->UpdateTo(task.Connection(), SAVE_ALL), 1);
  EXPECT_EQ(before->UpdateTo(task.Connection(), SAVE_PLAYDATA), 1);
  EXPECT_EQ(task.Begin(), 1);
  EXPECT_EQ(task.End(), 1);
  EXPECT_EQ(task.WriteCause(), RCWRITE_LOCKED);

  ASSERT_EQ(ExecSql(other, "COMMIT;"), SQLITE_OK);
  EXPECT_EQ(StoredPaths(), std::vector<std::string>{"file://localhost/m/before.wav"});
  sqlite3_stmt* st = PrepareFormatted(other, "SELECT Album FROM libtracks;");
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(ColumnText(st, 0), "album");
  sqlite3_finalize(st);

  // Once the lock is gone the same connection writes again.
  EXPECT_EQ(blocked->PutTo(task.Connection()), 0);
  EXPECT_GT(blocked->Key(), 0);
  blocked->Release();
  before->Release();
}

TEST_F(LostWrites, AWriteWaitsAndIsTriedAgainUntilTheLockGoes) {
  TestTask task(nullptr, path.c_str());
  ASSERT_EQ(task.Open(), 0);
  ASSERT_EQ(ExecSql(other, "BEGIN IMMEDIATE;"), SQLITE_OK);
  const uint64_t retries = BusyRetryCount();

  // The holder lets go as soon as the first attempt has given up waiting and is tried again.
  std::atomic<bool> released{false};
  std::thread holder([&] {
    const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (BusyRetryCount() == retries && std::chrono::steady_clock::now() < stop)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ExecSql(other, "COMMIT;");
    released = true;
  });
  LibTrack* t = NewTrack("/m/late.wav");
  const int r = t->PutTo(task.Connection());
  holder.join();
  EXPECT_TRUE(released);
  EXPECT_EQ(r, 0);
  EXPECT_GT(BusyRetryCount(), retries);
  EXPECT_EQ(StoredPaths(), std::vector<std::string>{"file://localhost/m/late.wav"});
  t->Release();
}

TEST_F(LostWrites, ACommitThatCannotGetItsLockRollsTheBatchBack) {
  // With a write-ahead log readers never hold a commit up: the file is kept with a rollback
  // journal here (as another program may have left it), where a reader does.
  ASSERT_EQ(ExecSql(other, "PRAGMA journal_mode = DELETE;"), SQLITE_OK);
  TestTask task(nullptr, path.c_str());
  ASSERT_EQ(task.Open(), 0);
  LibTrack* first = NewTrack("/m/first.wav");
  ASSERT_EQ(first->PutTo(task.Connection()), 0);

  ASSERT_EQ(task.Begin(), 0);
  LibTrack* batch[3] = {NewTrack("/m/1.wav"), NewTrack("/m/2.wav"), NewTrack("/m/3.wav")};
  for (LibTrack* t : batch) EXPECT_EQ(t->PutTo(task.Connection()), 0);

  // A reader in the middle of a query keeps the file from being written.
  sqlite3_stmt* reading = PrepareFormatted(other, "SELECT * FROM libtracks;");
  ASSERT_EQ(sqlite3_step(reading), SQLITE_ROW);
  EXPECT_EQ(task.End(), 1);
  EXPECT_EQ(task.WriteCause(), RCWRITE_LOCKED);
  sqlite3_finalize(reading);
  EXPECT_EQ(StoredPaths(), std::vector<std::string>{"file://localhost/m/first.wav"});

  // The connection is usable again, and a batch whose writes all worked is committed.
  ASSERT_EQ(task.Begin(), 0);
  for (LibTrack* t : batch) EXPECT_EQ(t->PutTo(task.Connection()), 0);
  EXPECT_EQ(task.End(), 0);
  EXPECT_EQ(StoredPaths().size(), 4u);
  for (LibTrack* t : batch) t->Release();
  first->Release();
  task.Close();
}

}  // namespace

}  // namespace lost_writes_test
