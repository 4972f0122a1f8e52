/*
 * Tests how a library track is stored in the libtracks table of an SQLite database, and also its
 * display texts, file URLs, saves through a playlist's sink and the cue record codec. Most tests
 * build a LibTrack, write it with PutTo or UpdateTo, then read the row back two ways: raw through
 * the Library helper's own statements, and into a fresh object with RestoreFrom. Each direction is
 * thus checked apart from the other. The helper compares whole rows as quoted SQL text, so a
 * column that must stay unchanged shows any change of value or of storage type. Every test or case
 * that touches a database makes its own Library, so no row or trigger carries over.
 */
#include "recordcase/track.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "recordcase/cue.h"
#include "recordcase/database.h"
#include "recordcase/task.h"
#include "recordcase/testing/library.h"

// The file compiles in one unit with its neighbours: its names stay in a namespace of its own.
namespace track_test {

using namespace Orvane;
using namespace Orvane::Recordcase;

namespace {

// A file track of the library table, with access to the fields a file read or a scan would fill.
class LibTrack : public tarn_testing::LibraryTrack {
 public:
  using LibraryTrack::LibraryTrack;

  // Sets the measured fields at once; the display cases show time is counted in samples and
  // divided by the sample rate.
  void SetMeasured(int32_t rate, int32_t bitRate, int32_t channels, int64_t time, int64_t size) {
    m_lSampleRate = rate;
    m_lBitRate = bitRate;
    m_lChannels = channels;
    m_llTime = time;
    m_llSize = size;
  }
  void SetDates(int64_t added, int64_t modified) {
    m_llDateAdded = added;
    m_llDateModified = modified;
  }
  // Status is reached only through SetStatus; the row's Status column reads back as State.
  void SetState(int32_t s) { SetStatus(s); }
  // Both vectors are moved in. Peak data is counted in bytes, while beat data is counted in 8-byte
  // records.
  void SetBlobs(std::vector<char> peak, std::vector<char> beat) {
    m_aPeakData = std::move(peak);
    m_aBeatData = std::move(beat);
  }
  // Lets one object update another object's row, since UpdateTo writes to the row of this key.
  void SetKeyForTest(int64_t k) { m_llKey = k; }
};

// Owns one reference and releases it once on destruction. Copying is deleted so two holders never
// release the same reference. The Save tests expect a retain count of 1 on an object made with
// new.
template <typename T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* t) : p(t) {}
  ~Ref() {
    if (p) p->Release();
  }
  Ref(const Ref&) = delete;
  T* operator->() const { return p; }
  T* get() const { return p; }
};

// Reads libtracks without going through the track code, so a wrong write cannot be hidden by a
// matching wrong read.
struct Library : tarn_testing::LibraryDatabase {

  // The row of a key, stepped; the caller finalizes.
  sqlite3_stmt* Row(int64_t key) {
    sqlite3_stmt* st = nullptr;
    // EXPECT rather than ASSERT, because a gtest fatal assertion can only be used in a function
    // returning void.
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM libtracks WHERE Key = ?", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_int64(st, 1, key);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    return st;
  }
  // Every column of a row as SQL literal text, blobs included.
  std::map<std::string, std::string> Quoted(int64_t key) {
    std::map<std::string, std::string> m;
    sqlite3_stmt* st = Row(key);
    std::vector<std::string> names;
    // Column names come from one full row, in table order, before any per-column query runs.
    for (int i = 0; i < sqlite3_column_count(st); ++i) names.push_back(sqlite3_column_name(st, i));
    sqlite3_finalize(st);
    for (const auto& n : names) {
      sqlite3_stmt* q = nullptr;
      // quote() turns each value into a literal: text in single quotes, blobs as X'hex', numbers
      // bare, NULL as NULL. Results such as "'new album'", "X''" and "7" therefore also pin the
      // storage type. The name is double-quoted as an identifier.
      std::string sql = "SELECT quote(\"" + n + "\") FROM libtracks WHERE Key = ?";
      sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr);
      sqlite3_bind_int64(q, 1, key);
      EXPECT_EQ(sqlite3_step(q), SQLITE_ROW);
      m[n] = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
      sqlite3_finalize(q);
    }
    return m;
  }
  // Rows of libtracks, used to check that a failed, duplicate or hostile insert added or removed
  // none.
  int64_t Count() {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM libtracks", -1, &st, nullptr);
    sqlite3_step(st);
    int64_t n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  }
  // Names of all schema objects in name order, one per line. An unchanged result shows no table,
  // index or trigger was dropped or created.
  std::string Schema() {
    std::string s;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT name, sql FROM sqlite_master ORDER BY name", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
      s += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "\n";
    sqlite3_finalize(st);
    return s;
  }
  void Exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
};

// Appends one cue to the track's list, releasing both references taken here, from Cues and from
// Create.
void AddCue(OVTrack* t, CueType type, int64_t pos, int64_t end) {
  OVArray* cues = nullptr;
  ASSERT_EQ(t->Cues(&cues), 0);
  OVCue* c = nullptr;
  ASSERT_EQ(OVCue::Create(&c), 0);
  c->SetType(type);
  c->SetPosition(pos);
  c->SetEnd(end);
  cues->Add(c);
  c->Release();
  cues->Release();
}

// A cue as plain values, so whole lists compare in one EXPECT_EQ through the defaulted equality.
struct CueValue {
  CueType type;
  int64_t pos, end;
  bool operator==(const CueValue&) const = default;
};

// Copies the cues in list order; a failing Cues call gives an empty list, the same as a track with
// no cues.
std::vector<CueValue> CuesOf(OVTrack* t) {
  std::vector<CueValue> v;
  OVArray* cues = nullptr;
  if (t->Cues(&cues) != 0) return v;
  for (uint32_t i = 0; i < cues->Count(); ++i) {
    OVObject* o = nullptr;
    cues->At(i, &o);
    auto* c = static_cast<OVCue*>(o);
    v.push_back({c->Type(), c->Position(), c->End()});
    o->Release();
  }
  cues->Release();
  return v;
}

// sqlite3_column_blob gives null for a zero-length blob, so null falls back to "" with a count of
// 0. The explicit byte count keeps embedded zero bytes.
std::string Blob(sqlite3_stmt* st, int col) {
  const char* p = static_cast<const char*>(sqlite3_column_blob(st, col));
  return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, col)));
}

// Values from 0x80 up land in char as the same byte pattern, so tables can be written as unsigned
// bytes.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

// Both ends included. AllBytes(1, 127) is every ASCII byte but NUL; AllBytes(0x80, 0xFF) holds
// bytes that are not valid UTF-8 on their own.
std::string AllBytes(int from, int to) {
  std::string s;
  for (int c = from; c <= to; ++c) s += static_cast<char>(c);
  return s;
}

// Quotes, statement separators, comment markers, printf-style conversions and multibyte UTF-8,
// each of which would alter a statement or format it was spliced into.
const std::string kHostileAlbum = "Album 'quoted' \"double\" 100% ; -- end";
const std::string kHostileComment = "x'); DROP TABLE libtracks; --";
const std::string kHostileComposer = "%s%d%n%q%w%z %lld";
const std::string kUnicode = "Ärtist – ünïcode ☃ l'été";

