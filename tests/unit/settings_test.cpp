// The settings documents: byte-exact layout, strict and lenient reads, every writer's edit, the
// app settings patch and the lock-file rules that need no second process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <vector>

#include "dock/prefs.h"
#include "json/json.h"
#include "runtime/log.h"
#include "settings/config.h"
#include "settings/locks.h"
#include "settings/prefs.h"
#include "settings/provider_keys.h"
#include "settings/temporaries.h"
#include "support/as_user.h"
#include "support/file_size_limit.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using settings::Value;
using testsupport::read_text;
using testsupport::TempHome;
using testsupport::write_text;

// Calls the settings readers, writers and locks directly and compares the bytes they leave on
// disk. Each test that touches files makes its own temporary home, lays out documents, locks or
// links by hand, runs one operation and then looks at the result, the error text and what remains
// beside the file. A writer takes a lock, reads the document, edits it, writes it back and
// releases the lock, so many tests also check that no lock file stays behind. Age is simulated by
// moving file times or passing in a clock value, not by sleeping. Cases that need files of another
// user run only as root.
constexpr const char* kInvalid = "~/.config/tallyfox/config.json is not valid JSON; fix or remove it.";

fs::path config_json(const TempHome& h) { return h.config_dir() / "config.json"; }

// Moves the last write time into the past, so that the age rules see an old file without any
// waiting.
void age_file(const fs::path& path, std::chrono::seconds age) {
  auto when = fs::file_time_type::clock::now() - age;
  fs::last_write_time(path, when);
}

TEST(ConfigDocument, WritesSortedTwoSpaceTextWithoutFinalNewline) {
  TempHome home;
  // Indexing a missing member creates it, so budget becomes an object here. The value is a double
  // and is printed as 20.0, not 20.
  ASSERT_TRUE(settings::edit_config([](settings::Value& c) { c["budget"]["daily"] = 20.0; }).ok());
  EXPECT_EQ(read_text(config_json(home)), "{\n  \"budget\": {\n    \"daily\": 20.0\n  }\n}");
}

TEST(ConfigDocument, KeepsUnknownMembersReprintedFromTheirValues) {
  TempHome home;
  // The members are out of order, 1.50 has a spare zero and é is not ASCII, so each shows what
  // reprinting changes and what it keeps.
  write_text(config_json(home), R"({"zeta":{"b":1,"a":[1.50,"x","é"]},"cursorSync":false})");
  // On is the default and is stored by leaving the member out, so cursorSync disappears from the
  // text below.
  ASSERT_TRUE(settings::set_cursor_sync_config(true).ok());
  EXPECT_EQ(
      read_text(config_json(home)),
      "{\n  \"zeta\": {\n    \"a\": [\n      1.5,\n      \"x\",\n      \"é\"\n    ],\n    \"b\": 1\n  }\n}");
}

TEST(ConfigDocument, UsdOnAMissingFileCreatesTheFolderAndAnEmptyObject) {
  TempHome home;
  // USD is the default currency and is stored as no member at all, yet the file is still created.
  ASSERT_TRUE(settings::save_currency_config("USD", "$").ok());
  EXPECT_EQ(read_text(config_json(home)), "{}");
  ASSERT_TRUE(settings::save_currency_config("EUR", "\u20AC").ok());
  EXPECT_EQ(settings::read_config_lenient(),
            (Value{{"currency", Value{{"code", "EUR"}, {"symbol", "\u20AC"}}}}));
  // The lock file is removed again once a write is done.
  EXPECT_FALSE(fs::exists(home.config_dir() / ".config.lock"));
}

// One file content with what both readers must make of it: strict_ok is whether the strict read
// succeeds, lenient is the value the forgiving read returns.
struct ReadCase {
  const char* name;
  std::optional<std::string> text;  // none: no file
  bool strict_ok;
  Value lenient;
};

