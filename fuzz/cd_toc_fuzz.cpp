// CD tables of contents and drive behaviour from the input, handed to the CD device through its
// drive source: the tables must stay within their bounds and the disc, and reading the tracks
// forwards and backwards (through the device and the track decoder) must stay within the buffers.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/cd_toc_input.h"
#include "tovrapalette/platform/linux/cd_device_linux.h"
#include "tovrapalette/stream/decoder_cd.h"

namespace {

using OrvaneSDK::CtovraCDDevice;
// One CD sector's size in bytes, used both to size the read buffer and to fold read shifts into
// less than one sector.
constexpr uint32_t kS = CtovraCDDevice::kSectorBytes;

// A drive whose table of contents and read results come entirely from the parsed input; each
// ReadAudioSectors call aborts the run if the device asks for sectors outside the disc.
class FuzzDrive : public OrvaneSDK::ItovraCdDrive {
 public:
  explicit FuzzDrive(const tarn_fuzz::CdTocInput& in) : m_in(in) {}
  int FirstTrack() override { return m_in.first; }
  int TrackCount() override { return m_in.count; }
  int TrackFormat(int t) override {
    const int i = t - m_in.first;
    // Format bytes are folded into 0..7, so a byte of 11 gives 3; track numbers outside the parsed
    // table report format 7.
    return i >= 0 && i < static_cast<int>(m_in.formats.size()) ? m_in.formats[i] % 8 : 7;
  }
  int32_t TrackStart(int t) override {
    if (t == kLeadoutTrack) return m_in.leadout;
    const int i = t - m_in.first;
    return i >= 0 && i < static_cast<int>(m_in.starts.size()) ? m_in.starts[i] : kInvalidSector;
  }
  int32_t LastSessionStart() override { return m_in.lastSession; }
  // Flag bit 2 decides whether the drive reports a title or an empty one.
  std::string Title() override { return m_in.flags & 4 ? "Fuzz" : ""; }
  bool ReadAudioSectors(uint8_t* buffer, int32_t sector, uint32_t count) override {
    // The device never asks for sectors outside the disc.
    if (sector < 0 || count == 0 || count > CtovraCDDevice::kBlockSectors ||
        static_cast<int64_t>(sector) + count > m_in.leadout)
      std::abort();
    // With flag bit 0, any read whose end passes half the lead-out fails, so the device's failure
    // path is reached.
    if ((m_in.flags & 1) && sector + static_cast<int64_t>(count) > m_in.leadout / 2) return false;
    // Shifts are taken in turn, wrapping at the end of the list, and C++ % keeps their sign, so
    // data can start before or after the sector asked for.
    const int32_t shift = m_in.shifts.empty() ? 0 : m_in.shifts[m_reads % m_in.shifts.size()] % static_cast<int32_t>(kS);
    ++m_reads;
    for (uint32_t i = 0; i < count * kS; ++i) {
      const int64_t byte = (static_cast<int64_t>(sector) * kS + i + shift);
      // A byte position before the disc start counts as sector -1, so shifted reads at sector 0
      // still give defined data.
      int64_t s = byte >= 0 ? byte / kS : -1;
      if (m_in.flags & 2) s %= 3;
      // Each byte depends on its sector and offset, so misplaced or mixed-up sectors show up as
      // different audio.
      buffer[i] = static_cast<uint8_t>((s * 31 + (byte % kS) / 4) >> ((byte & 3) * 4));
    }
    return true;
  }

 private:
  // A reference only: the input must outlive every drive opened from this source.
  const tarn_fuzz::CdTocInput& m_in;
  size_t m_reads = 0;
};

// Lists one drive and opens it only by that exact path; any other path gets null.
class FuzzSource : public OrvaneSDK::ItovraCdDriveSource {
 public:
  explicit FuzzSource(const tarn_fuzz::CdTocInput& in) : m_in(in) {}
  std::vector<std::string> ListAudioDrives() override { return {"/dev/fuzz"}; }
  std::unique_ptr<OrvaneSDK::ItovraCdDrive> Open(const std::string& path) override {
    if (path != "/dev/fuzz") return nullptr;
    return std::make_unique<FuzzDrive>(m_in);
  }

 private:
  const tarn_fuzz::CdTocInput& m_in;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tarn_fuzz::CdTocInput in = tarn_fuzz::CdTocInput::Parse(data, size);
  FuzzSource source(in);
  // The source is a local, so it is unregistered at the end before it goes out of scope.
  OrvaneSDK::SetCdDriveSource(&source);

  CtovraCDDevice::Enumerate([](const char*, const char*, void*) {}, nullptr);
  CtovraCDDevice* d = CtovraCDDevice::Create("/dev/fuzz");
  if (d) {
    const int n = d->GetTrackCount();
    Check(n >= 0 && n <= CtovraCDDevice::kMaxTracks);
    // A device with tracks must report an audio CD, and one with none must not.
    Check(d->ContainsAudioCD() == (n > 0));
    for (int i = 0; i < n; ++i) {
      const int32_t start = d->GetTrackStart(i), length = d->GetTrackLength(i);
      // Every track the device keeps must lie wholly inside the disc, even when the input's starts
      // were out of order or negative.
      Check(start >= 0 && length > 0 && static_cast<int64_t>(start) + length <= in.leadout);
    }
    // A few blocks each way from the middle of every track, then from its ends.
    std::vector<uint8_t> buf(60 * kS);
    uint32_t got = 0;
    for (int i = 0; i < n && i < 4; ++i) {
      const int32_t start = d->GetTrackStart(i), length = d->GetTrackLength(i);
      // start + length is one past the track's last sector, so the third read begins at the
      // track's end.
      for (int32_t at : {start + length / 2, start, start + length}) {
        d->SetSectorPosition(at);
        d->ReadSectors(buf.data(), 60, &got);
        Check(got <= 60);
        // After reversing, the same 60 sectors are read backwards, then a short 7-sector read;
        // direction is restored before the next position.
        d->ReverseReadDirection(1);
        d->ReadSectors(buf.data(), 60, &got);
        Check(got <= 60);
        d->ReadSectors(buf.data(), 7, &got);
        d->ReverseReadDirection(0);
      }
    }
    d->Release();
  }

  OrvaneSDK::CtovraDecoderCd decoder;
  decoder.SetFrameSize(2048, 2, 44100);
  // The path is built on the drive name FuzzSource lists, so the decoder goes through the same
  // fuzzed drive.
  if (decoder.Open("/dev/fuzz/1.cda", 0)) {
    std::vector<int16_t> s(2 * 9408);
    const int64_t length = decoder.GetLength();
    // For a track shorter than 100 frames, length - 100 is negative, so seeking before the start
    // is tested too.
    for (int64_t p : {int64_t(0), length / 2, length - 100}) {
      decoder.SetPosition(p);
      decoder.ReadSamples(s.data(), 2048, 2);
    }
    decoder.ChangeDirection();
    // The first backward read is 2048 frames and the next two are 9408, the most that s holds for
    // two channels.
    for (int i = 0; i < 3; ++i) decoder.ReadSamples(s.data(), i ? 9408 : 2048, 2);
    decoder.Close();
  }
  // Clears the registration so nothing keeps a pointer to the local source.
  OrvaneSDK::SetCdDriveSource(nullptr);
  return 0;
}
