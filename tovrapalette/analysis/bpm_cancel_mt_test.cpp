// Cancel comes from another thread while the analysis runs on its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tovrapalette/analysis/testing/beat_signals.h"
#include "tovrapalette/analysis/testing/fake_input.h"
#include "tovrapalette/analysis/work_file.h"
#include "tovrapalette/testing/temp_dir.h"

using namespace tarn_testing;

namespace {

TEST(BpmCancelMt, CancelFromAnotherThreadStopsTheScan) {
  TempDir dir;
  BeatSpec spec;
  spec.seconds = 30;
  FakeInputExtract x;
  x.SetSignal(MakeBeats(spec), 44100);
  std::atomic<int> reads{0};
  std::atomic<bool> cancelled{false};
  x.Decoder().onRead = [&] {
    reads.fetch_add(1);
    // Hold the reads back until the other thread has cancelled, so that the cancel lands mid-scan.
    if (reads.load() > 3)
      while (!cancelled.load()) std::this_thread::yield();
  };
  std::thread canceller([&] {
    while (reads.load() < 3) std::this_thread::yield();
    x.Cancel();
    cancelled.store(true);
  });
  const std::string beat = dir.file("grid");
  EXPECT_EQ(0, x.BpmScanWithSyncFile(nullptr, "clicks", beat.c_str(), nullptr, 0));
  canceller.join();
  EXPECT_EQ(OrvaneSDK::CtovraBPMExtract::kStatusCancelled, x.Status());
  EXPECT_NE(0, access(beat.c_str(), F_OK));
  EXPECT_NE(0, access(OrvaneSDK::WorkFilePath("tvrMwnd.tmp").c_str(), F_OK));
  EXPECT_NE(0, access(OrvaneSDK::WorkFilePath("tvrEnv.tmp").c_str(), F_OK));
  // The next scan is not held back by the old cancel.
  x.Decoder().onRead = nullptr;
  EXPECT_GT(x.BpmScanWithSyncFile(nullptr, "clicks", beat.c_str(), nullptr, 0), 0);
  EXPECT_GE(x.Status(), 0);
}

}  // namespace
