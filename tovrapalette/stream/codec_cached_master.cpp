/*
 * Makes the cache's default source: each call returns a new cache source over the decoder master.
 */
#include "tovrapalette/stream/codec_cached.h"
#include "tovrapalette/stream/decoder_master.h"

namespace OrvaneSDK {

std::unique_ptr<CtovraCacheSource> CreateMasterCacheSource() {
  return std::make_unique<CtovraCacheSourceOf<CtovraDecoderMaster>>();
}

}  // namespace OrvaneSDK
