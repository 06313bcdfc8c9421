// One GET of the Claude OAuth usage endpoint with the sign-in's bearer token.
#include <string>

#include "cli/cli.h"
#include "http/http.h"
#include "plan/plan.h"
#include "runtime/utf8.h"

namespace plan {
namespace {

constexpr const char* kUsagePath = "/api/oauth/usage";
constexpr std::chrono::seconds kConnectLimit{30};
constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
constexpr const char* kDecodeFailed = "Decode failed: ";
constexpr const char* kUndecodable = "error decoding response body";
// Never the token itself: the text reaches the page.
constexpr const char* kUnusableToken =
    "The Claude sign-in token holds a line break or a NUL character and cannot be sent; run `claude login` "
    "to sign in again.";

// The transport of one request: a client of its own, redirects followed only within the same
// https origin (the token never travels anywhere else), a limit on the whole request and a cap
// on the body it keeps.
runtime::Result<http::Response> transport(const OAuthEndpoint& endpoint, const std::string& token) {
  http::Options options;
  options.timeout = endpoint.timeout;
  options.connect_timeout = kConnectLimit;
  options.ca_file = endpoint.ca_file;
  options.redirects = http::Redirects::same_origin;
  options.max_body = kMaxBodyBytes;
  http::Client client(options);
  http::Request request;
  request.url = endpoint.origin + kUsagePath;
  request.headers = {{"Authorization", "Bearer " + token},
                     {"Accept", "application/json"},
                     {"anthropic-beta", "oauth-2025-04-20"},
                     {"User-Agent", "claude-code/2.1.0"}};
  return client.exchange(request);
}

runtime::Result<std::optional<UsageWindow>> decode_window(const json::Value& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::optional<UsageWindow>();
  if (!it->is_object()) return runtime::fail("invalid type, expected struct Window");
  UsageWindow w;
  if (auto u = it->find("utilization"); u != it->end() && !u->is_null()) {
    if (!u->is_number()) return runtime::fail("invalid type for utilization in struct Window");
    w.utilization = u->get<double>();
  }
  if (auto r = it->find("resets_at"); r != it->end() && !r->is_null()) {
    if (!r->is_string()) return runtime::fail("invalid type for resets_at in struct Window");
    w.resets_at = r->get<std::string>();
  }
  return std::optional<UsageWindow>(std::move(w));
}

}  // namespace

OAuthEndpoint default_oauth_endpoint() { return OAuthEndpoint{TALLYFOX_CLAUDE_API_ORIGIN, std::nullopt}; }

std::string body_excerpt(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (chars == limit) return std::string(text.substr(0, i)) + "...";
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = b < 0x80 ? 1 : runtime::utf8_sequence_length(text, i);
    i += n ? n : 1;
    ++chars;
  }
  return std::string(text);
}

std::string usage_error_text(const UsageError& error) {
  switch (error.kind) {
    case UsageError::Kind::unauthorized:
      return kUnauthorized;
    case UsageError::Kind::http:
      return "Usage fetch failed (" + std::to_string(error.status) + ")" + error.excerpt;
    case UsageError::Kind::other:
      break;
  }
  return error.message;
}

runtime::Result<UsageResponse> decode_usage_response(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return runtime::fail(parsed.error());
  if (!parsed->is_object()) return runtime::fail("invalid type, expected struct UsageResponse");
  UsageResponse r;
  const std::pair<const char*, std::optional<UsageWindow>*> members[] = {
      {"five_hour", &r.five_hour},
      {"seven_day", &r.seven_day},
      {"seven_day_opus", &r.seven_day_opus},
      {"seven_day_sonnet", &r.seven_day_sonnet}};
  for (auto [key, slot] : members) {
    auto w = decode_window(*parsed, key);
    if (!w) return runtime::fail(w.error());
    *slot = std::move(*w);
  }
  return r;
}

UsageResult fetch_oauth_usage(const OAuthEndpoint& endpoint, const std::string& access_token) {
  // The client refuses such a header too; asking first lets the text say what is wrong.
  if (!http::header_text_ok(access_token)) return UsageError{UsageError::Kind::other, 0, {}, kUnusableToken};
  auto reply = transport(endpoint, access_token);
  if (!reply) return UsageError{UsageError::Kind::other, 0, {}, reply.error()};
  // A body cut short keeps the status: the headers decide, the broken body only loses its text.
  const bool body_lost = !reply->transfer_error.empty();
  if (reply->status == 401) return UsageError{UsageError::Kind::unauthorized};
  if (reply->status >= 200 && reply->status < 300) {
    if (body_lost) return UsageError{UsageError::Kind::other, 0, {}, kDecodeFailed + reply->transfer_error};
    if (reply->truncated)
      return UsageError{UsageError::Kind::other,
                        0,
                        {},
                        std::string(kDecodeFailed) + "response body is larger than " +
                            std::to_string(kMaxBodyBytes) + " bytes"};
    auto decoded = decode_usage_response(reply->body);
    // The reader's own detail stays out of the text.
    if (!decoded)
      return UsageError{UsageError::Kind::other, 0, {}, std::string(kDecodeFailed) + kUndecodable};
    return std::move(*decoded);
  }
  UsageError e{UsageError::Kind::http, static_cast<std::uint16_t>(reply->status), {}, {}};
  if (body_lost) return e;  // a body that cannot be read gives no excerpt
  std::string text = cli::to_valid_utf8(reply->body);
  if (!text.empty()) e.excerpt = ": " + body_excerpt(text, kExcerptChars);
  return e;
}

}  // namespace plan
