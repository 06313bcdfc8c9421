#pragma once
// The embedded front end: Brotli-compressed files by key, and the CSP hash sources of the build.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct CspHashSource {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string text;  // complete source, quotes included: 'sha256-…'
};

struct AssetTable {
  std::map<std::string, std::string_view> assets;  // key ("/index.html") -> Brotli stream
  std::vector<CspHashSource> global_hashes;
  std::map<std::string, std::vector<CspHashSource>> page_hashes;
};

struct AssetResponse {
  std::string key;
  std::string bytes;         // decompressed
  std::string content_type;  // from the requested path's extension
  std::optional<std::string> csp;  // HTML answers only
};

// The table compiled into this program.
const AssetTable& embedded_assets();

// The key a request path resolves to, trying key, key.html, key/index.html, then /index.html.
std::optional<std::string> resolve_asset_key(const AssetTable& table, std::string_view path);

// Finds, decompresses and labels the asset for a request path; nothing when even the page is missing.
std::optional<AssetResponse> answer_asset(const AssetTable& table, std::string_view path,
                                          std::string_view configured_csp);

// The configured policy with script-src/style-src extended by 'self' and the page's hash sources.
std::string csp_with_hashes(std::string_view configured, const std::vector<CspHashSource>& hashes);

std::optional<std::string> brotli_decompress(std::string_view compressed);

}  // namespace shell
