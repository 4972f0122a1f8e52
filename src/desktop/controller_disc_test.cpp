// The disc dialogs: the disc-information dialog on a real library file (a mounted disc's album
// fields edited, saved through the library's task thread and read back), and the disc-match window
// on the CD-metadata binding with a fake service (several candidates; the choice, declining, and
// matches that arrive while the window is in use). Also the disc wrappers and the bridge's
// forwarding of the new-disc matches with their drive.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include "recordcase/cddb/cddb.h"
#include "src/desktop/controller_disc_info.h"
#include "src/desktop/controller_fuzzy_match.h"
#include "src/desktop/testing/dialog_library.h"

using namespace tarn_testing;
using namespace Orvane::Cddb;

namespace {

// Looks a child widget up by object name. A missing one is reported as a non-fatal failure that
// names it, and null is returned.
template <class T>
T* child(QWidget& w, const char* name) {
  T* c = w.findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(c, nullptr) << name;
  return c;
}

// Replaces a field's contents the way a user would: select everything, delete the selection with
// Backspace, then type the new text.
void Retype(QLineEdit* f, const QString& text) {
  f->setFocus();
  f->selectAll();
  QTest::keyClick(f, Qt::Key_Backspace);
  typeText(f, text);
}

// ---------------------------------------------------------------------------------------------
// Disc information

class DiscInfoDialog : public ::testing::Test {
 protected:
  // Inserts one audio-disc playlist row with known album fields, plus a sources row that ties it
  // to a drive path. It then takes the reader's audio-disc playlist, which is what the dialog
  // edits.
  void SetUp() override {
    lib.Exec("INSERT INTO adsplaylists (Name, Sort, SortOrder, Artist, Compilation, Composer, Genre, DiscNumber, "
             "DiscTotal, Year) VALUES ('Old Album', 20, 0, 'Old Artist', 0, 'Old Composer', 'jazz', 0, 2, 1987)");
    // max(Key) is the row just inserted, because the table holds no other playlist rows here.
    const std::string key = lib.Values("SELECT max(Key) FROM adsplaylists").at(0);
    lib.Exec("INSERT INTO sources VALUES (NULL, '" + key + "', 3, '/dev/sr0')");
    disc = lib.PlaylistOfKind(PLAYLIST_AUDIODISC);
    ASSERT_NE(disc, nullptr);
  }
  // Reads a column from the first adsplaylists row, which is the disc's single row.
  std::string Stored(const char* column) {
    return lib.Values(std::string("SELECT ") + column + " FROM adsplaylists").at(0);
  }

