#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "engine/tcu/tcu_output.h"

namespace OrvaneSDK {

namespace {

constexpr char kPlaceholder = '?';

// Latin letters for every script ICU can transliterate, then ASCII for them. The half rings that
// Arabic transliteration leaves for ayn and hamza read as apostrophes, as Hebrew's already do;
// accents that Latin-ASCII does not know go with the decomposition.
constexpr char16_t kRules[] =
    u"::Any-Latin;"
    u"::Latin-ASCII;"
    u"[\\u02BE\\u02BF] > \\';"
    u"::NFD;"
    u"::[:Nonspacing Mark:] Remove;"
    u"::NFC;";

bool Fits(UChar32 c) { return c >= 0x20 && c <= 0x7E; }

// Nothing to see on its own: joiners, direction marks, selectors, skin tones, marks left over.
bool Invisible(UChar32 c) {
  const int8_t type = u_charType(c);
  return type == U_FORMAT_CHAR || type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK ||
         type == U_COMBINING_SPACING_MARK || u_hasBinaryProperty(c, UCHAR_EMOJI_MODIFIER);
}

// The transliterator takes long to build and its instances are not thread-safe: one is built on
// first use and shared under a lock. Texts of printable ASCII never get here.
class Folder {
 public:
  static Folder& Get() {
    static Folder folder;
    return folder;
  }

  std::string Fold(std::string_view utf8, size_t n) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto known = m_known.find(utf8);
    if (known == m_known.end()) {
      // The same names come back with every page of the list: a few hundred are kept.
      if (m_known.size() >= kKnownMost) m_known.clear();
      known = m_known.emplace(std::string(utf8), Fold(utf8)).first;
    }
    return known->second.substr(0, n);
  }

 private:
  Folder() {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse;
    m_latin.reset(icu::Transliterator::createFromRules(u"TarnLcd", icu::UnicodeString(kRules), UTRANS_FORWARD, parse,
                                                       status));
    if (U_FAILURE(status)) m_latin.reset();
    status = U_ZERO_ERROR;
    m_characters.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) m_characters.reset();
  }

  std::string Fold(std::string_view utf8) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
    if (m_latin) m_latin->transliterate(u);
    std::string out;
    if (!m_characters) {
      // Without break rules every code point stands alone.
      for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) Cell(u, i, u.moveIndex32(i, 1), out);
      return out;
    }
    m_characters->setText(u);
    for (int32_t a = m_characters->first(), b = m_characters->next(); b != icu::BreakIterator::DONE;
         a = b, b = m_characters->next())
      Cell(u, a, b, out);
    m_characters->setText(icu::UnicodeString());
    return out;
  }

  // One user-perceived character [from, to): what of it the font has, else one placeholder, unless
  // none of it is visible.
  static void Cell(const icu::UnicodeString& u, int32_t from, int32_t to, std::string& out) {
    const size_t before = out.size();
    bool unfit = false;
    for (int32_t i = from; i < to; i = u.moveIndex32(i, 1)) {
      const UChar32 c = u.char32At(i);
      if (Fits(c))
        out += char(c);
      else if (u_isUWhiteSpace(c))
        out += ' ';
      else if (!Invisible(c))
        unfit = true;
    }
    if (unfit && out.size() == before) out += kPlaceholder;
  }

  static constexpr size_t kKnownMost = 512;

  std::mutex m_mutex;
  std::map<std::string, std::string, std::less<>> m_known;
  std::unique_ptr<icu::Transliterator> m_latin;
  std::unique_ptr<icu::BreakIterator> m_characters;
};

}  // namespace

std::string TcuFoldText(const char* text, size_t n) {
  if (!text || n == 0) return {};
  size_t ascii = 0;
  while (ascii < n && Fits(uint8_t(text[ascii]))) ++ascii;
  if (ascii == n || text[ascii] == 0) return std::string(text, ascii);
  // A character folds to one cell or more, or to none (marks, joiners): a few bytes per cell are
  // read, enough for any real text, and the read still ends somewhere in a text without an end.
  const size_t most = 32 * (n + 1);
  size_t length = strnlen(text, most);
  if (length == most) {
    // Never hand on half a character.
    while (length > 0 && (uint8_t(text[length - 1]) & 0xC0) == 0x80) --length;
    if (length > 0 && uint8_t(text[length - 1]) >= 0xC0) --length;
  }
  return Folder::Get().Fold(std::string_view(text, length), n);
}

}  // namespace OrvaneSDK
