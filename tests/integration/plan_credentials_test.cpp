// The Claude sign-in file: small fixtures on disk, and the WSL scan over temp folders standing in
// for the shares with a fake lister.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "plan/plan.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_text;

std::string doc(const std::string& token, const std::string& extra = "") {
  return R"({"claudeAiOauth": {"accessToken": )" + token + extra + "}}";
}

// "none", the token, or the failure text.
std::string outcome(const plan::CredentialsRead& r) {
  if (!r) return "error: " + r.error();
  if (!*r) return "none";
  return (*r)->access_token;
}

TEST(ClaudeCredentialsFile, Fixtures) {
  TempDir dir("creds");
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const std::string padded_prefix = R"({"claudeAiOauth": {"accessToken": "tok", "pad": ")";
  auto sized = [&](std::size_t total) {
    return padded_prefix + std::string(total - padded_prefix.size() - 3, 'x') + "\"}}";
  };
  const Case cases[] = {
      {"plain", doc("\" tok \\n\""), "tok"},
      {"blank token", doc("\" \\t \""), "none"},
      {"null token", doc("null"), "none"},
      {"no token", R"({"claudeAiOauth": {}})", "none"},
      {"null block", R"({"claudeAiOauth": null})", "none"},
      {"no block", R"({"other": 1})", "none"},
      {"number token", doc("12"), "error: Claude credentials are malformed"},
      {"repeated block", R"({"claudeAiOauth": null, "claudeAiOauth": null})",
       "error: Claude credentials are malformed"},
      {"repeated token", doc("\"a\"", R"(, "accessToken": "b")"), "error: Claude credentials are malformed"},
      {"tier not a string", doc("\"a\"", R"(, "rateLimitTier": 5)"),
       "error: Claude credentials are malformed"},
      {"trailing text", doc("\"a\"") + " x", "error: Claude credentials are malformed"},
      {"trailing blanks", doc("\"a\"") + " \n", "a"},
      {"not an object", "[]", "error: Claude credentials are malformed"},
      {"unknown member", doc("\"a\"", R"(, "scopes": ["x"])"), "a"},
      {"65,536 bytes", sized(65536), "tok"},
      {"65,537 bytes", sized(65537), "error: credentials file is unexpectedly large"},
  };
  for (const auto& c : cases) {
    auto path = dir.path() / "c.json";
    write_text(path, c.content);
    EXPECT_EQ(outcome(plan::read_credentials_file(path)), c.want) << c.name;
  }
}

TEST(ClaudeCredentialsFile, FieldsAsStored) {
  TempDir dir("creds");
  auto path = dir.path() / "c.json";
  write_text(path, doc("\"t\"", R"(, "expiresAt": -5, "rateLimitTier": " Max ", "subscriptionType": null)"));
  auto r = plan::read_credentials_file(path);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->expires_at, -5.0);
  EXPECT_EQ((*r)->rate_limit_tier, " Max ");
  EXPECT_EQ((*r)->subscription_type, std::nullopt);
  // A string expiry is kept as no expiry.
  write_text(path, doc("\"t\"", R"(, "expiresAt": "1700000000000")"));
  r = plan::read_credentials_file(path);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->expires_at, std::nullopt);
}

TEST(ClaudeCredentialsFile, LinksFifosAndFoldersAreRefused) {
  TempDir dir("creds");
  auto real = dir.path() / "real.json";
  write_text(real, doc("\"t\""));
  fs::create_symlink(real, dir.path() / "link.json");
  EXPECT_EQ(outcome(plan::read_credentials_file(dir.path() / "link.json")),
            "error: credentials file is a symlink; refusing to read it");
  // A FIFO with no writer would block a plain open; here it fails at once.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(outcome(plan::read_credentials_file(dir.path() / "fifo")),
            "error: failed to read Claude credentials");
  fs::create_directory(dir.path() / "folder");
  EXPECT_EQ(outcome(plan::read_credentials_file(dir.path() / "folder")),
            "error: failed to read Claude credentials");
  EXPECT_EQ(outcome(plan::read_credentials_file(dir.path() / "missing.json")), "none");
  EXPECT_EQ(outcome(plan::read_credentials_file(real / "below-a-file.json")), "none");
}

