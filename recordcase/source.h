#pragma once
// Sources of playlists: one per row of the sources table, the library and each audio disc now in a
// drive.

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "recordcase/identity.h"
#include "recordcase/playlist.h"

namespace Orvane::Recordcase {

class OVReaderImpl;

enum : int32_t { SOURCE_LIBRARY = 1, SOURCE_AUDIODISC = 3 };

class OVSource : public OVIdentity {
 public:
  virtual int Kind() { return m_lKind; }
  virtual const char* Path() = 0;
  virtual int Playlist(OVPlaylist** out) = 0;
  virtual int EnumeratePlaylists(int (*fn)(OVPlaylist*, void*), void* ctx) = 0;

 protected:
  int32_t m_lKind = 0;
};

class OVSourceImpl : public OVSource {
 public:
  const char* Path() override { return m_strPath.c_str(); }
  virtual int RestoreFrom(sqlite3_stmt* row, OVReaderImpl* reader);

  int64_t Key() const { return m_llKey; }
  OVReaderImpl* Reader() const { return m_pReader; }

  // From a "SELECT *" row of sources: 4 for a null argument, 1 for a kind other than 1 and 3,
  // 2 without memory, RestoreFrom's failure, else 0 with the source (caller owns).
  static int Create(sqlite3_stmt* row, OVReaderImpl* reader, OVSource** out);

  // Calls fn for every source that can be made from the rows of sources, read through the reader's
  // connection; rows that make no source are skipped and fn's result is not examined. 1 without a
  // reader or an open connection, 4 without fn, 1 when the query cannot be prepared or the rows
  // cannot all be read, else 0. The sources remember the reader.
  static int EnumerateSources(int (*fn)(OVSource*, void*), OVReaderImpl* reader, void* ctx);

  static int CreateSourceTable(sqlite3* db);

 protected:
  int64_t m_llKey = 0;
  OVReaderImpl* m_pReader = nullptr;  // not retained: the reader outlives its sources' use
  std::string m_strPath;
};

class OVSourceImplLibrary : public OVSourceImpl {
 public:
  // A new library playlist restored through this source (caller owns). 4 for a null out-pointer,
  // 2 without memory, 1 when it cannot be restored.
  int Playlist(OVPlaylist** out) override;
  int EnumeratePlaylists(int (*fn)(OVPlaylist*, void*), void* ctx) override;
};

class OVSourceImplAudioDisc : public OVSourceImpl {
 public:
  // A new disc playlist restored through this source from the adsplaylists row that the source's
  // name gives (caller owns); results as the library's.
  int Playlist(OVPlaylist** out) override;
  int EnumeratePlaylists(int (*fn)(OVPlaylist*, void*), void* ctx) override;

  // The adsplaylists Key that the mount wrote as this source's name; 0 when the name is no number.
  int64_t PlaylistKey();

  // Deletes every mounted-disc row of sources. 4 for a null connection, 1 when the write failed, 0.
  static int UnmountAllDiscs(sqlite3* db);
};

}  // namespace Orvane::Recordcase
