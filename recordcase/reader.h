#pragma once
// One surface's synchronous view of the library: the playlists of every source, a current playlist
// and a current track index. Every command runs at once on the caller's thread, through a read
// connection of the reader's own; its playlists read through it and send their sort and filter
// events to the reader's handlers.

#include <sqlite3.h>

#include <cstdint>

#include "recordcase/playlist.h"
#include "tovrapalette/base/command_target.h"
#include "tovrapalette/base/object.h"

namespace Orvane::Recordcase {

class OVRecordcase;

enum : uint32_t {
  RDRCMD_ENUMERATE = 999,
  RDRCMD_SELECTPLAYLIST = 1000,
  RDRCMD_SETCURRENTTRACK = 1001,
};

enum : uint32_t {
  RDREVT_PLAYLISTSCLEARED = 999,
  RDREVT_PLAYLISTADDED = 1000,
  RDREVT_PLAYLISTSELECTED = 1001,
  RDREVT_SORTCHANGED = 1002,
  RDREVT_FILTERCHANGED = 1003,
  RDREVT_CURRENTTRACK = 1004,
};

class OVReader : public OVObject, public OrvaneSDK::CtovraCommandTargetDefault {
 public:
  explicit OVReader(uint32_t sourceId) : CtovraCommandTargetDefault(sourceId) {}

  virtual int Initialize(OVRecordcase* recordcase) = 0;
  virtual int Uninitialize() = 0;
  // A new track object of the current row (the caller owns it).
  virtual int CurrentTrack(OVTrack** out) = 0;
  virtual int CurrentTrack() = 0;
  virtual int CurrentPlaylist(OVPlaylist** out) = 0;

  static int Create(unsigned sourceId, OVReader** out);
};

class OVReaderImpl : public OVReader {
 public:
  explicit OVReaderImpl(uint32_t sourceId);
  ~OVReaderImpl() override;

  int Initialize(OVRecordcase* recordcase) override;
  int Uninitialize() override;
  int CurrentTrack(OVTrack** out) override;
  int CurrentTrack() override { return m_lCurrentTrack; }
  int CurrentPlaylist(OVPlaylist** out) override;
  void OnCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override;

  // What Initialize does with the record case's parts: the library file, the target of the
  // playlists' library commands and the writer of their tracks. 4 without a path; 1 when the
  // reader is open already or the file cannot be opened; 0.
  int Open(const char* path, OrvaneSDK::ItovraCommandTarget* library, OVTrackSink* sink);

  int EnumeratePlaylists();
  int SelectPlaylist(OVPlaylist* playlist);

  sqlite3* Connection() const { return m_pDb; }
  OrvaneSDK::ItovraCommandTarget* Library() const { return m_pLibrary; }
  OVTrackSink* Sink() const { return m_pSink; }
  // The playlists of the last enumeration (the reader keeps its references).
  OVArray* Playlists() const { return m_pPlaylists; }

 private:
  static int AddSourcePlaylist(OVSource* source, void* self);

  OVRecordcase* m_pRecordcase = nullptr;
  OrvaneSDK::ItovraCommandTarget* m_pLibrary = nullptr;
  OVTrackSink* m_pSink = nullptr;
  sqlite3* m_pDb = nullptr;
  OVArray* m_pPlaylists = nullptr;
  OVPlaylist* m_pCurrent = nullptr;
  int32_t m_lCurrentTrack = -1;
};

}  // namespace Orvane::Recordcase
