#include "scrub/scrub.h"

#include <algorithm>
#include <cstdint>

#include "runtime/secrets.h"
#include "runtime/utf8.h"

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
    auto cp = runtime::utf8_decode(s, i);
    if (runtime::is_unicode_space(cp.value)) break;
    i += cp.size;
  }
  return i > cred ? i - at : 0;
}

// The end of what a mask written for [at, end) must cover. A web token or a bearer credential that
// begins inside a match can reach past its end ("sk-ant-Bearer <secret>", "sk-...eyJ<h>.<p>.<s>");
// the mask then covers it too, so no part of it is left in clear. Key matches that begin inside
// end where the token run ends, never later.
std::size_t covered_end(std::string_view s, std::size_t at, std::size_t end) {
  std::size_t token_checked = 0;  // web tokens starting in one token run share their end
  for (std::size_t j = at + 1; j < end; ++j) {
    std::size_t n = 0;
    if (s[j] == 'e' && j >= token_checked) {
      n = match_web_token(s, j);
      if (s.substr(j, kWebTokenStart.size()) == kWebTokenStart) token_checked = j + token_run(s, j);
    } else if (s[j] == 'b' || s[j] == 'B') {
      n = match_bearer(s, j);
    }
    end = std::max(end, j + n);
  }
  return end;
}

}  // namespace

std::string scrub_secrets(std::string_view text) {
  // Repaired first: a stray byte must neither swallow the start of a key nor end a credential.
  std::string copy;
  copy.reserve(text.size());
  for (char c : text)
    if (c != '\0') copy.push_back(c);
  copy = runtime::mask_known_secrets(runtime::to_valid_utf8(copy));

  std::string out;
  out.reserve(copy.size());
  std::string_view s = copy;
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::size_t n = match_anthropic(s, i)) {
      out.append(kAnthropicPrefix).append(kMask);
      i = covered_end(s, i, i + n);
    } else if (std::size_t n2 = match_secret_key(s, i)) {
      out.append(kSecretKeyPrefix).append(kMask);
      i = covered_end(s, i, i + n2);
    } else if (std::size_t n3 = match_web_token(s, i)) {
      out.append(kWebTokenStart).append(kMask);
      i = covered_end(s, i, i + n3);
    } else if (std::size_t n4 = match_bearer(s, i)) {
      out.append(kBearerMask);
      i = covered_end(s, i, i + n4);
    } else {
      std::size_t n5 = runtime::utf8_decode(s, i).size;
      out.append(s.substr(i, n5));
      i += n5;
    }
  }

  std::string_view trimmed = runtime::trim_unicode_space(out);
  std::size_t chars = 0;
  for (std::size_t k = 0; k < trimmed.size(); k += runtime::utf8_decode(trimmed, k).size) {
    if (chars == kMaxChars) return std::string(trimmed.substr(0, k)) + "...";
    ++chars;
  }
  return std::string(trimmed);
}

}  // namespace scrub
