/*
 * Turns start at login on and off by writing, reading and removing one desktop entry in the user's
 * autostart folder. The path is worked out afresh from roaming_data_dir() on each call, so no
 * state is held between calls and the file itself is the record. Writing takes the program's path
 * through two escape layers, the Exec quoting and then the string escapes; split_desktop_exec
 * undoes them in reverse order. Writing or removing reports a failure with the system's error
 * text, while an entry that cannot be read counts as off.
 */
#include "platform/autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include "json/json.h"
#include "platform/folders.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEntryName = "tallyfox-menubar.desktop";
constexpr const char* kAppName = "TallyFox";

// The string-value escapes of the Desktop Entry format, applied after the Exec quoting.
std::string escape_string_value(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      // Backslashes added by the Exec quoting are doubled here too: one backslash in a path is two
      // after quoting and four in the file.
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Reverses escape_string_value and also reads `\s` as a space, which the writer does not produce.
// A lone backslash at the end gives nothing.
std::optional<std::string> unescape_string_value(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 's':
        out += ' ';
        break;
      // An unknown pair keeps its backslash, so a quote written as `\"` still reaches
      // split_desktop_exec as an escaped quote and not as the closing one.
      default:
        out += '\\';
        out += s[i];  // left for the Exec layer
    }
  }
  return out;
}

// Writes a temporary file beside the target, flushes it to disk and renames it over `path`, so a
// reader finds either the old entry or the whole new one. The same folder matters: rename() cannot
// cross file systems.
runtime::Status write_synced(const fs::path& path, const std::string& text) {
  fs::path temp = path;
  temp += "." + std::to_string(::getpid()) + ".tmp";
  // O_NOFOLLOW makes the open fail when the temporary name is a link, instead of writing through
  // it.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return runtime::fail(std::strerror(errno));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // Saved before close() and unlink(), which may change errno.
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    // The write went through, so the rename is what failed and its errno is the one to report.
    if (ok) err = errno;
    ::unlink(temp.c_str());
    return runtime::fail(std::strerror(err));
  }
  return {};
}

}  // namespace

std::optional<fs::path> autostart_entry_path() {
  auto config = roaming_data_dir();
  if (!config) return std::nullopt;
  return *config / "autostart" / kEntryName;
}

// Returns at the first key that switches the entry off. Text without such a key, even empty text,
// counts as on.
bool autostart_entry_enabled(std::string_view text) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  };
  // Both the format's own switch and the one GNOME's start-up applications tool writes turn the
  // entry off; only the main group's keys count.
  bool main_group = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // A last line without a newline has `end` at npos; dropping all that is left ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.starts_with('[')) {
      main_group = line == "[Desktop Entry]";
      continue;
    }
    std::size_t eq = line.find('=');
    if (!main_group || eq == std::string_view::npos) continue;
    // Both sides are trimmed, so `Hidden = true` counts like `Hidden=true`.
    std::string_view key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key == "Hidden" && (value == "true" || value == "1")) return false;
    if (key == "X-GNOME-Autostart-enabled" && (value == "false" || value == "0")) return false;
  }
  return true;
}

bool autostart_enabled() {
  auto path = autostart_entry_path();
  if (!path) return false;
  auto text = json::read_file(*path);
  if (!text) return false;
  return autostart_entry_enabled(*text);
}

runtime::Result<fs::path> current_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return runtime::fail("cannot resolve current exe");
  return path;
}

// For example, `/opt/a$b 5%` is quoted as `"/opt/a\$b 5%%"`, and the string escapes then make it
// `"/opt/a\\$b 5%%"`.
std::string desktop_exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';  // a literal percent, not a field code
    quoted += c;
  }
  quoted += '"';
  return escape_string_value(quoted);
}

std::string desktop_entry_text(const fs::path& executable) {
  return std::string("[Desktop Entry]\n") + "Type=Application\n" + "Name=" + kAppName + "\n" +
         "Comment=Start TallyFox in the tray when you sign in.\n" +
         "Exec=" + desktop_exec_argument(executable.string()) + "\n" + "Terminal=false\n" +
         "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::vector<std::string>> split_desktop_exec(std::string_view value) {
  auto text = unescape_string_value(value);
  if (!text) return std::nullopt;
  std::vector<std::string> args;
  std::string current;
  // `in_arg` is kept apart from `quoted` so that `""` yields an empty argument and `a"b c"d` reads
  // as the single argument `ab cd`.
  bool in_arg = false, quoted = false;
  const std::string& s = *text;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      if (c == '\\') {
        if (++i == s.size()) return std::nullopt;
        current += s[i];
      } else if (c == '"') {
        quoted = false;
      } else if (c == '%') {
        // A doubled percent becomes one; a single one stays as it is, so a field code such as `%u`
        // is kept in the argument unexpanded.
        if (i + 1 < s.size() && s[i + 1] == '%') ++i;
        current += '%';
      } else {
        current += c;
      }
    } else if (c == ' ' || c == '\t') {
      if (in_arg) args.push_back(std::exchange(current, {}));
      in_arg = false;
    } else if (c == '"') {
      quoted = in_arg = true;
    } else {
      if (c == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
      current += c;
      in_arg = true;
    }
  }
  if (quoted) return std::nullopt;
  if (in_arg) args.push_back(current);
  return args;
}

runtime::Status enable_autostart(const fs::path& executable) {
  auto path = autostart_entry_path();
  if (!path) return runtime::fail("no configuration folder for the autostart entry");
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return runtime::fail(ec.message());
  return write_synced(*path, desktop_entry_text(executable));
}

runtime::Status disable_autostart() {
  auto path = autostart_entry_path();
  // Without a settings folder there is no entry to remove, which is success here, though
  // enable_autostart reports the same case as a failure.
  if (!path) return {};
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return runtime::fail(std::strerror(errno));
  return {};
}

}  // namespace platform
