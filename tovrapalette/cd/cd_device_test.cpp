/*
 * Tests for CtovraCDDevice: the tables read from a drive's table of contents, path checking in
 * Create, Enumerate, the table-of-contents text provider, and the common sector stream read
 * forwards and backwards. Most tests open a device through a drive source that serves disc images
 * written to a temporary directory. They check what ReadSectors hands out against the content
 * those images were written from, and they check the block reads the drive saw through
 * source.last->reads. TocDrive feeds raw table-of-contents values, valid or not, and SwappedDevice
 * drives the byte swap of the common stream without a drive.
 */
#include "tovrapalette/cd/cd_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tovrapalette/base/thread.h"
#include "tovrapalette/cd/testing/cd_image.h"
#include "tovrapalette/platform/linux/cd_device_linux.h"
#include "tovrapalette/testing/temp_dir.h"

using namespace OrvaneSDK;
using namespace tarn_testing;

namespace {

// Each test gets its own directory and image source; disc is the content that images written
// without explicit content are compared against.
class CdDeviceTest : public ::testing::Test {
 protected:
  // Four audio tracks of 40, 75, 130 and 300 sectors.
  void SetUp() override {
    // The tracks start at 0, 40, 115 and 245; the disc has 545 sectors, so sector 545 is the
    // lead-out.
    source.Add("/dev/cd-audio", WriteCdImage(dir.path(), "audio", {{40}, {75}, {130}, {300}}, "Test Disc"));
  }
  std::vector<uint8_t> Read(CtovraCDDevice* d, uint32_t count, uint32_t* delivered) {
    // The 0xEE fill shows which sectors ReadSectors left untouched, because those sectors stay the
    // caller's.
    std::vector<uint8_t> buf(size_t(count) * kCdSector, 0xEE);
    d->ReadSectors(buf.data(), count, delivered);
    return buf;
  }

  TempDir dir;
  CdImageSource source;
  CdContent disc;
};

// Compares sector by sector, so that a failure names the sector.
void ExpectSectors(const std::vector<uint8_t>& got, size_t at, int32_t first, uint32_t count, const CdContent& disc) {
  // A failing ASSERT returns only from this helper, so the test goes on after a mismatch.
  for (uint32_t i = 0; i < count; ++i) {
    auto want = disc.Sectors(first + static_cast<int32_t>(i), 1);
    ASSERT_EQ(std::memcmp(got.data() + (at + i) * kCdSector, want.data(), kCdSector), 0)
        << "sector " << first + static_cast<int32_t>(i) << " at buffer sector " << at + i;
  }
}

}  // namespace

TEST_F(CdDeviceTest, TableOfContentsHoldsTheAudioTracksInOneOrigin) {
  source.Add("/dev/cd-mixed", WriteCdImage(dir.path(), "mixed", {{60, true}, {50}, {80}}));
  source.Add("/dev/cd-data", WriteCdImage(dir.path(), "data", {{60, true}}));
  struct Case {
    const char* path;
    std::vector<int32_t> starts, lengths;
  };
  // In the mixed image the 60-sector data track comes first, so the audio tracks start at 60 and
  // 60+50=110.
  for (const Case& c : {Case{"/dev/cd-audio", {0, 40, 115, 245}, {40, 75, 130, 300}},
                        // A data track first: the audio tables start at the first audio track and
                        // the last track ends at the lead-out.
                        Case{"/dev/cd-mixed", {60, 110}, {50, 80}}, Case{"/dev/cd-data", {}, {}}}) {
    SCOPED_TRACE(c.path);
    CdDeviceRef d(CtovraCDDevice::Create(c.path));
    ASSERT_TRUE(d.d);
    EXPECT_EQ(d->ContainsAudioCD(), c.starts.empty() ? 0 : 1);
    ASSERT_EQ(d->GetTrackCount(), static_cast<int>(c.starts.size()));
    for (size_t i = 0; i < c.starts.size(); ++i) {
      EXPECT_EQ(d->GetTrackStart(static_cast<int>(i)), c.starts[i]);
      EXPECT_EQ(d->GetTrackLength(static_cast<int>(i)), c.lengths[i]);
    }
    // One index past the last track gives a length of 0, and index -1 gives a start of 0.
    EXPECT_EQ(d->GetTrackLength(static_cast<int>(c.starts.size())), 0);
    EXPECT_EQ(d->GetTrackStart(-1), 0);
    EXPECT_STREQ(d->GetVolume(), c.path);
  }
}

