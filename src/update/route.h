#pragma once
// How this installation updates itself. Package-managed copies (Flatpak, Snap, or an executable
// under /usr or /opt, which apt owns) are left to their package manager: "store". A tarball
// install the user can write, built with a real updater key, whose folder holds nothing but what
// the package put there, updates itself: "oneClick". Anything else points the user at the release
// page: "manual".
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"
#include "update/status.h"

namespace update {

// The file a release tarball ships beside the executable. It marks a tarball install and lists
// what the package installs: one path a line (LF), relative to the install folder, a folder's
// path ending in "/". Folders that hold a listed path count as listed. The marker need not list
// itself. An empty or malformed marker is a marker without a list.
inline constexpr std::string_view kTarballMarker = ".tallyfox-tarball-install";
inline constexpr std::size_t kInstallListCap = 1024 * 1024;  // bytes of the marker

// The listed paths with every folder above them ("share/", "share/version.txt"); none when the
// text is not a list.
std::optional<std::set<std::string>> parse_install_list(std::string_view text);

// The marker's text for these paths (tests and benches make their packages with it).
std::string install_list_text(const std::vector<std::string>& paths);

// Whether `folder` holds nothing but its marker and what the marker lists, at any depth: the
// swap exchanges the whole folder, so anything else in it would be lost. The error says why not.
runtime::Status folder_holds_only_package(const std::filesystem::path& folder);

struct RouteFacts {
  bool flatpak = false;
  bool snap = false;
  std::filesystem::path executable;  // absolute, links resolved
  bool key_usable = false;           // the updater key parses as a minisign public key
  bool folder_is_package = false;    // folder_holds_only_package of the executable's folder
  bool folder_writable = false;      // the executable's folder and its parent
};

InstallRoute choose_route(const RouteFacts& facts);

// The facts of this process: $FLATPAK_ID or /.flatpak-info, $SNAP, /proc/self/exe, the key.
RouteFacts probe_route_facts(std::string_view updater_pubkey);

}  // namespace update
