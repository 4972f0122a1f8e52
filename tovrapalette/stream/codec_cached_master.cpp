#include "tovrapalette/stream/codec_cached.h"

namespace OrvaneSDK {

namespace {
// Stands in for the decoder master until the file decoders exist: opens nothing.
class CtovraNoDecoder final : public CtovraDecoder {
 public:
  int Open(const char*, int) override { return 0; }
  uint32_t GetSampleRate() const override { return 0; }
  uint32_t GetChannels() const override { return 0; }
};
}  // namespace

std::unique_ptr<CtovraCacheSource> CreateMasterCacheSource() {
  return std::make_unique<CtovraCacheSourceOf<CtovraNoDecoder>>();
}

}  // namespace OrvaneSDK
