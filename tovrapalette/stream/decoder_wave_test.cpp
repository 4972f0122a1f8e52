/*
 * Checks the wave decoder, both directly and behind CtovraDecoderMaster, against files that
 * libsndfile writes into a temporary directory at test time. RampValue and FloatValue give every
 * frame a known value, so reads can be checked sample by sample after seeks, reversal,
 * mono-to-stereo reads, format conversion and truncated data. Further tests cover the format
 * tables, the choice of codec by extension, the states left by a refused Open, and the silent
 * refusal of MP3 data that carries a wave name.
 */
#include "tovrapalette/stream/decoder_wave.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tovrapalette/base/sample_utils.h"
#include "tovrapalette/stream/decoder_master.h"
#include "tovrapalette/stream/decoder_mp3_fixtures.h"
#include "tovrapalette/testing/temp_dir.h"

using namespace OrvaneSDK;

namespace {

// Frame i, channel c holds a value no other frame has near it and that is never 0.
int16_t RampValue(int64_t i, int c) { return static_cast<int16_t>((i * 7 + c * 1000) % 32000 + 1 - 16000 * c); }

// Interleaved: sample (i, c) is at i*channels + c. Frame 0 of a stereo ramp is {1, -14999}, since
// channel 1 is offset 1000 steps and then shifted down by 16000, which keeps both channels inside
// int16.
std::vector<int16_t> Ramp(int64_t frames, int channels) {
  std::vector<int16_t> v(static_cast<size_t>(frames) * channels);
  for (int64_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) v[i * channels + c] = RampValue(i, c);
  return v;
}

// True only if libsndfile accepted every frame; the rate defaults to 44100.
bool Write16(const std::string& path, int format, int channels, int64_t frames, int rate = 44100) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = format | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  auto pcm = Ramp(frames, channels);
  bool ok = sf_writef_short(f, pcm.data(), frames) == frames;
  sf_close(f);
  return ok;
}

// Amplitude 0.9 plus a 1e-4 offset, so values stay below full scale and frame 0 of channel 0 is
// 1e-4, not 0. Reads are compared with ==, so they must return the stored float widened to double.
float FloatValue(int64_t i, int c) { return std::sin(0.001f * static_cast<float>(i) + c) * 0.9f + 1e-4f; }

// Writes 32-bit float samples at 48000 Hz, not Write16's 44100.
bool WriteFloat(const std::string& path, int format, int channels, int64_t frames) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = 48000;
  info.format = format | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  std::vector<float> v(static_cast<size_t>(frames) * channels);
  for (int64_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) v[i * channels + c] = FloatValue(i, c);
  bool ok = sf_writef_float(f, v.data(), frames) == frames;
  sf_close(f);
  return ok;
}

}  // namespace

// The master lists the wave decoder's four entries first, then mp3 and cda, six in all, so index 6
// returns 0. Matching ignores case but is exact, so "mp" is not accepted as a prefix.
TEST(DecoderWaveTest, FormatTablesAndCodecChoice) {
  const char *ext = nullptr, *desc = nullptr;
  const char* want[6][2] = {{"wav", "Wave audio file (*.wav)"},   {"wave", "Wave audio file (*.wave)"},
                            {"aif", "Apple audio file (*.aif)"},  {"aiff", "Apple audio file (*.aiff)"},
                            {"mp3", "Mpeg Layer3,Mp3 Pro (*.mp3)"}, {"cda", "CD Audio (*.cda)"}};
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(CtovraDecoderMaster::GetFormats(i, &ext, &desc), 1) << i;
    EXPECT_STREQ(ext, want[i][0]);
    EXPECT_STREQ(desc, want[i][1]);
    EXPECT_TRUE(CtovraDecoderMaster::IsFormatSupported(want[i][0]));
  }
  EXPECT_EQ(CtovraDecoderMaster::GetFormats(6, &ext, &desc), 0);
  EXPECT_EQ(CtovraDecoderWave::GetFormats(4, &ext, &desc), 0);
  EXPECT_TRUE(CtovraDecoderWave::IsFormatSupported("AiFf"));
  EXPECT_FALSE(CtovraDecoderMaster::IsFormatSupported("mp"));
  EXPECT_EQ(CtovraDecoderWave::GetCodecType(), 1u);
}

