// Real ALSA output without a sound card: the test writes its own ALSA configuration with file PCMs
// over the null sink and reads back what the device played.

#include "tovrapalette/platform/linux/audio_device_linux.h"

#include <alsa/asoundlib.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tovrapalette/device/soundcard.h"
#include "tovrapalette/mixer/mixer_dj.h"
#include "tovrapalette/testing/alsa_home.h"
#include "tovrapalette/testing/captured_audio.h"
#include "tovrapalette/testing/fake_alsa_pcm.h"

namespace OrvaneSDK {
namespace {

// Six channels into six.raw, a 16-bit stereo device at 44.1 kHz into s16.raw, and a PCM that writes
// into a pipe whose program ends at once.
tarn_testing::AlsaHome g_home(
    "pcm.tarnpipe { type file slave.pcm null file \"|true\" format raw }\n" +
    tarn_testing::FilePcm("tarntest", "six.raw", 6, "TARN USB Controller") +
    "pcm.tarnfile16 { type file slave.pcm null file \"$DIR/s16.raw\" format raw }\n"
    "pcm.tarn16 {\n"
    "  type plug\n"
    "  slave { pcm tarnfile16 channels 2 rate 44100 format S16_LE }\n"
    "  hint { show on description \"TARN Sixteen\" }\n"
    "}\n");

struct Errors : CtovraErrorHandler {
  void Error(unsigned long code) override {
    std::lock_guard<std::mutex> l(m);
    codes.push_back(code);
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<unsigned long> Codes() {
    std::lock_guard<std::mutex> l(m);
    return codes;
  }
  std::mutex m;
  std::vector<unsigned long> codes;
  std::vector<std::thread::id> threads;
};

// A stereo pair of sines with its own sample counter; right = left a quarter turn later.
struct Sine : CtovraPCMStream {
  Sine(double f, double a) : freq(f), amp(a) {}
  void SetFrameSize(uint32_t, uint32_t, uint32_t r) override { rate = r; }
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override {
    for (uint32_t i = 0; i < frames; ++i, ++n)
      for (uint32_t c = 0; c < channels; ++c) buffer[i * channels + c] = Value(n, c);
  }
  double Value(uint64_t k, uint32_t c) const {
    return amp * std::sin(2.0 * M_PI * freq * double(k) / rate + 0.3 + c * M_PI / 2);
  }
  double freq, amp;
  uint32_t rate = 48000;
  std::atomic<uint64_t> n{0};  // read by the test while the DSP thread advances it
};


// A file PCM's periods that are not all silence, end to end, and the count of those that are: the
// buffer's first fill and the periods the device played as silence because their frame was late.
template <typename T>
std::vector<T> SoundingPeriods(const std::vector<char>& raw, size_t periodSamples, size_t& silent) {
  std::vector<T> pcm(raw.size() / sizeof(T));
  std::memcpy(pcm.data(), raw.data(), pcm.size() * sizeof(T));
  std::vector<T> sounding;
  silent = 0;
  for (size_t p = 0; p + periodSamples <= pcm.size(); p += periodSamples) {
    const T* q = &pcm[p];
    if (std::all_of(q, q + periodSamples, [](T x) { return x == T(0); }))
      ++silent;
    else
      sounding.insert(sounding.end(), q, q + periodSamples);
  }
  return sounding;
}

std::vector<std::pair<std::string, std::string>> Devices() {
  std::vector<std::pair<std::string, std::string>> out;
  auto fn = [](const char* name, const char* id, void* ctx) -> int {
    static_cast<decltype(out)*>(ctx)->emplace_back(name, id);
    return 1;
  };
  CtovraSoundcard::Enumerate(fn, &out, 64);
  return out;
}

TEST(AudioDeviceLinux, ListsTheConfiguredPcmUnderItsDescription) {
  auto devices = Devices();
  ASSERT_FALSE(devices.empty());
  EXPECT_EQ(devices[0].second, "[dev]:0;[id]:No Sound;");
  bool found = false;
  for (auto& d : devices)
    if (d.first == "TARN USB Controller") {
      found = true;
      EXPECT_EQ(d.second, "[dev]:64;[id]:tarntest;");
    }
  EXPECT_TRUE(found);
}

TEST(AudioDeviceLinux, SinesLandOnTheirChannelsWithNoPeriodLostOrRepeated) {
  Errors err;
  CtovraSampleClockMux4 mux;
  CtovraSoundcard card(&mux, &err);
  ASSERT_EQ(card.Initialize("[dev]:64;[id]:tarntest;", nullptr), 1);
  auto* dev = dynamic_cast<CtovraAudioDeviceLinux*>(card.Device());
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->Channels(), 6u);
  uint32_t fmin, fmax, fdef, fstep;
  card.FrameSizeRange(fmin, fmax, fdef, fstep);
  EXPECT_EQ(fmin, 64u);  // the PCM takes 1 .. 10^9 frames; the device offers its own span
  EXPECT_EQ(fmax, 8192u);
  EXPECT_EQ(fdef, 512u);
  EXPECT_EQ(fstep, 64u);