plan::ClaudeCredentials cred(const std::string& token, std::optional<double> expires) {
  return plan::ClaudeCredentials{expires, token, std::nullopt, std::nullopt};
}

TEST(ClaudeCredentials, FreshestWins) {
  using std::nullopt;
  EXPECT_EQ(plan::freshest_credentials(cred("local", 5), {cred("wsl", 5)}).access_token, "local");
  EXPECT_EQ(plan::freshest_credentials(cred("local", 5), {cred("wsl", 6)}).access_token, "wsl");
  EXPECT_EQ(plan::freshest_credentials(cred("local", nullopt), {cred("wsl", -1e300)}).access_token, "wsl");
  EXPECT_EQ(plan::freshest_credentials(cred("local", nullopt), {cred("wsl", nullopt)}).access_token, "local");
  EXPECT_EQ(plan::freshest_credentials(cred("a", 1), {cred("b", 3), cred("c", 2)}).access_token, "b");
}

// Two share roots in temp folders and a lister that answers a fixed listing.
struct FakeWsl {
  TempDir dir{"wsl"};
  fs::path dollar = dir.path() / "wsl$";
  fs::path localhost = dir.path() / "wsl.localhost";
  std::string listing;
  std::atomic<int> runs{0};
  std::atomic<bool> last_include_stopped{false};

  plan::WslSeam seam() {
    plan::WslSeam s;
    s.share_roots = {dollar, localhost};
    s.list_distros = [this](bool include_stopped) -> std::optional<std::string> {
      ++runs;
      last_include_stopped = include_stopped;
      return listing;
    };
    return s;
  }
  void user_file(const fs::path& share, const std::string& distro, const std::string& user,
                 const std::string& text) {
    write_text(share / distro / "home" / user / ".claude" / ".credentials.json", text);
  }
};

TEST(ClaudeCredentialsWsl, ScanOrderAndSkippedEntries) {
  FakeWsl wsl;
  wsl.listing = "Ubuntu\ndocker-desktop\nDebian\nArch\n";
  // Ubuntu answers under the first share, so the second is not read for it.
  wsl.user_file(wsl.dollar, "Ubuntu", "ann", doc("\"ubuntu-dollar\""));
  wsl.user_file(wsl.localhost, "Ubuntu", "ann", doc("\"ubuntu-localhost\""));
  // Debian shows no home under the first share: tried again under the second.
  fs::create_directories(wsl.dollar / "Debian");
  wsl.user_file(wsl.localhost, "Debian", "bob", doc("\"debian\""));
  write_text(wsl.localhost / "Debian" / "root" / ".claude" / ".credentials.json", doc("\"debian-root\""));
  // A home folder that is a link is skipped.
  wsl.user_file(wsl.dir.path() / "elsewhere", "x", "eve", doc("\"linked\""));
  fs::create_directories(wsl.dollar / "Arch" / "home");
  fs::create_directory_symlink(wsl.dir.path() / "elsewhere" / "x" / "home" / "eve",
                               wsl.dollar / "Arch" / "home" / "eve");
  write_text(wsl.dollar / "docker-desktop" / "home" / "d" / ".claude" / ".credentials.json",
             doc("\"docker\""));

  std::vector<std::string> tokens;
  for (const auto& c : plan::scan_wsl_credentials(wsl.seam(), false)) tokens.push_back(c.access_token);
  EXPECT_EQ(tokens, (std::vector<std::string>{"ubuntu-dollar", "debian", "debian-root"}));
}

