#include "tovrapalette/stream/decoder_mp3.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tovrapalette/stream/decoder_master.h"
#include "tovrapalette/stream/decoder_mp3_fixtures.h"
#include "tovrapalette/testing/temp_dir.h"

using namespace OrvaneSDK;
using tarn_fixtures::Decoded;

namespace {

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

size_t Id3v2Size(const std::vector<uint8_t>& b) {
  if (b.size() < 10 || std::memcmp(b.data(), "ID3", 3) != 0) return 0;
  return 10 + ((b[6] & 0x7F) << 21 | (b[7] & 0x7F) << 14 | (b[8] & 0x7F) << 7 | (b[9] & 0x7F)) + ((b[5] & 0x10) ? 10 : 0);
}

// Offsets of the frames of a clean file, walked by their lengths.
std::vector<size_t> FrameOffsets(const std::vector<uint8_t>& b) {
  std::vector<size_t> offsets;
  size_t o = Id3v2Size(b);
  while (o + 4 <= b.size()) {
    FrameHeader h(&b[o]);
    unsigned short s;
    int len = h.GetFrameLength(0, s);
    if (len < 0 || o + len > b.size()) break;
    offsets.push_back(o);
    o += len;
  }
  return offsets;
}

// Reads the whole stream through the decoder as doubles, in blocks of the given size.
std::vector<double> DecodeAll(CtovraDecoder& d, uint32_t block = 1000) {
  std::vector<double> out;
  const uint32_t ch = d.GetChannels();
  std::vector<double> buf(static_cast<size_t>(block) * ch);
  d.SetPosition(0);
  for (int64_t p = 0; p < d.GetLength(); p += block) {
    d.ReadSamples(buf.data(), block, ch);
    out.insert(out.end(), buf.begin(), buf.end());
  }
  out.resize(static_cast<size_t>(d.GetLength()) * ch);
  return out;
}

template <typename R>
void ExpectSameSamples(const std::vector<double>& ours, const R* ref, size_t count, const char* what) {
  size_t bad = 0, first = 0;
  for (size_t i = 0; i < count; ++i)
    if (std::fabs(ours[i] - ref[i]) > 1e-6) {
      if (!bad) first = i;
      ++bad;
    }
  EXPECT_EQ(bad, 0u) << what << ": first difference at sample " << first;
}

bool IsSilent(const double* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (std::fabs(p[i]) > 1e-9) return false;
  return true;
}

}  // namespace

TEST(FrameHeaderTest, LengthsAndSamples) {
  struct Case {
    uint8_t b[4];
    int pro;
    int length;
    unsigned short samples;
  } cases[] = {
      {{0xFF, 0xFB, 0x90, 0x64}, 0, 417, 1152},  // MPEG-1 Layer III 128 kbit/s 44100 Hz
      {{0xFF, 0xFB, 0x92, 0x64}, 0, 418, 1152},  // same, padded
      {{0xFF, 0xF3, 0x88, 0xC4}, 0, 288, 576},   // MPEG-2 Layer III 64 kbit/s 16000 Hz
      {{0xFF, 0xF3, 0x88, 0xC4}, 1, 288, 1152},  // read as mp3PRO: 32000 Hz
      {{0xFF, 0xFB, 0x94, 0x64}, 0, 384, 1152},  // 48000 Hz
      {{0xFF, 0xEB, 0x90, 0x64}, 0, -1, 0},      // reserved version
      {{0xFF, 0xF9, 0x90, 0x64}, 0, -1, 0},      // reserved layer
      {{0xFF, 0xFB, 0x9C, 0x64}, 0, -1, 0},      // reserved rate
      {{0xFF, 0xFB, 0x00, 0x64}, 0, -1, 0},      // free format
      {{0xFF, 0xFB, 0xF0, 0x64}, 0, -1, 0},      // bad bit rate
      {{0xFE, 0xFB, 0x90, 0x64}, 0, -1, 0},      // no sync
      {{0xFF, 0xFD, 0x94, 0x04}, 0, 480, 1152},  // MPEG-1 Layer II 160 kbit/s 48000 Hz
      {{0xFF, 0xF5, 0x84, 0x04}, 0, 384, 1152},  // MPEG-2 Layer II 64 kbit/s 24000 Hz
      {{0xFF, 0xFF, 0x94, 0x04}, 0, 288, 384},   // MPEG-1 Layer I 288 kbit/s 48000 Hz
  };
  for (const auto& c : cases) {
    FrameHeader h(c.b);
    unsigned short s = 0;
    EXPECT_EQ(h.GetFrameLength(c.pro, s), c.length) << std::hex << int(c.b[1]) << " " << int(c.b[2]) << " pro " << c.pro;
    if (c.length > 0) {
      EXPECT_EQ(s, c.samples);
    }
  }
}

