#pragma once
// The audio-thread checker for tests and benchmarks. Linked into a test program (target
// rt_checker), it counts what the audio threads must never do: allocate or free, lock a mutex, wait
// on a condition or semaphore, sleep, or do blocking file I/O. Install() hooks the device threads'
// frame marks (see tovrapalette/base/audio_thread_mark.h); a thread is watched only while it
// computes a frame. The first few calls keep their stack for the report.

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tovrapalette/base/audio_thread_mark.h"
#include "tovrapalette/testing/rt_checker_hooks.h"

namespace tarn_testing {

class RtChecker {
 public:
  enum Kind { kAlloc = RT_ALLOC, kLock = RT_LOCK, kWait = RT_WAIT, kSleep = RT_SLEEP, kFileIo = RT_FILEIO };

  RtChecker() {
    rt_reset();
    OrvaneSDK::g_pfnAudioThreadMark.store(&rt_mark);
  }
  ~RtChecker() { OrvaneSDK::g_pfnAudioThreadMark.store(nullptr); }
  RtChecker(const RtChecker&) = delete;
  RtChecker& operator=(const RtChecker&) = delete;

  static bool Watches(Kind k) { return rt_interposes(k) != 0; }
  static const char* Name(int k) {
    static const char* const names[] = {"allocation", "lock", "wait", "sleep", "file I/O"};
    return k >= 0 && k < RT_KINDS ? names[k] : "?";
  }
  unsigned long long Count(Kind k) const { return rt_count(k); }
  unsigned long long Total() const {
    unsigned long long n = 0;
    for (int k = 0; k < RT_KINDS; ++k) n += rt_count(k);
    return n;
  }
  void Reset() { rt_reset(); }
  // Frames (marked scopes) watched since the last reset.
  unsigned long long Frames() const { return rt_marks(); }

  // Every kind's count and the stacks of the first calls, for a failing test's message.
  std::string Report() const {
    std::string out = "frames watched: " + std::to_string(rt_marks()) + "\n";
    for (int k = 0; k < RT_KINDS; ++k)
      out += std::string(Name(k)) + ": " + std::to_string(rt_count(k)) + (rt_interposes(k) ? "" : " (not watched)") + "\n";
    const RtStack* stacks = nullptr;
    int n = rt_stacks(&stacks);
    for (int i = 0; i < n; ++i) {
      out += "-- " + std::string(Name(stacks[i].kind)) + " on the audio thread:\n";
      char** lines = backtrace_symbols(stacks[i].frames, stacks[i].depth);
      for (int f = 1; lines && f < stacks[i].depth; ++f) out += "   " + Demangle(lines[f]) + "\n";
      free(lines);
    }
    return out;
  }

 private:
  // "binary(_ZN...+0x12) [0x...]" with the mangled name made readable.
  static std::string Demangle(const char* line) {
    std::string s(line);
    size_t open = s.find('('), plus = s.find('+', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
    std::string mangled = s.substr(open + 1, plus - open - 1);
    int status = 0;
    char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status == 0 && name) s = s.substr(0, open + 1) + name + s.substr(plus);
    free(name);
    return s;
  }
};

// Marks a scope on the current thread as audio-thread work (a test pulling audio by hand).
struct RtAudioScope {
  RtAudioScope() { rt_mark(1); }
  ~RtAudioScope() { rt_mark(0); }
};

}  // namespace tarn_testing
