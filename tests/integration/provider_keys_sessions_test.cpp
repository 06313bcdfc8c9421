// Provider keys across sessions with and without a Secret Service: a real gnome-keyring-daemon on
// the process's private bus, stopped for a session that has none (a plain X session, a remote
// login) and started again over the same keyring files. Every key saved in any session is listed
// and reaches a real run of the tool once the keyring is back, and then lives in the keyring
// alone; a key cleared in any session stays cleared.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/commands.h"
#include "cli/cli.h"
#include "plan/plan.h"
#include "runtime/log.h"
#include "settings/provider_keys.h"
#include "support/fake_backend.h"
#include "support/invoke.h"
#include "support/keyring_daemon.h"
#include "support/process.h"
#include "support/sample.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "support/wait.h"

// Under LeakSanitizer: when a daemon cannot show an unlock prompt (none runs on the test's bus),
// libsecret's proxy for that prompt loses a few bytes inside GDBusProxy's start; only this
// program's own leaks matter. Told apart by the caller, which the fast unwinder does not reach
// through GLib.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:_secret_prompt_instance\n"; }

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Keys = std::map<std::string, std::string>;

constexpr bool kKeyring = true;
constexpr bool kNoKeyring = false;

// One save (or clear, with "") made on the API key page, in a session with or without a keyring,
// and the list the page shows after it.
struct Step {
  bool keyring;
  const char* provider;
  const char* key;
  std::vector<std::string> listed;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  const char* file_after;  // the keys file's bytes after the last step; nullptr: not looked at
  Keys expected;           // what the user has once the keyring is back
};

class KeySessions : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag once;
    std::call_once(once, [] { app::register_settings_commands(); });
    shell::install(&backend_);
    runtime::set_log_folder(home_.data_dir() / "tallyfox-menubar");
    testsupport::write_text(wrapper_,
                            "#!/bin/sh\n"
                            "env | grep -E '^(ZAI|CLINEPASS|CLINE)_API_KEY=' > '" +
                                seen_.string() + "'\nexec '" TALLYFOX_SAMPLE_BIN "' \"$@\"\n");
    fs::permissions(wrapper_, fs::perms::owner_all);
    ASSERT_TRUE(keyring_.start()) << "the keyring daemon did not come up";
  }
  void TearDown() override {
    keyring_.stop();
    shell::install(nullptr);
    runtime::set_log_folder(std::nullopt);
    std::error_code ec;
    fs::remove_all(keyring_data_, ec);
  }

  fs::path folder() { return home_.data_dir() / "tallyfox"; }
  fs::path file() { return folder() / "provider-keys.dat"; }

  // Moves to a session with (or without) the Secret Service.
  void session(bool keyring) {
    if (keyring == keyring_.running()) return;
    if (keyring)
      ASSERT_TRUE(keyring_.start()) << "the keyring daemon did not come back";
    else
      ASSERT_TRUE(keyring_.stop()) << "the keyring daemon did not stop";
  }

  Json save(const char* provider, const char* key) {
    auto reply = testsupport::invoke("set_provider_key", {{"provider", provider}, {"key", key}});
    EXPECT_TRUE(reply.ok) << reply.value;
    return reply.value;
  }

  // One quota run of the stand-in tool as the dock asks for it: the key variables the tool was
  // given (the wrapper notes them before handing over), and the keyed providers it could read.
  struct ToolRun {
    Keys variables;
    std::set<std::string> available;
  };
  ToolRun run_tool() {
    ToolRun run;
    fs::remove(seen_);
    runtime::Guarded<cli::CliCommand> cli{cli::CliCommand{wrapper_.string(), {}}};
    plan::QuotaService service;
    plan::DockQuotaDeps deps;
    deps.cli = &cli;
    deps.separate_profiles = [] { return false; };
    deps.env = [] { return settings::provider_key_env(); };
    deps.run = cli::run_cli_with_watchdog;
    deps.effects.now = [] { return 1772712000.0; };
    deps.effects.notify = [](const std::string&, const std::optional<std::string>&) -> runtime::Status {
      return {};
    };
    deps.effects.read_settings = [] { return Json::object(); };
    deps.effects.log = [](std::string_view) {};
    auto reply = plan::dock_quota(service, deps);
    EXPECT_TRUE(reply && (*reply)["state"] == "ready") << (reply ? reply->dump() : reply.error());
    if (reply && (*reply)["state"] == "ready")
      for (const auto& p : (*reply)["providers"])
        if ((p["id"] == "zai" || p["id"] == "clinepass") && p["available"] == true)
          run.available.insert(p["id"].get<std::string>());
    std::ifstream in(seen_);
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      run.variables[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return run;
  }

  // What a start shows of `expected`: the page lists the providers, and the tool gets their keys
  // and reads them as available.
  void expect_listed_and_handed_to_the_tool(const Keys& expected) {
    std::vector<std::string> ids;
    for (const auto& [id, key] : expected) ids.push_back(id);
    EXPECT_EQ(testsupport::invoke("provider_key_providers").value, Json(ids));
    auto run = run_tool();
    EXPECT_EQ(run.variables, variables_for(expected));
    EXPECT_EQ(run.available, std::set<std::string>(ids.begin(), ids.end()));
  }

  // The files under HOME that hold a key, with their modes; the stand-in tool's note of what it
  // was given is this test's own.
  std::map<fs::path, unsigned> keys_under_home() {
    auto found = testsupport::files_holding(home_.root(), "SECRET");
    found.erase(seen_);
    return found;
  }

  static Keys variables_for(const Keys& keys) {
    Keys vars;
    if (keys.count("zai")) vars["ZAI_API_KEY"] = keys.at("zai");
    if (keys.count("clinepass")) vars["CLINEPASS_API_KEY"] = vars["CLINE_API_KEY"] = keys.at("clinepass");
    return vars;
  }

  // Back to no key anywhere, with the keyring up.
  void forget_everything() {
    session(kKeyring);
    fs::remove(file());
    ASSERT_TRUE(settings::store_provider_key("zai", "").ok());
    ASSERT_TRUE(settings::store_provider_key("clinepass", "").ok());
    ASSERT_EQ(testsupport::keyring_keys_text(), "");
  }

  testsupport::TempHome home_;
  testsupport::FakeBackend backend_;
  testsupport::ScopedEnv no_zai_{"ZAI_API_KEY", std::nullopt},
      no_clinepass_{"CLINEPASS_API_KEY", std::nullopt}, no_cline_{"CLINE_API_KEY", std::nullopt};
  fs::path wrapper_ = home_.root() / "tallyfox-wrapper";
  fs::path seen_ = home_.root() / "seen-variables";
  fs::path keyring_data_ =
      fs::temp_directory_path() / ("tallyfox-keyring-sessions-" + std::to_string(::getpid()));
  testsupport::KeyringDaemon keyring_{keyring_data_};
};