TEST(DecoderMp3Test, FormatTable) {
  const char *ext = nullptr, *desc = nullptr;
  EXPECT_EQ(CtovraDecoderMp3::GetFormats(0, &ext, &desc), 1);
  EXPECT_STREQ(ext, "mp3");
  EXPECT_STREQ(desc, "Mpeg Layer3,Mp3 Pro (*.mp3)");
  EXPECT_EQ(CtovraDecoderMp3::GetFormats(1, &ext, &desc), 0);
  EXPECT_TRUE(CtovraDecoderMp3::IsFormatSupported("MP3"));
  EXPECT_FALSE(CtovraDecoderMp3::IsFormatSupported("mp"));
  EXPECT_EQ(CtovraDecoderMp3::GetCodecType(), 2u);
  CtovraDecoderMp3 d;
  EXPECT_EQ(d.GetOptimalReadSize(), 8192u);
  EXPECT_EQ(d.IsMp3Pro(), 0);
}

struct Mp3Case {
  const char* name;
  int channels;
  int rate;
  std::vector<std::string> lame;
  int vbr;
  bool id3v2;
  bool id3v1;
};

void PrintTo(const Mp3Case& c, std::ostream* os) { *os << c.name; }

class DecoderMp3Files : public ::testing::TestWithParam<Mp3Case> {};

