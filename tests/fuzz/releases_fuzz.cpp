// The update check's readers of remote text: the releases list and the signed update feed, and
// the version comparison their versions go through. A version picked from the list names a package
// that is in it, with its checksum beside it; the comparison is a strict order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/same_json.h"
#include "update/app_update.h"
#include "update/releases.h"
#include "update/status.h"

namespace {

void check_app_pick(const std::vector<update::GitHubRelease>& list, const update::Names& names) {
  auto picked = update::latest_app_from_releases(list, names);
  if (!picked) return;
  std::string package = names.package_prefix + *picked + names.package_suffix;
  bool found = false;
  for (const auto& rel : list) {
    if (!rel.tag_name.starts_with(names.tag_prefix)) continue;
    bool has_package = false, has_sum = false;
    for (const auto& a : rel.assets) {
      has_package = has_package || a.name == package;
      has_sum = has_sum || a.name == package + ".sha256";
    }
    found = found || (has_package && has_sum);
  }
  fuzz::expect(found, "the picked version names no package with its checksum");
}

void check_order(std::string_view a, std::string_view b) {
  fuzz::expect(!update::is_newer(a, a), "a version is newer than itself");
  fuzz::expect(!(update::is_newer(a, b) && update::is_newer(b, a)),
               "two versions are each newer than the other");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto list = update::parse_releases(text)) {
    check_app_pick(*list, update::linux_names());
    check_app_pick(*list, update::windows_names());
    if (auto cli = update::latest_cli_from_releases(*list)) {
      fuzz::expect(!cli->starts_with("v"), "the tool's version keeps a leading v");
      check_order(*cli, "1.4.2");
    }
    for (std::size_t i = 0; i + 1 < list->size() && i < 8; ++i)
      check_order((*list)[i].tag_name, (*list)[i + 1].tag_name);
  }
  if (auto feed = update::parse_feed(text, update::feed_platform())) {
    check_order(feed->version, "0.9.28");
    check_order(feed->version, text.substr(0, 12));
  }
  auto cut = text.find('\n');
  if (cut != std::string_view::npos) check_order(text.substr(0, cut), text.substr(cut + 1));
  return 0;
}
