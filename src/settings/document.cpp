#include "settings/document.h"

#include <cstdint>

namespace settings {
namespace {

constexpr int kMaxDepth = 128;

// Decodes the code point starting at s[i] (or ending at s[end-1] when backwards); invalid bytes
// count as one non-space unit.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? b : b & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) {
      len = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  len = static_cast<std::size_t>(n);
  return cp;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::optional<Value> parse_document(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;  // the parser would skip it silently
  bool too_deep = false;
  auto depth_check = [&](int depth, Value::parse_event_t, Value&) {
    if (depth > kMaxDepth) too_deep = true;
    return true;
  };
  Value v = Value::parse(text.begin(), text.end(), depth_check, false);
  if (v.is_discarded() || too_deep) return std::nullopt;
  return v;
}

std::string print_document(const Value& document) {
  return document.dump(2, ' ', false, Value::error_handler_t::replace);
}

std::string trim_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!is_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) >> 6) == 2 && end - start < 4) --start;
    std::size_t len = 0;
    char32_t cp = decode_at(text, start, len);
    if (start + len != end || !is_space(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace settings
