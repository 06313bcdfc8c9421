// tallyfox-sample: a stand-in for the TallyFox command-line tool, written from what the app
// reads of it. Deterministic sample data for a given day; used by the demo run and the tests.
//
// Commands:
//   --version
//   status --format menubar-json --provider P --scope S (--period X | --day D | --days D1,D2,..)
//          [--claude-config-source C] [--no-optimize]
//   quota --format json [--claude-profiles]     (ZAI_API_KEY / CLINEPASS_API_KEY make those available)
//   quota | report | doctor | models | compare | optimize | sessions   (text for a terminal)
//   export -f json|csv -o PATH
//   update --check [--local] --cli --json
//   update --cli --desktop --json
// Anything else: "unknown command" / "unknown option" on stderr and exit code 2.
//
// Environment switches:
//   TALLYFOX_SAMPLE_LOG=FILE         append one JSON line per run: {"argv": [...], "progress": value of
//                                    TALLYFOX_PROGRESS, "keys": names of the key variables set}.
//                                    Key values are never written.
//   TALLYFOX_SAMPLE_TODAY=YYYY-MM-DD the day the data is built around (default: the local date)
//   TALLYFOX_SAMPLE_VERSION=TEXT     what --version prints (default "tallyfox 1.4.2")
//   TALLYFOX_SAMPLE_ECHO_ENV=A,B     status adds {"echoEnv": {A: value, ...}} (for environment tests)
//   TALLYFOX_SAMPLE_DELAY_MS=N       delay used by "slow", "slow-version", "long-history" (default 3000)
//   TALLYFOX_SAMPLE_EXIT_CODE=N      exit code used by "fail" (default 1)
//   TALLYFOX_SAMPLE_QUOTA_FILE=FILE  quota --format json prints this file as it is
//   TALLYFOX_SAMPLE_SCENARIO=a,b,..  any of:
//     slow          wait TALLYFOX_SAMPLE_DELAY_MS before answering, printing nothing meanwhile
//     silent        print nothing and never finish
//     progress-only print a progress line on stderr every 200 ms and never finish
//     progress      print progress lines on stderr while working (on by default for status/export
//                   when TALLYFOX_PROGRESS=1; this forces them)
//     huge          status covers many more projects and sessions (well over 5 MB of JSON)
//     flood         print 30 MiB of stdout, then exit 0
//     invalid-json  print something that is not JSON (status and quota)
//     fail          three progress lines and one plain line on stderr, then TALLYFOX_SAMPLE_EXIT_CODE
//     leak-key      "fail", with the plain stderr line quoting ZAI_API_KEY's value
//     old-version   --version prints "tallyfox 0.9.8"
//     slow-version  --version takes TALLYFOX_SAMPLE_DELAY_MS to answer, with a progress line on stderr
//                   every second (other commands are not slowed)
//     long-history  status takes TALLYFOX_SAMPLE_DELAY_MS to answer, with a progress line on stderr
//                   every second (a long history being read); other commands are not slowed
//     version-flood --version prints its line, then floods stdout with more lines and never ends
//     grandchild    start a grandchild that keeps stdout/stderr open for 60 s, answer, exit 0
//     ignore-term   ignore SIGTERM (with "grandchild": the grandchild too) and never finish
//     crash         die from SIGABRT
//     managed       update --check reports code "managed"
//     no-result     update prints steps but no result line
//     old-quota     quota does not know --claude-profiles (an older tool)
//   For "update" (the installed version is the number in TALLYFOX_SAMPLE_VERSION):
//     update-results    two result lines; the second names latest "1.6.0"
//     update-hang       the result line, then never finish
//     update-noise      lines that are not events between the steps (text, arrays, other types)
//     update-secrets    steps whose "message"/"command" carry credentials, one numeric "message"
//     update-bad-utf8   a line that is not UTF-8 after the first step
//     update-err-flood  8 MiB on stderr before the first step
//     update-slow       wait TALLYFOX_SAMPLE_DELAY_MS after the first step
//     update-err-holder start a grandchild that keeps only stderr open for 60 s
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr int kUsageExit = 2;
constexpr const char* kDefaultVersion = "tallyfox 1.4.2";
constexpr const char* kOldVersion = "tallyfox 0.9.8";
constexpr int kHistoryDays = 183;
constexpr std::size_t kFloodBytes = 30u * 1024 * 1024;
constexpr const char* kKeyVars[] = {"ZAI_API_KEY", "CLINEPASS_API_KEY"};

std::set<std::string> g_scenario;
bool g_progress = false;

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

bool scenario(const char* name) { return g_scenario.count(name) > 0; }

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, sep))
    if (!item.empty()) out.push_back(item);
  return out;
}

void progress(const std::string& what) {
  if (!g_progress) return;
  std::fprintf(stderr, "TALLYFOX_PROGRESS %s\n", what.c_str());
  std::fflush(stderr);
}

