#pragma once
// Draws the tray badge: a short figure ("$4.2", "37K") fitted into a small square icon with a
// system font, or with a built-in 7-row bitmap font when no font loads or fits.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace tray_badge {

struct Rgba {
  std::uint32_t width = 0, height = 0;
  std::vector<unsigned char> pixels;  // red, green, blue, alpha; rows top to bottom
};

struct Colour {
  unsigned char r = 0, g = 0, b = 0;
  bool operator==(const Colour&) const = default;
};

// The text colour for a dark or light taskbar, dimmed when not every device reports.
Colour badge_colour(bool dark, bool muted);

struct Glyph {
  std::array<std::string_view, 7> rows;
  std::uint32_t width = 0;
};
std::optional<Glyph> bitmap_glyph(char c);
// Width in glyph columns: glyph widths plus one column between neighbouring glyphs.
std::uint32_t bitmap_text_width(std::string_view text);

// The fonts tried in order; the first that parses is the badge font for the run.
std::vector<std::filesystem::path> badge_font_candidates();

// Renders with the given font file (none: the bitmap font). Pure apart from reading the font.
Rgba render_badge_with(const std::optional<std::filesystem::path>& font, std::string_view text,
                       std::uint32_t size, bool dark, bool muted);

// Renders with the run's badge font, loaded once on first use.
Rgba render_badge(std::string_view text, std::uint32_t size, bool dark, bool muted);

// PNG bytes of an image (for artefacts and checks).
runtime::Result<std::string> encode_png(const Rgba& image);
runtime::Result<Rgba> decode_png(std::string_view bytes);

}  // namespace tray_badge
