/*
 * Feeds each input to the shared decoding routine as an .mp3 file.
 */
#include "fuzz/decoder_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarn_fuzz::DecodeBytes(data, size, "mp3");
  return 0;
}