TEST(ClaudeCredentialsWsl, LocalAndWslCandidates) {
  testsupport::TempHome home;
  FakeWsl wsl;
  wsl.listing = "Ubuntu";
  auto local = home.root() / ".claude" / ".credentials.json";
  plan::CredentialSources sources{home.root(), wsl.seam(), plan::WslSetting::running};

  // Local too large, WSL valid: the WSL credentials, the size failure dropped.
  write_text(local, std::string(65537, ' '));
  wsl.user_file(wsl.dollar, "Ubuntu", "ann", doc("\"wsl\"", R"(, "expiresAt": 10)"));
  EXPECT_EQ(outcome(plan::read_claude_credentials(sources)), "wsl");
  EXPECT_FALSE(wsl.last_include_stopped);

  // Equal expiry: local first.
  write_text(local, doc("\"local\"", R"(, "expiresAt": 10)"));
  EXPECT_EQ(outcome(plan::read_claude_credentials(sources)), "local");
  // A string expiry on the local file loses to a numeric one inside WSL.
  write_text(local, doc("\"local\"", R"(, "expiresAt": "99")"));
  EXPECT_EQ(outcome(plan::read_claude_credentials(sources)), "wsl");

  // "all" lists stopped distributions too; "off" starts no scan.
  sources.setting = plan::WslSetting::all;
  // A scan still in flight from an earlier read answers first; a later read starts the new one.
  EXPECT_TRUE(testsupport::wait_until([&] {
    (void)plan::read_claude_credentials(sources);
    return wsl.last_include_stopped.load();
  }));
  int before = wsl.runs;
  sources.setting = plan::WslSetting::off;
  EXPECT_EQ(outcome(plan::read_claude_credentials(sources)), "local");
  EXPECT_EQ(wsl.runs, before);

  // No WSL candidate: the local failure is the answer.
  fs::remove_all(wsl.dollar);
  sources.setting = plan::WslSetting::running;
  write_text(local, std::string(65537, ' '));
  EXPECT_EQ(outcome(plan::read_claude_credentials(sources)), "error: credentials file is unexpectedly large");
  fs::remove(local);
  EXPECT_EQ(outcome(plan::read_claude_credentials(sources)), "none");
}

// A read that has its answer finds the slot free: the next read, however soon, scans again and
// gets its WSL candidate.
TEST(ClaudeCredentialsWsl, BackToBackReadsEachGetTheWslCandidate) {
  FakeWsl wsl;
  wsl.listing = "Ubuntu";
  wsl.user_file(wsl.dollar, "Ubuntu", "ann", doc("\"wsl\""));
  plan::WslSeam seam = wsl.seam();
  seam.slot = std::make_shared<plan::ScanSlot>();
  const plan::CredentialSources sources{std::nullopt, seam, plan::WslSetting::running};
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(outcome(plan::read_claude_credentials(sources)), "wsl") << "read " << i;
    ASSERT_FALSE(seam.slot->busy()) << "read " << i;
  }
}

// A lister that blocks until released, to see the single flight and the caller's wait limit.
struct GatedLister {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> runs{0};
  std::atomic<int> finished{0};
  void release() {
    {
      std::lock_guard g(m);
      open = true;
    }
    cv.notify_all();
  }
};

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{10});
  return done();
}