TEST(DecoderWaveTest, MasterPicksByExtensionAndRefusesWhatItCannotOpen) {
  tarn_testing::TempDir dir;
  ASSERT_TRUE(Write16(dir.file("T.AIFF"), SF_FORMAT_AIFF, 2, 1000));
  ASSERT_TRUE(Write16(dir.file("a.wav"), SF_FORMAT_WAV, 2, 1000));
  ASSERT_TRUE(Write16(dir.file("x.mp"), SF_FORMAT_WAV, 2, 1000));
  ASSERT_TRUE(Write16(dir.file("three.wav"), SF_FORMAT_WAV, 3, 1000));
  ASSERT_TRUE(Write16(dir.file("y.Wave"), SF_FORMAT_WAV, 1, 1000));

  // codec is the master's GetCodecType after Open; 0 means no decoder was chosen, as for the ".mp"
  // and ".w" extensions even when the content is a valid wave file.
  struct Case {
    std::string path;
    int opened;
    uint32_t codec;
  } cases[] = {
      {dir.file("T.AIFF"), 1, 1},   {dir.file("y.Wave"), 1, 1}, {dir.file("x.mp"), 0, 0},
      {dir.file("three.wav"), 0, 1},  // refused, but the wave decoder stays selected until Close
      {dir.file("none.wav"), 0, 1},   {dir.file("none.mp3"), 0, 2},
      {"/dev/tarn-no-such-drive/3.cda", 0, 3},
      {"a.w", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CtovraDecoderMaster m;
    EXPECT_EQ(m.Open(c.path.c_str(), 0), c.opened);
    EXPECT_EQ(m.GetCodecType(), c.codec);
    // After a refusal the length is 0, and channels are 0 except for the CD case.
    if (!c.opened) {
      EXPECT_EQ(m.GetLength(), 0);
      EXPECT_EQ(m.GetChannels(), c.codec == 3 ? 2u : 0u);  // a CD track is always stereo
      // A refused file blocks the master until Close.
      EXPECT_EQ(m.Open(dir.file("a.wav").c_str(), 0), c.codec ? 0 : 1);
      m.Close();
      // Close clears the chosen decoder, so the same master can then open a good file.
      EXPECT_EQ(m.Open(dir.file("a.wav").c_str(), 0), 1);
    }
  }
  CtovraDecoderMaster m;
  // A null path is refused before any decoder is chosen.
  EXPECT_EQ(m.Open(nullptr, 0), 0);
  ASSERT_EQ(m.Open(dir.file("a.wav").c_str(), 0), 1);
  EXPECT_EQ(m.GetLength(), 1000);
  // A second file without Close is refused and the first one goes on playing.
  EXPECT_EQ(m.Open(dir.file("T.AIFF").c_str(), 0), 0);
  EXPECT_EQ(m.GetLength(), 1000);
  // Passed through from the wave decoder's fixed read size.
  EXPECT_EQ(m.GetOptimalReadSize(), 20480u);
  EXPECT_EQ(m.Mp3BitRate(), 0);
  EXPECT_EQ(m.IsMp3Pro(), 0);
}

// 16-bit and float files read back exactly at any position, in both widths and directions.
TEST(DecoderWaveTest, ReadsExactFramesAtAnyPositionBothWays) {
  tarn_testing::TempDir dir;
  // At p = n - 1 only frame 49999 is real, so the double read must give 999 frames of kSilence
  // after it.
  const int64_t n = 50000;
  struct File {
    std::string name;
    int format;
    bool isFloat;
  } files[] = {{"s16.wav", SF_FORMAT_WAV, false}, {"s16.aiff", SF_FORMAT_AIFF, false}, {"f32.wav", SF_FORMAT_WAV, true},
               {"f32.aif", SF_FORMAT_AIFF, true}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    std::string path = dir.file(f.name);
    ASSERT_TRUE(f.isFloat ? WriteFloat(path, f.format, 2, n) : Write16(path, f.format, 2, n));
    CtovraDecoderMaster m;
    m.SetFrameSize(1024, 2, 44100);
    ASSERT_EQ(m.Open(path.c_str(), 0), 1);
    ASSERT_EQ(m.GetLength(), n);
    auto expectD = [&](int64_t i, int c) {
      return f.isFloat ? static_cast<double>(FloatValue(i, c)) : RampValue(i, c) / 32768.0;
    };
    for (int64_t p : {int64_t(0), int64_t(1), int64_t(12345), n - 1000, n - 1}) {
      m.SetPosition(p);
      std::vector<double> d(1000 * 2);
      m.ReadSamples(d.data(), 1000, 2);
      for (int64_t i = 0; i < 1000; ++i)
        for (int c = 0; c < 2; ++c) {
          double want = p + i < n ? expectD(p + i, c) : kSilence;
          ASSERT_EQ(d[i * 2 + c], want) << "frame " << p + i;
        }
      // Only 16-bit files take the direct short path that returns the written values unchanged;
      // the check stops at the end of the file.
      if (!f.isFloat) {
        m.SetPosition(p);
        std::vector<int16_t> s(1000 * 2);
        m.ReadSamples(s.data(), 1000, 2);
        for (int64_t i = 0; i < std::min<int64_t>(1000, n - p); ++i)
          for (int c = 0; c < 2; ++c) ASSERT_EQ(s[i * 2 + c], RampValue(p + i, c)) << "frame " << p + i;
      }
    }
    // Backwards from 30000: blocks of the frames before the position, reversed.
    m.SetPosition(30000);
    // Reversed, each 777-frame block holds the frames before the position, newest first: the first
    // block runs from 29999 down to 29223, and five blocks leave the position at 26115.
    m.ChangeDirection();
    std::vector<double> d(777 * 2);
    for (int64_t end = 30000; end > 30000 - 5 * 777; end -= 777) {
      m.ReadSamples(d.data(), 777, 2);
      for (int64_t i = 0; i < 777; ++i)
        for (int c = 0; c < 2; ++c) ASSERT_EQ(d[i * 2 + c], expectD(end - 1 - i, c)) << "frame " << end - 1 - i;
    }
    EXPECT_EQ(m.GetPosition(), 30000 - 5 * 777);
  }
}

// A one-channel file read into a two-channel buffer gives equal left and right samples, while
// GetChannels still reports the file's 1.
TEST(DecoderWaveTest, MonoFileReadAsStereoHasEqualChannels) {
  tarn_testing::TempDir dir;
  std::string path = dir.file("mono.wav");
  ASSERT_TRUE(Write16(path, SF_FORMAT_WAV, 1, 5000));
  CtovraDecoderMaster m;
  m.SetFrameSize(512, 2, 44100);
  ASSERT_EQ(m.Open(path.c_str(), 0), 1);
  EXPECT_EQ(m.GetChannels(), 1u);
  std::vector<int16_t> s(512 * 2);
  m.SetPosition(100);
  m.ReadSamples(s.data(), 512, 2);
  for (int i = 0; i < 512; ++i) {
    ASSERT_EQ(s[2 * i], RampValue(100 + i, 0));
    ASSERT_EQ(s[2 * i + 1], s[2 * i]);
  }
  std::vector<double> d(512 * 2);
  // Carries on from the 16-bit read, which left the position at 100 + 512 = 612.
  m.ReadSamples(d.data(), 512, 2);
  for (int i = 0; i < 512; ++i) {
    ASSERT_EQ(d[2 * i], RampValue(612 + i, 0) / 32768.0);
    ASSERT_EQ(d[2 * i + 1], d[2 * i]);
  }
}

// 8-bit and 32-bit PCM go through the float path of the 16-bit reads.
TEST(DecoderWaveTest, OtherSampleFormatsConvertThroughFloat) {
  // Reads go straight to CtovraDecoderWave, without the master.
  tarn_testing::TempDir dir;
  std::string path = dir.file("s32.wav");
  SF_INFO info{};
  info.channels = 2;
  info.samplerate = 44100;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_32;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  std::vector<int> v(3000 * 2);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int>((static_cast<int64_t>(i) * 654321) % 2000000000) - 1000000000;
  sf_writef_int(f, v.data(), 3000);
  sf_close(f);
  // Frame size 0 leaves m_pFloat null, so staging uses the 256-frame stack buffer; 700 stages
  // through the member buffer in five pieces for 3000 frames (four of 700 and one of 200).
  for (uint32_t frameSize : {0u, 700u}) {
    CtovraDecoderWave w;
    if (frameSize) w.SetFrameSize(frameSize, 2, 44100);
    ASSERT_EQ(w.Open(path.c_str(), 0), 1);
    std::vector<int16_t> s(3000 * 2);
    w.ReadSamples(s.data(), 3000, 2);
    for (size_t i = 0; i < s.size(); ++i) {
      int want = static_cast<int>(v[i] / 2147483648.0 * 32767.0);
      ASSERT_NEAR(s[i], want == 0 ? 1 : want, 1) << i;
    }
  }
}

// A header that promises more frames than the file holds gives silence where the data is missing,
// never what the buffer held before.
TEST(DecoderWaveTest, HeaderLongerThanTheDataGivesSilence) {
  tarn_testing::TempDir dir;
  std::string path = dir.file("liar.wav");
  ASSERT_TRUE(Write16(path, SF_FORMAT_WAV, 2, 2000));
  std::vector<char> bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // libsndfile writes the canonical 44-byte header, with the data chunk id at byte 36 and its size
  // at byte 40.
  ASSERT_EQ(std::memcmp(&bytes[36], "data", 4), 0);
  // Writes little-endian, as RIFF headers require.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
  };
  put32(4, 36 + 400000);  // RIFF size
  // At 4 bytes per stereo 16-bit frame, 400000 bytes claims 100000 frames.
  put32(40, 400000);      // data size: 100000 frames
  // ... and cut the file in the middle of a frame.
  bytes.resize(44 + 1500 * 4 + 2);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Covers both staging paths of the 16-bit read.
  for (uint32_t fs : {0u, 256u}) {
    CtovraDecoderMaster m;
    if (fs) m.SetFrameSize(fs, 2, 44100);
    if (!m.Open(path.c_str(), 0)) continue;  // refusing the file is as good
    const int64_t len = m.GetLength();
    // Any length from the 1500 frames actually present up to the header's claim is accepted.
    EXPECT_GE(len, 1500);
    // Filled with 0x5555 first, so left-over buffer contents cannot pass as silence.
    std::vector<int16_t> s(4000 * 2, 0x5555);
    m.ReadSamples(s.data(), 4000, 2);
    for (int64_t i = 0; i < 4000; ++i)
      for (int c = 0; c < 2; ++c) {
        // The half frame at 1500 and everything after it must come back as silence.
        int16_t want = i < 1500 ? RampValue(i, c) : kSilence16;
        ASSERT_EQ(s[i * 2 + c], want) << "frame " << i;
      }
    std::vector<double> d(4000 * 2, 0.5);
    m.SetPosition(0);
    m.ReadSamples(d.data(), 4000, 2);
    // Only channel 0 of the missing frames is checked in the double read.
    for (int64_t i = 1500; i < 4000; ++i) ASSERT_EQ(d[i * 2], kSilence) << "frame " << i;
  }
}