TEST(ConfigDocument, StrictAndLenientReads) {
  // A missing file counts as an empty document, but a file that exists with no text is an error
  // for the strict read. The lenient read turns every failure into an empty object.
  const std::vector<ReadCase> cases = {
      {"missing", std::nullopt, true, Value::object()},
      {"empty", "", false, Value::object()},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", false, Value::object()},
      {"array", "[1,2]", false, Value::object()},
      {"string", "\"x\"", false, Value::object()},
      {"trailing text", "{\"a\":1} x", false, Value::object()},
      {"trailing space", "{\"a\":1}  \n", true, Value{{"a", 1}}},
      {"object", "{\"language\":\"zh-CN\"}", true, Value{{"language", "zh-CN"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, so no file is left over from the one before.
    TempHome home;
    if (c.text) write_text(config_json(home), *c.text);
    auto strict = settings::read_config(config_json(home));
    EXPECT_EQ(strict.ok(), c.strict_ok);
    // The check below dereferences the text, so a case that expects a strict failure must supply
    // one. The only case without text expects success.
    if (!c.strict_ok) {
      EXPECT_EQ(strict.error(), kInvalid);
      // Every writer refuses and leaves the file as it was.
      EXPECT_EQ(settings::set_cursor_sync_config(false).error(), kInvalid);
      EXPECT_EQ(settings::write_claude_config_dirs({"/a"}).error(), kInvalid);
      EXPECT_EQ(read_text(config_json(home)), *c.text);
    }
    EXPECT_EQ(settings::read_config_lenient(), c.lenient);
  }
}

TEST(ConfigDocument, TooDeepNestingIsNotADocument) {
  // The brackets balance, 200 opening and 200 closing, so depth alone is the reason for the
  // refusal.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(json::parse_lenient(deep));
  EXPECT_TRUE(json::parse_lenient("[[[]]]"));
}

TEST(ConfigMembers, CursorSync) {
  TempHome home;
  EXPECT_TRUE(settings::cursor_sync_enabled());
  write_text(config_json(home), R"({"cursorSync":"no"})");
  EXPECT_TRUE(settings::cursor_sync_enabled());  // not a boolean: on
  ASSERT_TRUE(settings::set_cursor_sync_config(false).ok());
  EXPECT_EQ(read_text(config_json(home)), "{\n  \"cursorSync\": false\n}");
  EXPECT_FALSE(settings::cursor_sync_enabled());
  ASSERT_TRUE(settings::set_cursor_sync_config(true).ok());
  // Turning the sync on removes the member and does not write true, which leaves an empty object.
  EXPECT_EQ(read_text(config_json(home)), "{}");
}

TEST(ConfigMembers, ClaudeConfigDirsAreTrimmedKeepingOrderAndRepeats) {
  TempHome home;
  // U+3000 is the ideographic space, so trimming covers more than ASCII blanks.
  ASSERT_TRUE(settings::write_claude_config_dirs({" /w/claude\u3000", "", "   ", "/w/claude"}).ok());
  EXPECT_EQ(settings::read_claude_config_dirs(), (std::vector<std::string>{"/w/claude", "/w/claude"}));
  // An empty list removes the member; no empty array is stored.
  ASSERT_TRUE(settings::write_claude_config_dirs({}).ok());
  EXPECT_EQ(read_text(config_json(home)), "{}");
  // Reading filters as well: the number, the null and the blank string are skipped, and only "/x"
  // remains.
  write_text(config_json(home), R"({"claudeConfigDirs":[3,"/x",null," "]})");
  EXPECT_EQ(settings::read_claude_config_dirs(), (std::vector<std::string>{"/x"}));
}

TEST(ConfigLock, FreshLockFailsAfterTheWaitAndStaleOneIsTakenOver) {
  TempHome home;
  fs::create_directories(home.config_dir());
  auto lock = home.config_dir() / ".config.lock";
  write_text(lock, "");
  // Ten seconds is still fresh, so the lock must be waited for and not taken over.
  age_file(lock, std::chrono::seconds{10});
  // The wait between tries is counted, not slept.
  std::chrono::milliseconds waited{0};
  int pauses = 0;
  // The pause is passed in as a function, which lets the test add up the waits: 50 pauses and 2000
  // ms, or 40 ms each on average.
  auto held = settings::acquire_config_lock(lock, [&](std::chrono::milliseconds d) {
    waited += d;
    ++pauses;
  });
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error(), "config lock is held by another process");
  EXPECT_EQ(pauses, 50);
  EXPECT_EQ(waited, std::chrono::milliseconds{2000});
  // Giving up leaves the other holder's lock in place.
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_FALSE(fs::exists(config_json(home)));

  // At 31 seconds the same file counts as abandoned, so the next writer takes it over, saves and
  // removes it.
  age_file(lock, std::chrono::seconds{31});
  ASSERT_TRUE(settings::set_cursor_sync_config(false).ok());
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_FALSE(settings::cursor_sync_enabled());
}

TEST(ConfigLock, ReleaseLeavesALockThatIsNotItsOwn) {
  TempHome home;
  fs::create_directories(home.config_dir());
  auto path = home.config_dir() / ".config.lock";
  {
    // The inner block ends the life of held, so its release has run before the file is read below.
    // A release going by name alone would delete the new lock.
    auto held = settings::acquire_config_lock(path);
    ASSERT_TRUE(held.ok());
    // Someone took the lock over while we held it: the name now belongs to them.
    fs::remove(path);
    write_text(path, "theirs");
  }
  EXPECT_EQ(read_text(path), "theirs");
}

TEST(AppSettings, PatchMergesMemberByMember) {
  TempHome home;
  EXPECT_EQ(settings::read_windows_settings(), Value::object());
  // Member a is an object here and in the patch, to show how deep the merge goes.
  write_text(settings::windows_settings_path(), R"({"accent":"ember","metric":"cost","a":{"y":2}})");
  auto merged =
      settings::patch_windows_settings(Value{{"theme", "dark"}, {"accent", nullptr}, {"a", {{"x", 1}}}});
  ASSERT_TRUE(merged.ok());
  // The merge works on top-level members only: a becomes {"x":1} and its old y is gone, because
  // the new value replaces the old one whole.
  Value expected = {{"a", {{"x", 1}}}, {"metric", "cost"}, {"theme", "dark"}};
  EXPECT_EQ(*merged, expected);
  EXPECT_EQ(read_text(settings::windows_settings_path()),
            "{\n  \"a\": {\n    \"x\": 1\n  },\n  \"metric\": \"cost\",\n  \"theme\": \"dark\"\n}");
  EXPECT_FALSE(fs::exists(home.config_dir() / ".windows-settings.json.lock"));
}

TEST(AppSettings, DamagedDocumentIsReplacedByThePatch) {
  TempHome home;
  // The leading byte-order mark makes an otherwise good object unreadable, so its theme does not
  // reach the merged result.
  write_text(settings::windows_settings_path(), "\xEF\xBB\xBF{\"theme\":\"light\"}");
  EXPECT_EQ(settings::read_windows_settings(), Value::object());
  auto merged = settings::patch_windows_settings(Value{{"metric", "tokens"}});
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(*merged, (Value{{"metric", "tokens"}}));
}

TEST(AppSettings, DamagedDocumentIsKeptAsideBeforeThePatchReplacesIt) {
  TempHome home;
  // Points the log into the temporary home, where the message about the damage can be read back.
  runtime::set_log_folder(home.data_dir() / "tallyfox-menubar");
  auto path = settings::windows_settings_path();
  auto aside = settings::damaged_windows_settings_path();
  EXPECT_EQ(aside, home.config_dir() / "windows-settings.json.damaged");
  // One stray byte of a hand edit, then a second damage: each keeps a copy of its own.
  const char* damages[] = {R"({"theme":"light","accent":"ember"x})", R"([1,2])"};
  // The first round fills the plain .damaged name. The second finds it taken and goes to
  // .damaged-2, so the earlier copy is not overwritten.
  for (const char* damaged : damages) {
    write_text(path, damaged);
    ASSERT_TRUE(settings::patch_windows_settings(Value{{"metric", "tokens"}}).ok());
    EXPECT_EQ(settings::read_windows_settings(), (Value{{"metric", "tokens"}}));
  }
  EXPECT_EQ(read_text(aside), damages[0]);
  EXPECT_EQ(settings::damaged_copy_path(path, 2), home.config_dir() / "windows-settings.json.damaged-2");
  EXPECT_EQ(read_text(settings::damaged_copy_path(path, 2)), damages[1]);
  auto log = read_text(home.data_dir() / "tallyfox-menubar" / "tallyfox.log");
  EXPECT_NE(log.find("windows-settings.json was damaged"), std::string::npos) << log;

  // A sound, missing or blank document leaves nothing aside.
  fs::remove(aside);
  // Both copies are cleared first. A wrongly kept copy would then take the plain name, which is
  // why checking that one name at the end is enough.
  fs::remove(settings::damaged_copy_path(path, 2));
  // Text of blanks only does not parse either, but it holds nothing worth keeping.
  for (const char* sound : {R"({"theme":"dark"})", " \n"}) {
    write_text(path, sound);
    ASSERT_TRUE(settings::patch_windows_settings(Value{{"metric", "cost"}}).ok());
  }
  fs::remove(path);
  ASSERT_TRUE(settings::patch_windows_settings(Value{{"metric", "cost"}}).ok());
  EXPECT_FALSE(fs::exists(aside));
}

// A copy that cannot be written whole (a full disk) leaves the document as it is and no part of
// itself that would pass for the damaged text.
TEST(AppSettings, DamagedDocumentIsNotReplacedWhenItCannotBeKept) {
  TempHome home;
  auto path = settings::windows_settings_path();
  // The comma before the closing brace makes the text invalid. At 8220 bytes it is over twice the
  // 4096 limit, while the small new document would fit, so it is the copy that fails.
  const std::string damaged = "{\"theme\":\"light\",\"note\":\"" + std::string(8192, 'x') + "\",}";
  write_text(path, damaged);
  auto answer = testsupport::with_file_size_limit(4096, [] {
    auto patched = settings::patch_windows_settings(Value{{"metric", "tokens"}});
    // The outcome is turned into one string, so success and failure can be checked the same way
    // outside the limit.
    return patched ? std::string("patched") : patched.error();
  });
  EXPECT_NE(answer.find(path.string() + " is damaged and could not be kept aside"), std::string::npos)
      << answer;
  EXPECT_EQ(read_text(path), damaged);
  // The copy could get as far as 4096 bytes; that partial file has to be removed again.
  EXPECT_FALSE(fs::exists(settings::damaged_windows_settings_path()));
}

// Every document the app changes by reading it and writing it back: a copy the user cannot read
// (left to root by a sudo run) still holds what they stored, so the change is refused, naming the
// file and the reason, and the file keeps its bytes. Only a missing file starts from nothing.
TEST(StoredDocuments, AChangeOverAFileTheUserCannotReadIsRefusedAndLeavesIt) {
  // The path and the change are functions because both depend on the temporary home, which is made
  // only inside the loop.
  struct Case {
    const char* name;
    std::function<fs::path()> file;
    std::string bytes;
    std::function<runtime::Status()> change;
  };
  // The writers return results of different types; this keeps the error and drops the value so
  // that one table can hold them all.
  auto status = [](auto r) -> runtime::Status {
    if (r) return {};
    return std::move(r).take_error();
  };
  const std::vector<Case> cases = {
      {"config.json", [] { return settings::config_path(); }, R"({"currency":{"code":"EUR","symbol":"E"}})",
       [] { return settings::set_cursor_sync_config(false); }},
      {"windows-settings.json", [] { return settings::windows_settings_path(); },
       R"({"accent":"blue","metric":"tokens","theme":"dark"})",
       [&] {
         return status(settings::patch_windows_settings(Value{{"theme", "light"}}));
       }},
      {"windows-settings.json, the install id", [] { return settings::windows_settings_path(); },
       R"({"accent":"blue","telemetryInstallId":"old"})",
       [&] {
         return status(settings::patch_windows_settings(Value{{"telemetryInstallId", "new"}}));
       }},
      {"windows-dock.json, a preference", [] { return dock::dock_prefs_path(); },
       R"({"enabled":true,"scale":0.8,"theme":"glass"})",
       [&] {
         return status(dock::merge_dock_prefs(Value{{"scale", 1.0}}));
       }},
      {"windows-dock.json, the placement", [] { return dock::dock_prefs_path(); },
       R"({"enabled":true,"scale":0.8})", [] { return dock::store_placement(dock::default_placement()); }},
      {"provider-keys.dat", [] { return *settings::provider_keys_path(); }, R"({"zai":"zai-key-1"})",
       [] { return settings::store_provider_key("clinepass", "cp-key-2"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    // The address names a socket that does not exist, so the key has to go to the file.
    home.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.root() / "no-bus").string());  // no keyring
    const fs::path file = c.file();
    write_text(file, c.bytes);
    // The order matters: the tree goes to the ordinary user first, then the one document back to
    // root. The other way round, the document would be given away too.
    testsupport::give_to_nobody(home.root());
    if (file.filename() == "provider-keys.dat") ::chmod(file.parent_path().c_str(), 0700);
    testsupport::keep_to_root(file);
    // The change runs as the ordinary user and reports as text. An empty result means that the
    // switch of user was not possible.
    auto answer = testsupport::as_nobody([&] {
      auto changed = c.change();
      return changed ? std::string("saved") : changed.error();
    });
    // This ends the whole test, not just the current case.
    if (!answer) GTEST_SKIP() << "dropping to an ordinary user needs root";
    EXPECT_NE(answer->find("Permission denied"), std::string::npos) << *answer;
    // The message for config.json is checked only for the file name, while the other documents
    // must be named by their full path.
    EXPECT_NE(answer->find(file.filename() == "config.json" ? "config.json" : file.string()),
              std::string::npos)
        << *answer;
    EXPECT_EQ(read_text(file), c.bytes);
    // A file that cannot be read is not treated as damaged, so no copy is set aside.
    EXPECT_FALSE(fs::exists(settings::damaged_copy_path(file)));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The owner is still root. Had the user's write put a new file in its place, the owner would
    // have changed even with equal bytes.
    EXPECT_EQ(st.st_uid, 0u);
  }
}

// A windows-settings.json linked elsewhere (dotfiles kept in a repository) is written through only
// onto a settings document of this user; any other file it leads to stays as it was.
TEST(AppSettings, ALinkIsWrittenThroughOnlyOntoASettingsDocument) {
  TempHome home;
  const auto link = settings::windows_settings_path();
  const auto elsewhere = home.root() / "dotfiles";
  // content is what the link's target holds, other_user gives that target away first, and written
  // says whether the patch must get through.
  struct Case {
    const char* name;
    std::string content;
    bool other_user;
    bool written;
  };
  // An empty file of the user's own is accepted as a document without members; text that is not a
  // JSON object is refused.
  const Case cases[] = {
      {"own JSON object", R"({"accent":"ember"})", false, true},
      {"own text file", "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1::/usr/sbin:/usr/sbin/nologin\n", false,
       false},
      {"another user's JSON object", R"({"accent":"ember"})", true, false},
      {"own empty file", "", false, true},
  };
  for (const auto& c : cases) {
    // Each case has a target of its own, so one patched file cannot influence the next case.
    const auto target = elsewhere / (std::string(c.name) + ".json");
    write_text(target, c.content);
    if (c.other_user) {
      // Only this case is left out when the test is not run as root; the others still run.
      if (::geteuid() != 0) {
        std::cout << "[ skipped ] " << c.name << ": giving a file to another user needs root\n";
        continue;
      }
      ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    }
    // Removes the link of the previous case and not the file it leads to. In the first round there
    // is nothing to remove, which is not an error.
    fs::remove(link);
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);

    auto patched = settings::patch_windows_settings(Value{{"theme", "dark"}});
    // The link itself has to survive in both outcomes; renaming a new file over it would turn it
    // into a regular file.
    EXPECT_TRUE(fs::is_symlink(link)) << c.name;
    // A refused target is not copied aside either, even when its text is no settings document.
    EXPECT_FALSE(fs::exists(settings::damaged_windows_settings_path())) << c.name;
    if (c.written) {
      ASSERT_TRUE(patched.ok()) << c.name << ": " << patched.error();
      auto doc = json::parse_lenient(read_text(target));
      ASSERT_TRUE(doc) << c.name;
      EXPECT_EQ((*doc)["theme"], "dark") << c.name;
    } else {
      ASSERT_FALSE(patched.ok()) << c.name;
      // The error names the link, the path the settings are expected at.
      EXPECT_NE(patched.error().find(link.string()), std::string::npos) << c.name << ": " << patched.error();
      EXPECT_EQ(read_text(target), c.content) << c.name;
    }
  }
}

// A link that leads nowhere is refused saying so, naming the link and where it leads; nothing is
// made at either end.
TEST(AppSettings, ADanglingLinkIsRefusedSayingItLeadsNowhere) {
  TempHome home;
  const auto link = settings::windows_settings_path();
  const auto target = home.root() / "dotfiles" / "windows-settings.json";
  fs::create_directories(link.parent_path());
  // A link can be made without its target. Here even the dotfiles folder is missing, and the patch
  // must not create it.
  fs::create_symlink(target, link);
  auto patched = settings::patch_windows_settings(Value{{"theme", "dark"}});
  ASSERT_FALSE(patched.ok());
  EXPECT_EQ(patched.error(), link.string() + " is a symbolic link to " + target.string() +
                                 ", which does not exist; it was not changed");
  EXPECT_TRUE(fs::is_symlink(link));
  // symlink_status looks at the name itself without following it, so this rules out a new link as
  // well as a new file.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
}

TEST(AppSettings, PagesCannotPatchNativeOnlyMembers) {
  for (const char* key : {"desktopCliPath", "telemetryEnabled", "telemetryInstallId", "telemetryOnboardedAt",
                          "pendingUpdate"}) {
    // A null would remove the member, and that is refused just like setting it.
    auto refused = settings::check_page_patch(Value{{"theme", "dark"}, {key, nullptr}});
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find(key), std::string::npos);
  }
  // Members outside the reserved list pass, whatever the type of their value.
  EXPECT_TRUE(
      settings::check_page_patch(Value{{"theme", "dark"}, {"terminal", "xterm"}, {"trayBadge", true}}).ok());
}

TEST(PrefsLock, PathsAndHolderRecord) {
  EXPECT_EQ(settings::prefs_lock_path("/c/windows-settings.json"),
            fs::path("/c/.windows-settings.json.lock"));
  EXPECT_EQ(settings::prefs_lock_path("/c/windows-dock.json"), fs::path("/c/.windows-dock.json.lock"));
  // A path that ends in a slash has no file name, so the lock falls back to the name prefs.
  EXPECT_EQ(settings::prefs_lock_path("/c/"), fs::path("/c/.prefs.lock"));

  TempHome home;
  auto target = home.config_dir() / "windows-settings.json";
  auto held = settings::acquire_prefs_lock(target);
  ASSERT_TRUE(held.ok());
  auto text = read_text(settings::prefs_lock_path(target));
  // rfind with position 0 tests for a prefix. The number after "at" differs from run to run, so
  // the comparison stops before it.
  EXPECT_EQ(text.rfind("{\"pid\":" + std::to_string(::getpid()) + ",\"at\":", 0), 0u) << text;
  EXPECT_EQ(settings::read_lock_pid(settings::prefs_lock_path(target)),
            static_cast<std::uint32_t>(::getpid()));
  // The recorded process is this one, which is running, and the lock is new.
  EXPECT_FALSE(settings::prefs_lock_is_stale(settings::prefs_lock_path(target)));
}

TEST(PrefsLock, ReadLockPid) {
  TempHome home;
  auto path = home.root() / ".x.lock";
  // The id is cut to 32 bits: 4294967338 is 2^32 + 42 and reads as 42. A negative number, a string
  // or a document that is not an object gives no id.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {R"({"pid":42,"at":1})", 42u},
      {R"({"pid":4294967338})", 42u},
      {R"({"pid":-1})", std::nullopt},
      {R"({"pid":"42"})", std::nullopt},
      {"", std::nullopt},
      {"[42]", std::nullopt},
  };
  for (const auto& [text, pid] : cases) {
    write_text(path, text);
    EXPECT_EQ(settings::read_lock_pid(path), pid) << text;
  }
}

