#pragma once
// Full Unicode case mapping of UTF-8 text (one character may become several, as ß becomes SS).
#include <string>
#include <string_view>

namespace platform {

std::string utf8_lower(std::string_view text);
std::string utf8_upper(std::string_view text);

}  // namespace platform