// Works for TALLYFOX_SAMPLE_DELAY_MS, saying so on stderr once a second, as a long run does.
void progress_for_delay(const char* what) {
  auto until = std::chrono::steady_clock::now() +
               std::chrono::milliseconds{std::atoi(env_or("TALLYFOX_SAMPLE_DELAY_MS", "3000").c_str())};
  while (std::chrono::steady_clock::now() < until) {
    std::fprintf(stderr, "TALLYFOX_PROGRESS %s\n", what);
    std::fflush(stderr);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::seconds{1}, until - std::chrono::steady_clock::now()));
  }
}

[[noreturn]] void usage_error(const std::string& text) {
  std::fprintf(stderr, "tallyfox: %s\n", text.c_str());
  std::exit(kUsageExit);
}

void write_run_log(int argc, char** argv) {
  std::string path = env_or("TALLYFOX_SAMPLE_LOG", "");
  if (path.empty()) return;
  Json line;
  line["argv"] = Json::array();
  for (int i = 1; i < argc; ++i) line["argv"].push_back(argv[i]);
  line["progress"] = env_or("TALLYFOX_PROGRESS", "");
  line["keys"] = Json::array();
  for (const char* k : kKeyVars)
    if (std::getenv(k) && *std::getenv(k)) line["keys"].push_back(k);
  std::ofstream(path, std::ios::app) << line.dump() << "\n";
}

// ---- dates (civil calendar, no time zones involved) ----

std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y + (m <= 2)), m, d);
  return buf;
}

std::int64_t parse_day(const std::string& s) {
  int y = 0;
  unsigned m = 0, d = 0;
  if (std::sscanf(s.c_str(), "%d-%u-%u", &y, &m, &d) != 3) return 0;
  return days_from_civil(y, m, d);
}

std::int64_t today() {
  std::string fixed = env_or("TALLYFOX_SAMPLE_TODAY", "");
  if (!fixed.empty()) return parse_day(fixed);
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  return days_from_civil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                         static_cast<unsigned>(local.tm_mday));
}

// "Now": noon UTC of TALLYFOX_SAMPLE_TODAY when it is set, so fixed-day output is byte-stable.
std::time_t now_seconds() {
  std::string fixed = env_or("TALLYFOX_SAMPLE_TODAY", "");
  if (fixed.empty()) return std::time(nullptr);
  return static_cast<std::time_t>(parse_day(fixed) * 86400 + 43200);
}