// A track with every field set to something other than its default.
void Fill(LibTrack* t, const std::string& filePath) {
  ASSERT_EQ(t->SetLocationFromPath(filePath.c_str()), 0);
  t->SetName(AllBytes(1, 127).c_str());
  t->SetAlbum(kHostileAlbum.c_str());
  t->SetArtist(kUnicode.c_str());
  t->SetComment(kHostileComment.c_str());
  t->SetComposer(kHostileComposer.c_str());
  t->SetGenre(AllBytes(0x80, 0xFF).c_str());
  t->SetGrouping("line1\nline2\ttab");
  t->SetKind("Wave Audio File");
  t->SetFormat("Uncompressed Wave");
  t->SetEncoder("enc'%;--");
  t->SetID3Tag("v2.3");
  // Size and time above 2^32 and a date added past 2038 show whether 64-bit values are cut on the
  // way to or from the row.
  t->SetMeasured(48000, 1411200, 1, 9000000000LL, 5000000000LL);
  t->SetDates(4102444800LL, 1700000000LL);
  t->SetLastPlayed(1700000123LL);
  t->SetBPM(127.5);
  t->SetCompilation(1);
  t->SetDiscNumber(2);
  t->SetDiscTotal(3);
  t->SetTrackNumber(7);
  t->SetTrackTotal(12);
  t->SetRating(80);
  t->SetPlayCount(7);
  t->SetYear(1999);
  t->SetState(3);
  // The cues use all eight bytes of a position, a negative position and end, and an end past 32
  // bits, so every field of the big-endian record is exercised.
  AddCue(t, 2, 0x0102030405060708LL, -1);
  AddCue(t, 1, -5, 123456789012LL);
  // The peak bytes start and end with zero and include 0x7f, 0x80 and 0xff, so reading them as a C
  // string or as signed values would differ.
  t->SetBlobs({0, 1, 0x7f, char(0x80), char(0xff), 0}, std::vector<char>(24, char(0xAB)));
}

TEST(TrackRow, EveryColumnIsStoredAndReadBack) {
  Library lib;
  Ref<LibTrack> t(new LibTrack());
  const std::string filePath = "/music/it's 100%; --\"x\"/ä b#?.wav";
  Fill(t.get(), filePath);
  // PutTo inserts the row and gives the object the new rowid as its key.
  ASSERT_EQ(t->PutTo(lib.db), 0);
  ASSERT_EQ(t->Key(), sqlite3_last_insert_rowid(lib.db));

  sqlite3_stmt* row = lib.Row(t->Key());
  EXPECT_STREQ(ColumnText(row, kColAlbum), kHostileAlbum.c_str());
  EXPECT_STREQ(ColumnText(row, kColArtist), kUnicode.c_str());
  EXPECT_EQ(Blob(row, kColBeatGrid), std::string(24, char(0xAB)));
  EXPECT_EQ(sqlite3_column_int(row, kColBitRate), 1411200);
  EXPECT_DOUBLE_EQ(sqlite3_column_double(row, kColBpm), 127.5);
  EXPECT_EQ(sqlite3_column_int(row, kColChannels), 1);
  EXPECT_STREQ(ColumnText(row, kColComment), kHostileComment.c_str());
  EXPECT_EQ(sqlite3_column_int(row, kColCompilation), 1);
  EXPECT_STREQ(ColumnText(row, kColComposer), kHostileComposer.c_str());
  // Traced from Fill's two cues: a 4-byte big-endian count of 2, then one 20-byte record per cue
  // (4-byte type, 8-byte position, 8-byte end). The first record is type 2, 0x0102030405060708,
  // and -1 as eight 0xff bytes. The second is type 1, -5 as 0xff…0xfb, and 123456789012 as
  // 0x0000001CBE991A14.
  EXPECT_EQ(Blob(row, kColCues), Bytes({0, 0, 0, 2,                                    //
                                        0, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8,            //
                                        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  //
                                        0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfb,
                                        0, 0, 0, 0x1c, 0xbe, 0x99, 0x1a, 0x14}));
  EXPECT_EQ(sqlite3_column_int64(row, kColDateAdded), 4102444800LL);
  EXPECT_EQ(sqlite3_column_int64(row, kColDateModified), 1700000000LL);
  EXPECT_EQ(sqlite3_column_int(row, kColDiscNumber), 2);
  EXPECT_EQ(sqlite3_column_int(row, kColDiscTotal), 3);
  EXPECT_STREQ(ColumnText(row, kColEncoder), "enc'%;--");
  EXPECT_STREQ(ColumnText(row, kColFormat), "Uncompressed Wave");
  EXPECT_EQ(std::string(ColumnText(row, kColGenre)), AllBytes(0x80, 0xFF));
  EXPECT_STREQ(ColumnText(row, kColGrouping), "line1\nline2\ttab");
  EXPECT_STREQ(ColumnText(row, kColID3Tag), "v2.3");
  EXPECT_STREQ(ColumnText(row, kColKind), "Wave Audio File");
  EXPECT_EQ(sqlite3_column_int64(row, kColLastPlay), 1700000123LL);
  EXPECT_EQ(std::string(ColumnText(row, kColName)), AllBytes(1, 127));
  // Space, percent, double quote, hash, question mark and the two UTF-8 bytes of ä are escaped.
  // The apostrophe, semicolon and hyphens stay as they are.
  EXPECT_STREQ(ColumnText(row, kColPath), "file://localhost/music/it's%20100%25;%20--%22x%22/%C3%A4%20b%23%3F.wav");
  EXPECT_EQ(Blob(row, kColPeakFile), Bytes({0, 1, 0x7f, 0x80, 0xff, 0}));
  EXPECT_EQ(sqlite3_column_int(row, kColPlayCount), 7);
  EXPECT_EQ(sqlite3_column_int(row, kColRating), 80);
  EXPECT_EQ(sqlite3_column_int(row, kColSampleRate), 48000);
  EXPECT_EQ(sqlite3_column_int64(row, kColSize), 5000000000LL);
  EXPECT_EQ(sqlite3_column_int(row, kColStatus), 3);
  EXPECT_EQ(sqlite3_column_int64(row, kColTime), 9000000000LL);
  EXPECT_EQ(sqlite3_column_int(row, kColTrackNumber), 7);
  EXPECT_EQ(sqlite3_column_int(row, kColTrackTotal), 12);
  EXPECT_EQ(sqlite3_column_int(row, kColYear), 1999);
  // Fill sets no deck marks, so Position is stored as 0.
  EXPECT_EQ(sqlite3_column_int(row, kColPosition), 0);

  Ref<LibTrack> back(new LibTrack());
  // A value set before RestoreFrom must be overwritten from the row, not kept.
  back->SetAlbum("stale");
  ASSERT_EQ(back->RestoreFrom(row), 0);
  sqlite3_finalize(row);

  char buf[2100];
  EXPECT_STREQ(back->Path(buf, sizeof buf), filePath.c_str());
  EXPECT_STREQ(back->Location(), t->Location());
  EXPECT_EQ(back->Key(), t->Key());
  for (auto [got, want] : std::vector<std::pair<const char*, const char*>>{
           {back->Name(), t->Name()},         {back->Album(), t->Album()},     {back->Artist(), t->Artist()},
           {back->Comment(), t->Comment()},   {back->Composer(), t->Composer()}, {back->Genre(), t->Genre()},
           {back->Grouping(), t->Grouping()}, {back->Kind(), t->Kind()},       {back->Format(), t->Format()},
           {back->Encoder(), t->Encoder()},   {back->ID3Tag(), t->ID3Tag()}})
    EXPECT_STREQ(got, want);
  EXPECT_EQ(back->BitRate(), 1411200);
  EXPECT_EQ(back->BPM(), 127.5);
  EXPECT_EQ(back->Channels(), 1);
  EXPECT_EQ(back->DateAdded(), 4102444800LL);
  EXPECT_EQ(back->DateModified(), 1700000000LL);
  EXPECT_EQ(back->DiscNumber(), 2);
  EXPECT_EQ(back->DiscTotal(), 3);
  EXPECT_EQ(back->LastPlayed(), 1700000123LL);
  EXPECT_EQ(back->PlayCount(), 7);
  EXPECT_EQ(back->Rating(), 80);
  EXPECT_EQ(back->SampleRate(), 48000);
  EXPECT_EQ(back->Size(), 5000000000LL);
  EXPECT_EQ(back->State(), 3);
  EXPECT_EQ(back->Time(), 9000000000LL);
  EXPECT_EQ(back->TrackNumber(), 7);
  EXPECT_EQ(back->TrackTotal(), 12);
  EXPECT_EQ(back->Year(), 1999);
  EXPECT_EQ(back->Compilation(), 1);
  EXPECT_EQ(CuesOf(back.get()), (std::vector<CueValue>{{2, 0x0102030405060708LL, -1}, {1, -5, 123456789012LL}}));
  // Peak length counts bytes, 6 here. Beat length counts 8-byte records, so Fill's 24 bytes give
  // 3.
  ASSERT_EQ(back->PeakDataLength(), 6u);
  EXPECT_EQ(std::string(back->PeakData(), 6), Bytes({0, 1, 0x7f, 0x80, 0xff, 0}));
  ASSERT_EQ(back->BeatDataLength(), 3u);
  // All 24 raw bytes are still readable through BeatData.
  EXPECT_EQ(std::string(back->BeatData(), 24), std::string(24, char(0xAB)));
}