  Sine main(1000.0, 0.5), monitor(3000.0, 0.25);
  ASSERT_EQ(card.OpenOutput(1, 2, &main), 1);
  ASSERT_EQ(card.OpenOutput(5, 2, &monitor), 1);
  EXPECT_EQ(card.OpenOutput(7, 1, &main), 0);  // past the PCM's six channels
  EXPECT_EQ(err.Codes(), std::vector<unsigned long>{ERR_BADCHANNEL});
  err.codes.clear();
  const uint32_t period = 512;
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(card.Start(period, 48000, &mux), 1);
  EXPECT_EQ(dev->SampleFormat(), CtovraAlsaPcm::FMT_FLOAT);
  ASSERT_TRUE(tarn_testing::WaitForDevice([&] { return main.n.load() >= 30u * period; }));
  card.Stop();
  const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const int late = card.Overloaded();
  card.Uninitialize();  // the file is complete once the PCM is closed
  EXPECT_EQ(err.Codes(), std::vector<unsigned long>{});

  std::vector<char> raw = g_home.Read("six.raw");
  const size_t periodBytes = 6 * sizeof(float) * period;
  ASSERT_EQ(raw.size() % periodBytes, 0u) << "only whole periods are written";
  const size_t periods = raw.size() / periodBytes;
  std::vector<float> pcm(periods * period * 6);
  std::memcpy(pcm.data(), raw.data(), raw.size());
  // A paced PCM gets no more periods than the clock ran for, plus the silence it starts with: one
  // that took them as fast as the null sink swallows them would get thousands.
  EXPECT_LE(periods, 3u + 2u + static_cast<size_t>(ran * 48000.0 / period)) << "ran " << ran << " s";

