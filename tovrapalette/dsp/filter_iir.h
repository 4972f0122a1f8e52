#pragma once
// Second-order IIR filtering for every equaliser and filter of the audio graph. Up to three biquad
// sections, designed from analog prototypes with a prewarped bilinear transform, run in series or
// side by side. Parameter changes glide across one block, frame by frame, so a knob never clicks.
//
// Threads: the setters run on a control thread and only store targets (atomics); ReadSamples runs on
// the DSP thread, picks the targets up at the start of its next block and never allocates or locks.

#include <atomic>
#include <cstdint>
#include <vector>

#include "tovrapalette/base/sample_utils.h"
#include "tovrapalette/stream/pcm_stream.h"

namespace OrvaneSDK {

class CtovraFilterIIR : public CtovraPCMStreamFilter {
 public:
  // One biquad in direct form II with its own state for up to kMaxChannels channels. Set designs
  // it; the coefficients are atomics so that GetResponse may read them from a control thread.
  class Section {
   public:
    static constexpr uint32_t kMaxChannels = 8;
    // Frames a glide designs at once (see DesignRun).
    static constexpr uint32_t kRunFrames = 64;

    // The equaliser prototypes. A glide designs sections of these shapes a run of frames at a time;
    // any other section (one that glides on its own, say) is designed frame by frame through Set.
    enum class Shape { kOther, kPeaking, kLowShelf, kHighShelf };

    // One run's coefficients, frame by frame.
    struct RunCoefficients {
      double b0[kRunFrames], b1[kRunFrames], b2[kRunFrames], a1[kRunFrames], a2[kRunFrames];
    };

    // The gain factor of one frame's gain step in dB, up and down, and their square roots.
    // fromDb is the gain the glide starts from (the design in place before its first frame).
    struct GainStep {
      explicit GainStep(double stepDb);
      double up, down, rootUp, rootDown;
      double fromDb = 0.0;
    };

    Section();
    virtual ~Section() = default;
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

    // Designs the analog prototype for the given parameters and converts it. A non-null recompute
    // flag may be cleared by sections that glide on their own and have reached their target.
    virtual int Set(double frequency, double bandwidth, double gainDb, uint32_t rate, int* recompute) = 0;

    // Filters frames × channels interleaved samples in place (channels above kMaxChannels pass
    // untouched). In parallel mode dry holds the unfiltered input and sum the sections' total;
    // section index 0 fills dry and starts the sum.
    void Process(double* buf, uint32_t frames, uint32_t channels, float blend, int parallel, double* dry,
                 double* sum, uint32_t index);
    // Whether a further Set with the same arguments would design the same coefficients (a section
    // that glides on its own is settled once it has reached its target).
    virtual bool Settled() const { return true; }
    Shape GlideShape() const { return m_shape; }
    // Designs `count` (at most kRunFrames) frames of a glide of a section of an equaliser shape, each
    // as Set would for the frame's frequency, bandwidth and gain, into `out`, and leaves the last of
    // them in place. The gains move by `step` a frame: the gain factors follow from the glide's
    // first frame's (or a run's, after a run that crossed 0 dB) by that step's factor instead of a
    // power each (the same values to within roundings, about 1e-13 of them over a long block), so a
    // frame costs a division and a few products. `continued` says that the run follows the one
    // before in the same glide.
    void DesignRun(const double* frequency, const double* bandwidth, const double* gainDb, const GainStep& step,
                   uint32_t count, uint32_t rate, bool continued, RunCoefficients& out);
    // Filters `frames` frames in series, frame f with the coefficients of out[f] and the blend
    // blend[f] (never 0); all 1.0 when fullyWet.
    void ProcessRun(double* buf, uint32_t frames, uint32_t channels, const RunCoefficients& coefficients,
                    const float* blend, bool fullyWet);
    // Complex response at the normalised frequency w = hz / rate.
    FCOMPLEXNUM SpGain(double w) const;
    // Bilinear transform of the analog prototype into the digital coefficients. Returns 0 for a
    // degenerate prototype (coefficients kept) or for coefficients outside ±2, else 1.
    int ConvAnalogHs2DigitalHz();

   protected:
    explicit Section(Shape shape) : Section() { m_shape = shape; }

