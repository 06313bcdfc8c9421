#include "settings/config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "json/json.h"
#include "platform/folders.h"
#include "runtime/log.h"
#include "settings/locks.h"

namespace settings {
namespace {

namespace fs = std::filesystem;

constexpr const char* kConfigFile = "config.json";
constexpr const char* kConfigLockFile = ".config.lock";
constexpr const char* kInvalidConfig = "~/.config/tallyfox/config.json is not valid JSON; fix or remove it.";
constexpr const char* kReadFailed = "failed to read ~/.config/tallyfox/config.json";
constexpr const char* kCreateFailed = "failed to create ~/.config/tallyfox";
constexpr unsigned kDocumentMode = 0644;

// Missing -> nothing; other failures -> the error number.
struct RawRead {
  std::optional<std::string> text;
  int error = 0;
};

RawRead read_raw(const fs::path& path) {
  auto read = json::read_file_bytes(path);
  return {std::move(read.bytes), read.error};
}

}  // namespace

fs::path config_dir() {
  if (auto home = platform::home_dir()) return *home / ".config" / "tallyfox";
  return fs::path(".tallyfox");
}

fs::path config_path() { return config_dir() / kConfigFile; }

runtime::Result<Value> read_config(const fs::path& path) {
  auto raw = read_raw(path);
  if (!raw.text) {
    if (raw.error == ENOENT) return Value::object();
    return runtime::fail(std::string(kReadFailed) + ": " + std::strerror(raw.error));
  }
  auto v = json::parse_lenient(*raw.text);
  if (!v || !v->is_object()) return runtime::fail(kInvalidConfig);
  return std::move(*v);
}

Value read_config_lenient() {
  auto raw = read_raw(config_path());
  if (!raw.text) return Value::object();
  auto v = json::parse_lenient(*raw.text);
  return v && v->is_object() ? std::move(*v) : Value::object();
}

runtime::Result<Value> edit_config(const std::function<void(Value&)>& edit) {
  fs::path dir = config_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return runtime::fail(std::string(kCreateFailed) + ": " + ec.message());
  auto lock = acquire_config_lock(dir / kConfigLockFile);
  if (!lock) return std::move(lock).take_error();
  auto doc = read_config(dir / kConfigFile);
  if (!doc) return std::move(doc).take_error();
  edit(*doc);
  // Synced file and folder: a power cut must not leave an empty config.json that blocks every
  // later write.
  if (auto written = json::write_file_atomic(dir / kConfigFile, json::pretty(*doc), kDocumentMode);
      !written)
    return std::move(written).take_error();
  return std::move(doc).value();
}

runtime::Status save_currency_config(const std::string& code, const std::string& symbol) {
  auto written = edit_config([&](Value& doc) {
    if (code == "USD")
      doc.erase("currency");
    else
      doc["currency"] = Value{{"code", code}, {"symbol", symbol}};
  });
  if (!written) return std::move(written).take_error();
  return {};
}

runtime::Status set_cursor_sync_config(bool enabled) {
  auto written = edit_config([&](Value& doc) {
    if (enabled)
      doc.erase("cursorSync");
    else
      doc["cursorSync"] = false;
  });
  if (!written) return std::move(written).take_error();
  return {};
}



std::vector<std::string> clean_dirs(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (const auto& d : dirs)
    if (auto t = trim_space(d); !t.empty()) out.push_back(std::move(t));
  return out;
}

runtime::Status write_claude_config_dirs(const std::vector<std::string>& dirs) {
  auto cleaned = clean_dirs(dirs);
  auto written = edit_config([&](Value& doc) {
    if (cleaned.empty())
      doc.erase("claudeConfigDirs");
    else
      doc["claudeConfigDirs"] = cleaned;
  });
  if (!written) return std::move(written).take_error();
  return {};
}

bool cursor_sync_enabled() {
  Value doc = read_config_lenient();
  auto it = doc.find("cursorSync");
  return it != doc.end() && it->is_boolean() ? it->get<bool>() : true;
}

std::vector<std::string> read_claude_config_dirs() {
  Value doc = read_config_lenient();
  std::vector<std::string> out;
  auto it = doc.find("claudeConfigDirs");
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string())
      if (auto t = trim_space(e.get<std::string>()); !t.empty()) out.push_back(std::move(t));
  return out;
}



}  // namespace settings