// Our decode, sequential and after seeks, against libmpg123's own decode of the same file.
TEST_P(DecoderMp3Files, MatchesLibraryDecode) {
  const Mp3Case& c = GetParam();
  tarn_testing::TempDir dir;
  std::string path = dir.file(std::string(c.name) + ".mp3");
  ASSERT_TRUE(tarn_fixtures::MakeMp3(path, 3.0, c.channels, c.rate, c.lame));
  Decoded ref = tarn_fixtures::Mpg123Decode(path);
  ASSERT_GT(ref.Frames(), 0u);
  ASSERT_EQ(ref.channels, c.channels);

  CtovraDecoderMaster m;
  m.SetFrameSize(2048, 2, 44100);
  ASSERT_EQ(m.Open(path.c_str(), 0), 1);
  EXPECT_EQ(m.GetCodecType(), 2u);
  EXPECT_EQ(m.GetSampleRate(), static_cast<uint32_t>(c.rate));
  EXPECT_EQ(m.GetChannels(), static_cast<uint32_t>(c.channels));
  EXPECT_EQ(m.Mp3Vbr(), c.vbr);
  EXPECT_GT(m.Mp3BitRate(), 0);
  EXPECT_EQ(m.IsMp3Pro(), 0);
  int idles = 0;
  while (m.Idle() && idles < 100000) ++idles;
  EXPECT_EQ(m.Idle(), 0);
  EXPECT_EQ(m.GetLength(), static_cast<int64_t>(ref.Frames()));
  EXPECT_EQ(m.AvailableLength(), m.GetLength());

  // Sequential, read as the file's channel count through the decoder itself.
  CtovraDecoderMp3 d;
  ASSERT_EQ(d.Open(path.c_str(), 0), 1);
  const auto bytes = ReadAll(path);
  EXPECT_EQ(d.GetDataStart() > 0, c.id3v2);
  EXPECT_EQ(d.GetDataStart(), static_cast<int64_t>(Id3v2Size(bytes)));
  EXPECT_EQ(d.GetDataEnd(), static_cast<int64_t>(bytes.size()) - (c.id3v1 ? 128 : 0));
  while (d.Idle()) {
  }
  std::vector<double> all = DecodeAll(d, 1000);
  ASSERT_EQ(all.size(), ref.samples.size());
  ExpectSameSamples(all, ref.samples.data(), all.size(), "sequential");

  // Random access gives the frames a sequential decode gives there.
  const int64_t frames = static_cast<int64_t>(ref.Frames());
  const uint32_t ch = static_cast<uint32_t>(c.channels);
  for (int64_t p : {int64_t(0), frames / 2, frames - c.rate, int64_t(1153), frames / 4}) {
    d.SetPosition(p);
    std::vector<double> b(4096 * ch);
    d.ReadSamples(b.data(), 4096, ch);
    size_t n = static_cast<size_t>(std::min<int64_t>(4096, frames - p)) * ch;
    ExpectSameSamples(b, ref.samples.data() + p * ch, n, ("seek to " + std::to_string(p)).c_str());
  }

  // Backwards: each block is the reversed frames before the position.
  d.SetPosition(frames / 2);
  d.ChangeDirection();
  for (int64_t blk = 0; blk < std::min<int64_t>(12, frames / 2 / 2048); ++blk) {
    std::vector<double> b(2048 * ch);
    int64_t end = d.GetPosition();
    d.ReadSamples(b.data(), 2048, ch);
    std::vector<double> fwd(b.size());
    for (size_t f = 0; f < 2048; ++f)
      for (uint32_t k = 0; k < ch; ++k) fwd[f * ch + k] = b[(2047 - f) * ch + k];
    ExpectSameSamples(fwd, ref.samples.data() + (end - 2048) * ch, fwd.size(), "backwards");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, DecoderMp3Files,
    ::testing::Values(Mp3Case{"cbr_stereo_44", 2, 44100, {"-b", "128"}, 0, false, false},
                      Mp3Case{"cbr_no_info_frame", 2, 44100, {"-b", "160", "-t"}, 0, false, false},
                      Mp3Case{"vbr_stereo_44", 2, 44100, {"-V", "4"}, 1, false, false},
                      Mp3Case{"cbr_mono_48", 1, 48000, {"-b", "96", "-m", "m"}, 0, false, false},
                      Mp3Case{"vbr_mono_48_tags", 1, 48000, {"-V", "6", "-m", "m", "--tt", "Mono", "--add-id3v2"}, 1, true, true},
                      Mp3Case{"cbr_stereo_48_id3v2", 2, 48000, {"-b", "192", "--tt", "Two", "--id3v2-only", "--pad-id3v2-size", "4000"}, 0, true, false},
                      Mp3Case{"cbr_stereo_44_id3v1", 2, 44100, {"-b", "128", "--tt", "One", "--id3v1-only"}, 0, false, true},
                      Mp3Case{"mpeg2_stereo_22", 2, 22050, {"-b", "64"}, 0, false, false},
                      Mp3Case{"mpeg25_mono_11_vbr", 1, 11025, {"-V", "5", "-m", "m"}, 1, false, false}),
    [](const ::testing::TestParamInfo<Mp3Case>& i) { return std::string(i.param.name); });

// A constant-rate stream reports the rate its frame headers carry, with or without an Info frame;
// a variable-rate one the average over its data.
TEST(DecoderMp3Test, BitRateOfConstantAndVariableStreams) {
  tarn_testing::TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> lame;
    int vbr;
    int bitRate;  // 0: the average, anything between the stream's extremes
  };
  const Case cases[] = {
      {"cbr128", {"-b", "128"}, 0, 128000},      {"cbr160", {"-b", "160"}, 0, 160000},
      {"cbr192", {"-b", "192"}, 0, 192000},      {"cbr320", {"-b", "320"}, 0, 320000},
      {"cbr160_no_info", {"-b", "160", "-t"}, 0, 160000}, {"vbr", {"-V", "2"}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".mp3");
    ASSERT_TRUE(tarn_fixtures::MakeMp3(path, 4.0, 2, 44100, c.lame));
    for (int mode : {0, 1}) {
      CtovraDecoderMaster m;
      ASSERT_EQ(m.Open(path.c_str(), mode), 1);
      EXPECT_EQ(m.Mp3Vbr(), c.vbr);
      if (c.bitRate) {
        EXPECT_EQ(m.Mp3BitRate(), c.bitRate) << "mode " << mode;
      } else {
        const auto bytes = ReadAll(path);
        const double seconds = static_cast<double>(m.GetLength()) / 44100;
        EXPECT_NEAR(m.Mp3BitRate(), bytes.size() * 8 / seconds, 2000) << "mode " << mode;
        EXPECT_NE(m.Mp3BitRate() % 1000, 0);
      }
    }
  }
}

