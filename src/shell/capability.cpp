/*
 * Decides which commands a page may call and which addresses may be opened. resolve_capability
 * turns a JSON document into grants by command name, which check_access compares with the calling
 * window's label and with whether its page is local. The two address checks are separate:
 * opener_allows follows the capability's own scope, shell_open_allows a fixed pattern.
 */
#include "shell/capability.h"

#include <regex>

namespace shell {

// "*" stands for any run of characters, the empty one and "/" included; everything else must match
// exactly, over the whole text.
bool glob_match(std::string_view p, std::string_view t) {
  // Iterative '*' matcher with backtracking to the last star.
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one more character and tries again. For "a*bc" on "abbc", the star
      // first takes nothing and "c" fails against the second "b"; it then takes the first "b" and
      // the rest fits.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

runtime::Result<Capability> resolve_capability(const nlohmann::json& doc) {
  // at() and get() throw on a missing or mistyped field, so one bad entry refuses the whole
  // document and no partial capability gets out.
  try {
    Capability cap;
    Grant grant;
    grant.local = doc.at("local").get<bool>();
    grant.windows = doc.at("windows").get<std::vector<std::string>>();
    // Each operation gets its own copy of the one grant, under the "plugin:" prefix that
    // check_access looks up.
    for (const auto& permission : doc.at("permissions"))
      for (const auto& op : permission.at("operations"))
        cap.allowed["plugin:" + op.get<std::string>()].push_back(grant);
    if (doc.contains("scopes"))
      for (const auto& [facility, scope] : doc.at("scopes").items()) cap.facility_scopes[facility] = scope;
    return cap;
  } catch (const std::exception& e) {
    return runtime::fail(std::string("invalid capability: ") + e.what());
  }
}

namespace {

bool grant_matches(const Grant& g, std::string_view label, bool local_page) {
  // Must be equal both ways: a grant for local pages does not cover remote ones, nor the reverse.
  if (g.local != local_page) return false;
  for (const auto& w : g.webviews)
    if (glob_match(w, label)) return true;
  for (const auto& w : g.windows)
    if (glob_match(w, label)) return true;
  return false;
}

runtime::Error not_allowed(std::string_view name) {
  return runtime::fail("Command " + std::string(name) + " not allowed by ACL");
}

}  // namespace

runtime::Status check_access(const Capability& cap, std::string_view name, std::string_view label,
                             bool local_page) {
  bool plugin = name.rfind("plugin:", 0) == 0;
  // Names without the prefix are not looked up at all; being a local page is enough.
  if (!plugin) {
    if (local_page) return {};
    return not_allowed(name);
  }
  std::string key(name);
  // Denials come first, so they override any grant. They go by the page's locality alone, whatever
  // the window's label.
  if (auto it = cap.denied.find(key); it != cap.denied.end())
    for (const auto& g : it->second)
      if (g.local == local_page) return not_allowed(name);
  if (auto it = cap.allowed.find(key); it != cap.allowed.end())
    for (const auto& g : it->second)
      if (grant_matches(g, label, local_page)) return {};
  return not_allowed(name);
}

runtime::Status opener_allows(const Capability& cap, std::string_view url) {
  auto refused = runtime::fail("Not allowed to open url " + std::string(url));
  auto it = cap.facility_scopes.find("opener");
  if (it == cap.facility_scopes.end()) return refused;
  auto matches = [&](const char* list) {
    if (!it->second.contains(list)) return false;
    for (const auto& entry : it->second.at(list))
      if (entry.contains("url") && glob_match(entry.at("url").get<std::string>(), url)) return true;
    return false;
  };
  // Deny wins over allow, and a URL that neither list matches is refused, as is every URL when
  // there is no "opener" scope.
  if (matches("deny") || !matches("allow")) return refused;
  return {};
}

runtime::Status shell_open_allows(std::string_view url) {
  static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  if (std::regex_search(std::string(url), pattern)) return {};
  return runtime::fail("refusing to open " + std::string(url) + ": only mailto, tel, http and https addresses");
}

}  // namespace shell
