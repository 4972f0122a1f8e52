#pragma once
// What the tracks need of the playlist they were read through. The playlist classes build on this
// base; until they do, it holds only the way a track's save reaches the library's task thread.

#include "recordcase/identity.h"

namespace Orvane::Recordcase {

class OVTrack;

// The library object that writes tracks: behind it the record case queues a track update
// (RCCMD_UPDATETRACK, p1 the track, p2 the play-data flag) for its task thread.
class OVTrackSink {
 public:
  virtual ~OVTrackSink() = default;
  // Takes over one reference to the track, also when it fails. 0 when the write was queued (or,
  // for a synchronous sink, done); non-zero when it was not and will not be.
  virtual int UpdateTrack(OVTrack* track, int onlyPlayData) = 0;
};

class OVPlaylist : public OVIdentity {
 public:
  // The sink of the library that this playlist's source was read from (source, then its reader,
  // then the reader's record case); null when there is none.
  virtual OVTrackSink* TrackSink() = 0;
};

}  // namespace Orvane::Recordcase