  // Whatever the schedule, each period written is either silence or, whole, the next period of the
  // streams: none lost, repeated, torn or out of order. Silence is the three periods the buffer is
  // filled with before it starts and the periods the device counted late (the DSP thread had not
  // computed them in time, or had stopped before the I/O thread).
  std::vector<float> streamed;
  size_t silent = 0, mismatches = 0;
  for (size_t p = 0; p < periods; ++p) {
    const float* q = &pcm[p * period * 6];
    if (std::all_of(q, q + period * 6, [](float x) { return x == 0.0f; })) {
      ++silent;
      continue;
    }
    const uint64_t k0 = streamed.size() / 6;
    for (uint32_t i = 0; i < period; ++i) {
      const float* f = q + i * 6;
      const uint64_t k = k0 + i;
      bool ok = f[0] == float(main.Value(k, 0)) && f[1] == float(main.Value(k, 1)) && f[2] == 0.0f && f[3] == 0.0f &&
                f[4] == float(monitor.Value(k, 0)) && f[5] == float(monitor.Value(k, 1));
      if (!ok && mismatches++ == 0)
        ADD_FAILURE() << "period " << p << " frame " << i << " is not frame " << k << " of the streams";
    }
    streamed.insert(streamed.end(), q, q + period * 6);
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_LE(silent, 3u + size_t(late)) << silent << " silent periods of " << periods << ", " << late << " late";
  // Every period the streams gave reached the file, bar those a stop cuts off: the one the I/O
  // thread had taken but not yet written, and the one the DSP thread had computed ahead of it.
  const size_t played = streamed.size() / 6;
  EXPECT_LE(played, main.n.load());
  EXPECT_GE(played + 2 * period, main.n.load());
  ASSERT_GE(played, 20u * period);
  // Measured, not taken from the streams: frequency by rising zero crossings, level by RMS.
  auto measure = [&](int ch, double& hz, double& rms) {
    size_t crossings = 0, first = 0, lastX = 0;
    double sum = 0.0;
    for (size_t k = 1; k < played; ++k) {
      float a = streamed[(k - 1) * 6 + ch], b = streamed[k * 6 + ch];
      sum += double(b) * b;
      if (a < 0.0f && b >= 0.0f) {
        if (!crossings) first = k;
        lastX = k;
        ++crossings;
      }
    }
    hz = double(crossings - 1) * 48000.0 / double(lastX - first);
    rms = std::sqrt(sum / double(played - 1));
  };
  double hz, rms;
  measure(0, hz, rms);
  EXPECT_NEAR(hz, 1000.0, 2.0);
  EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.005);
  measure(5, hz, rms);
  EXPECT_NEAR(hz, 3000.0, 6.0);
  EXPECT_NEAR(rms, 0.25 / std::sqrt(2.0), 0.005);
}

// The mixer on its default connections: Main on 1-2, Monitor on 5-6. With cue on, the Monitor
// carries the same block as Main in the same period, because Main is pulled first.
TEST(AudioDeviceLinux, MixerMainAndMonitorArriveInStep) {
  Errors err;
  CtovraSampleClockMux4 mux;
  CtovraSoundcard card(&mux, &err);
  ASSERT_EQ(card.Initialize("[dev]:64;[id]:tarntest;", nullptr), 1);
  CtovraMixerDJ mixer(SRC_MIXER);
  Sine deckA(1000.0, 0.3);
  mixer.Channel(0).SetSource(&deckA);
  mixer.PostCommand(CMD_NOTEON, MidiParam(0, 1), 0);
  ASSERT_EQ(card.OpenOutput(5, 2, &mixer.Monitor()), 1);
  ASSERT_EQ(card.OpenOutput(1, 2, &mixer.Master()), 1);
  ASSERT_EQ(card.Start(1024, 48000, &mux), 1);
  // Eight periods computed: a stop cuts off at most two of them.
  ASSERT_TRUE(tarn_testing::WaitForDevice([&] { return deckA.n.load() >= 8u * 1024; }));
  card.Stop();
  card.Uninitialize();
  EXPECT_TRUE(err.Codes().empty());
  size_t silent = 0;
  const std::vector<float> pcm = SoundingPeriods<float>(g_home.Read("six.raw"), 6 * 1024, silent);
  const size_t frames = pcm.size() / 6;
  ASSERT_GE(frames, 4u * 1024) << silent << " silent periods";
  double energy = 0.0;
  size_t differ = 0;
  for (size_t k = 0; k < frames; ++k) {
    const float* f = &pcm[k * 6];
    energy += double(f[0]) * f[0];
    if (f[0] != f[4] || f[1] != f[5]) ++differ;
  }
  EXPECT_EQ(differ, 0u);
  EXPECT_GT(energy / double(frames), 0.01);
}

TEST(AudioDeviceLinux, RefusedRatesAndFrameSizesAndSixteenBitOutput) {
  Errors err;
  CtovraSoundcard card(nullptr, &err);
  ASSERT_EQ(card.Initialize("[dev]:64;[id]:tarn16;", nullptr), 1);
  EXPECT_EQ(card.SampleRateSupported(44100), 1);
  EXPECT_EQ(card.SampleRateSupported(48000), 0);
  Sine s(441.0, 0.5);
  EXPECT_EQ(card.OpenOutput(5, 2, &s), 0);  // a two-channel PCM
  EXPECT_EQ(err.Codes(), std::vector<unsigned long>{ERR_BADCHANNEL});
  ASSERT_EQ(card.OpenOutput(1, 2, &s), 1);

  struct Case {
    uint32_t frames, rate;
    unsigned long code;
  };
  for (const Case& c : {Case{512, 48000, ERR_SAMPLERATE}, Case{32, 44100, ERR_FRAMESIZE},
                        Case{16384, 44100, ERR_FRAMESIZE}}) {
    err.codes.clear();
    EXPECT_EQ(card.Start(c.frames, c.rate), 0);
    EXPECT_EQ(err.Codes(), std::vector<unsigned long>{c.code}) << c.frames << " at " << c.rate;
    EXPECT_EQ(card.Device()->IsRunning(), 0);
  }

  err.codes.clear();
  s.n = 0;
  ASSERT_EQ(card.Start(441, 44100), 1);
  // Seven periods computed: a stop cuts off at most two of them.
  ASSERT_TRUE(tarn_testing::WaitForDevice([&] { return s.n.load() >= 7u * 441; }));
  card.Stop();
  const int late = card.Overloaded();
  card.Uninitialize();
  EXPECT_TRUE(err.Codes().empty());
  // The periods that sound are the stream's, in order from its first frame; the others are the
  // buffer's first fill and the periods the device counted late.
  size_t silent = 0;
  const std::vector<int16_t> pcm = SoundingPeriods<int16_t>(g_home.Read("s16.raw"), 2 * 441, silent);
  const size_t frames = pcm.size() / 2;
  EXPECT_LE(silent, 3u + size_t(late)) << late << " late";
  ASSERT_GE(frames, 441u * 5) << silent << " silent periods";
  for (size_t k = 0; k < frames; ++k)
    for (uint32_t c = 0; c < 2; ++c)
      ASSERT_NEAR(pcm[k * 2 + c] / 32767.0, s.Value(k, c), 1.0 / 32767.0) << k << "/" << c;
}

TEST(AudioDeviceLinux, UnknownPcmIsNoDevice) {
  Errors err;
  CtovraSoundcard card(nullptr, &err);
  EXPECT_EQ(card.Initialize("[dev]:64;[id]:tarn_no_such_pcm;", nullptr), 0);
  EXPECT_EQ(err.Codes(), std::vector<unsigned long>{ERR_NODEVICE});
}

TEST(AudioDeviceLinux, ConvertsToEachFormatClipped) {
  const float in[] = {1.0f, -1.0f, 0.5f, 2.0f, -3.0f, 0.0f};
  struct Case {
    CtovraAlsaPcm::Format format;
    std::vector<unsigned char> bytes;
  };
  const Case cases[] = {
      {CtovraAlsaPcm::FMT_S16_LE,
       {0xFF, 0x7F, 0x01, 0x80, 0x00, 0x40, 0xFF, 0x7F, 0x01, 0x80, 0x00, 0x00}},
      {CtovraAlsaPcm::FMT_S24_3LE,
       {0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x80, 0x00, 0x00, 0x40, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00}},
      {CtovraAlsaPcm::FMT_S32_LE, {0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40,
                                   0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> out(c.bytes.size(), 0xAA);
    CtovraAudioDeviceLinux::ConvertFrames(out.data(), in, 6, c.format);
    EXPECT_EQ(out, c.bytes) << int(c.format);
  }
  float f[6];
  CtovraAudioDeviceLinux::ConvertFrames(f, in, 6, CtovraAlsaPcm::FMT_FLOAT);
  EXPECT_EQ(std::memcmp(f, in, sizeof f), 0);  // native floats go through untouched
}

// The pipe's reader has gone: the PCM's writes raise SIGPIPE, whose default action ends the
// process. The device reports the loss instead, once, and the thread that started and stopped it
// keeps its signal mask, with no SIGPIPE left pending on it.
TEST(AudioDeviceLinux, BrokenPipeIsDeviceLossNotTheEndOfTheProcess) {
  struct sigaction action {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
  ASSERT_EQ(action.sa_handler, SIG_DFL);
  Errors err;
  CtovraSoundcard card(nullptr, &err);
  ASSERT_EQ(card.Initialize("[dev]:64;[id]:tarnpipe;", nullptr), 1);
  Sine s(1000.0, 0.5);
  ASSERT_EQ(card.OpenOutput(1, 2, &s), 1);
  ASSERT_EQ(card.Start(512, 48000), 1);
  ASSERT_TRUE(tarn_testing::WaitForDevice([&] { return !err.Codes().empty(); }));
  card.Stop();
  card.Uninitialize();
  EXPECT_EQ(err.Codes(), std::vector<unsigned long>{ERR_DEVICELOST});
  sigset_t mask, pending;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// ---- device loss through a fake PCM -------------------------------------------------------------

struct FakeState {
  std::atomic<int> writes{0};
  std::atomic<int> failAfter{12};
  std::atomic<int> paced{1};
  std::atomic<int> avails{0};
  std::atomic<int> availFailAfter{1 << 30};
  std::atomic<int> underrunAt{-1};  // the write that finds the hardware run dry
  std::atomic<int> brokenPipeAt{-1};  // the write that meets a pipe without reader
  std::thread::id ioThread;
  std::mutex m;
};
FakeState g_fake;

// Paced, or clocked like a card: the hardware frees a period every period's time and says so through
// a descriptor the I/O thread polls (a timer here).
class FakePcm : public tarn_testing::FakeAlsaPcm {
 public:
  FakePcm() : FakeAlsaPcm(2) {}
  ~FakePcm() override {
    if (m_timer >= 0) close(m_timer);
  }
  unsigned long Configure(uint32_t channels, uint32_t rate, uint32_t period, Format& format,
                          uint32_t& buffer) override {
    m_period = period;
    if (!g_fake.paced.load() && m_timer < 0) {
      m_timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
      const long ns = long(uint64_t(period) * 1000000000ull / rate);
      itimerspec every{{0, ns}, {0, ns}};
      timerfd_settime(m_timer, 0, &every, nullptr);
    }
    return FakeAlsaPcm::Configure(channels, rate, period, format, buffer);
  }
  int PollDescriptors(pollfd* fds, int space) override {
    if (m_timer < 0 || space < 1) return 0;
    fds[0] = {m_timer, POLLIN, 0};
    return 1;
  }
  long Write(const void*, uint32_t frames) override {
    m_free -= std::min<long>(m_free, frames);
    int n = g_fake.writes.fetch_add(1);
    if (n >= 2) {  // past the prefill, writes come from the I/O thread
      std::lock_guard<std::mutex> l(g_fake.m);
      g_fake.ioThread = std::this_thread::get_id();
    }
    if (n >= g_fake.failAfter.load()) return -ENODEV;
    if (n == g_fake.underrunAt.load()) return -EPIPE;
    if (n == g_fake.brokenPipeAt.load()) {
      // As a file PCM's write into a pipe whose program has ended: SIGPIPE on this thread, and a
      // failure that reads as an underrun.
      int fds[2];
      if (pipe(fds) == 0) {
        close(fds[0]);
        ssize_t r = write(fds[1], "x", 1);
        (void)r;
        close(fds[1]);
      }
      return -EPIPE;
    }
    return frames;
  }
  long Avail() override {
    if (g_fake.avails.fetch_add(1) >= g_fake.availFailAfter.load()) return -ENODEV;
    if (m_timer < 0) return 1 << 20;
    uint64_t ticks = 0;
    if (read(m_timer, &ticks, sizeof ticks) == sizeof ticks) m_free += long(ticks * m_period);
    return m_free;
  }
  int Recover(int err) override { return err == -EPIPE ? 0 : err; }
  int Paced() override { return g_fake.paced.load(); }

 private:
  int m_timer = -1;
  uint32_t m_period = 0;
  long m_free = 0;  // frames the hardware has played and not been given again, I/O thread only
};

TEST(AudioDeviceLinux, DeviceLossIsReportedOnceAwayFromTheIoThread) {
  // The loss shows either in a write or, on a PCM the hardware clocks, already in the count of free
  // frames asked for before writing; or a write breaks a pipe and fails as an underrun would.
  struct Case {
    int paced, writeFailsAfter, availFailsAfter, brokenPipeAt;
  } const cases[] = {{1, 12, 1 << 30, -1}, {0, 1 << 30, 10, -1}, {1, 1 << 30, 1 << 30, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    g_fake.writes = 0;
    g_fake.avails = 0;
    g_fake.paced = c.paced;
    g_fake.failAfter = c.writeFailsAfter;
    g_fake.availFailAfter = c.availFailsAfter;
    g_fake.underrunAt = -1;
    g_fake.brokenPipeAt = c.brokenPipeAt;
    CtovraAudioDeviceLinux::SetPcmFactory([]() -> CtovraAlsaPcm* { return new FakePcm(); });
    Errors err;
    auto card = std::make_unique<CtovraSoundcard>(nullptr, &err);
    ASSERT_EQ(card->Initialize("[dev]:64;[id]:fake;", nullptr), 1);
    uint32_t fmin, fmax, fdef, fstep;
    card->FrameSizeRange(fmin, fmax, fdef, fstep);  // the PCM reports 32 .. 16384
    EXPECT_EQ(fmin, 64u);
    EXPECT_EQ(fmax, 8192u);
    EXPECT_EQ(fdef, 512u);
    EXPECT_EQ(fstep, 64u);
    Sine s(1000.0, 0.5);
    ASSERT_EQ(card->OpenOutput(1, 2, &s), 1);
    ASSERT_EQ(card->Start(256, 48000), 1);
    ASSERT_TRUE(tarn_testing::WaitForDevice([&] { return !err.Codes().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a second report, which must not come
    EXPECT_EQ(err.Codes(), std::vector<unsigned long>{ERR_DEVICELOST});
    {
      std::lock_guard<std::mutex> l(g_fake.m);
      ASSERT_FALSE(err.threads.empty());
      EXPECT_NE(err.threads[0], g_fake.ioThread);
      EXPECT_NE(err.threads[0], std::this_thread::get_id());
    }
    // Stopping a device whose I/O has ended must come back.
    auto stopped = std::async(std::launch::async, [&] {
      card->Stop();
      card.reset();
    });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    CtovraAudioDeviceLinux::SetPcmFactory(nullptr);
  }
}

// A period is late when its frame was not computed by the time the period began, or when the
// hardware ran dry and waited: on the paced PCM a frame still being computed while the I/O thread
// wrote two more periods (so at least one of them went out as silence), on the clocked one an
// underrun reported by a write. Counts, not times: the stall lasts until the writes show it, on
// any schedule.
TEST(AudioDeviceLinux, SlowFramesAndUnderrunsAreCountedLate) {
  struct SlowSine : Sine {
    using Sine::Sine;
    void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override {
      if (stallAt.load() == reads.fetch_add(1)) {
        const int from = g_fake.writes.load();
        stalled = tarn_testing::WaitForDevice([&] { return g_fake.writes.load() >= from + 2; });
      }
      Sine::ReadSamples(buffer, frames, channels);
    }
    std::atomic<bool> stalled{true};
    std::atomic<int> reads{0}, stallAt{-1};
  };
  struct Case {
    int paced, stallAt, underrunAt;
  } const cases[] = {{1, 20, -1}, {0, -1, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paced);
    g_fake.writes = 0;
    g_fake.avails = 0;
    g_fake.paced = c.paced;
    g_fake.failAfter = 1 << 30;
    g_fake.availFailAfter = 1 << 30;
    g_fake.underrunAt = c.underrunAt;
    g_fake.brokenPipeAt = -1;
    CtovraAudioDeviceLinux::SetPcmFactory([]() -> CtovraAlsaPcm* { return new FakePcm(); });
    Errors err;
    CtovraSoundcard card(nullptr, &err);
    ASSERT_EQ(card.Initialize("[dev]:64;[id]:fake;", nullptr), 1);
    SlowSine s(1000.0, 0.5);
    s.stallAt = c.stallAt;
    ASSERT_EQ(card.OpenOutput(1, 2, &s), 1);
    ASSERT_EQ(card.Start(256, 48000), 1);
    ASSERT_TRUE(tarn_testing::WaitForDevice([&] { return s.reads.load() >= 40 && g_fake.writes.load() >= 40; }));
    EXPECT_TRUE(s.stalled.load());
    EXPECT_GE(card.Overloaded(), 1);
    card.Stop();
    card.Uninitialize();
    EXPECT_EQ(err.Codes(), std::vector<unsigned long>{});
    CtovraAudioDeviceLinux::SetPcmFactory(nullptr);
  }
}

}  // namespace
}  // namespace OrvaneSDK
