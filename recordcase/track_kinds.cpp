#include "recordcase/track_kinds.h"

#include <sys/stat.h>
#include <unistd.h>

#include <taglib/id3v1genres.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2frame.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/mpegfile.h>
#include <taglib/tfilestream.h>
#include <taglib/textidentificationframe.h>
#include <taglib/unknownframe.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "recordcase/database.h"
#include "tovrapalette/file/file.h"
#include "tovrapalette/stream/decoder_master.h"

namespace Orvane::Recordcase {

namespace {

int64_t FileSize(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

uint32_t CodecTypeOf(const char* path) { return OrvaneSDK::CtovraFile::GetCodecType(path); }

int32_t LeadingNumber(const std::string& text, size_t maxChars) {
  std::string head = text.substr(0, maxChars);
  long v = std::strtol(head.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// "7/12" → 7 and 12; a missing part gives 0.
void SplitNumberOfTotal(const std::string& text, int32_t* number, int32_t* total) {
  std::string t = CutText(text.c_str(), 20);
  size_t slash = t.find('/');
  *number = LeadingNumber(t.substr(0, slash), 20);
  *total = slash == std::string::npos ? 0 : LeadingNumber(t.substr(slash + 1), 20);
}

// A genre written as "(n)" names ID3v1 genre n, when n is one of the standard 0..147.
std::string ResolveGenre(const std::string& text) {
  if (text.empty() || text[0] != '(') return text;
  size_t close = text.find(')');
  if (close == std::string::npos || close == 1) return text;
  int n = 0;
  for (size_t i = 1; i < close; ++i) {
    if (text[i] < '0' || text[i] > '9') return text;
    n = n * 10 + (text[i] - '0');
    if (n > 1000) return text;
  }
  const char* name = Id3v1GenreName(n);
  return name ? std::string(name) : text;
}

std::string FirstField(const TagLib::ID3v2::Frame* frame) {
  if (auto* t = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame)) {
    TagLib::StringList fields = t->fieldList();
    return fields.isEmpty() ? std::string() : fields.front().to8Bit(true);
  }
  return frame->toString().to8Bit(true);
}

// TagLib rewrites genre references while it reads a tag ("(17)" becomes "17", and references it
// does not know vanish), so the genre is read as the file holds it: the first text of the TCON
// frame (TCO in v2.2) of the ID3v2 tag at the start of the file. False when the tag is laid out in
// a way this walk does not follow (whole-tag unsynchronisation, compressed or encrypted frames);
// the caller then takes TagLib's reading.
bool RawGenreText(const char* path, std::string* out) {
  FILE* f = OrvaneSDK::CtovraFile::OpenAudioStream(path);
  if (!f) return false;
  unsigned char h[10];
  bool found = false;
  if (std::fread(h, 1, 10, f) == 10 && std::memcmp(h, "ID3", 3) == 0 && h[3] >= 2 && h[3] <= 4) {
    const int version = h[3];
    const size_t size = (size_t(h[6] & 0x7f) << 21) | (size_t(h[7] & 0x7f) << 14) | (size_t(h[8] & 0x7f) << 7) |
                        size_t(h[9] & 0x7f);
    // A genre sits in the first frames of any real tag; a tag that claims more than this is not read
    // into memory on its word.
    constexpr size_t kMaxTag = 4 << 20;
    const bool unsynchronised = (h[5] & 0x80) && version < 4;
    std::vector<unsigned char> tag(size <= kMaxTag ? size : 0);
    if (!unsynchronised && size > 0 && size <= kMaxTag && std::fread(tag.data(), 1, size, f) == size) {
      size_t pos = 0;
      if (version >= 3 && (h[5] & 0x40) && size >= 4) {
        const size_t ext = version == 3
                               ? ((size_t(tag[0]) << 24) | (size_t(tag[1]) << 16) | (size_t(tag[2]) << 8) | tag[3]) + 4
                               : (size_t(tag[0] & 0x7f) << 21) | (size_t(tag[1] & 0x7f) << 14) |
                                     (size_t(tag[2] & 0x7f) << 7) | size_t(tag[3] & 0x7f);
        pos = ext;
      }
      const size_t header = version == 2 ? 6 : 10;
      const char* id = version == 2 ? "TCO" : "TCON";
      const size_t idLength = version == 2 ? 3 : 4;
      while (!found && pos + header <= size && tag[pos] != 0) {
        const unsigned char* p = tag.data() + pos;
        size_t length;
        if (version == 2)
          length = (size_t(p[3]) << 16) | (size_t(p[4]) << 8) | p[5];
        else if (version == 3)
          length = (size_t(p[4]) << 24) | (size_t(p[5]) << 16) | (size_t(p[6]) << 8) | p[7];
        else
          length = (size_t(p[4] & 0x7f) << 21) | (size_t(p[5] & 0x7f) << 14) | (size_t(p[6] & 0x7f) << 7) |
                   size_t(p[7] & 0x7f);
        if (length > size - pos - header) break;
        if (std::memcmp(p, id, idLength) == 0) {
          const bool transformed = (version == 3 && (p[9] & 0xE0)) || (version == 4 && (p[9] & 0x0F));
          if (transformed) break;
          std::string text;
          if (length > 1) {
            static const TagLib::String::Type kTypes[] = {TagLib::String::Latin1, TagLib::String::UTF16,
                                                          TagLib::String::UTF16BE, TagLib::String::UTF8};
            const unsigned encoding = p[header];
            if (encoding > 3) break;
            TagLib::ByteVector bytes(reinterpret_cast<const char*>(p + header + 1), static_cast<unsigned>(length - 1));
            text = TagLib::String(bytes, kTypes[encoding]).to8Bit(true);
            text = text.substr(0, text.find('\0'));
          }
          *out = text;
          found = true;
        }
        pos += header + length;
      }
    }
  }
  std::fclose(f);
  return found;
}

const TagLib::ID3v2::Frame* FindFrame(const TagLib::ID3v2::Tag* tag, const char* id) {
  const TagLib::ID3v2::FrameListMap& map = tag->frameListMap();
  auto it = map.find(TagLib::ByteVector(id));
  if (it == map.end() || it->second.isEmpty()) return nullptr;
  return it->second.front();
}

}  // namespace

const char* Id3v1GenreName(int n) {
  if (n < 0 || n > 147) return nullptr;
  static std::once_flag once;
  static std::string names[148];
  std::call_once(once, [] {
    for (int i = 0; i <= 147; ++i) names[i] = TagLib::ID3v1::genre(i).to8Bit(true);
  });
  return names[n].empty() ? nullptr : names[n].c_str();
}

std::string FileNamePart(const char* path) {
  if (!path) return std::string();
  const char* slash = std::strrchr(path, '/');
  std::string name = slash ? slash + 1 : path;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  return name;
}

int MeasureAudio(const char* path, AudioFacts* facts) {
  if (!path || !facts) return 1;
  // Opened for streaming: only the stream's facts are needed, no index of the whole file.
  OrvaneSDK::CtovraDecoderMaster decoder;
  if (!decoder.Open(path, 1)) {
    decoder.Close();
    return 1;
  }
  facts->sampleRate = static_cast<int32_t>(decoder.GetSampleRate());
  facts->frames = decoder.GetLength();
  facts->channels = static_cast<int32_t>(decoder.GetChannels());
  facts->bitRate = decoder.Mp3BitRate();
  decoder.Close();
  // A file without a frame of audio (a header alone) is no track.
  return facts->frames > 0 ? 0 : 1;
}

OVTrackImplKind::OVTrackImplKind(const char* table, OVPlaylist* playlist)
    : OVTrackImpl(playlist), m_table(table) {}

int OVTrackImplKind::PutTo(sqlite3* db) { return OVTrackImpl::PutTo(db, m_table); }
int OVTrackImplKind::UpdateTo(sqlite3* db, SaveWhat what) {
  return OVTrackImpl::UpdateTo(db, m_table, what);
}

int OVTrackImplKind::RestoreFileFacts(const char* path, uint32_t codecType, bool cdRate,
                                      std::string* fileName) {
  if (!path) return 4;
  Clear();
  SetStatus(STATUS_FIRSTSCAN | STATUS_SECONDSCAN);
  // Decided before anything opens the path: the open of a FIFO would wait for a writer.
  if (!OrvaneSDK::CtovraFile::IsRegularFile(path)) return 1;
  if (SetLocationFromPath(path) != 0) return 1;
  *fileName = FileNamePart(path);

  AudioFacts facts;
  if (CodecTypeOf(path) != codecType || MeasureAudio(path, &facts) != 0) return 1;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::lock_guard<std::mutex> l(m_mutex);
  m_lSampleRate = facts.sampleRate;
  m_llTime = facts.frames;
  m_lChannels = facts.channels;
  // A wave file counts at the CD rate per channel, whatever its own rate and sample width.
  m_lBitRate = cdRate ? facts.channels * 705600 : facts.bitRate;
  m_llDateAdded = now;
  m_llDateModified = now;
  m_llLastPlayed = 0;
  m_llSize = FileSize(path);
  return 0;
}

OVTrackImplMp3::OVTrackImplMp3(OVPlaylist* playlist) : OVTrackImplKind(kTableLibTracks, playlist) {}

int OVTrackImplMp3::RestoreFrom(const char* path) {
  std::string fileName;
  if (int r = RestoreFileFacts(path, 2, false, &fileName); r != 0) return r;
  // mp3PRO streams play their MPEG core here, so every stream is plain Layer 3.
  SetFormat("MPEG-1, Layer 3");
  SetKind("MPEG Audio File");

  // Opened as the decoders open audio files, never the library's own files; the stream owns the
  // descriptor. A file that cannot be opened has no tags.
  std::unique_ptr<TagLib::FileStream> stream;
  std::unique_ptr<TagLib::MPEG::File> file;
  if (const int fd = OrvaneSDK::CtovraFile::OpenAudioFile(path); fd >= 0) {
    stream = std::make_unique<TagLib::FileStream>(fd, true);
    if (stream->isOpen())
      file = std::make_unique<TagLib::MPEG::File>(stream.get(), TagLib::ID3v2::FrameFactory::instance(), false);
    else
      close(fd);
  }
  const bool valid = file && file->isValid();
  TagLib::ID3v2::Tag* v2 = valid && file->hasID3v2Tag() ? file->ID3v2Tag() : nullptr;
  TagLib::ID3v1::Tag* v1 = valid && file->hasID3v1Tag() ? file->ID3v1Tag() : nullptr;

  if (!v2) {
    // An ID3v1 tag fills what it has; without any tag the title is the file's name.
    std::string title = v1 ? v1->title().to8Bit(true) : std::string();
    SetName(title.empty() ? fileName.c_str() : title.c_str());
    if (v1) {
      if (!v1->artist().isEmpty()) SetArtist(v1->artist().to8Bit(true).c_str());
      if (!v1->album().isEmpty()) SetAlbum(v1->album().to8Bit(true).c_str());
      const char* genre = Id3v1GenreName(static_cast<int>(v1->genreNumber()));
      if (genre) SetGenre(genre);
      SetYear(static_cast<int32_t>(v1->year()));
      SetTrackNumber(static_cast<int32_t>(v1->track()));
    }
    return 0;
  }

  const unsigned major = v2->header()->majorVersion();
  const unsigned revision = v2->header()->revisionNumber();
  if (major == 2 && revision <= 1)
    SetID3Tag("v2.2");
  else if (major == 3 && revision == 0)
    SetID3Tag("v2.3");
  else if (major == 4 && revision == 0)
    SetID3Tag("v2.4");

  if (const auto* f = FindFrame(v2, "TIT2"))
    SetName(FirstField(f).c_str());
  else
    SetName(fileName.c_str());
  if (const auto* f = FindFrame(v2, "TPE1")) SetArtist(FirstField(f).c_str());
  if (const auto* f = FindFrame(v2, "TALB")) SetAlbum(FirstField(f).c_str());
  std::string genre;
  if (RawGenreText(path, &genre))
    SetGenre(ResolveGenre(genre).c_str());
  else if (const auto* f = FindFrame(v2, "TCON"))
    SetGenre(ResolveGenre(FirstField(f)).c_str());
  if (const auto* f = FindFrame(v2, "TENC")) SetEncoder(FirstField(f).c_str());

  if (const auto* f = FindFrame(v2, "PCNT")) {
    if (auto* u = dynamic_cast<const TagLib::ID3v2::UnknownFrame*>(f)) {
      const TagLib::ByteVector& d = u->data();
      uint64_t count = 0;
      for (unsigned i = 0; i < d.size(); ++i) {
        count = (count << 8) | static_cast<unsigned char>(d[i]);
        if (count > INT32_MAX) break;
      }
      SetPlayCount(static_cast<int32_t>(count > INT32_MAX ? INT32_MAX : count));
    }
  }

  SetYear(0);
  const auto* year = FindFrame(v2, "TYER");
  if (!year) year = FindFrame(v2, "TDRC");  // TagLib reads the year of older tags as a recording time
  if (year) SetYear(LeadingNumber(FirstField(year), 5));

  int32_t number = 0, total = 0;
  SetTrackNumber(0);
  SetTrackTotal(0);
  if (const auto* f = FindFrame(v2, "TRCK")) {
    SplitNumberOfTotal(FirstField(f), &number, &total);
    SetTrackNumber(number);
    SetTrackTotal(total);
  }
  SetDiscNumber(0);
  SetDiscTotal(0);
  if (const auto* f = FindFrame(v2, "TPOS")) {
    SplitNumberOfTotal(FirstField(f), &number, &total);
    SetDiscNumber(number);
    SetDiscTotal(total);
  }
  return 0;
}

OVTrackImplWav::OVTrackImplWav(OVPlaylist* playlist) : OVTrackImplKind(kTableLibTracks, playlist) {}

int OVTrackImplWav::RestoreFrom(const char* path) {
  std::string fileName;
  if (int r = RestoreFileFacts(path, 1, true, &fileName); r != 0) return r;
  SetKind("Wave Audio File");
  SetFormat("Uncompressed Wave");
  SetID3Tag("None");
  SetEncoder("None");
  SetName(fileName.c_str());
  return 0;
}

OVTrackImplCda::OVTrackImplCda(OVPlaylist* playlist) : OVTrackImplKind(kTableAdsTracks, playlist) {}

namespace {

template <typename Kind>
uint32_t NewTrack(OVPlaylist* playlist, OVTrackImpl** track) {
  Kind* t = nullptr;
  uint32_t r = CreateObject(&t, playlist);
  *track = t;
  return r;
}

// A new track of the kind a codec type names, read from its source (a path or a row). 0; 1 for a
// type no kind reads; CreateObject's or RestoreFrom's failure.
template <typename Source, typename Out>
int CreateRestored(uint32_t codecType, Source source, OVPlaylist* playlist, Out** out) {
  OVTrackImpl* track = nullptr;
  uint32_t r;
  switch (codecType) {
    case 1:
      r = NewTrack<OVTrackImplWav>(playlist, &track);
      break;
    case 2:
      r = NewTrack<OVTrackImplMp3>(playlist, &track);
      break;
    case 3:
      r = NewTrack<OVTrackImplCda>(playlist, &track);
      break;
    default:
      return 1;
  }
  if (r != 0) return static_cast<int>(r);
  int rr = track->RestoreFrom(source);
  if (rr != 0) {
    track->Release();
    return rr;
  }
  *out = track;
  return 0;
}

template <typename Out>
int CreateFromRow(sqlite3_stmt* row, OVPlaylist* playlist, Out** out) {
  if (!row || !out) return 4;
  *out = nullptr;
  return CreateRestored(CodecTypeOf(ColumnText(row, kColPath)), row, playlist, out);
}

}  // namespace

int OVTrackImpl::Create(const char* path, OVTrackImpl** out) {
  if (!path || !out) return 4;
  *out = nullptr;
  return CreateRestored(CodecTypeOf(path), path, nullptr, out);
}

int OVTrackImpl::Create(sqlite3_stmt* row, OVPlaylist* playlist, OVTrackImpl** out) {
  return CreateFromRow(row, playlist, out);
}

int OVTrackImpl::Create(sqlite3_stmt* row, OVPlaylist* playlist, OVTrack** out) {
  return CreateFromRow(row, playlist, out);
}

}  // namespace Orvane::Recordcase