TEST(PrefsLock, StaleLocksAndLeftoverTakeoverFiles) {
  TempHome home;
  auto target = home.config_dir() / "windows-settings.json";
  auto lock = settings::prefs_lock_path(target);
  auto takeover = fs::path(lock.string() + ".takeover");

  // An empty lock file is stale only by age.
  write_text(lock, "");
  // There is no process id to look up in an empty file, and it was written just now, so it still
  // counts as held.
  EXPECT_FALSE(settings::prefs_lock_is_stale(lock));
  age_file(lock, std::chrono::seconds{31});
  EXPECT_TRUE(settings::prefs_lock_is_stale(lock));

  // A takeover file left by a crash blocks takers until it is itself stale.
  write_text(takeover, "");
  // The lock is already 31 seconds old and this file 40, so both are abandoned. The patch has to
  // clear the takeover file before it can take the lock.
  age_file(takeover, std::chrono::seconds{40});
  auto merged = settings::patch_windows_settings(Value{{"theme", "dark"}});
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_FALSE(fs::exists(takeover));
  // The patch also released the lock it took over, so neither file remains.
  EXPECT_FALSE(fs::exists(lock));
}

TEST(PrefsLock, HolderWhoseLockWasTakenOverLeavesTheNewOne) {
  TempHome home;
  auto target = home.config_dir() / "windows-settings.json";
  auto lock = settings::prefs_lock_path(target);
  {
    auto held = settings::acquire_prefs_lock(target);
    ASSERT_TRUE(held.ok());
    fs::remove(lock);
    // The new record names another process, so it no longer matches the one this holder wrote.
    write_text(lock, R"({"pid":1,"at":0})");
  }
  EXPECT_EQ(read_text(lock), R"({"pid":1,"at":0})");
}

