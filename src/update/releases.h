#pragma once
// The code-hosting service's releases list: the query, its two records and the rules that pick the
// newest app and tool versions from it.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"
#include "update/status.h"

namespace update {

struct GitHubAsset {
  std::string name;
};
struct GitHubRelease {
  std::string tag_name;
  std::vector<GitHubAsset> assets;
};

inline constexpr std::size_t kReleasesBodyCap = 4194304;
inline constexpr std::string_view kUnexpectedJson = "GitHub returned unexpected JSON";
inline constexpr std::string_view kReleasesTooLarge = "The releases response was larger than expected.";

struct ReleasesQuery {
  std::string api_base;  // the REST interface's origin, no trailing slash
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds stall_limit{30000};
};

std::string releases_url(std::string_view api_base);
runtime::Result<std::vector<GitHubRelease>> parse_releases(std::string_view body);
runtime::Result<std::vector<GitHubRelease>> fetch_releases(const ReleasesQuery& query);

// The version named by the first release (list order) of `names`' tag prefix carrying a package
// and its ".sha256" beside it; taken from the package's name, not the tag.
std::optional<std::string> latest_app_from_releases(const std::vector<GitHubRelease>& list,
                                                    const Names& names);
// The first tag beginning with "v", every leading "v" removed.
std::optional<std::string> latest_cli_from_releases(const std::vector<GitHubRelease>& list);

}  // namespace update
