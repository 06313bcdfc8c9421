#include "platform/text_case.h"

#include <glib.h>
#include <unicode/ucasemap.h>

#include <memory>

namespace platform {
namespace {

struct CaseMapClose {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

using Mapper = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// ICU's root locale: the full mappings of Unicode (ß -> SS, İ -> i̇) and nothing of any language's
// own rules. GLib's mappings follow the process locale, which GTK sets at start, so under a Turkish
// locale they would turn "ENTERPRISE" into "enterprıse". Invalid UTF-8 is left as it is.
std::string map_case(std::string_view text, Mapper map) {
  if (text.empty() || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, CaseMapClose> root(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) return std::string(text);
  const auto length = static_cast<int32_t>(text.size());
  std::string out(text.size() * 3 + 4, '\0');  // full mappings grow a character by at most three
  auto n = map(root.get(), out.data(), static_cast<int32_t>(out.size()), text.data(), length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(n), '\0');
    n = map(root.get(), out.data(), n, text.data(), length, &status);
  }
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::string(text);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string utf8_lower(std::string_view text) { return map_case(text, ucasemap_utf8ToLower); }
std::string utf8_upper(std::string_view text) { return map_case(text, ucasemap_utf8ToUpper); }

}  // namespace platform
