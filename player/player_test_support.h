#pragma once
// A deck on a real cached reader with test tracks made by libsndfile, an event log and a manual
// audio pump: the test pulls the deck's output itself, or lets a pump thread pull it like a device.

#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recordcase/track.h"
#include "tovrapalette/base/thread.h"
#include "tovrapalette/stream/pcm_stream.h"
#include "player/player_simple.h"
#include "tovrapalette/testing/temp_dir.h"

namespace player_testing {

// A stream between the deck and the mixer that counts the frames it passes and those of them that
// sound (either channel of the first pair off silence), so that a test steps on by frames played,
// not by time, however a loaded machine schedules the threads.
struct Counting : OrvaneSDK::CtovraPCMStreamFilter {
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override {
    OrvaneSDK::CtovraPCMStreamFilter::ReadSamples(buffer, frames, channels);
    const uint32_t last = channels > 1 ? 1 : 0;
    uint64_t sounding = 0;
    for (uint32_t i = 0; i < frames; ++i)
      for (uint32_t c = 0; c <= last; ++c)
        if (std::fabs(buffer[size_t(i) * channels + c]) > 1e-6) {
          ++sounding;
          break;
        }
    pulled.fetch_add(frames);
    heard.fetch_add(sounding);
  }
  std::atomic<uint64_t> pulled{0}, heard{0};
};


using namespace OrvaneSDK;
using Orvane::Recordcase::OVTrack;
using Orvane::Recordcase::OVTrackImpl;

struct Event {
  uint32_t code;
  uintptr_t p1, p2;
};

class EventLog : public ItovraEventHandler {
 public:
  void OnEvent(uint32_t, uint32_t code, uintptr_t p1, uintptr_t p2) override {
    std::lock_guard<std::mutex> l(m_mutex);
    m_events.push_back({code, p1, p2});
  }
  std::vector<Event> Take() {
    std::lock_guard<std::mutex> l(m_mutex);
    std::vector<Event> e;
    e.swap(m_events);
    return e;
  }
  std::vector<uint32_t> TakeCodes() {
    std::vector<uint32_t> c;
    for (const Event& e : Take())
      if (e.code != EVT_IDLEDONE && e.code != PLYEVT_PEAK && e.code != PLYEVT_GAIN) c.push_back(e.code);
    return c;
  }
  bool WaitFor(uint32_t code, int ms = 60000) {
    for (int i = 0; i < ms; ++i) {
      {
        std::lock_guard<std::mutex> l(m_mutex);
        for (const Event& e : m_events)
          if (e.code == code) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  std::mutex m_mutex;
  std::vector<Event> m_events;
};

// Writes a 16-bit file whose samples come from fn(frame, channel).
inline void WriteWav(const std::string& path, int rate, int channels, int64_t frames,
                     const std::function<double(int64_t, int)>& fn) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return;
  std::vector<double> block(4096 * channels);
  for (int64_t done = 0; done < frames;) {
    int64_t n = std::min<int64_t>(4096, frames - done);
    for (int64_t i = 0; i < n; ++i)
      for (int c = 0; c < channels; ++c) block[i * channels + c] = fn(done + i, c);
    sf_writef_double(f, block.data(), n);
    done += n;
  }
  sf_close(f);
}

inline OVTrack* MakeTrack(const std::string& path) {
  OVTrackImpl* t = nullptr;
  if (OVTrackImpl::Create(path.c_str(), &t) != 0) return nullptr;
  return t;
}

// The reference clock that the deck's played rule reads, stepped by the test.
inline std::atomic<double>& FakeNow() {
  static std::atomic<double> now{1000.0};
  return now;
}
inline double FakeClock() { return FakeNow().load(); }

struct DeckRig {
  static constexpr uint32_t kBlock = 512;

  explicit DeckRig(uint32_t rate = 44100, uint32_t sourceId = SRC_PLAYERA, unsigned short cues = 3)
      : rate(rate), deck(sourceId, cues) {
    deck.RegisterHandler(&events);
    deck.Output()->SetFrameSize(kBlock, 2, rate);
  }
  ~DeckRig() { StopPump(); }

  std::string Wav(const std::string& name, int rate, int channels, int64_t frames,
                  const std::function<double(int64_t, int)>& fn) {
    std::string path = dir.file(name);
    WriteWav(path, rate, channels, frames, fn);
    return path;
  }

  // Loads through the deck's command, as the engine does; returns the track (still referenced by
  // the test: the deck got its own reference).
  OVTrack* Load(const std::string& path) {
    OVTrack* t = MakeTrack(path);
    if (!t) return nullptr;
    t->Retain();
    deck.OnCommand(PLYCMD_LOAD, reinterpret_cast<uintptr_t>(t), 0);
    return t;
  }

  bool WaitCached(int64_t readerFrame, uint32_t frames, int ms = 60000) {
    for (int i = 0; i < ms; ++i) {
      if (deck.Reader().IsSampleInCache(readerFrame, frames)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  std::vector<double> Pull(uint32_t frames) {
    std::vector<double> out(size_t(frames) * 2);
    for (uint32_t done = 0; done < frames; done += kBlock)
      deck.Output()->ReadSamples(out.data() + size_t(done) * 2, kBlock, 2);
    return out;
  }

  // A thread that pulls the output like a device would, keeping everything it got; it pauses
  // `pause` after each block (the default runs far faster than real time).
  void StartPump(std::chrono::microseconds pause = std::chrono::microseconds(500)) {
    pumping = true;
    pump = std::thread([this, pause] {
      std::vector<double> block(kBlock * 2);
      while (pumping.load()) {
        deck.Output()->ReadSamples(block.data(), kBlock, 2);
        {
          std::lock_guard<std::mutex> l(pumped_mutex);
          pumped.insert(pumped.end(), block.begin(), block.end());
        }
        std::this_thread::sleep_for(pause);
      }
    });
  }
  void StopPump() {
    pumping = false;
    if (pump.joinable()) pump.join();
  }

  uint32_t rate;
  tarn_testing::TempDir dir;
  EventLog events;
  CtovraPlayerSimple deck;
  std::thread pump;
  std::atomic<bool> pumping{false};
  std::mutex pumped_mutex;
  std::vector<double> pumped;
};

}  // namespace player_testing
