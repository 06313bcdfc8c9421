// The tool's payload path against the library: the UTF-8 repair of its standard output, then our
// single-pass reader. Both steps must agree with nlohmann's: the same repaired bytes, the same
// documents accepted, and equal values for what is accepted.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/same_json.h"
#include "runtime/utf8.h"
#include "usage/payload_parser.h"

namespace {

// The library's repair: its writer puts U+FFFD for each maximal ill-formed subpart; reading the
// written string back gives the repaired bytes.
std::string library_repair(std::string_view bytes) {
  auto written =
      nlohmann::json(std::string(bytes)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(written).get<std::string>();
}

struct Shape {
  int depth = 0;                        // nesting outside strings
  std::size_t nul = std::string::npos;  // the first NUL outside strings
};

Shape shape(std::string_view text) {
  Shape out;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      out.depth = std::max(out.depth, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == '\0' && out.nul == std::string::npos) {
      out.nul = i;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string text = runtime::to_valid_utf8(bytes);
  fuzz::expect(text == library_repair(bytes), "the UTF-8 repair differs from the library's");

  // The library takes a NUL outside strings for the end of its input; ours refuses the byte. Past
  // that check both read the text before it.
  auto form = shape(text);
  if (form.nul != std::string::npos) {
    fuzz::expect(!usage::read_payload_json(text), "our reader accepted a NUL outside strings");
    text.resize(form.nul);
  }
  auto ours = usage::read_payload_json(text);
  auto theirs = nlohmann::json::parse(text, nullptr, false);
  if (theirs.is_discarded()) {
    fuzz::expect(!ours, "our reader accepted what the library refused");
    return 0;
  }
  if (!ours) {
    // The library's other extensions: a leading byte-order mark, and no nesting limit.
    bool bom = text.starts_with("\xEF\xBB\xBF");
    fuzz::expect(bom || shape(text).depth > 1000, "our reader refused what the library accepted");
    return 0;
  }
  fuzz::expect(fuzz::same_json(*ours, theirs), "our reader's value differs from the library's");
  return 0;
}
