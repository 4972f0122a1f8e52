#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "recordcase/database.h"
#include "recordcase/playlist_impl.h"
#include "recordcase/testing/playlists.h"
#include "recordcase/unicode_like.h"

using namespace Orvane::Recordcase;
using tarn_testing::ReaderLibrary;
using tarn_testing::Row;
using tarn_testing::RowWriter;

namespace {

struct Closed {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Connection = std::unique_ptr<sqlite3, Closed>;

struct Released {
  void operator()(Orvane::OVObject* o) const {
    if (o) o->Release();
  }
};

// What one LIKE expression gives on a connection: "1", "0", "NULL" or "error: <message>".
std::string Like(sqlite3* db, const std::string& expression) {
  sqlite3_stmt* q = nullptr;
  const std::string sql = "SELECT " + expression;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) != SQLITE_OK)
    return "error: " + std::string(sqlite3_errmsg(db));
  std::string out;
  const int rc = sqlite3_step(q);
  if (rc == SQLITE_ROW)
    out = sqlite3_column_type(q, 0) == SQLITE_NULL ? "NULL" : std::to_string(sqlite3_column_int(q, 0));
  else
    out = "error: " + std::string(sqlite3_errmsg(db));
  sqlite3_finalize(q);
  return out;
}

// The one text a query gives, or "error: <message>".
std::string Rows(sqlite3* db, const std::string& query) {
  sqlite3_stmt* q = nullptr;
  const std::string sql = "SELECT " + query;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) != SQLITE_OK)
    return "error: " + std::string(sqlite3_errmsg(db));
  std::string out;
  if (sqlite3_step(q) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(q, 0);
    out = t ? reinterpret_cast<const char*>(t) : "NULL";
  } else {
    out = "error: " + std::string(sqlite3_errmsg(db));
  }
  sqlite3_finalize(q);
  return out;
}

// The filter's own test: the text contains the filter, the filter quoted by %q.
bool FilterMatches(sqlite3* db, const std::string& filter, const std::string& text) {
  char* e = sqlite3_mprintf("%Q LIKE '%%%q%%'", text.c_str(), filter.c_str());
  const std::string r = Like(db, e);
  sqlite3_free(e);
  EXPECT_TRUE(r == "0" || r == "1") << filter << " / " << text << ": " << r;
  return r == "1";
}

