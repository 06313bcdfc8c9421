/*
 * Runs payload fetches, exports and version probes against the sample tool or small shell scripts,
 * and checks what comes back. The command to run sits in a guarded slot, while environment
 * variables choose the tool's day, scenario and run log. A fetch is followed from validation
 * through the argument list, the run and the parse to its effects, which the fixture records as
 * events and a counter. The flag behind payload_seen() isn't owned by a fixture and survives a
 * test, so the fetch and export fixtures clear it in SetUp. Probe tests hand over candidates in
 * order and watch whether the slot changes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/cli.h"
#include "support/sample.h"
#include "usage/export.h"
#include "usage/payload.h"
#include "usage/payload_parser.h"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// A valid request to start from: no days, no config source and optimize left off, so its arguments
// end in "--period today --no-optimize". Tests change one part of it.
usage::FetchRequest today() {
  usage::FetchRequest r;
  r.period = "today";
  r.provider = "all";
  r.scope = "local";
  return r;
}

// The member order counts: dir must exist before log_file, and log_file before the variable that
// passes it to the tool. Effects point at members of the fixture, so a fetch must end before the
// test does.
class FetchPayload : public testing::Test {
 protected:
  void SetUp() override {
    // Without this the idle limit seen by a test would depend on which tests ran before it in the
    // same process.
    usage::payload_seen().store(false);
    if (auto l = slot.lock()) **l = testsupport::sample_command();
    effects.glance = &glance;
    // Stores the glance as JSON at the moment of the call, so later changes to the slot don't
    // alter what was recorded.
    effects.on_glance_changed = [this](const usage::UsageGlance& g) {
      events.push_back(usage::glance_to_json(g));
    };
    effects.remember_fingerprint = [this] { ++remembered; };
  }
  // Reads the log afresh at each call; the last entry belongs to the latest run.
  std::vector<nlohmann::json> runs() { return testsupport::read_run_log(log_file); }

  TempDir dir{"payload"};
  std::filesystem::path log_file = dir.path() / "runs.jsonl";
  ScopedEnv log{"TALLYFOX_SAMPLE_LOG", log_file.string()};
  ScopedEnv day{"TALLYFOX_SAMPLE_TODAY", "2025-03-14"};
  // Removes a scenario inherited from the caller's environment, which would change the tool's
  // output.
  ScopedEnv scenario{"TALLYFOX_SAMPLE_SCENARIO", std::nullopt};
  runtime::Guarded<cli::CliCommand> slot;
  usage::GlanceSlot glance;
  usage::PayloadEffects effects;
  std::vector<nlohmann::json> events;
  int remembered = 0;
};

// No days gives --period, one gives --day, and more give --days with a comma-joined list that
// keeps order and duplicates: 01, 02, 01 stays three entries. The period is still "today" in the
// rows with days but isn't sent. With optimize on, no flag is added.
TEST_F(FetchPayload, ArgumentTableReachesTheTool) {
  struct Case {
    std::vector<std::string> days;
    std::optional<std::string> source;
    bool optimize;
    std::vector<std::string> tail;
  };
  const Case cases[] = {
      {{}, std::nullopt, false, {"--period", "today", "--no-optimize"}},
      {{"2025-03-01"}, std::nullopt, true, {"--day", "2025-03-01"}},
      {{"2025-03-01", "2025-03-02", "2025-03-01"},
       std::nullopt,
       true,
       {"--days", "2025-03-01,2025-03-02,2025-03-01"}},
      {{},
       "C:\\Users\\u\\.claude-work",
       false,
       {"--period", "today", "--claude-config-source", "C:\\Users\\u\\.claude-work", "--no-optimize"}},
  };
  for (const auto& c : cases) {
    auto r = today();
    r.days = c.days;
    r.claude_config_source = c.source;
    r.include_optimize = c.optimize;
    auto reply = usage::fetch_payload(slot, r, effects);
    ASSERT_TRUE(reply) << reply.error();
    // The fixed beginning is the same for all cases; the case supplies the rest. The comparison
    // covers order as well, and the Windows path must arrive as one argument with its backslashes
    // intact.
    nlohmann::json want = {"status", "--format", "menubar-json", "--provider", "all", "--scope", "local"};
    for (auto& t : c.tail) want.push_back(t);
    EXPECT_EQ(runs().back()["argv"], want);
  }
  // One run per case: a fetch starts the tool exactly once.
  EXPECT_EQ(runs().size(), std::size(cases));
}

TEST_F(FetchPayload, ValidationErrorsStartNoProcess) {
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(usage::FetchRequest&);
    const char* error;
  };
  const Case cases[] = {
      {[](auto& r) {
         // An empty period is refused even though a day is given and the period wouldn't be sent.
         r.period = "";
         r.days = {"2025-03-01"};
       },
       "invalid period/provider/scope argument"},
      {[](auto& r) { r.provider = "a&b"; }, "invalid period/provider/scope argument"},
      {[](auto& r) { r.provider = "cl\"aude"; }, "invalid period/provider/scope argument"},
      {[](auto& r) { r.scope = "--help"; }, "invalid period/provider/scope argument"},
      {[](auto& r) { r.days = {"2025-3-01"}; }, "invalid day argument"},
      {[](auto& r) { r.days = {"2025/03/01"}; }, "invalid day argument"},
      {[](auto& r) { r.claude_config_source = ""; }, "invalid claude config argument"},
      {[](auto& r) { r.claude_config_source = "-rf"; }, "invalid claude config argument"},
  };
  for (const auto& c : cases) {
    auto r = today();
    c.change(r);
    auto reply = usage::fetch_payload(slot, r, effects);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
  }
  // The log is still empty after all the refusals, so validation comes before the process is
  // started.
  EXPECT_TRUE(runs().empty());
  // The accepted side of the same rules: a provider may hold blanks, slashes, colons and
  // backslashes. A day is checked for its shape only, so 2025-99-99 passes while 2025-3-01, a
  // digit short, was refused above.
  auto ok = today();
  ok.provider = "a b/c:d\\e";
  ok.days = {"2025-99-99"};
  EXPECT_TRUE(usage::validate_fetch_request(ok));
}

TEST_F(FetchPayload, ReplyIsTheParsedPayloadWithSortedKeys) {
  auto reply = usage::fetch_payload(slot, today(), effects);
  ASSERT_TRUE(reply) << reply.error();
  auto text = reply->dump();
  // The dump is a single line, whatever layout the tool printed.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_LT(text.find("\"current\""), text.find("\"generatedAt\""));  // the tool prints generatedAt first
  EXPECT_TRUE(reply->contains("liveSessions"));
  EXPECT_FALSE(reply->contains("optimize"));  // --no-optimize
  // Keys are sorted at each level, since the JSON library keeps objects in a sorted map.
  EXPECT_EQ(usage::parse_payload("{\"b\":1,\"a\":{\"d\":1,\"c\":2}}")->dump(),
            R"({"a":{"c":2,"d":1},"b":1})");
  // White space after the document is fine, any further word makes the whole output invalid.
  EXPECT_TRUE(usage::parse_payload("{}\n"));
  EXPECT_EQ(usage::parse_payload("{} word").error(), "CLI returned invalid JSON");
}

TEST_F(FetchPayload, LargestSampleReadsAsTheLibraryReadsIt) {
  auto out = cli::run_cli_with_watchdog(testsupport::sample_command(), usage::fetch_payload_args(today()),
                                        {{"TALLYFOX_SAMPLE_SCENARIO", "huge"}}, 600);
  ASSERT_TRUE(out) << out.error();
  EXPECT_GT(out->size(), 1000u);
  auto all = usage::fetch_payload_args(today());
  // The arguments end in "today", "--no-optimize", so the last but one is the period; this asks
  // for the whole range instead.
  all[all.size() - 2] = "all";
  auto big = cli::run_cli_with_watchdog(testsupport::sample_command(), all,
                                        {{"TALLYFOX_SAMPLE_SCENARIO", "huge"}}, 600);
  ASSERT_TRUE(big);
  // Makes sure the comparison below really covers a document of 5 MiB or more.
  EXPECT_GE(big->size(), 5u * 1024 * 1024);
  // Both sides are dumped by the same library, so a difference means the reader understood the
  // text differently.
  EXPECT_EQ(usage::read_payload_json(*big)->dump(), nlohmann::json::parse(*big).dump());
}

// The limit is 600 until a payload has been parsed and 45 from then on. A run that ends in invalid
// JSON must leave the limit, the fingerprint counter and the glance events untouched.
TEST_F(FetchPayload, IdleLimitShortensAfterTheFirstParsedPayload) {
  EXPECT_EQ(usage::current_idle_limit(), 600u);
  ScopedEnv bad("TALLYFOX_SAMPLE_SCENARIO", "invalid-json");
  auto failed = usage::fetch_payload(slot, today(), effects);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "CLI returned invalid JSON");
  EXPECT_EQ(usage::current_idle_limit(), 600u);
  EXPECT_EQ(remembered, 0);
  EXPECT_TRUE(events.empty());
  ::unsetenv("TALLYFOX_SAMPLE_SCENARIO");
  ASSERT_TRUE(usage::fetch_payload(slot, today(), effects));
  EXPECT_TRUE(usage::payload_seen().load());
  EXPECT_EQ(usage::current_idle_limit(), 45u);
  EXPECT_EQ(remembered, 1);
}

// The second fetch gives an equal glance, so the callback must stay silent.
TEST_F(FetchPayload, GlanceEventOncePerChange) {
  ASSERT_TRUE(usage::fetch_payload(slot, today(), effects));
  ASSERT_TRUE(usage::fetch_payload(slot, today(), effects));
  ASSERT_EQ(events.size(), 1u);
  // The cost is a floating-point number even when the amount is whole.
  EXPECT_TRUE(events[0]["today"]["cost"].is_number_float());
  EXPECT_EQ(events[0]["liveSessions"]["sessions"].size(), 2u);
  EXPECT_EQ(usage::dock_glance(glance), events[0]);
}

TEST_F(FetchPayload, RunnerErrorsPassThrough) {
  // Replaces the sample command with a path that doesn't exist, so the run fails before there is
  // any output to parse.
  if (auto l = slot.lock()) **l = cli::CliCommand{"/nonexistent/tf", {}};
  auto reply = usage::fetch_payload(slot, today(), effects);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("CLI not found"), std::string::npos);
}

// HOME points into a temporary folder, so exports land in its Downloads. With XDG_CONFIG_HOME
// unset, the XDG default of ~/.config falls inside that folder too, and the user's own settings
// stay out of the result.
class ExportUsage : public testing::Test {
 protected:
  void SetUp() override {
    usage::payload_seen().store(false);
    if (auto l = slot.lock()) **l = testsupport::sample_command();
  }
  TempDir home{"export"};
  ScopedEnv h{"HOME", home.path().string()};
  ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv day{"TALLYFOX_SAMPLE_TODAY", "2025-03-14"};
  runtime::Guarded<cli::CliCommand> slot;
};

TEST_F(ExportUsage, WritesIntoDownloadsAndReveals) {
  std::vector<std::filesystem::path> revealed;
  // Stands in for the file manager: it notes the path and reports success.
  auto reveal = [&](const std::filesystem::path& p) -> runtime::Status {
    revealed.push_back(p);
    return {};
  };
  // The stamp is passed in by the caller, which makes the file name predictable.
  auto json = usage::export_usage(slot, "json", "2025-03-01-142530", reveal);
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ(json->path, (home.path() / "Downloads" / "tallyfox-2025-03-01-142530.json").string());
  EXPECT_EQ(json->display_path, "~/Downloads/tallyfox-2025-03-01-142530.json");
  EXPECT_FALSE(json->reveal_error);
  EXPECT_TRUE(std::filesystem::is_regular_file(json->path));
  auto csv = usage::export_usage(slot, "csv", "2025-03-01-142530", reveal);
  ASSERT_TRUE(csv);
  // A CSV export is a folder, so its path has no extension, while JSON is a single file.
  EXPECT_TRUE(std::filesystem::is_directory(csv->path));
  // One reveal per export, in order, with the same path the caller receives.
  EXPECT_EQ(revealed, (std::vector<std::filesystem::path>{json->path, csv->path}));
}

// No file manager on the desktop: the export was written, so the call succeeds with the path and
// carries the reveal's own words beside it.
TEST_F(ExportUsage, AFailedRevealStillAnswersThePath) {
  auto written = usage::export_usage(slot, "json", "2025-03-01-142531",
                                     [](const std::filesystem::path&) -> runtime::Status {
                                       return runtime::fail("could not open the file manager");
                                     });
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(std::filesystem::is_regular_file(written->path));
  EXPECT_EQ(written->display_path, "~/Downloads/tallyfox-2025-03-01-142531.json");
  EXPECT_EQ(written->reveal_error.value_or(""), "could not open the file manager");
}

TEST_F(ExportUsage, AFailedToolRunIsAnErrorAndNothingIsRevealed) {
  if (auto l = slot.lock()) **l = cli::CliCommand{"/nonexistent/tf", {}};
  bool revealed = false;
  auto r = usage::export_usage(slot, "json", "2025-03-01-142532",
                               [&](const std::filesystem::path&) -> runtime::Status {
                                 revealed = true;
                                 return {};
                               });
  ASSERT_FALSE(r);
  // The reveal may only follow a successful run; otherwise it would point at a file that was never
  // written.
  EXPECT_FALSE(revealed);
}

// The home folder must match whole path parts: /home/meg begins with the text /home/me but is
// another folder. A slash at the end of home makes no difference. The home folder itself, a home
// of "/" and an empty home leave the path as it is.
TEST(ExportRules, DisplayPathAbbreviatesOnlyTheHomeFolder) {
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"/home/me/Downloads/a.json", "/home/me"}, "~/Downloads/a.json"},
      {{"/home/me/Downloads/a.json", "/home/me/"}, "~/Downloads/a.json"},
      {{"/home/meg/Downloads/a.json", "/home/me"}, "/home/meg/Downloads/a.json"},
      {{"/srv/Downloads/a.json", "/home/me"}, "/srv/Downloads/a.json"},
      {{"/home/me", "/home/me"}, "/home/me"},
      {{"/Downloads/a.json", "/"}, "/Downloads/a.json"},
      {{"/x/a.json", ""}, "/x/a.json"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(usage::display_path(in.first, in.second), want) << in.first;
}

TEST(ExportRules, FormatAndStamp) {
  struct Case {
    const char* format;
    const char* stamp;
    const char* error;
  };
  // The format is checked first: "xml" with the stamp "bad" reports the format. Format names are
  // case-sensitive. A stamp of dashes alone passes, so the place of the digits isn't checked, but
  // a shorter stamp or one with a "T" fails.
  const Case cases[] = {{"json", "2025-03-01-142530", nullptr},
                        {"csv", "-----------------", nullptr},
                        {"JSON", "2025-03-01-142530", "unknown export format"},
                        {"xml", "bad", "unknown export format"},
                        {"json", "2025-03-01-1425", "invalid export timestamp"},
                        {"json", "2025-03-01T142530", "invalid export timestamp"}};
  for (const auto& c : cases) {
    auto r = usage::validate_export(c.format, c.stamp);
    // A null error marks a case that must be accepted.
    if (c.error)
      EXPECT_EQ(r.error(), c.error) << c.format << " " << c.stamp;
    else
      EXPECT_TRUE(r) << c.format << " " << c.stamp;
  }
  EXPECT_EQ(usage::export_target("/d", "json", "s"), "/d/tallyfox-s.json");
  EXPECT_EQ(usage::export_target("/d", "csv", "s"), "/d/tallyfox-s");
}

TEST(CliStatusProbe, FirstRunningCandidateIsAdopted) {
  TempDir dir("status");
  auto copy = dir.path() / "tallyfox";
  // The copy gives the working candidate a path of its own, so the slot shows which candidate was
  // adopted.
  std::filesystem::copy_file(TALLYFOX_SAMPLE_BIN, copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  runtime::Guarded<cli::CliCommand> slot;
  // The same tool with an argument it rejects: it starts, but exits with code 2.
  cli::CliCommand failing{TALLYFOX_SAMPLE_BIN, {"bogus"}};
  cli::CliCommand working{copy.string(), {}};
  auto s = cli::cli_status_of({failing, working}, slot);
  EXPECT_TRUE(s.found);
  EXPECT_TRUE(s.compatible);
  EXPECT_EQ(s.version, "tallyfox 1.4.2");
  // The first candidate failed, so the slot holds the second, complete with its arguments.
  EXPECT_EQ(*slot.copy(), working);

  cli::CliCommand missing{"/nonexistent/tallyfox", {}};
  auto both = cli::cli_status_of({failing, missing}, slot);
  EXPECT_FALSE(both.found);
  // When no candidate works, the programs are joined with a comma and the errors with a line
  // break, in the order tried. Two candidates therefore give exactly one line break.
  EXPECT_EQ(both.program, std::string(TALLYFOX_SAMPLE_BIN) + ", /nonexistent/tallyfox");
  auto lines = both.error.value();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
  // Searching backwards from position 0 can only match at the very start, so this is a "starts
  // with" test.
  EXPECT_EQ(lines.rfind(std::string(TALLYFOX_SAMPLE_BIN) + ": tallyfox CLI exited exit code: 2: ", 0), 0u)
      << lines;
  EXPECT_EQ(*slot.copy(), working);  // unchanged by a failed probe

  // A tool that answers no version is passed over like one that fails.
  auto garbled = dir.path() / "garbled";
  std::ofstream(garbled) << "#!/bin/sh\nprintf 'Segmentation fault\\n'\n";
  std::filesystem::permissions(garbled, std::filesystem::perms::owner_all);
  runtime::Guarded<cli::CliCommand> fresh;
  auto past = cli::cli_status_of({cli::CliCommand{garbled.string(), {}}, working}, fresh);
  EXPECT_TRUE(past.found) << past.error.value_or("");
  EXPECT_EQ(*fresh.copy(), working);

  // Set only now, since the probes above expect 1.4.2. Version 0.9.8 is below the minimum of
  // 0.9.9, so the tool counts as found but not compatible.
  ScopedEnv old("TALLYFOX_SAMPLE_SCENARIO", "old-version");
  auto outdated = cli::probe_cli_version(working);
  EXPECT_TRUE(outdated.found);
  EXPECT_FALSE(outdated.compatible);
  EXPECT_EQ(outdated.version, "tallyfox 0.9.8");
}

// The probe reads one short line: a tool that says more, floods, or hangs after its line still
// answers with that line, and its exit code counts while it ends on its own.
TEST(CliStatusProbe, KeepsTheFirstLineOnlyAndLeavesTheRestUnread) {
  TempDir dir("probe-line");
  auto script = [&](const std::string& name, const std::string& body) {
    auto path = dir.path() / name;
    // The temporary stream is closed at the end of this statement. That matters because Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return cli::CliCommand{path.string(), {}};
  };
  struct Case {
    std::string name;
    cli::CliCommand command;
    // Nullopt leaves the variable unset for the case.
    std::optional<std::string> scenario;
    bool found;
    std::optional<std::string> version;
    bool compatible;
    // The whole text is compared, and an empty string means no error is expected.
    std::string error;
  };
  const std::string kNoVersion = "tallyfox CLI answered --version without a version number";
  // An error quotes the tool's text, cut to 64 characters plus an ellipsis; a blank line gives
  // nothing to quote. Empty lines before the version and blanks around it are skipped. A tool that
  // prints a good line and then exits with 3 isn't found, and its version is dropped. In the
  // silent script, exec replaces the shell, so sleep is the very process the probe started.
  const Case cases[] = {
      // Endless output after the line: reading it all would only end at the total limit.
      {"endless flood", testsupport::sample_command(), "version-flood", true, "tallyfox 1.4.2", true, ""},
      // 30 MiB without a line break is no version: a failing tool, the start of its text quoted.
      {"flood without a line", testsupport::sample_command(), "flood", false, std::nullopt, false,
       kNoVersion + ": " + std::string(64, 'x') + "\u2026"},
      {"a line that is no version", script("noversion", "printf 'v1.2.3 (built today)\n'"), std::nullopt,
       false, std::nullopt, false, kNoVersion + ": v1.2.3 (built today)"},
      {"an empty line", script("empty", "printf '   \n'"), std::nullopt, false, std::nullopt, false,
       kNoVersion},
      {"an old version", testsupport::sample_command(), "old-version", true, "tallyfox 0.9.8", false, ""},
      {"more lines", script("lines", "printf '\\n  tallyfox 1.4.2  \\nnode v22.1.0\\n'"), std::nullopt, true,
       "tallyfox 1.4.2", true, ""},
      {"line then silence", script("hang", "printf 'tallyfox 1.4.2\\n'; sleep 600"), std::nullopt, true,
       "tallyfox 1.4.2", true, ""},
      {"line then a failure", script("fails", "printf 'tallyfox 1.4.2\\n'; echo broken >&2; exit 3"),
       std::nullopt, false, std::nullopt, false, "tallyfox CLI exited exit code: 3: broken"},
      {"silence", script("silent", "exec sleep 600"), std::nullopt, false, std::nullopt, false,
       "tallyfox CLI produced no output for 2s and was stopped"},
  };
  for (const auto& c : cases) {
    ScopedEnv scenario("TALLYFOX_SAMPLE_SCENARIO", c.scenario);
    cli::RunLimits limits;
    // The silent case must run into this limit, and its error text names the same 2 seconds. The
    // others get 20, so that a slow start isn't mistaken for silence.
    limits.idle_seconds = c.name == "silence" ? 2 : 20;
    limits.total_seconds = 60;
    limits.grace = std::chrono::milliseconds{500};
    auto s = cli::probe_cli_version(c.command, limits);
    EXPECT_EQ(s.found, c.found) << c.name << ": " << s.error.value_or("");
    EXPECT_EQ(s.version, c.version) << c.name;
    EXPECT_EQ(s.compatible, c.compatible) << c.name;
    EXPECT_EQ(s.error.value_or(""), c.error) << c.name;
  }

  // Unread means unread: after its line a tool can only fill the pipe, not get 1 MiB through it.
  auto count = dir.path() / "lines-written";
  // Each round prints 1023 digits and a line break, 1024 bytes, so 1024 rounds make 1 MiB. The
  // counter file is updated after a line has been written; once the pipe is full, printf blocks or
  // fails and the count stops.
  auto writer = script("writer",
                       "printf 'tallyfox 1.4.2\\n'\ni=0\nwhile [ $i -lt 1024 ]; do\n"
                       "  printf '%01023d\\n' 0 || exit 1\n  i=$((i+1)); echo $i > '" +
                           count.string() + "'\ndone");
  cli::RunLimits limits;
  limits.idle_seconds = 20;
  limits.total_seconds = 60;
  limits.grace = std::chrono::milliseconds{500};
  auto s = cli::probe_cli_version(writer, limits);
  EXPECT_TRUE(s.found) << s.error.value_or("");
  EXPECT_EQ(s.version, "tallyfox 1.4.2");
  std::ifstream in(count);
  // Stays 0 if the script was stopped before it wrote a count, which also satisfies the check.
  int written = 0;
  in >> written;
  EXPECT_LT(written, 1024) << "the rest of the output was read";
}

TEST(CliStatusProbe, NothingFoundGivesTheDefaultsText) {
  // An empty PATH search and an empty candidate list leave nothing to probe. The answer then falls
  // back to the bare name "tallyfox" and still states the minimum version, so the reader of the
  // JSON gets every field.
  ScopedEnv path("PATH", "/nonexistent");
  runtime::Guarded<cli::CliCommand> slot;
  auto s = cli::cli_status_of({}, slot);
  auto j = cli::serialize_cli_status(s);
  EXPECT_EQ(j["found"], false);
  EXPECT_EQ(j["program"], "tallyfox");
  EXPECT_TRUE(j["version"].is_null());
  EXPECT_EQ(j["min_version"], "0.9.9");
  EXPECT_EQ(j["error"].get<std::string>().rfind("No TallyFox CLI found:", 0), 0u);
}

}  // namespace
