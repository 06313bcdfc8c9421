// The shell's core: embedded assets and their policy, the capability, responders, the registry.
#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>

#include "shell/assets.h"
#include "shell/capability.h"
#include "shell/context.h"
#include "shell/embedded.h"
#include "shell/shell.h"

namespace {

constexpr const char* kCsp =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "connect-src 'self' ipc:";

std::string script_key(const shell::AssetTable& t) {
  for (const auto& [k, v] : t.assets)
    if (k.ends_with(".js")) return k;
  return "";
}

std::string sha256_source(const std::string& bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

TEST(Assets, TheBuildHoldsOnePageOneScriptOneStyleSheet) {
  const auto& t = shell::embedded_assets();
  int html = 0, js = 0, css = 0;
  for (const auto& [k, v] : t.assets) {
    html += k.ends_with(".html");
    js += k.ends_with(".js");
    css += k.ends_with(".css");
    EXPECT_EQ(k.front(), '/');
  }
  EXPECT_EQ(t.assets.size(), 3u);
  EXPECT_EQ(html + js + css, 3);
  ASSERT_TRUE(t.page_hashes.count("/index.html"));
  EXPECT_TRUE(t.page_hashes.at("/index.html").empty());
  auto page = shell::brotli_decompress(t.assets.at("/index.html"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->find("<script>"), std::string::npos) << "the page must hold no inline script";
  EXPECT_NE(page->find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(page->find(script_key(t)), std::string::npos);
}

TEST(Assets, RequestPathsResolve) {
  const auto& t = shell::embedded_assets();
  std::string js = script_key(t);
  std::string css;
  for (const auto& [k, v] : t.assets)
    if (k.ends_with(".css")) css = k;
  struct Case {
    std::string path;
    std::string key;
    std::string type;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/no/such/file.png", "/index.html", "text/html"},
      {js, js, "text/javascript"},
      {js + "/", js, "text/javascript"},
      {"/assets%2F" + js.substr(8), js, "text/javascript"},
      {"\\assets\\" + js.substr(8), js, "text/javascript"},
      {"/index.html?x=1", "/index.html", "text/html"},
      {css, css, "text/css"},
  };
  for (const auto& c : cases) {
    auto a = shell::answer_asset(t, c.path, kCsp);
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->key, c.key) << c.path;
    EXPECT_EQ(a->content_type, c.type) << c.path;
    EXPECT_EQ(a->csp.has_value(), c.type == "text/html") << c.path;
  }
}

TEST(Assets, PagePolicyAddsScriptSrcWithTheBundleHash) {
  const auto& t = shell::embedded_assets();
  ASSERT_EQ(sodium_init() >= 0, true);
  auto page = shell::answer_asset(t, "/", kCsp);
  auto js = shell::answer_asset(t, script_key(t), kCsp);
  ASSERT_TRUE(page && js);
  std::string hash = sha256_source(js->bytes);
  EXPECT_EQ(hash.size(), 53u);
  ASSERT_EQ(t.global_hashes.size(), 1u);
  EXPECT_EQ(t.global_hashes[0].text, hash);
  EXPECT_EQ(*page->csp, std::string(kCsp) + "; script-src 'self' " + hash);
}

TEST(Assets, PolicyExtension) {
  using K = shell::CspHashSource::Kind;
  struct Case {
    std::string configured;
    std::vector<shell::CspHashSource> hashes;
    std::string expected;
  };
  const Case cases[] = {
      {"default-src 'self'", {}, "default-src 'self'"},
      {"default-src 'self'", {{K::Script, "'sha256-a'"}}, "default-src 'self'; script-src 'self' 'sha256-a'"},
      {"script-src 'self' x;  img-src  data: ", {{K::Script, "'sha256-a'"}, {K::Script, "'sha256-b'"}},
       "script-src 'self' x 'sha256-a' 'sha256-b'; img-src data:"},
      {"style-src 'unsafe-inline'", {{K::Style, "'sha256-s'"}}, "style-src 'unsafe-inline' 'self' 'sha256-s'"},
      {"a b;;", {}, "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::csp_with_hashes(c.configured, c.hashes), c.expected);
}

TEST(Assets, ChangedBundleChangesTheHash) {
  EXPECT_NE(sha256_source("console.log(1)"), sha256_source("console.log(2)"));
}

shell::Capability app_capability() {
  auto cap = shell::resolve_capability(nlohmann::json::parse(shell::embedded::capability_json()));
  EXPECT_TRUE(cap.ok());
  return *cap;
}

TEST(Capability, GrantCounts) {
  auto cap = app_capability();
  size_t entries = 0, doubles = 0;
  for (const auto& [k, grants] : cap.allowed) {
    entries += grants.size();
    doubles += grants.size() == 2;
    for (const auto& g : grants) {
      EXPECT_TRUE(g.local);
      EXPECT_EQ(g.windows, (std::vector<std::string>{"dock", "popover", "settings"}));
    }
  }
  EXPECT_EQ(cap.allowed.size(), 102u);
  EXPECT_EQ(entries, 116u);
  EXPECT_EQ(doubles, 14u);
}

TEST(Capability, AccessCheck) {
  auto cap = app_capability();
  struct Case {
    const char* name;
    const char* label;
    bool local;
    const char* error;  // null: allowed
  };
  const Case cases[] = {
      {"plugin:notification|notify", "popover", true, "Command plugin:notification|notify not allowed by ACL"},
      {"plugin:updater|check", "popover", true, "Command plugin:updater|check not allowed by ACL"},
      {"plugin:window|create", "settings", true, "Command plugin:window|create not allowed by ACL"},
      {"plugin:window|set_title", "other", true, "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:window|set_title", "settings", true, nullptr},
      {"plugin:event|listen", "dock", true, nullptr},
      {"plugin:event|unlisten", "popover", true, nullptr},
      {"plugin:opener|open_url", "popover", true, nullptr},
      {"plugin:opener|open_path", "popover", true, "Command plugin:opener|open_path not allowed by ACL"},
      {"plugin:shell|open", "popover", true, nullptr},
      {"plugin:shell|execute", "popover", true, "Command plugin:shell|execute not allowed by ACL"},
      {"plugin:event|listen", "popover", false, "Command plugin:event|listen not allowed by ACL"},
      {"settings_load", "anything", true, nullptr},
      {"no_such_command", "popover", true, nullptr},  // the app's handler answers "not found"
      {"settings_load", "popover", false, "Command settings_load not allowed by ACL"},
  };
  for (const auto& c : cases) {
    auto s = shell::check_access(cap, c.name, c.label, c.local);
    EXPECT_EQ(s.ok(), c.error == nullptr) << c.name << " " << c.label;
    if (c.error && !s.ok()) {
      EXPECT_EQ(s.error(), c.error);
    }
  }
}

TEST(Capability, DoubledGrantsChangeNoOutcome) {
  auto cap = app_capability();
  for (const char* key : {"plugin:tray|set_icon", "plugin:event|listen"}) {
    ASSERT_EQ(cap.allowed[key].size(), 2u);
    auto one = cap;
    one.allowed[key].pop_back();
    for (const char* label : {"popover", "dock", "nope"})
      EXPECT_EQ(shell::check_access(one, key, label, true).ok(), shell::check_access(cap, key, label, true).ok());
  }
}

TEST(Capability, OpenerAndShellOpenScopes) {
  auto cap = app_capability();
  struct Case {
    const char* url;
    bool opener;
    bool shell_open;
  };
  for (const Case& c : {Case{"https://example.org/x", true, true}, Case{"http://a", true, false},
                        Case{"http://ab", true, true}, Case{"mailto:me@x.org", true, true},
                        Case{"tel:123", true, true}, Case{"file:///etc/passwd", false, false},
                        Case{"javascript:alert(1)", false, false}, Case{"ftp://x.org/", false, false}}) {
    auto o = shell::opener_allows(cap, c.url);
    EXPECT_EQ(o.ok(), c.opener) << c.url;
    if (!o.ok()) {
      EXPECT_EQ(o.error(), std::string("Not allowed to open url ") + c.url);
    }
    EXPECT_EQ(shell::shell_open_allows(c.url).ok(), c.shell_open) << c.url;
  }
}

TEST(Capability, GlobMatching) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  for (const Case& c : {Case{"dock", "dock", true}, Case{"dock", "docks", false}, Case{"*", "", true},
                        Case{"https://*", "https://", true}, Case{"a*b*c", "axxbyyc", true},
                        Case{"a*b*c", "axxbyy", false}, Case{"*.x", "a.b.x", true}})
    EXPECT_EQ(shell::glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(Context, ConfigurationValues) {
  auto ctx = shell::build_app_context(shell::embedded_assets());
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  const auto& c = ctx->config;
  EXPECT_EQ(c.product_name, "TallyFox Menubar");
  EXPECT_EQ(ctx->package.version, "0.9.28");
  EXPECT_EQ(c.identifier, "org.dunmarrow.tallyfox-menubar");
  EXPECT_EQ(c.csp.size(), 122u);
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "popover");
  EXPECT_EQ(w.width, 384);
  EXPECT_EQ(w.height, 684);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_FALSE(w.focus);
  EXPECT_FALSE(w.resizable);
  EXPECT_TRUE(w.transparent);
  EXPECT_TRUE(w.always_on_top);
  EXPECT_TRUE(w.skip_taskbar);
  ASSERT_TRUE(c.tray.has_value());
  EXPECT_EQ(c.tray->id, "tallyfox-tray");
  EXPECT_EQ(c.tray->tooltip, "TallyFox");
  EXPECT_EQ(ctx->tray_icon_rgba.size(), 4096u);
  EXPECT_EQ(c.plugins["updater"]["windows"]["installMode"], "passive");
}

TEST(Responder, AnswersOnceAndRejectsWhenDropped) {
  int answers = 0;
  bool last_ok = true;
  nlohmann::json last;
  {
    shell::Responder r([&](bool ok, nlohmann::json v) {
      ++answers;
      last_ok = ok;
      last = v;
    });
    r.resolve(1);
    r.reject("late");
  }
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(last_ok);
  {
    shell::Responder r([&](bool ok, nlohmann::json v) {
      ++answers;
      last_ok = ok;
      last = v;
    });
    shell::Responder moved = std::move(r);
  }
  EXPECT_EQ(answers, 2);
  EXPECT_FALSE(last_ok);
  EXPECT_EQ(last, "the command ended without an answer");
}

TEST(Registry, FirstValuePerTypeStays) {
  struct Thing {
    int v;
  };
  EXPECT_EQ(shell::state<Thing>(), nullptr);
  shell::manage(std::make_shared<Thing>(Thing{1}));
  shell::manage(std::make_shared<Thing>(Thing{2}));
  ASSERT_NE(shell::state<Thing>(), nullptr);
  EXPECT_EQ(shell::state<Thing>()->v, 1);
}

}  // namespace
