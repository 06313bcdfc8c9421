// The copies kept of damaged stored documents, through the commands a page calls: every damage
// keeps a copy of its own, so two in a row leave both damaged texts on disk, each reply naming its
// own copy, and the keys' copies as private as the keys. No Secret Service on the private bus:
// the keys live in their file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "app/commands.h"
#include "dock/prefs.h"
#include "runtime/log.h"
#include "settings/prefs.h"
#include "settings/provider_keys.h"
#include "support/as_user.h"
#include "support/fake_backend.h"
#include "support/invoke.h"
#include "support/private_bus.h"
#include "support/temp_home.h"
#include "telemetry/telemetry.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using testsupport::mode_of;
using testsupport::read_text;
using testsupport::write_text;

class DamagedCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag once;
    std::call_once(once, [] { app::register_all_commands(); });
    shell::install(&backend_);
    runtime::set_log_folder(home_.data_dir() / "tallyfox-menubar");
  }
  void TearDown() override {
    shell::install(nullptr);
    runtime::set_log_folder(std::nullopt);
  }

  testsupport::TempHome home_;
  testsupport::PrivateBus& bus_ = testsupport::shared_private_bus();
  testsupport::FakeBackend backend_;
};

struct Document {
  const char* name;
  std::function<fs::path()> file;
  unsigned file_mode;  // as the app itself writes it
  std::string command;
  Json args;
  std::string first_damage, second_damage;
};

const std::vector<Document>& documents() {
  static const std::vector<Document> all = {
      {"windows-settings.json", [] { return settings::windows_settings_path(); }, 0644, "settings_patch",
       Json{{"patch", {{"metric", "cost"}}}}, R"({"theme":"light","accent":"ember","metric":"tokens"x})",
       R"({"theme":"dark","terminal":"gnomeConsole")"},
      {"windows-dock.json", [] { return dock::dock_prefs_path(); }, 0644, "set_dock_prefs",
       Json{{"patch", {{"keepExpanded", true}}}}, R"({"enabled":true,"scale":0.9,"theme":"gla)", "[1,2,3]"},
      {"provider-keys.dat", [] { return *settings::provider_keys_path(); }, 0600, "set_provider_key",
       Json{{"provider", "clinepass"}, {"key", "cp-SECRET-new"}},
       R"({"zai":"zai-SECRET-1","clinepass":"cp-old)", R"({"zai":"zai-SECRET-2","clinepass":7})"},
  };
  return all;
}

// The sentence names the copy as a word of its own: "….damaged" must not pass for "….damaged-2".
bool names_copy(const std::string& notice, const fs::path& copy) {
  return notice.find("kept as " + copy.string() + " ") != std::string::npos;
}

TEST_F(DamagedCopies, TwoDamagesInARowKeepBothTexts) {
  ASSERT_FALSE(bus_.name_has_owner("org.freedesktop.secrets"));
  for (const auto& doc : documents()) {
    SCOPED_TRACE(doc.name);
    const fs::path file = doc.file();
    const fs::path first = file.string() + ".damaged";
    const fs::path second = file.string() + ".damaged-2";
    std::vector<std::string> notices;
    for (const auto& damage : {doc.first_damage, doc.second_damage}) {
      write_text(file, damage);
      ::chmod(file.c_str(), doc.file_mode);
      auto answer = testsupport::invoke(doc.command, doc.args);
      ASSERT_TRUE(answer.ok) << answer.value;
      ASSERT_TRUE(answer.value.is_object() && answer.value["notice"].is_string()) << answer.value;
      notices.push_back(answer.value["notice"].get<std::string>());
      // The change went ahead over the damage.
      EXPECT_NE(read_text(file), damage);
    }
    EXPECT_EQ(read_text(first), doc.first_damage);
    EXPECT_EQ(read_text(second), doc.second_damage);
    EXPECT_TRUE(names_copy(notices[0], first)) << notices[0];
    EXPECT_TRUE(names_copy(notices[1], second)) << notices[1];
    if (doc.file_mode == 0600) {
      EXPECT_EQ(mode_of(first), 0600u);
      EXPECT_EQ(mode_of(second), 0600u);
    }
    // No key of a damaged keys file reaches a reply.
    for (const auto& notice : notices) EXPECT_EQ(notice.find("SECRET"), std::string::npos) << notice;
  }
}

