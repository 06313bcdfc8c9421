#pragma once
// Equality of two JSON values as a differential run needs it: numbers by value whatever their
// stored kind, keys and strings byte for byte, arrays in order.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

namespace fuzz {

inline bool same_number(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number_float() || b.is_number_float()) {
    if (!a.is_number_float() || !b.is_number_float()) return false;  // 1.0 is not 1
    return a.get<double>() == b.get<double>();
  }
  auto wide = [](const nlohmann::json& v) -> __int128 {
    return v.is_number_unsigned() ? static_cast<__int128>(v.get<std::uint64_t>())
                                  : static_cast<__int128>(v.get<std::int64_t>());
  };
  return wide(a) == wide(b);
}

inline bool same_json(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() || b.is_number()) return a.is_number() && b.is_number() && same_number(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
      if (i.key() != j.key() || !same_json(*i, *j)) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_json(a[i], b[i])) return false;
    return true;
  }
  if (a.is_string()) return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  return a == b;  // booleans and null
}

// Stops the run with a message: libFuzzer keeps the input that got here.
[[noreturn]] inline void mismatch(const char* what) {
  std::fprintf(stderr, "MISMATCH: %s\n", what);
  std::abort();
}

inline void expect(bool ok, const char* what) {
  if (!ok) mismatch(what);
}

}  // namespace fuzz
