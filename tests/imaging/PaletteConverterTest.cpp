// Default palettes, the cached nearest-colour converter against a brute-force oracle, and the
// red/blue swap of true-colour rows.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "imaging/unitQvGraphic.h"

using namespace unitQvGraphic;

namespace {

// Pins entries of the default palettes and holds TRgbToPaletteConverter against Oracle, a full
// search that keeps nothing between calls. The converter caches answers in slots picked by the
// colour modulo 1020, so its tests repeat colours and make different ones share a slot, where a
// stale answer would surface as a wrong index. Oracle and the converter must settle ties alike, or
// the random comparison would fail on colours with two equally near entries. The last test covers
// SwapRBOnScanLine, which works on raw bytes and needs no palette.
struct Rgb3 {
  int r, g, b;
};
Rgb3 Entry(const TMaxLogPalette& p, int i) {
  return {p.palPalEntry[i].peRed, p.palPalEntry[i].peGreen, p.palPalEntry[i].peBlue};
}

// The nearest entry by plain search: first of the smallest squared distances.
uint16_t Oracle(const TMaxLogPalette& p, TRgb c) {
  // Bits 24 to 31 are dropped, so 0xFFFF0000 and 0xFF0000 measure the same.
  int r = (c >> 16) & 255, g = (c >> 8) & 255, b = c & 255;
  long best = -1;
  uint16_t index = 0;
  for (int i = 0; i < p.palNumEntries; ++i) {
    auto e = Entry(p, i);
    long d = long(r - e.r) * (r - e.r) + long(g - e.g) * (g - e.g) + long(b - e.b) * (b - e.b);
    // The strict comparison keeps the earlier entry on a tie, and -1 marks that nothing has been
    // measured yet. With no entries the loop is skipped and the result is 0.
    if (best < 0 || d < best) {
      best = d;
      index = static_cast<uint16_t>(i);
    }
  }
  return index;
}

TEST(DefaultPalettes, CountsVersionAndPinnedEntries) {
  // The 16 greys step by 17, so entry 7 is 119. In the 256-colour table the rows fix a first block
  // from 32 to 55, with blue at 32 and magenta, red, yellow, green and cyan following at every
  // fourth index; the next block starts at 56.
  struct Row {
    const char* name;
    const TMaxLogPalette* palette;
    int count;
    int index;
    Rgb3 rgb;
  } rows[] = {
      {"bw0", pBlackWhitePalette, 2, 0, {0, 0, 0}},
      {"bw1", pBlackWhitePalette, 2, 1, {255, 255, 255}},
      {"gray16_15", pGray16Palette, 16, 15, {255, 255, 255}},
      {"gray16_7", pGray16Palette, 16, 7, {119, 119, 119}},
      {"gray256_200", pGray256Palette, 256, 200, {200, 200, 200}},
      {"color16_6", pColor16Palette, 16, 6, {170, 85, 0}},
      {"color16_9", pColor16Palette, 16, 9, {85, 85, 255}},
      {"color256_15", pColor256Palette, 256, 15, {255, 255, 255}},
      {"color256_greys", pColor256Palette, 256, 21, {69, 69, 69}},
      {"color256_first_block", pColor256Palette, 256, 32, {0, 0, 255}},
      {"color256_magenta", pColor256Palette, 256, 36, {255, 0, 255}},
      {"color256_red", pColor256Palette, 256, 40, {255, 0, 0}},
      {"color256_yellow", pColor256Palette, 256, 44, {255, 255, 0}},
      {"color256_green", pColor256Palette, 256, 48, {0, 255, 0}},
      {"color256_cyan", pColor256Palette, 256, 52, {0, 255, 255}},
      {"color256_last_of_block1", pColor256Palette, 256, 55, {0, 65, 255}},
      {"color256_block2_start", pColor256Palette, 256, 56, {125, 125, 255}},
      {"color256_block4_mid", pColor256Palette, 256, 104 + 9, {113, 28, 0}},
      {"color256_last_block_end", pColor256Palette, 256, 247, {44, 48, 65}},
      {"color256_black_tail", pColor256Palette, 256, 250, {0, 0, 0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.palette->palVersion, 0x300);
    EXPECT_EQ(r.palette->palNumEntries, r.count);
    auto e = Entry(*r.palette, r.index);
    EXPECT_EQ(e.r, r.rgb.r);
    EXPECT_EQ(e.g, r.rgb.g);
    EXPECT_EQ(e.b, r.rgb.b);
    EXPECT_EQ(r.palette->palPalEntry[r.index].peFlags, 0);
  }
}

TEST(DefaultPalettes, FillRoutinesWriteTheSameTables) {
  TMaxLogPalette p{};
  SetColor256Palette(p);
  // The compared length is two 16-bit fields, version and count, plus four bytes per entry.
  EXPECT_EQ(0, std::memcmp(&p, pColor256Palette, 4 + 4 * 256));
  // The same structure is filled again with a smaller palette, so the count must drop from 256 to
  // 16; entries past the sixteenth are not compared.
  SetGray16Palette(p);
  EXPECT_EQ(p.palNumEntries, 16);
  EXPECT_EQ(0, std::memcmp(&p, pGray16Palette, 4 + 4 * 16));
  SetBWPalette(p);
  EXPECT_EQ(p.palNumEntries, 2);
}

TEST(Converter, EdgeCasesFromTheTables) {
  // The greys sit just either side of a midpoint. On 16 greys, 8 is 8 from black and 9 from 17,
  // while 9 is nearer to 17. On the 16 colours, 128 is 42 from 170 but 43 from 85.
  struct Row {
    const char* name;
    const TMaxLogPalette* palette;
    TRgb colour;
    uint16_t index;
  } rows[] = {
      {"pure_red_on_16", pColor16Palette, 0xFF0000, 4},
      {"mid_grey_on_16_is_light_grey", pColor16Palette, 0x808080, 7},
      {"grey8_on_gray16", pGray16Palette, 0x080808, 0},
      {"grey9_on_gray16", pGray16Palette, 0x090909, 1},
      {"black_first_occurrence_256", pColor256Palette, 0x000000, 0},
      {"white_first_occurrence_256", pColor256Palette, 0xFFFFFF, 15},
      {"alpha_byte_ignored_in_distance", pColor16Palette, 0xFFFF0000, 4},
  };
  for (const auto& r : rows) {
    // A new converter per row means no answer can come from an earlier row's cache.
    TRgbToPaletteConverter conv(*r.palette);
    EXPECT_EQ(conv.GetIndex(r.colour), r.index) << r.name;
  }
}

TEST(Converter, EmptyPaletteGivesZero) {
  TMaxLogPalette empty{};
  TRgbToPaletteConverter conv(empty);
  EXPECT_EQ(conv.GetIndex(0x123456), 0);
  // The second call repeats the colour, so an answer kept from the first must also be 0.
  EXPECT_EQ(conv.GetIndex(0x123456), 0);
}

TEST(Converter, CollidingColoursAlternate) {
  // 0xFF0000 and 0xFF03FC are both 0 modulo 1020.
  static_assert(0xFF0000u % 1020 == 0 && 0xFF03FCu % 1020 == 0);
  TRgbToPaletteConverter conv(*pColor16Palette);
  uint16_t a = Oracle(*pColor16Palette, 0xFF0000), b = Oracle(*pColor16Palette, 0xFF03FC);
  // If both colours had the same nearest entry, mixing up their cached answers would go unnoticed.
  ASSERT_NE(a, b);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(conv.GetIndex(0xFF0000), a);
    EXPECT_EQ(conv.GetIndex(0xFF03FC), b);
  }
}

// Many random colours, half of them re-asked and a third of them forced onto slots another colour
// already holds (x + 1020k), against the plain search.
TEST(Converter, MatchesBruteForceWithForcedCollisions) {
  // The fixed seed makes a failing colour come up again on the next run.
  std::mt19937 rng(20261226);
  for (const TMaxLogPalette* palette : {pColor16Palette, pColor256Palette, pGray256Palette}) {
    TRgbToPaletteConverter conv(*palette);
    std::vector<TRgb> asked;
    for (int i = 0; i < 40000; ++i) {
      TRgb c;
      int kind = static_cast<int>(rng() % 3);
      if (kind == 0 || asked.empty()) {
        c = rng() & 0xFFFFFF;
      } else if (kind == 1) {
        // An exact repeat, top byte included, which the cache may answer if no other colour has
        // taken its slot since.
        c = asked[rng() % asked.size()];
      } else {
        TRgb base = asked[rng() % asked.size()] & 0xFFFFFF;
        // Adding a multiple of 1020 keeps the slot but changes the colour. When the sum passes
        // 0xFFFFFF the mask wraps it, and as 2^24 is not a multiple of 1020 it then lands in
        // another slot.
        c = (base + 1020u * (1 + rng() % 16000)) & 0xFFFFFF;
        if (rng() % 4 == 0) c |= (rng() & 0xFF) << 24;  // same colour, different key
      }
      asked.push_back(c);
      ASSERT_EQ(conv.GetIndex(c), Oracle(*palette, c)) << std::hex << c;
    }
  }
}

TEST(Converter, TiesKeepTheLowerIndex) {
  TMaxLogPalette p{};
  p.palVersion = 0x300;
  p.palNumEntries = 3;
  // Entries 1 and 2 are equal on purpose, so an exact match has two candidates as well.
  p.palPalEntry[0] = {100, 0, 0, 0};
  p.palPalEntry[1] = {0, 0, 0, 0};
  p.palPalEntry[2] = {0, 0, 0, 0};
  TRgbToPaletteConverter conv(p);
  EXPECT_EQ(conv.GetIndex(0x320000), 0);  // 50 from both 0 and 1: the lower
  EXPECT_EQ(conv.GetIndex(0x000000), 1);  // exact: first occurrence
}

TEST(SwapRB, WholePixelsOnlyAndBackAgain) {
  uint8_t row[7] = {1, 2, 3, 4, 5, 6, 7};
  // The length counts bytes, not pixels: 7 bytes are two pixels, whose outer bytes change places,
  // and one left over that must stay as it is.
  SwapRBOnScanLine(row, 7);
  const uint8_t want[7] = {3, 2, 1, 6, 5, 4, 7};
  EXPECT_EQ(0, std::memcmp(row, want, 7));
  SwapRBOnScanLine(row, 7);
  const uint8_t back[7] = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(0, std::memcmp(row, back, 7));
  uint8_t two[2] = {9, 8};
  // Two bytes are less than one pixel, so nothing may move.
  SwapRBOnScanLine(two, 2);
  EXPECT_EQ(two[0], 9);
}

}  // namespace