TEST(ClaudeCredentialsWsl, OneScanAtATimeAndTheCallerWaitsOnlySoLong) {
  testsupport::TempHome home;
  write_text(home.root() / ".claude" / ".credentials.json", doc("\"local\""));
  auto gate = std::make_shared<GatedLister>();
  plan::WslSeam seam;
  seam.wait = std::chrono::milliseconds{50};
  seam.scan_limit = std::chrono::hours{1};
  seam.list_distros = [gate](bool) -> std::optional<std::string> {
    ++gate->runs;
    std::unique_lock l(gate->m);
    gate->cv.wait(l, [&] { return gate->open; });
    ++gate->finished;
    return std::string("Ubuntu");
  };
  plan::CredentialSources sources{home.root(), seam, plan::WslSetting::running};

  EXPECT_EQ(outcome(plan::read_claude_credentials(sources)), "local");  // gave up waiting
  EXPECT_TRUE(plan::wsl_scan_in_progress());
  EXPECT_EQ(outcome(plan::read_claude_credentials(sources)), "local");  // no second scan
  // The scan's thread may start after the call gave up waiting for it.
  ASSERT_TRUE(wait_until([&] { return gate->runs >= 1; }));
  EXPECT_EQ(gate->runs, 1);

  gate->release();
  ASSERT_TRUE(wait_until([] { return !plan::wsl_scan_in_progress(); }));
  (void)plan::read_claude_credentials(sources);  // the scan ended: a new one starts
  EXPECT_TRUE(wait_until([&] { return gate->runs == 2; }));
  ASSERT_TRUE(wait_until([] { return !plan::wsl_scan_in_progress(); }));
}

TEST(ClaudeCredentialsWsl, AHungScanStopsCountingAfterItsLimit) {
  testsupport::TempHome home;
  auto gate = std::make_shared<GatedLister>();
  plan::WslSeam seam;
  seam.wait = std::chrono::milliseconds{20};
  seam.scan_limit = std::chrono::milliseconds{200};
  seam.list_distros = [gate](bool) -> std::optional<std::string> {
    ++gate->runs;
    std::unique_lock l(gate->m);
    gate->cv.wait(l, [&] { return gate->open; });
    return std::nullopt;
  };
  plan::CredentialSources sources{home.root(), seam, plan::WslSetting::running};
  (void)plan::read_claude_credentials(sources);
  // The scan's thread may start after the call gave up waiting for it.
  ASSERT_TRUE(wait_until([&] { return gate->runs >= 1; }));
  ASSERT_EQ(gate->runs, 1);
  // Past the limit the hung scan no longer blocks WSL: the next call scans again.
  ASSERT_TRUE(wait_until([&] {
    (void)plan::read_claude_credentials(sources);
    return gate->runs >= 2;
  }));
  gate->release();
  ASSERT_TRUE(wait_until([] { return !plan::wsl_scan_in_progress(); }));
}

// Callers that arrive together on a cold start: the first claims the slot and its start time in
// one step, so none of the others can read a start time that is not yet there and take over.
TEST(ClaudeCredentialsWsl, CallersArrivingTogetherStartOneScan) {
  constexpr int kCallers = 32;
  constexpr int kRepetitions = 200;
  for (int rep = 0; rep < kRepetitions; ++rep) {
    auto gate = std::make_shared<GatedLister>();
    plan::WslSeam seam;
    seam.wait = std::chrono::milliseconds{1};
    // Long enough for every caller to arrive, far shorter than the time since boot: a caller that
    // read a start time not yet written would take it for an old scan and start its own.
    seam.scan_limit = std::chrono::seconds{30};
    seam.slot = std::make_shared<plan::ScanSlot>();  // a cold start each time
    seam.list_distros = [gate](bool) -> std::optional<std::string> {
      ++gate->runs;
      std::unique_lock l(gate->m);
      gate->cv.wait(l, [&] { return gate->open; });
      ++gate->finished;
      return std::nullopt;
    };
    const plan::CredentialSources sources{std::nullopt, seam, plan::WslSetting::running};
    std::latch start(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&] {
        start.arrive_and_wait();
        (void)plan::read_claude_credentials(sources);
      });
    for (auto& t : callers) t.join();
    // Every caller has returned while the scan is held: any second scan would have started by now
    // or be on its way; wait for the one that must exist, then let it end.
    ASSERT_TRUE(wait_until([&] { return gate->runs >= 1; })) << "repetition " << rep;
    gate->release();
    ASSERT_TRUE(wait_until([&] { return !seam.slot->busy() && gate->finished == gate->runs; }))
        << "repetition " << rep;
    ASSERT_EQ(gate->runs, 1) << "repetition " << rep;
  }
}

}  // namespace
