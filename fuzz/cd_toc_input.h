#pragma once
// The input of the CD fuzzer: a table of contents as libcdio hands it over (any values, valid or
// not) and how the drive behaves when read (shifted data, failing reads, repeating audio).
//
// Layout, little-endian: first track (1 byte), track count (1), lead-out (4, signed), start of the
// last session (4, signed), read flags (1), then per track number from the first: format (1) and
// start sector (4, signed). What remains drives the reads: each read takes 2 bytes of shift.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tarn_fuzz {

struct CdTocInput {
  int first = 1;
  int count = 0;
  int32_t leadout = 0;
  int32_t lastSession = 0;
  uint8_t flags = 0;  // bit 0: reads past the middle of the disc fail; bit 1: audio repeats every 3 sectors
  std::vector<uint8_t> formats;
  std::vector<int32_t> starts;
  std::vector<int16_t> shifts;  // bytes per read, taken modulo one sector

  static CdTocInput Parse(const uint8_t* data, size_t size) {
    CdTocInput in;
    size_t at = 0;
    auto u8 = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    auto i32 = [&]() -> int32_t {
      uint32_t v = 0;
      for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(u8()) << (8 * i);
      int32_t r;
      std::memcpy(&r, &v, 4);
      return r;
    };
    in.first = u8();
    in.count = u8();
    in.leadout = i32();
    in.lastSession = i32();
    in.flags = u8();
    // Track numbers past 0xFF do not exist for libcdio either.
    for (int t = in.first; t < in.first + in.count && t <= 0xFF; ++t) {
      in.formats.push_back(u8());
      in.starts.push_back(i32());
    }
    while (at + 1 < size && in.shifts.size() < 64) {
      int16_t s;
      std::memcpy(&s, data + at, 2);
      at += 2;
      in.shifts.push_back(s);
    }
    return in;
  }

  std::string Serialise() const {
    std::string s;
    auto u8 = [&](uint8_t v) { s.push_back(static_cast<char>(v)); };
    auto i32 = [&](int32_t v) {
      uint32_t u;
      std::memcpy(&u, &v, 4);
      for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(u >> (8 * i)));
    };
    u8(static_cast<uint8_t>(first));
    u8(static_cast<uint8_t>(count));
    i32(leadout);
    i32(lastSession);
    u8(flags);
    for (size_t i = 0; i < starts.size(); ++i) {
      u8(formats[i]);
      i32(starts[i]);
    }
    for (int16_t v : shifts) {
      u8(static_cast<uint8_t>(v & 0xFF));
      u8(static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xFF));
    }
    return s;
  }
};

}  // namespace tarn_fuzz
