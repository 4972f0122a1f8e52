/*
 * Tests how OVTrackImpl::Create picks a track kind and fills its fields, either from an audio file
 * on disk or from a stored database row. WriteSine makes WAV and AIFF files through libsndfile,
 * WriteMp3 runs the lame command line, and WriteTags adds ID3v2 frames through TagLib. Each test
 * builds its files in the Library fixture's directory and holds the created track in a Ref, so it
 * is released on every exit. Several tests then pass the track to ExpectStoredAndReadBack, which
 * stores it, creates a new track from its row and compares every field.
 */
#include "recordcase/track_kinds.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/unknownframe.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "recordcase/database.h"
#include "recordcase/testing/library.h"

// The file compiles in one unit with its neighbours: its names stay in a namespace of its own.
namespace track_kinds_test {

using namespace Orvane::Recordcase;

namespace {

// Returns -1 when stat fails, so a missing file never matches a real track size.
int64_t FileBytes(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Writes the same 440 Hz sine at half amplitude to every channel. A failed ASSERT here returns
// only from this helper, and the calling test goes on.
void WriteSine(const std::string& path, int format, int rate, int channels, int64_t frames) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // Samples are interleaved: sample i of channel c sits at i * channels + c, so stereo frame 2
  // fills slots 4 and 5.
  std::vector<double> buf(static_cast<size_t>(frames * channels));
  for (int64_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) buf[i * channels + c] = 0.5 * std::sin(2 * M_PI * 440.0 * i / rate);
  ASSERT_EQ(sf_writef_double(f, buf.data(), frames), frames);
  sf_close(f);
}

// An MP3 made by lame from generated 16-bit PCM: 44.1 kHz stereo at a constant rate (128 kbit/s
// unless told), with lame's Info frame.
void WriteMp3(const std::string& path, int64_t frames, int kbps = 128) {
  // Holds the raw PCM that lame reads. It is deleted once lame has succeeded.
  const std::string raw = path + ".raw";
  {
    std::ofstream out(raw, std::ios::binary);
    // Each 16-bit sample is written twice, once for the left channel and once for the right. The
    // amplitude is 8000 of the 32767 a signed 16-bit sample allows.
    for (int64_t i = 0; i < frames; ++i) {
      int16_t s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / 44100));
      out.write(reinterpret_cast<const char*>(&s), 2);
      out.write(reinterpret_cast<const char*>(&s), 2);
    }
  }
  // Tells lame to read headerless 16-bit signed little-endian input at 44.1 kHz and to encode
  // joint stereo at a constant kbps. Both paths are wrapped in single quotes so that names with
  // spaces reach lame as one argument.
  const std::string cmd = "lame --quiet -r -s 44.1 --bitwidth 16 --signed --little-endian -m j -b " + std::to_string(kbps) + " '" + raw +
                          "' '" + path + "'";
  // std::system gives 0 only when the shell ran lame and lame exited successfully.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::remove(raw.c_str());
}

TagLib::String U(const std::string& s) { return TagLib::String(s, TagLib::String::UTF8); }

// Removes any existing frame with this id first, so each id ends up with exactly one text frame.
// The tag takes ownership of the new frame.
void SetText(TagLib::ID3v2::Tag* tag, const char* id, const std::string& text) {
  tag->removeFrames(id);
  auto* f = new TagLib::ID3v2::TextIdentificationFrame(TagLib::ByteVector(id), TagLib::String::UTF8);
  f->setText(U(text));
  tag->addFrame(f);
}

// Builds a raw PCNT frame by hand: a 4-byte id, a 4-byte size of 4, 2 flag bytes, then the 4-byte
// big-endian count. A size of 4 is below 128, so it reads the same in v2.3 plain and v2.4 syncsafe
// sizes.
void SetPlayCounter(TagLib::ID3v2::Tag* tag, uint32_t count) {
  TagLib::ByteVector data("PCNT");
  data.append(TagLib::ByteVector::fromUInt(4));
  data.append(TagLib::ByteVector(2, '\0'));
  data.append(TagLib::ByteVector::fromUInt(count));
  tag->addFrame(new TagLib::ID3v2::UnknownFrame(data));
}

using Texts = std::vector<std::pair<std::string, std::string>>;

// The text frames are written in list order. A playCount of 0 adds no counter frame, and a version
// of 3 saves v2.3 while any other value saves v2.4.
struct Tags {
  Texts text;  // frame id → text
  uint32_t playCount;
  int version;
};

