#include "recordcase/unicode_like.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace Orvane::Recordcase {

namespace {

constexpr char kRefusal[] = "LIKE or GLOB pattern too complex";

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
  size_t fewestChars = 0;  // the characters a text needs at least: every item but %
  // The work of the statement so far, against its allowance (kept with the pattern, which lives as
  // long as one run of the statement).
  uint64_t bytesSeen = 0;
  uint64_t steps = 0;
};

// What one statement may spend on one LIKE: a few looks at each byte of its texts, and a start
// that no filter of a reasonable library comes near. A match that backs up over the same text again
// and again (a long pattern whose beginning recurs in a long text) would otherwise cost the product
// of the two lengths on the thread that asked.
constexpr uint64_t kStepsPerByte = 16;
constexpr uint64_t kFreeSteps = uint64_t{1} << 20;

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
      ++out->fewestChars;
      out->items.push_back(c >= kIllFormed ? c : Fold(c));
    } else if (c == '%') {
      // %% is %.
      if (out->items.empty() || out->items.back() != kAnySequence) out->items.push_back(kAnySequence);
    } else if (c == '_') {
      // %_ is _%: both take one character or more. Kept in the second form, a run of _ after a %
      // is taken once, and what follows a % is always a character looked for in one pass (or the
      // end), never a _ tried again at each place of the text.
      ++out->fewestChars;
      if (!out->items.empty() && out->items.back() == kAnySequence) {
        out->items.back() = kAnyOne;
        out->items.push_back(kAnySequence);
      } else {
        out->items.push_back(kAnyOne);
      }
    } else {
      ++out->fewestChars;
      out->items.push_back(c >= kIllFormed ? c : Fold(c));
    }
  }
}

// Whether the whole of s (a zero byte at end) matches: 1, 0, or -1 when that would take more than
// limit steps (characters of the text looked at, counted in *steps). On a mismatch the last % takes
// one character more and matching goes on after it; an earlier % never needs to take more, so no
// deeper backtracking is needed.
int Matches(const Pattern& pattern, const uint8_t* s, const uint8_t* end, uint64_t* steps, uint64_t limit) {
  if (pattern.matchesNothing) return 0;
  // No character takes less than a byte: a text shorter than the pattern is settled unread (a long
  // filter against the usual short tags).
  if (static_cast<size_t>(end - s) < pattern.fewestChars) return 0;
  const UChar32* p = pattern.items.data();
  const size_t n = pattern.items.size();
  uint64_t done = *steps;
  size_t i = 0;
  size_t afterStar = SIZE_MAX;        // the pattern position after the last %
  const uint8_t* starText = nullptr;  // where the text after that % is matched from
  int result = -1;  // not settled in the loop
  while (s < end) {
    if (done > limit) {
      *steps = done;
      return -1;
    }
    if (i < n) {
      const UChar32 pc = p[i];
      if (pc == kAnySequence) {
        ++i;
        if (i == n) {  // a closing % takes the rest
          result = 1;
          break;
        }
        afterStar = i;
        starText = s;
        continue;
      }
      if (i == afterStar) {
        // The character after a % (never a _, see Compile) is looked for in one pass, each
        // character read once: the filter's usual pattern is a text between two %, which most rows
        // do not contain.
        if (pc < 0x80 && pc != 'k' && pc != 's') {
          // Only k and s are the folding of characters beyond ASCII (the Kelvin sign, the long
          // s): any other ASCII character can only be itself or its capital.
          const UChar32 capital = static_cast<unsigned>(pc - 'a') < 26u ? pc - ('a' - 'A') : pc;
          const char stop[3] = {static_cast<char>(pc), static_cast<char>(capital), 0};
          const size_t skipped = std::strcspn(reinterpret_cast<const char*>(s), stop);
          done += skipped + 1;
          s += skipped;
          if (s == end) {
            result = 0;
            break;
          }
          starText = s++;
          ++i;
          continue;
        }
        bool found = false;
        while (!found && s < end) {
          const uint8_t* at = s;
          ++done;
          if (NextFolded(s, end) == pc) {
            starText = at;
            found = true;
          }
        }
        if (!found) {
          result = 0;
          break;
        }
        ++i;
        continue;
      }
      const uint8_t* next = s;
      const UChar32 c = NextFolded(next, end);
      ++done;
      if (pc == c || pc == kAnyOne) {
        ++i;
        s = next;
        continue;
      }
    }
    if (afterStar == SIZE_MAX) {
      result = 0;
      break;
    }
    i = afterStar;
    NextChar(starText, end);
    s = starText;
  }
  *steps = done;
  if (result >= 0) return result;
  while (i < n && p[i] == kAnySequence) ++i;
  return i == n ? 1 : 0;
}

// One text of the statement against the pattern, within what the statement may still spend.
int MatchWithinAllowance(Pattern* pattern, const uint8_t* text, size_t length) {
  pattern->bytesSeen += length;
  const uint64_t limit = kStepsPerByte * pattern->bytesSeen + kFreeSteps;
  return Matches(*pattern, text, text + length, &pattern->steps, limit);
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
    sqlite3_result_error(context, kRefusal, -1);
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
  Pattern& pattern = fresh ? *fresh : *kept;
  const size_t length = std::strlen(reinterpret_cast<const char*>(text));
  const int match = MatchWithinAllowance(&pattern, text, length);
  if (match < 0)
    sqlite3_result_error(context, kRefusal, -1);
  else
    sqlite3_result_int(context, match);
  // SQLite may free it at once: not used after this.
  if (fresh) sqlite3_set_auxdata(context, 0, fresh, DeletePattern);
}

}  // namespace

bool LikeRefused(sqlite3* db) { return db && std::strcmp(sqlite3_errmsg(db), kRefusal) == 0; }

int LikeMatchCounted(const char* pattern, const char* text, const char* escape, uint64_t* looks) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(pattern);
  const uint8_t* e = reinterpret_cast<const uint8_t*>(escape ? escape : "");
  const uint8_t* eEnd = e + std::strlen(reinterpret_cast<const char*>(e));
  Pattern compiled;
  Compile(p, p + std::strlen(pattern), e == eEnd ? kNoEscape : NextChar(e, eEnd), &compiled);
  const int match = MatchWithinAllowance(&compiled, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
  if (looks) *looks = compiled.steps;
  return match;
}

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
