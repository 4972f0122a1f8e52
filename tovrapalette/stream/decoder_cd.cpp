#include "tovrapalette/stream/decoder_cd.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <strings.h>

#include "tovrapalette/base/sample_utils.h"
#include "tovrapalette/file/file.h"

namespace OrvaneSDK {

const char CtovraDecoderCd::m_szFormat[1][6] = {"cda"};
const char CtovraDecoderCd::m_szExtension[1][50] = {"CD Audio (*.cda)"};

uint32_t CtovraDecoderCd::GetCodecType() { return kCodecCd; }

int CtovraDecoderCd::GetFormats(int index, const char** extension, const char** description) {
  if (index != 0) return 0;
  if (extension) *extension = m_szFormat[0];
  if (description) *description = m_szExtension[0];
  return 1;
}

int CtovraDecoderCd::IsFormatSupported(const char* extension) {
  return extension && strcasecmp(extension, m_szFormat[0]) == 0 ? 1 : 0;
}

CtovraDecoderCd::~CtovraDecoderCd() {
  if (m_pDevice) m_pDevice->Release();
}

int CtovraDecoderCd::Open(const char* path, int mode) {
  if (m_pDevice) Close();
  if (!CtovraDecoder::Open(path, mode)) return 0;
  std::string directory, name;
  CtovraFile::_splitpath(path, nullptr, &directory, &name, nullptr);
  // The number at the start of the name, modulo 256.
  int track = 0;
  for (char ch : name) {
    if (ch < '0' || ch > '9') break;
    track = (track * 10 + (ch - '0')) % 256;
  }
  m_pDevice = CtovraCDDevice::Create(directory.c_str());
  if (!m_pDevice) {
    Close();
    return 0;
  }
  if (track < 1 || track > m_pDevice->GetTrackCount()) {
    Close();
    return 0;
  }
  m_pDevice->SetSectorPosition(m_pDevice->GetTrackStart(track - 1));
  m_lStart = static_cast<int64_t>(m_pDevice->GetSectorPosition()) * kFrames;
  m_lEnd = m_lStart + static_cast<int64_t>(m_pDevice->GetTrackLength(track - 1)) * kFrames;
  if (IsReversed()) m_pDevice->ReverseReadDirection(1);
  m_dwLeft = 0;
  m_llStream = IsReversed() ? kUnknown : 0;
  return 1;
}

// Closes the base decoder too, as the other decoders do, so that a track opened next starts
// forwards at 0 like the device made for it.
void CtovraDecoderCd::Close() {
  if (m_pDevice) {
    m_pDevice->Release();
    m_pDevice = nullptr;
  }
  m_lStart = 0;
  m_lEnd = 0;
  m_dwLeft = 0;
  m_llStream = kUnknown;
  CtovraDecoder::Close();
}

void CtovraDecoderCd::OnDirectionChange() {
  if (!m_pDevice) return;
  const int reverse = IsReversed();
  if (m_pDevice->ReverseReadDirection() != reverse) m_pDevice->ReverseReadDirection(reverse);
  m_dwLeft = 0;
  m_llStream = kUnknown;
}

// Forwards the stream goes to p. Backwards, the base asks for the frame that the next block
// starts at or for the place it stands at; either way the next block backwards ends at the
// decoder's position (within the track), so the stream goes there. A continuous backward read
// finds the stream already in place and reads nothing.
void CtovraDecoderCd::OnPosition(int64_t p) {
  if (!m_pDevice) return;
  int64_t target = p;
  if (Backwards()) target = std::clamp<int64_t>(CtovraDecoder::GetPosition(), 0, GetLength());
  if (target != m_llStream) Seek(target);
}

bool CtovraDecoderCd::Seek(int64_t t) {
  m_dwLeft = 0;
  m_llStream = kUnknown;
  const int64_t b = m_lStart + t;
  const int32_t c = static_cast<int32_t>(b / kFrames);
  const uint32_t d = static_cast<uint32_t>(b - static_cast<int64_t>(c) * kFrames);
  if (!Backwards() || d == 0) {
    m_pDevice->SetSectorPosition(c);
    if (d != 0) {
      if (!LoadSector()) return false;
      m_dwPlace = d;
      m_dwLeft = kFrames - d;
    }
  } else {
    // The sector that holds b, read backwards: the frames before b are left in it.
    m_pDevice->SetSectorPosition(c + 1);
    if (!LoadSector()) return false;
    m_dwPlace = d;
    m_dwLeft = d;
  }
  m_llStream = t;
  return true;
}

bool CtovraDecoderCd::Place(int64_t p, uint32_t n) {
  const int64_t need = Backwards() ? p + n : p;
  return need == m_llStream || Seek(need);
}

bool CtovraDecoderCd::LoadSector() {
  uint32_t got = 0;
  m_pDevice->ReadSectors(reinterpret_cast<uint8_t*>(m_aSector), 1, &got);
  return got == 1;
}

uint32_t CtovraDecoderCd::HandOut(int16_t* out, uint32_t n) {
  uint32_t done = 0;
  if (!Backwards()) {
    while (done < n) {
      if (m_dwLeft == 0) {
        if (!LoadSector()) break;
        m_dwPlace = 0;
        m_dwLeft = kFrames;
      }
      const uint32_t k = std::min(n - done, m_dwLeft);
      std::memcpy(out + 2 * done, m_aSector + 2 * m_dwPlace, k * 4);
      m_dwPlace += k;
      m_dwLeft -= k;
      done += k;
    }
    FillSilence(out + 2 * done, (n - done) * 2);
    m_llStream = done == n ? m_llStream + n : kUnknown;
  } else {
    uint32_t rest = n;
    while (rest > 0) {
      if (m_dwLeft == 0) {
        if (!LoadSector()) break;
        m_dwPlace = kFrames;
        m_dwLeft = kFrames;
      }
      const uint32_t k = std::min(rest, m_dwLeft);
      std::memcpy(out + 2 * (rest - k), m_aSector + 2 * (m_dwPlace - k), k * 4);
      m_dwPlace -= k;
      m_dwLeft -= k;
      rest -= k;
    }
    done = n - rest;
    FillSilence(out, rest * 2);
    m_llStream = rest == 0 ? m_llStream - n : kUnknown;
  }
  return done;
}

void CtovraDecoderCd::OnReadSamples(int16_t* buffer, uint32_t frames, int64_t position, uint32_t channels) {
  (void)channels;  // always the track's two
  if (!m_pDevice || !Place(position, frames)) {
    FillSilence(buffer, frames * 2);
    return;
  }
  HandOut(buffer, frames);
}

void CtovraDecoderCd::OnReadSamples(double* buffer, uint32_t frames, int64_t position, uint32_t channels) {
  (void)channels;
  if (!m_pDevice || !Place(position, frames)) {
    FillSilence(buffer, frames * 2);
    return;
  }
  // In pieces of one sector, taken in the order the stream hands them out.
  const bool back = Backwards();
  uint32_t rest = frames;
  while (rest > 0) {
    const uint32_t k = std::min(rest, kFrames);
    double* out = buffer + 2 * static_cast<size_t>(back ? rest - k : frames - rest);
    const uint32_t got = HandOut(m_aPiece, k);
    // Forwards the disc's frames come first, backwards last; silence takes the rest.
    const uint32_t from = back ? k - got : 0;
    const uint32_t silent = back ? 0 : got;
    Short16Bit2DoubleSamples(out + 2 * from, m_aPiece + 2 * from, got * 2);
    FillSilence(out + 2 * silent, (k - got) * 2);
    rest -= k;
  }
}

}  // namespace OrvaneSDK