// A name already taken is passed over, whatever holds it: a link to a settings document of the
// user's is not written through, and a dangling one does not bring its target into being.
TEST_F(DamagedCopies, ACopyNeverGoesThroughANameAlreadyTaken) {
  const fs::path file = settings::windows_settings_path();
  const fs::path elsewhere = home_.root() / "dotfiles" / "windows-settings.json";
  const std::string theirs = R"({"accent":"blue"})";
  write_text(elsewhere, theirs);
  fs::create_directories(file.parent_path());
  fs::create_symlink(elsewhere, file.string() + ".damaged");
  const fs::path nowhere = home_.root() / "nowhere";
  fs::create_symlink(nowhere, file.string() + ".damaged-2");
  const std::string damage = R"({"theme":"light",)";
  write_text(file, damage);

  auto answer = testsupport::invoke("settings_patch", Json{{"patch", {{"metric", "cost"}}}});
  ASSERT_TRUE(answer.ok) << answer.value;
  const fs::path third = file.string() + ".damaged-3";
  EXPECT_EQ(read_text(third), damage);
  EXPECT_TRUE(names_copy(answer.value["notice"].get<std::string>(), third)) << answer.value;
  EXPECT_EQ(read_text(elsewhere), theirs);
  EXPECT_TRUE(fs::is_symlink(file.string() + ".damaged"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
}

// A copy is named again only when it keeps this very damage as the app would keep it: a file of
// this user's, no wider than the document asks, holding the same bytes. Anything else under the
// name leaves it to a new copy of its own. Keys, whose copies must stay private, show each rule.
TEST_F(DamagedCopies, ADamageIsNamedAgainOnlyWhereItIsKeptWhole) {
  const std::string damage = R"({"zai":"zai-SECRET-again","clinepass":"cp-SEC)";
  std::string other = damage;
  other.back() = 'X';
  struct Case {
    const char* name;
    std::function<void(const fs::path& copy)> arrange;
    bool named_again;
  };
  const std::vector<Case> cases = {
      {"the same bytes, kept as the app keeps them",
       [&](const fs::path& copy) {
         write_text(copy, damage);
         ::chmod(copy.c_str(), 0600);
       },
       true},
      {"the same length, other bytes",
       [&](const fs::path& copy) {
         write_text(copy, other);
         ::chmod(copy.c_str(), 0600);
       },
       false},
      {"the same bytes, readable by others",
       [&](const fs::path& copy) {
         write_text(copy, damage);
         ::chmod(copy.c_str(), 0644);
       },
       false},
      {"the same bytes, another user's",
       [&](const fs::path& copy) {
         write_text(copy, damage);
         ::chmod(copy.c_str(), 0600);
         if (::chown(copy.c_str(), testsupport::kNobody, testsupport::kNobody) != 0)
           GTEST_SKIP() << "handing a file to another user needs root";
       },
       false},
      {"a link to the same bytes",
       [&](const fs::path& copy) {
         const fs::path elsewhere = copy.parent_path() / "elsewhere";
         write_text(elsewhere, damage);
         ::chmod(elsewhere.c_str(), 0600);
         fs::create_symlink(elsewhere, copy);
       },
       false},
      {"a FIFO", [](const fs::path& copy) { ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempHome home;
    const fs::path file = *settings::provider_keys_path();
    write_text(file, damage);
    ::chmod(file.c_str(), 0600);
    const fs::path first = settings::damaged_copy_path(file);
    c.arrange(first);
    if (IsSkipped() || HasFatalFailure()) return;
    auto answer =
        testsupport::invoke("set_provider_key", Json{{"provider", "clinepass"}, {"key", "cp-SECRET-1"}});
    ASSERT_TRUE(answer.ok) << answer.value;
    const fs::path named = c.named_again ? first : settings::damaged_copy_path(file, 2);
    EXPECT_TRUE(names_copy(answer.value.value("notice", std::string{}), named)) << answer.value;
    EXPECT_EQ(read_text(named), damage);
    EXPECT_EQ(mode_of(named), 0600u);
    EXPECT_EQ(fs::exists(settings::damaged_copy_path(file, 2)), !c.named_again);
    EXPECT_FALSE(fs::exists(settings::damaged_copy_path(file, 3)));
  }
}

// A damaged settings file reads as "not onboarded": the card shows, and its answer (or the switch)
// is the change that keeps the bytes aside. The reply names the copy for the window where the user
// acted; the status told to every window carries no notice.
TEST_F(DamagedCopies, ATelemetryAnswerNamesItsCopyInTheReplyOnly) {
  telemetry::Options o;
  o.app_version = "1.0.0";
  o.queue_file = home_.data_dir() / "telemetry-queue.json";
  o.legacy_file.reset();
  o.run_later = [](std::chrono::milliseconds, std::function<void()>) {};
  telemetry::init_telemetry(o);
  const fs::path file = settings::windows_settings_path();
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"telemetry_consent", R"({"theme":"dark","accent":"ember","telemetryEnabled":fal)"},
      {"telemetry_set_enabled", R"({"theme":"light","telemetryOnboardedAt":"2026-)"},
  };
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& [command, damage] = answers[i];
    SCOPED_TRACE(command);
    write_text(file, damage);
    backend_.clear();
    auto answer = testsupport::invoke(command, Json{{"enabled", true}});
    ASSERT_TRUE(answer.ok) << answer.value;
    const fs::path copy = file.string() + (i == 0 ? ".damaged" : ".damaged-" + std::to_string(i + 1));
    EXPECT_TRUE(names_copy(answer.value.value("notice", std::string{}), copy)) << answer.value;
    EXPECT_EQ(read_text(copy), damage);
    std::size_t told = 0;
    for (const auto& event : backend_.events()) {
      if (event.name != "tallyfox://telemetry-changed") continue;
      ++told;
      EXPECT_FALSE(event.payload.contains("notice")) << event.payload;
      EXPECT_EQ(event.payload["enabled"], true);
    }
    EXPECT_EQ(told, 1u);
  }
}

}  // namespace