TEST_F(CdDeviceTest, CreateTakesOnlyDevicePaths) {
  CdDeviceRef slash(CtovraCDDevice::Create("/dev/cd-audio/"));
  ASSERT_TRUE(slash.d);
  EXPECT_STREQ(slash->GetVolume(), "/dev/cd-audio");
  EXPECT_EQ(slash->Retain(), 2);
  EXPECT_EQ(slash->Release(), 1);
  // A missing drive, a bare "/dev/", a path outside /dev, a path with "..", and the empty string
  // are all refused.
  for (const char* bad : {"/dev/nothing", "/dev/", "cd-audio", "/tmp/x.cue", "/dev/../dev/cd-audio", ""})
    EXPECT_EQ(CtovraCDDevice::Create(bad), nullptr) << bad;
  EXPECT_EQ(CtovraCDDevice::Create(nullptr), nullptr);
}

TEST_F(CdDeviceTest, EnumerateReportsDrivesWithAudioAndTheirNames) {
  source.Add("/dev/cd-data", WriteCdImage(dir.path(), "data", {{60, true}}));
  source.Add("/dev/cd-mixed", WriteCdImage(dir.path(), "mixed", {{60, true}, {50}}));
  source.Add("/dev/cd-gone", dir.file("missing.cue"));
  std::vector<std::pair<std::string, std::string>> seen;
  EXPECT_EQ(CtovraCDDevice::Enumerate(
                [](const char* name, const char* path, void* user) {
                  static_cast<decltype(seen)*>(user)->emplace_back(name, path);
                },
                &seen),
            1);
  // The data-only image and the drive whose image file is missing are not reported, and the mixed
  // image, written without a title, is reported as "Audio CD".
  const decltype(seen) want = {{"Test Disc", "/dev/cd-audio"}, {"Audio CD", "/dev/cd-mixed"}};
  EXPECT_EQ(seen, want);
}

TEST_F(CdDeviceTest, TocTextComesFromTheRegisteredProvider) {
  CdDeviceRef d(CtovraCDDevice::Create("/dev/cd-audio"));
  ASSERT_TRUE(d.d);
  std::string toc = "stale";
  // With no provider registered, GetToc answers 0 and clears the text it was given.
  EXPECT_EQ(d->GetToc(toc), 0);
  EXPECT_EQ(toc, "");
  CtovraCDDevice::SetTocTextProvider([](CtovraCDDevice* dev, std::string& text) {
    text = std::to_string(dev->GetTrackCount()) + " " + std::to_string(dev->GetTrackStart(3));
    return 1;
  });
  EXPECT_EQ(d->GetToc(toc), 1);
  // The provider sees the device itself: 4 tracks, and the fourth track (index 3) starts at 245.
  EXPECT_EQ(toc, "4 245");
  // The provider is global to the process, so it is reset to keep it out of later tests.
  CtovraCDDevice::SetTocTextProvider(nullptr);
}

