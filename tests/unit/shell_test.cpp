// The shell's core: embedded assets and their policy, the capability, responders, the registry.
#include "shell/shell.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <regex>
#include <thread>

#include "shell/assets.h"
#include "shell/capability.h"
#include "shell/context.h"
#include "shell/embedded.h"
#include "support/fake_backend.h"

namespace {

// This policy has no script-src of its own, so csp_with_hashes has to append one at the end when
// it adds the script hash. It is 122 characters long, the same length ConfigurationValues expects
// of the configured policy.
constexpr const char* kCsp =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "connect-src 'self' ipc:";

// Looks the script up by suffix, so the tests hold no fixed file name for it. An empty result
// means the table has no .js key.
std::string script_key(const shell::AssetTable& t) {
  for (const auto& [k, v] : t.assets)
    if (k.ends_with(".js")) return k;
  return "";
}

// Builds a CSP hash source the way a browser compares it: the raw 32-byte digest in padded base64,
// inside single quotes. The base64 is 44 characters plus a terminating NUL, which fits the 64-byte
// buffer.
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
  // Checked with ASSERT because at() on the next line throws when the key is missing. The entry
  // must exist and be empty: the page has no inline script that would need a hash of its own.
  ASSERT_TRUE(t.page_hashes.count("/index.html"));
  EXPECT_TRUE(t.page_hashes.at("/index.html").empty());
  // The table stores assets brotli-compressed, so the markup can only be searched after
  // decompression.
  auto page = shell::brotli_decompress(t.assets.at("/index.html"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->find("<script>"), std::string::npos) << "the page must hold no inline script";
  EXPECT_NE(page->find("<div id=\"root\"></div>"), std::string::npos);
  // Ties the page to the script in the same table: a page that names another bundle would load
  // nothing.
  EXPECT_NE(page->find(script_key(t)), std::string::npos);
}

// Runs request paths through answer_asset. Unknown paths such as /settings, and even
// /no/such/file.png, get the page instead of a failure, while a trailing slash, an encoded slash
// or backslashes still reach the real asset.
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
  // substr(8) cuts the leading "/assets/", which is 8 characters, so the case can put the same
  // file name behind another spelling of the directory: "/assets%2F" must decode to "/assets/",
  // and "\assets\" must be read with forward slashes.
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
    // Only HTML answers carry a policy; script and style answers must leave csp empty.
    EXPECT_EQ(a->csp.has_value(), c.type == "text/html") << c.path;
  }
}

TEST(Assets, PagePolicyAddsScriptSrcWithTheBundleHash) {
  const auto& t = shell::embedded_assets();
  // sodium_init returns 0 on the first call, 1 when the library is already initialised and -1 on
  // failure, so anything from 0 up is a success.
  ASSERT_EQ(sodium_init() >= 0, true);
  auto page = shell::answer_asset(t, "/", kCsp);
  auto js = shell::answer_asset(t, script_key(t), kCsp);
  // Both answers are dereferenced below, so the test has to stop here if either is missing.
  ASSERT_TRUE(page && js);
  // Hashes the bytes as answer_asset hands them out, since those are what the browser hashes.
  // Hashing the compressed form in the table would give a different value.
  std::string hash = sha256_source(js->bytes);
  // 8 characters for the opening quote and "sha256-", 44 of base64 and 1 closing quote make 53.
  EXPECT_EQ(hash.size(), 53u);
  ASSERT_EQ(t.global_hashes.size(), 1u);
  EXPECT_EQ(t.global_hashes[0].text, hash);
  // As kCsp names no script-src, the new directive goes last and starts with 'self'; without that,
  // adding the directive would replace the default-src fallback and shut out the app's own script
  // files.
  EXPECT_EQ(*page->csp, std::string(kCsp) + "; script-src 'self' " + hash);
}

