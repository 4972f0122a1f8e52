#pragma once
// Scaffolding of the TCU driver tests: the TCU model in place of the USB devices, and where the
// LCD images go (the test's folder and the source tree's shots/ folder, to look at).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/tcu/tcu_model.h"
#include "engine/tcu/tcu_output.h"

namespace tcu_testing {

// The model, installed as the USB backend for the life of this object.
struct ModelBackend {
  OrvaneSDK::CtovraTcuModel model;
  OrvaneSDK::ItovraUsbBackend* previous = nullptr;
  ModelBackend() { previous = OrvaneSDK::CtovraUsb::SetBackend(&model); }
  ~ModelBackend() { OrvaneSDK::CtovraUsb::SetBackend(previous); }
};

// Writes the LCD as a PNG into folder and copies it into the source tree's shots/ folder.
inline void Shot(const OrvaneSDK::CtovraTcuModel& model, const std::string& folder, const std::string& name) {
  namespace fs = std::filesystem;
  const std::string path = folder + "/" + name + ".png";
  ASSERT_TRUE(model.WritePng(path, 2));
  const fs::path shots = fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "shots";
  std::error_code ec;
  fs::create_directories(shots, ec);
  if (!ec) fs::copy_file(path, shots / (name + ".png"), fs::copy_options::overwrite_existing, ec);
}

// The two 23-row columns of a digit as the driver draws them.
inline std::vector<uint8_t> DigitColumn(int digit, int half) {
  uint8_t l[23], r[23];
  OrvaneSDK::CtovraTcuOutput::BuildLcdNum(digit, l, r);
  const uint8_t* c = half ? r : l;
  return {c, c + 23};
}

// The 23 bytes of a column of the graphics layer from a byte offset downwards.
inline std::vector<uint8_t> Column(const OrvaneSDK::CtovraTcuModel& model, int32_t offset) {
  std::vector<uint8_t> v;
  for (int i = 0; i < 23; ++i) v.push_back(model.Memory(OrvaneSDK::TARNADR_GRAPHICS + offset + 46 * i));
  return v;
}

// The digit a two-byte cell at offset shows, or -1.
inline int DigitAt(const OrvaneSDK::CtovraTcuModel& model, int32_t offset) {
  for (int d = 0; d <= 9; ++d)
    if (Column(model, offset) == DigitColumn(d, 0) && Column(model, offset + 1) == DigitColumn(d, 1)) return d;
  return -1;
}

}  // namespace tcu_testing