  DialogLibrary lib;
  OVPlaylist* disc = nullptr;  // the reader's
};

TEST_F(DiscInfoDialog, ShowsTheDiscsAlbumFields) {
  ControllerDiscInfo dialog;
  dialog.setPlaylist(disc);
  EXPECT_EQ(child<QLineEdit>(dialog, "editAlbum")->text(), QStringLiteral("Old Album"));
  EXPECT_EQ(child<QLineEdit>(dialog, "editArtist")->text(), QStringLiteral("Old Artist"));
  EXPECT_EQ(child<QLineEdit>(dialog, "editComposer")->text(), QStringLiteral("Old Composer"));
  EXPECT_EQ(child<QLineEdit>(dialog, "editYear")->text(), QStringLiteral("1987"));
  EXPECT_EQ(child<QLineEdit>(dialog, "editDiscNumber")->text(), QString());  // 0
  EXPECT_EQ(child<QLineEdit>(dialog, "editDiscTotal")->text(), QStringLiteral("2"));
  EXPECT_FALSE(child<QCheckBox>(dialog, "checkCompilation")->isChecked());
  auto* genre = child<QComboBox>(dialog, "editGenre");
  EXPECT_EQ(genre->currentText(), QStringLiteral("jazz"));
  EXPECT_EQ(genre->count(), 11);
  dialog.show();
  Screenshot(dialog, QStringLiteral("cdinfo"));
}

TEST_F(DiscInfoDialog, OkStoresTheEditsAndHoldsThePlaylistUntilThen) {
  // Baseline count, so the test can check that setPlaylist adds exactly one reference.
  const int32_t held = disc->RetainCount();
  ControllerDiscInfo dialog;
  dialog.setPlaylist(disc);
  EXPECT_EQ(disc->RetainCount(), held + 1);
  // The views let go of their playlists (a new enumeration) while the dialog is open.
  lib.reader->EnumeratePlaylists();
  dialog.show();

  // The apostrophe and SQL-like text, together with the non-ASCII letters, check that the name is
  // stored exactly as typed.
  const QString album = QStringLiteral("Ágætis byrjun'); DROP TABLE adsplaylists; --");
  Retype(child<QLineEdit>(dialog, "editAlbum"), album);
  Retype(child<QLineEdit>(dialog, "editArtist"), QStringLiteral("Сигур Рос"));
  Retype(child<QLineEdit>(dialog, "editYear"), QString());  // empty: 0
  Retype(child<QLineEdit>(dialog, "editDiscNumber"), QStringLiteral("1"));
  Retype(child<QComboBox>(dialog, "editGenre")->lineEdit(), QStringLiteral("Post-rock"));
  QTest::mouseClick(child<QCheckBox>(dialog, "checkCompilation"), Qt::LeftButton);
  // The log size is taken before OK is clicked, so WaitFor considers only events logged after the
  // click.
  const size_t at = lib.log.Size();
  QTest::mouseClick(child<QPushButton>(dialog, "ok"), Qt::LeftButton);
  // Save runs on the library's task thread. Waiting for the playlist-updated event ensures the row
  // is written before it is read back.
  lib.log.WaitFor(RCEVT_PLAYLISTUPDATED, at);
  EXPECT_FALSE(dialog.isVisible());
  // OK released the dialog's reference to the playlist.
  EXPECT_EQ(dialog.playlist(), nullptr);

  EXPECT_EQ(Stored("Name"), album.toStdString());
  EXPECT_EQ(Stored("Artist"), "Сигур Рос");
  EXPECT_EQ(Stored("Year"), "0");
  EXPECT_EQ(Stored("DiscNumber"), "1");
  EXPECT_EQ(Stored("DiscTotal"), "2");
  EXPECT_EQ(Stored("Genre"), "Post-rock");
  EXPECT_EQ(Stored("Compilation"), "1");
  // The composer and disc-total fields were not retyped, so their stored values are unchanged.
  EXPECT_EQ(Stored("Composer"), "Old Composer");
}

TEST_F(DiscInfoDialog, CancelChangesNothing) {
  const int32_t held = disc->RetainCount();
  ControllerDiscInfo dialog;
  dialog.setPlaylist(disc);
  dialog.show();
  Retype(child<QLineEdit>(dialog, "editAlbum"), QStringLiteral("Changed"));
  QTest::mouseClick(child<QPushButton>(dialog, "cancel"), Qt::LeftButton);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_STREQ(disc->Name(), "Old Album");
  // The count is back at its baseline: Cancel released the reference that setPlaylist took.
  EXPECT_EQ(disc->RetainCount(), held);
}

// ---------------------------------------------------------------------------------------------
// Disc match

// A service that answers every query with the same candidates, and a full read by marking the title.
class FakeService : public ICddbBackend {
 public:
  // Open always succeeds, so Startup depends only on the other calls.
  bool Open(const OVCddbSettings&) override { return true; }
  void Close() override {}
  void SetCacheOnly(bool c) override { cacheOnly = c; }
  // The service counts as reachable only after cache-only mode is turned off, and Read fails while
  // that mode is on.
  bool Probe() override { return !cacheOnly; }
  // Every query returns the same candidates, each given the queried disc's tracks.
  bool Query(const CddbDiscData& disc, std::vector<CddbDiscData>& out) override {
    out = matches;
    for (auto& m : out) m.tracks = disc.tracks;
    return true;
  }
  bool Read(CddbDiscData& disc) override {
    if (cacheOnly) return false;
    // The suffix lets the tests tell a fully read candidate from the bare query result.
    disc.title += " (full)";
    return true;
  }
  bool Submit(const CddbDiscData&) override { return false; }
  bool cacheOnly = true;
  std::vector<CddbDiscData> matches;
};

// A drive that holds a CD and reads nothing.
class FakeDrive : public OrvaneSDK::CtovraCDDevice {
 public:
  int ContainsAudioCD() override { return 1; }
  // The TOC text matches the string that SetUp passes to LookupMediaByToc.
  int GetToc(std::string& text) override {
    text = "2 150 450 900";
    return 1;
  }
  int GetTrackCount() override { return 2; }
  int32_t GetTrackStart(int index) override { return index ? 300 : 0; }
  int32_t GetTrackLength(int) override { return 300; }
  const char* GetVolume() override { return "/dev/sr9"; }
  uint32_t RawReadFromSector(uint8_t*, int32_t, uint32_t) override { return 0; }
  // Reads the reference count without changing it: Release returns the count left after undoing
  // the Retain.
  int32_t Count() {
    Retain();
    return Release();
  }
};

// All candidates share one disc id; they differ in title, artist and category.
CddbDiscData Candidate(const char* title, const char* artist, int category) {
  CddbDiscData d;
  d.title = title;
  d.artist = artist;
  d.category = category;
  d.discid = 0x0a001402;
  return d;
}

class DiscMatch : public ::testing::Test {
 protected:
  // The three categories differ, so each row shows a different genre. GetMatchedDiscs returns 0 on
  // success and hands over a candidate list that the fixture releases in TearDown.
  void SetUp() override {
    service.matches = {Candidate("One", "Band", 0), Candidate("Two", "Bänd", 4), Candidate("Three", "B", 9)};
    OVCddb::SetBackend(&service);
    OVCddbSettings settings;
    settings.server = "cddb.invalid";
    settings.cacheDir = dir.file("cddb");
    ASSERT_EQ(OVCddb::Startup(settings), 1);
    ASSERT_EQ(OVCddb::LookupMediaByToc("2 150 450 900"), 2);
    ASSERT_EQ(OVCddb::GetMatchedDiscs(&list), 0u);
    ASSERT_EQ(list->Count(), 3);
  }
  // Clear runs first, so the posted commands drop their references before the fixture releases its
  // own references to the drive, playlist and list.
  void TearDown() override {
    library.Clear();
    if (list) list->Release();
    drive->Release();
    playlist->Release();
    OVCddb::Shutdown();
    OVCddb::SetBackend(nullptr);
  }
  // Expected genre text of a row, taken from the same category-name function.
  static std::string Genre(int category) { return CddbCategoryName(category); }
  // A posted p1 is an object pointer stored as an integer; it is cast back to a disc and its title
  // is copied into a local buffer.
  std::string TitleOf(uintptr_t disc) {
    char buf[254];
    return static_cast<OVCddbDisc*>(reinterpret_cast<Orvane::OVObject*>(disc))->Title(buf, sizeof buf);
  }
  // Clicks the centre of the row's first cell, selecting the row as a user would.
  void ChooseRow(ControllerFuzzyMatch& window, int row) {
    auto* table = child<QTableWidget>(window, "mTableView");
    const QRect cell = table->visualRect(table->model()->index(row, 0));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
  }
  void Click(ControllerFuzzyMatch& window, const char* button) {
    QTest::mouseClick(child<QPushButton>(window, button), Qt::LeftButton);
  }

