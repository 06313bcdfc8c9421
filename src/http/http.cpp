#include "http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <tuple>
#include <vector>

namespace http {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kNotHttps = "refusing a request that is not https";
constexpr const char* kTimedOut = "request timed out";
constexpr const char* kBadHeader = "refusing a request header that holds a line break or a NUL character";
constexpr std::size_t kBodyStep = 16 * 1024;  // the smallest room a body grows to

// What one transfer collects, and when the last byte of it arrived.
struct Sink {
  Response* response;
  std::size_t cap;
  std::chrono::milliseconds stall_limit;
  SteadyClock::time_point last_byte = SteadyClock::now();
  bool stalled = false;
  long status_line = 0;       // the status of the last status line seen
  bool headers_done = false;  // the final response's header block has ended
};

// The announced length, when it is a plain number.
std::optional<std::size_t> content_length(const Response& response) {
  auto value = response.header("content-length");
  if (!value || value->empty() || value->size() > 18 ||
      value->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return static_cast<std::size_t>(std::stoull(*value));
}

// Room for `need` bytes, never more than the cap: left to itself a string doubles past the cap
// and holds the old copy while it moves, about twice the cap for a body that never ends. The
// steps are the cap's halves, so the last move copies at most half of it.
void make_room(std::string& body, std::size_t need, std::size_t cap) {
  if (need <= body.capacity()) return;
  std::size_t room = cap;
  while (room / 2 >= need && room / 2 >= kBodyStep) room /= 2;
  std::string grown;
  grown.reserve(room);
  grown.append(body);
  body.swap(grown);
}

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  sink->last_byte = SteadyClock::now();
  std::string& body = sink->response->body;
  if (body.empty() && body.capacity() < sink->cap) {
    auto announced = content_length(*sink->response);
    if (announced && *announced <= sink->cap) body.reserve(*announced);
  }
  std::size_t take = std::min(n, sink->cap - body.size());
  make_room(body, body.size() + take, sink->cap);
  body.append(data, take);
  if (take < n) {
    // Keep what fits: the status and the first bytes still tell the caller what went wrong.
    sink->response->truncated = true;
    return 0;  // aborts the transfer
  }
  return n;
}

size_t write_header(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  sink->last_byte = SteadyClock::now();
  auto& headers = sink->response->headers;
  std::string line(data, size * count);
  auto colon = line.find(':');
  if (line.rfind("HTTP/", 0) == 0) {
    headers.clear();  // a new response (after 100 Continue)
    sink->headers_done = false;
    auto space = line.find(' ');
    sink->status_line = space == std::string::npos ? 0 : std::atol(line.c_str() + space + 1);
  } else if (line == "\r\n" || line == "\n") {
    // The blank line after an informational response's headers announces another response.
    if (sink->status_line >= 200) sink->headers_done = true;
  } else if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    auto first = value.find_first_not_of(" \t");
    auto last = value.find_last_not_of(" \t\r\n");
    value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    headers.emplace_back(std::move(name), std::move(value));
  }
  return size * count;
}

int check_stall(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->stall_limit.count() > 0 && SteadyClock::now() - sink->last_byte > sink->stall_limit) {
    sink->stalled = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Origin out;
  for (auto [part, field, flags] :
       {std::tuple{CURLUPART_SCHEME, &out.scheme, 0u}, std::tuple{CURLUPART_HOST, &out.host, 0u},
        std::tuple{CURLUPART_PORT, &out.port, unsigned(CURLU_DEFAULT_PORT)}}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    *field = lower(text);
    curl_free(text);
  }
  return out;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool header_text_ok(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string scheme(url.substr(0, 8));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme == "https://";
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

namespace {

// One lock per kind of shared data, as libcurl asks: it may hold one kind while taking another.
struct ShareLocks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ShareLocks*>(user)->locks.at(data).lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<ShareLocks*>(user)->locks.at(data).unlock();
}

struct EasyCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

// Idle transfer handles kept for the next request; more than this many at once are let go.
constexpr std::size_t kIdleHandles = 4;

}  // namespace

// Connections are reused through the transfer handles: each keeps the connections its last
// request left open, and a request takes an idle handle before making a new one. (libcurl
// documents its shared connection cache as unsafe between concurrent threads in the versions we
// build on, so only the DNS cache and the TLS sessions go through the share.)
struct Client::Impl {
  Options options;
  CURLSH* share = nullptr;
  ShareLocks share_locks;
  std::mutex idle_mutex;
  std::vector<Easy> idle;

  Easy take() {
    {
      std::lock_guard g(idle_mutex);
      if (!idle.empty()) {
        Easy e = std::move(idle.back());
        idle.pop_back();
        return e;
      }
    }
    return Easy(curl_easy_init());
  }
  void give_back(Easy e) {
    // Drops the pointers into the finished request's stack; the open connections stay.
    curl_easy_reset(e.get());
    std::lock_guard g(idle_mutex);
    if (idle.size() < kIdleHandles) idle.push_back(std::move(e));
  }

  // A handle lent to one request, given back when the request ends.
  struct Lease {
    Impl* impl;
    Easy handle;
    ~Lease() {
      if (handle) impl->give_back(std::move(handle));
    }
  };
};

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->options = std::move(options);
  impl_->share = curl_share_init();
  if (impl_->share) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, lock_share);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, &impl_->share_locks);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Client::~Client() {
  impl_->idle.clear();  // before the share they use
  if (impl_->share) curl_share_cleanup(impl_->share);
}

