/*
 * Converts cues to and from a Cues blob: a big-endian int32 count, then 20-byte records with type,
 * position and end at offsets 0, 4 and 12. EncodeCues reads each OVCue through its getters and
 * stores only the count it actually wrote. DecodeCues checks the count against the blob length
 * before making any cue, then restores one OVCueImpl per record into the array.
 */
#include "recordcase/cue.h"

namespace Orvane::Recordcase {

void PutBigEndian32(char* p, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  // Fills from the last byte up, so 0x01020304 lands as 01 02 03 04.
  for (int i = 3; i >= 0; --i, u >>= 8) p[i] = static_cast<char>(u & 0xff);
}

void PutBigEndian64(char* p, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i, u >>= 8) p[i] = static_cast<char>(u & 0xff);
}

int32_t GetBigEndian32(const char* p) {
  uint32_t u = 0;
  // The unsigned char cast stops a byte of 0x80 or more from sign-extending into the higher bits.
  for (int i = 0; i < 4; ++i) u = (u << 8) | static_cast<unsigned char>(p[i]);
  return static_cast<int32_t>(u);
}

int64_t GetBigEndian64(const char* p) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | static_cast<unsigned char>(p[i]);
  return static_cast<int64_t>(u);
}

int OVCue::Create(OVCue** out) {
  if (!out) return 4;
  OVCueImpl* cue = nullptr;
  uint32_t r = CreateObject(&cue);
  *out = cue;
  return static_cast<int>(r);
}

int OVCueImpl::RestoreFrom(const char* bytes) {
  m_lType = GetBigEndian32(bytes);
  m_llPosition = GetBigEndian64(bytes + 4);
  m_llEnd = GetBigEndian64(bytes + 12);
  return 1;
}

int OVCueImpl::PutTo(char* bytes) {
  PutBigEndian32(bytes, m_lType);
  PutBigEndian64(bytes + 4, m_llPosition);
  PutBigEndian64(bytes + 12, m_llEnd);
  return 1;
}

std::vector<char> EncodeCues(OVArray* cues) {
  const uint32_t n = cues ? cues->Count() : 0;
  std::vector<char> blob(4 + OVCueImpl::StoreSize() * n, 0);
  uint32_t written = 0;
  for (uint32_t k = 0; k < n; ++k) {
    OVObject* o = nullptr;
    cues->At(k, &o);
    if (!o) continue;
    auto* cue = dynamic_cast<OVCue*>(o);
    if (cue) {
      // Any OVCue goes through its getters, so cues made elsewhere store the same record.
      char* rec = blob.data() + 4 + OVCueImpl::StoreSize() * written;
      PutBigEndian32(rec, cue->Type());
      PutBigEndian64(rec + 4, cue->Position());
      PutBigEndian64(rec + 12, cue->End());
      ++written;
    }
    o->Release();
  }
  // Null or non-cue elements were skipped, so three elements with one skipped give 4 + 40 = 44
  // bytes and a count of 2.
  blob.resize(4 + OVCueImpl::StoreSize() * written);
  PutBigEndian32(blob.data(), static_cast<int32_t>(written));
  return blob;
}

int DecodeCues(const void* blob, size_t bytes, OVArray* cues) {
  if (!cues) return 4;
  if (!blob || bytes == 0) return 0;
  if (bytes < 4) return 1;
  const char* p = static_cast<const char*>(blob);
  const int32_t n = GetBigEndian32(p);
  // With 44 bytes, (44 - 4) / 20 = 2, so a count of at most 2 is accepted.
  if (n < 0 || static_cast<uint64_t>(n) > (bytes - 4) / OVCueImpl::StoreSize()) return 1;
  for (int32_t k = 0; k < n; ++k) {
    OVCue* cue = nullptr;
    if (OVCue::Create(&cue) != 0) return 2;
    static_cast<OVCueImpl*>(cue)->RestoreFrom(p + 4 + OVCueImpl::StoreSize() * static_cast<size_t>(k));
    uint32_t r = cues->Add(cue);
    cue->Release();
    // Cues added before a failed Add stay in the array.
    if (r != 0) return 2;
  }
  return 0;
}

}  // namespace Orvane::Recordcase
