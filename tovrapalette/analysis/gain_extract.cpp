#include "tovrapalette/analysis/gain_extract.h"

#include <cmath>
#include <cstring>
#include <new>

#include "tovrapalette/base/sample_utils.h"

namespace OrvaneSDK {

namespace {

constexpr long kRates[9] = {48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
constexpr double kReference = 67.85;

// Equal-loudness filter tables of the published analysis, one row per rate in kRates order.
constexpr double kAYule[9][11] = {
    {1.0, -3.84664617118067, 7.81501653005538, -11.34170355132042, 13.05504219327545, -12.28759895145294, 9.4829380631979, -5.87257861775999, 2.75465861874613, -0.86984376593551, 0.13919314567432},  // 48000
    {1.0, -3.47845948550071, 6.36317777566148, -8.54751527471874, 9.4769360780128, -8.81498681370155, 6.85401540936998, -4.39470996079559, 2.19611684890774, -0.75104302451432, 0.13149317958808},  // 44100
    {1.0, -2.37898834973084, 2.84868151156327, -2.64577170229825, 2.23697657451713, -1.67148153367602, 1.00595954808547, -0.45953458054983, 0.16378164858596, -0.05032077717131, 0.0234789740702},  // 32000
    {1.0, -1.61273165137247, 1.0797749225997, -0.2565625775407, -0.1627671912044, -0.22638893773906, 0.39120800788284, -0.22138138954925, 0.04500235387352, 0.02005851806501, 0.00302439095741},  // 24000
    {1.0, -1.49858979367799, 0.87350271418188, 0.12205022308084, -0.80774944671438, 0.47854794562326, -0.12453458140019, -0.04067510197014, 0.08333755284107, -0.04237348025746, 0.02977207319925},  // 22050
    {1.0, -0.62820619233671, 0.29661783706366, -0.372563729424, 0.00213767857124, -0.42029820170918, 0.22199650564824, 0.00613424350682, 0.06747620744683, 0.05784820375801, 0.03222754072173},  // 16000
    {1.0, -1.04800335126349, 0.29156311971249, -0.26806001042947, 0.00819999645858, 0.45054734505008, -0.33032403314006, 0.0673936833311, -0.04784254229033, 0.01639907836189, 0.01807364323573},  // 12000
    {1.0, -0.51035327095184, -0.31863563325245, -0.20256413484477, 0.1472815413433, 0.38952639978999, -0.23313271880868, -0.05246019024463, -0.02505961724053, 0.02442357316099, 0.01818801111503},  // 11025
    {1.0, -0.2504987195602, -0.43193942311114, -0.03424681017675, -0.04678328784242, 0.26408300200955, 0.15113130533216, -0.17556493366449, -0.18823009262115, 0.05477720428674, 0.0470440968812},  // 8000
};
constexpr double kBYule[9][11] = {
    {0.038575994352, -0.02160367184185, -0.00123395316851, -9.291677959e-05, -0.01655260341619, 0.02161526843274, -0.02074045215285, 0.00594298065125, 0.00306428023191, 0.00012025322027, 0.00288463683916},
    {0.0541865640643, -0.02911007808948, -0.00848709379851, -0.00851165645469, -0.00834990904936, 0.02245293253339, -0.02596338512915, 0.01624864962975, -0.00240879051584, 0.00674613682247, -0.00187763777362},
    {0.15457299681924, -0.09331049056315, -0.06247880153653, 0.02163541888798, -0.05588393329856, 0.04781476674921, 0.00222312597743, 0.03174092540049, -0.01390589421898, 0.00651420667831, -0.00881362733839},
    {0.30296907319327, -0.22613988682123, -0.08587323730772, 0.03282930172664, -0.00915702933434, -0.02364141202522, -0.00584456039913, 0.06276101321749, -8.28086748e-06, 0.00205861885564, -0.02950134983287},
    {0.33642304856132, -0.2557224142557, -0.11828570177555, 0.11921148675203, -0.07834489609479, -0.0046997791438, -0.0058950022444, 0.05724228140351, 0.00832043980773, -0.0163538138454, -0.0176017656815},
    {0.4491525660845, -0.14351757464547, -0.22784394429749, -0.01419140100551, 0.04078262797139, -0.12398163381748, 0.04097565135648, 0.10478503600251, -0.01863887810927, -0.03193428438915, 0.00541907748707},
    {0.56619470757641, -0.75464456939302, 0.1624213774223, 0.16744243493672, -0.18901604199609, 0.3093178284183, -0.27562961986224, 0.00647310677246, 0.08647503780351, -0.0378898455484, -0.00588215443421},
    {0.58100494960553, -0.53174909058578, -0.14289799034253, 0.17520704835522, 0.02377945217615, 0.15558449135573, -0.25344790059353, 0.01628462406333, 0.06920467763959, -0.03721611395801, -0.00749618797172},
    {0.53648789255105, -0.42163034350696, -0.00275953611929, 0.04267842219415, -0.10214864179676, 0.14590772289388, -0.02459864859345, -0.11202315195388, -0.04060034127, 0.0478866554818, -0.02217936801134},
};
constexpr double kAButter[9][3] = {
    {1.0, -1.97223372919527, 0.97261396931306},
    {1.0, -1.96977855582618, 0.9702284756635},
    {1.0, -1.95835380975398, 0.95920349965459},
    {1.0, -1.95002759149878, 0.95124613669835},
    {1.0, -1.94561023566527, 0.94705070426118},
    {1.0, -1.92783286977036, 0.93034775234268},
    {1.0, -1.91858953033784, 0.92177618768381},
    {1.0, -1.9154210807478, 0.91885558323625},
    {1.0, -1.88903307939452, 0.89487434461664},
};
constexpr double kBButter[9][3] = {
    {0.98621192462708, -1.97242384925416, 0.98621192462708},
    {0.98500175787242, -1.97000351574484, 0.98500175787242},
    {0.97938932735214, -1.95877865470428, 0.97938932735214},
    {0.97531843204928, -1.95063686409857, 0.97531843204928},
    {0.97316523498161, -1.94633046996323, 0.97316523498161},
    {0.96454515552826, -1.92909031105652, 0.96454515552826},
    {0.96009142950541, -1.92018285901082, 0.96009142950541},
    {0.95856916599601, -1.91713833199203, 0.95856916599601},
    {0.94597685600279, -1.89195371200558, 0.94597685600279},
};

}  // namespace

CtovraGainExtract::CtovraGainExtract() {
  std::memset(m_aTitle, 0, sizeof(m_aTitle));
  std::memset(m_aAlbum, 0, sizeof(m_aAlbum));
}

CtovraGainExtract::~CtovraGainExtract() {
  for (int c = 0; c < 2; ++c) {
    delete[] m_pIn[c];
    delete[] m_pStep[c];
    delete[] m_pOut[c];
  }
}

int CtovraGainExtract::Init(long rate, unsigned long maxSamples, unsigned long channels) {
  int index = -1;
  for (int i = 0; i < 9; ++i)
    if (kRates[i] == rate) index = i;
  if (index < 0 || channels < 1 || channels > 2 || maxSamples == 0) return 0;
  for (int c = 0; c < 2; ++c) {
    delete[] m_pIn[c];
    delete[] m_pStep[c];
    delete[] m_pOut[c];
    m_pIn[c] = m_pStep[c] = m_pOut[c] = nullptr;
  }
  for (unsigned long c = 0; c < channels; ++c) {
    m_pIn[c] = new (std::nothrow) double[maxSamples + kMaxOrder];
    m_pStep[c] = new (std::nothrow) double[maxSamples + kMaxOrder];
    m_pOut[c] = new (std::nothrow) double[maxSamples + kMaxOrder];
    if (!m_pIn[c] || !m_pStep[c] || !m_pOut[c]) {
      m_iRateIndex = -1;
      m_dwChannels = 0;
      return 0;
    }
  }
  m_iRateIndex = index;
  m_iWindow = static_cast<int>(std::ceil(static_cast<double>(rate) * 0.05));
  m_dwMaxSamples = maxSamples;
  m_dwChannels = channels;
  Reset();
  std::memset(m_aAlbum, 0, sizeof(m_aAlbum));
  return 1;
}

void CtovraGainExtract::ClearHistories() {
  for (unsigned long c = 0; c < m_dwChannels; ++c) {
    std::memset(m_pIn[c], 0, sizeof(double) * kMaxOrder);
    std::memset(m_pStep[c], 0, sizeof(double) * kMaxOrder);
    std::memset(m_pOut[c], 0, sizeof(double) * kMaxOrder);
  }
  m_iWindowCount = 0;
  m_dLeftSum = 0;
  m_dRightSum = 0;
}

void CtovraGainExtract::Reset() {
  ClearHistories();
  std::memset(m_aTitle, 0, sizeof(m_aTitle));
  std::memset(m_aAlbum, 0, sizeof(m_aAlbum));
}

void CtovraGainExtract::DoFilter(const double* input, double* output, unsigned long count, const double* a,
                                 const double* b, unsigned long order) {
  for (unsigned long i = 0; i < count; ++i) {
    double y = input[i] * b[0];
    for (unsigned long k = 1; k <= order; ++k) y += input[i - k] * b[k] - output[i - k] * a[k];
    output[i] = y;
  }
}

namespace {

// The equal-loudness section then the high-pass, sample by sample in one loop. Summed in DoFilter's
// order, each output waited for the one before it at the head of a chain of ten dependent sums:
// the filter ran at the latency of that chain. Here everything that does not depend on the
// previous output is summed first and that output's own term is taken last, so the chain from one
// output to the next is one product and one difference. The sums are the same terms in another
// order: the outputs differ from DoFilter's in their last bits only, far below what the 0.01 dB
// steps of the loudness histogram resolve.
void FeedForward(const double* __restrict in, double* __restrict sums, unsigned long count, const double* by) {
  for (unsigned long i = 0; i < count; ++i) {
    double y = in[i] * by[0];
    for (unsigned long k = 1; k <= 10; ++k) y += in[i - k] * by[k];
    sums[i] = y;
  }
}

void FilterBoth(const double* in, double* step, double* out, unsigned long count, const double* ay,
                const double* by, const double* ab, const double* bb) {
  // The input's terms come first, for the whole block in a loop of its own that runs on several
  // samples at once; each sample's sum is still added in tap order.
  FeedForward(in, step, count, by);
  // The newest output of each stage is carried in a local: read back from memory it would add a
  // store-to-load delay to the chain.
  double last = step[-1], lastOut = out[-1];
  for (unsigned long i = 0; i < count; ++i) {
    double y = step[i];
    for (unsigned long k = 10; k >= 2; --k) y -= step[i - k] * ay[k];
    y -= last * ay[1];
    step[i] = y;
    double z = y * bb[0] + last * bb[1] + step[i - 2] * bb[2] - out[i - 2] * ab[2];
    z -= lastOut * ab[1];
    out[i] = z;
    last = y;
    lastOut = z;
  }
}

}  // namespace

int CtovraGainExtract::AnalyzeSamples(const double* samples, unsigned long frames, unsigned long channels) {
  // The conversion buffers were sized by Init: a larger block or a wider layout would overrun them.
  if (m_iRateIndex < 0 || !samples || frames > m_dwMaxSamples || channels < 1 || channels > m_dwChannels)
    return 0;
  if (frames == 0) return 1;
  const int r = m_iRateIndex;
  for (unsigned long c = 0; c < channels; ++c) {
    double* in = m_pIn[c] + kMaxOrder;
    double* step = m_pStep[c] + kMaxOrder;
    double* out = m_pOut[c] + kMaxOrder;
    DoubleInterleaved2GainDoubleChannel(in, samples, static_cast<uint32_t>(frames), static_cast<uint32_t>(channels),
                                        static_cast<uint32_t>(c), 32768.0);
    FilterBoth(in, step, out, frames, kAYule[r], kBYule[r], kAButter[r], kBButter[r]);
  }
  const double* left = m_pOut[0] + kMaxOrder;
  const double* right = channels == 2 ? m_pOut[1] + kMaxOrder : nullptr;
  for (unsigned long i = 0; i < frames; ++i) {
    m_dLeftSum += left[i] * left[i];
    if (right) m_dRightSum += right[i] * right[i];
    if (++m_iWindowCount == m_iWindow) {
      double ms = channels == 2 ? (m_dLeftSum + m_dRightSum) / m_iWindow * 0.5 + 1e-37
                                : m_dLeftSum / m_iWindow + 1e-37;
      double v = std::trunc(1000.0 * std::log10(ms));
      int bin = v < 0 ? 0 : (v > kBins - 1 ? kBins - 1 : static_cast<int>(v));
      ++m_aTitle[bin];
      m_dLeftSum = 0;
      m_dRightSum = 0;
      m_iWindowCount = 0;
    }
  }
  // The last kMaxOrder samples of each stage are the history of the next block.
  for (unsigned long c = 0; c < channels; ++c) {
    std::memmove(m_pIn[c], m_pIn[c] + frames, sizeof(double) * kMaxOrder);
    std::memmove(m_pStep[c], m_pStep[c] + frames, sizeof(double) * kMaxOrder);
    std::memmove(m_pOut[c], m_pOut[c] + frames, sizeof(double) * kMaxOrder);
  }
  return 1;
}

double CtovraGainExtract::DoAnalyzeResult(const uint32_t* histogram, int bins) {
  uint64_t total = 0;
  for (int i = 0; i < bins; ++i) total += histogram[i];
  if (total == 0) return 0.0;
  int64_t upper = static_cast<int64_t>(std::ceil(static_cast<double>(total) * 0.05));
  int i = bins;
  while (i-- > 0) {
    upper -= histogram[i];
    if (upper <= 0) break;
  }
  if (i < 0) i = 0;
  return kReference - static_cast<double>(i) / 100.0;
}

double CtovraGainExtract::GetTitleGain() {
  double gain = DoAnalyzeResult(m_aTitle, kBins);
  for (int i = 0; i < kBins; ++i) {
    m_aAlbum[i] += m_aTitle[i];
    m_aTitle[i] = 0;
  }
  ClearHistories();
  return gain;
}

double CtovraGainExtract::GetAlbumGain() { return DoAnalyzeResult(m_aAlbum, kBins); }

}  // namespace OrvaneSDK
