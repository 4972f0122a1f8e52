#pragma once
// The thing that ticks once per audio frame (an output device) and the things that run on each tick.
// A multiplexer fans one device's ticks out to several clients, so that one device's real-time
// thread serves every device registered with the engine.

#include <cstdint>

namespace OrvaneSDK {

class CtovraSampleClockDriver {
 public:
  virtual ~CtovraSampleClockDriver() = default;
  virtual uint32_t SampleRate() const = 0;
  virtual uint32_t FrameSize() const = 0;
  virtual uint32_t FrameOffset() const = 0;
  virtual uint32_t FrameContext() const = 0;
};

class CtovraSampleClockClient {
 public:
  virtual ~CtovraSampleClockClient() = default;
  // Non-zero when the client is ready to be ticked.
  virtual int OnStart(const CtovraSampleClockDriver* driver) = 0;
  virtual void OnStop() = 0;
  virtual void OnFrame(const CtovraSampleClockDriver* driver, CtovraSampleClockClient** clients) = 0;
};

// Slots change only while no driver runs, so they are not locked.
class CtovraSampleClockMux : public CtovraSampleClockClient {
 public:
  CtovraSampleClockMux(CtovraSampleClockClient** slots, unsigned long capacity)
      : m_ppClients(slots), m_dwCapacity(capacity) {}
  ~CtovraSampleClockMux() override = default;

  int OnStart(const CtovraSampleClockDriver* driver) override;
  void OnStop() override;
  void OnFrame(const CtovraSampleClockDriver* driver, CtovraSampleClockClient** clients) override;

  // The number of slots, not the number of registered clients.
  unsigned long ClientCount() const { return m_dwCapacity; }
  void AddClient(CtovraSampleClockClient* client);
  void RemoveClient(CtovraSampleClockClient* client);

 private:
  CtovraSampleClockClient** m_ppClients;
  unsigned long m_dwCapacity;
};

class CtovraSampleClockMux4 : public CtovraSampleClockMux {
 public:
  CtovraSampleClockMux4() : CtovraSampleClockMux(m_apSlots, 4) {}

 private:
  CtovraSampleClockClient* m_apSlots[4] = {};
};

class CtovraSampleClockMux6 : public CtovraSampleClockMux {
 public:
  CtovraSampleClockMux6() : CtovraSampleClockMux(m_apSlots, 6) {}

 private:
  CtovraSampleClockClient* m_apSlots[6] = {};
};

}  // namespace OrvaneSDK
