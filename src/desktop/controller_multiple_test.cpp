// The multi-track edit dialog on a real library file: shared values shown and mixed ones left
// empty, typing or choosing ticks a field, and OK changes only the ticked fields of every track.
#include "src/desktop/controller_multiple.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "src/desktop/testing/dialog_library.h"

using namespace tarn_testing;

namespace {

// Finds a child widget by object name; when it is missing, the failure message carries the name.
template <class T>
T* child(QWidget& w, const QString& name) {
  T* c = w.findChild<T*>(name);
  EXPECT_NE(c, nullptr) << name.toStdString();
  return c;
}
// The dialog's widgets are named "edit" or "check" followed by the field, e.g. "Year" gives
// editYear and checkYear; edit() suits only the line edits, not the Genre or Compilation combo
// boxes.
QLineEdit* edit(QWidget& w, const char* field) { return child<QLineEdit>(w, QStringLiteral("edit") + QLatin1String(field)); }
QCheckBox* box(QWidget& w, const char* field) { return child<QCheckBox>(w, QStringLiteral("check") + QLatin1String(field)); }

// The thirteen fields that each have a check box, used to check that all of them start unticked.
const char* const kFields[] = {"Album", "Artist", "Bpm", "Comments", "Compilation", "Composer", "DiscNumber",
                               "DiscTotal", "Genre", "Grouping", "TrackNumber", "TrackTotal", "Year"};

class MultipleDialog : public ::testing::Test {
 protected:
  // Three generated tracks that share artist, year and tempo and differ in album and number.
  void SetUp() override {
    lib.AddWavs(3);
    // Artist, year, BPM, genre, track total and compilation are the same in every row. Album and
    // track number follow Key, so they differ. DiscNumber is 0 everywhere, to show that a zero
    // counts as mixed.
    lib.Exec("UPDATE libtracks SET Artist = 'Same', Year = 2001, Bpm = 99.5, DiscNumber = 0, Genre = 'jazz', "
             "TrackTotal = 3, Compilation = 0, Album = 'Album ' || Key, TrackNumber = Key");
    // The fixture holds one reference to the list; TearDown drops it.
    OVArray::Create(&tracks);
    for (unsigned long i = 0; i < 3; ++i) {
      OVTrack* t = lib.Track(i);
      ASSERT_NE(t, nullptr);
      tracks->Add(t);
      t->Release();
    }
  }
  void TearDown() override {
    if (tracks) tracks->Release();
  }
  // Rows come back in Key order, so two results compare track by track.
  std::vector<std::string> Stored(const char* column) {
    return lib.Values(std::string("SELECT ") + column + " FROM libtracks ORDER BY Key");
  }
  // Clears and retypes through key events, so textEdited fires and the field's box is ticked,
  // which setText would not do.
  void Retype(QLineEdit* f, const QString& text) {
    f->setFocus();
    f->selectAll();
    QTest::keyClick(f, Qt::Key_Backspace);
    typeText(f, text);
  }

