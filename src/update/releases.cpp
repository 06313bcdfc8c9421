/*
 * Asks GitHub for one page of releases and picks the newest app and command-line tool versions
 * from it. fetch_releases runs the request and hands a good body to parse_releases, which reduces
 * it to tags and asset names. The two pickers then work on that list without further requests.
 * They trust its order: the first match wins, and versions are never compared.
 */
#include "update/releases.h"

#include "json/json.h"
#include "update/fetch.h"

namespace update {

std::string releases_url(std::string_view api_base) {
  return std::string(api_base) + "/repos/ravelinworks/tallyfox/releases?per_page=20";
}

// All or nothing: one malformed release or asset fails the whole list, so a picker never sees a
// partial one. A release without "assets" is accepted and gets an empty list.
runtime::Result<std::vector<GitHubRelease>> parse_releases(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_array()) return runtime::fail(std::string(kUnexpectedJson));
  std::vector<GitHubRelease> out;
  for (const auto& r : *parsed) {
    if (!r.is_object()) return runtime::fail(std::string(kUnexpectedJson));
    auto tag = r.find("tag_name");
    if (tag == r.end() || !tag->is_string()) return runtime::fail(std::string(kUnexpectedJson));
    GitHubRelease rel{tag->get<std::string>(), {}};
    if (auto assets = r.find("assets"); assets != r.end()) {
      if (!assets->is_array()) return runtime::fail(std::string(kUnexpectedJson));
      for (const auto& a : *assets) {
        if (!a.is_object()) return runtime::fail(std::string(kUnexpectedJson));
        auto name = a.find("name");
        if (name == a.end() || !name->is_string()) return runtime::fail(std::string(kUnexpectedJson));
        rel.assets.push_back({name->get<std::string>()});
      }
    }
    out.push_back(std::move(rel));
  }
  return out;
}

runtime::Result<std::vector<GitHubRelease>> fetch_releases(const ReleasesQuery& q) {
  FetchRequest r;
  r.url = releases_url(q.api_base);
  r.headers = {{"User-Agent", "tallyfox-menubar-updater"}, {"Accept", "application/vnd.github+json"}};
  r.cap = kReleasesBodyCap;
  r.timeout = q.timeout;
  r.stall_limit = q.stall_limit;
  r.ca_file = q.ca_file;
  auto got = fetch(r);
  if (!got) return std::move(got).take_error();
  // The status first: an error page over the cap is still an error page.
  if (got->status < 200 || got->status > 299)
    return runtime::fail("GitHub returned HTTP " + std::to_string(got->status) + ".");
  if (got->over_cap) return runtime::fail(std::string(kReleasesTooLarge));
  return parse_releases(got->body);
}

namespace {
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
}  // namespace

std::optional<std::string> latest_app_from_releases(const std::vector<GitHubRelease>& list, const Names& n) {
  for (const auto& rel : list) {
    if (!starts_with(rel.tag_name, n.tag_prefix)) continue;
    const GitHubAsset* package = nullptr;
    for (const auto& a : rel.assets) {
      // The length test stops prefix and suffix from overlapping in a short name, which would make
      // the subtraction below wrap.
      if (a.name.size() >= n.package_prefix.size() + n.package_suffix.size() &&
          starts_with(a.name, n.package_prefix) && ends_with(a.name, n.package_suffix)) {
        package = &a;
        break;
      }
    }
    // Only the first matching package of a release is considered. If it, or its checksum file, is
    // absent, the search moves on to the next release in the list.
    if (!package) continue;
    std::string sum = package->name + ".sha256";
    for (const auto& a : rel.assets) {
      if (a.name == sum)
        return package->name.substr(n.package_prefix.size(),
                                    package->name.size() - n.package_prefix.size() - n.package_suffix.size());
    }
  }
  return std::nullopt;
}

std::optional<std::string> latest_cli_from_releases(const std::vector<GitHubRelease>& list) {
  for (const auto& rel : list) {
    // App tags such as "linux-v1.4.0" are passed over because they do not start with "v".
    if (rel.tag_name.empty() || rel.tag_name[0] != 'v') continue;
    auto i = rel.tag_name.find_first_not_of('v');
    // "vv1.2.0" gives "1.2.0". A tag of nothing but "v" gives an empty string, which still ends
    // the search.
    return i == std::string::npos ? std::string() : rel.tag_name.substr(i);
  }
  return std::nullopt;
}

}  // namespace update
