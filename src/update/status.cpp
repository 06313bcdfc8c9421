/*
 * Builds the update status and supplies the rules behind its fields. A status starts from one of
 * the two constructors, is filled with the versions found, and then goes through
 * finish_update_status, which derives the flags and link from them. to_json turns the result into
 * the reply. The freshness helpers decide whether an earlier check still stands.
 */
#include "update/status.h"

#include <chrono>

#include "cli/cli.h"

namespace update {

std::string_view route_name(InstallRoute route) {
  switch (route) {
    case InstallRoute::store:
      return "store";
    case InstallRoute::oneClick:
      return "oneClick";
    case InstallRoute::manual:
      // Manual shares the final return with values outside the enum.
      break;
  }
  return "manual";
}

// A function-local static lives until the process ends, so callers may keep a pointer to it.
const Names& windows_names() {
  static const Names n{"windows-v", "TallyFox.Menubar_", "_x64_en-US.msi", "windows-latest.json"};
  return n;
}

// The package suffix is fixed at compile time by the target: every build that is not aarch64 looks
// for the x86_64 package.
const Names& linux_names() {
#if defined(__aarch64__)
  static const Names n{"linux-v", "TallyFox.Menubar_", "_aarch64.tar.gz", "linux-latest.json"};
#else
  static const Names n{"linux-v", "TallyFox.Menubar_", "_x86_64.tar.gz", "linux-latest.json"};
#endif
  return n;
}

UpdateStatus new_store_status(std::string current_version, std::string releases_page) {
  UpdateStatus s;
  s.current_version = std::move(current_version);
  s.release_url = std::move(releases_page);
  s.install_route = InstallRoute::store;
  s.store_managed = true;
  return s;
}

UpdateStatus new_direct_status(std::string current_version, std::string releases_page) {
  UpdateStatus s;
  s.current_version = std::move(current_version);
  s.release_url = std::move(releases_page);
  return s;
}

// False when either version fails to parse, so unreadable text never announces an update.
bool is_newer(std::string_view a, std::string_view b) {
  auto va = cli::parse_cli_version(a);
  auto vb = cli::parse_cli_version(b);
  return va && vb && *va > *vb;
}

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned so that the shift below gives an index from 0 to 15. "1.2+b"
  // becomes "1.2%2Bb", and a multi-byte character is escaped byte by byte.
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Call it after the version fields are set, and again when they change: it overwrites each derived
// field, so no old value survives.
void finish_update_status(UpdateStatus& s, std::string_view releases_page, std::string_view tag_prefix) {
  s.update_available = s.latest_version && is_newer(*s.latest_version, s.current_version);
  s.cli_update_available = s.latest_cli_version && s.installed_cli_version &&
                           is_newer(*s.latest_cli_version, *s.installed_cli_version);
  s.cli_too_old = false;
  if (s.installed_cli_version) {
    auto v = cli::parse_cli_version(*s.installed_cli_version);
    // The minimum is 0.9.21: 0.9.20 is too old, while 0.9.21, 0.10.0 and 1.0.0 are not. An
    // unparsable version is not flagged.
    s.cli_too_old = v && v->major == 0 && (v->minor < 9 || (v->minor == 9 && v->patch < 21));
  }
  // Starts from the plain page each time, so repeated calls do not stack "/tag/" parts.
  s.release_url = std::string(releases_page);
  if (s.update_available)
    s.release_url += "/tag/" + std::string(tag_prefix) + percent_encode(*s.latest_version);
}

namespace {
template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  // An absent value is sent as null, so its key is still present.
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

nlohmann::json to_json(const UpdateStatus& s) {
  nlohmann::json j;
  j["currentVersion"] = s.current_version;
  j["latestVersion"] = opt(s.latest_version);
  j["latestCliVersion"] = opt(s.latest_cli_version);
  j["installedCliVersion"] = opt(s.installed_cli_version);
  j["updateAvailable"] = s.update_available;
  j["cliUpdateAvailable"] = s.cli_update_available;
  j["cliTooOld"] = s.cli_too_old;
  j["cliUpdateCommand"] = s.cli_update_command;
  j["appUpdateCommand"] = s.app_update_command;
  j["installRoute"] = std::string(route_name(s.install_route));
  j["releaseUrl"] = s.release_url;
  j["checkedAt"] = opt(s.checked_at);
  j["failureStage"] = opt(s.failure_stage);
  j["error"] = opt(s.error);
  j["storeManaged"] = s.store_managed;
  j["readyToInstall"] = s.ready_to_install;
  return j;
}

bool is_fresh(bool force, std::uint64_t checked_at, std::optional<std::uint64_t> now) {
  // A time of 0 stands for no check so far.
  if (force || checked_at == 0) return false;
  // Without a usable clock the stored result counts as fresh, so only a forced check or a zero
  // time gets past it.
  if (!now) return true;
  // If the clock was set back behind the check, age is 0 rather than a wrapped huge number, and
  // the result stays fresh.
  std::uint64_t age = *now > checked_at ? *now - checked_at : 0;
  return age < kFreshSeconds;
}

std::optional<std::uint64_t> unix_now() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A clock before 1970 would wrap to a huge unsigned value, so it is reported as no time.
  if (secs < 0) return std::nullopt;
  return static_cast<std::uint64_t>(secs);
}

}  // namespace update
