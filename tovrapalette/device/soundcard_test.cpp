/*
 * Tests the card with the silent "No Sound" device. It covers identifier parsing, enumeration
 * order, the reports made when no device is held, how replacing or destroying a device affects the
 * multiplexer, and the conflict rule and packed form of connections.
 */
#include "tovrapalette/device/soundcard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// The file compiles in one unit with its neighbours: its names stay in a namespace of its own.
namespace soundcard_test {

namespace OrvaneSDK {
namespace {

// Records each reported code in order, so a test can count the reports.
struct Errors : CtovraErrorHandler {
  void Error(unsigned long code) override { codes.push_back(code); }
  std::vector<unsigned long> codes;
};

TEST(Soundcard, TakesIdentifiersApart) {
  EXPECT_EQ(CtovraSoundcard::GetTypeFromId("[dev]:64;[id]:hw:CARD=x,DEV=0;"), 64);
  EXPECT_EQ(CtovraSoundcard::GetTypeFromId("[dev]:0;[id]:No Sound;"), 0);
  EXPECT_EQ(CtovraSoundcard::GetTypeFromId("[id]:x;"), 0);
  EXPECT_EQ(CtovraSoundcard::GetTypeFromId(""), 0);

  char out[16];
  EXPECT_STREQ(CtovraSoundcard::GetDriverIdFromId("[dev]:0;[id]:No Sound;", out, sizeof out), "No Sound");
  // A text without "[id]:" gives null and leaves the buffer empty.
  EXPECT_EQ(CtovraSoundcard::GetDriverIdFromId("[dev]:0;", out, sizeof out), nullptr);
  EXPECT_EQ(out[0], 0);
  // An id as long as the buffer or longer comes back cut and terminated.
  std::memset(out, 'Z', sizeof out);
  char* r = CtovraSoundcard::GetDriverIdFromId("[dev]:64;[id]:0123456789abcdefghij;", out, sizeof out);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::strlen(out), sizeof out - 1);
  // Trace: the id has 20 characters and the buffer 16 bytes, so 15 characters are copied and the
  // terminator follows.
  EXPECT_EQ(std::string(out), "0123456789abcde");
}

TEST(Soundcard, EnumerationStartsWithTheSilentDevice) {
  struct Seen {
    std::vector<std::string> names, ids;
    bool stop = false;
  };
  // When stop is set, the callback asks to end the listing after the first device.
  auto fn = [](const char* name, const char* id, void* ctx) -> int {
    auto* s = static_cast<Seen*>(ctx);
    s->names.push_back(name);
    s->ids.push_back(id);
    return s->stop ? 0 : 1;
  };
  Seen all;
  CtovraSoundcard::Enumerate(fn, &all, 0);
  ASSERT_FALSE(all.names.empty());
  EXPECT_EQ(all.names[0], "No Sound");
  EXPECT_EQ(all.ids[0], "[dev]:0;[id]:No Sound;");
  // Every entry after the silent device must be an ALSA one (type 64), end with ';' and fit in
  // kIdLength.
  for (size_t i = 1; i < all.ids.size(); ++i) {
    EXPECT_EQ(CtovraSoundcard::GetTypeFromId(all.ids[i].c_str()), 64) << all.ids[i];
    EXPECT_EQ(all.ids[i].back(), ';');
    EXPECT_LE(all.ids[i].size(), CtovraSoundcard::kIdLength);
  }
  Seen first;
  first.stop = true;
  EXPECT_EQ(CtovraSoundcard::Enumerate(fn, &first, 0), 1);
  EXPECT_EQ(first.names.size(), 1u);
  Seen nullOnly;
  // The mask 1 lacks the ALSA bit 64, so only the silent device is listed.
  EXPECT_EQ(CtovraSoundcard::Enumerate(fn, &nullOnly, 1), 1);  // hardware not asked for
  EXPECT_EQ(nullOnly.names.size(), 1u);
}

// The card has no multiplexer and no device.
TEST(Soundcard, WithoutDeviceEveryOperationReportsNotInitialised) {
  Errors err;
  CtovraSoundcard card(nullptr, &err);
  CtovraPCMStream s;
  uint32_t a = 9, b = 9, c = 9, d = 9;
  EXPECT_EQ(card.FrameSize(), 0u);
  EXPECT_EQ(card.SampleRate(), 0u);
  EXPECT_EQ(card.Start(512, 48000), 0);
  EXPECT_EQ(card.Stop(), 0);
  EXPECT_EQ(card.OpenOutput(1, 2, &s), 0);
  card.CloseOutput(1);
  EXPECT_EQ(card.OpenInput(1, 2), nullptr);
  EXPECT_EQ(card.SampleRateSupported(48000), 0);
  EXPECT_EQ(card.FrameSizeRange(a, b, c, d), 0);
  // FrameSizeRange zeroes its outputs even without a device, so the four 9s sum to 0.
  EXPECT_EQ(a + b + c + d, 0u);
  EXPECT_EQ(card.FrameUtilization(), 0.0f);
  card.Uninitialize();
  // There are eleven calls that pass through Check, and each reports once, Uninitialize included.
  EXPECT_EQ(err.codes, std::vector<unsigned long>(11, ERR_NOTINITIALIZED));
}

TEST(Soundcard, UnknownDeviceTypeCreatesNothing) {
  Errors err;
  CtovraSampleClockMux4 mux;
  CtovraSoundcard card(&mux, &err);
  EXPECT_EQ(card.Initialize("[dev]:7;[id]:x;", nullptr), 0);
  EXPECT_EQ(err.codes, std::vector<unsigned long>{ERR_NODEVICE});
  EXPECT_EQ(card.Device(), nullptr);
  // A text without a type opens the silent device.
  EXPECT_EQ(card.Initialize("whatever", nullptr), 1);
  EXPECT_NE(dynamic_cast<CtovraAudioDeviceNull*>(card.Device()), nullptr);
}

// Keeps the frame size it was handed, which shows whether a device still in the multiplexer passed
// the start on to this output.
struct Sized : CtovraPCMStream {
  void SetFrameSize(uint32_t frames, uint32_t, uint32_t) override { sized = frames; }
  uint32_t sized = 0;
};

struct Driver : CtovraSampleClockDriver {
  uint32_t SampleRate() const override { return 48000; }
  uint32_t FrameSize() const override { return 512; }
  uint32_t FrameOffset() const override { return 0; }
  uint32_t FrameContext() const override { return 0; }
};

TEST(Soundcard, SecondInitialiseReplacesTheFirstDevice) {
  Errors err;
  CtovraSampleClockMux4 mux;
  CtovraSoundcard card(&mux, &err);
  Sized first, second;
  ASSERT_EQ(card.Initialize("[dev]:0;[id]:No Sound;", nullptr), 1);
  ASSERT_EQ(card.OpenOutput(1, 2, &first), 1);
  ASSERT_EQ(card.Initialize("[dev]:0;[id]:No Sound;", nullptr), 1);
  ASSERT_EQ(card.OpenOutput(1, 2, &second), 1);
  // Starting the multiplexer reaches every device still registered with it.
  Driver drv;
  // Starting the multiplexer reaches each registered device; only the second card device is still
  // registered.
  EXPECT_EQ(mux.OnStart(&drv), 1);
  mux.OnStop();
  EXPECT_EQ(second.sized, 512u);
  EXPECT_EQ(first.sized, 0u);  // the first device is gone, not left ticking in a slot
  // After Uninitialize the slot is empty, so a new start reaches no output at all.
  card.Uninitialize();
  second.sized = 0;
  EXPECT_EQ(mux.OnStart(&drv), 1);
  EXPECT_EQ(second.sized, 0u);
  EXPECT_TRUE(err.codes.empty());
}

// Counts the blocks pulled by the device's thread; the counter is atomic because the test thread
// reads it.
struct Pulled : CtovraPCMStream {
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override {
    for (uint32_t i = 0; i < frames * channels; ++i) buffer[i] = 0.0;
    blocks.fetch_add(1);
  }
  std::atomic<int> blocks{0};
};

TEST(Soundcard, DestroyingTheCardStopsARunningDevice) {
  Errors err;
  CtovraSampleClockMux4 mux;
  Pulled main;
  {
    CtovraSoundcard card(&mux, &err);
    ASSERT_EQ(card.Initialize("[dev]:0;[id]:No Sound;", nullptr), 1);
    ASSERT_EQ(card.OpenOutput(1, 2, &main), 1);
    ASSERT_EQ(card.Start(64, 48000, &mux), 1);  // clocked through the multiplexer, as the engine does
    // Waits up to 12000 × 5 ms = 60 s for three blocks before giving up.
    for (int i = 0; i < 12000 && main.blocks.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(main.blocks.load(), 3);
  }
  // The card has gone out of scope here; the count must not move over the next 30 ms.
  int after = main.blocks.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(main.blocks.load(), after);  // nothing ticks on
  EXPECT_TRUE(err.codes.empty());
}

TEST(SoundcardConnection, ConflictsAndPackedForm) {
  struct Case {
    CtovraSoundcardConnection a, b;
    bool conflict;
  };
  // The stereo pair at 1 covers channel 2; two single channels at 5 and 6 do not meet; different
  // devices never clash.
  const Case cases[] = {
      {{0, 1, 2}, {0, 2, 1}, true},  {{0, 2, 1}, {0, 1, 2}, true},  {{0, 1, 2}, {0, 3, 2}, false},
      {{0, 1, 2}, {1, 1, 2}, false}, {{0, 5, 1}, {0, 5, 2}, true},  {{0, 5, 1}, {0, 6, 1}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.a.ConflictsWith(c.b), c.conflict) << int(c.a.first) << "/" << int(c.a.count) << " vs "
                                                  << int(c.b.first) << "/" << int(c.b.count);
  // 0 << 16 | 1 << 8 | 2 = 258, and 5 × 256 + 2 = 1282. Device −1 sets the top 16 bits, so the
  // packed value is negative.
  EXPECT_EQ(CtovraSoundcardConnection(0, 1, 2).Packed(), 258);
  EXPECT_EQ(CtovraSoundcardConnection(0, 5, 2).Packed(), 1282);
  EXPECT_LT(CtovraSoundcardConnection(-1, 1, 2).Packed(), 0);
  // Each value survives a round trip, e.g. 0x00030502 unpacks to device 3, first 5, count 2 and
  // packs back the same.
  for (int32_t p : {258, 1282, 0x00030502, CtovraSoundcardConnection(-1, 1, 2).Packed()}) {
    CtovraSoundcardConnection c(p);
    EXPECT_EQ(c.Packed(), p);
  }
  // The int16_t cast restores −1 from the top 16 bits.
  CtovraSoundcardConnection none(CtovraSoundcardConnection(-1, 3, 1).Packed());
  EXPECT_EQ(none.device, -1);
  EXPECT_EQ(none.first, 3);
  EXPECT_EQ(none.count, 1);
}

}  // namespace
}  // namespace OrvaneSDK

}  // namespace soundcard_test
