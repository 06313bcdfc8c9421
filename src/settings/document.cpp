#include "settings/document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "json/json.h"
#include "runtime/in_flight.h"
#include "runtime/log.h"
#include "runtime/utf8.h"

namespace settings {

constexpr const char* kDamagedSuffix = ".damaged";
// Far more hand edits gone wrong than anyone makes; past it a change is refused, never a copy lost.
constexpr int kMostDamagedCopies = 1000;

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Whether `copy` already keeps exactly `bytes`: a file of this user, no wider than `mode`. Not
// followed through a link, and a FIFO under the name does not block the open (nor pass: its size
// is 0, and a blank document is never damaged).
bool keeps_bytes(const std::filesystem::path& copy, std::string_view bytes, unsigned mode) {
  int fd = ::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777 & ~mode) == 0 &&
              static_cast<std::uint64_t>(st.st_size) == bytes.size();
  if (same) {
    std::string held(bytes.size(), '\0');
    std::size_t got = 0;
    while (got < held.size()) {
      ssize_t n = ::read(fd, held.data() + got, held.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    same = got == held.size() && held == bytes;
    explicit_bzero(held.data(), held.size());  // a keys file's copy holds keys
  }
  ::close(fd);
  return same;
}

// The copy already kept of this very damage, if any. A change refused after its copy was made (a
// write or a keyring store that failed) leaves the damaged file as it was, so each retry would
// otherwise keep the same bytes once more.
std::optional<std::filesystem::path> kept_before(const std::filesystem::path& path, std::string_view bytes,
                                                 unsigned mode) {
  for (int number = 1; number <= kMostDamagedCopies; ++number) {
    auto aside = damaged_copy_path(path, number);
    if (keeps_bytes(aside, bytes, mode)) return aside;
  }
  return std::nullopt;
}

// Writes `bytes` under the first copy name that is free. O_EXCL: an earlier copy, or anything a
// race put under the name (a link too), is never written over or through.
runtime::Result<std::filesystem::path> write_new_copy(const std::filesystem::path& path,
                                                      std::string_view bytes, unsigned mode) {
  if (auto kept = kept_before(path, bytes, mode)) return *kept;
  for (int number = 1; number <= kMostDamagedCopies; ++number) {
    auto aside = damaged_copy_path(path, number);
    // Recorded while it is written: an exit that cannot wait removes a half-written copy.
    int fd = runtime::create_in_flight(aside, [&] {
      return ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    });
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return runtime::fail(errno_text("cannot create " + aside.string()));
    bool ok = json::write_all(fd, bytes) && ::fsync(fd) == 0;
    int saved = errno;
    ::close(fd);
    runtime::forget_in_flight(aside);
    if (!ok) {
      ::unlink(aside.c_str());  // a cut copy would pass for the whole damaged text
      errno = saved;
      return runtime::fail(errno_text("cannot write " + aside.string()));
    }
    auto folder = aside.parent_path();
    if (int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return aside;
  }
  return runtime::fail(std::to_string(kMostDamagedCopies) + " damaged copies are already kept beside it");
}

}  // namespace

std::string trim_space(std::string_view text) { return std::string(runtime::trim_unicode_space(text)); }

runtime::Result<std::optional<std::string>> read_for_change(const std::filesystem::path& path) {
  auto read = json::read_file_bytes(path);
  if (read.bytes) return std::optional<std::string>(std::move(*read.bytes));
  if (read.error == ENOENT) return std::optional<std::string>();
  return runtime::fail("failed to read " + path.string() + ": " + std::strerror(read.error) +
                       "; it was not changed");
}

std::filesystem::path damaged_copy_path(const std::filesystem::path& path, int number) {
  auto aside = path;
  aside += kDamagedSuffix;
  if (number > 1) aside += "-" + std::to_string(number);
  return aside;
}

runtime::Result<std::string> keep_damaged_copy(const std::filesystem::path& path, std::string_view bytes,
                                               unsigned mode, std::string_view started_from) {
  auto aside = write_new_copy(path, bytes, mode);
  if (!aside)
    return runtime::fail(path.string() +
                         " is damaged and could not be kept aside, so it was not changed: " + aside.error());
  std::string said = path.string() + " was damaged; its bytes were kept as " + aside->string() +
                     " and the change started from " + std::string(started_from) + ".";
  runtime::log_line("tallyfox: " + said);
  return said;
}

bool is_damaged(const std::optional<std::string>& text) {
  if (!text || runtime::trim_unicode_space(*text).empty()) return false;
  auto v = json::parse_lenient(*text);
  return !v || !v->is_object();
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
