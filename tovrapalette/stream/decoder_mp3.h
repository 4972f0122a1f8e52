#pragma once
// MP3 files (MPEG audio Layer III; mp3PRO streams play their MPEG core). The audio data between the
// tags is fed frame by frame to the frame decoder; decoded frames wait in a float ring for the
// reads. Damaged data is skipped and replaced by silence of the same length. In playback mode (0)
// an index of frame offsets is built in Idle blocks for random access; other modes stream.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "tovrapalette/stream/decoder.h"
#include "tovrapalette/stream/decoder_mp3_frame.h"

namespace OrvaneSDK {

class CtovraDecoderMp3 : public CtovraDecoder {
 public:
  static constexpr int64_t kRingFrames = 11520;

  CtovraDecoderMp3();
  // Tests hand in their own frame decoder.
  explicit CtovraDecoderMp3(std::unique_ptr<ItovraMp3FrameDecoder> decoder);
  ~CtovraDecoderMp3() override;

  int Open(const char* path, int mode) override;
  void Close() override;
  int Idle() override;

  int64_t GetLength() const override { return m_llLength; }
  int64_t AvailableLength() const override { return m_llAvailable; }
  uint32_t GetSampleRate() const override { return m_dwSampleRate; }
  uint32_t GetChannels() const override { return m_dwChannels; }
  uint32_t GetOptimalReadSize() const override { return 8192; }

  int BitRate() const { return m_iBitRate; }
  int IsMp3Pro() const { return 0; }
  int IsVbr() const { return m_bVbr; }

  // Where the audio data lies in the file (after the leading tag, before the trailing one).
  int64_t GetDataStart() const { return m_llDataStart; }
  int64_t GetDataEnd() const { return m_llDataEnd; }

  static uint32_t GetCodecType();
  static int GetFormats(int index, const char** extension, const char** description);
  static int IsFormatSupported(const char* extension);

  static const char m_szFormat[1][6];
  static const char m_szExtension[1][50];

  // Finds a frame start at an offset in [first, end) whose successor (at its length, or one byte
  // less or more) is a frame start too.
  static int SearchMp3FrameSync(FILE* file, int64_t first, int64_t end, int64_t& found, int isMp3Pro);

 protected:
  void OnPosition(int64_t position) override;
  void OnReadSamples(double* buffer, uint32_t frames, int64_t position, uint32_t channels) override;
  void OnReadSamples(int16_t* buffer, uint32_t frames, int64_t position, uint32_t channels) override;

 private:
  int FindDataStart(const char* path);
  void ReadFrameToCache();
  int WriteIndexBlock();
  void FinishIndex();
  // Decodes from an indexed frame before keepFrom (≤ p) so that [keepFrom, p] is in the ring.
  void Reposition(int64_t p, int64_t keepFrom);
  void AdvanceRingEndSilent(int64_t frames);
  void CopyIntoRing(const float* samples, int64_t frames);
  // Frames of the ring from pos on, as one or two pieces (the second after the wrap).
  void GetBuffPointers(int64_t pos, int64_t n, float*& p1, int64_t& n1, float*& p2, int64_t& n2);
  template <typename T>
  void ReadThroughRing(T* buffer, uint32_t frames, int64_t position);
  bool ReadHeader(FILE* f, int64_t offset, FrameHeader& h);
  bool Compatible(const FrameHeader& h, unsigned short samples) const;
  // The first frame of this stream whose header starts in [from, to), skipping false syncs: its
  // offset in found. False when there is none.
  bool FindCompatibleFrame(FILE* f, int64_t from, int64_t to, int64_t& found);

  std::unique_ptr<ItovraMp3FrameDecoder> m_pDecoder;
  CtovraMp3StreamInfo m_info;
  FILE* m_pFile = nullptr;  // frame feeding
  FILE* m_pScan = nullptr;  // frame indexing, closed when the index is complete

  int64_t m_llDataStart = 0;
  int64_t m_llDataEnd = 0;
  int m_iMode = 0;
  int m_iBitRate = 0;
  int m_bVbr = 0;
  uint32_t m_dwSampleRate = 0;
  uint32_t m_dwChannels = 0;
  int64_t m_llLength = 0;
  int64_t m_llAvailable = 0;
  unsigned short m_wSamplesPerFrame = 0;
  float m_fFrameDuration = 0;  // milliseconds
  FrameHeader m_first;         // header of the first audio frame: the stream's version, layer, rate

  // Byte offsets of the frames indexed so far; kept in memory so that a seek never reads an entry
  // that is not there yet.
  std::vector<int64_t> m_index;
  bool m_bIndexing = false;
  int64_t m_llScanPos = 0;
  // The bytes from a scan position on: the frames lie back to back, and a seek and read per header
  // would cost a system call for every frame of the file. The window is read again only when the
  // next block's frames could reach past it, so that one read serves the blocks that fit in it.
  static constexpr size_t kScanWindow = 64 * 1024;
  static constexpr int64_t kBlockReach = 10 * 1730 + 4;  // ten of the longest frames and a header
  std::unique_ptr<uint8_t[]> m_pScanWindow;
  int64_t m_llWindowAt = 0;
  int64_t m_llWindowBytes = 0;

  std::unique_ptr<float[]> m_pRing;  // kRingFrames frames of up to 2 channels
  int64_t m_llRingFirst = 0;
  int64_t m_llRingEnd = 0;
  int64_t m_llReadPos = 0;
  int64_t m_llFeedMark = 0;
  // The ring was filled from an estimated offset (beyond the index): its frame numbers are
  // approximate, so a later seek must not reuse it.
  bool m_bRingEstimated = false;

  int m_iErrorCount = 0;
  int64_t m_llSavedOffset = 0;
  int64_t m_llSavedReadPos = 0;

  uint8_t m_frame[2048] = {};
  float m_block[2304] = {};  // one decoded frame: 9216 bytes
};

}  // namespace OrvaneSDK
