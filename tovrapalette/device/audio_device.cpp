/*
 * Routes a device's channels to PCM streams. OpenOutput and OpenInput claim mono or stereo slots
 * out of kSlots. OnStart, reached through Start on the clock client (the device itself by
 * default), sizes one buffer per open slot to the driver's frame. Each OnFrame then pulls every
 * output stream into its buffer and flags input channels fresh, and InChannel::ReadSamples copies
 * an input buffer out while mapping channel counts. The threaded device runs the client's OnFrame
 * on a realtime periodic thread, computing a frame only when the previous one is not still marked
 * ready.
 */
#include "tovrapalette/device/audio_device.h"

#include <cstdio>
#include <new>

#include "tovrapalette/base/audio_thread_mark.h"
#include "tovrapalette/base/sample_utils.h"

namespace OrvaneSDK {

// ---- input channel ------------------------------------------------------------------------------

void CtovraAudioDevice::InChannel::ReadSamples(double* buffer, uint32_t frames, uint32_t channels) {
  const double* in = m_pBuffer;
  uint32_t n = frames < m_dwFrames ? frames : m_dwFrames;
  if (!in || m_wChannels == 0 || channels == 0) {
    FillSilence(buffer, frames * channels);
    return;
  }
  // A mono source is copied into every requested channel.
  if (m_wChannels == 1) {
    for (uint32_t f = 0; f < n; ++f)
      for (uint32_t c = 0; c < channels; ++c) buffer[f * channels + c] = in[f];
  } else if (channels == 1) {
    // Many channels down to one are averaged: stereo samples 0.4 and 0.2 give 0.3.
    for (uint32_t f = 0; f < n; ++f) {
      double s = 0.0;
      for (uint32_t c = 0; c < m_wChannels; ++c) s += in[f * m_wChannels + c];
      buffer[f] = s / m_wChannels;
    }
  } else {
    // A wider request gets silence past the source's channels, and a narrower one drops the
    // source's extra channels.
    for (uint32_t f = 0; f < n; ++f)
      for (uint32_t c = 0; c < channels; ++c)
        buffer[f * channels + c] = c < m_wChannels ? in[f * m_wChannels + c] : kSilence;
  }
  if (n < frames) FillSilence(buffer + size_t(n) * channels, (frames - n) * channels);
  // Clears the flag OnFrame sets, marking this block as read.
  m_dwFresh.store(0, std::memory_order_relaxed);
}

// ---- device base --------------------------------------------------------------------------------

CtovraAudioDevice::CtovraAudioDevice(CtovraErrorHandler* handler) : m_pErrorHandler(handler) {}

CtovraAudioDevice::~CtovraAudioDevice() { FreeBuffers(); }

// Keeps the streams and channel counts, so OnStart can allocate again for the same connections.
void CtovraAudioDevice::FreeBuffers() {
  for (auto& s : m_aOut) {
    delete[] s.buffer;
    s.buffer = nullptr;
  }
  for (auto& s : m_aIn) {
    delete[] s.m_pBuffer;
    s.m_pBuffer = nullptr;
    s.m_dwFrames = 0;
  }
}

// OnFrame uses this total to stop scanning slots once every open channel has been passed.
void CtovraAudioDevice::RecountOutputs() {
  uint32_t n = 0;
  for (const auto& s : m_aOut)
    if (s.stream) n += s.channels;
  m_dwOpenOutChannels = n;
}

int CtovraAudioDevice::OnStart(const CtovraSampleClockDriver* driver) {
  uint32_t frames = driver->FrameSize();
  uint32_t rate = driver->SampleRate();
  m_dwFrames.store(frames, std::memory_order_relaxed);
  m_dwRate.store(rate, std::memory_order_relaxed);
  for (auto& s : m_aOut) {
    if (!s.stream) continue;
    delete[] s.buffer;
    size_t n = size_t(frames) * s.channels;
    // A zero frame size still allocates one element, so null keeps meaning failure.
    s.buffer = new (std::nothrow) double[n ? n : 1];
    if (!s.buffer) {
      // Frees every buffer, including those made earlier in this call, so no slot is left with a
      // buffer of a stale size.
      FreeBuffers();
      Report(ERR_NOMEMORY);
      return 0;
    }
    FillSilence(s.buffer, static_cast<uint32_t>(n));
    s.stream->SetFrameSize(frames, s.channels, rate);
  }
  for (auto& s : m_aIn) {
    if (!s.m_wChannels) continue;
    delete[] s.m_pBuffer;
    size_t n = size_t(frames) * s.m_wChannels;
    s.m_pBuffer = new (std::nothrow) double[n ? n : 1];
    if (!s.m_pBuffer) {
      FreeBuffers();
      Report(ERR_NOMEMORY);
      return 0;
    }
    FillSilence(s.m_pBuffer, static_cast<uint32_t>(n));
    s.m_dwFrames = frames;
  }
  return 1;
}

void CtovraAudioDevice::OnStop() {
  FreeBuffers();
  m_dwRate.store(0, std::memory_order_relaxed);
  m_dwFrames.store(0, std::memory_order_relaxed);
}

void CtovraAudioDevice::OnFrame(const CtovraSampleClockDriver*, CtovraSampleClockClient**) {
  double t0 = GetHighResSysReferenceTime();
  uint32_t frames = m_dwFrames.load(std::memory_order_relaxed);
  // Channel order matters: a splitter's later readers get the block its first reader pulled.
  uint32_t passed = 0;
  // Ends early once every open channel has been seen. With a single stereo slot at channel 1, only
  // k = 0 is visited.
  for (unsigned k = 0; k < kSlots && passed < m_dwOpenOutChannels; ++k) {
    OutSlot& s = m_aOut[k];
    if (!s.stream) continue;
    passed += s.channels;
    if (s.buffer) s.stream->ReadSamples(s.buffer, frames, s.channels);
  }
  passed = 0;
  for (unsigned k = 0; k < kSlots && passed < m_dwOpenInChannels; ++k) {
    InChannel& s = m_aIn[k];
    if (!s.m_wChannels) continue;
    passed += s.m_wChannels;
    // Only slots with a buffer are flagged; an input opened after OnStart has none and reads as
    // silence.
    if (s.m_pBuffer) s.m_dwFresh.store(1, std::memory_order_relaxed);
  }
  SetDspTime(static_cast<float>(GetHighResSysReferenceTime() - t0));
}

int CtovraAudioDevice::Start(uint32_t frames, uint32_t rate) { return Start(frames, rate, this); }

int CtovraAudioDevice::Start(uint32_t frames, uint32_t rate, CtovraSampleClockClient* client) {
  m_dwFrames.store(frames, std::memory_order_relaxed);
  m_dwRate.store(rate, std::memory_order_relaxed);
  m_pClient = client;
  // Frame budget in ms: 512 frames at 48000 Hz give 10.67 ms. A zero rate leaves both values 0, so
  // FrameUtilization never divides by zero.
  m_fBudget = rate ? static_cast<float>(frames) / static_cast<float>(rate) * 1000.0f : 0.0f;
  m_fInvBudget = m_fBudget > 0.0f ? 1.0f / m_fBudget : 0.0f;
  m_adwReserved[0] = m_adwReserved[1] = 0;
  // Frames and rate stay stored even when there is no client to start.
  if (!client) return 0;
  return client->OnStart(this) ? 1 : 0;
}

int CtovraAudioDevice::Stop() {
  // When the client is the device itself, OnStop frees the buffers and clears the rate and frames
  // again.
  if (m_pClient) m_pClient->OnStop();
  m_dwRate.store(0, std::memory_order_relaxed);
  m_dwFrames.store(0, std::memory_order_relaxed);
  m_pClient = nullptr;
  return 1;
}

int CtovraAudioDevice::OpenOutput(unsigned short first, unsigned short count, ItovraPCMStream* stream) {
  // Connections come from the preferences: anything outside the device's 32 channels is refused
  // before it can index a slot.
  if (first < 1 || (count != 1 && count != 2) || unsigned(first) + count - 1 > kSlots) {
    // The error is reported; the cases that follow are refused silently.
    Report(ERR_BADCHANNEL);
    return 0;
  }
  if (!stream) return 0;
  if (count == 2 && (first % 2) == 0) return 0;  // stereo outputs start on odd channels
  // Any overlap refuses the request. Stereo at 3 covers channels 3 and 4, so an open mono at 4 (k
  // = 3, a = b = 4) blocks it.
  unsigned lo = first, hi = first + count - 1;
  for (unsigned k = 0; k < kSlots; ++k) {
    const OutSlot& s = m_aOut[k];
    if (!s.stream) continue;
    unsigned a = k + 1, b = k + s.channels;
    if (a <= hi && lo <= b) return 0;  // some device channel would be written twice
  }
  // The slot at the first channel's index holds the whole connection; a stereo pair's second index
  // stays empty.
  OutSlot& s = m_aOut[first - 1];
  s.stream = stream;
  s.channels = count;
  // The old buffer may be of another size. OnFrame skips a slot without a buffer, so this stream
  // is not read until OnStart runs again.
  delete[] s.buffer;
  s.buffer = nullptr;
  RecountOutputs();
  return 1;
}

// Takes the connection's first channel; passing a stereo pair's second channel clears an empty
// slot.
void CtovraAudioDevice::CloseOutput(unsigned short first) {
  if (first < 1 || first > kSlots) return;
  OutSlot& s = m_aOut[first - 1];
  s.stream = nullptr;
  s.channels = 0;
  // The buffer stays until the device stops (or the slot is opened again), so that a frame being
  // read at this moment does not lose its memory.
  RecountOutputs();
}

ItovraPCMStream* CtovraAudioDevice::OpenInput(unsigned short first, unsigned short count) {
  if (first < 1 || (count != 1 && count != 2) || unsigned(first) + count - 1 > kSlots) {
    Report(ERR_BADCHANNEL);
    return nullptr;
  }
  if (count == 2 && (first % 2) == 0) return nullptr;
  unsigned lo = first, hi = first + count - 1;
  for (unsigned k = 0; k < kSlots; ++k) {
    if (!m_aIn[k].m_wChannels) continue;
    unsigned a = k + 1, b = k + m_aIn[k].m_wChannels;
    if (a <= hi && lo <= b) return nullptr;
  }
  InChannel& s = m_aIn[first - 1];
  s.m_wChannels = count;
  // Counts channels, not slots.
  m_dwOpenInChannels += count;
  return &s;
}

void CtovraAudioDevice::CloseInput(unsigned short first) {
  if (first < 1 || first > kSlots) return;
  InChannel& s = m_aIn[first - 1];
  // Closing a slot that is not open subtracts 0.
  m_dwOpenInChannels -= s.m_wChannels;
  s.m_wChannels = 0;
  // Unlike an output, an input's buffer is freed at once.
  delete[] s.m_pBuffer;
  s.m_pBuffer = nullptr;
  s.m_dwFrames = 0;
}

int CtovraAudioDevice::SampleRateSupported(uint32_t) { return 1; }

float CtovraAudioDevice::FrameUtilization() const {
  // Percent of the budget: 5 ms of DSP and write time in a 10 ms frame gives 50.
  return (FrameDspTime() + FrameWriteTime()) * m_fInvBudget * 100.0f;
}

int CtovraAudioDevice::EnumerateChannels(uint32_t count, CtovraEnumChannelsFn fn, void* ctx) {
  int result = 1;
  char text[64];
  // Pairs come first, then every mono channel. A count of 5 gives Stereo 1-2 and 3-4, then Mono 1
  // to 5. A false from fn sets the result to 0 but does not end the enumeration.
  for (long a = 1; a + 1 <= long(count); a += 2) {
    snprintf(text, sizeof text, "Stereo %ld-%ld", a, a + 1);
    if (!fn(text, static_cast<unsigned short>(a), 2, ctx)) result = 0;
  }
  for (long a = 1; a <= long(count); ++a) {
    snprintf(text, sizeof text, "Mono %ld", a);
    if (!fn(text, static_cast<unsigned short>(a), 1, ctx)) result = 0;
  }
  return result;
}

// ---- DSP thread ---------------------------------------------------------------------------------

CtovraAudioDeviceThreaded::~CtovraAudioDeviceThreaded() {
  m_bWakeable.store(false, std::memory_order_release);
  m_thread.Stop();
}

int CtovraAudioDeviceThreaded::Start(uint32_t frames, uint32_t rate, CtovraSampleClockClient* client) {
  // Refused before the divisions by rate below.
  if (!rate || !frames) return 0;
  if (!CtovraAudioDevice::Start(frames, rate, client)) {
    // The base Start has stored the client, so Stop lets it undo whatever OnStart allocated.
    CtovraAudioDevice::Stop();  // undo whatever the clients did start
    return 0;
  }
  // 512 frames at 48000 Hz give a period of 10,666,666 ns.
  uint64_t periodNs = uint64_t(frames) * 1000000000ull / rate;
  // Cleared before the thread starts, so its first wake-up computes a frame.
  m_dwReady.store(0, std::memory_order_release);
  if (!m_thread.Start(&DSPProc, this, INFINITE_TIMEOUT, CtovraThread::PRIORITY_REALTIME, periodNs)) {
    CtovraAudioDevice::Stop();
    return 0;
  }
  m_bWakeable.store(true, std::memory_order_release);
  m_thread.Signal();
  // Waits about one period: 512 at 48000 gives 10 ms. Periods under 1 ms round to 0, so 1 is used
  // instead.
  uint32_t waitMs = static_cast<uint32_t>(uint64_t(frames) * 1000ull / rate);
  m_thread.WaitForThread(waitMs ? waitMs : 1);
  return 1;
}

int CtovraAudioDeviceThreaded::Stop() {
  m_bWakeable.store(false, std::memory_order_release);
  m_thread.Stop();
  // Cleared only after the thread has ended, so the next Start begins with a frame to compute.
  m_dwReady.store(0, std::memory_order_release);
  return CtovraAudioDevice::Stop();
}

void CtovraAudioDeviceThreaded::DSPProc(void* p) {
  auto* self = static_cast<CtovraAudioDeviceThreaded*>(p);
  // The frame buffers are single: while the last frame is still unread a new one would overwrite
  // it under the I/O side's feet, so a wake-up that finds it unread computes nothing. A late frame
  // thus costs the hardware one silent period, never a torn one.
  if (self->m_dwReady.load(std::memory_order_acquire)) return;
  // With no client nothing is computed, yet the frame is still marked ready.
  CtovraSampleClockClient* client = self->Client();
  {
    AudioThreadScope audio;
    if (client) client->OnFrame(self, nullptr);
  }
  // Set only after OnFrame has returned; the release store makes the frame's buffer writes visible
  // to a reader that loads this flag with acquire.
  self->m_dwReady.store(1, std::memory_order_release);
}

}  // namespace OrvaneSDK
