#include "update/fetch.h"

#include "http/http.h"

namespace update {
namespace {

constexpr int kMaxRedirects = 5;

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The Location answer made absolute against the URL that answered it.
std::string resolve(const std::string& base, const std::string& location) {
  if (location.rfind("//", 0) == 0) return base.substr(0, base.find(':') + 1) + location;
  if (location.find("://") != std::string::npos) return location;
  auto host_start = base.find("://");
  if (host_start == std::string::npos) return location;
  auto path_start = base.find('/', host_start + 3);
  std::string origin = base.substr(0, path_start);
  if (location.rfind('/', 0) == 0) return origin + location;
  std::string path = path_start == std::string::npos ? "/" : base.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

}  // namespace

// Redirects are followed here, not by the client: release downloads on the code-hosting
// service answer with a redirect to its storage host, another origin. That is safe for update
// traffic: every hop is https, no credential is ever sent, headers stay on their origin, and
// the package is checked against the updater key before use.
runtime::Result<Fetched> fetch(const FetchRequest& r) {
  http::Options o;
  o.timeout = r.timeout;
  o.stall_limit = r.stall_limit;
  o.max_body = r.cap;
  o.ca_file = r.ca_file;
  o.redirects = http::Redirects::none;
  http::Client client(o);
  const auto deadline = std::chrono::steady_clock::now() + r.timeout;
  http::Request req;
  req.url = r.url;
  req.headers = r.headers;
  for (int hops = 0;; ++hops) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return runtime::fail("request timed out");
    req.timeout = left;
    auto got = client.send(req);
    if (!got) return std::move(got).take_error();
    auto location = got->header("location");
    if (!is_redirect(got->status) || !location || location->empty())
      return Fetched{got->status, std::move(got->body), got->truncated};
    std::string next = resolve(req.url, *location);
    if (!http::is_https(next)) return runtime::fail("refusing a redirect that is not https");
    if (hops >= kMaxRedirects) return runtime::fail("too many redirects");
    if (!http::same_origin(req.url, next)) req.headers.clear();
    req.url = std::move(next);
  }
}

}  // namespace update
