/*
 * Checks how the command-line program is found, how its version and output are read, and which
 * texts report a failure. Most tests run tables of input and expected output through functions
 * that work on text. The Discovery tests instead build a folder tree of their own, point HOME and
 * PATH into it and compare what cli_candidates finds there. Environment variables belong to the
 * whole process, so that fixture saves the ones it changes and puts them back afterwards.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "runtime/log.h"

namespace {

namespace fs = std::filesystem;

// The first word that starts with a digit decides: "7 tallyfox 1.2.3" stops at the 7, which has no
// minor part, and gives nothing. A minor number is required, while a missing or unreadable patch
// counts as 0. Each part is read from its leading digits, so "3x.1.2" gives 3.1.2.
TEST(CliVersion, ParsesTheFirstDigitWord) {
  struct Case {
    const char* text;
    std::optional<cli::Version> want;
  };
  const Case cases[] = {
      {"tallyfox 1.0.0", cli::Version{1, 0, 0}},
      {"0.9.8", cli::Version{0, 9, 8}},
      {"0.9", cli::Version{0, 9, 0}},
      {"v1.2.3", std::nullopt},
      {"2.0.0-beta.1", cli::Version{2, 0, 0}},
      {"1", std::nullopt},
      {"   ", std::nullopt},
      {"7 tallyfox 1.2.3", std::nullopt},
      {"3x.1.2", cli::Version{3, 1, 2}},
      {"1.2.x", cli::Version{1, 2, 0}},
      {"0.10.0", cli::Version{0, 10, 0}},
      {"4294967296.1.1", std::nullopt},
      // Words split at Unicode white space, not only ASCII.
      {"tallyfox\u00A01.0.0", cli::Version{1, 0, 0}},
      {"tallyfox\u30002.1.0\u2028build 7", cli::Version{2, 1, 0}},
      {"\u20030.9.9\u2003", cli::Version{0, 9, 9}},
      {"tallyfox\u200B1.0.0", std::nullopt},  // a zero-width space is no white space
  };
  for (const auto& c : cases) EXPECT_EQ(cli::parse_cli_version(c.text), c.want) << c.text;
  EXPECT_EQ(cli::parse_version_number("12-beta"), 12u);
  EXPECT_EQ(cli::parse_version_number("x1"), std::nullopt);
  // The largest 32-bit value still parses; 4294967296 in the table above is one more and gives
  // nothing.
  EXPECT_EQ(cli::parse_version_number("4294967295"), 4294967295u);
}

// The threshold is 0.9.9. Parts compare as numbers, so 0.10.0 passes although it would sort lower
// as text, and "0.9" reads as 0.9.0 and falls short.
TEST(CliVersion, CompatibilityThreshold) {
  auto compatible = [](const char* t) {
    auto v = cli::parse_cli_version(t);
    return v && *v >= cli::kMinVersion;
  };
  EXPECT_TRUE(compatible("tallyfox 1.0.0"));
  EXPECT_FALSE(compatible("0.9.8"));
  EXPECT_TRUE(compatible("0.9.9"));
  EXPECT_TRUE(compatible("0.10.0"));
  EXPECT_FALSE(compatible("0.9"));
}

TEST(CliStatus, SerialisesAllKeysAndJoinsFailures) {
  cli::CliStatus s;
  s.program = "tallyfox";
  s.error = "boom";
  auto j = cli::serialize_cli_status(s);
  // The whole text is compared, so key order counts, and a version that was never set must appear
  // as null instead of being left out.
  EXPECT_EQ(
      j.dump(),
      R"({"compatible":false,"error":"boom","found":false,"min_version":"0.9.9","program":"tallyfox","version":null})");
  cli::CliStatus t;
  t.program = "b";
  // A status without an error text still gets its line, with nothing after the colon and space.
  EXPECT_EQ(cli::cli_failure_lines({s, t}), (std::vector<std::string>{"tallyfox: boom", "b: "}));
}

TEST(CliArgs, SafeCharactersAndNoLeadingDash) {
  EXPECT_TRUE(cli::is_safe_arg("C:\\a b/(x)-y.z_1"));
  EXPECT_FALSE(cli::is_safe_arg(""));
  EXPECT_FALSE(cli::is_safe_arg("--help"));
  EXPECT_FALSE(cli::is_safe_arg("-7"));
  // The last entry is a letter outside ASCII in UTF-8, which is refused like the punctuation
  // before it.
  for (const char* bad : {"a&b", "a\"b", "a'b", "a;b", "a,b", "a=b", "a\tb", "\xC3\xA4"})
    EXPECT_FALSE(cli::is_safe_arg(bad)) << bad;
  // A leading dash is refused in an argument but allowed in a word.
  EXPECT_TRUE(cli::is_safe_word("-y"));
}

TEST(CliRunnerText, ProgressLinesAndStatus) {
  EXPECT_EQ(cli::strip_progress_lines("TALLYFOX_PROGRESS a\r\nreal error\nTALLYFOX_PROGRESS b\n  \n"),
            "real error");
  // The marker counts only at the very start of a line. The leading space keeps this line in, and
  // it is trimmed from the result afterwards.
  EXPECT_EQ(cli::strip_progress_lines(" TALLYFOX_PROGRESS a"), "TALLYFOX_PROGRESS a");
  EXPECT_EQ(cli::exit_status_text(1), "exit code: 1");
  EXPECT_EQ(cli::exit_status_text(0xC0000005u), "exit code: 0xc0000005");
  EXPECT_EQ(cli::cli_update_timeout_message(900),
            "The CLI update ran for 900s without finishing and was stopped");
  // The stray FF byte becomes one replacement character (EF BF BD), and the unfinished pair E2 82
  // becomes one as well, not two. The literals are split because the b would otherwise be read as
  // another hex digit of the escape.
  EXPECT_EQ(cli::to_valid_utf8("a\xFF"
                               "b\xC3\xA4\xE2\x82"),
            "a\xEF\xBF\xBD"
            "b\xC3\xA4\xEF\xBF\xBD");
}

TEST(CliRunnerText, FirstLineOfAVersionOutput) {
  struct Case {
    std::string_view bytes, line;
  };
  // Blank lines at the start are skipped and the line found is trimmed, so the third row gives
  // "1.0.0"; output with nothing but white space gives an empty line.
  const Case cases[] = {
      {"tallyfox 1.4.2\n", "tallyfox 1.4.2"},
      {"tallyfox 1.4.2\r\nnode v22.1.0\n", "tallyfox 1.4.2"},
      {"\n \n\t1.0.0 \nmore", "1.0.0"},
      {"no line break at all", "no line break at all"},
      {" \n\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::first_line_of(c.bytes), c.line) << c.bytes;

  // A cut in the middle of a character drops its start; whole characters and stray bytes stay.
  const Case cuts[] = {
      {"ab\xC3\xA4", "ab\xC3\xA4"},
      {"ab\xC3", "ab"},
      {"ab\xE2\x82", "ab"},
      {"ab\xF0\x9F\x98", "ab"},
      {"ab\xE2\x82\xAC", "ab\xE2\x82\xAC"},
      {"ab\x80", "ab\x80"},
  };
  // In the last row 80 is a continuation byte with no lead byte before it, so no character was
  // begun and nothing is cut. F0 announces four bytes, so the three present are dropped together.
  for (const auto& c : cuts) EXPECT_EQ(cli::whole_utf8_prefix(c.bytes), c.line) << c.bytes;
}

// A bare name is looked up on PATH; a path is not, so a missing one is "not found", never "not
// on PATH".
TEST(CliDiscovery, NotFoundTexts) {
  struct Case {
    std::string program;
    int error;
    std::string text;
  };
  const std::string install = " Install it with `npm install -g tallyfox`.";
  // The default name has a text of its own. For other programs, ENOENT is worded by whether the
  // name holds a slash, and other errors carry the system's own description.
  const Case cases[] = {
      {"tallyfox", ENOENT,
       "No TallyFox CLI found: nothing on PATH, and no TallyFox desktop app to borrow one from. Install the "
       "desktop app, or run `npm install -g tallyfox`."},
      {"tallyfox-beta", ENOENT, "TallyFox CLI not found (tallyfox-beta is not on PATH)." + install},
      {"/opt/x/tallyfox", ENOENT, "TallyFox CLI not found (/opt/x/tallyfox was not found)." + install},
      {"./bin/tallyfox", ENOENT, "TallyFox CLI not found (./bin/tallyfox was not found)." + install},
      {"/opt/tf", EACCES, "TallyFox CLI not found (/opt/tf: Permission denied)." + install},
      {"/opt/tf/tallyfox", ENOTDIR, "TallyFox CLI not found (/opt/tf/tallyfox: Not a directory)." + install},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(cli::cli_not_found_message(c.program, c.error), c.text);
    // Ties the recogniser to the builder: rewording one without the other fails here.
    EXPECT_TRUE(cli::is_cli_not_found_message(c.text));
  }
  // The last text holds the phrase in its middle, so finding it just anywhere must not count as a
  // match.
  for (const char* other : {"failed to open a terminal", "poisoned lock: another task failed inside",
                            "tallyfox CLI exited with code 1: TallyFox CLI not found"})
    EXPECT_FALSE(cli::is_cli_not_found_message(other)) << other;
}

TEST(CliDiscovery, EnvironmentFilePathEntries) {
  // Set, empty and unset are kept apart because the forms below treat them differently: a plain
  // reference to an empty variable stays as written, while the default form replaces it.
  setenv("TF_TEST_BASE", "/base", 1);
  setenv("TF_TEST_EMPTY", "", 1);
  unsetenv("TF_TEST_UNSET");
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // In the first row the empty entry between the two colons is dropped, and both PATH lines add
  // their folders in file order, with or without export.
  const Case cases[] = {
      {"# comment\nPATH=\"/a:${TF_TEST_BASE}/bin::$TF_TEST_BASE/x\"\nOTHER=1\nexport PATH=/c\n",
       {"/a", "/base/bin", "/base/x", "/c"}},
      // A variable that is not set (or empty) stays as written: never "/bin".
      {"PATH=$TF_TEST_UNSET/bin:${TF_TEST_UNSET}/bin:$TF_TEST_EMPTY/e",
       {"$TF_TEST_UNSET/bin", "${TF_TEST_UNSET}/bin", "$TF_TEST_EMPTY/e"}},
      {"PATH=/opt/$TF_TEST_UNSET/bin", {"/opt/$TF_TEST_UNSET/bin"}},
      // environment.d's default and alternative forms.
      {"PATH=${TF_TEST_UNSET:-/opt/d}/bin:${TF_TEST_EMPTY:-/opt/e}:${TF_TEST_BASE:-/opt/f}/bin",
       {"/opt/d/bin", "/opt/e", "/base/bin"}},
      {"PATH=${TF_TEST_BASE:+/alt}/bin:${TF_TEST_UNSET:+/alt}/only:${TF_TEST_EMPTY:+/alt}",
       {"/alt/bin", "/only"}},
      {"PATH=${TF_TEST_UNSET:-${TF_TEST_BASE}/nested}:${TF_TEST_UNSET:-}", {"/base/nested"}},
      // Forms environment.d does not know are left alone.
      {"PATH=${TF_TEST_BASE=x}/a", {"${TF_TEST_BASE=x}/a"}},
      {"PATH=${not a name}/b", {"${not a name}/b"}},
      {"PATH=/c${TF_TEST_BASE", {"/c${TF_TEST_BASE"}},
      {"PATH=$:$/x:/y$", {"$", "$/x", "/y$"}},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::path_entries_from_env_file(c.text), c.want) << c.text;
  unsetenv("TF_TEST_BASE");
  unsetenv("TF_TEST_EMPTY");
}

// Discovery over a private HOME and PATH.
class Discovery : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; the removal clears what
    // an earlier run with the same id may have left.
    root = fs::temp_directory_path() / ("tf-disc-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "home" / ".config" / "tallyfox");
    fs::create_directories(root / "bin one");
    fs::create_directories(root / "bin2");
    // Each variable is saved as an optional, so that TearDown can tell one that was unset from one
    // that was set to nothing.
    for (const char* v : {"HOME", "PATH", "TALLYFOX_BIN", "NPM_CONFIG_PREFIX", "PNPM_HOME", "VOLTA_HOME",
                          "NVM_BIN", "NVM_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME"})
      if (const char* old = std::getenv(v))
        saved.emplace_back(v, old);
      else
        saved.emplace_back(v, std::nullopt);
    setenv("HOME", (root / "home").c_str(), 1);
    // PATH becomes "bin one", a dot, an empty entry and "bin2", with the two named folders under
    // root, so the search has to cope with a space and with entries that are no absolute folder.
    setenv("PATH", ((root / "bin one").string() + ":.:" + ":" + (root / "bin2").string()).c_str(), 1);
    // Values from the machine running the test must not steer the search. With XDG_CONFIG_HOME
    // unset, settings are looked for in .config under the private HOME.
    for (const char* v : {"TALLYFOX_BIN", "NPM_CONFIG_PREFIX", "PNPM_HOME", "VOLTA_HOME", "NVM_BIN",
                          "NVM_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME"})
      unsetenv(v);
  }
  void TearDown() override {
    // The casts to void give both arms of the conditional the same type, since the two results are
    // not needed.
    for (auto& [k, v] : saved) v ? (void)setenv(k.c_str(), v->c_str(), 1) : (void)unsetenv(k.c_str());
    fs::remove_all(root);
  }
  // The file gets no execute permission, yet the search lists it, so these tests rely on its being
  // there, not on its being runnable.
  fs::path touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    return p;
  }
  // Keeps the order of the candidates but drops their arguments.
  std::vector<std::string> programs() {
    std::vector<std::string> out;
    for (auto& c : cli::cli_candidates()) out.push_back(c.program);
    return out;
  }
  fs::path root;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(Discovery, NothingAnywhereFallsBackToTheDefault) {
  EXPECT_TRUE(cli::cli_candidates().empty());
  // The fallback equals a default-built CliCommand, so the bare name comes from that type's own
  // default.
  EXPECT_EQ(cli::resolve_cli_command(), cli::CliCommand{});
  EXPECT_EQ(cli::resolve_cli_command().program, "tallyfox");
}

TEST_F(Discovery, SearchOrderAndDuplicates) {
  auto a = touch(root / "bin one" / "tallyfox");
  auto b = touch(root / "bin2" / "tallyfox");
  auto npm = touch(root / "home" / ".npm-global" / "bin" / "tallyfox");
  fs::create_directories(root / "home" / ".config" / "environment.d");
  std::ofstream(root / "home" / ".config" / "environment.d" / "10-path.conf")
      << "PATH=" << (root / "bin2").string() << "\n";
  // The folder bin2 is named by both PATH and the environment.d file but is listed once, at its
  // PATH position. The npm folder is on neither and comes last.
  EXPECT_EQ(programs(), (std::vector<std::string>{a.string(), b.string(), npm.string()}));
}

// A stored entry on a variable that is not set names no folder; a default does.
TEST_F(Discovery, StoredEntriesFollowEnvironmentDExpansion) {
  auto used = touch(root / "bin3" / "tallyfox");
  touch(root / "bin4" / "tallyfox");
  unsetenv("TF_TEST_UNSET");
  fs::create_directories(root / "home" / ".config" / "environment.d");
  // If the unset variable simply vanished, the first entry would name the real bin4, where a
  // program is waiting, and an extra hit would show the mistake. The second entry takes its
  // default and names bin3. The temporary stream closes at the end of the statement, so the text
  // is on disk before the search.
  std::ofstream(root / "home" / ".config" / "environment.d" / "10-path.conf")
      << "PATH=$TF_TEST_UNSET" << (root / "bin4").string() << ":${TF_TEST_UNSET:-" << (root / "bin3").string()
      << "}\n";
  EXPECT_EQ(programs(), (std::vector<std::string>{used.string()}));
}

TEST_F(Discovery, OverrideForms) {
  auto a = touch(root / "bin one" / "tallyfox");
  setenv("TALLYFOX_BIN", a.c_str(), 1);  // a path with a space, naming a file
  auto c = cli::cli_candidates();
  ASSERT_EQ(c.size(), 1u);  // the same file from PATH is not listed twice
  EXPECT_EQ(c[0], (cli::CliCommand{a.string(), {}}));

  // Sending the log into the private tree lets each case read back exactly what it caused.
  const fs::path log_folder = root / "log";
  runtime::set_log_folder(log_folder);
  struct Case {
    const char* value;
    std::optional<cli::CliCommand> override;  // none: the search hit comes first
    bool logged;
  };
  // An empty value is passed over in silence, while one of blanks only is refused with a log line,
  // just like one with unsafe characters.
  const Case cases[] = {
      {"npx tallyfox", cli::CliCommand{"npx", {"tallyfox"}}, false},
      {"npx\ttallyfox", cli::CliCommand{"npx", {"tallyfox"}}, false},
      // Unicode white space separates words as well.
      {" npx\u00A0tallyfox\u3000--json\u2028", cli::CliCommand{"npx", {"tallyfox", "--json"}}, false},
      {"", std::nullopt, false},
      {"tallyfox & rm", std::nullopt, true},
      {"tallyfox \"x\"", std::nullopt, true},
      {"   ", std::nullopt, true},
      {"npx tally\u00E9", std::nullopt, true},
      // Not UTF-8: no override and nothing logged.
      {"npx \xFFtallyfox", std::nullopt, false},
      {"npx\xC2 tallyfox", std::nullopt, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.value);
    // Without this, a refusal logged by one row would still be found by later rows that expect
    // none.
    fs::remove_all(log_folder);
    setenv("TALLYFOX_BIN", k.value, 1);
    auto got = cli::cli_candidates();
    // Calling front or back on an empty list is undefined, so the case must stop here.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), k.override.value_or(cli::CliCommand{a.string(), {}}));
    EXPECT_EQ(got.back(), (cli::CliCommand{a.string(), {}}));  // the search still counts
    // If nothing was logged there may be no file; the stream then reads as empty text, which fits
    // a row that expects no log line.
    std::ifstream log(log_folder / "tallyfox.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("refusing unsafe TALLYFOX_BIN; falling back to `tallyfox`") != std::string::npos,
              k.logged)
        << text;
  }
  // The log folder outlives this test, while the tree it points into is removed in TearDown.
  runtime::set_log_folder(std::nullopt);
}

TEST_F(Discovery, DesktopPathRules) {
  auto desk = touch(root / "desk app" / "tallyfox");
  auto settings = root / "home" / ".config" / "tallyfox" / "windows-settings.json";
  // The blanks inside the JSON string must be trimmed before the path is used; the one in "desk
  // app" must survive.
  std::ofstream(settings) << R"({"desktopCliPath": "  )" << desk.string() << R"(  "})";
  EXPECT_EQ(programs(), (std::vector<std::string>{desk.string()}));
  for (const std::string& bad :
       std::vector<std::string>{R"("desk/tallyfox")", "42", "\"" + (root / "desk app").string() + "\""}) {
    // The value goes in as raw JSON, so the paths bring their own quotes and 42 stays a number.
    // Opening the stream again empties the file, so each round sees only its own value.
    std::ofstream(settings) << R"({"desktopCliPath": )" << bad << "}";
    EXPECT_TRUE(programs().empty()) << bad;
  }
}

}  // namespace
