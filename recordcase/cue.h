#pragma once
// One cue point of a track, and the 20-byte big-endian record it takes in a track's Cues blob:
// {int32 type, int64 position, int64 end}, after an int32 count.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "recordcase/identity.h"

namespace Orvane::Recordcase {

using CueType = int32_t;

class OVCue : public OVIdentity {
 public:
  // 4 for a null out-pointer, 2 without memory, else 0 with a cue of type 1 at 0 (caller owns).
  static int Create(OVCue** out);

  virtual int64_t Position() = 0;
  virtual void SetPosition(int64_t position) = 0;
  virtual int64_t End() = 0;
  virtual void SetEnd(int64_t end) = 0;
  virtual CueType Type() = 0;
  virtual void SetType(CueType type) = 0;
};

class OVCueImpl : public OVCue {
 public:
  int64_t Position() override { return m_llPosition; }
  void SetPosition(int64_t position) override { m_llPosition = position; }
  int64_t End() override { return m_llEnd; }
  void SetEnd(int64_t end) override { m_llEnd = end; }
  CueType Type() override { return m_lType; }
  void SetType(CueType type) override { m_lType = type; }

  // Both work on one record of StoreSize() bytes and return 1.
  virtual int RestoreFrom(const char* bytes);
  virtual int PutTo(char* bytes);
  static constexpr size_t StoreSize() { return 20; }

 private:
  CueType m_lType = 1;
  int64_t m_llPosition = 0;
  int64_t m_llEnd = 0;
};

// The Cues blob of an array of OVCue: 4 + 20 n bytes. An empty vector when the array cannot be
// read (a null array gives a count of 0).
std::vector<char> EncodeCues(OVArray* cues);

// Appends one OVCueImpl per record of a Cues blob to the array. A null or empty blob means no cues.
// A blob whose count is negative or whose records would run past its length is refused whole:
// 1, and nothing is appended. 0 on success, 2 without memory.
int DecodeCues(const void* blob, size_t bytes, OVArray* cues);

// Big-endian helpers shared by the blob formats.
void PutBigEndian32(char* p, int32_t v);
void PutBigEndian64(char* p, int64_t v);
int32_t GetBigEndian32(const char* p);
int64_t GetBigEndian64(const char* p);

}  // namespace Orvane::Recordcase