std::string iso_now_plus(std::int64_t seconds) {
  std::time_t t = now_seconds() + seconds;
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

// ---- deterministic numbers ----

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

std::uint64_t seed_of(const std::string& s, std::uint64_t salt = 0) {
  std::uint64_t h = 1469598103934665603ull ^ salt;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return mix(h);
}

double unit(std::uint64_t seed) { return static_cast<double>(mix(seed) >> 11) / 9007199254740992.0; }

double cents(double v) { return std::round(v * 100.0) / 100.0; }

// ---- the sample world ----

struct Provider {
  const char* id;
  const char* label;
  double weight;  // share of the day's spend
};
const Provider kProviders[] = {{"claude", "Claude Code", 0.55},
                               {"codex", "Codex", 0.2},
                               {"cursor", "Cursor", 0.12},
                               {"gemini", "Gemini CLI", 0.08},
                               {"copilot", "GitHub Copilot", 0.05}};

struct Model {
  const char* name;
  const char* provider;
  double in_per_m, out_per_m;
};
const Model kModels[] = {{"claude-opus-4", "claude", 15, 75},    {"claude-sonnet-4", "claude", 3, 15},
                         {"claude-haiku-3.5", "claude", 0.8, 4}, {"gpt-5-codex", "codex", 1.25, 10},
                         {"gpt-5-mini", "codex", 0.25, 2},       {"cursor-auto", "cursor", 1.0, 5},
                         {"gemini-2.5-pro", "gemini", 1.25, 10}, {"gpt-4.1", "copilot", 2, 8}};

const char* kProjects[] = {"tallyfox-menubar", "payments-api",  "infra-terraform", "mobile-app",
                           "docs-site",        "data-pipeline", "auth-service",    "design-system",
                           "ml-experiments",   "cli-tools"};
const char* kActivities[] = {"Coding",      "Debugging", "Refactoring", "Testing",
                             "Exploration", "Planning",  "Code review"};
const char* kTools[] = {"Read", "Edit", "Bash", "Grep", "Write", "Glob", "WebFetch", "TodoWrite"};
const char* kMcp[] = {"github", "linear", "postgres", "playwright"};
const char* kSkills[] = {"pdf", "frontend-design", "test-writer"};
const char* kAgents[] = {"code-reviewer", "explorer", "general-purpose"};

struct Query {
  std::string period = "today", provider = "all", scope = "local";
  std::vector<std::string> days;
  std::string config_source;
  bool optimize = true;
};

bool provider_selected(const Query& q, const std::string& id) {
  return q.provider == "all" || q.provider == id;
}

// The days a query covers, oldest first.
std::vector<std::int64_t> query_days(const Query& q) {
  std::vector<std::int64_t> out;
  if (!q.days.empty()) {
    for (auto& d : q.days) out.push_back(parse_day(d));
    return out;
  }
  std::int64_t t = today();
  int span = 1;
  if (q.period == "week")
    span = 7;
  else if (q.period == "30days")
    span = 30;
  else if (q.period == "month")
    span = static_cast<int>(t - parse_day(civil_from_days(t).substr(0, 8) + "01")) + 1;
  else if (q.period == "all")
    span = kHistoryDays;
  else if (q.period == "lifetime")
    span = 400;
  for (int i = span - 1; i >= 0; --i) out.push_back(t - i);
  return out;
}

// Spend of one provider on one day, with a weekly rhythm and a slow upward trend.
double day_cost(std::int64_t day, const Provider& p) {
  double weekday = ((day + 4) % 7 + 7) % 7;  // 0 = Sunday
  double rhythm = (weekday == 0 || weekday == 6) ? 0.35 : 1.0;
  double trend = 1.0 + 0.002 * static_cast<double>(day % 365);
  double noise = 0.5 + unit(seed_of(p.id, static_cast<std::uint64_t>(day)));
  return cents(42.0 * p.weight * rhythm * trend * noise);
}

struct Totals {
  double cost = 0;
  std::uint64_t calls = 0, input = 0, output = 0, cache_read = 0, cache_write = 0;
};

Totals totals_for(const Query& q, const std::vector<std::int64_t>& days, double scale = 1.0) {
  Totals t;
  for (auto d : days)
    for (const auto& p : kProviders) {
      if (!provider_selected(q, p.id)) continue;
      double c = day_cost(d, p) * scale;
      t.cost += c;
      t.calls += static_cast<std::uint64_t>(c * 9.0);
      t.input += static_cast<std::uint64_t>(c * 61000.0);
      t.output += static_cast<std::uint64_t>(c * 9000.0);
      t.cache_read += static_cast<std::uint64_t>(c * 410000.0);
      t.cache_write += static_cast<std::uint64_t>(c * 23000.0);
    }
  t.cost = cents(t.cost);
  return t;
}

Json model_rows(const Query& q, double total_cost, bool with_money) {
  Json rows = Json::array();
  double share = 0.5;
  for (const auto& m : kModels) {
    if (!provider_selected(q, m.provider)) continue;
    double c = cents(total_cost * share);
    share *= 0.55;
    Json r;
    r["name"] = m.name;
    r["cost"] = c;
    r["calls"] = static_cast<std::uint64_t>(c * 8.5);
    r["inputTokens"] = static_cast<std::uint64_t>(c / m.in_per_m * 200000.0);
    r["outputTokens"] = static_cast<std::uint64_t>(c / m.out_per_m * 150000.0);
    if (with_money) {
      r["estimatedCostUSD"] = std::string(m.provider) == "cursor" ? cents(c * 0.4) : 0.0;
      r["savingsUSD"] = std::string(m.name) == "claude-opus-4" ? cents(c * 0.3) : 0.0;
    }
    rows.push_back(r);
  }
  return rows;
}

Json project_rows(const Query& q, const std::vector<std::int64_t>& days, double total_cost) {
  int count = scenario("huge") ? 160 : 8;
  int sessions_per_day = scenario("huge") ? 2 : 1;
  Json rows = Json::array();
  for (int i = 0; i < count; ++i) {
    std::string name = kProjects[i % 10];
    if (i >= 10) name += "-" + std::to_string(i / 10);
    double share = (scenario("huge") ? 1.0 / count : 0.45 / (1 << std::min(i, 20)));
    Json details = Json::array();
    std::uint64_t sessions = 0;
    for (auto d : days) {
      for (int s = 0; s < sessions_per_day; ++s) {
        double u = unit(seed_of(name, static_cast<std::uint64_t>(d * 7 + s)));
        if (u < 0.35 && !scenario("huge")) continue;
        ++sessions;
        double c = cents(total_cost * share / static_cast<double>(days.size()) * (0.5 + u));
        Json sd;
        sd["date"] = civil_from_days(d);
        sd["cost"] = c;
        sd["calls"] = static_cast<std::uint64_t>(c * 9.0) + 1;
        sd["inputTokens"] = static_cast<std::uint64_t>(c * 61000.0);
        sd["outputTokens"] = static_cast<std::uint64_t>(c * 9000.0);
        sd["models"] = Json::array({Json{{"name", kModels[(i + s) % 3].name}}});
        details.push_back(sd);
      }
    }
    (void)q;
    Json r;
    r["name"] = name;
    r["cost"] = cents(total_cost * share);
    r["sessions"] = sessions;
    r["sessionCountBasis"] = "sessions";
    r["sessionDetails"] = details;
    rows.push_back(r);
  }
  return rows;
}

Json named_counts(const char* const* names, std::size_t n, std::uint64_t top) {
  Json rows = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    rows.push_back(Json{{"name", names[i]}, {"calls", top}});
    top = top * 3 / 5;
  }
  return rows;
}

