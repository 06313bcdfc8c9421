#pragma once
// How this installation updates itself. Package-managed copies (Flatpak, Snap, or an executable
// under /usr or /opt, which apt owns) are left to their package manager: "store". A tarball
// install the user can write, built with a real updater key, updates itself: "oneClick". Anything
// else points the user at the release page: "manual".
#include <filesystem>
#include <string_view>

#include "update/status.h"

namespace update {

// The file a release tarball ships beside the executable; its presence marks a tarball install.
inline constexpr std::string_view kTarballMarker = ".tallyfox-tarball-install";

struct RouteFacts {
  bool flatpak = false;
  bool snap = false;
  std::filesystem::path executable;  // absolute, links resolved
  bool key_usable = false;           // the updater key parses as a minisign public key
  bool marker_present = false;       // kTarballMarker beside the executable
  bool folder_writable = false;      // the executable's folder and its parent
};

InstallRoute choose_route(const RouteFacts& facts);

// The facts of this process: $FLATPAK_ID or /.flatpak-info, $SNAP, /proc/self/exe, the key.
RouteFacts probe_route_facts(std::string_view updater_pubkey);

}  // namespace update
