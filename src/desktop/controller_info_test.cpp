// The track information dialog and the track and playlist wrappers, on a real library file: a
// generated track shown, edited through the keyboard, saved through the library's task thread and
// read back from the file.
#include "src/desktop/controller_info.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include "src/desktop/library_wrappers.h"
#include "src/desktop/testing/dialog_library.h"

// The file compiles in one unit with its neighbours: its names stay in a namespace of its own.
namespace controller_info_test {

using namespace tarn_testing;

namespace {

// Looks up a named child widget. A missing one is a test failure that names the widget, but the
// null is still returned.
template <class T>
T* child(QWidget& w, const char* name) {
  T* c = w.findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(c, nullptr) << name;
  return c;
}
QString labelText(QWidget& w, const char* name) { return child<QLabel>(w, name)->text(); }

// Replaces a field's text the way the user does: select all, delete, type.
void retype(QLineEdit* f, const QString& text) {
  // Focus and select-all come first, so Backspace empties the field and the typing goes through
  // the field's formatter.
  f->setFocus();
  f->selectAll();
  QTest::keyClick(f, Qt::Key_Backspace);
  typeText(f, text);
}

class InfoDialog : public ::testing::Test {
 protected:
  // One generated track with the given values stored in its row.
  OVTrack* StoredTrack(const std::string& setSql) {
    // Adds one generated WAV and sets the given columns. The UPDATE has no WHERE, which only works
    // because the table holds that one row.
    path = lib.AddWavs(1).front();
    lib.Exec("UPDATE libtracks SET " + setSql);
    return lib.Track(0);
  }
  // Records the event log's size before clicking OK, so that WaitFor only accepts a tracks-updated
  // event that comes after the save.
  size_t SaveAndWait(ControllerInfo& dialog) {
    const size_t at = lib.log.Size();
    QTest::mouseClick(child<QPushButton>(dialog, "ok"), Qt::LeftButton);
    return lib.log.WaitFor(RCEVT_TRACKSUPDATED, at);
  }
  // Reads one column of the only row as text.
  std::string Stored(const char* column) { return lib.Values(std::string("SELECT ") + column + " FROM libtracks").at(0); }

