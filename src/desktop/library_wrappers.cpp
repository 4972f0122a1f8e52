/*
 * Adapts library tracks, playlists and CD-metadata genres to Qt types for the desktop views. Each
 * TrackDetail reader asks the referenced OVTrack for a field and turns the resulting UTF-8 C
 * string into a QString. Some fields are read directly; others are formatted by the track into a
 * fixed stack buffer through buffered(). Without a track, readers return an empty text, 0 or
 * false, and setters do nothing. The number parsers share one C locale, so field texts parse the
 * same whatever the process locale is.
 */
#include "src/desktop/library_wrappers.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>

using Orvane::Recordcase::OVTrack;

namespace {

// A null C string becomes the empty text, so a reader that returns nothing yields "" rather than
// failing.
QString text(const char* s) { return QString::fromUtf8(s ? s : ""); }

// A reader that writes into a buffer of the given size.
template <unsigned N, class Fn>
QString buffered(OVTrack* t, Fn fn) {
  if (!t) return {};
  // Zeroed, so a reader that writes nothing leaves an empty text; N bounds what the track may
  // write.
  char buf[N] = {};
  return text((t->*fn)(buf, N));
}

const locale_t& cLocale() {
  // Made once on first use and kept for the life of the process; leadingInt and leadingDouble
  // share it.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

}  // namespace

QString TrackDetail::path() const { return buffered<1024>(track(), &OVTrack::Path); }
QString TrackDetail::name() const { return track() ? text(track()->Name()) : QString(); }
QString TrackDetail::album() const { return track() ? text(track()->Album()) : QString(); }
QString TrackDetail::artist() const { return track() ? text(track()->Artist()) : QString(); }
QString TrackDetail::grouping() const { return track() ? text(track()->Grouping()) : QString(); }
QString TrackDetail::composer() const { return track() ? text(track()->Composer()) : QString(); }
QString TrackDetail::genre() const { return track() ? text(track()->Genre()) : QString(); }
QString TrackDetail::comment() const { return track() ? text(track()->Comment()) : QString(); }
QString TrackDetail::kind() const { return track() ? text(track()->Kind()) : QString(); }
QString TrackDetail::format() const { return track() ? text(track()->Format()) : QString(); }
QString TrackDetail::encoder() const { return track() ? text(track()->Encoder()) : QString(); }
QString TrackDetail::id3Tag() const { return track() ? text(track()->ID3Tag()) : QString(); }
QString TrackDetail::kindShort() const { return buffered<20>(track(), &OVTrack::FormatShort); }
// The cast picks the buffer-filling member among same-named overloads of OVTrack, as with
// TrackNumber and SampleRate, which also have value forms.
QString TrackDetail::size() const {
  return buffered<20>(track(), static_cast<char* (OVTrack::*)(char*, unsigned)>(&OVTrack::Size));
}
QString TrackDetail::totalTime() const {
  return buffered<12>(track(), static_cast<char* (OVTrack::*)(char*, unsigned)>(&OVTrack::Time));
}
QString TrackDetail::bitRate() const {
  // Truncates to whole kilobits: 192000 and 192999 both give "192 k".
  return track() ? QString::asprintf("%d k", int(track()->BitRate() / 1000)) : QString();
}
QString TrackDetail::sampleRate() const {
  return buffered<40>(track(), static_cast<char* (OVTrack::*)(char*, unsigned)>(&OVTrack::SampleRate));
}
QString TrackDetail::sampleRateShort() const {
  // One decimal of kilohertz: 44100 gives "44.1k" and 48000 gives "48.0k".
  return track() ? QString::asprintf("%0.1fk", track()->SampleRate() / 1000.0) : QString();
}
QString TrackDetail::channels() const {
  return buffered<40>(track(), static_cast<char* (OVTrack::*)(char*, unsigned)>(&OVTrack::Channels));
}
QString TrackDetail::year() const {
  return buffered<40>(track(), static_cast<char* (OVTrack::*)(char*, unsigned)>(&OVTrack::Year));
}
QString TrackDetail::trackNumber() const {
  return buffered<40>(track(), static_cast<char* (OVTrack::*)(char*, unsigned)>(&OVTrack::TrackNumber));
}
QString TrackDetail::discNumber() const {
  return buffered<40>(track(), static_cast<char* (OVTrack::*)(char*, unsigned)>(&OVTrack::DiscNumber));
}
QString TrackDetail::bpm() const {
  return buffered<40>(track(), static_cast<char* (OVTrack::*)(char*, unsigned)>(&OVTrack::BPM));
}
QString TrackDetail::dateAdded() const {
  return buffered<40>(track(), static_cast<char* (OVTrack::*)(char*, unsigned)>(&OVTrack::DateAdded));
}
QString TrackDetail::dateModified() const {
  return buffered<40>(track(), static_cast<char* (OVTrack::*)(char*, unsigned)>(&OVTrack::DateModified));
}
QString TrackDetail::lastPlayed() const {
  return buffered<40>(track(), static_cast<char* (OVTrack::*)(char*, unsigned)>(&OVTrack::LastPlayed));
}
QString TrackDetail::playCount() const {
  return buffered<40>(track(), static_cast<char* (OVTrack::*)(char*, unsigned)>(&OVTrack::PlayCount));
}
int32_t TrackDetail::trackNumberAsInt() const { return track() ? track()->TrackNumber() : 0; }
int32_t TrackDetail::totalTracksAsInt() const { return track() ? track()->TrackTotal() : 0; }
int32_t TrackDetail::discNumberAsInt() const { return track() ? track()->DiscNumber() : 0; }
int32_t TrackDetail::discTotalAsInt() const { return track() ? track()->DiscTotal() : 0; }
float TrackDetail::bpmAsFloat() const { return track() ? static_cast<float>(track()->BPM()) : 0.0f; }
// Only the low byte counts, so a stored 0x100 reads as not a compilation.
bool TrackDetail::compilation() const { return track() && (track()->Compilation() & 0xff) != 0; }

void TrackDetail::setName(const QString& v) {
  if (track()) track()->SetName(v.toUtf8().constData());
}
void TrackDetail::setAlbum(const QString& v) {
  if (track()) track()->SetAlbum(v.toUtf8().constData());
}
void TrackDetail::setArtist(const QString& v) {
  if (track()) track()->SetArtist(v.toUtf8().constData());
}
void TrackDetail::setGrouping(const QString& v) {
  if (track()) track()->SetGrouping(v.toUtf8().constData());
}
void TrackDetail::setComposer(const QString& v) {
  if (track()) track()->SetComposer(v.toUtf8().constData());
}
void TrackDetail::setComment(const QString& v) {
  if (track()) track()->SetComment(v.toUtf8().constData());
}
void TrackDetail::setGenre(const QString& v) {
  if (track()) track()->SetGenre(v.toUtf8().constData());
}
void TrackDetail::setYear(const QString& v) {
  // "1999 remaster" stores 1999, and an empty or non-numeric text stores 0.
  if (track()) track()->SetYear(leadingInt(v));
}
void TrackDetail::setTrackNumber(int32_t v) {
  if (track()) track()->SetTrackNumber(v);
}
void TrackDetail::setTotalTracks(int32_t v) {
  if (track()) track()->SetTrackTotal(v);
}
void TrackDetail::setDiscNumber(int32_t v) {
  if (track()) track()->SetDiscNumber(v);
}
void TrackDetail::setDiscTotal(int32_t v) {
  if (track()) track()->SetDiscTotal(v);
}
void TrackDetail::setBpm(float v) {
  if (track()) track()->SetBPM(v);
}
void TrackDetail::setCompilation(bool v) {
  if (track()) track()->SetCompilation(v ? 1 : 0);
}
// Without a track this returns 4, never 0, so a caller cannot take a missing track as queued.
int TrackDetail::save() { return track() ? track()->Save(Orvane::Recordcase::SAVE_ALL) : 4; }

bool Playlist::operator==(const Playlist& other) const {
  // If either side has no playlist, the two are equal only when both have none.
  if (!playlist() || !other.playlist()) return playlist() == other.playlist();
  return playlist()->IsEqual(other.playlist()) != 0;
}

QStringList cddbGenreNames() {
  QStringList names;
  // The binding numbers its genres from 1; id 0 names nothing and is skipped as an empty name, so
  // the list holds every genre whichever end the count is taken from.
  const long count = Orvane::Cddb::OVCddb::GenreCount();
  // The bound is inclusive, so the last id is asked for too.
  for (long id = 0; id <= count; ++id) {
    // Zeroed, so an id that names no genre leaves the first byte 0 and is skipped.
    char buf[253] = {};
    Orvane::Cddb::OVCddb::GetGenreString(id, buf, sizeof buf);
    if (buf[0]) names.append(QString::fromUtf8(buf));
  }
  // Ordered by QString's case-sensitive comparison, so "Rock" sorts before "pop".
  std::sort(names.begin(), names.end());
  return names;
}

// 0 gives "", 7 gives "7" and -3 gives "-3".
QString numberText(long value) { return value ? QString::asprintf("%ld", value) : QString(); }

int32_t leadingInt(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  // Base 10 in the C locale: leading spaces are skipped and reading stops at the first non-digit,
  // so " 42abc" gives 42 and "abc" gives 0.
  const long long v = strtoll_l(bytes.constData(), nullptr, 10, cLocale());
  // Clamps values past int32, so "99999999999" gives 2147483647 instead of wrapping.
  return static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

double leadingDouble(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  // The C locale always reads '.' as the decimal point, so "3.5" gives 3.5 and "3,5" gives 3.
  return strtod_l(bytes.constData(), nullptr, cLocale());
}