TEST_F(CdDeviceTest, ForwardReadsHandOutSectorsInOrderOneBlockReadPer25) {
  CdDeviceRef d(CtovraCDDevice::Create("/dev/cd-audio"));
  ASSERT_TRUE(d.d);
  // Before any read, setting the position again simply replaces it.
  d->SetSectorPosition(1000);
  EXPECT_EQ(d->GetSectorPosition(), 1000);
  d->SetSectorPosition(7);
  uint32_t delivered = 0;
  auto first = Read(d.d, 10, &delivered);
  EXPECT_EQ(delivered, 10u);
  ExpectSectors(first, 0, 7, 10, disc);
  // One block of 25 sectors was read at 7 and 10 of them were handed out: 7+25-15 = 17.
  EXPECT_EQ(d->GetSectorPosition(), 17);
  auto rest = Read(d.d, 60, &delivered);
  EXPECT_EQ(delivered, 60u);
  ExpectSectors(rest, 0, 17, 60, disc);
  // The 15 sectors left come first, then blocks at 32 and 57 cover the other 45; the last block
  // keeps 5 sectors back.
  const std::vector<std::pair<int32_t, uint32_t>> want = {{7, 25}, {32, 25}, {57, 25}};
  ASSERT_EQ(source.last->reads.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(source.last->reads[i].sector, want[i].first);
    EXPECT_EQ(source.last->reads[i].count, want[i].second);
  }
}

TEST_F(CdDeviceTest, ForwardReadsStopAtTheEndOfTheDisc) {
  CdDeviceRef d(CtovraCDDevice::Create("/dev/cd-audio"));
  ASSERT_TRUE(d.d);
  d->SetSectorPosition(540);  // the disc has 545 sectors
  uint32_t delivered = 0;
  auto buf = Read(d.d, 10, &delivered);
  // The block read at 540 returns only 5 sectors, and the next read returns none, so the loop
  // stops.
  EXPECT_EQ(delivered, 5u);
  ExpectSectors(buf, 0, 540, 5, disc);
  EXPECT_EQ(buf[5 * kCdSector], 0xEE);  // the rest is the caller's
  d->SetSectorPosition(600);
  buf = Read(d.d, 3, &delivered);
  EXPECT_EQ(delivered, 0u);
  EXPECT_EQ(buf[0], 0xEE);
}

TEST_F(CdDeviceTest, BackwardFromSector10DeliversSectors2To9AtTheEnd) {
  CdDeviceRef d(CtovraCDDevice::Create("/dev/cd-audio"));
  ASSERT_TRUE(d.d);
  d->SetSectorPosition(10);
  d->ReverseReadDirection(1);
  EXPECT_EQ(d->ReverseReadDirection(), 1);
  uint32_t delivered = 0;
  auto buf = Read(d.d, 10, &delivered);
  // The block would start at 10-25+2 = -13, so it is cut to sectors 0..11. Sectors 0 and 1 are
  // overlap only, which leaves sectors 2..9 to deliver, and they are copied to the buffer's end.
  EXPECT_EQ(delivered, 8u);
  EXPECT_EQ(buf[0], 0xEE);
  EXPECT_EQ(buf[2 * kCdSector - 1], 0xEE);
  ExpectSectors(buf, 2, 2, 8, disc);
}