// MP3 data under a wave name (whole, cut short, behind an ID3 tag) is no wave file: refused, and
// without a word on the console, where libsndfile's own MPEG decoder would complain of the damage.
// Under its own name the same data opens as MP3, as quietly.
TEST(DecoderWaveTest, Mp3DataUnderAWaveNameIsRefusedQuietly) {
  tarn_testing::TempDir dir;
  const std::string mp3 = dir.file("cut.mp3");
  // Encoded at 128 kbit/s; the second file also carries an ID3v2 tag with a title.
  ASSERT_TRUE(tarn_fixtures::MakeMp3(mp3, 1.0, 2, 44100, {"-b", "128"}));
  ASSERT_TRUE(tarn_fixtures::MakeMp3(dir.file("tagged.mp3"), 1.0, 2, 44100, {"-b", "128", "--add-id3v2", "--tt", "T"}));
  // Cutting the file to half its size leaves damaged MPEG data for the decoder to meet.
  std::filesystem::resize_file(mp3, std::filesystem::file_size(mp3) / 2);
  std::filesystem::copy_file(mp3, dir.file("cut.wav"));
  std::filesystem::copy_file(dir.file("tagged.mp3"), dir.file("tagged.aiff"));
  for (const char* name : {"cut.wav", "tagged.aiff", "cut.mp3", "tagged.mp3"}) {
    SCOPED_TRACE(name);
    // Wave-named copies must be refused; the .mp3 originals must open.
    const bool wave = std::strstr(name, ".mp3") == nullptr;
    CtovraDecoderMaster m;
    // Whatever the Open prints is captured, and the test requires it to be empty.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int opened = m.Open(dir.file(name).c_str(), 1);
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(opened, wave ? 0 : 1);
    EXPECT_EQ(out, "");
  }
}