// Every folder a write of ours lands in: the settings, the keys, the app's own files, and beside the
// file a keys link leads to, where only that file's temporaries are ours.
TEST(Temporaries, OnlyOurOwnOlderThanAMinuteAreRemovedFromEveryFolderWeWrite) {
  TempHome home;
  const fs::path config = home.config_dir();
  const fs::path keys = home.data_dir() / "tallyfox";
  const fs::path app = home.data_dir() / "tallyfox-menubar";
  const fs::path dotfiles = home.root() / "dotfiles";
  write_text(dotfiles / "keys.json", "{}");
  fs::create_directories(keys);
  // The keys file is a link, so its temporaries belong beside the target and carry the target's
  // name, keys.json.
  fs::create_symlink(dotfiles / "keys.json", keys / "provider-keys.dat");
  // Each name is a dot, the document's name, 16 hexadecimal digits and .tmp.
  const std::vector<fs::path> ours = {
      config / ".config.json.0123456789abcdef.tmp",
      config / ".windows-settings.json.fedcba9876543210.tmp",
      keys / ".provider-keys.dat.0123456789abcdef.tmp",
      app / ".status.json.0123456789abcdef.tmp",
      app / ".telemetry-queue.json.fedcba9876543210.tmp",
      dotfiles / ".keys.json.0123456789abcdef.tmp",
  };
  // Near misses: .config.json.tmp lacks the digits, .vimrc is not the link's target, and
  // .other.json lies in the data folder itself, which is not searched.
  const std::vector<fs::path> others = {
      config / "config.json",
      config / ".config.lock",
      config / "notes.tmp",
      config / ".config.json.tmp",
      app / "tallyfox.log",
      dotfiles / ".vimrc.0123456789abcdef.tmp",  // another program's, beside the link's target
      home.data_dir() / ".other.json.0123456789abcdef.tmp",
  };
  // A fixed moment. The calls below pass their own idea of now relative to it, so the one-minute
  // limit is tested to the second.
  const auto written = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Writing a file renews its time, so the times are set after the writes. The function runs
  // twice, because the first clean-up removes the files.
  auto lay_out = [&] {
    for (const auto& path : ours) write_text(path, "partial");
    for (const auto& path : others) write_text(path, "keep");
    for (const auto& path : ours) fs::last_write_time(path, written);
    for (const auto& path : others) fs::last_write_time(path, written);
  };
  lay_out();

  // Under a minute old: a writer may still be at work.
  EXPECT_EQ(settings::remove_stale_temporaries(written + std::chrono::seconds(59)), 0u);
  // At 59 seconds the clean-up removed nothing.
  for (const auto& path : ours) EXPECT_TRUE(fs::exists(path)) << path;

  // At 61 seconds the limit is passed. The return value is the number of files removed, here all
  // six.
  EXPECT_EQ(settings::remove_stale_temporaries(written + std::chrono::seconds(61)), ours.size());
  for (const auto& path : ours) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : others) EXPECT_TRUE(fs::exists(path)) << path;

  // A link to another user's file is none of ours: nothing beside it goes.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  lay_out();
  // Gives away only the link's target; the temporary beside it still belongs to the user running
  // the test.
  ASSERT_EQ(::chown((dotfiles / "keys.json").c_str(), 65534, 65534), 0);
  // Five of the six go. The one beside the target stays, since the link no longer leads to a file
  // of this user.
  EXPECT_EQ(settings::remove_stale_temporaries(written + std::chrono::seconds(61)), ours.size() - 1);
  EXPECT_TRUE(fs::exists(dotfiles / ".keys.json.0123456789abcdef.tmp"));
}

TEST(Temporaries, MissingFolderIsNothingToDo) {
  TempHome home;
  // None of the folders it searches has to exist.
  EXPECT_EQ(settings::remove_stale_temporaries(), 0u);
}

TEST(Text, TrimSpace) {
  EXPECT_EQ(settings::trim_space(" \t\n key \r\n"), "key");
  // The no-break space, em space, ideographic space and paragraph separator are all trimmed at the
  // ends, while the blanks between the letters stay.
  EXPECT_EQ(settings::trim_space("\u00A0\u2003k e y\u3000\u2029"), "k e y");
  EXPECT_EQ(settings::trim_space("   "), "");
  // These are the first two of the three bytes of U+3000, so trimming must compare whole
  // characters and not single bytes.
  EXPECT_EQ(settings::trim_space("\xE3\x80"), "\xE3\x80");  // a broken sequence is not space
}

}  // namespace
