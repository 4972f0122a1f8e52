#include "fuzz/decoder_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the container's extension, so that AIFF inputs reach the reader too.
  const char* ext = size && (data[0] & 1) ? "aiff" : "wav";
  tarn_fuzz::DecodeBytes(data, size, ext);
  return 0;
}