// Pins how csp_with_hashes rewrites a policy. Hashes join an existing directive in their given
// order, 'self' is added only where it is absent, and a missing directive is appended. Runs of
// spaces and empty directives vanish even with no hashes, so "a b;;" becomes "a b".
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
      {"script-src 'self' x;  img-src  data: ",
       {{K::Script, "'sha256-a'"}, {K::Script, "'sha256-b'"}},
       "script-src 'self' x 'sha256-a' 'sha256-b'; img-src data:"},
      {"style-src 'unsafe-inline'",
       {{K::Style, "'sha256-s'"}},
       "style-src 'unsafe-inline' 'self' 'sha256-s'"},
      {"a b;;", {}, "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::csp_with_hashes(c.configured, c.hashes), c.expected);
}

TEST(Assets, ChangedBundleChangesTheHash) {
  EXPECT_NE(sha256_source("console.log(1)"), sha256_source("console.log(2)"));
}

// Resolves the capability JSON embedded in the build, so the tests below check the grants the app
// ships with. EXPECT is used because the ASSERT macros return without a value and cannot stand in
// a function that returns one.
shell::Capability app_capability() {
  auto cap = shell::resolve_capability(nlohmann::json::parse(shell::embedded::capability_json()));
  EXPECT_TRUE(cap.ok());
  return *cap;
}

