#pragma once
// UTF-8 reading shared by every reader of outside text: one decoder, one rule for what counts as
// Unicode white space, and the repairs built on them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Whether the bytes are well-formed UTF-8 throughout.
inline bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct CodePoint {
  char32_t value = 0;
  std::size_t size = 0;  // bytes it took
  bool valid = false;
};

// The code point starting at s[i] (i < s.size()). An ill-formed byte reads as U+FFFD one byte
// long, so a caller stepping through text always moves on.
inline CodePoint utf8_decode(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1, true};
  std::size_t n = utf8_sequence_length(s, i);
  if (n == 0) return {kReplacementCharacter, 1, false};
  char32_t cp = b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n, true};
}

// The code point that ends just before s[end] (0 < end <= s.size()); ill-formed: U+FFFD, one byte.
inline CodePoint utf8_decode_before(std::string_view s, std::size_t end) {
  for (std::size_t back = 2; back <= 4 && back <= end; ++back) {
    auto b = static_cast<unsigned char>(s[end - back + 1]);
    if ((b & 0xC0) != 0x80) break;
    if (auto cp = utf8_decode(s, end - back); cp.valid && cp.size == back) return cp;
  }
  return utf8_decode(s.substr(0, end), end - 1);
}

// The code points of a text, U+FFFD for each ill-formed byte.
inline std::vector<char32_t> utf8_code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto cp = utf8_decode(s, i);
    out.push_back(cp.value);
    i += cp.size;
  }
  return out;
}

// Unicode's White_Space property.
inline bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The text without Unicode white space at its end; an ill-formed byte is never space.
inline std::string_view trim_unicode_space_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    auto cp = utf8_decode_before(s, end);
    if (!cp.valid || !is_unicode_space(cp.value)) break;
    end -= cp.size;
  }
  return s.substr(0, end);
}

// The text without Unicode white space at either end.
inline std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto cp = utf8_decode(s, begin);
    if (!cp.valid || !is_unicode_space(cp.value)) break;
    begin += cp.size;
  }
  return trim_unicode_space_end(s.substr(begin));
}

// The runs between Unicode white space, empty ones dropped.
inline std::vector<std::string_view> split_unicode_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto cp = utf8_decode(s, i);
    if (cp.valid && is_unicode_space(cp.value)) {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + cp.size;
    }
    i += cp.size;
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

// The length of the ill-formed sequence at s[i] that one U+FFFD replaces: the longest start of a
// well-formed sequence there (Unicode's maximal subpart, as browsers and the JSON library count),
// at least the one byte.
inline std::size_t utf8_bad_sequence_length(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = utf8_lead_length(b);
  // The second byte's range excludes overlong forms, surrogates and code points beyond U+10FFFF.
  unsigned char lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
  unsigned char hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
  std::size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) break;
  }
  return k;
}

// The bytes as valid UTF-8: each ill-formed sequence (the longest start of a well-formed one, or a
// stray byte) becomes one U+FFFD.
inline std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Copy the ASCII run in one go: most text is ASCII.
      std::size_t j = i;
      while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    if (std::size_t n = utf8_sequence_length(s, i)) {
      out.append(s.data() + i, n);
      i += n;
      continue;
    }
    out += "\xEF\xBF\xBD";
    i += utf8_bad_sequence_length(s, i);
  }
  return out;
}

}  // namespace runtime
