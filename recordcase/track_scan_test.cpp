// The two analysis scans of a library track, and what a fresh read of its row returns after them.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "recordcase/cue.h"
#include "recordcase/database.h"
#include "recordcase/track.h"
#include "tovrapalette/analysis/testing/beat_signals.h"
#include "tovrapalette/file/file.h"
#include "tovrapalette/testing/temp_dir.h"

using namespace Orvane;
using namespace Orvane::Recordcase;
using namespace tarn_testing;

namespace {

// Gives tests access to protected members. The using declarations keep the base overloads of
// PutTo, UpdateTo and RestoreFrom visible next to the overrides, which bind the table to
// libtracks.
class ScanTrack : public OVTrackImpl {
 public:
  using OVTrackImpl::PutTo;
  using OVTrackImpl::RestoreFrom;
  using OVTrackImpl::UpdateTo;
  int PutTo(sqlite3* db) override { return OVTrackImpl::PutTo(db, "libtracks"); }
  int UpdateTo(sqlite3* db, SaveWhat what) override { return OVTrackImpl::UpdateTo(db, "libtracks", what); }
  void SetState(int32_t s) { SetStatus(s); }
  // Replaces the peak and beat blobs directly, so a test can tell whether a scan left them alone.
  void SetBlobs(std::vector<char> peak, std::vector<char> beat) {
    m_aPeakData = std::move(peak);
    m_aBeatData = std::move(beat);
  }
};

struct Cue {
  int32_t type;
  int64_t position, end;
  bool operator==(const Cue& o) const { return type == o.type && position == o.position && end == o.end; }
};

// Copies each cue into a value, so lists can be compared with == after the track is gone. Returns
// empty when Cues fails, and releases each element and the array.
std::vector<Cue> CuesOf(OVTrack* t) {
  std::vector<Cue> v;
  OVArray* a = nullptr;
  if (t->Cues(&a) != 0) return v;
  for (uint32_t i = 0; i < a->Count(); ++i) {
    OVObject* o = nullptr;
    a->At(i, &o);
    auto* c = dynamic_cast<OVCue*>(o);
    v.push_back({c->Type(), c->Position(), c->End()});
    o->Release();
  }
  a->Release();
  return v;
}

// Lists the names in the scan's temp directory, skipping entries that start with a dot. Comparing
// the lists from before and after a scan shows whether its temp files were removed.
std::set<std::string> TempEntries() {
  std::set<std::string> s;
  std::string dir = OrvaneSDK::CtovraFile::GetTempDirectory();
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') s.insert(e->d_name);
    closedir(d);
  }
  return s;
}

struct Fixture {
  TempDir dir;
  std::string libPath = dir.file("lib.ovl");
  sqlite3* db = nullptr;
  // Initialize creates the shared tempo extractor that SecondScan needs. The destructor closes the
  // connection and then deletes the extractor.
  Fixture() {
    EXPECT_EQ(0, OVTrack::Initialize());
    EXPECT_EQ(0, CreateDatabase(libPath.c_str()));
    db = OpenConnection(libPath.c_str());
  }
  ~Fixture() {
    sqlite3_close(db);
    EXPECT_EQ(0, OVTrack::Uninitialize());
  }
  // The new track has both scan flags set and is already stored in libtracks. The caller owns the
  // reference.
  ScanTrack* NewTrack(const std::string& file) {
    auto* t = new ScanTrack();
    EXPECT_EQ(0, t->SetLocationFromPath(file.c_str()));
    t->SetState(STATUS_FIRSTSCAN | STATUS_SECONDSCAN);
    EXPECT_EQ(0, t->PutTo(db));
    return t;
  }
  // A fresh track from the row of a key.
  OVTrackImpl* Reread(int64_t key) {
    // The key is bound rather than formatted into the SQL. The returned track belongs to the
    // caller, and it is null if Create fails.
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM libtracks WHERE Key = ?", -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, key);
    EXPECT_EQ(SQLITE_ROW, sqlite3_step(st));
    OVTrackImpl* t = nullptr;
    EXPECT_EQ(0, OVTrackImpl::Create(st, nullptr, &t));
    sqlite3_finalize(st);
    return t;
  }
};