Json current_block(const Query& q, const std::vector<std::int64_t>& days) {
  Totals t = totals_for(q, days);
  Json c;
  c["label"] = q.provider == "all" ? "All providers" : q.provider;
  c["cost"] = t.cost;
  c["calls"] = t.calls;
  c["sessions"] = static_cast<std::uint64_t>(static_cast<double>(t.calls) / 23.0) + (t.calls ? 1 : 0);
  c["sessionCountBasis"] = "sessions";
  c["inputTokens"] = t.input;
  c["outputTokens"] = t.output;
  c["cacheReadTokens"] = t.cache_read;
  c["cacheWriteTokens"] = t.cache_write;
  c["cacheHitPercent"] = t.input + t.cache_read ? std::round(1000.0 * static_cast<double>(t.cache_read) /
                                                             static_cast<double>(t.input + t.cache_read)) /
                                                      10.0
                                                : 0.0;
  c["oneShotRate"] = 0.72;

  Json providers = Json::object();
  Json details = Json::array();
  for (const auto& p : kProviders) {
    Query one = q;
    one.provider = p.id;
    if (!provider_selected(q, p.id)) continue;
    Totals pt = totals_for(one, days);
    providers[p.id] = pt.cost;
    details.push_back(Json{{"id", p.id},
                           {"label", p.label},
                           {"cost", pt.cost},
                           {"calls", pt.calls},
                           {"hasUsage", pt.calls > 0},
                           {"estimatedCostUSD", std::string(p.id) == "cursor" ? cents(pt.cost * 0.4) : 0.0}});
  }
  c["providers"] = providers;
  c["providerDetails"] = details;
  c["topModels"] = model_rows(q, t.cost, true);
  c["topProjects"] = project_rows(q, days, t.cost);
  c["topSessions"] = Json::array({Json{{"cost", cents(t.cost * 0.18)}, {"project", kProjects[0]}},
                                  Json{{"cost", cents(t.cost * 0.11)}, {"project", kProjects[1]}}});
  Json activities = Json::array();
  double share = 0.4;
  for (const char* a : kActivities) {
    activities.push_back(
        Json{{"name", a},
             {"cost", cents(t.cost * share)},
             {"turns", static_cast<std::uint64_t>(t.calls * share / 3)},
             {"oneShotRate", std::string(a) == "Exploration" ? Json(nullptr) : Json(0.5 + share)}});
    share *= 0.6;
  }
  c["topActivities"] = activities;
  c["modelEfficiency"] = Json::array({Json{{"name", "claude-opus-4"}, {"costPerEdit", 0.42}},
                                      Json{{"name", "claude-sonnet-4"}, {"costPerEdit", 0.09}},
                                      Json{{"name", "gpt-5-codex"}, {"costPerEdit", 0.07}}});
  c["retryTax"] =
      Json{{"totalUSD", cents(t.cost * 0.06)},
           {"retries", t.calls / 40},
           {"editTurns", t.calls / 4},
           {"byModel",
            Json::array(
                {Json{{"name", "claude-opus-4"}, {"retriesPerEdit", 0.12}, {"taxUSD", cents(t.cost * 0.04)}},
                 Json{{"name", "gpt-5-mini"}, {"retriesPerEdit", nullptr}, {"taxUSD", 0.0}}})}};
  c["routingWaste"] = Json{
      {"totalSavingsUSD", cents(t.cost * 0.09)},
      {"baselineModel", "claude-sonnet-4"},
      {"baselineCostPerEdit", 0.09},
      {"byModel",
       Json::array(
           {Json{{"name", "claude-opus-4"}, {"costPerEdit", 0.42}, {"savingsUSD", cents(t.cost * 0.09)}}})}};
  c["pullRequests"] = Json{{"rows", Json::array({Json{{"label", "#412 Add export to CSV"},
                                                      {"cost", cents(t.cost * 0.08)},
                                                      {"url", "https://example.invalid/pr/412"}},
                                                 Json{{"label", "#409 Fix quota pace"},
                                                      {"cost", cents(t.cost * 0.05)},
                                                      {"url", "https://example.invalid/pr/409"}}})}};
  c["tools"] = named_counts(kTools, std::size(kTools), t.calls);
  c["mcpServers"] = named_counts(kMcp, std::size(kMcp), t.calls / 6);
  Json skills = Json::array();
  for (const char* s : kSkills)
    skills.push_back(Json{{"name", s}, {"turns", t.calls / 30}, {"cost", cents(t.cost * 0.02)}});
  c["skills"] = skills;
  Json agents = Json::array();
  for (const char* a : kAgents)
    agents.push_back(Json{{"name", a}, {"calls", t.calls / 25}, {"cost", cents(t.cost * 0.03)}});
  c["subagents"] = agents;
  c["unpricedModels"] = Json::array({Json{{"model", "local-qwen-coder"}, {"calls", 14}, {"tokens", 182000}}});
  c["localModelSavings"] = Json{{"totalUSD", 1.87}};
  return c;
}

