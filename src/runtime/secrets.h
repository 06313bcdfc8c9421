#pragma once
// The exact values the app knows to be secret: the provider keys it stores and hands to the CLI,
// and the key variables of its own environment. No pattern can tell such a key from a word, but
// its value is known, so every text leaving the process (replies, events, log lines, scrubbed
// texts) has these values masked.
#include <cstddef>
#include <string>
#include <string_view>

namespace runtime {

// Shorter values are not remembered: masking them would cut ordinary words out of texts.
inline constexpr std::size_t kMinSecretLength = 8;
inline constexpr std::string_view kSecretMask = "***";

// Remembers a value (white space at its ends trimmed) for the rest of the run. Any thread.
void remember_secret(std::string_view value);

// The text with every remembered value written as "***" (longer values first, so a key that
// contains another is masked whole). The text itself when nothing is remembered.
std::string mask_known_secrets(std::string_view text);

// Whether any value is remembered, so callers can skip walking what they would mask.
bool any_known_secrets();

}  // namespace runtime