  TempDir dir;
  FakeService service;
  OVCddbDiscs* list = nullptr;
  // The fixture holds the initial reference to each of these and releases it in TearDown.
  FakeDrive* drive = new FakeDrive;
  OVPlaylist* playlist = new OVPlaylist(PLAYLIST_AUDIODISC);
  PostedCommands library;
};

// Each row reads title, artist and genre separated by backslashes. Asking for a row past the end
// gives an empty string.
TEST_F(DiscMatch, ANewCdShowsEveryCandidateAndMountsTheChosenOneWithItsFullInformation) {
  ControllerFuzzyMatch window(&library);
  window.offer(CddbDiscs(list), CDDevice(drive), Playlist());
  EXPECT_TRUE(window.isVisible());
  ASSERT_EQ(window.numberOfRows(), 3);
  EXPECT_EQ(window.rowText(0).toStdString(), "One\\Band\\" + Genre(0));
  EXPECT_EQ(window.rowText(1).toStdString(), "Two\\Bänd\\" + Genre(4));
  EXPECT_EQ(window.rowText(2).toStdString(), "Three\\B\\" + Genre(9));
  EXPECT_EQ(window.rowText(3), QString());
  auto* table = child<QTableWidget>(window, "mTableView");
  ASSERT_EQ(table->rowCount(), 3);
  EXPECT_EQ(table->item(1, 0)->text(), window.rowText(1));
  Screenshot(window, QStringLiteral("fuzzymatch"));

  // Baseline taken before OK, so the check below shows the window kept no extra reference to the
  // drive.
  const int32_t driveRefs = drive->Count();
  ChooseRow(window, 1);
  Click(window, "ok");
  ASSERT_EQ(library.posted.size(), 1u);
  EXPECT_EQ(library.posted[0].command, RCCMD_MOUNTDISC);
  // The chosen candidate was read in full before mounting, hence the suffix.
  EXPECT_EQ(TitleOf(library.posted[0].p1), "Two (full)");
  EXPECT_EQ(library.posted[0].p2, reinterpret_cast<uintptr_t>(drive));
  // The command carries a reference to the drive; the window keeps none.
  EXPECT_EQ(drive->Count(), driveRefs);
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(window.numberOfRows(), 0);
  // Only the fixture's reference to the list remains once the window closes.
  EXPECT_EQ(list->RetainCount(), 1);
}

// Both Cancel and OK with no row selected mount the new disc with no candidate (p1 is 0).
TEST_F(DiscMatch, ANewCdIsStoredBlankWhenDeclinedOrWhenNoRowIsChosen) {
  ControllerFuzzyMatch window(&library);
  for (const char* button : {"cancel", "ok"}) {
    window.offer(CddbDiscs(list), CDDevice(drive), Playlist());
    Click(window, button);
    ASSERT_EQ(library.posted.size(), 1u) << button;
    EXPECT_EQ(library.posted[0].command, RCCMD_MOUNTDISC);
    EXPECT_EQ(library.posted[0].p1, 0u);
    EXPECT_EQ(library.posted[0].p2, reinterpret_cast<uintptr_t>(drive));
    EXPECT_FALSE(window.isVisible());
    library.Clear();
  }
  // Clear released each command's drive reference, and the window holds none, so only the
  // fixture's reference is left.
  EXPECT_EQ(drive->Count(), 1);
}

// A known disc is offered with no drive and its playlist. Choosing a row posts an update for that
// playlist; declining posts nothing.
TEST_F(DiscMatch, AKnownDiscIsUpdatedWithTheChoiceAndLeftAloneWhenDeclined) {
  ControllerFuzzyMatch window(&library);
  window.offer(CddbDiscs(list), CDDevice(), Playlist(playlist));
  ChooseRow(window, 2);
  Click(window, "ok");
  ASSERT_EQ(library.posted.size(), 1u);
  EXPECT_EQ(library.posted[0].command, RCCMD_UPDATEDISC);
  EXPECT_EQ(TitleOf(library.posted[0].p1), "Three (full)");
  EXPECT_EQ(library.posted[0].p2, reinterpret_cast<uintptr_t>(playlist));
  EXPECT_EQ(playlist->RetainCount(), 2);  // ours and the command's
  library.Clear();

  // The earlier command was already cleared, so any posting here would show up as a non-empty
  // list.
  for (const char* button : {"cancel", "ok"}) {  // declined, or nothing chosen
    window.offer(CddbDiscs(list), CDDevice(), Playlist(playlist));
    Click(window, button);
    EXPECT_TRUE(library.posted.empty()) << button;
    EXPECT_FALSE(window.isVisible());
  }
  // Back to the fixture's single reference: the declined offers left none behind.
  EXPECT_EQ(playlist->RetainCount(), 1);
}

// Three offers arrive in turn through the library bridge; while one is shown, the later ones
// queue.
TEST_F(DiscMatch, MatchesArrivingThroughTheBridgeWaitForTheWindowInTurn) {
  ControllerFuzzyMatch window(&library);
  // Subscribes the window to the library's disc-match notifications.
  window.observeLibrary();
  // Raises the event as the bridge would, then flushes the hub's posted events so the window
  // reacts before the next line.
  auto deliver = [](uint32_t code, void* p1, void* p2) {
    CtovraEventHandlerHelper::GEventHandler.OnEvent(5, code, reinterpret_cast<uintptr_t>(p1),
                                                    reinterpret_cast<uintptr_t>(p2));
    QCoreApplication::sendPostedEvents(NotificationHub::defaultCenter());
  };
  deliver(RCEVT_DISCMATCHESNEW, static_cast<Orvane::OVObject*>(list), drive);
  ASSERT_TRUE(window.isVisible());
  EXPECT_EQ(window.numberOfRows(), 3);
  // Another drive's CD, then a known disc, while the window is in use: both wait.
  FakeDrive* second = new FakeDrive;
  deliver(RCEVT_DISCMATCHESNEW, static_cast<Orvane::OVObject*>(list), second);
  deliver(RCEVT_DISCMATCHESKNOWN, static_cast<Orvane::OVObject*>(list), static_cast<OVPlaylist*>(playlist));
  // The window is busy with the first drive's offer, so both later offers are queued and nothing
  // is posted yet.
  EXPECT_EQ(window.pending(), 2u);
  EXPECT_TRUE(library.posted.empty());

  ChooseRow(window, 0);
  Click(window, "ok");  // the first drive's answer; the second drive's matches come up
  ASSERT_EQ(library.posted.size(), 1u);
  EXPECT_EQ(library.posted[0].p2, reinterpret_cast<uintptr_t>(drive));
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.pending(), 1u);
  Click(window, "cancel");  // the second drive is stored blank; the known disc comes up
  ASSERT_EQ(library.posted.size(), 2u);
  EXPECT_EQ(library.posted[1].command, RCCMD_MOUNTDISC);
  EXPECT_EQ(library.posted[1].p1, 0u);
  EXPECT_EQ(library.posted[1].p2, reinterpret_cast<uintptr_t>(second));
  EXPECT_TRUE(window.isVisible());
  ChooseRow(window, 1);
  Click(window, "ok");
  ASSERT_EQ(library.posted.size(), 3u);
  EXPECT_EQ(library.posted[2].command, RCCMD_UPDATEDISC);
  EXPECT_EQ(library.posted[2].p2, reinterpret_cast<uintptr_t>(playlist));
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(window.pending(), 0u);
  library.Clear();
  // After Clear, only the reference taken when the second drive was created remains, and it is
  // released next.
  EXPECT_EQ(second->Count(), 1);
  second->Release();
  EXPECT_EQ(list->RetainCount(), 1);
}

// Copying a wrapper retains the object again: two wrappers plus the fixture's reference make
// three. Leaving the scope releases both copies.
TEST_F(DiscMatch, WrappersHoldTheirOwnReferences) {
  {
    CddbDiscs a(list);
    CddbDiscs b = a;
    EXPECT_EQ(list->RetainCount(), 3);
    EXPECT_EQ(b.cddbDiscs(), list);
    CDDevice d(drive);
    CDDevice e = d;
    EXPECT_EQ(drive->Count(), 3);
    EXPECT_EQ(e.cdDevice(), drive);
  }
  EXPECT_EQ(list->RetainCount(), 1);
  EXPECT_EQ(drive->Count(), 1);
  // What the bridge carries is taken only when it is a candidate list.
  EXPECT_FALSE(CddbDiscs(DiscsRef(playlist)));
  EXPECT_TRUE(CddbDiscs(DiscsRef(list)));
}

}  // namespace
