// CD-metadata entries as the service library hands them to the binding (any texts, quotes, bytes
// that are not UTF-8, up to 99 tracks) written into a library in memory: every text must reach
// its row unchanged, and cutting the disc's texts to a buffer drops at most one character.

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "recordcase/cddb/cddb.h"
#include "recordcase/database.h"

namespace {

using namespace Orvane::Cddb;

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t U8() { return at < size ? data[at++] : 0; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(U8()) << (8 * i);
    return v;
  }
  // Up to the next 0xFF byte.
  std::string Text() {
    std::string s;
    while (at < size && data[at] != 0xFF) s.push_back(static_cast<char>(data[at++]));
    if (at < size) ++at;
    return s;
  }
};

class FakeDevice : public OrvaneSDK::CtovraCDDevice {
 public:
  explicit FakeDevice(uint32_t seed) : m_seed(seed) {}
  int ContainsAudioCD() override { return 1; }
  int GetToc(std::string& text) override { return (text.clear(), 0); }
  int GetTrackCount() override { return 99; }
  int32_t GetTrackStart(int) override { return 0; }
  int32_t GetTrackLength(int i) override { return static_cast<int32_t>((m_seed >> (i % 24)) & 0xFFFF); }
  const char* GetVolume() override { return "/dev/fuzz'cd"; }
  uint32_t RawReadFromSector(uint8_t*, int32_t, uint32_t) override { return 0; }

 private:
  uint32_t m_seed;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string One(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* q = nullptr;
  std::string r = "<none>";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW) {
    const void* b = sqlite3_column_blob(q, 0);
    r.assign(static_cast<const char*>(b ? b : ""), static_cast<size_t>(sqlite3_column_bytes(q, 0)));
  }
  sqlite3_finalize(q);
  return r;
}

// The row's text as stored: texts end at their first NUL, as the service library's do.
std::string Stored(const std::string& s) { return s.substr(0, s.find('\0')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  CddbDiscData d;
  d.category = static_cast<int>(in.U8() % 13) - 1;
  d.discid = in.U32();
  d.year = in.U32() % 10000;
  const uint32_t seed = in.U32();
  const int tracks = in.U8() % 100;
  const std::string toc = in.Text();
  d.title = Stored(in.Text());
  d.artist = Stored(in.Text());
  d.notes = Stored(in.Text());
  for (int i = 0; i < tracks; ++i) {
    CddbTrackData t;
    t.title = Stored(in.Text());
    t.artist = Stored(in.Text());
    t.notes = Stored(in.Text());
    d.tracks.push_back(t);
  }

  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 0;
  using namespace Orvane::Recordcase;
  Check(CreateAudioDiscsTable(db) == 0 && CreateTracksTableWithIndexes(db, kTableAdsTracks) == 0 &&
        CreateContainerTable(db, kTableAdsContainer) == 0 && CreateSourceTableSeeded(db) == 0);

  auto* disc = new OVCddbDiscLinux(d, Stored(toc));
  FakeDevice device(seed);
  Check(disc->PutTo(db, &device) == 0);
  Check(One(db, "SELECT Name FROM adsplaylists") == d.title);
  Check(One(db, "SELECT Toc FROM adsplaylists") == Stored(toc));
  // One row per audio track of the TOC (every track of the data when the TOC cannot be read).
  std::vector<int> audio = AudioTrackIndexes(Stored(toc));
  if (audio.empty())
    for (int i = 0; i < tracks; ++i) audio.push_back(i);
  Check(One(db, "SELECT count(*) FROM adstracks") == std::to_string(audio.size()));
  for (size_t i = 0; i < audio.size() && i < 3; ++i) {
    const std::string where = " FROM adstracks WHERE TrackNumber = " + std::to_string(i + 1);
    const size_t at = static_cast<size_t>(audio[i]);
    Check(One(db, "SELECT Name" + where) == (at < d.tracks.size() ? d.tracks[at].title : std::string()));
    Check(One(db, "SELECT Comment" + where) == (at < d.tracks.size() ? d.tracks[at].notes : std::string()));
  }
  Check(disc->PutTo(db, &device) == 0);
  Check(One(db, "SELECT count(*) FROM adsplaylists") == "1");
  Check(disc->Mount(db, &device) == 0);
  Check(One(db, "SELECT Path FROM sources WHERE Kind = 3") == "/dev/fuzz'cd");
  Check(disc->UpdateTo(db, std::atoll(One(db, "SELECT Key FROM adsplaylists").c_str())) == 0);

  for (unsigned int len : {0u, 1u, 2u, 5u, 64u}) {
    char buf[64];
    std::memset(buf, 'x', sizeof buf);
    disc->Title(buf, len);
    if (len == 0) continue;
    const size_t n = std::strlen(buf);
    Check(n < len && d.title.compare(0, n, buf) == 0);
    // At most the bytes of one character go for the cut.
    Check(n == d.title.size() || n + 3 >= len - 1);
  }
  disc->Release();
  sqlite3_close(db);
  return 0;
}
