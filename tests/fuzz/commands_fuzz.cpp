// The command argument decoder: every command's table row with any JSON value, as the whole
// arguments or under each of the row's keys. It never fails other than with the page's error
// text, and what it passes on has the type the row promised.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "dock/geometry.h"
#include "fuzz/same_json.h"

namespace {

using app::ArgType;
using app::Json;

bool holds(ArgType type, const Json& v) {
  switch (type) {
    case ArgType::String:
      return v.is_string();
    case ArgType::Bool:
      return v.is_boolean();
    case ArgType::Int64:
      return v.is_number_integer();
    case ArgType::Int32:
      return v.is_number_integer() && v.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
             v.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
    // The library stores a parsed non-negative integer as unsigned, so 5 passes and -1 does not.
    case ArgType::OptWhole:
      return v.is_null() || v.is_number_unsigned();
    // Only a value stored as floating point passes: an integer 3 has to come out of the decoder as
    // 3.0.
    case ArgType::OptNumber:
      return v.is_null() || v.is_number_float();
    case ArgType::OptString:
      return v.is_null() || v.is_string();
    case ArgType::OptBool:
      return v.is_null() || v.is_boolean();
    case ArgType::StringArray:
      if (!v.is_array()) return false;
      for (const auto& e : v)
        if (!e.is_string()) return false;
      return true;
    case ArgType::JsonArray:
      return v.is_array();
    case ArgType::JsonObject:
      return v.is_object();
    case ArgType::OptJson:
      return true;
    case ArgType::LayoutRequest:
      return dock::read_layout_request(v).ok();
  }
  // Reached only by a value that matches no case above, which then counts as a mismatch.
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte holds the switches and the rest is the text. Without this return, size - 1
  // would wrap round for empty input.
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  Json value = Json::parse(text, nullptr, false);
  // Text that is not JSON becomes a string value, so such input still reaches the decoder.
  if (value.is_discarded()) value = std::string(text);
  // Bit 0 puts the value under the row's keys, bit 1 marks a raw payload; a first byte of 3 sets
  // both.
  const bool under_keys = data[0] & 1, raw_payload = data[0] & 2;

  for (const auto& spec : app::command_specs()) {
    Json args = value;
    if (under_keys) {
      args = Json::object();
      for (const auto& a : spec.args) args[std::string(a.key)] = value;
    }
    auto decoded = app::decode_args(spec, args, raw_payload);
    if (!decoded) {
      auto prefix = "command " + std::string(spec.name) + ": argument \"";
      fuzz::expect(decoded.error().starts_with(prefix), "a refusal without the page's error text");
      continue;
    }
    fuzz::expect(!raw_payload || spec.args.empty(), "arguments were read from a raw payload");
    for (const auto& a : spec.args) {
      auto it = decoded->find(std::string(a.key));
      // An argument has to be in the result even when it is optional; holds then accepts null for
      // it.
      fuzz::expect(it != decoded->end(), "a decoded argument is missing");
      fuzz::expect(holds(a.type, *it), "a decoded argument does not have its row's type");
    }
  }
  return 0;
}
