/*
 * Stores the last update answer as a small JSON file and reads it back. Reading treats any problem
 * as having no record, so a caller simply starts afresh, while writing returns an error the caller
 * can log.
 */
#include "update/cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "json/json.h"
#include "platform/folders.h"

namespace update {

std::optional<std::filesystem::path> update_cache_path() {
  auto dir = platform::local_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "tallyfox-menubar" / "update.json";
}

std::optional<Cached> parse_update_cache(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& v = *parsed;
  Cached c;
  if (auto it = v.find("checkedAt"); it != v.end()) {
    // Refuses -1 and 1.5, which get would silently convert. A missing member leaves the time at 0.
    if (!it->is_number_unsigned()) return std::nullopt;
    c.checked_at = it->get<std::uint64_t>();
  }
  for (auto [key, slot] : {std::pair{"latest", &c.latest}, std::pair{"latestCli", &c.latest_cli}}) {
    auto it = v.find(key);
    // A missing member and null both mean that no version is known; update_cache_text writes null
    // for that case.
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *slot = it->get<std::string>();
  }
  return c;
}

std::string update_cache_text(const Cached& r) {
  nlohmann::ordered_json j;
  j["checkedAt"] = r.checked_at;
  j["latest"] = r.latest ? nlohmann::ordered_json(*r.latest) : nlohmann::ordered_json(nullptr);
  j["latestCli"] = r.latest_cli ? nlohmann::ordered_json(*r.latest_cli) : nlohmann::ordered_json(nullptr);
  // Invalid UTF-8 in a version is replaced, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Cached> read_update_cache(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[8192];
  bool over = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    // Checked before appending, so the text never grows past the cap; a file of exactly 65536
    // bytes is still accepted.
    if (bytes.size() + static_cast<std::size_t>(n) > kCacheReadCap) {
      over = true;
      break;
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (over) return std::nullopt;
  return parse_update_cache(bytes);
}

runtime::Status write_update_cache(const std::optional<std::filesystem::path>& path, const Cached& record) {
  if (!path) return runtime::fail("no local app data directory");
  std::error_code ec;
  // A folder that already exists is not an error here.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return runtime::fail("cannot create " + path->parent_path().string() + ": " + ec.message());
  return json::write_file_atomic(*path, update_cache_text(record));
}

}  // namespace update
