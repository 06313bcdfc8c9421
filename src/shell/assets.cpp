/*
 * Turns a request path into a ready response from the table of compressed files. answer_asset
 * leads: resolve_asset_key picks a key that exists, brotli_decompress unpacks its bytes,
 * content_type_for labels them, and for HTML csp_with_hashes adds the hash sources to the
 * configured policy. Paths are only ever looked up in the table, never on disk, and a path that
 * names no file falls back to the main page.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <sstream>

namespace shell {
namespace {

// Decodes in a single pass, so "a%20b" gives a space (2 * 16 + 0 = 32) while "%2541" becomes "%41"
// and is not decoded again. A "%" without two hex digits after it is kept as it stands.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 &&
        hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Compares the end of the key exactly, case included.
std::string content_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  return "text/html";  // the page answers every path that names no file
}

}  // namespace

std::optional<std::string> resolve_asset_key(const AssetTable& table, std::string_view raw) {
  std::string path(raw);
  // Cut before decoding, so an escaped "?" or "#" (%3F, %23) stays part of the name instead of
  // starting a query.
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  if (!path.empty() && path.back() == '/') path.pop_back();
  // Decoded before the split below, so an escaped slash separates components just like a plain
  // one.
  path = percent_decode(path);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  // Components split at "/" or "\", empty ones dropped.
  std::string key;
  std::string part;
  // Puts the slash before each component, which gives keys the leading "/" the table uses:
  // "docs//a.js" becomes "/docs/a.js". A ".." gets no special meaning and is just another name to
  // look up.
  auto flush = [&] {
    if (!part.empty()) key += "/" + part;
    part.clear();
  };
  for (char c : path) {
    if (c == '/' || c == '\\') flush();
    else part += c;
  }
  flush();
  // The first hit wins. "/docs/" has become "/docs" by now, so the order is "/docs", "/docs.html",
  // "/docs/index.html", then "/index.html".
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")})
    if (table.assets.count(candidate)) return candidate;
  return std::nullopt;
}

std::optional<std::string> brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return std::nullopt;
  std::string out;
  size_t avail_in = compressed.size();
  auto next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  // Starts at this value only to enter the loop.
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  uint8_t buffer[65536];
  // Each pass empties up to 64 KiB of output, so 150000 bytes take at least three. The whole input
  // is offered at once, so a decoder that asks for more has been given a truncated stream; that
  // ends the loop and counts as failure, as does empty input.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t avail_out = sizeof buffer;
    uint8_t* next_out = buffer;
    r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
  }
  BrotliDecoderDestroyInstance(s);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string csp_with_hashes(std::string_view configured, const std::vector<CspHashSource>& hashes) {
  // A vector rather than a map, so the directives come out in the order they were configured.
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  std::stringstream ss{std::string(configured)};
  std::string chunk;
  while (std::getline(ss, chunk, ';')) {
    std::stringstream words(chunk);
    std::string name, w;
    // Skips blank pieces, such as the one after a trailing ";".
    if (!(words >> name)) continue;
    std::vector<std::string> sources;
    while (words >> w) sources.push_back(w);
    directives.emplace_back(name, std::move(sources));
  }
  auto extend = [&](const char* name, CspHashSource::Kind kind) {
    std::vector<std::string> add;
    for (const auto& h : hashes)
      if (h.kind == kind) add.push_back(h.text);
    // Without hashes of this kind the directive is left exactly as configured, and is not created
    // either.
    if (add.empty()) return;
    auto it = std::find_if(directives.begin(), directives.end(), [&](auto& d) { return d.first == name; });
    if (it == directives.end()) {
      directives.emplace_back(name, std::vector<std::string>{});
      // emplace_back may move the elements, so the iterator is taken afresh. With "default-src
      // 'none'" and one script hash H, the result is "default-src 'none'; script-src 'self' H".
      it = directives.end() - 1;
    }
    if (std::find(it->second.begin(), it->second.end(), "'self'") == it->second.end())
      it->second.push_back("'self'");
    for (auto& a : add) it->second.push_back(a);
  };
  extend("script-src", CspHashSource::Kind::Script);
  extend("style-src", CspHashSource::Kind::Style);
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

std::optional<AssetResponse> answer_asset(const AssetTable& table, std::string_view path,
                                          std::string_view configured_csp) {
  auto key = resolve_asset_key(table, path);
  if (!key) return std::nullopt;
  // at() cannot throw here, since resolve_asset_key only returns keys it found in the table.
  auto bytes = brotli_decompress(table.assets.at(*key));
  if (!bytes) return std::nullopt;
  AssetResponse r;
  r.key = *key;
  r.bytes = std::move(*bytes);
  // The type follows the key answered, so a fallback to the page is always served as HTML.
  r.content_type = content_type_for(*key);
  if (key->size() >= 5 && key->substr(key->size() - 5) == ".html") {
    // A copy, so one page's hashes never end up in the shared global list.
    std::vector<CspHashSource> hashes = table.global_hashes;
    if (auto it = table.page_hashes.find(*key); it != table.page_hashes.end())
      hashes.insert(hashes.end(), it->second.begin(), it->second.end());
    r.csp = csp_with_hashes(configured_csp, hashes);
  }
  return r;
}

}  // namespace shell
