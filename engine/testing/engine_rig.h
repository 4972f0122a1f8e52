#pragma once
// Scaffolding of the engine tests: one engine on a library file in a private folder, a log of every
// event of the engine and of the parts it owns, the desktop's idle tick played by hand, and
// generated tracks added to the library through the record case.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "player/player_codes.h"
#include "recordcase/reader.h"
#include "recordcase/recordcase.h"
#include "recordcase/track.h"
#include "recordcase/testing/recordcase_events.h"
#include "tovrapalette/analysis/testing/beat_signals.h"
#include "tovrapalette/testing/temp_dir.h"

namespace engine_testing {

using namespace OrvaneSDK;
using namespace Orvane::Recordcase;

// The file path of a track's location ("file://localhost/..." in the library).
inline std::string Path(const std::string& location) {
  const std::string prefix = "file://localhost";
  return location.rfind(prefix, 0) == 0 ? location.substr(prefix.size()) : location;
}

struct Event {
  uint32_t source, code;
  uintptr_t p1, p2;
  std::string text;  // the text an event carries in p1 (device names, output entries, the library's path)
  std::string track; // the location of the track an event carries (p1; p2 of a failed load)
  std::string text2; // the text an event carries in p2 (why the library could not be opened)
};

// Every event of the engine, the decks, the mixer, the reader and the record case, in arrival order.
class Log : public ItovraEventHandler {
 public:
  void OnEvent(uint32_t source, uint32_t code, uintptr_t p1, uintptr_t p2) override {
    Event e{source, code, p1, p2, {}, {}, {}};
    if (source == SRC_ENGINE && (code == ENGEVT_SOUNDCARDADD || code == ENGEVT_OUTPUTADD) && p1)
      e.text = reinterpret_cast<const char*>(p1);
    if (source == SRC_ENGINE && code == ENGEVT_LIBRARYFAILED) {
      if (p1) e.text = reinterpret_cast<const char*>(p1);
      if (p2) e.text2 = reinterpret_cast<const char*>(p2);
    }
    const bool carriesTrack = (source == SRC_ENGINE && code == ENGEVT_AUTOPLAYNEXT) ||
                              ((source == SRC_PLAYERA || source == SRC_PLAYERB) && code == PLYEVT_LOADED);
    if (carriesTrack && p1) e.track = Path(reinterpret_cast<OVTrack*>(p1)->Location());
    // A failed load names its track in p2.
    if ((source == SRC_PLAYERA || source == SRC_PLAYERB) && code == PLYEVT_LOADFAILED && p2)
      e.track = Path(reinterpret_cast<OVTrack*>(p2)->Location());
    std::lock_guard<std::mutex> l(m_mutex);
    m_events.push_back(std::move(e));
    m_cv.notify_all();
  }
  size_t Size() {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_events.size();
  }
  std::vector<Event> Events(size_t from = 0) {
    std::lock_guard<std::mutex> l(m_mutex);
    return from < m_events.size() ? std::vector<Event>(m_events.begin() + long(from), m_events.end())
                                  : std::vector<Event>{};
  }
  std::vector<Event> Of(uint32_t source, std::vector<uint32_t> codes, size_t from = 0) {
    std::vector<Event> v;
    for (Event& e : Events(from))
      if (e.source == source && std::find(codes.begin(), codes.end(), e.code) != codes.end()) v.push_back(e);
    return v;
  }
  // Index just past the first matching event at or after `from`; 0 when none came in time (the
  // bound only keeps a broken build from hanging).
  size_t WaitFor(uint32_t source, uint32_t code, size_t from = 0, int seconds = 60,
                 const std::function<void()>& tick = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      {
        std::unique_lock<std::mutex> l(m_mutex);
        for (size_t i = from; i < m_events.size(); ++i)
          if (m_events[i].source == source && m_events[i].code == code) return i + 1;
        if (std::chrono::steady_clock::now() > deadline) return 0;
        m_cv.wait_for(l, std::chrono::milliseconds(tick ? 33 : 100));
      }
      if (tick) tick();
    }
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Event> m_events;
};

// A generated stereo WAV; fn(frame, channel) gives each sample.
inline bool WriteStereoWav(const std::string& path, int rate, int64_t frames,
                           const std::function<double(int64_t, int)>& fn) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  std::vector<short> buf(size_t(frames) * 2);
  for (int64_t k = 0; k < frames; ++k)
    for (int c = 0; c < 2; ++c) buf[size_t(k) * 2 + size_t(c)] = short(std::lround(fn(k, c) * 32767.0));
  sf_writef_short(f, buf.data(), frames);
  sf_close(f);
  return true;
}

