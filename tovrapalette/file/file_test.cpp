#include "tovrapalette/file/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "tovrapalette/testing/temp_dir.h"

using namespace OrvaneSDK;

TEST(CtovraFileTest, SplitPathAndCodecType) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
    const char* ext;
    uint32_t codec;
  } cases[] = {
      {"/Music/a.b/Track.MP3", "/Music/a.b/", "Track", ".MP3", 2},
      {"/Music/.hidden", "/Music/", ".hidden", "", 0},
      {"/Music/noext", "/Music/", "noext", "", 0},
      {"/dev/sr0/3.cda", "/dev/sr0/", "3", ".cda", 3},
      {"x.Wave", "", "x", ".Wave", 1},
      {"T.AIFF", "", "T", ".AIFF", 1},
      {"/a/b.aif", "/a/", "b", ".aif", 1},
      {"x.mp", "", "x", ".mp", 0},
      {"/dir.mp3/", "/dir.mp3/", "", "", 0},
      {"a.", "", "a", ".", 0},
      {"", "", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string drive = "x", dir, name, ext;
    CtovraFile::_splitpath(c.path, &drive, &dir, &name, &ext);
    EXPECT_EQ(drive, "");
    EXPECT_EQ(dir, c.dir);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(ext, c.ext);
    EXPECT_EQ(CtovraFile::GetCodecType(c.path), c.codec);
    EXPECT_EQ(CtovraFile::_makepath(drive, dir, name, ext), c.path);
  }
  // Without a name the extension is left as it was; without an extension the name keeps its dot.
  std::string name, ext = "keep";
  CtovraFile::_splitpath("/a/b.c", nullptr, nullptr, nullptr, &ext);
  EXPECT_EQ(ext, "keep");
  CtovraFile::_splitpath("/a/b.c", nullptr, nullptr, &name, nullptr);
  EXPECT_EQ(name, "b.c");
  // Long paths are no problem for the split.
  std::string longPath = "/" + std::string(5000, 'd') + "/f.wav";
  EXPECT_EQ(CtovraFile::GetCodecType(longPath.c_str()), 1u);
  EXPECT_EQ(CtovraFile::GetCodecType(nullptr), 0u);
}

TEST(CtovraFileTest, EnumFilesSkipsDotNamesAndStopsOnZero) {
  tarn_testing::TempDir dir;
  mkdir(dir.file("sub").c_str(), 0700);
  mkdir(dir.file(".hiddendir").c_str(), 0700);
  for (const char* n : {"a.wav", "b.mp3", ".x"}) std::ofstream(dir.file(n)) << "x";
  std::vector<std::pair<std::string, int>> seen;
  auto collect = [](const char* name, const char* d, int isDir, void* user) -> int {
    (void)d;
    static_cast<std::vector<std::pair<std::string, int>>*>(user)->emplace_back(name, isDir);
    return 1;
  };
  EXPECT_EQ(CtovraFile::EnumFiles(dir.path().c_str(), collect, &seen), 1);
  std::sort(seen.begin(), seen.end());
  std::vector<std::pair<std::string, int>> want = {{"a.wav", 0}, {"b.mp3", 0}, {"sub", 1}};
  EXPECT_EQ(seen, want);

  int calls = 0;
  auto stop = [](const char*, const char*, int, void* user) -> int {
    ++*static_cast<int*>(user);
    return 0;
  };
  CtovraFile::EnumFiles(dir.path().c_str(), stop, &calls);
  EXPECT_EQ(calls, 1);
  calls = 0;
  EXPECT_EQ(CtovraFile::EnumFiles(dir.file("missing").c_str(), stop, &calls), 1);
  EXPECT_EQ(calls, 0);
}