    // DesignRun's two ways: all frames at once for a run on one side of 0 dB (false, designing
    // nothing that stays, when a frame comes out degenerate), else frame by frame.
    bool DesignRunAtOnce(const double* frequency, const double* bandwidth, const double* gainDb,
                         const GainStep& step, uint32_t count, uint32_t rate, bool continued, RunCoefficients& out);
    void DesignRunFrameByFrame(const double* frequency, const double* bandwidth, const double* gainDb,
                               const GainStep& step, uint32_t count, uint32_t rate, RunCoefficients& out);

    // tan(π f / rate) with f limited to rate / 2: the prewarped frequency of the prototypes. A glide
    // redesigns the section once per frame, mostly with the frequency or the gain unchanged: the
    // last tangent and gain factor are kept and reused for the same arguments (the same values as
    // computing them again, without the transcendental functions).
    double Prewarp(double frequency, uint32_t rate);
    // A = 10^(|gainDb| / 20); RootGain is √A of the same gain.
    double Gain(double gainDb);
    double RootGain(double gainDb);
    void PeakingPrototype(double t, double bandwidth, double gainDb);
    void LowShelfPrototype(double t, double gainDb);
    void HighShelfPrototype(double t, double gainDb);

    double m_w[kMaxChannels][3];
    // Coefficients of s⁰, s¹, s² of the analog prototype.
    double m_analogDen[3];
    double m_analogNum[3];
    // Digital denominator (a0 is 1) and numerator.
    std::atomic<double> m_a1, m_a2;
    std::atomic<double> m_b0, m_b1, m_b2;
    // The last prewarp and gain factors (designs run on one thread at a time: the DSP thread, or a
    // control thread while the graph is not reading).
    double m_prewarpFrequency = -1.0;
    uint32_t m_prewarpRate = 0;
    double m_prewarp = 0.0;
    double m_gainDb = -1.0;
    double m_gain = 1.0;
    double m_rootGainDb = -1.0;
    double m_rootGain = 1.0;
    Shape m_shape = Shape::kOther;
    // √A of the next four frames of a glide designed in runs, and the factor they step by.
    double m_rootLanes[4] = {1.0, 1.0, 1.0, 1.0};
    double m_rootLanesFactor = 1.0;
    bool m_rootLanesLive = false;
  };

  using ChangeCallback = void (*)(void*);

  CtovraFilterIIR(Section* s1, Section* s2, Section* s3, ChangeCallback callback, void* data);
  ~CtovraFilterIIR() override = default;
  CtovraFilterIIR(const CtovraFilterIIR&) = delete;
  CtovraFilterIIR& operator=(const CtovraFilterIIR&) = delete;

  void SetFrameSize(uint32_t frames, uint32_t channels, uint32_t sampleRate) override;
  void ReadSamples(double* buffer, uint32_t frames, uint32_t channels) override;
  uint32_t GetLatency() const override;

  // Gain at hz in tenths of a decibel, without the blend.
  virtual int32_t GetResponse(uint32_t hz) const;
  // Q in tenths (14 is 1.4). 0 is refused: it has no bandwidth.
  virtual void QValue(uint32_t tenths);
  // Centre or corner frequency in Hz; ignored until SetFrameSize has given a sample rate, and 0 is
  // refused (a prototype at 0 Hz puts both poles on the unit circle).
  virtual void Frequency(uint32_t hz);
  // Gain in tenths of a decibel.
  virtual void Amplitude(int32_t tenths);
  virtual uint32_t QValue() const;
  virtual uint32_t Frequency() const;
  virtual int32_t Amplitude() const;
  // While killed the gain glides to kKillAmplitude; on release back to the last Amplitude given.
  virtual void Kill(int on);
  virtual int Kill() const;

  // Wet/dry mix from 0.0 (dry, bypassed once reached) to 1.0 (fully filtered).
  void Blend(float blend);
  float Blend() const;
  // Parallel mode for filters of two or more sections: the sections filter the same input and their
  // outputs add up. Ignored with one section.
  void CombineSections(int on);
  int CombineSections() const;
  int32_t DoGetResponse(uint32_t hz, double scale) const;

