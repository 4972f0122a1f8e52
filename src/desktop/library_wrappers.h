#pragma once
// Library objects as the desktop holds them. The references themselves are the event bridge's
// (TrackRef, PlaylistRef, DiscsRef, CDDeviceRef, and EngineScanInfo for the copied scan progress):
// what the bridge posts can be used here as it is. The classes below add what the views need on
// top: a track's fields as display texts and its edits, playlist identity by the library's own
// comparison, the candidate list as the binding's type.

#include <cstdint>

#include <QMetaType>
#include <QString>
#include <QStringList>

#include "engine/event_bridge.h"
#include "recordcase/cddb/cddb.h"
#include "recordcase/playlist.h"
#include "recordcase/track.h"

// The scan progress of the library's stage events needs nothing more than the bridge's copy of
// the sender's record, EngineScanInfo {done, total}.

// One library track: its fields as texts for the dialogs and the library views, and the edits that
// go back into it. Holds one reference to the track (or none).
class TrackDetail {
 public:
  TrackDetail() = default;
  explicit TrackDetail(Orvane::Recordcase::OVTrack* track) : m_track(track) {}
  explicit TrackDetail(TrackRef ref) : m_track(std::move(ref)) {}

  Orvane::Recordcase::OVTrack* track() const { return m_track.get(); }
  explicit operator bool() const { return bool(m_track); }

  QString path() const;
  QString name() const;
  QString album() const;
  QString artist() const;
  QString grouping() const;
  QString composer() const;
  QString genre() const;
  QString comment() const;
  QString kind() const;
  QString format() const;
  QString encoder() const;
  QString id3Tag() const;
  QString kindShort() const;
  QString size() const;
  QString totalTime() const;
  QString bitRate() const;         // "192 k"
  QString sampleRate() const;
  QString sampleRateShort() const;  // "44.1k"
  QString channels() const;
  QString year() const;
  QString trackNumber() const;
  QString discNumber() const;
  QString bpm() const;
  QString dateAdded() const;
  QString dateModified() const;
  QString lastPlayed() const;
  QString playCount() const;
  int32_t trackNumberAsInt() const;
  int32_t totalTracksAsInt() const;
  int32_t discNumberAsInt() const;
  int32_t discTotalAsInt() const;
  float bpmAsFloat() const;
  bool compilation() const;

  // Texts go to the track as UTF-8; the track keeps what fits its fields.
  void setName(const QString& v);
  void setAlbum(const QString& v);
  void setArtist(const QString& v);
  void setGrouping(const QString& v);
  void setComposer(const QString& v);
  void setComment(const QString& v);
  void setGenre(const QString& v);
  void setYear(const QString& v);  // its leading integer, 0 when none
  void setTrackNumber(int32_t v);
  void setTotalTracks(int32_t v);
  void setDiscNumber(int32_t v);
  void setDiscTotal(int32_t v);
  void setBpm(float v);
  void setCompilation(bool v);
  // Hands the track to the library's task thread. 0 queued, else the track's failure.
  int save();

 private:
  TrackRef m_track;
};

// One library playlist. Two wrappers are equal when the library says their playlists are the same
// playlist (two objects read from the same row), so lists find a playlist by it.
class Playlist {
 public:
  Playlist() = default;
  explicit Playlist(Orvane::Recordcase::OVPlaylist* playlist) : m_ref(playlist) {}
  explicit Playlist(PlaylistRef ref) : m_ref(std::move(ref)) {}

  Orvane::Recordcase::OVPlaylist* playlist() const { return m_ref.get(); }
  explicit operator bool() const { return bool(m_ref); }
  bool operator==(const Playlist& other) const;

 private:
  PlaylistRef m_ref;
};

// The candidate discs of one look-up.
class CddbDiscs {
 public:
  CddbDiscs() = default;
  explicit CddbDiscs(Orvane::Cddb::OVCddbDiscs* discs) : m_ref(discs) {}
  // The list the bridge carries; null when it holds something else.
  explicit CddbDiscs(const DiscsRef& ref)
      : m_ref(dynamic_cast<Orvane::Cddb::OVCddbDiscs*>(ref.get()) ? ref : DiscsRef()) {}

  Orvane::Cddb::OVCddbDiscs* cddbDiscs() const { return static_cast<Orvane::Cddb::OVCddbDiscs*>(m_ref.get()); }
  explicit operator bool() const { return bool(m_ref); }

 private:
  DiscsRef m_ref;
};

// A drive holding an audio CD.
class CDDevice {
 public:
  CDDevice() = default;
  explicit CDDevice(OrvaneSDK::CtovraCDDevice* device) : m_ref(device) {}
  explicit CDDevice(CDDeviceRef ref) : m_ref(std::move(ref)) {}

  OrvaneSDK::CtovraCDDevice* cdDevice() const { return m_ref.get(); }
  explicit operator bool() const { return bool(m_ref); }

 private:
  CDDeviceRef m_ref;
};

Q_DECLARE_METATYPE(TrackDetail)
Q_DECLARE_METATYPE(Playlist)
Q_DECLARE_METATYPE(CddbDiscs)
Q_DECLARE_METATYPE(CDDevice)

// The genre names of the CD-metadata service, without empty names, sorted: the lists of the
// track, multi-track and disc dialogs' genre boxes.
QStringList cddbGenreNames();
// "%ld" of a number, the empty text for 0: the number fields of the dialogs.
QString numberText(long value);
// The leading integer of a field's text as the C library's atol reads it, 0 when there is none.
int32_t leadingInt(const QString& text);
// The leading decimal number of a field's text, in the C locale; 0 when there is none.
double leadingDouble(const QString& text);
