#pragma once
// The app log: tallyfox.log in the folder the app names at start (its local application data
// folder). log_line never fails towards its caller; a line the log cannot take goes to stderr.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace runtime {

inline constexpr std::uintmax_t kLogRotateBytes = 262144;

// "YYYY-MM-DD hh:mm:ssZ" for whole seconds since 1970 (negative counts as 0).
std::string log_timestamp(std::int64_t unix_seconds);

// The message with trailing Unicode white space removed.
std::string trim_trailing_whitespace(std::string_view message);

// One full line: stamp, blank, trimmed message, line feed.
std::string format_log_line(std::int64_t unix_seconds, std::string_view message);

// Appends to folder/tallyfox.log, rotating to tallyfox.log.1 first when the file is large; to
// stderr when that folder or file cannot be written, after a line naming the folder and why.
void log_line_in(const std::filesystem::path& folder, std::string_view message, std::int64_t unix_seconds);

// Where log_line writes from now on; none (the start) drops every line.
void set_log_folder(std::optional<std::filesystem::path> folder);

// The application's own log, in the folder set last.
void log_line(std::string_view message);

}  // namespace runtime
