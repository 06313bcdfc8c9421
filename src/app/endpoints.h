#pragma once
// Where the app reaches the outside world: each remote origin, an extra trust anchor and the
// updater's public key. The app is built with the production set; only the end-to-end test
// build hands it another one.
#include <filesystem>
#include <optional>
#include <string>

namespace app {

struct Endpoints {
  std::string fx;                                // the exchange-rate service
  std::string oauth;                             // the OAuth usage endpoint's origin
  std::string releases;                          // the code-hosting service's releases list
  std::string feed;                              // the updater's release feed
  std::string telemetry;                         // the telemetry endpoint
  std::optional<std::filesystem::path> ca_file;  // trusted beside the system store
  std::string updater_pubkey;                    // empty: the one the application configuration carries
};

// The build's settings; no updater key (the application configuration has it).
Endpoints production_endpoints();

}  // namespace app
