#pragma once
// A minimal PNG writer for 8-bit grey images (the TCU model's LCD pictures), on zlib.

#include <cstdint>
#include <string>
#include <vector>

namespace OrvaneSDK {

// The encoded file: signature, IHDR, one IDAT, IEND. Empty when the size does not fit the pixels.
std::vector<uint8_t> EncodePngGray8(int32_t width, int32_t height, const std::vector<uint8_t>& pixels);
bool WritePngGray8(const std::string& path, int32_t width, int32_t height, const std::vector<uint8_t>& pixels);

}  // namespace OrvaneSDK
