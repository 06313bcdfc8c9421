#include "settings/document.h"

#include <cerrno>
#include <cstring>

#include "json/json.h"
#include "runtime/log.h"
#include "runtime/utf8.h"

namespace settings {

constexpr const char* kDamagedSuffix = ".damaged";

std::string trim_space(std::string_view text) { return std::string(runtime::trim_unicode_space(text)); }

runtime::Result<std::optional<std::string>> read_for_change(const std::filesystem::path& path) {
  auto read = json::read_file_bytes(path);
  if (read.bytes) return std::optional<std::string>(std::move(*read.bytes));
  if (read.error == ENOENT) return std::optional<std::string>();
  return runtime::fail("failed to read " + path.string() + ": " + std::strerror(read.error) +
                       "; it was not changed");
}

std::filesystem::path damaged_copy_path(const std::filesystem::path& path) {
  auto aside = path;
  aside += kDamagedSuffix;
  return aside;
}

runtime::Result<std::string> keep_damaged_copy(const std::filesystem::path& path, std::string_view bytes,
                                               unsigned mode) {
  auto aside = damaged_copy_path(path);
  if (auto kept = json::write_file_atomic(aside, bytes, mode); !kept)
    return runtime::fail(path.string() +
                         " is damaged and could not be kept aside, so it was not changed: " + kept.error());
  std::string said = path.string() + " was damaged; its bytes were kept as " + aside.string() +
                     " and the change started from an empty document.";
  runtime::log_line("tallyfox: " + said);
  return said;
}

runtime::Result<Value> object_for_change(const std::filesystem::path& path,
                                         const std::optional<std::string>& text, unsigned mode,
                                         std::string* kept_aside) {
  if (!text) return Value::object();
  if (auto v = json::parse_lenient(*text); v && v->is_object()) return std::move(*v);
  if (runtime::trim_unicode_space(*text).empty()) return Value::object();
  auto kept = keep_damaged_copy(path, *text, mode);
  if (!kept) return std::move(kept).take_error();
  if (kept_aside) *kept_aside = std::move(kept).value();
  return Value::object();
}

}  // namespace settings
