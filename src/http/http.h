#pragma once
// HTTPS-only client on libcurl: peer and host verified, redirects followed here (never by curl)
// and only to the same https origin, every request has a deadline, an optional stall limit and a
// cap on the body it keeps. Sequential requests to one host reuse the connection.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.h"

namespace http {

// same_origin: follow a redirect only to https on the same scheme, host and port, so request
// headers (an Authorization among them) never reach another origin.
enum class Redirects { none, same_origin };

struct Options {
  std::chrono::milliseconds timeout{30000};  // total deadline of one request, redirects included
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds stall_limit{0};  // 0: none; else fail when no byte arrives this long
  std::size_t max_body = 8 * 1024 * 1024;
  std::optional<std::filesystem::path> ca_file;  // extra trust anchor; the system store otherwise
  Redirects redirects = Redirects::same_origin;
  int max_redirects = 5;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::chrono::milliseconds> timeout;  // overrides Options::timeout
};

struct Response {
  long status = 0;
  std::string body;        // at most max_body bytes
  bool truncated = false;  // the body went over max_body: `body` holds its first bytes
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  // Set by Client::exchange when the headers arrived but the body did not (cut short, stalled,
  // out of time): the client's text for that; `body` holds what came.
  std::string transfer_error;

  std::optional<std::string> header(std::string_view name) const;
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Non-https URLs, and header names or values holding CR, LF or NUL (a header smuggled into the
  // request), fail before any connection is made. With Redirects::none a redirect comes back as
  // the response itself. Fails whenever the transfer did not finish. Safe to call from several
  // threads.
  runtime::Result<Response> send(const Request& request) const;
  // As send, but once the response's headers have arrived a transfer that breaks off still comes
  // back as the response, with its status and `transfer_error` set, so the caller can act on the
  // status (a 401 whose body was cut short is still a 401).
  runtime::Result<Response> exchange(const Request& request) const;
  runtime::Result<Response> get(const std::string& url) const {
    Request r;
    r.url = url;
    return send(r);
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

bool is_https(std::string_view url);

// Whether a header name or value can go on the wire as it is: no CR, LF or NUL in it.
bool header_text_ok(std::string_view text);

// Whether two absolute URLs share scheme, host (case-insensitive) and port (the scheme's default
// when none is written). False when either does not parse.
bool same_origin(const std::string& a, const std::string& b);

// The process-wide client of the telemetry sender: built on first use, never rebuilt.
// Null when it could not be built.
const Client* shared_client();

}  // namespace http
