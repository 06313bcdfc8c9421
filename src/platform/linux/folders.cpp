/*
 * Finds the user's folders and checks who owns them and whether they can be used. The lookups
 * build on each other, from environment variables and the passwd entry up to the app's own
 * folders, and an empty result low down passes up to the caller. Nothing is cached, so a changed
 * environment shows at the next call. The ownership checks compare with the effective user id and
 * only report what they find; runtime_dir is the one function here that may create a folder.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "json/json.h"

namespace platform {
namespace {

// Enough to find what one `sudo` run left among the app's files, web data included, without
// holding a start up on a folder of unusual size.
constexpr std::size_t kMostEntriesLooked = 20000;

// Unset, empty and relative values are treated alike, so no folder comes to depend on the working
// directory.
Folder absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || v[0] != '/') return std::nullopt;
  return std::filesystem::path(v);
}

// The XDG user-dirs file names the download folder as XDG_DOWNLOAD_DIR="$HOME/...".
Folder xdg_user_dir(const std::filesystem::path& home, const std::string& key) {
  auto config = roaming_data_dir();
  if (!config) return std::nullopt;
  std::istringstream in(json::read_file(*config / "user-dirs.dirs").value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=\"", 0) != 0 || line.back() != '"') continue;
    // Cuts off the key with its `="` (key size + 2) and the closing quote (1 more). For the
    // 16-letter XDG_DOWNLOAD_DIR and a 29-character line `XDG_DOWNLOAD_DIR="$HOME/Down"`, that
    // takes 10 characters from position 18: `$HOME/Down`.
    std::string value = line.substr(key.size() + 2, line.size() - key.size() - 3);
    // relative_path() drops the slash after $HOME; joining an absolute path would replace `home`
    // altogether.
    if (value.rfind("$HOME", 0) == 0) return home / std::filesystem::path(value.substr(5)).relative_path();
    if (!value.empty() && value[0] == '/') return std::filesystem::path(value);
  }
  return std::nullopt;
}

}  // namespace

Folder home_dir() {
  if (auto h = absolute_env("HOME")) return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

Folder local_data_dir() {
  if (auto d = absolute_env("XDG_DATA_HOME")) return d;
  if (auto h = home_dir()) return *h / ".local" / "share";
  return std::nullopt;
}

Folder roaming_data_dir() {
  if (auto d = absolute_env("XDG_CONFIG_HOME")) return d;
  if (auto h = home_dir()) return *h / ".config";
  return std::nullopt;
}

Folder downloads_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (auto d = xdg_user_dir(*home, "XDG_DOWNLOAD_DIR"); d && *d != *home) return d;
  return *home / "Downloads";
}

Folder runtime_dir() {
  if (auto d = absolute_env("XDG_RUNTIME_DIR")) return d;
  std::filesystem::path fallback = "/tmp/tallyfox-" + std::to_string(::getuid());
  ::mkdir(fallback.c_str(), 0700);
  // The folder may be left from an earlier run, so mkdir's result is not looked at and lstat
  // decides. Names in /tmp are open to all users: a link, a file or another user's folder under
  // this name gives no answer.
  struct stat st {};
  if (::lstat(fallback.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return std::nullopt;
  return fallback;
}

Folder shared_config_dir() {
  if (auto h = home_dir()) return *h / ".config" / "tallyfox";
  return std::nullopt;
}

Folder app_data_dir() {
  if (auto d = local_data_dir()) return *d / "tallyfox-menubar";
  return std::nullopt;
}

std::optional<std::string> folder_unusable(const std::filesystem::path& folder) {
  // A missing folder is usable when the nearest folder above it that exists lets it be made.
  std::filesystem::path at = folder;
  // A folder that exists must be readable, writable and enterable. Once the walk has moved to a
  // parent, write and enter are enough to make the missing one.
  int need = R_OK | W_OK | X_OK;
  struct stat st {};
  while (::stat(at.c_str(), &st) != 0) {
    const int err = errno;
    // Only a missing name sends the walk upwards; other errors are the answer themselves.
    if (err != ENOENT || at == at.root_path() || at == ".") return std::string(std::strerror(err));
    // A relative path runs out of parents: `a/b` goes to `a` and then to `.`.
    at = at.has_parent_path() ? at.parent_path() : std::filesystem::path(".");
    need = W_OK | X_OK;
  }
  if (!S_ISDIR(st.st_mode)) return at.string() + " is not a folder";
  if (::access(at.c_str(), need) != 0)
    return at == folder ? std::string(std::strerror(errno))
                        : "cannot be made in " + at.string() + ": " + std::strerror(errno);
  return std::nullopt;
}

std::optional<OthersFolder> folder_of_another_user() {
  const uid_t us = ::geteuid();
  for (const Folder& folder : {home_dir(), roaming_data_dir(), local_data_dir()}) {
    if (!folder) continue;
    std::filesystem::path at = *folder;
    struct stat st {};
    bool found = false;
    while (!(found = ::stat(at.c_str(), &st) == 0)) {
      // The root is its own parent, which ends the climb. Another error, such as a denied lookup,
      // skips this folder.
      if (errno != ENOENT || at == at.parent_path()) break;
      at = at.parent_path();
    }
    // Names the folder asked about even when the owner was read further up: if /srv/x/conf is
    // missing and /srv/x is another user's, the answer is /srv/x/conf with the owner of /srv/x.
    if (found && st.st_uid != us) return OthersFolder{*folder, st.st_uid, st.st_gid};
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> owned_by_others(const std::vector<std::filesystem::path>& paths,
                                                   const std::filesystem::path& home) {
  const uid_t us = ::geteuid();
  // Compares by name alone, without touching the disk. /h/a/b lies within /h/a, /h/c does not (its
  // relative path starts with `..`), and a folder lies within itself.
  auto within = [](const std::filesystem::path& p, const std::filesystem::path& folder) {
    const auto rel = p.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
  };
  std::vector<std::filesystem::path> found;
  // Keeps `found` free of nesting and duplicates: a path below a listed one is dropped, and a new
  // outer path removes the inner ones listed earlier.
  auto note = [&](const std::filesystem::path& p) {
    for (const auto& f : found)
      if (within(p, f)) return;
    std::erase_if(found, [&](const auto& f) { return within(f, p); });
    found.push_back(p);
  };
  // Counted across all `paths` together, so the limit holds for the whole call.
  std::size_t looked = 0;
  for (const auto& path : paths) {
    // A folder of another user's on the way from the home folder stands in the way as well.
    std::vector<std::filesystem::path> way;
    if (const auto below = path.lexically_relative(home); within(path, home) && below != ".") {
      std::filesystem::path at = home;
      // With home /h and path /h/.config/app, this checks /h/.config and then /h/.config/app. The
      // home folder itself is not checked.
      for (const auto& part : below) way.push_back(at /= part);
    } else {
      way.push_back(path);
    }
    struct stat st {};
    bool theirs = false, there = true;
    for (const auto& at : way) {
      if (::lstat(at.c_str(), &st) != 0) {
        there = false;
        break;
      }
      // A link is judged by what it leads to, on the way further down.
      if (!S_ISLNK(st.st_mode) && st.st_uid != us) {
        note(at);
        theirs = true;
        break;
      }
    }
    // `way` ends with `path`, so `st` now describes the path itself. A link fails the S_ISDIR test
    // and is not entered.
    if (!there || theirs || !S_ISDIR(st.st_mode)) continue;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             path, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator() && looked < kMostEntriesLooked;
         it.increment(ec), ++looked) {
      struct stat entry {};
      if (::lstat(it->path().c_str(), &entry) != 0 || S_ISLNK(entry.st_mode) || entry.st_uid == us) continue;
      note(it->path());
      it.disable_recursion_pending();
    }
  }
  return found;
}

std::optional<UserEntry> user_entry(uid_t uid) {
  // The strings of `pw` live in this buffer, so the name is copied out before returning. An entry
  // too large for it counts as none.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return UserEntry{found->pw_name ? found->pw_name : "", found->pw_gid};
}

}  // namespace platform
