#pragma once
// The three kinds of track: MP3 files, WAV/AIFF files and audio-CD tracks. Each says which table
// its rows live in and, for the file kinds, how a new track is read from its file.

#include "recordcase/track.h"

namespace Orvane::Recordcase {

class OVTrackImplMp3 : public OVTrackImpl {
 public:
  using OVTrackImpl::OVTrackImpl;
  using OVTrackImpl::PutTo;
  using OVTrackImpl::RestoreFrom;
  using OVTrackImpl::UpdateTo;

  // Measures the stream and reads its ID3 tag. 0; 1 when it is no MP3 file that can be read.
  int RestoreFrom(const char* path) override;
  int PutTo(sqlite3* db) override;
  int UpdateTo(sqlite3* db, int onlyPlayData) override;
  int UseStreamingModeForScan() override { return 0; }
};

class OVTrackImplWav : public OVTrackImpl {
 public:
  using OVTrackImpl::OVTrackImpl;
  using OVTrackImpl::PutTo;
  using OVTrackImpl::RestoreFrom;
  using OVTrackImpl::UpdateTo;

  // WAV and AIFF alike. 0; 1 when it is no wave file that can be read.
  int RestoreFrom(const char* path) override;
  int PutTo(sqlite3* db) override;
  int UpdateTo(sqlite3* db, int onlyPlayData) override;
};

class OVTrackImplCda : public OVTrackImpl {
 public:
  using OVTrackImpl::OVTrackImpl;
  using OVTrackImpl::PutTo;
  using OVTrackImpl::RestoreFrom;
  using OVTrackImpl::UpdateTo;

  // CD tracks are made as rows when their disc is mounted, never from a path: 3.
  int RestoreFrom(const char* path) override;
  int PutTo(sqlite3* db) override;
  int UpdateTo(sqlite3* db, int onlyPlayData) override;
};

// What the decoder master reports of a file opened for streaming.
struct AudioFacts {
  int32_t sampleRate = 0;
  int64_t frames = 0;
  int32_t channels = 0;
  int32_t bitRate = 0;  // bits per second (MP3 only)
};

// 0 with the facts, 1 when no decoder can open the file.
int MeasureAudio(const char* path, AudioFacts* facts);

// The name part of a path: after the last '/', without the extension (a leading dot is no
// extension).
std::string FileNamePart(const char* path);

// The ID3v1 name of a genre number 0..147, or null.
const char* Id3v1GenreName(int n);

}  // namespace Orvane::Recordcase
