#pragma once
// HTTPS-only client on libcurl: peer and host verified, redirects stay on https,
// every request has a time limit and a cap on the body it reads.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/result.h"

namespace http {

struct Options {
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds connect_timeout{10000};
  std::size_t max_body = 8 * 1024 * 1024;
  std::optional<std::filesystem::path> ca_file;  // extra trust anchor (tests); the system store otherwise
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
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased

  std::optional<std::string> header(std::string_view name) const;
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Non-https URLs fail before any connection is made. Safe to call from several threads.
  runtime::Result<Response> send(const Request& request) const;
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

// The process-wide client of the telemetry sender: built on first use, never rebuilt.
// Null when it could not be built.
const Client* shared_client();

}  // namespace http