TEST(TrackRow, NewTrackDefaultsAndAnEmptyCueListStoreAsSpecified) {
  Library lib;
  Ref<LibTrack> t(new LibTrack());
  // A new track reports a time of -1, which the display shows as not measured, and two channels.
  EXPECT_EQ(t->Time(), -1);
  EXPECT_EQ(t->Channels(), 2);
  t->Clear();
  EXPECT_STREQ(t->ID3Tag(), "None");
  ASSERT_EQ(t->SetLocationFromPath("/a.wav"), 0);
  ASSERT_EQ(t->PutTo(lib.db), 0);
  sqlite3_stmt* row = lib.Row(t->Key());
  // An empty cue list is stored as a lone zero count, not as an empty or NULL blob.
  EXPECT_EQ(Blob(row, kColCues), Bytes({0, 0, 0, 0}));
  // "None" is an empty blob, not NULL.
  EXPECT_EQ(sqlite3_column_type(row, kColPeakFile), SQLITE_BLOB);
  EXPECT_EQ(sqlite3_column_bytes(row, kColPeakFile), 0);
  EXPECT_EQ(sqlite3_column_type(row, kColBeatGrid), SQLITE_BLOB);
  EXPECT_EQ(sqlite3_column_int64(row, kColTime), -1);
  sqlite3_finalize(row);
}

TEST(TrackRow, HostileTextsNeverAlterAStatement) {
  // Each entry is SQL syntax, a printf conversion, a parameter marker such as "?" and "?1", or a
  // range of raw bytes.
  const std::vector<std::string> hostile = {
      "'", "''", "\"", "%", "%%", "%q", ";", "--", "'; DELETE FROM libtracks; --",
      "'); DROP TABLE sources; --", "\\' OR 1=1 --", AllBytes(1, 127), AllBytes(0x80, 0xFF), "?", "?1 ?2 ?3",
  };
  Library lib;
  // Taken before any insert, so the final comparison shows no text ran as SQL that touched the
  // schema.
  const std::string schema = lib.Schema();
  int64_t expectedRows = 0;
  for (const std::string& s : hostile) {
    SCOPED_TRACE(s);
    Ref<LibTrack> t(new LibTrack());
    // The text goes into both a directory and the file name, so it passes through URL escaping as
    // well as the plain text columns.
    ASSERT_EQ(t->SetLocationFromPath(("/h/" + s + "/" + s + ".mp3").c_str()), 0);
    for (auto set : {&LibTrack::SetName, &LibTrack::SetAlbum, &LibTrack::SetArtist, &LibTrack::SetComment,
                     &LibTrack::SetComposer, &LibTrack::SetGenre, &LibTrack::SetGrouping})
      (t.get()->*set)(s.c_str());
    t->SetEncoder(s.substr(0, 40).c_str());
    ASSERT_EQ(t->PutTo(lib.db), 0);
    ++expectedRows;
    // The full update binds every column a second time, through UPDATE rather than INSERT.
    ASSERT_EQ(t->UpdateTo(lib.db, SAVE_ALL), 0);

    sqlite3_stmt* row = lib.Row(t->Key());
    Ref<LibTrack> back(new LibTrack());
    ASSERT_EQ(back->RestoreFrom(row), 0);
    sqlite3_finalize(row);
    char buf[2100];
    EXPECT_EQ(std::string(back->Path(buf, sizeof buf)), "/h/" + s + "/" + s + ".mp3");
    for (const char* got : {back->Name(), back->Album(), back->Artist(), back->Comment(), back->Composer(),
                            back->Genre(), back->Grouping()})
      EXPECT_EQ(std::string(got), s);
    EXPECT_EQ(std::string(back->Encoder()), s.substr(0, 40));
  }
  // One row per text: no text deleted rows or added extra ones.
  EXPECT_EQ(lib.Count(), expectedRows);
  EXPECT_EQ(lib.Schema(), schema);
}

TEST(TrackRow, DuplicatePathLeavesOneRowAndTheKeyUnchanged) {
  Library lib;
  Ref<LibTrack> a(new LibTrack()), b(new LibTrack());
  a->SetLocationFromPath("/m/song.wav");
  b->SetLocationFromPath("/m/song.wav");
  b->SetAlbum("second");
  ASSERT_EQ(a->PutTo(lib.db), 0);
  ASSERT_EQ(b->PutTo(lib.db), 0);
  EXPECT_GT(a->Key(), 0);
  // No row was made for the second object, so it keeps key 0. The stored album stays empty rather
  // than "second".
  EXPECT_EQ(b->Key(), 0);
  EXPECT_EQ(lib.Count(), 1);
  sqlite3_stmt* row = lib.Row(a->Key());
  EXPECT_STREQ(ColumnText(row, kColAlbum), "");
  sqlite3_finalize(row);
  // A different file gets the key of its own new row.
  Ref<LibTrack> c(new LibTrack());
  // Paths compare case by case: the capital S makes a different file, whose row takes the next
  // rowid.
  c->SetLocationFromPath("/m/Song.wav");
  ASSERT_EQ(c->PutTo(lib.db), 0);
  EXPECT_EQ(c->Key(), a->Key() + 1);
}