Json history_block(const Query& q) {
  Json daily = Json::array();
  std::int64_t t = today();
  for (std::int64_t d = t - kHistoryDays + 1; d <= t; ++d) {
    Totals dt = totals_for(q, {d});
    Json top = Json::array();
    for (auto& m : model_rows(q, dt.cost, false)) {
      if (top.size() == 3) break;
      top.push_back(
          Json{{"name", m["name"]}, {"inputTokens", m["inputTokens"]}, {"outputTokens", m["outputTokens"]}});
    }
    daily.push_back(Json{{"date", civil_from_days(d)},
                         {"cost", dt.cost},
                         {"calls", dt.calls},
                         {"inputTokens", dt.input},
                         {"outputTokens", dt.output},
                         {"topModels", top}});
  }
  return Json{{"daily", daily}};
}

Json combined_block(const Query& q, const std::vector<std::int64_t>& days) {
  Totals local = totals_for(q, days);
  Totals laptop = totals_for(q, days, 0.4);
  Json per = Json::array();
  per.push_back(Json{{"id", "this-machine"},
                     {"name", "This machine"},
                     {"local", true},
                     {"error", nullptr},
                     {"cost", local.cost},
                     {"totalTokens", local.input + local.output}});
  per.push_back(Json{{"id", "laptop"},
                     {"name", "Travel laptop"},
                     {"local", false},
                     {"error", nullptr},
                     {"cost", laptop.cost},
                     {"totalTokens", laptop.input + laptop.output}});
  per.push_back(Json{{"id", "workstation"},
                     {"name", "Office workstation"},
                     {"local", false},
                     {"error", "device did not answer within 10 s"},
                     {"cost", nullptr},
                     {"totalTokens", nullptr}});
  return Json{{"combined", Json{{"cost", cents(local.cost + laptop.cost)},
                                {"calls", local.calls + laptop.calls},
                                {"sessions", nullptr},
                                {"inputTokens", local.input + laptop.input},
                                {"outputTokens", local.output + laptop.output},
                                {"reachableCount", 2},
                                {"deviceCount", 3}}},
              {"perDevice", per}};
}

Json live_sessions() {
  Json s = Json::array();
  s.push_back(Json{{"id", "live-1"},
                   {"provider", "claude"},
                   {"claudeConfigSourceId", "default"},
                   {"project", kProjects[0]},
                   {"branch", "main"},
                   {"model", "claude-sonnet-4"},
                   {"startedAt", iso_now_plus(-1260)},
                   {"idleSeconds", 12},
                   {"contextTokens", 84210},
                   {"contextWindow", 200000}});
  s.push_back(Json{{"id", "live-2"},
                   {"provider", "codex"},
                   {"claudeConfigSourceId", nullptr},
                   {"project", kProjects[1]},
                   {"branch", "fix/retries"},
                   {"model", "gpt-5-codex"},
                   {"startedAt", iso_now_plus(-540)},
                   {"idleSeconds", 95},
                   {"contextTokens", 30500},
                   {"contextWindow", 272000}});
  return Json{{"sessions", s}};
}

Json status_payload(const Query& q) {
  auto days = query_days(q);
  progress("reading sessions");
  Json p;
  p["version"] = 1;
  p["generatedAt"] = iso_now_plus(0);
  p["query"] = Json{{"period", q.period}, {"provider", q.provider}, {"scope", q.scope}, {"days", q.days}};
  p["current"] = current_block(q, days);
  progress("building history");
  p["history"] = history_block(q);
  if (q.scope == "combined") p["combined"] = combined_block(q, days);
  p["liveSessions"] = live_sessions();
  if (q.optimize) {
    double sav = cents(p["current"]["cost"].get<double>() * 0.14);
    p["optimize"] = Json{
        {"findingCount", 4},
        {"savingsUSD", sav},
        {"topFindings",
         Json::array(
             {Json{{"title", "Route small edits to claude-sonnet-4"}, {"savingsUSD", cents(sav * 0.6)}},
              Json{{"title", "Trim CLAUDE.md: 11k tokens loaded per turn"},
                   {"savingsUSD", cents(sav * 0.25)}},
              Json{{"title", "Cache-busting timestamp in system prompt"}, {"savingsUSD", cents(sav * 0.1)}},
              Json{{"title", "Unused MCP server: postgres"}, {"savingsUSD", cents(sav * 0.05)}}})}};
  }
  p["cursorSync"] = Json{{"state", "ok"}, {"errorCode", nullptr}, {"lastSuccessAt", iso_now_plus(-300)}};
  p["claudeConfigs"] =
      Json{{"options", Json::array({Json{{"id", "default"}, {"label", "Personal"}, {"path", "~/.claude"}},
                                    Json{{"id", "work"}, {"label", "Work"}, {"path", "~/.claude-work"}}})}};
  p["telemetrySnapshot"] =
      Json{{"providers", 5}, {"devices", 3}, {"periodDays", days.size()}, {"version", "1.4.2"}};
  if (auto names = env_or("TALLYFOX_SAMPLE_ECHO_ENV", ""); !names.empty()) {
    Json echo = Json::object();
    for (auto& n : split(names, ',')) echo[n] = env_or(n.c_str(), "");
    p["echoEnv"] = echo;
  }
  progress("done");
  return p;
}