TEST(UnicodeLike, FilterMatchesWhateverTheCaseInEveryScript) {
  // A connection as tasks and other writers open it.
  Connection db(OpenConnection(":memory:"));
  ASSERT_TRUE(db);
  struct Case {
    const char* filter;
    const char* text;
    bool matches;
  };
  const std::vector<Case> cases = {
      // Cyrillic
      {"ноч", "Ночной поезд", true},
      {"НОЧНОЙ", "ночной поезд", true},
      {"ёлка", "ЁЛКА", true},
      {"день", "Ночной поезд", false},
      // Greek, with the final sigma
      {"νύχτα", "ΝΎΧΤΑ ΣΤΗΝ ΠΌΛΗ", true},
      {"ΚΟΣΜΟΣ", "\u03ba\u03cc\u03c3\u03bc\u03bf\u03c2", false},  // the accent still counts
      {"ΚΌΣΜΟΣ", "\u03ba\u03cc\u03c3\u03bc\u03bf\u03c2", true},
      // Latin with accents, and accents are not dropped
      {"ärger", "ÄRGER", true},
      {"ÉTÉ", "un été indien", true},
      {"piña", "PIÑA COLADA", true},
      {"øre", "ØRE", true},
      {"e", "É", false},
      // German sharp s: the capital and the small letter are one; ss is two letters
      {"straße", "STRAẞE", true},
      {"STRAẞE", "Straße", true},
      {"stra_e", "STRAẞE", true},
      {"strasse", "Straße", false},
      // Turkish: default folding, the same in every locale (dotless ı and dotted İ stay apart)
      {"şeker", "ŞEKER", true},
      {"ı", "I", false},
      {"i", "İ", false},
      // Armenian, and a script beyond the first 64K characters (Deseret)
      {"հայաստան", "ՀԱՅԱՍՏԱՆ", true},
      {"\U00010428", "\U00010400", true},
      // Characters outside ASCII that fold to ASCII letters: the Kelvin sign and the long s
      {"k", "\u212a", true},
      {"s", "\u017f", true},
      // ASCII as before
      {"beat", "Downbeat", true},
      {"BEAT", "beat it", true},
      {"beat", "bat", false},
      {"RGER", "ärger", true},  // after characters beyond ASCII
      // A first match that fails further on, found again later
      {"aab", "aaab", true},
      {"ннб", "НННБ", true},
      {"ннб", "НННВ", false},
      // Wildcards act as before, _ taking one character of any script; quotes and backslashes are text
      {"50%", "500 Miles", true},
      {"a_b", "axb", true},
      {"н_ч", "НОЧЬ", true},
      {"н___ь", "НОЧЬ", false},
      {"it's", "IT'S HERE", true},
      {"'", "no quote", false},
      {"a\\b", "A\\B", true},
      {"\\%", "50%", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FilterMatches(db.get(), c.filter, c.text), c.matches) << c.filter << " / " << c.text;
}

TEST(UnicodeLike, EscapeMakesWildcardsTextAndFoldsTheEscapedCharacter) {
  Connection db(OpenConnection(":memory:"));
  ASSERT_TRUE(db);
  struct Case {
    const char* expression;
    const char* result;
  };
  const std::vector<Case> cases = {
      {"'50% OFF' LIKE '%50!%%' ESCAPE '!'", "1"},
      {"'500' LIKE '%50!%%' ESCAPE '!'", "0"},
      {"'A_Б' LIKE 'a!_б' ESCAPE '!'", "1"},
      {"'axб' LIKE 'a!_б' ESCAPE '!'", "0"},
      {"'Ä' LIKE 'ж!ä' ESCAPE 'ж'", "0"},
      {"'!Ä' LIKE '!жä' ESCAPE 'ж'", "1"},
      {"'ЖÄ' LIKE 'жжä' ESCAPE 'ж'", "1"},    // an escaped escape is text, folded as any other
      {"'ab' LIKE 'ab!' ESCAPE '!'", "0"},     // an escape at the end matches nothing
      {"'a' LIKE 'a' ESCAPE 'жж'", "error: ESCAPE expression must be a single character"},
      {"'a' LIKE 'a' ESCAPE NULL", "NULL"},
      {"NULL LIKE 'a'", "NULL"},
      {"'a' LIKE NULL", "NULL"},
  };
  for (const Case& c : cases) EXPECT_EQ(Like(db.get(), c.expression), c.result) << c.expression;
}

// The characters beyond ASCII whose folding is an ASCII letter (the Kelvin sign, the long s) are
// found by that letter, and find it.
TEST(UnicodeLike, CharactersThatFoldToAsciiMatchTheirLetter) {
  Connection db(OpenConnection(":memory:"));
  ASSERT_TRUE(db);
  int found = 0;
  for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
    const UChar32 folded = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    if (folded >= 0x80 || U_IS_SURROGATE(c)) continue;
    char utf8[5] = {};
    int32_t length = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(utf8), length, 4, c, error);
    ASSERT_FALSE(error);
    const std::string letter(1, static_cast<char>(folded));
    const std::string capital(1, static_cast<char>(std::toupper(folded)));
    EXPECT_TRUE(FilterMatches(db.get(), letter, "x" + std::string(utf8) + "y")) << std::hex << c;
    EXPECT_TRUE(FilterMatches(db.get(), capital, std::string(utf8))) << std::hex << c;
    EXPECT_TRUE(FilterMatches(db.get(), utf8, "x" + capital)) << std::hex << c;
    ++found;
  }
  EXPECT_GT(found, 0);
}

