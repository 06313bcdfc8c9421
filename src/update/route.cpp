/*
 * Gathers facts about the running executable and turns them into an update route. The probe
 * resolves the executable, tests the updater key, and compares the install folder with the list in
 * its marker file. choose_route is a pure decision over those facts, so it can be exercised
 * without a real installation. A fact that cannot be established stays false, which leads away
 * from the one-click route.
 */
#include "update/route.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "update/verify.h"

namespace update {
namespace {

namespace fs = std::filesystem;

// Compares text after normalizing, without touching the disk. The slash test keeps "/usr2/app"
// from counting as under "/usr"; the root itself does not count either.
bool under(const fs::path& p, std::string_view root) {
  std::string s = p.lexically_normal().string();
  return s.size() > root.size() && s.compare(0, root.size(), root) == 0 && s[root.size()] == '/';
}

// A variable set to an empty value counts as unset.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// A relative path of plain parts; a folder's may end in "/".
bool valid_list_path(std::string_view line) {
  if (line.empty() || line.front() == '/') return false;
  // Removes just one slash, so "share/" passes while "share//" fails on its empty last part.
  if (line.back() == '/') line.remove_suffix(1);
  while (true) {
    auto slash = line.find('/');
    auto part = line.substr(0, slash);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos ||
        part.find('\r') != std::string_view::npos)
      return false;
    if (slash == std::string_view::npos) return true;
    line.remove_prefix(slash + 1);
  }
}

std::optional<std::string> read_marker(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads one byte past the cap so that parse_install_list can tell an oversized marker from one
  // that fits exactly.
  std::string text(kInstallListCap + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Tests only bad(), because a file shorter than the buffer also sets the fail bit; gcount() then
  // gives the true length.
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

std::optional<std::set<std::string>> parse_install_list(std::string_view text) {
  if (text.size() > kInstallListCap) return std::nullopt;
  std::set<std::string> listed;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    // One bad line rejects the whole list. That includes CRLF text, since "\r" is refused in a
    // path.
    if (!valid_list_path(line)) return std::nullopt;
    listed.emplace(line);
    // Adds the folders above: "a/b/c.txt" also lists "a/" and "a/b/". The bound skips a trailing
    // slash, as that line is already in the set.
    for (auto slash = line.find('/'); slash != std::string_view::npos && slash + 1 < line.size();
         slash = line.find('/', slash + 1))
      listed.emplace(line.substr(0, slash + 1));
  }
  if (listed.empty()) return std::nullopt;
  return listed;
}

// Writes the paths unchecked and without their parent folders, which parse_install_list adds when
// reading.
std::string install_list_text(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) out += p + "\n";
  return out;
}

runtime::Status folder_holds_only_package(const fs::path& folder) {
  const std::string where = folder.string();
  std::error_code ec;
  std::optional<std::set<std::string>> listed;
  // symlink_status makes a marker that is itself a link count as no marker.
  if (fs::is_regular_file(fs::symlink_status(folder / kTarballMarker, ec)))
    if (auto text = read_marker(folder / kTarballMarker)) listed = parse_install_list(*text);
  if (!listed)
    return runtime::fail(where + " has no " + std::string(kTarballMarker) +
                         " listing what the package installed.");
  // Links are not followed, and neither they nor devices are ever listed: the package holds none.
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    auto type = it->symlink_status(ec).type();
    // A failed status or step leaves `ec` set and ends the walk, so the check after the loop
    // reports it rather than passing a folder that was only partly read.
    if (ec) break;
    std::string rel = it->path().lexically_relative(folder).string();
    if (type == fs::file_type::directory) {
      // The slash matches the list's form, so a regular file named "share" does not pass for a
      // listed "share/".
      rel += "/";
    } else if (type != fs::file_type::regular) {
      return runtime::fail(where + " holds " + rel + ", which did not come with TallyFox.");
    }
    if (rel == kTarballMarker) continue;
    // The test goes one way: a listed path missing from disk is not reported.
    if (!listed->count(rel))
      return runtime::fail(where + " holds " + rel + ", which did not come with TallyFox.");
  }
  if (ec) return runtime::fail("Cannot read " + where + ": " + ec.message());
  return {};
}

InstallRoute choose_route(const RouteFacts& f) {
  // Tested first, so a package-managed copy stays "store" even when the one-click conditions hold.
  if (f.flatpak || f.snap || under(f.executable, "/usr") || under(f.executable, "/opt"))
    return InstallRoute::store;
  if (f.key_usable && f.folder_is_package && f.folder_writable) return InstallRoute::oneClick;
  return InstallRoute::manual;
}

RouteFacts probe_route_facts(std::string_view updater_pubkey) {
  RouteFacts f;
  std::error_code ec;
  f.flatpak = env_set("FLATPAK_ID") || std::filesystem::exists("/.flatpak-info", ec);
  f.snap = env_set("SNAP");
  f.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  f.key_usable = parse_public_key(updater_pubkey).ok();
  // With no resolved path the folder facts keep their false defaults, and the route can no longer
  // be one-click.
  if (!f.executable.empty()) {
    auto folder = f.executable.parent_path();
    // The parent counts too, because exchanging a folder changes entries in its parent.
    f.folder_writable =
        ::access(folder.c_str(), W_OK) == 0 && ::access(folder.parent_path().c_str(), W_OK) == 0;
    f.folder_is_package = folder_holds_only_package(folder).ok();
  }
  return f;
}

}  // namespace update