// Guards against grants appearing or vanishing unnoticed. The three totals depend on each other:
// 102 commands, of which 14 hold two grants and the other 88 hold one, give 28 + 88 = 116 entries.
// A change to the capability file has to be matched here.
TEST(Capability, GrantCounts) {
  auto cap = app_capability();
  size_t entries = 0, doubles = 0;
  for (const auto& [k, grants] : cap.allowed) {
    entries += grants.size();
    // The comparison adds 1 for a command with exactly two grants and 0 otherwise.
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

// Covers both kinds of command. A plugin command needs a grant that names the calling window, so
// set_title passes for "settings" and fails for "other". A plain app command passes from any local
// window, even when its name is unknown, but is refused to a caller that is not local.
TEST(Capability, AccessCheck) {
  auto cap = app_capability();
  struct Case {
    const char* name;
    const char* label;
    bool local;
    const char* error;  // null: allowed
  };
  const Case cases[] = {
      {"plugin:notification|notify", "popover", true,
       "Command plugin:notification|notify not allowed by ACL"},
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
    // error() is read only when the check really failed; a wrong outcome has already been reported
    // by the line above.
    if (c.error && !s.ok()) {
      EXPECT_EQ(s.error(), c.error);
    }
  }
}

// Some commands are granted twice. Dropping one of the two grants must leave the outcome the same
// for windows inside the grant and for "nope", which is outside it, so the duplicates carry no
// extra right.
TEST(Capability, DoubledGrantsChangeNoOutcome) {
  auto cap = app_capability();
  for (const char* key : {"plugin:tray|set_icon", "plugin:event|listen"}) {
    ASSERT_EQ(cap.allowed[key].size(), 2u);
    // Works on a copy so that cap keeps both grants for the comparison.
    auto one = cap;
    one.allowed[key].pop_back();
    for (const char* label : {"popover", "dock", "nope"})
      EXPECT_EQ(shell::check_access(one, key, label, true).ok(),
                shell::check_access(cap, key, label, true).ok());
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

// The pattern has to cover the whole text, and a star may match nothing. In "a*b*c" against
// "axxbyyc" the stars take "xx" and "yy"; "axxbyy" fails because no c is left. "*.x" against
// "a.b.x" needs the star to run past the first dot and take "a.b".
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
  // The error text is evaluated only when the assertion fails, so error() is not called on a good
  // result.
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  const auto& c = ctx->config;
  EXPECT_EQ(c.product_name, "TallyFox Menubar");
  EXPECT_EQ(ctx->package.version, "0.9.28");
  EXPECT_EQ(c.identifier, "org.dunmarrow.tallyfox-menubar");
  EXPECT_EQ(c.csp.size(), 122u);
  // Exactly one window is configured, and the size is asserted first because windows[0] is read
  // right after.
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
  // The tray is optional in the configuration, so its presence has to be settled before the arrows
  // below dereference it.
  ASSERT_TRUE(c.tray.has_value());
  EXPECT_EQ(c.tray->id, "tallyfox-tray");
  EXPECT_EQ(c.tray->tooltip, "TallyFox");
  // 32 by 32 pixels at 4 bytes each make 4096. The pixel helper below relies on that layout:
  // pixel(16, 24) starts at (24 * 32 + 16) * 4 = 3136, and index 3 within a pixel is its alpha.
  EXPECT_EQ(ctx->tray_icon_rgba.size(), 4096u);
  // The flame from icons/tray.png: a clear ground, an opaque ember body, rows top to bottom.
  auto pixel = [&](int x, int y) { return &ctx->tray_icon_rgba[static_cast<std::size_t>(y * 32 + x) * 4]; };
  EXPECT_EQ(pixel(0, 0)[3], 0);
  EXPECT_EQ(pixel(31, 31)[3], 0);
  const unsigned char* body = pixel(16, 24);
  EXPECT_EQ(body[3], 255);
  // Red above green above blue checks the channel order as well as the colour: data in BGRA order
  // would fail here.
  EXPECT_GT(body[0], body[1]);
  EXPECT_GT(body[1], body[2]);
  EXPECT_EQ(pixel(16, 0)[3], 0);
  EXPECT_EQ(ctx->window_icon_pngs.size(), 7u);
  for (auto png : ctx->window_icon_pngs) {
    // A PNG file opens with an 8-byte signature, so anything of that length or shorter holds no
    // image, and the four bytes read next are sure to exist.
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(png.data()), 4), "\x89PNG");
  }
  EXPECT_EQ(c.plugins["updater"]["windows"]["installMode"], "passive");
}

TEST(Assets, TheBridgeScriptHasOnePlaceForTheLabel) {
  // The shell fills in the first placeholder only: a second one (say in a comment) would leave
  // the script's own `label` undefined.
  std::string_view script = shell::embedded::bridge_script();
  auto first = script.find("__TALLYFOX_LABEL__");
  ASSERT_NE(first, std::string_view::npos);
  // The search starts one past the first hit, otherwise it would find the same placeholder again.
  EXPECT_EQ(script.find("__TALLYFOX_LABEL__", first + 1), std::string_view::npos);
  // The placeholder stands bare, without quotes, so whatever replaces it has to be a complete
  // JavaScript value.
  EXPECT_NE(script.find("var label = __TALLYFOX_LABEL__;"), std::string_view::npos);
}

// A Responder calls its callback exactly once: the first answer wins, and one destroyed unanswered
// rejects by itself, so that the caller is not left waiting.
TEST(Responder, AnswersOnceAndRejectsWhenDropped) {
  int answers = 0;
  bool last_ok = true;
  nlohmann::json last;
  {
    // The callback may run from the destructor at the end of the block, so the variables it
    // captures by reference are declared outside it.
    shell::Responder r([&](bool ok, nlohmann::json v) {
      ++answers;
      last_ok = ok;
      last = v;
    });
    r.resolve(1);
    // This comes after the answer and must have no effect; neither may the destructor that
    // follows.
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
    // Moving hands over the duty to answer. Both objects die at the closing brace, yet the count
    // may rise only from 1 to 2, so the moved-from one has to stay silent.
    shell::Responder moved = std::move(r);
  }
  EXPECT_EQ(answers, 2);
  EXPECT_FALSE(last_ok);
  EXPECT_EQ(last, "the command ended without an answer");
}

// The registry holds one value per type, and a later manage() for the same type does not replace
// it. Thing is local to this test, so no other test can have registered it and the first lookup
// must give null.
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

// The fake backend with a main thread of its own (whoever calls run_loop), noting the thread
// each operation ran on. Ending the loop drops what is still posted, as a real loop does.
class LoopedFake : public testsupport::FakeBackend {
 public:
  // Until run_loop sets main_, it holds the id of no thread, so every caller counts as being off
  // the main thread.
  bool is_main_thread() override { return std::this_thread::get_id() == main_; }
  void post_to_main(std::function<void()> fn) override {
    std::lock_guard g(mutex_);
    // After the end a task is discarded instead of queued. Destroying its closure is what lets a
    // caller waiting on it learn that no answer will come.
    if (ended_) return;
    queue_.push_back(std::move(fn));
    // Wakes all waiters because run_loop and wait_for_queued share this condition variable with
    // different predicates; waking just one could pick the wrong one.
    wake_.notify_all();
  }
  void run_loop() {
    main_ = std::this_thread::get_id();
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock l(mutex_);
        wake_.wait(l, [&] { return ended_ || !queue_.empty(); });
        // Checked before the queue is touched, so the end takes precedence over any remaining
        // work.
        if (ended_) return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs with the mutex released. A task may post, end the loop or call a noted operation, and
      // each of those locks the same non-recursive mutex.
      next();
    }
  }
  // Ends the loop; what is still queued is dropped unrun.
  void end_loop() {
    // Declared before the lock so that it is destroyed after the unlock. The dropped closures may
    // run code of their own as they die, and that must not happen with mutex_ held.
    std::deque<std::function<void()>> dropped;
    std::lock_guard g(mutex_);
    ended_ = true;
    dropped.swap(queue_);
    wake_.notify_all();
  }
  // Returns once a task is waiting and leaves it in the queue. Call it before end_loop: afterwards
  // nothing is queued any more and the wait would not finish.
  void wait_for_queued() {
    std::unique_lock l(mutex_);
    wake_.wait(l, [&] { return !queue_.empty(); });
  }
  std::vector<std::string> off_main() {
    std::lock_guard g(mutex_);
    return off_main_;
  }
  std::vector<std::string> ran() {
    std::lock_guard g(mutex_);
    return ran_;
  }

  // This and the overrides below share one pattern. __func__ is taken outside the lambda, where it
  // still names the operation, and the qualified FakeBackend:: call avoids dispatching back into
  // the same override.
  runtime::Status create_window(const shell::WindowSpec& s) override {
    return noted(__func__, [&] { return FakeBackend::create_window(s); });
  }
  bool has_window(const std::string& l) override {
    return noted(__func__, [&] { return FakeBackend::has_window(l); });
  }
  runtime::Status show_window(const std::string& l) override {
    return noted(__func__, [&] { return FakeBackend::show_window(l); });
  }
  runtime::Status hide_window(const std::string& l) override {
    return noted(__func__, [&] { return FakeBackend::hide_window(l); });
  }
  runtime::Status focus_window(const std::string& l) override {
    return noted(__func__, [&] { return FakeBackend::focus_window(l); });
  }
  // The activation data is ignored and the fake merely focuses the window. The qualified call
  // keeps focus_window out of the record, so one request leaves one entry.
  runtime::Status activate_window(const std::string& l, const shell::Activation&) override {
    return noted(__func__, [&] { return FakeBackend::focus_window(l); });
  }
  runtime::Status destroy_window(const std::string& l) override {
    return noted(__func__, [&] { return FakeBackend::destroy_window(l); });
  }
  runtime::Status set_window_title(const std::string& l, const std::string& t) override {
    return noted(__func__, [&] { return FakeBackend::set_window_title(l, t); });
  }
  runtime::Status move_window(const std::string& l, shell::Rect r) override {
    return noted(__func__, [&] { return FakeBackend::move_window(l, r); });
  }
  bool is_window_visible(const std::string& l) override {
    // The fake's own answer, without its inner call of has_window being noted as a second one.
    return noted(__func__, [&] { return FakeBackend::has_window(l); });
  }
  std::vector<std::string> window_labels() override {
    return noted(__func__, [&] { return FakeBackend::window_labels(); });
  }
  runtime::Status open_url(const std::string& u) override {
    return noted(__func__, [&] { return FakeBackend::open_url(u); });
  }
  void pick_folder(const std::string& t, std::function<void(std::optional<std::string>)> done) override {
    noted(__func__, [&] {
      FakeBackend::pick_folder(t, std::move(done));
      return 0;
    });
  }
  runtime::Status create_tray_icon(const shell::TrayIconSpec& s) override {
    return noted(__func__, [&] { return FakeBackend::create_tray_icon(s); });
  }
  bool has_tray_icon(const std::string& id) override {
    return noted(__func__, [&] { return FakeBackend::has_tray_icon(id); });
  }
  runtime::Status set_tray_menu(const std::vector<shell::MenuItem>& items) override {
    return noted(__func__, [&] { return FakeBackend::set_tray_menu(items); });
  }
  runtime::Status set_tray_image(const std::string& id, const shell::Image& i) override {
    return noted(__func__, [&] { return FakeBackend::set_tray_image(id, i); });
  }
  runtime::Status set_tray_tooltip(const std::string& id, const std::string& t) override {
    return noted(__func__, [&] { return FakeBackend::set_tray_tooltip(id, t); });
  }
  runtime::Status set_tray_visible(const std::string& id, bool v) override {
    return noted(__func__, [&] { return FakeBackend::set_tray_visible(id, v); });
  }
  runtime::Status set_menu_item_text(const std::string& id, const std::string& t) override {
    return noted(__func__, [&] { return FakeBackend::set_menu_item_text(id, t); });
  }
  runtime::Status set_menu_item_checked(const std::string& id, bool c) override {
    return noted(__func__, [&] { return FakeBackend::set_menu_item_checked(id, c); });
  }
  int small_icon_size() override {
    return noted(__func__, [&] { return FakeBackend::small_icon_size(); });
  }
  std::optional<std::pair<double, double>> cursor_position() override {
    return noted(__func__, [&] { return FakeBackend::cursor_position(); });
  }
  std::optional<shell::Monitor> monitor_at(int x, int y) override {
    return noted(__func__, [&] { return FakeBackend::monitor_at(x, y); });
  }
  std::optional<shell::Monitor> window_monitor(const std::string& l) override {
    return noted(__func__, [&] { return FakeBackend::window_monitor(l); });
  }
  runtime::Status unminimize_window(const std::string& l) override {
    return noted(__func__, [&] { return FakeBackend::unminimize_window(l); });
  }

 private:
  // Records the operation and whether it ran off the main thread, then performs it. The lock ends
  // before f() runs, because the fake's own code may call another virtual operation, which comes
  // back here and locks again.
  template <class F>
  auto noted(const char* op, F f) -> decltype(f()) {
    {
      std::lock_guard g(mutex_);
      ran_.push_back(op);
      if (!is_main_thread()) off_main_.push_back(op);
    }
    return f();
  }

  // Guards queue_, ended_, ran_ and off_main_.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  // Set once by end_loop and not cleared, so a LoopedFake serves for a single run of the loop.
  bool ended_ = false;
  std::thread::id main_;
  std::vector<std::string> ran_, off_main_;
};

