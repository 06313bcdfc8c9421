#pragma once
// What the readers' refusals depend on, found apart from them: nesting depth, repeated keys in
// one object, a NUL byte outside strings. Read with the library's event reader.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

struct JsonShape {
  bool valid = false;  // the library reads it (without its NUL and byte-order mark extensions)
  int depth = 0;
  bool repeated_key = false;
};

inline JsonShape json_shape(std::string_view text) {
  struct Events : nlohmann::json_sax<nlohmann::json> {
    JsonShape shape;
    int depth = 0;
    std::vector<std::set<std::string>> keys;
    bool open() {
      if (++depth > shape.depth) shape.depth = depth;
      return true;
    }
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
      keys.emplace_back();
      return open();
    }
    bool key(string_t& k) override {
      if (!keys.back().insert(k).second) shape.repeated_key = true;
      return true;
    }
    bool end_object() override {
      keys.pop_back();
      --depth;
      return true;
    }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override {
      --depth;
      return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return false;
    }
  } events;
  bool nul = text.find('\0') != std::string_view::npos;
  bool bom = text.starts_with("\xEF\xBB\xBF");
  events.shape.valid = nlohmann::json::sax_parse(text, &events) && !nul && !bom;
  return events.shape;
}

}  // namespace fuzz
