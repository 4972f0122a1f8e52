// A track's Cues blob as the library file holds it: decoding never reads past the blob, and a blob
// that decodes encodes back to the same bytes it was read from.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "recordcase/cue.h"
#include "recordcase/identity.h"

using namespace Orvane;
using namespace Orvane::Recordcase;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly size bytes, so that the address sanitizer sees a read past the blob.
  std::vector<char> blob(data, data + size);
  OVArray* cues = nullptr;
  if (OVArray::Create(&cues) != 0) return 0;
  const int r = DecodeCues(size ? blob.data() : nullptr, size, cues);
  if (r == 0 && size >= 4) {
    const std::vector<char> again = EncodeCues(cues);
    const size_t used = 4 + cues->Count() * OVCueImpl::StoreSize();
    if (again.size() != used || used > size || std::memcmp(again.data(), blob.data(), used) != 0) abort();
  } else if (r != 0 && cues->Count() != 0) {
    abort();  // a refused blob appends nothing
  }
  cues->Release();
  return 0;
}
