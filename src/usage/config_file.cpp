#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "json/json.h"
#include "platform/folders.h"
#include "usage/usage.h"

namespace usage {
namespace {

namespace fs = std::filesystem;

constexpr const char* kConfigFile = "config.json";
constexpr const char* kLockFile = ".config.lock";
constexpr int kLockAttempts = 50;
constexpr auto kLockWait = std::chrono::milliseconds{40};
constexpr auto kStaleLock = std::chrono::seconds{31};
constexpr const char* kInvalidConfig = "~/.config/tallyfox/config.json is not valid JSON; fix or remove it.";

class LockFile {
 public:
  explicit LockFile(fs::path path) : path_(std::move(path)) {}
  ~LockFile() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
  }
  runtime::Status acquire() {
    for (int attempt = 0; attempt < kLockAttempts;) {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ >= 0) return {};
      if (errno != EEXIST)
        return runtime::fail(std::string("failed to open config lock: ") + std::strerror(errno));
      ++attempt;
      struct stat st {};
      if (::stat(path_.c_str(), &st) == 0) {
        auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
        if (age >= kStaleLock && ::unlink(path_.c_str()) == 0) continue;
      }
      std::this_thread::sleep_for(kLockWait);
    }
    return runtime::fail("config lock is held by another process");
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

Json read_lenient(const fs::path& file) {
  auto text = json::read_file(file);
  if (!text) return Json::object();
  auto v = json::parse_lenient(*text);
  return v && v->is_object() ? *v : Json::object();
}

}  // namespace

ConfigAccess config_file_access_in(const fs::path& folder) {
  ConfigAccess access;
  access.read = [folder] { return read_lenient(folder / kConfigFile); };
  access.edit = [folder](const std::function<void(Json&)>& change) -> runtime::Status {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return runtime::fail("failed to create ~/.config/tallyfox");
    LockFile lock(folder / kLockFile);
    if (auto ok = lock.acquire(); !ok) return ok;
    Json doc = Json::object();
    if (fs::exists(folder / kConfigFile)) {
      auto text = json::read_file(folder / kConfigFile);
      if (!text) return runtime::fail("failed to read ~/.config/tallyfox/config.json");
      auto parsed = Json::parse(*text, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object()) return runtime::fail(kInvalidConfig);
      doc = std::move(parsed);
    }
    change(doc);
    return json::write_file_atomic(folder / kConfigFile, json::pretty(doc), 0644);
  };
  return access;
}

ConfigAccess config_file_access() {
  auto dir = platform::shared_config_dir();
  return config_file_access_in(dir ? *dir : fs::path(".tallyfox"));
}

}  // namespace usage
