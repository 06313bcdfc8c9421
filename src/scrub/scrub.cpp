#include "scrub/scrub.h"

#include <cstdint>
#include <vector>

namespace scrub {
namespace {

constexpr std::string_view kAnthropicPrefix = "sk-ant-";
constexpr std::string_view kSecretKeyPrefix = "sk-";
constexpr std::string_view kWebTokenStart = "eyJ";
constexpr std::string_view kBearerMask = "Bearer ***";
constexpr std::string_view kMask = "***";
constexpr std::size_t kMinSecretKeyRun = 16;

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Length in bytes of the UTF-8 sequence starting at s[i] (1 for stray bytes).
std::size_t seq_len(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  return i + n <= s.size() ? n : 1;
}

std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t n) {
  auto b = static_cast<unsigned char>(s[i]);
  if (n == 1) return b;
  std::uint32_t cp = b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::size_t token_run(std::string_view s, std::size_t from) {
  std::size_t i = from;
  while (i < s.size() && token_char(s[i])) ++i;
  return i - from;
}

bool starts_with_ci(std::string_view s, std::size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    char c = s[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[k]) return false;
  }
  return true;
}

// Each returns the bytes matched at `at`, 0 for no match.
std::size_t match_anthropic(std::string_view s, std::size_t at) {
  if (s.substr(at, kAnthropicPrefix.size()) != kAnthropicPrefix) return 0;
  std::size_t run = token_run(s, at + kAnthropicPrefix.size());
  return run ? kAnthropicPrefix.size() + run : 0;
}

std::size_t match_secret_key(std::string_view s, std::size_t at) {
  if (s.substr(at, kSecretKeyPrefix.size()) != kSecretKeyPrefix) return 0;
  std::size_t run = token_run(s, at + kSecretKeyPrefix.size());
  return run >= kMinSecretKeyRun ? kSecretKeyPrefix.size() + run : 0;
}

std::size_t match_web_token(std::string_view s, std::size_t at) {
  if (s.substr(at, kWebTokenStart.size()) != kWebTokenStart) return 0;
  std::size_t i = at + token_run(s, at);
  for (int part = 0; part < 2; ++part) {
    if (i >= s.size() || s[i] != '.') return 0;
    std::size_t run = token_run(s, i + 1);
    if (!run) return 0;
    i += 1 + run;
  }
  return i - at;
}

std::size_t match_bearer(std::string_view s, std::size_t at) {
  if (!starts_with_ci(s, at, "bearer")) return 0;
  std::size_t i = at + 6;
  std::size_t blanks = 0;
  while (i < s.size() && blank(s[i])) ++i, ++blanks;
  if (!blanks) return 0;
  std::size_t cred = i;
  while (i < s.size()) {
    std::size_t n = seq_len(s, i);
    if (white_space(decode_at(s, i, n))) break;
    i += n;
  }
  return i > cred ? i - at : 0;
}

std::string trim_white(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = seq_len(s, begin);
    if (!white_space(decode_at(s, begin, n))) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!white_space(decode_at(s, start, seq_len(s, start)))) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

std::string scrub_secrets(std::string_view text) {
  std::string copy;
  copy.reserve(text.size());
  for (char c : text)
    if (c != '\0') copy.push_back(c);

  std::string out;
  out.reserve(copy.size());
  std::string_view s = copy;
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::size_t n = match_anthropic(s, i)) {
      out.append(kAnthropicPrefix).append(kMask);
      i += n;
    } else if (std::size_t n2 = match_secret_key(s, i)) {
      out.append(kSecretKeyPrefix).append(kMask);
      i += n2;
    } else if (std::size_t n3 = match_web_token(s, i)) {
      out.append(kWebTokenStart).append(kMask);
      i += n3;
    } else if (std::size_t n4 = match_bearer(s, i)) {
      out.append(kBearerMask);
      i += n4;
    } else {
      std::size_t n5 = seq_len(s, i);
      out.append(s.substr(i, n5));
      i += n5;
    }
  }

  std::string trimmed = trim_white(out);
  std::size_t chars = 0;
  for (std::size_t k = 0; k < trimmed.size(); k += seq_len(trimmed, k)) {
    if (chars == kMaxChars) return trimmed.substr(0, k) + "...";
    ++chars;
  }
  return trimmed;
}

}  // namespace scrub