// The file is opened without reading audio properties. ID3v2Tag(true) creates a tag if there is
// none, and StripOthers drops every other tag type, so only the new v2 tag remains.
void WriteTags(const std::string& path, const Tags& tags) {
  TagLib::MPEG::File f(path.c_str(), false);
  ASSERT_TRUE(f.isValid());
  TagLib::ID3v2::Tag* tag = f.ID3v2Tag(true);
  for (const auto& [id, text] : tags.text) SetText(tag, id.c_str(), text);
  if (tags.playCount) SetPlayCounter(tag, tags.playCount);
  ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers,
                     tags.version == 3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4));
}

// Owns one reference in p, which Create fills through &p. Release runs when the holder goes out of
// scope, including when an ASSERT returns early.
template <typename T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
};

struct Library : tarn_testing::LibraryDatabase {
  // The table name is quoted with %q. The caller must finalize the statement, which is returned
  // even if the EXPECT on the row fails.
  sqlite3_stmt* Row(const char* table, int64_t key) {
    sqlite3_stmt* st = PrepareFormatted(db, "SELECT * FROM %q WHERE Key = %lld;", table, static_cast<long long>(key));
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    return st;
  }
};

// Stores the track, reads its row back through Create(row) and checks that every field came back.
void ExpectStoredAndReadBack(Library& lib, OVTrackImpl* t, const char* table) {
  // PutTo must insert a row and give the track a positive key before the row can be looked up.
  ASSERT_EQ(t->PutTo(lib.db), 0);
  ASSERT_GT(t->Key(), 0);
  sqlite3_stmt* row = lib.Row(table, t->Key());
  Ref<OVTrackImpl> back;
  // A null second argument still builds the track from the row alone. The typeid check that
  // follows proves the row's path chose the same subclass as the file did.
  ASSERT_EQ(OVTrackImpl::Create(row, nullptr, &back.p), 0);
  sqlite3_finalize(row);
  EXPECT_EQ(typeid(*back.p), typeid(*t));
  EXPECT_EQ(back->Key(), t->Key());
  EXPECT_STREQ(back->Location(), t->Location());
  // Member-function pointers let one loop compare every text getter. The numeric getters below are
  // compared the same way.
  for (auto get : {&OVTrack::Album, &OVTrack::Artist, &OVTrack::Genre, &OVTrack::Comment, &OVTrack::Composer,
                   &OVTrack::Grouping, &OVTrack::Kind, &OVTrack::Format, &OVTrack::Encoder, &OVTrack::ID3Tag})
    EXPECT_STREQ((back.p->*get)(), (t->*get)());
  EXPECT_STREQ(back->Name(), t->Name());
  for (auto get : {&OVTrack::Rating, &OVTrack::PlayCount, &OVTrack::TrackNumber, &OVTrack::TrackTotal,
                   &OVTrack::DiscNumber, &OVTrack::DiscTotal, &OVTrack::Year, &OVTrack::SampleRate,
                   &OVTrack::BitRate, &OVTrack::Channels, &OVTrack::Compilation})
    EXPECT_EQ((back.p->*get)(), (t->*get)());
  EXPECT_EQ(back->Time(), t->Time());
  EXPECT_EQ(back->Size(), t->Size());
  EXPECT_EQ(back->DateAdded(), t->DateAdded());
  EXPECT_EQ(back->DateModified(), t->DateModified());
  EXPECT_EQ(back->LastPlayed(), t->LastPlayed());
  EXPECT_EQ(back->BPM(), t->BPM());
  EXPECT_EQ(back->State(), t->State());
}

