// The autostart entry: Exec= quoting by the Desktop Entry rules, read back to the same path.
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;

// Two layers of escaping add up in the expected text. Quoting puts a backslash before a quote, a
// dollar sign, a backtick or a backslash, and the entry's string escaping then doubles each
// backslash: a quote ends up behind two backslashes, and one backslash becomes four. A percent
// sign is doubled because a single one starts a field code.
TEST(Autostart, ExecArgumentQuoting) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/tallyfox-menubar", R"("/usr/bin/tallyfox-menubar")"},
      {"/opt/Tally Fox/app", R"("/opt/Tally Fox/app")"},
      {"/a/100%/b", R"("/a/100%%/b")"},
      {"/a/\"q\"/b", R"("/a/\\"q\\"/b")"},
      {"/a/$HOME/`x`", R"("/a/\\$HOME/\\`x\\`")"},
      {"/a\\b", R"("/a\\\\b")"},
  };
  for (const auto& [path, exec] : cases) {
    EXPECT_EQ(platform::desktop_exec_argument(path), exec) << path;
    auto back = platform::split_desktop_exec(exec);
    ASSERT_TRUE(back) << exec;
    EXPECT_EQ(*back, std::vector<std::string>{path});
  }
  // An argument whose quote never closes gives no result, not a partial one.
  EXPECT_FALSE(platform::split_desktop_exec(R"("/unclosed)"));
}

// The line break in the search text keeps keys that merely end in Exec, such as TryExec=, from
// matching; the 6 is its length. When no line break follows the value, the huge count makes substr
// run to the end of the entry.
std::optional<std::string> exec_line(const std::string& entry) {
  std::size_t at = entry.find("\nExec=");
  if (at == std::string::npos) return std::nullopt;
  at += 6;
  return entry.substr(at, entry.find('\n', at) - at);
}

// The steps share one home and build on each other: no entry, a written one, one replaced by hand,
// then none again.
TEST(Autostart, EntryRoundTripWithSpacePercentAndQuote) {
  testsupport::TempHome home;
  fs::path exe = home.root() / "My Apps" / "50% \"fox\"" / "tallyfox-menubar";
  EXPECT_FALSE(platform::autostart_enabled());
  ASSERT_TRUE(platform::disable_autostart().ok());  // nothing to remove is fine

  ASSERT_TRUE(platform::enable_autostart(exe).ok());
  auto path = platform::autostart_entry_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, home.root() / ".config" / "autostart" / "tallyfox-menubar.desktop");
  EXPECT_TRUE(platform::autostart_enabled());
  std::string entry = testsupport::read_text(*path);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(entry.rfind("[Desktop Entry]\nType=Application\n", 0), 0u) << entry;
  auto exec = exec_line(entry);
  ASSERT_TRUE(exec) << entry;
  auto args = platform::split_desktop_exec(*exec);
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, std::vector<std::string>{exe.string()});

  // Someone else's entry under our name still counts; Hidden=true turns it off.
  testsupport::write_text(*path, "[Desktop Entry]\nType=Application\nExec=/elsewhere\n");
  EXPECT_TRUE(platform::autostart_enabled());
  testsupport::write_text(*path, "[Desktop Entry]\nType=Application\nExec=/elsewhere\nHidden=true\n");
  EXPECT_FALSE(platform::autostart_enabled());

  ASSERT_TRUE(platform::disable_autostart().ok());
  // Switching off deletes the file, even though its text at this point did not come from
  // enable_autostart.
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_FALSE(platform::autostart_enabled());
}

// Either key can switch an entry off, and an enabled value of true does not outweigh Hidden=true.
// Keys count only inside the [Desktop Entry] group and only under their exact name; spaces around
// the equals sign and a trailing carriage return do no harm.
TEST(Autostart, EntriesThatAreSwitchedOff) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[Desktop Entry]\nType=Application\nExec=/x\n", true},
      {"[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled = false\r\n", false},
      {"[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=0\n", false},
      {"[Desktop Entry]\nExec=/x\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=/x\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=/x\nHidden=true\nX-GNOME-Autostart-enabled=true\n", false},
      {"[Desktop Entry]\nExec=/x\n# Hidden=true\n", true},
      {"[Desktop Entry]\nExec=/x\n[Desktop Action quit]\nHidden=true\nX-GNOME-Autostart-enabled=false\n",
       true},
      {"[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled-extra=false\n", true},
  };
  for (const auto& [text, enabled] : cases)
    EXPECT_EQ(platform::autostart_entry_enabled(text), enabled) << text;
}

TEST(Autostart, SwitchingOnClearsBothOffForms) {
  testsupport::TempHome home;
  auto path = platform::autostart_entry_path();
  ASSERT_TRUE(path);
  fs::create_directories(path->parent_path());
  for (const char* off : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n",
                          "Hidden=true\nX-GNOME-Autostart-enabled=false\n"}) {
    testsupport::write_text(*path,
                            std::string("[Desktop Entry]\nType=Application\nExec=/usr/bin/tallyfox\n") + off);
    // Proves the starting text is really off; otherwise the check after enabling could pass with
    // nothing changed.
    ASSERT_FALSE(platform::autostart_enabled()) << off;
    ASSERT_TRUE(platform::enable_autostart(home.root() / "tallyfox-menubar").ok());
    EXPECT_TRUE(platform::autostart_enabled()) << off;
    std::string entry = testsupport::read_text(*path);
    // Hidden must be gone whatever its value, while the other key may stay as long as it does not
    // say false.
    EXPECT_EQ(entry.find("Hidden="), std::string::npos) << entry;
    EXPECT_EQ(entry.find("X-GNOME-Autostart-enabled=false"), std::string::npos) << entry;
  }
}

TEST(Autostart, CurrentExecutableIsThisProgram) {
  auto exe = platform::current_executable();
  ASSERT_TRUE(exe.ok());
  // The expected name is that of the test binary, so renaming the build target breaks this check.
  EXPECT_EQ(exe->filename(), "autostart_test");
}

}  // namespace