TEST_F(CdDeviceTest, BackwardReadingIsByteExactAcrossBlocks) {
  CdDeviceRef d(CtovraCDDevice::Create("/dev/cd-audio"));
  ASSERT_TRUE(d.d);
  d->SetSectorPosition(500);
  d->ReverseReadDirection(1);
  int32_t end = 500;
  uint32_t delivered = 0;
  // These sizes cut blocks at different places, so the sectors a request takes span the block
  // boundaries.
  for (uint32_t n : {7u, 30u, 1u, 50u, 13u, 100u}) {
    SCOPED_TRACE(end);
    auto buf = Read(d.d, n, &delivered);
    ASSERT_EQ(delivered, n);
    ExpectSectors(buf, 0, end - static_cast<int32_t>(n), n, disc);
    end -= static_cast<int32_t>(n);
    EXPECT_EQ(d->GetSectorPosition(), end);
  }
  // Every block after the first overlaps the one before by 4 sectors.
  const auto& reads = source.last->reads;
  ASSERT_GE(reads.size(), 3u);
  // Each block starts 21 sectors before the one before it: 25 sectors read, 4 shared.
  for (size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(reads[i].sector + 25, reads[i - 1].sector + 4);
}

TEST_F(CdDeviceTest, BackwardReadingEndsAtTheStartOfTheDisc) {
  CdDeviceRef d(CtovraCDDevice::Create("/dev/cd-audio"));
  ASSERT_TRUE(d.d);
  d->SetSectorPosition(30);
  d->ReverseReadDirection(1);
  uint32_t delivered = 0;
  // The block at 7..31 gives 9..29. The next block is cut to 0..10 and gives 2..8, leaving
  // position 2. That makes 28 sectors, placed from buffer sector 40-28 = 12.
  auto buf = Read(d.d, 40, &delivered);
  // Sectors 0 and 1 are overlap only and are never handed out backwards.
  EXPECT_EQ(delivered, 28u);
  ExpectSectors(buf, 12, 2, 28, disc);
}

TEST_F(CdDeviceTest, BackwardReadFromTheLastSectorsOfTheDisc) {
  CdDeviceRef d(CtovraCDDevice::Create("/dev/cd-audio"));
  ASSERT_TRUE(d.d);
  d->SetSectorPosition(545);  // the lead-out: the block's overlap-only tail lies past the disc
  d->ReverseReadDirection(1);
  uint32_t delivered = 0;
  // The first block asks for 522..546, the drive gives 23 sectors, and the 2 lead-out sectors are
  // zero-filled. It delivers 524..544, and a second block brings the count to 30 (515..544).
  auto buf = Read(d.d, 30, &delivered);
  ASSERT_EQ(delivered, 30u);
  ExpectSectors(buf, 0, 515, 30, disc);
}

TEST_F(CdDeviceTest, DirectionChangesKeepThePosition) {
  CdDeviceRef d(CtovraCDDevice::Create("/dev/cd-audio"));
  ASSERT_TRUE(d.d);
  d->SetSectorPosition(100);
  uint32_t delivered = 0;
  Read(d.d, 10, &delivered);  // 15 sectors of the block still waiting
  EXPECT_EQ(d->GetSectorPosition(), 110);
  // The device had already moved on to 125 with 15 sectors unread, so reversing sets it back to
  // 125-15 = 110.
  d->ReverseReadDirection(1);
  EXPECT_EQ(d->GetSectorPosition(), 110);
  // The backward block gives 89..109, and the 5 latest of these go out, so 16 are left: 89+16 =
  // 105.
  auto back = Read(d.d, 5, &delivered);
  ASSERT_EQ(delivered, 5u);
  ExpectSectors(back, 0, 105, 5, disc);
  EXPECT_EQ(d->GetSectorPosition(), 105);
  d->ReverseReadDirection(0);
  EXPECT_EQ(d->GetSectorPosition(), 105);
  auto fwd = Read(d.d, 3, &delivered);
  ExpectSectors(fwd, 0, 105, 3, disc);
}

// Drives land a few frames off after each seek: every backward block is found in the overlap it
// shares with the previous one, so the data come out as on the disc.
TEST_F(CdDeviceTest, BackwardBlocksAreRealignedAgainstDriveJitter) {
  struct Case {
    const char* name;
    std::vector<int32_t> shifts;  // per block read after the first
    CdContent content;
  };
  // The large shifts reach close to a whole sector (2352 bytes), and a negative shift means the
  // block starts late.
  for (const Case& c : {Case{"small", {4, -4, 8, 0, -12, 400}, {}},
                        Case{"large", {2000, -2000, 1176, -1176, 4, 2096, -2348}, {}},
                        // Audio that repeats every 3 sectors matches at several places; only the
                        // place within reach of the block is the right one.
                        Case{"periodic", {4, -8, 12, 4, -4, 8}, CdContent{3}}}) {
    SCOPED_TRACE(c.name);
    TempDir d2;
    CdImageSource src;
    src.Add("/dev/cd-j", WriteCdImage(d2.path(), "j", {{300}}, "", c.content));
    src.prepare = [&](CdDriveWrapper& w) {
      // Block 0 is the first one read and is not moved, and the list of shifts repeats for the
      // blocks after it.
      w.jitter = [&](size_t i) { return i == 0 ? 0 : c.shifts[(i - 1) % c.shifts.size()]; };
    };
    CdDeviceRef d(CtovraCDDevice::Create("/dev/cd-j"));
    ASSERT_TRUE(d.d);
    d->SetSectorPosition(290);
    d->ReverseReadDirection(1);
    uint32_t delivered = 0;
    auto buf = Read(d.d, 280, &delivered);
    ASSERT_EQ(delivered, 280u);
    // 280 sectors ending at 290 are sectors 10..289, byte for byte.
    ExpectSectors(buf, 0, 10, 280, c.content);
  }
}

TEST_F(CdDeviceTest, ABlockWhoseOverlapIsNotFoundIsUsedAsRead) {
  source.prepare = [](CdDriveWrapper& w) {
    w.jitter = [](size_t i) { return i == 1 ? 2 : 0; };  // half a sample: no frame matches
  };
  CdDeviceRef d(CtovraCDDevice::Create("/dev/cd-audio"));
  ASSERT_TRUE(d.d);
  d->SetSectorPosition(200);
  d->ReverseReadDirection(1);
  uint32_t delivered = 0;
  // The block at 177 gives 179..199. The block at 156 comes 2 bytes late, and the overlap search
  // steps 4 bytes at a time, so it finds no match and uses the block as read.
  auto buf = Read(d.d, 42, &delivered);
  ASSERT_EQ(delivered, 42u);
  ExpectSectors(buf, 21, 179, 21, disc);
  // The second block as the drive gave it: 2 bytes late.
  auto want = disc.Sectors(158, 22);
  EXPECT_EQ(std::memcmp(buf.data(), want.data() + 2, 21 * kCdSector), 0);
}

TEST_F(CdDeviceTest, FailingReadsDeliverNothing) {
  source.prepare = [](CdDriveWrapper& w) { w.failFrom = 120; };
  CdDeviceRef d(CtovraCDDevice::Create("/dev/cd-audio"));
  ASSERT_TRUE(d.d);
  d->SetSectorPosition(100);
  uint32_t delivered = 0;
  auto buf = Read(d.d, 40, &delivered);
  // The block read fails whole; the sectors before the bad one are read one at a time.
  EXPECT_EQ(delivered, 20u);
  ExpectSectors(buf, 0, 100, 20, disc);
  d->SetSectorPosition(130);
  d->ReverseReadDirection(1);
  // A backward block at 107..131 must reach sector 130, and the failing reads from 120 keep it
  // from getting there, so the whole block is refused.
  Read(d.d, 5, &delivered);
  EXPECT_EQ(delivered, 0u);
}

TEST_F(CdDeviceTest, AnIdleDriveIsSpunUpBeforeTheNextBlock) {
  static double now = 1000.0;
  // The clock is injected before Create, so the constructor records 1000 as the time of the last
  // read.
  SetReferenceClock([] { return now; });
  CdDeviceRef d(CtovraCDDevice::Create("/dev/cd-audio"));
  ASSERT_TRUE(d.d);
  uint32_t delivered = 0;
  d->SetSectorPosition(0);
  // 31000-1000 is exactly 30000, which does not exceed the idle limit, so no wake-up read happens.
  now += 30000;  // not more than the idle time
  Read(d.d, 25, &delivered);
  EXPECT_EQ(source.last->reads.size(), 1u);
  now += 30001;
  auto buf = Read(d.d, 25, &delivered);
  // The real clock comes back before the assertions, because a failing ASSERT would return and
  // leave the fake clock in place.
  SetReferenceClock(nullptr);
  ASSERT_EQ(source.last->reads.size(), 3u);
  EXPECT_EQ(source.last->reads[1].sector, 25);  // the wake-up read, dropped
  EXPECT_EQ(source.last->reads[2].sector, 25);
  EXPECT_EQ(delivered, 25u);
  ExpectSectors(buf, 0, 25, 25, disc);
}

namespace {

// A table of contents as the drive library may hand it over, values valid or not.
class TocDrive : public ItovraCdDrive {
 public:
  // One table-of-contents entry: the format value and the start sector the drive reports for a
  // track.
  struct Track {
    int format;
    int32_t start;
  };
  int first = 1;
  std::vector<Track> tracks;
  int32_t leadout = 0;
  int32_t lastSession = 0;
  int count = -1;  // the track count reported; -1: the number of tracks listed

  int FirstTrack() override { return first; }
  int TrackCount() override { return count >= 0 ? count : static_cast<int>(tracks.size()); }
  // Track numbers outside the list get format 7 and an invalid start. With a track count larger
  // than the list, these are the entries Create sees past the end.
  int TrackFormat(int t) override {
    const int i = t - first;
    return i >= 0 && i < static_cast<int>(tracks.size()) ? tracks[i].format : 7;
  }
  int32_t TrackStart(int t) override {
    if (t == kLeadoutTrack) return leadout;
    const int i = t - first;
    return i >= 0 && i < static_cast<int>(tracks.size()) ? tracks[i].start : kInvalidSector;
  }
  int32_t LastSessionStart() override { return lastSession; }
  bool ReadAudioSectors(uint8_t*, int32_t, uint32_t) override { return false; }
  std::string Title() override { return {}; }
};

// Registers itself as the drive source for its lifetime; a new one is made in each case, so no
// drive outlives its case.
class TocSource : public ItovraCdDriveSource {
 public:
  TocSource() { SetCdDriveSource(this); }
  ~TocSource() override { SetCdDriveSource(nullptr); }
  std::vector<std::string> ListAudioDrives() override { return {"/dev/toc"}; }
  // Each Open copies drive, so the case's values must be set before Create.
  std::unique_ptr<ItovraCdDrive> Open(const std::string&) override { return std::make_unique<TocDrive>(drive); }
  TocDrive drive;
};

constexpr int kA = ItovraCdDrive::kFormatAudio, kD = 3;

}  // namespace

TEST(CdDeviceTocTest, TablesHoldAudioTracksWithinTheDisc) {
  struct Case {
    const char* name;
    TocDrive drive;
    bool created;
    std::vector<std::pair<int32_t, int32_t>> tracks;  // start, length
  };
  // Builds a drive from the first track number, the tracks, the lead-out, and an optional start of
  // the last session.
  auto disc = [](int first, std::vector<TocDrive::Track> t, int32_t leadout, int32_t lastSession = 0) {
    TocDrive d;
    d.first = first;
    d.tracks = std::move(t);
    d.leadout = leadout;
    d.lastSession = lastSession;
    return d;
  };
  TocDrive countTooLarge = disc(1, {{kA, 0}, {kA, 100}}, 300);
  countTooLarge.count = 5;
  // Each length runs to the next start after it, else to the lead-out. In the enhanced case track
  // 2 ends at 8600, 11400 sectors before the data session at 20000.
  std::vector<Case> cases = {
      {"audio", disc(1, {{kA, 0}, {kA, 100}}, 300), true, {{0, 100}, {100, 200}}},
      {"first track numbered 3", disc(3, {{kA, 150}, {kA, 400}}, 500), true, {{150, 250}, {400, 100}}},
      // Audio, then a data session: the last audio track ends before the gap between sessions.
      {"enhanced", disc(1, {{kA, 0}, {kA, 5000}, {kD, 20000}}, 30000, 20000), true, {{0, 5000}, {5000, 3600}}},
      {"data between audio", disc(1, {{kA, 0}, {kD, 100}, {kA, 200}}, 300), true, {{0, 100}, {200, 100}}},
      {"no audio", disc(1, {{kD, 0}}, 300), true, {}},
      {"invalid start skipped", disc(1, {{kA, 0}, {kA, ItovraCdDrive::kInvalidSector}, {kA, 200}}, 300), true,
       {{0, 300}, {200, 100}}},
      {"start past the lead-out", disc(1, {{kA, 0}, {kA, 400}}, 300), true, {{0, 300}}},
      {"starts out of order", disc(1, {{kA, 200}, {kA, 100}}, 300), true, {{200, 100}, {100, 200}}},
      {"count past the tracks", countTooLarge, true, {{0, 100}, {100, 200}}},
      {"no first track", disc(ItovraCdDrive::kInvalidTrack, {}, 300), false, {}},
      {"no lead-out", disc(1, {{kA, 0}}, ItovraCdDrive::kInvalidSector), false, {}},
      {"empty disc", disc(1, {{kA, 0}}, 0), false, {}},
  };
  // 99 tracks of 10 sectors each, which is the most kMaxTracks allows, reaching to a lead-out at
  // 990.
  std::vector<TocDrive::Track> many;
  for (int i = 0; i < 99; ++i) many.push_back({kA, i * 10});
  cases.push_back({"99 tracks", disc(1, many, 990), true, {}});
  for (int i = 0; i < 99; ++i) cases.back().tracks.push_back({i * 10, 10});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TocSource source;
    source.drive = c.drive;
    // A plain pointer owned by this test, released at the end of each case that created one.
    CtovraCDDevice* d = CtovraCDDevice::Create("/dev/toc");
    ASSERT_EQ(d != nullptr, c.created);
    if (!d) continue;
    EXPECT_EQ(d->ContainsAudioCD(), c.tracks.empty() ? 0 : 1);
    ASSERT_EQ(d->GetTrackCount(), static_cast<int>(c.tracks.size()));
    for (size_t i = 0; i < c.tracks.size(); ++i) {
      EXPECT_EQ(d->GetTrackStart(static_cast<int>(i)), c.tracks[i].first) << i;
      EXPECT_EQ(d->GetTrackLength(static_cast<int>(i)), c.tracks[i].second) << i;
    }
    d->Release();
  }
}

