// The badge drawing: the bitmap font's golden images, the colours, and the font path's fit.
#include "tray_badge/tray_badge.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using tray_badge::Rgba;

// The image as rows of '#' (ink) and '.' (transparent), for golden comparisons.
std::vector<std::string> ink_rows(const Rgba& img) {
  std::vector<std::string> rows;
  for (std::uint32_t y = 0; y < img.height; ++y) {
    std::string row;
    for (std::uint32_t x = 0; x < img.width; ++x) row += img.pixels[(y * img.width + x) * 4 + 3] ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

TEST(TrayBadge, BitmapTrimsDollarOnePointTwoKAtSixteen) {
  // "$1.2K" is 20 columns; the K goes, "$1.2" is 15 columns at x 0, y 4.
  EXPECT_EQ(tray_badge::bitmap_text_width("$1.2K"), 20u);
  EXPECT_EQ(tray_badge::bitmap_text_width("$1.2"), 15u);
  auto img = tray_badge::render_badge_with(std::nullopt, "$1.2K", 16, true, false);
  ASSERT_EQ(img.width, 16u);
  auto rows = ink_rows(img);
  const std::vector<std::string> exact = {
      "................", "................", "................", "................",
      "..#...#.....##..", ".###.##....#..#.", "#.#...#.......#.", ".##...#......#..",
      ".#.#..#.....#...", "###...#....#....", "..#..###.#.####.", "................",
      "................", "................", "................", "................"};
  EXPECT_EQ(rows, exact);
  // Every inked pixel is fully opaque in the dark-taskbar colour.
  for (size_t i = 0; i < img.pixels.size(); i += 4)
    if (img.pixels[i + 3]) {
      EXPECT_EQ(img.pixels[i], 240);
      EXPECT_EQ(img.pixels[i + 1], 138);
      EXPECT_EQ(img.pixels[i + 2], 85);
      EXPECT_EQ(img.pixels[i + 3], 255);
    }
}

TEST(TrayBadge, BitmapScalesTwoAtThirtyTwoAndOneAtTwenty) {
  auto small = tray_badge::render_badge_with(std::nullopt, "1", 16, false, false);
  auto big = tray_badge::render_badge_with(std::nullopt, "1", 32, false, false);
  ASSERT_EQ(big.width, 32u);
  auto s = ink_rows(small), b = ink_rows(big);
  // "1" is 3 wide: at 16 it starts at x 6, y 4; at 32 each ink is a 2 x 2 block from x 13, y 9.
  EXPECT_EQ(s[4].substr(6, 3), ".#.");
  EXPECT_EQ(s[10].substr(6, 3), "###");
  for (int r = 0; r < 7; ++r)
    for (int k = 0; k < 3; ++k)
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx)
          EXPECT_EQ(b[9 + r * 2 + dy][13 + k * 2 + dx], s[4 + r][6 + k]) << r << "," << k;
  auto twenty = tray_badge::render_badge_with(std::nullopt, "1", 20, false, false);
  EXPECT_EQ(twenty.width, 20u);
  EXPECT_EQ(ink_rows(twenty)[6].substr(8, 3), ".#.");  // scale 1, x (20-3)/2 = 8, y (20-7)/2 = 6
  // A canvas below 16 grows to 16.
  EXPECT_EQ(tray_badge::render_badge_with(std::nullopt, "1", 8, false, false).width, 16u);
}

TEST(TrayBadge, CharactersWithoutAGlyphAreSkipped) {
  EXPECT_EQ(tray_badge::bitmap_text_width("\u20ac4k"), 4u);
  EXPECT_EQ(tray_badge::bitmap_text_width(""), 0u);
  EXPECT_EQ(ink_rows(tray_badge::render_badge_with(std::nullopt, "\u20ac4k", 16, true, false)),
            ink_rows(tray_badge::render_badge_with(std::nullopt, "4", 16, true, false)));
}

TEST(TrayBadge, ColoursByTaskbarAndMuting) {
  using C = tray_badge::Colour;
  EXPECT_EQ(tray_badge::badge_colour(true, false), (C{240, 138, 85}));
  EXPECT_EQ(tray_badge::badge_colour(true, true), (C{136, 85, 58}));
  EXPECT_EQ(tray_badge::badge_colour(false, false), (C{201, 82, 29}));
  EXPECT_EQ(tray_badge::badge_colour(false, true), (C{222, 162, 136}));
}

std::optional<std::filesystem::path> first_font() {
  for (const auto& f : tray_badge::badge_font_candidates())
    if (std::filesystem::exists(f)) return f;
  return std::nullopt;
}

TEST(TrayBadge, FontPathFitsAndCentres) {
  const auto font = first_font();
  if (!font) GTEST_SKIP() << "no badge font is installed";
  auto img = tray_badge::render_badge_with(font, "$12", 16, true, false);
  ASSERT_EQ(img.width, 16u);
  int left = 16, right = -1, top = 16, bottom = -1, partial = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      if (unsigned char a = img.pixels[(y * 16 + x) * 4 + 3]) {
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
        partial += a < 255;
      }
  ASSERT_GE(right, 0) << "nothing drawn";
  EXPECT_GT(partial, 0) << "anti-aliased edges show the font was used, not the bitmap";
  // Centred by ink vertically and by advance horizontally: margins differ by at most 2 pixels.
  EXPECT_LE(std::abs(top - (15 - bottom)), 2);
  EXPECT_LE(std::abs(left - (15 - right)), 2);
  // A single figure fits at the largest size, 15.2 px: far taller than the 7-row bitmap.
  auto one = tray_badge::render_badge_with(font, "1", 16, true, false);
  int ink_top = 16, ink_bottom = -1;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      if (one.pixels[(y * 16 + x) * 4 + 3])
        ink_top = std::min(ink_top, y), ink_bottom = std::max(ink_bottom, y);
  EXPECT_GE(ink_bottom - ink_top + 1, 10);
}

TEST(TrayBadge, TextThatFitsNoSizeFallsBackToTheBitmap) {
  const auto font = first_font();
  if (!font) GTEST_SKIP() << "no badge font is installed";
  auto drawn = tray_badge::render_badge_with(font, "$12345.67", 16, true, false);
  auto bitmap = tray_badge::render_badge_with(std::nullopt, "$12345.67", 16, true, false);
  EXPECT_EQ(drawn.pixels, bitmap.pixels);
}

TEST(TrayBadge, PngRoundTrip) {
  auto img = tray_badge::render_badge_with(std::nullopt, "$4.2", 16, false, true);
  auto png = tray_badge::encode_png(img);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  auto back = tray_badge::decode_png(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels, img.pixels);
  EXPECT_FALSE(tray_badge::decode_png("not a png"));
}

}  // namespace