// These overloads turn the different result types into text, so that one table can hold the
// expected answers of all operations.
std::string said(const runtime::Status& s) { return s ? "ok" : "error: " + s.error(); }
std::string said(bool b) { return b ? "true" : "false"; }
// Reports only whether there is a value, which spares T from having to be printable.
template <class T>
std::string said(const std::optional<T>& v) {
  return v ? "some" : "none";
}

// Every operation of the seam, as a caller on any thread makes it, with the fake's answer while
// its loop runs and the answer once the loop has ended.
struct SeamOp {
  // Has to match the method's name exactly, since the fake records __func__ and the thread test
  // compares the two.
  std::string name;
  std::function<std::string(shell::Backend&)> call;
  std::string live;
  std::string ended;
};

constexpr const char* kGone = "error: the desktop shell is not running";

// The order of the entries matters because they run in turn on one fake: create_window comes first
// so that "w" exists for the rest, and destroy_window comes last. The tray and menu entries expect
// errors even while the loop runs, as the fake has no tray.
std::vector<SeamOp> seam_ops() {
  const std::string no_tray = "error: no tray on this desktop", no_item = "error: no menu item";
  shell::WindowSpec spec;
  spec.label = "w";
  return {
      {"create_window", [spec](shell::Backend& b) { return said(b.create_window(spec)); }, "ok", kGone},
      {"has_window", [](shell::Backend& b) { return said(b.has_window("w")); }, "true", "false"},
      {"show_window", [](shell::Backend& b) { return said(b.show_window("w")); }, "ok", kGone},
      {"hide_window", [](shell::Backend& b) { return said(b.hide_window("w")); }, "ok", kGone},
      {"focus_window", [](shell::Backend& b) { return said(b.focus_window("w")); }, "ok", kGone},
      {"activate_window",
       [](shell::Backend& b) {
         return said(b.activate_window("w", {"id_TIME1", "tok"}));
       },
       "ok", kGone},
      {"set_window_title", [](shell::Backend& b) { return said(b.set_window_title("w", "T")); }, "ok", kGone},
      {"move_window",
       [](shell::Backend& b) {
         return said(b.move_window("w", {1, 2, 3, 4}));
       },
       "ok", kGone},
      {"is_window_visible", [](shell::Backend& b) { return said(b.is_window_visible("w")); }, "true",
       "false"},
      {"window_labels",
       [](shell::Backend& b) {
         // Each label is followed by a semicolon, so the one window gives "w;" and an empty list
         // gives the empty string expected after the end.
         std::string all;
         for (const auto& l : b.window_labels()) all += l + ";";
         return all;
       },
       "w;", ""},
      {"open_url", [](shell::Backend& b) { return said(b.open_url("https://example.org/")); }, "ok", kGone},
      {"pick_folder",
       [](shell::Backend& b) -> std::string {
         // Held by a shared_ptr because std::function needs a copyable callable and a promise can
         // only be moved.
         auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
         auto future = answer->get_future();
         // The pointer is moved into the callback, leaving no owner here. If the callback is
         // destroyed without being called, the promise dies with it and the future throws; a copy
         // kept in this scope would make get() wait for ever.
         b.pick_folder("Choose", [answer = std::move(answer)](std::optional<std::string> p) {
           answer->set_value(std::move(p));
         });
         try {
           // An empty optional means the user chose nothing, which is kept apart from a callback
           // that was never called.
           return future.get().value_or("cancelled");
         } catch (const std::future_error&) {
           return "dropped";
         }
       },
       "/picked", "dropped"},
      {"create_tray_icon",
       [](shell::Backend& b) {
         return said(b.create_tray_icon({"t", {}, "tip", true}));
       },
       no_tray, kGone},
      {"has_tray_icon", [](shell::Backend& b) { return said(b.has_tray_icon("t")); }, "false", "false"},
      {"set_tray_menu",
       [](shell::Backend& b) {
         return said(b.set_tray_menu({{"a", "A"}}));
       },
       no_tray, kGone},
      {"set_tray_image", [](shell::Backend& b) { return said(b.set_tray_image("t", {})); }, no_tray, kGone},
      {"set_tray_tooltip", [](shell::Backend& b) { return said(b.set_tray_tooltip("t", "x")); }, no_tray,
       kGone},
      {"set_tray_visible", [](shell::Backend& b) { return said(b.set_tray_visible("t", false)); }, no_tray,
       kGone},
      {"set_menu_item_text", [](shell::Backend& b) { return said(b.set_menu_item_text("a", "B")); }, no_item,
       kGone},
      {"set_menu_item_checked", [](shell::Backend& b) { return said(b.set_menu_item_checked("a", true)); },
       no_item, kGone},
      {"small_icon_size", [](shell::Backend& b) { return std::to_string(b.small_icon_size()); }, "16", "16"},
      {"cursor_position", [](shell::Backend& b) { return said(b.cursor_position()); }, "none", "none"},
      {"monitor_at", [](shell::Backend& b) { return said(b.monitor_at(0, 0)); }, "none", "none"},
      {"window_monitor", [](shell::Backend& b) { return said(b.window_monitor("w")); }, "none", "none"},
      {"unminimize_window", [](shell::Backend& b) { return said(b.unminimize_window("w")); }, "ok", kGone},
      {"destroy_window", [](shell::Backend& b) { return said(b.destroy_window("w")); }, "ok", kGone},
  };
}

