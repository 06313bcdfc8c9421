#include "json/json.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "runtime/in_flight.h"

namespace json {
namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string random_suffix() {
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    auto t = static_cast<unsigned long long>(::getpid()) ^ reinterpret_cast<uintptr_t>(bytes);
    std::memcpy(bytes, &t, sizeof bytes);
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

// The one reader behind both: depth limit, byte-order mark refused, keys shown to `check`.
std::optional<Value> parse(std::string_view text, const KeyCheck& check, std::string& reason) {
  // The parser would skip a byte-order mark silently; our files never carry one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    reason = "a byte-order mark before the document";
    return std::nullopt;
  }
  // The parser takes a NUL for the end of its input and would accept "{}\0anything". No JSON text
  // holds one (inside strings it must be escaped).
  if (text.find('\0') != std::string_view::npos) {
    reason = "a NUL byte in the document";
    return std::nullopt;
  }
  // A stack of key sets, one per open object; arrays push nothing.
  std::vector<std::set<std::string, std::less<>>> keys;
  bool refused = false;
  auto watch = [&](int depth, Value::parse_event_t event, Value& parsed) {
    using E = Value::parse_event_t;
    if (refused) return false;
    // The parser counts the outermost value as depth 0: a container opening at kMaxDepth would
    // be level kMaxDepth + 1.
    bool opens = event == E::object_start || event == E::array_start;
    if (opens && depth >= kMaxDepth) {
      reason = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      refused = true;
      return false;
    }
    if (event == E::object_start)
      keys.emplace_back();
    else if (event == E::object_end && !keys.empty())
      keys.pop_back();
    else if (event == E::key && !keys.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      bool repeated = !keys.back().insert(key).second;
      if (check && !check(static_cast<int>(keys.size()), key, repeated)) {
        reason = "the key \"" + key + "\" is refused";
        refused = true;
      }
    }
    return !refused;
  };
  try {
    Value v = Value::parse(text.begin(), text.end(), watch);
    if (refused) return std::nullopt;
    return v;
  } catch (const nlohmann::json::exception& e) {
    reason = e.what();
    return std::nullopt;
  }
}

constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempTagLength = 16;  // hex digits of random_suffix()

// Where a write to `path` lands. A link (dotfiles kept in a repository) is written through when it
// leads to a regular file of ours, so it stays a link; any other link is refused rather than
// replaced by a file of its own. `mode` takes the target's permissions then, unless it is forced.
runtime::Result<std::filesystem::path> write_target(const std::filesystem::path& path, unsigned& mode,
                                                    bool force_mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::error_code ec;
  auto target = std::filesystem::canonical(path, ec);
  struct stat ts {};
  if (ec || ::stat(target.c_str(), &ts) != 0 || !S_ISREG(ts.st_mode) || ts.st_uid != ::geteuid())
    return runtime::fail(path.string() +
                         " is a symbolic link that does not lead to a regular file of this user; it was not "
                         "replaced");
  if (!force_mode) mode = ts.st_mode & 07777;
  return target;
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool is_write_temporary(std::string_view name) {
  // "." + file name + "." + tag + ".tmp", as write_file_atomic names them.
  if (name.size() < 1 + 1 + kTempTagLength + kTempSuffix.size() + 1 || name[0] != '.') return false;
  if (name.substr(name.size() - kTempSuffix.size()) != kTempSuffix) return false;
  auto tag = name.substr(name.size() - kTempSuffix.size() - kTempTagLength, kTempTagLength);
  if (name[name.size() - kTempSuffix.size() - kTempTagLength - 1] != '.') return false;
  for (char c : tag)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

runtime::Result<Value> parse_strict(std::string_view text) {
  std::string repeated;
  std::string reason;
  auto v = parse(
      text,
      [&](int, std::string_view key, bool again) {
        if (again) repeated = key;
        return !again;
      },
      reason);
  if (!repeated.empty()) return runtime::fail("duplicate key \"" + repeated + "\"");
  if (!v) return runtime::fail(reason);
  return std::move(*v);
}

std::optional<Value> parse_lenient(std::string_view text, const KeyCheck& check) {
  std::string reason;
  return parse(text, check, reason);
}

std::string pretty(const Value& v) { return v.dump(2, ' ', false, Value::error_handler_t::replace); }

std::string compact(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

FileBytes read_file_bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {std::nullopt, errno};
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      return {std::nullopt, saved};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(out), 0};
}

runtime::Result<std::string> read_file(const std::filesystem::path& path) {
  auto read = read_file_bytes(path);
  if (!read.bytes) return runtime::fail("cannot read " + path.string() + ": " + std::strerror(read.error));
  return std::move(*read.bytes);
}

namespace {

runtime::Status write_atomic(const std::filesystem::path& requested, std::string_view bytes, unsigned mode,
                             bool force_mode) {
  auto resolved = write_target(requested, mode, force_mode);
  if (!resolved) return std::move(resolved).take_error();
  const auto& path = *resolved;
  bool resolved_through_link = path != requested;
  auto folder = path.parent_path();
  if (folder.empty()) folder = ".";
  auto temp = folder / ("." + path.filename().string() + "." + random_suffix() + std::string(kTempSuffix));
  // Recorded while it exists: an exit that cannot wait for this write removes it.
  int fd = runtime::create_in_flight(
      temp, [&] { return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode); });
  // The texts name the file the user knows, not the temporary's random name.
  if (fd < 0)
    return runtime::fail(errno_text(("cannot create a temporary copy of " + path.string()).c_str()));
  if (resolved_through_link) ::fchmod(fd, mode);  // the umask must not narrow the target's mode
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(temp.c_str());
    runtime::forget_in_flight(temp);
    errno = saved;
    return runtime::fail(errno_text(("cannot write " + path.string()).c_str()));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    saved = errno;
    ::unlink(temp.c_str());
    runtime::forget_in_flight(temp);
    errno = saved;
    return runtime::fail(errno_text(("cannot replace " + path.string()).c_str()));
  }
  runtime::forget_in_flight(temp);
  if (int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

runtime::Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  return write_atomic(path, bytes, mode, false);
}

runtime::Status write_private_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  return write_atomic(path, bytes, 0600, true);
}

}  // namespace json
