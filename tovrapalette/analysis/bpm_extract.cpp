#include "tovrapalette/analysis/bpm_extract.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "tovrapalette/analysis/work_file.h"
#include "tovrapalette/base/sample_utils.h"

#include "tovrapalette/dsp/sample_convertor.h"
#include "tovrapalette/stream/decoder_master.h"

namespace OrvaneSDK {

namespace {

constexpr const char* kEnvelopeFile = "tvrEnv.tmp";
constexpr uint32_t kTransformDoubles = 65536;
constexpr uint32_t kDecimatedValues = 32768;
constexpr uint32_t kCombBlock = 65536;
constexpr uint32_t kMaxFrames = 15000000;
constexpr uint32_t kMinTrackFrames = 7350;
constexpr double kPeakStep = 0.0045351473922902496;  // 1 / 220.5: 50 peak bytes per second
constexpr int32_t kFullRunPasses = 88;

// The FFTW planner is not thread-safe; every plan is made and destroyed under this lock.
std::mutex& PlannerLock() {
  static std::mutex m;
  return m;
}

inline int16_t Clamp16(double v) {
  if (v > 32767.0) return 32767;
  if (v < -32768.0) return -32768;
  return static_cast<int16_t>(v);
}

inline int16_t Clamp16(int64_t v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

// Searches back from i over at most maxBack samples for the smallest value and stops after 16
// samples without a new minimum.
uint32_t FindMinimum(const int16_t* e, uint32_t i, uint32_t maxBack) {
  uint32_t m = i;
  int16_t v = e[i];
  uint32_t since = 0;
  for (uint32_t back = 1; back <= maxBack && back <= i; ++back) {
    uint32_t j = i - back;
    if (e[j] < v) {
      v = e[j];
      m = j;
      since = 0;
    } else if (++since >= 16) {
      break;
    }
  }
  return m;
}

// The rise from m towards i is an onset when it leaves the ±1500 band around the minimum or
// moves by a small step against the value 200 samples before. Requires m ≥ 200.
bool RiseIsOnset(const int16_t* e, uint32_t m, uint32_t i) {
  for (uint32_t j = m + 1; j <= i; ++j) {
    int32_t d = e[j] - e[m];
    int32_t d2 = e[j] - e[j - 200];
    if (d < -1500 || d > 1500 || (d2 >= 1 && d2 <= 499) || (d2 <= -1 && d2 >= -499)) return true;
  }
  return false;
}

void PutBigEndian(uint8_t* out, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  for (int b = 7; b >= 0; --b) {
    out[b] = static_cast<uint8_t>(u & 0xFF);
    u >>= 8;
  }
}

}  // namespace

CtovraBPMExtract::CtovraBPMExtract(int background) : m_bBackground(background) {
  m_pMaster = new CtovraDecoderMaster();
  m_pConvertor = new CtovraSampleConvertor();
  m_pConvertor->SetSource(m_pMaster);
  m_pConvertor->SetFrameSize(kBlock, 1, kRate);
  m_Gain.Init(kRate, kBlock, 1);
  m_pWindow = new int16_t[kWindow];
  m_pTransform = static_cast<double*>(fftw_malloc(sizeof(double) * kTransformDoubles));
  m_pDecimated = new int16_t[kDecimatedValues];
  m_pAccumulator = new int16_t[kDecimatedValues];
  m_pHann = new double[kDecimatedValues];
  std::memset(m_pDecimated, 0, sizeof(int16_t) * kDecimatedValues);
  std::memset(m_pAccumulator, 0, sizeof(int16_t) * kDecimatedValues);
}

CtovraBPMExtract::~CtovraBPMExtract() {
  CloseScratch();
  if (m_Plan) {
    std::lock_guard<std::mutex> lock(PlannerLock());
    fftw_destroy_plan(m_Plan);
  }
  if (m_bInputOpen) m_pMaster->Close();
  delete m_pConvertor;
  delete m_pMaster;
  delete[] m_pWindow;
  fftw_free(m_pTransform);
  delete[] m_pDecimated;
  delete[] m_pAccumulator;
  delete[] m_pHann;
}

// ---- input ----

int CtovraBPMExtract::OpenInput(const char* path) {
  if (!m_pMaster->Open(path, 0)) {
    m_pMaster->Close();  // a failed open leaves its decoder selected
    return 0;
  }
  while (m_pMaster->AvailableLength() < m_pMaster->GetLength() && m_pMaster->Idle()) {
  }
  m_pConvertor->InputSampleRate(m_pMaster->GetSampleRate());
  m_bInputOpen = true;
  return 1;
}

void CtovraBPMExtract::CloseInput() {
  m_pMaster->Close();
  m_bInputOpen = false;
}

ItovraDecoder* CtovraBPMExtract::Input() {
  return m_pConvertor;
}

uint32_t CtovraBPMExtract::TrackRate() {
  return m_pMaster->GetSampleRate();
}

int64_t CtovraBPMExtract::TrackLength() {
  return m_pMaster->GetLength();
}

void CtovraBPMExtract::SeekTrack(int64_t frame) {
  m_pMaster->SetPosition(frame);
}

// ---- helpers ----

bool CtovraBPMExtract::Aborted(std::atomic<int32_t>* abort) const {
  return abort && abort->load(std::memory_order_relaxed) != 0;
}

void CtovraBPMExtract::Yield() const {
  if (m_bBackground) sched_yield();
}

void CtovraBPMExtract::Fail(int32_t status) {
  m_bRunning.store(0, std::memory_order_relaxed);
  m_lStatus.store(status, std::memory_order_relaxed);
}

void CtovraBPMExtract::Cancel() {
  m_bRunning.store(0, std::memory_order_relaxed);
  m_bCancelled.store(1, std::memory_order_relaxed);
}

bool CtovraBPMExtract::ReadSignal(uint32_t first, uint32_t count, int16_t* out) {
  if (!m_bSignal) return false;
  const size_t held = m_aSignal.size();
  const size_t got = first < held ? std::min<size_t>(count, held - first) : 0;
  if (got) std::memcpy(out, m_aSignal.data() + first, sizeof(int16_t) * got);
  // Beyond what was written reads as zeros, and as a short read.
  if (got < count) std::memset(out + got, 0, sizeof(int16_t) * (count - got));
  return got == count;
}

bool CtovraBPMExtract::WriteSignal(uint32_t first, uint32_t count, const int16_t* in) {
  if (!m_bSignal) return false;
  const size_t end = static_cast<size_t>(first) + count;
  try {
    if (first == m_aSignal.size()) {
      // The first pass appends: no zeros written ahead of the values.
      m_aSignal.insert(m_aSignal.end(), in, in + count);
      return true;
    }
    if (end > m_aSignal.size()) m_aSignal.resize(end);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (count) std::memcpy(m_aSignal.data() + first, in, sizeof(int16_t) * count);
  return true;
}

void CtovraBPMExtract::OpenSignal() {
  m_aSignal.clear();
  m_bSignal = true;
}

void CtovraBPMExtract::CloseSignal() {
  // An idle extractor does not keep the last track's signal.
  std::vector<int16_t>().swap(m_aSignal);
  m_bSignal = false;
}

template <typename F>
bool CtovraBPMExtract::ReworkSignal(bool writeBack, F&& f) {
  for (uint32_t first = 0; first < m_dwProcessed; first += kWindow) {
    uint32_t n = std::min(kWindow, m_dwProcessed - first);
    if (!ReadSignal(first, n, m_pWindow)) {
      Fail(kStatusWrite);
      return false;
    }
    f(m_pWindow, n, first);
    if (writeBack && !WriteSignal(first, n, m_pWindow)) {
      Fail(kStatusWrite);
      return false;
    }
    if (!Running()) return false;
    Yield();
  }
  return true;
}

bool CtovraBPMExtract::OpenScratch(bool withEnvelope) {
  OpenSignal();
  if (withEnvelope) {
    m_pEnvelope = CreateWorkFile(kEnvelopeFile);
    if (!m_pEnvelope) return false;
  }
  return true;
}

void CtovraBPMExtract::CloseScratch() {
  CloseSignal();
  if (m_pEnvelope) {
    std::fclose(m_pEnvelope);
    m_pEnvelope = nullptr;
    RemoveWorkFile(kEnvelopeFile);
  }
}

int32_t CtovraBPMExtract::BeatLength(int32_t t) const {
  if (t >= 8000) return static_cast<int32_t>(std::lround(661500.0 / (t / 100.0)));
  if (t <= 0) return 0;
  return static_cast<int32_t>(std::lround(661500.0 / (t / 200.0)));
}

// ---- the run ----

bool CtovraBPMExtract::Extract(unsigned short segments, std::atomic<int32_t>* abort, const char* path, long long audioStart, int quick,
                               int noGrid, long long startPosition, unsigned long maxFrames, const char* peakFile) {
  if (m_bRunning.load(std::memory_order_relaxed)) return false;
  if (!m_bInputOpen && !OpenInput(path)) {
    m_lStatus.store(kStatusOpen, std::memory_order_relaxed);
    return false;
  }
  const uint32_t rate = TrackRate();
  const int64_t length = TrackLength();
  m_bTooLong = rate ? (length / rate / 60) > 20 : 0;
  if (Status() == 0) m_llAudioStart = audioStart;
  int32_t total = TotPass();
  if (!quick && !noGrid) {
    if (total < kFullRunPasses) total = kFullRunPasses;
  } else if (total >= kFullRunPasses) {
    total = 8;
  }
  m_lTotalPasses.store(total, std::memory_order_relaxed);

  m_lTriggerCount = 0;
  m_lSyncCount = 0;
  m_fGain = 0;
  m_fBpm = 0;
  std::memset(m_aSync, 0, sizeof(m_aSync));
  std::snprintf(m_szPath, sizeof(m_szPath), "%s", path ? path : "");
  m_llStartPos = startPosition;
  m_bRunning.store(1, std::memory_order_relaxed);
  if (Status() < 0 || Status() >= total) m_lStatus.store(0, std::memory_order_relaxed);
  const char* peaks = Status() == 0 ? peakFile : nullptr;

  // A run without the grid owner's scratch holds its own signal.
  const bool ownSignal = !m_bSignal;
  if (ownSignal) OpenSignal();
  auto finish = [&](bool result) {
    m_bRunning.store(0, std::memory_order_relaxed);
    if (segments < 2) CloseInput();
    if (ownSignal) CloseSignal();
    return result;
  };

  float g = DownmixSampleConvertAndFindGain(abort, quick, maxFrames, peaks);
  if (m_bTooLong) return finish(true);
  Yield();

  int32_t last = 0;
  if (g != 0 && Status() >= 0) {
    if (Running()) {
      BumpStatus();
      LowPassFilterWithGain(&g);
    }
    if (Aborted(abort)) Cancel();
    if (Running()) {
      BumpStatus();
      CreateEnvelope(&g);
    }
    uint32_t s = 0;
    if (Running()) {
      BumpStatus();
      if (m_llStartPos == 0) s = SeekStartPos(g);
    }
    if (Running()) {
      BumpStatus();
      PrepareSpectrumScan(s, g);
    }
    if (Running()) {
      BumpStatus();
      CreateSpectrumBlock();
    }
    if (Aborted(abort)) Cancel();
    int32_t b = 0;
    if (Running()) {
      BumpStatus();
      b = GetBpmFromSpectrum();
      last = b;
      if (b == -1) Fail(kStatusNoTempo);
    }
    if (Running() && b > 0) {
      BumpStatus();
      int32_t t = HiresScanForBpm(s, b);
      last = t;
      if (!quick && !noGrid && t > 0 && Running()) {
        BumpStatus();
        int32_t hits = 0;
        uint32_t gridStart = SeekSyncInfoStartPos(g, t, &hits);
        if (Running()) CreateSyncInfo(t, gridStart, 0);
      }
    }
  }
  // A failure keeps its own code; only a run stopped from outside reads as cancelled.
  if (!Running() && Status() >= 0) m_lStatus.store(kStatusCancelled, std::memory_order_relaxed);
  return finish(Status() >= 0 && last != -1);
}

double CtovraBPMExtract::BpmQuickScan(const char* path, long long audioStart) {
  m_bCancelled.store(0, std::memory_order_relaxed);
  Extract(1, nullptr, path, audioStart, 1, 1, 0, 0, nullptr);
  return FoundBpm();
}

double CtovraBPMExtract::BpmScan(const char* path, long long audioStart) {
  // An earlier Cancel must not silence every later scan.
  m_bCancelled.store(0, std::memory_order_relaxed);
  Extract(1, nullptr, path, audioStart, 0, 1, 0, 0, nullptr);
  return FoundBpm();
}

// ---- pass 1: decode, convert, loudness and peaks ----

float CtovraBPMExtract::DownmixSampleConvertAndFindGain(std::atomic<int32_t>* abort, int quick, unsigned long maxFrames,
                                                        const char* peakFile) {
  ItovraDecoder* in = Input();
  if (!in || TrackLength() < kMinTrackFrames) {
    m_lStatus.store(kStatusTooShort, std::memory_order_relaxed);
    return 1.0f;
  }
  m_dwProcessed = 0;
  const bool beginning = m_llStartPos == 0 && !m_bTooLong;
  double* block = m_pTransform;

  if (quick) {
    bool found = false;
    int64_t foundAt = 0;
    for (float threshold = 1.0f; !found && threshold >= 0.2f; threshold -= 0.2f) {
      SeekTrack(m_llStartPos);
      for (int n = 0; n < 50 && !found; ++n) {
        int64_t at = in->GetPosition();
        if (at >= in->GetLength()) break;
        in->ReadSamples(block, kBlock, 1);
        for (uint32_t i = 0; i < kBlock; i += 4)
          if (std::fabs(block[i]) > threshold) {
            found = true;
            foundAt = at;
            break;
          }
        if (!found) in->SetPosition(in->GetPosition() + 1000);
      }
    }
    if (!found) {
      m_lStatus.store(kStatusTooShort, std::memory_order_relaxed);
      return 0.0f;
    }
    in->SetPosition(foundAt);
    maxFrames = 220000;
  } else {
    if (maxFrames == 0 || maxFrames > kMaxFrames) maxFrames = kMaxFrames;
    SeekTrack(m_llStartPos);
  }
  if (beginning) m_Gain.Reset();
  FILE* peaks = (peakFile && m_llStartPos == 0) ? std::fopen(peakFile, "w+b") : nullptr;
  // A track that is too long gets no signal; reading on only serves its peak file.
  const bool keepSignal = !m_bTooLong;
  if (m_bTooLong && !peaks) return 1.0f;

  const int64_t length = in->GetLength();
  if (keepSignal) {
    // Room for the whole signal at once, so that it is not copied as it grows; a failure here
    // only leaves the growing to the writes.
    const int64_t expected = std::max<int64_t>(length - in->GetPosition(), 0) + 10 * int64_t{kBlock};
    try {
      m_aSignal.reserve(static_cast<size_t>(std::min<int64_t>(expected, static_cast<int64_t>(maxFrames) + kBlock)));
    } catch (const std::bad_alloc&) {
    }
  }
  bool peaksOn = peaks != nullptr;
  double peakSum = 0, phase = 0;
  int32_t peak = 0;
  uint32_t inWindow = 0;
  for (uint32_t n = 0;; ++n) {
    const int64_t blockAt = in->GetPosition();
    in->ReadSamples(block, kBlock, 1);
    if (beginning) m_Gain.AnalyzeSamples(block, kBlock, 1);
    if (peaksOn) {
      for (uint32_t i = 0; i < kBlock; ++i) {
        if (i % 100 == 0 && blockAt + i >= length) {
          peaksOn = false;
          break;
        }
        peakSum += 1.35 * std::fabs(block[i]);
        phase += kPeakStep;
        if (phase >= 1.0) {
          double next = i + 1 < kBlock ? block[i + 1] : block[i];
          int32_t v = static_cast<int32_t>(std::trunc(peakSum * kPeakStep * 127.0 + 127.0));
          int8_t byte = static_cast<int8_t>(static_cast<uint8_t>(v & 0xFF));
          if (next < 0) byte = static_cast<int8_t>(-byte);
          std::fputc(static_cast<uint8_t>(byte), peaks);
          peakSum = 0;
          phase -= 1.0;
        }
      }
    }
    if (keepSignal && m_dwProcessed < maxFrames) {
      if (inWindow + kBlock > kWindow) {
        if (!WriteSignal(m_dwProcessed - inWindow, inWindow, m_pWindow)) Fail(kStatusWrite);
        inWindow = 0;
      }
      int16_t* dst = m_pWindow + inWindow;
      DoubleSamples2Short16Bit(dst, block, kBlock);
      for (uint32_t i = 0; i < kBlock; i += 4) peak = std::max(peak, std::abs(static_cast<int32_t>(dst[i])));
      inWindow += kBlock;
      m_dwProcessed += kBlock;
    }
    if (Aborted(abort)) Cancel();
    Yield();
    if ((n + 1) % 10 == 0 && in->GetPosition() >= length) break;
    if (!Running()) break;
  }
  if (inWindow && Status() != kStatusWrite && !WriteSignal(m_dwProcessed - inWindow, inWindow, m_pWindow))
    Fail(kStatusWrite);
  if (beginning) m_fGain = static_cast<float>(m_Gain.GetTitleGain());
  if (peaks) std::fclose(peaks);
  return peak ? 32767.0f / static_cast<float>(peak) : 1.0f;
}

// ---- passes 2 and 3 ----

void CtovraBPMExtract::LowPassFilterWithGain(float* g) {
  const double gain = *g;
  // The values carry an offset of 32767, so the filter starts from silence at 32767: a ring of
  // zeros would put a full-scale step at the start of every track and rule both gains.
  int32_t ring[28];
  for (int32_t& v : ring) v = 32767;
  int pos = 0;
  int64_t sum = 28 * 32767;
  int32_t peak = 0;
  ReworkSignal(true, [&](int16_t* w, uint32_t n, uint32_t first) {
    for (uint32_t i = 0; i < n; ++i) {
      // Half away from zero by the sign of the input, added without a branch on that sign.
      const double x = w[i] * gain + 32767.0;
      // The conversion truncates as std::trunc would: |x| stays below 2^31 with a gain of at most
      // 32767.
      const double half = w[i] >= 0 ? 0.5 : -0.5;
      int32_t v = static_cast<int32_t>(x + half);
      sum += v - ring[pos];
      ring[pos] = v;
      if (++pos == 28) pos = 0;
      // The mean of 28 whole numbers rounded half away from zero, in integers: its fraction is a
      // multiple of 1/28, never within rounding distance of ½ unless it is ½.
      const int64_t rounded = sum >= 0 ? (sum + 14) / 28 : -((14 - sum) / 28);
      int64_t out = rounded - 32767;
      w[i] = Clamp16(out);
      if ((first + i) % 4 == 0) peak = std::max(peak, std::abs(static_cast<int32_t>(w[i])));
    }
  });
  *g = peak ? 32767.0f / static_cast<float>(peak) : 1.0f;
}

namespace {

// The envelope's step for every distance |a − e| (0..32767, both sides clamped to 0..32767):
// trunc(distance × 0.0026 + 0.5), looked up so that the per-sample chain through e is an integer
// one. At most 86, so a byte holds it.
const uint8_t* EnvelopeSteps() {
  static const auto table = [] {
    std::vector<uint8_t> t(32768);
    for (int32_t x = 0; x < 32768; ++x) t[static_cast<size_t>(x)] = static_cast<uint8_t>(std::trunc(x * 0.0026 + 0.5));
    return t;
  }();
  return table.data();
}

}  // namespace

void CtovraBPMExtract::CreateEnvelope(float* g) {
  const double gain = *g;
  int32_t e = 0;
  int32_t top = INT32_MIN;
  const uint8_t* steps = EnvelopeSteps();
  ReworkSignal(true, [&](int16_t* w, uint32_t n, uint32_t first) {
    for (uint32_t i = 0; i < n; ++i) {
      // Truncated by the conversion itself (below 2^31 with a gain of at most 32767).
      int32_t a = static_cast<int32_t>(std::fabs(static_cast<double>(w[i])) * gain + 0.5);
      if (a > 32767) a = 32767;
      // A step of at most d towards a, taken without a branch: which side of e the signal lies on
      // changes too often to be predicted.
      const int32_t diff = a - e;
      const int32_t d = steps[std::abs(diff)];
      e += std::clamp(diff, -d, d);
      int32_t stored = e >= 0 ? 2 * e - 32767 : -32767 - 2 * e;
      if (stored > 0) stored = 0;
      w[i] = static_cast<int16_t>(stored);
      if ((first + i) % 4 == 0) top = std::max(top, stored);
    }
    if (m_pEnvelope) std::fwrite(w, sizeof(int16_t), n, m_pEnvelope);
  });
  if (m_pEnvelope) std::fflush(m_pEnvelope);
  const int32_t span = top == INT32_MIN ? 0 : top + 32768;
  *g = span ? 32767.0f / static_cast<float>(span) : 1.0f;
}

// ---- start, decimation, spectrum ----

uint32_t CtovraBPMExtract::SeekStartPos(float g) {
  const uint32_t half = m_dwProcessed / 2;
  uint32_t largestAt = 0;
  int16_t largest = INT16_MIN;
  for (uint32_t first = 0; first < half; first += kWindow) {
    uint32_t n = std::min(kWindow, half - first);
    if (!ReadSignal(first, n, m_pWindow)) break;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t at = first + i;
      int16_t s = m_pWindow[i];
      if (at % 10 == 0 && s < 0) {
        float v = (static_cast<float>(s) + 32767.0f) * g - 32768.0f;
        if (v > -10922.0f) return at & ~1u;
      }
      if (at < kWindow && s > largest) {
        largest = s;
        largestAt = at;
      }
    }
  }
  return largestAt;
}

void CtovraBPMExtract::PrepareSpectrumScan(uint32_t start, float g) {
  m_dwDecimated = 0;
  const uint32_t half = m_dwProcessed / 2;
  for (uint32_t at = start; at + kBlock <= half && m_dwDecimated + kBlock <= kDecimatedValues; at += kBlock) {
    if (!ReadSignal(at, kBlock, m_pWindow)) break;
    for (uint32_t j = 0; j < kBlock; j += 16)
      m_pDecimated[m_dwDecimated + j / 16] =
          Clamp16(std::trunc((static_cast<double>(m_pWindow[j]) + 32767.0) * g - 32768.0));
    m_dwDecimated += 229;  // the block's last value is overwritten by the next block
  }
}

void CtovraBPMExtract::CreateSpectrumBlock() {
  int32_t n = 32768;
  double k = 1.5875;
  while (n > 0 && static_cast<int32_t>(m_dwDecimated) < n) {
    n /= 2;
    k /= 2;
  }
  m_iN = n;
  m_dK = k;
  if (n == 0) {
    Fail(kStatusTooFewSamples);
    return;
  }
  if (!m_Plan || n != m_iPlanN) {
    {
      std::lock_guard<std::mutex> lock(PlannerLock());
      if (m_Plan) fftw_destroy_plan(m_Plan);
      m_Plan = fftw_plan_dft_r2c_1d(n, m_pTransform, reinterpret_cast<fftw_complex*>(m_pTransform), FFTW_ESTIMATE);
    }
    m_iPlanN = m_Plan ? n : 0;
    if (!m_Plan) {
      Fail(kStatusPlan);
      return;
    }
    for (int32_t i = 0; i < n; ++i) m_pHann[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / n);
  }
  const int32_t blocks = static_cast<int32_t>(m_dwDecimated) / n;
  if (blocks == 0) {
    Fail(kStatusTooFewSamples);
    return;
  }
  const int32_t bins = n / 2 + 1;
  std::memset(m_pAccumulator, 0, sizeof(int16_t) * bins);
  for (int32_t b = 0; b < blocks; ++b) {
    const int16_t* src = m_pDecimated + static_cast<size_t>(b) * n;
    for (int32_t i = 0; i < n; ++i) m_pTransform[i] = src[i] * m_pHann[i];
    fftw_execute(m_Plan);
    for (int32_t j = 0; j < bins; ++j) {
      double re = m_pTransform[2 * j], im = m_pTransform[2 * j + 1];
      double m = std::round(std::sqrt(re * re + im * im) * 0.00032767);
      if (m > 32767) m = std::round(std::fmod(m, 32767.0)) * 0.5;
      m_pAccumulator[j] = Clamp16(static_cast<int64_t>(m_pAccumulator[j]) + static_cast<int64_t>(std::trunc(m / blocks)));
      m_pDecimated[j] = m_pAccumulator[j];  // the spectrum takes the place of the consumed first block
    }
  }
  for (int32_t j = 0; j < bins && j < 5.0 / k; ++j) m_pDecimated[j] = 0;
}

int32_t CtovraBPMExtract::GetBpmFromSpectrum() {
  const int32_t n = m_iN;
  const int32_t quarter = n / 4;
  const double k = m_dK;
  if (quarter < 3 || k <= 0) return -1;
  int16_t* spectrum = m_pDecimated;
  int16_t* copy = m_pAccumulator;
  std::memcpy(copy, spectrum, sizeof(int16_t) * quarter);
  int32_t top = 0;
  for (int32_t i = 1; i <= quarter - 2; ++i) {
    if (copy[i] < copy[i - 1] || copy[i] < copy[i + 1]) spectrum[i] = 0;
    top = std::max<int32_t>(top, spectrum[i]);
  }
  const double scale = top ? 32767.0 / top : 1.0;
  const double f = n / 32768.0;
  const int32_t lo = static_cast<int32_t>(100 * f), hi = static_cast<int32_t>(360 * f),
                knee = static_cast<int32_t>(260 * f);
  int32_t M = 0;
  for (int32_t i = lo; i < hi && i < quarter; ++i) M = std::max<int32_t>(M, spectrum[i]);
  auto weight = [&](int64_t j) -> double {
    if (j < 0 || j >= quarter) return 0.0;
    return j > knee ? copy[j] * 0.3846 : copy[j] * static_cast<double>(knee - j) * 0.3846;
  };
  double bestScore = 0;
  int32_t best = -1;
  for (int32_t i = 1; i <= quarter - 2; ++i) {
    double v = std::round(spectrum[i] * scale);
    if (v <= 0 || v <= 0.2 * M * scale || i < lo || i > hi) continue;
    double score = weight(i);
    const double u = i / k;
    for (double value = u; value > 5;) {
      value /= 2;
      score += weight(std::lround(value * k));
    }
    for (double value = u; value < 226;) {
      value *= 2;
      score += weight(std::lround(value * k));
    }
    if (score > 0 && score >= bestScore) {
      bestScore = score;
      best = i;
    }
  }
  if (best < 0) return -1;
  return static_cast<int32_t>(std::lround(best / k * 1000.0));
}

// ---- fine tempo ----

int32_t CtovraBPMExtract::HiresScanForBpm(uint32_t start, int32_t bpm1000) {
  if (bpm1000 > 200000) bpm1000 /= 2;
  const double b = bpm1000 / 1000.0;
  const double rb = std::round(b);
  bool usable = rb - 2 > 0;
  if (usable) {
    double span = 2.0 * std::trunc(1323000.0 / (rb - 2));
    usable = span <= 100000 && span >= std::trunc(m_iN / 32768.0 * 6000.0) && b > 0.75;
  }
  // Without one whole comb block after the start every score would be 0.
  if (!usable || static_cast<uint64_t>(start) + kCombBlock > m_dwProcessed) {
    Fail(kStatusNoTempo);
    return -1;
  }
  const int32_t pFirst = static_cast<int32_t>(std::lround(1323000.0 / (b + 0.75)));
  const int32_t pLast = static_cast<int32_t>(std::lround(1323000.0 / (b - 0.75)));
  // A period that is off by d samples slides the comb by d more at every tooth, so the score's
  // peak narrows as the track grows: on a five-minute track it is a few samples wide, and a sweep
  // in steps of 10 can step right over it and settle on a side lobe. So every period of the range
  // is scored, together with the 11 beyond either end that the refinement around a best
  // candidate at an end reaches; all of them in a single pass over the signal.
  const int32_t lo = std::max(1, pFirst - 11), hi = std::max(lo, pLast + 11);
  std::vector<double> scores(static_cast<size_t>(hi - lo + 1), 0.0);
  if (!ScoreCombs(start, lo, hi, scores.data(), true)) return 0;
  int64_t lastValue = INT64_MIN;
  double bestScore = -1;
  int32_t bestP = -1;
  auto evaluate = [&](int32_t p) {
    if (p < lo || p > hi) return;
    int64_t value = std::llround(1323000.0 / p * 100.0);
    if (value == lastValue) return;
    lastValue = value;
    double score = scores[static_cast<size_t>(p - lo)];
    if (score >= bestScore) {
      bestScore = score;
      bestP = p;
    }
  };
  for (int32_t p = pFirst; p <= pLast; ++p) evaluate(p);
  if (bestP > 0) {
    const int32_t centre = bestP;
    for (int32_t p = centre - 11; p <= centre + 11; ++p) evaluate(p);
  }
  if (!Running()) return 0;
  if (bestP <= 0 || bestScore <= 0) {
    Fail(kStatusNoTempo);
    return -1;
  }
  int32_t result = static_cast<int32_t>(std::lround(1323000.0 / bestP * 100.0));
  if (result < 7200)
    result *= 2;
  else if (result > 15000)
    result /= 2;
  m_fBpm = static_cast<float>(result / 100.0);
  return result;
}

double CtovraBPMExtract::DoHiresScan(uint32_t start, int32_t p) {
  double score = 0;
  if (p <= 0) return 0;
  ScoreCombs(start, p, p, &score, false);
  return score;
}

bool CtovraBPMExtract::ScoreCombs(uint32_t start, int32_t pLo, int32_t pHi, double* scores, bool stopWhenCancelled) {
  const size_t n = static_cast<size_t>(pHi - pLo + 1);
  std::vector<double> sums(n, 0.0);
  std::vector<uint64_t> counts(n, 0);
  for (uint64_t blockAt = start; blockAt + kCombBlock <= m_dwProcessed; blockAt += kCombBlock) {
    if (stopWhenCancelled && !Running()) return false;
    ReadSignal(static_cast<uint32_t>(blockAt), kCombBlock, m_pWindow);
    for (size_t i = 0; i < n; ++i) {
      const int64_t p = pLo + static_cast<int64_t>(i);
      int64_t x = 0;
      int64_t c = static_cast<int64_t>((blockAt - start) % static_cast<uint64_t>(p));
      double sum = sums[i];
      uint64_t count = counts[i];
      while (x < kCombBlock) {
        if (c < 3) {
          sum += m_pWindow[x] + 32767.0;
          ++count;
          x += p + 1;
          c = (c + 1) % p;
        } else {
          // Nothing is taken until the phase wraps to 0.
          x += p - c;
          c = 0;
        }
      }
      sums[i] = sum;
      counts[i] = count;
    }
  }
  for (size_t i = 0; i < n; ++i) scores[i] = counts[i] ? sums[i] / static_cast<double>(counts[i]) : 0.0;
  return true;
}

// ---- onsets and the grid ----

int32_t CtovraBPMExtract::DetectTriggHits(const int16_t* envelope, int32_t p, uint32_t available) {
  if (p <= 0) return 0;
  const uint32_t n = std::min<uint32_t>(available, 220500);
  int32_t hits = 0;
  for (uint32_t i = 250; i < n; i += static_cast<uint32_t>(p)) {
    if (envelope[i] - envelope[i - 250] > 3000) {
      uint32_t m = FindMinimum(envelope, i, static_cast<uint32_t>(p / 4));
      if (m > 199 && m < i && RiseIsOnset(envelope, m, i)) ++hits;
    }
  }
  return hits;
}

uint32_t CtovraBPMExtract::SeekSyncInfoStartPos(float g, int32_t t, int32_t* hits) {
  if (hits) *hits = 0;
  const int32_t P = BeatLength(t);
  if (m_dwProcessed < 100000 || P <= 0) return 0;
  const uint32_t total = m_dwProcessed;
  // The onsets are searched over the whole envelope, streamed through the window. The window
  // slides so that it always holds what one examined onset reads: a quarter beat back for the
  // minimum, the 400 marked samples and the 250-sample rise behind the scan; while candidates are
  // still taken, the onset counts of the 1600 offsets around one read 220500 samples ahead.
  const uint32_t behind = static_cast<uint32_t>(P / 4) + 1024;
  const uint32_t aheadOfCandidate = 800 + 1600 + 220500 + 250;
  const uint32_t aheadOfScan = 1024;
  int16_t* E = m_pWindow;
  uint32_t base = 0, held = 0;  // the window holds envelope samples [base, base + held)
  uint32_t rescaled = 0;        // samples before this one are rescaled, in the window or the file
  bool ok = true;
  auto load = [&](uint32_t from) {
    if (held && !WriteSignal(base, held, E)) return false;
    base = from;
    held = std::min(kWindow, total - from);
    if (!ReadSignal(base, held, E)) return false;
    // Rescaled once each; a rescaled value stays below the marker values written next.
    // The value truncated towards zero, at most 0 and at least -32768; the conversion truncates,
    // which spares the float truncation the baseline instruction set has no instruction for.
    for (uint32_t j = std::max(rescaled, base); j < base + held; ++j) {
      int16_t& v = E[j - base];
      const double x = (v + 32767.0) * g - 32768.0;
      v = !(x < 0.0) ? int16_t{0} : x <= -32768.0 ? int16_t{-32768} : static_cast<int16_t>(x);
    }
    rescaled = std::max(rescaled, base + held);
    return true;
  };
  if (!load(0)) {
    Fail(kStatusWrite);
    return 0;
  }

  const double halfBeat = P / 2.0;
  std::vector<uint32_t> candidates;
  std::vector<uint32_t> marks;  // every onset marker (30000), ascending
  uint32_t cooldown = 0;
  for (uint32_t i = static_cast<uint32_t>(P / 6); i < total; ++i) {
    const uint32_t ahead = candidates.size() < 20 ? aheadOfCandidate : aheadOfScan;
    if (base + held < total && static_cast<uint64_t>(i) + ahead > base + held) {
      if (!load(i > behind ? i - behind : 0)) {
        ok = false;
        break;
      }
    }
    if (cooldown > 0) {
      --cooldown;
      continue;
    }
    const uint32_t li = i - base;  // the window's index of sample i
    if (i < 250 || E[li] - E[li - 250] < 3000) continue;
    const uint32_t lm = FindMinimum(E, li, static_cast<uint32_t>(P / 4));
    const uint32_t m = base + lm;
    cooldown = static_cast<uint32_t>(P * 0.4);
    if (!(m > 199 && lm > 199 && m < i && RiseIsOnset(E, lm, li))) continue;
    const uint32_t mark = m >= 325 ? m - 125 : 200;
    for (uint32_t j = mark - 200; j < mark + 200 && j < base + held; ++j) E[j - base] = 20000;
    E[mark - base] = 30000;
    marks.push_back(mark);
    if (candidates.size() < 20) {
      bool onRaster = false;
      for (uint32_t c : candidates) {
        double x = (static_cast<double>(mark) - c) / halfBeat;
        double frac = x - std::floor(x);
        if (!(frac > 0.08 && frac < 0.92)) onRaster = true;
      }
      if (!onRaster) {
        uint32_t chosen = mark;
        if (mark > static_cast<uint32_t>(P) + 800) {
          int32_t bestHits = -1;
          for (uint32_t o = 0; o < 1600; ++o) {
            const uint32_t at = mark - 800 + o;
            if (at >= base + held) break;
            int32_t h = DetectTriggHits(E + (at - base), P, base + held - at);
            if (h > bestHits) {
              bestHits = h;
              chosen = at;
            }
          }
        }
        candidates.push_back(chosen);
      }
    }
    // The scan goes on 200 samples after the mark, still holding off for the cooldown.
    i = mark + 199;
    if (!Running()) return 0;
  }
  if (!ok || !WriteSignal(base, held, E)) {
    Fail(kStatusWrite);
    return 0;
  }

  // Score each candidate over the whole track: from one half beat after it, step by half beats;
  // a step inside a marked stretch (the 400 samples around an onset marker) counts that marker
  // and goes on from it.
  const uint32_t step = static_cast<uint32_t>(t <= 7999 ? P / 4 : P / 2);
  uint32_t best = 0;
  int32_t bestCount = -1;
  for (uint32_t c : candidates) {
    int32_t count = 0;
    for (uint64_t x = static_cast<uint64_t>(c) + step; step > 0 && x < total; x += step) {
      // The stretch of marker k is [k - 200, k + 200): x lies in it when x - 199 <= k <= x + 200.
      auto k = std::lower_bound(marks.begin(), marks.end(), x >= 199 ? x - 199 : 0);
      if (k == marks.end() || *k > x + 200) continue;
      ++count;
      x = *k;
    }
    if (count > bestCount) {
      bestCount = count;
      best = c;
    }
  }
  if (hits) *hits = bestCount < 0 ? 0 : bestCount;
  return best;
}

void CtovraBPMExtract::CreateSyncInfo(int32_t t, uint32_t start, int continuation) {
  const uint32_t rate = TrackRate();
  const float r = static_cast<float>(rate ? rate : kRate) / static_cast<float>(kRate);
  int32_t P = BeatLength(t);
  if (t <= 7999) P /= 2;
  if (P < 2) return;
  const int64_t half = P / 2;
  auto record = [&](int64_t position) { return static_cast<int64_t>(static_cast<float>(position) * r); };
  const int32_t kLimit = static_cast<int32_t>(kMaxSync) - 2;

  // Half beats backwards from one beat before the start, stored in ascending order from index 0.
  int64_t lastRecord = INT64_MIN;
  const int64_t u0 = static_cast<int64_t>(start) - P;
  if (u0 > 0) {
    int64_t count = std::min<int64_t>((u0 - 1) / half + 1, kLimit);
    for (int64_t k = 0; k < count; ++k) m_aSync[count - 1 - k] = record(u0 - k * half);
    m_lSyncCount = static_cast<int32_t>(count);
    lastRecord = u0;
  }

  auto append = [&](int64_t position) { m_aSync[m_lSyncCount++] = record(position); };
  int64_t lastBeat = static_cast<int64_t>(start) - P;
  int64_t lastBeatFrames = 0;
  int32_t w = 220;
  int32_t misses = 0;
  bool first = true;
  for (uint32_t from = start; from < m_dwProcessed && Running(); from += kWindow) {
    const uint32_t n = std::min(kWindow, m_dwProcessed - from);
    if (!ReadSignal(from, n, m_pWindow)) break;
    for (uint32_t k = 0; k < n; ++k) {
      const int64_t i = static_cast<int64_t>(from) + k;
      const int64_t c = i - lastBeat;
      const int16_t value = m_pWindow[k];
      bool snapped = continuation && first;
      first = false;
      if (!snapped && value >= 25000 && c >= P - w && c <= P + w) snapped = true;
      if (snapped) {
        const int64_t mid = i - c / 2;
        if (m_lSyncCount < kLimit) {
          if (mid > 0) append(mid);
          append(i);
        }
        lastBeat = i;
        lastRecord = i;
        w = 220;
        misses = 0;
        lastBeatFrames = record(i);
        ++m_lTriggerCount;
      } else if (c > P + w && m_lSyncCount > 0) {
        const int64_t v = i - w;
        const int64_t mid = lastRecord == INT64_MIN ? v - half : (lastRecord + v) / 2;
        if (m_lSyncCount < kLimit) {
          append(mid);
          append(v);
        }
        lastBeat = v;
        lastRecord = v;
        lastBeatFrames = record(v);
        if (++misses > 10) w = 480;
      }
    }
  }
  if (m_llStartPos != 0) {
    for (int32_t n = 0; n < m_lSyncCount; ++n) m_aSync[n] += m_llStartPos;
    m_llStartPos += lastBeatFrames;
  }
}

// ---- the whole analysis with its files ----

uint16_t CtovraBPMExtract::BpmScanWithSyncFile(std::atomic<int32_t>* abort, const char* path, const char* beatFile,
                                               const char* peakFile, long long audioStart) {
  m_bCancelled.store(0, std::memory_order_relaxed);
  std::memset(m_aSync, 0, sizeof(m_aSync));
  m_lSyncCount = 0;
  m_lTriggerCount = 0;
  m_llStartPos = 0;
  m_fBpm = 0;

  FILE* beat = beatFile ? std::fopen(beatFile, "w+b") : nullptr;
  auto cleanUp = [&]() {
    if (beat) std::fclose(beat);
    beat = nullptr;
    CloseScratch();
    m_bRunning.store(0, std::memory_order_relaxed);
    m_lTotalPasses.store(8, std::memory_order_relaxed);
  };
  if (!beat || !OpenScratch(true)) {
    m_lStatus.store(kStatusCreate, std::memory_order_relaxed);
    cleanUp();
    return 0;
  }
  if (m_bInputOpen) CloseInput();
  if (!OpenInput(path)) {
    m_lStatus.store(kStatusOpen, std::memory_order_relaxed);
    cleanUp();
    return 0;
  }
  const uint32_t rate = TrackRate();
  const float L = rate ? static_cast<float>(TrackLength()) * 11025.0f / static_cast<float>(rate) : 0.0f;
  const unsigned short segments = static_cast<unsigned short>(L / 15000000.0f + 1.0f);
  // The input stays open for the run: opening it again would index the whole file a second time.
  m_lStatus.store(0, std::memory_order_relaxed);
  m_lTotalPasses.store(segments * 5 + 83, std::memory_order_relaxed);

  const bool ok = Extract(segments, abort, path, audioStart, 0, 0, 0, 0, peakFile);
  if (!ok || Aborted(abort) || m_bCancelled.load(std::memory_order_relaxed) || Status() < 0) {
    std::fclose(beat);
    beat = nullptr;
    std::remove(beatFile);
    if (Status() >= 0) m_lStatus.store(kStatusCancelled, std::memory_order_relaxed);
    cleanUp();
    return 0;
  }
  if (m_bTooLong) {
    cleanUp();
    return 0;
  }
  if (m_pEnvelope) std::fflush(m_pEnvelope);
  if (m_lSyncCount >= 3) m_llStartPos = m_aSync[m_lSyncCount - 2];

  const int32_t listSize = m_lSyncCount;
  const float r = static_cast<float>(rate) / static_cast<float>(kRate);
  // Bar phase: the record phase (of eight half beats) whose envelope is loudest just after it.
  if (listSize > 0 && m_pEnvelope) {
    std::fseek(m_pEnvelope, 0, SEEK_END);
    const long envCount = std::ftell(m_pEnvelope) / 2;
    int64_t bins[8] = {};
    for (int32_t n = 0; n < listSize; ++n) {
      int64_t at = static_cast<int64_t>(static_cast<float>(std::llabs(m_aSync[n])) / r) + 800;
      if (at < 0 || at >= envCount) continue;
      int16_t value = 0;
      if (std::fseek(m_pEnvelope, static_cast<long>(at) * 2, SEEK_SET) != 0 ||
          std::fread(&value, sizeof(value), 1, m_pEnvelope) != 1)
        continue;
      bins[n % 8] += (static_cast<int32_t>(value) + 32768) >> 3;
    }
    int b = 0;
    for (int j = 1; j < 8; ++j)
      if (bins[j] > bins[b]) b = j;
    const int32_t marks = (listSize - 1) / 8;
    for (int32_t j = 0; j < marks; ++j) {
      int32_t n = b + 8 * j;
      if (n < listSize) m_aSync[n] = -std::llabs(m_aSync[n]);
    }
  }

  std::vector<uint8_t> out(static_cast<size_t>(listSize) * 8 + kTextBytes, 0);
  for (int32_t n = 0; n < listSize; ++n) PutBigEndian(out.data() + static_cast<size_t>(n) * 8, m_aSync[n]);
  const float bpm = m_fBpm;
  const int32_t syncLength =
      bpm > 0 ? static_cast<int32_t>(static_cast<float>(rate) * 60.0f / (bpm + bpm)) : 0;
  // Numbers in the text are written independent of the user's locale.
  char bpmText[32] = {};
  auto res = std::to_chars(bpmText, bpmText + sizeof(bpmText) - 1, static_cast<double>(bpm), std::chars_format::fixed, 4);
  *res.ptr = 0;
  char* text = reinterpret_cast<char*>(out.data() + static_cast<size_t>(listSize) * 8);
  std::snprintf(text, kTextBytes, "audiostart:%d synclength:%d smplrate:%d bpm:%3s listsize:%d numtrig:%d ",
                static_cast<int32_t>(static_cast<uint32_t>(audioStart & 0xFFFFFFFF)), syncLength,
                static_cast<int32_t>(rate), bpmText, listSize, m_lTriggerCount);
  const bool written = std::fwrite(out.data(), 1, out.size(), beat) == out.size() && std::fflush(beat) == 0;
  m_bRunning.store(0, std::memory_order_relaxed);
  if (!written) {
    std::fclose(beat);
    beat = nullptr;
    std::remove(beatFile);
    m_lStatus.store(kStatusCreate, std::memory_order_relaxed);
    cleanUp();
    return 0;
  }
  cleanUp();
  const int32_t beats = listSize / 2;
  if (beats == 0) return 0;
  const double share = std::trunc(static_cast<double>(m_lTriggerCount) / beats * 100.0);
  return static_cast<uint16_t>(std::min(share, 65535.0));
}

}  // namespace OrvaneSDK