namespace {

// The common stream over sectors made by CdContent, with the byte order of a big-endian host.
class SwappedDevice : public CtovraCDDevice {
 public:
  // Turns on the swap of the common stream, which is applied to every block after it is read.
  SwappedDevice() { SetByteSwap(1); }
  int ContainsAudioCD() override { return 1; }
  int GetToc(std::string& text) override { return (text.clear(), 0); }
  int GetTrackCount() override { return 1; }
  int32_t GetTrackStart(int) override { return 0; }
  int32_t GetTrackLength(int) override { return 100; }
  const char* GetVolume() override { return "/dev/swapped"; }
  // Serves sectors 0..99 and clips a read that runs past sector 100.
  uint32_t RawReadFromSector(uint8_t* buffer, int32_t sector, uint32_t count) override {
    if (sector < 0 || sector >= 100) return 0;
    count = std::min<uint32_t>(count, 100 - static_cast<uint32_t>(sector));
    auto v = CdContent{}.Sectors(sector, count);
    std::memcpy(buffer, v.data(), v.size());
    return count;
  }
};

}  // namespace

TEST(CdDeviceSwapTest, ByteSwapExchangesTheBytesOfEverySample) {
  auto* d = new SwappedDevice;
  for (int reverse = 0; reverse < 2; ++reverse) {
    // Backwards from 50 the stream takes 29..49 and then the last 9 of 8..28, so the buffer holds
    // sectors 20..49.
    d->SetSectorPosition(50);
    if (reverse) d->ReverseReadDirection(1);
    std::vector<uint8_t> buf(30 * kCdSector);
    uint32_t delivered = 0;
    d->ReadSectors(buf.data(), 30, &delivered);
    ASSERT_EQ(delivered, 30u);
    auto want = CdContent{}.Sectors(reverse ? 20 : 50, 30);
    // The swap exchanges each pair of bytes, which is the two bytes of each 16-bit sample.
    for (size_t i = 0; i < want.size(); i += 2) std::swap(want[i], want[i + 1]);
    EXPECT_EQ(buf, want) << reverse;
  }
  // The device starts with one reference, so this Release returns 0 and deletes it.
  EXPECT_EQ(d->Release(), 0);
}
