#pragma once
// The LCD's built-in bitmaps: the segments of the seven-segment digits (23 bytes of the left byte
// column, top row first, then 23 of the right), the point and the colon (one byte column), and the
// word images (9 rows per byte column, column after column; letters 7 rows high, rows 7 and 8 for
// descenders). Pixel x of a byte is bit 7 - x; bit 0 carries no pixel.

#include <array>
#include <cstddef>
#include <cstdint>

namespace OrvaneSDK {
namespace tcu_bitmaps {

constexpr uint8_t CSegTop[46] = {0x00, 0x3e, 0x1e, 0x0e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0xe0, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr uint8_t CSegLeft[46] = {0x00, 0x00, 0x40, 0x60, 0x70, 0x70, 0x70, 0x70, 0x70, 0x60, 0x40, 0x00, 0x40, 0x60, 0x70, 0x70, 0x70, 0x70, 0x70, 0x60, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr uint8_t CSegRight[46] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x18, 0x38, 0x38, 0x38, 0x38, 0x38, 0x18, 0x08, 0x00, 0x08, 0x18, 0x38, 0x38, 0x38, 0x38, 0x38, 0x18, 0x08, 0x00, 0x00};
constexpr uint8_t CSegBottom[46] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0f, 0x1f, 0x3e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xc0, 0xe0, 0xf0, 0x00};
constexpr uint8_t CSegMiddle[46] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1e, 0x3e, 0x1e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe0, 0xf0, 0xe0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// A 2-pixel point in rows 19 to 21.
constexpr uint8_t CSegPoint[24] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x30, 0x30, 0x30, 0, 0};
// A colon: rows 6 to 8 and 16 to 18.
constexpr uint8_t CSegColon[23] = {0, 0, 0, 0, 0, 0, 0x30, 0x30, 0x30, 0, 0, 0, 0, 0, 0, 0, 0x30, 0x30, 0x30, 0, 0, 0, 0};

// The word images are set in one small font: a glyph's rows, '#' for a lit pixel. A word starts at
// the left edge with one blank pixel between glyphs, so each byte column holds 7 pixels of it.
struct Glyph {
  char ch;
  const char* rows[9];
};
constexpr Glyph kFont[] = {
    {'R', {"###.", "#..#", "#..#", "###.", "#.#.", "#..#", "#..#", "....", "...."}},
    {'e', {"....", "....", ".##.", "#..#", "####", "#...", ".###", "....", "...."}},
    {'m', {".....", ".....", "####.", "#.#.#", "#.#.#", "#.#.#", "#.#.#", ".....", "....."}},
    {'a', {"....", "....", "###.", "...#", ".###", "#..#", ".###", "....", "...."}},
    {'i', {"#", ".", "#", "#", "#", "#", "#", ".", "."}},
    {'n', {"....", "....", "###.", "#..#", "#..#", "#..#", "#..#", "....", "...."}},
    {'E', {"####", "#...", "#...", "###.", "#...", "#...", "####", "....", "...."}},
    {'l', {"#", "#", "#", "#", "#", "#", "#", ".", "."}},
    {'p', {"....", "....", "###.", "#..#", "#..#", "#..#", "###.", "#...", "#..."}},
    {'s', {"....", "....", ".###", "#...", ".##.", "...#", "###.", "....", "...."}},
    {'d', {"...#", "...#", ".###", "#..#", "#..#", "#..#", ".###", "....", "...."}},
    {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#", ".....", "....."}},
    {'3', {"###.", "...#", "...#", ".##.", "...#", "...#", "###.", "....", "...."}},
    {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "##.##", "#...#", ".....", "....."}},
    {'v', {".....", ".....", "#...#", "#...#", "#...#", ".#.#.", "..#..", ".....", "....."}},
    {'C', {".###", "#...", "#...", "#...", "#...", "#...", ".###", "....", "...."}},
    {'S', {".###", "#...", "#...", ".##.", "...#", "...#", "###.", "....", "...."}},
    {'o', {".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###.", ".....", "....."}},
    {'B', {"###.", "#..#", "#..#", "###.", "#..#", "#..#", "###.", "....", "...."}},
    {'P', {"###.", "#..#", "#..#", "###.", "#...", "#...", "#...", "....", "...."}},
    {'t', {".#.", ".#.", "###", ".#.", ".#.", ".#.", "..#", "...", "..."}},
    {'c', {"....", "....", ".###", "#...", "#...", "#...", ".###", "....", "...."}},
    {'h', {"#...", "#...", "###.", "#..#", "#..#", "#..#", "#..#", "....", "...."}},
    {'L', {"#...", "#...", "#...", "#...", "#...", "#...", "####", "....", "...."}},
    {'A', {".##.", "#..#", "#..#", "####", "#..#", "#..#", "#..#", "....", "...."}},
    {'u', {"....", "....", "#..#", "#..#", "#..#", "#..#", ".###", "....", "...."}},
    {'Q', {".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#", ".....", "....."}},
    {'2', {".##.", "#..#", "...#", "..#.", ".#..", "#...", "####", "....", "...."}},
    {'.', {".", ".", ".", ".", ".", ".", "#", ".", "."}},
    {'0', {".##.", "#..#", "#..#", "#..#", "#..#", "#..#", ".##.", "....", "...."}},
    {'K', {"#..#", "#..#", "#.#.", "##..", "#.#.", "#..#", "#..#", "....", "...."}},
    {'4', {"#..#", "#..#", "#..#", "####", "...#", "...#", "...#", "....", "...."}},
    {'1', {".#.", "##.", ".#.", ".#.", ".#.", ".#.", "###", "...", "..."}},
    {'8', {".##.", "#..#", "#..#", ".##.", "#..#", "#..#", ".##.", "....", "...."}},
    {'9', {".##.", "#..#", "#..#", ".###", "...#", "...#", ".##.", "....", "...."}},
    {'6', {".##.", "#...", "#...", "###.", "#..#", "#..#", ".##.", "....", "...."}},
    {'r', {"...", "...", "###", "#..", "#..", "#..", "#..", "...", "..."}},
};

// Never defined: a word with a character the font lacks does not compile.
void GlyphMissingFromTheFont();

constexpr const Glyph& FindGlyph(char ch) {
  for (const Glyph& g : kFont)
    if (g.ch == ch) return g;
  GlyphMissingFromTheFont();
  return kFont[0];
}

// A word drawn into `Columns` byte columns (a word too wide for them does not compile either).
template <size_t Columns>
constexpr std::array<uint8_t, 9 * Columns> WordImage(const char* word) {
  std::array<uint8_t, 9 * Columns> bytes{};
  size_t x = 0;
  for (const char* p = word; *p; ++p) {
    const Glyph& g = FindGlyph(*p);
    size_t width = 0;
    while (g.rows[0][width]) ++width;
    for (size_t row = 0; row < 9; ++row)
      for (size_t i = 0; i < width; ++i)
        if (g.rows[row][i] == '#') bytes.at(9 * ((x + i) / 7) + row) |= uint8_t(0x80 >> ((x + i) % 7));
    x += width + 1;
  }
  return bytes;
}

constexpr auto CRemainText = WordImage<5>("Remain");
constexpr auto CElapsedText = WordImage<5>("Elapsed");
constexpr auto CMp3Text = WordImage<3>("Mp3");
constexpr auto CWavText = WordImage<3>("Wav");
constexpr auto CCdaText = WordImage<3>("Cda");
constexpr auto CStereoText = WordImage<4>("Stereo");
constexpr auto CMonoText = WordImage<4>("Mono");
constexpr auto CBpmText = WordImage<3>("Bpm");
constexpr auto CPitchText = WordImage<3>("Pitch");
constexpr auto CLoopText = WordImage<3>("Loop");
constexpr auto CAutoText = WordImage<3>("Auto");
constexpr auto CPilotText = WordImage<3>("Pilot");
constexpr auto C220KText = WordImage<4>("22.0K");
constexpr auto C320KText = WordImage<4>("32.0K");
constexpr auto C441KText = WordImage<4>("44.1K");
constexpr auto C480KText = WordImage<4>("48.0K");
constexpr auto C960KText = WordImage<4>("96.0K");
constexpr auto CQletter = WordImage<2>("Q");

}  // namespace tcu_bitmaps
}  // namespace OrvaneSDK
