/*
 * Encodes an 8-bit greyscale image as PNG bytes and can save them to a file. EncodePngGray8 puts
 * filter byte 0 before each row, deflates the rows with zlib, and wraps the result after the
 * signature in IHDR, IDAT and IEND chunks, each framed by Chunk with a length and a CRC.
 */
#include "engine/tcu/png_writer.h"

#include <zlib.h>

#include <cstdio>

namespace OrvaneSDK {

namespace {

void PutBE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

void Chunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data) {
  PutBE32(out, uint32_t(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  // The CRC covers the type and data but not the length field, so it starts after the length.
  const uLong crc = crc32(0L, out.data() + start, uInt(out.size() - start));
  PutBE32(out, uint32_t(crc));
}

}  // namespace

std::vector<uint8_t> EncodePngGray8(int32_t width, int32_t height, const std::vector<uint8_t>& pixels) {
  // Failure returns empty; a 3x2 image needs exactly 6 pixel bytes.
  if (width <= 0 || height <= 0 || pixels.size() != size_t(width) * size_t(height)) return {};
  // Each row is preceded by its filter type, 0 (none).
  std::vector<uint8_t> raw;
  raw.reserve(size_t(width + 1) * size_t(height));
  for (int32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), pixels.begin() + ptrdiff_t(y) * width, pixels.begin() + ptrdiff_t(y + 1) * width);
  }
  // compress2 shrinks packedSize from this worst-case bound to the real length, which the resize
  // keeps.
  uLongf packedSize = compressBound(uLong(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), uLong(raw.size()), Z_BEST_COMPRESSION) != Z_OK) return {};
  packed.resize(packedSize);

  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  PutBE32(ihdr, uint32_t(width));
  PutBE32(ihdr, uint32_t(height));
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});  // 8-bit, grey, deflate, adaptive filters, no interlace
  Chunk(out, "IHDR", ihdr);
  Chunk(out, "IDAT", packed);
  Chunk(out, "IEND", {});
  return out;
}

bool WritePngGray8(const std::string& path, int32_t width, int32_t height, const std::vector<uint8_t>& pixels) {
  const std::vector<uint8_t> png = EncodePngGray8(width, height, pixels);
  if (png.empty()) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  // The file is closed even after a short write, and a failed close also yields false.
  return std::fclose(f) == 0 && ok;
}

}  // namespace OrvaneSDK