TEST(TrackRow, AFailedInsertLeavesTheConnectionReadyForTheNextTrack) {
  // PutTo keeps its statements on the connection from one track to the next: one whose step
  // failed must come back clean, in the caller's transaction and in one of PutTo's own.
  for (const bool callerTransaction : {false, true}) {
    SCOPED_TRACE(callerTransaction ? "caller's transaction" : "own transaction");
    Library lib;
    // Only the insert of a track named "refused" fails. RAISE(ABORT) undoes that statement but
    // leaves an outer transaction open.
    lib.Exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON libtracks WHEN NEW.Name = 'refused' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // BEGIN IMMEDIATE takes the write lock up front, so in this pass every PutTo runs inside the
    // caller's transaction.
    if (callerTransaction) lib.Exec("BEGIN IMMEDIATE;");
    auto track = [](const char* path, const char* name) {
      auto* t = new LibTrack();
      t->SetLocationFromPath(path);
      t->SetName(name);
      return t;
    };
    Ref<LibTrack> before(track("/m/before.wav", "before")), refused(track("/m/refused.wav", "refused")),
        after(track("/m/after.wav", "after")), retried(track("/m/refused.wav", "retried"));
    ASSERT_EQ(before->PutTo(lib.db), 0);
    // A failed step makes PutTo return 1 and leaves the key at 0.
    EXPECT_EQ(refused->PutTo(lib.db), 1);
    EXPECT_EQ(refused->Key(), 0);
    // A transaction is open exactly when the caller opened one. PutTo's own transaction must have
    // ended after the failure, and the caller's must survive it.
    EXPECT_EQ(sqlite3_get_autocommit(lib.db) == 0, callerTransaction) << "own transaction ended";
    ASSERT_EQ(after->PutTo(lib.db), 0);
    // after takes the key right after before, so the refused insert left no row.
    EXPECT_EQ(after->Key(), before->Key() + 1);
    // The refused file was never stored, so the look-up does not find it now.
    ASSERT_EQ(retried->PutTo(lib.db), 0);
    EXPECT_GT(retried->Key(), after->Key());
    if (callerTransaction) lib.Exec("COMMIT;");
    // before, after and retried are stored; refused is not.
    EXPECT_EQ(lib.Count(), 3);
    sqlite3_stmt* row = lib.Row(retried->Key());
    EXPECT_STREQ(ColumnText(row, kColName), "retried");
    sqlite3_finalize(row);
  }
}

TEST(TrackRow, FullUpdateRewritesAllButDateAddedAndPath) {
  Library lib;
  Ref<LibTrack> t(new LibTrack());
  // Fill gives every column a non-default value, so the quoted snapshot shows each column the
  // update keeps or rewrites.
  Fill(t.get(), "/m/a.wav");
  ASSERT_EQ(t->PutTo(lib.db), 0);
  auto before = lib.Quoted(t->Key());

  // Location and date added change on the object, yet the update must keep both stored values.
  t->SetLocationFromPath("/m/elsewhere.wav");
  t->SetDates(1, 2);
  t->SetAlbum("new album");
  t->SetBPM(99.25);
  t->SetState(0);
  // Peak data emptied, an 8-byte beat grid, and the cue list emptied through its array.
  t->SetBlobs({}, {1, 2, 3, 4, 5, 6, 7, 8});
  OVArray* cues = nullptr;
  t->Cues(&cues);
  cues->RemoveAll();
  cues->Release();
  ASSERT_EQ(t->UpdateTo(lib.db, SAVE_ALL), 0);

  auto after = lib.Quoted(t->Key());
  EXPECT_EQ(after["Path"], before["Path"]);
  EXPECT_EQ(after["DateAdded"], before["DateAdded"]);
  // Date modified is written from the object: 2, from SetDates(1, 2).
  EXPECT_EQ(after["DateModified"], "2");
  EXPECT_EQ(after["Album"], "'new album'");
  // 99.25 is exact in binary, so quote() gives it without rounding digits.
  EXPECT_EQ(after["Bpm"], "99.25");
  EXPECT_EQ(after["Status"], "0");
  EXPECT_EQ(after["PeakFile"], "X''");
  EXPECT_EQ(after["BeatGrid"], "X'0102030405060708'");
  EXPECT_EQ(after["Cues"], "X'00000000'");
}

TEST(TrackRow, PlayDataSaveChangesOnlyPlayDataAndPosition) {
  Library lib;
  Ref<LibTrack> t(new LibTrack());
  Fill(t.get(), "/m/a.wav");
  ASSERT_EQ(t->PutTo(lib.db), 0);
  auto before = lib.Quoted(t->Key());

  // A second, differently filled object pointed at t's row. Anything it writes beyond the play
  // data shows as a change.
  Ref<LibTrack> other(new LibTrack());
  Fill(other.get(), "/m/other.wav");
  other->SetAlbum("changed");
  other->SetBPM(150);
  other->SetBlobs({9}, {});
  other->SetDates(5, 6);
  other->SetLastPlayed(7);
  other->SetPlayCount(8);
  // On a stored 0, player B's mark makes Position 4.
  other->SetPosition(0, POSITION_PLAYERB);
  other->SetKeyForTest(t->Key());
  ASSERT_EQ(other->UpdateTo(lib.db, SAVE_PLAYDATA), 0);

  auto after = lib.Quoted(t->Key());
  // Every column but the four play-data columns must match, including DateAdded, Bpm, Album and
  // both blobs.
  for (const auto& [col, value] : before) {
    if (col == "DateModified")
      EXPECT_EQ(after[col], "6");
    else if (col == "LastPlay")
      EXPECT_EQ(after[col], "7");
    else if (col == "PlayCount")
      EXPECT_EQ(after[col], "8");
    else if (col == "Position")
      EXPECT_EQ(after[col], "4");
    else
      EXPECT_EQ(after[col], value) << col;
  }
}

