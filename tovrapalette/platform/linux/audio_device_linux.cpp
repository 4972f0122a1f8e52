#include "tovrapalette/platform/linux/audio_device_linux.h"

#include <alsa/asoundlib.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>

#include "tovrapalette/base/sample_utils.h"

namespace OrvaneSDK {

namespace {

// alsa-lib prints its own complaints to stderr; every failure here is reported through the error
// handler instead.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

void SilenceAlsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&QuietAlsa); });
}

// A file PCM that writes into a pipe (`file "|program"`) raises SIGPIPE on the writing thread once
// the program has ended, and its default action ends the whole process. For the span of a scope
// the signal is held on the calling thread alone, so that the write fails instead (alsa-lib then
// answers -EIO, which is device loss), and one raised meanwhile is taken back before the thread's
// mask is restored. The rest of the process keeps its own disposition.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&m_pipe);
    sigaddset(&m_pipe, SIGPIPE);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &m_pipe, &old);
    m_wasHeld = sigismember(&old, SIGPIPE) == 1;
    if (!m_wasHeld) {
      sigset_t pending;
      m_wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
  }
  ~SigpipeHeld() {
    if (m_wasHeld) return;
    if (!m_wasPending) {
      const timespec none{0, 0};
      while (sigtimedwait(&m_pipe, nullptr, &none) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_UNBLOCK, &m_pipe, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t m_pipe;
  bool m_wasHeld = false;
  bool m_wasPending = false;
};

// Whether a write on this thread, SIGPIPE held, met a pipe without reader: a failure that looks like
// an underrun is then the end of the device.
bool PipeBroken() {
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Waits on fds until the absolute monotonic deadline; answers 1 when fds[0] (the stop event) fired.
int WaitUntil(pollfd* fds, int n, uint64_t deadlineNs) {
  for (;;) {
    uint64_t now = NowNs();
    if (now >= deadlineNs) return 0;
    uint64_t d = deadlineNs - now;
    timespec ts{static_cast<time_t>(d / 1000000000ull), static_cast<long>(d % 1000000000ull)};
    int r = ppoll(fds, n, &ts, nullptr);
    if (r > 0 && fds[0].revents) return 1;
    if (r == 0) return 0;
  }
}

class CtovraAlsaPcmReal final : public CtovraAlsaPcm {
 public:
  ~CtovraAlsaPcmReal() override { Close(); }

  int Open(const char* name) override {
    Close();
    // No automatic conversion: the device converts by itself, and a rate the PCM does not run at
    // natively must be refused, not resampled behind our back.
    int e = snd_pcm_open(&m_pcm, name, SND_PCM_STREAM_PLAYBACK,
                         SND_PCM_NONBLOCK | SND_PCM_NO_AUTO_RESAMPLE | SND_PCM_NO_AUTO_CHANNELS |
                             SND_PCM_NO_AUTO_FORMAT);
    if (e < 0) {
      m_pcm = nullptr;
      return e;
    }
    m_paced = DetectPaced();
    return 0;
  }

  void Close() override {
    if (m_pcm) snd_pcm_close(m_pcm);
    m_pcm = nullptr;
  }

  int ChannelRange(uint32_t& min, uint32_t& max) override {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    if (!m_pcm || snd_pcm_hw_params_any(m_pcm, hw) < 0) return 0;
    unsigned a = 0, b = 0;
    if (snd_pcm_hw_params_get_channels_min(hw, &a) < 0 || snd_pcm_hw_params_get_channels_max(hw, &b) < 0) return 0;
    min = a;
    max = b;
    return 1;
  }

  int TestRate(uint32_t rate) override {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    if (!m_pcm || snd_pcm_hw_params_any(m_pcm, hw) < 0) return 0;
    snd_pcm_hw_params_set_rate_resample(m_pcm, hw, 0);
    return snd_pcm_hw_params_test_rate(m_pcm, hw, rate, 0) == 0 ? 1 : 0;
  }

  int PeriodRange(uint32_t& min, uint32_t& max) override {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    if (!m_pcm || snd_pcm_hw_params_any(m_pcm, hw) < 0) return 0;
    snd_pcm_uframes_t a = 0, b = 0;
    int dir = 0;
    if (snd_pcm_hw_params_get_period_size_min(hw, &a, &dir) < 0) return 0;
    dir = 0;
    if (snd_pcm_hw_params_get_period_size_max(hw, &b, &dir) < 0) return 0;
    min = a > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(a);
    max = b > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(b);
    return 1;
  }

  unsigned long Configure(uint32_t channels, uint32_t rate, uint32_t period, Format& format,
                          uint32_t& buffer) override {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    if (!m_pcm || snd_pcm_hw_params_any(m_pcm, hw) < 0) return ERR_NODEVICE;
    if (snd_pcm_hw_params_set_access(m_pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) return ERR_BADCHANNEL;
    if (snd_pcm_hw_params_set_channels(m_pcm, hw, channels) < 0) return ERR_BADCHANNEL;
    snd_pcm_hw_params_set_rate_resample(m_pcm, hw, 0);
    if (snd_pcm_hw_params_set_rate(m_pcm, hw, rate, 0) < 0) return ERR_SAMPLERATE;
    static const struct {
      snd_pcm_format_t alsa;
      Format ours;
    } kFormats[] = {{SND_PCM_FORMAT_FLOAT, FMT_FLOAT},
                    {SND_PCM_FORMAT_S32_LE, FMT_S32_LE},
                    {SND_PCM_FORMAT_S24_3LE, FMT_S24_3LE},
                    {SND_PCM_FORMAT_S16_LE, FMT_S16_LE}};
    format = FMT_NONE;
    for (const auto& f : kFormats) {
      if (snd_pcm_hw_params_test_format(m_pcm, hw, f.alsa) == 0 && snd_pcm_hw_params_set_format(m_pcm, hw, f.alsa) == 0) {
        format = f.ours;
        break;
      }
    }
    if (format == FMT_NONE) return ERR_BADCHANNEL;
    if (snd_pcm_hw_params_set_period_size(m_pcm, hw, period, 0) < 0) return ERR_FRAMESIZE;
    snd_pcm_uframes_t buf = snd_pcm_uframes_t(period) * 3;
    if (snd_pcm_hw_params_set_buffer_size_near(m_pcm, hw, &buf) < 0) return ERR_FRAMESIZE;
    if (snd_pcm_hw_params(m_pcm, hw) < 0) return ERR_FRAMESIZE;
    snd_pcm_uframes_t got = 0;
    snd_pcm_hw_params_get_buffer_size(hw, &got);
    buffer = static_cast<uint32_t>(got);
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    if (snd_pcm_sw_params_current(m_pcm, sw) < 0 || snd_pcm_sw_params_set_start_threshold(m_pcm, sw, got) < 0 ||
        snd_pcm_sw_params_set_avail_min(m_pcm, sw, period) < 0 || snd_pcm_sw_params(m_pcm, sw) < 0)
      return ERR_FRAMESIZE;
    return 0;
  }

  int StartIfPrepared() override {
    if (snd_pcm_state(m_pcm) == SND_PCM_STATE_PREPARED) return snd_pcm_start(m_pcm);
    return 0;
  }
  long Write(const void* data, uint32_t frames) override { return snd_pcm_writei(m_pcm, data, frames); }
  // With the hardware position synced first: the bare update answers from the mapped status alone
  // and keeps giving a stale count for a PCM that was unplugged or suspended, while its descriptors
  // poll as errors at once, so the I/O thread would spin instead of learning of the loss.
  long Avail() override { return snd_pcm_avail(m_pcm); }
  int Recover(int err) override { return snd_pcm_recover(m_pcm, err, 1); }
  int PollDescriptors(pollfd* fds, int space) override { return snd_pcm_poll_descriptors(m_pcm, fds, space); }
  unsigned short Revents(pollfd* fds, int count) override {
    unsigned short r = 0;
    if (snd_pcm_poll_descriptors_revents(m_pcm, fds, count, &r) < 0) return POLLERR;
    return r;
  }
  void Drop() override {
    if (m_pcm) snd_pcm_drop(m_pcm);
  }
  int Paced() override { return m_paced; }
  int Card() override {
    snd_pcm_info_t* info;
    snd_pcm_info_alloca(&info);
    if (!m_pcm || snd_pcm_info(m_pcm, info) < 0) return -1;
    int card = snd_pcm_info_get_card(info);
    return card >= 0 ? card : -1;
  }

 private:
  // A chain that ends in the null sink consumes every write at once.
  int DetectPaced() {
    if (snd_pcm_type(m_pcm) == SND_PCM_TYPE_NULL) return 1;
    snd_output_t* out = nullptr;
    if (snd_output_buffer_open(&out) < 0) return 0;
    int paced = 0;
    if (snd_pcm_dump(m_pcm, out) == 0) {
      char* text = nullptr;
      snd_output_buffer_string(out, &text);
      if (text && std::strstr(text, "Null PCM")) paced = 1;
    }
    snd_output_close(out);
    return paced;
  }

  snd_pcm_t* m_pcm = nullptr;
  int m_paced = 0;
};

std::atomic<CtovraAudioDeviceLinux::PcmFactory> g_factory{nullptr};

// The device channel count for a PCM's channel range: hardware tells it, software PCMs take any.
uint32_t DeviceChannels(uint32_t min, uint32_t max) {
  if (max == 0) return 0;
  if (max <= CtovraAudioDeviceLinux::kMaxChannels) return max;
  if (min <= CtovraAudioDeviceLinux::kSoftwareChannels) return CtovraAudioDeviceLinux::kSoftwareChannels;
  return min <= CtovraAudioDeviceLinux::kMaxChannels ? min : 0;
}

void SetIoPriority() {
  sched_param sp{};
  sp.sched_priority = 81;  // above the DSP thread: the hardware must never wait for the graph
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0) {
    std::fputs("Failed to set priority\n", stdout);
    std::fflush(stdout);
  }
}

}  // namespace

// ---- construction and enumeration ----------------------------------------------------------------

CtovraAudioDeviceLinux::CtovraAudioDeviceLinux(CtovraErrorHandler* handler) : CtovraAudioDeviceThreaded(handler) {}

CtovraAudioDeviceLinux::~CtovraAudioDeviceLinux() {
  if (IsRunning()) Stop();
  CloseStream();
}

void CtovraAudioDeviceLinux::SetPcmFactory(PcmFactory factory) { g_factory.store(factory, std::memory_order_release); }

CtovraAlsaPcm* CtovraAudioDeviceLinux::NewPcm() {
  PcmFactory f = g_factory.load(std::memory_order_acquire);
  if (f) return f();
  SilenceAlsa();
  return new (std::nothrow) CtovraAlsaPcmReal();
}

int CtovraAudioDeviceLinux::Enumerate(CtovraEnumDevicesFn fn, void* ctx) {
  SilenceAlsa();
  int listed = 0;
  // The sound cards' playback PCMs, under ids that stay the same when cards are renumbered.
  int card = -1;
  while (listed < 32 && snd_card_next(&card) == 0 && card >= 0) {
    char hw[32];
    snprintf(hw, sizeof hw, "hw:%d", card);
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, hw, SND_CTL_NONBLOCK) < 0) continue;
    snd_ctl_card_info_t* ci;
    snd_ctl_card_info_alloca(&ci);
    if (snd_ctl_card_info(ctl, ci) < 0) {
      snd_ctl_close(ctl);
      continue;
    }
    std::string cardId = snd_ctl_card_info_get_id(ci);
    std::string cardName = snd_ctl_card_info_get_name(ci);
    int dev = -1;
    while (listed < 32 && snd_ctl_pcm_next_device(ctl, &dev) == 0 && dev >= 0) {
      snd_pcm_info_t* pi;
      snd_pcm_info_alloca(&pi);
      snd_pcm_info_set_device(pi, static_cast<unsigned>(dev));
      snd_pcm_info_set_subdevice(pi, 0);
      snd_pcm_info_set_stream(pi, SND_PCM_STREAM_PLAYBACK);
      if (snd_ctl_pcm_info(ctl, pi) < 0) continue;
      char uid[128];
      snprintf(uid, sizeof uid, "hw:CARD=%s,DEV=%d", cardId.c_str(), dev);
      // A PCM that cannot be opened (held by another program, gone) cannot be played through.
      snd_pcm_t* probe = nullptr;
      if (snd_pcm_open(&probe, uid, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) continue;
      snd_pcm_close(probe);
      std::string name = cardName;
      if (dev > 0) name += std::string(", ") + snd_pcm_info_get_name(pi);
      ++listed;
      if (!fn(name.c_str(), uid, ctx)) {
        snd_ctl_close(ctl);
        return 0;
      }
    }
    snd_ctl_close(ctl);
  }
  // The PCMs the configuration describes for output.
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return 1;
  int result = 1;
  for (void** h = hints; *h && listed < 32; ++h) {
    char* name = snd_device_name_get_hint(*h, "NAME");
    char* desc = snd_device_name_get_hint(*h, "DESC");
    char* ioid = snd_device_name_get_hint(*h, "IOID");
    bool output = !ioid || std::strcmp(ioid, "Output") == 0;
    if (name && output && !std::strchr(name, ':') && std::strcmp(name, "null") != 0) {
      std::string shown = desc && *desc ? std::string(desc, std::strcspn(desc, "\n")) : std::string(name);
      ++listed;
      if (!fn(shown.c_str(), name, ctx)) result = 0;
    }
    free(name);
    free(desc);
    free(ioid);
    if (!result) break;
  }
  snd_device_name_free_hint(hints);
  return result;
}

// ---- set-up ------------------------------------------------------------------------------------

int CtovraAudioDeviceLinux::Initialize(const char* deviceId, void*) {
  m_sName.clear();
  m_dwChannels = 0;
  if (!deviceId || !*deviceId) {
    Report(ERR_NODEVICE);
    return 0;
  }
  CtovraAlsaPcm* pcm = NewPcm();
  if (!pcm) {
    Report(ERR_NOMEMORY);
    return 0;
  }
  uint32_t cmin = 0, cmax = 0, pmin = 0, pmax = 0;
  uint32_t channels = 0;
  SigpipeHeld held;
  if (pcm->Open(deviceId) == 0 && pcm->ChannelRange(cmin, cmax)) channels = DeviceChannels(cmin, cmax);
  if (channels && !pcm->PeriodRange(pmin, pmax)) pmin = pmax = 0;
  pcm->Close();
  delete pcm;
  if (!channels) {
    Report(ERR_NODEVICE);
    return 0;
  }
  m_sName = deviceId;
  m_dwChannels = channels;
  m_dwPeriodMin = pmin;
  m_dwPeriodMax = pmax;
  return 1;
}

void CtovraAudioDeviceLinux::Uninitialize() {
  if (IsRunning()) Stop();
  m_sName.clear();
  m_dwChannels = 0;
}

int CtovraAudioDeviceLinux::OpenOutput(unsigned short first, unsigned short count, ItovraPCMStream* stream) {
  if (first > m_dwChannels || unsigned(first) + count > m_dwChannels + 1u) {
    Report(ERR_BADCHANNEL);
    return 0;
  }
  return CtovraAudioDeviceThreaded::OpenOutput(first, count, stream);
}

ItovraPCMStream* CtovraAudioDeviceLinux::OpenInput(unsigned short, unsigned short) {
  Report(ERR_BADCHANNEL);
  return nullptr;
}

void CtovraAudioDeviceLinux::CloseInput(unsigned short) { Report(ERR_BADCHANNEL); }

int CtovraAudioDeviceLinux::EnumerateOutputs(CtovraEnumChannelsFn fn, void* ctx) {
  return EnumerateChannels(m_dwChannels, fn, ctx);
}

int CtovraAudioDeviceLinux::EnumerateInputs(CtovraEnumChannelsFn, void*) { return 1; }

int CtovraAudioDeviceLinux::FrameSizeRange(uint32_t& min, uint32_t& max, uint32_t& def, uint32_t& step) {
  // An unreadable range falls back to the whole span the device offers at all.
  min = 64;
  max = 8192;
  def = 512;
  step = 64;
  if (m_dwPeriodMax >= m_dwPeriodMin && m_dwPeriodMax > 0) {
    uint32_t lo = m_dwPeriodMin > 64 ? m_dwPeriodMin : 64;
    uint32_t hi = m_dwPeriodMax < 8192 ? m_dwPeriodMax : 8192;
    if (lo <= hi) {
      min = lo;
      max = hi;
    }
  }
  return 1;
}

int CtovraAudioDeviceLinux::SampleRateSupported(uint32_t rate) {
  if (m_sName.empty() || !rate) return 0;
  CtovraAlsaPcm* pcm = NewPcm();
  if (!pcm) return 0;
  SigpipeHeld held;
  int ok = pcm->Open(m_sName.c_str()) == 0 && pcm->TestRate(rate);
  pcm->Close();
  delete pcm;
  return ok ? 1 : 0;
}

int CtovraAudioDeviceLinux::Start(uint32_t frames, uint32_t rate) { return Start(frames, rate, this); }

int CtovraAudioDeviceLinux::Start(uint32_t frames, uint32_t rate, CtovraSampleClockClient* client) {
  return CtovraAudioDeviceThreaded::Start(frames, rate, client);
}

int CtovraAudioDeviceLinux::Stop() { return CtovraAudioDeviceThreaded::Stop(); }

int CtovraAudioDeviceLinux::OnStart(const CtovraSampleClockDriver* driver) {
  if (!CtovraAudioDeviceThreaded::OnStart(driver)) return 0;
  CloseStream();
  if (m_sName.empty()) {
    Report(ERR_NOTINITIALIZED);
    return 0;
  }
  uint32_t frames = FrameSize();
  uint32_t rate = SampleRate();
  uint32_t fmin, fmax, fdef, fstep;
  FrameSizeRange(fmin, fmax, fdef, fstep);
  if (frames < fmin || frames > fmax) {
    Report(ERR_FRAMESIZE);
    return 0;
  }
  m_pPcm = NewPcm();
  if (!m_pPcm) {
    Report(ERR_NOMEMORY);
    return 0;
  }
  // Opening, configuring and filling the PCM may write to a pipe already. The threads started
  // below begin with the mask of this one as it was.
  std::optional<SigpipeHeld> held;
  held.emplace();
  if (m_pPcm->Open(m_sName.c_str()) < 0) {
    CloseStream();
    Report(ERR_NODEVICE);
    return 0;
  }
  uint32_t buffer = 0;
  unsigned long code = m_pPcm->Configure(m_dwChannels, rate, frames, m_eFormat, buffer);
  if (code) {
    CloseStream();
    Report(code);
    return 0;
  }
  m_dwPeriod = frames;
  m_dwRateRun = rate;
  size_t samples = size_t(frames) * m_dwChannels;
  m_pStaging = new (std::nothrow) float[samples]();
  m_pOut = new (std::nothrow) unsigned char[samples * BytesPerSample(m_eFormat)]();
  m_iStopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  m_iLostFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (!m_pStaging || !m_pOut) {
    CloseStream();
    Report(ERR_NOMEMORY);
    return 0;
  }
  if (m_iStopFd < 0 || m_iLostFd < 0) {
    CloseStream();
    Report(ERR_DEVICESTART);
    return 0;
  }
  // The hardware plays silence until the first frame is there.
  uint32_t periods = buffer / frames ? buffer / frames : 1;
  for (uint32_t i = 0; i < periods; ++i)
    if (m_pPcm->Write(m_pOut, frames) < 0) break;
  m_iCard = m_pPcm->Card();
  m_bStopping.store(false, std::memory_order_release);
  m_bLostReported.store(false, std::memory_order_release);
  if (m_pPcm->StartIfPrepared() < 0) {
    CloseStream();
    Report(ERR_DEVICESTART);
    return 0;
  }
  held.reset();
  try {
    m_watch = std::thread(&CtovraAudioDeviceLinux::WatchLoop, this);
    m_io = std::thread(&CtovraAudioDeviceLinux::IoLoop, this);
  } catch (const std::system_error&) {
    CloseStream();
    Report(ERR_DEVICESTART);
    return 0;
  }
  return 1;
}

void CtovraAudioDeviceLinux::OnStop() {
  CloseStream();
  CtovraAudioDeviceThreaded::OnStop();
}

void CtovraAudioDeviceLinux::CloseStream() {
  m_bStopping.store(true, std::memory_order_release);
  if (m_iStopFd >= 0) {
    uint64_t one = 1;
    ssize_t r = write(m_iStopFd, &one, sizeof one);
    (void)r;
  }
  if (m_io.joinable()) m_io.join();
  if (m_watch.joinable()) {
    // Stopped from the error handler on the watcher thread itself: the watcher touches nothing of
    // the device after its report, so it may simply end on its own.
    if (m_watch.get_id() == std::this_thread::get_id())
      m_watch.detach();
    else
      m_watch.join();
  }
  if (m_pPcm) {
    // Dropping flushes what a file PCM still holds.
    SigpipeHeld held;
    m_pPcm->Drop();
    m_pPcm->Close();
    delete m_pPcm;
    m_pPcm = nullptr;
  }
  delete[] m_pStaging;
  m_pStaging = nullptr;
  delete[] m_pOut;
  m_pOut = nullptr;
  if (m_iStopFd >= 0) close(m_iStopFd);
  if (m_iLostFd >= 0) close(m_iLostFd);
  m_iStopFd = m_iLostFd = -1;
  m_eFormat = CtovraAlsaPcm::FMT_NONE;
}

// ---- DSP side ----------------------------------------------------------------------------------

void CtovraAudioDeviceLinux::OnFrame(const CtovraSampleClockDriver* driver, CtovraSampleClockClient** clients) {
  CtovraAudioDeviceThreaded::OnFrame(driver, clients);
  float* staging = m_pStaging;
  if (!staging) return;
  uint32_t frames = m_dwPeriod;
  uint32_t c = m_dwChannels;
  // Slot s covers device channels s .. s + n − 1; channels no output covers keep their silence.
  uint32_t passed = 0;
  for (unsigned s = 0; s < kSlots && passed < c; ++s) {
    uint16_t n = SlotChannels(s);
    const double* in = SlotBuffer(s);
    if (!n) continue;
    passed += n;
    if (!in) continue;
    for (uint16_t j = 0; j < n && s + j < c; ++j)
      DoubleInterleavedSamples2PaddedFloat(staging + s + j, in + j, n, frames, c * sizeof(float));
  }
}

// ---- I/O side ----------------------------------------------------------------------------------

uint32_t CtovraAudioDeviceLinux::BytesPerSample(CtovraAlsaPcm::Format format) {
  switch (format) {
    case CtovraAlsaPcm::FMT_FLOAT:
    case CtovraAlsaPcm::FMT_S32_LE:
      return 4;
    case CtovraAlsaPcm::FMT_S24_3LE:
      return 3;
    case CtovraAlsaPcm::FMT_S16_LE:
      return 2;
    default:
      return 4;
  }
}

void CtovraAudioDeviceLinux::ConvertFrames(void* out, const float* in, uint32_t samples,
                                           CtovraAlsaPcm::Format format) {
  auto* o = static_cast<unsigned char*>(out);
  auto clip = [](float x) -> double {
    double v = x;
    if (!(v > -1.0)) v = -1.0;  // NaN lands here too
    if (v > 1.0) v = 1.0;
    return v;
  };
  switch (format) {
    case CtovraAlsaPcm::FMT_FLOAT:
      std::memcpy(o, in, size_t(samples) * sizeof(float));
      break;
    case CtovraAlsaPcm::FMT_S32_LE:
      for (uint32_t i = 0; i < samples; ++i) {
        auto v = static_cast<uint32_t>(static_cast<int32_t>(std::lround(clip(in[i]) * 2147483647.0)));
        o[4 * i] = uint8_t(v);
        o[4 * i + 1] = uint8_t(v >> 8);
        o[4 * i + 2] = uint8_t(v >> 16);
        o[4 * i + 3] = uint8_t(v >> 24);
      }
      break;
    case CtovraAlsaPcm::FMT_S24_3LE:
      for (uint32_t i = 0; i < samples; ++i) {
        auto v = static_cast<uint32_t>(static_cast<int32_t>(std::lround(clip(in[i]) * 8388607.0)));
        o[3 * i] = uint8_t(v);
        o[3 * i + 1] = uint8_t(v >> 8);
        o[3 * i + 2] = uint8_t(v >> 16);
      }
      break;
    case CtovraAlsaPcm::FMT_S16_LE:
      for (uint32_t i = 0; i < samples; ++i) {
        auto v = static_cast<uint16_t>(static_cast<int16_t>(std::lround(clip(in[i]) * 32767.0)));
        o[2 * i] = uint8_t(v);
        o[2 * i + 1] = uint8_t(v >> 8);
      }
      break;
    default:
      break;
  }
}

void CtovraAudioDeviceLinux::DeviceLost() {
  uint64_t one = 1;
  ssize_t r = write(m_iLostFd, &one, sizeof one);
  (void)r;
}

void CtovraAudioDeviceLinux::IoLoop() {
  SetIoPriority();
  SigpipeHeld held;
  CtovraAlsaPcm* pcm = m_pPcm;
  const uint32_t period = m_dwPeriod;
  const size_t samples = size_t(period) * m_dwChannels;
  const size_t frameBytes = size_t(m_dwChannels) * BytesPerSample(m_eFormat);
  const uint64_t periodNs = uint64_t(period) * 1000000000ull / m_dwRateRun;
  const bool paced = pcm->Paced() != 0;
  pollfd fds[17];
  fds[0] = {m_iStopFd, POLLIN, 0};
  int nPcm = paced ? 0 : pcm->PollDescriptors(fds + 1, 16);
  if (nPcm < 0) nPcm = 0;
  uint64_t next = NowNs();
  const int pollMs = static_cast<int>(4 * periodNs / 1000000ull) + 10;

  while (!m_bStopping.load(std::memory_order_acquire)) {
    // Late: the frame was not there when its period began, or the hardware ran dry waiting for us.
    bool late = false;
    if (paced) {
      next += periodNs;
      uint64_t now = NowNs();
      if (next + periodNs < now) {
        // This thread itself was held past whole periods: a clocked device would have run dry for
        // them. The schedule starts again from now.
        m_dwLatePeriods.fetch_add(static_cast<uint32_t>((now - next) / periodNs), std::memory_order_relaxed);
        next = now;
      }
      if (WaitUntil(fds, 1, next)) break;
      // No hardware is waiting on the other side: a frame that is late can be given up to one more
      // period before its place is played as silence. It was late all the same.
      late = !FrameReady();
      uint64_t grace = next + periodNs;
      while (!FrameReady() && NowNs() < grace && !m_bStopping.load(std::memory_order_acquire))
        if (WaitUntil(fds, 1, NowNs() + periodNs / 16 + 1)) break;
    } else {
      long avail = pcm->Avail();
      if (avail >= 0 && avail < long(period)) {
        for (int i = 0; i <= nPcm; ++i) fds[i].revents = 0;
        int r = poll(fds, nPcm + 1, pollMs);
        if (r > 0 && fds[0].revents) break;
        if (r > 0) pcm->Revents(fds + 1, nPcm);
        continue;
      }
      if (avail < 0) {
        if ((avail == -EPIPE || avail == -ESTRPIPE) && pcm->Recover(int(avail)) >= 0) {
          if (avail == -EPIPE) m_dwLatePeriods.fetch_add(1, std::memory_order_relaxed);  // an underrun
          continue;
        }
        DeviceLost();
        return;
      }
    }
    if (FrameReady()) {
      ConvertFrames(m_pOut, m_pStaging, static_cast<uint32_t>(samples), m_eFormat);
      FrameTaken();
    } else {
      std::memset(m_pOut, 0, samples * BytesPerSample(m_eFormat));  // zero is silence in every format used
      late = true;
    }
    if (late) m_dwLatePeriods.fetch_add(1, std::memory_order_relaxed);
    WakeDsp();
    uint32_t done = 0;
    while (done < period && !m_bStopping.load(std::memory_order_acquire)) {
      long w = pcm->Write(m_pOut + done * frameBytes, period - done);
      if (w > 0) {
        done += static_cast<uint32_t>(w);
      } else if (w == 0 || w == -EAGAIN) {
        for (int i = 0; i <= nPcm; ++i) fds[i].revents = 0;
        if (poll(fds, nPcm + 1, pollMs) > 0 && fds[0].revents) break;
      } else if ((w == -EPIPE || w == -ESTRPIPE) && !PipeBroken() && pcm->Recover(int(w)) >= 0) {
        // An underrun: the hardware played what it had and waited (a chain that ends in the null
        // sink reports one whenever it has swallowed its buffer; nothing waited there). The stream
        // starts again once the buffer is full.
        if (w == -EPIPE && !paced) m_dwLatePeriods.fetch_add(1, std::memory_order_relaxed);
        continue;
      } else {
        // -ENODEV and kin: the device is gone. The report comes from the watcher, never from here,
        // so that a handler that stops the device does not wait on this very thread.
        DeviceLost();
        return;
      }
    }
  }
}

void CtovraAudioDeviceLinux::WatchLoop() {
  pollfd fds[18];
  fds[0] = {m_iStopFd, POLLIN, 0};
  fds[1] = {m_iLostFd, POLLIN, 0};
  int n = 2;
  snd_ctl_t* ctl = nullptr;
  int card = m_iCard;
  if (card >= 0) {
    char hw[32];
    snprintf(hw, sizeof hw, "hw:%d", card);
    if (snd_ctl_open(&ctl, hw, SND_CTL_NONBLOCK) == 0) {
      snd_ctl_subscribe_events(ctl, 1);
      int k = snd_ctl_poll_descriptors(ctl, fds + 2, 16);
      if (k > 0) n += k;
    }
  }
  bool lost = false;
  for (;;) {
    for (int i = 0; i < n; ++i) fds[i].revents = 0;
    int r = poll(fds, n, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents) {
      lost = true;
      break;
    }
    if (ctl && n > 2) {
      unsigned short rev = 0;
      snd_ctl_poll_descriptors_revents(ctl, fds + 2, n - 2, &rev);
      if (rev & (POLLERR | POLLHUP | POLLNVAL)) {
        lost = true;
        break;
      }
      if (rev & POLLIN) {
        snd_ctl_event_t* ev;
        snd_ctl_event_alloca(&ev);
        int e;
        while ((e = snd_ctl_read(ctl, ev)) > 0) {
        }
        if (e == -ENODEV) {
          lost = true;
          break;
        }
      }
    }
  }
  if (ctl) snd_ctl_close(ctl);
  if (lost && !m_bLostReported.exchange(true)) Report(ERR_DEVICELOST);
  // Nothing of the device is touched after the report: its handler may have stopped it.
}

}  // namespace OrvaneSDK
