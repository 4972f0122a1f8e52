/*
 * Decodes an MP3 file into a ring of float frames addressed by track frame number. Open bounds the
 * audio between a leading ID3v2 tag and a trailing ID3v1 tag, finds the first frame sync, checks
 * that the frame decoder accepts that frame, and estimates the length. In mode 0 it also starts an
 * index of frame offsets, built through a second stream by WriteIndexBlock from Open and Idle, and
 * finishing that index gives the exact length. Reads go through ReadThroughRing, which has
 * ReadFrameToCache feed one frame at a time to the decoder and append its output at m_llRingEnd,
 * while OnPosition either keeps the ring or has Reposition restart decoding a few frames early.
 * The indexer and the decoding step resync over damaged data by the same rule, and in any mode but
 * 0 only a return to position 0 is honoured.
 */
#include "tovrapalette/stream/decoder_mp3.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <strings.h>
#include <unistd.h>

#include "tovrapalette/base/sample_utils.h"
#include "tovrapalette/file/file.h"

namespace OrvaneSDK {

namespace {

// Bytes read per sync-search window and for the stream information at the data start.
constexpr int kInputBytes = 8192;
constexpr int kMaxFrameBytes = 1730;
// Frames decoded before a seek target and then dropped, so the target frame is decoded with its
// reservoir.
constexpr int kLeadInFrames = 10;
constexpr size_t kFileBuffer = 1 << 14;

FILE* OpenRead(const char* path) {
  FILE* f = CtovraFile::OpenAudioStream(path);
  // Each stream gets full buffering of 16 KiB; a null stream is handed back for the caller to
  // check.
  if (f) setvbuf(f, nullptr, _IOFBF, kFileBuffer);
  return f;
}

}  // namespace

const char CtovraDecoderMp3::m_szFormat[1][6] = {"mp3"};
const char CtovraDecoderMp3::m_szExtension[1][50] = {"Mpeg Layer3,Mp3 Pro (*.mp3)"};

uint32_t CtovraDecoderMp3::GetCodecType() { return kCodecMp3; }

int CtovraDecoderMp3::GetFormats(int index, const char** extension, const char** description) {
  if (index != 0) return 0;
  if (extension) *extension = m_szFormat[0];
  if (description) *description = m_szExtension[0];
  return 1;
}

int CtovraDecoderMp3::IsFormatSupported(const char* extension) {
  return extension && strcasecmp(extension, m_szFormat[0]) == 0 ? 1 : 0;
}

CtovraDecoderMp3::CtovraDecoderMp3() : CtovraDecoderMp3(CreateMp3FrameDecoder()) {}

// The ring holds kRingFrames frames of two floats each, zero-filled.
CtovraDecoderMp3::CtovraDecoderMp3(std::unique_ptr<ItovraMp3FrameDecoder> decoder)
    : m_pDecoder(std::move(decoder)), m_pRing(new float[kRingFrames * 2]()) {}

CtovraDecoderMp3::~CtovraDecoderMp3() { Close(); }

// Accepts offset o only if its header gives a frame length and a header of the same stream sits at
// o + length, one byte before or one byte after. Returns 1 with found set, or 0 on a failed seek
// or read, a file that ends early, or no match before end. The stream is left wherever the last
// read put it, so callers seek again.
int CtovraDecoderMp3::SearchMp3FrameSync(FILE* file, int64_t first, int64_t end, int64_t& found, int isMp3Pro) {
  if (!file) return 0;
  uint8_t buf[kInputBytes + 2 * kMaxFrameBytes];
  int64_t o = std::max<int64_t>(first, 0);
  while (o < end) {
    const int64_t base = o;
    if (fseeko(file, base, SEEK_SET) != 0) return 0;
    const size_t got = fread(buf, 1, sizeof buf, file);
    if (got < 4) return 0;
    // Stops 3 bytes short of what was read, so each tested 4-byte header lies fully in the buffer.
    const int64_t last = std::min<int64_t>(end, base + static_cast<int64_t>(got) - 3);
    for (; o < last; ++o) {
      FrameHeader h(buf + (o - base));
      unsigned short s = 0;
      const int length = h.GetFrameLength(isMp3Pro, s);
      if (length < 0) continue;
      for (int d : {0, -1, 1}) {
        const int64_t q = o + length + d;
        uint8_t next[4];
        // A following header inside the window is taken from it; one beyond the window is read
        // from the file.
        if (q - base + 4 <= static_cast<int64_t>(got)) {
          std::memcpy(next, buf + (q - base), 4);
        } else {
          if (fseeko(file, q, SEEK_SET) != 0 || fread(next, 1, 4, file) < 4) return 0;
        }
        FrameHeader n(next);
        unsigned short s2 = 0;
        if (n.GetFrameLength(isMp3Pro, s2) > 0 && n.SameStream(h)) {
          found = o;
          return 1;
        }
      }
    }
    if (got < sizeof buf) return 0;  // the file ends before the range does
  }
  return 0;
}

// Leaves the stream just past the 4 bytes it read.
bool CtovraDecoderMp3::ReadHeader(FILE* f, int64_t offset, FrameHeader& h) {
  uint8_t b[4];
  if (!f || fseeko(f, offset, SEEK_SET) != 0 || fread(b, 1, 4, f) < 4) return false;
  h.Set(b);
  return true;
}

// m_wSamplesPerFrame is 0 until FindDataStart ends, so until then only the stream fields matter.
bool CtovraDecoderMp3::Compatible(const FrameHeader& h, unsigned short samples) const {
  return h.SameStream(m_first) && (m_wSamplesPerFrame == 0 || samples == m_wSamplesPerFrame);
}

bool CtovraDecoderMp3::FindCompatibleFrame(FILE* f, int64_t from, int64_t to, int64_t& found) {
  while (SearchMp3FrameSync(f, from, to, found, 0)) {
    FrameHeader g;
    unsigned short gs = 0;
    if (ReadHeader(f, found, g) && g.GetFrameLength(0, gs) > 0 && Compatible(g, gs)) return true;
    // A sync that passes the search but not Compatible is skipped by searching again one byte
    // after it.
    from = found + 1;
  }
  return false;
}

// Opens m_pFile for decoding and m_pScan for indexing, and returns 0 if a file is already open.
// Failures return 0 and leave any open streams for the caller's Close.
int CtovraDecoderMp3::FindDataStart(const char* path) {
  if (m_pFile) return 0;
  m_pDecoder->Reset();
  m_llFeedMark = 0;
  m_pFile = OpenRead(path);
  m_pScan = OpenRead(path);
  if (!m_pFile || !m_pScan) return 0;
  if (fseeko(m_pFile, 0, SEEK_END) != 0) return 0;
  const int64_t size = ftello(m_pFile);
  int64_t prepended = 0, appended = 0;
  {
    // Only a tag at the very start bounds the audio data from the front, and an ID3v1 tag from
    // the back. Both are read from their fixed places: a search for tags elsewhere would read
    // every byte of a large file that holds no audio.
    uint8_t h[10] = {};
    if (fseeko(m_pFile, 0, SEEK_SET) == 0 && fread(h, 1, 10, m_pFile) == 10 && !std::memcmp(h, "ID3", 3) &&
        h[3] != 0xFF && h[4] != 0xFF && (h[6] | h[7] | h[8] | h[9]) < 0x80) {
      // The ID3v2 size is four 7-bit bytes; for example, size bytes 00 00 02 01 give 2 << 7 | 1 =
      // 257, so the audio starts at 267.
      const int64_t body = (int64_t(h[6]) << 21) | (int64_t(h[7]) << 14) | (int64_t(h[8]) << 7) | int64_t(h[9]);
      // Only version 4 and later tags can carry the 10-byte footer.
      const bool footer = h[3] >= 4 && (h[5] & 0x10);
      prepended = 10 + body + (footer ? 10 : 0);
    }
    uint8_t t[3] = {};
    // An ID3v1 tag is the last 128 bytes and starts with "TAG".
    if (size >= 128 && fseeko(m_pFile, size - 128, SEEK_SET) == 0 && fread(t, 1, 3, m_pFile) == 3 && !std::memcmp(t, "TAG", 3))
      appended = 128;
  }
  m_llDataStart = prepended;
  m_llDataEnd = size - appended;
  if (m_llDataStart >= m_llDataEnd) return 0;

  int64_t found = 0;
  // The first frame sync must lie within 10000 bytes after the leading tag, or the file is
  // refused.
  if (!SearchMp3FrameSync(m_pFile, m_llDataStart, std::min(m_llDataStart + 10000, m_llDataEnd), found, 0)) return 0;
  m_llDataStart = found;

  uint8_t block[kInputBytes];
  const size_t want = static_cast<size_t>(std::min<int64_t>(kInputBytes, m_llDataEnd - m_llDataStart));
  if (fseeko(m_pFile, m_llDataStart, SEEK_SET) != 0) return 0;
  const size_t got = fread(block, 1, want, m_pFile);
  if (got < 4 || !m_info.Init(block, static_cast<uint32_t>(got), m_llDataEnd - m_llDataStart)) return 0;
  const Mp3StreamInfo& info = m_info.GetInfo();
  m_first.Set(block);
  unsigned short spf = 0;
  const int firstLength = m_first.GetFrameLength(0, spf);
  // The first frame must fit wholly inside the block that was read.
  if (firstLength <= 0 || static_cast<size_t>(firstLength) > got) return 0;

  // The decoder must accept the stream before it is called open.
  m_pDecoder->Fill(block, firstLength);
  // A failed decode or any exception from the decoder counts as nothing produced.
  int produced = 0;
  try {
    if (!m_pDecoder->DecodeFrame(m_block, sizeof m_block, &produced)) produced = 0;
  } catch (...) {
    produced = 0;
  }
  // Reset so that real decoding later starts without this test frame.
  m_pDecoder->Reset();
  if (produced <= 0) return 0;

  // The frame duration is in milliseconds; for example, 1152 samples at 44100 Hz give about 26.12
  // ms.
  m_fFrameDuration = static_cast<float>(spf * 1000.0 / info.sampleRate);
  if (m_fFrameDuration <= 0) return 0;
  int64_t frames = info.frames;
  int bitRate = info.bitRate;
  if (info.vbr && info.estimated) {
    // A variable rate without a count to trust: the frames' average length in a few stretches
    // spread over the data gives the count the data holds.
    int64_t sampled = 0, sampledBytes = 0;
    // Each eighth of the data gets a sync search within 4096 bytes, then a walk over consecutive
    // frames for up to kInputBytes bytes.
    for (int part = 0; part < 8; ++part) {
      int64_t at = m_llDataStart + (m_llDataEnd - m_llDataStart) * part / 8;
      if (part == 0) at += firstLength;  // after the Xing/VBRI frame
      int64_t found = 0;
      if (!SearchMp3FrameSync(m_pFile, at, std::min(at + 4096, m_llDataEnd), found, 0)) continue;
      FrameHeader g;
      unsigned short gs = 0;
      int length = 0;
      for (int64_t o = found; o < found + kInputBytes && ReadHeader(m_pFile, o, g) &&
                              (length = g.GetFrameLength(0, gs)) > 0 && gs == spf && Compatible(g, gs) &&
                              o + length <= m_llDataEnd;
           o += length) {
        ++sampled;
        sampledBytes += length;
      }
    }
    if (sampled >= 8 && sampledBytes > 0) {
      // For example, with 4,000,000 data bytes, a 417-byte first frame and 200 sampled frames of
      // 83,200 bytes, frames = 1 + 3,999,583 * 200 / 83,200 = 9615 and the bit rate = 83,200 * 8 *
      // 44100 / (200 * 1152) = 127,400.
      frames = 1 + (m_llDataEnd - m_llDataStart - firstLength) * sampled / sampledBytes;
      bitRate = static_cast<int>(sampledBytes * 8.0 * info.sampleRate / (static_cast<double>(sampled) * spf));
    }
  }
  // Without a count, the duration divided by the frame duration is rounded to whole frames, and a
  // variable rate adds 10 to that.
  if (frames <= 0) {
    frames = static_cast<int64_t>(static_cast<float>(info.durationMs) / m_fFrameDuration + 0.5f);
    if (info.vbr) frames += 10;
  }
  // The length is counted in sample frames, not MP3 frames.
  m_llLength = frames * spf;
  m_wSamplesPerFrame = spf;
  m_iBitRate = bitRate;
  m_bVbr = info.vbr;
  m_dwSampleRate = static_cast<uint32_t>(info.sampleRate);
  m_dwChannels = static_cast<uint32_t>(info.channels);
  m_llScanPos = m_llDataStart;
  // Both the index scan and decoding start at the first sync found.
  return fseeko(m_pFile, m_llDataStart, SEEK_SET) == 0;
}

int CtovraDecoderMp3::Open(const char* path, int mode) {
  // Refused while a file is open, or when no frame decoder was given.
  if (m_pFile || !m_pDecoder) return 0;
  // The base is always opened in mode 0, whatever mode was asked for.
  if (!CtovraFile::IsRegularFile(path) || !CtovraDecoder::Open(path, 0)) return 0;
  m_llSavedOffset = 0;
  if (!FindDataStart(path)) {
    Close();
    return 0;
  }
  m_iMode = mode;
  m_pDecoder->Reset();
  if (mode == 0) {
    m_index.clear();
    // The estimate may come from a header that lies; frames are never shorter than 12 bytes.
    m_index.reserve(static_cast<size_t>(
        std::min(m_llLength / m_wSamplesPerFrame, (m_llDataEnd - m_llDataStart) / 12) + 16));
    m_llAvailable = 0;
    m_llWindowAt = m_llWindowBytes = 0;
    m_bIndexing = true;
    // Indexes up to 200 blocks before returning; Idle goes on from there.
    for (int i = 0; i < 200 && WriteIndexBlock(); ++i) {
    }
  } else if (m_pScan) {
    fclose(m_pScan);
    m_pScan = nullptr;
  }
  std::fill(m_pRing.get(), m_pRing.get() + kRingFrames * 2, 0.0f);
  m_llRingFirst = m_llRingEnd = m_llReadPos = 0;
  m_bRingEstimated = false;
  // The feed mark is kept 4 bytes before the next unread byte, here before the data start.
  m_llFeedMark = m_llDataStart - 4;
  m_iErrorCount = 0;
  if (fseeko(m_pFile, m_llDataStart, SEEK_SET) != 0) {
    Close();
    return 0;
  }
  return 1;
}

// Returns every field to its unopened value, so a later Open starts from scratch.
void CtovraDecoderMp3::Close() {
  if (m_pFile) fclose(m_pFile);
  if (m_pScan) fclose(m_pScan);
  m_pFile = m_pScan = nullptr;
  m_index.clear();
  m_index.shrink_to_fit();
  m_bIndexing = false;
  m_llDataStart = m_llDataEnd = 0;
  m_iMode = 0;
  m_iBitRate = m_bVbr = 0;
  m_dwSampleRate = m_dwChannels = 0;
  m_llLength = m_llAvailable = 0;
  m_wSamplesPerFrame = 0;
  m_fFrameDuration = 0;
  m_first = FrameHeader();
  m_llScanPos = 0;
  m_llWindowAt = m_llWindowBytes = 0;
  m_llRingFirst = m_llRingEnd = m_llReadPos = m_llFeedMark = 0;
  m_bRingEstimated = false;
  m_iErrorCount = 0;
  m_llSavedOffset = m_llSavedReadPos = 0;
  if (m_pDecoder) m_pDecoder->Reset();
  CtovraDecoder::Close();
}

// Only mode 0 with indexing unfinished has work to do; returns 1 while more remains.
int CtovraDecoderMp3::Idle() {
  if (m_iMode != 0 || !m_bIndexing) return 0;
  return WriteIndexBlock();
}

// Indexes up to 10 frames. Returns 1 while more remain.
int CtovraDecoderMp3::WriteIndexBlock() {
  if (!m_bIndexing) return 0;
  if (!m_pScan) {
    FinishIndex();
    return 0;
  }
  // When the window cannot be allocated, the window holds no bytes and every header is read from
  // the file.
  if (!m_pScanWindow) m_pScanWindow.reset(new (std::nothrow) uint8_t[kScanWindow]);
  // The window is read again only when it does not reach kBlockReach bytes past the scan place.
  if (m_pScanWindow &&
      !(m_llScanPos >= m_llWindowAt && m_llScanPos + kBlockReach <= m_llWindowAt + m_llWindowBytes)) {
    // pread leaves the stream's own position and buffer as they are.
    const ssize_t got = pread(fileno(m_pScan), m_pScanWindow.get(), kScanWindow, static_cast<off_t>(m_llScanPos));
    m_llWindowAt = m_llScanPos;
    m_llWindowBytes = got > 0 ? static_cast<int64_t>(got) : 0;
  }
  const int64_t windowAt = m_llWindowAt;
  const int64_t windowBytes = m_pScanWindow ? m_llWindowBytes : 0;
  // A header inside what the window holds comes from it; any other from the file.
  auto header = [&](int64_t at, FrameHeader& h) {
    if (at < windowAt || at + 4 > windowAt + windowBytes) return ReadHeader(m_pScan, at, h);
    h.Set(m_pScanWindow.get() + (at - windowAt));
    return true;
  };
  // Only frames that are properly indexed count toward the 10; resync entries do not.
  int frames = 0, resyncs = 0;
  while (frames < 10) {
    // Indexing ends once fewer than 4 bytes of data remain.
    if (m_llScanPos + 4 > m_llDataEnd) {
      FinishIndex();
      return 0;
    }
    FrameHeader h;
    if (!header(m_llScanPos, h)) {
      // The file is shorter than it was at open: the data ends here.
      m_llDataEnd = m_llScanPos;
      FinishIndex();
      return 0;
    }
    unsigned short s = 0;
    int length = h.GetFrameLength(0, s);
    if (length < 0 || !Compatible(h, s)) {
      // After 100 resyncs in one call it returns 1, so one call stays bounded and the next one
      // goes on.
      if (++resyncs > 100) return 1;
      int64_t found = 0;
      // Same rule as the decoding step, so that the index and the decoded frames keep counting
      // alike over damaged data.
      if (!FindCompatibleFrame(m_pScan, m_llScanPos + 1, std::min(m_llScanPos + 100000, m_llDataEnd), found)) {
        m_llDataEnd = m_llScanPos;
        FinishIndex();
        return 0;
      }
      FrameHeader g;
      unsigned short gs = 0;
      ReadHeader(m_pScan, found, g);
      const int glen = g.GetFrameLength(0, gs);
      // The scan place is the end of the last good frame, so m_llScanPos - 4 matches the decoding
      // step's feed mark. For example, with a scan place of 10000, a sync found at 12000 and a
      // length of 417, (12000 - 9996) / 417 = 4.
      const int64_t missing = (found - (m_llScanPos - 4)) / glen;
      // The decoding step puts silence in place of these frames and of the frame at the new
      // sync; after a longer gap it only skips that frame. The index counts alike.
      if (missing <= 8) {
        // Here found is pushed `missing` times, and the frame at found is indexed again on the
        // next pass, giving missing + 1 entries to match the missing + 1 silent frames that
        // decoding writes.
        for (int64_t i = 0; i < missing; ++i) {
          m_index.push_back(found);
          m_llAvailable += gs;
        }
        m_llScanPos = found;
      } else {
        // Past 8 lost frames the frame at the new sync is skipped with no entries, just as
        // decoding skips it.
        m_llScanPos = found + glen;
      }
      continue;
    }
    if (m_llScanPos + length > m_llDataEnd) {
      // A frame cut off by the end of the data is not decoded either.
      FinishIndex();
      return 0;
    }
    m_index.push_back(m_llScanPos);
    m_llAvailable += s;
    m_llScanPos += length;
    ++frames;
  }
  return 1;
}

void CtovraDecoderMp3::FinishIndex() {
  // The index stops growing from here on, and m_llAvailable becomes the length.
  m_bIndexing = false;
  // The index counts every frame the decoder will give, so it is the exact length.
  m_llLength = m_llAvailable;
  if (m_pScan) fclose(m_pScan);
  m_pScan = nullptr;
}

// Splits n frames starting at track frame pos into the piece up to the ring's end and the piece
// that wraps to its start.
void CtovraDecoderMp3::GetBuffPointers(int64_t pos, int64_t n, float*& p1, int64_t& n1, float*& p2, int64_t& n2) {
  // The double modulo keeps the index in range for negative positions too.
  const int64_t idx = ((pos % kRingFrames) + kRingFrames) % kRingFrames;
  // For example, pos = kRingFrames - 100 and n = 300 give n1 = 100 and n2 = 200.
  n1 = std::min(n, kRingFrames - idx);
  n2 = n - n1;
  p1 = m_pRing.get() + idx * m_dwChannels;
  p2 = m_pRing.get();
}

// A null source writes zeros.
void CtovraDecoderMp3::CopyIntoRing(const float* samples, int64_t frames) {
  float *p1, *p2;
  int64_t n1, n2;
  GetBuffPointers(m_llRingEnd, frames, p1, n1, p2, n2);
  if (samples) {
    std::memcpy(p1, samples, n1 * m_dwChannels * sizeof(float));
    std::memcpy(p2, samples + n1 * m_dwChannels, n2 * m_dwChannels * sizeof(float));
  } else {
    std::fill(p1, p1 + n1 * m_dwChannels, 0.0f);
    std::fill(p2, p2 + n2 * m_dwChannels, 0.0f);
  }
  m_llRingEnd += frames;
  // Once more than kRingFrames frames have been written, the oldest are overwritten, so the first
  // claimed frame moves up.
  if (m_llRingEnd - m_llRingFirst > kRingFrames) m_llRingFirst = m_llRingEnd - kRingFrames;
}

void CtovraDecoderMp3::AdvanceRingEndSilent(int64_t frames) {
  // More than one ring of silence would only overwrite itself.
  frames = std::min(frames, kRingFrames);
  if (frames > 0) CopyIntoRing(nullptr, frames);
}

void CtovraDecoderMp3::ReadFrameToCache() {
  // While reads fail, each tenth call either closes the file, saving the read position, or tries
  // to reopen it.
  if (ReadFailed()) {
    // Close the file and open it again until reading works; while it does not, reads are silent.
    if (++m_iErrorCount >= 10) {
      m_iErrorCount = 0;
      if (m_pFile) {
        m_llSavedReadPos = m_llReadPos;
        fclose(m_pFile);
        m_pFile = nullptr;
      } else if (FILE* f = OpenRead(GetTrackFileName())) {
        m_pFile = f;
        int64_t size = 0;
        if (fseeko(f, 0, SEEK_END) == 0) size = ftello(f);
        // A reopened file must reach the failed offset plus 4 bytes, or the data end, before
        // reading resumes there.
        if (size >= std::min(m_llDataEnd, m_llSavedOffset + 4) && fseeko(f, m_llSavedOffset, SEEK_SET) == 0) {
          SetReadFailure(0);
          m_pDecoder->Reset();
          if (m_iMode == 0) {
            // With an index, decoding restarts at the read position with its lead-in.
            Reposition(m_llReadPos, m_llReadPos);
          } else {
            // Streaming cannot seek back: go on from the frame that failed, at the current time.
            m_llRingFirst = m_llRingEnd = m_llReadPos;
            // The feed mark keeps the same 4-byte offset as after a decoded frame.
            m_llFeedMark = m_llSavedOffset - 4;
          }
        }
      }
    }
  }
  if (!m_pFile) return;
  // Frames more than kRingFrames - 1152 before the read position are given up, so one more frame
  // of output cannot overwrite the frames at m_llReadPos.
  if (m_llReadPos + 1152 > m_llRingFirst + kRingFrames) m_llRingFirst = m_llReadPos - (kRingFrames - 1152);
  // Returns once at least two frames of 1152 lie decoded ahead of the read position.
  if (m_llRingEnd - m_llReadPos >= 2304) return;

  const int64_t spf = m_wSamplesPerFrame;
  int attempts = 0;
  // Feeds only while the decoder has room for a frame of the largest size.
  while (m_pDecoder->GetInputFree() > kMaxFrameBytes) {
    bool fed = false;
    const int64_t pos = ftello(m_pFile);
    if (pos >= 0 && pos < m_llDataEnd) {
      const size_t got = fread(m_frame, 1, 4, m_pFile);
      if (got < 4) {
        // Only the first failure records its offset, so the reopen resumes at the frame that
        // failed first.
        if (!ReadFailed()) {
          m_iErrorCount = 0;
          m_llSavedOffset = pos;
          SetReadFailure(1);
        }
        return;
      }
      FrameHeader h(m_frame);
      unsigned short s = 0;
      int length = h.GetFrameLength(0, s);
      if (length < 0 || !Compatible(h, s)) {
        // Damaged data: find the next frame of this stream and put silence where the lost
        // frames were, so that what follows stays in place.
        int64_t found = 0;
        // The next sync is searched for within 8200 bytes after the damaged header.
        const int64_t to = std::min(pos + 4 + 8200, m_llDataEnd);
        if (!FindCompatibleFrame(m_pFile, pos + 1, to, found)) {
          // Without a sync, one frame of silence stands in and the damaged stretch is skipped.
          AdvanceRingEndSilent(spf);
          fseeko(m_pFile, to, SEEK_SET);
          return;
        }
        FrameHeader g;
        unsigned short gs = 0;
        ReadHeader(m_pFile, found, g);
        const int glen = g.GetFrameLength(0, gs);
        if (found > m_llFeedMark) {
          // The gap is counted from the feed mark in frames of the new sync's length, and 8 or
          // fewer lost frames become silence along with the skipped frame.
          const int64_t missing = (found - m_llFeedMark) / glen;
          if (missing <= 8) AdvanceRingEndSilent((missing + 1) * gs);
        }
        // The frame at the new sync lost its reservoir with the damage: it is skipped too.
        fseeko(m_pFile, found + glen, SEEK_SET);
        // Decoding goes on after the skipped frame.
        m_llFeedMark = found + glen - 4;
        return;
      }
      // A cut-off frame is not fed, but the decoder still gets called below and may give output it
      // holds.
      if (pos + length > m_llDataEnd) {
        // A frame cut off by the end of the data.
        fseeko(m_pFile, m_llDataEnd, SEEK_SET);
      } else {
        const size_t body = fread(m_frame + 4, 1, static_cast<size_t>(length - 4), m_pFile);
        if (body < static_cast<size_t>(length - 4)) {
          if (!ReadFailed()) {
            m_iErrorCount = 0;
            m_llSavedOffset = pos;
            SetReadFailure(1);
          }
          return;
        }
        m_pDecoder->Fill(m_frame, length);
        fed = true;
      }
    }
    int produced = 0;
    try {
      if (!m_pDecoder->DecodeFrame(m_block, sizeof m_block, &produced)) produced = 0;
    } catch (...) {
      produced = 0;
      std::fill(std::begin(m_block), std::end(m_block), 0.0f);
    }
    ++attempts;
    // Records the file position less 4, the same reference point the resync arithmetic uses.
    m_llFeedMark = ftello(m_pFile) - 4;
    // Only calls that give no output count toward the limit of 100.
    if (produced > 0) attempts = 0;
    const int64_t frames = produced / static_cast<int>(m_dwChannels * sizeof(float));
    if (frames > 0) {
      // No more frames are copied than m_block holds for the channel count.
      CopyIntoRing(m_block, std::min<int64_t>(frames, static_cast<int64_t>(sizeof m_block / sizeof(float)) / m_dwChannels));
      return;
    }
    const int left = m_pDecoder->GetInputLeft();
    // A frame the decoder took whole without output still fills one frame of time, so later frames
    // keep their positions.
    if (fed && left == 0) {
      // The frame was taken but gave nothing: it still lasts one frame.
      AdvanceRingEndSilent(spf);
      return;
    }
    // Input left over and a second fruitless call also give one silent frame.
    if (left > 0 && attempts > 1) AdvanceRingEndSilent(spf);
    if (left == 0 || attempts > 100) return;
    if (!fed && pos >= m_llDataEnd) return;
  }
}

// Restarts decoding so the ring covers p, beginning kLeadInFrames frames before the frame that
// holds keepFrom.
void CtovraDecoderMp3::Reposition(int64_t p, int64_t keepFrom) {
  const int64_t spf = m_wSamplesPerFrame;
  if (!m_pFile || spf == 0) return;
  const int64_t keepFrame = std::max<int64_t>(keepFrom, 0) / spf;
  // For example, with 1152 samples per frame and keepFrom = p = 100000, keepFrame = 86 and k = 76,
  // so the ring is numbered from 87552.
  int64_t k = std::max<int64_t>(keepFrame - kLeadInFrames, 0);
  int64_t offset;
  // Frames beyond the index so far get their offset from a time-based seek point, then the next
  // compatible sync within 8200 bytes.
  const bool estimated = k >= static_cast<int64_t>(m_index.size());
  if (!estimated) {
    offset = m_index[static_cast<size_t>(k)];
  } else {
    offset = m_llDataStart + m_info.SeekPointByTime(static_cast<uint32_t>(m_fFrameDuration * static_cast<float>(k)));
    int64_t found = 0, from = offset;
    offset = -1;
    while (SearchMp3FrameSync(m_pFile, from, std::min(from + 8200, m_llDataEnd), found, 0)) {
      FrameHeader g;
      unsigned short gs = 0;
      if (ReadHeader(m_pFile, found, g) && g.GetFrameLength(0, gs) > 0 && Compatible(g, gs)) {
        offset = found;
        break;
      }
      from = found + 1;
    }
  }
  // An offset outside the data leaves the ring and the stream as they were.
  if (offset < m_llDataStart || offset >= m_llDataEnd) return;
  m_pDecoder->Reset();
  if (fseeko(m_pFile, offset, SEEK_SET) != 0) return;
  // An estimated start may misnumber the frames, so OnPosition repositions again on every later
  // seek while this flag is set.
  m_bRingEstimated = estimated;
  m_llFeedMark = offset - 4;
  m_llRingFirst = m_llRingEnd = m_llReadPos = k * spf;
  // Decode through the lead-in up to the frame that holds p.
  while (m_llRingEnd <= p) {
    const int64_t before = m_llRingEnd;
    m_llReadPos = m_llRingEnd;
    ReadFrameToCache();
    // Stops when a pass adds nothing or the file has been closed.
    if (m_llRingEnd == before || !m_pFile) break;
  }
  // Lead-in frames decoded without their reservoir are not handed out.
  m_llRingFirst = std::max(m_llRingFirst, std::min(keepFrame * spf, m_llRingEnd));
  // In the example above, the ring's first frame becomes 86 * 1152 = 99072 and reading starts at
  // 100000.
  m_llReadPos = p;
}

void CtovraDecoderMp3::OnPosition(int64_t p) {
  if (!m_pFile) return;
  // In any mode but 0, seeks other than to 0 are ignored, and 0 restarts from the data start with
  // a cleared ring.
  if (m_iMode != 0) {
    if (p != 0) return;
    m_pDecoder->Reset();
    fseeko(m_pFile, m_llDataStart, SEEK_SET);
    m_llFeedMark = m_llDataStart - 4;
    m_llRingFirst = m_llRingEnd = m_llReadPos = 0;
    m_bRingEstimated = false;
    std::fill(m_pRing.get(), m_pRing.get() + kRingFrames * 2, 0.0f);
    ReadFrameToCache();
    return;
  }
  const int64_t ahead = m_llRingEnd - p;
  // The ring is kept when p lies in it with at least one frame of 1152 decoded ahead, at most
  // kRingFrames - 1 ahead, and the numbering did not come from an estimate.
  if (!m_bRingEstimated && p >= m_llRingFirst && ahead >= 1152 && ahead <= kRingFrames - 1) return;
  // Backward play reads the blocks before p next: keep some frames before it in the ring.
  const int64_t keepFrom = IsReversed() ? std::max<int64_t>(p - 6 * static_cast<int64_t>(m_wSamplesPerFrame), 0) : p;
  // Backwards, the kept stretch starts 6 frames before p, so the next blocks before p are still in
  // the ring.
  Reposition(p, keepFrom);
}

template <typename T>
void CtovraDecoderMp3::ReadThroughRing(T* buffer, uint32_t frames, int64_t position) {
  m_llReadPos = position;
  const uint32_t ch = m_dwChannels;
  uint32_t done = 0;
  while (done < frames) {
    // A read position past the ring's end stops the read, except while reads fail, when each pass
    // still calls ReadFrameToCache and drives its reopen count.
    if (m_llReadPos > m_llRingEnd && !ReadFailed()) break;
    ReadFrameToCache();
    // A position outside the claimed part of the ring gives nothing, and the rest of the buffer
    // becomes silence.
    const int64_t avail = (m_llReadPos >= m_llRingFirst && m_llReadPos < m_llRingEnd) ? m_llRingEnd - m_llReadPos : 0;
    if (avail <= 0) break;
    // Each piece is at most 1152 frames and at most what is decoded, and each pass tops the ring
    // up first.
    const uint32_t chunk = static_cast<uint32_t>(std::min<int64_t>({static_cast<int64_t>(frames - done), 1152, avail}));
    float *p1, *p2;
    int64_t n1, n2;
    GetBuffPointers(m_llReadPos, chunk, p1, n1, p2, n2);
    T* out = buffer + static_cast<size_t>(done) * ch;
    if constexpr (sizeof(T) == sizeof(double)) {
      // Ring samples are at 16-bit scale, so doubles are divided by 32768.
      FloatSamples2DoubleSamples(out, p1, static_cast<uint32_t>(n1 * ch), 1.0 / 32768.0);
      FloatSamples2DoubleSamples(out + n1 * ch, p2, static_cast<uint32_t>(n2 * ch), 1.0 / 32768.0);
    } else {
      Float16Bit2Short16Bit(out, p1, static_cast<uint32_t>(n1 * ch));
      Float16Bit2Short16Bit(out + n1 * ch, p2, static_cast<uint32_t>(n2 * ch));
    }
    m_llReadPos += chunk;
    done += chunk;
  }
  // Frames that could not be read are filled with silence.
  if (done < frames) FillSilence(buffer + static_cast<size_t>(done) * ch, (frames - done) * ch);
}

// The requested channel count is ignored; the file's own count from m_dwChannels is used.
void CtovraDecoderMp3::OnReadSamples(double* buffer, uint32_t frames, int64_t position, uint32_t) {
  ReadThroughRing(buffer, frames, position);
}

void CtovraDecoderMp3::OnReadSamples(int16_t* buffer, uint32_t frames, int64_t position, uint32_t) {
  ReadThroughRing(buffer, frames, position);
}

}  // namespace OrvaneSDK
