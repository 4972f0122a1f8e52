// A corpus of hostile files, generated here: things named like tracks that are no regular files,
// a huge file without audio, absurd sample rates, files cut short and headers that lie about the
// length. Each goes through the decoder master (both modes), the import of a track and the tempo
// analysis; each must be refused or measured by what it really holds, and none may hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "recordcase/track_kinds.h"
#include "tovrapalette/analysis/bpm_extract.h"
#include "tovrapalette/stream/decoder_master.h"
#include "tovrapalette/stream/decoder_mp3_fixtures.h"
#include "tovrapalette/testing/temp_dir.h"

using namespace Orvane::Recordcase;
using OrvaneSDK::CtovraDecoderMaster;

namespace {

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v, bool bigEndian) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (bigEndian ? 24 - 8 * i : 8 * i));
}

// Bytes this process has read so far (every read call, whatever the file).
int64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

// Notices every open of the FIFOs: a writer's non-blocking open succeeds only while a reader has
// the FIFO open or waits in its open. It then lets that reader go on (to the end of the data) and
// counts it, so that an open that would wait for ever is a failed expectation instead of a hang.
class FifoWatch {
 public:
  explicit FifoWatch(std::vector<std::string> paths) : m_paths(std::move(paths)) {
    m_thread = std::thread([this] {
      while (!m_stop.load()) {
        for (const std::string& p : m_paths) {
          int fd = open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) {
            ++m_opens;
            close(fd);
          }
        }
        ++m_rounds;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~FifoWatch() {
    m_stop = true;
    m_thread.join();
  }
  // The opens counted once every open that has begun is seen: after two more whole rounds.
  int Opens() const {
    const int64_t round = m_rounds.load();
    while (m_rounds.load() < round + 2) std::this_thread::yield();
    return m_opens.load();
  }

 private:
  std::vector<std::string> m_paths;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_opens{0};
  std::atomic<int64_t> m_rounds{0};
  std::thread m_thread;
};

// The frames a file really gives: the decoder's length once its index has walked every frame.
int64_t DecodedFrames(const std::string& path) {
  CtovraDecoderMaster m;
  if (!m.Open(path.c_str(), 0)) return -1;
  for (int i = 0; i < 1000000 && m.Idle(); ++i) {
  }
  return m.GetLength();
}

// The frame count field of the Info/Xing tag of a lame file.
size_t TagFramesAt(const std::vector<uint8_t>& b) {
  for (size_t i = 0; i + 12 < b.size() && i < 200; ++i)
    if (!std::memcmp(&b[i], "Xing", 4) || !std::memcmp(&b[i], "Info", 4)) return i + 8;
  return 0;
}

enum class Length {
  kNone,       // refused: nothing to measure
  kAtMost,     // stored no longer than it decodes (and at least half of that)
  kNear,       // within a fifth of what it decodes
};

struct Case {
  std::string name;
  std::function<bool(const std::string& path)> make;
  bool opens;     // the decoder master opens it
  bool imports;   // it becomes a track
  Length length;
  int64_t maxBytesRead = -1;  // for every step together; -1: not bounded
};

TEST(HostileFiles, AreRefusedOrMeasuredByWhatTheyHold) {
  tarn_testing::TempDir dir;
  // Sources for the damaged copies.
  const std::string cbr = dir.file("src-cbr.mp3"), vbr = dir.file("src-vbr.mp3"), wav = dir.file("src.wav");
  ASSERT_TRUE(tarn_fixtures::MakeMp3(cbr, 20.0, 2, 44100, {"-b", "128"}));
  ASSERT_TRUE(tarn_fixtures::MakeMp3(vbr, 20.0, 2, 44100, {"-V", "2"}));
  ASSERT_TRUE(tarn_fixtures::WriteSoundFile(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100,
                                            tarn_fixtures::MakeSignal(44100 * 2, 2, 44100)));
  const auto cbrBytes = ReadAll(cbr), vbrBytes = ReadAll(vbr), wavBytes = ReadAll(wav);
  ASSERT_GT(TagFramesAt(cbrBytes), 0u);
  ASSERT_GT(TagFramesAt(vbrBytes), 0u);
  size_t dataChunk = 12;
  while (dataChunk + 8 < wavBytes.size() && std::memcmp(&wavBytes[dataChunk], "data", 4)) dataChunk += 1;
  ASSERT_LT(dataChunk + 8, wavBytes.size());

  auto fifo = [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; };
  auto folder = [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0; };
  auto rate = [&](uint32_t hz) {
    return [&, hz](const std::string& p) {
      auto b = wavBytes;
      Put32(b, 24, hz, false);
      Put32(b, 28, static_cast<uint32_t>(static_cast<uint64_t>(hz) * 4), false);
      WriteAll(p, b);
      return true;
    };
  };
  auto cut = [](const std::vector<uint8_t>& src, size_t bytes) {
    return [&src, bytes](const std::string& p) {
      WriteAll(p, std::vector<uint8_t>(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(bytes)));
      return true;
    };
  };
  auto tagFrames = [](const std::vector<uint8_t>& src, uint32_t frames) {
    return [&src, frames](const std::string& p) {
      auto b = src;
      Put32(b, TagFramesAt(b), frames, true);
      WriteAll(p, b);
      return true;
    };
  };

  const std::vector<Case> cases = {
      {"fifo.mp3", fifo, false, false, Length::kNone},
      {"fifo.wav", fifo, false, false, Length::kNone},
      {"folder.mp3", folder, false, false, Length::kNone},
      // 2 GB without a single frame, sparse: it costs no disk.
      {"z.mp3",
       [](const std::string& p) {
         int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
         bool ok = fd >= 0 && ftruncate(fd, int64_t(2) << 30) == 0;
         if (fd >= 0) close(fd);
         return ok;
       },
       false, false, Length::kNone, 1 << 20},
      {"rate-1.wav", rate(1), false, false, Length::kNone},
      {"rate-7999.wav", rate(7999), false, false, Length::kNone},
      {"rate-192001.wav", rate(192001), false, false, Length::kNone},
      {"rate-2147483647.wav", rate(2147483647u), false, false, Length::kNone},
      {"rate-8000.wav", rate(8000), true, true, Length::kAtMost},
      {"rate-192000.wav", rate(192000), true, true, Length::kAtMost},
      {"header-only.wav", cut(wavBytes, dataChunk + 8), true, false, Length::kNone},
      {"wav-cut.wav", cut(wavBytes, wavBytes.size() / 3 + 1), true, true, Length::kAtMost},
      {"cbr-cut-1150.mp3", cut(cbrBytes, 1150), true, true, Length::kAtMost},
      {"cbr-cut-half.mp3", cut(cbrBytes, cbrBytes.size() / 2 + 77), true, true, Length::kAtMost},
      {"cbr-cut-last-frame.mp3", cut(cbrBytes, cbrBytes.size() - 100), true, true, Length::kAtMost},
      {"cbr-count-max.mp3", tagFrames(cbrBytes, 0xFFFFFFFFu), true, true, Length::kAtMost},
      {"cbr-count-1.mp3", tagFrames(cbrBytes, 1), true, true, Length::kAtMost},
      {"vbr-count-max.mp3", tagFrames(vbrBytes, 0xFFFFFFFFu), true, true, Length::kNear},
      {"vbr-count-1.mp3", tagFrames(vbrBytes, 1), true, true, Length::kNear},
      {"vbr-cut-half.mp3", cut(vbrBytes, vbrBytes.size() / 2), true, true, Length::kNear},
  };
  std::vector<std::string> fifos;
  for (const Case& c : cases) {
    ASSERT_TRUE(c.make(dir.file(c.name))) << c.name;
    struct stat st;
    if (stat(dir.file(c.name).c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) fifos.push_back(dir.file(c.name));
  }
  ASSERT_EQ(2u, fifos.size());
  FifoWatch watch(fifos);
  auto extract = std::make_unique<OrvaneSDK::CtovraBPMExtract>(0);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    const int64_t readBefore = BytesRead();
    const int fifoOpensBefore = watch.Opens();
    for (int mode : {0, 1}) {
      CtovraDecoderMaster m;
      EXPECT_EQ(c.opens ? 1 : 0, m.Open(path.c_str(), mode)) << "mode " << mode;
    }
    OVTrackImpl* track = nullptr;
    const int created = OVTrackImpl::Create(path.c_str(), &track);
    EXPECT_EQ(c.imports, created == 0);
    if (!c.imports) {
      // What the library will not import, its analysis refuses as well.
      EXPECT_EQ(0, extract->BpmScanWithSyncFile(nullptr, path.c_str(), dir.file("grid").c_str(), nullptr, 0));
      EXPECT_LT(extract->Status(), 0);
    }
    EXPECT_EQ(fifoOpensBefore, watch.Opens()) << "the FIFO was opened";
    if (c.maxBytesRead >= 0) {
      EXPECT_LE(BytesRead() - readBefore, c.maxBytesRead);
    }
    if (created != 0 || !track) continue;
    const int64_t decoded = DecodedFrames(path);
    EXPECT_GT(decoded, 0);
    EXPECT_GT(track->SampleRate(), 0);
    if (c.length == Length::kAtMost) {
      EXPECT_LE(track->Time(), decoded);
      EXPECT_GE(track->Time(), decoded / 2);
    } else {
      EXPECT_NEAR(static_cast<double>(track->Time()), static_cast<double>(decoded), decoded / 5.0);
    }
    track->Release();
  }
}

}  // namespace
