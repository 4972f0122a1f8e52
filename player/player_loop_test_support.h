#pragma once
// A loop deck driven by hand: commands run on the test's thread, the test pulls the audio, and the
// commands the deck posts to itself (from its audio-thread callbacks) run when the test says so.
// Tracks carry synthetic cues, tempo and beat grids.

#include <cstring>
#include <string>
#include <vector>

#include "player/player_loop.h"
#include "player/player_test_support.h"
#include "recordcase/cue.h"

namespace player_testing {

using Orvane::Recordcase::OVCue;

class TestDeck : public CtovraPlayerLoop {
 public:
  using CtovraPlayerLoop::CtovraPlayerLoop;
  using CtovraPlayerLoop::HandleOwnEvents;
  // Runs what the deck posted to itself, in order, on this thread.
  void RunPosted() {
    m_draining = true;
    DiscardWaiting();
    m_draining = false;
  }

 protected:
  void OnDropCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override {
    if (m_draining)
      OnCommand(command, p1, p2);
    else
      CtovraPlayerLoop::OnDropCommand(command, p1, p2);
  }

 private:
  bool m_draining = false;
};

// A library track whose analysis results the test sets.
class GridTrack : public OVTrackImpl {
 public:
  int PutTo(sqlite3*) override { return 0; }
  int UpdateTo(sqlite3*, Orvane::Recordcase::SaveWhat) override { return 0; }
  void SetBeatData(std::vector<char> blob) {
    m_aBeatData = std::move(blob);
    m_aBeatData.shrink_to_fit();
  }
  void AddCue(int64_t position) {
    Orvane::OVArray* cues = nullptr;
    if (Cues(&cues) != 0) return;
    OVCue* cue = nullptr;
    OVCue::Create(&cue);
    cue->SetPosition(position);
    cues->Add(cue);
    cue->Release();
    cues->Release();
  }
};

// Big-endian records followed by a 256-byte text block (copied as given, not terminated by us).
inline std::vector<char> GridBlob(const std::vector<int64_t>& records, const std::string& text) {
  std::vector<char> blob(records.size() * 8 + 256, 0);
  for (size_t i = 0; i < records.size(); ++i) Orvane::Recordcase::PutBigEndian64(blob.data() + i * 8, records[i]);
  std::memcpy(blob.data() + records.size() * 8, text.data(), std::min<size_t>(text.size(), 256));
  return blob;
}

// A regular grid: n half beats of hb frames from first, a bar start every 8 entries from entry 0.
inline std::vector<int64_t> RegularGrid(int n, int64_t first, int64_t hb) {
  std::vector<int64_t> g(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) g[static_cast<size_t>(i)] = (i % 8 == 0 ? -1 : 1) * (first + hb * i);
  return g;
}

inline std::string GridText(int n, int rate, int hb, const char* bpm) {
  return "audiostart:0 synclength:" + std::to_string(hb) + " smplrate:" + std::to_string(rate) + " bpm:" + bpm +
         " listsize:" + std::to_string(n) + " numtrig:0 ";
}

struct LoopRig {
  static constexpr uint32_t kBlock = 512;

  explicit LoopRig(uint32_t rate = 44100) : rate(rate), deck(SRC_PLAYERA, 3) {
    // The pitch stage's fades step on the reference clock: it follows the audio pulled.
    SetReferenceClock(&FakeClock);
    deck.RegisterHandler(&events);
    deck.HandleOwnEvents(1);
    deck.Output()->SetFrameSize(kBlock, 2, rate);
  }

  std::string Wav(const std::string& name, int64_t frames, const std::function<double(int64_t, int)>& fn) {
    std::string path = dir.file(name);
    WriteWav(path, static_cast<int>(rate), 2, frames, fn);
    return path;
  }

  GridTrack* NewTrack(const std::string& path) {
    auto* t = new GridTrack();
    t->SetLocationFromPath(path.c_str());
    return t;
  }

  // Loads through the command; the test keeps its own reference.
  void Load(OVTrack* t) {
    t->Retain();
    deck.OnCommand(PLYCMD_LOAD, reinterpret_cast<uintptr_t>(t), 0);
  }

  bool WaitCached(int64_t frame, uint32_t frames, int ms = 60000) {
    for (int i = 0; i < ms; ++i) {
      if (deck.Reader().IsSampleInCache(frame, frames)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Pulls frames (rounded up to whole blocks), running what the deck posted after each block as its
  // thread would. The reader gets the time to keep ahead of the play position.
  std::vector<double> Pull(uint32_t frames) {
    frames = (frames + kBlock - 1) / kBlock * kBlock;
    std::vector<double> out(size_t(frames) * 2);
    for (uint32_t done = 0; done < frames; done += kBlock) {
      const int64_t at = deck.Reader().GetPosition();
      if (at >= 0 && at + 8192 < deck.Reader().GetLength()) WaitCached(at, 8192, 200);
      FakeNow() = FakeNow().load() + kBlock * 1000.0 / rate;
      deck.Output()->ReadSamples(out.data() + size_t(done) * 2, kBlock, 2);
      deck.RunPosted();
    }
    return out;
  }

  // A thread pulling the output like a device, for the commands that wait for the audio to fade out.
  void StartPump() {
    pumping = true;
    pump = std::thread([this] {
      std::vector<double> block(kBlock * 2);
      while (pumping.load()) {
        deck.Output()->ReadSamples(block.data(), kBlock, 2);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  void StopPump() {
    pumping = false;
    if (pump.joinable()) pump.join();
  }
  ~LoopRig() {
    StopPump();
    SetReferenceClock(nullptr);
  }

  void Note(uint16_t note) { deck.OnCommand(CMD_NOTEON, MidiParam(1, note), 127); }
  void NoteUp(uint16_t note) { deck.OnCommand(CMD_NOTEOFF, MidiParam(1, note), 0); }
  void Ctrl(uint16_t c, uint32_t v) { deck.OnCommand(CMD_CONTROLLER, MidiParam(1, c), v); }
  void Cmd(uint32_t c, uintptr_t p1 = 0, uintptr_t p2 = 0) { deck.OnCommand(c, p1, p2); }

  // Events of the given codes only, in order.
  std::vector<Event> Only(std::initializer_list<uint32_t> codes) {
    std::vector<Event> out;
    for (const Event& e : events.Take())
      for (uint32_t c : codes)
        if (e.code == c) out.push_back(e);
    return out;
  }

  uint32_t rate;
  tarn_testing::TempDir dir;
  EventLog events;
  TestDeck deck;
  std::thread pump;
  std::atomic<bool> pumping{false};
};

}  // namespace player_testing