TEST(DecoderMp3Test, TagsBoundTheAudioData) {
  tarn_testing::TempDir dir;
  std::string path = dir.file("tags.mp3");
  ASSERT_TRUE(tarn_fixtures::MakeMp3(path, 1.0, 2, 44100, {"-b", "128", "--tt", "Title", "--add-id3v2", "--pad-id3v2-size", "4086"}));
  auto bytes = ReadAll(path);
  const size_t tag = Id3v2Size(bytes);
  ASSERT_GT(tag, 4000u);
  ASSERT_EQ(std::memcmp(&bytes[bytes.size() - 128], "TAG", 3), 0);
  CtovraDecoderMp3 d;
  ASSERT_EQ(d.Open(path.c_str(), 0), 1);
  EXPECT_EQ(d.GetDataStart(), static_cast<int64_t>(tag));
  EXPECT_EQ(d.GetDataEnd(), static_cast<int64_t>(bytes.size()) - 128);
}

// In streaming mode reads are sequential; only a return to the start repositions.
TEST(DecoderMp3Test, StreamingModeReadsSequentiallyAndRestarts) {
  tarn_testing::TempDir dir;
  std::string path = dir.file("s.mp3");
  ASSERT_TRUE(tarn_fixtures::MakeMp3(path, 2.0, 2, 44100, {"-V", "3"}));
  Decoded ref = tarn_fixtures::Mpg123Decode(path);
  CtovraDecoderMp3 d;
  ASSERT_EQ(d.Open(path.c_str(), 1), 1);
  EXPECT_EQ(d.Idle(), 0);
  EXPECT_EQ(d.AvailableLength(), 0);
  std::vector<double> b(3000 * 2);
  d.ReadSamples(b.data(), 3000, 2);
  ExpectSameSamples(b, ref.samples.data(), b.size(), "first read");
  d.SetPosition(0);
  d.ReadSamples(b.data(), 3000, 2);
  ExpectSameSamples(b, ref.samples.data(), b.size(), "after restart");
  d.ReadSamples(b.data(), 3000, 2);
  ExpectSameSamples(b, ref.samples.data() + 6000, b.size(), "continued");
}