TEST_F(KeySessions, EveryKeySavedInAnySessionIsKeptAndEveryClearStands) {
  const std::vector<Case> cases = {
      {"a key saved in each session",
       {{kKeyring, "clinepass", "cp-SECRET-1", {"clinepass"}},
        // Only the file's keys can be known here: the keyring's cannot be read.
        {kNoKeyring, "zai", "zai-SECRET-2", {"zai"}}},
       R"({"zai":"zai-SECRET-2"})",
       {{"clinepass", "cp-SECRET-1"}, {"zai", "zai-SECRET-2"}}},
      {"the file's key is the newer for a provider both hold",
       {{kKeyring, "zai", "zai-SECRET-old", {"zai"}},
        {kKeyring, "clinepass", "cp-SECRET-3", {"clinepass", "zai"}},
        {kNoKeyring, "zai", "zai-SECRET-new", {"zai"}}},
       nullptr,
       {{"clinepass", "cp-SECRET-3"}, {"zai", "zai-SECRET-new"}}},
      {"a key cleared without the keyring stays cleared",
       {{kKeyring, "zai", "zai-SECRET-4", {"zai"}},
        {kKeyring, "clinepass", "cp-SECRET-5", {"clinepass", "zai"}},
        {kNoKeyring, "zai", "", {}}},
       R"({"cleared:zai":""})",
       {{"clinepass", "cp-SECRET-5"}}},
      {"a key cleared and saved again without the keyring",
       {{kKeyring, "zai", "zai-SECRET-6", {"zai"}},
        {kNoKeyring, "zai", "  ", {}},
        {kNoKeyring, "zai", "zai-SECRET-7", {"zai"}}},
       R"({"zai":"zai-SECRET-7"})",
       {{"zai", "zai-SECRET-7"}}},
      {"every key cleared without the keyring",
       {{kKeyring, "zai", "zai-SECRET-8", {"zai"}},
        {kKeyring, "clinepass", "cp-SECRET-9", {"clinepass", "zai"}},
        {kNoKeyring, "zai", "", {}},
        {kNoKeyring, "clinepass", "", {}}},
       R"({"cleared:clinepass":"","cleared:zai":""})",
       {}},
      {"two sessions without the keyring, a save with it between",
       {{kKeyring, "clinepass", "cp-SECRET-10", {"clinepass"}},
        {kNoKeyring, "zai", "zai-SECRET-11", {"zai"}},
        {kKeyring, "zai", "zai-SECRET-12", {"clinepass", "zai"}},
        {kNoKeyring, "clinepass", "", {}}},
       nullptr,
       {{"zai", "zai-SECRET-12"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_everything();
    for (const auto& step : c.steps) {
      session(step.keyring);
      EXPECT_EQ(save(step.provider, step.key), Json(step.listed)) << step.provider << " " << step.key;
    }
    if (c.file_after) {
      EXPECT_EQ(testsupport::read_text(file()), c.file_after);
      struct stat st {};
      ASSERT_EQ(::stat(file().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    session(kKeyring);
    expect_listed_and_handed_to_the_tool(c.expected);
    // One copy, sealed in the keyring.
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(testsupport::keyring_keys_text(), c.expected.empty() ? "" : Json(c.expected).dump());
  }

  const std::string log = testsupport::read_text(home_.data_dir() / "tallyfox-menubar" / "tallyfox.log");
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
  for (const auto& e : backend_.events()) EXPECT_EQ(e.payload.dump().find("SECRET"), std::string::npos);
}

// A session whose keyring daemon the bus started on first use, with no keyring unlocked at sign-in
// (openbox, i3 and other sessions without that step): it answers, but has no collection to store
// into. Every save works and says, as a note, that the key went to the private file; the next start
// lists the key and hands it to the tool, and nothing of it is open to others; a later session
// signed in takes the keys into the keyring.
TEST_F(KeySessions, AKeyringWithNoCollectionKeepsTheKeyInThePrivateFileUntilOneIsThere) {
  struct Save {
    const char* provider;
    const char* key;
    std::vector<std::string> listed;
    bool kept_in_file;  // said so in the reply
  };
  struct NoCollectionCase {
    const char* name;
    std::vector<Save> saves;
    Keys expected;
  };
  const std::vector<NoCollectionCase> cases = {
      {"one key", {{"zai", "zai-SECRET-30", {"zai"}, true}}, {{"zai", "zai-SECRET-30"}}},
      {"two keys, one cleared again",
       {{"zai", "zai-SECRET-31", {"zai"}, true},
        {"clinepass", "  cp-SECRET-32\n", {"clinepass", "zai"}, true},
        {"zai", "", {"clinepass"}, true}},
       {{"clinepass", "cp-SECRET-32"}}},
      {"every key cleared again",
       {{"clinepass", "cp-SECRET-33", {"clinepass"}, true}, {"clinepass", " ", {}, true}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_everything();
    ASSERT_TRUE(keyring_.stop());
    fs::remove_all(keyring_data_);
    ASSERT_TRUE(keyring_.start(false)) << "the keyring daemon did not come up without a password";

    for (const auto& step : c.saves) {
      auto reply = testsupport::invoke("set_provider_key", {{"provider", step.provider}, {"key", step.key}});
      ASSERT_TRUE(reply.ok) << reply.value;
      const Json& listed = reply.value.is_object() ? reply.value["providers"] : reply.value;
      EXPECT_EQ(listed, Json(step.listed)) << step.provider;
      const bool noted = reply.value.is_object() && reply.value.contains("keptInFile");
      EXPECT_EQ(noted, step.kept_in_file) << reply.value;
      if (noted) {
        EXPECT_TRUE(reply.value["keptInFile"].is_string());
        EXPECT_FALSE(reply.value.contains("notice")) << reply.value;
      }
    }

    // The next start: the page lists the keys and the tool gets them.
    expect_listed_and_handed_to_the_tool(c.expected);
    auto holding = keys_under_home();
    EXPECT_EQ(holding.empty(), c.expected.empty());
    for (const auto& [path, mode] : holding) EXPECT_EQ(mode & 077, 0u) << path << " is " << std::oct << mode;

    // Signed in later: the keyring has its "login" collection now and takes the keys. A later
    // start of the app meets it over a connection of its own.
    ASSERT_TRUE(keyring_.stop());
    secret_service_disconnect();
    ASSERT_TRUE(keyring_.start()) << "the keyring daemon did not come back signed in";
    expect_listed_and_handed_to_the_tool(c.expected);
    // Read back only where there is something to read; an empty keyring is the listing's to show
    // (reading it back here trips an 8-byte leak inside GLib in the sanitized run).
    if (!c.expected.empty()) {
      EXPECT_EQ(testsupport::keyring_keys_text(), Json(c.expected).dump());
    }
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(keys_under_home(), (std::map<fs::path, unsigned>{}));
  }
}

// A key stored while signed in, then cleared in a session whose keyring daemon has no collection
// (the bus started it on first use, without the signed-in keyring's files): the clear is kept as a
// mark in the private file and said with the note, and it stands once the signed-in keyring is
// back: the cleared provider is neither listed nor handed to the tool.
TEST_F(KeySessions, AClearMadeWithoutACollectionStandsOnceTheSignedInKeyringIsBack) {
  struct ClearCase {
    const char* name;
    Keys stored;        // saved while signed in
    const char* clear;  // the provider cleared without a collection
    const char* marks;  // the keys file after the clear
    Keys expected;      // what the user has once the signed-in keyring is back
  };
  const std::vector<ClearCase> cases = {
      {"one of two keys",
       {{"clinepass", "cp-SECRET-50"}, {"zai", "zai-SECRET-51"}},
       "zai",
       R"({"cleared:zai":""})",
       {{"clinepass", "cp-SECRET-50"}}},
      {"the only key", {{"clinepass", "cp-SECRET-52"}}, "clinepass", R"({"cleared:clinepass":""})", {}},
  };
  const fs::path signed_in_files = keyring_data_.string() + ".signed-in";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_everything();
    for (const auto& [id, key] : c.stored) save(id.c_str(), key.c_str());

    // A session without the signed-in keyring's files: its daemon has no collection.
    ASSERT_TRUE(keyring_.stop());
    fs::remove_all(signed_in_files);
    fs::rename(keyring_data_, signed_in_files);
    ASSERT_TRUE(keyring_.start(false)) << "the keyring daemon did not come up without a password";
    auto reply = testsupport::invoke("set_provider_key", {{"provider", c.clear}, {"key", ""}});
    ASSERT_TRUE(reply.ok) << reply.value;
    // Said with the note a key kept in the file has.
    EXPECT_TRUE(reply.value.is_object() && reply.value.value("keptInFile", Json()).is_string())
        << reply.value;
    EXPECT_EQ(testsupport::read_text(file()), c.marks);
    EXPECT_EQ(testsupport::mode_of(file()), 0600u);

    // Signed in again, over the keyring files that still hold the key. A later start of the app
    // meets the keyring over a connection of its own.
    ASSERT_TRUE(keyring_.stop());
    fs::remove_all(keyring_data_);
    fs::rename(signed_in_files, keyring_data_);
    secret_service_disconnect();
    ASSERT_TRUE(keyring_.start()) << "the keyring daemon did not come back signed in";
    expect_listed_and_handed_to_the_tool(c.expected);
    EXPECT_FALSE(fs::exists(file()));
    if (!c.expected.empty()) {
      EXPECT_EQ(testsupport::keyring_keys_text(), Json(c.expected).dump());
    }
  }
}

// Keys kept with the user's dotfiles: provider-keys.dat a symbolic link to a file there, or a hard
// link (one file under two names), written in a session without a keyring. Once the keyring takes
// the keys (at the next look at them, or at a save) the app's name goes, and the dotfiles name
// holds no key: that folder is often pushed.
TEST_F(KeySessions, AKeyMovedIntoTheKeyringStaysInNoLinkedFile) {
  const fs::path dotfiles = home_.root() / "dotfiles";
  const fs::path target = dotfiles / "tallyfox-keys.json";
  struct LinkCase {
    const char* name;
    bool hard;                  // a hard link made to the written file, else a symbolic link to the target
    const char* save_provider;  // a save once the keyring is back; nullptr: the page's listing
    const char* save_key;
    Keys expected;
  };
  const std::vector<LinkCase> cases = {
      {"taken at the listing", false, nullptr, nullptr, {{"zai", "zai-SECRET-60"}}},
      {"taken at a save",
       false,
       "clinepass",
       "cp-SECRET-61",
       {{"clinepass", "cp-SECRET-61"}, {"zai", "zai-SECRET-60"}}},
      {"hard-linked, taken at the listing", true, nullptr, nullptr, {{"zai", "zai-SECRET-60"}}},
      {"hard-linked, taken at a save",
       true,
       "clinepass",
       "cp-SECRET-61",
       {{"clinepass", "cp-SECRET-61"}, {"zai", "zai-SECRET-60"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_everything();
    fs::create_directories(dotfiles);
    if (!c.hard) {
      testsupport::write_text(target, "{}");
      fs::create_symlink(target, file());
    }

    session(kNoKeyring);
    save("zai", "zai-SECRET-60");
    if (c.hard) fs::create_hard_link(file(), target);
    ASSERT_EQ(testsupport::read_text(target), R"({"zai":"zai-SECRET-60"})");

    session(kKeyring);
    if (c.save_provider)
      save(c.save_provider, c.save_key);
    else
      expect_listed_and_handed_to_the_tool(c.expected);
    EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
    EXPECT_EQ(testsupport::read_text(target), "{}");
    EXPECT_EQ(testsupport::mode_of(target), 0600u);
    EXPECT_EQ(keys_under_home(), (std::map<fs::path, unsigned>{}));
    EXPECT_EQ(testsupport::keyring_keys_text(), Json(c.expected).dump());
    fs::remove_all(dotfiles);
  }
}

// Keys in another user's file that provider-keys.dat leads to (one a `sudo` run left, readable by
// all): the app never writes another user's file, so once the keyring takes the keys that file
// still holds them. The log and the next reply the user sees say which file it is; the link goes,
// and says so, as its old keys would otherwise stay the newer word over the keyring's.
TEST_F(KeySessions, KeysLeftInAnotherUsersFileAreSaid) {
  const fs::path dotfiles = home_.root() / "dotfiles";
  const fs::path target = dotfiles / "keys.json";
  const std::string held = R"({"clinepass":"cp-SECRET-70","zai":"zai-SECRET-71"})";
  enum class Taken { AtTheListing, ByAQuotaRun, AtASave };
  struct LinkCase {
    const char* name;
    bool chain;   // provider-keys.dat leads there through a link of the user's own
    bool backup;  // the file has a second name
    Taken taken;
    Keys expected;
  };
  const Keys both = {{"clinepass", "cp-SECRET-70"}, {"zai", "zai-SECRET-71"}};
  const std::vector<LinkCase> cases = {
      {"a link, taken at the listing", false, false, Taken::AtTheListing, both},
      {"a link to a file with a backup name, taken by a quota run", false, true, Taken::ByAQuotaRun, both},
      {"a chain of links, taken at a save",
       true,
       false,
       Taken::AtASave,
       {{"clinepass", "cp-SECRET-70"}, {"zai", "zai-SECRET-72"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_everything();
    fs::remove_all(dotfiles);
    fs::create_directories(dotfiles);
    testsupport::write_text(target, held);
    if (c.backup) fs::create_hard_link(target, dotfiles / "keys.json.bak");
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0) << "needs root to give a file away";
    ::chmod(target.c_str(), 0444);
    if (c.chain) {
      fs::create_symlink(target, dotfiles / "tallyfox-keys");
      fs::create_symlink(dotfiles / "tallyfox-keys", file());
    } else {
      fs::create_symlink(target, file());
    }

    Json reply;
    if (c.taken == Taken::AtASave) {
      reply = save("zai", "zai-SECRET-72");
    } else {
      if (c.taken == Taken::ByAQuotaRun) {
        EXPECT_EQ(run_tool().variables, variables_for(both));
      }
      reply = testsupport::invoke("provider_key_providers").value;
    }
    ASSERT_TRUE(reply.is_object()) << reply;
    EXPECT_EQ(reply["providers"], Json::array({"clinepass", "zai"}));
    const std::string said = "the keys went into the keyring, but " + target.string() + ", which " +
                             file().string() +
                             " led to, belongs to the user nobody, so it was not written over " +
                             "and still holds them" + (c.backup ? " (and under its 1 other name(s))" : "") +
                             "; the link was removed. Remove that file, or ask its owner to.";
    EXPECT_EQ(reply["notice"], "T" + said.substr(1));
    EXPECT_NE(testsupport::read_text(home_.data_dir() / "tallyfox-menubar" / "tallyfox.log")
                  .find("tallyfox: " + said),
              std::string::npos);
    EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
    EXPECT_EQ(testsupport::read_text(target), held);
    EXPECT_EQ(testsupport::keyring_keys_text(), Json(c.expected).dump());
    // Said once: the next listing has nothing more to tell.
    EXPECT_EQ(testsupport::invoke("provider_key_providers").value, Json::array({"clinepass", "zai"}));
    fs::remove_all(dotfiles);
  }
}

// A keys file with another name in a dotfiles folder (a hard link to it, or to the file its
// symbolic link leads to), written anew by a save in a session without a keyring: the rename moves
// only the app's name to the new file, so the other name is written over to hold no key, never
// left with the old ones. Once the keyring is back it takes the keys, and no file under HOME holds one.
TEST_F(KeySessions, ASaveWithoutAKeyringLeavesNoKeyUnderAnotherNameOfTheKeysFile) {
  const fs::path dotfiles = home_.root() / "dotfiles";
  struct LinkCase {
    const char* name;
    bool symbolic;  // the keys file is a link to dotfiles/tallyfox-keys.json, which has the other name
  };
  for (const auto& c :
       {LinkCase{"hard-linked keys file", false}, LinkCase{"linked target hard-linked", true}}) {
    SCOPED_TRACE(c.name);
    forget_everything();
    fs::create_directories(dotfiles);
    const fs::path written = c.symbolic ? dotfiles / "tallyfox-keys.json" : file();
    const fs::path other = dotfiles / "tallyfox-keys-backup.json";
    if (c.symbolic) {
      testsupport::write_text(written, "{}");
      fs::create_symlink(written, file());
    }

    session(kNoKeyring);
    save("clinepass", "cp-SECRET-70");
    save("zai", "zai-SECRET-71");
    fs::create_hard_link(written, other);
    fs::permissions(other, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
    ASSERT_EQ(testsupport::read_text(other), R"({"clinepass":"cp-SECRET-70","zai":"zai-SECRET-71"})");

    save("zai", "zai-SECRET-72");
    EXPECT_EQ(testsupport::read_text(written), R"({"clinepass":"cp-SECRET-70","zai":"zai-SECRET-72"})");
    EXPECT_EQ(testsupport::mode_of(written), 0600u);
    EXPECT_EQ(testsupport::read_text(other), "{}");
    // Nothing else shows it: the log says so.
    const auto log = testsupport::read_text(home_.data_dir() / "tallyfox-menubar" / "tallyfox.log");
    EXPECT_NE(log.find("tallyfox: the keys file was written anew, so the old copy of " + written.string() +
                       ", which has 1 other name(s), was written over to hold none under any of them"),
              std::string::npos)
        << log;

    session(kKeyring);
    const Keys expected{{"clinepass", "cp-SECRET-70"}, {"zai", "zai-SECRET-72"}};
    expect_listed_and_handed_to_the_tool(expected);
    EXPECT_EQ(testsupport::keyring_keys_text(), Json(expected).dump());
    EXPECT_EQ(keys_under_home(), (std::map<fs::path, unsigned>{}));
    fs::remove_all(dotfiles);
    fs::remove(file());
  }
}

// A session bus that lists a Secret Service rather than running one: the bus starts it on first use.
// When it cannot (a keyring package installed on a desktop that never starts it: its program exits,
// or never takes the name), that keyring is no keyring: a change goes to the private file and says
// the keyring did not start (or is still starting: no call waits for the start longer than a quit
// waits for the change), the page hears that the keyring's keys were not read, the tool sees the
// file's word, and the start is tried once, not by every call. Nothing but the key calls waits for
// the start. Once a keyring answers (signed in, over the same files), it takes the file's word over
// what it held. Each case counts the starts of the process it runs in (ctest runs every test in one
// of its own): a failed start stands for minutes.
enum class Listed { Starts, Exits, NeverTakesTheName };
enum class Asked { Save, Clear };
void PrintTo(Listed l, std::ostream* os) {
  *os << (l == Listed::Starts ? "Starts" : l == Listed::Exits ? "Exits" : "NeverTakesTheName");
}
void PrintTo(Asked a, std::ostream* os) { *os << (a == Asked::Save ? "Save" : "Clear"); }

class ListedKeyring : public KeySessions {
 protected:
  void TearDown() override {
    // What the bus started is this test's to end: the keyring it started, the stand-ins that
    // never took the name.
    for (const auto& pid : started())
      if (pid > 0) ::kill(pid, SIGKILL);
    KeySessions::TearDown();  // waits for the name to be gone
  }

  // Lists the Secret Service with the bus, started as `kind` says; each start notes its pid.
  void list_keyring(Listed kind) {
    std::string body;
    switch (kind) {
      case Listed::Starts:  // the signed-in keyring over the test's keyring files
        testsupport::write_text(password_, "test-password\n");
        body = "export HOME='" + keyring_data_.string() + "' XDG_DATA_HOME='" +
               (keyring_data_ / "data").string() + "' XDG_RUNTIME_DIR='" + keyring_data_.string() +
               "'\nexec gnome-keyring-daemon --foreground --components=secrets --unlock < '" +
               password_.string() + "'\n";
        break;
      case Listed::Exits:
        body = "exit 1\n";
        break;
      case Listed::NeverTakesTheName:
        body = "exec sleep 600\n";
        break;
    }
    testsupport::write_text(program_, "#!/bin/sh\necho $$ >> '" + starts_.string() + "'\n" + body);
    fs::permissions(program_, fs::perms::owner_all);
    auto& bus = testsupport::shared_private_bus();
    testsupport::write_text(
        bus.services_dir() / "org.freedesktop.secrets.service",
        "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=" + program_.string() + "\n");
    ASSERT_TRUE(bus.reload());
  }

  std::vector<pid_t> started() {
    std::vector<pid_t> pids;
    std::ifstream in(starts_);
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  }

  fs::path program_ = home_.root() / "listed-keyring";
  fs::path starts_ = home_.root() / "listed-keyring-starts";
  fs::path password_ = home_.root() / "listed-keyring-password";
};

TEST_F(ListedKeyring, AKeyringTheBusStartsTakesTheKeyAtOnce) {
  save("clinepass", "cp-SECRET-85");
  ASSERT_TRUE(keyring_.stop());
  secret_service_disconnect();
  list_keyring(Listed::Starts);

  EXPECT_EQ(save("zai", "zai-SECRET-86"), Json::array({"clinepass", "zai"}));
  EXPECT_EQ(started().size(), 1u) << "starts of the listed Secret Service";
  EXPECT_EQ(testsupport::keyring_keys_text(), R"({"clinepass":"cp-SECRET-85","zai":"zai-SECRET-86"})");
  EXPECT_FALSE(fs::exists(file()));
}

class UnstartedKeyring : public ListedKeyring,
                         public ::testing::WithParamInterface<std::tuple<Listed, Asked>> {};

TEST_P(UnstartedKeyring, KeepsTheChangeInThePrivateFileAndTriesTheStartOnce) {
  const auto [kind, asked] = GetParam();
  const bool clear = asked == Asked::Clear;
  const std::string not_started =
      "The keyring did not start, so the keys it may hold could not be read. A key saved now is kept in a "
      "file only your user can read until the keyring answers.";
  const std::string starting =
      "The keyring is still starting, so the keys it may hold could not be read yet.";
  // Signed in first: the keyring holds keys of its own.
  save("clinepass", "cp-SECRET-80");
  if (clear) save("zai", "zai-SECRET-81");
  ASSERT_TRUE(keyring_.stop());
  secret_service_disconnect();
  list_keyring(kind);

  // The change is the first to meet the listed keyring; a settings change sent while it waits on
  // the start answers first.
  auto change = testsupport::begin_invoke("set_provider_key",
                                          {{"provider", "zai"}, {"key", clear ? "" : "zai-SECRET-82"}});
  auto patch = testsupport::invoke("settings_patch", Json{{"patch", {{"metric", "cost"}}}});
  EXPECT_TRUE(patch.ok) << patch.value;
  if (kind == Listed::NeverTakesTheName) {
    EXPECT_EQ(change.wait_for(std::chrono::seconds{0}), std::future_status::timeout)
        << "the key change answered before the settings change sent after it";
  }
  ASSERT_EQ(change.wait_for(std::chrono::seconds{60}), std::future_status::ready);
  auto reply = change.get();
  ASSERT_TRUE(reply.ok) << reply.value;
  const Keys in_file = clear ? Keys{} : Keys{{"zai", "zai-SECRET-82"}};
  std::vector<std::string> ids;
  for (const auto& [id, key] : in_file) ids.push_back(id);
  ASSERT_TRUE(reply.value.is_object()) << reply.value;
  EXPECT_EQ(reply.value["providers"], Json(ids));
  const std::string where = kind == Listed::Exits ? "did not start" : "is still starting";
  EXPECT_EQ(
      reply.value["keptInFile"],
      clear ? "The keyring " + where +
                  ", so the clear was kept in a file only your user can read. It reaches the keyring once "
                  "the keyring answers."
            : "The keyring " + where +
                  ", so the key was kept in a file only your user can read. It moves into the keyring "
                  "once the keyring answers.");
  EXPECT_EQ(testsupport::read_text(file()), clear ? R"({"cleared:zai":""})" : R"({"zai":"zai-SECRET-82"})");
  EXPECT_EQ(testsupport::mode_of(file()), 0600u);

  // The page hears the keyring's keys were not read (never a bare list, which says "no key"), and the
  // tool gets the file's. A start never taking the name is given its time, then fails for good.
  auto listing = [&] { return testsupport::invoke("provider_key_providers").value; };
  const Json failed{{"providers", ids}, {"keyringUnread", not_started}};
  if (kind == Listed::NeverTakesTheName) {
    Json first = listing();
    if (first != failed) {
      EXPECT_EQ(first, (Json{{"providers", ids}, {"keyringUnread", starting}, {"keyringStarting", true}}));
    }
    ASSERT_TRUE(testsupport::wait_until([&] { return listing() == failed; }, std::chrono::seconds{60}))
        << "the listing never said the keyring did not start: " << listing();
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(listing(), failed);
    auto run = run_tool();
    EXPECT_EQ(run.variables, variables_for(in_file));
  }
  EXPECT_EQ(started().size(), 1u) << "starts of the listed Secret Service";

  // A keyring that answers later (signed in) is used at once, and takes the file's word.
  ASSERT_TRUE(keyring_.start()) << "the keyring daemon did not come back signed in";
  const Keys expected = clear ? Keys{{"clinepass", "cp-SECRET-80"}}
                              : Keys{{"clinepass", "cp-SECRET-80"}, {"zai", "zai-SECRET-82"}};
  expect_listed_and_handed_to_the_tool(expected);
  EXPECT_EQ(testsupport::keyring_keys_text(), Json(expected).dump());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(keys_under_home(), (std::map<fs::path, unsigned>{}));
}

INSTANTIATE_TEST_SUITE_P(, UnstartedKeyring,
                         ::testing::Combine(::testing::Values(Listed::Exits, Listed::NeverTakesTheName),
                                            ::testing::Values(Asked::Save, Asked::Clear)),
                         [](const auto& info) {
                           std::ostringstream name;
                           PrintTo(std::get<0>(info.param), &name);
                           PrintTo(std::get<1>(info.param), &name);
                           return name.str();
                         });

// A signed-in keyring holding both keys, met later by a session whose daemon was started without
// the password (an automatic sign-in without the step that unlocks it): its login collection is
// locked and no prompt can be shown. The keyring is unread, not empty: the listing says so beside
// the keys file's ids, a save is refused, and a keys file waits; signed in again, the keyring still
// holds both keys and takes the file's word over them.
TEST_F(KeySessions, ALockedKeyringWithNoPrompterIsUnreadNeverEmpty) {
  const std::string unread = "The keyring stayed locked, so the stored keys could not be read.";
  save("zai", "zai-SECRET-70");
  save("clinepass", "cp-SECRET-71");
  ASSERT_TRUE(keyring_.stop());
  secret_service_disconnect();
  ASSERT_TRUE(keyring_.start(false)) << "the keyring daemon did not come up without a password";

  EXPECT_EQ(testsupport::invoke("provider_key_providers").value,
            (Json{{"providers", Json::array()}, {"keyringUnread", unread}, {"keyringLocked", true}}));
  auto refused =
      testsupport::invoke("set_provider_key", {{"provider", "clinepass"}, {"key", "cp-SECRET-72"}});
  EXPECT_FALSE(refused.ok) << refused.value;
  EXPECT_EQ(
      refused.value,
      "The keyring stayed locked, so the key was not saved. Unlock the keyring and save the key again.");
  EXPECT_FALSE(fs::exists(file()));

  // A keys file from a session without a keyring: listed, and left for the keyring.
  const std::string bytes = R"({"zai":"zai-SECRET-73"})";
  testsupport::write_text(file(), bytes);
  ::chmod(file().c_str(), 0600);
  EXPECT_EQ(testsupport::invoke("provider_key_providers").value,
            (Json{{"providers", Json::array({"zai"})}, {"keyringUnread", unread}, {"keyringLocked", true}}));
  EXPECT_EQ(testsupport::read_text(file()), bytes);

  ASSERT_TRUE(keyring_.stop());
  secret_service_disconnect();
  ASSERT_TRUE(keyring_.start()) << "the keyring daemon did not come back signed in";
  EXPECT_EQ(testsupport::keyring_keys_text(), R"({"clinepass":"cp-SECRET-71","zai":"zai-SECRET-70"})");
  expect_listed_and_handed_to_the_tool({{"clinepass", "cp-SECRET-71"}, {"zai", "zai-SECRET-73"}});
  EXPECT_EQ(testsupport::keyring_keys_text(), R"({"clinepass":"cp-SECRET-71","zai":"zai-SECRET-73"})");
  EXPECT_FALSE(fs::exists(file()));
}

// A Secret Service whose default alias names no collection at all (set up without a default
// keyring): the save keeps the key in the private file and says so, without asking the service to
// make or unlock anything.
TEST_F(KeySessions, AServiceWithNoDefaultAliasKeepsTheKeyInThePrivateFile) {
  session(kNoKeyring);
  // The stand-in prints each call it is asked; it ends with the test, whatever the test's end.
  struct StandIn {
    int calls_fd = -1;
    pid_t pid = testsupport::start_process(
        {"/usr/bin/python3", TALLYFOX_SOURCE_DIR "/tests/support/locked_keyring.py", "--no-alias"},
        {"DBUS_SESSION_BUS_ADDRESS=" + testsupport::shared_private_bus().address}, {}, &calls_fd);
    ~StandIn() {
      testsupport::stop_process(pid);
      ::close(calls_fd);
      auto& bus = testsupport::shared_private_bus();
      testsupport::wait_until([&] { return !bus.name_has_owner(testsupport::KeyringDaemon::kName); });
    }
    std::string calls() {
      testsupport::stop_process(std::exchange(pid, -1));
      std::string out;
      char buf[512];
      for (ssize_t n; (n = ::read(calls_fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
      return out;
    }
  } stand_in;
  ASSERT_TRUE(testsupport::shared_private_bus().wait_for_name(testsupport::KeyringDaemon::kName))
      << "the stand-in did not come up";

  auto reply = testsupport::invoke("set_provider_key", {{"provider", "zai"}, {"key", "zai-SECRET-40"}});
  ASSERT_TRUE(reply.ok) << reply.value;
  ASSERT_TRUE(reply.value.is_object()) << reply.value;
  EXPECT_EQ(reply.value["providers"], Json::array({"zai"}));
  EXPECT_TRUE(reply.value["keptInFile"].is_string()) << reply.value;
  EXPECT_EQ(testsupport::read_text(file()), R"({"zai":"zai-SECRET-40"})");
  EXPECT_EQ(testsupport::mode_of(file()), 0600u);
  EXPECT_EQ(testsupport::invoke("provider_key_providers").value, Json::array({"zai"}));

  const std::string calls = stand_in.calls();
  for (const char* asked : {"CreateItem", "CreateCollection", "Unlock", "Prompt"})
    EXPECT_EQ(calls.find(asked), std::string::npos) << calls;
}

// A keys file left beside a keyring that holds other keys: a damaged one is kept aside and says
// so at the next save, a blank one is simply empty; neither costs the keyring's keys, and a key
// still whole in a damaged one is the newer word, which the save takes into the keyring.
TEST_F(KeySessions, AFileBesideTheKeyringCostsNoneOfItsKeys) {
  struct FileCase {
    const char* name;
    std::string bytes;
    bool damaged;
    const char* keyring_after;  // what the keyring holds once a ClinePass key is saved
  };
  const std::vector<FileCase> cases = {
      {"cut short", R"({"zai":"zai-SECRET-20","clinepass":"cp-SEC)", true,
       R"({"clinepass":"cp-SECRET-23","zai":"zai-SECRET-20"})"},
      {"not a key map", R"(["zai-SECRET-21"])", true, R"({"clinepass":"cp-SECRET-23"})"},
      {"empty", "", false, R"({"clinepass":"cp-SECRET-23"})"},
      {"white space", " \n\t\r\n", false, R"({"clinepass":"cp-SECRET-23"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_everything();
    for (const auto& entry : fs::directory_iterator(folder())) fs::remove(entry.path());
    save("clinepass", "cp-SECRET-22");
    testsupport::write_text(file(), c.bytes);
    ::chmod(file().c_str(), 0600);

    // The keyring's keys, the file's whole ones, and for a damaged file, that its keys may be more.
    const Json whole = Json::parse(c.keyring_after);
    Json listed = Json::array();
    for (const auto& [id, key] : whole.items()) listed.push_back(id);
    const Json listing = testsupport::invoke("provider_key_providers").value;
    if (c.damaged) {
      ASSERT_TRUE(listing.is_object()) << listing;
      EXPECT_EQ(listing["providers"], listed) << listing;
      EXPECT_TRUE(listing["keysFileUnread"].is_string()) << listing;
    } else {
      EXPECT_EQ(listing, listed);
    }
    auto reply = save("clinepass", "cp-SECRET-23");
    if (c.damaged) {
      EXPECT_EQ(reply["providers"], listed) << reply;
      EXPECT_TRUE(reply["notice"].is_string()) << reply;
    } else {
      EXPECT_EQ(reply, listed);
    }
    EXPECT_EQ(testsupport::keyring_keys_text(), c.keyring_after);
    EXPECT_FALSE(fs::exists(file()));
    // What is left in the folder: the damaged bytes, kept as private as the keys, or nothing.
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(folder())) {
      kept.push_back(testsupport::read_text(entry.path()));
      struct stat st {};
      ::stat(entry.path().c_str(), &st);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    }
    EXPECT_EQ(kept, c.damaged ? std::vector<std::string>{c.bytes} : std::vector<std::string>{});
  }
}

}  // namespace
