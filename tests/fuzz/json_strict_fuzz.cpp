// The strict reader against the library and against the payload reader: it takes exactly the
// documents they take, less those with a repeated key or nesting beyond the limit, reads the same
// value, and reads back what the writer makes of it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/json_shape.h"
#include "fuzz/same_json.h"
#include "json/json.h"
#include "usage/payload_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = json::parse_strict(text);
  auto shape = fuzz::json_shape(text);
  bool expected = shape.valid && !shape.repeated_key && shape.depth <= json::kMaxDepth;
  fuzz::expect(ours.ok() == expected, ours ? "the strict reader accepted a document it must refuse"
                                           : "the strict reader refused a document it must accept");
  if (!ours) return 0;
  auto other = usage::read_payload_json(text);
  fuzz::expect(other.has_value(), "the payload reader refused what the strict reader accepted");
  fuzz::expect(fuzz::same_json(*ours, *other), "the strict reader's value differs from the payload reader's");

  auto again = json::parse_strict(json::pretty(*ours));
  fuzz::expect(again.ok() && fuzz::same_json(*again, *ours), "the written document does not read back");
  auto compact = json::parse_strict(json::compact(*ours));
  fuzz::expect(compact.ok() && fuzz::same_json(*compact, *ours), "the compact form does not read back");
  return 0;
}
