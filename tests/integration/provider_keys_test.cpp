// Provider keys on a desktop without a Secret Service (a private session bus that has none): a
// 0600 file in a 0700 folder, the environment pairs, and no key in any reply or event.
#include "settings/provider_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <mutex>

#include "app/commands.h"
#include "app/state.h"
#include "runtime/log.h"
#include "support/fake_backend.h"
#include "support/invoke.h"
#include "support/private_bus.h"
#include "support/sample.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kZaiKey = "zai-SECRET-0123456789";
constexpr const char* kClineKey = "cp-SECRET-abcdef";

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class ProviderKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag once;
    std::call_once(once, [] { app::register_settings_commands(); });
    shell::install(&backend_);
    runtime::set_log_folder(log_folder());
  }
  void TearDown() override {
    shell::install(nullptr);
    runtime::set_log_folder(std::nullopt);
  }

  fs::path log_folder() { return home_.data_dir() / "tallyfox-menubar"; }

  fs::path file() { return home_.data_dir() / "tallyfox" / "provider-keys.dat"; }

  testsupport::TempHome home_;
  testsupport::PrivateBus& bus_ = testsupport::shared_private_bus();
  testsupport::FakeBackend backend_;
};

TEST_F(ProviderKeys, FallbackFileIsPrivateAndHoldsTrimmedKeys) {
  ASSERT_FALSE(bus_.name_has_owner("org.freedesktop.secrets"));
  auto stored = testsupport::invoke("set_provider_key",
                                    {{"provider", "zai"}, {"key", std::string(" \n") + kZaiKey + "\t\n"}});
  ASSERT_TRUE(stored.ok) << stored.value;
  EXPECT_EQ(stored.value, Json::array({"zai"}));
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(file().parent_path()), 0700u);
  EXPECT_EQ(testsupport::read_text(file()), std::string("{\"zai\":\"") + kZaiKey + "\"}");

  ASSERT_TRUE(testsupport::invoke("set_provider_key", {{"provider", "clinepass"}, {"key", kClineKey}}).ok);
  EXPECT_EQ(testsupport::invoke("provider_key_providers").value, Json::array({"clinepass", "zai"}));
  auto env = settings::provider_key_env();
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(
      env, (Pairs{{"ZAI_API_KEY", kZaiKey}, {"CLINEPASS_API_KEY", kClineKey}, {"CLINE_API_KEY", kClineKey}}));

  auto cleared = testsupport::invoke("set_provider_key", {{"provider", "zai"}, {"key", "   "}});
  EXPECT_EQ(cleared.value, Json::array({"clinepass"}));
  EXPECT_EQ(settings::provider_key_env(),
            (Pairs{{"CLINEPASS_API_KEY", kClineKey}, {"CLINE_API_KEY", kClineKey}}));
  EXPECT_EQ(testsupport::invoke("set_provider_key", {{"provider", "clinepass"}, {"key", ""}}).value,
            Json::array());
  // A keyring met again later may hold older keys for both: the clears are written down so they
  // stand, and no key is left in the file.
  EXPECT_EQ(testsupport::read_text(file()), R"({"cleared:clinepass":"","cleared:zai":""})");
  EXPECT_TRUE(settings::provider_key_env().empty());
}

TEST_F(ProviderKeys, FolderLeftOpenIsClosedAgain) {
  fs::create_directories(file().parent_path());
  fs::permissions(file().parent_path(), fs::perms::all);
  ASSERT_TRUE(settings::store_provider_key("zai", kZaiKey).ok());
  EXPECT_EQ(mode_of(file().parent_path()), 0700u);
}

