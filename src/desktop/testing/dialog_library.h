#pragma once
// Scaffolding of the dialog tests: the real record case on a library file in a temporary folder,
// a reader on it (whose tracks and playlists save through the record case), generated audio files
// added through the library's own add task, values read back with a connection of the test's own,
// a command target that records what a dialog posts, and screenshots for a person to look at.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QFile>
#include <QWidget>
#include <filesystem>
#include <string>
#include <vector>

#include "recordcase/reader.h"
#include "recordcase/recordcase.h"
#include "recordcase/recordcase_impl.h"
#include "recordcase/testing/recordcase_events.h"
#include "recordcase/track.h"
#include "src/desktop/testing/test_output.h"
#include "tovrapalette/cd/cd_device.h"

namespace tarn_testing {

class DialogLibrary {
 public:
  DialogLibrary() {
    EXPECT_EQ(0, OVTrack::Initialize());
    OVRecordcase* base = nullptr;
    EXPECT_EQ(0, OVRecordcase::Create(OrvaneSDK::SRC_RECORDCASE, &base));
    rc = static_cast<OVRecordcaseImpl*>(base);
    rc->SetAutoScan(0);
    EXPECT_EQ(0, log.InitializeSettled(rc, lib.c_str()));
    reader = new OVReaderImpl(OrvaneSDK::SRC_READER);
    EXPECT_EQ(0, reader->Initialize(rc));
    std::filesystem::create_directories(music);
  }
  ~DialogLibrary() {
    reader->Uninitialize();
    reader->Release();
    rc->Uninitialize();
    log.Detach(rc);
    rc->Release();
    OVTrack::Uninitialize();
  }
  DialogLibrary(const DialogLibrary&) = delete;
  DialogLibrary& operator=(const DialogLibrary&) = delete;

  // n generated WAV files added through the library's add task; their paths.
  std::vector<std::string> AddWavs(int n) {
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) {
      paths.push_back(music + "/song" + std::to_string(i) + ".wav");
      EXPECT_TRUE(MakeWav(paths.back()));
    }
    const size_t at = log.Size();
    rc->PostCommand(RCCMD_ADDFILES, reinterpret_cast<uintptr_t>(PathArray(paths)), 0);
    log.WaitFor(RCEVT_ADDFINISHED, at);
    return paths;
  }

  // Runs SQL on the library file through a connection of the test's own.
  void Exec(const std::string& sql) {
    sqlite3* db = OpenConnection(lib.c_str());
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
  std::vector<std::string> Values(const std::string& sql) { return Column(lib, sql.c_str()); }

  // The playlists of a new enumeration (the reader keeps them); null when there is no such kind.
  OVPlaylist* PlaylistOfKind(int kind) {
    reader->EnumeratePlaylists();
    OVArray* all = reader->Playlists();
    for (uint32_t i = 0; all && i < all->Count(); ++i) {
      OVObject* o = nullptr;
      all->At(i, &o);
      auto* p = dynamic_cast<OVPlaylist*>(o);
      if (o) o->Release();
      if (p && p->Kind() == kind) return p;
    }
    return nullptr;
  }
  // Track i of the library playlist in its display order (sorted by artist, then by key), with
  // one reference for the caller.
  OVTrack* Track(unsigned long i) {
    OVPlaylist* p = PlaylistOfKind(PLAYLIST_LIBRARY);
    OVTrack* t = nullptr;
    if (p) {
      EXPECT_EQ(p->GetTrack(&t, i), 0);
    }
    return t;
  }

  TempDir dir;
  std::string lib = dir.file("lib.ovl");
  std::string music = dir.file("music");
  EventLog log;
  OVRecordcaseImpl* rc = nullptr;
  OVReaderImpl* reader = nullptr;
};

// Keeps what a dialog posts; the references the commands carry are released when it goes.
class PostedCommands : public OrvaneSDK::ItovraCommandTarget {
 public:
  struct Posted {
    uint32_t command;
    uintptr_t p1, p2;
  };
  ~PostedCommands() override { Clear(); }
  void RegisterHandler(OrvaneSDK::ItovraEventHandler*) override {}
  void UnregisterHandler(OrvaneSDK::ItovraEventHandler*) override {}
  void PostCommand(uint32_t command, uintptr_t p1, uintptr_t p2) override { posted.push_back({command, p1, p2}); }
  void Clear() {
    for (const Posted& p : posted) {
      switch (p.command) {
        case RCCMD_UPDATETRACKS:
          if (p.p1) reinterpret_cast<OVArray*>(p.p1)->Release();
          break;
        case RCCMD_MOUNTDISC:
          if (p.p1) reinterpret_cast<OVObject*>(p.p1)->Release();
          if (p.p2) reinterpret_cast<OrvaneSDK::CtovraCDDevice*>(p.p2)->Release();
          break;
        case RCCMD_UPDATEDISC:
          if (p.p1) reinterpret_cast<OVObject*>(p.p1)->Release();
          if (p.p2) reinterpret_cast<OVPlaylist*>(p.p2)->Release();
          break;
        default:
          break;
      }
    }
    posted.clear();
  }
  std::vector<Posted> posted;
};

// Types text into the focused widget key by key, any script (Qt Test's own typing knows ASCII only).
inline void typeText(QWidget* w, const QString& text) {
  for (QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, c.unicode() < 128 ? QChar(c).toUpper().unicode() : 0, Qt::NoModifier, QString(c));
    QKeyEvent release(QEvent::KeyRelease, c.unicode() < 128 ? QChar(c).toUpper().unicode() : 0, Qt::NoModifier,
                      QString(c));
    QApplication::sendEvent(w, &press);
    QApplication::sendEvent(w, &release);
  }
}

// Saves a picture of the widget into the test output folder, for a person to look at.
inline void Screenshot(QWidget& w, const QString& name) {
  w.adjustSize();
  const QString path = testOutputDir() + QLatin1Char('/') + name + QStringLiteral(".png");
  EXPECT_TRUE(w.grab().save(path)) << path.toStdString();
}

}  // namespace tarn_testing