// ---- commands ----

bool is_day(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

int cmd_status(const std::vector<std::string>& a) {
  Query q;
  bool format_ok = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto value = [&](const char* opt) -> std::string {
      if (i + 1 >= a.size()) usage_error(std::string("missing value for ") + opt);
      return a[++i];
    };
    if (a[i] == "--format")
      format_ok = value("--format") == "menubar-json";
    else if (a[i] == "--provider")
      q.provider = value("--provider");
    else if (a[i] == "--scope")
      q.scope = value("--scope");
    else if (a[i] == "--period")
      q.period = value("--period");
    else if (a[i] == "--day")
      q.days = {value("--day")};
    else if (a[i] == "--days")
      q.days = split(value("--days"), ',');
    else if (a[i] == "--claude-config-source")
      q.config_source = value("--claude-config-source");
    else if (a[i] == "--no-optimize")
      q.optimize = false;
    else
      usage_error("unknown option: " + a[i]);
  }
  if (!format_ok) usage_error("status needs --format menubar-json");
  for (auto& d : q.days)
    if (!is_day(d)) usage_error("bad day: " + d);
  if (scenario("long-history")) progress_for_delay("reading sessions");
  if (scenario("invalid-json")) {
    std::fputs("{\"current\": {\"cost\": 1.5,} oops\n", stdout);
    return 0;
  }
  std::string text = status_payload(q).dump();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

// A window whose period starts at fixed times (multiples of its length since 1970): the reset
// time stays put within a period and the usage rises with the clock, as a real quota does.
Json quota_window(const char* label, double base, std::int64_t period) {
  const std::int64_t now = static_cast<std::int64_t>(now_seconds());
  const std::int64_t reset = (now / period + 1) * period;
  const double elapsed = static_cast<double>(now - (reset - period)) / static_cast<double>(period);
  const double used = std::round((base + (100.0 - base) * 0.3 * elapsed) * 10.0) / 10.0;
  std::time_t t = static_cast<std::time_t>(reset);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return Json{{"label", label}, {"usedPct", used}, {"resetsAt", buf}};
}

constexpr std::int64_t kFiveHours = 5 * 3600;
constexpr std::int64_t kWeek = 7 * 86400;
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kMonth = 30 * 86400;

int cmd_quota(const std::vector<std::string>& a) {
  bool json = false, profiles = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "--format" && i + 1 < a.size())
      json = a[++i] == "json";
    else if (a[i] == "--claude-profiles" && !scenario("old-quota"))
      profiles = true;
    else
      usage_error("unknown option: " + a[i]);
  }
  if (auto fixture = env_or("TALLYFOX_SAMPLE_QUOTA_FILE", ""); !fixture.empty()) {
    std::ifstream in(fixture, std::ios::binary);
    std::cout << in.rdbuf();
    return 0;
  }
  if (scenario("invalid-json")) {
    std::fputs("{\"providers\": [oops\n", stdout);
    return 0;
  }
  Json providers = Json::array();
  providers.push_back(Json{
      {"id", "claude"},
      {"name", "Claude"},
      {"plan", "Max 5x"},
      {"available", true},
      {"windows", Json::array({quota_window("5-hour", 41.0, kFiveHours), quota_window("Weekly", 72.0, kWeek),
                               quota_window("Weekly · Opus", 22.0, kWeek),
                               quota_window("Weekly · Sonnet", 48.0, kWeek)})}});
  providers.push_back(Json{
      {"id", "codex"},
      {"name", "Codex"},
      {"plan", "Plus"},
      {"available", true},
      {"windows", Json::array({quota_window("5-hour", 12.0, kFiveHours), quota_window("Weekly", 35.0, kWeek),
                               quota_window("Weekly · gpt-5-codex", 10.0, kWeek)})}});
  providers.push_back(Json{{"id", "gemini"},
                           {"name", "Gemini"},
                           {"available", true},
                           {"windows", Json::array({quota_window("Daily", 8.0, kDay)})}});
  const std::pair<const char*, const char*> keyed[] = {{"zai", "ZAI_API_KEY"},
                                                       {"clinepass", "CLINEPASS_API_KEY"}};
  for (auto [id, var] : keyed) {
    bool have = !env_or(var, "").empty();
    Json p{{"id", id}, {"name", std::string(id) == "zai" ? "Z.ai" : "ClinePass"}, {"available", have}};
    if (have)
      p["windows"] = Json::array({quota_window("Monthly", 27.0, kMonth)});
    else
      p["error"] = "No API key configured";
    providers.push_back(p);
  }
  if (!json) {
    for (auto& p : providers)
      std::printf("%-10s %s\n", p["name"].get<std::string>().c_str(),
                  p["available"].get<bool>() ? "available" : "no key");
    return 0;
  }
  Json out{{"providers", providers}};
  if (profiles)
    out["claudeProfiles"] =
        Json::array({Json{{"id", "default"}, {"label", "Personal"}, {"path", "~/.claude"}},
                     Json{{"id", "work"}, {"label", "Work"}, {"path", "~/.claude-work"}}});
  std::puts(out.dump().c_str());
  return 0;
}

