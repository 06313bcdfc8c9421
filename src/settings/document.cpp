#include "settings/document.h"

#include "runtime/utf8.h"

namespace settings {

std::string trim_space(std::string_view text) { return std::string(runtime::trim_unicode_space(text)); }

}  // namespace settings
