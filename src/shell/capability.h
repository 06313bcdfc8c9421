#pragma once
// Which of the shell's own operations ("plugin:facility|operation") a page may ask for.
// The application's own commands pass without a grant from the app's own pages.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.h"

namespace shell {

struct Grant {
  bool local = true;  // pages of the app's own origin
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

struct Capability {
  std::map<std::string, std::vector<Grant>> allowed;  // "plugin:window|set_title" -> grants
  std::map<std::string, std::vector<Grant>> denied;
  std::map<std::string, nlohmann::json> facility_scopes;  // "opener" -> {allow:[…], deny:[…]}
};

// Builds the resolved table from the capability document compiled into the program.
runtime::Result<Capability> resolve_capability(const nlohmann::json& document);

// Access check for one request from a page.
runtime::Status check_access(const Capability& cap, std::string_view name,
                             std::string_view window_label, bool local_page);

// The URL opener's own scope check ("Not allowed to open url …").
runtime::Status opener_allows(const Capability& cap, std::string_view url);

// The shell-open facility's check: mailto/tel/http(s) addresses only.
runtime::Status shell_open_allows(std::string_view url);

bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace shell
