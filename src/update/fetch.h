#pragma once
// The one place update code reaches the network: a GET with a body cap, total deadline and stall
// limit; redirects are followed to https only, to any origin (the package is signed).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/result.h"

namespace update {

struct FetchRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t cap = 0;
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds stall_limit{30000};
  std::optional<std::filesystem::path> ca_file;
};

struct Fetched {
  long status = 0;
  std::string body;       // at most `cap` bytes
  bool over_cap = false;  // the body went over the cap
};

// Fails only for transport errors (no connection, TLS, deadline, stall) with the client's text.
runtime::Result<Fetched> fetch(const FetchRequest& request);

}  // namespace update
