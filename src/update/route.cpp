#include "update/route.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "update/verify.h"

namespace update {
namespace {

bool under(const std::filesystem::path& p, std::string_view root) {
  std::string s = p.lexically_normal().string();
  return s.size() > root.size() && s.compare(0, root.size(), root) == 0 && s[root.size()] == '/';
}

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

InstallRoute choose_route(const RouteFacts& f) {
  if (f.flatpak || f.snap || under(f.executable, "/usr") || under(f.executable, "/opt"))
    return InstallRoute::store;
  if (f.key_usable && f.marker_present && f.folder_writable) return InstallRoute::oneClick;
  return InstallRoute::manual;
}

RouteFacts probe_route_facts(std::string_view updater_pubkey) {
  RouteFacts f;
  std::error_code ec;
  f.flatpak = env_set("FLATPAK_ID") || std::filesystem::exists("/.flatpak-info", ec);
  f.snap = env_set("SNAP");
  f.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  f.key_usable = parse_public_key(updater_pubkey).ok();
  if (!f.executable.empty()) {
    auto folder = f.executable.parent_path();
    f.marker_present = std::filesystem::is_regular_file(folder / kTarballMarker, ec);
    f.folder_writable =
        ::access(folder.c_str(), W_OK) == 0 && ::access(folder.parent_path().c_str(), W_OK) == 0;
  }
  return f;
}

}  // namespace update
