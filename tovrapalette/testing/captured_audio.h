#pragma once
// What playback tests ask of the audio a device wrote: the longest quiet stretch in a capture, and a
// wait for the device threads to give what a test needs.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <thread>
#include <vector>

namespace tarn_testing {

// The longest run of the first channel pair below -53 dBFS from a frame on, in seconds, looked at in
// 10 ms pieces of interleaved frames of `channels` samples at `rate`.
inline double LongestQuiet(const std::vector<float>& pcm, size_t from, size_t channels, size_t rate) {
  const size_t frames = pcm.size() / channels, piece = rate / 100;
  const double quiet = std::pow(10.0, -53.0 / 20.0);
  size_t longest = 0, run = 0;
  for (size_t at = from; at + piece <= frames; at += piece) {
    double peak = 0;
    for (size_t k = at; k < at + piece; ++k)
      peak = std::max({peak, std::fabs(double(pcm[k * channels])), std::fabs(double(pcm[k * channels + 1]))});
    run = peak < quiet ? run + piece : 0;
    longest = std::max(longest, run);
  }
  return double(longest) / double(rate);
}

// The captured frames without the periods that are wholly silent: the buffer's first fill, the
// deck before it plays and in its pause, and the periods the device played as silence because
// their frame was computed late (that frame then follows in the next period, so what is left is
// the deck's output without a gap).
inline std::vector<float> WithoutSilentPeriods(const std::vector<float>& pcm, size_t periodSamples) {
  std::vector<float> out;
  for (size_t p = 0; p + periodSamples <= pcm.size(); p += periodSamples)
    if (std::any_of(pcm.begin() + long(p), pcm.begin() + long(p + periodSamples), [](float x) { return x != 0.0f; }))
      out.insert(out.end(), pcm.begin() + long(p), pcm.begin() + long(p + periodSamples));
  return out;
}

// Waits for what a test needs from the device threads, however long a loaded machine takes to give
// it; the bound only keeps a broken deck or device from hanging the run.
template <typename Pred>
bool WaitForDevice(Pred done) {
  const auto hang = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > hang) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tarn_testing
