#include "runtime/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>

#include "runtime/secrets.h"
#include "runtime/utf8.h"

namespace runtime {
namespace {

// Writers in this process take turns so a rotation never races an append.
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

// Why the last line went to stderr (under log_mutex), so the reason is told once, not per line.
std::string g_stderr_reason;

std::mutex g_folder_mutex;
std::optional<std::filesystem::path> g_folder;

}  // namespace

std::string log_timestamp(std::int64_t unix_seconds) {
  // Civil date from days since the epoch, proleptic Gregorian, integer arithmetic only.
  std::int64_t secs = unix_seconds < 0 ? 0 : unix_seconds;
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs - days * 86400;
  std::int64_t z = days + 719468;
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t m = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * m + 2) / 5 + 1;
  std::int64_t month = m < 10 ? m + 3 : m - 9;
  std::int64_t year = era * 400 + yoe + (month <= 2 ? 1 : 0);
  std::int64_t hour = sod / 3600;
  std::int64_t minute = (sod - hour * 3600) / 60;
  std::int64_t second = sod % 60;
  char buf[160];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(hour),
                static_cast<long long>(minute), static_cast<long long>(second));
  return buf;
}

std::string trim_trailing_whitespace(std::string_view message) {
  return std::string(trim_unicode_space_end(message));
}

std::string format_log_line(std::int64_t unix_seconds, std::string_view message) {
  std::string line = log_timestamp(unix_seconds);
  line += ' ';
  line += trim_trailing_whitespace(message);
  line += '\n';
  return line;
}

namespace {

// Appends the whole line or nothing: a line the file takes only in part (a full disk, a file
// size limit) is cut back off, so it does not run into the next one.
std::error_code append_line(int fd, std::string_view line) {
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0;
  std::size_t done = 0;
  int err = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!err) return {};
  if (done > 0 && sized) (void)!::ftruncate(fd, st.st_size);
  return std::error_code(err, std::generic_category());
}

}  // namespace

void log_line_in(const std::filesystem::path& folder, std::string_view message, std::int64_t unix_seconds) {
  std::lock_guard guard(log_mutex());
  const std::string line = format_log_line(unix_seconds, mask_known_secrets(message));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!ec) {
    ::chmod(folder.c_str(), 0700);
    auto file = folder / "tallyfox.log";
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) >= kLogRotateBytes)
      std::filesystem::rename(file, folder / "tallyfox.log.1", ec);  // a failed move is retried next time
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      ec.assign(errno, std::generic_category());
    } else {
      // One write per line so lines of other processes never interleave inside ours.
      ec = append_line(fd, line);
      ::close(fd);
    }
  }
  if (!ec) {
    g_stderr_reason.clear();
    return;
  }
  // A log folder left to another user (one `sudo` run) or a full disk must not silence the app:
  // its lines go to stderr, after one line that says why.
  std::string reason = "tallyfox: cannot write the log in " + folder.string() + ": " + ec.message() +
                       "; its lines go to stderr";
  if (reason != g_stderr_reason) {
    g_stderr_reason = reason;
    const std::string told = format_log_line(unix_seconds, reason);
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, told.data(), told.size());
  }
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

void set_log_folder(std::optional<std::filesystem::path> folder) {
  std::lock_guard guard(g_folder_mutex);
  g_folder = std::move(folder);
}

void log_line(std::string_view message) {
  std::optional<std::filesystem::path> folder;
  {
    std::lock_guard guard(g_folder_mutex);
    folder = g_folder;
  }
  if (!folder) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  log_line_in(*folder, message, secs);
}

}  // namespace runtime
