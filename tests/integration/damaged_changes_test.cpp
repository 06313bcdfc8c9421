// Changes over a damaged stored document that do not go through. A change refused after its copy
// was kept (a link to another user's file that is not written through, a keyring that answers
// but cannot store) leaves the damaged file as it was; retried, it keeps that damage once, not
// once a try. Writes the user did not ask for (the dock's placement, the pending-update record)
// leave a damaged file byte for byte and keep no copy. The Secret Service here is one whose
// keyring stays locked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/commands_update.h"
#include "dock/prefs.h"
#include "runtime/log.h"
#include "settings/prefs.h"
#include "settings/provider_keys.h"
#include "support/as_user.h"
#include "support/fake_backend.h"
#include "support/invoke.h"
#include "support/locked_keyring.h"
#include "support/temp_home.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using testsupport::LockedKeyringService;
using testsupport::mode_of;
using testsupport::read_text;
using testsupport::write_text;

const auto* const kService = ::testing::AddGlobalTestEnvironment(new LockedKeyringService);

constexpr const char* kLockedText =
    "The keyring stayed locked, so the key was not saved. Unlock the keyring and save the key again.";
constexpr int kTries = 5;

// Every file beside `file` whose name starts with its own, the file itself left out.
std::vector<fs::path> copies_beside(const fs::path& file) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    const auto name = e.path().filename().string();
    if (name != file.filename().string() && name.rfind(file.filename().string(), 0) == 0)
      found.push_back(e.path());
  }
  return found;
}

class DamagedChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LockedKeyringService::up()) << "the stand-in Secret Service did not come up";
    static std::once_flag once;
    std::call_once(once, [] { app::register_all_commands(); });
    shell::install(&backend_);
    runtime::set_log_folder(home_.data_dir() / "tallyfox-menubar");
  }
  void TearDown() override {
    shell::install(nullptr);
    runtime::set_log_folder(std::nullopt);
  }

  std::string log() { return read_text(home_.data_dir() / "tallyfox-menubar" / "tallyfox.log"); }

  testsupport::TempHome home_;
  testsupport::FakeBackend backend_;
};

TEST_F(DamagedChanges, RefusedChangesOverOneDamageKeepOneCopy) {
  struct Case {
    const char* name;
    std::function<fs::path()> file;
    std::string damage;
    std::function<void(const fs::path& file, const std::string& damage)> arrange;
    std::string command;
    Json args;
    std::string refusal;  // a part of every reply
    unsigned copy_mode;
  };
  // The document is a link into a folder of another user's, to a file of theirs: the app reads it
  // but never writes through it, whoever runs the test (it compares owners, not modes).
  const fs::path theirs = home_.root() / "shared" / "windows-dock.json";
  const std::vector<Case> cases = {
      {"windows-dock.json, a link to another user's file", [] { return dock::dock_prefs_path(); },
       R"({"enabled":true,"scale":0.9,"theme":"gla)",
       [&](const fs::path& file, const std::string& damage) {
         write_text(theirs, damage);
         ASSERT_EQ(::chown(theirs.c_str(), testsupport::kNobody, testsupport::kNobody), 0)
             << "handing a file to another user needs root";
         fs::create_directories(file.parent_path());
         fs::create_symlink(theirs, file);
       },
       "set_dock_prefs", Json{{"patch", {{"keepExpanded", true}}}}, "is a symbolic link", 0644},
      {"provider-keys.dat, a keyring that cannot store", [] { return *settings::provider_keys_path(); },
       R"({"zai":"zai-SECRET-kept","clinepass":"cp-SECRET-ke)",
       [](const fs::path& file, const std::string& damage) {
         write_text(file, damage);
         ::chmod(file.c_str(), 0600);
       },
       "set_provider_key", Json{{"provider", "clinepass"}, {"key", "cp-SECRET-new"}}, kLockedText, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = c.file();
    c.arrange(file, c.damage);
    if (HasFatalFailure()) return;
    for (int i = 0; i < kTries; ++i) {
      auto answer = testsupport::invoke(c.command, c.args);
      ASSERT_FALSE(answer.ok) << answer.value;
      EXPECT_NE(answer.value.get<std::string>().find(c.refusal), std::string::npos) << answer.value;
    }
    // The damage is still there, and kept beside it once.
    EXPECT_EQ(read_text(file), c.damage);
    const fs::path kept = settings::damaged_copy_path(file);
    EXPECT_EQ(copies_beside(file), std::vector<fs::path>{kept});
    EXPECT_EQ(read_text(kept), c.damage);
    EXPECT_EQ(mode_of(kept), c.copy_mode);
  }
}

// The dock's view stores its own provider list, and an install records the update it restarts
// into: neither is a change the user asked for, so neither keeps a copy. The damage stays for the
// user's next change of the settings, which says where its bytes went.
TEST_F(DamagedChanges, AWriteTheUserDidNotAskForLeavesADamagedFile) {
  struct Case {
    const char* name;
    std::function<fs::path()> file;
    std::string damage;
    std::function<std::string()> write;  // answers what the refused write said: its error, or the log
  };
  const std::vector<Case> cases = {
      {"the dock view's own provider list", [] { return dock::dock_prefs_path(); },
       R"({"enabled":true,"scale":0.8,"pla)",
       [] {
         auto saved = dock::merge_unasked_dock_prefs(Json{{"providers", Json::array({"claude"})}});
         return saved ? std::string("saved") : saved.error();
       }},
      {"the pending-update record", [] { return settings::windows_settings_path(); },
       R"({"theme":"dark","accent":"ember","metric":"tok)",
       [this] {
         app::record_pending_update(update::PendingUpdate{"0.9.28", "1.0.0"});
         return log();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = c.file();
    write_text(file, c.damage);
    const std::string said = c.write();
    EXPECT_NE(said.find(file.string() + " is damaged; it was left as it is"), std::string::npos) << said;
    EXPECT_EQ(read_text(file), c.damage);
    EXPECT_EQ(copies_beside(file), std::vector<fs::path>{});
  }
}

}  // namespace
