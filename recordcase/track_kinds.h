#pragma once
// The three kinds of track: MP3 files, WAV/AIFF files and audio-CD tracks. Each says which table
// its rows live in and, for the file kinds, how a new track is read from its file.

#include "recordcase/track.h"

namespace Orvane::Recordcase {

// What every kind shares: its rows live in one table, and a file kind starts a new track from its
// file the same way.
class OVTrackImplKind : public OVTrackImpl {
 public:
  using OVTrackImpl::PutTo;
  using OVTrackImpl::RestoreFrom;
  using OVTrackImpl::UpdateTo;

  int PutTo(sqlite3* db) override;
  int UpdateTo(sqlite3* db, SaveWhat what) override;
  const char* RowTable() const override { return m_table; }

 protected:
  OVTrackImplKind(const char* table, OVPlaylist* playlist);

  // A cleared, fully scanned track at the file's location with the stream's facts, the file's size
  // and today's dates; the bit rate is the stream's own or, with cdRate, the CD rate per channel.
  // 0 with the file's name part; 1 when the path makes no location or the file is no stream of
  // codecType that can be measured; 4 for a null path.
  int RestoreFileFacts(const char* path, uint32_t codecType, bool cdRate, std::string* fileName);

 private:
  const char* const m_table;
};

class OVTrackImplMp3 : public OVTrackImplKind {
 public:
  explicit OVTrackImplMp3(OVPlaylist* playlist = nullptr);
  using OVTrackImplKind::RestoreFrom;

  // Measures the stream and reads its ID3 tag. 0; 1 when it is no MP3 file that can be read.
  int RestoreFrom(const char* path) override;
  int UseStreamingModeForScan() override { return 0; }
};

class OVTrackImplWav : public OVTrackImplKind {
 public:
  explicit OVTrackImplWav(OVPlaylist* playlist = nullptr);
  using OVTrackImplKind::RestoreFrom;

  // WAV and AIFF alike. 0; 1 when it is no wave file that can be read.
  int RestoreFrom(const char* path) override;
};

// CD tracks are made as rows when their disc is mounted, never from a path: RestoreFrom(path)
// stays 3.
class OVTrackImplCda : public OVTrackImplKind {
 public:
  explicit OVTrackImplCda(OVPlaylist* playlist = nullptr);
};

// What the decoder master reports of a file opened for streaming.
struct AudioFacts {
  int32_t sampleRate = 0;
  int64_t frames = 0;
  int32_t channels = 0;
  int32_t bitRate = 0;  // bits per second (MP3 only)
};

// 0 with the facts, 1 when no decoder can open the file or it holds no audio frame.
int MeasureAudio(const char* path, AudioFacts* facts);

// The name part of a path: after the last '/', without the extension (a leading dot is no
// extension).
std::string FileNamePart(const char* path);

// The ID3v1 name of a genre number 0..147, or null.
const char* Id3v1GenreName(int n);

}  // namespace Orvane::Recordcase