TEST(DecoderMp3Test, GarbageBetweenFramesKeepsTheFollowingAudioInPlace) {
  tarn_testing::TempDir dir;
  std::string clean = dir.file("clean.mp3");
  ASSERT_TRUE(tarn_fixtures::MakeMp3(clean, 2.0, 2, 44100, {"-b", "128"}));
  const auto bytes = ReadAll(clean);
  const auto offsets = FrameOffsets(bytes);
  ASSERT_GT(offsets.size(), 70u);
  const Decoded ref = tarn_fixtures::Mpg123Decode(clean);
  const size_t spf = 1152, k = 30;  // the damage follows frame k

  // The frame after the junk is replaced by silence, and so is the junk, counted in frames of
  // that length; junk longer than 8 frames is skipped with the frame after it and no silence.
  struct Case {
    size_t junk;
    int64_t extraFrames;  // frames the audio after the damage moves later
  } cases[] = {{3, 0}, {20, 0}, {1000, 2}, {5000, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.junk);
    std::string damaged = dir.file("damaged" + std::to_string(c.junk) + ".mp3");
    std::vector<uint8_t> bad(bytes.begin(), bytes.begin() + offsets[k + 1]);
    for (size_t i = 0; i < c.junk; ++i) bad.push_back(static_cast<uint8_t>("junk text "[i % 10]));
    bad.insert(bad.end(), bytes.begin() + offsets[k + 1], bytes.end());
    WriteAll(damaged, bad);
    const int64_t shift = c.extraFrames * static_cast<int64_t>(spf) * 2;

    for (int mode : {0, 1}) {
      SCOPED_TRACE(mode);
      CtovraDecoderMp3 d;
      ASSERT_EQ(d.Open(damaged.c_str(), mode), 1);
      while (d.Idle()) {
      }
      const int64_t frames = static_cast<int64_t>(ref.Frames());
      if (mode == 0) {
        EXPECT_EQ(d.GetLength(), frames + c.extraFrames * static_cast<int64_t>(spf));
      }
      std::vector<double> all(ref.samples.size() + 4 * spf * 2 + 4096 * 2);
      std::vector<double> b(1000 * 2);
      for (int64_t p = 0; p < frames + 4 * static_cast<int64_t>(spf); p += 1000) {
        d.ReadSamples(b.data(), 1000, 2);
        std::copy(b.begin(), b.end(), all.begin() + p * 2);
      }
      ExpectSameSamples(all, ref.samples.data(), (k + 1) * spf * 2, "before the damage");
      if (c.extraFrames >= 0) {
        EXPECT_TRUE(IsSilent(&all[(k + 1) * spf * 2], (c.extraFrames + 1) * spf * 2)) << "silence for the damage";
      }
      // A few frames later the bit reservoir is whole again and the audio is the clean file's.
      const size_t from = (k + 5) * spf * 2;
      // (Streaming knows only the length the Info frame gives; the base pads beyond it.)
      const int64_t end = std::min<int64_t>(static_cast<int64_t>(ref.samples.size()) + shift, d.GetLength() * 2);
      std::vector<double> tail(all.begin() + from + shift, all.begin() + end);
      ExpectSameSamples(tail, ref.samples.data() + from, tail.size(), "after the damage");
      if (mode != 0) continue;
      // The index counts the damaged part as the decoding does: seeks beyond it land exactly.
      for (int64_t p : {int64_t((k + 20) * spf + 77), d.GetLength() - 5000}) {
        d.SetPosition(p);
        d.ReadSamples(b.data(), 1000, 2);
        ExpectSameSamples(b, all.data() + p * 2, b.size(), ("seek to " + std::to_string(p)).c_str());
      }
    }
  }
}