TEST(CtovraFileTest, SizesDirectoriesSpaceAndCopy) {
  tarn_testing::TempDir dir;
  std::ofstream(dir.file("f")) << std::string(12345, 'z');
  EXPECT_EQ(CtovraFile::GetFileSize(dir.file("f").c_str()), 12345);
  EXPECT_EQ(CtovraFile::GetFileSize(dir.file("none").c_str()), 0);
  EXPECT_TRUE(CtovraFile::IsDirectory(dir.path().c_str()));
  EXPECT_FALSE(CtovraFile::IsDirectory(dir.file("f").c_str()));
  EXPECT_FALSE(CtovraFile::IsDirectory(dir.file("none").c_str()));
  EXPECT_GT(CtovraFile::GetDiskSpace(dir.path().c_str()), 0);
  EXPECT_EQ(CtovraFile::GetDiskSpace(dir.file("none/deeper").c_str()), 0);
  // Copying is not offered and says so.
  EXPECT_EQ(CtovraFile::Copy(dir.file("f").c_str(), dir.file("g").c_str()), 3);
  EXPECT_EQ(CtovraFile::GetFileSize(dir.file("g").c_str()), 0);
}

TEST(CtovraFileTest, TemporaryFolderAndNames) {
  std::string folder = CtovraFile::GetTempDirectory();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  EXPECT_NE(folder.find("/tarn-"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  char buf[1024];
  ASSERT_EQ(CtovraFile::GetTempDirectory(buf, sizeof buf), 0);
  EXPECT_EQ(folder, buf);
  EXPECT_NE(CtovraFile::GetTempDirectory(buf, 4), 0);

  // Names from several threads at once: all different, 8 upper-case hex digits, none existing.
  std::vector<std::string> names(8 * 50);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        char b[1024];
        if (CtovraFile::GetTempFilename(b, sizeof b) == 0) names[t * 50 + i] = b;
      }
    });
  for (auto& th : threads) th.join();
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  const std::regex form(std::regex_replace(folder, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "[0-9A-F]{8}");
  for (const auto& n : names) {
    EXPECT_TRUE(std::regex_match(n, form)) << n;
    EXPECT_NE(access(n.c_str(), F_OK), 0) << n;
  }
  char tiny[8];
  EXPECT_NE(CtovraFile::GetTempFilename(tiny, sizeof tiny), 0);
}