// A worker calls every operation through shell::backend() while this thread runs the loop. The
// answers show that results travel back to the caller, and the fake's record shows where and in
// what order the work was done.
TEST(ShellThreads, EveryOperationFromAWorkerRunsOnTheMainThread) {
  LoopedFake fake;
  fake.answer_picker_with("/picked");
  shell::install(&fake);
  std::vector<std::string> expected_ran, answers, expected;
  bool direct_on_main = false;
  std::thread worker([&] {
    for (const auto& op : seam_ops()) {
      answers.push_back(op.name + " " + op.call(*shell::backend()));
      expected.push_back(op.name + " " + op.live);
      expected_ran.push_back(op.name);
    }
    // A call made on the main thread runs there at once instead of waiting for itself.
    direct_on_main = shell::on_main_and_wait<bool>(
        [] {
          (void)shell::backend()->create_window({.label = "again"});
          // Both calls in this closure go through shell::backend() from the main thread itself. If
          // they were queued and waited for, the loop could not reach them, as it is still busy
          // with this closure.
          return shell::backend()->has_window("again");
        },
        false);
    // The two direct calls are recorded as well, after the whole table.
    expected_ran.insert(expected_ran.end(), {"create_window", "has_window"});
    // Posted last, when every earlier call has already been answered, so ending the loop drops
    // none of them.
    shell::post_to_main([&] { fake.end_loop(); });
  });
  // The loop has to run before the join: the worker waits for answers that only this thread can
  // produce.
  fake.run_loop();
  worker.join();
  // The fake is a local object, so the shell has to let go of it before it is destroyed.
  shell::install(nullptr);

  EXPECT_EQ(answers, expected);
  EXPECT_TRUE(direct_on_main);
  EXPECT_EQ(fake.ran(), expected_ran);
  EXPECT_EQ(fake.off_main(), std::vector<std::string>{});
}

