#pragma once
// UTF-8 sequence checks shared by the readers of outside text.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace runtime {

// The length a lead byte announces (2 to 4), or 0 for a byte that cannot start a sequence.
inline std::size_t utf8_lead_length(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// The length of the well-formed multi-byte sequence at s[i], or 0 when it is not one
// (truncated, bad continuation, overlong, surrogate or beyond U+10FFFF).
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = utf8_lead_length(b);
  if (n == 0 || i + n > s.size()) return 0;
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  std::uint32_t cp = b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace runtime