// For ASCII text the results are those of SQLite's own LIKE, which a plain connection still has.
TEST(UnicodeLike, AsciiResultsAreSqlitesOwn) {
  Connection mine(OpenConnection(":memory:"));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  Connection plain(raw);
  ASSERT_TRUE(mine);
  const char* patterns[] = {"",    "%",     "_",     "a",     "A%",   "%b",    "%a%b%", "a_c",  "%_%",  "__",
                            "%%a", "a%%",   "%a_",   "ab%ba", "_%_",  "%\\%",  "%!%%",  "!_%",  "a!",   "%a%a%a",
                            "%ba", "b%a%b", "%B_B%", "%%",    "_b_",  "%c",    "a%c",   "!%",   "%!",   "x\\_y",
                            "%ab%", "%aab%", "%Ab", "%a_b"};
  const char* texts[] = {"",    "a",   "A",     "abc", "ABC", "aXc",  "abba",  "ab ba",  "a%c",     "a_c",
                         "x\\y", "aaa", "bab",  "!",   "!%",  "%",    "_",     "x\\_y", "aaaaaaab", "BABAB"};
  // Every text a row of one table, so that each pattern serves many rows of one statement.
  for (sqlite3* db : {mine.get(), plain.get()}) {
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (v TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
    for (const char* t : texts) {
      char* sql = sqlite3_mprintf("INSERT INTO t VALUES (%Q)", t);
      ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_free(sql);
    }
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO t VALUES (NULL)", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  const char* escapes[] = {nullptr, "!", "\\", "%", "_", "a", "A"};
  for (const char* e : escapes)
    for (const char* p : patterns) {
      char* sql = e ? sqlite3_mprintf("group_concat(coalesce(v LIKE %Q ESCAPE %Q, 'N'), '') FROM t", p, e)
                    : sqlite3_mprintf("group_concat(coalesce(v LIKE %Q, 'N'), '') FROM t", p);
      EXPECT_EQ(Rows(mine.get(), sql), Rows(plain.get(), sql)) << sql;
      sqlite3_free(sql);
    }
  for (const char* expression : {"x'61' LIKE 'a'", "'a' LIKE x'61'", "1.5 LIKE '1._'", "12 LIKE 12"})
    EXPECT_EQ(Like(mine.get(), expression), Like(plain.get(), expression)) << expression;
  // Too long a pattern is refused as SQLite refuses it.
  sqlite3_limit(mine.get(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 4);
  sqlite3_limit(plain.get(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 4);
  for (const char* expression : {"'abcd' LIKE 'abcd'", "'abcde' LIKE 'abcde'"})
    EXPECT_EQ(Like(mine.get(), expression), Like(plain.get(), expression)) << expression;
}

// The library playlist filters on the reader's connection, every row through the one pattern, and
// reads its order again when only the filter's case changes.
TEST(UnicodeLikePlaylist, LibraryFilterFindsTracksWhateverTheCase) {
  ReaderLibrary lib;
  RowWriter w(lib.db, "libtracks");
  auto add = [&](const char* name, const char* artist) {
    Row r;
    r.name = name;
    r.artist = artist;
    return w.Insert(r);
  };
  const int64_t train = add("Ночной поезд", "Кино");
  const int64_t night = add("Νύχτα", "ΝΟΧΤΕΡΙΝΟΊ");
  const int64_t dark = add("НОЧЬ", "x");
  const int64_t summer = add("Été", "Öl");
  add("plain", "x");
  std::unique_ptr<OVPlaylistImplLibrary, Released> p(lib.LibraryPlaylist());
  ASSERT_TRUE(p);
  p->Sort(COLUMN_STATE, 0);  // key order
  struct Case {
    const char* filter;
    std::vector<int64_t> keys;
  };
  const std::vector<Case> cases = {
      {"Ноч", {train, dark}}, {"ноч", {train, dark}}, {"НОЧ", {train, dark}}, {"νύχτα", {night}},
      {"ΝΎΧΤΑ", {night}},     {"νοχτεριν", {night}},  {"ÉTÉ", {summer}},      {"öl", {summer}},
  };
  for (const Case& c : cases) {
    p->SetFilter(c.filter);
    ASSERT_EQ(p->TrackCount(0), static_cast<int>(c.keys.size())) << c.filter;
    std::vector<TRACKHEADER> rows(c.keys.size() + 1);
    ASSERT_EQ(p->GetTracks(rows.data(), 0, static_cast<unsigned long>(rows.size())), 0) << c.filter;
    std::vector<int64_t> keys;
    for (size_t i = 0; i < c.keys.size(); ++i) keys.push_back(rows[i].llKey);
    EXPECT_EQ(keys, c.keys) << c.filter;
    Orvane::Recordcase::OVTrack* t = nullptr;
    ASSERT_EQ(p->GetTrack(&t, 0), 0) << c.filter;
    EXPECT_EQ(p->GetTrackIndex(t), 0) << c.filter;
    t->Release();
  }
}

}  // namespace

namespace {

// Patterns that make a matcher back up: runs of _, % and _ mixed, wildcards between repeated
// letters, long patterns. On ASCII the results are SQLite's own, row by row, with and without an
// ESCAPE.
TEST(UnicodeLike, HostilePatternsGiveSqlitesOwnResults) {
  Connection mine(OpenConnection(":memory:"));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  Connection plain(raw);
  ASSERT_TRUE(mine);
  std::mt19937 rng(42);
  auto random = [&](const char* alphabet, size_t length) {
    std::string s;
    const size_t n = std::strlen(alphabet);
    for (size_t i = 0; i < length; ++i) s += alphabet[rng() % n];
    return s;
  };
  std::vector<std::string> texts = {"", "q", "aq", "AAQ", "_q", "%q", "ab", "aab", "abab", "qqqq"};
  for (int i = 0; i < 60; ++i) texts.push_back(random("abAB_%!q", rng() % 70));
  for (size_t n : {61u, 62u, 200u, 3000u}) {
    texts.push_back(std::string(n - 1, 'a') + "q");
    texts.push_back(std::string(n, 'a'));
    texts.push_back(random("ab", n) + "b");
  }
  for (sqlite3* db : {mine.get(), plain.get()}) {
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (v TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
    for (const std::string& t : texts) {
      char* sql = sqlite3_mprintf("INSERT INTO t VALUES (%Q)", t.c_str());
      ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_free(sql);
    }
  }
  std::vector<std::string> patterns = {
      "%_____q%",  "%" + std::string(60, '_') + "q%", "%" + std::string(61, '_') + "q", "%" + std::string(62, '_'),
      "%_%_",      "%_%_%",  "_%_%",  "%__%__%", "%_%%_q", "%%_%",  "_%",   "%_",   "%_q_%", "%a%a%a%a%a%a%a%b",
      "%a%a%a%a%a%a%a%b%",   "%aab%", "%abab%", "%a_a_b%", "%a__b", "a%_", "%!_%", "%!%%", "%_!_%", "%a!_q%",
      "%" + std::string(59, 'a') + "q%", "%" + std::string(61, 'a') + "q%", "%" + std::string(200, 'a') + "%",
      "%" + std::string(10000, 'a') + "%", std::string(2999, 'a') + "_", "%" + std::string(2999, '_') + "b",
  };
  for (int i = 0; i < 300; ++i) patterns.push_back(random("aAbq%%__!", 1 + rng() % 24));
  for (const char* e : {static_cast<const char*>(nullptr), "!", "_"})
    for (const std::string& p : patterns) {
      char* sql = e ? sqlite3_mprintf("group_concat(coalesce(v LIKE %Q ESCAPE %Q, 'N'), '') FROM t", p.c_str(), e)
                    : sqlite3_mprintf("group_concat(coalesce(v LIKE %Q, 'N'), '') FROM t", p.c_str());
      EXPECT_EQ(Rows(mine.get(), sql), Rows(plain.get(), sql)) << p.substr(0, 80) << " escape " << (e ? e : "none");
      sqlite3_free(sql);
    }
}

// A run of _ after a %, or a pattern longer than the text, does not make the text be read again at
// each of its places: the characters looked at grow with the text, not with the text times the run.
TEST(UnicodeLike, HostilePatternsReadTheTextAFewTimesAtMost) {
  const std::string as(20000, 'a');
  const std::string mixed = [] {
    std::string s;
    for (int i = 0; i < 4000; ++i) s += "Ab_c%";
    return s;
  }();
  struct Case {
    std::string pattern;
    const std::string* text;
    int match;
  };
  const std::vector<Case> cases = {
      {"%_____q%", &as, 0},
      {"%" + std::string(60, '_') + "q%", &as, 0},
      {"%" + std::string(60, '_') + "q%", &mixed, 0},
      {"%_%_%_%_%_q%", &mixed, 0},
      {"%_%_%_%_%_c", &mixed, 0},
      {"%" + std::string(60, '_') + "%!%%", &mixed, 1},
      {"%a%a%a%a%a%a%a%b%", &as, 0},
      {"%a%a%a%a%a%a%a%b%", &mixed, 1},
      {"%" + std::string(10000, 'a') + "%", &mixed, 0},
      {"%" + std::string(10000, 'q') + "%", &as, 0},
      {"%" + std::string(30000, '_') + "%", &as, 0},
      {std::string(30000, 'a'), &as, 0},
  };
  for (const Case& c : cases) {
    uint64_t looks = 0;
    EXPECT_EQ(LikeMatchCounted(c.pattern.c_str(), c.text->c_str(), "!", &looks), c.match) << c.pattern.substr(0, 70);
    EXPECT_LE(looks, 2 * c.text->size() + 2) << c.pattern.substr(0, 70);
  }
}

// What SQLite itself would take a long time over (a long pattern whose beginning recurs all along a
// long text) is refused, as a too long pattern is, once the statement has looked at each byte of its
// texts many times over: the statement ends with an error instead of holding the thread that asked.
TEST(UnicodeLike, WorkBeyondTheStatementsAllowanceIsRefused) {
  Connection db(OpenConnection(":memory:"));
  ASSERT_TRUE(db);
  ASSERT_EQ(sqlite3_exec(db.get(), "CREATE TABLE t (v TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::string text(200000, 'a');
  char* insert = sqlite3_mprintf("INSERT INTO t VALUES (%Q), ('ab'), (%Q)", text.c_str(), (text + "b").c_str());
  ASSERT_EQ(sqlite3_exec(db.get(), insert, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_free(insert);
  struct Case {
    std::string pattern;
    const char* result;
  };
  const std::vector<Case> cases = {
      {"%" + std::string(1000, 'a') + "b%", "error: LIKE or GLOB pattern too complex"},
      {"%" + std::string(1000, '_') + "b%", "1"},  // the same length, read once
      {"%" + std::string(10, 'a') + "b%", "1"},    // a short recurring start stays within it
      {"%ab%", "2"},
  };
  for (const Case& c : cases) {
    char* sql = sqlite3_mprintf("count(*) FROM t WHERE v LIKE %Q", c.pattern.c_str());
    EXPECT_EQ(Rows(db.get(), sql), c.result) << c.pattern.substr(0, 40);
    sqlite3_free(sql);
  }
  uint64_t looks = 0;
  EXPECT_EQ(LikeMatchCounted(("%" + std::string(1000, 'a') + "b%").c_str(), text.c_str(), nullptr, &looks), -1);
}

// A filter as long as a LIKE pattern may be is searched; one byte more and SQLite would refuse the
// pattern: the playlist refuses the filter, and its rows stay those of the filter before, for the
// surface to say why instead of showing an empty list.
TEST(UnicodeLikePlaylist, AFilterLongerThanAPatternMayBeIsRefusedAndTheRowsStay) {
  ReaderLibrary lib;
  ASSERT_EQ(sqlite3_limit(lib.db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1), 50000);  // SQLite's own
  RowWriter w(lib.db, "libtracks");
  const std::string pasted = [] {
    std::string s;
    while (s.size() < 49998) s += "night dance ";
    s.resize(49998);
    return s;
  }();
  Row r;
  r.name = "Long note";
  r.comment = "x" + pasted + "x";
  const int64_t noted = w.Insert(r);
  r = Row();
  r.name = "Night";
  const int64_t night = w.Insert(r);
  std::unique_ptr<OVPlaylistImplLibrary, Released> p(lib.LibraryPlaylist());
  ASSERT_TRUE(p);
  p->Sort(COLUMN_STATE, 0);
  struct Case {
    std::string filter;
    int answer;
    std::string kept;  // the filter afterwards
    std::vector<int64_t> keys;
  };
  const std::vector<Case> cases = {
      {"night", 0, "night", {noted, night}},
      {pasted, 0, pasted, {noted}},
      {pasted + "x", OVPlaylist::kFilterTooLong, pasted, {noted}},  // with the two %, past SQLite's limit
      {"night", 0, "night", {noted, night}},
      {std::string(200000, '_'), OVPlaylist::kFilterTooLong, "night", {noted, night}},
  };
  for (const Case& c : cases) {
    const size_t n = c.filter.size();
    EXPECT_EQ(p->SetFilter(c.filter.c_str()), c.answer) << n;
    EXPECT_TRUE(p->Filter() == c.kept) << n << " bytes: the filter is now " << std::strlen(p->Filter()) << " bytes";
    ASSERT_EQ(p->TrackCount(0), static_cast<int>(c.keys.size())) << n;
    std::vector<TRACKHEADER> rows(c.keys.size());
    ASSERT_EQ(p->GetTracks(rows.data(), 0, static_cast<unsigned long>(rows.size())), 0) << n;
    for (size_t i = 0; i < c.keys.size(); ++i) EXPECT_EQ(rows[i].llKey, c.keys[i]) << n << " row " << i;
  }
}

// A filter whose search the library refuses for its work (a long run of one letter before another,
// against a comment that is one long run of that letter) is found refused only as its rows are read:
// the playlist then goes back to the filter before and shows its rows, says why, and never runs the
// refused search again, neither at the following reads nor when the same text is set again. Read on
// the surface's thread (a small library) or on the builder's (a large one), after no filter and
// after one.
TEST(UnicodeLikePlaylist, AFilterRefusedForItsWorkIsToldAndTheRowsStay) {
  const std::string hostile = std::string(1000, 'a') + "b";
  struct Case {
    const char* what;
    int64_t backgroundFrom;  // 0: every order is read on the builder's thread
    std::string before;
  };
  const std::vector<Case> cases = {
      {"read here, no filter before", 1000000, ""},
      {"read here, a filter before", 1000000, "night"},
      {"read on the builder's thread, no filter before", 0, ""},
      {"read on the builder's thread, a filter before", 0, "night"},
  };
  const int64_t from = OVPlaylistImpl::BackgroundOrderFrom();
  for (const Case& c : cases) {
    OVPlaylistImpl::SetBackgroundOrderFrom(c.backgroundFrom);
    ReaderLibrary lib;
    {
      RowWriter w(lib.db, "libtracks");
      Row r;
      r.name = "Long note";
      r.comment = std::string(200000, 'a');
      w.Insert(r);
      for (const char* name : {"Night", "Day", "Night train"}) {
        r = Row();
        r.name = name;
        w.Insert(r);
      }
    }
    std::unique_ptr<OVPlaylistImplLibrary, Released> p(lib.LibraryPlaylist());
    ASSERT_TRUE(p);
    p->Sort(COLUMN_NAME, 0);
    // The count as the filter's order gives it: read until a read leaves nothing pending. A new
    // filter's order is read on the builder's thread from the first read on, so nothing is pending
    // before that read; and what a read answers meanwhile comes from the paging statement, whose
    // rows stay empty when it runs out of its time (a search of the long comment on a slow or busy
    // machine).
    auto settled = [&] {
      int n = p->TrackCount(0);
      for (int i = 0; i < 60000 && p->OrderPending(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = p->TrackCount(0);
      }
      return n;
    };
    auto keys = [&](int n) {
      std::vector<TRACKHEADER> rows(static_cast<size_t>(n));
      EXPECT_EQ(p->GetTracks(rows.data(), 0, rows.size()), 0) << c.what;
      std::vector<int64_t> k;
      for (const TRACKHEADER& h : rows) k.push_back(h.llKey);
      return k;
    };
    ASSERT_EQ(p->SetFilter(c.before.c_str()), 0) << c.what;
    const int total = settled();
    ASSERT_GT(total, 0) << c.what;
    const std::vector<int64_t> shown = keys(total);

    // The statements of the reader's connection that search for the refused text.
    struct Searches {
      std::string text;
      int n = 0;
    } searches{hostile};
    sqlite3_trace_v2(
        lib.reader->Connection(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* stmt, void*) {
          auto* s = static_cast<Searches*>(ctx);
          const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
          if (sql && std::strstr(sql, s->text.c_str())) ++s->n;
          return 0;
        },
        &searches);
    EXPECT_EQ(p->SetFilter(hostile.c_str()), 0) << c.what;  // not known before it is searched
    EXPECT_EQ(settled(), total) << c.what;
    EXPECT_EQ(p->FilterRefused(), OVPlaylist::kFilterTooComplex) << c.what;
    EXPECT_EQ(p->Filter(), c.before) << c.what;
    EXPECT_EQ(keys(total), shown) << c.what;
    const int searched = searches.n;
    for (int read = 0; read < 5; ++read) {
      EXPECT_EQ(p->TrackCount(0), total) << c.what << ", read " << read;
      EXPECT_EQ(keys(total), shown) << c.what << ", read " << read;
    }
    // Set again (the browser sets its field's text again when the playlists are listed anew).
    EXPECT_EQ(p->SetFilter(hostile.c_str()), OVPlaylist::kFilterTooComplex) << c.what;
    EXPECT_EQ(p->TrackCount(0), total) << c.what;
    EXPECT_EQ(searches.n, searched) << c.what << ": the refused search ran again";
    // Another filter is searched as ever, and says nothing of the refusal.
    EXPECT_EQ(p->SetFilter("train"), 0) << c.what;
    EXPECT_EQ(settled(), 1) << c.what;
    EXPECT_EQ(p->FilterRefused(), 0) << c.what;
    sqlite3_trace_v2(lib.reader->Connection(), 0, nullptr, nullptr);
  }
  OVPlaylistImpl::SetBackgroundOrderFrom(from);
}

}  // namespace