// 2 s of silence, 50 s of clicks at 120 BPM, 2 s of silence; 44.1 kHz stereo.
std::string ClickFile(const TempDir& dir, const std::string& name, bool mp3) {
  BeatSpec spec;
  spec.bpm = 120;
  spec.seconds = 52;
  spec.rate = 44100;
  spec.leadSeconds = 2;
  auto s = MakeBeats(spec);
  s.resize(s.size() + 2 * 44100, 0.0f);
  const std::string wav = dir.file(name + ".wav");
  EXPECT_TRUE(WriteWav(wav, s, 44100, 2));
  // The MP3 variant is encoded from the same WAV, so both kinds carry the same clicks.
  if (!mp3) return wav;
  const std::string out = dir.file(name + ".mp3");
  EXPECT_TRUE(EncodeMp3(wav, out));
  return out;
}

TEST(TrackScan, BothScansStoreCuesGridPeaksTempoAndStatus) {
  Fixture f;
  for (bool mp3 : {false, true}) {
    SCOPED_TRACE(mp3 ? "mp3" : "wav");
    const std::string file = ClickFile(f.dir, mp3 ? "clicks-mp3" : "clicks", mp3);
    // A track as the library adds it: its kind read from the file, both scans pending.
    OVTrackImpl* t = nullptr;
    ASSERT_EQ(0, OVTrackImpl::Create(file.c_str(), &t));
    ASSERT_EQ(STATUS_FIRSTSCAN | STATUS_SECONDSCAN, t->State());
    ASSERT_EQ(0, t->PutTo(f.db));
    auto before = TempEntries();

    ASSERT_EQ(0, t->FirstScan());
    // FirstScan clears only the first-scan flag.
    EXPECT_EQ(STATUS_SECONDSCAN, t->State());
    const int64_t length = t->Time();
    if (!mp3) {
      // Only the WAV length is exact. The MP3 length depends on the encoder's delay and padding.
      EXPECT_EQ(54 * 44100, length);
    }
    auto cues = CuesOf(t);
    ASSERT_EQ(5u, cues.size());
    EXPECT_EQ((Cue{2, 0, 0}), cues[0]);
    // The first click at 2 s, found 50 ms early; MP3 adds its decoder delay.
    EXPECT_NEAR(2 * 44100 - 2205, cues[1].position, mp3 ? 3000 : 500);
    EXPECT_EQ(2, cues[1].type);
    // The last click ends about 51.8 s in; the end lies 50 ms and up to one block after it.
    EXPECT_EQ(1, cues[2].type);
    // The window runs from 2271150 to 2315250 samples, that is 51.5 s to 52.5 s at 44.1 kHz.
    EXPECT_GT(cues[2].position, static_cast<int64_t>(51.5 * 44100));
    EXPECT_LT(cues[2].position, static_cast<int64_t>(52.5 * 44100));
    // Cues 3 and 4 both sit at the track's length, with type 1 and no end.
    EXPECT_EQ((Cue{1, length, 0}), cues[3]);
    EXPECT_EQ((Cue{1, length, 0}), cues[4]);

    std::atomic<int32_t> abort{0};
    ASSERT_EQ(0, t->SecondScan(&abort));
    // A State of 0 means both scan flags are cleared.
    EXPECT_EQ(0, t->State());
    EXPECT_NEAR(120.0, t->BPM(), 0.25);
    // Records of the grid plus the 256-byte text, which reads as 32 more records.
    ASSERT_GT(t->BeatDataLength(), 32u + 100u);
    // Each record is 8 bytes, so the last 32 records are the 256 bytes of text.
    const std::string text(t->BeatData() + (t->BeatDataLength() - 32) * 8, 256);
    // The text must begin with cue 1's position, which shows that SecondScan took its audio start
    // from that cue.
    EXPECT_EQ(0u, text.find("audiostart:" + std::to_string(cues[1].position) + " ")) << text;
    // Peaks run at about 50 per second: a 54 s WAV gives 2700, within 3.
    EXPECT_NEAR(length * 50.0 / 44100, t->PeakDataLength(), 3);
    // An unchanged listing shows that both temp files were removed.
    EXPECT_EQ(before, TempEntries());

    ASSERT_EQ(0, t->UpdateTo(f.db, SAVE_ALL));
    OVTrackImpl* back = f.Reread(t->Key());
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(0, back->State());
    EXPECT_EQ(length, back->Time());
    EXPECT_NEAR(t->BPM(), back->BPM(), 0.005);  // the column keeps two decimals
    EXPECT_EQ(cues, CuesOf(back));
    ASSERT_EQ(t->BeatDataLength(), back->BeatDataLength());
    // BeatDataLength counts 8-byte records, so the byte count to compare is 8 times the length.
    EXPECT_EQ(0, std::memcmp(t->BeatData(), back->BeatData(), t->BeatDataLength() * 8));
    ASSERT_EQ(t->PeakDataLength(), back->PeakDataLength());
    EXPECT_EQ(0, std::memcmp(t->PeakData(), back->PeakData(), t->PeakDataLength()));
    back->Release();
    t->Release();
  }
}