TEST(TrackRow, PositionMasksMergeIntoTheStoredMarks) {
  Library lib;
  Ref<LibTrack> t(new LibTrack());
  t->SetLocationFromPath("/m/a.wav");
  ASSERT_EQ(t->PutTo(lib.db), 0);
  const std::string key = std::to_string(t->Key());
  auto position = [&] { return lib.Quoted(t->Key())["Position"]; };

  // A stored mask of 5 set directly, so saves must merge into it rather than overwrite it.
  lib.Exec("UPDATE libtracks SET Position = 5 WHERE Key = " + key);
  t->SetPosition(0, POSITION_PLAYERA);  // loaded on A
  ASSERT_EQ(t->UpdateTo(lib.db, SAVE_ALL), 0);
  // 5 merged with player A's mark gives 7: player A's bit is one that 5 lacks, and the stored bits
  // are kept.
  EXPECT_EQ(position(), "7");
  ASSERT_EQ(t->UpdateTo(lib.db, SAVE_PLAYDATA), 0);
  // Saving the same marks again leaves 7.
  EXPECT_EQ(position(), "7");

  t->SetPosition(POSITION_PLAYERA, 0);  // unloaded: bits 1 and 4 stay as stored
  ASSERT_EQ(t->UpdateTo(lib.db, SAVE_PLAYDATA), 0);
  // Clearing player A's mark takes 7 back to 5.
  EXPECT_EQ(position(), "5");

  // Loaded on A again: the clear mask is only replaced by another non-zero mask, so it still wins.
  t->SetPosition(0, POSITION_PLAYERA);
  ASSERT_EQ(t->UpdateTo(lib.db, SAVE_ALL), 0);
  EXPECT_EQ(position(), "5");
  // The clear mask becomes auto-play's, while the zero set mask leaves player A's in place. 5
  // loses auto-play's bit and gains player A's, giving 6.
  t->SetPosition(POSITION_AUTOPLAY, 0);
  ASSERT_EQ(t->UpdateTo(lib.db, SAVE_ALL), 0);
  EXPECT_EQ(position(), "6");
}

TEST(TrackRow, UpdateOfARowThatIsGoneReportsIt) {
  Library lib;
  Ref<LibTrack> t(new LibTrack());
  t->SetLocationFromPath("/m/a.wav");
  ASSERT_EQ(t->PutTo(lib.db), 0);
  lib.Exec("DELETE FROM libtracks");
  // No row is found, so both save kinds report 5 and neither inserts one.
  EXPECT_EQ(t->UpdateTo(lib.db, SAVE_ALL), 5);
  EXPECT_EQ(t->UpdateTo(lib.db, SAVE_PLAYDATA), 5);
  EXPECT_EQ(lib.Count(), 0);
  // A null connection is refused with 4.
  EXPECT_EQ(t->PutTo(nullptr), 4);
  EXPECT_EQ(t->UpdateTo(nullptr, SAVE_ALL), 4);
}

