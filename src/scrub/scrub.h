#pragma once
// Masks credentials in texts that leave the native side (error texts, tool progress lines):
// provider API keys, JSON Web Tokens and bearer credentials; drops NULs, trims, caps the length.
#include <string>
#include <string_view>

namespace scrub {

inline constexpr std::size_t kMaxChars = 1000;

// Never fails. Input is UTF-8; the cap counts Unicode scalar values. Besides the shapes above it
// masks the exact secret values the app knows (runtime/secrets.h).
std::string scrub_secrets(std::string_view text);

}  // namespace scrub