// Two situations must end in an answer and not in a hang: a request already queued when the loop
// ends, and requests made after it has ended.
TEST(ShellThreads, CallsAfterTheLoopEndedAnswerInsteadOfWaiting) {
  LoopedFake fake;
  shell::install(&fake);
  std::string queued_answer;
  std::thread waiter;
  shell::post_to_main([&] {
    // A worker's request queues behind this task; the loop then ends with it unrun.
    waiter = std::thread([&] { queued_answer = said(shell::backend()->show_window("w")); });
    // Holds the main thread until the worker's request is in the queue. Without this the loop
    // could end first, and the request would be turned away on posting instead of being dropped
    // from the queue.
    fake.wait_for_queued();
    fake.end_loop();
  });
  fake.run_loop();
  waiter.join();
  EXPECT_EQ(queued_answer, kGone);

  std::vector<std::string> answers, expected;
  // Needs a thread of its own, because this one ran the loop and still counts as the main thread;
  // calls made here would go straight to the fake.
  std::thread late([&] {
    for (const auto& op : seam_ops()) {
      answers.push_back(op.name + " " + op.call(*shell::backend()));
      expected.push_back(op.name + " " + op.ended);
    }
  });
  late.join();
  shell::install(nullptr);
  EXPECT_EQ(answers, expected);
  // No operation reached the fake, not even the queued show_window. Answers alone would not prove
  // it, since some, such as "16" for small_icon_size, are the same with the loop running or ended.
  EXPECT_EQ(fake.ran(), std::vector<std::string>{});
}

}  // namespace