int cmd_export(const std::vector<std::string>& a) {
  std::string format, target;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "-f" && i + 1 < a.size())
      format = a[++i];
    else if (a[i] == "-o" && i + 1 < a.size())
      target = a[++i];
    else
      usage_error("unknown option: " + a[i]);
  }
  if ((format != "json" && format != "csv") || target.empty())
    usage_error("export needs -f json|csv -o PATH");
  progress("collecting history");
  Query q;
  q.period = "all";
  Json history = history_block(q);
  if (format == "json") {
    std::ofstream(target) << Json{{"history", history}}.dump(2) << "\n";
  } else {
    fs::create_directories(target);
    std::ofstream daily(fs::path(target) / "daily.csv");
    daily << "date,cost,calls,inputTokens,outputTokens\n";
    for (auto& d : history["daily"])
      daily << d["date"].get<std::string>() << ',' << d["cost"].get<double>() << ',' << d["calls"] << ','
            << d["inputTokens"] << ',' << d["outputTokens"] << "\n";
  }
  progress("done");
  std::printf("Exported to %s\n", target.c_str());
  return 0;
}

void json_line(const Json& j) {
  std::puts(j.dump().c_str());
  std::fflush(stdout);
}

// The number in TALLYFOX_SAMPLE_VERSION ("tallyfox 1.4.2" gives "1.4.2").
std::string version_number() {
  std::string v = env_or("TALLYFOX_SAMPLE_VERSION", scenario("old-version") ? kOldVersion : kDefaultVersion);
  auto sp = v.rfind(' ');
  return sp == std::string::npos ? v : v.substr(sp + 1);
}

// The optional extras of an update run, after its first step line.
void update_extras() {
  if (scenario("update-noise")) {
    std::puts("Checking the registry...");
    std::puts("[1,2,3]");
    std::puts("\"just a string\"");
    json_line(Json{{"component", "cli"}, {"state", "untyped"}});
    json_line(Json{{"type", "Step"}, {"component", "cli"}, {"state", "capital"}});
    json_line(Json{{"type", "log"}, {"text", "other type"}});
    std::puts("{broken json");
    std::fflush(stdout);
  }
  if (scenario("update-secrets")) {
    json_line(Json{{"type", "step"},
                   {"component", "cli"},
                   {"state", "progress"},
                   {"message", "GET with Authorization: Bearer abc.DEF-123 failed"},
                   {"command", "ANTHROPIC_API_KEY=sk-ant-api03-secretvalue npm i -g tallyfox"},
                   {"to", "Bearer stays-in-other-members"}});
    json_line(Json{{"type", "step"}, {"component", "cli"}, {"state", "progress"}, {"message", 42}});
  }
  if (scenario("update-bad-utf8")) {
    std::fputs("{\"type\":\"step\",\"message\":\"\xff\xfe\"}\n", stdout);
    std::fflush(stdout);
  }
  if (scenario("update-slow"))
    std::this_thread::sleep_for(
        std::chrono::milliseconds{std::atoi(env_or("TALLYFOX_SAMPLE_DELAY_MS", "3000").c_str())});
}

int cmd_update(const std::vector<std::string>& a) {
  if (scenario("update-err-holder") && ::fork() == 0) {
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::sleep(60);
    ::_exit(0);
  }
  if (scenario("update-err-flood")) {
    std::string block(65536, 'e');
    for (int i = 0; i < 128; ++i) std::fwrite(block.data(), 1, block.size(), stderr);
    std::fflush(stderr);
  }
  std::set<std::string> flags(a.begin(), a.end());
  for (auto& f : flags)
    if (f != "--check" && f != "--local" && f != "--cli" && f != "--desktop" && f != "--json")
      usage_error("unknown option: " + f);
  if (!flags.count("--json") || !flags.count("--cli")) usage_error("update needs --cli --json");
  std::string installed = version_number();
  if (flags.count("--check")) {
    json_line(Json{{"type", "step"}, {"component", "cli"}, {"state", "checking"}});
    update_extras();
    if (scenario("no-result")) return 0;
    std::string code = scenario("managed") ? "managed" : "update-available";
    auto result = [&](const char* latest) {
      json_line(Json{
          {"type", "result"},
          {"ok", true},
          {"components", Json{{"cli", Json{{"installed", installed}, {"latest", latest}, {"code", code}}}}}});
    };
    result("1.5.0");
    if (scenario("update-results")) {
      std::puts("not json after the result");
      result("1.6.0");
    }
    if (scenario("update-hang")) {
      std::fflush(stdout);
      while (true) ::pause();
    }
    return 0;
  }
  json_line(Json{{"type", "step"},
                 {"component", "cli"},
                 {"state", "downloading"},
                 {"from", installed},
                 {"to", "1.5.0"},
                 {"message", "Fetching tallyfox 1.5.0"}});
  json_line(Json{{"type", "step"},
                 {"component", "cli"},
                 {"state", "installing"},
                 {"command", "npm install -g tallyfox@1.5.0"}});
  update_extras();
  json_line(
      Json{{"type", "step"}, {"component", "cli"}, {"state", "done"}, {"from", installed}, {"to", "1.5.0"}});
  if (flags.count("--desktop"))
    json_line(Json{{"type", "step"},
                   {"component", "desktop"},
                   {"state", "skipped"},
                   {"code", "not-installed"},
                   {"message", "No TallyFox desktop app on this machine"}});
  if (scenario("no-result")) return 0;
  json_line(Json{{"type", "result"}, {"ok", true}});
  if (scenario("update-hang")) {
    std::fflush(stdout);
    while (true) ::pause();
  }
  return 0;
}

