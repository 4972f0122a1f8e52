#include "recordcase/unicode_like.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace Orvane::Recordcase {

namespace {

// Pattern elements besides the (folded) characters; ill-formed bytes are read as kIllFormed + byte,
// so that each only matches itself. All lie beyond Unicode.
constexpr UChar32 kIllFormed = 0x110000;
constexpr UChar32 kAnyOne = 0x110100;
constexpr UChar32 kAnySequence = 0x110101;
constexpr UChar32 kNoEscape = -1;

// Simple folding maps one character to one, so that _ still stands for one character of the text
// (full folding would make ß two). Default folding: the result does not depend on the locale.
inline UChar32 Fold(UChar32 c) { return u_foldCase(c, U_FOLD_CASE_DEFAULT); }

// The next character of s (before end), unfolded; advances s. Never reads past end.
inline UChar32 NextChar(const uint8_t*& s, const uint8_t* end) {
  const uint8_t b = *s;
  if (b < 0x80) {
    ++s;
    return b;
  }
  int32_t i = 0;
  const int32_t length = static_cast<int32_t>(end - s < INT32_MAX ? end - s : INT32_MAX);
  UChar32 c;
  U8_NEXT(s, i, length, c);
  s += i;
  return c < 0 ? kIllFormed + b : c;
}

// The next character of s, folded. ASCII, the common case of tag text, is folded without ICU.
inline UChar32 NextFolded(const uint8_t*& s, const uint8_t* end) {
  const uint8_t b = *s;
  if (b < 0x80) {
    ++s;
    return static_cast<unsigned>(b - 'A') < 26u ? b + ('a' - 'A') : b;
  }
  const UChar32 c = NextChar(s, end);
  return c >= kIllFormed ? c : Fold(c);
}

// A pattern read once per statement: its characters folded, its wildcards marked.
struct Pattern {
  UChar32 escape = kNoEscape;
  bool matchesNothing = false;  // an ESCAPE at the end of the pattern, as SQLite reads it
  std::vector<UChar32> items;
};

void Compile(const uint8_t* p, const uint8_t* end, UChar32 escape, Pattern* out) {
  out->escape = escape;
  out->items.reserve(static_cast<size_t>(end - p));
  while (p < end) {
    UChar32 c = NextChar(p, end);
    // The escape comes first: an ESCAPE of % or _ makes that character no wildcard.
    if (c == escape) {
      if (p == end) {
        out->matchesNothing = true;
        return;
      }
      c = NextChar(p, end);
      out->items.push_back(c >= kIllFormed ? c : Fold(c));
    } else if (c == '%') {
      out->items.push_back(kAnySequence);
    } else if (c == '_') {
      out->items.push_back(kAnyOne);
    } else {
      out->items.push_back(c >= kIllFormed ? c : Fold(c));
    }
  }
}

// Whether the whole of s (a zero byte at end) matches. On a mismatch the last % takes one character
// more and matching goes on after it; an earlier % never needs to take more, so no deeper
// backtracking is needed.
bool Matches(const Pattern& pattern, const uint8_t* s, const uint8_t* end) {
  if (pattern.matchesNothing) return false;
  const UChar32* p = pattern.items.data();
  const size_t n = pattern.items.size();
  size_t i = 0;
  size_t afterStar = SIZE_MAX;        // the pattern position after the last %
  const uint8_t* starText = nullptr;  // where the text after that % is matched from
  while (s < end) {
    if (i < n) {
      const UChar32 pc = p[i];
      if (pc == kAnySequence) {
        ++i;
        if (i == n) return true;  // a closing % takes the rest
        afterStar = i;
        starText = s;
        continue;
      }
      if (i == afterStar && pc != kAnyOne) {
        // The character after a % is looked for in one pass, each character read once: the
        // filter's usual pattern is a text between two %, which most rows do not contain.
        if (pc < 0x80 && pc != 'k' && pc != 's') {
          // Only k and s are the folding of characters beyond ASCII (the Kelvin sign, the long
          // s): any other ASCII character can only be itself or its capital.
          const UChar32 capital = static_cast<unsigned>(pc - 'a') < 26u ? pc - ('a' - 'A') : pc;
          const char stop[3] = {static_cast<char>(pc), static_cast<char>(capital), 0};
          s += std::strcspn(reinterpret_cast<const char*>(s), stop);
          if (s == end) return false;
          starText = s++;
          ++i;
          continue;
        }
        for (;;) {
          if (s == end) return false;
          const uint8_t* at = s;
          if (NextFolded(s, end) == pc) {
            starText = at;
            break;
          }
        }
        ++i;
        continue;
      }
      const uint8_t* next = s;
      const UChar32 c = NextFolded(next, end);
      if (pc == c || pc == kAnyOne) {
        if (i == afterStar) starText = s;
        ++i;
        s = next;
        continue;
      }
    }
    if (afterStar == SIZE_MAX) return false;
    i = afterStar;
    NextChar(starText, end);
    s = starText;
  }
  while (i < n && p[i] == kAnySequence) ++i;
  return i == n;
}

struct Settings {
  bool blobsNeverMatch;
};

void DeletePattern(void* p) { delete static_cast<Pattern*>(p); }

void LikeFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  const Settings* settings = static_cast<const Settings*>(sqlite3_user_data(context));
  if (settings->blobsNeverMatch &&
      (sqlite3_value_type(argv[0]) == SQLITE_BLOB || sqlite3_value_type(argv[1]) == SQLITE_BLOB)) {
    sqlite3_result_int(context, 0);
    return;
  }
  sqlite3* db = sqlite3_context_db_handle(context);
  if (sqlite3_value_bytes(argv[0]) > sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
    sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  UChar32 escape = kNoEscape;
  if (argc == 3) {
    const uint8_t* e = sqlite3_value_text(argv[2]);
    if (!e) return;
    const uint8_t* eEnd = e + std::strlen(reinterpret_cast<const char*>(e));
    if (e != eEnd) escape = NextChar(e, eEnd);
    if (escape == kNoEscape || e != eEnd) {
      sqlite3_result_error(context, "ESCAPE expression must be a single character", -1);
      return;
    }
  }
  const uint8_t* patternText = sqlite3_value_text(argv[0]);
  const uint8_t* text = sqlite3_value_text(argv[1]);
  if (!patternText || !text) return;

  // The pattern is the same for every row of a statement: it is read once and kept with it.
  Pattern* kept = static_cast<Pattern*>(sqlite3_get_auxdata(context, 0));
  Pattern* fresh = nullptr;
  if (!kept || kept->escape != escape) {
    fresh = new (std::nothrow) Pattern;
    if (!fresh) {
      sqlite3_result_error_nomem(context);
      return;
    }
    try {
      Compile(patternText, patternText + std::strlen(reinterpret_cast<const char*>(patternText)), escape, fresh);
    } catch (const std::bad_alloc&) {
      delete fresh;
      sqlite3_result_error_nomem(context);
      return;
    }
  }
  const Pattern& pattern = fresh ? *fresh : *kept;
  const bool match = Matches(pattern, text, text + std::strlen(reinterpret_cast<const char*>(text)));
  sqlite3_result_int(context, match ? 1 : 0);
  // SQLite may free it at once: not used after this.
  if (fresh) sqlite3_set_auxdata(context, 0, fresh, DeletePattern);
}

}  // namespace

int RegisterUnicodeLike(sqlite3* db) {
  if (!db) return SQLITE_MISUSE;
  // Which of the two ways the SQLite in use treats BLOBs, so that they are treated the same.
  static const Settings settings{sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0};
  void* data = const_cast<Settings*>(&settings);
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  int rc = sqlite3_create_function_v2(db, "like", 2, flags, data, LikeFunction, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_function_v2(db, "like", 3, flags, data, LikeFunction, nullptr, nullptr, nullptr);
  return rc;
}

}  // namespace Orvane::Recordcase