TEST(TrackKinds, WaveAndAiffFilesAreMeasuredAndStored) {
  Library lib;
  struct Case {
    const char* name;
    int format, rate, channels;
    int64_t frames;
  };
  // The names cover an upper-case extension, a quote and a percent sign, which must survive SQL
  // quoting and formatting. Both AIFF cases, at 24-bit and float, are still expected to produce
  // the Wave kind.
  const std::vector<Case> cases = {
      {"My Song.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 66150},
      {"mono it's 100%.WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1, 11025},
      {"deck.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 48000, 2, 24000},
      {"short.aif", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 96000, 2, 9600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = lib.dir.file(c.name);
    WriteSine(path, c.format, c.rate, c.channels, c.frames);
    // Taken before Create, so the DateAdded that Create stamps must be this value or later.
    const int64_t before = std::time(nullptr);
    Ref<OVTrackImpl> t;
    ASSERT_EQ(OVTrackImpl::Create(path.c_str(), &t.p), 0);
    EXPECT_NE(dynamic_cast<OVTrackImplWav*>(t.p), nullptr);
    EXPECT_EQ(t->UseStreamingModeForScan(), 1);
    EXPECT_EQ(t->SampleRate(), c.rate);
    // Time counts sample frames: 66150 frames at 44100 Hz is 1.5 s.
    EXPECT_EQ(t->Time(), c.frames);
    EXPECT_EQ(t->Channels(), c.channels);
    // The expected rate depends only on the channel count. The 22050 Hz mono case expects 705600,
    // the same value the 44100 Hz stereo case expects per channel.
    EXPECT_EQ(t->BitRate(), c.channels * 705600);
    EXPECT_EQ(t->Size(), FileBytes(path));
    EXPECT_STREQ(t->Kind(), "Wave Audio File");
    EXPECT_STREQ(t->Format(), "Uncompressed Wave");
    EXPECT_STREQ(t->ID3Tag(), "None");
    EXPECT_STREQ(t->Encoder(), "None");
    // Name is the file name without its extension: "mono it's 100%" plus ".WAV" rebuilds the case
    // name.
    EXPECT_EQ(std::string(t->Name()) + std::string(path.substr(path.rfind('.'))), c.name);
    EXPECT_EQ(t->State(), 3);
    EXPECT_GE(t->DateAdded(), before);
    EXPECT_EQ(t->DateModified(), t->DateAdded());
    EXPECT_EQ(t->LastPlayed(), 0);
    char buf[1100];
    EXPECT_EQ(std::string(t->Path(buf, sizeof buf)), path);
    ExpectStoredAndReadBack(lib, t.p, "libtracks");
  }
}

TEST(TrackKinds, FilesThatAreNoTracks) {
  Library lib;
  const std::string six = lib.dir.file("surround.wav");
  WriteSine(six, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 6, 4410);
  const std::string text = lib.dir.file("notes.mp3");
  std::ofstream(text) << std::string(5000, 'x');
  const std::string fakeWav = lib.dir.file("fake.wav");
  std::ofstream(fakeWav) << "RIFF but not really";
  const std::string txt = lib.dir.file("readme.txt");
  std::ofstream(txt) << "hello";

  struct Case {
    std::string path;
    int want;
  };
  // Six channels, a text file named .mp3, a WAV with a fake RIFF header, a .txt file and missing
  // files all give 1. A .cda path under a device gives 3.
  for (const Case& c : std::vector<Case>{{six, 1},
                                         {text, 1},
                                         {fakeWav, 1},
                                         {txt, 1},
                                         {lib.dir.file("missing.wav"), 1},
                                         {lib.dir.file("missing.mp3"), 1},
                                         {"/dev/sr0/3.cda", 3}}) {
    SCOPED_TRACE(c.path);
    // The non-null starting value proves that Create writes nullptr on failure instead of leaving
    // the pointer untouched.
    OVTrackImpl* t = reinterpret_cast<OVTrackImpl*>(1);
    EXPECT_EQ(OVTrackImpl::Create(c.path.c_str(), &t), c.want);
    EXPECT_EQ(t, nullptr);
  }
  OVTrackImpl* t = nullptr;
  // A null path or a null out pointer both give 4.
  EXPECT_EQ(OVTrackImpl::Create(static_cast<const char*>(nullptr), &t), 4);
  EXPECT_EQ(OVTrackImpl::Create(txt.c_str(), nullptr), 4);
  // Create never writes to the database, so failing files leave both track tables empty.
  sqlite3_stmt* count = PrepareFormatted(lib.db, "SELECT (SELECT count(*) FROM libtracks) + (SELECT count(*) FROM adstracks);");
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 0);
  sqlite3_finalize(count);
}

TEST(TrackKinds, Mp3WithoutTagIsNamedAfterItsFile) {
  Library lib;
  const std::string path = lib.dir.file("My Song.mp3");
  const int64_t frames = 44100;
  WriteMp3(path, frames);
  Ref<OVTrackImpl> t;
  ASSERT_EQ(OVTrackImpl::Create(path.c_str(), &t.p), 0);
  EXPECT_NE(dynamic_cast<OVTrackImplMp3*>(t.p), nullptr);
  // The MP3 kind does not scan in streaming mode, while the Wave kind does.
  EXPECT_EQ(t->UseStreamingModeForScan(), 0);
  EXPECT_STREQ(t->Name(), "My Song");
  EXPECT_STREQ(t->ID3Tag(), "None");
  EXPECT_STREQ(t->Format(), "MPEG-1, Layer 3");
  EXPECT_STREQ(t->Kind(), "MPEG Audio File");
  EXPECT_EQ(t->State(), 3);
  EXPECT_EQ(t->SampleRate(), 44100);
  EXPECT_EQ(t->Channels(), 2);
  // A constant-rate stream: the rate its frames carry.
  EXPECT_EQ(t->BitRate(), 128000);
  // Every MPEG frame counts, the encoder's delay and padding included.
  EXPECT_EQ(t->Time() % 1152, 0);
  // 44100 input samples fill about 38.3 frames of 1152 samples. The upper bound allows up to 5
  // more frames for encoder delay and padding.
  EXPECT_GE(t->Time(), frames);
  EXPECT_LE(t->Time(), frames + 5 * 1152);
  EXPECT_EQ(t->Size(), FileBytes(path));
  // With no tag, every numeric tag field stays 0.
  for (auto get : {&OVTrack::TrackNumber, &OVTrack::TrackTotal, &OVTrack::DiscNumber, &OVTrack::DiscTotal,
                   &OVTrack::Year, &OVTrack::PlayCount})
    EXPECT_EQ((t.p->*get)(), 0);
  ExpectStoredAndReadBack(lib, t.p, "libtracks");
}

// The bit rate shown for a constant-rate track is the rate it was encoded at.
TEST(TrackKinds, Mp3BitRateTextOfConstantRates) {
  Library lib;
  for (int kbps : {128, 160, 192, 320}) {
    SCOPED_TRACE(kbps);
    const std::string path = lib.dir.file("rate " + std::to_string(kbps) + ".mp3");
    WriteMp3(path, 3 * 44100, kbps);
    Ref<OVTrackImpl> t;
    ASSERT_EQ(OVTrackImpl::Create(path.c_str(), &t.p), 0);
    EXPECT_EQ(t->BitRate(), kbps * 1000);
    char text[32];
    // The text form of the rate is the whole number of kbit/s followed by " kbps".
    EXPECT_STREQ(t->BitRate(text, sizeof text), (std::to_string(kbps) + " kbps").c_str());
  }
}

TEST(TrackKinds, Mp3TagsFillTheTrack) {
  Library lib;
  const std::string base = lib.dir.file("base.mp3");
  WriteMp3(base, 11025);
  std::ifstream in(base, std::ios::binary);
  // The untagged MP3 is kept in memory so that every case starts from the same bytes.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // Quotes, percent signs, a semicolon, "--" and non-ASCII text check that the text reaches the
  // row and comes back unchanged.
  const std::string title = "It's \"100%\" l'été; -- ☃";
  struct Case {
    const char* what;
    Tags tags;
    Texts want;  // field → expected text
  };
  // Each case lists the fields it checks. "(17)" maps to "Rock" and "(0)" to "Blues", but "(200)"
  // is outside the table and is kept verbatim. Without TIT2 the name falls back to the file's base
  // name. A date such as "1999-05-01" gives year 1999, and a missing half of "n/m" reads as 0, so
  // "7" becomes 7/0 and "/9" becomes 0/9.
  const std::vector<Case> cases = {
      {"v2.4 all frames",
       {{{"TIT2", title},
         {"TPE1", "Ärtist 'quoted'"},
         {"TALB", "Album %s%d"},
         {"TCON", "(17)"},
         {"TENC", "LAME 3.100"},
         {"TDRC", "1999-05-01"},
         {"TRCK", "7/12"},
         {"TPOS", "2/3"}},
        42,
        4},
       {{"name", title},
        {"artist", "Ärtist 'quoted'"},
        {"album", "Album %s%d"},
        {"genre", "Rock"},
        {"encoder", "LAME 3.100"},
        {"id3", "v2.4"},
        {"year", "1999"},
        {"track", "7/12"},
        {"disc", "2/3"},
        {"plays", "42"}}},
      {"v2.3 numeric genre and lone track number",
       {{{"TIT2", "x"}, {"TCON", "(17)"}, {"TRCK", "7"}, {"TDRC", "2001"}}, 0, 3},
       {{"genre", "Rock"}, {"id3", "v2.3"}, {"track", "7/0"}, {"year", "2001"}}},
      {"genre out of the table",
       {{{"TCON", "(200)"}}, 0, 4},
       {{"genre", "(200)"}, {"name", "base"}, {"id3", "v2.4"}}},
      {"genre by name",
       {{{"TCON", "Deep House"}}, 0, 4},
       {{"genre", "Deep House"}}},
      {"genre 0",
       {{{"TCON", "(0)"}, {"TIT2", "y"}}, 0, 4},
       {{"genre", "Blues"}}},
      {"total only",
       {{{"TRCK", "/9"}, {"TPOS", "4"}}, 0, 4},
       {{"track", "0/9"}, {"disc", "4/0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = lib.dir.file("base.mp3");
    // Truncating and rewriting the file drops the previous case's tag before the new one is
    // written.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    WriteTags(path, c.tags);
    Ref<OVTrackImpl> t;
    ASSERT_EQ(OVTrackImpl::Create(path.c_str(), &t.p), 0);
    std::map<std::string, std::string> got = {
        {"name", t->Name()},
        {"artist", t->Artist()},
        {"album", t->Album()},
        {"genre", t->Genre()},
        {"encoder", t->Encoder()},
        {"id3", t->ID3Tag()},
        {"year", std::to_string(t->Year())},
        {"track", std::to_string(t->TrackNumber()) + "/" + std::to_string(t->TrackTotal())},
        {"disc", std::to_string(t->DiscNumber()) + "/" + std::to_string(t->DiscTotal())},
        {"plays", std::to_string(t->PlayCount())},
    };
    for (const auto& [field, want] : c.want) EXPECT_EQ(got[field], want) << field;
    ExpectStoredAndReadBack(lib, t.p, "libtracks");
    // Empties the table, so the next case, which uses the same path, stores into a table with no
    // rows.
    sqlite3_exec(lib.db, "DELETE FROM libtracks", nullptr, nullptr, nullptr);
  }
  // The genre table holds indices 0 to 147. Both 148 and -1 fall outside it and give nullptr.
  EXPECT_STREQ(Id3v1GenreName(17), "Rock");
  EXPECT_EQ(Id3v1GenreName(148), nullptr);
  EXPECT_EQ(Id3v1GenreName(-1), nullptr);
  EXPECT_NE(Id3v1GenreName(147), nullptr);
}

TEST(TrackKinds, DamagedTagsAreReadWithoutGoingPastThem) {
  Library lib;
  const std::string base = lib.dir.file("base.mp3");
  WriteMp3(base, 11025);
  std::ifstream in(base, std::ios::binary);
  const std::string audio((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Splits v into four 7-bit bytes, the ID3v2 syncsafe size: 20 gives bytes 0,0,0,20, and
  // 0x0fffffff gives four 0x7f bytes.
  auto syncsafe = [](uint32_t v) {
    return std::string{char((v >> 21) & 0x7f), char((v >> 14) & 0x7f), char((v >> 7) & 0x7f), char(v & 0x7f)};
  };
  // A complete TCON frame: a 10-byte header whose size is 6, then the six data bytes (text
  // encoding, "(17)", a terminating zero).
  const std::string tcon = std::string("TCON") + syncsafe(6) + std::string(2, '\0') + std::string("\0(17)", 6);
  // The result says whether audio remains outside what the tag claims.
  const std::vector<std::tuple<const char*, std::string, int>> tags = {
      {"frame longer than its tag", std::string("ID3\4\0\0", 6) + syncsafe(20) + "TCON" + syncsafe(0x0fffffff) + std::string(2, '\0') +
                                        std::string(6, 'x') + std::string(4, '\0'), 0},
      {"tag longer than the file", std::string("ID3\4\0\0", 6) + syncsafe(0x0fffffff) + tcon, 1},
      {"extended header past the tag", std::string("ID3\4\0\x40", 6) + syncsafe(16) + syncsafe(0x0fffffff) + tcon.substr(0, 12), 0},
      {"unknown text encoding", std::string("ID3\4\0\0", 6) + syncsafe(16) + "TCON" + syncsafe(6) + std::string(2, '\0') + "\x09(17)x", 0},
      {"empty genre frame", std::string("ID3\4\0\0", 6) + syncsafe(10) + "TCON" + syncsafe(0) + std::string(2, '\0'), 0},
      {"v2.2 tag", std::string("ID3\2\0\0", 6) + syncsafe(12) + "TCO" + std::string("\0\0\6", 3) + std::string("\0(17)", 6), 0},
  };
  for (const auto& [what, tag, want] : tags) {
    SCOPED_TRACE(what);
    const std::string path = lib.dir.file("damaged.mp3");
    // The damaged tag goes in front of the untagged audio.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << tag << audio;
    Ref<OVTrackImpl> t;
    ASSERT_EQ(OVTrackImpl::Create(path.c_str(), &t.p), want);
    if (want == 0) {
      // A correct rate shows that the audio after the tag was found despite the damage.
      EXPECT_EQ(t->SampleRate(), 44100);
    }
  }
  // A v2.2 tag's genre frame is read as well.
  Ref<OVTrackImpl> t;
  // The file on disk still holds the last case in the list, the v2.2 tag. Reordering the list
  // would change what this check reads.
  ASSERT_EQ(OVTrackImpl::Create(lib.dir.file("damaged.mp3").c_str(), &t.p), 0);
  EXPECT_STREQ(t->Genre(), "Rock");
}

TEST(TrackKinds, RowsMakeTheKindOfTheirPath) {
  Library lib;
  struct Case {
    const char* table;
    const char* url;
    const std::type_info* kind;
    int streaming;
  };
  // The kind comes from the path's extension regardless of its case (.AIFF) and from the table: a
  // .cda row in adstracks gives the Cda kind. The rows hold only Path and Name.
  const std::vector<Case> cases = {
      {"libtracks", "file://localhost/m/a.wav", &typeid(OVTrackImplWav), 1},
      {"libtracks", "file://localhost/m/b.AIFF", &typeid(OVTrackImplWav), 1},
      {"libtracks", "file://localhost/m/c.mp3", &typeid(OVTrackImplMp3), 0},
      {"adstracks", "file://localhost/3.cda", &typeid(OVTrackImplCda), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ASSERT_EQ(ExecFormatted(lib.db, "INSERT INTO %q (Path, Name) VALUES ('%q', 'n');", c.table, c.url), SQLITE_OK);
    sqlite3_stmt* row = lib.Row(c.table, sqlite3_last_insert_rowid(lib.db));
    Ref<OVTrack> t;
    ASSERT_EQ(OVTrackImpl::Create(row, nullptr, &t.p), 0);
    sqlite3_finalize(row);
    EXPECT_EQ(typeid(*t.p), *c.kind);
    auto* impl = static_cast<OVTrackImpl*>(t.p);
    EXPECT_EQ(impl->UseStreamingModeForScan(), c.streaming);
    // Each kind writes back to its own table.
    impl->SetAlbum("saved");
    // UpdateTo with SAVE_ALL must write the album to the row of the track's own table, which is
    // read back below.
    EXPECT_EQ(impl->UpdateTo(lib.db, SAVE_ALL), 0);
    sqlite3_stmt* back = lib.Row(c.table, impl->Key());
    EXPECT_STREQ(ColumnText(back, kColAlbum), "saved");
    sqlite3_finalize(back);
  }
  Ref<OVTrackImplCda> cda;
  cda.p = new OVTrackImplCda();
  // RestoreFrom a device .cda path gives 3, the same code Create gave for such a path.
  EXPECT_EQ(cda->RestoreFrom("/dev/sr0/1.cda"), 3);

  ASSERT_EQ(ExecFormatted(lib.db, "INSERT INTO libtracks (Path) VALUES ('file://localhost/m/x.ogg');"), SQLITE_OK);
  sqlite3_stmt* row = lib.Row("libtracks", sqlite3_last_insert_rowid(lib.db));
  OVTrackImpl* t = reinterpret_cast<OVTrackImpl*>(1);
  // A row whose extension maps to no kind gives 1 and clears the out pointer. A null row or a null
  // out pointer gives 4, and the row is still finalized afterwards.
  EXPECT_EQ(OVTrackImpl::Create(row, nullptr, &t), 1);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(OVTrackImpl::Create(static_cast<sqlite3_stmt*>(nullptr), nullptr, &t), 4);
  EXPECT_EQ(OVTrackImpl::Create(row, nullptr, static_cast<OVTrackImpl**>(nullptr)), 4);
  sqlite3_finalize(row);
}

}  // namespace

}  // namespace track_kinds_test
