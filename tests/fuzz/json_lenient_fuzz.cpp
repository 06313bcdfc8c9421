// The lenient reader: the documents the library takes within the nesting limit, the last of
// repeated keys kept (as the payload reader keeps it), and a key check that is told every key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/json_shape.h"
#include "fuzz/same_json.h"
#include "json/json.h"
#include "usage/payload_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = json::parse_lenient(text);
  auto shape = fuzz::json_shape(text);
  bool expected = shape.valid && shape.depth <= json::kMaxDepth;
  fuzz::expect(ours.has_value() == expected, ours ? "the lenient reader accepted a document it must refuse"
                                                  : "the lenient reader refused a document it must accept");
  if (!ours) return 0;
  auto other = usage::read_payload_json(text);
  fuzz::expect(other && fuzz::same_json(*ours, *other),
               "the lenient reader's value differs from the payload reader's");

  // A check that refuses repeated keys refuses exactly what the strict reader refuses for them.
  bool told_repeat = false;
  auto checked = json::parse_lenient(text, [&](int depth, std::string_view, bool repeated) {
    fuzz::expect(depth >= 1 && depth <= json::kMaxDepth, "the key check was told an impossible depth");
    told_repeat = told_repeat || repeated;
    return !repeated;
  });
  fuzz::expect(told_repeat == shape.repeated_key, "the key check missed or invented a repeated key");
  fuzz::expect(checked.has_value() == !shape.repeated_key,
               "a refusing key check did not refuse the document");
  return 0;
}
