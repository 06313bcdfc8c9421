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

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

runtime::Result<Value> parse_strict(std::string_view text) {
  // The parser reports each key as it is read; a stack of key sets per open object finds repeats.
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  auto callback = [&](int /*depth*/, nlohmann::json::parse_event_t event, Value& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) keys.emplace_back();
    else if (event == E::object_end) keys.pop_back();
    else if (event == E::key && !keys.empty()) {
      auto key = parsed.get<std::string>();
      if (!keys.back().insert(key).second && duplicate.empty()) duplicate = key;
    }
    return true;
  };
  try {
    Value v = Value::parse(text.begin(), text.end(), callback);
    if (!duplicate.empty()) return runtime::fail("duplicate key \"" + duplicate + "\"");
    return v;
  } catch (const nlohmann::json::exception& e) {
    return runtime::fail(e.what());
  }
}

std::optional<Value> parse_lenient(std::string_view text) {
  auto v = Value::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::string pretty(const Value& v) { return v.dump(2); }

std::string compact(const Value& v) { return v.dump(); }

runtime::Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return runtime::fail("cannot read " + path.string() + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return runtime::fail("cannot read " + path.string());
  return ss.str();
}

runtime::Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                  unsigned mode) {
  auto folder = path.parent_path();
  if (folder.empty()) folder = ".";
  auto temp = folder / ("." + path.filename().string() + "." + random_suffix() + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return runtime::fail(errno_text(("cannot create " + temp.string()).c_str()));
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(temp.c_str());
    errno = saved;
    return runtime::fail(errno_text(("cannot write " + temp.string()).c_str()));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return runtime::fail(errno_text(("cannot replace " + path.string()).c_str()));
  }
  if (int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace json
