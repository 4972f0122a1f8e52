#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tovrapalette/dsp/play_control.h"
#include "tovrapalette/dsp/sample_events.h"
#include "tovrapalette/dsp/transport_digital.h"
#include "tovrapalette/dsp/transport_digital_fake_source.h"

namespace {

using OrvaneSDK::CtovraPlayControl;
using OrvaneSDK::CtovraSampleEvents;
using OrvaneSDK::CtovraTransportDigital;
using tarn_testing::RampDecoder;
using tarn_testing::SpyStage;

// Counts the 64-frame fade-out reads and notes how many there were when the stream was stopped.
class FadeSpy : public SpyStage {
 public:
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override {
    SpyStage::ReadSamples(buffer, frames, channels);
    if (frames == CtovraPlayControl::kRampFrames) fades.fetch_add(1);
  }
  void Stop() override {
    fadesAtStop.store(fades.load());
    SpyStage::Stop();
  }
  std::atomic<int> fades{0};
  std::atomic<int> fadesAtStop{-1};
};

// A loop between two triggers, as the loop deck sets it up: the end fires forward, the start in
// reverse, and each jumps to the other boundary from the audio thread.
constexpr int64_t kLoopStart = 150000;
constexpr int64_t kLoopEnd = 160000;
int OnLoopEdge(unsigned short index, void* data) {
  static_cast<CtovraSampleEvents*>(data)->SetPosition(index == 1 ? kLoopStart : kLoopEnd);
  return 1;
}

TEST(PlayControlMt, StopsWaitForTheirFadeWhileBothThreadsDriveTheChain) {
  constexpr uint32_t kFrames = 256;
  constexpr uint32_t kChannels = 2;
  RampDecoder decoder{kChannels};
  CtovraSampleEvents events;
  CtovraTransportDigital transport;
  FadeSpy spy;
  CtovraPlayControl control;
  events.SetSource(&decoder);
  events.SetOnEventCallback(&OnLoopEdge, &events);
  events.SetEvent(0, OrvaneSDK::smplEventTriggReverse, 0, 0);
  events.EventPosition(0, kLoopStart);
  events.SetEvent(1, OrvaneSDK::smplEventTriggForward, 0, 0);
  events.EventPosition(1, kLoopEnd);
  transport.SetSource(&events);
  spy.SetSource(&transport);
  control.SetSource(&spy);
  control.SetStream(&spy);
  control.SetFrameSize(kFrames, kChannels, 48000);
  control.SetPosition(100000);

  std::atomic<bool> quit{false};
  std::atomic<int64_t> blocks{0};
  std::thread dsp([&] {
    std::vector<double> out(kFrames * kChannels);
    while (!quit.load()) {
      control.ReadSamples(out.data(), kFrames, kChannels);
      blocks.fetch_add(1);
    }
  });
  // A failing assertion returns from the test: the audio thread is still ended and joined.
  struct Joiner {
    std::atomic<bool>& quit;
    std::thread& thread;
    ~Joiner() {
      quit.store(true);
      if (thread.joinable()) thread.join();
    }
  } joiner{quit, dsp};
  auto waitBlocks = [&](int n) {
    const int64_t target = blocks.load() + n;
    while (blocks.load() < target) std::this_thread::yield();
  };

  const int32_t speeds[] = {100000000, 0, 50000000, -100000000, -10000000};
  constexpr int kCycles = 200;
  for (int i = 0; i < kCycles; ++i) {
    control.Start();
    // Blocks read since Start do not prove that a read took the request; the stream's start does.
    while (spy.starts.load() < i + 1) std::this_thread::yield();
    waitBlocks(1);
    transport.Speed(speeds[i % 5]);
    control.SetPosition(100000 + 5000 * (i % 20));
    events.Enabled(0, i % 2);
    events.Enabled(1, 1);
    transport.DigitalStep(i % 7 - 3);
    waitBlocks(i % 3);
    if (i % 4 == 0) events.ChangeDirection();
    control.Stop();
    ASSERT_EQ(spy.stops.load(), i + 1) << "cycle " << i;
    // The stream was stopped only after this cycle's fade-out had been read.
    ASSERT_EQ(spy.fadesAtStop.load(), i + 1) << "cycle " << i;
    ASSERT_EQ(control.IsRunning(), 0);
  }
  quit.store(true);
  dsp.join();
  EXPECT_EQ(spy.starts.load(), kCycles);
  EXPECT_EQ(spy.fades.load(), kCycles);
}

}  // namespace