  static constexpr int32_t kKillAmplitude = -360;

 protected:
  // Makes the next read redesign the sections (and glide), even when no target changed.
  void RequestRecompute() { m_recompute.store(1, std::memory_order_release); }
  uint32_t SectionCount() const { return m_sectionCount; }

 private:
  void ProcessSteady(double* buffer, uint32_t frames, uint32_t channels, int parallel);
  void ProcessGlide(double* buffer, uint32_t frames, uint32_t channels, int parallel);
  // Whether every section has an equaliser shape, so that a glide in series can design in runs.
  bool DesignsInRuns() const;
  // The factors of the last glide's gain step (DSP thread): a knob turned by whole steps repeats it.
  double m_gainStepDb = 0.0;
  Section::GainStep m_gainStep{0.0};

  // Sizes: written by SetFrameSize, which runs while the graph is not reading.
  uint32_t m_frameSize = 0;
  uint32_t m_channels = 0;
  std::atomic<uint32_t> m_sampleRate{0};

  int m_killSeen = 0;  // DSP thread
  std::atomic<int> m_kill{0};
  std::atomic<int32_t> m_requestedAmplitude{0};
  float m_blendCurrent = 1.0f;  // DSP thread
  std::atomic<float> m_blendTarget{1.0f};
  std::atomic<int> m_recompute{0};
  std::atomic<uint32_t> m_qTarget{14};
  uint32_t m_qCurrent = 14;  // DSP thread
  ChangeCallback m_callback;
  void* m_callbackData;
  int32_t m_amplitudeCurrent = 0;      // DSP thread
  uint32_t m_frequencyCurrent = 1000;  // DSP thread
  std::atomic<uint32_t> m_frequencyTarget{1000};
  std::atomic<int32_t> m_amplitudeTarget{0};
  std::vector<double> m_dry;  // parallel mode: the block before filtering
  uint32_t m_sectionCount;
  std::atomic<int> m_parallel{0};
  std::vector<double> m_sum;  // parallel mode: the sections' total
  Section* m_sections[3];
  // One frame's dry and sum while gliding (frame by frame), so the glide never needs the buffers.
  double m_frameDry[Section::kMaxChannels];
  double m_frameSum[Section::kMaxChannels];
};

// Peaking band around the frequency, width from Q.
class CtovraFilterEqBand : public CtovraFilterIIR {
 public:
  class Section : public CtovraFilterIIR::Section {
   public:
    Section() : CtovraFilterIIR::Section(Shape::kPeaking) {}
    int Set(double frequency, double bandwidth, double gainDb, uint32_t rate, int* recompute) override;
  };

  explicit CtovraFilterEqBand(ChangeCallback callback = nullptr, void* data = nullptr);
  ~CtovraFilterEqBand() override = default;

 private:
  Section m_section;
};

// Gain below the corner frequency, unity above. Q has no meaning for it.
class CtovraFilterLowShelf : public CtovraFilterIIR {
 public:
  class Section : public CtovraFilterIIR::Section {
   public:
    Section() : CtovraFilterIIR::Section(Shape::kLowShelf) {}
    int Set(double frequency, double bandwidth, double gainDb, uint32_t rate, int* recompute) override;
  };

  explicit CtovraFilterLowShelf(ChangeCallback callback = nullptr, void* data = nullptr);
  ~CtovraFilterLowShelf() override = default;

  using CtovraFilterIIR::QValue;
  void QValue(uint32_t) override {}

 private:
  Section m_section;
};

// Gain above the corner frequency, unity below. Q has no meaning for it.
class CtovraFilterHighShelf : public CtovraFilterIIR {
 public:
  class Section : public CtovraFilterIIR::Section {
   public:
    Section() : CtovraFilterIIR::Section(Shape::kHighShelf) {}
    int Set(double frequency, double bandwidth, double gainDb, uint32_t rate, int* recompute) override;
  };

  explicit CtovraFilterHighShelf(ChangeCallback callback = nullptr, void* data = nullptr);
  ~CtovraFilterHighShelf() override = default;

  using CtovraFilterIIR::QValue;
  void QValue(uint32_t) override {}

 private:
  Section m_section;
};

}  // namespace OrvaneSDK