// A link planted under a temporary name is replaced, never followed.
TEST(CtovraFileTest, CreateTempFileDoesNotFollowLinks) {
  tarn_testing::TempDir dir;
  std::string victim = dir.file("victim");
  std::ofstream(victim) << "precious";
  std::string name = CtovraFile::GetTempDirectory() + "tvrEnv.tmp";
  ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
  FILE* f = CtovraFile::CreateTempFile(name.c_str());
  ASSERT_NE(f, nullptr);
  fputs("scratch", f);
  fclose(f);
  std::ifstream in(victim);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "precious");
  struct stat st;
  ASSERT_EQ(lstat(name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  unlink(name.c_str());
}

// A library's files are refused by identity, under whatever name they are reached: its -wal and
// -shm also when made after the library was named, and the library file SQLite keeps open also
// once another file took its name. Every naming is undone by one allowing.
TEST(CtovraFileTest, TheLibrarysOwnFilesAreNeverOpenedAsAudio) {
  tarn_testing::TempDir dir;
  const std::string library = dir.file("lib.ovl");
  std::ofstream(library) << "library";
  const std::string kept = dir.file("kept.wav"), audio = dir.file("song.wav");
  ASSERT_EQ(link(library.c_str(), kept.c_str()), 0);  // the library file, whatever comes to its name
  std::ofstream(audio) << "audio";
  CtovraFile::RefuseLibraryFiles(library.c_str());
  CtovraFile::RefuseLibraryFiles(library.c_str());
  for (const char* suffix : {"-wal", "-shm", "-journal"}) std::ofstream(library + suffix) << suffix;
  // Another file takes the library's name; SQLite keeps the one it opened.
  std::ofstream(dir.file("other")) << "other";
  ASSERT_EQ(std::rename(dir.file("other").c_str(), library.c_str()), 0);
  struct Case {
    const char* what;
    std::string path;
    bool refused;
  };
  ASSERT_EQ(symlink((library + "-shm").c_str(), dir.file("index.wav").c_str()), 0);
  ASSERT_EQ(link((library + "-wal").c_str(), dir.file("log.mp3").c_str()), 0);
  ASSERT_EQ(symlink((library + "-journal").c_str(), dir.file("journal.aif").c_str()), 0);
  const Case cases[] = {
      {"the library by its name", library, true},
      {"the library file that had its name, under a second name", kept, true},
      {"a symbolic link to its -shm made after it was named", dir.file("index.wav"), true},
      {"a hard link to its -wal made after it was named", dir.file("log.mp3"), true},
      {"a symbolic link to its -journal", dir.file("journal.aif"), true},
      {"an audio file", audio, false},
  };
  auto check = [&](bool named) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const bool refused = named && c.refused;
      EXPECT_EQ(CtovraFile::IsRefusedFile(c.path.c_str()), refused ? 1 : 0);
      errno = 0;
      const int fd = CtovraFile::OpenAudioFile(c.path.c_str());
      EXPECT_EQ(fd < 0, refused);
      if (fd < 0) {
        EXPECT_EQ(errno, EACCES);
      } else {
        close(fd);
      }
      FILE* f = CtovraFile::OpenAudioStream(c.path.c_str());
      EXPECT_EQ(f == nullptr, refused);
      if (f) fclose(f);
    }
  };
  check(true);
  CtovraFile::AllowLibraryFiles(library.c_str());
  check(true);  // named twice
  CtovraFile::AllowLibraryFiles(library.c_str());
  check(false);
  // Anything but a regular file is refused before it is opened: the open of a FIFO would wait.
  ASSERT_EQ(mkfifo(dir.file("pipe.wav").c_str(), 0600), 0);
  errno = 0;
  EXPECT_EQ(CtovraFile::OpenAudioFile(dir.file("pipe.wav").c_str()), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(CtovraFile::OpenAudioFile(dir.path().c_str()), -1);
}

// The library's files are looked up again once their folder changed, also after a look-up that had
// held for a while: a -wal made anew is refused under another name, and the file that was the -wal
// is an ordinary file again.
TEST(CtovraFileTest, TheLibrarysFilesMadeAgainAfterALongQuietAreRefusedAndTheOldOnesAreNot) {
  tarn_testing::TempDir dir;
  const std::string library = dir.file("lib.ovl"), audio = dir.file("song.wav");
  std::ofstream(library) << "library";
  std::ofstream(library + "-wal") << "log";
  std::ofstream(audio) << "audio";
  CtovraFile::RefuseLibraryFiles(library.c_str());
  // Older than any tick of the file system's clock: the look-up of the opens below holds until the
  // folder changes.
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  for (int i = 0; i < 2; ++i) {
    const int fd = CtovraFile::OpenAudioFile(audio.c_str());
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
  }
  EXPECT_EQ(CtovraFile::IsRefusedFile((library + "-wal").c_str()), 1);
  // The -wal made again (the old one kept under another name, so that its number is not reused).
  ASSERT_EQ(rename((library + "-wal").c_str(), dir.file("old.mp3").c_str()), 0);
  std::ofstream(library + "-wal") << "new log";
  ASSERT_EQ(link((library + "-wal").c_str(), dir.file("new.mp3").c_str()), 0);
  errno = 0;
  EXPECT_EQ(CtovraFile::OpenAudioFile(dir.file("new.mp3").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  const int old = CtovraFile::OpenAudioFile(dir.file("old.mp3").c_str());
  EXPECT_GE(old, 0);
  if (old >= 0) close(old);
  CtovraFile::AllowLibraryFiles(library.c_str());
}