bool same_origin(const std::string& a, const std::string& b) {
  auto x = origin_of(a), y = origin_of(b);
  return x && y && *x == *y;
}

namespace {

// One request to one URL, no redirect followed. Fails only when no response came.
runtime::Result<Response> transfer(CURL* c, const Options& o, CURLSH* share, const Request& request,
                                   const std::string& url, std::chrono::milliseconds time_left,
                                   std::string& redirect_url) {
  Response response;
  Sink sink{&response, o.max_body, o.stall_limit};
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (o.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, time_left.count())));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A proxy's answer to CONNECT is not the response: its headers must not count as arrived.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, write_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, check_stall);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  if (share) curl_easy_setopt(c, CURLOPT_SHARE, share);

  struct curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, curl_slist_free_all);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }

  CURLcode rc = curl_easy_perform(c);
  std::string failure;
  if (sink.stalled)
    failure = "request stalled: nothing arrived for " + std::to_string(o.stall_limit.count()) + " ms";
  else if (rc == CURLE_OPERATION_TIMEDOUT)
    failure = kTimedOut;
  else if (rc == CURLE_UNSUPPORTED_PROTOCOL)
    failure = kNotHttps;
  else if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && response.truncated))
    failure = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  if (!failure.empty()) {
    // Without the headers there is no response to speak of; with them the status stays known.
    if (!sink.headers_done || response.status == 0) return runtime::fail(failure);
    response.transfer_error = std::move(failure);
  }
  char* location = nullptr;
  redirect_url.clear();
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) redirect_url = location;
  return response;
}

}  // namespace

runtime::Result<Response> Client::send(const Request& request) const {
  auto response = exchange(request);
  if (response && !response->transfer_error.empty()) return runtime::fail(response->transfer_error);
  return response;
}

runtime::Result<Response> Client::exchange(const Request& request) const {
  if (!is_https(request.url)) return runtime::fail(kNotHttps);
  for (const auto& [name, value] : request.headers)
    if (!header_text_ok(name) || !header_text_ok(value)) return runtime::fail(kBadHeader);
  const Options& o = impl_->options;
  Impl::Lease curl{impl_.get(), impl_->take()};
  if (!curl.handle) return runtime::fail("cannot start an HTTP request");
  const auto deadline = SteadyClock::now() + request.timeout.value_or(o.timeout);

  Request hop = request;
  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return runtime::fail(kTimedOut);
    std::string next;
    auto response = transfer(curl.handle.get(), o, impl_->share, hop, hop.url, left, next);
    if (!response || !response->transfer_error.empty() || o.redirects == Redirects::none ||
        !is_redirect(response->status) || next.empty())
      return response;
    // Followed here rather than by curl, so the origin check sees every hop.
    if (!is_https(next)) return runtime::fail("refusing a redirect that is not https");
    if (!same_origin(hop.url, next)) return runtime::fail("refusing a redirect to another origin");
    if (redirects >= o.max_redirects) return runtime::fail("too many redirects");
    // As browsers do: 307 and 308 repeat the request, the others turn it into a GET.
    if (response->status != 307 && response->status != 308 && hop.method != "GET" && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body.clear();
    }
    hop.url = std::move(next);
  }
}

const Client* shared_client() {
  static const Client* client = []() -> const Client* {
    try {
      return new Client(Options{});
    } catch (...) {
      return nullptr;
    }
  }();
  return client;
}

}  // namespace http
