/*
 * Turns a short text into a square RGBA icon and converts such images to and from PNG bytes. Both
 * render entry points pick an ink colour, try a FreeType face at shrinking sizes until the text
 * fits, and fall back to the built-in bitmap glyphs when no face loads or no size fits.
 * render_badge keeps one face for the life of the process and shares it under its mutex, while
 * render_badge_with parses its file again on each call. Drawing goes through put, which clips at
 * the edges, so layout code need not.
 */
#include "tray_badge/tray_badge.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>

#include "json/json.h"
#include "runtime/utf8.h"

namespace tray_badge {
namespace {

// Font sizes are tried as fractions of the icon size. For a 32 pixel icon they start at 30.4 and
// fall by 0.5 to 16.4, the last one not below 16.
constexpr float kLargestFraction = 0.95f;
constexpr float kSmallestFraction = 0.5f;
constexpr float kSizeStep = 0.5f;
constexpr std::uint32_t kBitmapMinCanvas = 16;
constexpr std::uint32_t kBitmapMaxColumns = 17;  // a text this wide is trimmed from the end
constexpr int kBitmapRows = 7;
constexpr int kMutedDarkK = 32;
constexpr int kMutedLightK = 243;
constexpr Colour kDarkTaskbarInk{240, 138, 85};
constexpr Colour kLightTaskbarInk{201, 82, 29};

// Liberation Sans Bold first: it has Arial Bold's metrics, so figures fit as they were meant
// to; DejaVu Sans Bold is wider and fits fewer characters.
const char* const kPreferredFonts[] = {
    "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
};

struct BitmapEntry {
  char c;
  Glyph glyph;
};

// A '#' is an inked pixel. Each row must be as long as the width given after it: drawing follows
// the row length, while layout advances by the width.
const BitmapEntry kBitmapFont[] = {
    {'$', {{"..#.", ".###", "#.#.", ".##.", ".#.#", "###.", "..#."}, 4}},
    {'.', {{".", ".", ".", ".", ".", ".", "#"}, 1}},
    {'0', {{".##.", "#..#", "#..#", "#..#", "#..#", "#..#", ".##."}, 4}},
    {'1', {{".#.", "##.", ".#.", ".#.", ".#.", ".#.", "###"}, 3}},
    {'2', {{".##.", "#..#", "...#", "..#.", ".#..", "#...", "####"}, 4}},
    {'3', {{"###.", "...#", "...#", ".##.", "...#", "...#", "###."}, 4}},
    {'4', {{"#..#", "#..#", "#..#", "####", "...#", "...#", "...#"}, 4}},
    {'5', {{"####", "#...", "#...", "###.", "...#", "...#", "###."}, 4}},
    {'6', {{".##.", "#...", "#...", "###.", "#..#", "#..#", ".##."}, 4}},
    {'7', {{"####", "...#", "..#.", "..#.", ".#..", ".#..", ".#.."}, 4}},
    {'8', {{".##.", "#..#", "#..#", ".##.", "#..#", "#..#", ".##."}, 4}},
    {'9', {{".##.", "#..#", "#..#", ".###", "...#", "...#", ".##."}, 4}},
    {'K', {{"#..#", "#.#.", "##..", "#...", "##..", "#.#.", "#..#"}, 4}},
    {'M', {{"#..#", "####", "####", "#..#", "#..#", "#..#", "#..#"}, 4}},
};

// The range check must come before the cast: narrowed to a char, U+0134 would turn into 0x34 and
// be drawn as '4'.
std::optional<Glyph> glyph_for(char32_t cp) {
  if (cp > 0x7F) return std::nullopt;
  return bitmap_glyph(static_cast<char>(cp));
}

// Characters without a glyph add neither width nor a gap, just as render_bitmap skips them, so "4
// 2" measures 4 + 4 + 1 = 9 columns.
std::uint32_t width_of(const std::vector<char32_t>& text) {
  std::uint32_t sum = 0, count = 0;
  for (char32_t cp : text)
    if (auto g = glyph_for(cp)) {
      sum += g->width;
      ++count;
    }
  return count == 0 ? 0 : sum + count - 1;
}

Rgba blank(std::uint32_t size) {
  Rgba img;
  img.width = img.height = size;
  img.pixels.assign(static_cast<size_t>(size) * size * 4, 0);
  return img;
}

// Pixels outside the image are dropped, so a glyph that overhangs an edge is cut there.
void put(Rgba& img, int x, int y, Colour c, unsigned char alpha) {
  if (x < 0 || y < 0 || x >= static_cast<int>(img.width) || y >= static_cast<int>(img.height)) return;
  unsigned char* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4];
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
  // The larger alpha wins, so the faint edge of one glyph cannot thin out its neighbour: 200
  // followed by 40 stays 200. Overwriting the colour is harmless because a badge has a single ink.
  p[3] = std::max(p[3], alpha);
}

// The trim keeps up to 16 columns, the width of the smallest canvas. "$4.2" is 13 columns of
// glyphs plus 3 gaps, exactly 16, and stays whole; "$42.1" needs 20 and loses its last digit. The
// result can be larger than asked for, since a size below 16 still gives a 16 pixel canvas.
Rgba render_bitmap(std::string_view text, std::uint32_t size, Colour colour) {
  auto copy = runtime::utf8_code_points(text);
  while (!copy.empty() && width_of(copy) >= kBitmapMaxColumns) copy.pop_back();
  const std::uint32_t canvas = std::max(size, kBitmapMinCanvas);
  Rgba img = blank(canvas);
  // Glyph pixels grow by whole factors only: a 22 pixel canvas draws at scale 1 and a 32 pixel one
  // at scale 2. The remainder becomes margin, so "37K", 14 columns wide, starts at x = 4 and y = 7
  // on 22 pixels.
  const int s = static_cast<int>(canvas / kBitmapMinCanvas);
  const int c = static_cast<int>(canvas);
  const int w = static_cast<int>(width_of(copy));
  int x = w * s > c ? 0 : (c - w * s) / 2;
  const int y0 = kBitmapRows * s > c ? 0 : (c - kBitmapRows * s) / 2;
  for (char32_t cp : copy) {
    auto g = glyph_for(cp);
    if (!g) continue;
    for (int r = 0; r < kBitmapRows; ++r)
      for (size_t k = 0; k < g->rows[r].size(); ++k)
        if (g->rows[r][k] == '#')
          for (int dy = 0; dy < s; ++dy)
            for (int dx = 0; dx < s; ++dx)
              put(img, x + static_cast<int>(k) * s + dx, y0 + r * s + dy, colour, 255);
    // The extra column is the gap that width_of counted; the two must agree or the text is off
    // centre.
    x += (static_cast<int>(g->width) + 1) * s;
  }
  return img;
}

// A parsed font; FreeType faces are not thread-safe, so every use holds the mutex.
struct Font {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  std::string bytes;  // the face reads from this buffer
  std::mutex mutex;
  // The face goes before the library that owns it. This body also runs before the members are
  // destroyed, so the buffer is still there while the face closes.
  ~Font() {
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
};

// Returns null for a file that is missing, empty or not a font. On the early returns the Font
// destructor releases whatever had been opened.
std::unique_ptr<Font> load_font(const std::filesystem::path& path) {
  auto bytes = json::read_file(path);
  if (!bytes || bytes->empty()) return nullptr;
  auto font = std::make_unique<Font>();
  // The bytes must reach their final place before the face is made, because FreeType keeps the
  // pointer and does not copy the data.
  font->bytes = std::move(bytes).value();
  if (FT_Init_FreeType(&font->library) != 0) return nullptr;
  if (FT_New_Memory_Face(font->library, reinterpret_cast<const FT_Byte*>(font->bytes.data()),
                         static_cast<FT_Long>(font->bytes.size()), 0, &font->face) != 0)
    return nullptr;
  return font;
}

// A copy of one rendered glyph, needed because the next FT_Load_Glyph overwrites the face's single
// slot. Positions are relative to the pen on the baseline with y upwards, so ymin is negative for
// a descender.
struct Raster {
  std::vector<unsigned char> coverage;
  int xmin = 0, ymin = 0, width = 0, height = 0;
  float advance = 0;
};

// Each size is first rasterised and measured in full and drawn only if everything fits. Nothing is
// returned when FreeType fails or when even the smallest size is too large; both callers then use
// the bitmap font.
std::optional<Rgba> render_with_font(Font& font, std::string_view text, std::uint32_t size, Colour colour) {
  std::lock_guard g(font.mutex);
  const auto chars = runtime::utf8_code_points(text);
  const float fsize = static_cast<float>(size);
  for (float px = kLargestFraction * fsize; px >= kSmallestFraction * fsize; px -= kSizeStep) {
    // At 72 dpi a point equals a pixel, so the pixel size goes in directly as 26.6 fixed point:
    // 30.4 becomes 1946.
    if (FT_Set_Char_Size(font.face, 0, static_cast<FT_F26Dot6>(std::lround(px * 64.0f)), 72, 72) != 0)
      return std::nullopt;
    std::vector<Raster> glyphs;
    for (char32_t cp : chars) {
      FT_UInt index = FT_Get_Char_Index(font.face, cp);  // 0 (the missing glyph) when absent
      if (FT_Load_Glyph(font.face, index, FT_LOAD_RENDER | FT_LOAD_NO_HINTING) != 0) return std::nullopt;
      FT_GlyphSlot slot = font.face->glyph;
      Raster r;
      r.width = static_cast<int>(slot->bitmap.width);
      r.height = static_cast<int>(slot->bitmap.rows);
      r.xmin = slot->bitmap_left;
      // bitmap_top counts up from the baseline to the top row: a top of 12 with 15 rows gives -3.
      r.ymin = r.height > 0 ? slot->bitmap_top - r.height : 0;
      // A space has no bitmap but still moves the pen, so only its box is zeroed and its advance
      // is kept.
      if (r.height == 0 || r.width == 0) r.xmin = r.width = r.height = 0;
      // The linear advance is 16.16 fixed point and keeps the fraction that a whole-pixel advance
      // would lose.
      r.advance = static_cast<float>(slot->linearHoriAdvance) / 65536.0f;
      r.coverage.resize(static_cast<size_t>(r.width) * r.height);
      // Rows in the slot are pitch bytes apart, which can be more than the width; the copy is
      // packed.
      for (int y = 0; y < r.height; ++y)
        for (int x = 0; x < r.width; ++x)
          r.coverage[static_cast<size_t>(y) * r.width + x] = slot->bitmap.buffer[y * slot->bitmap.pitch + x];
      glyphs.push_back(std::move(r));
    }
    float total = 0;
    int top = INT_MIN, bottom = INT_MAX;
    for (const auto& r : glyphs) {
      total += r.advance;
      top = std::max(top, r.ymin + r.height);
      bottom = std::min(bottom, r.ymin);
    }
    // Without this, an empty text would subtract the two extreme start values and overflow. It
    // gives a fully transparent image instead.
    if (glyphs.empty()) top = bottom = 0;
    if (total > fsize || top - bottom > static_cast<int>(size)) continue;

    Rgba img = blank(size);
    // Centres the inked height rather than the line height. With size 32, top 20 and bottom 0 the
    // baseline is row 26, leaving 6 empty rows above and 6 below.
    const int baseline = top + (static_cast<int>(size) - (top - bottom)) / 2;
    float pen = std::round((fsize - total) * 0.5f);
    for (const auto& r : glyphs) {
      // The pen keeps its fraction and is rounded separately for each glyph, so rounding errors do
      // not add up along the text.
      const int gx = static_cast<int>(std::clamp<float>(std::round(pen), INT_MIN, INT_MAX)) + r.xmin;
      const int gy = baseline - (r.ymin + r.height);
      for (int row = 0; row < r.height; ++row)
        for (int col = 0; col < r.width; ++col)
          if (unsigned char v = r.coverage[static_cast<size_t>(row) * r.width + col]; v > 0)
            put(img, gx + col, gy + row, colour, v);
      pen += r.advance;
    }
    return img;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> fontconfig_match() {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return std::nullopt;
  std::optional<std::filesystem::path> out;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:bold"));
  if (pattern) {
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    // Both substitutions have to be applied before FcFontMatch, which expects a completed pattern.
    FcDefaultSubstitute(pattern);
    FcResult result;
    if (FcPattern* match = FcFontMatch(config, pattern, &result)) {
      // The string belongs to the match, so it is copied into a path before the match is
      // destroyed.
      FcChar8* file = nullptr;
      if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file)
        out = std::filesystem::path(reinterpret_cast<const char*>(file));
      FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
  }
  FcConfigDestroy(config);
  return out;
}

}  // namespace

// Muting averages each channel with a grey, dark or light like the taskbar: 240, 138, 85 becomes
// 136, 85, 58 on a dark one. The sum is an int, so it may pass 255 before it is halved.
Colour badge_colour(bool dark, bool muted) {
  Colour c = dark ? kDarkTaskbarInk : kLightTaskbarInk;
  if (!muted) return c;
  const int k = dark ? kMutedDarkK : kMutedLightK;
  auto dim = [k](unsigned char v) { return static_cast<unsigned char>((v + k) / 2); };
  return {dim(c.r), dim(c.g), dim(c.b)};
}

// The returned rows are views of string literals, so they stay valid for the whole run.
std::optional<Glyph> bitmap_glyph(char c) {
  for (const auto& e : kBitmapFont)
    if (e.c == c) return e.glyph;
  return std::nullopt;
}

std::uint32_t bitmap_text_width(std::string_view text) { return width_of(runtime::utf8_code_points(text)); }

// The fixed paths are listed whether or not they exist, since load_font skips those it cannot
// read. The fontconfig match comes last, as the fallback for systems without them.
std::vector<std::filesystem::path> badge_font_candidates() {
  std::vector<std::filesystem::path> out(std::begin(kPreferredFonts), std::end(kPreferredFonts));
  if (auto match = fontconfig_match()) out.push_back(*match);
  return out;
}

Rgba render_badge_with(const std::optional<std::filesystem::path>& font_path, std::string_view text,
                       std::uint32_t size, bool dark, bool muted) {
  const Colour colour = badge_colour(dark, muted);
  if (font_path) {
    if (auto font = load_font(*font_path))
      if (auto img = render_with_font(*font, text, size, colour)) return std::move(*img);
  }
  return render_bitmap(text, size, colour);
}

Rgba render_badge(std::string_view text, std::uint32_t size, bool dark, bool muted) {
  // Loaded once for the run, also when nothing loads.
  static Font* font = []() -> Font* {
    // Other threads wait while the first caller runs this search. The released font is never
    // deleted, so the pointer stays valid until the process ends.
    for (const auto& path : badge_font_candidates())
      if (auto f = load_font(path)) return f.release();
    return nullptr;
  }();
  const Colour colour = badge_colour(dark, muted);
  if (font)
    if (auto img = render_with_font(*font, text, size, colour)) return std::move(*img);
  return render_bitmap(text, size, colour);
}

runtime::Result<std::string> encode_png(const Rgba& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer the call only reports how many bytes are needed; the second call writes them. A
  // row stride of 0 means tightly packed rows.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr))
    return runtime::fail("cannot encode the image");
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr))
    return runtime::fail("cannot encode the image");
  out.resize(size);
  return out;
}

runtime::Result<Rgba> decode_png(std::string_view bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
    return runtime::fail(png.message[0] ? png.message : "not a PNG image");
  // The format must be set before PNG_IMAGE_SIZE, which computes the buffer from it. Asking for
  // RGBA makes libpng convert grey, palette and opaque images to four channels.
  png.format = PNG_FORMAT_RGBA;
  Rgba img;
  img.width = png.width;
  img.height = png.height;
  img.pixels.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, img.pixels.data(), 0, nullptr)) {
    png_image_free(&png);
    return runtime::fail("cannot decode the PNG image");
  }
  return img;
}

}  // namespace tray_badge
