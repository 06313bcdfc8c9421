#pragma once
// update.json: the last releases answer (time and the newest app and tool versions), so the
// 48-hour rule holds across restarts and a failed query can still report the last known versions.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace update {

struct Cached {
  std::uint64_t checked_at = 0;
  std::optional<std::string> latest;
  std::optional<std::string> latest_cli;
  bool operator==(const Cached&) const = default;
};

inline constexpr std::size_t kCacheReadCap = 64 * 1024;

// <local data>/tallyfox-menubar/update.json; none when the local data folder is unknown.
std::optional<std::filesystem::path> update_cache_path();

// None for damaged text: not one JSON object, a key twice, or a member of the wrong type.
std::optional<Cached> parse_update_cache(std::string_view text);
// Compact, members in the order checkedAt, latest, latestCli.
std::string update_cache_text(const Cached& record);

// None when missing, unreadable, over 64 KiB or damaged. Never writes.
std::optional<Cached> read_update_cache(const std::optional<std::filesystem::path>& path);
// Through the atomic writer (a unique temporary beside the file, then a rename).
runtime::Status write_update_cache(const std::optional<std::filesystem::path>& path, const Cached& record);

}  // namespace update
