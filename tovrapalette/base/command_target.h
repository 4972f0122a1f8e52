#pragma once
// Commands go down to a target with PostCommand(command, p1, p2); events come up to every registered
// handler with OnEvent(source, code, p1, p2). Parameters are pointer-sized: they carry numbers,
// object pointers (one reference travels with a command), text pointers valid during the call, or
// the bits of a single-precision float.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "tovrapalette/base/thread.h"

namespace OrvaneSDK {

// Generic commands, common to every target; each target's own operations start at 999.
enum : uint32_t {
  CMD_IDLE = 0,
  CMD_NOTEON = 1,
  CMD_NOTEOFF = 2,
  CMD_CONTROLLER = 4,
};

// Generic event: the answer to CMD_IDLE.
enum : uint32_t { EVT_IDLEDONE = 2 };

// Source ids, the first argument of OnEvent.
enum : uint32_t {
  SRC_ENGINE = 0,
  SRC_CONTROLLERS = 0,
  SRC_PLAYERA = 1,
  SRC_PLAYERB = 2,
  SRC_MIXER = 3,
  SRC_READER = 4,
  SRC_RECORDCASE = 5,
  SRC_TCUREADER = 7,
};

// A float travels as the bits of a single-precision value, zero-extended.
inline uintptr_t FloatToParam(float f) { return static_cast<uintptr_t>(std::bit_cast<uint32_t>(f)); }
inline float ParamToFloat(uintptr_t p) { return std::bit_cast<float>(static_cast<uint32_t>(p)); }
// A signed 32-bit value travels sign-cast through its low 32 bits.
inline uintptr_t IntToParam(int32_t v) { return static_cast<uintptr_t>(static_cast<uint32_t>(v)); }
inline int32_t ParamToInt(uintptr_t p) { return static_cast<int32_t>(static_cast<uint32_t>(p)); }
// p1 of a MIDI-like command: (target << 16) | number.
inline uintptr_t MidiParam(uint32_t target, uint32_t number) { return (uintptr_t(target) << 16) | (number & 0xFFFF); }

class ItovraEventHandler {
 public:
  virtual ~ItovraEventHandler() = default;
  virtual void OnEvent(uint32_t source, uint32_t code, uintptr_t p1, uintptr_t p2) = 0;
};

class ItovraCommandTarget {
 public:
  virtual ~ItovraCommandTarget() = default;
  virtual void RegisterHandler(ItovraEventHandler* handler) = 0;
  virtual void UnregisterHandler(ItovraEventHandler* handler) = 0;
  virtual void PostCommand(uint32_t command, uintptr_t p1, uintptr_t p2) = 0;
};

class CtovraCommandTargetDefault : public ItovraCommandTarget {
 public:
  static constexpr int kHandlerSlots = 10;

  explicit CtovraCommandTargetDefault(uint32_t sourceId) : m_dwSourceId(sourceId) {}

  void RegisterHandler(ItovraEventHandler* handler) override;
  void UnregisterHandler(ItovraEventHandler* handler) override;
  void PostCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override { OnCommand(command, p1, p2); }

  virtual void SendEvent(uint32_t code, uintptr_t p1, uintptr_t p2);
  virtual void OnCommand(uint32_t command, uintptr_t p1, uintptr_t p2) = 0;

  uint32_t SourceId() const { return m_dwSourceId; }

 private:
  uint32_t m_dwSourceId;
  std::atomic<ItovraEventHandler*> m_apHandlers[kHandlerSlots] = {};
};

class CtovraCommandTargetThreaded : public CtovraCommandTargetDefault {
 public:
  static constexpr uint32_t kRingSize = 16384;
  static constexpr uint32_t kMaxWaiting = 10000;

  explicit CtovraCommandTargetThreaded(uint32_t sourceId);
  ~CtovraCommandTargetThreaded() override;

  // Never blocks and never allocates, so that any thread, the audio thread included, may post.
  void PostCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override;

  virtual int Start(CtovraThread::THREADPRIORITY priority);
  virtual void Stop();
  virtual void OnIdle() {}

  uint32_t Waiting() const;

 protected:
  // Called for a command discarded because 10000 were already waiting, on the posting thread; a
  // target whose commands carry object references releases them here.
  virtual void OnDropCommand(uint32_t command, uintptr_t p1, uintptr_t p2) {
    (void)command;
    (void)p1;
    (void)p2;
  }
  CtovraThread& WorkerThread() { return m_thread; }
  // Waits, without limit, until the command thread has left its last command, also when Stop gave
  // up waiting for it. A destructor calls it before it frees anything a command can reach: freeing
  // what a thread still runs in is never the lesser harm, and keeping the target alive instead would
  // not keep alive what the command reaches through it.
  void WaitForWorker() { m_thread.Join(); }
  // Hands every command still waiting to OnDropCommand: for an owner that goes away with its thread
  // stopped, so that the references those commands carry are released.
  void DiscardWaiting();

 private:
  struct Cell {
    std::atomic<size_t> seq;
    uint32_t command;
    uintptr_t p1;
    uintptr_t p2;
  };
  bool TryPush(uint32_t command, uintptr_t p1, uintptr_t p2);
  bool TryPop(uint32_t& command, uintptr_t& p1, uintptr_t& p2);
  static void ThreadProc(void* self);

  Cell* m_pRing;
  alignas(64) std::atomic<size_t> m_enqueue{0};
  alignas(64) std::atomic<size_t> m_dequeue{0};
  CtovraThread m_thread;
};

}  // namespace OrvaneSDK