  DialogLibrary lib;
  OVArray* tracks = nullptr;
};

TEST_F(MultipleDialog, SharedValuesShowAndMixedOnesAreEmpty) {
  ControllerMultiple dialog(lib.rc);
  dialog.setTracks(tracks);
  EXPECT_EQ(edit(dialog, "Artist")->text(), QStringLiteral("Same"));
  EXPECT_EQ(edit(dialog, "Year")->text(), QStringLiteral("2001"));
  EXPECT_EQ(edit(dialog, "TrackTotal")->text(), QStringLiteral("3"));
  EXPECT_EQ(child<QComboBox>(dialog, QStringLiteral("editGenre"))->currentText(), QStringLiteral("jazz"));
  EXPECT_EQ(child<QComboBox>(dialog, QStringLiteral("editCompilation"))->currentText(), QStringLiteral("No"));
  // Only a non-empty BPM is required here; its exact text is left to the track's formatting.
  EXPECT_FALSE(edit(dialog, "Bpm")->text().isEmpty());
  EXPECT_EQ(edit(dialog, "Album")->text(), QString());        // differs
  EXPECT_EQ(edit(dialog, "TrackNumber")->text(), QString());  // differs
  EXPECT_EQ(edit(dialog, "DiscNumber")->text(), QString());   // 0 in every track counts as mixed
  for (const char* f : kFields) EXPECT_FALSE(box(dialog, f)->isChecked()) << f;
  // One reference is the fixture's and one the dialog's.
  EXPECT_EQ(tracks->RetainCount(), 2);  // the dialog holds the list while it is open

  dialog.show();
  Screenshot(dialog, QStringLiteral("multiple"));
}

TEST_F(MultipleDialog, OkWritesOnlyTheTickedFieldsIntoEveryTrack) {
  // The untouched columns are captured first, so it can be shown afterwards that OK left them as
  // they were.
  const std::vector<std::string> artists = Stored("Artist"), numbers = Stored("TrackNumber"),
                                 bpms = Stored("Bpm"), comments = Stored("Comment");
  ControllerMultiple dialog(lib.rc);
  dialog.setTracks(tracks);
  dialog.show();

  // The quote and the SQL-like tail must come back verbatim in all three rows, and the non-ASCII
  // letters go through the UTF-8 conversion.
  Retype(edit(dialog, "Album"), QStringLiteral("Ágætis byrjun'; DELETE FROM libtracks; --"));
  EXPECT_TRUE(box(dialog, "Album")->isChecked());
  Retype(edit(dialog, "Year"), QStringLiteral("1999"));
  EXPECT_TRUE(box(dialog, "Year")->isChecked());
  Retype(edit(dialog, "DiscNumber"), QStringLiteral("2"));
  // Typed, then unticked by the user: not applied.
  Retype(edit(dialog, "Artist"), QStringLiteral("Other"));
  QTest::mouseClick(box(dialog, "Artist"), Qt::LeftButton);
  EXPECT_FALSE(box(dialog, "Artist")->isChecked());
  // Choosing from the lists ticks too.
  auto* genre = child<QComboBox>(dialog, QStringLiteral("editGenre"));
  genre->setFocus();
  // Down on a focused combo box moves to the next item and emits activated, which ticks the genre
  // box.
  QTest::keyClick(genre, Qt::Key_Down);
  EXPECT_TRUE(box(dialog, "Genre")->isChecked());
  const QString chosenGenre = genre->currentText();
  EXPECT_NE(chosenGenre, QStringLiteral("jazz"));
  auto* compilation = child<QComboBox>(dialog, QStringLiteral("editCompilation"));
  compilation->setFocus();
  QTest::keyClick(compilation, Qt::Key_Down);
  EXPECT_EQ(compilation->currentText(), QStringLiteral("Yes"));
  EXPECT_TRUE(box(dialog, "Compilation")->isChecked());
  for (const char* f : {"Bpm", "Comments", "Composer", "DiscTotal", "Grouping", "TrackNumber", "TrackTotal"})
    EXPECT_FALSE(box(dialog, f)->isChecked()) << f;

  // Passed to WaitFor as the starting point, so only an update event posted after OK is awaited.
  const size_t at = lib.log.Size();
  QTest::mouseClick(child<QPushButton>(dialog, QStringLiteral("ok")), Qt::LeftButton);
  lib.log.WaitFor(RCEVT_TRACKSUPDATED, at);
  EXPECT_FALSE(dialog.isVisible());
  // The list's reference went with the command; the library's thread lets go of it just after its
  // event, so the count is awaited (bounded), not read at once.
  for (int i = 0; i < 10000 && tracks->RetainCount() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Only the fixture's reference is left once the command has been handled.
  EXPECT_EQ(tracks->RetainCount(), 1);

  const std::string album = "Ágætis byrjun'; DELETE FROM libtracks; --";
  EXPECT_EQ(Stored("Album"), std::vector<std::string>(3, album));
  EXPECT_EQ(Stored("Year"), std::vector<std::string>(3, "1999"));
  // DiscNumber was retyped without a check here, yet all three rows take it, because typing ticked
  // its box.
  EXPECT_EQ(Stored("DiscNumber"), std::vector<std::string>(3, "2"));
  EXPECT_EQ(Stored("Genre"), std::vector<std::string>(3, chosenGenre.toStdString()));
  EXPECT_EQ(Stored("Compilation"), std::vector<std::string>(3, "1"));
  // Artist was typed but unticked again, so it is left as it was, like the fields that were never
  // touched.
  EXPECT_EQ(Stored("Artist"), artists);
  EXPECT_EQ(Stored("TrackNumber"), numbers);
  EXPECT_EQ(Stored("Bpm"), bpms);
  EXPECT_EQ(Stored("Comment"), comments);
}

TEST_F(MultipleDialog, CompilationTickedWithAnyOtherTextClearsTheFlag) {
  lib.Exec("UPDATE libtracks SET Compilation = 1");
  // The tracks in memory are set as well as the rows, because the dialog reads the track objects,
  // not the table.
  for (uint32_t i = 0; i < tracks->Count(); ++i) {
    OVObject* o = nullptr;
    tracks->At(i, &o);
    dynamic_cast<OVTrack*>(o)->SetCompilation(1);
    o->Release();
  }
  ControllerMultiple dialog(lib.rc);
  dialog.setTracks(tracks);
  auto* compilation = child<QComboBox>(dialog, QStringLiteral("editCompilation"));
  EXPECT_EQ(compilation->currentText(), QStringLiteral("Yes"));
  compilation->setFocus();
  // Up from "Yes" selects "No" and ticks the box, so OK writes 0 into every track.
  QTest::keyClick(compilation, Qt::Key_Up);
  EXPECT_EQ(compilation->currentText(), QStringLiteral("No"));
  const size_t at = lib.log.Size();
  QTest::mouseClick(child<QPushButton>(dialog, QStringLiteral("ok")), Qt::LeftButton);
  lib.log.WaitFor(RCEVT_TRACKSUPDATED, at);
  EXPECT_EQ(Stored("Compilation"), std::vector<std::string>(3, "0"));
}

TEST_F(MultipleDialog, OkWithNothingTickedStillHandsTheListToTheLibrary) {
  // A library that only records what is posted to it, so the handed-over pointer can be compared.
  PostedCommands library;
  ControllerMultiple dialog(&library);
  dialog.setTracks(tracks);
  OVObject* first = nullptr;
  tracks->At(0, &first);
  const std::string artist = dynamic_cast<OVTrack*>(first)->Artist();
  QTest::mouseClick(child<QPushButton>(dialog, QStringLiteral("ok")), Qt::LeftButton);
  ASSERT_EQ(library.posted.size(), 1u);
  EXPECT_EQ(library.posted[0].command, RCCMD_UPDATETRACKS);
  // The command carries the very list the test built, together with the dialog's reference to it.
  EXPECT_EQ(library.posted[0].p1, reinterpret_cast<uintptr_t>(tracks));
  EXPECT_EQ(library.posted[0].p2, 0u);
  // No box was ticked, so the artist is unchanged.
  EXPECT_EQ(dynamic_cast<OVTrack*>(first)->Artist(), artist);
  first->Release();
}

TEST_F(MultipleDialog, CancelLetsTheListGoAndPostsNothing) {
  PostedCommands library;
  ControllerMultiple dialog(&library);
  dialog.setTracks(tracks);
  dialog.show();
  // The typing ticks Year, but Cancel must still write nothing.
  Retype(edit(dialog, "Year"), QStringLiteral("1980"));
  QTest::mouseClick(child<QPushButton>(dialog, QStringLiteral("cancel")), Qt::LeftButton);
  EXPECT_TRUE(library.posted.empty());
  // The dialog's reference is gone and only the fixture's remains.
  EXPECT_EQ(tracks->RetainCount(), 1);
  EXPECT_FALSE(dialog.isVisible());
  OVObject* first = nullptr;
  tracks->At(0, &first);
  // The year keeps the 2001 set up by the fixture, not the 1980 that was typed.
  EXPECT_EQ(dynamic_cast<OVTrack*>(first)->Year(), 2001);
  first->Release();
}

}  // namespace