// Damaged files end in a failed open or silence, never in a crash.
TEST(DecoderMp3Test, DamagedFilesFailOrPlaySilence) {
  tarn_testing::TempDir dir;
  std::string good = dir.file("good.mp3");
  ASSERT_TRUE(tarn_fixtures::MakeMp3(good, 1.5, 2, 44100, {"-b", "128", "--tt", "T", "--id3v2-only"}));
  auto bytes = ReadAll(good);
  const size_t tag = Id3v2Size(bytes);

  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    int opens;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, 0});
  std::vector<uint8_t> noise(40000);
  uint32_t r = 7;
  for (auto& b : noise) b = static_cast<uint8_t>((r = r * 1103515245u + 12345u) >> 24);
  cases.push_back({"noise", noise, -1});
  cases.push_back({"truncated", std::vector<uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2 + 77), 1});
  cases.push_back({"tag_only", std::vector<uint8_t>(bytes.begin(), bytes.begin() + tag), 0});
  auto pastEnd = bytes;
  pastEnd[6] = 0x7F;  // tag size far beyond the file
  cases.push_back({"tag_size_past_end", pastEnd, 0});
  cases.push_back({"few_bytes", {0xFF, 0xFB, 0x90}, 0});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(std::string(c.name) + ".mp3");
    WriteAll(path, c.data);
    for (int mode : {0, 1}) {
      CtovraDecoderMaster m;
      m.SetFrameSize(2048, 2, 44100);
      int opened = m.Open(path.c_str(), mode);
      if (c.opens >= 0) {
        EXPECT_EQ(opened, c.opens);
      }
      if (!opened) {
        EXPECT_EQ(m.GetLength(), 0);
        continue;
      }
      for (int i = 0; i < 100000 && m.Idle(); ++i) {
      }
      std::vector<double> b(2048 * 2);
      for (int64_t p = 0; p < m.GetLength() + 4096; p += 2048) m.ReadSamples(b.data(), 2048, 2);
      m.SetPosition(m.GetLength() / 2);
      m.ReadSamples(b.data(), 2048, 2);
    }
  }

  // The truncated file plays what it holds: its length is the frames that are whole.
  CtovraDecoderMp3 d;
  std::string cut = dir.file("truncated.mp3");
  ASSERT_EQ(d.Open(cut.c_str(), 0), 1);
  while (d.Idle()) {
  }
  Decoded ref = tarn_fixtures::Mpg123Decode(good);
  EXPECT_GT(d.GetLength(), 0);
  EXPECT_LT(d.GetLength(), static_cast<int64_t>(ref.Frames()));
  std::vector<double> all = DecodeAll(d);
  ExpectSameSamples(all, ref.samples.data(), all.size(), "truncated file");
}

// A file that shrinks or disappears while it plays gives silence; reading resumes once the
// file is back.
TEST(DecoderMp3Test, FileLostWhilePlayingGivesSilenceThenRecovers) {
  tarn_testing::TempDir dir;
  std::string path = dir.file("lost.mp3");
  ASSERT_TRUE(tarn_fixtures::MakeMp3(path, 3.0, 2, 44100, {"-b", "128"}));
  auto bytes = ReadAll(path);
  Decoded ref = tarn_fixtures::Mpg123Decode(path);
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    WriteAll(path, bytes);
    CtovraDecoderMp3 d;
    ASSERT_EQ(d.Open(path.c_str(), mode), 1);
    while (d.Idle()) {
    }
    std::vector<double> b(1024 * 2);
    d.ReadSamples(b.data(), 1024, 2);
    // Cut the file and then remove it: reads go on, silent.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(bytes.size() / 16)), 0);
    for (int i = 0; i < 40; ++i) d.ReadSamples(b.data(), 1024, 2);
    EXPECT_TRUE(IsSilent(b.data(), b.size()));
    ASSERT_EQ(unlink(path.c_str()), 0);
    for (int i = 0; i < 40; ++i) d.ReadSamples(b.data(), 1024, 2);
    EXPECT_TRUE(IsSilent(b.data(), b.size()));
    EXPECT_EQ(d.ReadFailed(), 1);
    // Back again: after the retry cycle the audio at the read position plays.
    WriteAll(path, bytes);
    bool recovered = false;
    for (int i = 0; i < 40 && !recovered; ++i) {
      int64_t p = d.GetPosition();
      d.ReadSamples(b.data(), 1024, 2);
      if (!IsSilent(b.data(), b.size())) {
        recovered = true;
        if (mode == 0 && p + 1024 <= static_cast<int64_t>(ref.Frames())) {
          ExpectSameSamples(b, ref.samples.data() + p * 2, b.size(), "after recovery");
        }
      }
    }
    EXPECT_TRUE(recovered);
  }
}

namespace {

// The real frame decoder, counting what the MP3 decoder asks of it.
class CountingFrameDecoder : public ItovraMp3FrameDecoder {
 public:
  explicit CountingFrameDecoder(int* resets, int* fills) : m_inner(CreateMp3FrameDecoder()), m_resets(resets), m_fills(fills) {}
  void Reset() override {
    ++*m_resets;
    m_inner->Reset();
  }
  int DecodeFrame(float* out, int outBytes, int* produced) override { return m_inner->DecodeFrame(out, outBytes, produced); }
  void Fill(const uint8_t* data, int bytes) override {
    ++*m_fills;
    m_inner->Fill(data, bytes);
  }
  int GetInputFree() const override { return m_inner->GetInputFree(); }
  int GetInputLeft() const override { return m_inner->GetInputLeft(); }