int cmd_terminal(const std::string& name, const std::vector<std::string>& a) {
  if (!a.empty()) usage_error("unknown option: " + a.front());
  Query q;
  q.period = "30days";
  Totals t = totals_for(q, query_days(q));
  std::printf("TallyFox %s (sample data)\n", name.c_str());
  std::printf("Last 30 days: $%.2f over %llu calls\n", t.cost, static_cast<unsigned long long>(t.calls));
  for (const auto& p : kProviders) {
    Query one = q;
    one.provider = p.id;
    std::printf("  %-16s $%8.2f\n", p.label, totals_for(one, query_days(one)).cost);
  }
  return 0;
}

// Keeps the pipes open in a process of our group after we have answered and exited.
void start_grandchild() {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (scenario("ignore-term")) ::signal(SIGTERM, SIG_IGN);
    ::sleep(60);
    ::_exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (auto& s : split(env_or("TALLYFOX_SAMPLE_SCENARIO", ""), ',')) g_scenario.insert(s);
  g_progress = env_or("TALLYFOX_PROGRESS", "") == "1" || scenario("progress");
  write_run_log(argc, argv);

  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) usage_error("unknown command: (none)");

  if (scenario("ignore-term")) ::signal(SIGTERM, SIG_IGN);
  if (scenario("grandchild")) start_grandchild();
  if (scenario("crash")) std::abort();
  if (scenario("silent") || scenario("ignore-term")) {
    while (true) ::pause();
  }
  if (scenario("progress-only")) {
    for (int i = 0;; ++i) {
      std::fprintf(stderr, "TALLYFOX_PROGRESS step %d\n", i);
      std::fflush(stderr);
      std::this_thread::sleep_for(std::chrono::milliseconds{200});
    }
  }
  if (scenario("slow"))
    std::this_thread::sleep_for(
        std::chrono::milliseconds{std::atoi(env_or("TALLYFOX_SAMPLE_DELAY_MS", "3000").c_str())});
  if (scenario("flood")) {
    std::string block(65536, 'x');
    for (std::size_t sent = 0; sent < kFloodBytes; sent += block.size())
      std::fwrite(block.data(), 1, block.size(), stdout);
    return 0;
  }
  if (scenario("fail") || scenario("leak-key")) {
    g_progress = true;
    progress("reading sessions");
    progress("pricing");
    progress("building history");
    if (scenario("leak-key"))
      std::fprintf(stderr, "provider rejected key %s\n", env_or("ZAI_API_KEY", "").c_str());
    else
      std::fprintf(stderr, "error: could not read session store\n");
    return std::atoi(env_or("TALLYFOX_SAMPLE_EXIT_CODE", "1").c_str());
  }

  const std::string cmd = args.front();
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "--version") {
    // A progress line a second keeps a long check within the probe's idle limit.
    if (scenario("slow-version")) progress_for_delay("checking");
    std::puts(
        env_or("TALLYFOX_SAMPLE_VERSION", scenario("old-version") ? kOldVersion : kDefaultVersion).c_str());
    if (scenario("version-flood")) {
      std::string block;
      for (int i = 0; i < 1024; ++i) block += "build metadata that nobody asked for\n";
      while (true) std::fwrite(block.data(), 1, block.size(), stdout);
    }
    return 0;
  }
  if (cmd == "status") return cmd_status(rest);
  if (cmd == "quota" && !rest.empty()) return cmd_quota(rest);
  if (cmd == "export") return cmd_export(rest);
  if (cmd == "update") return cmd_update(rest);
  for (const char* t : {"quota", "report", "doctor", "models", "compare", "optimize", "sessions"})
    if (cmd == t) return cmd_terminal(cmd, rest);
  usage_error("unknown command: " + cmd);
}