// A click track at a tempo, at 44.1 kHz, beginning after two seconds of silence; `tail` seconds of
// silence follow its last click.
inline bool WriteBeatWav(const std::string& path, double bpm, double seconds, double tail = 0) {
  tarn_testing::BeatSpec spec;
  spec.bpm = bpm;
  spec.seconds = seconds;
  spec.rate = 44100;
  spec.drums = false;
  spec.leadSeconds = 2.0;
  std::vector<float> samples = tarn_testing::MakeBeats(spec);
  samples.resize(samples.size() + size_t(tail * 44100), 0.0f);
  return tarn_testing::WriteWav(path, samples, 44100, 2);
}

struct EngineRig {
  tarn_testing::TempDir dir;
  std::string library = dir.file("library.ovl");
  CtovraEngineTARN* engine = nullptr;
  Log log;

  EngineRig() { engine = CtovraEngineTARN::Create(); }
  ~EngineRig() {
    if (engine && engine->Initialised()) Stop();
    Detach();
    CtovraEngineTARN::Release(engine);
  }

  // The desktop's order: its handlers go on before the engine starts.
  void Start() {
    Attach();
    engine->Initialize(nullptr, library.c_str());
  }
  void Stop() { engine->Uninitialize(); }
  void Attach() {
    engine->RegisterHandler(&log);
    engine->PlayerA()->RegisterHandler(&log);
    engine->PlayerB()->RegisterHandler(&log);
    engine->Mixer()->RegisterHandler(&log);
    engine->Reader()->RegisterHandler(&log);
    engine->Recordcase()->RegisterHandler(&log);
  }
  void Detach() {
    engine->UnregisterHandler(&log);
    engine->PlayerA()->UnregisterHandler(&log);
    engine->PlayerB()->UnregisterHandler(&log);
    engine->Mixer()->UnregisterHandler(&log);
    engine->Reader()->UnregisterHandler(&log);
    engine->Recordcase()->UnregisterHandler(&log);
  }

  // One tick of the desktop's idle timer; the desktop answers each auto-play state with a step.
  size_t m_stepsSeen = 0;
  void Tick() {
    engine->PostCommand(CMD_IDLE, 0, 0);
    std::vector<Event> states = log.Of(SRC_ENGINE, {ENGEVT_AUTOPLAYSTATE});
    for (; m_stepsSeen < states.size(); ++m_stepsSeen) engine->PostCommand(ENGCMD_AUTOPLAYSTEP, 0, 0);
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      Tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  }
  // Runs the idle timer until the event comes.
  size_t TickUntil(uint32_t source, uint32_t code, size_t from = 0, int seconds = 60) {
    return log.WaitFor(source, code, from, seconds, [this] { Tick(); });
  }

  // Adds the files through the record case and waits until they are added and analysed.
  bool AddAndAnalyse(const std::vector<std::string>& paths) {
    const size_t at = log.Size();
    engine->Recordcase()->PostCommand(RCCMD_ADDFILES, reinterpret_cast<uintptr_t>(tarn_testing::PathArray(paths)),
                                      0);
    // The scan that analyses them ends after the add; the one the start-up drive scan asked for
    // may end before it.
    const size_t added = log.WaitFor(SRC_RECORDCASE, RCEVT_ADDFINISHED, at, 120);
    return added != 0 && log.WaitFor(SRC_RECORDCASE, RCEVT_SCANFINISHED, added, 180) != 0;
  }
  // The reader on its first playlist (the whole library), the given row current.
  void SelectLibrary(int row) {
    engine->Reader()->PostCommand(RDRCMD_ENUMERATE, 0, 0);
    engine->Reader()->PostCommand(RDRCMD_SETCURRENTTRACK, IntToParam(row), 0);
  }
  // The row of the current playlist whose track has this location; -1 when none.
  int RowOf(const std::string& path) {
    OVPlaylist* p = nullptr;
    if (engine->Reader()->CurrentPlaylist(&p) != 0 || !p) return -1;
    int found = -1;
    for (unsigned long i = 0; found < 0; ++i) {
      OVTrack* t = nullptr;
      if (p->GetTrack(&t, i) != 0 || !t) break;
      if (Path(t->Location()) == path) found = int(i);
      t->Release();
    }
    p->Release();
    return found;
  }
  void Note(uint32_t target, uint16_t note, bool on = true) {
    engine->PostCommand(on ? CMD_NOTEON : CMD_NOTEOFF, MidiParam(target, note), on ? 127 : 0);
  }
  void Press(uint32_t target, uint16_t note) {
    Note(target, note, true);
    Note(target, note, false);
  }
};

}  // namespace engine_testing