 private:
  std::unique_ptr<ItovraMp3FrameDecoder> m_inner;
  int* m_resets;
  int* m_fills;
};

}  // namespace

// A seek to frames still in the ring decodes nothing again; a far seek decodes 10 frames of
// lead-in before the frame that holds the target.
TEST(DecoderMp3Test, SeeksReuseTheRingOrDecodeTenFramesOfLeadIn) {
  tarn_testing::TempDir dir;
  std::string path = dir.file("seek.mp3");
  ASSERT_TRUE(tarn_fixtures::MakeMp3(path, 20.0, 1, 44100, {"-b", "32", "-m", "m"}));
  Decoded ref = tarn_fixtures::Mpg123Decode(path);
  int resets = 0, fills = 0;
  CtovraDecoderMp3 d(std::make_unique<CountingFrameDecoder>(&resets, &fills));
  ASSERT_EQ(d.Open(path.c_str(), 0), 1);
  while (d.Idle()) {
  }
  std::vector<double> b(1000);
  resets = fills = 0;
  d.SetPosition(200000);
  d.ReadSamples(b.data(), 1000, 1);
  ExpectSameSamples(b, ref.samples.data() + 200000, b.size(), "far seek");
  EXPECT_EQ(resets, 1);
  // frames 163..173 hold 187776..200447: 10 lead-in frames and the target's frame, then the
  // read itself decodes up to two frames ahead.
  EXPECT_GE(fills, 11);
  EXPECT_LE(fills, 13);

  // Play on to 208000; 5000 frames back lies within the ring: no reset, no new frame.
  for (int i = 0; i < 7; ++i) d.ReadSamples(b.data(), 1000, 1);
  resets = fills = 0;
  d.SetPosition(203000);
  d.ReadSamples(b.data(), 1000, 1);
  ExpectSameSamples(b, ref.samples.data() + 203000, b.size(), "seek inside the ring");
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(fills, 0);
}

// Before the index is complete, seeks inside the indexed part are exact and seeks beyond it land
// near their time; once it is complete, every seek is exact.
TEST(DecoderMp3Test, SeeksWhileTheIndexIsBuilt) {
  tarn_testing::TempDir dir;
  std::string path = dir.file("long.mp3");
  ASSERT_TRUE(tarn_fixtures::MakeMp3(path, 70.0, 1, 44100, {"-V", "9", "-m", "m"}));
  Decoded ref = tarn_fixtures::Mpg123Decode(path);
  CtovraDecoderMp3 d;
  ASSERT_EQ(d.Open(path.c_str(), 0), 1);
  ASSERT_LT(d.AvailableLength(), static_cast<int64_t>(ref.Frames()));
  // 200 index blocks of 10 frames at open (lame resamples this to an MPEG-2 rate).
  const int64_t spf = ref.rate >= 32000 ? 1152 : 576;
  EXPECT_EQ(d.AvailableLength(), 2000 * spf);
  std::vector<double> b(2000);
  const int64_t inside = d.AvailableLength() - 100000, beyond = static_cast<int64_t>(ref.Frames()) - 300000;
  d.SetPosition(inside);
  d.ReadSamples(b.data(), 2000, 1);
  ExpectSameSamples(b, ref.samples.data() + inside, b.size(), "indexed part");
  d.SetPosition(beyond);
  d.ReadSamples(b.data(), 2000, 1);
  EXPECT_FALSE(IsSilent(b.data(), b.size()));
  int idles = 0;
  while (d.Idle()) ++idles;
  EXPECT_GT(idles, 0);
  EXPECT_EQ(d.GetLength(), static_cast<int64_t>(ref.Frames()));
  d.SetPosition(beyond);
  d.ReadSamples(b.data(), 2000, 1);
  ExpectSameSamples(b, ref.samples.data() + beyond, b.size(), "after indexing");
}
