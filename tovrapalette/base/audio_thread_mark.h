#pragma once
// A hook the audio threads call around each frame they compute, so that a test can watch what the
// real-time path does (allocations, locks, waits, file I/O) while it runs. Null unless a test
// installs one: production pays one relaxed load and a branch per frame.

#include <atomic>

namespace OrvaneSDK {

// entering is 1 before the frame's work, 0 after it, on the audio thread itself.
using AudioThreadMarkFn = void (*)(int entering);

extern std::atomic<AudioThreadMarkFn> g_pfnAudioThreadMark;

inline void MarkAudioThread(int entering) {
  if (AudioThreadMarkFn fn = g_pfnAudioThreadMark.load(std::memory_order_relaxed)) fn(entering);
}

// Marks the current scope as audio-thread work.
struct AudioThreadScope {
  AudioThreadScope() { MarkAudioThread(1); }
  ~AudioThreadScope() { MarkAudioThread(0); }
  AudioThreadScope(const AudioThreadScope&) = delete;
  AudioThreadScope& operator=(const AudioThreadScope&) = delete;
};

}  // namespace OrvaneSDK