TEST_F(ProviderKeys, UnknownProviderAndUnreadableFile) {
  auto refused = testsupport::invoke("set_provider_key", {{"provider", "openai"}, {"key", kZaiKey}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "the tallyfox CLI does not read a pasted key for `openai`");
  EXPECT_FALSE(fs::exists(file().parent_path()));

  testsupport::write_text(file(), "\x01garbage from another machine");
  EXPECT_EQ(testsupport::invoke("provider_key_providers").value["providers"], Json::array());
  EXPECT_TRUE(settings::provider_key_env().empty());
  ASSERT_TRUE(settings::store_provider_key("clinepass", kClineKey).ok());
  EXPECT_EQ(testsupport::read_text(file()), std::string("{\"clinepass\":\"") + kClineKey + "\"}");
}

// A damaged keys file still holds the user's keys in its bytes: every key still whole in them stays
// in use (listed, and given to the tool), and the bytes are kept beside it, as private as the keys,
// before a saved key replaces it with the keys whole in it and the new one.
TEST_F(ProviderKeys, ADamagedFileKeepsItsWholeKeysInUseAndItsBytesAside) {
  const std::string zai = std::string("\"zai\":\"") + kZaiKey + "\"";
  const std::string cline = std::string("\"clinepass\":\"") + kClineKey + "\"";
  const std::string cut =
      "was cut short: the keys whole in it are in use, and any it held after the cut could "
      "not be read. A key saved now keeps its bytes aside first.";
  const std::string damaged =
      "is damaged: the keys whole in it are in use, and any it held past the damage "
      "could not be read. A key saved now keeps its bytes aside first.";
  const std::string none =
      "is damaged, so the keys it may hold could not be read. A key saved now keeps its "
      "bytes aside first.";
  struct Case {
    const char* name;
    std::string bytes;
    Json whole;  // the ids still whole in it
    std::string why;
  };
  const std::vector<Case> cases = {
      {"cut in the last key", "{" + cline + ",\"zai\":\"zai-SECRET-cu", Json::array({"clinepass"}), cut},
      {"cut after a comma", "{" + cline + ",", Json::array({"clinepass"}), cut},
      {"cut in a name", "{" + cline + ",\"za", Json::array({"clinepass"}), cut},
      {"cut in the first key", "{\"clinepass\":\"cp-SEC", Json::array(),
       "was cut short, so the keys it may hold could not be read. A key saved now keeps its bytes aside "
       "first."},
      {"a value that is no key", "{" + cline + ",\"zai\":7}", Json::array({"clinepass"}), damaged},
      {"a stray byte after a key", "{" + cline + "\x01,\"zai\":\"zai-SECRET-x\"}", Json::array({"clinepass"}),
       damaged},
      {"bytes after the map", "{" + cline + "} and more", Json::array({"clinepass"}), damaged},
      {"a list", "[" + cline + "]", Json::array(), none},
      {"random bytes", "\x01garbage from another machine", Json::array(), none},
  };
  const fs::path aside = file().string() + ".damaged";
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(aside);
    testsupport::write_text(file(), c.bytes);
    ::chmod(file().c_str(), 0600);

    EXPECT_EQ(
        testsupport::invoke("provider_key_providers").value,
        (Json{{"providers", c.whole}, {"keysFileUnread", "The keys file " + file().string() + " " + c.why}}));
    const Pairs cline_env = {{"CLINEPASS_API_KEY", kClineKey}, {"CLINE_API_KEY", kClineKey}};
    EXPECT_EQ(settings::provider_key_env(), c.whole.empty() ? Pairs{} : cline_env);

    auto answer = testsupport::invoke("set_provider_key", {{"provider", "zai"}, {"key", kZaiKey}});
    ASSERT_TRUE(answer.ok) << answer.value;
    Json listed = c.whole;
    listed.push_back("zai");
    EXPECT_EQ(answer.value["providers"], listed) << answer.value;
    ASSERT_TRUE(answer.value["notice"].is_string()) << answer.value;
    EXPECT_NE(answer.value["notice"].get<std::string>().find(aside.string()), std::string::npos)
        << answer.value;
    EXPECT_EQ(testsupport::read_text(aside), c.bytes);
    EXPECT_EQ(mode_of(aside), 0600u);
    EXPECT_EQ(testsupport::read_text(file()),
              "{" + std::string(c.whole.empty() ? "" : cline + ",") + zai + "}");
    EXPECT_EQ(mode_of(file()), 0600u);
  }
  auto log = testsupport::read_text(log_folder() / "tallyfox.log");
  EXPECT_NE(log.find(file().string() + " was damaged"), std::string::npos) << log;
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;

  // A sound file: the plain list, as ever.
  auto answer = testsupport::invoke("set_provider_key", {{"provider", "zai"}, {"key", ""}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, Json::array()) << answer.value;
}

// A keys file that cannot be read, or holds no key map, may hold keys: the listing says why beside
// the ids it could read, never a bare list that reads as "no key". A folder in its place stops a
// change, which would otherwise start from nothing.
TEST_F(ProviderKeys, AKeysFileThatCannotBeReadIsListedUnreadNeverEmpty) {
  struct UnreadCase {
    const char* name;
    std::function<void()> make;
    std::string why;
  };
  const std::vector<UnreadCase> cases = {
      {"a folder in its place", [&] { fs::create_directories(file()); },
       "The keys file " + file().string() +
           " could not be read (Is a directory), so the keys it may hold are not listed."},
      {"cut short", [&] { testsupport::write_text(file(), std::string("{\"zai\":\"") + kZaiKey); },
       "The keys file " + file().string() +
           " was cut short, so the keys it may hold could not be read. A key saved now keeps its bytes aside "
           "first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file().parent_path());
    c.make();
    EXPECT_EQ(testsupport::invoke("provider_key_providers").value,
              (Json{{"providers", Json::array()}, {"keysFileUnread", c.why}}));
  }
  fs::remove_all(file().parent_path());
  fs::create_directories(file());
  auto refused = testsupport::invoke("set_provider_key", {{"provider", "clinepass"}, {"key", kClineKey}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "failed to read " + file().string() + ": Is a directory; it was not changed");
  EXPECT_TRUE(fs::is_directory(file()));
}

// A blank keys file holds no key: it is empty, as a blank document is, so a save over it keeps no
// copy of it and tells the user of none.
TEST_F(ProviderKeys, ABlankFileIsEmptyNotDamaged) {
  for (const std::string blank : {"", " ", "\n", " \t\r\n", "\xE2\x80\x83\n"}) {
    SCOPED_TRACE(testing::PrintToString(blank));
    testsupport::write_text(file(), blank);
    ::chmod(file().c_str(), 0600);
    EXPECT_EQ(testsupport::invoke("provider_key_providers").value, Json::array());
    EXPECT_TRUE(settings::provider_key_env().empty());
    auto answer = testsupport::invoke("set_provider_key", {{"provider", "zai"}, {"key", kZaiKey}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, Json::array({"zai"}));
    EXPECT_EQ(testsupport::read_text(file()), std::string("{\"zai\":\"") + kZaiKey + "\"}");
    std::vector<fs::path> beside;
    for (const auto& entry : fs::directory_iterator(file().parent_path())) beside.push_back(entry.path());
    EXPECT_EQ(beside, std::vector<fs::path>{file()});
  }
  EXPECT_EQ(testsupport::read_text(log_folder() / "tallyfox.log").find("damaged"), std::string::npos);
}

// Keys kept with the user's dotfiles: provider-keys.dat is a link into a folder others may read,
// to a file made 0644 there. The link is written through and stays a link, but every file that
// holds a key (the one it leads to, a damaged copy, a temporary) is the user's alone; a link to a
// file of another user is refused with a text that says why, and nothing of the keys reaches it.
TEST_F(ProviderKeys, ALinkIntoSharedDotfilesKeepsEveryKeyPrivate) {
  const fs::path dotfiles = home_.root() / "dotfiles";
  const fs::path target = dotfiles / "tallyfox-keys.json";
  fs::create_directories(dotfiles);
  ::chmod(dotfiles.c_str(), 0755);
  fs::create_directories(file().parent_path());
  fs::create_symlink(target, file());
  const std::string old_keys = std::string("{\"zai\":\"") + kZaiKey + "\"}";
  struct Case {
    const char* name;
    std::string before;  // what the linked file holds
    unsigned mode;
    bool theirs;  // owned by another user
    bool damaged = false;
  };
  const std::vector<Case> cases = {
      {"a key already", old_keys, 0644, false},
      {"open to all", old_keys, 0666, false},
      {"damaged", std::string("{\"zai\":\"") + kZaiKey + "\",\"clinepass\":", 0644, false, true},
      {"another user's", "{}", 0644, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(file().parent_path()))
      if (entry.path() != file()) fs::remove(entry.path());
    fs::remove(target);
    testsupport::write_text(target, c.before);
    ::chmod(target.c_str(), c.mode);
    if (c.theirs && ::chown(target.c_str(), 65534, 65534) != 0)
      GTEST_SKIP() << "needs root to give a file away";

    auto answer = testsupport::invoke("set_provider_key", {{"provider", "clinepass"}, {"key", kClineKey}});

    EXPECT_TRUE(fs::is_symlink(file()));
    if (c.theirs) {
      ASSERT_FALSE(answer.ok) << answer.value;
      EXPECT_EQ(answer.value,
                file().string() +
                    " is a symbolic link that does not lead to a regular file of this user; it was "
                    "not replaced");
      EXPECT_EQ(testsupport::read_text(target), c.before);
    } else {
      ASSERT_TRUE(answer.ok) << answer.value;
      EXPECT_NE(testsupport::read_text(target).find(kClineKey), std::string::npos);
    }
    auto holding = testsupport::files_holding(home_.root(), "SECRET");
    if (!c.theirs) {
      EXPECT_TRUE(holding.contains(target));
    }
    if (c.damaged) {
      EXPECT_TRUE(holding.contains(file().string() + ".damaged"));
    }
    for (const auto& [path, mode] : holding) EXPECT_EQ(mode, 0600u) << path << " is " << std::oct << mode;
  }
}

TEST_F(ProviderKeys, NoReplyOrEventEverCarriesAKey) {
  std::vector<testsupport::Answer> answers;
  answers.push_back(testsupport::invoke("set_provider_key", {{"provider", "zai"}, {"key", kZaiKey}}));
  answers.push_back(testsupport::invoke("set_provider_key", {{"provider", "clinepass"}, {"key", kClineKey}}));
  answers.push_back(testsupport::invoke("provider_key_providers"));
  answers.push_back(testsupport::invoke("set_provider_key", {{"provider", "nope"}, {"key", kZaiKey}}));
  answers.push_back(testsupport::invoke("set_provider_key", {{"provider", "zai"}, {"key", 5}}));
  answers.push_back(testsupport::invoke("settings_load"));
  // A key cannot be written where the file must go: the error names the failure, not the key.
  fs::remove(file());
  fs::create_directories(file() / "blocker");
  answers.push_back(testsupport::invoke("set_provider_key", {{"provider", "zai"}, {"key", kZaiKey}}));
  EXPECT_FALSE(answers.back().ok);
  for (const auto& a : answers) {
    std::string text = a.value.dump();
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  }
  for (const auto& e : backend_.events()) EXPECT_EQ(e.payload.dump().find("SECRET"), std::string::npos);
  std::string log = testsupport::read_text(log_folder() / "tallyfox.log");
  EXPECT_EQ(log.find("SECRET"), std::string::npos);
}

// A tool that echoes the keys it runs with in its error: the stored keys come through the quota
// run's environment, the key variables of the app's own environment through inheritance. The app
// knows every one of these values, so none reaches a reply, an event or the log.
TEST_F(ProviderKeys, AToolEchoingItsKeysShowsNoneOfThem) {
  static std::once_flag once;
  static std::shared_ptr<app::AppState> state;
  std::call_once(once, [] {
    state = std::make_shared<app::AppState>();
    shell::manage(state);
    app::register_quota_commands();
    app::register_usage_commands();
  });
  const std::string env_zai = "zk-UXSECRET-0123456789abcdef";
  const std::string env_clinepass = "cpv-ENVKEY-00112233";
  const std::string env_cline = "cl-ENVKEY-44556677";
  const std::string stored_zai = "zk-STORED-fedcba9876543210";
  const std::string stored_cline = "cp-STORED-8899aabbccdd";
  testsupport::ScopedEnv v1{"ZAI_API_KEY", env_zai}, v2{"CLINEPASS_API_KEY", env_clinepass},
      v3{"CLINE_API_KEY", env_cline};

  testsupport::TempDir tools("echo-tool");
  const auto tool = tools.path() / "tallyfox";
  const auto said = tools.path() / "said.txt";
  testsupport::write_text(tool,
                          "#!/bin/sh\n"
                          "msg=\"provider rejected key $ZAI_API_KEY ($CLINEPASS_API_KEY, $CLINE_API_KEY)\"\n"
                          "echo \"$msg\" >> '" +
                              said.string() +
                              "'\n"
                              "echo \"$msg\" >&2\n"
                              "exit 3\n");
  fs::permissions(tool, fs::perms::owner_all);
  if (auto l = state->cli.lock()) **l = cli::CliCommand{tool.string(), {}};

  // A usage run: no keys passed, the variables inherited.
  std::vector<testsupport::Answer> answers;
  answers.push_back(testsupport::invoke("fetch_payload",
                                        {{"period", "today"},
                                         {"provider", "all"},
                                         {"days", Json::array()},
                                         {"scope", "local"},
                                         {"includeOptimize", false}},
                                        "popover"));
  // A quota run with the stored keys in its environment.
  ASSERT_TRUE(testsupport::invoke("set_provider_key", {{"provider", "zai"}, {"key", stored_zai}}).ok);
  ASSERT_TRUE(testsupport::invoke("set_provider_key", {{"provider", "clinepass"}, {"key", stored_cline}}).ok);
  answers.push_back(testsupport::invoke("dock_quota", Json::object(), "dock"));
  // What the tool said, as any part of the app might log, send or answer an outside text that
  // never passed the scrubber.
  const std::string raw = testsupport::read_text(said);
  runtime::log_line("tallyfox: the tool said: " + raw);
  shell::emit("tallyfox://probe", Json{{"said", raw}});
  testsupport::Answer direct;
  shell::Responder([&](bool ok, Json value) { direct = {ok, std::move(value)}; }).reject(raw);
  answers.push_back(direct);

  // The tool did show every key, so what follows proves the masking.
  const std::string secrets[] = {env_zai, env_clinepass, env_cline, stored_zai, stored_cline};
  for (const auto& secret : secrets) ASSERT_NE(raw.find(secret), std::string::npos) << secret;
  ASSERT_EQ(answers[1].value["state"], "unavailable") << answers[1].value;
  EXPECT_NE(answers[1].value["message"].get<std::string>().find("provider rejected key *** (***, ***)"),
            std::string::npos)
      << answers[1].value;

  std::string shown;
  for (const auto& a : answers) shown += a.value.dump() + "\n";
  for (const auto& e : backend_.events()) shown += e.payload.dump() + "\n";
  const std::string log = testsupport::read_text(log_folder() / "tallyfox.log");
  EXPECT_NE(log.find("the tool said: provider rejected key ***"), std::string::npos) << log;
  for (const auto& secret : secrets) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in\n" << shown;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  }
}

}  // namespace