  DialogLibrary lib;
  std::string path;
};

TEST_F(InfoDialog, ShowsTheStoredTrack) {
  OVTrack* t = StoredTrack(
      "Name = 'Hoppípolla', Artist = 'Sigur Rós', Album = 'Takk…', Bpm = 120, TrackNumber = 3, TrackTotal = 0, "
      "DiscNumber = 0, DiscTotal = 0, Year = 2005, Genre = 'rock', Composer = 'Jónsi', Grouping = 'g', "
      "Comment = 'c', Compilation = 1, PlayCount = 7");
  ASSERT_NE(t, nullptr);
  ControllerInfo dialog;
  // The dialog and detail each keep their own reference, so the test can release t right away.
  dialog.setTrack(TrackDetail(t));
  const TrackDetail detail(t);
  t->Release();

  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Hoppípolla"));
  EXPECT_EQ(labelText(dialog, "title"), QStringLiteral("Hoppípolla (%1)").arg(detail.totalTime()));
  EXPECT_FALSE(detail.totalTime().isEmpty());
  EXPECT_EQ(labelText(dialog, "artist"), QStringLiteral("Sigur Rós"));
  EXPECT_EQ(labelText(dialog, "album"), QStringLiteral("Takk…"));
  EXPECT_EQ(labelText(dialog, "where"), QString::fromStdString(path));
  EXPECT_EQ(labelText(dialog, "bitRate"), QStringLiteral("1411 k"));  // 16-bit stereo at 44.1 kHz
  EXPECT_EQ(detail.sampleRateShort(), QStringLiteral("44.1k"));
  EXPECT_EQ(labelText(dialog, "sampleRate"), detail.sampleRate());
  EXPECT_EQ(labelText(dialog, "kind"), detail.kind());
  EXPECT_EQ(labelText(dialog, "playCount"), QStringLiteral("7"));
  EXPECT_EQ(labelText(dialog, "channels"), detail.channels());
  EXPECT_EQ(labelText(dialog, "size"), detail.size());
  EXPECT_FALSE(detail.size().isEmpty());
  EXPECT_EQ(labelText(dialog, "image"), QString());

  EXPECT_EQ(child<QLineEdit>(dialog, "editTitle")->text(), QStringLiteral("Hoppípolla"));
  EXPECT_EQ(child<QLineEdit>(dialog, "editArtist")->text(), QStringLiteral("Sigur Rós"));
  EXPECT_EQ(child<QLineEdit>(dialog, "editComposer")->text(), QStringLiteral("Jónsi"));
  EXPECT_EQ(child<QLineEdit>(dialog, "editYear")->text(), QStringLiteral("2005"));
  EXPECT_EQ(child<QLineEdit>(dialog, "editTrackNumber")->text(), QStringLiteral("3"));
  // Numbers that are 0 show as empty fields.
  EXPECT_EQ(child<QLineEdit>(dialog, "editTotalTracks")->text(), QString());
  EXPECT_EQ(child<QLineEdit>(dialog, "editDiscNumber")->text(), QString());
  EXPECT_EQ(child<QLineEdit>(dialog, "editDiscTotal")->text(), QString());
  EXPECT_TRUE(child<QCheckBox>(dialog, "compilation")->isChecked());

  auto* bpm = child<QComboBox>(dialog, "editBpm");
  EXPECT_EQ(bpm->currentText(), detail.bpm());
  // For BPM 120: 21 related tempos, from 120 × 0.5714286 / 2 = 34.29 up to 120 × 1.75 × 2 =
  // 420.00.
  ASSERT_EQ(bpm->count(), 21);
  EXPECT_EQ(bpm->itemText(0), QStringLiteral("34.29"));
  EXPECT_EQ(bpm->itemText(20), QStringLiteral("420.00"));
  auto* genre = child<QComboBox>(dialog, "editGenre");
  EXPECT_EQ(genre->currentText(), QStringLiteral("rock"));
  // Eleven genre names from cddbGenreNames, followed by the stored genre as edit text.
  EXPECT_EQ(genre->count(), 11);
  EXPECT_NE(genre->findText(QStringLiteral("blues")), -1);

  // The two tabs are shown in turn for the screenshots. setTrack leaves the dialog on tab 1.
  dialog.show();
  auto* tabs = child<QTabWidget>(dialog, "tabs");
  tabs->setCurrentIndex(0);
  Screenshot(dialog, QStringLiteral("info_summary"));
  tabs->setCurrentIndex(1);
  Screenshot(dialog, QStringLiteral("info_tags"));
}

TEST_F(InfoDialog, OkStoresTheEditedTagsAsTyped) {
  OVTrack* t = StoredTrack("Artist = 'Old', Bpm = 120, TrackNumber = 3, Year = 1999, Compilation = 0");
  ASSERT_NE(t, nullptr);
  ControllerInfo dialog;
  dialog.setTrack(TrackDetail(t));
  t->Release();
  dialog.show();

  // Quotes and SQL in a tag are only text.
  const QString artist = QStringLiteral("Ólafur Arnalds'); DROP TABLE libtracks; --");
  retype(child<QLineEdit>(dialog, "editArtist"), artist);
  retype(child<QLineEdit>(dialog, "editAlbum"), QStringLiteral("日本語のアルバム"));
  retype(child<QLineEdit>(dialog, "editYear"), QStringLiteral("20a24"));            // the letter is refused
  retype(child<QLineEdit>(dialog, "editTrackNumber"), QStringLiteral("1234"));      // three digits at most
  retype(child<QLineEdit>(dialog, "editTotalTracks"), QStringLiteral("12"));
  retype(child<QComboBox>(dialog, "editBpm")->lineEdit(), QStringLiteral("128.5"));
  retype(child<QComboBox>(dialog, "editGenre")->lineEdit(), QStringLiteral("Post-rock"));
  QTest::mouseClick(child<QCheckBox>(dialog, "compilation"), Qt::LeftButton);
  // Waits for the library's task thread to write the row before reading the file back.
  SaveAndWait(dialog);

  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(Stored("Artist"), artist.toStdString());
  EXPECT_EQ(Stored("Album"), "日本語のアルバム");
  // The year and track number show what the formatters kept of the typing, not the raw keystrokes.
  EXPECT_EQ(Stored("Year"), "2024");
  EXPECT_EQ(Stored("TrackNumber"), "123");
  EXPECT_EQ(Stored("TrackTotal"), "12");
  EXPECT_DOUBLE_EQ(std::stod(Stored("Bpm")), 128.5);
  EXPECT_EQ(Stored("Genre"), "Post-rock");
  EXPECT_EQ(Stored("Compilation"), "1");
  // The table still has exactly one row, so the artist's quotes and SQL were stored only as text.
  EXPECT_EQ(lib.Values("SELECT count(*) FROM libtracks").at(0), "1");
}

TEST_F(InfoDialog, EmptyNumbersStoreZeroAndATempoOfOneOrLessIsNotWritten) {
  OVTrack* t = StoredTrack("Bpm = 120, TrackNumber = 3, TrackTotal = 9, DiscNumber = 1, DiscTotal = 2, Year = 1999");
  ASSERT_NE(t, nullptr);
  ControllerInfo dialog;
  dialog.setTrack(TrackDetail(t));
  t->Release();
  dialog.show();
  // Empty number fields turn into 0 through leadingInt in onOk.
  for (const char* f : {"editTrackNumber", "editTotalTracks", "editDiscNumber", "editDiscTotal", "editYear"})
    retype(child<QLineEdit>(dialog, f), QString());
  // A typed tempo of 1 is not greater than 1, so onOk skips setBpm and 120 stays.
  retype(child<QComboBox>(dialog, "editBpm")->lineEdit(), QStringLiteral("1"));
  SaveAndWait(dialog);

  for (const char* column : {"TrackNumber", "TrackTotal", "DiscNumber", "DiscTotal", "Year"})
    EXPECT_EQ(Stored(column), "0") << column;
  EXPECT_DOUBLE_EQ(std::stod(Stored("Bpm")), 120.0);
}

TEST_F(InfoDialog, CancelLeavesTheTrackAsItWas) {
  OVTrack* t = StoredTrack("Artist = 'Kept', TrackNumber = 3");
  ASSERT_NE(t, nullptr);
  ControllerInfo dialog;
  // t is kept here, not released, so that its retain count can be checked after Cancel.
  dialog.setTrack(TrackDetail(t));
  dialog.show();
  retype(child<QLineEdit>(dialog, "editArtist"), QStringLiteral("Changed"));
  retype(child<QLineEdit>(dialog, "editTrackNumber"), QString());
  QTest::mouseClick(child<QPushButton>(dialog, "cancel"), Qt::LeftButton);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_STREQ(t->Artist(), "Kept");
  EXPECT_EQ(t->TrackNumber(), 3);
  EXPECT_EQ(t->RetainCount(), 1);  // the dialog let go of its reference
  t->Release();
}

TEST(TrackDetailTest, TempoChoicesAreTheRelatedTemposInOrder) {
  // At BPM 120 the list holds 21 tempos, including 79.80 (120 × 0.665) and 90.23 (120 ×
  // 0.7518797). They must be in non-decreasing order.
  const QStringList at120 = ControllerInfo::bpmChoices(120);
  ASSERT_EQ(at120.size(), 21);
  EXPECT_EQ(at120.first(), QStringLiteral("34.29"));
  EXPECT_EQ(at120.last(), QStringLiteral("420.00"));
  for (const char* t : {"79.80", "90.23", "120.00", "180.45", "240.00"}) EXPECT_TRUE(at120.contains(QLatin1String(t))) << t;
  for (int i = 1; i < at120.size(); ++i) EXPECT_LE(at120[i - 1].toDouble(), at120[i].toDouble());
  // Zero, one and a negative tempo all give an empty list.
  for (float none : {0.0f, 1.0f, -5.0f}) EXPECT_TRUE(ControllerInfo::bpmChoices(none).isEmpty()) << none;
}

TEST(TrackDetailTest, FieldsReadAsTheLibraryNumbersThem) {
  DialogLibrary lib;
  lib.AddWavs(1);
  lib.Exec("UPDATE libtracks SET TrackNumber = 4, TrackTotal = 10, DiscNumber = 2, DiscTotal = 3, Bpm = 97.5, "
           "Compilation = 256");
  OVTrack* t = lib.Track(0);
  ASSERT_NE(t, nullptr);
  TrackDetail d(t);
  t->Release();
  EXPECT_EQ(d.track()->RetainCount(), 1);  // the wrapper's own reference keeps it
  EXPECT_EQ(d.trackNumberAsInt(), 4);
  EXPECT_EQ(d.totalTracksAsInt(), 10);
  EXPECT_EQ(d.discNumberAsInt(), 2);
  EXPECT_EQ(d.discTotalAsInt(), 3);
  EXPECT_FLOAT_EQ(d.bpmAsFloat(), 97.5f);
  EXPECT_FALSE(d.compilation());  // only the low byte counts
  TrackDetail none;
  EXPECT_EQ(none.name(), QString());
  // An empty wrapper has no name, and its save returns 4, the value asserted here.
  EXPECT_EQ(none.save(), 4);
}

TEST(PlaylistWrapper, TwoReadsOfOnePlaylistAreEqualAndACopyHoldsItsOwnReference) {
  DialogLibrary lib;
  OVPlaylist* first = lib.PlaylistOfKind(PLAYLIST_LIBRARY);
  ASSERT_NE(first, nullptr);
  Playlist a(first);
  // A second enumeration gives a different object for the same playlist, so equality cannot be
  // pointer identity.
  OVPlaylist* second = lib.PlaylistOfKind(PLAYLIST_LIBRARY);  // a new enumeration: a new object
  ASSERT_NE(second, first);
  Playlist b(second);
  // The two wrappers compare equal even though they hold different objects, and neither equals an
  // empty wrapper.
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == Playlist());
  // Copying a wrapper retains the playlist once, and the copy's destruction releases it again.
  const int32_t held = second->RetainCount();
  {
    Playlist copy = b;
    EXPECT_EQ(second->RetainCount(), held + 1);
  }
  EXPECT_EQ(second->RetainCount(), held);
}

}  // namespace

}  // namespace controller_info_test