TEST(TrackRow, CorruptCueBlobsAreRefusedWhole) {
  struct Case {
    const char* what;
    std::string blob;
  };
  // Malformed blobs: too short for the 4-byte count; a count with the top bit set; two records
  // announced in 39 bytes where 40 are needed; and a count of 0x7fffffff records behind 20 bytes.
  const std::vector<Case> cases = {
      {"shorter than a count", Bytes({0, 0, 1})},
      {"negative count", Bytes({0xff, 0xff, 0xff, 0xff}) + std::string(40, '\0')},
      {"count past the end", Bytes({0, 0, 0, 2}) + std::string(39, '\1')},
      {"huge count", Bytes({0x7f, 0xff, 0xff, 0xff}) + std::string(20, '\1')},
  };
  Library lib;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Exactly sized heap copies, so that a read past the end shows under the address sanitizer.
    std::vector<char> exact(c.blob.begin(), c.blob.end());
    OVArray* cues = nullptr;
    ASSERT_EQ(OVArray::Create(&cues), 0u);
    // DecodeCues returns 1 and adds nothing, rather than keeping the records that fit.
    EXPECT_EQ(DecodeCues(exact.data(), exact.size(), cues), 1);
    EXPECT_EQ(cues->Count(), 0u);
    cues->Release();

    sqlite3_stmt* ins = nullptr;
    // The same bytes go into the cue and beat grid columns. Lengths of 3, 44, 43 and 24 bytes give
    // 0, 5, 5 and 3 beat records.
    ASSERT_EQ(sqlite3_prepare_v2(lib.db, "INSERT INTO libtracks (Path, Cues, BeatGrid) VALUES ('file://localhost/x.wav', ?, ?)",
                                 -1, &ins, nullptr),
              SQLITE_OK);
    sqlite3_bind_blob(ins, 1, c.blob.data(), static_cast<int>(c.blob.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(ins, 2, c.blob.data(), static_cast<int>(c.blob.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
    sqlite3_finalize(ins);

    sqlite3_stmt* row = lib.Row(sqlite3_last_insert_rowid(lib.db));
    Ref<LibTrack> t(new LibTrack());
    // A cue already on the object must be gone after the restore: a refused blob yields an empty
    // list, not the old one.
    AddCue(t.get(), 1, 1, 1);
    // A bad cue blob does not fail the restore of the row.
    ASSERT_EQ(t->RestoreFrom(row), 0);
    sqlite3_finalize(row);
    EXPECT_TRUE(CuesOf(t.get()).empty());
    // The beat grid keeps whole 8-byte records only.
    EXPECT_EQ(t->BeatDataLength(), c.blob.size() / 8);
  }
  // A well-formed blob with bytes after its records reads its records.
  std::vector<char> ok(4 + 20 + 3, 0);
  // A count of 1, one record of type 2 with position -3 and end -4, and 3 spare zero bytes: 27
  // bytes in all.
  PutBigEndian32(ok.data(), 1);
  PutBigEndian32(ok.data() + 4, 2);
  PutBigEndian64(ok.data() + 8, -3);
  PutBigEndian64(ok.data() + 16, -4);
  OVArray* cues = nullptr;
  OVArray::Create(&cues);
  EXPECT_EQ(DecodeCues(ok.data(), ok.size(), cues), 0);
  ASSERT_EQ(cues->Count(), 1u);
  OVObject* o = nullptr;
  cues->At(0, &o);
  auto* cue = static_cast<OVCue*>(o);
  EXPECT_EQ(cue->Type(), 2);
  EXPECT_EQ(cue->Position(), -3);
  EXPECT_EQ(cue->End(), -4);
  o->Release();
  cues->Release();
}

TEST(TrackText, DisplayTexts) {
  // The zone is fixed to UTC so the date cases format the same on every machine.
  setenv("TZ", "UTC", 1);
  tzset();
  char buf[64];
  struct Case {
    const char* what;
    std::function<void(LibTrack*)> set;
    std::function<char*(LibTrack*, char*, unsigned)> get;
    const char* want;
  };
  using T = LibTrack;
  // Time is samples over rate: 44100 × 125 is 125 s, shown as 2:05, and 3725 s shows as 62:05 with
  // no hours field. A zero rate or a time of -1 shows nothing. Sizes are in units of 1048576
  // bytes: 3670016 is 3.5 MB, 12.3 shows as 12, 99.7 rounds to 100, and 2.5 GB stays in MB as
  // 2560.
  const std::vector<Case> cases = {
      {"time", [](T* t) { t->SetMeasured(44100, 0, 2, 44100 * 125, 0); }, [](T* t, char* b, unsigned n) { return t->Time(b, n); }, "2:05"},
      {"time of an hour", [](T* t) { t->SetMeasured(48000, 0, 2, 48000LL * 3725, 0); }, [](T* t, char* b, unsigned n) { return t->Time(b, n); }, "62:05"},
      {"time without rate", [](T* t) { t->SetMeasured(0, 0, 2, 44100, 0); }, [](T* t, char* b, unsigned n) { return t->Time(b, n); }, ""},
      {"time not measured", [](T* t) { t->SetMeasured(44100, 0, 2, -1, 0); }, [](T* t, char* b, unsigned n) { return t->Time(b, n); }, ""},
      {"size", [](T* t) { t->SetMeasured(0, 0, 2, 0, 3670016); }, [](T* t, char* b, unsigned n) { return t->Size(b, n); }, "3.5 MB"},
      {"size 12.3 MB", [](T* t) { t->SetMeasured(0, 0, 2, 0, 12897484); }, [](T* t, char* b, unsigned n) { return t->Size(b, n); }, "12 MB"},
      {"size 99.4 MB", [](T* t) { t->SetMeasured(0, 0, 2, 0, 104227455); }, [](T* t, char* b, unsigned n) { return t->Size(b, n); }, "99 MB"},
      {"size 99.7 MB rounds to 100", [](T* t) { t->SetMeasured(0, 0, 2, 0, 104542003); }, [](T* t, char* b, unsigned n) { return t->Size(b, n); }, "100 MB"},
      {"size 150 MB", [](T* t) { t->SetMeasured(0, 0, 2, 0, 157286400); }, [](T* t, char* b, unsigned n) { return t->Size(b, n); }, "150 MB"},
      {"size 2.5 GB", [](T* t) { t->SetMeasured(0, 0, 2, 0, 2684354560LL); }, [](T* t, char* b, unsigned n) { return t->Size(b, n); }, "2560 MB"},
      {"sample rate", [](T* t) { t->SetMeasured(44100, 0, 2, 0, 0); }, [](T* t, char* b, unsigned n) { return t->SampleRate(b, n); }, "44.100 kHz"},
      {"no bpm", [](T* t) { t->SetBPM(0); }, [](T* t, char* b, unsigned n) { return t->BPM(b, n); }, ""},
      {"bpm", [](T* t) { t->SetBPM(128); }, [](T* t, char* b, unsigned n) { return t->BPM(b, n); }, "128.00"},
      {"bit rate", [](T* t) { t->SetMeasured(0, 320000, 2, 0, 0); }, [](T* t, char* b, unsigned n) { return t->BitRate(b, n); }, "320 kbps"},
      {"no year", [](T* t) { t->SetYear(0); }, [](T* t, char* b, unsigned n) { return t->Year(b, n); }, ""},
      {"year", [](T* t) { t->SetYear(1999); }, [](T* t, char* b, unsigned n) { return t->Year(b, n); }, "1999"},
      {"play count 0", [](T* t) { t->SetPlayCount(0); }, [](T* t, char* b, unsigned n) { return t->PlayCount(b, n); }, "0"},
      {"mono", [](T* t) { t->SetMeasured(0, 0, 1, 0, 0); }, [](T* t, char* b, unsigned n) { return t->Channels(b, n); }, "Mono"},
      {"stereo", [](T* t) { t->SetMeasured(0, 0, 2, 0, 0); }, [](T* t, char* b, unsigned n) { return t->Channels(b, n); }, "Stereo"},
      {"6 channels", [](T* t) { t->SetMeasured(0, 0, 6, 0, 0); }, [](T* t, char* b, unsigned n) { return t->Channels(b, n); }, "6"},
      {"track", [](T* t) { t->SetTrackNumber(7); t->SetTrackTotal(12); }, [](T* t, char* b, unsigned n) { return t->TrackNumber(b, n); }, "7 of 12"},
      {"disc", [](T* t) { t->SetDiscNumber(1); t->SetDiscTotal(2); }, [](T* t, char* b, unsigned n) { return t->DiscNumber(b, n); }, "1 of 2"},
      {"date added", [](T* t) { t->SetDates(86400, 0); }, [](T* t, char* b, unsigned n) { return t->DateAdded(b, n); }, "Fri Jan  2 00:00:00 1970"},
      {"no date modified", [](T* t) { t->SetDates(86400, 0); }, [](T* t, char* b, unsigned n) { return t->DateModified(b, n); }, ""},
      {"last played after 2038", [](T* t) { t->SetLastPlayed(4102444800LL); }, [](T* t, char* b, unsigned n) { return t->LastPlayed(b, n); }, "Fri Jan  1 00:00:00 2100"},
      {"format of flac", [](T* t) { t->SetLocationFromPath("/m/x.flac"); }, [](T* t, char* b, unsigned n) { return t->FormatShort(b, n); }, "FLA"},
      {"format of mp3", [](T* t) { t->SetLocationFromPath("/m.d/x.Mp3"); }, [](T* t, char* b, unsigned n) { return t->FormatShort(b, n); }, "MP3"},
      {"no extension", [](T* t) { t->SetLocationFromPath("/m.d/x"); }, [](T* t, char* b, unsigned n) { return t->FormatShort(b, n); }, ""},
      {"hidden name", [](T* t) { t->SetLocationFromPath("/m/.hidden"); }, [](T* t, char* b, unsigned n) { return t->FormatShort(b, n); }, ""},
  };
  // A zero BPM, year or date shows empty, but a zero play count shows "0". Date 86400 is a day
  // after the epoch; 4102444800 is past 2038. The short format upper-cases the extension and cuts
  // it to three letters. A dot in a directory, or a leading dot, does not start an extension.
  for (const Case& c : cases) {
    Ref<LibTrack> t(new LibTrack());
    c.set(t.get());
    EXPECT_STREQ(c.get(t.get(), buf, sizeof buf), c.want) << c.what;
  }

  // Texts are cut to the caller's buffer, never in the middle of a character.
  Ref<LibTrack> t(new LibTrack());
  t->SetMeasured(44100, 0, 2, 44100 * 125, 0);
  // A 3-byte buffer holds two characters and the terminator.
  EXPECT_STREQ(t->Time(buf, 3), "2:");
  buf[0] = 'x';
  // A zero size writes nothing, not even a terminator.
  t->Time(buf, 0);
  EXPECT_EQ(buf[0], 'x');
  t->SetLocationFromPath("/é.wav");
  // é needs two bytes, so "/é" plus the terminator needs four; é is dropped whole.
  EXPECT_STREQ(t->Path(buf, 3), "/");
}

TEST(TrackText, SetBpmKeepsOnlyTempos) {
  Ref<LibTrack> t(new LibTrack());
  for (auto [in, want] : std::vector<std::pair<double, double>>{
           {1.0, 0}, {1.01, 1.01}, {-120, 0}, {174.5, 174.5}, {NAN, 0}, {INFINITY, 0}}) {
    // 1 and below, negatives, NaN and infinity are stored as 0, which displays as empty.
    t->SetBPM(in);
    EXPECT_EQ(t->BPM(), want) << in;
  }
}

TEST(TrackText, TextLimitsCutOnCharacterBoundaries) {
  Ref<LibTrack> t(new LibTrack());
  std::string longAscii(200, 'a');
  t->SetAlbum(longAscii.c_str());
  EXPECT_EQ(std::string(t->Album()), std::string(128, 'a'));
  // 127 ASCII bytes then a two-byte character: the character would straddle the limit.
  std::string straddle(127, 'b');
  straddle.append("é");
  t->SetName(straddle.c_str());
  // 127 bytes plus é's two would make 129, past the 128-byte limit, so é is dropped whole.
  EXPECT_EQ(std::string(t->Name()), std::string(127, 'b'));
  std::string snowman(39, 'k');
  snowman.append("☃");
  t->SetKind(snowman.c_str());
  // 39 bytes plus the snowman's three pass Kind's limit, so only the 39 k remain.
  EXPECT_EQ(std::string(t->Kind()), std::string(39, 'k'));
}

TEST(TrackLocation, FileUrlsAndPaths) {
  EXPECT_EQ(PathToFileUrl("/Music/My Song #1%.mp3"), "file://localhost/Music/My%20Song%20%231%25.mp3");
  // Non-ASCII is escaped byte by byte as UTF-8, and ? is escaped so it is not read as a query.
  EXPECT_EQ(PathToFileUrl("/é/x?.wav"), "file://localhost/%C3%A9/x%3F.wav");
  // Unreserved characters, sub-delimiters, colon and at sign pass unchanged.
  EXPECT_EQ(PathToFileUrl("/a-b_c.d~e!$&'()*+,;=:@/f"), "file://localhost/a-b_c.d~e!$&'()*+,;=:@/f");
  // Hex digits are accepted in either case.
  EXPECT_EQ(FileUrlToPath("file://localhost/My%20Song%2e%C3%a9.mp3"), "/My Song.é.mp3");
  EXPECT_EQ(FileUrlToPath("file:///a/b.wav"), "/a/b.wav");
  // A valid escape decodes; one with non-hex digits or cut short stays literal.
  EXPECT_EQ(FileUrlToPath("file://localhost/bad%2escape%zz%4"), "/bad.scape%zz%4");
  // %00 is left undecoded, so no NUL enters the path.
  EXPECT_EQ(FileUrlToPath("file://localhost/nul%00byte"), "/nul%00byte");
  const std::string every = "/" + AllBytes(1, 255);
  // Every byte but NUL survives the round trip through a URL.
  EXPECT_EQ(FileUrlToPath(PathToFileUrl(every.c_str()).c_str()), every);

  Ref<LibTrack> t(new LibTrack());
  char buf[2100];
  t->SetLocation("file://localhost/3.cda");
  // A bare file name mounted on a device path resolves under the mount point.
  t->Mount("/dev/sr0");
  EXPECT_STREQ(t->Path(buf, sizeof buf), "/dev/sr0/3.cda");

  // A path whose URL would not fit is refused rather than cut into another file's name.
  const std::string tooLong = "/" + std::string(400, ' ');
  // 400 spaces escape to 1200 bytes. The path is refused with 1, and the previous location stays.
  EXPECT_EQ(t->SetLocationFromPath(tooLong.c_str()), 1);
  EXPECT_STREQ(t->Location(), "file://localhost/3.cda");
}

// A playlist whose saves are written at once on a connection of their own.
class SyncSink : public OVTrackSink {
 public:
  explicit SyncSink(std::string path) : m_path(std::move(path)) {}
  int UpdateTrack(OVTrack* track, SaveWhat what) override {
    ++calls;
    // Each update opens a fresh connection and closes it straight after. sqlite3_close accepts the
    // null from a failed open.
    sqlite3* db = OpenConnection(m_path.c_str());
    int r = db ? static_cast<OVTrackImpl*>(track)->UpdateTo(db, what) : 1;
    sqlite3_close(db);
    // As the library's task does once the play is committed.
    if (r == 0 && what == SAVE_PLAYED) static_cast<OVTrackImpl*>(track)->FollowStoredPlay();
    // Drops one reference on every path. The Save tests expect the retain count back at 1
    // afterwards, so each call arrives with one reference for the sink.
    track->Release();
    return r;
  }
  // Counts calls, so a test can tell a save that never reached a sink.
  int calls = 0;

 private:
  std::string m_path;
};

// Provides only a sink; a null sink means no library writes through this playlist.
class FakePlaylist : public OVPlaylist {
 public:
  explicit FakePlaylist(OVTrackSink* sink) : m_sink(sink) {}
  OVTrackSink* TrackSink() override { return m_sink; }

 private:
  OVTrackSink* m_sink;
};

TEST(TrackSave, SaveWritesThroughThePlaylistsLibrary) {
  Library lib;
  SyncSink sink(lib.path);
  Ref<FakePlaylist> playlist(new FakePlaylist(&sink));
  Ref<FakePlaylist> nowhere(new FakePlaylist(nullptr));

  Ref<LibTrack> fromFile(new LibTrack());
  fromFile->SetLocationFromPath("/m/a.wav");
  ASSERT_EQ(fromFile->PutTo(lib.db), 0);
  // No playlist means no sink: Save returns 1 and the sink is never called.
  EXPECT_EQ(fromFile->Save(SAVE_ALL), 1);  // made from a file: read through no playlist
  EXPECT_EQ(sink.calls, 0);

  Ref<LibTrack> t(new LibTrack(playlist.get()));
  // The track holds a playlist reference besides the Ref's own.
  EXPECT_EQ(playlist->RetainCount(), 2);
  sqlite3_stmt* row = lib.Row(fromFile->Key());
  ASSERT_EQ(t->RestoreFrom(row), 0);
  sqlite3_finalize(row);
  t->SetPlayCount(3);
  t->SetAlbum("edited");
  // Count, album and player A's mark change, but the play-data save must write only the count and
  // the mark.
  t->SetPosition(0, POSITION_PLAYERA);
  const int64_t before = std::time(nullptr);
  EXPECT_EQ(t->Save(SAVE_PLAYDATA), 0);
  EXPECT_EQ(sink.calls, 1);
  EXPECT_EQ(t->RetainCount(), 1);
  auto q = lib.Quoted(t->Key());
  EXPECT_EQ(q["PlayCount"], "3");
  EXPECT_EQ(q["Album"], "''");
  EXPECT_EQ(q["Position"], "2");
  // The save stamps the modification time itself, no earlier than the time read just before.
  EXPECT_GE(std::stoll(q["DateModified"]), before);
  EXPECT_EQ(t->Save(SAVE_ALL), 0);
  EXPECT_EQ(lib.Quoted(t->Key())["Album"], "'edited'");

  // A save that cannot be written says so.
  lib.Exec("DELETE FROM libtracks");
  // With the row gone, the update fails and Save returns the failure.
  EXPECT_NE(t->Save(SAVE_ALL), 0);
  EXPECT_EQ(t->RetainCount(), 1);

  Ref<LibTrack> lost(new LibTrack(nowhere.get()));
  EXPECT_EQ(lost->Save(SAVE_ALL), 1);
  EXPECT_EQ(lost->RetainCount(), 1);
}

// An object of a row read through a playlist, as the reader hands them out (one per deck, one for
// auto-play's queue, one for a dialog).
LibTrack* ReadRow(Library& lib, OVPlaylist* playlist, int64_t key) {
  // The caller owns the returned object's single reference.
  auto* t = new LibTrack(playlist);
  sqlite3_stmt* row = lib.Row(key);
  EXPECT_EQ(t->RestoreFrom(row), 0);
  sqlite3_finalize(row);
  return t;
}

TEST(TrackPlays, EachPlayCountsInTheRowAndEveryObjectOfTheRowShowsIt) {
  Library lib;
  SyncSink sink(lib.path);
  SyncSink otherLibrary(lib.path);
  Ref<FakePlaylist> playlist(new FakePlaylist(&sink));
  Ref<FakePlaylist> elsewhere(new FakePlaylist(&otherLibrary));
  Ref<LibTrack> added(new LibTrack());
  Fill(added.get(), "/m/psyche.wav");  // played 7 times
  ASSERT_EQ(added->PutTo(lib.db), 0);
  // A second row, to show a play touches only its own row.
  Ref<LibTrack> neighbourAdded(new LibTrack());
  neighbourAdded->SetLocationFromPath("/m/next.wav");
  ASSERT_EQ(neighbourAdded->PutTo(lib.db), 0);
  const int64_t key = added->Key();

  // Both decks and a dialog read the row while it says 7.
  Ref<LibTrack> deckA(ReadRow(lib, playlist.get(), key));
  Ref<LibTrack> deckB(ReadRow(lib, playlist.get(), key));
  Ref<LibTrack> dialog(ReadRow(lib, playlist.get(), key));
  // The same key and path read through another library's playlist, and another row: not this one.
  Ref<LibTrack> foreign(ReadRow(lib, elsewhere.get(), key));
  Ref<LibTrack> neighbour(ReadRow(lib, playlist.get(), neighbourAdded->Key()));

  const int64_t before = std::time(nullptr);
  // Both decks read 7 and each saves one play, so the row reaches 9. Each play is added to the
  // stored count, instead of each object writing its own 7 plus one.
  EXPECT_EQ(deckA->Save(SAVE_PLAYED), 0);
  EXPECT_EQ(deckB->Save(SAVE_PLAYED), 0);
  auto row = lib.Quoted(key);
  EXPECT_EQ(row["PlayCount"], "9");
  EXPECT_GE(std::stoll(row["LastPlay"]), before);
  // Every object of the row read through this playlist follows the stored count and time,
  // including the dialog that saved nothing.
  for (LibTrack* t : {deckA.get(), deckB.get(), dialog.get()}) {
    EXPECT_EQ(t->PlayCount(), 9);
    EXPECT_EQ(t->LastPlayed(), std::stoll(row["LastPlay"]));
  }
  // Same key, path and database file, but through another sink: it keeps what it read.
  EXPECT_EQ(foreign->PlayCount(), 7);
  EXPECT_EQ(foreign->LastPlayed(), 1700000123LL);
  EXPECT_EQ(neighbour->PlayCount(), 0);
  EXPECT_EQ(lib.Quoted(neighbourAdded->Key())["PlayCount"], "0");

  // The dialog's edit of another field, saved afterwards, keeps both plays.
  dialog->SetAlbum("edited");
  EXPECT_EQ(dialog->Save(SAVE_ALL), 0);
  row = lib.Quoted(key);
  EXPECT_EQ(row["Album"], "'edited'");
  EXPECT_EQ(row["PlayCount"], "9");

  // A play of a track that no library holds is still shown on its object.
  Ref<LibTrack> fromFile(new LibTrack());
  // With no library the save returns 1, yet the object still counts the play and stamps the time.
  EXPECT_EQ(fromFile->Save(SAVE_PLAYED), 1);
  EXPECT_EQ(fromFile->PlayCount(), 1);
  EXPECT_GE(fromFile->LastPlayed(), before);
}

// An object that read the row before plays it never saw were counted (by an object gone since, or
// through another connection): its saves of other fields and of its marks leave the stored count
// and time alone, while a count or time set on it is written.
TEST(TrackPlays, AStaleObjectsSaveNeverLowersTheStoredCount) {
  // Each case saves from an object read before the row's count was raised to 12, with or without
  // first setting a count and time on the object.
  struct Case {
    const char* what;
    SaveWhat save;
    bool setCount;
    const char* count;
    const char* lastPlay;
  };
  const Case cases[] = {
      {"every field", SAVE_ALL, false, "12", "1800000000"},
      {"play data and marks", SAVE_PLAYDATA, false, "12", "1800000000"},
      {"every field, count set", SAVE_ALL, true, "3", "1750000000"},
      {"play data, count set", SAVE_PLAYDATA, true, "3", "1750000000"},
  };
  for (const Case& c : cases) {
    Library lib;
    Ref<LibTrack> added(new LibTrack());
    Fill(added.get(), "/m/psyche.wav");
    ASSERT_EQ(added->PutTo(lib.db), 0);
    const int64_t key = added->Key();
    // Read with no playlist, so no save through a sink brings it up to date.
    Ref<LibTrack> stale(ReadRow(lib, nullptr, key));
    const std::string album = lib.Quoted(key)["Album"];
    // The row now says 12 while the object still holds 7.
    lib.Exec("UPDATE libtracks SET PlayCount = 12, LastPlay = 1800000000 WHERE Key = " + std::to_string(key));

    stale->SetAlbum("edited");
    stale->SetPosition(0, POSITION_PLAYERA);
    if (c.setCount) {
      stale->SetPlayCount(3);
      stale->SetLastPlayed(1750000000);
    }
    // With no count set, the stored 12 and its time stay; a set 3 and its time are written even
    // though lower. Player A's mark gives Position 2, and the album changes only under SAVE_ALL.
    ASSERT_EQ(stale->UpdateTo(lib.db, c.save), 0) << c.what;
    auto row = lib.Quoted(key);
    EXPECT_EQ(row["PlayCount"], c.count) << c.what;
    EXPECT_EQ(row["LastPlay"], c.lastPlay) << c.what;
    EXPECT_EQ(row["Position"], "2") << c.what;
    EXPECT_EQ(row["Album"], c.save == SAVE_ALL ? "'edited'" : album) << c.what;
  }
}

TEST(Cue, RecordLayoutAndDefaults) {
  // A null out-pointer is refused with 4.
  EXPECT_EQ(OVCue::Create(nullptr), 4);
  OVCue* c = nullptr;
  ASSERT_EQ(OVCue::Create(&c), 0);
  EXPECT_EQ(c->Type(), 1);
  EXPECT_EQ(c->Position(), 0);
  EXPECT_EQ(c->End(), 0);
  c->SetType(2);
  c->SetPosition(0x0102030405060708LL);
  c->SetEnd(-1);
  char rec[20];
  // A 20-byte record: big-endian 4-byte type, then 8-byte position and end. PutTo returns 1 here,
  // as RestoreFrom does below.
  EXPECT_EQ(static_cast<OVCueImpl*>(c)->PutTo(rec), 1);
  EXPECT_EQ(std::string(rec, 20), Bytes({0, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                         0xff, 0xff}));
  // A stack object, not made by Create, so it is not released.
  OVCueImpl back;
  EXPECT_EQ(back.RestoreFrom(rec), 1);
  EXPECT_EQ(back.Type(), 2);
  EXPECT_EQ(back.Position(), 0x0102030405060708LL);
  EXPECT_EQ(back.End(), -1);
  EXPECT_EQ(OVCueImpl::StoreSize(), 20u);
  c->Release();
}

}  // namespace

}  // namespace track_test