TEST(TrackScan, MissingFileLeavesTheTrackAsItWas) {
  Fixture f;
  ScanTrack* t = f.NewTrack(f.dir.file("gone.wav"));
  // A missing file gives 1, and the flags and cues are left as they were.
  EXPECT_EQ(1, t->FirstScan());
  EXPECT_EQ(STATUS_FIRSTSCAN | STATUS_SECONDSCAN, t->State());
  EXPECT_TRUE(CuesOf(t).empty());
  t->Release();
}

TEST(TrackScan, SecondScanWithoutCuesStartsAtZero) {
  Fixture f;
  ScanTrack* t = f.NewTrack(ClickFile(f.dir, "nocues", false));
  std::atomic<int32_t> abort{0};
  ASSERT_EQ(0, t->SecondScan(&abort));
  // Without a first scan, only the second-scan flag is cleared.
  EXPECT_EQ(STATUS_FIRSTSCAN, t->State());
  ASSERT_GT(t->BeatDataLength(), 32u);
  const std::string text(t->BeatData() + (t->BeatDataLength() - 32) * 8, 256);
  // With fewer than two cues there is no cue 1, so the audio start is 0.
  EXPECT_EQ(0u, text.find("audiostart:0 ")) << text;
  t->Release();
}

TEST(TrackScan, CancelledSecondScanChangesNothingAndLeavesNoFiles) {
  Fixture f;
  ScanTrack* t = f.NewTrack(ClickFile(f.dir, "cancel", false));
  ASSERT_EQ(0, t->FirstScan());
  t->SetBPM(99.0);
  t->SetBlobs({1, 2, 3}, std::vector<char>(16, 7));
  auto before = TempEntries();
  // Starting with abort set makes the extractor report cancellation. The scan then deletes its
  // temp files and returns 0 without touching the track.
  std::atomic<int32_t> abort{1};
  EXPECT_EQ(0, t->SecondScan(&abort));
  EXPECT_EQ(STATUS_SECONDSCAN, t->State());
  EXPECT_DOUBLE_EQ(99.0, t->BPM());
  EXPECT_EQ(3u, t->PeakDataLength());
  // The 16 bytes stored earlier are still there, read as 2 records.
  EXPECT_EQ(2u, t->BeatDataLength());
  EXPECT_EQ(before, TempEntries());
  t->Release();
}

TEST(TrackScan, FailedTempoStillEndsTheSecondScan) {
  Fixture f;
  const std::string silent = f.dir.file("silent.wav");
  ASSERT_TRUE(WriteWav(silent, std::vector<float>(44100 * 20, 0.0f), 44100, 2));
  ScanTrack* t = f.NewTrack(silent);
  ASSERT_EQ(0, t->FirstScan());
  auto cues = CuesOf(t);
  ASSERT_EQ(5u, cues.size());
  EXPECT_EQ(0, cues[1].position);            // silence: the start is the file's start
  EXPECT_EQ(44100 * 20, cues[2].position);   // and the end its length
  t->SetBPM(99.0);
  // Empty peak data lets the check below show that this scan stored new peaks.
  t->SetBlobs({}, std::vector<char>(16, 7));
  std::atomic<int32_t> abort{0};
  EXPECT_EQ(0, t->SecondScan(&abort));
  EXPECT_EQ(0, t->State());
  EXPECT_DOUBLE_EQ(99.0, t->BPM());
  // 16 bytes of 8-byte records give 2.
  EXPECT_EQ(2u, t->BeatDataLength());      // no grid file: the old grid stays
  EXPECT_NEAR(20 * 50, t->PeakDataLength(), 3);  // the peaks were read before the tempo failed
  t->Release();
}

}  // namespace
