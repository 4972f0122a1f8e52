#include "tovrapalette/platform/linux/cd_device_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tovrapalette/file/file.h"
#include "tovrapalette/testing/file_locks.h"
#include "tovrapalette/testing/temp_dir.h"

using namespace OrvaneSDK;

namespace cd_device_linux_test {

// A CD drive's path in a track's location is a name anyone may make under /dev/shm: a link there
// that is turned, again and again, from a device into a link to the library while TARN opens the
// "drive". Whatever the link leads to at each step of the opening, no descriptor of the library is
// closed, so the lock this process holds on it stays; and nothing but a block device is taken for
// a drive.
TEST(CdioDrive, ADrivesPathTurnedIntoALinkToTheLibraryAsItOpensNeverDropsTheLibrarysLocks) {
  tarn_testing::TempDir dir;
  const std::string library = dir.file("lib.ovl");
  std::ofstream(library) << "library";
  // The lock SQLite would hold for the library's connections.
  const int held = open(library.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = tarn_testing::kSharedLockByte;
  lock.l_len = 1;
  ASSERT_EQ(fcntl(held, F_SETLK, &lock), 0);
  ASSERT_TRUE(tarn_testing::HoldsLockAt(library, tarn_testing::kSharedLockByte));
  CtovraFile::RefuseLibraryFiles(library.c_str());

  const std::string drive = "/dev/shm/tarn-drive-" + std::to_string(getpid());
  const std::string next = drive + ".next";
  // A device that any open reaches (not a drive: nothing may be taken for one).
  const char* const device = "/dev/null";
  ASSERT_EQ(symlink(device, drive.c_str()), 0);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    for (bool toLibrary = true; !done.load(); toLibrary = !toLibrary) {
      unlink(next.c_str());
      if (symlink(toLibrary ? library.c_str() : device, next.c_str()) != 0) break;
      rename(next.c_str(), drive.c_str());
    }
  });
  // Bounds against a hang, not measurements: the opening runs until the lock is lost, or for ten
  // times as many opens as the most that one run took to lose it.
  constexpr int kOpens = 50000;
  const auto hang = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int opens = 0, taken = 0;
  bool holds = true;
  for (; opens < kOpens && holds && std::chrono::steady_clock::now() < hang; ++opens) {
    if (CtovraCDDevice* opened = CtovraCDDevice::Create(drive.c_str())) {
      ++taken;
      opened->Release();
    }
    if (auto d = CtovraCdioDrive::OpenDevice(drive)) ++taken;
    if (opens % 50 == 0) holds = tarn_testing::HoldsLockAt(library, tarn_testing::kSharedLockByte);
  }
  done = true;
  swapper.join();
  unlink(next.c_str());
  unlink(drive.c_str());

  EXPECT_TRUE(tarn_testing::HoldsLockAt(library, tarn_testing::kSharedLockByte)) << "after " << opens << " opens";
  EXPECT_EQ(taken, 0);
  CtovraFile::AllowLibraryFiles(library.c_str());
  close(held);
}

// A drive reached through a link still opens: what libcdio is handed leads to the device the link
// led to as it was checked. Loop devices stand in for a drive where the system has them.
TEST(CdioDrive, ABlockDeviceOpensAsADriveAlsoThroughALink) {
  std::string device;
  for (int i = 0; i < 8 && device.empty(); ++i) {
    const std::string loop = "/dev/loop" + std::to_string(i);
    struct stat st;
    const int fd = stat(loop.c_str(), &st) == 0 && S_ISBLK(st.st_mode) ? open(loop.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    if (fd >= 0) {
      close(fd);
      device = loop;
    }
  }
  if (device.empty()) GTEST_SKIP() << "no block device can be read here";
  const std::string drive = "/dev/shm/tarn-drive-" + std::to_string(getpid());
  ASSERT_EQ(symlink(device.c_str(), drive.c_str()), 0);
  for (const std::string& path : {device, drive}) {
    SCOPED_TRACE(path);
    EXPECT_NE(CtovraCdioDrive::OpenDevice(path), nullptr);
  }
  unlink(drive.c_str());
}

}  // namespace cd_device_linux_test
