#pragma once
// Where update answers come from: build settings in the shipped app, local servers in tests.
#include <filesystem>
#include <optional>
#include <string>

namespace update {

struct Sources {
  std::string releases_api;   // origin of the releases REST interface
  std::string feed_url;       // the signed release feed
  std::string releases_page;  // where the user downloads by hand
  std::string pubkey;         // the updater key as the app configuration carries it
  std::optional<std::filesystem::path> ca_file;
};

Sources built_in_sources(std::string pubkey);

}  // namespace update
